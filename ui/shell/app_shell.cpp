/*
 * Joins the UI's services, navigation and start-up in one QObject that QML talks to. The
 * constructor registers builders, and an object comes into being when its provider is read from
 * container_; builders read other providers for what they depend on. A navigation by go, push or
 * pop runs through navigate, which resolves redirects against the current stores, replaces match_
 * and emits locationChanged. Stores, the locale controller and the overlay report changes through
 * callbacks that become Qt signals. The state directory, core transport, device locale and hooks
 * arrive after construction, so they are looked up when needed.
 */
#include "ui/shell/app_shell.hpp"

#include "ui/account/start_routes.hpp"

#include <QEvent>
#include <QLocale>
#include <QUrl>

#include <QFile>
#include <QGuiApplication>
#include <QTimer>

#include "ui/shell/qt/shell_services.hpp"

#include "ui/settings/data_collection.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/motion_setting.hpp"
#include "ui/shell/redaction.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui {

namespace mc = tavo::methodcodec;

// Reads from the Qt resource tree: "a/b.json" is opened as ":/a/b.json". A path that cannot be
// opened gives nullopt, while an empty file gives an empty string, so a caller can tell the two
// apart.
static std::optional<std::string> readQtAsset(const std::string& path) {
  QFile f(QString::fromStdString(":/" + path));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll().toStdString();
}

