/*
 * Wires App's shell to the core library and the host. The constructor fills structs of callbacks
 * and registers named providers, reading most of them at once in dependency order. Many callbacks
 * look up their target when they run, through this object's members or the root container, so a
 * struct may refer to an object created further down. start() attaches the VPN bridge and then
 * initialises the transport; shutdown() cuts hooks and connections before it disposes the objects.
 * VpnState turns the VPN snapshot into status, mode and elapsed time, and runs the connect button.
 */
#include "ui/bridges/qt/app_bridges.hpp"

#include <QGuiApplication>
#include <QLocale>
#include <QWindow>

#include <chrono>

#include "ui/diagnostics/local_wipe.hpp"
#include "ui/home/home_state.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/settings/data_collection.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::bridges {

namespace mc = tavo::methodcodec;

namespace {
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Negative input counts as zero, and hours are not wrapped into days: 3725 gives "01:02:05" and
// 360000 gives "100:00:00".
QString hms(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const auto h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                           static_cast<long long>(s));
}
}  // namespace

// The timer is only prepared here. The direct onSnapshot() call starts it when the VPN is already
// connected, since no snapshot change would announce that. A null actions pointer is allowed and
// turns toggleConnection() into a no-op.
VpnState::VpnState(AppShell& shell, VpnActions* actions, QObject* parent)
    : QObject(parent), shell_(shell), actions_(actions) {
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  onSnapshot();
}

QString VpnState::status() const {
  const auto& s = shell_.container().read(vpnSnapshotStoreProvider)->state();
  return QString::fromStdString(valueName(s.connect.status));
}

// An empty string stands for a snapshot that carries no mode.
QString VpnState::mode() const {
  const auto& s = shell_.container().read(vpnSnapshotStoreProvider)->state();
  return s.view.mode ? QString::fromStdString(valueName(*s.view.mode)) : QString();
}

// Runs for each new snapshot. The first-seen time is set once per connection and survives further
// snapshots while the status stays connected; any other status clears it, so the next connection
// counts from zero again. tick() runs directly so that the display does not wait up to a second
// for the timer.
void VpnState::onSnapshot() {
  const auto& s = shell_.container().read(vpnSnapshotStoreProvider)->state();
  if (s.connect.status == ConnectStatus::connected) {
    if (!firstSeenConnected_) firstSeenConnected_ = nowMs();
    if (!timer_.isActive()) timer_.start();
  } else {
    firstSeenConnected_.reset();
    timer_.stop();
  }
  tick();
  emit changed();
}

void VpnState::tick() {
  const auto& s = shell_.container().read(vpnSnapshotStoreProvider)->state();
  QString next = "00:00:00";
  if (s.connect.status == ConnectStatus::connected) {
    // A start time from the core counts; without one (or one in the future) the counter runs
    // from when App first saw the connection.
    std::int64_t since = firstSeenConnected_.value_or(nowMs());
    // With a start time 65000 ms in the past the counter shows "00:01:05". Zero, a negative value
    // or a time ahead of this clock is passed over for the first-seen time.
    if (s.connect.connectedAt && *s.connect.connectedAt > 0 && *s.connect.connectedAt <= nowMs())
      since = *s.connect.connectedAt;
    next = hms((nowMs() - since) / 1000);
  }
  // The signal goes out only when the text differs, so a snapshot arriving within the same second
  // causes no extra update.
  if (next != elapsed_) {
    elapsed_ = next;
    emit elapsedChanged();
  }
}

// Disconnected starts a connection; any other status, one still in progress included, asks for a
// disconnect. busy_ makes clicks no-ops until the running command has answered, so each accepted
// path has to end in settle().
void VpnState::toggleConnection() {
  if (!actions_ || busy_) return;
  const auto status = shell_.container().read(vpnSnapshotStoreProvider)->state().connect.status;
  busy_ = true;
  emit changed();
  // The answers may arrive after this object is gone. The callbacks hold a weak pointer to a token
  // owned by the object and check it before they touch a member.
  std::weak_ptr<bool> alive = alive_;
  auto settle = [this, alive] {
    if (alive.expired()) return;
    busy_ = false;
    emit changed();
  };
  try {
    if (status == ConnectStatus::disconnected) {
      const auto& view = shell_.container().read(vpnSnapshotStoreProvider)->state().view;
      // The attempt is opened before the command is sent and closed with its result below, so both
      // ends belong to the same attempt. A snapshot without a mode passes an empty mode name.
      auto attempt = actions_->startConnectAttempt("b", view.mode ? valueName(*view.mode) : std::string());
      TavoVpn::ConnectRequest r;
      r.source = VpnCommandSource::homeB;
      r.flags = {true, false, true, true, false, false};
      actions_->startVpnWithPermissionRetry(r, [this, alive, attempt, settle](VpnCommandResult res) {
        if (alive.expired()) return;
        actions_->finishConnectAttempt(*attempt, res);
        // A cancelled attempt is no failure and shows nothing. Otherwise the text comes from the
        // first source that has one: the result's own message, its translated key, the failure
        // stage, then the outcome's name. With detail "timeout" the last form ends in the outcome
        // name followed by ": timeout" in brackets. If none applies, the notice carries just its
        // key.
        if (res.outcome != VpnOutcome::done && res.outcome != VpnOutcome::cancelled &&
            VpnActions::shouldShowConnectFailure(res)) {
          UiNotice n;
          n.key = "notice_connection_failed_message";
          if (!res.message.empty()) n.message = res.message;
          else if (!res.messageKey.empty()) n.message = shell_.localisation().translate(res.messageKey);
          else if (const auto stage = VpnActions::failureStage(res); !stage.empty())
            n.message = shell_.localisation().translate("notice_connection_failed_message") + " (" + stage + ")";
          else if (res.outcome == VpnOutcome::failed || res.phase == VpnConnectPhase::none)
            n.message = shell_.localisation().translate("notice_connection_failed_message") + " (" +
                        valueName(res.outcome) + (res.detail.empty() ? "" : ": " + res.detail) + ")";
          shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(n);
          logWarn("[HomeBottomMainButton] connect failed: " + toText(res.outcome) + " at " + toText(res.phase));
        }
        settle();
      });
    } else {
      // The status is not changed here: it follows from a later snapshot. This callback only logs
      // an error and releases the button, whether or not the disconnect worked.
      TavoVpn::DisconnectRequest r;  // switch off on home page B
      actions_->disconnect(r, [settle](std::optional<std::string> error) {
        if (error) logError("[HomeBottomMainButton] disconnect failed", *error);
        settle();
      });
    }
  } catch (const std::exception& e) {
    // A throw while the command is being started may mean that its callback never comes. Settling
    // here keeps the button from staying busy for good.
    logError("[HomeBottomMainButton] onClickConnect failed", e.what());
    settle();
  }
}

