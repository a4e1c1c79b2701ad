#pragma once
// The sheet in which the user manages one application of the my-apps list on the phone and
// desktop home: what its rows show (the route it uses, the direct row, the highlight) and the
// removal from it (confirmed first; removed, sign-in expired or failed). The route picks go
// through the region pick actions of the home (the application's lane).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ui/diagnostics/log_package.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/list_actions.hpp"

namespace tavo::ui::skeins {

struct AppSheetView {
  enum class Route { none, automatic, direct, region };
  std::string name;
  Route route = Route::none;
  std::string autoNode;    // the automatic node's name, when known
  std::string regionName;  // the region's name
  bool allowDirect = false;
  bool international = false;  // the direct row's hint
  bool connected = false;      // the current route's mark is green, else white
  bool operator==(const AppSheetView&) const = default;
};

// The entry of the user's list with this name; an application removed meanwhile still shows
// (without direct route and with no route of its own) and its actions work on its name.
AppSheetView appSheetView(const VpnSnapshot& s, const std::string& name);

// The confirmation asked before removing (or removing and blocking) from the sheet.
struct AppRemovalTexts {
  std::string titleKey, bodyKey, confirmKey;
};
AppRemovalTexts appRemovalTexts(bool block);

// The removal in its app dialog (request: the texts of appRemovalTexts): without a signed-in
// user "/login" and unauthorized at once. Confirming runs "remove app" under the overlay for both
// kinds inside the dialog; on success "notice_home_app_blocked_location" (info) or
// "notice_home_app_deleted" (success) with {app} and the tray menu. done answers once the dialog
// has gone: removed, unauthorized (sign-in no longer valid, then "/login") or failed (cancelled or
// dismissed, also after a refusal the dialog stayed open for).
void removeFromAppSheet(SkeinsShell& shell, AppDialogs& dialogs, AppDialogRequest request, const std::string& app,
                        bool block, const ResponseAction& blockOrDelete, std::function<void(HomeAppRemovalResult)> done);

// The feedback about one application: the kinds offered ("speed", "support", "access"), its
// four lines, and the upload with the scene "app" (the network log attached when the user
// keeps that switch on; the account e-mail when one is given).
inline constexpr const char* kAppFeedbackKinds[] = {"speed", "support", "access"};
std::string skeinsFeedbackText(const VpnSnapshot& s, const std::string& app, const std::string& kind);
// The e-mail sent along: the account's for an e-mail or Google sign-in, else none.
std::optional<std::string> feedbackEmail(std::optional<int> loginType, const std::string& accountEmail);

struct AppFeedbackDeps {
  Hook<void()> showOverlay, hideOverlay;
  bool withLog = false;
  std::optional<std::string> email;
  Hook<void(std::function<void(std::optional<std::filesystem::path>)>)> getNetworkLog;
  Hook<std::optional<std::filesystem::path>(const std::filesystem::path&)> compressLogFile;
  Hook<void(const diagnostics::FeedbackUpload&, std::function<void(std::optional<ApiResponse>, std::string)>)>
      upload;
  Hook<bool()> mounted;
  Hook<void()> closeTop;  // the confirmation's own route
  Hook<void(const ActionNotice&)> notice;
};
// Overlay, log (none found: sent without; the compressed copy read and removed), upload; then
// "notice_report_feedback_received" or the service's message. done(sent) ends it.
void uploadAppFeedback(const AppFeedbackDeps& d, const std::string& text, std::function<void(bool)> done = {});

// ---- the application's routes sheet (the region list of its lane) ----

// As a bottom sheet it is sized in fractions of the available height: it opens at 0.78 and is
// dragged by its grab area between 0.35 and 0.78.
inline constexpr double kRoutesSheetMax = 0.78;
inline constexpr double kRoutesSheetMin = 0.35;
inline constexpr double kRoutesSheetKeep = 0.55;
inline constexpr double kRoutesSheetFling = 700;  // points per second, downwards
inline constexpr int kRoutesSheetSnapMs = 220;
// The size after a vertical drag of `dy` points (downwards positive) over a sheet that may take
// `available` points.
double routesSheetDrag(double size, double dy, double available);
// On release: true when the sheet goes back to its full size (at least 0.55 and not flung down
// faster than 700 points per second), false when it closes.
bool routesSheetKeeps(double size, double velocity);

}  // namespace tavo::ui::skeins
