// Memory governor: pressure tiers with hysteresis, brake, fuse and the action schedule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace corvel::infra::memory {

enum class PressureLevel : std::uint8_t { Normal = 0, Elevated = 1, High = 2, Critical = 3 };
enum class ReclaimLevel : std::uint8_t { None = 0, Stalled = 1, Idle = 2, Active = 3 };

std::string_view pressure_name(PressureLevel p);

// Counts of the flows in the dataplane's reclaim registry, per reclaim kind.
struct ReclaimStats {
  std::uint64_t stalled = 0;
  std::uint64_t idle = 0;
  std::uint64_t active = 0;
  std::uint64_t cost_bytes = 0;  // saturating sum of the cost hints
};
std::string_view reclaim_name(ReclaimLevel r);

struct FootprintSample {
  std::uint8_t kind = 2;  // 0 known, 1 known with platform limit, 2 unavailable
  std::uint64_t platform_limit = 0;
  std::optional<std::uint64_t> internal, compressed;
  std::uint64_t footprint = 0;
  std::uint64_t now_ms = 0;
  // Completed by update_memory_model.
  std::uint64_t heap_live = 0;
  std::uint64_t kill_count = 0;
  bool observe_over = false;
  bool governor_enabled = true;
};

inline constexpr std::uint64_t kPlatformBudget = 536870912;
inline constexpr std::uint64_t kNativeFloor = 18622464;
inline constexpr std::uint64_t kNativeCap = 37244928;
inline constexpr std::size_t kNativeRing = 60;

// Estimate of the part of the footprint that is not the engine's own heap.
struct NativeOffsetEstimator {
  std::array<std::int32_t, kNativeRing> samples_kib{};
  std::size_t head = 0;
  std::size_t count = 0;
  std::optional<std::uint64_t> start_ms;
  std::optional<std::uint64_t> last_sample_ms;
  std::uint64_t floor = kNativeFloor;
  std::uint64_t cap = kNativeCap;
  bool cap_warned = false;

  // Feeds one observation (footprint − heap_live, signed bytes) and returns C.
  std::uint64_t feed(std::int64_t offset_bytes, std::uint64_t now_ms);
  std::uint64_t estimate();
  // 1024 × the largest stored sample, none without samples.
  std::optional<std::int64_t> max_offset() const;
};

struct GovernorState {
  std::uint32_t missing_ticks = 0;
  bool missing_warned = false;
  bool footprint_seen = false;
  bool platform_limit_present = false;
  std::uint64_t limit = kPlatformBudget;
  std::uint64_t footprint = 0;
  std::uint64_t heap_live = 0;
  std::uint64_t now_ms = 0;
  NativeOffsetEstimator estimator;
  std::uint64_t native_offset = kNativeFloor;  // C
  PressureLevel tier = PressureLevel::Normal;
  std::uint64_t tier_since_ms = 0;
  bool critical_reported = false;
  bool brake_active = false;
  std::uint64_t brake_since_ms = 0;
  std::uint64_t brake_count = 0;
  bool floor_warned = false;
  std::array<std::uint64_t, 5> kill_ring{};
  std::size_t kill_head = 0;
  std::size_t kill_len = 0;
  std::uint64_t last_kill_count = 0;
  bool fused = false;
  ReclaimLevel reclaim = ReclaimLevel::None;
  std::uint64_t next_action_ms = 0;
  std::uint64_t last_trim_ms = 0;
  std::uint64_t last_reap_ms = 0;
  std::uint64_t platform_budget = kPlatformBudget;
};

struct GovernorDecision {
  std::uint8_t critical_sustained = 0;
  std::uint8_t trim = 0;
  std::uint8_t reap = 0;
  std::uint8_t elevated = 0;
  std::uint8_t elevated2 = 0;
  std::uint8_t high = 0;
  std::uint8_t critical = 0;
  std::uint8_t critical2 = 0;
  std::uint8_t brake = 0;
  std::uint8_t brake2 = 0;
  std::uint8_t fuse_tripped = 0;
  std::uint8_t reclaim = 0;        // ReclaimLevel
  std::uint8_t previous_tier = 4;  // 4: unchanged
  std::uint8_t tier = 0;
};
static_assert(sizeof(GovernorDecision) == 14);

// One governor step; runs under the memory model's lock.
GovernorDecision governor_tick(GovernorState& state, const FootprintSample& sample);

// Reads the process footprint as a sample part (kind 0, or kind 2 when unavailable).
FootprintSample process_footprint();

// Hands free allocator memory back to the system; the bytes the allocator reports released.
std::uint64_t relieve_memory();

// The allocator's free bytes (free chunks of every arena, resident or not).
std::uint64_t allocator_free_bytes();

// When freed memory is handed back outside the governor's tiers. Memory that closed flows
// free stays with the allocator, resident, until a trim; the governor trims only above
// the Normal tier. This step trims once the allocator's free bytes have grown by `bound`
// since the last trim (or since their lowest point after it, when new work took free
// memory again), and once more when such a fall has ended (a reading that is no higher
// than the one before) if anything was freed since that trim: so a fall in use is given
// back whole, its tail below the bound included, and a steady load never trims.
class ReleaseAfterFall {
 public:
  static constexpr std::uint64_t kBound = std::uint64_t{1} << 20;

  explicit ReleaseAfterFall(std::uint64_t bound) : bound_(bound) {}

  // One reading of the free bytes; true when a trim is due now.
  bool due(std::uint64_t free_bytes) {
    const std::uint64_t last = std::exchange(last_, free_bytes);
    if (!seen_ || free_bytes < base_) {
      seen_ = true;
      base_ = free_bytes;
      falling_ = false;
      return false;
    }
    if (free_bytes - base_ >= bound_) {
      base_ = free_bytes;
      falling_ = true;
      return true;
    }
    if (!falling_ || free_bytes > last) return false;
    falling_ = false;
    if (free_bytes == base_) return false;
    base_ = free_bytes;
    return true;
  }

 private:
  std::uint64_t bound_;
  std::uint64_t base_ = 0;
  std::uint64_t last_ = 0;
  bool seen_ = false;
  bool falling_ = false;  // a trim of the bound came, and the free bytes have not stopped growing since
};

}  // namespace corvel::infra::memory
