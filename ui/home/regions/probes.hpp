#pragma once
// Latency measurements of the region screens, all on the UI loop with time from the
// `RuntimeScheduler`:
// - node probes: every endpoint of a node's ingress list is probed at once through the core's
//   probe service; each endpoint run allows two overlapping attempts (the second at 4 s or
//   right after a failure) under a 10 s limit; the first latency wins the node;
// - region probes: every probe-able node at once, the best latency within 10 s;
// - the access-link probe: round trips of the first hops as the host measures them
//   ("network.accessProbe"), reduced to one median under a 3 s limit;
// - the speed-test report: one POST "/api/analyse/speed_test" per test with one item per
//   endpoint run.
// Nothing here throws to its caller: every failure ends in a result with an outcome or reason.
// Endpoint addresses, server names, keys and short ids are written to logs as one "*" per
// character; the net token and the VLESS user ids are never written.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/home/scheduler.hpp"
#include "ui/home/probe_token.hpp"
#include "ui/kit/screen_hooks.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::home::regions {

template <typename T>
using Pending = std::shared_ptr<kit::PendingResult<T>>;
template <typename T>
Pending<T> makePending() { return std::make_shared<kit::PendingResult<T>>(); }

// ---- catalogue input ----

struct IngressEntry {
  std::string type;  // "h2", "vless", "quic" are probed
  std::string addr;
  std::optional<std::vector<std::string>> domain;
  std::optional<std::vector<std::int64_t>> shortId;  // bytes as the catalogue lists them
  std::optional<std::string> pubKey;
  bool operator==(const IngressEntry&) const = default;
};
struct ProxyNode {
  std::string name;
  std::vector<IngressEntry> ingress;
};
struct ProxyRegion {
  std::string code, name, transName;
  std::vector<ProxyNode> nodes;
};

// ---- the core's probe service ----

enum class EndpointKind : int { h2 = 0, vless = 1, quic = 2 };

struct ProbeEndpoint {
  EndpointKind kind = EndpointKind::h2;
  std::string addr;
  std::string serverName;  // vless only
  std::string publicKey;   // vless only
  std::int64_t shortId = 0;  // vless only; the same 64 bits the core reads as unsigned
  bool operator==(const ProbeEndpoint&) const = default;
};

struct ProbeAuthContext {
  std::string netToken;
  std::vector<std::string> vlessUserIds;
};

struct NodeProbeRequest {
  EndpointKind kind = EndpointKind::h2;
  std::string addr;
  std::string netToken;
  std::vector<std::string> vlessUserIds;  // empty for h2 and quic
  std::string serverName;
  std::string publicKey;
  std::uint64_t shortId = 0;
};

struct NodeProbeResult {
  std::uint64_t probeId = 0;
  std::uint32_t outcome = 0;  // 0 ok, 1 failed, 2 cancelled
  std::vector<std::pair<std::string, std::int64_t>> steps;  // name, microseconds
  std::string stage;
  std::string error;
};

// The core's probe table entries as the UI binding offers them.
class NodeProbeService {
 public:
  virtual ~NodeProbeService() = default;
  // 0 when no probe started (core not bound, request refused). Otherwise `done` runs once on
  // the UI loop with the reply record of that probe.
  virtual std::uint64_t startProbe(const NodeProbeRequest& request,
                                   std::function<void(NodeProbeResult)> done) = 0;
  // Harmless for a probe that has ended.
  virtual void cancelProbe(std::uint64_t probeId) = 0;
  virtual std::optional<std::string> probeStage(std::uint64_t probeId) = 0;
};

// Keeps at most `cap` probes of the inner service running; the others wait in start order and
// start as running ones end. A waiting probe cancelled answers "cancelled" on the UI loop
// without reaching the core. A running probe frees its place when it answers or when it is
// cancelled, so one that never answers holds it no longer than its run's limit.
class ProbeGate : public NodeProbeService {
 public:
  ProbeGate(RuntimeScheduler& sched, NodeProbeService& inner, std::size_t cap);
  ~ProbeGate() override;
  std::uint64_t startProbe(const NodeProbeRequest& request,
                           std::function<void(NodeProbeResult)> done) override;
  void cancelProbe(std::uint64_t probeId) override;
  std::optional<std::string> probeStage(std::uint64_t probeId) override;

