/*
 * Presents the home page's state to QML and carries the user's actions to the VPN bridge. Store
 * subscriptions bring in snapshots, traffic and configuration; the model turns them into texts and
 * flags and signals the change. Actions go through the connect controller or the power switch,
 * which call back into the port methods further down. The page count pages_ gates what needs a
 * page on show: the first attachPage starts it, the last detachPage lets it go. Two nested ports
 * serve the onboarding check and the waiting home action in the same way.
 */
#include "ui/home/qt/home_page.hpp"

#include <QDateTime>
#include <QRegularExpression>
#include <QTextDocument>
#include <QQmlContext>
#include <QQmlEngine>
#include <stdexcept>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/home_state.hpp"
#include "ui/home/page/body_layout.hpp"
#include "ui/home/page/mode_dock.hpp"
#include "ui/home/page/quick_strip.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/analytics.hpp"
#include "ui/shell/app_config_coordinator.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui {

namespace {
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

HomePageModel::HomePageModel(AppShell& shell, bridges::AppBridges& bridges, QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges) {
  // The model itself is the controller's port, so the controller calls straight back into the
  // methods below. It must therefore be gone before the model's members are.
  controller_ = std::make_unique<home::HomeConnectController>(static_cast<home::HomeConnectPort&>(*this));
  controller_->onChanged = [this] { emit changed(); };
  timer_.setInterval(1000);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  auto& c = shell_.container();
  // The last seen values are seeded before anything subscribes. A connection already up at start
  // is then not reported as a change by the onSnapshot call that ends the constructor, and an old
  // connect request is not run again.
  lastStatus_ = snapshotOf(shell_).connect.status;
  const auto& ui = c.read(home::homeUiControllerProvider)->state();
  lastToggle_ = ui.connectToggle;
  lastConnectRequest_ = ui.connectRequest;
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) { onSnapshot(); }));
  subs_.push_back(c.read(home::liveTrafficCoordinatorProvider)->store().subscribe(
      [this](const home::LiveTrafficState&) { onTraffic(); }));
  // The connect shortcut and the connect requests of the home's other parts.
  lastRegionLabels_ = ui.showRegionLabels;
  subs_.push_back(c.read(home::homeUiControllerProvider)->subscribe([this](const home::HomeUiState& s) {
    if (s.showRegionLabels != lastRegionLabels_) {
      lastRegionLabels_ = s.showRegionLabels;
      emit changed();
    }
    // Requests arrive as changed values, so each is compared with the last one seen. The new
    // values are stored before the page check: a request made while no page is attached is
    // dropped, and does not fire later when some other part of the state changes.
    const bool toggle = s.connectToggle != lastToggle_;
    const bool request = s.connectRequest != lastConnectRequest_;
    lastToggle_ = s.connectToggle;
    lastConnectRequest_ = s.connectRequest;
    if (pages_ == 0) return;
    if (toggle) controller_->toggleFromShortcut();
    if (request) controller_->onClickConnect();
  }));
  subs_.push_back(c.read(shell_.vpnSettingsStoreProvider)->subscribe([this](const VpnSettingsState&) { emit changed(); }));
  // The onboarding check: again whenever its result changes, and on every return to the front.
  onboarding_ = std::make_unique<home::AppLibraryOnboarding>(onboardingPort_);
  subs_.push_back(c.read(shell_.appLibraryOnboardingCheckProvider)->subscribe([this](AppLibraryOnboardingCheck) {
    onboarding_->schedule(true);
  }));
  // A return to the front: the onboarding check again and, while the home shows, the connect
  // status refresh of the power switch.
  subs_.push_back(c.read(home::appResumedTickProvider)->subscribe([this](std::int64_t) {
    onboarding_->schedule(true);
    if (pages_ > 0 && switch_) switch_->refreshOnResume();
  }));
  QObject::connect(&shell_, &AppShell::locationChanged, this, [this] { onboarding_->schedule(true); });
  // Actions handed to the home from outside it (the desktop entry's actions).
  shortcuts_ = std::make_unique<home::HomeShortcutRunner>(shortcutPort_);
  subs_.push_back(c.read(home::pendingHomeShortcutProvider)->subscribe([this](const std::optional<std::string>& v) {
    // Emptying the pending action also notifies; that change carries no value and is passed over.
    if (v) shortcuts_->onPendingChanged();
  }));
  auto takeNotice = [this](const AppConfigState& s) {
    std::optional<Notice> n = s.banner;
    // A banner with neither title nor content counts as no notice; one of the two is enough to
    // keep it.
    if (n && n->title.empty() && n->content.empty()) n.reset();
    notice_ = std::move(n);
    emit noticeChanged();
    emit changed();  // the configured region: the fast mode's subtitle
  };
  // Run once by hand for the configuration already held; the subscription brings the later ones.
  takeNotice(c.read(shell_.appConfigStoreProvider)->state());
  subs_.push_back(c.read(shell_.appConfigStoreProvider)->subscribe(takeNotice));
  // The power switch runs on the home's scheduler and calls the controller's variant A.
  {
    home::RuntimeScheduler& sched = *c.read(home::runtimeDepsProvider)->scheduler;
    // The switch gets callbacks in place of a pointer to the model. onBeforeStart answers within
    // the call, while onConnect passes done on, so the controller decides when the attempt has
    // ended. All of them capture this, which is why the destructor disposes of the switch first.
    switch_ = home::PowerSwitch::create(
        sched,
        home::PowerSwitchCallbacks{
            .onBeforeStart = [this](std::function<void(bool)> done) { done(controller_->beginSwitchConnect()); },
            .onConnect = [this](std::function<void(bool)> done) { controller_->connectFromSwitch(std::move(done)); },
            .onConnected = [this] { controller_->switchConnectReached(); },
            .onDisconnect = [this] { controller_->disconnectFromHome(); },
            .refreshConnectStatus =
                [this](std::function<void()> done) {
                  try {
                    shortcutPort_.refreshConnection(std::move(done));
                  } catch (const std::exception& e) {
                    logWarn(std::string("[HomePage] connect status refresh on resume: ") + e.what());
                    done();
                  }
                },
            .runtimeStatus = [this] { return snapshotOf(shell_).connect.status; },
        },
        lastStatus_);
    switch_->onChanged = [this] { emit switchChanged(); };
  }
  onSnapshot();
}

