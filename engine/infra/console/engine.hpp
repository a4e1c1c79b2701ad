// What the console reaches of the running engine. The engine core implements this
// interface over its subsystems; BasicConsoleEngine gives the answers of an engine whose
// subsystems hold nothing yet (no rules, no mesh, no pools) and keeps the process-wide
// switches, so callers can override only what has landed.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/infra/console/command_output.hpp"
#include "engine/infra/memory/governor.hpp"
#include "engine/infra/registry/registry.hpp"

namespace corvel::infra::console {

using registry::SocketAddr;

struct MemInfo {
  std::uint64_t cap = 0, usage = 0, unit = 0;
};
std::string mem_info_text(const MemInfo& m);  // "MemInfo { cap: N, usage: N, unit: N }"

// Node choice of the automatic optimisation: per scope a list of node serials.
struct AutoNodesView {
  std::vector<std::string> local, across;
  std::vector<std::pair<std::string, std::vector<std::string>>> service;
};

// The applied route configuration as the console reads and overrides it.
class RouteConfig {
 public:
  virtual ~RouteConfig() = default;
  virtual std::vector<std::string> local() const = 0;
  virtual std::vector<std::string> across() const = 0;
  virtual std::string direct_mode() const = 0;  // "Local" or "Trust"
  virtual std::vector<std::pair<std::string, std::vector<std::string>>> service() const = 0;
  virtual std::vector<SocketAddr> yamux_instances() const = 0;
  virtual std::string pdns() const = 0;
  virtual AutoNodesView auto_nodes() const = 0;
  virtual std::vector<std::pair<std::string, SocketAddr>> serial() const = 0;

  virtual std::unique_ptr<RouteConfig> clone() const = 0;
  virtual void set_local(std::vector<std::string> items) = 0;
  virtual void set_across(std::vector<std::string> items) = 0;
  // Replaces the selection of the first service entry with this exact name; false when none.
  virtual bool set_service(const std::string& name, std::vector<std::string> items) = 0;
};

struct GlobalPoolStats {
  std::uint64_t pools = 0, carriers = 0, idle = 0, nominal_bytes = 0, cap_bytes = 0, global_cap = 0,
                global_idle_keep = 0, reclaimed = 0, denied = 0, over_budget = 0;
};

struct CarrierPoolStats {
  std::string label;
  std::vector<std::uint64_t> carrier_ids;
  std::vector<std::uint64_t> carrier_streams;
  std::uint64_t streams_max = 0, exclusive = 0, idle = 0, pending = 0, waiters = 0, peak_pending = 0,
                alert_exceeded = 0;
  struct {
    std::uint64_t target = 0, full = 0, exclusive = 0, connect_failed = 0, idle_reaped = 0, session_error = 0;
  } grow;
  struct {
    std::uint64_t marked = 0, removed = 0, idle_keep = 0, idle_over_keep = 0;
  } saturate;
  struct {
    std::uint64_t candidates_empty = 0, fallback = 0, await_pending = 0, await_timeout = 0, await_wait_ms = 0,
                  waits = 0, hint_changed_choice = 0, exclusive_denied = 0, acquire_failed = 0;
  } pick;
};

using memory::ReclaimStats;

enum class MeshState : std::uint8_t { Stopped = 0, Registering = 1, Ready = 2, Failed = 3 };
struct MeshStatus {
  MeshState state = MeshState::Stopped;
  std::uint32_t mesh_ip = 0;                              // big-endian read, meaningful when Ready
  std::vector<std::pair<std::uint32_t, bool>> p2p_paths;  // peer mesh IPv4, direct path open
  std::optional<std::vector<SocketAddr>> punch_override;
  std::vector<SocketAddr> injected_srflx;
};

// The local side of a synthetic trace flow.
class TraceObserver {
 public:
  virtual ~TraceObserver() = default;
  virtual void connected() = 0;
  // kind: "NetworkUnreachable", "HostUnreachable" or "ConnectionReset".
  virtual void connect_failed(const std::string& kind) = 0;
  virtual void ended(bool reset) = 0;
};

class ConsoleListener;

struct FlowDescription {
  SocketAddr source;
  SocketAddr destination;
  std::vector<std::uint8_t> initial_queue;
};

// Held by shared_ptr; the loopback console keeps only a weak reference.
class ConsoleEngine : public std::enable_shared_from_this<ConsoleEngine> {
 public:
  virtual ~ConsoleEngine() = default;

