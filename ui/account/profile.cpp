/*
 * Builds the rows of the desktop settings list and decides what a tap on a route does, where any
 * route without a rule of its own is simply navigated to.
 */
#include "ui/account/profile.hpp"

namespace tavo::ui::account {

std::vector<SettingsListRow> desktopSettingsRows(const std::string& languageCode, bool canUpgrade,
                                                 const std::string& version) {
  std::vector<SettingsListRow> rows = {
      {0, "home_preferences", "sliders", "/setting", false, ""},
      {1, "help_center", "question", "/help", false, ""},
      {1, "report", "bubble", "/report", false, ""},
  };
  // Pushed between the fixed rows and the about row, so it ends group 1 and the group numbers stay
  // in rising order.
  if (languageCode == "ru") rows.push_back({1, "telegram_group", "plane", "/telegram-ru", false, ""});
  rows.push_back({2, "about_us", "info", "/about", canUpgrade, version});
  return rows;
}

SettingsRowAction settingsRowAction(const std::string& route, bool phoneFamily, bool signedIn) {
  if (route == "/telegram-ru") return SettingsRowAction::openTelegram;
  if (route == "/help") return SettingsRowAction::openHelpSite;
  // On the phone family a report needs an account, so a signed-out user is sent to sign in first;
  // elsewhere the route opens directly.
  if (route == "/report" && phoneFamily && !signedIn) return SettingsRowAction::signIn;
  return SettingsRowAction::navigate;
}

}  // namespace tavo::ui::account
