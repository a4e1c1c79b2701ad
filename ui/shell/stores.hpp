#pragma once
// Stores over the preference snapshot: sign-in state and UI preferences.
#include <cstdint>
#include <functional>
#include <memory>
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
  std::string homeBottomMainAreaUiType;  // the effective home layout variant (not stored)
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
  bool setFirstRetryRequestVpnPermission(const std::string& v) {
    return update<void>(&UiPrefsState::firstRetryRequestVpnPermission, v, "firstRetryRequestVpnPermission");
  }
  bool setAcceptInviteCode(const std::string& v);
  bool setMustUpgrade(bool v);
  bool setIsForbidRegion(bool v);
  bool setUpgradeDownloadUrl(const std::string& v);
  bool setCanUpgrade(bool v);
  bool setShowHomeLiveTrafficCard(bool v);
  bool setNewestVersion(const std::string& v);
  bool setMinimumVersion(const std::string& v);
  bool setNeedHomeFirstAnimation(bool v);
  // Removes one user id from the application-library onboarding list (the others keep
  // their order) and writes the list.
  bool removeAppLibraryOnboardingUserId(std::int64_t userId);
  // The sign-in's marks: the last login type (by position), the onboarding list of new users
  // (ids above 0, once), the two mode-tip flags, and the lists of users who closed a tip
  // (appended without a check for an earlier entry).
  bool setLoginType(int type);
  bool addAppLibraryOnboardingUser(std::int64_t userId);
  bool markSmartModeTipShown() { return update<void>(&UiPrefsState::haveShowedSmartModeTip, true, "haveShowedSmartModeTip"); }
  bool markGlobalModeTipShown() { return update<void>(&UiPrefsState::haveShowedGlobalModeTip, true, "haveShowedGlobalModeTip"); }
  void appendClosedSmartModeTipUser(std::int64_t userId);
  void appendClosedGlobalModeTipUser(std::int64_t userId);
  bool setFirstLoginOperation(const std::string& v) {
    return update<void>(&UiPrefsState::firstLoginOperation, v, "firstLoginOperation");
  }
  bool setRandomHomeBottomMainAreaUiType(const std::string& v) {
    return update<void>(&UiPrefsState::randomHomeBottomMainAreaUiType, v, "randomHomeBottomMainAreaUiType");
  }
  // The home sheet's collapsed flag; false when it could not be written (the state holds it).
  bool setHomeQuickSelectionCollapsed(bool v);
  // State only: the variant this session shows.
  void setEffectiveHomeBottomMainAreaUiType(const std::string& v);

 private:
  template <class F, class V>
  bool update(V UiPrefsState::*field, const V& v, const char* key);
  KeyValueStore& kv_;
};

class AuthStore : public Store<AuthState> {
 public:
  explicit AuthStore(KeyValueStore& kv) : Store(loadAuthState(kv)), kv_(kv) {}
  void reload() { replace(loadAuthState(kv_)); }
  // Each setter writes the field's preference key first, then replaces the state.
  // False when the token could not be stored (the state holds it all the same).
  bool setAuthToken(const std::string& token);
  void setHaveSkipLogin(bool v);
  void setUserId(std::int64_t v);
  void setUserEmail(const std::string& v);
  void setDeviceId(const std::string& v);
  void setEmailHistory(const StringList& v);
  // None removes the key.
  void setLastEmailVerifyExpire(std::optional<std::int64_t> ms);
  void setLastVerifyId(std::int64_t v);
  void setLastAttemptId(const std::string& v);
  void setNetToken(const std::string& v);
  void setInviteCode(const std::string& v);
  void setInviteShortUrl(const std::string& v);

 private:
  template <class T>
  void set(T AuthState::*field, const std::string& key, const T& v);
  KeyValueStore& kv_;
};

// The persisted part of the VPN settings; the fields that come from the core's view and
// catalogue parts are overlaid by the VPN bridge.
struct VpnSettingsState {
  bool isFirstConnectVpn = true;
  bool hasTapStarted = false;
  std::string currentRegionName;
  std::string currentIp;
  bool haveSkipVpnConfig = false;
  bool networkLockChecked = false;
  bool socks5Enabled = false;
  bool meshEnabled = false;
};
VpnSettingsState loadVpnSettings(const KeyValueStore& kv);

// Setters change the state first and then write the key, only when the value differs.
class VpnSettingsStore : public Store<VpnSettingsState> {
 public:
  explicit VpnSettingsStore(KeyValueStore& kv) : Store(loadVpnSettings(kv)), kv_(kv) {}
  bool setCurrentRegionName(const std::string& v);
  bool setCurrentIp(const std::string& v);
  bool setNetworkLockChecked(bool v);
  bool setSocks5Enabled(bool v);
  bool setMeshEnabled(bool v);
  bool setHasTapStarted(bool v);
  bool setHaveSkipVpnConfig(bool v);

 private:
  template <class V>
  bool update(V VpnSettingsState::*field, const V& v, const char* key);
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
