#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/dispatch/serial_queue.hpp"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderAndKnowsItsKey) {
  static QueueKey key;
  SerialQueue q("test.queue");
  q.set_key(&key);
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) q.async([&, i] { order.push_back(i); });
  bool on_key = false, on_other = true;
  q.sync([&] { on_key = key.on_current_queue(); });
  SerialQueue other("other");
  other.sync([&] { on_other = key.on_current_queue(); });
  EXPECT_TRUE(on_key);
  EXPECT_FALSE(on_other);
  EXPECT_FALSE(key.on_current_queue());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  // sync from the queue itself runs inline instead of waiting on itself.
  int inner = 0;
  q.sync([&] { q.sync([&] { inner = 1; }); });
  EXPECT_EQ(inner, 1);
}

TEST(SerialQueue, DelayedWorkOnAVirtualClockAndCancelledItems) {
  async::VirtualClock clock;
  {
    SerialQueue q("delays", clock);
    std::vector<int> fired;
    q.async_after(2s, [&] { fired.push_back(2); });
    q.async_after(1s, [&] { fired.push_back(1); });
    auto item = std::make_shared<WorkItem>([&] { fired.push_back(3); });
    q.async_after(1500ms, item);
    item->cancel();
    q.drain();
    clock.advance(999ms);
    q.drain();
    EXPECT_TRUE(fired.empty());
    clock.advance(1s);
    q.drain();
    q.drain();
    EXPECT_EQ(fired, (std::vector<int>{1}));
    clock.advance(1s);
    q.drain();
    q.drain();
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock.pending(), 0u);
  }
}

TEST(SerialQueue, AFailingItemDoesNotStopTheQueue) {
  SerialQueue q("throws");
  q.async([] { throw std::runtime_error("boom"); });
  int after = 0;
  q.sync([&] { after = 1; });
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace tavo::platform
