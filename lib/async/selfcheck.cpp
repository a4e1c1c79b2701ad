// Exercises the async kit end to end on a real runtime and prints what it saw.
#include <chrono>
#include <cstdio>

#include "lib/async/async.hpp"

using namespace tavo::async;
using namespace std::chrono_literals;

int main() {
  Runtime rt("tavo-selfcheck", 4);
  Channel<int> ch(8);
  TaskTracker tracker;
  CancelToken root;

  for (int p = 0; p < 4; ++p) {
    // The channel and p are parameters, not captures: a coroutine keeps its parameters in its
    // frame, while captures would die with the temporary lambda.
    tracker.spawn(rt.executor(), [](Channel<int>& ch, int p) -> asio::awaitable<void> {
      for (int i = 0; i < 250; ++i) co_await ch.send(p * 1000 + i);
    }(ch, p));
  }
  long sum = block_on(rt, [](Channel<int>& ch) -> asio::awaitable<long> {
    long s = 0;
    for (int i = 0; i < 1000; ++i) s += *co_await ch.receive();
    co_return s;
  }(ch));

  auto child = root.child();
  // This task ends only through its token, so draining depends on the cancellation of root
  // reaching the child.
  tracker.spawn(rt.executor(), [](CancelToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(child));
  root.cancel();
  tracker.close();
  bool drained = tracker.wait_for(2s);

  bool slept = block_on(rt, system_clock().sleep_for(10ms));
  std::printf("runtime %s: %zu workers, channel sum %ld (expected %ld), tasks drained %s, timer %s\n",
              rt.name().c_str(), rt.workers(), sum, 4L * 249 * 250 / 2 + 1000L * 250 * (0 + 1 + 2 + 3),
              drained ? "yes" : "no", slept ? "fired" : "cancelled");
  // Each producer adds 0 to 249, or 31125, plus 250 times its p * 1000: 124500 + 1500000 = 1624500
  // in all.
  bool ok = sum == 4L * 249 * 250 / 2 + 1000L * 250 * 6 && drained && slept;
  std::printf("async self-check %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
