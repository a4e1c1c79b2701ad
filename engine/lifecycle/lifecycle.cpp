// Engine instance, creation and destruction, logging set-up and forwarding.
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

#include "engine/infra/base/log.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/lifecycle/engine.hpp"
#include "engine/lifecycle/infra_wiring.hpp"
#include "engine/lifecycle/transports.hpp"
#include "lib/async/block_on.hpp"
#include "lib/async/owned_tasks.hpp"
#include "lib/async/select.hpp"
#include "lib/async/swap_cell.hpp"
#include "lib/io/file_store.hpp"
#include "lib/trust/verifier.hpp"

namespace corvel::lifecycle {

namespace {

std::mutex g_hooks_mu;
tavo::async::Clock* g_clock = nullptr;
TransportMaker g_transport_maker;

// The process-wide packet-capture file path.
std::mutex g_pcap_mu;
std::string g_pcap_path;

std::string exception_message(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return {};
}

// Netstack timer: every 250 ms run the stack's expired timeouts.
asio::awaitable<void> netstack_timer_task(std::shared_ptr<Dataplane> dataplane,
                                          tavo::async::CancelToken token, tavo::async::Clock& clock) {
  while (!token.is_cancelled()) {
    using namespace tavo::async::awaitable_operators;
    auto r = co_await (token.cancelled() || clock.sleep_for(std::chrono::milliseconds(250)));
    if (r.index() == 0 || token.is_cancelled()) co_return;
    dataplane->sys_check_timeouts();
  }
}

// One-second sweep of the DNS pipeline's finished in-flight resolutions.
asio::awaitable<void> inflight_sweep_task(std::shared_ptr<DnsState> dns, tavo::async::CancelToken token,
                                          tavo::async::Clock& clock) {
  while (!token.is_cancelled()) {
    using namespace tavo::async::awaitable_operators;
    auto r = co_await (token.cancelled() || clock.sleep_for(std::chrono::seconds(1)));
    if (r.index() == 0 || token.is_cancelled()) co_return;
    dns->sweep_inflight();
  }
}

asio::awaitable<void> finish_background_tasks(std::shared_ptr<EngineCore> core) {
  const auto bound = std::chrono::seconds(5);
  const bool all_done = co_await core->tracker->async_wait_for(bound);
  if (!all_done) {
    CORVEL_ERROR(kLifecycle, "destroy: {} background task(s) still running after {}, forcing shutdown",
                 core->tracker->active(), corvel::log::format_duration(bound));
  }
  // The UDP sessions end on the dataplane's stop (their tables closed), through a wake-up
  // that runs on this runtime: stopped first, it would leave a session's task frame
  // waiting in the session's channels for ever.
  if (const auto left = co_await core->services.dataplane->drain(bound); left != 0) {
    CORVEL_ERROR(kLifecycle, "destroy: {} udp flow task(s) still running after {}", left,
                 corvel::log::format_duration(bound));
  }
  // The tasks that hold the proxied streams (relays, datagram pumps and their
  // forwarders, connection races) wait on one another; ended here, each closes
  // what it holds before the runtime stops.
  auto& owned = tavo::async::OwnedTasks::of(core->runtime->context());
  owned.end_all();
  if (!co_await owned.wait_for(bound)) {
    CORVEL_ERROR(kLifecycle, "destroy: {} stream task(s) still running after {}", owned.active(),
                 corvel::log::format_duration(bound));
  }
  co_await core->services.routing->save_route_cache();
  co_await core->services.routing->save_catalog();
  co_await core->services.dns->save_state();
}

}  // namespace

tavo::async::Clock& engine_clock() {
  std::lock_guard lock(g_hooks_mu);
  return g_clock ? *g_clock : tavo::async::system_clock();
}

std::shared_ptr<api::TransportFactory> make_transports(asio::any_io_executor ex, tavo::async::Clock& clock) {
  TransportMaker maker;
  {
    std::lock_guard lock(g_hooks_mu);
    maker = g_transport_maker;
  }
  if (maker) return maker(std::move(ex), clock);
  return std::make_shared<api::DefaultTransportFactory>(std::move(ex), clock);
}

void set_engine_clock(tavo::async::Clock* clock) {
  std::lock_guard lock(g_hooks_mu);
  g_clock = clock;
}

void set_transport_maker(TransportMaker maker) {
  std::lock_guard lock(g_hooks_mu);
  g_transport_maker = std::move(maker);
}

// ---- notify sink ----

void NotifySink::notify(std::string_view kind, std::string_view message) const {
  if (!notify_) return;
  std::string text;
  text.reserve(kind.size() + message.size() + 3);
  text.append(kind);
  text.append(": ");
  text.append(message);
  // A NUL inside would cut the text short for the C side; drop it.
  std::erase(text, '\0');
  notify_(text.c_str());
}

void NotifySink::deliver_packet(std::span<const std::uint8_t> packet) const {
  if (!receive_) return;
  receive_({packet});
}

void NotifySink::deliver_packets(const std::vector<std::span<const std::uint8_t>>& packets) const {
  if (!receive_) return;
  receive_(packets);
}

// ---- logging set-up ----

std::string panic_text(const std::optional<std::string>& message,
                       const std::optional<std::string>& location) {
  auto opt = [](const std::optional<std::string>& v, bool quote) {
    if (!v) return std::string("None");
    return quote ? fmt::format("Some({:?})", *v) : fmt::format("Some({})", *v);
  };
  return fmt::format("panic: {} at {}", opt(message, true), opt(location, false));
}

void install_logger_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    corvel::log::set_max_level(corvel::log::Level::Info);
    corvel::log::install_as_log_backend();
    tavo::trust::set_log_hook([](std::string_view target, std::string_view message) {
      corvel::log::write(corvel::log::Level::Error, target, nullptr, 0, "{}", message);
    });
    std::set_terminate([] {
      std::optional<std::string> message;
      if (auto e = std::current_exception()) message = exception_message(e);
      CORVEL_ERROR("corvel_core::logging", "{}", panic_text(message, std::nullopt));
      std::abort();
    });
  });
}

