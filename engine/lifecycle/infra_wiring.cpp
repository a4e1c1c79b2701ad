/*
 * Connects an engine core to the operator console, the health registry, data collection and the
 * memory governor. The console engine and the capture reporter hold the core weakly and lock it
 * per call, so they do not keep a stopped engine alive. A command goes from dispatch through
 * run_command_line to the console engine, which reads or changes the core's services; it reaches a
 * core only after attach_console_engine. Separately, memory_loop_task samples the footprint, feeds
 * the memory model and applies its decision to flows and caches until its token is cancelled or
 * the core is gone. The footprint source and the registry readers belong to the process, not to
 * one engine.
 */
#include "engine/lifecycle/infra_wiring.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <limits>
#include <mutex>
#include <utility>

#include "engine/dataplane/reclaim.hpp"
#include "engine/dataplane/shards.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/infra/base/settings.hpp"
#include "engine/infra/console/dispatcher.hpp"
#include "engine/infra/console/command_output.hpp"
#include "engine/infra/console/engine.hpp"
#include "engine/infra/console/mem_report.hpp"
#include "engine/infra/memory/governor.hpp"
#include "engine/infra/memory/infra_log.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/data_collection.hpp"
#include "engine/infra/registry/health.hpp"
#include "engine/lifecycle/dataplane_wiring.hpp"
#include "engine/lifecycle/dns_wiring.hpp"
#include "engine/lifecycle/engine.hpp"
#include "engine/mesh/punch_state.hpp"
#include "engine/proxy/client.hpp"
#include "engine/proxy/pool.hpp"
#include "engine/rules/records.hpp"
#include "lib/async/block_on.hpp"
#include "lib/async/select.hpp"

namespace corvel::lifecycle {
namespace {

namespace con = corvel::infra::console;
namespace mem = corvel::infra::memory;
constexpr const char* kBackground = "corvel_core::background";

// Runs `work` until it ends or the token is cancelled, whichever comes first.
asio::awaitable<void> until_cancelled(asio::awaitable<void> work, tavo::async::CancelToken token) {
  using namespace tavo::async::awaitable_operators;
  // Which side won is dropped, so the caller cannot tell finished work from work cut short.
  co_await (token.cancelled() || std::move(work));
}

// Has no state of its own: the aggregates live in the registry, so two instances would act on the
// same figures.
class RegistryHealth final : public HealthStats {
 public:
  std::optional<Bytes> snapshot() override {
    auto report = corvel::infra::registry::health_aggregates_snapshot();
    if (!report) return std::nullopt;
    return corvel::infra::registry::encode_health_report(*report);
  }
  void restore() override { corvel::infra::registry::restore_health_aggregates(); }
  void drop_pending() override { corvel::infra::registry::drop_pending_health(); }
};

// The client side of a console trace probe: connecting and ending are
// reported to the observer; the probe sends its initial queue, then ends its
// sending side, and drops what comes back.
class TraceStream final : public tavo::io::ByteStream {
 public:
  TraceStream(std::shared_ptr<con::TraceObserver> observer, std::vector<std::uint8_t> initial,
              asio::any_io_executor ex)
      : observer_(std::move(observer)), initial_(std::move(initial)), ex_(std::move(ex)) {}
  ~TraceStream() override { close(); }
  asio::any_io_executor get_executor() override { return ex_; }
  // Hands out the initial queue in pieces, then returns 0, which the flow reads as the end of the
  // client's data. Ten queued bytes and a buffer of four give 4, 4, 2 and then 0. sent_ never
  // passes the queue's size, so the subtraction cannot wrap; an empty queue gives 0 at once.
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), initial_.size() - sent_);
    std::copy_n(initial_.begin() + static_cast<std::ptrdiff_t>(sent_), n, buf.begin());
    sent_ += n;
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t>) override { co_return; }
  // An orderly end from the flow's side, reported as not reset. It has to come before close to
  // count as such.
  asio::awaitable<void> shutdown_write() override {
    end(false);
    co_return;
  }
  void close() noexcept override { end(true); }

 private:
  // The exchange lets just the first end through. After shutdown_write the later close, or the
  // destructor's, therefore does not report a second end or turn the orderly one into a reset.
  void end(bool reset) {
    if (ended_.exchange(true)) return;
    observer_->ended(reset);
  }
  std::shared_ptr<con::TraceObserver> observer_;
  std::vector<std::uint8_t> initial_;
  std::size_t sent_ = 0;
  asio::any_io_executor ex_;
  std::atomic<bool> ended_{false};
};

