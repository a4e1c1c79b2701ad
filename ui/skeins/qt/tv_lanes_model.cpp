/*
 * Feeds the TV home page and the TV region page from the shared VPN snapshot and turns their
 * presses into VPN requests or navigation. Getters compute their values from the snapshot on every
 * read, so one changed signal is enough to refresh both pages. Each page has its own speed test,
 * replaced on every showing and tied to a visit number. Selecting a region passes the model itself
 * to tvLaneSelect, which calls back into the port methods at the end. Late callbacks check a weak
 * copy of alive_ before they use the model.
 */
#include "ui/skeins/qt/tv_lanes_model.hpp"

#include <QDateTime>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <cctype>
#include <set>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/page/body_layout.hpp"
#include "ui/home/page/home_texts.hpp"
#include "ui/home/regions/probes.hpp"
#include "ui/home/regions/qt/region_probes.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/settings/home_frame.hpp"
#include "ui/settings/settings_pages.hpp"
#include "ui/shell/app_config_coordinator.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/text.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/qt/app_library.hpp"
#include "ui/skeins/tv/tv_apps.hpp"

namespace tavo::ui::skeins {

namespace regions = home::regions;
using bridges::TavoVpn;

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
// These words travel in the "lane" query of /node_select and pageShown reads them back, so both
// places must agree. Here the fall-through word is "app", while pageShown takes an unknown word as
// global.
const char* laneWord(TvRegionLane l) { return l == TvRegionLane::global ? "global" : l == TvRegionLane::foreign ? "foreign" : "app"; }
}  // namespace

// The batch the lane speed test runs: its report and the probe options of the signed-in user.
struct TvLanesBatch {
  // Empty until startReport fills it and again once sendReport has taken it; a probe that finds it
  // empty runs with an empty item callback.
  std::shared_ptr<regions::SpeedTestReport> report;
  // Captured when the report starts, so the probes of one batch share the same options.
  regions::ProbeAuthContext auth;
};

TvLanesModel::TvLanesModel(AppShell& shell, bridges::AppBridges& bridges, home::RuntimeScheduler& sched,
                           regions::RegionProbes* probes, QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges), sched_(sched), probes_(probes) {
  // Both tests exist before any page is shown because homeTesting, pageTesting and speedOf
  // dereference them without a null check.
  homeTest_ = makeTest(true);
  pageTest_ = makeTest(false);
  auto& c = shell_.container();
  // A change of the regions or of the features tests what changed; the views rebuild.
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) {
    // The views are told whichever page is up, but only a page on screen collects regions to test.
    emit changed();
    if (homeShown_) homeTest_->collect();
    if (pageShown_) pageTest_->collect();
  }));
  subs_.push_back(c.read(shell_.authStoreProvider)->subscribe([this](const AuthState&) { emit changed(); }));
}

TvLanesModel::~TvLanesModel() {
  // Expiring the weak copies first makes any callback that arrives from here on see the model as
  // gone; the store subscriptions are dropped after that.
  alive_.reset();
  subs_.clear();
}

std::string TvLanesModel::text(const std::string& key) const { return shell_.localisation().translate(key); }
std::string TvLanesModel::text(const std::string& key, const TextParams& params) const {
  return shell_.localisation().translate(key, params);
}

// ---- the lane speed tests ----

