/*
 * Connects the account logic to the Qt pages. The constructor builds the session store, the login
 * completion, the profile, e-mail and TV parts and hands them hooks into the shell, the VPN
 * actions and the service; pages then call its methods and follow its signals. E-mail, Google and
 * TV sign-ins meet in the same LoginCompletion, and the "account exists" answer of one method can
 * lead over to another. Callbacks that may arrive late hold a QPointer to the bridge and do
 * nothing after its end. presentNotices has to be called before notices and overlay events reach
 * the screen.
 */
#include "ui/account/qt/account_bridge.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <utility>

#include "ui/account/qt/google_loopback_flow.hpp"
#include "ui/account/signin/email_validator.hpp"
#include "ui/account/signin/sign_in_page.hpp"
#include "ui/settings/desktop/qt/desktop_types.hpp"
#include "ui/settings/desktop/tray_controller.hpp"
#include "ui/home/home_state.hpp"
#include "ui/diagnostics/endpoint_switch.hpp"
#include "ui/home/page/vpn_endpoint_field.hpp"
#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

namespace {

// A service POST answered with its envelope, or the state error of an exchange that never got
// one.
void post(bool idempotent, const std::string& name, const std::string& path, OrderedJson body, ServiceReply done) {
  ApiPostOptions o;
  o.body = std::move(body);
  apiClient().apiPost(idempotent, name, path, o, [done](ApiOutcome out) {
    // Exactly one of the two values carries the outcome: a response with an empty error, or no
    // response with an error text that is never empty.
    if (!out.response) return done(std::nullopt, out.stateError.empty() ? "no reply" : out.stateError);
    done(std::move(out.response), {});
  });
}

// The desktop notification of a notice while the window is hidden (freedesktop notification
// service on the session bus). Without a bus the notice is logged and dropped.
void showNativeAlert(const QString& title, const QString& text) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    logWarn("[NoticePresenter] no session bus for the desktop notification");
    return;
  }
  QDBusInterface n("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                   bus);
  // Sent without waiting for the answer, so a slow notification service cannot block the UI. The 0
  // replaces no earlier notification, and -1 leaves the display time to the service.
  n.asyncCall("Notify", QString("Tavo"), 0u, QString(), title, text, QStringList(), QVariantMap(), -1);
}

// An error toast with the service's message, or the generic text when it gave none.
void showErrorToast(AppShell& shell, const std::string& message) {
  UiNotice n;
  // The key stays set even when a message replaces its text, because the notice table uses it to
  // make the toast an error.
  n.key = "failed_please_try_again";
  if (!message.empty()) n.message = message;
  n.presentation = "toast";
  shell.container().read(shell.uiEventBusProvider)->postUiEvent(n);
}

// A deployment value: the environment variable of that name, else the one built in.
std::string deploymentValue(const char* name, const char* built) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so it cannot blank out a built-in value.
  return v && *v ? std::string(v) : std::string(built);
}

#ifndef TAVO_SLOW_EMAIL_DOMAINS
#define TAVO_SLOW_EMAIL_DOMAINS ""
#endif
#ifndef TAVO_GOOGLE_AUTH_URL
#define TAVO_GOOGLE_AUTH_URL "https://accounts.google.com/o/oauth2/v2/auth"
#endif
#ifndef TAVO_GOOGLE_TOKEN_URL
#define TAVO_GOOGLE_TOKEN_URL "https://oauth2.googleapis.com/token"
#endif
#ifndef TAVO_GOOGLE_CLIENT_ID
// Without a client id from the build or the environment, signInWithGoogle stops with a
// configuration error before it opens a browser.
#define TAVO_GOOGLE_CLIENT_ID ""
#endif
#ifndef TAVO_APPLE_AUTH_HOST
#define TAVO_APPLE_AUTH_HOST "appleid.apple.com"
#endif
#ifndef TAVO_APPLE_CLIENT_ID
#define TAVO_APPLE_CLIENT_ID ""
#endif
#ifndef TAVO_APPLE_REDIRECT_URI
#define TAVO_APPLE_REDIRECT_URI ""
#endif

}  // namespace

namespace {
// The desktop tray's controller, registered under this name by the tray while it lives (the
// phone and TV layouts have none).
const Provider<settings::TrayController> runningTrayProvider{
    "trayControllerProvider", [](ProviderContainer&) { return std::shared_ptr<settings::TrayController>(); }};
std::shared_ptr<settings::TrayController> runningTray(AppShell& shell) {
  // Asks whether the provider exists before reading it, since a read would run the factory above,
  // which yields a null pointer. Callers test the result in either case.
  if (!shell.container().exists(runningTrayProvider.name)) return nullptr;
  return shell.container().read(runningTrayProvider);
}
}  // namespace

// Adapts the argument order: the API passes the flag third, post takes it first as its idempotent
// argument.
const Provider<TvQrApi> tvQrApiProvider{"tvQrApiProvider", [](ProviderContainer&) {
  return std::make_shared<TvQrApi>([](const std::string& name, const std::string& path, bool flag, OrderedJson body,
                                      ServiceReply done) { post(flag, name, path, std::move(body), std::move(done)); });
}};

