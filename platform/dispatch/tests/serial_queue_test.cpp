#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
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

// A watch runs its work on the queue when the descriptor becomes readable (at once when it
// is already), never reads or closes it, and a watch ended before that runs nothing.
TEST(SerialQueue, ReadWatchRunsOnTheQueueWhenTheDescriptorIsReadable) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  SerialQueue q("watch");
  auto watch = q.watch_readable(p[0]);
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->on(q));
  SerialQueue other("other");
  EXPECT_FALSE(watch->on(other));

  std::promise<bool> first;
  q.sync([&] { watch->wait([&] { first.set_value(q.is_current()); }); });
  auto fired = first.get_future();
  EXPECT_EQ(fired.wait_for(50ms), std::future_status::timeout);  // nothing to read yet
  ASSERT_EQ(::write(p[1], "a", 1), 1);
  ASSERT_EQ(fired.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fired.get());

  // Still unread: the next wait runs at once. The byte is still there afterwards.
  std::promise<void> second;
  watch->wait([&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
  char c = 0;
  EXPECT_EQ(::read(p[0], &c, 1), 1);

  // Ended before the descriptor is readable: its work never runs, the descriptor stays open.
  std::atomic<bool> ran{false};
  watch->wait([&] { ran = true; });
  watch.reset();
  ASSERT_EQ(::write(p[1], "b", 1), 1);
  q.drain();
  std::this_thread::sleep_for(50ms);
  q.drain();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(::read(p[0], &c, 1), 1);

  // A watch may outlive its queue; its end is then harmless too.
  std::unique_ptr<ReadWatch> late;
  {
    SerialQueue gone("gone");
    late = gone.watch_readable(p[0]);
    ASSERT_TRUE(late);
    late->wait([&] { ran = true; });
  }
  late.reset();
  EXPECT_FALSE(ran.load());
  ::close(p[0]);
  ::close(p[1]);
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