std::shared_ptr<TvRegionSpeedTest> TvLanesModel::makeTest(bool home) {
  // The closures hold a weak reference because the test and its pending probes can outlive the
  // model.
  std::weak_ptr<bool> alive = alive_;
  // Shared by three closures: startReport fills it, probeRegion reads it and sendReport empties
  // it. Each test gets its own, so an earlier showing cannot write into a later report.
  auto batch = std::make_shared<TvLanesBatch>();
  // The test belongs to one showing of its page: a batch of an earlier one finds it gone.
  const std::uint64_t visit = home ? homeVisit_ : pageVisit_;
  TvRegionSpeedTest::Port p;
  // Being shown is not enough, the visit must match too. If the home page is hidden and shown
  // again, homeVisit_ goes from 3 to 4, and the test made for visit 3 stays unmounted although
  // homeShown_ is true again.
  p.mounted = [this, alive, home, visit] {
    return !alive.expired() && (home ? homeShown_ && homeVisit_ == visit : pageShown_ && pageVisit_ == visit);
  };
  p.signedIn = [this, alive] { return !alive.expired() && signedIn(); };
  // The home lane follows the shown view and can be empty; the region page has a fixed lane, which
  // counts only while that page is shown.
  p.lane = [this, alive, home]() -> std::optional<TvRegionLane> {
    if (alive.expired()) return std::nullopt;
    if (home) return homeLane();
    if (!pageShown_) return std::nullopt;
    return pageLane_;
  };
  p.regions = [this, alive, home] { return alive.expired() ? std::vector<TvSpeedRegion>{} : testRegions(home); };
  p.limit = home ? kTvQuickRegions : 0;
  // The command's result is ignored: done runs after a failed refresh as well, so the test goes on
  // with the addresses it has. Without a bridge this throws and done is never called.
  p.refreshDirectAddrs = [this](std::function<void()> done) {
    auto* vpn = bridges_.vpn();
    if (!vpn) throw std::runtime_error("the VPN bridge is not running");
    vpn->refreshVpn(VpnRefresh::directAddrs, false, [done](bridges::VpnCommandResult) { done(); });
  };
  p.probeRegion = [this, alive, home, batch](const std::string& code, std::function<void(std::optional<std::int64_t>)> done) {
    if (!probes_) throw std::runtime_error("no region probes");
    // The region is looked up again at probe time, since the snapshot may have changed after the
    // list was made. One that has gone answers at once with no latency.
    const auto lane = home ? homeLane() : std::optional<TvRegionLane>(pageLane_);
    const VpnRegion* r = lane ? findRegion(*lane, home ? std::string() : pageApp_, code) : nullptr;
    if (!r) return done(std::nullopt);
    auto pending = probes_->prober().probeRegionNodes(batch->auth, regions::proxyRegionOf(*r),
                                                      batch->report ? batch->report->collectorFor(r->code)
                                                                    : regions::ItemCallback{});
    pending->then([done](const regions::Latency& l) { done(l); });
  };
  // With no probes the report stays empty, and sendReport then posts nothing.
  p.startReport = [this, batch] {
    if (!probes_) return;
    const auto in = probes_->inputs("list");
    batch->auth = in.auth;
    // The TV test measures no access link.
    batch->report = regions::buildSpeedTestReport("list", in.vpnConnected, in.networkType);
  };
  p.sendReport = [batch] {
    // The exchange takes the report out before sending, so a second call finds nothing and the
    // same batch is not posted twice.
    if (auto r = std::exchange(batch->report, nullptr)) regions::sendSpeedTestReport(r, regions::apiReportPoster());
  };
  p.changed = [this, alive] {
    if (!alive.expired()) emit changed();
  };
  return TvRegionSpeedTest::create(std::move(p));
}

std::vector<TvSpeedRegion> TvLanesModel::testRegions(bool home) const {
  std::vector<TvSpeedRegion> out;
  if (home) {
    // Without a lane for the current view the list stays empty and the home page has nothing to
    // test.
    if (const auto lane = homeLane())
      for (const auto& r : quickRegionsOf(*lane)) out.push_back(tvSpeedRegionOf(r));
    return out;
  }
  // Uses the entries before filtering, so a search or the favourites filter does not change what
  // is tested. Entries that are not regions, and regions the catalogue does not hold, are skipped.
  for (const auto& e : pageEntries()) {
    if (!e.isRegion()) continue;
    if (const VpnRegion* r = findRegion(pageLane_, pageApp_, e.code)) out.push_back(tvSpeedRegionOf(*r));
  }
  return out;
}

// The pointer leads into the snapshot's catalogue: use it at once and do not keep it across a
// store change. Codes are compared without regard to ASCII case.
const VpnRegion* TvLanesModel::findRegion(TvRegionLane lane, const std::string& app, const std::string& code) const {
  const auto& s = snapshotOf(shell_);
  const std::vector<VpnRegion>* list = nullptr;
  if (lane == TvRegionLane::app) {
    // An unknown application leaves the list null and the result is nullptr. The loop has no
    // break, so if two applications shared a name the last one would be used.
    for (const auto& a : s.catalog.apps)
      if (a.name == app) list = &a.regions;
  } else {
    list = lane == TvRegionLane::global ? &s.catalog.globalRegions : &s.catalog.foreignRegions;
  }
  if (!list) return nullptr;
  for (const auto& r : *list)
    if (lowerAscii(r.code) == lowerAscii(code)) return &r;
  return nullptr;
}

QVariantMap TvLanesModel::speedOf(const std::shared_ptr<TvRegionSpeedTest>& test, TvRegionLane lane,
                                  const std::string& code) const {
  // A region with no result yet gives an empty status and an invalid latency. The latency is
  // passed as a double, the number type of QML's JavaScript.
  const auto r = test->result(lane, code);
  return {{"status", r ? q(std::string(valueName(r->status))) : QString()},
          {"latencyMs", r && r->latencyMs ? QVariant(static_cast<double>(*r->latencyMs)) : QVariant()}};
}

// ---- TV home ----

