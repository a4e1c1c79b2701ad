/*
 * Backs the sheet that shows one region's nodes with their measured latency and, when opened in a
 * lane, the TV panel's node choice. Opening copies the region out of the VPN snapshot and builds a
 * check over its nodes; the check measures by calling back into this object through the
 * NodeCheckPort overrides. A non-null check_ is what "open" means here, and panel_ exists only in
 * the TV form. Snapshot changes and the check's progress both end in sheetChanged, after which the
 * getters work out their answers afresh from the check, the panel and the snapshot.
 */
#include "ui/home/regions/qt/node_sheet.hpp"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <algorithm>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/bridges/region_panel.hpp"
#include "ui/home/regions/qt/region_probes.hpp"
#include "ui/home/regions/selector.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/text.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home::regions {

namespace {
// The reference points into the store's own state, so the methods here fetch it anew in each call
// instead of keeping it.
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
}  // namespace

// The port's predicate counts the sheet as present while a check exists and the TV panel, if there
// is one, is not already closing. `probes` may be null: the sheet still opens and lists its nodes,
// but startReport() then throws.
RegionNodeSheetModel::RegionNodeSheetModel(AppShell& shell, bridges::AppBridges& bridges, RuntimeScheduler& sched,
                                           RegionProbes* probes, QObject* parent)
    : QObject(parent),
      shell_(shell),
      bridges_(bridges),
      sched_(sched),
      probes_(probes),
      port_(shell, bridges, [this] { return check_ != nullptr && !(panel_ && panel_->closing()); }) {
  // The panel reads its region, marks and favourite afresh on every change of the VPN state.
  subs_.push_back(shell_.container().read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) {
    if (!check_) return;
    // The panel hears the stored mark before the signal goes out, because favorite() answers from
    // the panel while there is one.
    if (panel_)
      if (const VpnRegion* r = currentRegion()) panel_->storedFavorite(r->isFavorite);
    emit sheetChanged();
  }));
}

// The flag falls before anything is torn down. alive_ itself is still held during this body, so a
// weak pointer to it would still lock; callbacks therefore test the value as well as the lock. The
// subscriptions go next, so that no store change reaches a half-dismantled sheet.
RegionNodeSheetModel::~RegionNodeSheetModel() {
  *alive_ = false;
  subs_.clear();
  panel_.reset();
  check_.reset();
}

// Null while the sheet is closed. Codes are compared without regard to case, so a sheet opened for
// "jp" finds "JP". The result points into the snapshot or at opened_, and is meant for use at
// once.
const VpnRegion* RegionNodeSheetModel::currentRegion() const {
  if (!check_) return nullptr;
  const auto& s = snapshotOf(shell_);
  const auto& regions = lane_ == Lane::global ? s.catalog.globalRegions : s.catalog.foreignRegions;
  for (const auto& r : regions)
    if (lowerAscii(r.code) == lowerAscii(opened_.code)) return &r;
  return &opened_;
}

// Worked out anew on each call from the connection status, the check's nodes and the pinned node;
// without an actions bridge no node counts as pinned. A closed sheet yields an empty choice, which
// marks nothing.
RegionNodeSheetModel::Choice RegionNodeSheetModel::choice() const {
  Choice c;
  if (!check_) return c;
  const auto& s = snapshotOf(shell_);
  auto* actions = bridges_.actions();
  const std::optional<std::string> pinned = actions ? actions->selectedNodeName(opened_.code, lane_) : std::nullopt;
  const auto m = bridges::markNodes(s.connect.status, opened_.code, check_->nodes(), lane_, s, {}, pinned);
  c.autoMarked = m.autoHighlighted;
  c.marked = m.marked;
  c.inUse = m.inUse;
  return c;
}

QString RegionNodeSheetModel::accessText() const {
  if (!check_ || !check_->accessLatency()) return {};
  return QString::number(*check_->accessLatency()) + " ms";
}

