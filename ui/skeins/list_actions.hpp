#pragma once
// How every page of per-application routing runs a change of the user's application list:
// the sign-in check, the loading overlay, the response turned into a notice, a closed dialog
// or the sign-in page, and the follow-ups (tray menu, catalogue reload).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/kit/controls.hpp"
#include "ui/settings/vpn_action_utils.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/app_dialog.hpp"

namespace tavo::ui::skeins {

// A notice as the user sees it: a text key with parameters, or a text of its own.
struct ActionNotice {
  std::string key;                  // a notice code ("global_error") or a text key ("app_library_success")
  std::optional<std::string> text;  // the response's message
  kit::NoticeKind kind = kit::NoticeKind::error;
  std::vector<std::pair<std::string, std::string>> params;
  int seconds = 7;
  bool operator==(const ActionNotice&) const = default;
};
ActionNotice keyNotice(std::string key, kit::NoticeKind kind,
                       std::vector<std::pair<std::string, std::string>> params = {});
ActionNotice textNotice(std::string text, kit::NoticeKind kind);

// What an action gives back: a response, or the text of the error it raised.
struct ActionReply {
  std::optional<ApiResponse> response;
  std::string error;
  static ActionReply of(ApiResponse r) { return {std::move(r), {}}; }
  static ActionReply raised(std::string e) { return {std::nullopt, std::move(e)}; }
};
using ResponseAction = std::function<void(std::function<void(ActionReply)>)>;

// What the flows need of the shell.
class SkeinsShell {
 public:
  virtual ~SkeinsShell() = default;
  virtual bool signedIn() const = 0;
  virtual void showLoading() = 0;
  virtual void hideLoading() = 0;
  virtual void notice(const ActionNotice& n) = 0;
  virtual void goLogin() = 0;
  virtual void refreshTrayMenu() = 0;
  virtual void reloadCatalogue() = 0;
  virtual void refreshConnectStatus() = 0;
  virtual bool appDiscovery() const = 0;  // the UI preference the core writes back
};

// The dialog or page an action runs from.
struct ActionContext {
  std::function<bool()> mounted;
  std::function<void()> closeOnSuccess;  // closes the top route with the success value
  std::function<void()> closeOnExpiry;   // ... with the expiry value
};

inline bool signInExpired(const ApiResponse& r) { return r.code && settings::isSessionErrorCode(*r.code); }

// Runs one confirmed action: overlay, then by code 0 (onSuccess, close, onDone), 401/20001
// (close, onDone, "/login"), anything else (the message; the dialog stays open). No response:
// "notice_global_error". Nothing happens after the context is gone.
void runAppsAction(SkeinsShell& shell, const ActionContext& ctx, const std::string& opName, const ResponseAction& action,
                   std::function<void()> onSuccess, std::function<void()> onDone = {});

// The action with `after` run once its reply came (after the runner handled it) or it raised.
ResponseAction endingWith(const ResponseAction& action, std::function<void()> after);

// Opens the app dialog whose confirm runs the action with runAppsAction inside the dialog: a
// success or an expired sign-in closes it, any other outcome leaves it open (busy no more) for
// another try or a cancel. closed(true) after a success, (false) after an expired sign-in,
// (none) when it was cancelled, dismissed or not shown. onDone runs as the runner's.
void runAppsActionInDialog(SkeinsShell& shell, AppDialogs& dialogs, AppDialogRequest request, const std::string& opName,
                           const ResponseAction& action, std::function<void()> onSuccess, std::function<void()> onDone,
                           std::function<void(std::optional<bool>)> closed);

// Adds a catalogue application from the library; done runs when the flow ends (also when the
// page is gone). The add notice shows even after the page closed.
void addAppFromLibrary(SkeinsShell& shell, const ActionContext& page, const std::string& app,
                       const std::string& displayName, const ResponseAction& addApp, std::function<void()> done = {});

// The discovery switch: to "/login" without a signed-in user, nothing when the value is the
// current one, else the core's set_app_prefs under the overlay. done(true) when it was sent.
void setAppDiscovery(SkeinsShell& shell, const ActionContext& ctx, bool value, bool closeFirst,
                     const std::function<void(bool, std::function<void(ActionReply)>)>& setAppPrefs,
                     std::function<void()> done = {});

}  // namespace tavo::ui::skeins
