#pragma once
// TavoTransport: App's one client of the core's transport. It attaches once with the receive
// port "tavo-transport", starts the transport with the API hosts and the endpoint values kept
// in the secure store, carries HTTP requests to the core and their exchanges back, and routes
// every posted record by its kind: kinds 0-4, 11 and 12 here, 5-10 to the VPN domain client.
// Each record is decoded, freed once through its kind's free slot, then acted on.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/bridges/bindings.hpp"
#include "ui/bridges/port.hpp"
#include "ui/shell/analytics.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui {
class SecureStore;
}

namespace tavo::ui::bridges {

// The texts the core turns into a request's session headers.
struct ClientInfo {
  std::string platform = "macOS";
  std::string userToken;
  std::string userAgent;
  std::string deviceId;
  std::vector<std::string> locale;  // up to six locale signals
  bool isPad = false;
};

struct HostReply {
  VpnHostStatus status = VpnHostStatus::unavailable;
  Bytes bytes;
};
// Sends pre-encoded bytes unchanged on "method.main"; done gets the host's answer.
using RawMainSig = void(Bytes, std::function<void(HostReply)>);
using RawMainChannel = std::function<RawMainSig>;

struct BusinessEndpoint {
  std::uint32_t type = 0;  // 0 https, 1 vless, 2 no_dns
  std::string url, ip, domain;
  std::uint16_t port = 0;
  bool selected = false;
  std::string hostText;  // the endpoint as the host receives it
};
struct EndpointSelection {
  std::uint64_t requestId = 0;
  bool ok = false;
  std::vector<BusinessEndpoint> endpoints;
};
struct ProbeStep {
  std::string name;
  std::uint64_t micros = 0;
};
// "tls_handshake=48211us"
std::string formatProbeStep(const ProbeStep& s);
struct ProbeReport {
  std::uint64_t probeId = 0;
  std::uint32_t status = 1;  // 0 ok, 2 cancelled, other failed
  std::vector<ProbeStep> steps;
  std::string stage, error;
};
struct ProbeRequest {
  std::uint32_t kind = 0;  // 0 h2, 1 vless, 2 quic
  std::string target, token, serverName, publicKey;
  Bytes userId;
  std::uint64_t shortId = 0;
};
struct ApiSpeedTestBatch {
  TransportApiSpeedTestScene scene = TransportApiSpeedTestScene::startup;
  bool vpnConnected = false;
  OrderedJson items = OrderedJson::array();
};

// What the transport reaches of the application; installed once at start-up.
struct TransportHooks {
  Hook<RawMainSig> sendRaw;                             // "vpn.baseUrl.set"
  Hook<void(const ApiSpeedTestBatch&)> onApiSpeedTest;  // kind 12
  Hook<void(const HttpExchange&, std::uint32_t origin, const LogPolicy&)> onInternalExchange;
};

// The API speed-test report of a batch the core produced after an endpoint selection.
struct SpeedTestReportDeps {
  Hook<std::string()> usedInterfaces;  // of the network monitor's current status
  // The host's current network status; error non-empty on failure.
  Hook<void(std::function<void(std::optional<NetworkStatusInfo>, std::string error)>)> currentNetworkStatus;
  Hook<void(std::int64_t ms, std::function<void()>)> after;
  Hook<void(const std::string& scene, bool vpnConnected, const std::string& network, const OrderedJson& items,
            Hook<void(AnalyticsPostResult)>)>
      report;
};
// A batch without items is dropped; failures are logged, never raised.
void submitApiSpeedTestReport(const SpeedTestReportDeps& deps, const ApiSpeedTestBatch& batch);

// Decodes the MessagePack map of an exchange's fields; anything else gives an empty map.
OrderedJson decodeExchangeFields(const std::uint8_t* data, std::size_t len);
// Milliseconds for a record's u32 field: absent 0xFFFFFFFF, never above 0xFFFFFFFE.
std::uint32_t toTimeoutMillis(const std::optional<Millis>& d);
// Which log sinks a core log line of a category reaches under a request's policy.
LogPolicy coreLinePolicy(std::uint32_t category, const LogPolicy& policy);

class TavoTransport : public HttpTransport {
 public:
  using Poster = ReceivePort::Poster;
  // bindings null: the core is unavailable; every request fails at once.
  TavoTransport(const TavoBindings* bindings, Poster poster, SecureStore* secure);
  ~TavoTransport() override;
  TavoTransport(const TavoTransport&) = delete;
  TavoTransport& operator=(const TavoTransport&) = delete;