TvModeView TvLanesModel::shownView() const {
  // A chosen view goes through the same resolution as the route's word, so it still depends on the
  // current mode and on which views are offered.
  const auto& s = snapshotOf(shell_);
  // The view chosen in the top bar stands for the route's.
  return settings::homeViewFromQuery(chosen_ ? std::string(valueName(*chosen_)) : routeView_,
                                     s.view.mode == VpnMode::global, s.routing.effective.safe,
                                     s.routing.effective.fast);
}

std::optional<TvRegionLane> TvLanesModel::homeLane() const {
  return settings::laneForHomeView(homeShown_, shownView(), snapshotOf(shell_).routing.effective.international);
}

std::vector<VpnRegion> TvLanesModel::quickRegionsOf(TvRegionLane lane) const {
  const auto& s = snapshotOf(shell_);
  return settings::quickConnectRegions(s.view, s.catalog, lane == TvRegionLane::global);
}

QString TvLanesModel::view() const { return q(std::string(valueName(shownView()))); }
bool TvLanesModel::safeOffered() const { return snapshotOf(shell_).routing.effective.safe; }
bool TvLanesModel::fastOffered() const { return snapshotOf(shell_).routing.effective.fast; }
bool TvLanesModel::international() const { return snapshotOf(shell_).routing.effective.international; }
bool TvLanesModel::appsOn() const { return snapshotOf(shell_).routing.effective.apps; }
bool TvLanesModel::homeTesting() const { return homeTest_->testing(); }

QString TvLanesModel::fastDescriptionKey() const {
  const auto& region = shell_.container().read(shell_.appConfigStoreProvider)->state().currentRegion;
  return QString::fromStdString(home::fastModeSubtitleKey(international(), region));
}

QString TvLanesModel::status() const {
  // Any status besides these two reads as "disconnected", so the view has just three words to
  // handle.
  switch (snapshotOf(shell_).connect.status) {
    case ConnectStatus::connected: return QStringLiteral("connected");
    case ConnectStatus::connecting: return QStringLiteral("connecting");
    default: return QStringLiteral("disconnected");
  }
}

// Answers in the words of the views, not of the modes: global becomes "safe" and another mode
// "fast". It is empty when not connected or when the mode is unknown.
QString TvLanesModel::activeMode() const {
  const auto& s = snapshotOf(shell_);
  if (s.connect.status != ConnectStatus::connected || !s.view.mode) return {};
  return *s.view.mode == VpnMode::global ? QStringLiteral("safe") : QStringLiteral("fast");
}

// Measured against the clock at the moment of the call; no timer here raises changed, so the text
// is as fresh as its last read.
QString TvLanesModel::elapsedText() const {
  return QString::fromStdString(
      home::formatElapsedTime(snapshotOf(shell_).connect.connectedAt, QDateTime::currentMSecsSinceEpoch()));
}

// Finds the name in steps: a fixed code gives "direct" or the stored region name; an automatic
// code is traced to a region only while connected; whatever is still empty ends as the "auto"
// text.
std::string TvLanesModel::regionLabel() const {
  const auto& s = snapshotOf(shell_);
  const TvModeView v = shownView();
  const bool global = v == TvModeView::safe;
  const std::string code = global ? s.view.globalCode : s.view.foreignCode;
  std::string label;
  if (!tvIsAutoCode(code)) {
    label = normaliseCode(code) == "direct" ? text("direct") : (global ? s.view.globalName : s.view.foreignName);
  } else if (s.connect.status == ConnectStatus::connected) {
    // The node in use names its region: its code, or the code followed by "-" or "_".
    const std::string node = lowerAscii(global ? s.view.globalAutoCode : s.view.foreignAutoCode);
    for (const auto& r : global ? s.catalog.globalRegions : s.catalog.foreignRegions) {
      const std::string c = lowerAscii(r.code);
      // With region "us", the nodes "us", "us-1" and "us_2" match but "usa" does not: a bare
      // prefix test would mix up regions whose codes begin alike.
      bool match = !node.empty() && (node == c || (node.rfind(c, 0) == 0 && node.size() > c.size() &&
                                                   (node[c.size()] == '-' || node[c.size()] == '_')));
      // A node may also be listed by name under the region's ingress entries, which finds it when
      // its name does not begin with the region code.
      for (const auto& n : r.ingress)
        if (!node.empty() && lowerAscii(n.name) == node) match = true;
      if (match) {
        label = r.name.empty() ? r.code : r.name;
        break;
      }
    }
    // No region matched, so the label recorded for the automatic node is used; it may be missing,
    // which leads to "auto" below.
    if (label.empty()) {
      const auto& a = s.autoNode;
      label = (global ? a.globalAuto : a.foreignAuto).value_or(std::string());
    }
  }
  return label.empty() ? text("auto") : label;
}