AppShell::AppShell(UiVariant variant, std::shared_ptr<KeyValueStore> kv, std::shared_ptr<NativeGateway> gateway,
                   ShellCoreLink& core, QObject* parent)
    : QObject(parent), variant_(variant), core_(core), kv_(std::move(kv)), gateway_(std::move(gateway)),
      localisation_(&readQtAsset) {
  // The bool is dropped because loadingChanged carries no value: QML reads loadingShown again,
  // which asks the overlay itself.
  overlay_.setListener([this](bool) { emit loadingChanged(); });
  reduceMotion_ = desktopReducedMotion();
  // The setting is read again when the application becomes active, since the user may have changed
  // it in the desktop's settings meanwhile. The comparison keeps motionChanged silent when the
  // value is the same. Without an application object there is nothing to connect to, hence the
  // qApp test.
  if (qApp) connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
    if (st != Qt::ApplicationActive) return;
    const bool reduced = desktopReducedMotion();
    if (reduced == reduceMotion_) return;
    reduceMotion_ = reduced;
    emit motionChanged();
  });
  // A filter on the application object sees the events of the objects in its thread, so
  // eventFilter first checks that the event is meant for qApp itself.
  if (qApp) qApp->installEventFilter(this);
  // The constructor's kv and gateway arguments were moved into the members, so the copies are
  // taken from there. Each builder then holds its own share of the object.
  auto kvp = kv_;
  auto gw = gateway_;
  keyValueStoreProvider = {"keyValueStoreProvider", [kvp](ProviderContainer&) { return kvp; }};
  // The "App start" entry is written when this builder runs, not when the shell is constructed.
  nativeGatewayProvider = {"nativeGatewayProvider", [gw](ProviderContainer&) {
                             gw->addNetworkLog("App start");
                             return gw;
                           }};
  uiPrefsStoreProvider = {"uiPrefsStoreProvider", [this](ProviderContainer& c) {
                            auto s = std::make_shared<UiPrefsStore>(*c.read(keyValueStoreProvider));
                            // sidebarHidden has prefsChanged as its notify signal, so this watch
                            // is what makes QML read it again after a preference changes.
                            s->watch([this](const UiPrefsState&) { emit prefsChanged(); });
                            return s;
                          }};
  authStoreProvider = {"authStoreProvider", [this](ProviderContainer& c) {
                         return std::make_shared<AuthStore>(*c.read(keyValueStoreProvider));
                       }};
  vpnSettingsStoreProvider = {"vpnSettingsStoreProvider", [this](ProviderContainer& c) {
                                return std::make_shared<VpnSettingsStore>(*c.read(keyValueStoreProvider));
                              }};
  analyticsReporterProvider = {"analyticsReporterProvider", [this](ProviderContainer& c) {
    // Keeps the reporter together with the clock and timer it holds raw pointers to. Members are
    // destroyed in reverse order, so the reporter goes first and its pointers stay valid until
    // then; keep it declared last.
    struct Holder {
      SystemAnalyticsClock clock;
      QtOneShotTimer timer;
      std::unique_ptr<AnalyticsReporter> reporter;
    };
    auto h = std::make_shared<Holder>();
    auto auth = c.read(authStoreProvider);
    // signedIn holds the auth store and asks it at each call, so a login or logout after this
    // point is seen. The post function looks up apiClient() when it sends, not here.
    AnalyticsDeps d{
        .prefs = kv_.get(),
        .signedIn = [auth] { return auth->state().signedIn(); },
        .clock = &h->clock,
        .timer = &h->timer,
        .post =
            [](const AnalyticsPostRequest& r, std::function<void(AnalyticsPostResult)> done) {
              ApiPostOptions o;
              o.body = r.body;
              o.passive = r.passive;
              o.attemptLimit = 0;
              o.retryInterval = Millis(0);
              apiClient().apiPost(false, r.name, r.path, o, [done](ApiOutcome out) {
                AnalyticsPostResult res;
                // Two kinds of outcome are kept apart: without a response the client's stateError
                // becomes the failure, and with one the status, code and message are copied, even
                // if the status is an error.
                if (!out.response) {
                  res.failure = out.stateError;
                } else {
                  res.httpStatus = out.response->httpStatus;
                  res.code = out.response->code;
                  res.message = out.response->message;
                }
                done(std::move(res));
              });
            },
        .channel = kBuildDistributionChannel,
    };
    h->reporter = std::make_unique<AnalyticsReporter>(std::move(d));
    // An aliasing shared_ptr: it points at the reporter but owns the Holder. The clock and timer
    // therefore live as long as anyone holds the reporter.
    return std::shared_ptr<AnalyticsReporter>(h, h->reporter.get());
  }};
  appConfigStoreProvider = {"appConfigStoreProvider", [this](ProviderContainer&) {
    auto s = std::make_shared<AppConfigStore>(AppConfigState{});
    // The version text depends on this store; configChanged makes QML read appVersion again.
    s->watch([this](const AppConfigState&) { emit configChanged(); });
    return s;
  }};
  appConfigCoordinatorProvider = {
      "appConfigCoordinatorProvider", [this](ProviderContainer& c) {
        auto gw = gateway_;
        // The four stores go in as raw pointers, so the container must keep them alive as long as
        // the coordinator. afterNextFrame is a zero timer, which runs its function in a later pass
        // of the event loop. The route context counts as mounted once match_.location is filled,
        // which the first navigate does.
        AppConfigDeps d{
            .store = c.read(appConfigStoreProvider).get(),
            .uiPrefs = c.read(uiPrefsStoreProvider).get(),
            .vpnSettings = c.read(vpnSettingsStoreProvider).get(),
            .auth = c.read(authStoreProvider).get(),
            .get =
                [](ApiCallback cb) {
                  apiClient().apiGet("getAppConfig", "/api/app/config", {}, std::move(cb));
                },
            .applyRoutingServer = [this](VpnRoutingPresence p,
                                         const RoutingFeatures& f) { core_.applyRoutingServer(p, f); },
            .afterNextFrame = [this](std::function<void()> f) { QTimer::singleShot(0, this, std::move(f)); },
            .routeContextMounted = [this] { return !match_.location.empty(); },
            .currentLocation = [this] { return match_.location; },
            .goLocation = [this](const std::string& l) { go(QString::fromStdString(l)); },
            .hostText = [gw](const std::string& m,
                             std::function<void(std::string)> cb) { gw->invokeText(m, std::move(cb)); },
            .launchUrl =
                [gw](const std::string& url, std::function<void()> done) {
                  gw->invoke("launchUrl", mc::method_args_map({{"url", mc::MethodValue(url)}}),
                             [done](const mc::Envelope& e) {
                               // A failed launch is logged and done still runs, so a caller
                               // waiting on it is not left hanging. done may be empty and is
                               // checked before the call.
                               if (!e.success) logWarn("[UrlLauncher] launch failed: " + e.error_code);
                               if (done) done();
                             });
                },
        };
        return std::make_shared<AppConfigCoordinator>(std::move(d));
      }};
  networkMonitorProvider = {"networkMonitorProvider", [this](ProviderContainer& c) {
    struct Holder {
      SystemAnalyticsClock clock;
      QtOneShotTimer retry, pause;
      std::unique_ptr<NetworkProvider> provider;
    };
    auto h = std::make_shared<Holder>();
    auto gw = gateway_;
    auto reporter = c.read(analyticsReporterProvider);
    auto coordinator = c.read(appConfigCoordinatorProvider);
    auto ui = c.read(uiPrefsStoreProvider);
    NetworkProviderDeps d{
        .clock = &h->clock,
        .retryTimer = &h->retry,
        .attemptTimer = &h->pause,
        .testConnectivity =
            [gw](std::function<void(bool)> done) { gw->testCurrentConnectivity(std::move(done)); },
        // The core clears its pools itself; when it could not be told, the pool is cleared here.
        .notifyCoreNetworkChanged = [this] { return core_.notifyCoreNetworkChanged(); },
        .clearConnectionPool =
            [this] {
              // The transport is looked up at each call because setCoreTransport may run after
              // this provider is built. Until then there is no pool to clear and nothing happens.
              if (coreTransport_) coreTransport_->clearConnectionPool(0);
            },
        .scheduleAnalyticsFlush = [reporter] { reporter->scheduleAnalyseEventFlush(); },
        .reloadAppConfig =
            [coordinator](std::function<void()> done) { coordinator->loadAppConfig(true, std::move(done)); },
        .afterRecoveryReload =
            [this, ui] {
              // Leaves the forced-update page once the reloaded configuration no longer asks for
              // an upgrade. On another location, or with mustUpgrade still set, the user stays
              // where they are.
              if (match_.location == "/must_update" && !ui->state().mustUpgrade) go("/home");
            },
    };
    h->provider = std::make_unique<NetworkProvider>(std::move(d));
    return std::shared_ptr<NetworkProvider>(h, h->provider.get());
  }};
  uiEventBusProvider = {"uiEventBusProvider", [this](ProviderContainer&) {
    // Work handed over by the bus runs in a later pass of the event loop. With this as the timer's
    // context, Qt drops pending calls when the shell is destroyed.
    return std::make_shared<UiEventBus>([this](std::function<void()> f) { QTimer::singleShot(0, this, std::move(f)); });
  }};
  topTipStoreProvider = {"topTipStoreProvider", [](ProviderContainer& c) {
    struct Holder {
      QtOneShotTimer timer;
      std::shared_ptr<VpnSnapshotStore> snapshot;  // outlives the store, which watches it
      std::unique_ptr<TopTipStore> store;
    };
    auto h = std::make_shared<Holder>();
    h->snapshot = c.read(vpnSnapshotStoreProvider);
    h->store = std::make_unique<TopTipStore>(h->timer, *h->snapshot);
    return std::shared_ptr<TopTipStore>(h, h->store.get());
  }};
  loginTokenCacheProvider = {"loginTokenCacheProvider", [this](ProviderContainer&) {
    // The path is put together when the builder runs, so setStateDir has to come before the first
    // read. With "/s" as directory it is "/s/login.cache"; without a directory it is an empty
    // string.
    return std::make_shared<std::string>(stateDir_.empty() ? std::string() : stateDir_ + "/login.cache");
  }};
  appLibraryOnboardingCheckProvider = {"appLibraryOnboardingCheckProvider", [this](ProviderContainer& c) {
    return std::make_shared<AppLibraryOnboardingCheckStore>(*c.read(authStoreProvider), *c.read(uiPrefsStoreProvider),
                                                            *c.read(vpnSnapshotStoreProvider));
  }};
  // The language choice over the device's locale (the system's, unless the start named one).
  localeControllerProvider = {"localeControllerProvider", [this](ProviderContainer&) {
    // Remote packs come from the service once the clients have their transport; replies
    // arrive later on this event loop.
    packSource_ = std::make_unique<ServiceLanguagePackSource>(apiClient(), downloadClient());
    // Downloaded packs are also kept as files in the private state directory.
    if (!stateDir_.empty()) packCache_ = std::make_unique<UrlFileCache>(stateDir_ + "/language-packs");
    // The controller gets raw pointers to the pack source and cache, which the shell owns; the
    // cache pointer is null when there is no state directory. initLocale stores deviceLocale_
    // before it reads this provider, otherwise the system's locale would be used.
    auto controller = std::make_shared<LocaleController>(
        localisation_, *kv_, packSource_.get(), packCache_.get(),
        deviceLocale_ ? *deviceLocale_ : parseLocale(QLocale::system().name().toStdString()));
    // Every later change of the language reaches the core too: its labels and language go
    // with the VPN inputs.
    controller->setListener([this](const LocaleState&) {
      emit textsChanged();
      core_.pushVpnInputs();
    });
    controller->setToast([this](const std::string& key) {
      emit toast(QString::fromStdString(localisation_.translate(key)), "tip");
    });
    // Runs after the listener and the toast callback are set, so that what it reports can reach
    // them. locale_ is still null during this call, because initLocale assigns it after the read
    // returns.
    controller->initFromPreferences();
    localisation_.setHooksInstalled(true);
    return controller;
  }};
  themeProvider = {"themeProvider", [](ProviderContainer&) {
    logInfo("[ThemeController] initState");
    return std::make_shared<std::uint32_t>(kThemeSeedColor);
  }};
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
  // locale_ is null until initLocale has run; a change of the system's language before that is
  // ignored here.
  if (watched == qApp && event->type() == QEvent::LocaleChange && locale_) {
    const QLocale system = QLocale::system();
    std::vector<Locale> locales;
    // Qt names UI languages with hyphens, while QLocale::name() uses underscores. Replacing them
    // gives parseLocale one form: "pt-BR" becomes "pt_BR".
    for (QString name : system.uiLanguages()) locales.push_back(parseLocale(name.replace('-', '_').toStdString()));
    // An empty language list falls back to the system locale's own name, so the controller
    // receives at least one entry.
    if (locales.empty()) locales.push_back(parseLocale(system.name().toStdString()));
    locale_->onSystemLocalesChanged(locales);
  }
  // The base class returns false, so the event goes on to its receiver after being looked at here.
  return QObject::eventFilter(watched, event);
}

