/*
 * Feeds the memory governor made-up samples on a made-up clock, so no test sleeps or measures real
 * memory. The fixture holds one governor state and one running time; a tick moves the time on,
 * builds a sample from a budget ratio and passes both to governor_tick, which updates the state
 * and returns the decision. State carries over between ticks, so the order and spacing of calls
 * matter. The offset estimator and the release rule keep their own state and take readings
 * directly.
 */
#include "engine/infra/memory/governor.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/infra/memory/infra_log.hpp"

using namespace corvel::infra;
using namespace corvel::infra::memory;

namespace {
std::vector<std::string> g_logs;
void capture(LogLevel, std::string_view target, std::string_view msg) {
  g_logs.push_back(std::string(target) + " | " + std::string(msg));
}

struct GovernorTest : ::testing::Test {
  GovernorState s;
  std::uint64_t now = 1000000;
  void SetUp() override {
    g_logs.clear();
    tavo::log::set_backend(
        std::make_shared<tavo::log::Backend>(tavo::log::Backend{LogLevel::Trace, nullptr, capture}));
  }
  void TearDown() override { tavo::log::set_backend(nullptr); }
  FootprintSample at_ratio(double r) {
    FootprintSample f;
    f.kind = 0;
    f.footprint = static_cast<std::uint64_t>(r * kPlatformBudget);
    f.heap_live = f.footprint / 2;
    f.now_ms = now;
    return f;
  }
  // Moves the clock before sampling, so step is the time since the previous tick; 0 puts a first
  // tick exactly at the starting time.
  GovernorDecision tick(double r, std::uint64_t step = 1000) {
    now += step;
    return governor_tick(s, at_ratio(r));
  }
};
}  // namespace

// The tier depends on the path as well as the ratio: after 0.90, a fall to 0.83 still counts as
// Critical, and only 0.81 gives High. A steep fall skips the tiers between, as 0.90 to 0.50 goes
// straight to Normal.
TEST_F(GovernorTest, TierHysteresisSequences) {
  struct Seq {
    std::vector<double> ratios;
    std::vector<PressureLevel> tiers;
  } seqs[] = {
      {{0.60, 0.70, 0.66, 0.57},
       {PressureLevel::Normal, PressureLevel::Elevated, PressureLevel::Elevated, PressureLevel::Normal}},
      {{0.90, 0.83, 0.81, 0.73, 0.57},
       {PressureLevel::Critical, PressureLevel::Critical, PressureLevel::High, PressureLevel::Elevated,
        PressureLevel::Normal}},
      {{0.90, 0.79}, {PressureLevel::Critical, PressureLevel::High}},
      {{0.90, 0.50}, {PressureLevel::Critical, PressureLevel::Normal}},
  };
  for (auto& seq : seqs) {
    s = GovernorState{};
    for (std::size_t i = 0; i < seq.ratios.size(); ++i) {
      auto d = tick(seq.ratios[i]);
      EXPECT_EQ(s.tier, seq.tiers[i]) << "step " << i << " ratio " << seq.ratios[i];
      EXPECT_EQ(d.tier, static_cast<std::uint8_t>(seq.tiers[i]));
    }
  }
}

TEST_F(GovernorTest, PreviousTierOnlyOnChange) {
  auto d = tick(0.70);
  EXPECT_EQ(d.previous_tier, 0);
  EXPECT_EQ(d.tier, 1);
  d = tick(0.70);
  // 4 stands for no change of tier; 0 could not, because it already means Normal.
  EXPECT_EQ(d.previous_tier, 4);
}

TEST_F(GovernorTest, CriticalSustainedOncePerPeriod) {
  // Critical begins here. 59,999 ms later nothing is reported, 1 ms more completes 60,000 and
  // reports once, and a further 60,000 ms of the same stay stays quiet. The drop to 0.50 ends the
  // stay, so the next one is timed afresh.
  tick(0.90, 0);
  auto d = tick(0.90, 59999);
  EXPECT_EQ(d.critical_sustained, 0);
  d = tick(0.90, 1);
  EXPECT_EQ(d.critical_sustained, 1);
  d = tick(0.90, 60000);
  EXPECT_EQ(d.critical_sustained, 0);
  tick(0.50);
  tick(0.90, 1000);
  d = tick(0.90, 60000);
  EXPECT_EQ(d.critical_sustained, 1);
}