QVariantMap TvLanesModel::card() const {
  const auto& s = snapshotOf(shell_);
  const TvModeView v = shownView();
  const bool safe = v == TvModeView::safe;
  const bool intl = s.routing.effective.international;
  const auto st = s.connect.status;
  // An unknown mode equals neither view, so a connected VPN without a mode counts as other and the
  // card offers a switch, not a disconnect.
  const bool matching = st == ConnectStatus::connected && s.view.mode == tvModeOfView(v);
  const bool other = st == ConnectStatus::connected && !matching;
  const std::string region = regionLabel();
  const std::string code = safe ? s.view.globalCode : s.view.foreignCode;
  std::string flag;
  // A fixed code serves as the flag directly. An automatic one has a flag only while connected,
  // when the node in use can hint at it.
  if (!tvIsAutoCode(code)) flag = lowerAscii(code);
  else if (st == ConnectStatus::connected) {
    const std::string node = safe ? s.view.globalAutoCode : s.view.foreignAutoCode;
    // Two letters must stand alone or be followed by a digit, "_" or "-". "US01" and "us-1" give
    // "us", while "auto" gives no flag because its third character is "t".
    if (node.size() >= 2 && std::isalpha(static_cast<unsigned char>(node[0])) &&
        std::isalpha(static_cast<unsigned char>(node[1])) &&
        (node.size() == 2 || std::isdigit(static_cast<unsigned char>(node[2])) || node[2] == '_' || node[2] == '-'))
      flag = lowerAscii(node.substr(0, 2));
  }
  std::string headlineOff;
  // The fast view without international routing has no region to name, so its headline counts the
  // applications instead.
  if (!safe && !intl) headlineOff = text("tv_my_apps_count", {{"count", std::to_string(s.catalog.apps.size())}});
  else headlineOff = text(safe ? "home_quick_all_route" : "home_quick_foreign_route", {{"region", region}});
  QVariantMap m;
  std::string title, tone, headline, subtitle, tail, primary, kind;
  double glow = 0;
  // Set before the branches, which fill the button only when it is still empty. A running command
  // therefore keeps the muted connecting label whatever the status is.
  if (busy_ || st == ConnectStatus::connecting) {
    primary = text("vpn_connecting");
    kind = "primaryMuted";
  }
  if (st == ConnectStatus::connecting) {
    title = text("vpn_connecting"), tone = "grey";
    headline = safe ? region : text("tv_local_direct");
    subtitle = text("home_traffic_connecting");
  } else if (other) {
    title = text(safe ? "tv_mode_using_fast" : "tv_mode_using_safe"), tone = "white";
    headline = headlineOff;
    subtitle = safe ? text("tv_switch_safe_hint", {{"region", region}}) : text("tv_switch_fast_hint");
    if (primary.empty()) primary = text(safe ? "tv_switch_to_safe" : "tv_switch_to_fast"), kind = "primary";
    glow = 0.38;
  } else if (matching) {
    title = text(safe ? "global_connected" : "fast_accel_on"), tone = "green";
    headline = safe ? text("global_connected_tip", {{"country", region}}) : text("smart_connected_tip");
    // With a known connect time the subtitle stays empty and the details go to the tail, which
    // begins with a separator so that it can follow the elapsed time. Without one, the fast view
    // puts its text in the subtitle.
    if (!s.connect.connectedAt) {
      if (!safe) subtitle = text("tv_local_direct");
    } else if (!safe) {
      tail = "  \u00b7  " + text("tv_local_direct");
      if (intl) tail += " \u00b7 " + text("tv_foreign_via", {{"region", region}});
    }
    if (primary.empty()) primary = text("disconnect"), kind = "primaryMuted";
    glow = 0.61;
  } else {
    title = text(safe ? "global_disconnected" : "fast_accel_off"), tone = "grey";
    headline = headlineOff;
    if (!safe) subtitle = text("tv_local_direct");
    if (primary.empty()) primary = text("connect"), kind = "primary";
  }
  std::string second;
  if (safe) second = text("app_library_change_location");
  else if (intl) second = text("tv_international_location");
  m["title"] = q(title);
  m["titleTone"] = q(tone);
  m["headline"] = q(headline);
  m["subtitle"] = q(subtitle);
  m["subtitleTail"] = q(tail);
  // True just when this view's mode is the connected one and its start time is known, the same
  // condition under which the tail is built.
  m["elapsed"] = matching && s.connect.connectedAt.has_value();
  m["flagCode"] = q(tvIsAutoCode(flag) ? std::string() : flag);
  m["showFlag"] = safe;
  m["primaryLabel"] = q(primary);
  m["primaryKind"] = q(kind);
  m["secondLabel"] = q(second);
  m["glow"] = glow;
  return m;
}