AccountBridge::AccountBridge(AppShell& shell, bridges::AppBridges& bridges, QObject* parent)
    : QObject(parent), shell_(shell), bridges_(&bridges) {
  slowEmailDomains_ = slowEmailDomains(deploymentValue("TAVO_SLOW_EMAIL_DOMAINS", TAVO_SLOW_EMAIL_DOMAINS));
  auto& c = shell.container();
  AppShell* sp = &shell;
  auto auth = c.read(shell.authStoreProvider);
  // Made before the parts below, which keep a plain pointer to it; the same holds for completion_
  // and email_ further down. Moving one of these after its user would hand out a null pointer.
  session_ = std::make_unique<SessionStore>(shell.store());
  // The path is copied here, and the hooks below carry their own copy, so they do not read the
  // provider again.
  const std::string cachePath = *c.read(shell.loginTokenCacheProvider);
  bridges::VpnActions* actions = bridges.actions();
  UiPrefsStore* uiPrefs = c.read(shell.uiPrefsStoreProvider).get();
  auto track = [sp](const std::string& e, const OrderedJson& p) {
    sp->container().read(sp->analyticsReporterProvider)->trackEvent(e, p);
  };
  auto goLocation = [sp](const std::string& l) { sp->go(QString::fromStdString(l)); };
  // Looks at the hook when it is called, not now, so the owner may set invalidateInvite after
  // construction. Until then an invalidation does nothing.
  auto invalidate = [this] {
    if (invalidateInvite) invalidateInvite();
  };

  // The tray is looked up at each refresh instead of being captured, because it may start or stop
  // while the bridge lives. The VPN steps come ready-made from the actions object.
  completion_ = std::make_unique<LoginCompletion>(LoginCompletionDeps{
      .kv = shell.store(),
      .auth = auth.get(),
      .ui = uiPrefs,
      .session = session_.get(),
      .loginCachePath = [cachePath] { return cachePath; },
      .scheduleAnalyticsFlush =
          [sp] { sp->container().read(sp->analyticsReporterProvider)->scheduleAnalyseEventFlush(); },
      .track = track,
      .invalidateInvite = invalidate,
      .getUserInfo = [](auto done) { getUserInfo(std::move(done)); },
      .goLocation = goLocation,
      .postNotice = [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); },
      .refreshNodeRegions = actions->nodeRegionsStep(),
      .loadTunnelData = actions->tunnelDataStep("[LoginProvider]"),
      .refreshTray =
          [sp] {
            if (auto tray = runningTray(*sp)) tray->refreshTrayNow();
          },
  });

  // Sign-out and account deletion both run through this controller. Its hooks reach the service,
  // the tunnel, the tray and the stores, while the order of the steps is the controller's own.
  profile_ = std::make_unique<ProfileController>(ProfileDeps{
      .auth = auth.get(),
      .session = session_.get(),
      .overlay = shell.loadingOverlay(),
      .setTokenCache = [cachePath](const std::string& t) { setLoginTokenCache(cachePath, t); },
      // Issued before the token is emptied: the core takes the session's headers at submission.
      .logout = [](ServiceReply done) { post(true, "logout", "/api/user/auth/logout", OrderedJson::object(), done); },
      .confirmAccountDeletion =
          [](const std::string& token, ServiceReply done) {
            post(true, "confirmAccountDeletion", "/api/user/delete/confirm", {{"deletion_token", token}}, done);
          },
      .invalidateInvite = invalidate,
      .syncMode = [actions] { actions->vpn().syncMode(); },
      .stopTunnel =
          [actions](VpnStopReason reason, std::function<void(std::optional<std::string>)> done) {
            // The tunnel is stopped in the name of the system with the reason the controller
            // gives, and the status is written back as disconnected with zero time.
            bridges::TavoVpn::DisconnectRequest r;
            r.source = VpnCommandSource::system;
            r.reason = reason;
            r.interrupt = false;
            r.stopMode = VpnNetworkLockPolicy::ifChecked;
            r.statusAfter = VpnStatusWriteback::disconnectedZeroTime;
            r.force = false;
            actions->disconnect(r, std::move(done));
          },
      .refreshTray =
          [sp] {
            if (auto tray = runningTray(*sp)) {
              // The timer is cancelled before the redraw, so the tray shows the new state at once
              // and no pending tick is left from before.
              tray->cancelTrayTimer();
              tray->refreshTrayNow();
            }
          },
      .clearSkeinsLocal =
          [actions](std::function<void()> done) {
            // The command's result is dropped: the cleanup goes on whether or not the core could
            // clear its data. The history below is treated the same way.
            actions->vpn().sendClearSkeinsLocal([done](bridges::VpnCommandResult) { done(); });
          },
      .clearConnectionHistory =
          [actions](std::function<void()> done) {
            actions->vpn().sendClearConnectionHistory([done](bridges::VpnCommandResult) { done(); });
          },
      .setHomeUiFlagOff = [sp] { sp->container().read(home::homeUiControllerProvider)->setBusy(false); },
      .goLocation = goLocation,
      .publish = [this] { emit changed(); },
  });

  const auto servicePost = [](const std::string& name, const std::string& path, bool flag, OrderedJson body,
                              ServiceReply done) { post(flag, name, path, std::move(body), std::move(done)); };
  // Shared by the e-mail and the TV sign-in, so both get the device id through the same call.
  const auto deviceId = [sp](std::function<void(std::string, std::string)> done) {
    ensureDeviceId(*sp->container().read(sp->authStoreProvider), sp->gateway(), std::move(done));
  };
  email_ = std::make_unique<EmailLogin>(EmailLoginDeps{
      .auth = auth.get(),
      .session = session_.get(),
      .ui = uiPrefs,
      .overlay = shell.loadingOverlay(),
      .completion = completion_.get(),
      .nowMs = [this] { return sched_.wallMs(); },
      .post = servicePost,
      .ensureDeviceId = deviceId,
      .track = track,
      .showErrorToast = [sp](const std::string& message) { showErrorToast(*sp, message); },
  });
  // The tick only tells the pages to read again; the remaining seconds passed to it are not used
  // here. It is made before the TV bridge, which takes a reference to it.
  emailTicker_ = std::make_unique<CountdownTicker>(sched_, [this](int) { emit emailChanged(); });

  SessionStore* session = session_.get();
  AuthStore* authStore = auth.get();
  auto toastOf = [sp](const std::string& key) {
    UiNotice n;
    // The notice table holds bare codes, so a full text key loses its prefix: "notice_mesh_copied"
    // becomes "mesh_copied", is found as a success, and noticeKeyFor puts the prefix back for the
    // text. Left in place, the prefix would make the lookup miss and the toast plain information.
    n.key = key.rfind("notice_", 0) == 0 ? key.substr(7) : key;
    n.presentation = "toast";
    sp->container().read(sp->uiEventBusProvider)->postUiEvent(n);
  };
  tvSignIn_ = std::make_unique<TvSignInBridge>(
      shell,
      TvSignInBridge::Wiring{
          .email = *email_,
          .countdown = *emailTicker_,
          .qrApi = [sp] { return std::shared_ptr<const TvQrApi>(sp->container().read(tvQrApiProvider)); },
          .ensureDeviceId = deviceId,
          .homeUiAbTest = [uiPrefs] { return uiPrefs->state().randomHomeBottomMainAreaUiType; },
          .completeLogin =
              [this](const LoginResponse& r, LoginType t, std::function<void(LoginResult)> done) {
                completion_->completeLogin(r, t, std::move(done));
              },
          .tr = [sp](const std::string& key) { return sp->localisation().translate(key, {}); },
          .recordFirstLoginOperation =
              [this](LoginType t) {
                completion_->recordFirstLoginOperation(LoginCompletion::firstLoginOperationOf(t));
              },
          .providerLogin =
              [this](LoginType t, const std::string& email, const std::string& idToken, bool withPrecheck,
                     std::function<void(LoginResult)> done) {
                // The order changes here: the TV wiring gives e-mail then token, providerLogin
                // takes token then e-mail. Both are strings, so the compiler would not notice a
                // swap.
                providerLogin(t, idToken, email, withPrecheck, std::move(done));
              },
          .navigateAfterLogin =
              [sp, session](const LoginResult& r) {
                // The invited flag is read when the page moves on, after the user information has
                // been refreshed, so the address reflects the new account.
                sp->go(QString::fromStdString(locationAfterLogin(r, session->state().invited)));
              },
          .showSuccessToast = toastOf,
          .authEmail = [authStore] { return authStore->state().userEmail; },
      },
      this);
  // The TV pages share email_ and its countdown with this bridge, so a change signalled here has
  // to reach them as well.
  connect(this, &AccountBridge::emailChanged, tvSignIn_.get(), &TvSignInBridge::changed);

  tvScan_ = std::make_unique<TvScanBridge>(shell,
                                           TvScanBridge::Wiring{
                                               .post = servicePost,
                                               .userEmail = [authStore] { return authStore->state().userEmail; },
                                               .errorText =
                                                   [sp](const std::string& text) {
                                                     UiNotice n;
                                                     n.key = "failed_please_try_again";
                                                     n.message = text;
                                                     n.presentation = "toast";
                                                     sp->container().read(sp->uiEventBusProvider)->postUiEvent(n);
                                                   },
                                               // The notice's code (the key without "notice_") decides its kind.
                                               .notice = [toastOf](const std::string& key, bool) { toastOf(key); },
                                               .showAppDialog =
                                                   [this](AppDialogRequest request, AppDialogConfirm onConfirm,
                                                          std::function<void(bool)> closed) {
                                                     // The dialog host is checked at the time of the
                                                     // call. Without one the request ends as cancelled,
                                                     // so the scan page still gets its answer.
                                                     if (!dialogs_) {
                                                       logError("TvScanPage dialog", "no root view for the dialog");
                                                       return closed(false);
                                                     }
                                                     dialogs_->showAppDialog(std::move(request), std::move(onConfirm),
                                                                             std::move(closed));
                                                   },
                                           },
                                           this);

  subs_.push_back(auth->subscribe([this](const AuthState&) { emit changed(); }));

  // Lets the bridges finish a sign-in that did not start from a method here. An empty text stands
  // for success, otherwise it is the failure's message.
  bridges.setCompleteLogin([this](const LoginResponse& r, LoginType t, std::function<void(std::string)> done) {
    completion_->completeLogin(r, t, [done](LoginResult res) { done(res.success ? std::string() : res.message); });
  });
}

