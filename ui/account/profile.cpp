#include "ui/account/profile.hpp"

#include <stdexcept>

namespace tavo::ui::account {

std::vector<SettingsListRow> desktopSettingsRows(const std::string& languageCode, bool canUpgrade,
                                                 const std::string& version) {
  std::vector<SettingsListRow> rows = {
      {0, "home_preferences", "sliders", "/setting", false, ""},
      {1, "help_center", "question", "/help", false, ""},
      {1, "report", "bubble", "/report", false, ""},
  };
  if (languageCode == "ru") rows.push_back({1, "telegram_group", "plane", "/telegram-ru", false, ""});
  rows.push_back({2, "about_us", "info", "/about", canUpgrade, version});
  return rows;
}

SettingsRowAction settingsRowAction(const std::string& route, bool phoneFamily, bool signedIn) {
  if (route == "/telegram-ru") return SettingsRowAction::openTelegram;
  if (route == "/help") return SettingsRowAction::openHelpSite;
  if (route == "/report" && phoneFamily && !signedIn) return SettingsRowAction::signIn;
  return SettingsRowAction::navigate;
}

void IconStyleSwitch::save(bool v) {
  if (saving_) return;
  saving_ = true;
  error_.reset();
  // The key first, then the state: a refused write leaves the switch where it was.
  if (ui_.state().useAppInitialIcons != v) {
    if (!kv_.write("com.tavo.cc/useAppInitialIcons", PrefValue(v))) {
      error_ = kError;
    } else {
      UiPrefsState next = ui_.state();
      next.useAppInitialIcons = v;
      ui_.replace(std::move(next));
    }
  }
  saving_ = false;
}

}  // namespace tavo::ui::account