QString AppShell::appVersion() const {
  // Reading a provider may create its object, so read is not const; the cast lets a const property
  // getter use it.
  auto& c = const_cast<ProviderContainer&>(container_);
  return QString::fromStdString(c.read(appConfigStoreProvider)->state().version);
}

void AppShell::startCoordinators() {
  if (coordinatorsStarted_) return;
  // Set before the work starts, so a call that comes in while the steps below are running also
  // returns at once.
  coordinatorsStarted_ = true;
  // Reading creates each object, in this order.
  container_.read(appConfigCoordinatorProvider);
  container_.read(nativeGatewayProvider);
  // These coordinators are looked up by name because they are registered elsewhere. One that is
  // missing is logged and the start-up carries on with the next.
  for (const char* name : {"appLifecycleCoordinatorProvider", "userSessionServiceProvider",
                           "deepLinkCoordinatorProvider", "inviteCodeServiceProvider"})
    if (!container_.resolve(name)) logWarn(std::string("[main] startCoordinators: no ") + name);
  // The invitation-code service's first launch: isFirstLaunch becomes false, then the
  // referrer's code is kept.
  if (firstLaunchReferrer) firstLaunchReferrer();
  else logError("[main] startCoordinators: the invitation-code service's first launch is not set");
  container_.read(analyticsReporterProvider)->trackInstallAndDailyOpen();
  setupDesktopShell();
}