// The order matters. The switch goes first because its callbacks use the controller. The
// subscriptions go before the shortcut runner and the onboarding check, which their callbacks
// dereference. The controller goes last, as the shortcut port calls into it.
HomePageModel::~HomePageModel() {
  if (switch_) switch_->dispose();
  switch_.reset();
  subs_.clear();
  trafficWatch_ = {};
  shortcuts_.reset();
  onboarding_.reset();
  controller_.reset();
}

home::ConnectButtonLook HomePageModel::look() const {
  return home::connectButtonLook(snapshotOf(shell_).connect.status, 0, false, hovered_, true);
}

QString HomePageModel::status() const { return q(valueName(snapshotOf(shell_).connect.status)); }
QString HomePageModel::connectLabel() const { return shell_.tr(q(look().labelKey)); }

void HomePageModel::setHovered(bool v) {
  if (v == hovered_) return;
  hovered_ = v;
  emit changed();
}

// The line is a translated text except for the counter kind, where the elapsed time kept by tick
// takes its place. That is why tick emits changed as well as elapsedChanged.
QString HomePageModel::statusLine() const {
  const auto line = home::connectionStatusLine(snapshotOf(shell_).connect.status, controller_->connectBusy(),
                                               shell_.container().read(shell_.vpnSettingsStoreProvider)->state().hasTapStarted);
  return line.kind == home::StatusLine::Kind::counter ? elapsed_ : shell_.tr(q(line.key));
}

bool HomePageModel::statusLineGreen() const {
  return home::connectionStatusLine(snapshotOf(shell_).connect.status, controller_->connectBusy(), false).green;
}

