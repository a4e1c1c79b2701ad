#pragma once
// TavoVpn: the one service through which App drives the VPN side of the core. A command is an
// operation that builds its record in a call arena and calls its slot with the client id; the
// request id it returns is the key under which the core's command result (kind 5) later
// completes the caller. The same service takes the other VPN records: state parts (kind 7),
// host calls (kind 6), preference write-backs (kind 8), UI events (kind 9) and preference
// lists (kind 10). Everything runs on App's event loop.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/bridges/bindings.hpp"
#include "ui/bridges/transport.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/prefs.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::bridges {

struct VpnCommandItem {
  std::string name;
  std::int64_t addedAt = 0;
  bool operator==(const VpnCommandItem&) const = default;
};

struct VpnCommandResult {
  std::uint64_t requestId = 0;
  VpnOutcome outcome = VpnOutcome::failed;
  std::string detail, message, messageKey;
  std::int32_t code = 0;
  bool handled = false;
  std::vector<VpnCommandItem> items;
  std::int32_t reserved = 0;
  VpnConnectPhase phase = VpnConnectPhase::none;
  // The codes as the core sent them: an outcome or phase App has no name for reads as failed
  // or none above, and these keep what it was.
  std::int32_t wireOutcome = 6;
  std::int32_t wirePhase = 0;
};
// Request id 0, failed, "not initialized", phase vpnInfo: a command that never reached the core.
VpnCommandResult notInitializedResult();
VpnOutcome outcomeFromWire(std::int64_t code);
VpnConnectPhase phaseFromWire(std::int64_t code);
VpnCommandResult readCommandResult(const CommandResultRecord& r);

// State parts as the core lays them out.
VpnViewPart readViewPart(const ViewPartRecord& r);
VpnConnectPart readConnectPart(const PresencePartRecord& r);
VpnCatalogPart readCatalogPart(const CataloguePartRecord& r);
AutoNodeDisplay readAutoNodePart(const DetailsPartRecord& r);
RoutingFeaturesPart readRoutingPart(const RoutingPartRecord& r);
VpnSnapshot readSnapshotRecord(const VpnInitRecord& r);

struct VpnPrefUpdate {
  std::string key;
  VpnPrefType type = VpnPrefType::remove;
  std::optional<PrefValue> value;
  bool operator==(const VpnPrefUpdate&) const = default;
};
VpnPrefUpdate readPrefRecord(const PrefValueRecord& r);
// Writes one update into the store; false (with an error line) when the value's kind does
// not match its type or the write failed.
bool applyPrefWriteBack(KeyValueStore& kv, const VpnPrefUpdate& u);

struct VpnUiEvent {
  VpnUiEventKind kind = VpnUiEventKind::connectionFailed;
  bool flag = false;
  std::string message, messageKey;
};

class TavoVpn {
 public:
  // Builds the record in the arena, calls its slot with the client id and returns the slot's
  // request id.
  using Operation = std::function<std::uint64_t(const TavoBindings&, std::uint64_t client, CallArena&)>;
  using Done = std::function<void(VpnCommandResult)>;
  using HostExecutor = std::function<void(Bytes, std::function<void(HostReply)>)>;

  explicit TavoVpn(TavoTransport& transport);
  ~TavoVpn();

  TavoTransport& transport() { return transport_; }
  std::uint64_t clientId() const { return clientId_; }
  void setClientId(std::uint64_t id) { clientId_ = id; }
  void setPrefStore(KeyValueStore* kv) { prefStore_ = kv; }
  KeyValueStore* prefStore() const { return prefStore_; }
  void setHostExecutor(HostExecutor e) { hostExecutor_ = std::move(e); }
  void setSnapshotSink(std::function<void(const VpnStatePart&)> s) { snapshotSink_ = std::move(s); }
  void setUiEventHandler(std::function<void(const VpnUiEvent&)> h) { uiEventHandler_ = std::move(h); }
  // Account reset: the handler calls its continuation when its writes are done.
  void setPrefListHandler(std::function<void(std::vector<VpnPrefUpdate>, std::function<void()>)> h) {
    prefListHandler_ = std::move(h);
  }

  void sendVpnCommand(const Operation& op, Done done);
  void refreshVpn(VpnRefresh kind, bool flag, Done done);
  std::size_t pendingCount() const { return pending_.size(); }