std::vector<std::string> RegionNodeSheetModel::orderedNodes() const {
  if (!check_) return {};
  std::map<std::string, bridges::PanelNodeProbe> probes;
  // A node counts as measured only with a success that carries a figure. Loading, failed and
  // untested nodes reach orderNodes without a probe entry.
  for (const auto& [node, r] : check_->nodeResults())
    if (r.status == ProxyRegionSpeedStatus::success && r.latencyMs) probes[node] = {true, *r.latencyMs};
  return bridges::orderNodes(check_->nodes(), probes);
}

QVariantList RegionNodeSheetModel::rows() const {
  QVariantList out;
  if (!check_) return out;
  // Without a TV panel the empty choice leaves all rows unmarked.
  const Choice c = panel_ ? choice() : Choice{};
  for (const auto& node : orderedNodes()) {
    auto it = check_->nodeResults().find(node);
    const std::optional<RegionSpeedResult> r =
        it == check_->nodeResults().end() ? std::nullopt : std::optional<RegionSpeedResult>(it->second);
    const SpeedStateLook look = speedStateLook(r);
    // A node the check has no result for gets "none", a fourth value beside the three outcomes of
    // a probe.
    QString status = !r ? "none"
                     : r->status == ProxyRegionSpeedStatus::loading ? "loading"
                     : r->status == ProxyRegionSpeedStatus::success ? "success"
                                                                    : "failed";
    // The figure follows the look, not the status: 85 measured gives "85 ms", a timeout gives the
    // translated text, and the other looks leave it empty.
    QString figure = look.kind == SpeedStateLook::latency ? QString::number(look.latencyMs) + " ms"
                     : look.kind == SpeedStateLook::timeout
                         ? QString::fromStdString(shell_.localisation().translate("speed_test_timeout"))
                         : QString();
    const bool marked = c.marked && lowerAscii(*c.marked) == lowerAscii(node);
    out << QVariantMap{{"node", QString::fromStdString(node)}, {"status", status}, {"figure", figure},
                       {"amber", look.amber}, {"marked", marked}};
  }
  return out;
}

QStringList RegionNodeSheetModel::nodes() const {
  QStringList out;
  if (check_)
    for (const auto& n : check_->nodes()) out << QString::fromStdString(n);
  return out;
}

QString RegionNodeSheetModel::nodeCountText() const {
  if (!check_) return {};
  return shell_.tr(QStringLiteral("tv_region_node_count"),
                   {{QStringLiteral("count"), QString::number(static_cast<qulonglong>(check_->nodes().size()))}});
}

// While the automatic row is marked and the node in use is known, the title names that node:
// "Auto" with node "a2" reads "Auto · a2". Otherwise it is the plain translated word.
QString RegionNodeSheetModel::autoTitle() const {
  const std::string title = shell_.localisation().translate("auto");
  if (!check_) return QString::fromStdString(title);
  const Choice c = choice();
  if (c.autoMarked && c.inUse) return QString::fromStdString(title + " \u00B7 " + *c.inUse);
  return QString::fromStdString(title);
}

bool RegionNodeSheetModel::autoEnabled() const { return snapshotOf(shell_).view.autoOptimizeNode; }
bool RegionNodeSheetModel::autoMarked() const { return choice().autoMarked; }

// The panel's mark takes precedence over the stored one, since a toggle shows there without
// waiting for the snapshot signal.
bool RegionNodeSheetModel::favorite() const {
  if (panel_) return panel_->shownFavorite();
  const VpnRegion* r = currentRegion();
  return r && r->isFavorite;
}

// Returns the name as the check spells it, not as the mark does, because the two may differ in
// case. A marked node that is not among this region's nodes gives "", the same answer as for the
// automatic row.
QString RegionNodeSheetModel::focusNode() const {
  if (!check_) return {};
  const Choice c = choice();
  if (c.autoMarked || !c.marked) return {};
  for (const auto& n : check_->nodes())
    if (lowerAscii(n) == lowerAscii(*c.marked)) return QString::fromStdString(n);
  return {};
}

// Any mode other than global, an unset one included, opens the foreign lane.
bool RegionNodeSheetModel::openFor(const QString& code) {
  return open(code,
              snapshotOf(shell_).view.mode == VpnMode::global ? QStringLiteral("global") : QStringLiteral("foreign"),
              false);
}