// A snapshot without a mode gives an empty string, which matches neither of the names selectMode
// takes.
QString HomePageModel::modeName() const {
  const auto& m = snapshotOf(shell_).view.mode;
  return m ? q(valueName(*m)) : QString();
}

void HomePageModel::onSnapshot() {
  const auto& s = snapshotOf(shell_);
  // The route line is rebuilt on every snapshot, since the route can change while the status stays
  // the same.
  route_ = home::routeLineOf(s, [this](const std::string& k) { return shell_.localisation().translate(k); });
  if (s.connect.status != lastStatus_) {
    // Stored before the calls below: if one of them leads to another snapshot with the same
    // status, that snapshot is not taken for a second change.
    lastStatus_ = s.connect.status;
    controller_->onConnectionRuntimeChanged(s.connect.status);
    if (switch_) switch_->setConnectStatus(s.connect.status);
    followConnectionStatus(s.connect.status);
  }
  if (s.connect.status == ConnectStatus::connected) {
    // Snapshots also arrive in the middle of a connection. Starting a running timer again would
    // begin its second anew each time, and frequent snapshots could hold the counter still.
    if (!timer_.isActive()) timer_.start();
  } else {
    timer_.stop();
  }
  // Called directly so that the counter is right at once: on a disconnect it falls back to
  // 00:00:00 here, the timer having just been stopped.
  tick();
  emit changed();
  emit trafficChanged();
}

// Every change of the runtime's status asks the core for the connect status again; once it has
// answered, a connection that came up or went down ends the home's busy mark, rebuilds the
// tray menu, syncs the changed rules and grows the home's revision.
void HomePageModel::followConnectionStatus(ConnectStatus status) {
  // The answer may come after the model is gone, so the weak pointer is tested before anything is
  // read through this. The status is the one that caused the refresh, not the one current at the
  // answer; for connecting, nothing is settled and the busy mark stays as it is.
  auto settle = [this, status, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || status == ConnectStatus::connecting) return;
    shell_.container().read(home::homeUiControllerProvider)->setBusy(false);
    refreshTray();
    syncRules();
    bumpRevision();
  };
  auto* vpn = bridges_.vpn();
  // With no VPN domain there is no answer to wait for, so the change is settled at once. Otherwise
  // the command's result is not looked at: a failed refresh settles it too.
  if (!vpn) return settle();
  vpn->refreshVpn(VpnRefresh::connectStatus, false, [settle](const bridges::VpnCommandResult&) { settle(); });
}

void HomePageModel::tick() {
  const auto& s = snapshotOf(shell_);
  // The time is worked out from connectedAt on each tick and not counted up, so a late or missed
  // tick leaves no lasting error. An unchanged text ends the call below without a signal.
  const QString next = s.connect.status == ConnectStatus::connected
                           ? q(home::formatElapsedTime(s.connect.connectedAt, QDateTime::currentMSecsSinceEpoch()))
                           : QStringLiteral("00:00:00");
  if (next == elapsed_) return;
  elapsed_ = next;
  emit elapsedChanged();
  emit changed();  // the status line shows the counter
}

void HomePageModel::celebrate() {
  // A second call while the fireworks run changes nothing; fireworksDone has to come before they
  // can be shown again.
  if (fireworks_) return;
  fireworks_ = true;
  emit fireworksChanged();
}

void HomePageModel::fireworksDone() {
  if (!fireworks_) return;
  fireworks_ = false;
  emit fireworksChanged();
}

void HomePageModel::onTraffic() {
  const auto& t = shell_.container().read(home::liveTrafficCoordinatorProvider)->state();
  // The serial is kept from before the intake to tell a new sample from a repeated state. The
  // texts are refreshed in both cases, but trafficTaken, which carries the slide flag, goes out
  // only when the serial has moved.
  const std::optional<std::int64_t> before = intake_.lastSerial;
  // Reduced motion is the card's to honour: it then draws the chart without the slide.
  const bool slide = intake_.take(t.sequence, t.downRate, false);
  emit trafficChanged();
  if (intake_.lastSerial != before) emit trafficTaken(slide);
}

