// The engine's infrastructure seams: log sinks of the infrastructure code,
// the settings readers of the registry, the health statistics and the console
// over the running engine, and the memory loop of the runtime report task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/infra/memory/governor.hpp"
#include "engine/lifecycle/services.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/clock.hpp"

namespace corvel::lifecycle {

struct EngineCore;

// Once per process: infrastructure log lines into the engine log, the
// registry's readers of the network type and capture URL.
void install_infra_hooks();

std::shared_ptr<HealthStats> make_registry_health();

// The registry's data-collection lines go out through this engine (null: none).
void register_capture_reporter(const std::shared_ptr<EngineCore>& core);

// The console command language over an engine; `attach_console_engine`
// connects it to the running core once that exists.
std::shared_ptr<Console> make_infra_console();
void attach_console_engine(const std::shared_ptr<Console>& console, const std::shared_ptr<EngineCore>& core);
// Stops the loopback consoles the engine's "listen" started (at destroy).
void stop_console_engine(const std::shared_ptr<Console>& console);

// Bytes the engine's tables hold (the observe class), as the console's
// memory report counts them.
std::uint64_t observe_cache_usage(const std::shared_ptr<EngineCore>& core);

// Entries of the routing caches (name2ip and domain) and of the DNS answer
// cache for a pressure tier (0 Normal ... 3 Critical).
struct CacheCapacities {
  std::size_t routing = 0;
  std::size_t dns = 0;
};
CacheCapacities cache_capacities_for(std::uint8_t tier);

// Test hook: where the memory loop takes its footprint samples (null: the process).
void set_footprint_source(std::function<corvel::infra::memory::FootprintSample()> source);

// The memory loop: governor tick once a second (every 50 ms while admission
// waiters are parked), allocator trim, cache relief, reclaim-registry scan and
// reclaims as the governor decides, and cache sizes following the pressure tier.
asio::awaitable<void> memory_loop_task(std::weak_ptr<EngineCore> weak, tavo::async::CancelToken token,
                                       tavo::async::Clock& clock);

}  // namespace corvel::lifecycle