// The order of the steps below matters: an object read from the container is built on the spot,
// and its factory uses what earlier steps stored. Transport comes first, then router, hooks, VPN
// objects, sign-in and the rest. Move a block only after checking which members its factory and
// its direct calls need.
AppBridges::AppBridges(AppShell& shell, HostSender send, ReceivePort::Poster poster, const std::string& corePath)
    : shell_(shell), send_(std::move(send)) {
  auto& c = shell.container();
  transport_ = std::make_shared<TavoTransport>(loadTavoFfi(corePath), std::move(poster), &shell.store().secureStore());
  auto auth = c.read(shell.authStoreProvider);
  AppShell* sp = &shell;
  // The lambda reads the stores when it runs, so a new sign-in or a changed device id shows up
  // without setting the client info again. The download client's kind selects that client's user
  // agent; any other kind gets the API client's.
  transport_->setClientInfo([auth, sp](unsigned clientKind) {
    ClientInfo i;
    i.userToken = auth->state().token;
    i.userAgent = (clientKind == downloadClient().kind() ? downloadClient() : apiClient()).userAgent();
    i.deviceId = auth->state().deviceId;
    i.isPad = sp->gateway().isPad;
    // The host's signals are gathered once, but the app language can change afterwards, so the
    // current locale is merged in at each call.
    const auto sig = withCurrentLocale(sp->gateway().localeSignals(), sp->localisation(),
                                       parseLocale(QLocale::system().name().toStdString()));
    i.locale = {sig.storeRegion, sig.mccRegion, sig.localeCountry, sig.timezoneCountry, sig.appLocaleTag,
                sig.deviceLocale};
    return i;
  });
  // The host's calls into App: the router comes first, before the transport's hooks and the
  // VPN bridge (what it calls on them runs once they exist).
  NativeEventRouterDeps rd{
      .gateway = &shell.gateway(),
      .notifyCore = [this](VpnNativeEvent e) { return actions_->notifyCore(nativeEventCode(e)); },
      .syncTunnelStopped = [this] { vpn_->syncTunnelStopped(); },
      .onAccountReset =
          [this](std::vector<VpnPrefUpdate> u, std::function<void()> done) {
            bridge_->onAccountReset(std::move(u), std::move(done));
          },
      .queueNetworkStatus =
          [this](const NetworkStatusInfo& s) {
            // The sink is installed from outside and may still be unset; a status arriving before
            // that is dropped.
            if (networkSink_) networkSink_(s);
          },
      .track =
          [sp](const std::string& e, const OrderedJson& p) {
            sp->container().read(sp->analyticsReporterProvider)->trackEvent(e, p);
          },
      .currentAttemptId =
          [this] {
            // An empty id tells the router that no connect attempt is open.
            const auto& a = actions_->currentConnectAttempt();
            return a ? a->attemptId : std::string();
          },
      .storeGeometry = [this](const WindowGeometry& g) { geometry_->onEvent(g); },
      // The Linux host never asks for an approval; a request that comes anyway is shown.
      .postApprovalRequest =
          [this](ApprovalRequest r) { return approvalPrompt_ && approvalPrompt_(std::move(r)); },
      .postApprovalClosePrompt =
          [this] {
            if (closeApprovalPrompt_) closeApprovalPrompt_();
          },
      .connectStatus =
          [sp] { return sp->container().read(vpnSnapshotStoreProvider)->state().connect.status; },
      .disconnectForHost =
          [this](std::function<void()> done) {
            // Marked as a system command, which keeps a disconnect asked for by the host distinct
            // from one made with the home page button.
            TavoVpn::DisconnectRequest r;
            r.source = VpnCommandSource::system;
            actions_->disconnect(r, [done](std::optional<std::string> error) {
              if (error) logError("[NativeEventRouter] disconnect failed", *error);
              // Called after a failed disconnect too, so that the router's wait for it ends either
              // way.
              done();
            });
          },
      .postNotice = [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); },
      .after =
          [sp](std::int64_t ms, std::function<void()> fn) {
            // The shell is the timer's context object: Qt drops the pending call if the shell is
            // destroyed first, so fn does not run against a dead shell. The other delayed calls in
            // this constructor rely on the same rule.
            QTimer::singleShot(std::chrono::milliseconds(ms), sp, std::move(fn));
          },
      .schemeCallback = [this](const mc::MethodValue& a) { signIn_->handleSchemeCallback(a); },
  };
  // The factory holds its own copy of the callbacks, since rd ends with this constructor. Most
  // callbacks capture this or the shell pointer, so both must outlive the router's use of them.
  nativeEventRouterProvider = {"nativeEventRouterProvider",
                               [rd](ProviderContainer&) { return std::make_shared<NativeEventRouter>(rd); }};
  router_ = c.read(nativeEventRouterProvider);

  // The speed-test reports of the core's API probes.
  speedTestDeps_.emplace(SpeedTestReportDeps{
      .usedInterfaces =
          [sp] { return sp->container().read(sp->networkMonitorProvider)->status().usedInterfaces; },
      .currentNetworkStatus =
          [sp](auto done) {
            // The gateway swallows the failure and answers none, so the error argument that the
            // report expects is passed empty.
            sp->gateway().getCurrentNetworkStatus(
                [done](std::optional<NetworkStatusInfo> s) { done(std::move(s), {}); });
          },
      .after =
          [sp](std::int64_t ms, std::function<void()> f) {
            QTimer::singleShot(std::chrono::milliseconds(ms), sp, std::move(f));
          },
      .report =
          [sp](const std::string& scene, bool vpn, const std::string& network, const OrderedJson& items,
               std::function<void(AnalyticsPostResult)> done) {
            // The reporter is fetched from the container for each report instead of being held by
            // the transport's hook.
            sp->container()
                .read(sp->analyticsReporterProvider)
                ->reportApiSpeedTest(scene, vpn, network, items, std::move(done));
          },
  });
  // Installed after speedTestDeps_ is filled, because the speed-test hook dereferences it without
  // a check.
  transport_->installHooks(TransportHooks{
      .sendRaw = [this](mc::Bytes b,
                        std::function<void(HostReply)> done) { sendRaw(std::move(b), std::move(done)); },
      .onApiSpeedTest = [this](const ApiSpeedTestBatch& b) { submitApiSpeedTestReport(*speedTestDeps_, b); },
      .onInternalExchange =
          [](const HttpExchange& ex, std::uint32_t origin, const LogPolicy& policy) {
            // Exchanges with origin 3, and failed ones with origin 1, end here without a record. A
            // successful one with origin 1 is finished like an ordinary API exchange.
            if (origin == 3 || (origin == 1 && ex.failureKind != 0)) return;
            if (origin == 1) {
              apiClient().finishHttpExchange(ex, policy, "internal");
              return;
            }
            // For the remaining origins, failure kind 3 gives at most one warning, and none when
            // the policy forbids printing. For example, origin 2 with kind 3 and print off leaves
            // no trace, while origin 2 with kind 0 is finished in full.
            if (ex.failureKind == 3) {
              if (policy.print) logWarn("[HttpClient] Invalid endpoints response: " + ex.failureMessage);
              return;
            }
            apiClient().finishHttpExchange(ex, policy, "internal");
          },
  });
  // The objects below come from the named providers of the root container: a read creates
  // each on first use, in this order; the shutdown lets go of them again.
  tavoVpnProvider = {"tavoVpnProvider", [this](ProviderContainer&) { return std::make_shared<TavoVpn>(*transport_); }};
  // This read runs the factory, which needs transport_ to exist. The bridge and the actions below
  // read the same provider and so share this one instance.
  vpn_ = c.read(tavoVpnProvider);
  // This host keeps the context ("tavoHost.context.set"); its answer only matters when it failed.
  tavoHostContextSinkProvider = {"tavoHostContextSinkProvider", [sp](ProviderContainer&) {
    return std::make_shared<HostContextSink>([sp](mc::MethodValue map) {
      sp->gateway().invoke("tavoHost.context.set", map, [](const mc::Envelope& e) {
        if (!e.success) logError("[VpnInputsSync] tavoHost.context.set failed", hostFailureText(e));
      });
    });
  }};

  // The bridge reaches App solely through these callbacks. Its factory reads the host context sink
  // and the TavoVpn object, so both providers have to be assigned before the read that creates the
  // bridge.
  vpnBridgeProvider = {
      "vpnBridgeProvider", [this, sp](ProviderContainer& c) {
        VpnBridgeDeps d{
            .buildInputs =
                [sp] {
                  // Each call collects the inputs afresh from the stores and caches nothing, so
                  // the result reflects the account, switches and language at that moment.
                  auto& c = sp->container();
                  VpnInputs in;
                  const auto& a = c.read(sp->authStoreProvider)->state();
                  in.token = a.token;
                  in.deviceId = a.deviceId;
                  in.userId = a.userId;
                  in.userEmail = a.userEmail;
                  in.isPad = sp->gateway().isPad;
                  in.locale = withCurrentLocale(sp->gateway().localeSignals(), sp->localisation(),
                                                parseLocale(QLocale::system().name().toStdString()));
                  // The labels are positional: auto, direct, fastest, then the text for an app
                  // that is not accelerated. Reordering them would put the wrong text on an entry
                  // without any compile error.
                  in.labels = {sp->localisation().translate("auto"), sp->localisation().translate("direct"),
                               sp->localisation().translate("fastest"),
                               sp->localisation().translate("home_app_not_accelerated")};
                  const auto& v = c.read(sp->vpnSettingsStoreProvider)->state();
                  in.networkLockChecked = v.networkLockChecked;
                  in.socks5Enabled = v.socks5Enabled;
                  in.meshEnabled = v.meshEnabled;
                  return in;
                },
            .installSnapshot =
                [sp](VpnSnapshot s) {
                  sp->container().read(vpnSnapshotStoreProvider)->applyVpnInit(std::move(s));
                },
            .applyPart =
                [sp](const VpnStatePart& p) {
                  sp->container().read(vpnSnapshotStoreProvider)->applyStatePart(p);
                },
            .postNotice =
                [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); },
            .translate = [sp](const std::string& k) { return sp->localisation().translate(k); },
            .topTipOn = [sp] { sp->container().read(sp->topTipStoreProvider)->set(TopTipStatus::on); },
            .clearLoginToken =
                [sp] {
                  // The cached token is cleared by replacing the file's content with nothing, not
                  // by deleting the file; mode 0600 keeps it readable and writable by its owner
                  // alone. An empty path means there is no cache file and nothing to clear.
                  const auto path = *sp->container().read(sp->loginTokenCacheProvider);
                  if (!path.empty() && !writeFileAtomically(path, "", 0600))
                    logError("[LoginTokenCache] setToken failed");
                },
            .reloadAuth = [sp] { sp->container().read(sp->authStoreProvider)->reload(); },
            .hostExecutor =
                [this](mc::Bytes b, std::function<void(HostReply)> done) {
                  // The bridge's raw host calls share sendRaw() with the transport hook, and with
                  // it the guarantee of exactly one answer per call.
                  sendRaw(std::move(b), std::move(done));
                },
            .hostContextSink = *c.read(tavoHostContextSinkProvider),
            .useAppInitialIcons =
                [sp] { return sp->container().read(sp->uiPrefsStoreProvider)->state().useAppInitialIcons; },
        };
        return std::make_shared<VpnBridge>(*c.read(tavoVpnProvider), sp->store(), std::move(d));
      }};
  // The router's account reset callback uses this member without a null check, so an account reset
  // may only be delivered after this line.
  bridge_ = c.read(vpnBridgeProvider);

  VpnActionsDeps ad{
      .snapshot = [sp]() -> const VpnSnapshot& {
        // Hands out a reference to the store's own state. A caller that needs the values across a
        // later snapshot has to copy them.
        return sp->container().read(vpnSnapshotStoreProvider)->state();
      },
      .track =
          [sp](const std::string& e, const OrderedJson& p) {
            sp->container().read(sp->analyticsReporterProvider)->trackEvent(e, p);
          },
      .isNetworkLock = [sp](std::function<void(bool)> done) { sp->gateway().isNetworkLock(std::move(done)); },
      .setNetworkLockChecked =
          [sp](bool v) { sp->container().read(sp->vpnSettingsStoreProvider)->setNetworkLockChecked(v); },
      .requestPermission =
          [this](std::function<bool(UiVpnConfigPromptResult)> answer) {
            // False means that the question was not put to the user, as happens when no prompt has
            // been installed; the answer callback is then not called from here.
            return permissionPrompt_ && permissionPrompt_(std::move(answer));
          },
      .after =
          [sp](std::int64_t ms, std::function<void()> fn) {
            QTimer::singleShot(std::chrono::milliseconds(ms), sp, std::move(fn));
          },
      .showTip =
          [sp](const std::string& key) {
            UiNotice n;
            n.key = key;
            sp->container().read(sp->uiEventBusProvider)->postUiEvent(n);
          },
      .translate = [sp](const std::string& k) { return sp->localisation().translate(k); },
  };
  // Reads the same TavoVpn object as the bridge, so commands and snapshots go through one
  // instance. ad is copied into the factory because the local ends with the constructor.
  vpnActionsProvider = {"vpnActionsProvider", [this, ad](ProviderContainer& c) {
    return std::make_shared<VpnActions>(*c.read(tavoVpnProvider), ad);
  }};
  // Must come before the lifecycle callbacks are filled in further down: two of them are made by
  // calling actions_ directly, not from inside a lambda.
  actions_ = c.read(vpnActionsProvider);
  // The storage maintenance service: the in-memory stores back at their defaults after the
  // core's reset to defaults (the debug tools' wipe runs it).
  storageMaintenanceProvider = {"storageMaintenanceProvider", [this](ProviderContainer& cc) {
    diagnostics::LocalWipeTargets t;
    // The three targets are raw pointers into stores owned by the container, so the service may be
    // used only while those stores exist.
    t.auth = cc.read(shell_.authStoreProvider).get();
    t.vpnSettings = cc.read(shell_.vpnSettingsStoreProvider).get();
    t.uiPrefs = cc.read(shell_.uiPrefsStoreProvider).get();
    // The captured shared pointer keeps the actions alive until the reset has answered, even if
    // the container has let go of them.
    t.coreResetToDefaults = [actions = cc.read(vpnActionsProvider)](diagnostics::WipeDone done) {
      actions->vpn().sendResetToDefaults([done](VpnCommandResult res) {
        // None means success. Otherwise the text is the outcome, followed by ": " and the detail
        // when there is one.
        if (res.outcome == VpnOutcome::done) return done(std::nullopt);
        done(toText(res.outcome) + (res.detail.empty() ? "" : ": " + res.detail));
      });
    };
    return std::make_shared<diagnostics::StorageMaintenanceService>(std::move(t));
  }};
  // Without the core's bindings the state gets no actions: it still shows the snapshot, but the
  // connect button does nothing.
  state_ = std::make_unique<VpnState>(shell, transport_->bindings() ? actions_.get() : nullptr);
  // Subscribed after state_ is created, because the callback dereferences it. The handle is kept
  // in subs_, and shutdown() ends the subscription by clearing that list.
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) { state_->onSnapshot(); }));

  // External sign-in callbacks.
  ThirdPartyLoginDeps ld{
      .currentLocation = [sp]() -> std::optional<std::string> { return sp->location().toStdString(); },
      .showAndFocusMainWindow =
          [sp](std::function<void()> done) {
            // The window is raised only after the host has answered the dock call, and done is
            // passed on from inside that answer.
            sp->gateway().showDock([done] {
              try {
                for (QWindow* w : QGuiApplication::topLevelWindows()) {
                  // Hidden popups are skipped, and the loop stops after the first window that is
                  // left, so a single window is raised and activated.
                  if (!w->isVisible() && w->flags().testFlag(Qt::Popup)) continue;
                  w->showNormal();
                  w->raise();
                  w->requestActivate();
                  break;
                }
              } catch (const std::exception& e) {
                logError("show and focus main window error", e.what());
              }
              // Reached after an exception as well: failing to raise the window must not hold up
              // the sign-in.
              done();
            });
          },
      .ensureDeviceId =
          [sp](std::function<void(std::string, std::string)> done) {
            ensureDeviceId(*sp->container().read(sp->authStoreProvider), sp->gateway(), std::move(done));
          },
      .homeLayoutVariant =
          [sp] {
            return sp->container().read(sp->uiPrefsStoreProvider)->state().randomHomeBottomMainAreaUiType;
          },
      .signIn =
          [](const std::string& op, const OrderedJson& body, auto done) {
            // "appleLogin" selects the Apple path and any other operation name the Google one, so
            // a third provider needs its own case here.
            ApiPostOptions o;
            o.body = body;
            apiClient().apiPost(
                false, op, op == "appleLogin" ? "/api/user/auth/apple_login" : "/api/user/auth/google_login",
                o, [done](ApiOutcome out) {
                  // The result arrives in one of two forms: a parsed login with an empty error, or
                  // none with a text. The text is the request's state error when there was no
                  // response, or the exception's message when the response could not be parsed.
                  if (!out.response) return done(std::nullopt, out.stateError);
                  try {
                    done(account::parseLoginResponse(apiResponseToMap(*out.response)), {});
                  } catch (const std::exception& e) {
                    done(std::nullopt, e.what());
                  }
                });
          },
      .storeSession =
          [this](const account::LoginResponse& r, LoginType t, std::function<void(std::string)> done) {
            // Until a session service is installed the sign-in ends with this error text instead
            // of waiting for an answer that would not come.
            if (!completeLogin_) return done("no session service");
            completeLogin_(r, t, std::move(done));
          },
      .refreshAfterSignIn =
          [this] {
            // foregroundRefresh_ is set further down in this constructor. The check covers a call
            // made before that.
            if (foregroundRefresh_) foregroundRefresh_();
          },
      .clearLastEmailVerifyExpire =
          [sp] { sp->container().read(sp->authStoreProvider)->setLastEmailVerifyExpire(std::nullopt); },
      .navigate = [sp](const std::string& l) { sp->go(QString::fromStdString(l)); },
      .postNotice = [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); },
      // The title's text, ": ", the error, then the help text: an error notice.
      .postFailure =
          [sp](const SignInFailureEvent& e) {
            sp->container()
                .read(sp->uiEventBusProvider)
                ->postUiEvent(UiErrorDetailNotice{e.titleKey, e.helpKey, e.error});
          },
      .addNetworkLog = [sp](const std::string& l) { sp->gateway().addNetworkLog(l); },
      .nowMs = [] { return nowMs(); },
      .randomState = [] { return randomStateToken(); },
  };
  thirdPartyLoginFlowProvider = {"thirdPartyLoginFlowProvider",
                                 [ld](ProviderContainer&) { return std::make_shared<ThirdPartyLoginFlow>(ld); }};
  // The scheme callback given to the router uses this member unchecked, as do the two link
  // callbacks below, so it must be set before such a link can be handled.
  signIn_ = c.read(thirdPartyLoginFlowProvider);

  // The host gives no geometry on Linux: a load answers the empty geometry.
  windowGeometryStoreProvider = {"windowGeometryStoreProvider", [](ProviderContainer&) {
    return std::make_shared<WindowGeometryStore>([](std::function<void(WindowGeometry)> done) { done(WindowGeometry{}); });
  }};
  // The router's geometry callback and the connections made by attachWindow() use this store.
  geometry_ = c.read(windowGeometryStoreProvider);

  AppLinksDeps kd{
      .gateway = &shell.gateway(),
      .setDataCollectionLink =
          [sp](const std::string& v) {
            logInfo("[AppLinksService] data collection link: " + v);
            // The link's value is only stored in the marker provider here; no data collection
            // setting is switched by this callback.
            sp->container().read(settings::dataCollectionMarkerProvider)->replace(v);
          },
      .googleCallback = [this](const auto& p) { signIn_->handleGoogleCallback(p); },
      .appleCallback = [this](const auto& p) { signIn_->handleAppleCallback(p); },
      // Switching data collection on needs the user's own action in the settings.
      .confirmDataCollectionOn = [](std::function<void(bool)> done) { done(false); },
      .homeShortcut =
          [sp](const std::string& action) {
            // Kept as a pending action, so a shortcut that arrives before the home page exists is
            // not lost.
            sp->container().read(home::pendingHomeShortcutProvider)->replace(action);
          },
  };
  deepLinkCoordinatorProvider = {"deepLinkCoordinatorProvider",
                                 [kd](ProviderContainer&) { return std::make_shared<AppLinksService>(kd); }};
  // Created after the first frame, with the other coordinators (AppShell::startCoordinators).

  // Lifecycle and window state.
  LifecycleDeps fd{
      .tunnelFlag =
          [sp] { return sp->container().read(vpnSnapshotStoreProvider)->state().connect.tunnelFlag; },
      .setInBackground = [this](bool b) { bridge_->setAppInBackground(b); },
      .bumpResumedTick = [sp] { home::bumpAppResumedTick(sp->container()); },
      .nowMs = [] { return nowMs(); },
      .signedIn = [sp] { return sp->container().read(sp->authStoreProvider)->state().signedIn(); },
      .refreshUserSession =
          [this](std::function<void()> done) {
            // Without a session service the step counts as finished at once; otherwise the
            // foreground refresh would wait for it without end.
            if (userSession_)
              userSession_(std::move(done));
            else
              done();
          },
      .scheduleAnalyticsFlush =
          [sp] { sp->container().read(sp->analyticsReporterProvider)->scheduleAnalyseEventFlush(); },
      // Back in the foreground: the current region and the routing features, nothing else of the
      // configuration.
      .refreshAppConfig =
          [sp](std::function<void()> done) {
            sp->container().read(sp->appConfigCoordinatorProvider)->refreshCurrentRegionInfo(std::move(done));
          },
      .refreshNodeRegions = actions_->nodeRegionsStep(),
      .loadTunnelData = actions_->tunnelDataStep("[AppLifecycleCoordinator]"),
      .rebuildTrayNow =
          [this] {
            if (trayNow_) trayNow_();
          },
      .scheduleTrayRebuild =
          [this] {
            if (traySchedule_) traySchedule_();
          },
  };
  // Only registered here. lifecycle() creates the coordinator on first use, which happens with the
  // first application state change, window update or foreground refresh.
  appLifecycleCoordinatorProvider = {"appLifecycleCoordinatorProvider",
                                     [fd](ProviderContainer&) { return std::make_shared<AppLifecycleCoordinator>(fd); }};
  // The sign-in flow ends with the same refresh as a return to the foreground.
  foregroundRefresh_ = [this] {
    if (auto* l = lifecycle()) l->refreshOnForeground(true);
  };
  // Maps Qt's application states to App's lifecycle states; Suspended becomes paused. The
  // connection is stored because its lambda captures this and has to be cut in shutdown(), while
  // its context object, the shell, lives on.
  connections_.push_back(QObject::connect(qApp, &QGuiApplication::applicationStateChanged, sp, [this](Qt::ApplicationState st) {
    switch (st) {
      case Qt::ApplicationActive:
        if (auto* l = lifecycle()) l->onLifecycleState(AppLifecycleState::resumed);
        // The router is told after the coordinator, so it acts when the resumed state has already
        // been delivered.
        router_->onAppActive();
        break;
      case Qt::ApplicationInactive:
        if (auto* l = lifecycle()) l->onLifecycleState(AppLifecycleState::inactive);
        break;
      case Qt::ApplicationHidden:
        if (auto* l = lifecycle()) l->onLifecycleState(AppLifecycleState::hidden);
        break;
      case Qt::ApplicationSuspended:
        if (auto* l = lifecycle()) l->onLifecycleState(AppLifecycleState::paused);
        break;
    }
  }));

  // The splash page's start-up.
  splashDeps_.emplace(SplashDeps{
      // The host's answer becomes the network monitor's permission state (no answer keeps the
      // state it had); the wait reads the monitor.
      .checkNetworkPermission =
          [sp](std::function<void(std::optional<NetworkStatus>)> cb) {
            sp->gateway().checkNetworkPermission([sp, cb](std::optional<NetworkStatus> answer) {
              auto monitor = sp->container().read(sp->networkMonitorProvider);
              // If the host gives no answer while the monitor says denied, the start-up is handed
              // denied. The callback therefore always receives a state, not an empty value.
              if (answer) monitor->setState(*answer);
              cb(monitor->state());
            });
          },
      .markPermissionAwaited = [sp] { sp->splashWaitedForNetworkPermission = true; },
      .ensureDeviceId =
          [sp](std::function<void()> next) {
            ensureDeviceId(*sp->container().read(sp->authStoreProvider), sp->gateway(),
                           [next](std::string, std::string error) {
                             // A missing device id is logged and the start-up goes on, as an
                             // offline or failing host must not leave the user on the splash page.
                             if (!error.empty()) logError("[Splash] device id unavailable", error);
                             next();
                           });
          },
      .closeOtherVpnOnce =
          [sp](std::function<void()> next) { sp->gateway().closeOtherVpnOnce(std::move(next)); },
      .refreshLoginToken =
          [sp](std::function<void()> next) {
            // The cache file is consulted only when there is a path; next() runs in both cases,
            // within this call.
            const auto path = *sp->container().read(sp->loginTokenCacheProvider);
            if (!path.empty()) refreshTokenFromCache(path, *sp->container().read(sp->authStoreProvider));
            next();
          },
      .loadPackageInfo =
          [sp](std::function<void()> next) {
            sp->container().read(sp->appConfigCoordinatorProvider)->loadPackageInfo(std::move(next));
          },
      .initTunnelData =
          [this](std::function<void()> next) {
            // A failed tunnel load skips the network status query but still continues the
            // start-up. On success the status is fetched afterwards and given to the sink if both
            // exist, so the splash waits for the two calls in sequence.
            actions_->initTunnelData([this, next](std::optional<std::string> error) {
              if (error) {
                logError("[VpnConnectionCoordinator] initTunnelData", *error);
                return next();
              }
              shell_.gateway().getCurrentNetworkStatus([this, next](std::optional<NetworkStatusInfo> st) {
                if (st && networkSink_) networkSink_(*st);
                next();
              });
            });
          },
      .after =
          [sp](std::int64_t ms, std::function<void()> fn) {
            QTimer::singleShot(std::chrono::milliseconds(ms), sp, std::move(fn));
          },
      .connected =
          [sp] {
            return sp->container().read(vpnSnapshotStoreProvider)->state().connect.status ==
                   ConnectStatus::connected;
          },
      .refreshAutoNode = [this] { actions_->refreshAutoNode(); },
  });
  // The runner refers to splashDeps_ inside this object, which is why shutdown() takes it off the
  // shell again.
  shell.splashRunner = [this](std::function<void()> done) {
    runSplashStartup(*splashDeps_, std::move(done));
  };
  // Inputs follow the account and the VPN switches the core reads; the icon style goes to the
  // host alone.
  vpnInputsSyncProvider = {"vpnInputsSyncProvider", [this, sp](ProviderContainer& c) {
    return std::make_shared<VpnInputsSync>(*c.read(vpnBridgeProvider), *c.read(sp->authStoreProvider),
                                           *c.read(sp->vpnSettingsStoreProvider), *c.read(sp->uiPrefsStoreProvider));
  }};
  // Created last because its factory reads the bridge and the account, VPN settings and UI
  // preference stores. The read is needed for its effect: without it nothing would create the
  // object that watches them.
  inputsSync_ = c.read(vpnInputsSyncProvider);
}