  virtual bool running() const = 0;

  // Routing rules.
  virtual std::unique_ptr<RouteConfig> load_applied_rules() = 0;
  // The override path: a fresh service API client, then the routing rebuild with cfg.
  virtual void replace_api_client() = 0;
  virtual asio::awaitable<void> rebuild_routing(std::unique_ptr<RouteConfig> cfg) = 0;
  virtual void optimize_across(std::optional<std::string> across, bool auto_flag) = 0;
  virtual bool route_next() = 0;
  // Sends the control request "partial_rebuild" and completes once it is handled.
  virtual asio::awaitable<void> partial_rebuild() = 0;

  // Proxy clients.
  virtual std::pair<std::uint64_t, std::uint64_t> traffic_bytes() = 0;
  virtual std::uint8_t yamux_mode() = 0;  // 0 off, 1 auto, 2 force
  virtual void set_yamux_mode(std::uint8_t mode) = 0;
  virtual std::vector<std::string> list_exclusive_rules() = 0;
  // Number of rules installed, or the parser's error text.
  virtual std::pair<std::optional<std::size_t>, std::string> set_exclusive_rules(const std::string& text) = 0;
  virtual void reset_exclusive_rules() = 0;
  virtual std::uint64_t dns_bytes_total() = 0;
  virtual MemInfo traffic_registry_usage() = 0;
  virtual GlobalPoolStats global_pool_stats() = 0;
  virtual std::vector<CarrierPoolStats> carrier_pool_stats() = 0;

  // DNS.
  virtual std::uint8_t dns_zero_rtt_mode() = 0;  // 0 off, 1 auto, 2 on
  virtual void set_dns_zero_rtt_mode(std::uint8_t mode) = 0;
  virtual bool dns_https_cut() = 0;
  virtual void set_dns_https_cut(bool cut) = 0;
  virtual MemInfo dns_cache_usage() = 0;
  // Entries in use and remaining room of the fake-IP tables (waits for their lock).
  virtual std::pair<MemInfo, MemInfo> fakeip_usage() = 0;
  virtual std::pair<MemInfo, MemInfo> routing_cache_stats() = 0;  // routing.domain, routing.name2ip

  // Data plane.
  virtual bool admit_enabled() = 0;
  virtual void set_admit_enabled(bool on) = 0;
  virtual ReclaimStats reclaim_registry_stats() = 0;
  virtual std::uint64_t blind_reclaim_count() = 0;
  virtual std::uint64_t reclaim_count() = 0;

  // Mesh: none when the mesh is off or not yet ready.
  virtual std::optional<MeshStatus> mesh_status() = 0;
  virtual void set_punch_server_override(std::vector<SocketAddr> servers) = 0;
  virtual void set_injected_srflx(SocketAddr addr) = 0;
  virtual void clear_injected_srflx() = 0;

  // Trace: detached flow work on the engine runtime.
  virtual void serve_proxied_tcp(FlowDescription flow, std::shared_ptr<TraceObserver> observer) = 0;
  virtual void serve_trace_dns_tcp(FlowDescription flow, std::shared_ptr<TraceObserver> observer) = 0;
  virtual void serve_proxied_udp(FlowDescription flow, std::vector<std::uint8_t> datagram) = 0;
  virtual void dns_query_task(FlowDescription flow, std::vector<std::uint8_t> datagram) = 0;
  // A or AAAA lookup through the engine's DNS pipeline: addresses, or the error text.
  virtual asio::awaitable<std::pair<std::vector<asio::ip::address>, std::optional<std::string>>> resolve_name(
      std::string name, bool aaaa, bool per_query) = 0;
  virtual std::chrono::milliseconds trace_shutdown_wait() { return std::chrono::seconds(30); }

