/*
 * Drives a VirtualScheduler by hand, with advance firing the due timers and frame running posted
 * work and after-frame callbacks, and compares the order in which the callbacks ran.
 */
#include "ui/home/scheduler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::ui::home {
namespace {

TEST(VirtualSchedulerTest, TimersFireInDeadlineOrderAndPeriodicRepeat) {
  VirtualScheduler vs;
  std::vector<std::string> log;
  auto p = vs.startTimer(1000, true, [&] { log.push_back("tick@" + std::to_string(vs.monotonicMs())); });
  vs.startTimer(1500, false, [&] { log.push_back("once@" + std::to_string(vs.monotonicMs())); });
  auto gone = vs.startTimer(500, false, [&] { log.push_back("cancelled"); });
  vs.cancelTimer(gone);
  // The periodic timer is due at 1000 and 2000 and the one-shot at 1500; a deadline equal to the
  // new time still fires.
  vs.advance(2000);
  EXPECT_EQ(log, (std::vector<std::string>{"tick@1000", "once@1500", "tick@2000"}));
  EXPECT_EQ(vs.monotonicMs(), 2000);
  // A periodic timer that cancels itself fires no more.
  vs.cancelTimer(p);
  vs.advance(5000);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(vs.liveTimers(), 0u);
}

TEST(VirtualSchedulerTest, PostedAndFrameWork) {
  VirtualScheduler vs;
  std::vector<int> order;
  vs.afterFrame([&] {
    order.push_back(2);
    vs.afterFrame([&] { order.push_back(4); });  // waits for the next frame
    vs.post([&] { order.push_back(3); });
  });
  // Posted after the frame callback was registered, yet it runs first in the same frame.
  vs.post([&] { order.push_back(1); });
  vs.frame();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  vs.frame();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tavo::ui::home