// Turns the flow's decision on the connection into observer reports: accept means connected,
// reject means failed with the reason's name. What happens after accept is reported by the stream.
class TraceIngress final : public corvel::dataplane::TcpIngress {
 public:
  TraceIngress(std::shared_ptr<con::TraceObserver> observer, std::vector<std::uint8_t> initial,
               asio::any_io_executor ex)
      : observer_(std::move(observer)), initial_(std::move(initial)), ex_(std::move(ex)) {}
  asio::awaitable<std::unique_ptr<tavo::io::ByteStream>> accept() override {
    observer_->connected();
    // Moves the queue out of the ingress, so the initial bytes go to the stream of the first
    // accept only.
    co_return std::make_unique<TraceStream>(observer_, std::move(initial_), ex_);
  }
  asio::awaitable<void> reject(corvel::dataplane::RejectReason reason) override {
    observer_->connect_failed(corvel::dataplane::reject_reason_name(reason));
    co_return;
  }

 private:
  std::shared_ptr<con::TraceObserver> observer_;
  std::vector<std::uint8_t> initial_;
  asio::any_io_executor ex_;
};

std::unique_ptr<corvel::dataplane::TcpIngress> make_trace_ingress(
    std::shared_ptr<con::TraceObserver> observer, std::vector<std::uint8_t> initial,
    asio::any_io_executor ex) {
  return std::make_unique<TraceIngress>(std::move(observer), std::move(initial), std::move(ex));
}

// A v4 address sits in the first four bytes of addr; the scope matters for v6 alone.
asio::ip::tcp::endpoint endpoint_of(const corvel::rules::SocketAddr& a) {
  if (a.v6) return {asio::ip::address_v6(a.addr, a.scope), a.port};
  return {asio::ip::address_v4({a.addr[0], a.addr[1], a.addr[2], a.addr[3]}), a.port};
}

std::vector<std::string> text_list(const corvel::rules::TextList& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& t : list) out.push_back(t.str());
  return out;
}

corvel::rules::TextList rule_texts(std::vector<std::string> items) {
  corvel::rules::TextList out;
  out.reserve(items.size());
  for (auto& t : items) out.emplace_back(t);
  return out;
}

// The applied route configuration as the console reads it, and the working
// copy that its override changes.
class AppliedRouteConfig final : public con::RouteConfig {
 public:
  explicit AppliedRouteConfig(corvel::rules::RawRouteConfig config) : config_(std::move(config)) {}
  const corvel::rules::RawRouteConfig& config() const { return config_; }

  std::vector<std::string> local() const override { return text_list(config_.local); }
  std::vector<std::string> across() const override { return text_list(config_.across); }
  // Every mode other than Local reads as "Trust", so a new mode needs a case of its own here.
  std::string direct_mode() const override {
    return config_.direct_mode == corvel::rules::DirectMode::Local ? "Local" : "Trust";
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> service() const override {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& e : config_.service) out.emplace_back(e.name.str(), text_list(e.nodes));
    return out;
  }
  std::vector<con::SocketAddr> yamux_instances() const override {
    std::vector<con::SocketAddr> out;
    for (const auto& a : config_.yamux.instance) out.push_back(endpoint_of(a));
    return out;
  }
  std::string pdns() const override { return config_.pdns.str(); }
  con::AutoNodesView auto_nodes() const override {
    con::AutoNodesView out;
    out.local = text_list(config_.auto_.local);
    out.across = text_list(config_.auto_.across);
    for (const auto& e : config_.auto_.service) out.service.emplace_back(e.name.str(), text_list(e.items));
    return out;
  }
  std::vector<std::pair<std::string, con::SocketAddr>> serial() const override {
    std::vector<std::pair<std::string, con::SocketAddr>> out;
    for (const auto& e : config_.serial) out.emplace_back(e.name.str(), endpoint_of(e.address));
    return out;
  }
  // The clone holds its own raw configuration, so the setters on it leave this one as it was.
  std::unique_ptr<con::RouteConfig> clone() const override {
    return std::make_unique<AppliedRouteConfig>(config_);
  }
  void set_local(std::vector<std::string> items) override { config_.local = rule_texts(std::move(items)); }
  void set_across(std::vector<std::string> items) override { config_.across = rule_texts(std::move(items)); }
  // Replaces the nodes of the first entry with this name. An unknown name adds no entry: the
  // configuration stays unchanged and the result is false.
  bool set_service(const std::string& name, std::vector<std::string> items) override {
    for (auto& e : config_.service) {
      if (e.name.view() != name) continue;
      e.nodes = rule_texts(std::move(items));
      return true;
    }
    return false;
  }

