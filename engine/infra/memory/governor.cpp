/*
 * Turns memory samples into a pressure tier, a brake flag and at most one relief action per tick.
 * Once the clock, heap and kill figures are filled in, a sample from process_footprint goes to
 * governor_tick, which feeds the footprint's excess over the counted heap to NativeOffsetEstimator
 * and places the brake line with the estimate. Tier, brake, fuse and action times persist in
 * GovernorState, so ticks must come in time order on one state. The tick carries out no relief
 * itself; it returns its requests in a GovernorDecision.
 */
#include "engine/infra/memory/governor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/infra/memory/infra_log.hpp"
#include "platform/memory/footprint.hpp"

namespace corvel::infra::memory {

std::string_view pressure_name(PressureLevel p) {
  switch (p) {
    case PressureLevel::Normal:
      return "Normal";
    case PressureLevel::Elevated:
      return "Elevated";
    case PressureLevel::High:
      return "High";
    case PressureLevel::Critical:
      return "Critical";
  }
  return "Normal";
}

std::string_view reclaim_name(ReclaimLevel r) {
  switch (r) {
    case ReclaimLevel::None:
      return "None";
    case ReclaimLevel::Stalled:
      return "Stalled";
    case ReclaimLevel::Idle:
      return "Idle";
    case ReclaimLevel::Active:
      return "Active";
  }
  return "None";
}

namespace {
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Rounds the product down and keeps it within 64 bits, because converting an out-of-range double
// to an integer is undefined. The negated test also sends NaN to 0.
std::uint64_t floor_mul(double factor, std::uint64_t v) {
  double r = std::floor(factor * static_cast<double>(v));
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}
}  // namespace

// The first call just starts the clock; samples are recorded from 120 s later and at least 1 s
// apart. Calls in between still return the current estimate.
std::uint64_t NativeOffsetEstimator::feed(std::int64_t offset_bytes, std::uint64_t now_ms) {
  if (!start_ms) {
    start_ms = now_ms;
  } else if (now_ms >= *start_ms + 120000 && (!last_sample_ms || now_ms >= *last_sample_ms + 1000)) {
    // KiB units let a sample fit 32 bits; the clamp keeps the narrowing cast in range.
    std::int64_t kib = offset_bytes / 1024;
    kib = std::clamp<std::int64_t>(kib, INT32_MIN, INT32_MAX);
    samples_kib[head] = static_cast<std::int32_t>(kib);
    head = (head + 1) % kNativeRing;
    count = std::min(count + 1, kNativeRing);
    last_sample_ms = now_ms;
  }
  return estimate();
}

std::optional<std::int64_t> NativeOffsetEstimator::max_offset() const {
  if (count == 0) return std::nullopt;
  std::int32_t m = INT32_MIN;
  // While the ring is filling, the written entries are 0 to count - 1; once full, count is the
  // ring size, so one scan serves both. A peak holds the estimate up until its slot is
  // overwritten.
  for (std::size_t i = 0; i < count; ++i) m = std::max(m, samples_kib[i]);
  return std::int64_t{1024} * m;
}

// Keeps the largest sample between floor and cap. The warning is given once per stay at the cap,
// and falling below it arms the warning again.
std::uint64_t NativeOffsetEstimator::estimate() {
  auto m = max_offset();
  if (!m) return floor;
  if (static_cast<std::int64_t>(floor) >= *m) {
    cap_warned = false;
    return floor;
  }
  std::uint64_t mu = static_cast<std::uint64_t>(*m);
  if (mu < cap) {
    cap_warned = false;
    return mu;
  }
  if (!cap_warned) {
    cap_warned = true;
    log(LogLevel::Warn, "corvel_infra::memory::model",
        "memory: native offset C hit its cap (" + std::to_string(mu / 1024) + " KiB >= " +
            std::to_string(cap / 1024) + " KiB); this is a measurement/model fault, not a tuning knob");
  }
  return cap;
}

GovernorDecision governor_tick(GovernorState& s, const FootprintSample& sample) {
  GovernorDecision d;
  const std::uint64_t now = sample.now_ms;
  s.now_ms = now;
  s.heap_live = sample.heap_live;

  // Kind 2 means no footprint could be read: the last tier and brake are held and no action is
  // requested.
  if (sample.kind == 2) {
    if (s.missing_ticks < UINT32_MAX) ++s.missing_ticks;
    if (s.missing_ticks >= 10 && !s.missing_warned) {
      s.missing_warned = true;
      log(LogLevel::Warn, "corvel_infra::memory::governor",
          "memory: footprint unavailable for " + std::to_string(s.missing_ticks) +
              " consecutive ticks, holding pressure=" + std::string(pressure_name(s.tier)) +
              " and falling back to platform budget");
    }
    if (sample.governor_enabled) {
      d.elevated = d.elevated2 = s.tier >= PressureLevel::Elevated;
      d.high = s.tier >= PressureLevel::High;
      d.critical = d.critical2 = s.tier == PressureLevel::Critical;
      d.brake = d.brake2 = s.brake_active;
    }
    d.reclaim = 0;
    // 4 lies outside the tier numbers 0 to 3 and stands for no tier change.
    d.previous_tier = 4;
    d.tier = static_cast<std::uint8_t>(s.tier);
    return d;
  }

  s.missing_ticks = 0;
  s.footprint_seen = true;
  s.footprint = sample.footprint;
  s.platform_limit_present = sample.kind == 1;
  s.limit = sample.kind == 1 ? sample.platform_limit : s.platform_budget;
  if (sample.kind == 1) {
    // The native offset may claim at most half the platform limit, or the floor if that is larger.
    std::uint64_t cap = std::max(s.estimator.floor, sample.platform_limit / 2);
    if (cap != s.estimator.cap) {
      s.estimator.cap = cap;
      s.estimator.cap_warned = false;
    }
  }

  // Capping both operands at INT64_MAX keeps the signed subtraction from overflowing; the result
  // may be negative.
  std::int64_t offset = static_cast<std::int64_t>(std::min<std::uint64_t>(sample.footprint, INT64_MAX)) -
                        static_cast<std::int64_t>(std::min<std::uint64_t>(sample.heap_live, INT64_MAX));
  s.native_offset = s.estimator.feed(offset, now);

  // The estimator was fed above, so it keeps learning while the governor is off. Following
  // kill_count here keeps kills from this period from looking fresh later.
  if (!sample.governor_enabled) {
    if (s.tier != PressureLevel::Normal) {
      s.tier = PressureLevel::Normal;
      s.tier_since_ms = now;
      s.critical_reported = false;
    }
    s.brake_active = false;
    s.floor_warned = false;
    s.fused = false;
    s.reclaim = ReclaimLevel::None;
    s.last_kill_count = sample.kill_count;
    return GovernorDecision{};
  }

  // Tier with hysteresis.
  double ratio = s.limit == 0 ? 0.0 : static_cast<double>(s.footprint) / static_cast<double>(s.limit);
  PressureLevel target = ratio >= 0.88   ? PressureLevel::Critical
                         : ratio >= 0.80 ? PressureLevel::High
                         : ratio >= 0.65 ? PressureLevel::Elevated
                                         : PressureLevel::Normal;
  PressureLevel old = s.tier;
  PressureLevel next = old;
  if (target > old) {
    next = target;
  } else {
    // A rise takes the target at once, but a fall must drop below these lower marks, indexed by
    // tier number. From Critical, a ratio of 0.78 is under 0.82 but over 0.74, so the tier becomes
    // High.
    static constexpr double hold[4] = {0.0, 0.58, 0.74, 0.82};
    next = PressureLevel::Normal;
    for (int t = static_cast<int>(old); t >= 1; --t) {
      if (ratio >= hold[t]) {
        next = static_cast<PressureLevel>(t);
        break;
      }
    }
  }
  if (next != old) {
    s.tier = next;
    s.tier_since_ms = now;
    s.critical_reported = false;
    d.previous_tier = static_cast<std::uint8_t>(old);
  } else {
    d.previous_tier = 4;
  }

  if (s.tier == PressureLevel::Critical && !s.critical_reported && sub_sat(now, s.tier_since_ms) >= 60000) {
    s.critical_reported = true;
    d.critical_sustained = 1;
  }

  // Brake: only against a limit that the platform reports.
  const std::uint64_t brake_base = floor_mul(0.92, s.limit);
  bool brake_now = false;
  if (s.limit != 0 && s.platform_limit_present) {
    // The offset takes its share first: with a limit of 1000 MiB and an offset of 100, the brake
    // starts at 920 - 100 = 820 MiB of heap.
    std::uint64_t brake_line = sub_sat(brake_base, s.native_offset);
    brake_now = sample.heap_live >= brake_line;
  }
  if (brake_now && !s.brake_active) {
    if (s.brake_count < UINT64_MAX) ++s.brake_count;
    s.brake_since_ms = now;
  } else if (!brake_now && s.brake_active) {
    s.floor_warned = false;
  }
  s.brake_active = brake_now;

  // Fuse over forced reclaims.
  bool was_fused = s.fused;
  if (sample.kill_count > s.last_kill_count) {
    // Five entries fill the ring, so a larger jump in the count adds nothing more.
    std::uint64_t fresh = std::min<std::uint64_t>(sample.kill_count - s.last_kill_count, 5);
    for (std::uint64_t i = 0; i < fresh; ++i) {
      s.kill_ring[s.kill_head] = now;
      s.kill_head = (s.kill_head + 1) % 5;
      s.kill_len = std::min<std::size_t>(s.kill_len + 1, 5);
    }
  }
  s.last_kill_count = sample.kill_count;
  if (s.kill_len == 5) {
    std::uint64_t oldest = s.kill_ring[s.kill_head];  // ring full: head is the oldest
    // Fused while the last five kills all fall within 60 s; it releases as the oldest ages out.
    s.fused = sub_sat(now, oldest) <= 60000;
  } else {
    s.fused = false;
  }
  if (s.fused && !was_fused) d.fuse_tripped = 1;

  // Reclaim level.
  ReclaimLevel level;
  // Until the brake has held for 3 s, or while fused, the tier alone sets the level, which then
  // never reaches Active.
  if (!s.brake_active || sub_sat(now, s.brake_since_ms) < 3000 || s.fused) {
    level = s.tier == PressureLevel::Critical ? ReclaimLevel::Idle
            : s.tier == PressureLevel::High   ? ReclaimLevel::Stalled
                                              : ReclaimLevel::None;
  } else {
    // Taken from the base before the offset is subtracted. With a limit of 1000 MiB and an offset
    // of 450, a heap of 500 passes the brake line of 470 but is under the floor of 552, so the
    // level stays Idle.
    std::uint64_t floor = floor_mul(0.6, brake_base);
    if (sample.heap_live < floor) {
      level = ReclaimLevel::Idle;
      if (!s.floor_warned) {
        s.floor_warned = true;
        log(LogLevel::Warn, "corvel_infra::memory::governor",
            "memory: brake sustained but heap is only " + std::to_string(sample.heap_live / 1024) +
                " KiB of the " + std::to_string(floor / 1024) + " KiB floor (" + std::to_string(60) +
                "% of the brake line) - the growth is not on our heap, holding reclaim at Idle "
                "instead of killing active streams");
      }
    } else {
      level = ReclaimLevel::Active;
    }
  }

  // Action schedule: at most one action per tick.
  ReclaimLevel emitted = ReclaimLevel::None;
  if ((s.tier > PressureLevel::Normal || s.brake_active) && now >= s.next_action_ms) {
    // Actions are 2 s apart, and trim and reap each wait 5 s before repeating, which leaves turns
    // for reclaim. Under steady Critical, a trim at 0 s is followed by reap at 2, reclaim at 4 and
    // trim at 6.
    if (sub_sat(now, s.last_trim_ms) >= 5000) {
      d.trim = 1;
      s.last_trim_ms = now;
      s.next_action_ms = now + 2000;
    } else if ((s.tier == PressureLevel::Critical || sample.observe_over) &&
               sub_sat(now, s.last_reap_ms) >= 5000) {
      d.reap = 1;
      s.last_reap_ms = now;
      s.next_action_ms = now + 2000;
    } else {
      emitted = level;
      // A level of None uses no turn, so the next tick may act at once.
      if (emitted != ReclaimLevel::None) s.next_action_ms = now + 2000;
    }
  }
  s.reclaim = emitted;
  d.reclaim = static_cast<std::uint8_t>(emitted);

  d.elevated = d.elevated2 = s.tier >= PressureLevel::Elevated;
  d.high = s.tier >= PressureLevel::High;
  d.critical = d.critical2 = s.tier == PressureLevel::Critical;
  d.brake = d.brake2 = s.brake_active;
  d.tier = static_cast<std::uint8_t>(s.tier);
  return d;
}

// Kind is 2 without a reading, 0 for a footprint alone and 1 with a control group limit. The
// clock, heap, kill and enable fields that governor_tick reads are not set here.
FootprintSample process_footprint() {
  FootprintSample s;
  auto r = tavo::platform::read_process_footprint();
  if (!r) {
    s.kind = 2;
    return s;
  }
  s.kind = 0;
  s.footprint = r->footprint;
  s.internal = r->internal;
  s.compressed = r->compressed;
  // The control group's limit is the platform's: against it the footprint is
  // what the group charges (its current use).
  if (auto group = tavo::platform::read_cgroup_memory()) {
    s.kind = 1;
    s.platform_limit = group->limit;
    s.footprint = group->current;
  }
  return s;
}

std::uint64_t relieve_memory() {
  return tavo::platform::relieve_allocator();
}

std::uint64_t allocator_free_bytes() {
  return tavo::platform::allocator_free_bytes();
}

}  // namespace corvel::infra::memory