void AppShell::setupDesktopShell() {
  // No tablet on the desktop: the flag is known at once, and the core receives it.
  gateway_->isPad = false;
  core_.pushVpnInputs();
  // The window coordinator keeps the window state from now on.
  container_.resolve("windowCoordinatorProvider");
  logInfo("[WindowManagerProvider] initState");
  // The tray exists from here on.
  if (startTray) startTray();
}

void AppShell::onNetworkStatusChanged(const nlohmann::json& map) {
  // The first report also builds the monitor, and with it the analytics reporter and the
  // configuration coordinator it reads, if they do not exist yet.
  container_.read(networkMonitorProvider)->onNetworkStatus(parseNetworkStatus(map));
}

void AppShell::runSplashStartup() {
  if (!splashRunner) {
    logError("[main] runSplashStartup: the splash start is not set");
    return;
  }
  // The zero timer makes leaveSplash run from the event loop instead of inside the runner's own
  // callback, so the runner can finish before the page changes.
  splashRunner([this] { QTimer::singleShot(0, this, [this] { leaveSplash(); }); });
}

void AppShell::leaveSplash() {
  // A link or another navigation may have left the splash page while the start-up ran; the user's
  // new location is then kept.
  if (match_.location != "/splash") return;
  const auto& ui = container_.read(uiPrefsStoreProvider)->state();
  const auto out = account::splashOutcome(ui.isForbidRegion, container_.read(authStoreProvider)->state().signedIn(),
                                          splashWaitedForNetworkPermission);
  // Asks for the remote pack of the language in use before leaving, when the outcome calls for it.
  // Without a locale controller this step is skipped.
  if (out.reloadRemoteLanguage && locale_) locale_->loadRemoteLanguage(locale_->state().locale);
  go(QString::fromStdString(out.location));
}