void AccountBridge::presentNotices(std::function<void()> dismissPrompt) {
  dismissPrompt_ = std::move(dismissPrompt);
  // The listener captures this, which is why the destructor calls unlisten.
  shell_.container().read(shell_.uiEventBusProvider)->listen([this](const UiEvent& e) { present(e); });
}

void AccountBridge::loadNetworkEndpoints() {
  bridges::TavoTransport* transport = bridges_->transport();
  // The host's list is read through the core's endpoint parser; without the core nothing is.
  auto parse = [transport](const methodcodec::Bytes& bytes) -> std::optional<std::vector<bridges::BusinessEndpoint>> {
    // Returning none differs from returning an empty list: it says that the bytes could not be
    // read at all.
    if (!transport || !transport->bindings()) return std::nullopt;
    return transport->parseEndpoints(0, bytes);
  };
  QPointer<AccountBridge> self(this);
  shell_.gateway().getVpnBaseUrl(parse, [self](std::vector<bridges::BusinessEndpoint> list) {
    if (!self) return;
    // The rows are built for a table and the same list is also joined into one text for a field. A
    // port of 0 becomes an empty text, so no false port number is shown.
    QVariantList rows;
    for (const auto& e : list)
      rows.append(QVariantMap{{"kind", QString::fromStdString(diagnostics::endpointKindName(e))},
                              {"url", QString::fromStdString(e.url)},
                              {"domain", QString::fromStdString(e.domain)},
                              {"ip", QString::fromStdString(e.ip)},
                              {"port", e.port ? QString::number(e.port) : QString()}});
    self->networkEndpoints_ = std::move(rows);
    self->networkEndpointsText_ = QString::fromStdString(home::page::vpnEndpointFieldText(list));
    // Set even for an empty list, so the page can tell "nothing found" from "not read yet".
    self->networkEndpointsLoaded_ = true;
    emit self->networkEndpointsChanged();
  });
}

AccountBridge::~AccountBridge() {
  // Both callbacks refer to this object and would outlive it in the bridges and on the bus, so
  // they are taken back first.
  bridges_->setCompleteLogin(nullptr);
  shell_.container().read(shell_.uiEventBusProvider)->unlisten();
}

bool AccountBridge::signedIn() const {
  return const_cast<AppShell&>(shell_).container().read(shell_.authStoreProvider)->state().signedIn();
}

QString AccountBridge::email() const {
  return QString::fromStdString(
      const_cast<AppShell&>(shell_).container().read(shell_.authStoreProvider)->state().userEmail);
}