AppBridges::~AppBridges() { shutdown(); }

// Creates the coordinator on first use. After shutdown no new one is made, so the result can be
// null and callers check it; one that was already created is still returned.
AppLifecycleCoordinator* AppBridges::lifecycle() {
  if (!lifecycle_ && !shutDown_) lifecycle_ = shell_.container().read(appLifecycleCoordinatorProvider);
  return lifecycle_.get();
}

void AppBridges::runTvHomeStartLoads() {
  auto& c = shell_.container();
  c.read(shell_.appConfigCoordinatorProvider)->loadAppConfig();
  // VPN information is preloaded only for a signed-in account, and the refresh below passes false
  // where the return to the foreground after a sign-in passes true.
  if (c.read(shell_.authStoreProvider)->state().signedIn() && actions()) actions()->preloadVpnInfo();
  if (auto* l = lifecycle()) l->refreshOnForeground(false);
}

// Follows the same rule as lifecycle(): created on demand, and null if shutdown came before the
// first use.
AppLinksService* AppBridges::links() {
  if (!links_ && !shutDown_) links_ = shell_.container().read(deepLinkCoordinatorProvider);
  return links_.get();
}

// Call once the constructor is done and the UI can take notices. A missing core library is
// reported to the user but does not stop the start, so the rest of App stays usable.
void AppBridges::start() {
  if (!transport_->bindings()) {
    UiNotice n;
    n.key = "network_connect_failed_check_settings";
    n.message = "The core library could not be loaded; connecting is not available.";
    shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(n);
  }
  // The VPN bridge (vpn_init gives the first snapshot), then the transport's initialisation.
  if (!bridge_->attach()) logWarn("[VpnBridge] started without the core's VPN side");
  // The shell receives the transport only when its initialisation succeeded; otherwise this
  // function leaves the shell's core transport as it was.
  if (transport_->ensureTransportInit(apiHostList())) shell_.setCoreTransport(transport_);
  // The value is not used: reading the provider creates the top tip store now, not at its first
  // display.
  shell_.container().read(shell_.topTipStoreProvider);
}