TEST_F(GovernorTest, MissingFootprintWarnsOnceAtTen) {
  tick(0.70);
  FootprintSample missing;
  missing.kind = 2;
  for (int i = 1; i <= 11; ++i) {
    missing.now_ms = now += 1000;
    auto d = governor_tick(s, missing);
    EXPECT_EQ(d.elevated, 1);
    EXPECT_EQ(d.trim, 0);
    EXPECT_EQ(d.previous_tier, 4);
    EXPECT_EQ(g_logs.size(), i >= 10 ? 1u : 0u) << i;
  }
  EXPECT_EQ(
      g_logs[0],
      "corvel_infra::memory::governor | memory: footprint unavailable for 10 consecutive ticks, holding "
      "pressure=Elevated and falling back to platform budget");
  EXPECT_EQ(s.tier, PressureLevel::Elevated);
}

TEST_F(GovernorTest, TrimThenQuietThenReclaimSchedule) {
  // Elevated, no trim in the last 5 s: the first eligible tick trims.
  auto d = tick(0.70);
  EXPECT_EQ(d.trim, 1);
  // Within the next 2 s nothing happens.
  d = tick(0.70, 1000);
  EXPECT_EQ(d.trim + d.reap + d.reclaim, 0);
  // After that the reclaim level of Elevated (None) is emitted, no trim until 5 s passed.
  for (int i = 0; i < 3; ++i) {
    // These ticks fall 2, 3 and 4 s after the trim: past the quiet time, short of the 5 s between
    // trims.
    d = tick(0.70, 1000);
    EXPECT_EQ(d.trim, 0) << i;
    EXPECT_EQ(d.reap, 0);
    EXPECT_EQ(d.reclaim, 0);
  }
  d = tick(0.70, 1000);  // 5 s after the trim
  EXPECT_EQ(d.trim, 1);
}

// The steps are spread over ticks: trim at 0 s, reap at 2 s, Idle reclaim at 4 s, when the next
// trim is still 1 s away.
TEST_F(GovernorTest, CriticalReapsAfterTrimAndEmitsIdle) {
  auto d = tick(0.90);
  EXPECT_EQ(d.trim, 1);
  d = tick(0.90, 2000);
  EXPECT_EQ(d.reap, 1);  // last reap long ago, tier Critical
  d = tick(0.90, 2000);
  EXPECT_EQ(d.trim, 0);
  EXPECT_EQ(d.reap, 0);
  EXPECT_EQ(d.reclaim, static_cast<std::uint8_t>(ReclaimLevel::Idle));
}

TEST_F(GovernorTest, FuseTripsAfterFiveKillsWithinMinute) {
  FootprintSample f = at_ratio(0.5);
  std::uint64_t kills = 0;
  int tripped = 0;
  // kill_count is a running total, so each tick shows one new kill. First to last they span 20 s,
  // well inside the minute, and the sum proves that the trip is reported on a single tick.
  for (int i = 0; i < 5; ++i) {
    f.kill_count = ++kills;
    f.now_ms = now += 5000;
    tripped += governor_tick(s, f).fuse_tripped;
  }
  EXPECT_EQ(tripped, 1);
  EXPECT_TRUE(s.fused);
  f.now_ms = now += 1000;
  EXPECT_EQ(governor_tick(s, f).fuse_tripped, 0);
  f.now_ms = now += 60000;
  governor_tick(s, f);
  EXPECT_FALSE(s.fused);
}

TEST_F(GovernorTest, BrakeWithPlatformLimit) {
  FootprintSample f;
  f.kind = 1;
  f.platform_limit = 100 << 20;
  // The footprint is only half the limit, so the brake has to come from heap use: 0.92 × 100 MiB
  // is 92 MiB, and 95 MiB exceeds that even before C is subtracted.
  f.footprint = 50 << 20;
  f.heap_live = 95 << 20;  // above 0.92 × limit − C
  f.now_ms = now;
  auto d = governor_tick(s, f);
  EXPECT_EQ(d.brake, 1);
  EXPECT_EQ(s.brake_count, 1u);
  // Sustained for 3 s with heap above the floor: Active reclaim once the trim is done.
  f.now_ms = now += 3000;
  d = governor_tick(s, f);
  EXPECT_EQ(d.trim, 0);
  EXPECT_EQ(d.reclaim, static_cast<std::uint8_t>(ReclaimLevel::Active));
  f.heap_live = 0;
  f.now_ms = now += 1;
  governor_tick(s, f);
  EXPECT_FALSE(s.brake_active);
}