 private:
  corvel::rules::RawRouteConfig config_;
};

// What the console reaches of the running engine; subsystems that have not
// landed answer as empty ones.
class FrameConsoleEngine final : public DnsConsoleEngine {
  // Null when there is no mesh service. The context is loaded anew for each call, so a mesh that
  // was stopped or started in between is noticed.
  static std::shared_ptr<corvel::mesh::PunchState> punch_state(EngineCore& core) {
    return core.services.mesh ? core.services.mesh->punch_state(core.mesh.context.load()) : nullptr;
  }
  static std::vector<con::SocketAddr> to_socket_addrs(const std::vector<asio::ip::udp::endpoint>& in) {
    std::vector<con::SocketAddr> out;
    for (const auto& e : in) out.emplace_back(e.address(), e.port());
    return out;
  }
  static std::vector<asio::ip::udp::endpoint> to_udp(const std::vector<con::SocketAddr>& in) {
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& e : in) out.emplace_back(e.address(), e.port());
    return out;
  }

 public:
  explicit FrameConsoleEngine(std::weak_ptr<EngineCore> core) : core_(std::move(core)) {}

  std::optional<Running> dns_running() override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return Running{engine_dns_pipeline(core->services.dns), core->runtime};
  }

  bool running() const override { return !core_.expired(); }
  std::unique_ptr<con::RouteConfig> load_applied_rules() override {
    auto core = core_.lock();
    if (!core) return nullptr;
    auto config = core->services.routing->applied_config();
    if (!config) return nullptr;
    // Wraps a copy, so the console can change it without touching the configuration in use. A null
    // result above means either that the engine is gone or that no configuration is applied.
    return std::make_unique<AppliedRouteConfig>(*config);
  }
  void replace_api_client() override {
    auto core = core_.lock();
    if (!core) return;
    // A fresh client has not answered a check yet: the next check races again.
    core->shared_client.store(core->fresh_client());
    core->client_proven.store(false);
  }
  // The override's rebuild: the names are dropped, no client factory is taken
  // over, and the API client was just replaced.
  asio::awaitable<void> rebuild_routing(std::unique_ptr<con::RouteConfig> cfg) override {
    auto core = core_.lock();
    // Borrowed from cfg, which stays in the coroutine frame and so outlives the rebuild awaited
    // below. The cast gives null for a configuration of another class; that case goes to the base
    // engine, as does a missing core or runtime.
    auto* applied = dynamic_cast<AppliedRouteConfig*>(cfg.get());
    if (!core || !core->runtime || !applied) {
      co_await BasicConsoleEngine::rebuild_routing(std::move(cfg));
      co_return;
    }
    try {
      co_await core->services.routing->rebuild_config(applied->config(), engine_rebuild_steps(*core, false, false));
    } catch (const std::exception& e) {
      // The failure ends here as a log line; the awaiting command resumes as it does after a
      // successful rebuild.
      CORVEL_WARN(kBackground, "override rebuild failed: {}", e.what());
    }
  }
  void optimize_across(std::optional<std::string> across, bool auto_flag) override {
    auto core = core_.lock();
    if (!core) return;
    OptimizeNodeSelect sel;
    sel.across = std::move(across);
    sel.auto_across = auto_flag;
    core->services.routing->optimize(sel, auto_flag, true);
  }
  bool route_next() override {
    auto core = core_.lock();
    return core && core->services.routing->route_next(true);
  }
  asio::awaitable<void> partial_rebuild() override {
    auto core = core_.lock();
    if (!core || !core->runtime) co_return;
    try {
      co_await send_partial_rebuild(std::move(core));
    } catch (const std::exception& e) {
      // As with the override rebuild, an exception is logged and does not reach the command.
      CORVEL_WARN(kBackground, "partial rebuild from the console failed: {}", e.what());
    }
  }
  std::pair<std::uint64_t, std::uint64_t> traffic_bytes() override {
    auto core = core_.lock();
    return core ? core->services.proxy->traffic_bytes() : std::pair<std::uint64_t, std::uint64_t>{0, 0};
  }
  // The proxy clients' switches (read by the clients) and figures.
  std::uint8_t yamux_mode() override { return static_cast<std::uint8_t>(corvel::proxy::yamux_mode()); }
  void set_yamux_mode(std::uint8_t mode) override {
    corvel::proxy::set_yamux_mode(static_cast<corvel::proxy::YamuxMode>(mode));
  }
  std::vector<std::string> list_exclusive_rules() override { return corvel::proxy::list_exclusive_rules(); }
  std::pair<std::optional<std::size_t>, std::string> set_exclusive_rules(const std::string& text) override {
    auto r = corvel::proxy::set_exclusive_rules(text);
    // A size in the variant becomes the first member with an empty text; otherwise the first
    // member stays empty and the text carries the variant's string.
    if (auto* n = std::get_if<std::size_t>(&r)) return {*n, std::string()};
    return {std::nullopt, std::get<std::string>(r)};
  }
  void reset_exclusive_rules() override { corvel::proxy::reset_exclusive_rules(); }
  std::uint64_t dns_bytes_total() override { return corvel::proxy::quic_rx_bytes_total(); }
  con::MemInfo traffic_registry_usage() override {
    const auto u = corvel::proxy::traffic_registry_usage();
    return {u.capacity, u.entries, u.entry_bytes};
  }
  // The figures are read one after another while the pools keep working, so they need not add up
  // to one exact moment.
  con::GlobalPoolStats global_pool_stats() override {
    namespace px = corvel::proxy;
    con::GlobalPoolStats g;
    const auto pools = px::registered_pools();
    g.pools = pools.size();
    for (const auto& p : pools) g.idle += p->snapshot().idle;
    auto& t = px::pool_totals();
    g.carriers = t.carriers.load();
    g.nominal_bytes = corvel::infra::memory::model_value();
    g.global_cap = corvel::infra::memory::carrier_limit();
    // Counts 262144 bytes (256 KiB) for each carrier of the limit: a limit of 100 gives 26214400
    // bytes, or 25 MiB.
    g.cap_bytes = g.global_cap * 262144;
    g.global_idle_keep = px::pool_idle_keep();
    g.reclaimed = t.reclaimed.load();
    g.denied = t.denied.load();
    g.over_budget = t.over_budget.load();
    return g;
  }
  std::vector<con::CarrierPoolStats> carrier_pool_stats() override {
    std::vector<con::CarrierPoolStats> out;
    for (const auto& p : corvel::proxy::registered_pools()) {
      const auto s = p->snapshot();
      // The counters are matched by position, up to index 18. Reordering them in the pool without
      // changing the indexes below would put figures under the wrong names, with no compile error.
      const auto& c = s.counters;
      con::CarrierPoolStats o;
      o.label = s.kind;
      o.carrier_ids = s.registry_ids;
      o.carrier_streams = s.stream_counts;
      o.streams_max = s.streams_max;
      o.exclusive = s.exclusive;
      o.idle = s.idle;
      o.pending = s.pending;
      o.waiters = s.waiters;
      o.peak_pending = c[0];
      o.alert_exceeded = c[7];
      o.grow = {c[1], c[2], c[3], c[4], c[5], c[6]};
      o.saturate = {c[16], c[17], s.idle_keep, c[18]};
      o.pick = {c[8], c[9], c[10], c[11], c[12], c[10], c[13], c[14], c[15]};
      out.push_back(std::move(o));
    }
    return out;
  }
  std::pair<con::MemInfo, con::MemInfo> routing_cache_stats() override {
    auto core = core_.lock();
    if (!core) return {};
    const auto [domain, name2ip] = core->services.routing->routing_cache_figures();
    // The third value is the size counted per entry, as in traffic_registry_usage. Here it is a
    // fixed 64 or 40 bytes, not measured from the entries.
    return {con::MemInfo{domain.capacity, domain.entries, 64},
            con::MemInfo{name2ip.capacity, name2ip.entries, 40}};
  }
  con::ReclaimStats reclaim_registry_stats() override {
    auto core = core_.lock();
    if (!core) return {};
    return core->services.dataplane->reclaim_registry_stats();
  }
  std::uint64_t reclaim_count() override {
    auto core = core_.lock();
    return core ? core->services.dataplane->reclaim_count() : 0;
  }
  std::uint64_t blind_reclaim_count() override { return corvel::dataplane::blind_reclaim_count(); }
  // The started mesh's state cells; none while the mesh is stopped.
  std::optional<con::MeshStatus> mesh_status() override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    const auto state = core->mesh.cells->state.load();
    // Only 1 to 3 are passed on as a MeshState. The range is tested before the cast, so an
    // unexpected cell value reads as a stopped mesh rather than as an invalid enum value.
    if (state == 0 || state > 3) return std::nullopt;
    con::MeshStatus s;
    s.state = static_cast<con::MeshState>(state);
    s.mesh_ip = core->mesh.cells->ip.load();
    // Without punch state the status still goes out with the state and address; the path and
    // override fields keep their defaults.
    if (auto punch = punch_state(*core)) {
      s.p2p_paths = punch->direct_paths();
      auto overrides = punch->punch_overrides();
      if (overrides.servers) s.punch_override = to_socket_addrs(*overrides.servers);
      s.injected_srflx = to_socket_addrs(overrides.srflx);
    }
    return s;
  }
  void set_punch_server_override(std::vector<con::SocketAddr> servers) override {
    auto core = core_.lock();
    // With no engine or no punch state the servers are dropped, not kept for a mesh that starts
    // later. The two injected-address calls below behave the same way.
    if (auto punch = core ? punch_state(*core) : nullptr) punch->set_punch_server_override(to_udp(servers));
  }
  void set_injected_srflx(con::SocketAddr addr) override {
    auto core = core_.lock();
    if (auto punch = core ? punch_state(*core) : nullptr)
      punch->add_injected_srflx({addr.address(), addr.port()});
  }
  void clear_injected_srflx() override {
    auto core = core_.lock();
    if (auto punch = core ? punch_state(*core) : nullptr) punch->clear_injected_srflx();
  }
  // The dataplane's switch: the netstack listeners read it for every new connection.
  bool admit_enabled() override { return corvel::dataplane::admit_enabled(); }
  void set_admit_enabled(bool on) override { corvel::dataplane::set_admit_enabled(on); }
  // Trace probes: a TCP flow whose client side reports to the console's
  // observer, and a datagram whose replies are counted and dropped.
  void serve_proxied_tcp(con::FlowDescription flow, std::shared_ptr<con::TraceObserver> observer) override {
    auto core = core_.lock();
    auto ctx = core ? dataplane_context(core->services.dataplane) : nullptr;
    if (!ctx) {
      // The one failure reported from here, before an ingress exists; without it the console's
      // probe would wait for an outcome that never comes.
      observer->connect_failed("NetworkUnreachable");
      return;
    }
    // A strand of its own, as every flow of the dataplane: the flow's `||` waits must
    // never complete on two runtime threads at once.
    auto flow_ex = corvel::dataplane::own_strand(*ctx);
    // From here on the ingress and its stream hold the observer, and the outcome reaches the
    // console through them.
    auto ingress = make_trace_ingress(std::move(observer), std::move(flow.initial_queue), flow_ex);
    // Detached, so this call returns before the flow has connected.
    asio::co_spawn(
        flow_ex, corvel::dataplane::serve_proxied_tcp(flow.source, flow.destination, std::move(ingress), ctx),
        asio::detached);
  }
  void serve_proxied_udp(con::FlowDescription flow, std::vector<std::uint8_t> datagram) override {
    auto core = core_.lock();
    auto ctx = core ? dataplane_context(core->services.dataplane) : nullptr;
    // Unlike the TCP probe there is no observer to tell, so the datagram is dropped silently.
    if (!ctx) return;
    asio::co_spawn(corvel::dataplane::own_strand(*ctx),
                   corvel::dataplane::serve_proxied_udp(std::move(datagram), flow.source, flow.destination,
                                                        nullptr, ctx),
                   asio::detached);
  }
  // A tracked task of the engine that its token ends: destroy never waits on it.
  void spawn_detached(asio::awaitable<void> work) override {
    auto core = core_.lock();
    if (!core || !core->runtime) return;
    // The child token ends this work when the core's token is cancelled. Once the tracker is
    // closed, spawn refuses and the work is dropped; that result is ignored here.
    core->spawn(until_cancelled(std::move(work), core->token.child()));
  }
  // A loopback console line: its task runs on a strand of the engine runtime while the
  // connection's thread waits; the core is not kept alive by the waiting thread.
  void run_to_end(asio::awaitable<void> task) override {
    std::shared_ptr<tavo::async::Runtime> runtime;
    // The locked core lives only for this if statement. Just the runtime is kept for the blocking
    // wait below, which may last as long as the command does.
    if (auto core = core_.lock()) runtime = core->runtime;
    // Without an engine there is no runtime to run on, so the base engine runs the task and a
    // console line still completes.
    if (!runtime) return BasicConsoleEngine::run_to_end(std::move(task));
    tavo::async::block_on(*runtime, std::move(task));
  }

 private:
  std::weak_ptr<EngineCore> core_;
};