void AppBridges::applyRoutingServer(VpnRoutingPresence presence, const RoutingFeatures& features) {
  actions_->applyRoutingServer(presence, features);
}

// The result is that of notifyCore() for the network-changed event code.
bool AppBridges::notifyCoreNetworkChanged() { return actions_->notifyCore(nativeEventCode(VpnNativeEvent::networkChanged)); }

void AppBridges::pushVpnInputs() { bridge_->pushInputs(); }

// Lists by owner the hooks that have not been assigned, so forgotten wiring can be found by name.
// A newly added hook member has to be entered in this list by hand to show up.
AppBridges::HookReport AppBridges::unsetHookReport() const {
  HookReport r;
  r.emplace_back("TavoTransport", transport_->unsetHooks());
  r.emplace_back("AppBridges",
                 unsetHookNames({TAVO_HOOK(*this, networkSink_), TAVO_HOOK(*this, foregroundRefresh_),
                                 TAVO_HOOK(*this, userSession_), TAVO_HOOK(*this, trayNow_),
                                 TAVO_HOOK(*this, traySchedule_), TAVO_HOOK(*this, permissionPrompt_),
                                 TAVO_HOOK(*this, approvalPrompt_), TAVO_HOOK(*this, closeApprovalPrompt_),
                                 TAVO_HOOK(*this, completeLogin_)}));
  return r;
}