namespace {
bool connectedNow(AppShell& shell) { return snapshotOf(shell).connect.status == ConnectStatus::connected; }
}  // namespace

// While not connected the rate is passed on as absent, even if the coordinator still holds a
// figure. The unit, the upload text and the session amount follow the same rule, so the card's
// parts agree.
QString HomePageModel::downValue() const {
  const auto& t = shell_.container().read(home::liveTrafficCoordinatorProvider)->state();
  return q(home::formatRate(connectedNow(shell_) ? t.downRate : std::nullopt).value);
}
QString HomePageModel::downUnit() const {
  const auto& t = shell_.container().read(home::liveTrafficCoordinatorProvider)->state();
  return q(home::formatRate(connectedNow(shell_) ? t.downRate : std::nullopt).unit);
}
QString HomePageModel::upText() const {
  const auto& t = shell_.container().read(home::liveTrafficCoordinatorProvider)->state();
  const auto r = home::formatRate(connectedNow(shell_) ? t.upRate : std::nullopt);
  return q(r.value + " " + r.unit);
}
QString HomePageModel::sessionText() const {
  const auto& t = shell_.container().read(home::liveTrafficCoordinatorProvider)->state();
  return q(home::formatSessionAmount(connectedNow(shell_) ? t.total : std::nullopt) + " MB");
}
// Formats figures handed in by the caller in the same way as the live texts, without reading a
// store. With connected false all three count as absent, whatever their values.
QVariantMap HomePageModel::trafficTexts(bool connected, double downMib, double upMib, double sessionMib) const {
  auto opt = [connected](double v) { return connected ? std::optional<double>(v) : std::nullopt; };
  const auto down = home::formatRate(opt(downMib));
  const auto up = home::formatRate(opt(upMib));
  return {{"downValue", q(down.value)},
          {"downUnit", q(down.unit)},
          {"upText", q(up.value + " " + up.unit)},
          {"sessionText", q(home::formatSessionAmount(opt(sessionMib)) + " MB")}};
}
// Empty unless connected, so samples the coordinator still holds are not drawn after a disconnect.
QVariantList HomePageModel::samples() const {
  QVariantList out;
  if (!connectedNow(shell_)) return out;
  for (double v : shell_.container().read(home::liveTrafficCoordinatorProvider)->state().samples) out.append(v);
  return out;
}
QStringList HomePageModel::reservedRates() const {
  QStringList out;
  if (!connectedNow(shell_)) return out;
  for (const auto& s : intake_.reservedTexts()) out.append(q(s));
  return out;
}

void HomePageModel::attachPage() {
  // The count is raised in either case, but the work below is for the first page: going from 0 to
  // 1 runs it, going from 1 to 2 returns here. Each call needs its own detachPage.
  if (pages_++ != 0) return;
  // The returned handle is held for as long as a page is attached; the last detachPage drops it.
  trafficWatch_ = shell_.container().read(home::liveTrafficCoordinatorProvider)->watch();
  // The page's start, the same as the TV home's: the application configuration (its notice
  // among it), the VPN information preload and the foreground refresh, which brings the region
  // lists the page shows.
  bridges_.runTvHomeStartLoads();
  // Then, for a signed-in user, a reload of the invitation information.
  if (signedIn()) emit pageStarted();
  // A home action already waiting counts as arriving now.
  shortcuts_->onPendingChanged();
  onboarding_->schedule(true);
  // After the page's first frame: the analytics queue is flushed, and the home screen's state
  // loses its first mark (every copy clears it).
  QTimer::singleShot(0, this, [this] {
    // The page may have been detached before the event loop came round to this.
    if (pages_ == 0) return;
    shell_.container().read(shell_.analyticsReporterProvider)->scheduleAnalyseEventFlush();
    shell_.container().read(home::homeUiControllerProvider)->clearFirstMark();
  });
}

void HomePageModel::setOverlayCount(int shown) {
  // A negative count is taken as 0. The onboarding check is scheduled when the last overlay goes,
  // as from 2 to 0; from 2 to 1 something still covers the page, and from 0 to 0 nothing has
  // changed.
  const int before = std::exchange(overlays_, std::max(0, shown));
  if (before > 0 && overlays_ == 0) onboarding_->schedule(true);
}