QString TvLanesModel::hintText() const { return hintKey_.empty() ? QString() : q(text(hintKey_)); }

bool TvLanesModel::autoSelected() const {
  const auto lane = tvLaneOfView(shownView());
  return tvIsAutoCode(tvLaneCode(snapshotOf(shell_), lane));
}

QVariantList TvLanesModel::quickRegions() const {
  QVariantList out;
  const auto lane = tvLaneOfView(shownView());
  const auto& s = snapshotOf(shell_);
  const std::string current = lowerAscii(tvLaneCode(s, lane));
  for (const auto& r : quickRegionsOf(lane)) {
    // Starts from the speed fields and adds the rest. It reads the home test whose results are
    // keyed by lane and code, so the same region can show different results in two views.
    QVariantMap m = speedOf(homeTest_, lane, r.code);
    m["code"] = q(r.code);
    m["title"] = q(r.name.empty() ? r.code : r.name);
    m["selected"] = lowerAscii(r.code) == current;
    out << m;
  }
  return out;
}

QVariantList TvLanesModel::quickApps() const {
  const auto& s = snapshotOf(shell_);
  QVariantList out;
  std::size_t n = 0;
  // The quick positions in their order, positions outside the list and repeats left out.
  const auto order = tvAppsOrder(s.catalog.apps.size(), s.catalog.quickAppIndexes);
  // The order can also hold positions that are not quick ones, so the set filters them. With four
  // applications and quick positions 2 and 0, the positions 1 and 3 are skipped.
  std::set<std::uint32_t> quick(s.catalog.quickAppIndexes.begin(), s.catalog.quickAppIndexes.end());
  for (auto at : order) {
    if (n >= kTvQuickApps || !quick.count(static_cast<std::uint32_t>(at))) continue;
    const auto& a = s.catalog.apps[at];
    out << QVariantMap{{"name", q(a.name)}, {"iconUrl", q(a.display)}};
    ++n;
  }
  return out;
}

void TvLanesModel::homeShown(const QString& routeView) {
  homeShown_ = true;
  // Each showing of the page starts with no results and nothing tested.
  ++homeVisit_;
  // Must come after the visit number is raised, because makeTest captures it; made earlier, the
  // new test would count as unmounted from the start.
  homeTest_ = makeTest(true);
  routeView_ = routeView.toStdString();
  // Drops the choice of the last showing so that the route's view applies again.
  chosen_.reset();
  hintRow_.clear(), hintKey_.clear();
  emit changed();
  // The page's start loads: the configuration, the VPN information and the foreground refresh.
  bridges_.runTvHomeStartLoads();
  std::weak_ptr<bool> alive = alive_;
  // Collecting waits for the frame to finish. The page may be hidden by then, hence the second
  // check.
  sched_.afterFrame([this, alive] {
    if (!alive.expired() && homeShown_) homeTest_->collect();
  });
}

void TvLanesModel::homeHidden() {
  // The test is not cancelled here: its mounted check answers false from now on.
  homeShown_ = false;
  emit changed();
}

void TvLanesModel::chooseView(const QString& qview) {
  // Any word other than "fast" means safe. Choosing the view already shown returns before chosen_
  // is set, so the page keeps following the route and the mode.
  const TvModeView next = qview == "fast" ? TvModeView::fast : TvModeView::safe;
  if (next == shownView()) return;
  chosen_ = next;
  hintRow_.clear(), hintKey_.clear();
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  sched_.afterFrame([this, alive] {
    if (!alive.expired() && homeShown_) homeTest_->collect();
  });
}

void TvLanesModel::setBusy(bool v) {
  // An unchanged value raises no signal, which spares the views a rebuild.
  if (busy_ == v) return;
  busy_ = v;
  emit changed();
}

