// Shared fixtures of the console tests: an engine with fixed answers and a log capture.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/infra/console/engine.hpp"
#include "engine/infra/memory/infra_log.hpp"
#include "lib/async/event.hpp"

namespace corvel::infra::console::testing {

// Captures every log record as "LEVEL target | message".
class LogCapture {
 public:
  // Empties the shared record list and then installs the capturing backend, so a test does not see
  // records left by an earlier one.
  LogCapture();
  ~LogCapture();
  // Returns a copy taken under the lock, so later records do not change it.
  std::vector<std::string> lines() const;
  void clear();
};

// Route rules whose answers are the public fields below; a test edits a field to change what the
// getter returns.
class FixtureRoute : public RouteConfig {
 public:
  std::vector<std::string> local_{"HK1", "HK2"}, across_{"JP1"};
  std::string direct_mode_ = "Trust";
  // The repeated name and the one that differs only in case are there to show that rows stay
  // separate and ordered.
  std::vector<std::pair<std::string, std::vector<std::string>>> service_{
      {"netflix", {"US1"}}, {"Netflix", {"US2"}}, {"netflix", {"US3"}}};
  std::vector<SocketAddr> yamux_{{asio::ip::make_address("10.1.0.1"), 8443},
                                 {asio::ip::make_address("::1"), 53}};
  std::string pdns_ = "doh.example";
  AutoNodesView auto_{{"HK9"}, {}, {{"netflix", {"US7"}}}};
  std::vector<std::pair<std::string, SocketAddr>> serial_{{"HK1", {asio::ip::make_address("1.2.3.4"), 443}}};

  std::vector<std::string> local() const override { return local_; }
  std::vector<std::string> across() const override { return across_; }
  std::string direct_mode() const override { return direct_mode_; }
  std::vector<std::pair<std::string, std::vector<std::string>>> service() const override { return service_; }
  std::vector<SocketAddr> yamux_instances() const override { return yamux_; }
  std::string pdns() const override { return pdns_; }
  AutoNodesView auto_nodes() const override { return auto_; }
  std::vector<std::pair<std::string, SocketAddr>> serial() const override { return serial_; }
  // Copies every field, so changes to the clone do not reach the original.
  std::unique_ptr<RouteConfig> clone() const override { return std::make_unique<FixtureRoute>(*this); }
  void set_local(std::vector<std::string> v) override { local_ = std::move(v); }
  void set_across(std::vector<std::string> v) override { across_ = std::move(v); }
  // Replaces the first exact match only: setting "netflix" changes the US1 row and leaves the US3
  // row alone. An unknown name returns false and adds nothing.
  bool set_service(const std::string& name, std::vector<std::string> v) override {
    for (auto& [n, items] : service_)
      if (n == name) {
        items = std::move(v);
        return true;
      }
    return false;
  }
};

// Engine whose answers are public fields and which records the calls it receives. Tests set fields
// before a command and read the records after it; without rules or a flow hook, some calls go on
// to BasicConsoleEngine.
class FixtureEngine : public BasicConsoleEngine {
 public:
  // Null stands for "rules not applied yet" and sends optimize_across and route_next to the base
  // class.
  std::unique_ptr<FixtureRoute> applied;
  // The configuration handed to the last completed rebuild; applied itself is not updated by a
  // rebuild.
  std::unique_ptr<FixtureRoute> rebuilt;
  int api_clients = 0, partial_rebuilds = 0;
  // Empty until optimize_across is called with rules applied; the inner value is the argument,
  // which may itself be empty.
  std::optional<std::optional<std::string>> optimized_across;
  bool optimized_auto = false;
  bool route_next_result = false;
  std::pair<std::uint64_t, std::uint64_t> traffic{0, 0};
  std::optional<MeshStatus> mesh;
  std::vector<SocketAddr> punch;
  std::vector<SocketAddr> srflx;
  GlobalPoolStats global;
  std::vector<CarrierPoolStats> pools;
  std::vector<std::string> resolved;  // "A name per_query"
  bool is_running = true;
  std::function<void(std::shared_ptr<TraceObserver>)> tcp_flow;