void HomePageModel::setFirstAnimationDone(bool done) {
  if (done == firstAnimationDone_) return;
  firstAnimationDone_ = done;
  // The check is scheduled when the animation ends; setting the flag back to false just records
  // it.
  if (done) onboarding_->schedule(true);
}

void HomePageModel::onboardingClosed() {
  // The callback is taken out before it runs. A second close then finds nothing to call, and a
  // callback that opens the library again can store a new one without losing it.
  if (auto done = std::exchange(onboardingClosed_, {})) done();
}

void HomePageModel::detachPage() {
  // With two pages attached, the first detach leaves the count at 1 and the traffic watch in
  // place; the second drops it. A detach at 0 is ignored, so the count cannot go below zero.
  if (pages_ > 0 && --pages_ == 0) trafficWatch_ = {};
}

void HomePageModel::pressConnect() { controller_->pressConnectButton(); }

void HomePageModel::tapSwitch() {
  if (switch_) switch_->toggle();
}

void HomePageModel::selectMode(const QString& mode) {
  // Two names are known here; any other leaves the mode as it is.
  if (mode == "advance") controller_->switchToSmartMode();
  else if (mode == "global") controller_->switchToGlobalMode();
}

void HomePageModel::openNoticeDetail() {
  // The detail page gets its own copy, so a later configuration can replace or remove the banner
  // while the page is open. The copy is announced before the push, so the page finds it when it
  // opens.
  detail_ = notice_.value_or(Notice{});
  emit noticeChanged();
  shell_.push(QStringLiteral("/notification_detail"));
}

QString HomePageModel::detailHtml() const { return safeMarkdownHtml(QString::fromStdString(detail_.content)); }

namespace {
// The service's Markdown as a document: raw HTML dropped; images would load addresses of the
// service's choosing, so their alt text stays in their place.
void readMarkdown(QTextDocument& doc, const QString& markdown) {
  // Matches an image mark and captures its alt text: "see ![map](a.png) here" becomes "see map
  // here". This has to happen before setMarkdown, which would otherwise put the image into the
  // document.
  static const QRegularExpression image(QStringLiteral(R"(!\[([^\]]*)\]\([^)]*\))"));
  QString text = markdown;
  text.replace(image, QStringLiteral("\\1"));
  doc.setMarkdown(text, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                        QTextDocument::MarkdownNoHTML));
}
}  // namespace

QString HomePageModel::safeMarkdownHtml(const QString& markdown) {
  QTextDocument doc;
  readMarkdown(doc, markdown);
  // Links in the accent green rather than the document's default blue.
  return doc.toHtml().replace(QStringLiteral("color:#0000ff;"), QStringLiteral("color:#16bd8c; font-weight:500;"));
}

// Reduces a Markdown text to one plain line: the marks go with toPlainText, and simplified turns
// line breaks and runs of spaces into single spaces. A heading "Hi" above a paragraph "all good"
// gives "Hi all good".
QString HomePageModel::markdownLine(const QString& markdown) {
  QTextDocument doc;
  readMarkdown(doc, markdown);
  return doc.toPlainText().simplified();
}

// Off is also the answer while no switch exists, which is so early in the constructor and during
// destruction.
QString HomePageModel::switchStatus() const { return q(valueName(switch_ ? switch_->status() : SwitcherStatus::off)); }
bool HomePageModel::fastOffered() const { return snapshotOf(shell_).routing.effective.fast; }
bool HomePageModel::safeOffered() const { return snapshotOf(shell_).routing.effective.safe; }

