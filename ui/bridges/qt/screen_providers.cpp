/*
 * Registers named providers in the shell's container and takes them down again. The constructor
 * declares providers that the shell, the bridges and the home area already hold, then fills its
 * own members through add(), which also queues a disposer for each. Most of these hand out
 * non-owning pointers, resolved when the value is created, so an absent area or context property
 * gives null. release() unhooks the session refresh, runs the disposers and removes the names; it
 * has to run while the shell, the bridges and the borrowed objects still exist.
 */
#include "ui/bridges/qt/screen_providers.hpp"

#include <QQmlContext>
#include <QQmlEngine>

#include "ui/account/qt/account_bridge.hpp"
#include "ui/account/qt/invite_bridge.hpp"
#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/home_state.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/settings/desktop/qt/desktop_types.hpp"
#include "ui/settings/desktop/qt/tray_host.hpp"
#include "ui/settings/qt/settings_state.hpp"
#include "ui/settings/qt/vpn_permission_pages.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/app_catalog.hpp"
#include "ui/skeins/qt/app_library.hpp"

namespace tavo::ui::bridges {

namespace {

// A provider's value that the container hands out but does not own: its owner outlives the
// provider (ScreenProviders lets go of it first).
template <class T>
std::shared_ptr<T> borrowed(T* object) {
  // The aliasing constructor with an empty owner: the result points at object but has no control
  // block, so its use count is 0 and dropping it deletes nothing. A null object gives a pointer
  // that tests false.
  return std::shared_ptr<T>(std::shared_ptr<void>(), object);
}

// An unset property gives an invalid QVariant, which converts to a null QObject*, and qobject_cast
// also turns an object of another class into null. Callers thus have one null case to handle.
template <class T>
T* contextObject(QQmlEngine* engine, const char* name) {
  if (!engine) return nullptr;
  return qobject_cast<T*>(engine->rootContext()->contextProperty(name).value<QObject*>());
}

}  // namespace

// Fills p before declaring it, so that the container gets its name and create function. The
// disposer keeps its own copy of the provider and receives the container when release() runs it.
template <class T>
void ScreenProviders::add(Provider<T>& p, std::string name, std::function<std::shared_ptr<T>(ProviderContainer&)> create) {
  p = {std::move(name), std::move(create)};
  shell_->container().declare(p);
  disposers_.push_back([p](ProviderContainer& c) { c.dispose(p); });
}

// Also serves a tray made after construction; null is skipped. No disposer is queued, so release()
// only removes this provider's name.
void ScreenProviders::declareTray(settings::DesktopTray* tray) {
  if (tray) shell_->container().declare(tray->trayControllerProvider);
}

// o.shell is used unchecked and must not be null; the other objects may be.
ScreenProviders::ScreenProviders(Objects o) : shell_(o.shell) {
  auto& c = shell_->container();
  // Plain pointers for the lambdas to capture by value: o is gone once the constructor returns,
  // while a create function may run later.
  AppShell* shell = o.shell;
  AppBridges* bridges = o.bridges;
  account::AccountBridge* account = o.account;
  account::InviteBridge* invite = o.invite;
  QQmlEngine* engine = o.engine;
  settings::DesktopTray* tray = o.tray;

  // The providers the shell, the bridges and the home area hold.
  c.declare(shell->keyValueStoreProvider);
  c.declare(shell->nativeGatewayProvider);
  c.declare(shell->uiPrefsStoreProvider);
  c.declare(shell->authStoreProvider);
  c.declare(shell->vpnSettingsStoreProvider);
  c.declare(shell->analyticsReporterProvider);
  c.declare(shell->appConfigStoreProvider);
  c.declare(shell->appConfigCoordinatorProvider);
  c.declare(shell->networkMonitorProvider);
  c.declare(shell->uiEventBusProvider);
  c.declare(shell->topTipStoreProvider);
  c.declare(shell->loginTokenCacheProvider);
  c.declare(shell->themeProvider);
  c.declare(shell->localeControllerProvider);
  c.declare(shell->appLibraryOnboardingCheckProvider);
  c.declare(vpnSnapshotStoreProvider);
  c.declare(connectionRuntimeStoreProvider);
  c.declare(routingFeaturesStoreProvider);
  c.declare(autoNodeDisplayStoreProvider);
  // These providers are members of the bridges object, so without one their names stay undeclared.
  // Those added below are declared in any case and then give null.
  if (bridges) {
    c.declare(bridges->tavoVpnProvider);
    c.declare(bridges->tavoHostContextSinkProvider);
    c.declare(bridges->vpnBridgeProvider);
    c.declare(bridges->vpnActionsProvider);
    c.declare(bridges->thirdPartyLoginFlowProvider);
    c.declare(bridges->windowGeometryStoreProvider);
    c.declare(bridges->nativeEventRouterProvider);
    c.declare(bridges->deepLinkCoordinatorProvider);
    c.declare(bridges->appLifecycleCoordinatorProvider);
    c.declare(bridges->vpnInputsSyncProvider);
    c.declare(bridges->storageMaintenanceProvider);
  }
  c.declare(home::appResumedTickProvider);
  c.declare(home::monotonicClockProvider);
  c.declare(home::liveTrafficCoordinatorProvider);
  c.declare(home::meshCoordinatorProvider);
  c.declare(home::socks5LiveProvider);
  c.declare(home::socks5CoordinatorProvider);
  c.declare(home::batteryProvider);
  c.declare(home::homeUiControllerProvider);
  c.declare(home::pendingHomeShortcutProvider);
  c.declare(home::networkLockSyncProvider);

  // The desktop: the tray's controller (its provider is the tray's own, while the tray lives),
  // the window state the lifecycle coordinator keeps, the window's own buttons, the URL launcher.
  declareTray(tray);
  // The type argument is written out because T cannot be deduced from a lambda passed for a
  // std::function parameter.
  add<AppLifecycleCoordinator>(windowCoordinatorProvider, "windowCoordinatorProvider", [bridges](ProviderContainer&) {
    return borrowed(bridges ? bridges->lifecycle() : nullptr);
  });
  add<settings::QtWindowControls>(macWindowButtonsFrameProvider, "macWindowButtonsFrameProvider",
                                  [engine](ProviderContainer&) {
                                    return borrowed(engine ? settings::desktopWindowControls(*engine) : nullptr);
                                  });
  add<settings::QtUrlLauncher>(urlLauncherProvider, "urlLauncherProvider", [engine](ProviderContainer&) {
    return borrowed(contextObject<settings::QtUrlLauncher>(engine, "urlLauncher"));
  });
  // Not borrowed: the shared pointer owns the service. The service holds only a reference to the
  // gateway, which has to outlive it.
  add<VibrationService>(vibrationUtilProvider, "vibrationUtilProvider", [shell](ProviderContainer& cc) {
    return std::make_shared<VibrationService>(*cc.read(shell->nativeGatewayProvider));
  });
  // The forced-update page's action and the unavailable-region page's retry.
  add<AppShell>(mustUpdateProvider, "mustUpdateProvider", [shell](ProviderContainer&) { return borrowed(shell); });
  add<settings::SettingsState>(unavailableCountryProvider, "unavailableCountryProvider", [engine](ProviderContainer&) {
    return borrowed(contextObject<settings::SettingsState>(engine, "settingsState"));
  });

  // The account: the user's session refresh, the sign-in support object, the e-mail sign-in and
  // its cool-down, the TV QR sign-in, the profile (sign-out, deletion).
  add<account::LoginCompletion>(userSessionServiceProvider, "userSessionServiceProvider", [account](ProviderContainer&) {
    return borrowed(account ? &account->loginCompletion() : nullptr);
  });
  add<account::AccountBridge>(userAssemblyProvider, "userAssemblyProvider",
                              [account](ProviderContainer&) { return borrowed(account); });
  add<account::EmailLogin>(loginProvider, "loginProvider",
                           [account](ProviderContainer&) { return borrowed(account ? &account->emailLogin() : nullptr); });
  add<account::CountdownTicker>(countdownProvider, "countdownProvider", [account](ProviderContainer&) {
    return borrowed(account ? &account->emailCountdownTicker() : nullptr);
  });
  // Copies the history as the auth store holds it at creation; later changes in the store do not
  // reach this vector.
  add<std::vector<std::string>>(emailHistoryProvider, "emailHistoryProvider", [shell](ProviderContainer& cc) {
    return std::make_shared<std::vector<std::string>>(cc.read(shell->authStoreProvider)->state().emailHistory);
  });
  // The TV sign-in page's QR state: "loading" until the page opens its QR login, which lives
  // while the page is shown.
  add<account::TvSignInBridge>(tvQrLoginProvider, "tvQrLoginProvider", [account](ProviderContainer&) {
    return borrowed(account ? &account->tvSignInBridge() : nullptr);
  });
  c.declare(account::tvQrApiProvider);
  add<account::ProfileController>(profileControllerProvider, "profileControllerProvider", [account](ProviderContainer&) {
    return borrowed(account ? &account->profile() : nullptr);
  });

  // The invitations.
  add<account::InviteCodeService>(inviteCodeServiceProvider, "inviteCodeServiceProvider", [invite](ProviderContainer&) {
    return borrowed(invite ? &invite->codeService() : nullptr);
  });
  add<account::InviteController>(inviteShareReportedProvider, "inviteShareReportedProvider",
                                 [invite](ProviderContainer&) { return borrowed(invite ? &invite->controller() : nullptr); });
  // The same controller as inviteShareReportedProvider, under a second name; disposing either one
  // only drops a non-owning pointer.
  add<account::InviteController>(pendingInviteShareProvider, "pendingInviteShareProvider",
                                 [invite](ProviderContainer&) { return borrowed(invite ? &invite->controller() : nullptr); });

  // The application catalogue the library, the request page and the TV pages share, and its fetch.
  add<kit::AppCatalogStore>(appCatalogStoreProvider, "appCatalogStoreProvider", [engine](ProviderContainer&) {
    auto* library = contextObject<skeins::AppLibraryModel>(engine, "appLibrary");
    return borrowed(library ? &library->catalogStore() : nullptr);
  });
  // The value is itself a function, held by a shared pointer. apiClient() is called at each fetch,
  // not when the provider creates its value.
  add<kit::AppCatalogStore::LoadFn>(appCatalogFetcherProvider, "appCatalogFetcherProvider", [](ProviderContainer&) {
    return std::make_shared<kit::AppCatalogStore::LoadFn>(
        [](std::function<void(kit::AppCatalogStore::Items)> done) { skeins::fetchAppCatalog(apiClient(), std::move(done)); });
  });

  // The VPN-configuration prompt and its retry: one object serves both pages.
  auto permissionPages = [engine](ProviderContainer&) {
    auto* pages = contextObject<settings::QtVpnPermission>(engine, "vpnPermission");
    return borrowed(pages ? &pages->pages() : nullptr);
  };
  add<settings::VpnPermissionPages>(addVpnConfigProvider, "addVpnConfigProvider", permissionPages);
  add<settings::VpnPermissionPages>(addVpnConfigRetryProvider, "addVpnConfigRetryProvider", permissionPages);

  // The lifecycle's foreground refresh refreshes the signed-in user's information first.
  if (bridges && account)
    bridges->setUserSessionRefresh([this](std::function<void()> done) {
      // The provider is read at each refresh instead of capturing the service. done runs on every
      // path, with no service or after a logged failure too, so the waiting caller can go on.
      auto service = shell_->container().read(userSessionServiceProvider);
      if (!service) return done();
      service->refreshUserInfo([done](std::optional<std::string> error) {
        if (error) logError("[UserSessionService] refreshUserSession failed", *error);
        done();
      });
    });
  bridges_ = bridges;
}

// The flag makes the destructor's call a no-op after an explicit one.
void ScreenProviders::release() {
  if (released_) return;
  released_ = true;
  // Comes first because the hook captures this and reads userSessionServiceProvider, which the
  // steps below dispose and undeclare.
  if (bridges_) bridges_->setUserSessionRefresh(nullptr);
  auto& c = shell_->container();
  // Last added, first disposed, as with destructors: of the 20 disposers the constructor queues,
  // addVpnConfigRetryProvider's runs first and windowCoordinatorProvider's last.
  for (auto it = disposers_.rbegin(); it != disposers_.rend(); ++it) (*it)(c);
  disposers_.clear();
  // Covers every name the container reports, including those of the shell, the bridges and the
  // home area, which have no disposer here.
  for (const auto& name : c.declaredNames()) c.undeclare(name);
}

}  // namespace tavo::ui::bridges
