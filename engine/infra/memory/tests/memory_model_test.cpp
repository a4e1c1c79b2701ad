/*
 * Checks the process-wide memory model: update_memory_model takes a sample, runs the governor and
 * publishes tier, budgets and limits, which the other calls then read. Because that state is
 * global, the fixture switches the governor on and resets the model both before and after each
 * test. Some tests overwrite a published budget by hand, after the update that would otherwise
 * have set it.
 */
#include "engine/infra/memory/memory_model.hpp"

#include <gtest/gtest.h>

using namespace corvel::infra::memory;

namespace {
FootprintSample known(std::uint64_t footprint, std::uint64_t now) {
  FootprintSample f;
  f.kind = 0;
  f.footprint = footprint;
  f.now_ms = now;
  return f;
}
struct ModelTest : ::testing::Test {
  void SetUp() override {
    set_governor_enabled(true);
    reset_memory_model();
  }
  void TearDown() override {
    set_governor_enabled(true);
    reset_memory_model();
  }
};
}  // namespace

TEST_F(ModelTest, DefaultBudgets) {
  update_memory_model(known(10 << 20, 1000));
  auto snap = compute_memory_model();
  EXPECT_EQ(snap.allocatable, 453823938u);
  // The four classes get 25, 15, 50 and 10 percent of this figure, each rounded down: a quarter of
  // 453,823,938 is 113,455,984.5 and becomes 113,455,984. The shares therefore add up to 2 bytes
  // less than the whole.
  EXPECT_EQ(snap.class_budget[kForwarding], 113455984u);
  EXPECT_EQ(snap.class_budget[kObserve], 68073590u);
  EXPECT_EQ(snap.class_budget[kWindowPool], 226911969u);
  EXPECT_EQ(snap.class_budget[kUdp], 45382393u);
  EXPECT_EQ(snap.heap_headroom, kNone);  // no platform limit on this platform
  EXPECT_TRUE(snap.ready);
  EXPECT_EQ(snap.tier_pair[0], -1);
}

TEST_F(ModelTest, PublishesTierFiguresAndResets) {
  update_memory_model(known(static_cast<std::uint64_t>(0.85 * kPlatformBudget), 1000));
  EXPECT_EQ(pressure_level(), PressureLevel::High);
  EXPECT_EQ(window_budget(), 4u);
  EXPECT_EQ(tier_count(), 4u);
  EXPECT_EQ(model_pair(), std::make_pair(std::int64_t{4}, std::int64_t{2}));
  EXPECT_TRUE(memory_model().shrink.load());
  update_memory_model(known(static_cast<std::uint64_t>(0.95 * kPlatformBudget), 2000));
  EXPECT_EQ(model_pair(), std::make_pair(std::int64_t{2}, std::int64_t{1}));
  EXPECT_EQ(window_budget(), 0u);
  reset_memory_model();
  EXPECT_EQ(pressure_level(), PressureLevel::Normal);
  EXPECT_EQ(model_pair(), std::make_pair(std::int64_t{-1}, std::int64_t{-1}));
  EXPECT_FALSE(model_ready());
  update_memory_model(known(10 << 20, 3000));
  EXPECT_EQ(model_pair(), std::make_pair(std::int64_t{-1}, std::int64_t{-1}));
  EXPECT_EQ(pressure_level(), PressureLevel::Normal);
}

TEST_F(ModelTest, CarrierAdmission) {
  EXPECT_TRUE(carrier_admission(1000000));  // not ready: admits everything
  update_memory_model(known(10 << 20, 1000));
  EXPECT_TRUE(carrier_admission(865));
  EXPECT_FALSE(carrier_admission(866));  // 226,911,969 / 262,144 = 865
  EXPECT_EQ(carrier_limit(), 865u);
  // Less than the 262,144 bytes one carrier takes, so the limit divides down to 0 and even a
  // single carrier is refused.
  memory_model().class_budget[kWindowPool] = 200000;
  EXPECT_FALSE(carrier_admission(1));
  set_governor_enabled(false);
  EXPECT_TRUE(carrier_admission(1));
}

TEST_F(ModelTest, BudgetForByTier) {
  const std::uint64_t MiB = 1 << 20;
  update_memory_model(known(static_cast<std::uint64_t>(0.70 * kPlatformBudget), 1000));
  ASSERT_EQ(pressure_level(), PressureLevel::Elevated);
  memory_model().class_budget[kWindowPool] = 80 * MiB;
  EXPECT_EQ(model_budget_for(5 * MiB, 10 * MiB), 10 * MiB);
  EXPECT_EQ(model_budget_for(32 * MiB, 32 * MiB), 32 * MiB);
  memory_model().class_budget[kWindowPool] = 8 * MiB;
  // The result depends on the pool but stays between min and max: 80 MiB reached the 10 MiB
  // maximum, while 8 MiB gives 6 MiB. At High, below, only the minimum is granted.
  EXPECT_EQ(model_budget_for(5 * MiB, 10 * MiB), 6 * MiB);
  update_memory_model(known(static_cast<std::uint64_t>(0.85 * kPlatformBudget), 2000));
  EXPECT_EQ(model_budget_for(5 * MiB, 10 * MiB), 5 * MiB);
}

TEST_F(ModelTest, ObserveOverTriggersReap) {
  // The default share is 68,073,590 bytes. Elevated alone does not ask for a reap, so the one seen
  // 2 s after the first tick comes from this excess.
  set_class_usage(kObserve, 70000000);  // above the default observe share
  update_memory_model(known(static_cast<std::uint64_t>(0.70 * kPlatformBudget), 100000));
  auto d = update_memory_model(known(static_cast<std::uint64_t>(0.70 * kPlatformBudget), 102000));
  EXPECT_EQ(d.reap, 1);
}

TEST_F(ModelTest, GovernorOffPinsNormalAndBumpsEpoch) {
  update_memory_model(known(static_cast<std::uint64_t>(0.95 * kPlatformBudget), 1000));
  ASSERT_EQ(pressure_level(), PressureLevel::Critical);
  auto epoch = memory_model().shrink_epoch.load();
  // Switching off takes effect at once, without waiting for an update, and moves the epoch by
  // exactly one.
  set_governor_enabled(false);
  EXPECT_EQ(pressure_level(), PressureLevel::Normal);
  EXPECT_EQ(memory_model().shrink_epoch.load(), epoch + 1);
  auto d = update_memory_model(known(static_cast<std::uint64_t>(0.95 * kPlatformBudget), 2000));
  EXPECT_EQ(d.critical, 0);
  EXPECT_EQ(pressure_level(), PressureLevel::Normal);
  EXPECT_FALSE(compute_memory_model().governor_enabled);
}

TEST(ModelDeathTest, BudgetForMinAboveMaxAborts) {
  // The dying statement runs in this binary started afresh, never in a fork of this process
  // (whose other threads could hold a lock the child would wait on for ever).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(model_budget_for(10, 5), "min > max. min = 10, max = 5");
}
