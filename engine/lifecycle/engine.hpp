// The engine instance behind one C handle, its running core, and the control
// plane that keeps the routing current.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/lifecycle/api_client.hpp"
#include "engine/lifecycle/payload.hpp"
#include "engine/lifecycle/route_request.hpp"
#include "engine/lifecycle/services.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/clock.hpp"
#include "lib/async/runtime.hpp"
#include "lib/async/swap_cell.hpp"
#include "lib/async/sync.hpp"
#include "lib/async/tracker.hpp"

struct CorvelHandle;

namespace corvel::lifecycle {

inline constexpr const char* kLifecycle = "corvel_core::lifecycle";
inline constexpr const char* kControl = "corvel_core::control";

// The provider's callbacks. notify gets "kind: message"; receive gets packets.
class NotifySink {
 public:
  using NotifyFn = std::function<void(const char* text)>;
  using ReceiveFn = std::function<void(const std::vector<std::span<const std::uint8_t>>& packets)>;
  NotifySink(NotifyFn notify, ReceiveFn receive) : notify_(std::move(notify)), receive_(std::move(receive)) {}
  void notify(std::string_view kind, std::string_view message) const;
  void deliver_packet(std::span<const std::uint8_t> packet) const;
  void deliver_packets(const std::vector<std::span<const std::uint8_t>>& packets) const;

 private:
  NotifyFn notify_;
  ReceiveFn receive_;
};

struct EngineConfig {
  std::vector<Endpoint> endpoints;
  std::shared_ptr<const std::string> data_dir;
};

struct EngineCore;

struct InstanceState {
  enum class Kind { Empty, Configured, Running };
  Kind kind = Kind::Empty;
  std::shared_ptr<const EngineConfig> config;
  std::shared_ptr<EngineCore> core;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  explicit Instance(std::shared_ptr<NotifySink> sink);
  const std::shared_ptr<NotifySink>& sink() const { return sink_; }
  std::shared_ptr<const InstanceState> state() const { return state_.load(); }
  void set_state(std::shared_ptr<const InstanceState> s) { state_.store(std::move(s)); }
  std::shared_ptr<const InstanceState> exchange_state(std::shared_ptr<const InstanceState> s) {
    return state_.exchange(std::move(s));
  }

 private:
  std::shared_ptr<NotifySink> sink_;
  std::atomic<std::shared_ptr<const InstanceState>> state_;
};

std::shared_ptr<const EngineConfig> instance_config(const Instance& inst);
void store_instance_config(Instance& inst, std::vector<Endpoint> endpoints, std::string data_dir);
bool instance_running(const Instance& inst);
std::shared_ptr<EngineCore> running_core(const Instance& inst);

void create(Instance& inst, api::Headers headers);
void destroy(Instance& inst);

// ---- control plane ----

struct CheckResult {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<const Bytes> payload;
  RouteOutcome outcome;
};

struct ControlEvent {
  enum class Kind { UpdateRules, AddressChanged, Check, CheckResult, PartialRebuild };
  Kind kind = Kind::Check;
  Bytes payload;  // UpdateRules
  std::shared_ptr<tavo::async::OneShotSender<std::uint8_t>> reply;
  std::shared_ptr<CheckResult> result;
  static const char* name(Kind k);
};

// A background task that can be aborted: it ends at its next await once its
// token is cancelled.
struct TaskHandle {
  tavo::async::CancelToken token;
  void abort() const { token.cancel(); }
};

struct CheckState {
  std::chrono::milliseconds retry_base{1000};
  std::uint64_t inflight_id = 0;
  std::optional<TaskHandle> inflight_task;
  std::uint64_t next_id = 0;
  std::uint64_t retry_attempts = 0;
  std::optional<TaskHandle> retry_task;
  bool recheck = false;
};

struct SuccessRecord {
  std::uint64_t generation = 0;
  tavo::async::Clock::steady_time mono;
  tavo::async::Clock::wall_time wall;
};

struct MeshSlot {
  std::shared_ptr<MeshCells> cells = std::make_shared<MeshCells>();
  tavo::async::AsyncMutex lock;
  struct Driver {
    tavo::async::CancelToken token;
    std::shared_ptr<tavo::async::OneShotReceiver<bool>> done;
  };
  std::optional<Driver> driver;  // under `lock`
  // The running mesh's context (null while stopped), for the console.
  std::atomic<std::shared_ptr<const void>> context;
};

struct EngineCore : std::enable_shared_from_this<EngineCore> {
  api::Headers headers;
  std::shared_ptr<const EngineConfig> config;
  std::shared_ptr<NotifySink> sink;
  std::shared_ptr<tavo::async::Runtime> runtime;
  Services services;
  tavo::async::CancelToken token;
  std::shared_ptr<tavo::async::TaskTracker> tracker;
  std::weak_ptr<Instance> instance;
  std::shared_ptr<tavo::async::Channel<ControlEvent>> control;
  tavo::async::Clock* clock = nullptr;
  std::shared_ptr<api::TransportFactory> transports;
  // The physical address `corvel_set_address` gave this engine.
  std::shared_ptr<AddressCell> address;

