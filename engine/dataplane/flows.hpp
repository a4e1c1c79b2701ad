// The flows: every TCP connection and UDP datagram that reaches the engine
// (from the netstack, the local SOCKS5 proxy or the console) is routed and
// carried direct, through a proxy-client group or to a mesh peer.
//
// Route contexts: the routing state's direct path and proxy targets are made
// by `DataplaneRouteHandles`, each with a stop signal and a UDP session
// table; retiring a routing state stops them, which ends their sessions and
// relayed flows.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "engine/dataplane/outbound.hpp"
#include "engine/dataplane/reclaim.hpp"
#include "engine/dataplane/signal.hpp"
#include "engine/dns/pipeline.hpp"
#include "engine/infra/base/hook.hpp"
#include "engine/infra/registry/registry.hpp"
#include "engine/rules/route_decision.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/sync.hpp"

namespace corvel::dataplane {

inline constexpr std::size_t kSessionLimit = 2048;
inline constexpr std::size_t kUplinkQueue = 87;
inline constexpr std::size_t kEvictionCandidates = 16;
inline constexpr std::uint64_t kEvictIdleMs = 2000;

using Datagram = std::shared_ptr<const Bytes>;
using DatagramQueue = tavo::async::Channel<Datagram>;
using ReplyQueue = tavo::async::Channel<Bytes>;

// Where the replies of one UDP session go (netstack write-back, SOCKS5
// client, nowhere for a console probe). Failures stay inside the sink.
class UdpReplySink {
 public:
  virtual ~UdpReplySink() = default;
  virtual asio::awaitable<void> send(Bytes reply) = 0;
  // As TcpIngress::may_reach_this_machine, for the client of a datagram.
  virtual bool may_reach_this_machine() const { return false; }
};

struct UdpSessionKey {
  SocketAddr source, target;
  bool operator==(const UdpSessionKey&) const = default;
};
struct UdpSessionKeyHash {
  std::size_t operator()(const UdpSessionKey& k) const noexcept;
};

struct UdpSessionEntry {
  std::optional<infra::registry::FlowHandle> tracked;
  std::shared_ptr<DatagramQueue> uplink;
  std::shared_ptr<FlowWindow> window;
  ReclaimRegistration reclaim;
  std::uint64_t id = 0;
};

class UdpSessionTable {
 public:
  explicit UdpSessionTable(std::size_t limit = kSessionLimit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // Ends every session of the table, also those whose outbound is still opening: their
  // task subscribes only once it opened, and finds the table closed.
  void close_all() { close_all_.latch(); }
  SignalReceiver close_all_signal() const { return close_all_.subscribe(); }

  tavo::async::AsyncMutex mu;
  // Guarded by `mu`.
  std::unordered_map<UdpSessionKey, UdpSessionEntry, UdpSessionKeyHash> sessions;
  std::vector<std::pair<UdpSessionKey, std::uint64_t>> candidates;  // least recently active last
  std::uint64_t next_scan = 0;
  std::uint64_t ids = 0;

 private:
  std::size_t limit_;
  SignalSender close_all_;
};

// The tasks of a kind still running: each holds a `Hold` in its frame, so the count falls
// only once the frame is destroyed. A frame that waits in one of the flows' own channels
// (not in the runtime's queue) when its runtime is torn down is neither resumed nor freed,
// and stays in a cycle with that channel: the owner of such tasks ends them and waits
// (`drained`) before the runtime goes.
class TaskCount {
 public:
  class Hold {
   public:
    explicit Hold(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) { n_->fetch_add(1); }
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (n_) n_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> n_;
  };
  Hold hold() const { return Hold(n_); }
  // Resumes once none runs or `bound` passed; how many still run (0: all ended).
  asio::awaitable<std::size_t> drained(std::chrono::milliseconds bound) const;

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Removes the key's entry when it still carries `id` (under the table lock).
asio::awaitable<void> remove_session_if_current(std::shared_ptr<UdpSessionTable> table, UdpSessionKey key,
                                                std::uint64_t id);

// The dataplane part of a route context: stop signal and session table.
class RouteContext {
 public:
  virtual ~RouteContext() { stop(); }
  void stop() {
    stop_.latch();
    table_->close_all();
  }
  SignalReceiver stop_signal() const { return stop_.subscribe(); }
  const std::shared_ptr<UdpSessionTable>& table() const { return table_; }