bool AccountBridge::windowVisible() const {
  // Minimised windows and popups do not count. With just a minimised main window the result is
  // false, and a notice without a fixed presentation goes to the desktop instead of a toast nobody
  // sees.
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->isVisible() && !w->windowStates().testFlag(Qt::WindowMinimized) && !w->flags().testFlag(Qt::Popup))
      return true;
  return false;
}

void AccountBridge::present(const UiEvent& e) {
  LoadingOverlay* overlay = &shell_.loadingOverlay();
  presentUiEvent(
      e, NoticePresenterDeps{
             .translate = [this](const std::string& key,
                                 const TextParams& p) { return shell_.localisation().translate(key, p); },
             .appVisible = [this] { return windowVisible(); },
             .show =
                 [this](const NoticeDisplay& n) {
                   if (n.nativeAlert)
                     return showNativeAlert(QString::fromStdString(n.title), QString::fromStdString(n.text));
                   // Indexed by the numeric value of the notice kind, so the order of these names
                   // has to follow that of the enum.
                   static const char* kinds[] = {"success", "info", "warning", "error"};
                   emit toastRequested(QString::fromStdString(n.text), kinds[static_cast<int>(n.kind)], n.seconds);
                 },
             .showLoadingOverlay = [overlay] { overlay->show(); },
             // After the current frame, as a page hiding it in the same step expects.
             .hideLoadingOverlay = [this, overlay] { QTimer::singleShot(0, this, [overlay] { overlay->remove(); }); },
             .dismissPrompt = dismissPrompt_,
             .currentRoute = [this]() -> std::optional<UiRouteLocation> {
               // No location means that no router is mounted yet; presentUiEvent then answers the
               // query with an empty one.
               if (shell_.location().isEmpty()) return std::nullopt;
               return UiRouteLocation{shell_.location().toStdString(), shell_.query()};
             },
         });
}

void AccountBridge::postNotice(const QString& code, const QVariantMap& params, const QString& message) {
  UiNotice n;
  n.key = code.toStdString();
  for (auto it = params.begin(); it != params.end(); ++it)
    n.params.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  // An empty text from the page leaves the message unset. That matters for a code outside the
  // table, because a notice with a message would be shown as an error and one without as
  // information.
  if (!message.isEmpty()) n.message = message.toStdString();
  shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(n);
}

void AccountBridge::postLoadingOverlay(bool show) {
  shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(UiLoadingOverlayEvent{show});
}

void AccountBridge::signOut() {
  QPointer<AccountBridge> self(this);
  // Pages are told twice: right after the start, when part of the state may already have changed,
  // and again when the whole sign-out has ended.
  profile_->signOut(nullptr, [self] {
    if (self) emit self->changed();
  });
  emit changed();
}

std::vector<std::string> AccountBridge::unsetHooks() const {
  // Gives the names of the hooks that have not been set, so that incomplete wiring can be found by
  // name.
  return unsetHookNames({TAVO_HOOK(*this, invalidateInvite), TAVO_HOOK(*this, dialogs_), TAVO_HOOK(*this, dismissPrompt_)});
}

void AccountBridge::confirmSignOut() {
  emit changed();
  if (!dialogs_) {
    logError("sign out failed", "no root view for the dialog");
    return;
  }
  AppDialogRequest request;
  request.title = shell_.localisation().translate("confirm_sign_out");
  request.image = "qrc:/assets/images/profile/logout_logo.png";
  request.confirmLabel = shell_.localisation().translate("yes");
  QPointer<AccountBridge> self(this);
  // Confirming just closes the dialog and ends its step. The sign-out itself waits for the closed
  // callback, so it does not change pages underneath an open dialog. A cancelled dialog only tells
  // the pages to read their state again.
  dialogs_->showAppDialog(
      std::move(request),
      [](const AppDialogContext& dialog, std::function<void()> ended) {
        dialog.close();
        ended();
      },
      [self](bool confirmed) {
        if (!self) return;
        if (confirmed) return self->signOut();
        emit self->changed();
      });
}

void AccountBridge::openDeletion() {
  AppShell* sp = &shell_;
  ProfileController* profile = profile_.get();
  // A new flow replaces the one from an earlier visit, so the challenge, code and step of an
  // abandoned deletion are not carried over. The final confirmation goes through the profile
  // controller, which also cleans up the local account data.
  deletion_ = std::make_unique<AccountDeletionFlow>(AccountDeletionDeps{
      .accountEmail = [sp] { return sp->container().read(sp->authStoreProvider)->state().userEmail; },
      .requestCode =
          [](ServiceReply done) {
            post(true, "requestAccountDeletionCode", "/api/user/delete/email_verify", OrderedJson::object(), done);
          },
      .verifyCode =
          [](std::int64_t challenge, std::int64_t code, ServiceReply done) {
            post(false, "verifyAccountDeletionCode", "/api/user/delete/verify",
                 {{"challenge_id", challenge}, {"verify_code", code}}, done);
          },
      .confirm = [profile](const std::string& token,
                           ServiceReply done) { profile->deleteAccountCleanup(token, std::move(done)); },
      .goLocation = [sp](const std::string& l) { sp->go(QString::fromStdString(l)); },
      .showError = [sp](const std::string& message) { showErrorToast(*sp, message); },
      .focusCode = [this] { emit focusDeletionCode(); },
      .sched = sched_,
      .changed = [this] { emit deletionChanged(); },
  });
  emit deletionChanged();
}

void AccountBridge::closeDeletion() {
  // From here deletion_ is null, so each forwarding method for the deletion page tests it first; a
  // late key press or tap then does nothing.
  deletion_.reset();
  emit deletionChanged();
}

void AccountBridge::startDeletion() {
  if (deletion_) deletion_->start();
}
void AccountBridge::startEmailSignIn() {
  // Recorded when the user picks the method, before any address is entered. An earlier recorded
  // choice stays, as the completion keeps the first one.
  completion_->recordFirstLoginOperation("email_sign_in");
  shell_.push(QString::fromStdString(emailStepLocation(1)));
}