void TvLanesModel::pressPrimary() {
  const auto& s = snapshotOf(shell_);
  const TvModeView v = shownView();
  auto* actions = bridges_.actions();
  // The decision rests on sign-in, the running command, the status, and the current mode against
  // the shown view; the cases below only carry it out.
  switch (tvConnectStep(signedIn(), busy_, s.connect.status, s.view.mode, v)) {
    case TvConnectStep::ignore: return;
    case TvConnectStep::login: return goLogin();
    case TvConnectStep::disconnect: {
      if (!actions) return;
      TavoVpn::DisconnectRequest r;
      r.source = VpnCommandSource::tv;
      r.reason = VpnStopReason::tv;
      r.interrupt = true;
      r.stopMode = VpnNetworkLockPolicy::fire;
      r.statusAfter = VpnStatusWriteback::disconnected;
      r.force = false;
      // This path leaves busy_ alone, and a failure goes to the log without a notice.
      actions->disconnect(r, [](std::optional<std::string> error) {
        if (error) logWarn("[Home] TV disconnect failed: " + *error);
      });
      return;
    }
    // Both continue below, where comparing the modes decides whether a switch has to come first.
    case TvConnectStep::switchMode:
    case TvConnectStep::connect: break;
  }
  if (!actions) return;
  // Read before the switch, as the status can change while it runs. Off in fast mode, a press on
  // the safe view switches and then connects; already connected in fast mode, it only switches.
  const bool connectAfter = s.connect.status != ConnectStatus::connected;
  const VpnMode mode = tvModeOfView(v);
  std::weak_ptr<bool> alive = alive_;
  // Set before any request goes out: an answer that came at once would clear it, and setting it
  // afterwards would leave the page busy.
  setBusy(true);
  auto finish = [this, alive] {
    if (!alive.expired()) setBusy(false);
  };
  auto connectNow = [this, alive, actions, finish] {
    TavoVpn::ConnectRequest r;
    r.source = VpnCommandSource::tv;
    // The flags go by position. The first is worked out when the connect starts, so a page hidden
    // during the mode switch counts as not shown.
    r.flags = {!alive.expired() && homeShown_, false, true, true, false, false};
    r.timing = VpnConnectTimePolicy::now;
    // Some failures show no notice, as shouldShowConnectFailure decides, but busy is cleared for
    // every result.
    actions->startVpnWithPermissionRetry(r, [this, alive, finish](bridges::VpnCommandResult res) {
      if (!alive.expired() && bridges::VpnActions::shouldShowConnectFailure(res)) {
        UiNotice n;
        n.key = "notice_connection_failed_message";
        n.category = "error";
        shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(n);
      }
      finish();
    });
  };
  // An unknown mode differs from both, so it takes the switch below before connecting.
  if (s.view.mode == mode) return connectNow();
  TavoVpn::SwitchModeRequest r;
  r.source = VpnCommandSource::tv;
  r.mode = mode;
  r.apply = true;
  r.fromUser = true;
  actions->switchMode(r, [alive, connectAfter, connectNow, finish](bool ok) {
    // If the model went away during the switch, no connect follows. A failed switch only clears
    // busy.
    if (alive.expired()) return;
    if (!ok || !connectAfter) return finish();
    connectNow();
  });
}

void TvLanesModel::openLaneSelect() {
  if (busy_) return;
  shell_.push(QStringLiteral("/node_select?lane=") + laneWord(tvLaneOfView(shownView())));
}

void TvLanesModel::pressQuick(const QString& qcode, const QString& qlabel) {
  if (busy_) return;
  const std::string code = qcode.toStdString();
  const auto lane = tvLaneOfView(shownView());
  // The automatic entry is compared by kind, a region by its code without regard to case.
  const bool isCurrent = tvIsAutoCode(code) ? autoSelected()
                                            : lowerAscii(tvLaneCode(snapshotOf(shell_), lane)) == lowerAscii(code);
  // Pressing the current choice does not select it again: the automatic entry does nothing and a
  // region opens its details.
  if (isCurrent) {
    if (tvIsAutoCode(code)) return;
    return openDetail(lane, code);
  }
  std::weak_ptr<bool> alive = alive_;
  tvLaneSelect(*this, code, lane, qlabel.toStdString(), {},
               [this, alive, code](std::optional<RegionSelectResult> r) {
                 // An empty result or a failed one leaves the hint as it was, and so does a page
                 // hidden in the meantime.
                 if (alive.expired() || r != RegionSelectResult::selected || !homeShown_) return;
                 if (const auto hint = tvHintAfterSelect(code)) hintRow_ = "rowRegions", hintKey_ = *hint;
                 else hintRow_.clear(), hintKey_.clear();
                 emit changed();
               });
}

void TvLanesModel::holdQuick(const QString& code) {
  if (busy_) return;
  openDetail(tvLaneOfView(shownView()), code.toStdString());
}

void TvLanesModel::openDetail(TvRegionLane lane, const std::string& code) {
  // Sign-in is checked before the lane, so a signed-out user is sent to sign in even for the app
  // lane, which has no details here.
  if (!signedIn()) return goLogin();
  if (lane == TvRegionLane::app) return;
  emit detailRequested(q(code), q(laneWord(lane)));
}

void TvLanesModel::setRowHint(const QString& row, const QString& key) {
  if (key.isEmpty()) {
    // A row may clear only its own hint. If focus moves from row A to row B and A's empty key
    // arrives after B's hint, B's hint stays.
    if (hintRow_ == row.toStdString()) hintRow_.clear(), hintKey_.clear();
  } else {
    hintRow_ = row.toStdString(), hintKey_ = key.toStdString();
  }
  emit changed();
}

