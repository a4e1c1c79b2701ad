/*
 * Writes incoming parts into the VPN snapshot and supplies the selectors and providers of the
 * stores derived from it. applyStatePart publishes a new snapshot through replace, and each
 * derived store then runs its selector on it. The derived providers read the snapshot provider of
 * their own container, so they follow the same snapshot store.
 */
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui {

void VpnSnapshotStore::applyStatePart(const VpnStatePart& part) {
  // Works on a copy and publishes it once, so watchers never see a half-applied part.
  VpnSnapshot next = state();
  std::visit(
      [&next](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // The last branch names no type: it takes RoutingFeaturesPart, the one alternative left,
        // so a part type added to the variant needs its own branch above it.
        if constexpr (std::is_same_v<P, VpnViewPart>) next.view = p;
        else if constexpr (std::is_same_v<P, VpnConnectPart>) next.connect = p;
        else if constexpr (std::is_same_v<P, VpnCatalogPart>) next.catalog = p;
        else if constexpr (std::is_same_v<P, AutoNodeDisplay>) next.autoNode = p;
        else next.routing = p;
      },
      part);
  replace(std::move(next));
}

ConnectionRuntime connectionRuntimeOf(const VpnSnapshot& s) {
  ConnectionRuntime r;
  r.status = s.connect.status;
  // An absent start stays absent, while 0 is a real time, the clock's epoch; 1500 gives 1.5
  // seconds after it.
  if (s.connect.connectedAt)
    r.connectedAt = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(*s.connect.connectedAt);
  return r;
}

namespace {
RoutingFeatures routingOf(const VpnSnapshot& s) { return s.routing.effective; }
AutoNodeDisplay autoNodeOf(const VpnSnapshot& s) { return s.autoNode; }
}  // namespace

const Provider<VpnSnapshotStore> vpnSnapshotStoreProvider{
    "vpnSnapshotStoreProvider", [](ProviderContainer&) { return std::make_shared<VpnSnapshotStore>(); }};

const Provider<ConnectionRuntimeStore> connectionRuntimeStoreProvider{
    "connectionRuntimeStoreProvider", [](ProviderContainer& c) {
      auto snap = c.read(vpnSnapshotStoreProvider);
      return std::make_shared<ConnectionRuntimeStore>(*snap, &connectionRuntimeOf);
    }};

const Provider<RoutingFeaturesStore> routingFeaturesStoreProvider{
    "routingFeaturesStoreProvider", [](ProviderContainer& c) {
      auto snap = c.read(vpnSnapshotStoreProvider);
      return std::make_shared<RoutingFeaturesStore>(*snap, &routingOf);
    }};

const Provider<AutoNodeDisplayStore> autoNodeDisplayStoreProvider{
    "autoNodeDisplayStoreProvider", [](ProviderContainer& c) {
      auto snap = c.read(vpnSnapshotStoreProvider);
      return std::make_shared<AutoNodeDisplayStore>(*snap, &autoNodeOf);
    }};

}  // namespace tavo::ui