  std::size_t running() const { return running_; }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t cap() const { return cap_; }

 private:
  struct Entry;
  void startNext();
  void release(const std::shared_ptr<Entry>& e);

  RuntimeScheduler& sched_;
  NodeProbeService& inner_;
  std::size_t cap_;
  std::size_t running_ = 0;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
  std::deque<std::uint64_t> waiting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The most core probes the region screens keep running at once: a speed test over every
// region would otherwise start hundreds together.
inline constexpr std::size_t kMaxProbesInFlight = 24;

// ---- results ----

enum class ProbeOutcome { success, timeout, cancelled, error };
const char* probeOutcomeName(ProbeOutcome o);

struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::error;
  std::optional<std::int64_t> latencyMs;
  std::int64_t elapsedMs = 0;
  int attempts = 0;
  std::optional<std::string> stage;
  std::optional<std::string> error;
};

struct ProbeReportItem {
  std::string node;
  IngressEntry entry;
  std::optional<std::string> serverName;
  ProbeResult result;
};
using ItemCallback = std::function<void(Pending<ProbeReportItem>)>;

using Latency = std::optional<std::int64_t>;

// ---- candidates ----

// The short id of 8 big-endian bytes, each 0..255; none for any other list.
std::optional<std::int64_t> shortIdFromBytes(const std::vector<std::int64_t>& bytes);
std::vector<ProbeEndpoint> endpointCandidates(const IngressEntry& entry);
std::vector<ProbeEndpoint> nodeEndpointCandidates(const std::vector<IngressEntry>& ingress);
bool nodeHasEndpoints(const ProxyNode& node);
struct ExpandedEndpoint {
  ProbeEndpoint endpoint;
  std::optional<std::string> serverName;
  IngressEntry entry;
};
std::vector<ExpandedEndpoint> expandNodeEndpoints(const ProxyNode& node);
std::string describeEndpoint(const ProbeEndpoint& e);

// ---- runner ----

// What one attempt yields: a latency, nothing (cancelled), or a failure text.
struct AttemptOutcome {
  Latency latency;
  std::optional<std::string> error;
  static AttemptOutcome of(std::int64_t ms) { return {ms, std::nullopt}; }
  static AttemptOutcome none() { return {}; }
  static AttemptOutcome failed(std::string e) { return {std::nullopt, std::move(e)}; }
};
using AttemptAction = std::function<void(int attempt, std::shared_ptr<ProbeCancelToken>,
                                         std::shared_ptr<ProbeStageHolder>,
                                         std::function<void(AttemptOutcome)> done)>;

struct EndpointProbeHandle {
  Pending<ProbeResult> result;
  std::function<void()> cancel;
};

EndpointProbeHandle runProbeWithRetry(RuntimeScheduler& sched, const std::string& label,
                                      AttemptAction attempt);

// One node probe through the core's probe service; `done` gets the steps or a failure.
struct NodeProbeSteps {
  std::vector<std::pair<std::string, std::int64_t>> steps;  // first position, last duration
  std::optional<std::int64_t> find(const std::string& name) const;
};

class NodeProber {
 public:
  NodeProber(RuntimeScheduler& sched, NodeProbeService& service, std::size_t maxInFlight = kMaxProbesInFlight)
      : sched_(sched), gate_(sched, service, maxInFlight), service_(gate_) {}

