#pragma once
// The named providers of the root container whose objects the screen areas own: the desktop
// window, the URL launcher, the account's sign-in, session and profile objects, the
// invitation service, the catalogue, the VPN-permission pages and the settings page's region
// retry. App makes those objects once its views are registered; these providers give them out
// by name (the container does not own them) and are let go before the objects go.
//
// Also the catalogue of every named provider of the container: each is declared, so that it
// can be resolved by its name (the test drive's "providers" step).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/screen_hooks.hpp"
#include "ui/shell/providers.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
class NativeGateway;
namespace bridges {
class AppBridges;
class AppLifecycleCoordinator;
}
namespace account {
class AccountBridge;
class InviteBridge;
class InviteController;
class InviteCodeService;
class LoginCompletion;
class EmailLogin;
class CountdownTicker;
class TvSignInBridge;
class ProfileController;
}  // namespace account
namespace settings {
class DesktopTray;
class QtWindowControls;
class QtUrlLauncher;
class SettingsState;
class VpnPermissionPages;
}  // namespace settings
}  // namespace tavo::ui

namespace tavo::ui::bridges {

// The haptic pulses of the connect button and the sign-out: this desktop build has no
// vibration, so both complete at once without any effect.
class VibrationService {
 public:
  explicit VibrationService(NativeGateway& gateway) : gateway_(gateway) {}
  void vibrateSuccess(std::function<void()> done) const {
    if (done) done();
  }
  void vibrateFailure(std::function<void()> done) const {
    if (done) done();
  }
  NativeGateway& gateway() const { return gateway_; }

 private:
  NativeGateway& gateway_;
};

class ScreenProviders {
 public:
  struct Objects {
    AppShell* shell = nullptr;
    AppBridges* bridges = nullptr;
    account::AccountBridge* account = nullptr;
    account::InviteBridge* invite = nullptr;
    QQmlEngine* engine = nullptr;
    settings::DesktopTray* tray = nullptr;  // none off the desktop
  };
  explicit ScreenProviders(Objects o);
  ~ScreenProviders() { release(); }
  // The desktop's tray, once it exists: its controller's provider.
  void declareTray(settings::DesktopTray* tray);
  ScreenProviders(const ScreenProviders&) = delete;
  ScreenProviders& operator=(const ScreenProviders&) = delete;
  // The container lets go of these providers' objects and forgets every declared provider;
  // called before the objects go.
  void release();

  Provider<AppLifecycleCoordinator> windowCoordinatorProvider;  // keeps the window state
  Provider<settings::QtWindowControls> macWindowButtonsFrameProvider;
  Provider<settings::QtUrlLauncher> urlLauncherProvider;
  Provider<VibrationService> vibrationUtilProvider;
  Provider<AppShell> mustUpdateProvider;  // runUpgradeAction
  Provider<settings::SettingsState> unavailableCountryProvider;  // retryRegionCheck
  Provider<account::LoginCompletion> userSessionServiceProvider;  // refreshUserInfo
  Provider<account::AccountBridge> userAssemblyProvider;
  Provider<account::InviteCodeService> inviteCodeServiceProvider;
  Provider<account::InviteController> inviteShareReportedProvider;  // shareReported
  Provider<account::InviteController> pendingInviteShareProvider;   // readPendingShare
  Provider<account::EmailLogin> loginProvider;
  Provider<account::CountdownTicker> countdownProvider;
  Provider<std::vector<std::string>> emailHistoryProvider;
  Provider<account::TvSignInBridge> tvQrLoginProvider;
  Provider<account::ProfileController> profileControllerProvider;
  Provider<kit::AppCatalogStore> appCatalogStoreProvider;
  Provider<kit::AppCatalogStore::LoadFn> appCatalogFetcherProvider;
  Provider<settings::VpnPermissionPages> addVpnConfigProvider;
  Provider<settings::VpnPermissionPages> addVpnConfigRetryProvider;

 private:
  template <class T>
  void add(Provider<T>& p, std::string name, std::function<std::shared_ptr<T>(ProviderContainer&)> create);
  AppShell* shell_;
  AppBridges* bridges_ = nullptr;
  std::vector<std::function<void(ProviderContainer&)>> disposers_;
  bool released_ = false;
};

}  // namespace tavo::ui::bridges