bool RegionNodeSheetModel::openInLane(const QString& code, const QString& lane) { return open(code, lane, true); }

// The lane and the region are checked before any member changes, so a refused call leaves a sheet
// that is already open as it was.
bool RegionNodeSheetModel::open(const QString& code, const QString& lane, bool tv) {
  if (lane != "global" && lane != "foreign") return false;
  const auto& s = snapshotOf(shell_);
  const auto& regions = lane == "global" ? s.catalog.globalRegions : s.catalog.foreignRegions;
  const VpnRegion* found = nullptr;
  for (const auto& r : regions)
    if (QString::fromStdString(r.code).compare(code, Qt::CaseInsensitive) == 0) found = &r;
  if (!found) return false;
  // A panel still open gives way (its actions live on until any step under way has returned).
  if (auto keep = std::move(panel_)) QTimer::singleShot(0, this, [keep] {});
  // These are copies, so a later change of the catalogue does not alter the run: probeNode() looks
  // its nodes up in region_, and currentRegion() falls back on opened_.
  region_ = proxyRegionOf(*found);
  opened_ = *found;
  lane_ = lane == "global" ? Lane::global : Lane::foreign;
  name_ = QString::fromStdString(found->transName.empty() ? found->name : found->transName);
  std::vector<std::string> nodes;
  for (const auto& n : region_.nodes) nodes.push_back(n.name);
  RegionNodeCheck::Options options;
  if (tv) {
    // The TV panel lists its nodes in natural name order ("a2" before "a10") and measures no
    // access latency.
    std::stable_sort(nodes.begin(), nodes.end(), bridges::naturalNameLess);
    options.accessLatency = false;
    options.failureLog = "[TvRegionDetailPanel] checkSpeed failed";
  }
  // The cast has to be made here: NodeCheckPort is a private base, so make_unique could not
  // convert the object itself. The new check is fully built before the assignment destroys the one
  // it replaces.
  check_ = std::make_unique<RegionNodeCheck>(sched_, static_cast<NodeCheckPort&>(*this), region_.code, std::move(nodes),
                                             options);
  if (tv) {
    std::weak_ptr<bool> alive = alive_;
    panel_ = std::make_shared<TvRegionPanelActions>(
        port_, lane_ == Lane::global ? TvRegionLane::global : TvRegionLane::foreign, regionEntryOf(*found),
        [this, alive](bool result) {
          // The lock fails once the model is gone, and the flag is false while it is being
          // destroyed. The sheet closes before panelClosed, so a handler of that signal already
          // finds it closed.
          const auto live = alive.lock();
          if (!live || !*live) return;
          close();
          emit panelClosed(result);
        });
  }
  // Both signals come after the check and the panel are in place, since handlers read the getters
  // straight away.
  emit nodesChanged();
  emit sheetChanged();
  // While connected the core first re-evaluates its automatic node (not awaited).
  if (s.connect.status == ConnectStatus::connected)
    if (auto* vpn = bridges_.vpn()) vpn->refreshVpn(VpnRefresh::autoNode, false, [](bridges::VpnCommandResult) {});
  check_->checkNodeSpeed(false);
  return true;
}

void RegionNodeSheetModel::refresh() {
  if (check_) check_->checkNodeSpeed(true);
}

// A second call does nothing and emits nothing. The name and the region copies stay until the next
// opening, so regionName() still answers after a close.
void RegionNodeSheetModel::close() {
  if (!check_) return;
  // A pick closes the panel from within its own step: the panel's actions live on until the
  // step has returned.
  if (auto keep = std::move(panel_)) QTimer::singleShot(0, this, [keep] {});
  check_.reset();
  emit nodesChanged();
  emit sheetChanged();
}