void set_log_forwarding(std::shared_ptr<NotifySink> sink) {
  if (!sink) {
    corvel::log::set_forwarding(nullptr);
    return;
  }
  corvel::log::set_forwarding(std::make_shared<const corvel::log::NotifyTarget>(corvel::log::NotifyTarget{
      [sink](std::string_view kind, std::string_view text) { sink->notify(kind, text); }}));
}

// ---- instance ----

Instance::Instance(std::shared_ptr<NotifySink> sink) : sink_(std::move(sink)) {
  state_.store(std::make_shared<const InstanceState>());
}

std::shared_ptr<const EngineConfig> instance_config(const Instance& inst) {
  auto s = inst.state();
  return s ? s->config : nullptr;
}

void store_instance_config(Instance& inst, std::vector<Endpoint> endpoints, std::string data_dir) {
  auto cfg = std::make_shared<EngineConfig>();
  cfg->endpoints = std::move(endpoints);
  cfg->data_dir = std::make_shared<const std::string>(std::move(data_dir));
  auto st = std::make_shared<InstanceState>();
  st->kind = InstanceState::Kind::Configured;
  st->config = std::move(cfg);
  inst.set_state(std::move(st));
}

bool instance_running(const Instance& inst) {
  auto s = inst.state();
  return s && s->kind == InstanceState::Kind::Running;
}

std::shared_ptr<EngineCore> running_core(const Instance& inst) {
  auto s = inst.state();
  if (!s || s->kind != InstanceState::Kind::Running) return nullptr;
  return s->core;
}

// Each background task runs on a strand of its own: the runtime has several threads, and
// the two branches of one `a || b` wait must never complete on two of them at once (one
// would tear down the other's cancellation slot while it fires).
bool EngineCore::spawn(asio::awaitable<void> task) {
  return tracker->spawn(asio::make_strand(runtime->executor()), std::move(task));
}

std::shared_ptr<const api::ApiClient> EngineCore::fresh_client() {
  return api::new_api_client(config->endpoints, headers, *transports, clk());
}

