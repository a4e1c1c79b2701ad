#pragma once
// The log actions of the debug-tools panels: upload the latest log ("Dev upload", scene
// "manual"), delete it on the host, and show it in the log viewer. Each asks for confirmation
// first where it changes something, shows the loading overlay while it runs and hides it on
// every way out. Fixed English texts; the notices are localisation keys.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/diagnostics/local_wipe.hpp"
#include "ui/diagnostics/report.hpp"
#include "ui/shell/localisation.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::diagnostics {

inline constexpr const char* kUploadLogQuestion = "Are you sure to upload the latest log? \nConfirm means consent";
inline constexpr const char* kDeleteLogQuestion = "Are you sure to delete the latest log? \nConfirm means consent";

struct DebugToolsDeps {
  LogWorkDeps log;  // overlay, log fetch, compression, upload, notices, viewer, mounted
  // The host's "delete.network.log": true when it deleted the log.
  Hook<void(std::function<void(bool)>)> deleteNetworkLog;
  // A confirmation dialog: the message, then true when confirmed.
  Hook<void(const std::string&, std::function<void(bool)>)> confirm;
  // A notice text with parameters ("{route}").
  Hook<std::string(const std::string& key, const TextParams&)> translateWith;
  // The "Enter Route" dialog: the field's text as typed, nothing when dismissed.
  Hook<void(std::function<void(std::optional<std::string>)>)> askRoute;
  // Pushes a route; throws when the route cannot be opened.
  Hook<void(const std::string&)> pushRoute;
  // The automatic-optimisation switch as the domain core last published it, and the VPN
  // action that asks the core for a new value (its result is not examined).
  Hook<bool()> autoOptimize;
  Hook<void(bool, std::function<void()>)> setAutoOptimize;
  // Switches the debug tools off (kept in memory only).
  Hook<void(bool)> setDebugToolsEnabled;
  // The wipe's operations, started in this order without waiting between them: each calls
  // its completion once, with an error text when it failed.
  std::vector<WipeStep> wipeSteps;
  // Asks the platform to close the application.
  Hook<void()> quitApp;
};

inline constexpr const char* kClearAllQuestion =
    "⚠️ High-risk action: This will clear all local data and exit the app. This cannot be undone.\n"
    "Tip: On Android, VPN configuration files can only be deleted manually by the user.\n"
    "By confirming, you acknowledge and accept the risk.";

inline constexpr const char* kIconStyleTitle = "应用图标 · 首字母";
inline constexpr const char* kIconStyleSubtitle =
    "开启：首字母＋圆角灰底 · 关闭：原图标灰度\n应用列表、快捷设置与小组件同步切换";
inline constexpr const char* kIconStyleSaveError = "样式保存未完成，请重试。";

// The app icon style tile: one save at a time; a failed save shows its error in place of the
// subtitle until the next change.
class IconStyleTile {
 public:
  // `store` writes the value through the UI-preferences store (state first, then its key;
  // an unchanged value is skipped) and throws when it could not be written.
  explicit IconStyleTile(std::function<void(bool)> store) : store_(std::move(store)) {}
  // The tile over the app's UI-preferences store.
  IconStyleTile(UiPrefsStore& ui, KeyValueStore& kv);
  void set(bool value);
  bool saving() const { return saving_; }
  const std::optional<std::string>& saveError() const { return saveError_; }
  std::string subtitle() const { return saveError_ ? *saveError_ : kIconStyleSubtitle; }
  // Called on every change of `saving`/`saveError`.
  std::function<void()> changed;

 private:
  void notifyChanged() {
    if (changed) changed();
  }
  std::function<void(bool)> store_;
  bool saving_ = false;
  std::optional<std::string> saveError_;
};

class DebugToolsActions {
 public:
  explicit DebugToolsActions(DebugToolsDeps deps) : d_(std::move(deps)) {}
  void uploadLatestLog(std::function<void()> done = {});
  void sendNetworkLog(std::function<void()> done = {});
  void deleteLatestLog(std::function<void()> done = {});
  void openLogViewer(std::function<void()> done = {});
  void navigateToAnyPage(std::function<void()> done = {});
  void toggleAutoOptimize(std::function<void()> done = {});
  void hideDebugTools();
  // Confirms, then runs every wipe step; when all succeeded the application closes, else the
  // failure is logged and the application stays open.
  void clearAllLocalData(std::function<void()> done = {});
  // The row label of the automatic-optimisation switch.
  std::string autoOptimizeLabel() const;

 private:
  DebugToolsDeps d_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavo::ui::diagnostics