class FunctionOutput final : public con::CommandOutput {
 public:
  explicit FunctionOutput(CommandOutputFn fn) : fn_(std::move(fn)) {}
  void write_line(std::string_view line) override {
    // Held during the callback, so lines from different threads come out one at a time. The
    // callback must not write to this same output, since the mutex is not recursive. An empty
    // callback discards the lines.
    std::lock_guard lock(mu_);
    if (fn_) fn_(line);
  }

 private:
  std::mutex mu_;
  CommandOutputFn fn_;
};

// mu_ guards the engine pointer alone, not the commands. It is null until attach.
class InfraConsole final : public Console {
 public:
  void attach(std::weak_ptr<EngineCore> core) {
    std::lock_guard lock(mu_);
    // Replaces the pointer rather than changing the object, so a command already running keeps the
    // console engine it started with.
    engine_ = std::make_shared<FrameConsoleEngine>(std::move(core));
  }
  // The loopback consoles that "listen" started on this engine.
  void stop_listeners() {
    std::shared_ptr<FrameConsoleEngine> engine;
    {
      std::lock_guard lock(mu_);
      engine = engine_;
    }
    // Called on a copy with the lock released, so commands that need engine() are not held up
    // while the listeners stop.
    if (engine) engine->stop_console_listeners();
  }
  std::shared_ptr<con::ConsoleEngine> engine() {
    std::lock_guard lock(mu_);
    return engine_;
  }
  asio::awaitable<void> dispatch(std::string word, std::vector<std::string> args,
                                 CommandOutputFn out) override {
    // This local reference keeps the console engine alive for the whole command, even if attach
    // replaces it while the command is suspended.
    auto eng = engine();
    // Before attach, an engine over an empty weak pointer stands in: commands still run and see an
    // engine that is not running.
    if (!eng) eng = std::make_shared<FrameConsoleEngine>(std::weak_ptr<EngineCore>());
    // run_command_line takes a single line, so the words are joined again with one space between
    // them: the word "a" with arguments "b" and "c" becomes "a b c".
    std::string line = std::move(word);
    for (auto& a : args) {
      line += ' ';
      line += a;
    }
    // The command runs in this task: the records it and the engine work it awaits
    // log reach the capture sink of the calling task.
    FunctionOutput output(std::move(out));
    co_await con::run_command_line(*eng, std::move(line), output);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<FrameConsoleEngine> engine_;
};

std::uint64_t ms_between(tavo::async::Clock::steady_time from, tavo::async::Clock::steady_time to) {
  // A time that does not move forward counts as 0; the unsigned cast would otherwise turn a small
  // negative span into a huge one. Parts of a millisecond are cut off, so 1.9 ms gives 1.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string_view tier_name(std::uint8_t t) {
  // Values above 3 take the name of level 0, which keeps the cast within the four levels used
  // here.
  return mem::pressure_name(static_cast<mem::PressureLevel>(t > 3 ? 0 : t));
}

// Carries out one governor decision. The scan comes first on every tick, so that the flow figures
// logged below and a reclaim at the end work from current states.
void log_memory_pressure(EngineCore& core, const mem::GovernorDecision& d, bool full_tick) {
  auto& dataplane = *core.services.dataplane;
  dataplane.scan_reclaim_registry(d.elevated != 0, d.critical != 0, d.brake != 0, full_tick);
  // A previous_tier of 4 marks a decision with no tier change to report. The steps after this
  // block still run on such ticks.
  if (d.previous_tier != 4) {
    const auto snap = mem::compute_memory_model();
    const auto flows = dataplane.reclaim_registry_stats();
    // The part of the footprint outside the live heap, in KiB: 50 MiB used with 30 MiB of heap
    // gives 20480. Signed, because the two figures may cross, and a heap above the footprint must
    // show as negative instead of wrapping.
    const std::int64_t native =
        (static_cast<std::int64_t>(snap.footprint) - static_cast<std::int64_t>(snap.heap_live)) / 1024;
    // -1 in the log means that no maximum is known.
    const std::int64_t c_max = snap.native_offset_max ? *snap.native_offset_max / 1024 : -1;
    CORVEL_WARN(kBackground,
                "memory pressure {} -> {}: used={}K limit={}K allocatable={}K heap={}K native={}K c_eff={}K "
                "c_max={}K stalled={} idle={} active={} reaped={}",
                tier_name(d.previous_tier), tier_name(d.tier), snap.footprint / 1024, snap.limit / 1024,
                snap.allocatable / 1024, snap.heap_live / 1024, native, snap.native_offset / 1024, c_max,
                flows.stalled, flows.idle, flows.active, dataplane.reclaim_count());
  }
  if (d.critical_sustained) {
    CORVEL_WARN(kBackground,
                "memory pressure stayed Critical for over a minute; new connections are getting starter "
                "buffers only");
  }
  if (d.trim) mem::relieve_memory();
  if (d.fuse_tripped) {
    CORVEL_WARN(kBackground,
                "memory: active-stream reclaim fused off after repeated kills failed to release the brake");
  }
  // At most one reclaim request per tick; the next tick decides again from a new sample. 0 means
  // no request.
  if (d.reclaim != 0) dataplane.reclaim_one(d.reclaim);
}

// Sizes the routing caches and the DNS answer cache for a pressure tier.
void resize_caches_for(EngineCore& core, std::uint8_t tier) {
  const auto caps = cache_capacities_for(tier);
  // Both results are taken before they are combined: with the calls placed directly in the ||, a
  // change in the routing caches would skip the DNS cache.
  const bool routing = core.services.routing->resize_caches(caps.routing);
  const bool dns = core.services.dns->resize_answer_cache(caps.dns);
  if (routing || dns) {
    CORVEL_DEBUG(kBackground, "memory pressure {}: cache capacity name2ip/domain={} dns={}", tier_name(tier),
                 caps.routing, caps.dns);
  }
}

std::mutex g_footprint_mu;
// An empty function means that the real process footprint is measured. Shared by the memory loops
// of all engines in the process.
std::function<mem::FootprintSample()> g_footprint_source;

mem::FootprintSample footprint_sample() {
  std::function<mem::FootprintSample()> source;
  {
    std::lock_guard lock(g_footprint_mu);
    // Copied under the lock and called outside it, so a slow source does not block
    // set_footprint_source, and a source may call that function itself without a deadlock.
    source = g_footprint_source;
  }
  return source ? source() : mem::process_footprint();
}

// Data-collection lines go to the capture URL through the engine's service client.
class CaptureReporter final : public corvel::infra::registry::DataCollectionReporter {
 public:
  explicit CaptureReporter(std::weak_ptr<EngineCore> core) : core_(std::move(core)) {}
  // Drops the line when the engine is gone or no capture URL is set. Otherwise the post runs as a
  // tracked task, so the caller does not wait for the network.
  void submit(std::string line) override {
    auto core = core_.lock();
    if (!core) return;
    auto url = corvel::infra::EngineSettings::global().load_capture_url();
    if (!url || url->empty()) return;
    auto client = core->shared_client.load();
    // The fresh client serves this post only; it is not stored back as the shared one, which
    // replace_api_client and the control plane rely on.
    if (!client || client->is_empty()) client = core->fresh_client();
    core->spawn(api::post_capture(*url, Bytes(line.begin(), line.end()), std::move(client), core->clk()));
  }