 private:
  SignalSender stop_;
  std::shared_ptr<UdpSessionTable> table_ = std::make_shared<UdpSessionTable>();
};

class DirectContext final : public rules::DirectPath, public RouteContext {};
class GroupContext final : public rules::ProxyTarget, public RouteContext {
 public:
  using rules::ProxyTarget::ProxyTarget;
};

// Makes the route contexts of each routing state; starts each context's UDP
// traffic reporter.
class DataplaneRouteHandles final : public rules::RouteHandles {
 public:
  explicit DataplaneRouteHandles(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::shared_ptr<rules::DirectPath> new_direct_path() override;
  std::shared_ptr<rules::ProxyTarget> new_proxy_target(std::weak_ptr<rules::ClientGroup> group) override;
  void retire_routing_state(const rules::RoutingState& state) override;

 private:
  asio::any_io_executor ex_;
};

// Once a second: takes every session window's counters and touches its reclaim entry.
asio::awaitable<void> report_udp_session_traffic(std::weak_ptr<UdpSessionTable> table, SignalReceiver stop);

// Whether an address is this machine's: loopback, unspecified, "this network"
// (0.0.0.0/8), or the address of one of its interfaces, the TUN's included.
// The engine runs as root: a connection it dialled to such an address would
// reach this machine's services as root, not as the user who asked for it.
bool is_this_machine(const asio::ip::address& a);
using ThisMachineCheck = corvel::infra::Hook<bool(const asio::ip::address&)>;
// The engine's DNS pipeline for a DNS flow; nothing: the flow is dropped (a
// dataplane built without DNS passes a hook that always gives nothing).
using DnsSource = corvel::infra::Hook<std::optional<dns::DnsContext>()>;
// Loopback, the IPv4-mapped forms included.
bool unmapped_is_loopback(const asio::ip::address& a);

struct DataplaneContext {
  // Targets the check calls this machine's are never dialled directly.
  DataplaneContext(ThisMachineCheck this_machine_check, DnsSource dns_source)
      : this_machine(std::move(this_machine_check)), dns(std::move(dns_source)) {}
  ThisMachineCheck this_machine;
  asio::any_io_executor executor;
  std::shared_ptr<rules::EngineContext> engine;
  DnsSource dns;
  // Serves direct flows of routing states whose direct path this dataplane did not make.
  std::shared_ptr<DirectContext> fallback_direct = std::make_shared<DirectContext>();
  std::shared_ptr<UdpSessionTable> mesh_table = std::make_shared<UdpSessionTable>();
  // The UDP flows' tasks: every datagram's routing, every session and its direct relay.
  // They end on the tables' close-all; the dataplane's drain waits for them.
  TaskCount udp_tasks;
  std::chrono::milliseconds connect_timeout{6000};
  std::chrono::milliseconds udp_idle{30000};
  // Every direct TCP socket passes this hook before it connects (none: the
  // process-wide prepare_socket hook).
  std::function<void(int fd, int family)> prepare_socket;
};

// A new strand over `ex`. Over the runtime's own io_context executor the strand is
// made over that executor itself: it then fits in an any_io_executor without a heap
// block, where a strand over an any_io_executor takes one each time it is converted,
// and asio converts it again for every operation started on it (the executor with
// work tracked), so every wait of every task on it allocated.
inline asio::any_io_executor strand_over(const asio::any_io_executor& ex) {
  if (ex.target_type() == typeid(asio::io_context::executor_type))
    return asio::make_strand(*ex.target<asio::io_context::executor_type>());
  return asio::make_strand(ex);
}

// Every flow, listener and relay runs on a strand of its own: the branches of
// one task's `||` waits then never complete on two threads at once (the
// runtime's executor runs on several threads).
inline asio::any_io_executor own_strand(const DataplaneContext& ctx) {
  return strand_over(ctx.executor);
}

// ---- TCP ----
// "ip:port", with the IPv6 address in brackets, as the flows' log lines show it.
inline std::string addr_text(const SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

asio::awaitable<void> serve_proxied_tcp(SocketAddr source, SocketAddr destination,
                                        std::unique_ptr<TcpIngress> ingress,
                                        std::shared_ptr<DataplaneContext> ctx);
asio::awaitable<void> serve_direct(std::unique_ptr<TcpIngress> ingress, SocketAddr source, SocketAddr target,
                                   std::optional<asio::ip::address> fake, std::optional<std::string> domain,
                                   std::shared_ptr<DirectContext> direct, std::shared_ptr<DataplaneContext> ctx,
                                   std::optional<rules::FakeIpHold> hold);
// Relays both directions until both ended; the byte totals (upstream to
// ingress, ingress to upstream). Throws the first I/O error.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> relay_streams(ByteStream& upstream,
                                                                       ByteStream& ingress);

// ---- UDP ----
bool is_quic_initial(std::span<const std::uint8_t> payload, const SocketAddr& target);
asio::awaitable<void> serve_proxied_udp(Bytes payload, SocketAddr source, SocketAddr destination,
                                        std::shared_ptr<UdpReplySink> sink,
                                        std::shared_ptr<DataplaneContext> ctx);
// Carries a direct session's datagrams over a kernel UDP socket connected to
// the target (bound by the target's family); counted in the context's UDP tasks
// by `running` for as long as it runs.
asio::awaitable<void> direct_udp_relay(SocketAddr target, SignalReceiver stop,
                                       std::shared_ptr<DatagramQueue> uplink,
                                       std::shared_ptr<FlowWindow> window,
                                       std::shared_ptr<ReplyQueue> downlink,
                                       std::shared_ptr<DataplaneContext> ctx, TaskCount::Hold running);

// ---- address helpers ----
rules::IpAddr to_rules_ip(const asio::ip::address& a);
asio::ip::address from_rules_ip(const rules::IpAddr& a);
// Text of the first min(n, 27) payload bytes as a list of decimal values.
std::string payload_head(std::span<const std::uint8_t> payload);

}  // namespace corvel::dataplane