  // Routing-state cells.
  tavo::async::SwapCell<api::ApiClient> shared_client;
  tavo::async::SwapCell<Bytes> rules_payload;

  std::atomic<std::uint64_t> address_generation{0};
  std::atomic<bool> first_apply_pending{true};
  std::atomic<bool> legacy_mode{false};
  std::atomic<bool> client_proven{false};

  std::mutex success_mu;
  std::optional<SuccessRecord> last_success;

  std::mutex check_mu;
  CheckState check;

  std::mutex report_mu;
  std::optional<TaskHandle> report_task;

  MeshSlot mesh;

  tavo::async::Clock& clk() const { return *clock; }
  asio::any_io_executor executor() const { return runtime->executor(); }
  // Spawns a tracked task; false once the tracker is closed.
  bool spawn(asio::awaitable<void> task);
  std::shared_ptr<const api::ApiClient> fresh_client();
};

// Senders (block the C caller through block_on).
asio::awaitable<std::uint8_t> send_update_rules(std::shared_ptr<EngineCore> core, Bytes payload);
asio::awaitable<std::uint8_t> send_address_changed(std::shared_ptr<EngineCore> core);
asio::awaitable<void> send_partial_rebuild(std::shared_ptr<EngineCore> core);
asio::awaitable<void> control_task(std::weak_ptr<EngineCore> weak,
                                   std::shared_ptr<tavo::async::Channel<ControlEvent>> channel,
                                   tavo::async::CancelToken token);

// Route check (exposed for tests).
bool success_is_fresh(EngineCore& core);
void record_success(EngineCore& core, std::uint64_t generation);
void request_check(EngineCore& core);
void schedule_check_retry(EngineCore& core, const std::string& reason);
void reset_retry_schedule(EngineCore& core);
void cancel_inflight_check(EngineCore& core);
std::chrono::milliseconds retry_delay_for_attempt(std::chrono::milliseconds base, std::uint64_t attempts);
std::optional<std::uint64_t> device_id_claim(const api::Headers& headers);
std::string reply_text(const Build& build, const std::string& etag);

// The engine's steps of a routing rebuild (API client, runtime report task,
// background state save) with its two flags.
RebuildSteps engine_rebuild_steps(EngineCore& core, bool keep_names, bool reuse);
// Saves the route cache, then the DNS and synthetic-address state, once.
asio::awaitable<void> persist_state_task(std::shared_ptr<RoutingRules> routing,
                                         std::shared_ptr<DnsState> dns);

// Runtime report task.
void restart_runtime_report_task(EngineCore& core);
std::chrono::seconds report_delay(std::uint64_t cycle);

// Test hook: the running core behind a C handle, or null.
std::shared_ptr<EngineCore> handle_core(CorvelHandle* h);

// Process-wide test hooks: the clock and transports of engines created afterwards.
void set_engine_clock(tavo::async::Clock* clock);  // null: the system clock
using TransportMaker =
    std::function<std::shared_ptr<api::TransportFactory>(asio::any_io_executor, tavo::async::Clock&)>;
void set_transport_maker(TransportMaker maker);  // null: real transports
// The clock and the endpoint transports of an engine created now.
tavo::async::Clock& engine_clock();
std::shared_ptr<api::TransportFactory> make_transports(asio::any_io_executor ex, tavo::async::Clock& clock);

// Logging set-up (once per process) and forwarding.
void install_logger_once();
void set_log_forwarding(std::shared_ptr<NotifySink> sink);
std::string panic_text(const std::optional<std::string>& message, const std::optional<std::string>& location);

}  // namespace corvel::lifecycle