  const TavoBindings* bindings() const { return bindings_; }
  std::uint64_t attachOnce();
  // Starts the transport once (attach, configuration, transport_init); later calls answer
  // the first result.
  bool ensureTransportInit(const std::vector<std::string>& apiHosts);
  bool initAttempted() const { return initResult_.has_value(); }
  // The texts of a request's session headers, for the client of that kind (0: the API client).
  void setClientInfo(std::function<ClientInfo(unsigned clientKind)> info) { info_ = std::move(info); }
  void installHooks(TransportHooks hooks) { hooks_.emplace(std::move(hooks)); }
  // The client information, the VPN record handler and the hooks, when left unset.
  std::vector<std::string> unsetHooks() const {
    return unsetHookNames(
        {TAVO_HOOK(*this, info_), TAVO_HOOK(*this, vpnHandler_), {"hooks", hooks_.has_value()}});
  }
  // The VPN domain client's record handler: true when it handled (and freed) the kind.
  void setVpnHandler(std::function<bool(std::int64_t kind, void* record)> h) { vpnHandler_ = std::move(h); }

  // HttpTransport
  bool ready() const override { return ready_; }
  bool submit(unsigned kind, const ApiRequest& request, std::function<void(HttpExchange)> done) override;
  std::int64_t lastRequestId() const override { return lastId_; }
  void setRequestPolicy(std::int64_t id, const LogPolicy& policy) override;

  // Endpoint selection, probes and connection pools.
  void selectEndpoints(bool force, std::function<void(EndpointSelection)> done);
  void switchEndpoint(const BusinessEndpoint& e, std::function<void(EndpointSelection)> done);
  std::optional<std::vector<BusinessEndpoint>> parseEndpoints(std::uint32_t format, const Bytes& bytes);
  void clearConnectionPool(unsigned pool) override;
  std::uint64_t startProbe(const ProbeRequest& r, std::function<void(ProbeReport)> done);
  void cancelProbe(std::uint64_t probeId);
  std::optional<std::string> readReturnedString(std::uint64_t probeId);

  // The port's handler and its dispatcher (public for tests).
  void onTransportPortMessage(const PortMessage& m);
  void dispatchPortMessage(std::int64_t kind, std::int64_t address);
  LogPolicy logConfigOf(std::uint64_t id) const;

  // Shutdown: the port stops accepting (the core then frees what it posts), records already
  // queued are freed, and the client detaches so that no core thread calls in afterwards.
  void shutdown();
  bool shutDown() const { return shutDown_; }
  std::size_t pendingCount() const { return pending_.size(); }
  std::int64_t portId() const { return port_ ? port_->id() : 0; }
  // The client the core posts to (0 before the attach).
  std::uint64_t attachedClient() const { return client_; }

 private:
  struct Pending {
    std::function<void(HttpExchange)> done;
    LogPolicy policy;
  };
  SessionHeadersRecord* writeClientInfo(CallArena& arena, unsigned clientKind);
  void completeHttpExchange(HttpExchange ex, std::uint32_t origin, Bytes fields);
  void logCoreLine(std::uint64_t requestId, std::uint32_t level, std::uint32_t category, const std::string& text);
  void syncEndpointsToNative(Bytes bytes);
  void persistResolvedEndpoint(std::optional<std::string> base, std::optional<std::string> label,
                               std::optional<std::string> endpoint);
  void awaitSelection(std::uint64_t id, std::function<void(EndpointSelection)> done);

  const TavoBindings* bindings_;
  Poster poster_;
  SecureStore* secure_;
  std::function<ClientInfo(unsigned clientKind)> info_;
  std::optional<TransportHooks> hooks_;
  std::function<bool(std::int64_t, void*)> vpnHandler_;
  std::shared_ptr<ReceivePort> port_;
  bool attachAttempted_ = false;
  std::uint64_t client_ = 0;
  std::optional<bool> initResult_;
  bool ready_ = false;
  bool shutDown_ = false;
  std::int64_t lastId_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::uint64_t, std::function<void(EndpointSelection)>> selections_;
  std::map<std::uint64_t, std::function<void(ProbeReport)>> probes_;
};

}  // namespace tavo::ui::bridges