bool HomePageModel::showRegionLabels() const { return lastRegionLabels_; }
QString HomePageModel::dockSafeLabel() const {
  return q(home::modeDockLabels(snapshotOf(shell_), lastRegionLabels_,
                                [this](const std::string& k) { return shell_.localisation().translate(k); })
               .safe);
}
QString HomePageModel::dockFastLabel() const {
  return q(home::modeDockLabels(snapshotOf(shell_), lastRegionLabels_,
                                [this](const std::string& k) { return shell_.localisation().translate(k); })
               .fast);
}
void HomePageModel::toggleRegionLabels() { shell_.container().read(home::homeUiControllerProvider)->toggleRegionLabels(); }
QVariantMap HomePageModel::dockGeometry(double collapse) const {
  const auto g = home::modeDockGeometry(collapse);
  return {{"switchDiameter", g.switchDiameter}, {"labelBand", g.labelBand},   {"height", g.height},
          {"iconArea", g.iconArea},             {"circle", g.circle},         {"captionGap", g.captionGap},
          {"captionHeight", g.captionHeight},   {"captionOpacity", g.captionOpacity}, {"drop", g.drop}};
}
QVariantMap HomePageModel::dockCentres(bool rightToLeft) const {
  const auto c = home::modeDockCentres(rightToLeft);
  return {{"safe", c.safe}, {"connection", c.connection}, {"fast", c.fast}};
}

// ---- the controller's port ----

bool HomePageModel::signedIn() { return shell_.container().read(shell_.authStoreProvider)->state().signedIn(); }
ConnectStatus HomePageModel::connectStatus() { return snapshotOf(shell_).connect.status; }
std::optional<VpnMode> HomePageModel::vpnMode() { return snapshotOf(shell_).view.mode; }
void HomePageModel::goLocation(const std::string& location) { shell_.go(q(location)); }
void HomePageModel::markTapStarted() {
  auto vpn = shell_.container().read(shell_.vpnSettingsStoreProvider);
  // Written on the first tap alone, so later taps do not set the stored flag again.
  if (!vpn->state().hasTapStarted) vpn->setHasTapStarted(true);
}
void HomePageModel::track(const std::string& event, const OrderedJson& params) {
  shell_.container().read(shell_.analyticsReporterProvider)->trackEvent(event, params);
}

namespace {
// For calls that cannot go on without the VPN domain: the exception tells the caller that nothing
// was started. Disconnecting, reporting a failed attempt and syncing rules test for the domain
// themselves and do not throw when it is absent.
bridges::VpnActions& actionsOf(bridges::AppBridges& b) {
  if (!b.actions()) throw std::runtime_error("vpn domain unavailable");
  return *b.actions();
}
}  // namespace

std::shared_ptr<bridges::ConnectAttempt> HomePageModel::startConnectAttempt(const std::string& abTest,
                                                                            const std::string& clientValue) {
  return actionsOf(bridges_).startConnectAttempt(abTest, clientValue);
}
void HomePageModel::finishConnectAttempt(bridges::ConnectAttempt& a, const bridges::VpnCommandResult& r) {
  actionsOf(bridges_).finishConnectAttempt(a, r);
}
void HomePageModel::failConnectAttempt(bridges::ConnectAttempt& a, const std::string& errorType) {
  if (bridges_.actions()) bridges_.actions()->failConnectAttempt(a, errorType);
}
void HomePageModel::connect(const bridges::TavoVpn::ConnectRequest& r,
                            std::function<void(bridges::VpnCommandResult)> done) {
  actionsOf(bridges_).startVpnWithPermissionRetry(r, std::move(done));
}
void HomePageModel::disconnect(const bridges::TavoVpn::DisconnectRequest& r,
                               std::function<void(std::optional<std::string>)> done) {
  // Without the domain the callback still runs, at once and with no value, so the caller is not
  // left waiting.
  if (!bridges_.actions()) return done(std::nullopt);
  bridges_.actions()->disconnect(r, std::move(done));
}
void HomePageModel::syncRules() {
  if (bridges_.actions()) bridges_.actions()->syncChangedVpnRules();
}
RoutingFeatures HomePageModel::routingFeatures() { return snapshotOf(shell_).routing.effective; }
std::string HomePageModel::laneCode(VpnMode mode) {
  const auto& v = snapshotOf(shell_).view;
  // Advance takes the snapshot's foreign code; every other mode gets the global one.
  return mode == VpnMode::advance ? v.foreignCode : v.globalCode;
}
void HomePageModel::switchMode(const bridges::TavoVpn::SwitchModeRequest& r) {
  actionsOf(bridges_).switchMode(r, [](bool ok) {
    if (!ok) logWarn("[HomePage] mode switch not done");
  });
}
QString HomePageModel::safeSubtitle() const { return q(shell_.localisation().translate(home::kSafeModeSubtitleKey)); }
QString HomePageModel::fastSubtitle() const {
  const auto& s = snapshotOf(shell_);
  const auto& region = shell_.container().read(shell_.appConfigStoreProvider)->state().currentRegion;
  return q(shell_.localisation().translate(home::fastModeSubtitleKey(s.routing.effective.international, region)));
}