 private:
  std::weak_ptr<EngineCore> core_;
};

}  // namespace

void register_capture_reporter(const std::shared_ptr<EngineCore>& core) {
  // A null core sets a null reporter, which takes the previous engine's reporter out of the
  // registry.
  corvel::infra::registry::set_global_engine(core ? std::make_shared<CaptureReporter>(core) : nullptr);
}

void install_infra_hooks() {
  static std::once_flag once;
  // Several engines may come here, also at once; the hooks are set by the first. They read the
  // settings on each call, so a later change of the settings needs no new registration.
  std::call_once(once, [] {
    corvel::infra::registry::set_net_type_reader(
        []() -> std::uint8_t { return corvel::infra::EngineSettings::global().load_net_type(); });
    corvel::infra::registry::set_capture_url_reader([]() -> std::shared_ptr<const std::string> {
      auto url = corvel::infra::EngineSettings::global().load_capture_url();
      // A missing URL and an empty one both become null, so the registry has one case to test.
      if (!url || url->empty()) return nullptr;
      return url;
    });
  });
}

std::shared_ptr<HealthStats> make_registry_health() {
  return std::make_shared<RegistryHealth>();
}

std::shared_ptr<Console> make_infra_console() {
  return std::make_shared<InfraConsole>();
}

void attach_console_engine(const std::shared_ptr<Console>& console, const std::shared_ptr<EngineCore>& core) {
  // A console of another class is left alone, as is a null one. The engine is attached as a weak
  // reference, so the console does not prolong its life.
  if (auto c = std::dynamic_pointer_cast<InfraConsole>(console)) c->attach(core);
}