  // Runs a task on the engine runtime that ends, at the latest, when the engine stops
  // (the memory-trace sampler).
  virtual void spawn_detached(asio::awaitable<void> work) = 0;
  // Runs one command's task on the engine runtime and blocks the calling thread (never
  // one of the runtime's own) until the task has ended.
  virtual void run_to_end(asio::awaitable<void> task) = 0;
  // The loopback console started by "listen": the engine stops it when it stops.
  virtual void keep_console_listener(std::shared_ptr<ConsoleListener> listener) = 0;
};

// An engine whose subsystems hold nothing yet; the switches live here process-wide.
class BasicConsoleEngine : public ConsoleEngine {
 public:
  bool running() const override { return true; }
  std::unique_ptr<RouteConfig> load_applied_rules() override { return nullptr; }
  void replace_api_client() override {}
  asio::awaitable<void> rebuild_routing(std::unique_ptr<RouteConfig>) override;
  void optimize_across(std::optional<std::string>, bool) override;
  bool route_next() override;
  asio::awaitable<void> partial_rebuild() override { co_return; }
  std::pair<std::uint64_t, std::uint64_t> traffic_bytes() override { return {0, 0}; }
  std::uint8_t yamux_mode() override;
  void set_yamux_mode(std::uint8_t mode) override;
  std::vector<std::string> list_exclusive_rules() override;
  std::pair<std::optional<std::size_t>, std::string> set_exclusive_rules(const std::string& text) override;
  void reset_exclusive_rules() override;
  std::uint64_t dns_bytes_total() override { return 0; }
  MemInfo traffic_registry_usage() override { return {0, 0, 24}; }
  GlobalPoolStats global_pool_stats() override { return {}; }
  std::vector<CarrierPoolStats> carrier_pool_stats() override { return {}; }
  std::uint8_t dns_zero_rtt_mode() override;
  void set_dns_zero_rtt_mode(std::uint8_t mode) override;
  bool dns_https_cut() override;
  void set_dns_https_cut(bool cut) override;
  MemInfo dns_cache_usage() override { return {0, 0, 0}; }
  std::pair<MemInfo, MemInfo> fakeip_usage() override { return {{0, 0, 88}, {0, 0, 80}}; }
  std::pair<MemInfo, MemInfo> routing_cache_stats() override { return {{0, 0, 64}, {0, 0, 40}}; }
  bool admit_enabled() override;
  void set_admit_enabled(bool on) override;
  ReclaimStats reclaim_registry_stats() override { return {}; }
  std::uint64_t blind_reclaim_count() override { return 0; }
  std::uint64_t reclaim_count() override { return 0; }
  std::optional<MeshStatus> mesh_status() override { return std::nullopt; }
  void set_punch_server_override(std::vector<SocketAddr>) override {}
  void set_injected_srflx(SocketAddr) override {}
  void clear_injected_srflx() override {}
  void serve_proxied_tcp(FlowDescription, std::shared_ptr<TraceObserver> observer) override;
  void serve_trace_dns_tcp(FlowDescription, std::shared_ptr<TraceObserver> observer) override;
  void serve_proxied_udp(FlowDescription, std::vector<std::uint8_t>) override {}
  void dns_query_task(FlowDescription, std::vector<std::uint8_t>) override {}
  asio::awaitable<std::pair<std::vector<asio::ip::address>, std::optional<std::string>>> resolve_name(
      std::string, bool, bool) override;
  void spawn_detached(asio::awaitable<void> work) override;
  // No engine runtime here: the task runs on a context of the calling thread.
  void run_to_end(asio::awaitable<void> task) override;
  // Kept until stop_console_listeners() or until this engine goes.
  void keep_console_listener(std::shared_ptr<ConsoleListener> listener) override;
  void stop_console_listeners();
  ~BasicConsoleEngine() override;

 private:
  std::mutex listeners_mu_;
  std::vector<std::shared_ptr<ConsoleListener>> listeners_;
};

}  // namespace corvel::infra::console