TEST_F(GovernorTest, DisabledGovernorGivesEmptyDecisions) {
  tick(0.90);
  FootprintSample f = at_ratio(0.95);
  f.governor_enabled = false;
  f.now_ms = now += 1000;
  auto d = governor_tick(s, f);
  GovernorDecision empty;
  // Comparing all bytes includes previous_tier, so the return from Critical to Normal must not
  // show up as a tier change.
  EXPECT_EQ(std::memcmp(&d, &empty, sizeof d), 0);
  EXPECT_EQ(s.tier, PressureLevel::Normal);
}

TEST_F(GovernorTest, NativeOffsetSamplingAndCap) {
  NativeOffsetEstimator e;
  const std::int64_t off = 30 << 20;
  // However steady the readings, the estimate stays at its floor until 120,000 ms have passed
  // since the first one.
  EXPECT_EQ(e.feed(off, 0), kNativeFloor);
  EXPECT_EQ(e.feed(off, 119999), kNativeFloor);
  EXPECT_EQ(e.feed(off, 120000), 31457280u);
  // 40,000,000 bytes hits the cap and warns once.
  EXPECT_EQ(e.feed(40000000, 121000), kNativeCap);
  EXPECT_EQ(e.feed(40000000, 122000), kNativeCap);
  ASSERT_EQ(g_logs.size(), 1u);
  EXPECT_EQ(
      g_logs[0],
      "corvel_infra::memory::model | memory: native offset C hit its cap (39062 KiB >= 36372 KiB); this is "
      "a measurement/model fault, not a tuning knob");
  // Ring of 60: once every stored sample is below the cap the flag clears.
  for (int i = 0; i < 60; ++i) e.feed(off, 123000 + i * 1000);
  // Sixty low readings have pushed both high ones out of the ring, which also re-arms the warning:
  // the next high reading logs a second time.
  EXPECT_EQ(e.estimate(), 31457280u);
  e.feed(40000000, 200000);
  EXPECT_EQ(g_logs.size(), 2u);
}

// Readings of the allocator's free bytes, one a tick, and whether each calls for a trim.
TEST(ReleaseAfterFall, TrimsOnceFreedMemoryGrewByItsBound) {
  constexpr std::uint64_t kB = 100;
  struct Step {
    std::uint64_t free_bytes;
    bool due;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Growth of 99 over the base is not due, growth of 100 is. In the case about the end of a fall,
  // 150 trims and becomes the base, 230 is only 80 above it, and a second 230 shows that the
  // growth has stopped, so the remaining 80 are trimmed too.
  const std::vector<Case> cases = {
      {"the first reading only sets the base, however large", {{5000, false}, {5099, false}, {5100, true}}},
      {"a trim moves the base to what is free then", {{0, false}, {150, true}, {240, false}, {250, true}}},
      {"a steady load never trims", {{300, false}, {380, false}, {310, false}, {390, false}, {399, false}}},
      {"new work taking free memory lowers the base",
       {{1000, false}, {200, false}, {290, false}, {300, true}, {300, false}}},
      {"flows opened and closed again trim again", {{0, false}, {500, true}, {20, false}, {520, true}}},
      {"the end of a fall gives back what was freed after its last trim",
       {{0, false}, {150, true}, {230, false}, {230, true}, {240, false}, {240, false}}},
      {"a fall that ended at its trim trims no more", {{0, false}, {150, true}, {150, false}, {160, false}}},
      {"a fall that shrinks to its end trims once more", {{0, false}, {150, true}, {200, false}, {190, true}}},
      {"new work during a fall ends it without a trim", {{0, false}, {150, true}, {100, false}, {100, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseAfterFall release(kB);
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(release.due(c.steps[i].free_bytes), c.steps[i].due) << "reading " << i;
  }
}