  bool running() const override { return is_running; }
  // Hands out a clone, so a command can edit its copy without touching applied.
  std::unique_ptr<RouteConfig> load_applied_rules() override { return applied ? applied->clone() : nullptr; }
  void replace_api_client() override { ++api_clients; }
  // When set, a rebuild waits for this event before it completes.
  std::shared_ptr<tavo::async::Event> hold_rebuild;
  // The configuration is held by the coroutine while it waits, so rebuilt keeps its old value
  // until the event is set.
  asio::awaitable<void> rebuild_routing(std::unique_ptr<RouteConfig> cfg) override {
    if (hold_rebuild) co_await hold_rebuild->wait();
    // The cast is unchecked, so the configuration must be a FixtureRoute, as the clones from
    // load_applied_rules are. release() gives up ownership and rebuilt takes it over.
    rebuilt.reset(static_cast<FixtureRoute*>(cfg.release()));
  }
  void optimize_across(std::optional<std::string> across, bool a) override {
    if (!applied) return BasicConsoleEngine::optimize_across(across, a);
    optimized_across = across;
    optimized_auto = a;
  }
  bool route_next() override { return applied ? route_next_result : BasicConsoleEngine::route_next(); }
  asio::awaitable<void> partial_rebuild() override {
    // An asio awaitable starts suspended, so this counts rebuilds that ran, not mere calls.
    ++partial_rebuilds;
    co_return;
  }
  std::pair<std::uint64_t, std::uint64_t> traffic_bytes() override { return traffic; }
  std::optional<MeshStatus> mesh_status() override { return mesh; }
  void set_punch_server_override(std::vector<SocketAddr> s) override { punch = std::move(s); }
  void set_injected_srflx(SocketAddr a) override { srflx.push_back(a); }
  void clear_injected_srflx() override { srflx.clear(); }
  GlobalPoolStats global_pool_stats() override { return global; }
  std::vector<CarrierPoolStats> carrier_pool_stats() override { return pools; }
  asio::awaitable<std::pair<std::vector<asio::ip::address>, std::optional<std::string>>> resolve_name(
      std::string name, bool aaaa, bool per_query) override {
    using Answer = std::pair<std::vector<asio::ip::address>, std::optional<std::string>>;
    // Logs the request as record type, name and flag, for instance "A example.com set" when
    // per_query is true. The AAAA branch then gives an error text without addresses, the other two
    // fixed addresses without an error.
    resolved.push_back(std::string(aaaa ? "AAAA " : "A ") + name + (per_query ? " set" : " clear"));
    if (aaaa) co_return Answer{{}, std::string("no AAAA record")};
    co_return Answer{{asio::ip::make_address("192.0.2.1"), asio::ip::make_address("192.0.2.2")}, std::nullopt};
  }
  void serve_proxied_tcp(FlowDescription f, std::shared_ptr<TraceObserver> o) override {
    last_flow = f;
    // A test can take over the flow and drive the observer itself; otherwise the base class serves
    // it.
    if (tcp_flow)
      tcp_flow(o);
    else
      BasicConsoleEngine::serve_proxied_tcp(f, o);
  }
  void serve_proxied_udp(FlowDescription f, std::vector<std::uint8_t> d) override {
    last_flow = f;
    // Tells which of the two datagram entrances was used, as both store the flow and payload in
    // the same fields.
    udp_kind = "udp";
    datagram = d;
  }
  void dns_query_task(FlowDescription f, std::vector<std::uint8_t> d) override {
    last_flow = f;
    udp_kind = "dns";
    datagram = d;
  }
  // Short, so that a test which runs into this wait is not held up for long.
  std::chrono::milliseconds trace_shutdown_wait() override { return std::chrono::milliseconds(20); }
  std::optional<FlowDescription> last_flow;
  std::string udp_kind;
  std::vector<std::uint8_t> datagram;
};

std::vector<std::string> run(ConsoleEngine& engine, const std::string& line);

}  // namespace corvel::infra::console::testing