void AppShell::popOrGoHome() {
  if (!pop()) go("/home");
}

void AppShell::switchNetworkLock(bool value) { switchNetworkLock_(networkLockDeps(), value); }

std::vector<std::pair<std::string, std::vector<std::string>>> AppShell::unsetHookReport() {
  std::vector<std::pair<std::string, std::vector<std::string>>> r;
  r.emplace_back("HttpClient(api)", apiClient().unsetHooks());
  r.emplace_back("HttpClient(download)", downloadClient().unsetHooks());
  // The shell's hooks are listed by hand, so a new std::function hook in the class appears in the
  // report once it is added here.
  r.emplace_back("AppShell",
                 unsetHookNames({TAVO_HOOK(*this, splashRunner), TAVO_HOOK(*this, firstLaunchReferrer),
                                 TAVO_HOOK(*this, rootDialogOpen), TAVO_HOOK(*this, startTray)}));
  return r;
}

NetworkLockDeps AppShell::networkLockDeps() {
  auto gw = gateway_;
  auto vpn = container_.read(vpnSettingsStoreProvider);
  return NetworkLockDeps{
      .requireSignedIn =
          [this] {
            // Without a login the user is sent to "/login" and the false result tells the switch
            // not to go on. go also forgets the pushed pages.
            if (container_.read(authStoreProvider)->state().signedIn()) return true;
            go("/login");
            return false;
          },
      .showLoading =
          [this](bool on) {
            // The overlay counts its shows, so each true needs one matching false; two shows and
            // one removal leave it visible.
            if (on)
              overlay_.show();
            else
              overlay_.remove();
          },
      .setNetworkLock =
          [gw](bool v, std::function<void(std::optional<std::string>)> done) {
            // Turns the gateway's yes or no into the error form used here: true becomes nullopt,
            // false becomes a fixed text that ends up in the log.
            gw->setNetworkLock(v, [done](bool ok) {
              done(ok ? std::nullopt : std::optional<std::string>("set networkLock failed"));
            });
          },
      .isNetworkLock =
          [gw](std::function<void(std::optional<bool>, std::string)> done) {
            gw->invoke("isNetworkLock", mc::MethodValue(), [done](const mc::Envelope& e) {
              // A value is passed on when the call succeeded and the result is a bool. A success
              // with another type gives nullopt with an empty error text; a failed call gives
              // nullopt with its error code.
              const bool* b = e.success ? e.result.as_bool() : nullptr;
              done(b ? std::optional<bool>(*b) : std::nullopt, e.success ? std::string() : e.error_code);
            });
          },
      .setNetworkLockChecked = [vpn](bool v) { vpn->setNetworkLockChecked(v); },
  };
}