// With a TV panel the pick, an empty name included, is the panel's to handle. On the other sheets
// the pick may finish after this object is gone, hence the alive test; there the sheet closes
// without panelClosed.
void RegionNodeSheetModel::pickNode(const QString& node) {
  if (panel_) return panel_->pickNode(node.toStdString());
  if (!check_ || node.isEmpty()) return;
  std::weak_ptr<bool> alive = alive_;
  desktopNodePick(port_, lane_, {}, regionEntryOf(opened_), node.toStdString(), [this, alive] {
    const auto live = alive.lock();
    if (live && *live) close();
  });
}

// Works only in the TV panel, and only while the view has automatic node choice switched on.
void RegionNodeSheetModel::pickAuto() {
  if (panel_ && autoEnabled()) panel_->pickAuto();
}

// The signal is emitted here because the shown mark lives in the panel, and a change there does
// not by itself pass through the snapshot subscription.
void RegionNodeSheetModel::toggleFavorite() {
  if (!panel_) return;
  panel_->toggleFavorite();
  emit sheetChanged();
}

bool RegionNodeSheetModel::signedIn() { return shell_.container().read(shell_.authStoreProvider)->state().signedIn(); }

void RegionNodeSheetModel::leaveForLogin() {
  close();
  shell_.go("/login");
}

// Comes first in a run: it stores the probe options that probeNode() uses, and it tests probes_,
// which probeAccess() and probeNode() then use without a test of their own.
NodeCheckPort::Report RegionNodeSheetModel::startReport() {
  if (!probes_) throw std::runtime_error("no probes");
  const SpeedTestInputs in = probes_->inputs("detail");
  auth_ = in.auth;
  return buildSpeedTestReport("detail", in.vpnConnected, in.networkType);
}

// The pending probe is stored in the report as well as listened to, so one measurement serves both
// the sheet and the report. Without a host probe or a report the answer is an immediate "no
// latency".
void RegionNodeSheetModel::probeAccess(const Report& report, LatencyDone done) {
  auto r = std::static_pointer_cast<SpeedTestReport>(report);
  const SpeedTestInputs in = probes_->inputs("detail");
  if (!in.accessProbe || !r) return done(std::nullopt);
  r->accessLatency = probeAccessLatency(sched_, in.accessProbe);
  r->accessLatency->then([done](const AccessLatency& a) { done(a.latencyMs); });
}

// Only the outcome `done` counts as success; any other outcome reports false.
void RegionNodeSheetModel::refreshDirectAddrs(std::function<void(bool)> done) {
  auto* vpn = bridges_.vpn();
  if (!vpn) throw std::runtime_error("the VPN bridge is not running");
  vpn->refreshVpn(VpnRefresh::directAddrs, false,
                  [done](bridges::VpnCommandResult r) { done(r.outcome == VpnOutcome::done); });
}

// The check knows nodes by name only, so the full node is looked up in region_. Its item results
// go to the report's collector when there is a report, and a name that is not found answers at
// once with no latency.
void RegionNodeSheetModel::probeNode(const Report& report, const std::string& node, LatencyDone done) {
  auto r = std::static_pointer_cast<SpeedTestReport>(report);
  for (const auto& n : region_.nodes) {
    if (n.name != node) continue;
    auto pending = probes_->prober().probeNode(auth_, n, r ? r->collectorFor(region_.code) : ItemCallback{});
    pending->then([done](const Latency& l) { done(l); });
    return;
  }
  done(std::nullopt);
}

void RegionNodeSheetModel::sendReport(const Report& report) {
  if (auto r = std::static_pointer_cast<SpeedTestReport>(report)) sendSpeedTestReport(r, apiReportPoster());
}

// The probes are found through the "regionProbes" context property, so register_region_probes()
// has to run first; otherwise the cast gives null and the sheet cannot measure.
void register_region_node_sheet(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  auto deps = shell.container().read(runtimeDepsProvider);
  auto* probes = qobject_cast<RegionProbes*>(engine.rootContext()->contextProperty("regionProbes").value<QObject*>());
  auto* sheet = new RegionNodeSheetModel(shell, bridges, *deps->scheduler, probes, &engine);
  engine.rootContext()->setContextProperty("regionNodeSheet", sheet);
}

}  // namespace tavo::ui::home::regions