  // Kinds 5-10: decoded, freed, then handled; false for any other kind (untouched).
  bool dispatchVpnRecord(std::int64_t kind, void* record);
  // Answers one host call of the core through host_reply.
  void replyHostCall(std::uint64_t callId, const HostReply& reply);

  // ---- domain operations (commands answer through done, direct calls at once) ----
  struct ConnectRequest {
    VpnCommandSource source = VpnCommandSource::homeB;
    std::array<bool, 6> flags{};
    VpnConnectTimePolicy timing = VpnConnectTimePolicy::now;
  };
  struct DisconnectRequest {
    VpnCommandSource source = VpnCommandSource::homeB;
    VpnStopReason reason = VpnStopReason::user;
    bool interrupt = true;
    VpnNetworkLockPolicy stopMode = VpnNetworkLockPolicy::fire;
    VpnStatusWriteback statusAfter = VpnStatusWriteback::disconnected;
    bool force = false;
  };
  struct SwitchModeRequest {
    VpnCommandSource source = VpnCommandSource::homeB;
    VpnMode mode = VpnMode::global;
    bool apply = true;
    bool fromUser = true;
  };
  struct SelectRequest {
    VpnCommandSource source = VpnCommandSource::homeB;
    OptimizeNodeSelectionScope lane = OptimizeNodeSelectionScope::global;
    std::string appId, code, name;
  };
  void sendConnect(const ConnectRequest& r, Done done);
  void sendDisconnect(const DisconnectRequest& r, Done done);
  void sendSwitchMode(const SwitchModeRequest& r, Done done);
  void sendSelect(const SelectRequest& r, Done done);
  void sendPreloadInfo(Done done);
  void sendRemoveApp(const std::string& appId, bool block, Done done);
  void sendUnblockApp(const std::string& appId, Done done);
  void sendClearApps(Done done);
  void sendAddApp(const std::string& appId, Done done);
  void sendBatchAutoApps(const std::vector<std::string>& appIds, Done done);
  void sendBatchDeleteApps(const std::vector<std::string>& appIds, Done done);
  void sendSetAppPrefs(bool discovery, Done done);
  void sendBlockList(Done done);
  void sendFavoriteRegion(const std::string& appId, const std::string& code, bool favorite,
                          OptimizeNodeSelectionScope lane, Done done);
  void sendClearSkeinsLocal(Done done);
  void sendSelectOptimizeNode(const std::string& appId, OptimizeNodeSelectionScope lane, const std::string& node,
                              const std::string& code, Done done);
  void sendClearOptimizeNode(const std::string& appId, OptimizeNodeSelectionScope lane, const std::string& code,
                             Done done);
  void sendSetAutoOptimize(bool on, Done done);
  void sendRoutingApplyServer(VpnRoutingPresence kind, const RoutingFeatures& f, Done done);
  void sendClearConnectionHistory(Done done);
  void sendResetToDefaults(Done done);
  void sendSyncChangedVpnRules(Done done);
  bool sendHostNotification(std::uint32_t kind);
  std::optional<std::string> nodeRegionDetail(OptimizeNodeSelectionScope lane, const std::string& code,
                                              const std::string& appId);
  void syncTunnelStopped();
  void syncConnectStatus(bool running);
  void syncMode();

 private:
  const TavoBindings* usableBindings() const;
  void handleHostCall(std::uint64_t callId, Bytes bytes);
  void enqueueSerial(std::function<void(std::function<void()>)> job);
  void runSerial();
  void writePrefFromCore(const VpnPrefUpdate& u);

  TavoTransport& transport_;
  std::uint64_t clientId_ = 0;
  KeyValueStore* prefStore_ = nullptr;
  HostExecutor hostExecutor_;
  std::function<void(const VpnStatePart&)> snapshotSink_;
  std::function<void(const VpnUiEvent&)> uiEventHandler_;
  std::function<void(std::vector<VpnPrefUpdate>, std::function<void()>)> prefListHandler_;
  std::map<std::uint64_t, Done> pending_;
  std::deque<std::function<void(std::function<void()>)>> serial_;
  bool serialRunning_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Wire codes of the enumerations that cross in the command records.
std::uint32_t sourceCode(VpnCommandSource s);       // 0, 1, 2, 3, 5
std::uint32_t stopReasonCode(VpnStopReason r);      // 0, 1, 2, 3, 4, 7

}  // namespace tavo::ui::bridges
