/*
 * Reads and commands pass straight through to the application's stores and the VPN bridges; the
 * port keeps no lane, region or node of its own. Getters look the store up again on each call, so
 * a pick that spans several steps sees the state of that moment. Region and node commands report
 * through their `done` callback, which runs at once with a failure when the bridge object is
 * absent. Favourites and rule syncing have no callback, so their caller learns nothing of the
 * outcome.
 */
#include "ui/home/regions/qt/shell_pick_port.hpp"

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/home_state.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home::regions {

namespace {
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

bool ShellRegionPickPort::signedIn() { return shell_.container().read(shell_.authStoreProvider)->state().signedIn(); }
void ShellRegionPickPort::goLocation(const std::string& location) { shell_.go(q(location)); }
ConnectStatus ShellRegionPickPort::connectStatus() { return snapshotOf(shell_).connect.status; }

// The application id matters for `Lane::app` only; the other lanes have one code each in the
// snapshot's view.
std::string ShellRegionPickPort::laneCode(Lane lane, const std::string& appId) {
  const auto& v = snapshotOf(shell_).view;
  switch (lane) {
    case Lane::global: return v.globalCode;
    case Lane::local: return v.localCode;
    case Lane::foreign: return v.foreignCode;
    case Lane::app: {
      auto it = v.appCodes.find(appId);
      // An application without an entry yields "ready", a code that isRealRegionCode counts as no
      // region, so callers need no separate test for a missing one.
      return it == v.appCodes.end() ? "ready" : it->second;
    }
  }
  return {};
}

void ShellRegionPickPort::selectRegion(Lane lane, const std::string& appId, const std::string& code,
                                       const std::string& name, std::function<void(RegionSelectResult)> done) {
  auto* actions = bridges_.actions();
  // `done` runs before this method returns here, so a caller must have its own state ready before
  // the call.
  if (!actions) return done(RegionSelectResult::failed);
  actions->selectAndConnect(code, lane, name, VpnCommandSource::homeB, appId, std::move(done));
}

void ShellRegionPickPort::selectNode(Lane lane, const std::string& appId, const std::string& code,
                                     const std::string& node, std::function<void(bool)> done) {
  auto* vpn = bridges_.vpn();
  if (!vpn) return done(false);
  // The reply handler holds a copy of `done` and not the port, so it does not itself need the port
  // to be alive. Any outcome other than `done` becomes false.
  vpn->sendSelectOptimizeNode(appId, lane, node, code,
                              [done](bridges::VpnCommandResult r) { done(r.outcome == VpnOutcome::done); });
}

void ShellRegionPickPort::clearNode(Lane lane, const std::string& appId, const std::string& code,
                                    std::function<void(bool)> done) {
  auto* vpn = bridges_.vpn();
  if (!vpn) return done(false);
  vpn->sendClearOptimizeNode(appId, lane, code,
                             [done](bridges::VpnCommandResult r) { done(r.outcome == VpnOutcome::done); });
}

void ShellRegionPickPort::setFavoriteRegion(const std::string& code, bool favorite, Lane lane,
                                            const std::string& appId) {
  auto* vpn = bridges_.vpn();
  if (!vpn) return;
  vpn->sendFavoriteRegion(appId, code, favorite, lane, [code](bridges::VpnCommandResult r) {
    // A failed store is only logged; nothing here reverts what the list shows.
    if (r.outcome != VpnOutcome::done) logWarn("[Home] favourite of " + code + " not stored");
  });
}

void ShellRegionPickPort::syncRulesFromHome() {
  if (auto* actions = bridges_.actions()) actions->syncChangedVpnRules();
  // The revision goes up even when there are no actions to sync the rules with.
  bumpRevision();
}

void ShellRegionPickPort::bumpRevision() { shell_.container().read(homeUiControllerProvider)->bumpRevision(); }
void ShellRegionPickPort::requestConnect() { shell_.container().read(homeUiControllerProvider)->requestConnect(std::nullopt); }

void ShellRegionPickPort::trackSwitchRegion(const std::string& clientValue) {
  OrderedJson params;
  params["client_value"] = clientValue;
  const auto& ui = shell_.container().read(shell_.uiPrefsStoreProvider)->state();
  // Any value other than exactly "A", an empty one included, is reported as "b".
  params["a_b_test"] = ui.randomHomeBottomMainAreaUiType == "A" ? "a" : "b";
  shell_.container().read(shell_.analyticsReporterProvider)->trackEvent("user_switch_region", params);
}

void ShellRegionPickPort::showSelectNodeFailed() {
  UiNotice n;
  n.key = "notice_select_node_failed";
  n.category = "error";
  shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(n);
}

}  // namespace tavo::ui::home::regions
