/*
 * Turns one footprint sample per tick into a pressure tier, flags and byte budgets.
 * update_memory_model completes the sample, runs governor_tick on the state guarded by g_block_mu
 * and publishes the outcome as atomics in MemoryModel, which the small getters read without the
 * lock. compute_memory_model takes the same lock, so its snapshot does not fall into the middle of
 * a tick. The class budgets come from one figure, 88% of the limit less the native offset.
 * Switching the governor off clears the tier and flags at once instead of waiting for the next
 * tick.
 */
#include "engine/infra/memory/memory_model.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/infra/memory/counting_alloc.hpp"

namespace corvel::infra::memory {

namespace {

struct LockedBlock {
  GovernorState state;
};

std::mutex g_block_mu;
std::optional<LockedBlock> g_block;  // guarded by g_block_mu

// The negated test also turns NaN into 0. The upper constant becomes 2^64 as a double, so values
// from there up saturate before a cast that would be undefined.
std::uint64_t sat_floor(double v) {
  double r = std::floor(v);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// The caller must hold g_block_mu. A snapshot taken before the first tick creates the state here,
// and that tick then takes the branch for an existing block; the default limit and offset give the
// same observe threshold there.
LockedBlock& block_locked() {
  if (!g_block) g_block.emplace();
  return *g_block;
}

// With the default limit of 536870912 and an offset of 18622464 this gives 472446402 - 18622464 =
// 453823938. An offset above the 88% gives 0.
std::uint64_t allocatable(std::uint64_t limit, std::uint64_t c) {
  return sub_sat(sat_floor(0.88 * static_cast<double>(limit)), c);
}

}  // namespace

MemoryModel& memory_model() {
  static MemoryModel* m = new MemoryModel();  // lives for the process
  return *m;
}

GovernorDecision update_memory_model(MemoryModel& m, FootprintSample sample) {
  sample.governor_enabled = m.governor_enabled.load();
  const std::uint64_t live = heap_live();
  sample.heap_live = live;
  sample.kill_count = m.kill_count.load();

  std::unique_lock lock(g_block_mu);
  if (!g_block) {
    g_block.emplace();
    // The threshold is the observe share for the default limit and offset: 0.15 × 453823938,
    // rounded down.
    sample.observe_over = m.class_usage[kObserve].load() > 68073590;
  } else {
    // These are the limit and offset left by the previous tick, because governor_tick has not yet
    // seen this sample. A share of 0 does not count as exceeded.
    std::uint64_t a = allocatable(g_block->state.limit, g_block->state.native_offset);
    std::uint64_t share = sat_floor(0.15 * static_cast<double>(a));
    sample.observe_over = share > 0 && share < m.class_usage[kObserve].load();
  }
  GovernorState& s = g_block->state;
  GovernorDecision d = governor_tick(s, sample);

  m.tier = static_cast<std::uint8_t>(s.tier);
  m.reclaim_level = static_cast<std::uint8_t>(s.reclaim);
  m.fused = s.fused;
  m.ready = s.footprint_seen;
  m.platform_limit_present = s.platform_limit_present;
  m.limit = s.limit;
  m.footprint = s.footprint;
  m.brake_count = s.brake_count;
  // The governor state keeps its own tier; only the published values are forced to normal. The
  // tier tables below index by the published tier, so they follow this override.
  if (!sample.governor_enabled) {
    m.tier = 0;
    m.reclaim_level = 0;
    m.fused = false;
  }
  m.critical = d.critical != 0;
  m.elevated = d.elevated != 0;
  m.brake = d.brake != 0;
  m.shrink = d.high != 0 || d.brake != 0;

  // Computed again because governor_tick may have changed the limit and the offset. The four
  // shares add up to 1 and stand in the order of ConsumerClass.
  const std::uint64_t a = allocatable(s.limit, s.native_offset);
  static constexpr double shares[4] = {0.25, 0.5, 0.15, 0.1};  // forwarding, window pool, observe, udp
  for (int i = 0; i < 4; ++i) m.class_budget[i] = sat_floor(shares[i] * static_cast<double>(a));
  m.window_pool.budget = m.class_budget[kWindowPool].load();
  // Runs after the new pool budget is stored, so the check compares against this tick's figure.
  window_pool_check(live);

  m.carrier_cap = 32;
  PressureLevel tier = static_cast<PressureLevel>(m.tier.load());
  static constexpr std::uint64_t counts[4] = {12, 8, 4, 0};
  static constexpr std::int64_t pairs[4][2] = {{-1, -1}, {-1, -1}, {4, 2}, {2, 1}};
  int ti = static_cast<int>(tier);
  m.tier_count_a = counts[ti];
  m.tier_count_b = counts[ti];
  // The brake overrides the tier's pair with 1 and 1, tighter than the 2 and 1 of Critical. The
  // pair -1, -1 belongs to Normal and Elevated.
  if (m.brake.load()) {
    m.tier_pair[0] = 1;
    m.tier_pair[1] = 1;
  } else {
    m.tier_pair[0] = pairs[ti][0];
    m.tier_pair[1] = pairs[ti][1];
  }

  // Headroom is a real figure only under a limit set by the platform. Otherwise it is kNone, which
  // any realistic heap size is below, so parked waiters are woken by this same tick.
  if (sample.governor_enabled && s.limit != 0 && s.platform_limit_present) {
    m.heap_headroom = sub_sat(sat_floor(0.92 * static_cast<double>(s.limit)), s.native_offset);
  } else {
    m.heap_headroom = kNone;
  }
  m.last_tick_ms = sample.now_ms;
  bool wake = m.parked_wakers.load() > 0 && live < m.heap_headroom.load();
  // The lock is released before waking because std::mutex is not recursive: a waker that took a
  // snapshot on this thread would otherwise lock g_block_mu twice.
  lock.unlock();
  if (wake) m.waiters.wake_all(m);
  return d;
}

// The lock holds off ticks, but charges and reservations do not take it here, so usage figures may
// still move between two loads.
MemorySnapshot compute_memory_model(MemoryModel& m) {
  MemorySnapshot snap;
  std::lock_guard lock(g_block_mu);
  LockedBlock& b = block_locked();
  const GovernorState& s = b.state;
  snap.native_offset_max = s.estimator.max_offset();
  snap.native_samples = s.estimator.count;
  snap.native_offset = s.native_offset;
  snap.native_floor = kNativeFloor;
  snap.native_cap = s.estimator.cap;
  snap.limit = m.limit.load();
  snap.footprint = m.footprint.load();
  snap.allocatable = allocatable(snap.limit, s.native_offset);
  for (int i = 0; i < 4; ++i) {
    snap.class_usage[i] = m.class_usage[i].load();
    snap.class_budget[i] = m.class_budget[i].load();
    snap.class_denied[i] = m.class_denied[i].load();
  }
  snap.heap_live = heap_live();
  snap.heap_headroom = m.heap_headroom.load();
  snap.brake_count = m.brake_count.load();
  // Stays empty while no brake is active, which keeps "off" apart from "on for 0 ms". The duration
  // runs to the last time the governor recorded, not to the moment of the call.
  if (s.brake_active) snap.brake_on_ms = sub_sat(s.now_ms, s.brake_since_ms);
  snap.registrations = m.registrations.load();
  snap.headroom_denied = m.headroom_denied.load();
  snap.parked_wakers = m.parked_wakers.load();
  snap.reserved = m.reserved.load();
  snap.tier_pair = {m.tier_pair[0].load(), m.tier_pair[1].load()};
  // Rounded down twice: a limit of 536870912 gives 493921239, and 0.6 of that gives 296352743.
  snap.active_kill_threshold =
      sat_floor(0.6 * static_cast<double>(sat_floor(0.92 * static_cast<double>(snap.limit))));
  snap.carrier_cap = m.carrier_cap.load();
  auto& wp = m.window_pool;
  snap.window_pool.budget = wp.budget.load();
  snap.window_pool.buffered = wp.buffered.load();
  snap.window_pool.reserved = wp.reserved.load();
  snap.window_pool.partial_grants = wp.partial_grants.load();
  snap.window_pool.refusals = wp.refusals.load();
  for (int i = 0; i < 3; ++i) {
    snap.window_pool.kind_buffered[i] = wp.kind_buffered[i].load();
    snap.window_pool.kind_reserved[i] = wp.kind_reserved[i].load();
  }
  snap.window_pool.shrink = m.shrink.load();
  snap.governor_enabled = m.governor_enabled.load();
  snap.fused = m.fused.load();
  snap.ready = m.ready.load();
  snap.platform_limit_present = m.platform_limit_present.load();
  snap.tier = pressure_level();
  std::uint8_t r = m.reclaim_level.load();
  snap.reclaim = r <= 3 ? static_cast<ReclaimLevel>(r) : ReclaimLevel::None;
  return snap;
}

// Does not touch governor_enabled, so a caller who needs a known switch position sets it
// separately. Dropping the block at the end makes the next tick start from a new GovernorState.
void reset_memory_model(MemoryModel& m) {
  m.waiters.clear(m);
  m.heap_headroom = kNone;
  m.reserved = 0;
  m.registrations = 0;
  m.headroom_denied = 0;
  m.brake_count = 0;
  for (int i = 0; i < 4; ++i) {
    m.class_usage[i] = 0;
    m.class_denied[i] = 0;
  }
  auto& wp = m.window_pool;
  wp.buffered = 0;
  wp.reserved = 0;
  wp.partial_grants = 0;
  wp.refusals = 0;
  for (int i = 0; i < 3; ++i) {
    wp.kind_buffered[i] = 0;
    wp.kind_reserved[i] = 0;
  }
  wp.overcommit_warned = false;
  wp.accounting_warned = false;
  m.tier = 0;
  m.reclaim_level = 0;
  m.kill_count = 0;
  m.fused = false;
  m.ready = false;
  m.critical = false;
  m.elevated = false;
  m.brake = false;
  m.carrier_cap = 32;
  m.tier_count_a = 12;
  m.tier_count_b = 12;
  m.tier_pair[0] = -1;
  m.tier_pair[1] = -1;
  std::lock_guard lock(g_block_mu);
  g_block.reset();
}

// The switch is stored before the flags are cleared, so a tick that starts later already sees it.
// Switching on changes nothing else; the next tick publishes fresh figures.
void set_governor_enabled(bool on) {
  MemoryModel& m = memory_model();
  m.governor_enabled = on;
  if (on) return;
  m.tier = 0;
  m.reclaim_level = 0;
  m.fused = false;
  m.critical = false;
  m.elevated = false;
  m.brake = false;
  m.shrink = false;
  m.waiters.clear(m);
  m.shrink_epoch.fetch_add(1);
}

bool governor_enabled() {
  return memory_model().governor_enabled.load();
}
PressureLevel pressure_level() {
  std::uint8_t t = memory_model().tier.load();
  return t <= 3 ? static_cast<PressureLevel>(t) : PressureLevel::Normal;
}
bool model_ready() {
  return memory_model().ready.load();
}
std::uint64_t carrier_cap() {
  return memory_model().carrier_cap.load();
}
std::uint64_t window_budget() {
  return memory_model().tier_count_a.load();
}
std::uint64_t tier_count() {
  return memory_model().tier_count_b.load();
}
std::pair<std::int64_t, std::int64_t> model_pair() {
  auto& m = memory_model();
  return {m.tier_pair[0].load(), m.tier_pair[1].load()};
}
bool memory_flag() {
  return memory_model().brake.load();
}
std::uint64_t model_value() {
  return memory_model().class_usage[kWindowPool].load();
}
std::uint64_t kill_count() {
  return memory_model().kill_count.load();
}
std::uint64_t class_budget(std::uint8_t cls) {
  return cls < 4 ? memory_model().class_budget[cls].load() : 0;
}
bool waiters_parked() {
  return memory_model().parked_wakers.load() > 0;
}
void set_class_usage(std::uint8_t cls, std::uint64_t bytes) {
  if (cls < 4) memory_model().class_usage[cls] = bytes;
}
void count_reclaim() {
  memory_model().kill_count.fetch_add(1);
}

std::uint64_t carrier_limit() {
  return class_budget(kWindowPool) / 262144;
}
// Admits everything while the governor is off or no footprint has been seen, since the budget
// means nothing then. The bound is inclusive: a pool budget of 226911969 admits n = 865 and
// refuses 866.
bool carrier_admission(std::uint64_t n) {
  if (!governor_enabled() || !model_ready()) return true;
  return class_budget(kWindowPool) / 262144 >= n;
}
std::uint64_t window_overcommit_ceiling() {
  std::uint64_t w = class_budget(kWindowPool);
  return w > UINT64_MAX / 3 ? UINT64_MAX : 3 * w;
}

std::uint64_t model_budget_for(std::uint64_t minimum, std::uint64_t maximum) {
  if (minimum > maximum) {
    std::string msg = "min > max. min = " + std::to_string(minimum) + ", max = " + std::to_string(maximum);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  PressureLevel t = pressure_level();
  if (t == PressureLevel::High || t == PressureLevel::Critical) return minimum;
  MemoryModel& m = memory_model();
  // Stays 0 with the governor off, and also when the pool holds more than its budget, so both
  // cases yield the minimum. With 8000000 bytes free and a minimum of 65536 the result is 1065536,
  // unless the maximum is lower.
  std::uint64_t free = 0;
  if (m.governor_enabled.load())
    free = sub_sat(m.class_budget[kWindowPool].load(), m.window_pool.buffered.load());
  std::uint64_t v = minimum + free / 8;
  // A sum below the minimum means the addition wrapped; it saturates and the maximum then decides.
  if (v < minimum) v = UINT64_MAX;
  return v < maximum ? v : maximum;
}

}  // namespace corvel::infra::memory
