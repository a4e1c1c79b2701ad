// The process-wide registry of live data-plane connections (flows) and carrier
// connections to proxy nodes (tunnels), with a once-a-second traffic sampler per tunnel.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/infra/registry/health.hpp"
#include "platform/sockets/tcp_metrics.hpp"

namespace corvel::infra::registry {

using SocketAddr = asio::ip::tcp::endpoint;

enum class FlowStatus : std::uint8_t { Init = 0, Connecting = 1, Connected = 2, Communicating = 3 };

struct FlowMode {
  enum class Kind : std::uint8_t { Direct, Mesh, Proxy };
  Kind kind = Kind::Direct;
  bool p2p = false;                     // Mesh: direct peer-to-peer path
  std::vector<std::string> candidates;  // Proxy
  std::optional<std::string> node;      // Proxy: the node that carries the flow

  static FlowMode direct() { return {}; }
  static FlowMode mesh(bool p2p) { return {Kind::Mesh, p2p, {}, std::nullopt}; }
  static FlowMode proxy(std::vector<std::string> c) {
    return {Kind::Proxy, false, std::move(c), std::nullopt};
  }
};

struct TrackedFlow {
  std::uint64_t id = 0;
  std::uint8_t protocol = 0;  // 0 TCP, anything else UDP
  FlowMode mode;
  std::uint8_t status = 0;
  std::optional<std::uint64_t> carrier;
  std::optional<SocketAddr> local, remote;
  std::optional<asio::ip::address> fakeip;
  std::optional<std::string> domain;
  std::uint64_t backlog = 0, tx_speed = 0, rx_speed = 0, total_tx = 0, total_rx = 0;
  WallTime created, updated;
};

// Load record of one carrier, shared between the carrier pool and the sampler.
struct StreamMeter {
  std::atomic<std::uint64_t> streams{0};
  std::atomic<std::uint64_t> dns_streams{0};
  std::atomic<std::uint64_t> last_active_ms{0};
  const std::uint64_t busy_threshold;
  const std::uint64_t streams_max;
  std::atomic<std::uint64_t> last_sample_bytes{0};
  std::atomic<std::uint64_t> backlog{0};
  std::atomic<std::uint64_t> queue_delay_us{0};
  std::atomic<std::uint32_t> busy_samples{0};
  std::atomic<std::uint8_t> exclusive{0};
  std::atomic<std::uint8_t> pressured{0};
  std::atomic<std::uint8_t> loss_recovery{0};
  StreamMeter(std::uint64_t threshold, std::uint64_t max) : busy_threshold(threshold), streams_max(max) {}
};
std::shared_ptr<StreamMeter> stream_meter_new(std::uint64_t busy_threshold = 524288,
                                              std::uint64_t streams_max = 8);
struct StreamMeterView {
  std::uint32_t busy_samples;
  std::uint64_t last_sample_bytes, backlog;
  bool loss_recovery;
};
StreamMeterView stream_meter_get(const StreamMeter& m);
void stream_meter_set_last_active(StreamMeter& m, std::uint64_t ms);
void stream_meter_set_exclusive(StreamMeter& m, bool on);
void stream_meter_set_pressured(StreamMeter& m, bool on);
std::uint64_t elapsed_since_active(const StreamMeter& m);
// Milliseconds of the monotonic clock since a process-wide start fixed on first use.
std::uint64_t elapsed_ms();

// Byte counters of a metered stream.
struct ByteMeter {
  std::atomic<std::uint64_t> backlog{0};
  std::atomic<std::uint64_t> tx{0};
  std::atomic<std::uint64_t> rx{0};
};
// Sent/received counters for tunnels that count their own bytes.
struct CounterPair {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};
void add_tx_bytes(CounterPair& p, std::uint64_t n);
void add_rx_bytes(CounterPair& p, std::uint64_t n);

struct TunnelRow {
  std::uint64_t id = 0;
  std::uint8_t kind = 0;
  std::string node;
  bool established = false;
  std::optional<SocketAddr> local;
  SocketAddr remote;
  std::uint64_t backlog = 0, tx_speed = 0, rx_speed = 0, total_tx = 0, total_rx = 0;
  WallTime created, updated;
  std::optional<tavo::platform::TcpMetrics> tcp;
  // Meter view when a meter is attached.
  std::optional<std::uint64_t> streams, streams_max, dns_streams, idle_ms;
  std::optional<std::uint8_t> role;  // 0 idle, 1 shared, 2 exclusive
  std::optional<std::uint8_t> pressured;
  std::optional<std::uint64_t> last_sample_bytes;
};

// ---- flow table ----
std::uint64_t register_connection(std::uint8_t protocol, FlowMode mode);
void set_flow_status(std::uint64_t id, std::uint8_t status);
inline void set_flow_status_1(std::uint64_t id) {
  set_flow_status(id, 1);
}
inline void set_flow_status_2(std::uint64_t id) {
  set_flow_status(id, 2);
}
inline void set_flow_status_3(std::uint64_t id) {
  set_flow_status(id, 3);
}
void set_flow_carrier(std::uint64_t id, std::optional<std::uint64_t> carrier);
void set_flow_local_addr(std::uint64_t id, std::optional<SocketAddr> addr);
void set_flow_remote_addr(std::uint64_t id, std::optional<SocketAddr> addr);
void set_flow_fakeip(std::uint64_t id, std::optional<asio::ip::address> ip,
                     std::optional<std::string> domain);
void set_flow_backlog(std::uint64_t id, std::uint64_t backlog);
void set_flow_traffic(std::uint64_t id, std::uint64_t tx_speed, std::uint64_t rx_speed,
                      std::uint64_t total_tx, std::uint64_t total_rx);
void set_flow_node(std::uint64_t id, std::string node);
void untrack_on_drop(std::uint64_t id);
std::vector<TrackedFlow> connection_rows();
UsageRow connection_usage();

// Owns a flow id; dropping it untracks the flow.
class FlowHandle {
 public:
  FlowHandle() = default;
  FlowHandle(std::uint8_t protocol, FlowMode mode) : id_(register_connection(protocol, std::move(mode))) {}
  FlowHandle(FlowHandle&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  FlowHandle& operator=(FlowHandle&& o) noexcept;
  ~FlowHandle();
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_ = 0;
};

// ---- tunnel table ----
std::uint64_t register_proxy_stream(std::uint8_t kind, SocketAddr remote, std::string node);
// Records the wrapped stream's addresses and descriptor; returns the entry's budgeted
// flag (a new flag already set when the id is gone).
std::shared_ptr<std::atomic<std::uint8_t>> note_stream_details(std::uint64_t id,
                                                               std::optional<SocketAddr> local,
                                                               std::optional<SocketAddr> peer, int fd);
// Clears the recorded descriptor (called before the socket closes).
void forget_stream_socket(std::uint64_t id);
std::shared_ptr<CounterPair> attach_stream_counters(std::uint64_t id, const asio::any_io_executor& ex);
// Owns a tunnel that counts its own bytes; dropping it untracks the tunnel.
class StreamCounters {
 public:
  StreamCounters(std::uint64_t id, std::shared_ptr<CounterPair> pair) : id_(id), pair_(std::move(pair)) {}
  StreamCounters(StreamCounters&& o) noexcept : id_(o.id_), pair_(std::move(o.pair_)) { o.id_ = 0; }
  StreamCounters& operator=(StreamCounters&&) = delete;
  ~StreamCounters();
  std::uint64_t id() const { return id_; }
  CounterPair& counters() const { return *pair_; }

 private:
  std::uint64_t id_;
  std::shared_ptr<CounterPair> pair_;
};
StreamCounters attach_counted_stream(std::uint64_t id, const asio::any_io_executor& ex);

void mark_stream_budgeted(std::uint64_t id);
void attach_stream_meter(std::uint64_t id, std::shared_ptr<StreamMeter> meter);
void mark_stream_established(std::uint64_t id);
void untrack_proxy_stream(std::uint64_t id);
std::vector<TunnelRow> tunnel_rows();

// ---- per-tunnel sampler ----
struct TunnelSampler {
  std::uint64_t id;
  std::variant<std::shared_ptr<ByteMeter>, std::shared_ptr<CounterPair>> source;
  std::uint64_t prev_tx = 0, prev_rx = 0;
};
// One sample; false when the tunnel is gone (the sampler ends).
bool sample_tunnel_once(TunnelSampler& s);
// Runs the sampler once a second on the executor until the tunnel is gone.
void spawn_tunnel_sampler(const asio::any_io_executor& ex, TunnelSampler s);

// Empties both tables (tests only; ids keep counting).
void reset_registry_for_tests();

}  // namespace corvel::infra::registry
