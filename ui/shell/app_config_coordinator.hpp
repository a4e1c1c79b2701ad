#pragma once
// Loads the application configuration from the service and spreads it over the stores, sends
// the user to the forced-update or unavailable-region page when it demands, reads the
// client's version, opens the upgrade target, and reloads the session token from the login
// cache. Runs on the UI thread; every outside step is injected.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/app_config.hpp"
#include "ui/shell/providers.hpp"
#include "ui/shell/stores.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui {

struct AppConfigState {
  std::optional<Notice> banner;
  std::string buildNumber;
  std::string currentRegion;
  bool loaded = false;
  bool debugToolsEnabled = false;
  std::string version;
};
using AppConfigStore = Store<AppConfigState>;

struct AppConfigDeps {
  Ref<AppConfigStore> store;
  Ref<UiPrefsStore> uiPrefs;
  Ref<VpnSettingsStore> vpnSettings;
  Ref<AuthStore> auth;
  // One GET of "/api/app/config" ("getAppConfig").
  Hook<void(ApiCallback)> get;
  // The VPN actions adopt the service's routing features (not awaited).
  Hook<void(VpnRoutingPresence, const RoutingFeatures&)> applyRoutingServer;
  // Runs once after the next frame.
  Hook<void(std::function<void()>)> afterNextFrame;
  // The router: whether a route context is mounted, its location, and navigation.
  Hook<bool()> routeContextMounted;
  Hook<std::string()> currentLocation;
  Hook<void(const std::string&)> goLocation;
  // A host method answering a text ("" on failure or another kind of answer).
  Hook<void(const std::string& method, std::function<void(std::string)>)> hostText;
  Hook<void(const std::string& url, std::function<void()> done)> launchUrl;
};

class AppConfigCoordinator {
 public:
  const AppConfigDeps& deps() const { return deps_; }
  explicit AppConfigCoordinator(AppConfigDeps deps) : deps_(std::move(deps)) {}
  AppConfigCoordinator(const AppConfigCoordinator&) = delete;
  AppConfigCoordinator& operator=(const AppConfigCoordinator&) = delete;

  void loadAppConfig(bool force = false, std::function<void()> done = {});
  void refreshCurrentRegionInfo(std::function<void()> done = {});
  // The client's version and build number from the host, asked once for App's life: the
  // first call asks, calls while it is under way wait for its answer, later calls end at once.
  void loadPackageInfo(std::function<void()> done = {});
  void openUpgradeTarget(std::function<void()> done = {});
  // Reads the reply; throws std::runtime_error on a transport or decoding failure.
  void fetchAppConfig(std::function<void(std::optional<AppConfig>, std::string error)> cb);
  void navigateAfterConfig();

 private:
  void applyRegion(const AppConfig& c);
  AppConfigDeps deps_;
  enum class PackageInfo { notAsked, asking, loaded } packageInfo_ = PackageInfo::notAsked;
  std::vector<std::function<void()>> packageInfoWaiters_;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

// The session token from the login cache file ("login.cache" in the state directory):
// persisted and set in the auth store when the file holds a text. Failures are logged and
// leave the token as it was.
void refreshTokenFromCache(const std::string& cacheFile, AuthStore& auth);

}  // namespace tavo::ui
