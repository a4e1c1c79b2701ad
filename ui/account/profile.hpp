#pragma once
// The account panels of the desktop settings: the settings list's rows (by language, update and
// version) and what a row's tap does.
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/stores.hpp"

namespace tavo::ui::account {

struct SettingsListRow {
  int group = 0;  // 0: preferences, 1: help and feedback, 2: about
  std::string key, icon, route;
  bool dot = false;   // a newer version is available
  std::string value;  // the app's version text
  bool operator==(const SettingsListRow&) const = default;
};
// Preferences; help centre, report and (Russian only) the Telegram group; about with its dot
// and version.
std::vector<SettingsListRow> desktopSettingsRows(const std::string& languageCode, bool canUpgrade,
                                                 const std::string& version);

enum class SettingsRowAction { openHelpSite, openTelegram, signIn, navigate };
SettingsRowAction settingsRowAction(const std::string& route, bool phoneFamily, bool signedIn);

// The debug tools' icon-style row: letter tiles instead of greyscale icons. One save at a time
// (the switch is off while it runs); a refused write leaves the switch at its old value and
// shows the error line until the next toggle.
class IconStyleSwitch {
 public:
  static constexpr const char* kTitle = "应用图标 · 首字母";
  static constexpr const char* kSubtitle = "开启：首字母＋圆角灰底 · 关闭：原图标灰度\n应用列表、快捷设置与小组件同步切换";
  static constexpr const char* kError = "样式保存未完成，请重试。";
  IconStyleSwitch(UiPrefsStore& ui, KeyValueStore& kv) : ui_(ui), kv_(kv) {}
  bool value() const { return ui_.state().useAppInitialIcons; }
  bool saving() const { return saving_; }
  const std::optional<std::string>& errorText() const { return error_; }
  void save(bool v);

 private:
  UiPrefsStore& ui_;
  KeyValueStore& kv_;
  bool saving_ = false;
  std::optional<std::string> error_;
};

}  // namespace tavo::ui::account