  EndpointProbeHandle probeEndpoint(const ProbeAuthContext& auth, const ProbeEndpoint& e,
                                    const ProxyNode& node);
  EndpointProbeHandle probeCandidate(const ProbeAuthContext& auth, const ProxyNode& node,
                                     const ItemCallback& items, const ExpandedEndpoint& c);
  // The first endpoint that answers gives the node's latency; none when none did.
  Pending<Latency> probeNode(const ProbeAuthContext& auth, const ProxyNode& node,
                             ItemCallback items = {});
  struct NodeProbeHandle {
    Pending<Latency> latency;
    std::function<void()> cancel;
  };
  NodeProbeHandle probeNodeCancellable(const ProbeAuthContext& auth, const ProxyNode& node,
                                       ItemCallback items = {});
  // The best node latency of the region within 10 s.
  Pending<Latency> probeRegionNodes(const ProbeAuthContext& auth, const ProxyRegion& region,
                                    ItemCallback items = {});

  RuntimeScheduler& scheduler() { return sched_; }
  const ProbeGate& gate() const { return gate_; }

 private:
  void runNodeProbe(const ProbeEndpoint& e, const ProbeAuthContext& auth,
                    std::shared_ptr<ProbeCancelToken> attempt, std::shared_ptr<ProbeStageHolder> tracker,
                    std::function<void(std::optional<NodeProbeSteps>, std::optional<std::string> error)> done);

  RuntimeScheduler& sched_;
  ProbeGate gate_;
  NodeProbeService& service_;
};

Pending<Latency> raceFirstLatency(std::vector<EndpointProbeHandle> handles);

bool regionQualifies(const ProxyRegion& region);
std::string regionFingerprint(const ProxyRegion& region);
OrderedJson endpointToMap(const IngressEntry& entry);

// ---- access link ----

struct AccessLatency {
  std::optional<std::string> medium;
  std::optional<std::int64_t> latencyMs;
  std::optional<std::string> reason;
  bool operator==(const AccessLatency&) const = default;
};

// Throws std::runtime_error on a malformed reply.
AccessLatency parseAccessProbe(const OrderedJson& reply);
std::optional<std::string> accessSlowHintKey(const AccessLatency& r);

// The host side as the probe sees it: the reply, or a failure; `unsupported` when the host
// has no such method.
struct HostReply {
  std::optional<OrderedJson> value;
  bool unsupported = false;
  std::string error;
};
using AccessProbeCall = std::function<void(std::function<void(HostReply)>)>;

Pending<AccessLatency> probeAccessLatency(RuntimeScheduler& sched, const AccessProbeCall& call);

// ---- speed-test report ----

std::string normaliseNetworkType(const std::string& type);

struct SpeedTestReport {
  std::string scene;
  bool vpnConnected = false;
  std::string network;
  std::vector<std::pair<std::string, Pending<ProbeReportItem>>> items;
  Pending<AccessLatency> accessLatency;  // null when not measured

  // The callback a probe gets: it appends the probe's items under this region code.
  ItemCallback collectorFor(const std::string& regionCode);
};
std::shared_ptr<SpeedTestReport> buildSpeedTestReport(const std::string& scene, bool vpnConnected,
                                                      const std::string& networkType);

OrderedJson speedTestItemMap(const std::string& region, const ProbeReportItem& item);
OrderedJson speedTestReportBody(const SpeedTestReport& r, const std::vector<OrderedJson>& items,
                                const std::optional<AccessLatency>& access);

// Posts the body as "reportSpeedTest"; the sender answers the response or a failure text.
struct ReportPostResult {
  int httpStatus = 0;
  std::optional<std::int64_t> code;
  std::string message;
  std::optional<std::string> failure;
};
using ReportPoster = std::function<void(const OrderedJson& body, std::function<void(ReportPostResult)>)>;

// Waits for every item and the access result, then posts once; never fails. `done` runs
// after the post answered (or at once when there is nothing to send).
void sendSpeedTestReport(std::shared_ptr<SpeedTestReport> report, const ReportPoster& post,
                         std::function<void()> done = {});
// The poster over the shell's API client.
ReportPoster apiReportPoster();

}  // namespace tavo::ui::home::regions
