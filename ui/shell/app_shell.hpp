#pragma once
// The application object QML sees as "shell": location, page, texts and preferences.
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "lib/methodcodec/codec.hpp"
#include "ui/bridges/native_gateway.hpp"
#include "ui/shell/analytics.hpp"
#include "ui/shell/app_config_coordinator.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/loading_overlay.hpp"
#include "ui/shell/localisation.hpp"
#include "ui/shell/network_provider.hpp"
#include "ui/shell/pack_file_cache.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/prefs.hpp"
#include "ui/shell/providers.hpp"
#include "ui/shell/router.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui {

// What the shell asks of the core's VPN side. App's start builds the shell before the bridges
// over the core, so the answer comes through this link, which start-up joins to the bridges.
class ShellCoreLink {
 public:
  virtual ~ShellCoreLink() = default;
  // The service's routing features, handed to the core's VPN actions.
  virtual void applyRoutingServer(VpnRoutingPresence presence, const RoutingFeatures& features) = 0;
  // Tells the core the network changed; false when nothing could be sent.
  virtual bool notifyCoreNetworkChanged() = 0;
  // Pushes freshly built VPN inputs to the core (nothing before the core's VPN side started).
  virtual void pushVpnInputs() = 0;
};

class AppShell : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString location READ location NOTIFY locationChanged)
  Q_PROPERTY(QString page READ page NOTIFY locationChanged)
  Q_PROPERTY(QString routeName READ routeName NOTIFY locationChanged)
  Q_PROPERTY(bool framed READ framed NOTIFY locationChanged)
  Q_PROPERTY(QString layout READ layout CONSTANT)
  Q_PROPERTY(int revision READ revision NOTIFY textsChanged)
  Q_PROPERTY(QString localeTag READ localeTagText NOTIFY textsChanged)
  Q_PROPERTY(bool sidebarHidden READ sidebarHidden NOTIFY prefsChanged)
  Q_PROPERTY(bool loadingShown READ loadingShown NOTIFY loadingChanged)
  // The desktop asks for reduced motion (read at start and whenever App becomes active again).
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY motionChanged)

 public:
  AppShell(UiVariant variant, std::shared_ptr<KeyValueStore> kv, std::shared_ptr<NativeGateway> gateway,
           ShellCoreLink& core, QObject* parent = nullptr);

  QString location() const { return QString::fromStdString(match_.location); }
  QString page() const { return QString::fromStdString(match_.spec ? match_.page : "RouterErrorView"); }
  QString routeName() const { return QString::fromStdString(match_.spec ? match_.spec->name : ""); }
  bool framed() const { return usesAppFrame(match_.location); }
  QString layout() const;
  int revision() const { return locale_ ? locale_->state().revision : 0; }
  QString localeTagText() const { return QString::fromStdString(localeTag(localisation_.currentOrEnglish())); }
  bool sidebarHidden() const;
  bool reduceMotion() const { return reduceMotion_; }

  Q_INVOKABLE QString tr(const QString& key, const QVariantMap& params = {}) const;
  // A plain navigation forgets the pages pushed before it.
  Q_INVOKABLE void go(const QString& location);
  // Shows a location over the current one, which pop() shows again (the TV pages' stack). The
  // extra value travels with the navigation, never in the location: a plain link has none.
  Q_INVOKABLE void push(const QString& location) { push(location, std::nullopt); }
  void push(const QString& location, std::optional<nlohmann::json> extra);
  // Back to the location under the current one; false when nothing was pushed.
  Q_INVOKABLE bool pop();
  // Back to the location under the current one, or "/home" when nothing was pushed.
  Q_INVOKABLE void popOrGoHome();
  bool canPop() const { return !stack_.empty(); }
  // The current location came from pop().
  bool cameBack() const { return cameBack_; }
  Q_INVOKABLE QString pathParam(const QString& name) const;
  Q_INVOKABLE QString queryParam(const QString& name) const;
  // The current location's query parameters.
  std::map<std::string, std::string> query() const { return match_.query; }
  // The extra value the current location was pushed with (none after a plain navigation).
  const std::optional<nlohmann::json>& extra() const { return extra_; }
  Q_INVOKABLE bool setLanguage(const QString& tag) { return setLanguage(tag, nullptr); }
  // done runs once the language is in use (and the core has it).
  bool setLanguage(const QString& tag, std::function<void()> done);
  Q_INVOKABLE void skipLogin();
  Q_INVOKABLE QString supportedLanguageNames() const;
  // The splash start: login-token refresh and package information, at least 800 ms, then on.
  Q_INVOKABLE void runSplashStartup();
  // Set by the start-up when it waited for the network permission: leaving the splash page then
  // loads the remote language pack again.
  bool splashWaitedForNetworkPermission = false;
  // The bridges' start-up sequence of the splash page (permission wait, device id, other VPN
  // configurations, token, package information, tunnel data, 800 ms), set by the bridges.
  std::function<void(std::function<void()> done)> splashRunner;
  // The invitation-code service's first-launch step (isFirstLaunch off, then the referrer's
  // code), set by the invitation screens' bridge.
  std::function<void()> firstLaunchReferrer;
  // Whether the root view's confirmation sheet shows a dialog or holds one waiting; without it
  // none is ever open.
  std::function<bool()> rootDialogOpen;
  // The desktop's tray (its listener and first menu), started once the window coordinator runs;
  // off the desktop it starts nothing.
  std::function<void()> startTray;
  Q_INVOKABLE void openUpgradeTarget();
  // The forced-update page's button: the upgrade target opens under the modal loading overlay.
  Q_INVOKABLE void runUpgradeAction();
  // The modal loading overlay of the root view (counted shows; each show is removed once).
  Q_INVOKABLE void showLoading() { overlay_.show(); }
  Q_INVOKABLE void removeLoading() { overlay_.remove(); }
  bool loadingShown() const { return overlay_.shown(); }
  LoadingOverlay& loadingOverlay() { return overlay_; }
  Q_INVOKABLE void switchNetworkLock(bool value);
  // Every hook of the shell's services and of their dependency structs left unset, by struct
  // ("AppShell" for the hooks the bridges and screens hand in).
  std::vector<std::pair<std::string, std::vector<std::string>>> unsetHookReport();
  Q_PROPERTY(QString appVersion READ appVersion NOTIFY configChanged)
  QString appVersion() const;

  // Services that need the process's state directory and the core's transport.
  void setStateDir(const std::string& dir) { stateDir_ = dir; }
  void setCoreTransport(std::shared_ptr<HttpTransport> t) { coreTransport_ = std::move(t); }
  HttpTransport* coreTransport() const { return coreTransport_.get(); }
  // After the first frame: the coordinators, then the desktop shell.
  void startCoordinators();
  void onNetworkStatusChanged(const nlohmann::json& map);

  void initLocale(Locale device);
  Localisation& localisation() { return localisation_; }
  // The language choice (none before the locale is set up).
  const LocaleState* localeState() const { return locale_ ? &locale_->state() : nullptr; }
  KeyValueStore& store() { return *kv_; }
  ProviderContainer& container() { return container_; }
  NativeGateway& gateway() { return *gateway_; }
  void handleLink(const QString& url);

 signals:
  void locationChanged();
  void textsChanged();
  void prefsChanged();
  void toast(const QString& text, const QString& kind);
  void configChanged();
  void loadingChanged();
  void motionChanged();

 protected:
  // The system's language changed: the language follows it while the choice is the system's.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  RedirectInputs redirectInputs();
  void switchNetworkLock_(const NetworkLockDeps& d, bool value);
  NetworkLockDeps networkLockDeps();
  void navigate(const QString& location);
  void leaveSplash();
  void setupDesktopShell();
  UiVariant variant_;
  ShellCoreLink& core_;
 public:
  // The named providers of the root container.
  Provider<KeyValueStore> keyValueStoreProvider;
  Provider<NativeGateway> nativeGatewayProvider;
  Provider<UiPrefsStore> uiPrefsStoreProvider;
  Provider<AuthStore> authStoreProvider;
  Provider<VpnSettingsStore> vpnSettingsStoreProvider;
  Provider<AnalyticsReporter> analyticsReporterProvider;
  Provider<AppConfigStore> appConfigStoreProvider;
  Provider<AppConfigCoordinator> appConfigCoordinatorProvider;
  Provider<NetworkProvider> networkMonitorProvider;
  Provider<UiEventBus> uiEventBusProvider;
  Provider<TopTipStore> topTipStoreProvider;
  Provider<std::string> loginTokenCacheProvider;  // the cache file's path
  Provider<std::uint32_t> themeProvider;          // the theme's seed colour
  Provider<LocaleController> localeControllerProvider;
  Provider<AppLibraryOnboardingCheckStore> appLibraryOnboardingCheckProvider;

 private:
  std::shared_ptr<KeyValueStore> kv_;
  std::shared_ptr<NativeGateway> gateway_;
  Localisation localisation_;
  LoadingOverlay overlay_;
  std::unique_ptr<PackFileCache> packCache_;  // outlives locale_, which uses it
  std::unique_ptr<LanguagePackSource> packSource_;
  std::optional<Locale> deviceLocale_;
  std::shared_ptr<LocaleController> locale_;
  ProviderContainer container_;
  RouteMatch match_;
  struct Pushed {
    std::string location;
    std::optional<nlohmann::json> extra;
  };
  std::vector<Pushed> stack_;  // the locations under the current one
  std::optional<nlohmann::json> extra_;
  bool cameBack_ = false;
  std::string stateDir_;
  std::shared_ptr<HttpTransport> coreTransport_;
  bool coordinatorsStarted_ = false;
  bool reduceMotion_ = false;
};

}  // namespace tavo::ui