void AccountBridge::leaveCodeStep() {
  // The stored cool-down start stays: coming back with the same address resumes its time.
  email_->update(std::nullopt, std::nullopt, std::string());
  // Stops the ticking on the page and not the cool-down itself; openCodeStep starts the ticker
  // again with the seconds still left.
  emailTicker_->stop();
  emit emailChanged();
  // With no page to go back to, the address page is opened directly, so the user never stays on
  // the code page.
  if (!shell_.pop()) shell_.go(QString::fromStdString(emailStepLocation(1)));
}

QStringList AccountBridge::emailHistory() const {
  QStringList out;
  // Prepending turns the order round: a, b, c is shown as c, b, a. The last stored address, which
  // resumePendingVerification also takes, thus comes first.
  for (const auto& e : email_->history()) out.prepend(QString::fromStdString(e));
  return out;
}

void AccountBridge::removeEmailHistory(const QString& address) {
  email_->removeFromHistory(address.toStdString());
  emit emailChanged();
}

void AccountBridge::resumePendingVerification() {
  // Only the first sign-in page of a run, before the e-mail pages asked for a code of their own:
  // coming back to it from them stays there.
  if (std::exchange(pendingChecked_, true)) return;
  auto auth = shell_.container().read(shell_.authStoreProvider);
  const AuthState& a = auth->state();
  // Decided before the next line clears the expiry: a refers to the live state, so reading it
  // afterwards would find nothing pending.
  const auto where = pendingVerification(a.lastEmailVerifyExpire, a.haveSkipLogin, sched_.wallMs());
  // The stored expiry is used up by this look, so the next start does not offer the same
  // verification again. After a skipped login it is left as it is.
  if (a.lastEmailVerifyExpire && !a.haveSkipLogin) auth->setLastEmailVerifyExpire(std::nullopt);
  if (where == PendingVerification::none) return;
  const StringList history = email_->history();
  EmailRouteArgs args;
  args.email = history.empty() ? std::string() : history.back();
  // A verification that is pending but no longer fit for the code page opens the address page
  // marked as expired, with the last used address filled in.
  args.haveExpired = where != PendingVerification::codePage;
  shell_.push(QString::fromStdString(emailStepLocation(1)), emailRouteExtra(args));
}

QString AccountBridge::openEmailStep() {
  const EmailRouteArgs args = emailRouteArgs(shell_.extra());
  const AddressPageOpening o = addressPageOpening(args, email_->history());
  // Back from the code page the address page shows again as it was opened, without going on.
  if (o.openCodePage && !shell_.cameBack()) {
    // After this frame: the code sent before still holds, so its page shows at once.
    QPointer<AccountBridge> self(this);
    // Copied now, because the shell's extra belongs to the page shown and may be another one when
    // the timer fires.
    const nlohmann::json extra = *shell_.extra();
    QTimer::singleShot(0, this, [self, extra] {
      // The user may have left the address page in the meantime; without this check the code page
      // would be pushed on top of whatever is shown then.
      if (self && self->shell_.page() == QLatin1String("EmailEntryPage"))
        self->shell_.push(QString::fromStdString(emailStepLocation(2)), extra);
    });
  }
  return QString::fromStdString(o.fieldText);
}

void AccountBridge::submitEmailFromKeyboard(const QString& address) {
  const std::string a = address.trimmed().toStdString();
  // Checks the trimmed address again, so the enter key cannot get past a rule that the button
  // enforces through isValidEmailAddress.
  if (a.empty() || !isValidEmail(a)) return;
  pendingChecked_ = true;
  email_->update(a);
  emit emailChanged();
  // No code is requested here and no arguments are passed along; the code page decides in
  // openCodeStep what to ask for. submitEmailStep works the other way round and moves on after the
  // request succeeded.
  shell_.push(QString::fromStdString(emailStepLocation(2)));
}

void AccountBridge::leaveEmailStep() {
  if (!shell_.pop()) shell_.go("/login");
}

void AccountBridge::skipLogin() {
  completion_->recordFirstLoginOperation("skip_login");
  shell_.skipLogin();
}

bool AccountBridge::isValidEmailAddress(const QString& text) const {
  const std::string t = text.trimmed().toStdString();
  return !t.empty() && isValidEmail(t);
}

void AccountBridge::submitEmailStep(const QString& address) {
  const std::string a = address.trimmed().toStdString();
  if (a.empty() || !isValidEmail(a)) return;
  pendingChecked_ = true;  // a request of this run is no pending one from before
  // Has to run before update stores the new address, or the two would always be equal. The
  // cool-down belongs to the address, so another address need not wait out the time of the
  // previous one.
  if (a != email_->state().email) email_->resetCooldown(emailTicker_.get());
  email_->update(a);
  QPointer<AccountBridge> self(this);
  // No ticker is passed, since the countdown shows on the code page, which starts it from the
  // remaining cool-down. The two flags ask for the precheck and do not force a new code.
  email_->requestEmailCode(nullptr, true, false, [self](LoginResult r) {
    if (self) self->emailStepResult(r);
  });
}

void AccountBridge::emailStepResult(const LoginResult& r) {
  if (r.success) {
    EmailRouteArgs args;
    args.email = email_->state().email;
    // The code has just been sent, so the next page must not treat it as expired.
    args.haveExpired = false;
    shell_.push(QString::fromStdString(emailStepLocation(2)), emailRouteExtra(args));
    emit emailChanged();
    return;
  }
  QPointer<AccountBridge> self(this);
  // For a failure that is no "account exists" answer this does nothing and the callback is never
  // called; the signal at the end still refreshes the page.
  offerAccountExists(LoginType::email, r, [self](std::optional<LoginType> picked) {
    if (!self || !picked) return;
    if (*picked == LoginType::apple) return self->signInWithApple();
    if (*picked == LoginType::googleplay) return self->signInWithGoogle();
    // Going on with e-mail: a new code, forced and without the precheck.
    self->email_->requestEmailCode(nullptr, false, true, [self](LoginResult again) {
      // The second answer goes through the same handler, so it can move on to the code page like
      // the first.
      if (self) self->emailStepResult(again);
    });
  });
  emit emailChanged();
}

