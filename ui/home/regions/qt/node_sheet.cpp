#include "ui/home/regions/qt/node_sheet.hpp"

#include <QQmlContext>
#include <QQmlEngine>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/regions/qt/region_probes.hpp"
#include "ui/home/regions/selector.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/text.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home::regions {

namespace {
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
}  // namespace

RegionNodeSheetModel::RegionNodeSheetModel(AppShell& shell, bridges::AppBridges& bridges, RuntimeScheduler& sched,
                                           RegionProbes* probes, QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges), sched_(sched), probes_(probes) {}

RegionNodeSheetModel::~RegionNodeSheetModel() {
  *alive_ = false;
  check_.reset();
}

QString RegionNodeSheetModel::accessText() const {
  if (!check_ || !check_->accessLatency()) return {};
  return QString::number(*check_->accessLatency()) + " ms";
}

QVariantList RegionNodeSheetModel::rows() const {
  QVariantList out;
  if (!check_) return out;
  for (const auto& node : check_->nodes()) {
    auto it = check_->nodeResults().find(node);
    const std::optional<RegionSpeedResult> r =
        it == check_->nodeResults().end() ? std::nullopt : std::optional<RegionSpeedResult>(it->second);
    const SpeedStateLook look = speedStateLook(r);
    QString status = !r ? "none"
                     : r->status == ProxyRegionSpeedStatus::loading ? "loading"
                     : r->status == ProxyRegionSpeedStatus::success ? "success"
                                                                    : "failed";
    QString figure = look.kind == SpeedStateLook::latency ? QString::number(look.latencyMs) + " ms"
                     : look.kind == SpeedStateLook::timeout
                         ? QString::fromStdString(shell_.localisation().translate("speed_test_timeout"))
                         : QString();
    out << QVariantMap{{"node", QString::fromStdString(node)}, {"status", status}, {"figure", figure},
                       {"amber", look.amber}};
  }
  return out;
}

bool RegionNodeSheetModel::openFor(const QString& code) {
  return openInLane(code, snapshotOf(shell_).view.mode == VpnMode::global ? QStringLiteral("global")
                                                                         : QStringLiteral("foreign"));
}

bool RegionNodeSheetModel::openInLane(const QString& code, const QString& lane) {
  const auto& s = snapshotOf(shell_);
  const auto& regions = lane == "global" ? s.catalog.globalRegions : s.catalog.foreignRegions;
  const VpnRegion* found = nullptr;
  for (const auto& r : regions)
    if (QString::fromStdString(r.code).compare(code, Qt::CaseInsensitive) == 0) found = &r;
  if (!found) return false;
  region_ = proxyRegionOf(*found);
  name_ = QString::fromStdString(found->transName.empty() ? found->name : found->transName);
  std::vector<std::string> nodes;
  for (const auto& n : region_.nodes) nodes.push_back(n.name);
  check_ = std::make_unique<RegionNodeCheck>(sched_, static_cast<NodeCheckPort&>(*this), region_.code, std::move(nodes));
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

void RegionNodeSheetModel::close() {
  if (!check_) return;
  check_.reset();
  emit sheetChanged();
}

bool RegionNodeSheetModel::signedIn() { return shell_.container().read(shell_.authStoreProvider)->state().signedIn(); }

void RegionNodeSheetModel::leaveForLogin() {
  close();
  shell_.go("/login");
}

NodeCheckPort::Report RegionNodeSheetModel::startReport() {
  if (!probes_) throw std::runtime_error("no probes");
  const SpeedTestInputs in = probes_->inputs("detail");
  auth_ = in.auth;
  return buildSpeedTestReport("detail", in.vpnConnected, in.networkType);
}

void RegionNodeSheetModel::probeAccess(const Report& report, LatencyDone done) {
  auto r = std::static_pointer_cast<SpeedTestReport>(report);
  const SpeedTestInputs in = probes_->inputs("detail");
  if (!in.accessProbe || !r) return done(std::nullopt);
  r->accessLatency = probeAccessLatency(sched_, in.accessProbe);
  r->accessLatency->then([done](const AccessLatency& a) { done(a.latencyMs); });
}

void RegionNodeSheetModel::refreshDirectAddrs(std::function<void(bool)> done) {
  auto* vpn = bridges_.vpn();
  if (!vpn) throw std::runtime_error("the VPN bridge is not running");
  vpn->refreshVpn(VpnRefresh::directAddrs, false,
                  [done](bridges::VpnCommandResult r) { done(r.outcome == VpnOutcome::done); });
}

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

void register_region_node_sheet(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  auto deps = shell.container().read(runtimeDepsProvider);
  if (!deps->scheduler) return;
  auto* probes = qobject_cast<RegionProbes*>(engine.rootContext()->contextProperty("regionProbes").value<QObject*>());
  auto* sheet = new RegionNodeSheetModel(shell, bridges, *deps->scheduler, probes, &engine);
  engine.rootContext()->setContextProperty("regionNodeSheet", sheet);
}

}  // namespace tavo::ui::home::regions
