/*
 * Checks the 30-second wait between code requests, first as plain functions of the current time
 * and the stored start, then as the CountdownTicker that shows it second by second on a virtual
 * scheduler.
 */
#include "ui/account/code_cooldown.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::account {
namespace {

TEST(CodeCooldown, OneRequestPerThirtySeconds) {
  const std::int64_t start = 1'000'000;
  EXPECT_FALSE(codeRequestAllowed(start + 29'999, start, false));
  // 30 s less the 29 s gone leaves 1, although a request is still refused at 29.999 s.
  EXPECT_EQ(cooldownRemainingSeconds(start + 29'000, start), 1) << "at 29 s the countdown starts at 1";
  EXPECT_TRUE(codeRequestAllowed(start + 29'000, start, true)) << "force sends";
  EXPECT_TRUE(codeRequestAllowed(start + 30'000, start, false));
  EXPECT_TRUE(codeRequestAllowed(start, std::nullopt, false)) << "no stored start: long past";
  EXPECT_TRUE(codeRequestAllowed(start, 0, false)) << "the epoch cancels the cool-down";
}

TEST(CodeCooldown, ClockSetBackNeverStretchesTheWait) {
  const std::int64_t start = 10'000'000;
  // Two hours back: the elapsed time clamps to 0, the wait to 30 s.
  EXPECT_EQ(cooldownRemainingSeconds(start - 7'200'000, start), 30);
  EXPECT_FALSE(codeRequestAllowed(start - 7'200'000, start, false));
}

TEST(CountdownTickerTest, TicksToZeroAndStops) {
  home::VirtualScheduler sched;
  std::vector<int> seen;
  CountdownTicker t(sched, [&](int v) { seen.push_back(v); });
  // -1 means no countdown is running, apart from 0, which is the last value of a finished one.
  EXPECT_EQ(t.value(), -1);
  t.start(3);
  sched.advance(5000);
  EXPECT_EQ(seen, (std::vector<int>{3, 2, 1, 0}));
  // Reaching 0 must also release the timer; advancing 5 s past a 3 s countdown would show an extra
  // tick otherwise.
  EXPECT_EQ(sched.liveTimers(), 0u);
  t.start(30);
  sched.advance(1000);
  // Stopping midway goes back to -1 and drops the pending timer.
  t.stop();
  EXPECT_EQ(t.value(), -1);
  EXPECT_EQ(sched.liveTimers(), 0u);
}

}  // namespace
}  // namespace tavo::ui::account