bool AccountBridge::offerAccountExists(LoginType current, const LoginResult& r,
                                       std::function<void(std::optional<LoginType>)> next) {
  const auto offer = accountExistsOffer(r);
  // False tells the caller that nothing was shown and that next will not run, so it has to report
  // the failure in its own way.
  if (!offer) return false;
  AppShell* sp = &shell_;
  const TranslateText tr = [sp](const std::string& key, const TextParams& p) { return sp->localisation().translate(key, p); };
  QVariantList switches;
  for (LoginType t : offer->existing)
    switches.push_back(QVariantMap{{"type", QString::fromStdString(loginTypeName(t))},
                                   {"label", QString::fromStdString(tr("switch_to_sign_in",
                                                                       {{"sign_in_name", tr(loginLongNameKey(t), {})}}))}});
  // One continuation is kept at a time, and a newer offer replaces an older one. It is stored
  // before the signal, because a page could answer while the signal is still being delivered.
  accountExistsNext_ = std::move(next);
  emit showAccountExists(QString::fromStdString(describeAccountExists(current, offer->existing, offer->email, tr)),
                         switches, QString::fromStdString(loginTypeName(current)),
                         QString::fromStdString(tr(continueLabelKey(current), {})));
  return true;
}

void AccountBridge::accountExistsChosen(const QString& type) {
  // Taken out and cleared before it runs: the continuation may start a sign-in that makes a new
  // offer, and clearing afterwards would erase that one. A second tap finds nothing and returns.
  auto next = std::move(accountExistsNext_);
  accountExistsNext_ = nullptr;
  if (!next) return;
  std::optional<LoginType> picked;
  // An empty type means that the dialog was dismissed; the continuation then gets no choice.
  if (!type.isEmpty()) picked = parseLoginType(OrderedJson(type.toStdString()));
  next(picked);
}

QString AccountBridge::lastLoginType() const {
  const auto t = lastUsedLoginType(shell_.container().read(shell_.uiPrefsStoreProvider)->state().loginType);
  return t ? QString::fromStdString(loginTypeName(*t)) : QString();
}

double AccountBridge::introHintOpacity(double page, double previous) const {
  // The namespace is written out because the member of the same name hides the free function;
  // without it the call would look at this method.
  return account::introHintOpacity(page, previous);
}

int AccountBridge::introAdvanceTarget(double page) const { return account::introAdvanceTarget(page); }

QVariantMap AccountBridge::privacyLine() const {
  const auto line = privacyAgreementLine(shell_.localisation().translate("login_privacy"),
                                         shell_.localisation().translate("terms_privacy_agreement"));
  return {{"before", QString::fromStdString(line.before)},
          {"between", QString::fromStdString(line.between)},
          {"after", QString::fromStdString(line.after)}};
}

void AccountBridge::signInWithApple() {
  // Made on first use and shared with the Google sign-in, so whichever runs first creates it. Both
  // places create the same type, which is what the cast below relies on.
  if (!urlLauncher_) urlLauncher_ = std::make_unique<settings::QtUrlLauncher>(shell_);
  auto* launcher = static_cast<settings::QtUrlLauncher*>(urlLauncher_.get());
  AppShell* sp = &shell_;
  bridges::AppBridges* b = bridges_;
  const BrowserSignInDeps d{
      .recordFirstLoginOperation = [this](const std::string& op) { completion_->recordFirstLoginOperation(op); },
      .overlay = shell_.loadingOverlay(),
      .beginExternalSignIn =
          [b](const std::string& provider) { return b->signInFlow()->beginExternalSignIn(provider); },
      .launch = [launcher](const std::string& url) { return launcher->launchUrl(QString::fromStdString(url)); },
      .addNetworkLog = [sp](const std::string& line) { sp->gateway().addNetworkLog(line); },
      .errorToast =
          [sp](const std::string& key) {
            UiNotice n;
            // Drops the prefix for the same reason as the toasts set up in the constructor: the
            // notice table knows the bare code.
            n.key = key.rfind("notice_", 0) == 0 ? key.substr(7) : key;
            n.presentation = "toast";
            sp->container().read(sp->uiEventBusProvider)->postUiEvent(n);
          },
  };
  const BrowserSignInConfig config{deploymentValue("TAVO_APPLE_AUTH_HOST", TAVO_APPLE_AUTH_HOST),
                                   deploymentValue("TAVO_APPLE_CLIENT_ID", TAVO_APPLE_CLIENT_ID),
                                   deploymentValue("TAVO_APPLE_REDIRECT_URI", TAVO_APPLE_REDIRECT_URI)};
  signInWithAppleInBrowser(d, config);
}

void AccountBridge::signInWithGoogle() {
  // Recorded before the configuration is checked, so the choice counts even when the sign-in
  // cannot start.
  completion_->recordFirstLoginOperation("google_sign_in");
  AppShell* sp = &shell_;
  const GoogleLoopbackConfig config{deploymentValue("TAVO_GOOGLE_AUTH_URL", TAVO_GOOGLE_AUTH_URL),
                                    deploymentValue("TAVO_GOOGLE_TOKEN_URL", TAVO_GOOGLE_TOKEN_URL),
                                    deploymentValue("TAVO_GOOGLE_CLIENT_ID", TAVO_GOOGLE_CLIENT_ID)};
  auto toast = [sp](const std::string& key) {
    UiNotice n;
    n.key = key;
    n.presentation = "toast";
    sp->container().read(sp->uiEventBusProvider)->postUiEvent(n);
  };
  if (config.clientId.empty() || config.authEndpoint.empty() || config.tokenEndpoint.empty()) {
    logError("Google login error", "no Google client configured");
    return toast("google_client_configuration_error");
  }
  // An attempt still waiting for the browser stays in charge. Replacing it here would destroy the
  // flow while the user may be finishing it.
  if (googleFlow_ && googleFlow_->running()) return;  // one sign-in at a time
  if (!urlLauncher_) urlLauncher_ = std::make_unique<settings::QtUrlLauncher>(shell_);
  auto* launcher = static_cast<settings::QtUrlLauncher*>(urlLauncher_.get());
  shell_.loadingOverlay().show();
  QPointer<AccountBridge> self(this);
  auto flow = std::make_unique<GoogleLoopbackFlow>(
      config, [launcher](const std::string& url) { return launcher->launchUrl(QString::fromStdString(url)); },
      [self, sp, toast](GoogleLoopbackResult r) {
        if (!self) return;
        // The overlay goes in every outcome. On success googleLogin shows it again for the
        // exchange with the service.
        sp->loadingOverlay().remove();
        // Cancelling is the user's own decision, so it gives neither a toast nor an error record.
        if (r.cancelled) return;
        if (r.idToken.empty()) {
          logError("Google login error", r.error);
          return toast("google_login_failed");
        }
        // The address is not known at this point and the precheck is left open, so the request
        // carries no with_precheck field at all.
        self->googleLogin(r.idToken, std::string(), std::nullopt);
      });
  std::string error;
  // The flow stays a local object until it has started. If the start fails, it is destroyed on
  // return, and googleFlow_ does not keep a flow that never ran.
  if (!flow->start(&error)) {
    shell_.loadingOverlay().remove();
    const std::string line = "[LoginFlow] failed to launch third-party login: provider=google platform=linux";
    logWarn(line, error);
    shell_.gateway().addNetworkLog(line);
    return toast("failed_to_launch");
  }
  googleFlow_ = std::move(flow);
}

