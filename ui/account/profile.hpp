#pragma once
// The account panels of the desktop settings: the settings list's rows (by language, update and
// version) and what a row's tap does.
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

}  // namespace tavo::ui::account
