#pragma once
// The VPN snapshot as the user interface keeps it, and the stores derived from it. The VPN
// bridge replaces the whole snapshot on vpn_init and one part at a time afterwards; every
// derived store follows the part it reads and notifies its watchers only when its own value
// changes.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ui/shell/models.hpp"
#include "ui/shell/providers.hpp"

namespace tavo::ui {

// Tag 1: the connection.
struct VpnConnectPart {
  ConnectStatus status = ConnectStatus::disconnected;
  std::optional<std::int64_t> connectedAt;  // milliseconds since the epoch
  bool connectFlag1 = false;
  bool connectFlag2 = false;
  bool tunnelFlag = false;
  std::int64_t topTipCounter = 0;
  bool operator==(const VpnConnectPart&) const = default;
};

// Tag 3: the names to show for the automatic choice of each scope.
struct AutoNodeDisplay {
  std::optional<std::string> globalAuto;
  std::optional<std::string> localAuto;
  std::optional<std::string> foreignAuto;
  std::map<std::string, std::string> appAuto;  // application name to the name to show
  bool operator==(const AutoNodeDisplay&) const = default;
};

TAVO_UI_ENUM(Tristate, "Tristate", absent, explicitNull, value)

// A routing feature that may be absent, explicitly none, or a value.
struct TristateFeatures {
  Tristate state = Tristate::absent;
  RoutingFeatures features;  // meaningful only for Tristate::value
  bool operator==(const TristateFeatures& o) const {
    return state == o.state && (state != Tristate::value || features == o.features);
  }
};

// Tag 4: the routing features in force, the service's last value and the user's override.
struct RoutingFeaturesPart {
  RoutingFeatures effective{true, true, true, true};
  TristateFeatures service;
  TristateFeatures user;
  bool operator==(const RoutingFeaturesPart&) const = default;
};

// The parts of the snapshot the stores here read; the view and catalogue parts join it with
// the stores that read them.
struct VpnSnapshot {
  VpnConnectPart connect;
  AutoNodeDisplay autoNode;
  RoutingFeaturesPart routing;
  bool operator==(const VpnSnapshot&) const = default;
};

// One state part as the bridge decodes it; applying it replaces that part as a whole.
using VpnStatePart = std::variant<VpnConnectPart, AutoNodeDisplay, RoutingFeaturesPart>;

class VpnSnapshotStore : public Store<VpnSnapshot> {
 public:
  VpnSnapshotStore() : Store(VpnSnapshot{}) {}
  // The complete snapshot of the vpn_init reply.
  void applyVpnInit(VpnSnapshot snapshot) { replace(std::move(snapshot)); }
  // One part replaced, the others kept.
  void applyStatePart(const VpnStatePart& part);
};

// A store whose value is computed from the snapshot; it rebuilds on every snapshot change and
// notifies its watchers only when the computed value differs from the current one.
template <class T>
class SnapshotDerivedStore : public Store<T> {
 public:
  using Select = T (*)(const VpnSnapshot&);
  SnapshotDerivedStore(VpnSnapshotStore& snapshot, Select select)
      : Store<T>(select(snapshot.state())), select_(select) {
    feed_ = snapshot.subscribe([this](const VpnSnapshot& s) {
      T next = select_(s);
      if (!(next == this->state())) this->replace(std::move(next));
    });
  }

 private:
  Select select_;
  Subscription feed_;
};

struct ConnectionRuntime {
  ConnectStatus status = ConnectStatus::disconnected;
  std::optional<std::chrono::system_clock::time_point> connectedAt;
  bool operator==(const ConnectionRuntime&) const = default;
};
ConnectionRuntime connectionRuntimeOf(const VpnSnapshot& s);

using ConnectionRuntimeStore = SnapshotDerivedStore<ConnectionRuntime>;
using RoutingFeaturesStore = SnapshotDerivedStore<RoutingFeatures>;
using AutoNodeDisplayStore = SnapshotDerivedStore<AutoNodeDisplay>;

extern const Provider<VpnSnapshotStore> vpnSnapshotStoreProvider;
extern const Provider<ConnectionRuntimeStore> connectionRuntimeStoreProvider;
extern const Provider<RoutingFeaturesStore> routingFeaturesStoreProvider;
extern const Provider<AutoNodeDisplayStore> autoNodeDisplayStoreProvider;

}  // namespace tavo::ui