void TvLanesModel::clearRowHint(const QString& row) {
  // Same ownership rule as setRowHint, but here changed is raised only when a hint was really
  // cleared.
  if (hintRow_ != row.toStdString()) return;
  hintRow_.clear(), hintKey_.clear();
  emit changed();
}

void TvLanesModel::openSettings() { shell_.go(QStringLiteral("/setting")); }

void TvLanesModel::openAllApps() {
  if (busy_) return;
  if (!signedIn()) return goLogin();
  shell_.push(QStringLiteral("/tv_apps"));
}

// More than a question: a signed-out user is sent to sign in before false is returned.
bool TvLanesModel::mayOpenApp() {
  if (busy_) return false;
  if (!signedIn()) {
    goLogin();
    return false;
  }
  return true;
}

// ---- TV region page ----

std::vector<RegionListTile> TvLanesModel::pageEntries() const {
  // Built anew on each call, so cards, tests and presses all work on the current catalogue and not
  // on a stored list.
  const regions::Translate t = [this](const std::string& k) { return text(k); };
  return tvRegionPageEntries(snapshotOf(shell_), pageLane_, pageApp_, t);
}

QString TvLanesModel::pageFilter() const {
  switch (filter_) {
    case TvLocationFilter::search: return QStringLiteral("search");
    case TvLocationFilter::favorites: return QStringLiteral("favorites");
    case TvLocationFilter::all: break;
  }
  return QStringLiteral("all");
}

bool TvLanesModel::pageTesting() const { return pageTest_->testing(); }

void TvLanesModel::setPageQuery(const QString& text) {
  const std::string next = text.toStdString();
  if (next == pageQuery_) return;
  pageQuery_ = next;
  emit changed();
}

QVariantList TvLanesModel::pageCards() const {
  const auto current = tvLaneCode(snapshotOf(shell_), pageLane_, pageApp_);
  QVariantList out;
  for (const auto& e : tvFilterEntries(pageEntries(), filter_, pageQuery_)) {
    const bool selected = tvCardSelected(e, current);
    // Entries that are not regions carry an empty status and no latencyMs key at all.
    QVariantMap m = e.isRegion() ? speedOf(pageTest_, pageLane_, e.code) : QVariantMap{{"status", QString()}};
    const std::string hint = tvCardHintKey(e, pageLane_, selected);
    m["code"] = q(e.code);
    m["kind"] = e.kind == regions::EntryKind::autoEntry ? QStringLiteral("auto")
                : e.kind == regions::EntryKind::direct  ? QStringLiteral("direct")
                                                        : QStringLiteral("region");
    m["title"] = e.kind == regions::EntryKind::autoEntry ? q(text("home_quick_connect_location"))
                                                         : q(e.transName.empty() ? e.name : e.transName);
    m["favorite"] = e.isRegion() && e.isFavorite;
    m["selected"] = selected;
    m["hint"] = hint.empty() ? QString() : q(text(hint));
    out << m;
  }
  return out;
}

QString TvLanesModel::pageEmptyText() const {
  // A search of blanks only counts as empty: "  " gives the general text, while " us " names the
  // keyword "us".
  const std::string t = trimmedText(pageQuery_);
  if (filter_ == TvLocationFilter::search && !t.empty()) return q(text("no_search_results", {{"keyword", t}}));
  return q(text("home_region_no_nodes"));
}

void TvLanesModel::pageShown() {
  const std::string lane = shell_.queryParam(QStringLiteral("lane")).toStdString();
  // A missing or unknown lane falls back to global.
  pageLane_ = lane == "foreign" ? TvRegionLane::foreign : lane == "app" ? TvRegionLane::app : TvRegionLane::global;
  pageApp_ = shell_.queryParam(QStringLiteral("app")).toStdString();
  filter_ = TvLocationFilter::all;
  pageQuery_.clear();
  pageShown_ = true;
  // Without this reset the page would ignore every pick after it had once been left through
  // leavePage.
  leaving_ = false;
  // Raised before makeTest captures it, as in homeShown.
  ++pageVisit_;
  pageTest_ = makeTest(false);
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  sched_.afterFrame([this, alive] {
    if (!alive.expired() && pageShown_) pageTest_->collect();
  });
}

void TvLanesModel::pageHidden() {
  pageShown_ = false;
  emit changed();
}

void TvLanesModel::setPageFilter(const QString& f) {
  const TvLocationFilter next = f == "search" ? TvLocationFilter::search
                                : f == "favorites" ? TvLocationFilter::favorites
                                                   : TvLocationFilter::all;
  if (next == filter_) return;
  // Checks the old filter, so it must run before the assignment below. Leaving the search drops
  // its text, and coming back starts with an empty one.
  if (filter_ == TvLocationFilter::search) pageQuery_.clear();
  filter_ = next;
  emit changed();
}

