#pragma once
// Stores over the preference snapshot: sign-in state and UI preferences.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/prefs.hpp"
#include "ui/shell/providers.hpp"

namespace tavo::ui {

struct AuthState {
  std::string token;
  std::int64_t userId = 0;
  std::string userEmail;
  std::string deviceId;
  StringList emailHistory;
  std::optional<std::int64_t> lastEmailVerifyExpire;
  std::int64_t lastVerifyId = 0;
  std::string lastAttemptId;
  bool haveSkipLogin = false;
  std::string netToken;
  std::string inviteCode;
  std::string inviteShortUrl;
  bool signedIn() const { return !token.empty(); }
};

AuthState loadAuthState(const KeyValueStore& kv);

struct UiPrefsState {
  bool haveShowHomeSlideUpGuide = false;
  bool haveShowedSmartModeTip = true;
  bool haveShowedGlobalModeTip = true;
  std::vector<std::int64_t> haveClosedSmartModeTipUserIdList;
  std::vector<std::int64_t> haveClosedGlobalModeTipUserIdList;
  std::vector<std::int64_t> dismissedHomeInviteCardUserIdList;
  std::vector<std::int64_t> appLibraryOnboardingUserIdList;
  bool reportWithLogFile = true;
  std::optional<int> loginType;
  bool desktopSidebarHidden = false;
  std::string randomHomeBottomMainAreaUiType;
  bool useAppInitialIcons = false;
  bool homeQuickSelectionCollapsed = false;
  bool showHomeLiveTrafficCard = true;
  std::string minimumVersion;
  bool isForbidRegion = false;
  bool mustUpgrade = false;
  std::string newestVersion;
  bool canUpgrade = false;
  std::string upgradeDownloadUrl;
  std::string languageCode = "en";
  std::string acceptInviteCode;
  bool isFirstLaunch = true;
  bool needHomeFirstAnimation = true;
  bool isInstall = true;
  std::int64_t openTimeDaily = 0;
  std::int64_t installTime = 0;
  std::string firstLoginOperation;
  std::string firstRequestVpnPermission;
  std::string firstRetryRequestVpnPermission;
};

UiPrefsState loadUiPrefs(const KeyValueStore& kv);

// The UI-preferences store: its setters compare first, and only a changed value replaces the
// state and is written under its key.
class UiPrefsStore : public Store<UiPrefsState> {
 public:
  explicit UiPrefsStore(KeyValueStore& kv) : Store(loadUiPrefs(kv)), kv_(kv) {}
  bool setDesktopSidebarHidden(bool v);
  bool setIsFirstLaunch(bool v);
  bool setFirstRequestVpnPermission(const std::string& v);
  bool setAcceptInviteCode(const std::string& v);
  bool setMustUpgrade(bool v);
  bool setIsForbidRegion(bool v);

 private:
  template <class F, class V>
  bool update(V UiPrefsState::*field, const V& v, const char* key);
  KeyValueStore& kv_;
};

class AuthStore : public Store<AuthState> {
 public:
  explicit AuthStore(KeyValueStore& kv) : Store(loadAuthState(kv)), kv_(kv) {}
  void reload() { replace(loadAuthState(kv_)); }
  void setAuthToken(const std::string& token);
  void setHaveSkipLogin(bool v);

 private:
  KeyValueStore& kv_;
};

// The window size the desktop shell opens with.
struct WindowOptions {
  int width = 1120;
  int height = 720;
  bool center = true;
  int minWidth = 380;
  int minHeight = 640;
  bool titleBarHidden = true;
  bool windowButtonsVisible = true;
};
WindowOptions buildWindowOptions(bool desktopSidebarHidden);

}  // namespace tavo::ui
