#include "lib/async/rwlock.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace tavo::async;

namespace {
// Runs the context until `done` holds, for at most `bound`.
template <class F>
bool run_until(asio::io_context& io, F done, std::chrono::seconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}
}  // namespace

// Shared holders share; an exclusive request waits (its task suspended, the
// worker free) until the last shared holder lets go, and shared requests made
// while it holds wait for it in turn.
TEST(RwLock, ExclusiveWaitsForSharedHoldersAndSharedForExclusive) {
  AsyncRwLock l;
  auto r1 = l.try_lock_shared();
  auto r2 = l.try_lock_shared();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(l.try_lock());
  asio::io_context io;
  std::atomic<int> step{0};
  std::optional<AsyncRwLock::Guard> w;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        w = co_await l.lock();
        step = 1;
      },
      asio::detached);
  bool other_ran = false;
  asio::post(io, [&] { other_ran = true; });
  ASSERT_TRUE(run_until(io, [&] { return other_ran; }));
  EXPECT_EQ(step.load(), 0);
  r1->release();
  io.restart();
  io.poll();
  EXPECT_EQ(step.load(), 0);  // one shared holder is left
  r2->release();
  ASSERT_TRUE(run_until(io, [&] { return step.load() == 1; }));
  ASSERT_TRUE(w && *w);
  EXPECT_FALSE(l.try_lock_shared());
  int readers = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto g = co_await l.lock_shared();
          if (g) ++readers;
        },
        asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(readers, 0);
  w->release();
  ASSERT_TRUE(run_until(io, [&] { return readers == 3; }));
  EXPECT_TRUE(l.try_lock());
}

// Holders on several threads that wait on their own threads: exclusive ones
// never overlap with any other holder and lose no increment.
TEST(RwLock, ExclusiveHoldersNeverOverlapAcrossThreads) {
  AsyncRwLock l;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto body = [&] {
    if (inside.fetch_add(1) != 0) overlap = true;
    ++counter;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          auto g = l.lock_blocking();
          body();
        } else {
          auto g = l.lock_shared_blocking();  // shared holders only read
          if (inside.load() != 0) overlap = true;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 4000);
}