void AppShell::switchNetworkLock_(const NetworkLockDeps& d, bool value) {
  // The full qualification is needed: inside the class, the member of the same name hides the free
  // function. The raw error goes to the log, while the user sees a translated text.
  tavo::ui::switchNetworkLock(d, value, [this](std::optional<std::string> error) {
    if (error) {
      logWarn("[NetworkLock] switch failed: " + *error);
      emit toast(QString::fromStdString(localisation_.translate("notice_failed_please_try_again")), "error");
    }
  });
}

void AppShell::openUpgradeTarget() { container_.read(appConfigCoordinatorProvider)->openUpgradeTarget(); }

void AppShell::runUpgradeAction() {
  auto coordinator = container_.read(appConfigCoordinatorProvider);
  // finish is called with nullopt once the coordinator is done, which ends the overlay. An error
  // seen by the last callback therefore comes from the overlay helper, not from the coordinator's
  // callback.
  runWithLoadingOverlay(
      overlay_, [coordinator](LoadingResult finish) { coordinator->openUpgradeTarget([finish] { finish(std::nullopt); }); },
      [this](std::optional<std::string> error) {
        if (!error) return;
        logWarn("[MustUpdate] upgrade action failed: " + *error);
        emit toast(QString::fromStdString(localisation_.translate("notice_failed_please_try_again")), "error");
      });
}

QString AppShell::layout() const {
  switch (variant_) {
    case UiVariant::mobile: return "mobile";
    case UiVariant::tv: return "tv";
    // A variant other than mobile or tv gets the desktop layout.
    default: return "desktop";
  }
}

bool AppShell::sidebarHidden() const {
  return const_cast<ProviderContainer&>(container_).read(uiPrefsStoreProvider)->state().desktopSidebarHidden;
}

void AppShell::initLocale(Locale device) {
  deviceLocale_ = std::move(device);
  locale_ = container_.read(localeControllerProvider);
  // Emitted again now that locale_ is set: while the controller was being built, revision() still
  // returned 0, so QML has to read it once more.
  emit textsChanged();
}

QString AppShell::tr(const QString& key, const QVariantMap& params) const {
  TextParams p;
  // Parameter values are turned into text through QVariant, so a number can be passed as it is:
  // {"n": 3} becomes the pair "n", "3".
  for (auto it = params.begin(); it != params.end(); ++it)
    p.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  return QString::fromStdString(localisation_.translate(key.toStdString(), p));
}

// Built anew for each navigation, so the redirect rules see the stores as they are at that moment.
// The two callbacks let resolving a location change the data-collection settings.
RedirectInputs AppShell::redirectInputs() {
  const auto& ui = container_.read(uiPrefsStoreProvider)->state();
  const auto& auth = container_.read(authStoreProvider)->state();
  auto gw = gateway_;
  return RedirectInputs{
      .mustUpgrade = ui.mustUpgrade,
      .isForbidRegion = ui.isForbidRegion,
      .sessionToken = auth.token,
      .haveSkipLogin = auth.haveSkipLogin,
      .setDataCollectionSwitch = [gw](bool on) { gw->setDataCollectionSwitch(on); },
      .setDataCollectionLink =
          [this](const std::string& v) { container_.read(settings::dataCollectionMarkerProvider)->replace(v); },
  };
}

void AppShell::go(const QString& location) {
  // The stack, the flag and the extra value are reset before navigate, because locationChanged
  // handlers may read them at once.
  stack_.clear();
  cameBack_ = false;
  extra_.reset();
  navigate(location);
}