void TvLanesModel::pickCard(const QString& qcode) {
  if (leaving_) return;
  if (!signedIn()) return goLogin();
  const std::string code = qcode.toStdString();
  // Holds a copy because pageEntries returns a temporary list that is gone after the loop; a
  // pointer into it would dangle.
  std::optional<RegionListTile> entry;
  for (const auto& e : pageEntries())
    if (e.code == code) entry = e;
  if (!entry) return;
  const bool selected = tvCardSelected(*entry, tvLaneCode(snapshotOf(shell_), pageLane_, pageApp_));
  // A selected region opens its details instead of being selected again. In the app lane, which
  // has none, the pick goes on to the selection.
  if (entry->isRegion() && pageLane_ != TvRegionLane::app && selected) return openDetail(pageLane_, entry->code);
  const std::string label = entry->kind == regions::EntryKind::autoEntry ? text("home_quick_connect_location")
                                                                         : (entry->transName.empty() ? entry->name : entry->transName);
  std::weak_ptr<bool> alive = alive_;
  // Only a successful selection leaves the page; after a failure or no result the user stays and
  // can pick again.
  tvLaneSelect(*this, entry->code, pageLane_, label, pageApp_, [this, alive](std::optional<RegionSelectResult> r) {
    if (!alive.expired() && r == RegionSelectResult::selected) leavePage();
  });
}

void TvLanesModel::holdCard(const QString& qcode) {
  // Holding works for regions of the global and foreign lanes; the automatic and direct entries
  // fall through the loop without effect.
  if (leaving_ || pageLane_ == TvRegionLane::app) return;
  if (!signedIn()) return goLogin();
  const std::string code = qcode.toStdString();
  for (const auto& e : pageEntries())
    if (e.code == code && e.isRegion()) return openDetail(pageLane_, code);
}

void TvLanesModel::detailClosed(bool result) {
  // Details opened from the home page close without navigation, since pageShown_ is false there.
  if (result && pageShown_) leavePage();
}

void TvLanesModel::leavePage() {
  // Two outcomes can arrive for one showing; the flag keeps the second from popping another page.
  if (leaving_ || !pageShown_) return;
  leaving_ = true;
  // When there is no page to pop back to, the home page is opened instead.
  if (!shell_.pop()) shell_.go(QStringLiteral("/home"));
}

// ---- TvLaneSelectPort ----

bool TvLanesModel::signedIn() { return shellSignedIn(shell_); }
void TvLanesModel::goLogin() { shellGoLogin(shell_); }
const VpnSnapshot& TvLanesModel::snapshot() { return snapshotOf(shell_); }

void TvLanesModel::connect(TvRegionLane lane, const std::string& code, const std::string& label,
                           const std::string& app, std::function<void(RegionSelectResult)> done) {
  auto* actions = bridges_.actions();
  // Answers at once, so the selection flow is not left waiting for a result.
  if (!actions) return done(RegionSelectResult::failed);
  // Nothing answers a model that is gone.
  std::weak_ptr<bool> alive = alive_;
  // The capture moves the old callback in before the name is assigned again, so the inner done is
  // the caller's and not this lambda itself.
  done = [alive, done = std::move(done)](RegionSelectResult r) {
    if (!alive.expired()) done(r);
  };
  switch (lane) {
    case TvRegionLane::global: return actions->connectGlobal(code, label, std::move(done), VpnCommandSource::tv);
    case TvRegionLane::foreign: return actions->connectForeign(code, label, std::move(done), VpnCommandSource::tv);
    case TvRegionLane::app: return actions->connectApp(app, code, label, std::move(done), VpnCommandSource::tv);
  }
}

void TvLanesModel::showSelectFailed() {
  UiNotice n;
  n.key = "notice_select_node_failed";
  n.category = "error";
  shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(n);
}

void register_tv_lanes(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  auto deps = shell.container().read(home::runtimeDepsProvider);
  // Found by its context property, so "regionProbes" has to be registered before this runs. A null
  // result is accepted: no report is started and a probe request throws.
  auto* probes =
      qobject_cast<regions::RegionProbes*>(engine.rootContext()->contextProperty("regionProbes").value<QObject*>());
  // setContextProperty takes no ownership; the engine as parent deletes the model. The scheduler
  // is held by reference and has to outlive it.
  engine.rootContext()->setContextProperty("tvLanes", new TvLanesModel(shell, bridges, *deps->scheduler, probes, &engine));
}

}  // namespace tavo::ui::skeins
