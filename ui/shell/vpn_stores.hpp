#pragma once
// The VPN snapshot as the user interface keeps it, and the stores derived from it. The VPN
// bridge replaces the whole snapshot on vpn_init and one part at a time afterwards; every
// derived store follows the part it reads and notifies its watchers only when its own value
// changes.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/providers.hpp"

namespace tavo::ui {

using TextMap = std::map<std::string, std::string>;
using FlagQuad = std::array<bool, 4>;

// Tag 0: mode, selections per scope and the view flags.
struct VpnViewPart {
  std::optional<VpnMode> mode;
  std::string globalCode = "intelligent", globalName = "Auto";
  std::string localCode = "intelligent", localName = "Auto";
  std::string foreignCode = "intelligent", foreignName = "Auto";
  TextMap appCodes, appNames;
  bool globalUsable = false, localUsable = false, acrossUsable = false;
  std::int64_t appLimit = -1;
  std::vector<std::string> recentGlobal, recentForeign;
  bool autoOptimizeNode = true;
  std::optional<std::int64_t> autoOptimizePausedUntil;
  std::string globalAutoCode, localAutoCode, foreignAutoCode;
  TextMap appAutoCodes;
  AppLearnMode appLearnMode = AppLearnMode::active;
  bool appDiscovery = true, appAutoApply = false, appUsable = false, appPartialUsable = false;
  FlagQuad furtherFlags{};
  FlagQuad globalLaneFlags{}, foreignLaneFlags{};
  std::vector<std::string> globalShortcutCodes, foreignShortcutCodes;
  std::int64_t viewCounter = 0;
  bool operator==(const VpnViewPart&) const = default;
};

// A node of a region's ingress entry (feeds the latency probes of the screens).
struct VpnNode {
  std::string type, addr;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::vector<std::uint64_t>> shortIds;
  std::optional<std::string> publicKey;
  bool operator==(const VpnNode&) const = default;
};
struct VpnIngress {
  std::string name;
  std::vector<VpnNode> nodes;
  bool operator==(const VpnIngress&) const = default;
};
struct VpnRegion {
  std::string code, name, transName;
  bool usable = false, selectable = false, isSelect = false, isFavorite = false;
  std::vector<VpnIngress> ingress;
  std::array<bool, 2> laneFlags{};
  std::optional<std::int64_t> distanceRank;
  bool operator==(const VpnRegion&) const = default;
};
struct VpnApp {
  std::string name, display;
  bool flag32 = false;
  std::optional<std::string> text33;
  bool flag56 = false, flag57 = false;
  std::vector<VpnRegion> regions;
  std::vector<std::string> list80;
  std::optional<std::string> text96;
  std::vector<std::string> list120;
  std::optional<std::int64_t> value136, value152;
  std::optional<std::string> text168;
  FlagQuad flags{};
  bool operator==(const VpnApp&) const = default;
};
using LaneFlagMap = std::map<std::string, std::array<bool, 2>>;

// Tag 2: the region and application catalogues.
struct VpnCatalogPart {
  std::vector<VpnRegion> globalRegions, localRegions, foreignRegions;
  std::vector<VpnApp> apps;
  std::vector<std::uint32_t> quickAppIndexes;  // positions in apps, out-of-range ones left out
  LaneFlagMap globalLaneFlags, localLaneFlags, foreignLaneFlags;
  std::map<std::string, FlagQuad> appFlags;
  std::map<std::string, LaneFlagMap> appRegionFlags;
  bool operator==(const VpnCatalogPart&) const = default;
};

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

// The latest value of each of the five parts the core publishes.
struct VpnSnapshot {
  VpnViewPart view;
  VpnConnectPart connect;
  VpnCatalogPart catalog;
  AutoNodeDisplay autoNode;
  RoutingFeaturesPart routing;
  bool operator==(const VpnSnapshot&) const = default;
};

// One state part as the bridge decodes it; applying it replaces that part as a whole.
using VpnStatePart = std::variant<VpnViewPart, VpnConnectPart, VpnCatalogPart, AutoNodeDisplay, RoutingFeaturesPart>;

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