void create(Instance& inst, api::Headers headers) {
  auto sink = inst.sink();
  auto config = instance_config(inst);
  if (!config) {
    CORVEL_ERROR(kLifecycle, "create: called before config");
    sink->notify("trace", "create: called before config");
    return;
  }
  std::shared_ptr<tavo::async::Runtime> runtime;
  try {
    runtime = std::make_shared<tavo::async::Runtime>("corvel-engine", 4);
  } catch (const std::exception& e) {
    CORVEL_ERROR(kLifecycle, "create: failed to build runtime: {}", e.what());
    sink->notify("trace", "create: failed to build runtime");
    return;
  }
  runtime->set_failure_hook([](std::exception_ptr e) {
    CORVEL_ERROR("corvel_core::logging", "{}", panic_text(exception_message(e), std::nullopt));
  });
  {
    std::lock_guard lock(g_pcap_mu);
    g_pcap_path = tavo::io::data_file_path(*config->data_dir, "packet.pcap");
  }
  tavo::async::Clock& clock = engine_clock();
  install_infra_hooks();

  // The restore step: caches, DNS and fake-IP state, netstack, dataplane tasks.
  auto address = std::make_shared<AddressCell>();
  // The engine core does not exist yet while the services are built: the
  // partial-rebuild request reaches it through this cell, filled below.
  auto core_cell = std::make_shared<tavo::async::SwapCell<std::weak_ptr<EngineCore>>>();
  ServicesContext ctx{
      .data_dir = *config->data_dir,
      .executor = runtime->executor(),
      .notify = [sink](std::string_view k, std::string_view m) { sink->notify(k, m); },
      .deliver_packets = [sink](const std::vector<std::span<const std::uint8_t>>& packets) {
        sink->deliver_packets(packets);
      },
      .endpoints = config->endpoints,
      .headers = headers,
      .engine_context = nullptr,
      .address = address,
      // A node pick from the C interface answers once the control task has rebuilt the
      // routing on it: the rebuild ends the connections of the state it replaces, so only
      // what the caller opens after the answer is sure to stay on the new choice.
      .request_partial_rebuild =
          [core_cell] {
            auto weak = core_cell->load();
            auto core = weak ? weak->lock() : nullptr;
            if (!core || !core->runtime) return;
            try {
              tavo::async::block_on(*core->runtime, send_partial_rebuild(core));
            } catch (const std::exception& e) {
              CORVEL_WARN(kLifecycle, "partial rebuild request failed: {}", e.what());
            }
          },
  };
  std::variant<Services, std::string> restored;
  try {
    restored = tavo::async::block_on(*runtime, services_factory()(ctx));
  } catch (const std::exception& e) {
    restored = std::string(e.what());
  }
  if (auto* err = std::get_if<std::string>(&restored)) {
    CORVEL_ERROR(kLifecycle, "create: failed to build netstack: {}", *err);
    sink->notify("trace", "create: failed to build netstack");
    runtime->stop();
    return;
  }

  auto core = std::make_shared<EngineCore>();
  core->headers = std::move(headers);
  core->config = config;
  core->sink = sink;
  core->runtime = runtime;
  core->services = std::move(std::get<Services>(restored));
  core->tracker = std::make_shared<tavo::async::TaskTracker>();
  core->instance = inst.weak_from_this();
  core->control = std::make_shared<tavo::async::Channel<ControlEvent>>(8);
  core->clock = &clock;
  core->transports = make_transports(runtime->executor(), clock);
  core->address = std::move(address);
  core_cell->store(std::make_shared<const std::weak_ptr<EngineCore>>(core));

  core->spawn(netstack_timer_task(core->services.dataplane, core->token.child(), clock));
  core->spawn(core->services.dns->run_fake_ip_cleanup(core->token.child()));
  core->spawn(inflight_sweep_task(core->services.dns, core->token.child(), clock));
  core->services.proxy->reset_traffic_bytes();

  auto running = std::make_shared<InstanceState>();
  running->kind = InstanceState::Kind::Running;
  running->config = config;
  running->core = core;
  inst.set_state(std::move(running));

  attach_console_engine(core->services.console, core);
  register_capture_reporter(core);
  core->spawn(control_task(core, core->control, core->token.child()));
  set_log_forwarding(sink);
}

void destroy(Instance& inst) {
  register_capture_reporter(nullptr);
  set_log_forwarding(nullptr);
  auto config = instance_config(inst);
  std::shared_ptr<InstanceState> next = std::make_shared<InstanceState>();
  if (config) {
    next->kind = InstanceState::Kind::Configured;
    next->config = config;
  }
  auto previous = inst.exchange_state(std::move(next));
  if (!previous || previous->kind != InstanceState::Kind::Running || !previous->core) return;
  auto core = previous->core;
  previous.reset();
  core->token.cancel();
  stop_console_engine(core->services.console);
  core->services.dataplane->stop();
  core->tracker->close();
  core->control->close();
  auto runtime = core->runtime;
  try {
    tavo::async::block_on(*runtime, finish_background_tasks(core));
  } catch (const std::exception& e) {
    CORVEL_ERROR(kLifecycle, "destroy: shutdown failed: {}", e.what());
  }
  core->services.dataplane->reset_reclaim_counts();
  corvel::infra::memory::reset_memory_model();
  // Stop the workers here, on the caller's thread: the runtime is never torn
  // down on one of its own workers, whoever lets go of the core last.
  runtime->stop();
  core->runtime.reset();
  core.reset();
  runtime.reset();
}

}  // namespace corvel::lifecycle