void AccountBridge::providerLogin(LoginType type, const std::string& idToken, const std::string& email,
                                  std::optional<bool> withPrecheck, std::function<void(LoginResult)> done) {
  AppShell* sp = &shell_;
  const bool apple = type == LoginType::apple;
  const std::string name = apple ? "appleLogin" : "googleLogin";
  QPointer<AccountBridge> self(this);
  // The reason goes to the log and the caller gets a blank result, so technical text does not
  // reach the user; googleLogin then shows its general failure text.
  auto failed = [self, name, done](const std::string& error) {
    if (!self) return;
    logError("Login provider [" + name + "]", error);
    done(LoginResult{});
  };
  // The device id comes first because the request body needs it. Without an id no login request is
  // sent.
  ensureDeviceId(
      *sp->container().read(sp->authStoreProvider), sp->gateway(),
      [self, sp, type, name, apple, idToken, email, withPrecheck, done, failed](std::string deviceId,
                                                                                std::string deviceError) {
        if (!self) return;
        if (!deviceError.empty()) return failed("device id unavailable: " + deviceError);
        OrderedJson body = OrderedJson::object();
        body["token"] = idToken;
        body["device_id"] = deviceId;
        const std::string ab = sp->container().read(sp->uiPrefsStoreProvider)->state().randomHomeBottomMainAreaUiType;
        // The field is left out when no variant is stored, so the service does not receive an
        // empty one.
        if (!ab.empty()) body["abtest"] = {{"home_bottom_main_area_ui_type", ab}};
        if (withPrecheck) body["with_precheck"] = *withPrecheck;
        post(false, name, apple ? "/api/user/auth/apple_login" : "/api/user/auth/google_login", std::move(body),
             [self, type, email, done, failed](std::optional<ApiResponse> reply, std::string error) {
               if (!self) return;
               if (!reply) return failed(error.empty() ? "no reply" : error);
               LoginResponse login;
               try {
                 login = parseLoginResponse(apiResponseToMap(*reply));
               } catch (const std::exception& e) {
                 return failed(e.what());
               }
               // A reply without a code becomes -1 and so ends as a failure, never as a sign-in.
               const std::int64_t code = login.head.code.value_or(-1);
               // done is passed on, so success is reported after the session has been stored and
               // the user information read, or a failure after the roll-back.
               if (code == 0) return self->completion_->completeLogin(login, type, done);
               LoginResult r;
               r.message = login.head.message;
               if (code == EmailLogin::kAccountExists) {
                 // Replaces the service's text with a fixed marker, which googleLogin compares to
                 // decide whether to offer the other methods.
                 r.message = "account_exists";
                 OrderedJson others = OrderedJson::array();
                 // Leaves out the method just tried. A Google sign-in answered with google, apple
                 // and e-mail offers apple and e-mail; going on with Google is a separate button
                 // of the dialog.
                 for (LoginType t : login.loginTypes.value_or(std::vector<LoginType>{}))
                   if (t != type) others.push_back(loginTypeName(t));
                 // The address from the reply is preferred; the caller's is used when the reply
                 // has none, and it may be empty as well.
                 r.data = {{"email", !login.email.empty() ? login.email : email}, {"existing_login_types", others}};
               }
               done(r);
             });
      });
}

void AccountBridge::googleLogin(const std::string& idToken, const std::string& email,
                                std::optional<bool> withPrecheck) {
  AppShell* sp = &shell_;
  shell_.loadingOverlay().show();
  QPointer<AccountBridge> self(this);
  auto toast = [sp](const std::string& key, const std::string& message) {
    UiNotice n;
    n.key = key;
    if (!message.empty()) n.message = message;
    n.presentation = "toast";
    sp->container().read(sp->uiEventBusProvider)->postUiEvent(n);
  };
  SessionStore* session = session_.get();
  providerLogin(LoginType::googleplay, idToken, email, withPrecheck,
                [self, sp, session, idToken, toast](LoginResult r) {
                  if (!self) return;
                  sp->loadingOverlay().remove();
                  if (r.success) {
                    // The page changes before the toast is posted, and the address already depends
                    // on the refreshed invited flag.
                    sp->go(QString::fromStdString(locationAfterLogin(r, session->state().invited)));
                    return toast("google_login_successful", "");
                  }
                  if (r.message == "account_exists") {
                    const std::string address = r.data.value("email", std::string());
                    const bool offered = self->offerAccountExists(
                        LoginType::googleplay, r, [self, idToken, address](std::optional<LoginType> picked) {
                          if (!self || !picked) return;
                          // The same token is sent again, now with the precheck switched off: the
                          // user has seen the other methods and chosen to go on with Google.
                          if (*picked == LoginType::googleplay) return self->googleLogin(idToken, address, false);
                          if (*picked == LoginType::apple) return self->signInWithApple();
                          // E-mail: the code page, which asks for a new code, forced and without the
                          // precheck.
                          if (address != self->email_->state().email)
                            self->email_->resetCooldown(self->emailTicker_.get());
                          // The empty third value clears a code typed for an earlier attempt. The
                          // cool-down was reset above if the address differs, so the forced
                          // request is not held back by another address.
                          self->email_->update(address, std::nullopt, std::string());
                          EmailRouteArgs args;
                          args.email = address;
                          args.requestCodeOnOpen = true;
                          args.forceRequestCodeOnOpen = true;
                          args.withPrecheckOnOpen = false;
                          self->shell_.push(QString::fromStdString(emailStepLocation(2)), emailRouteExtra(args));
                        });
                    // The dialog now has the word; a failure toast on top of it would be
                    // misleading.
                    if (offered) return;
                  }
                  toast("google_login_failed", r.message);
                });
}