QVariantMap HomePageModel::routeChip() const {
  const auto& s = snapshotOf(shell_);
  const home::TranslateFn tr = [this](const std::string& k) { return shell_.localisation().translate(k); };
  const auto chip = home::routeChipOf(s, home::quickStripHeader(s, false, tr), s.connect.status == ConnectStatus::connected, tr);
  return {{"text", q(chip.text)}, {"picture", q(chip.picture)}, {"flagCode", q(chip.flagCode)}};
}

void HomePageModel::requestSelectorScroll() {
  shell_.container().read(home::homeUiControllerProvider)->requestSelectorScroll();
}

void HomePageModel::bumpRevision() { shell_.container().read(home::homeUiControllerProvider)->bumpRevision(); }

// The desktop tray's icon and menu; a failure there is of no concern to the home.
void HomePageModel::trayBreathing(bool on) {
  const auto tray = shell_.container().read(home::homeTrayProvider);
  try {
    if (on && tray->startBreathing) tray->startBreathing();
    if (!on && tray->stopBreathing) tray->stopBreathing();
  } catch (const std::exception& e) {
    logWarn("[HomePage] tray breathing", e.what());
  }
}
void HomePageModel::refreshTray() {
  const auto tray = shell_.container().read(home::homeTrayProvider);
  try {
    if (tray->refreshNow) tray->refreshNow();
  } catch (const std::exception& e) {
    logWarn("[HomePage] tray refresh", e.what());
  }
}
void HomePageModel::notice(const std::string& key, const std::optional<std::string>& message,
                           const std::string& stage) {
  // A message passed in wins. Without one, a stage is added to the translated key, so the stage
  // "start" gives the translation followed by " (start)". With neither, the message stays unset
  // and the notice carries its key alone.
  UiNotice n;
  n.key = key;
  n.message = message;
  if (!message && !stage.empty()) n.message = shell_.localisation().translate(key) + " (" + stage + ")";
  n.category = "error";
  shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(n);
}

// ---- the onboarding check's port ----

AppLibraryOnboardingCheck HomePageModel::OnboardingPort::checkResult() {
  return m_.shell_.container().read(m_.shell_.appLibraryOnboardingCheckProvider)->state();
}
void HomePageModel::OnboardingPort::dropMark() {
  auto& c = m_.shell_.container();
  c.read(m_.shell_.uiPrefsStoreProvider)->removeAppLibraryOnboardingUserId(c.read(m_.shell_.authStoreProvider)->state().userId);
}
bool HomePageModel::OnboardingPort::mobileLayout() { return m_.shell_.layout() == QLatin1String("mobile"); }
std::string HomePageModel::OnboardingPort::routerLocation() { return m_.shell_.location().toStdString(); }
// A page pushed over the home counts as well as an overlay, since the router can then pop.
bool HomePageModel::OnboardingPort::somethingOver() { return m_.overlays_ > 0 || m_.shell_.canPop(); }
QObject* HomePageModel::OnboardingPort::library() {
  // The application library's catalogue lives with its sheet ("appLibrary").
  auto* engine = qobject_cast<QQmlEngine*>(m_.parent());
  return engine ? engine->rootContext()->contextProperty("appLibrary").value<QObject*>() : nullptr;
}
AppCatalogStatus HomePageModel::OnboardingPort::catalogStatus() {
  auto* lib = library();
  // The status is read by property name and compared as text. A missing library or an unknown word
  // ends as idle.
  const QString s = lib ? lib->property("status").toString() : QString();
  if (s == "ready") return AppCatalogStatus::ready;
  if (s == "loading") return AppCatalogStatus::loading;
  if (s == "failed") return AppCatalogStatus::failed;
  return AppCatalogStatus::idle;
}
void HomePageModel::OnboardingPort::loadCatalog() {
  // The method is looked up by its name at run time, so renaming it in the library would break
  // this call without a compile error.
  if (auto* lib = library()) QMetaObject::invokeMethod(lib, "retry");
}
void HomePageModel::OnboardingPort::openLibrary(std::function<void()> closed) {
  // Stored before the signal goes out, because a directly connected handler could close the
  // library again before emit returns.
  m_.onboardingClosed_ = std::move(closed);
  logInfo("[HomePage] application library onboarding shown");
  emit m_.onboardingRequested();
}
// The model is the timer's context, so a call still waiting when the model is destroyed is
// dropped.
void HomePageModel::OnboardingPort::afterFrame(std::function<void()> fn) { QTimer::singleShot(0, &m_, std::move(fn)); }