void stop_console_engine(const std::shared_ptr<Console>& console) {
  if (auto c = std::dynamic_pointer_cast<InfraConsole>(console)) c->stop_listeners();
}

// The first capacity shrinks up to tier 3, while the second stays at 1000 from tier 2 on. Tiers
// above 3 share the smallest row.
CacheCapacities cache_capacities_for(std::uint8_t tier) {
  switch (tier) {
    case 0:
      return {4096, 4000};
    case 1:
      return {1024, 2000};
    case 2:
      return {256, 1000};
    default:
      return {64, 1000};
  }
}

void set_footprint_source(std::function<corvel::infra::memory::FootprintSample()> source) {
  std::lock_guard lock(g_footprint_mu);
  // Takes effect at the next sample of a memory loop; an empty function goes back to measuring the
  // process.
  g_footprint_source = std::move(source);
}

std::uint64_t observe_cache_usage(const std::shared_ptr<EngineCore>& core) {
  // A temporary console engine, so that the memory model counts the caches with the same report
  // code that the console engine feeds.
  FrameConsoleEngine engine(core);
  return con::cache_usage_bytes(con::cache_usage_report(engine));
}

asio::awaitable<void> memory_loop_task(std::weak_ptr<EngineCore> weak, tavo::async::CancelToken token,
                                       tavo::async::Clock& clock) {
  using namespace tavo::async::awaitable_operators;
  const auto start = clock.now();
  // Makes the first tick a full one, although less than 1000 ms may have passed since the start.
  bool full_seen = false;
  std::uint64_t last_full_ms = 0;
  std::uint64_t cached_usage = 0;
  std::uint8_t applied_level = 255;  // the tier the caches were last sized for
  mem::ReleaseAfterFall release(mem::ReleaseAfterFall::kBound);
  for (;;) {
    // While something waits for memory the loop ticks every 50 ms instead of every second, so a
    // waiter need not sit out a whole second before the next decision.
    const auto delay =
        mem::waiters_parked() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000);
    auto slept = co_await (token.cancelled() || clock.sleep_for(delay));
    // Index 0 is the cancelled token. The second test catches a cancel that arrives just as the
    // sleep ends, so no further tick runs on an engine being stopped.
    if (slept.index() == 0 || token.is_cancelled()) co_return;
    // Locked after the sleep and released at the end of the round, so the loop does not hold the
    // engine alive while it sleeps.
    auto core = weak.lock();
    if (!core) co_return;
    const std::uint64_t now_ms = ms_between(start, clock.now());
    // Keeps the expensive work at about once a second even with 50 ms ticks: after a full tick at
    // 1000 ms, those at 1050 and 1950 are partial and the one at 2000 is full. The inner test
    // keeps the unsigned difference from wrapping.
    const bool full = !full_seen || (now_ms >= last_full_ms ? now_ms - last_full_ms : 0) >= 1000;
    if (full) {
      full_seen = true;
      last_full_ms = now_ms;
      cached_usage = observe_cache_usage(core);
    }
    // Partial ticks pass on the figure of the last full tick, since building the usage report
    // every 50 ms would cost too much.
    mem::set_class_usage(mem::kObserve, cached_usage);
    auto sample = footprint_sample();
    // Overwrites whatever time the source set, so the governor's intervals follow the loop's
    // clock, including one installed by a test.
    sample.now_ms = now_ms;
    const auto decision = mem::update_memory_model(sample);
    log_memory_pressure(*core, decision, full);
    if (decision.reap) co_await core->services.routing->relieve_caches();
    if (full) {
      // Memory that closed flows gave back to the allocator goes back to the system.
      const bool due = release.due(mem::allocator_free_bytes());
      // A trim decision has already released memory in log_memory_pressure during this tick, so it
      // is not repeated.
      if (due && !decision.trim && mem::governor_enabled()) mem::relieve_memory();
      const auto level = static_cast<std::uint8_t>(mem::pressure_level());
      // The exchange records the new level and compares it with the old one. Starting from 255,
      // the first full tick always sizes the caches; after that 0 to 0 does nothing and 0 to 2
      // resizes them.
      if (std::exchange(applied_level, level) != level) resize_caches_for(*core, level);
    }
  }
}

}  // namespace corvel::lifecycle