void AppBridges::attachWindow(QWindow* w) {
  if (!w) return;
  // w is captured as a plain pointer. That holds because w is also the sender of these signals,
  // and Qt removes the connections when the sender is destroyed.
  auto update = [this, w] {
    const bool minimised = w->windowStates().testFlag(Qt::WindowMinimized);
    if (auto* l = lifecycle()) l->updateWindowState(w->isActive(), w->isVisible(), minimised);
  };
  connections_.push_back(QObject::connect(w, &QWindow::visibleChanged, &shell_, update));
  connections_.push_back(QObject::connect(w, &QWindow::activeChanged, &shell_, update));
  connections_.push_back(QObject::connect(w, &QWindow::windowStateChanged, &shell_, update));
  // The window's metrics changed: the geometry is asked for again.
  connections_.push_back(QObject::connect(w, &QWindow::widthChanged, &shell_, [this] { geometry_->load(); }));
  // A resize that changes both width and height asks for the geometry twice, once per signal.
  connections_.push_back(QObject::connect(w, &QWindow::heightChanged, &shell_, [this] { geometry_->load(); }));
}

void AppBridges::shutdown() {
  // Set before anything is torn down, so that a late call to lifecycle() or links() cannot create
  // a new object from the container.
  shutDown_ = true;
  trayNow_ = nullptr;
  traySchedule_ = nullptr;
  userSession_ = nullptr;
  permissionPrompt_ = nullptr;
  approvalPrompt_ = nullptr;
  closeApprovalPrompt_ = nullptr;
  // These lambdas capture this, but their context object is the shell, which can outlive it. Qt
  // would not cut them by itself when this object goes.
  for (auto& c : connections_) QObject::disconnect(c);
  connections_.clear();
  shell_.splashRunner = nullptr;
  // Ends the snapshot subscription before the VPN objects are let go, so a late snapshot no longer
  // reaches state_.
  subs_.clear();
  // The container lets go of the bridges' objects, last created first; this object keeps them
  // until it goes.
  auto& c = shell_.container();
  c.dispose(vpnInputsSyncProvider);
  c.dispose(appLifecycleCoordinatorProvider);
  c.dispose(deepLinkCoordinatorProvider);
  c.dispose(nativeEventRouterProvider);
  c.dispose(thirdPartyLoginFlowProvider);
  c.dispose(vpnActionsProvider);
  c.dispose(vpnBridgeProvider);
  c.dispose(tavoHostContextSinkProvider);
  c.dispose(tavoVpnProvider);
  c.dispose(windowGeometryStoreProvider);
  // Released here, ahead of the other members, so that it stops following the stores before the
  // transport goes down.
  if (inputsSync_) inputsSync_.reset();
  // Last, because the VPN objects above were built on the transport. The check allows for a
  // transport that was not created.
  if (transport_) transport_->shutdown();
}