// ---- the pending home action's port ----

std::optional<std::string> HomePageModel::ShortcutPort::takePending() {
  return home::takePendingHomeShortcut(m_.shell_.container());
}
std::optional<std::string> HomePageModel::ShortcutPort::peekPending() {
  // Reads the waiting action and leaves it in place.
  return m_.shell_.container().read(home::pendingHomeShortcutProvider)->state();
}
void HomePageModel::ShortcutPort::awaitPreload(std::function<void()> done) {
  // The preload the page started is not kept as a pending result here: the lists arrive with
  // the snapshot, which the application lookup reads when the frame ends.
  afterFrame(std::move(done));
}
bool HomePageModel::ShortcutPort::hasApp(const std::string& id) {
  for (const auto& a : snapshotOf(m_.shell_).catalog.apps)
    if (a.name == id) return true;
  return false;
}
void HomePageModel::ShortcutPort::openAppRoutes(const std::string& id) { emit m_.appRoutesRequested(q(id)); }
void HomePageModel::ShortcutPort::disconnectFromHome(std::function<void()> done) {
  m_.controller_->disconnectFromHome(std::move(done));
}
void HomePageModel::ShortcutPort::refreshConnection(std::function<void()> done) {
  auto* vpn = m_.bridges_.vpn();
  if (!vpn) throw std::runtime_error("vpn domain unavailable");
  // Done means that the core has answered, not that a connection is up; the result is ignored.
  vpn->refreshVpn(VpnRefresh::connectStatus, false, [done = std::move(done)](bridges::VpnCommandResult) { done(); });
}
void HomePageModel::ShortcutPort::clickConnect() { m_.controller_->onClickConnect(); }
void HomePageModel::ShortcutPort::switchMode(VpnMode mode, std::function<void()> done) {
  const auto r = home::newSwitchModeRequest(mode);
  // The home and the bridge have separate request types, so the fields are copied one by one. A
  // field added to both needs a line here too, or it keeps the bridge's default.
  bridges::TavoVpn::SwitchModeRequest req;
  req.source = r.source;
  req.mode = r.mode;
  req.apply = r.apply;
  req.fromUser = r.fromUser;
  actionsOf(m_.bridges_).switchMode(req, [done = std::move(done)](bool ok) {
    if (!ok) logWarn("[HomePage] mode switch not done");
    // Called for a refused switch as well, so whoever waits for the action can go on.
    done();
  });
}
void HomePageModel::ShortcutPort::afterFrame(std::function<void()> fn) {
  QTimer::singleShot(0, &m_, std::move(fn));
}

void register_home_page(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  // Owned by the engine: it goes before the bridges and the shell it reads.
  auto* page = new HomePageModel(shell, bridges, &engine);
  engine.rootContext()->setContextProperty("homePage", page);
}

}  // namespace tavo::ui
