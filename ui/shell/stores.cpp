/*
 * Loads sign-in state, UI preferences and VPN settings from the key-value store and keeps each in
 * a store whose setters update both the state in memory and the stored key. A setter copies the
 * current state, changes one field and replaces the whole state. The stores differ in order and
 * return value: UI and VPN setters mostly skip equal values and replace before writing, while
 * sign-in setters do not compare and write first. Loaders and setters must agree on key and value
 * type, or a saved value is not found at the next load.
 */
#include "ui/shell/stores.hpp"

#include <algorithm>

namespace tavo::ui {

// Prefix of the stored keys, apart from "user.email". Changing it would cut the loaders off from
// values already saved.
static const std::string P = "com.tavo.cc/";

AuthState loadAuthState(const KeyValueStore& kv) {
  AuthState s;
  s.token = kv.readOr<std::string>(P + "token", "");
  s.userId = kv.readOr<std::int64_t>(P + "userId", 0);
  // This key has no prefix; setUserEmail writes the same bare key, so the two must change
  // together.
  s.userEmail = kv.readOr<std::string>("user.email", "");
  s.deviceId = kv.readOr<std::string>(P + "deviceId", "");
  s.emailHistory = kv.readOr<StringList>(P + "emailHistory", {});
  // A stored value of the wrong type leaves the expiry empty instead of failing the whole load.
  try {
    s.lastEmailVerifyExpire = kv.read<std::int64_t>(P + "lastEmailVerifyExpire");
  } catch (const StorageTypeError&) {
  }
  s.lastVerifyId = kv.readOr<std::int64_t>(P + "lastVerifyId", 0);
  s.lastAttemptId = kv.readOr<std::string>(P + "lastAttemptId", "");
  s.haveSkipLogin = kv.readOr<bool>(P + "haveSkipLogin", false);
  s.netToken = kv.readOr<std::string>(P + "netToken", "");
  s.inviteCode = kv.readOr<std::string>(P + "inviteCode", "");
  s.inviteShortUrl = kv.readOr<std::string>(P + "inviteShortUrl", "");
  return s;
}

// Each fallback equals the field's default in UiPrefsState, so an empty store loads as a
// default-constructed state. Keep the two in step. The effective home layout variant is not read
// here, because it lives only for the session.
UiPrefsState loadUiPrefs(const KeyValueStore& kv) {
  UiPrefsState s;
  auto b = [&](const char* k, bool d) { return kv.readOr<bool>(P + k, d); };
  auto t = [&](const char* k, const char* d) { return kv.readOr<std::string>(P + k, d); };
  auto i = [&](const char* k, std::int64_t d) { return kv.readOr<std::int64_t>(P + k, d); };
  s.haveShowHomeSlideUpGuide = b("haveShowHomeSlideUpGuide", false);
  s.haveShowedSmartModeTip = b("haveShowedSmartModeTip", true);
  s.haveShowedGlobalModeTip = b("haveShowedGlobalModeTip", true);
  s.haveClosedSmartModeTipUserIdList = kv.readUserIds(P + "haveClosedSmartModeTipUserIdList");
  s.haveClosedGlobalModeTipUserIdList = kv.readUserIds(P + "haveClosedGlobalModeTipUserIdList");
  s.dismissedHomeInviteCardUserIdList = kv.readUserIds(P + "dismissedHomeInviteCardUserIdList");
  s.appLibraryOnboardingUserIdList = kv.readUserIds(P + "appLibraryOnboardingUserIdList");
  s.reportWithLogFile = b("reportWithLogFile", true);
  // -1 stands for a missing key. The range is checked before narrowing to int, so a stored 2 is
  // kept while 7 or -1 leaves the login type empty.
  const auto lt = i("loginType", -1);
  if (lt >= 0 && lt <= 2) s.loginType = static_cast<int>(lt);
  s.desktopSidebarHidden = b("desktopSidebarHidden", false);
  s.randomHomeBottomMainAreaUiType = t("randomHomeBottomMainAreaUiType", "");
  s.useAppInitialIcons = b("useAppInitialIcons", false);
  s.homeQuickSelectionCollapsed = b("homeQuickSelectionCollapsed", false);
  s.showHomeLiveTrafficCard = b("showHomeLiveTrafficCard", true);
  s.minimumVersion = t("minimumVersion", "");
  s.isForbidRegion = b("isForbidRegion", false);
  s.mustUpgrade = b("mustUpgrade", false);
  s.newestVersion = t("newestVersion", "");
  s.canUpgrade = b("canUpgrade", false);
  s.upgradeDownloadUrl = t("upgradeDownloadUrl", "");
  s.languageCode = t("languageCode", "en");
  s.acceptInviteCode = t("acceptInviteCode", "");
  s.isFirstLaunch = b("isFirstLaunch", true);
  s.needHomeFirstAnimation = b("needHomeFirstAnimation", true);
  s.isInstall = b("isInstall", true);
  s.openTimeDaily = i("openTimeDaily", 0);
  s.installTime = i("installTime", 0);
  s.firstLoginOperation = t("firstLoginOperation", "");
  s.firstRequestVpnPermission = t("firstRequestVpnPermission", "");
  s.firstRetryRequestVpnPermission = t("firstRetryRequestVpnPermission", "");
  return s;
}

// False means the value was already equal, not that the write failed; the write's result is
// dropped. F appears in no parameter and cannot be deduced, which is why callers spell
// update<void> and let V follow from the field.
template <class F, class V>
bool UiPrefsStore::update(V UiPrefsState::*field, const V& v, const char* key) {
  if (state().*field == v) return false;
  UiPrefsState next = state();
  next.*field = v;
  replace(std::move(next));
  kv_.write(P + key, PrefValue(v));
  return true;
}

// The result means something else than in update(): true when the value already holds or was
// written, false when the write failed. In that last case the state keeps the new value for this
// session, though the key may not have it.
bool UiPrefsStore::setHomeQuickSelectionCollapsed(bool v) {
  if (state().homeQuickSelectionCollapsed == v) return true;
  UiPrefsState next = state();
  next.homeQuickSelectionCollapsed = v;
  replace(std::move(next));
  return kv_.write(P + "homeQuickSelectionCollapsed", PrefValue(v));
}
// The key text in these one-line setters has to match the one loadUiPrefs reads; the compiler does
// not check it.
bool UiPrefsStore::setDesktopSidebarHidden(bool v) { return update<void>(&UiPrefsState::desktopSidebarHidden, v, "desktopSidebarHidden"); }
bool UiPrefsStore::setIsFirstLaunch(bool v) { return update<void>(&UiPrefsState::isFirstLaunch, v, "isFirstLaunch"); }
bool UiPrefsStore::setFirstRequestVpnPermission(const std::string& v) {
  return update<void>(&UiPrefsState::firstRequestVpnPermission, v, "firstRequestVpnPermission");
}
bool UiPrefsStore::setAcceptInviteCode(const std::string& v) { return update<void>(&UiPrefsState::acceptInviteCode, v, "acceptInviteCode"); }
bool UiPrefsStore::setMustUpgrade(bool v) { return update<void>(&UiPrefsState::mustUpgrade, v, "mustUpgrade"); }
bool UiPrefsStore::setIsForbidRegion(bool v) { return update<void>(&UiPrefsState::isForbidRegion, v, "isForbidRegion"); }

bool UiPrefsStore::setUpgradeDownloadUrl(const std::string& v) { return update<void>(&UiPrefsState::upgradeDownloadUrl, v, "upgradeDownloadUrl"); }
bool UiPrefsStore::setCanUpgrade(bool v) { return update<void>(&UiPrefsState::canUpgrade, v, "canUpgrade"); }
bool UiPrefsStore::setShowHomeLiveTrafficCard(bool v) {
  return update<void>(&UiPrefsState::showHomeLiveTrafficCard, v, "showHomeLiveTrafficCard");
}
bool UiPrefsStore::setNewestVersion(const std::string& v) { return update<void>(&UiPrefsState::newestVersion, v, "newestVersion"); }
bool UiPrefsStore::setMinimumVersion(const std::string& v) { return update<void>(&UiPrefsState::minimumVersion, v, "minimumVersion"); }
bool UiPrefsStore::setNeedHomeFirstAnimation(bool v) {
  return update<void>(&UiPrefsState::needHomeFirstAnimation, v, "needHomeFirstAnimation");
}

bool UiPrefsStore::removeAppLibraryOnboardingUserId(std::int64_t userId) {
  auto ids = state().appLibraryOnboardingUserIdList;
  const auto before = ids.size();
  // This erases every occurrence, and the size comparison tells whether there was one. From {4, 7,
  // 9}, removing 7 leaves {4, 9} and returns true; removing 5 returns false and writes nothing.
  std::erase(ids, userId);
  if (ids.size() == before) return false;
  UiPrefsState next = state();
  // The list is copied, not moved, since the write below still needs it.
  next.appLibraryOnboardingUserIdList = ids;
  replace(std::move(next));
  kv_.writeUserIds(P + "appLibraryOnboardingUserIdList", ids);
  return true;
}

// Does not go through update() because the field is an optional int while the key holds a 64-bit
// integer, the type loadUiPrefs asks for. Callers should pass 0 to 2, the range the loader
// accepts.
bool UiPrefsStore::setLoginType(int type) {
  // An empty optional equals no number, so the first login type is stored even when it is 0.
  if (state().loginType == type) return false;
  UiPrefsState next = state();
  next.loginType = type;
  replace(std::move(next));
  kv_.write(P + "loginType", PrefValue(static_cast<std::int64_t>(type)));
  return true;
}

bool UiPrefsStore::addAppLibraryOnboardingUser(std::int64_t userId) {
  auto ids = state().appLibraryOnboardingUserIdList;
  // Ids of 0 or below, such as the default id 0, are refused, and so is an id already listed. Both
  // give false without touching state or storage.
  if (userId <= 0 || std::find(ids.begin(), ids.end(), userId) != ids.end()) return false;
  ids.push_back(userId);
  UiPrefsState next = state();
  next.appLibraryOnboardingUserIdList = ids;
  replace(std::move(next));
  kv_.writeUserIds(P + "appLibraryOnboardingUserIdList", ids);
  return true;
}

// Nothing is written, so the variant is empty again after a restart until it is set.
void UiPrefsStore::setEffectiveHomeBottomMainAreaUiType(const std::string& v) {
  if (state().homeBottomMainAreaUiType == v) return;
  UiPrefsState next = state();
  next.homeBottomMainAreaUiType = v;
  replace(std::move(next));
}

void UiPrefsStore::appendClosedSmartModeTipUser(std::int64_t userId) {
  UiPrefsState next = state();
  next.haveClosedSmartModeTipUserIdList.push_back(userId);
  // The write comes before the replace because next is moved from there, and its list could no
  // longer be read. The id is appended without a search, so closing the tip twice stores it twice.
  kv_.writeUserIds(P + "haveClosedSmartModeTipUserIdList", next.haveClosedSmartModeTipUserIdList);
  replace(std::move(next));
}

// Same order as the smart-mode variant, for the same reason, but on a separate list: closing one
// tip does not mark the other as closed.
void UiPrefsStore::appendClosedGlobalModeTipUser(std::int64_t userId) {
  UiPrefsState next = state();
  next.haveClosedGlobalModeTipUserIdList.push_back(userId);
  kv_.writeUserIds(P + "haveClosedGlobalModeTipUserIdList", next.haveClosedGlobalModeTipUserIdList);
  replace(std::move(next));
}

// Fallbacks repeat the defaults of VpnSettingsState: a fresh store counts as a first connection,
// with the other flags off and the texts empty.
VpnSettingsState loadVpnSettings(const KeyValueStore& kv) {
  VpnSettingsState s;
  s.isFirstConnectVpn = kv.readOr<bool>(P + "isFirstConnectVpn", true);
  s.hasTapStarted = kv.readOr<bool>(P + "hasTapStarted", false);
  s.currentRegionName = kv.readOr<std::string>(P + "currentRegionName", "");
  s.currentIp = kv.readOr<std::string>(P + "currentIp", "");
  s.haveSkipVpnConfig = kv.readOr<bool>(P + "haveSkipVpnConfig", false);
  s.networkLockChecked = kv.readOr<bool>(P + "networkLockChecked", false);
  s.socks5Enabled = kv.readOr<bool>(P + "socks5Enabled", false);
  s.meshEnabled = kv.readOr<bool>(P + "meshEnabled", false);
  return s;
}

// Works like the UI-preferences update: an equal value returns false with no write, and a changed
// one returns true whether or not the write succeeded. All template arguments are deduced here, so
// callers name none.
template <class V>
bool VpnSettingsStore::update(V VpnSettingsState::*field, const V& v, const char* key) {
  if (state().*field == v) return false;
  VpnSettingsState next = state();
  next.*field = v;
  replace(std::move(next));
  kv_.write(P + key, PrefValue(v));
  return true;
}
bool VpnSettingsStore::setCurrentRegionName(const std::string& v) { return update(&VpnSettingsState::currentRegionName, v, "currentRegionName"); }
bool VpnSettingsStore::setCurrentIp(const std::string& v) { return update(&VpnSettingsState::currentIp, v, "currentIp"); }
// switchNetworkLock's deps describe their checked hook as the VPN settings' setter, so this should
// receive the state the host reported, not the one the user asked for.
bool VpnSettingsStore::setNetworkLockChecked(bool v) { return update(&VpnSettingsState::networkLockChecked, v, "networkLockChecked"); }
bool VpnSettingsStore::setSocks5Enabled(bool v) { return update(&VpnSettingsState::socks5Enabled, v, "socks5Enabled"); }
bool VpnSettingsStore::setMeshEnabled(bool v) { return update(&VpnSettingsState::meshEnabled, v, "meshEnabled"); }
bool VpnSettingsStore::setHasTapStarted(bool v) { return update(&VpnSettingsState::hasTapStarted, v, "hasTapStarted"); }
bool VpnSettingsStore::setHaveSkipVpnConfig(bool v) { return update(&VpnSettingsState::haveSkipVpnConfig, v, "haveSkipVpnConfig"); }

// There is no comparison, so the same token is written and the state replaced again. The state
// takes the token even when the write fails, and an empty token makes signedIn() false.
bool AuthStore::setAuthToken(const std::string& token) {
  AuthState next = state();
  next.token = token;
  const bool written = kv_.write(P + "token", token);
  replace(std::move(next));
  return written;
}

void AuthStore::setHaveSkipLogin(bool v) {
  AuthState next = state();
  next.haveSkipLogin = v;
  kv_.write(P + "haveSkipLogin", v);
  replace(std::move(next));
}

// Shared path of the sign-in setters that return nothing. The key is passed in full, prefix
// included, so that setUserEmail can use its bare one. The write's result is dropped, and the
// state changes regardless.
template <class T>
void AuthStore::set(T AuthState::*field, const std::string& key, const T& v) {
  kv_.write(key, v);
  AuthState next = state();
  next.*field = v;
  replace(std::move(next));
}

void AuthStore::setUserId(std::int64_t v) { set(&AuthState::userId, P + "userId", v); }
void AuthStore::setUserEmail(const std::string& v) { set(&AuthState::userEmail, std::string("user.email"), v); }
void AuthStore::setDeviceId(const std::string& v) { set(&AuthState::deviceId, P + "deviceId", v); }
void AuthStore::setEmailHistory(const StringList& v) { set(&AuthState::emailHistory, P + "emailHistory", v); }
void AuthStore::setLastVerifyId(std::int64_t v) { set(&AuthState::lastVerifyId, P + "lastVerifyId", v); }
void AuthStore::setLastAttemptId(const std::string& v) { set(&AuthState::lastAttemptId, P + "lastAttemptId", v); }
void AuthStore::setNetToken(const std::string& v) { set(&AuthState::netToken, P + "netToken", v); }
void AuthStore::setInviteCode(const std::string& v) { set(&AuthState::inviteCode, P + "inviteCode", v); }
void AuthStore::setInviteShortUrl(const std::string& v) { set(&AuthState::inviteShortUrl, P + "inviteShortUrl", v); }

// An empty value is stored as the absence of the key, which loadAuthState reads back as empty.
// Writing 0 instead would come back as a real expiry time.
void AuthStore::setLastEmailVerifyExpire(std::optional<std::int64_t> ms) {
  if (ms) kv_.write(P + "lastEmailVerifyExpire", *ms);
  else kv_.remove(P + "lastEmailVerifyExpire");
  AuthState next = state();
  next.lastEmailVerifyExpire = ms;
  replace(std::move(next));
}

WindowOptions buildWindowOptions(bool desktopSidebarHidden) {
  WindowOptions o;
  // A hidden sidebar takes its 230 off the width: 1120 - 230 = 890, still above the minimum of
  // 380. The other options keep their defaults.
  o.width = desktopSidebarHidden ? 1120 - 230 : 1120;
  return o;
}

}  // namespace tavo::ui