void AppShell::push(const QString& location, std::optional<nlohmann::json> extra) {
  // The current location with its query, so that the page comes back as it was opened.
  std::string here = match_.location;
  char sep = '?';
  for (const auto& [k, v] : match_.query) {
    // Names and values are encoded so that a "&" or "=" inside them does not split the query when
    // it is parsed again. For "/a" with q = "x&y" and t = "1" the result is "/a?q=x%26y&t=1".
    here += sep + QUrl::toPercentEncoding(QString::fromStdString(k)).toStdString() + "=" +
            QUrl::toPercentEncoding(QString::fromStdString(v)).toStdString();
    sep = '&';
  }
  // The old extra value must be saved before the new one replaces it. At "/a" with extra E,
  // pushing "/b" with X leaves {"/a", E} on the stack and X current; pop then restores both. The
  // saved location is the one reached after redirects, not the one first asked for.
  stack_.push_back({std::move(here), std::move(extra_)});
  cameBack_ = false;
  extra_ = std::move(extra);
  navigate(location);
}

bool AppShell::pop() {
  if (stack_.empty()) return false;
  // Moved out first, because pop_back destroys the entry.
  Pushed back = std::move(stack_.back());
  stack_.pop_back();
  cameBack_ = true;
  extra_ = std::move(back.extra);
  // Going back resolves the location afresh, so redirects apply again and the user may land
  // elsewhere if the login or upgrade state has changed.
  navigate(QString::fromStdString(back.location));
  return true;
}

void AppShell::navigate(const QString& location) {
  auto r = resolveNavigation(location.toStdString(), redirectInputs(), variant_);
  if (r.redirectLimit) logWarn("[Router] redirect limit reached for " + location.toStdString());
  // Replaced before the signal, since the QML getters read match_ when locationChanged arrives.
  // Without a route spec, page() gives "RouterErrorView".
  match_ = std::move(r.match);
  if (!match_.spec) logWarn("[Router] no route for " + match_.location);
  emit locationChanged();
  // The route observer reports the page view, the first one included.
  std::optional<std::string> name;
  // A missing route or one without a name is still reported, with nullopt as its name.
  if (match_.spec && !match_.spec->name.empty()) name = match_.spec->name;
  container_.read(analyticsReporterProvider)->trackRouteShown(name, true);
}

void AppShell::handleLink(const QString& url) { go(url); }

QString AppShell::pathParam(const QString& name) const {
  auto it = match_.pathParams.find(name.toStdString());
  // A missing parameter gives a null QString, for which isEmpty() is true just as for an empty
  // value.
  return it == match_.pathParams.end() ? QString() : QString::fromStdString(it->second);
}

QString AppShell::queryParam(const QString& name) const {
  auto it = match_.query.find(name.toStdString());
  return it == match_.query.end() ? QString() : QString::fromStdString(it->second);
}

bool AppShell::setLanguage(const QString& tag, std::function<void()> done) {
  // Before initLocale the choice is refused, and done is not called in that case.
  if (!locale_) return false;
  // An empty tag goes on as nullopt, meaning no language was picked explicitly.
  if (tag.isEmpty()) locale_->applyLocaleChoice(std::nullopt, std::move(done));
  else locale_->applyLocaleChoice(parseLocale(tag.toStdString()), std::move(done));
  emit textsChanged();
  return true;
}

void AppShell::skipLogin() {
  // The flag is set before go, because the redirect rules read it while "/home" is being resolved;
  // in the reverse order they would see the old value.
  container_.read(authStoreProvider)->setHaveSkipLogin(true);
  go("/home");
}

QString AppShell::supportedLanguageNames() const {
  QStringList names;
  // The names keep the order of supportedLanguages() and are joined with newlines, so QML can
  // split the text into rows.
  for (const auto& l : supportedLanguages()) names << QString::fromUtf8(l.displayName);
  return names.join("\n");
}

}  // namespace tavo::ui