void AccountBridge::openCodeStep() {
  pendingChecked_ = true;
  // Each opening of the code page counts as a new attempt with its own id, while completeLogin
  // empties the stored id after a successful sign-in.
  shell_.container().read(shell_.authStoreProvider)->setLastAttemptId(randomUuid());
  // The bridge outlives the page, so marks and error text of an earlier visit are cleared here.
  codeSent_ = false;
  verifying_ = false;
  errorText_.clear();
  const CodePageOpening o = codePageOpening(emailRouteArgs(shell_.extra()), true);
  // Kept in a member because resendEmailCode uses the same choice later.
  withPrecheck_ = o.withPrecheck;
  if (o.email) email_->update(*o.email);
  if (o.action == CodePageOpening::Action::alreadySent) {
    // The address page has just sent the code: only the countdown of its cool-down shows.
    codeSent_ = true;
    // The time left comes from the stored start of the cool-down, not from a full period, so the
    // display continues where the address page's request began. With nothing left the cool-down is
    // reset and a new code can be asked for at once.
    const int left = email_->cooldownLeft();
    if (left > 0) emailTicker_->start(left);
    else email_->resetCooldown(emailTicker_.get());
    emit emailChanged();
    return;
  }
  QPointer<AccountBridge> self(this);
  email_->requestEmailCode(emailTicker_.get(), withPrecheck_, o.force, [self](LoginResult r) {
    if (self) self->handleRequestCodeResult(r);
  });
  emit emailChanged();
}

void AccountBridge::handleRequestCodeResult(const LoginResult& r) {
  if (r.success) codeSent_ = true;
  QPointer<AccountBridge> self(this);
  // A success short-circuits the test, so no offer is made. For a failure the result says whether
  // the dialog was shown, which decides about the focus below.
  const bool offered = !r.success && offerAccountExists(LoginType::email, r, [self](std::optional<LoginType> picked) {
    if (!self) return;
    // A dismissed dialog gives the focus back to the code field, as it was not set while the
    // dialog opened.
    if (!picked) return emit self->focusEmailCode();
    if (*picked == LoginType::apple) return self->signInWithApple();
    if (*picked == LoginType::googleplay) return self->signInWithGoogle();
    // Remembered for the page, so later resends skip the precheck too and do not bring the same
    // dialog up again.
    self->withPrecheck_ = false;
    self->email_->requestEmailCode(self->emailTicker_.get(), false, true, [self](LoginResult again) {
      if (self) self->handleRequestCodeResult(again);
    });
  });
  emit emailChanged();
  // The focus is left alone while the dialog is open, so the code field does not take the keyboard
  // from it.
  if (!offered) emit focusEmailCode();
}

void AccountBridge::resendEmailCode() {
  errorText_.clear();
  QPointer<AccountBridge> self(this);
  // Not forced, unlike the request after the dialog, and with the page's own precheck setting. The
  // ticker is passed because its countdown is visible here.
  email_->requestEmailCode(emailTicker_.get(), withPrecheck_, false, [self](LoginResult r) {
    if (self) self->handleRequestCodeResult(r);
  });
  emit emailChanged();
}

void AccountBridge::submitEmailCode(const QString& code) {
  // A second submission, for example from the enter key and the button together, is dropped until
  // the first one has been answered.
  if (verifying_) return;
  verifying_ = true;
  email_->update(std::nullopt, std::nullopt, code.toStdString());
  emit emailChanged();
  QPointer<AccountBridge> self(this);
  AppShell* sp = &shell_;
  SessionStore* session = session_.get();
  email_->verifyEmailCode([self, sp, session](LoginResult r) {
    if (!self) return;
    // Cleared before the outcome is looked at, so a wrong code can be corrected and sent again.
    self->verifying_ = false;
    if (r.success) {
      self->errorText_.clear();
      // The session is stored either way; only a code page still shown moves on.
      if (sp->page() == QLatin1String("EmailCodePage"))
        sp->go(QString::fromStdString(locationAfterLogin(r, session->state().invited)));
    } else {
      // Three cases: "code_expired" has a text of its own, an empty message becomes
      // "invalid_code", and any other message leaves the key empty and is shown as the service
      // wrote it.
      const std::string key = r.message == "code_expired" ? "code_expired" : r.message.empty() ? "invalid_code" : "";
      self->errorText_ = key.empty() ? QString::fromStdString(r.message)
                                     : QString::fromStdString(sp->localisation().translate(key));
      emit self->focusEmailCode();
    }
    emit self->emailChanged();
  });
}

// True means that the page itself may be left. Without a flow there is no step to go back to, so
// leaving is allowed.
bool AccountBridge::deletionStepBack() { return !deletion_ || deletion_->stepBack(); }
void AccountBridge::setDeletionCode(const QString& code) {
  if (deletion_) deletion_->setCode(code.toStdString());
}
void AccountBridge::requestDeletionCode() {
  if (deletion_) deletion_->requestDeletionCode();
}
void AccountBridge::verifyDeletionCode() {
  if (deletion_) deletion_->verifyDeletionCode();
}
void AccountBridge::confirmDeletion() {
  if (deletion_) deletion_->confirmDeletion();
}

}  // namespace tavo::ui::account