void AppBridges::sendRaw(mc::Bytes bytes, std::function<void(HostReply)> done) {
  // Shared by the reply handler and the fallback at the end, so whichever comes first uses up the
  // callback. The exchange empties it before the call, so a second finish, even one made from
  // within done, does nothing.
  auto once = std::make_shared<std::function<void(HostReply)>>(std::move(done));
  auto finish = [once](HostReply r) {
    if (auto f = std::exchange(*once, nullptr)) f(std::move(r));
  };
  bool sent = false;
  try {
    sent = send_ && send_("method.main", std::move(bytes), [finish](std::optional<mc::Bytes> reply) {
      HostReply r;
      // No reply bytes means that no handler answered, which is reported apart from a failed send.
      // An empty but present reply still counts as ok.
      if (!reply) r.status = VpnHostStatus::notImplemented;
      else {
        r.status = VpnHostStatus::ok;
        r.bytes = std::move(*reply);
      }
      finish(std::move(r));
    });
  } catch (const std::exception& e) {
    logError("[VpnHost] method.main send failed: ", e.what());
  }
  // Covers a missing sender, a sender that returned false and one that threw. If the reply was
  // already delivered during the send, this call has no effect.
  if (!sent) finish(HostReply{VpnHostStatus::unavailable, {}});
}

}  // namespace tavo::ui::bridges
