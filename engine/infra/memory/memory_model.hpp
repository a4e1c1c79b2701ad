// The engine's process-wide account of memory: limit, footprint, native offset, the
// allocatable budget and its split between consumer classes, and the published figures
// the data plane and proxy clients read lock-free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/governor.hpp"

namespace corvel::infra::memory {

// As the largest value it also acts as "no limit" in a test such as live < heap_headroom.
inline constexpr std::uint64_t kNone = UINT64_MAX;  // "no value" for byte figures

// The values index class_usage, class_denied and class_budget, and the share table in
// update_memory_model follows the same order. A new class needs all of these widened, along with
// the bounds checks against 4.
enum ConsumerClass : std::uint8_t { kForwarding = 0, kWindowPool = 1, kObserve = 2, kUdp = 3 };

// Each field is atomic by itself, but the fields are not updated as a group: a lock-free reader
// may see the tier of one tick beside a budget of the one before. Code that needs figures from one
// tick uses compute_memory_model.
struct MemoryModel {
  std::atomic<bool> governor_enabled{true};
  std::atomic<std::uint8_t> tier{0};
  std::atomic<std::uint8_t> reclaim_level{0};
  std::atomic<bool> fused{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> critical{false}, elevated{false}, brake{false};
  std::atomic<bool> platform_limit_present{false};
  // Set by a tick whose decision reports high or brake, and cleared by the next tick that reports
  // neither.
  std::atomic<bool> shrink{false};
  std::atomic<std::uint64_t> limit{kPlatformBudget};
  std::atomic<std::uint64_t> footprint{0};
  std::atomic<std::uint64_t> brake_count{0};
  std::array<std::atomic<std::uint64_t>, 4> class_usage{};
  std::array<std::atomic<std::uint64_t>, 4> class_denied{};
  // Zero in a new model until the first tick fills it, so charges measured against it need a tick
  // first.
  std::array<std::atomic<std::uint64_t>, 4> class_budget{};
  std::atomic<std::uint64_t> carrier_cap{32};
  std::atomic<std::uint64_t> tier_count_a{12}, tier_count_b{12};
  std::array<std::atomic<std::int64_t>, 2> tier_pair{};
  std::atomic<std::uint64_t> heap_headroom{kNone};
  std::atomic<std::uint64_t> reserved{0};
  std::atomic<std::uint64_t> headroom_denied{0};
  std::atomic<std::uint64_t> parked_wakers{0};
  std::atomic<std::uint64_t> registrations{0};
  // The now_ms of the latest sample, not a clock reading; it moves only when a tick stores it.
  std::atomic<std::uint64_t> last_tick_ms{0};
  // Advanced each time the governor is switched off, even if it was off already.
  std::atomic<std::uint64_t> shrink_epoch{0};
  // A running total: count_reclaim adds to it and each tick copies the whole value into the
  // sample, so the governor must work out the increase itself.
  std::atomic<std::uint64_t> kill_count{0};

  WindowPool window_pool;
  WaiterRegistry waiters;
  ConsumerRegistry consumers;

  // Value initialisation would leave the pair at 0, 0, while -1, -1 is what a tick publishes at
  // Normal.
  MemoryModel() {
    tier_pair[0] = -1;
    tier_pair[1] = -1;
  }
};

// The one model of the process.
MemoryModel& memory_model();

struct WindowPoolSnapshot {
  std::uint64_t budget = 0, buffered = 0, reserved = 0, partial_grants = 0, refusals = 0;
  std::array<std::uint64_t, 3> kind_buffered{}, kind_reserved{};
  bool shrink = false;
};

// Plain values copied under the governor lock, so it can be kept and read later without
// synchronisation. It does not follow the model afterwards.
struct MemorySnapshot {
  std::optional<std::int64_t> native_offset_max;
  std::uint64_t native_samples = 0;
  std::uint64_t native_offset = kNativeFloor;  // C
  std::uint64_t native_floor = kNativeFloor;
  std::uint64_t native_cap = kNativeCap;
  std::uint64_t limit = kPlatformBudget;
  std::uint64_t footprint = 0;
  std::uint64_t allocatable = 0;  // A
  std::array<std::uint64_t, 4> class_usage{}, class_budget{}, class_denied{};
  std::uint64_t heap_live = 0;
  std::uint64_t heap_headroom = kNone;
  std::uint64_t brake_count = 0;
  // Has a value only while the brake is active.
  std::optional<std::uint64_t> brake_on_ms;
  std::uint64_t registrations = 0, headroom_denied = 0, parked_wakers = 0, reserved = 0;
  std::array<std::int64_t, 2> tier_pair{-1, -1};
  std::uint64_t active_kill_threshold = 0;
  std::uint64_t carrier_cap = 32;
  WindowPoolSnapshot window_pool;
  bool governor_enabled = true, fused = false, ready = false, platform_limit_present = false;
  PressureLevel tier = PressureLevel::Normal;
  ReclaimLevel reclaim = ReclaimLevel::None;
};

// One tick of the runtime report task.
GovernorDecision update_memory_model(MemoryModel& m, FootprintSample sample);
inline GovernorDecision update_memory_model(FootprintSample sample) {
  return update_memory_model(memory_model(), sample);
}
MemorySnapshot compute_memory_model(MemoryModel& m);
inline MemorySnapshot compute_memory_model() {
  return compute_memory_model(memory_model());
}
void reset_memory_model(MemoryModel& m);
inline void reset_memory_model() {
  reset_memory_model(memory_model());
}

void set_governor_enabled(bool on);
bool governor_enabled();
PressureLevel pressure_level();
bool model_ready();
std::uint64_t carrier_cap();
std::uint64_t window_budget();
std::uint64_t tier_count();
std::pair<std::int64_t, std::int64_t> model_pair();
bool memory_flag();
std::uint64_t model_value();
std::uint64_t kill_count();
std::uint64_t class_budget(std::uint8_t cls);
bool waiters_parked();
// Replaces the usage instead of adding to it, so it overwrites charges made to the same class. A
// class of 4 or more is ignored.
void set_class_usage(std::uint8_t cls, std::uint64_t bytes);
void count_reclaim();

std::uint64_t carrier_limit();
bool carrier_admission(std::uint64_t n);
// Three times the window pool budget, saturating at UINT64_MAX where the product would overflow.
std::uint64_t window_overcommit_ceiling();
// min(minimum + free/8, maximum) at Normal/Elevated, minimum at High/Critical.
// minimum > maximum is a programming error and aborts.
std::uint64_t model_budget_for(std::uint64_t minimum, std::uint64_t maximum);

}  // namespace corvel::infra::memory
