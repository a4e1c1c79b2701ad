#include "lib/async/rwlock.hpp"
#include "lib/async/sync.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

// The lock a case takes: the read-write lock (exclusive or shared) or the mutex.
enum class LockKind { RwExclusive, RwShared, Mutex };
struct LockCase {
  const char* name;
  LockKind kind;
};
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

// Tasks on two workers and threads outside any task take the lock in turns,
// shared and exclusive (the mutex: always exclusive), each first trying it at
// once: exclusive holders never overlap with any other holder, no increment
// is lost, and every waiter is woken (a lost wake-up would leave the run
// hanging).
TEST(RwLock, TasksAndThreadsTakeTurnsWithoutLostWakeUps) {
  using Kind = LockKind;
  const LockCase cases[] = {{"rwlock", Kind::RwExclusive}, {"mutex", Kind::Mutex}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool rw = c.kind != Kind::Mutex;
    AsyncRwLock l;
    AsyncMutex m;
    long counter = 0;
    std::atomic<int> writers{0}, readers{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> finished{0};
    constexpr int kRounds = 500;
    const auto write_body = [&] {
      if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
      ++counter;
      writers.fetch_sub(1);
    };
    const auto read_body = [&] {
      readers.fetch_add(1);
      if (writers.load() != 0) overlap = true;
      readers.fetch_sub(1);
    };
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    for (int t = 0; t < 4; ++t)
      asio::co_spawn(
          io,
          [&, t]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              const bool exclusive = (t + i) % 2 == 0;
              if (!rw) {
                auto g = m.try_lock();
                if (!g) g = co_await m.lock();
                if (!g) break;
                exclusive ? write_body() : read_body();
                continue;
              }
              auto g = exclusive ? l.try_lock() : l.try_lock_shared();
              if (!g) {
                if (exclusive)
                  g = co_await l.lock();
                else
                  g = co_await l.lock_shared();
              }
              if (!g) break;
              exclusive ? write_body() : read_body();
            }
            finished.fetch_add(1);
          },
          asio::detached);
    std::vector<std::thread> ts;
    for (int w = 0; w < 2; ++w) ts.emplace_back([&] { io.run(); });
    for (int t = 0; t < 2; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const bool exclusive = (t + i) % 2 == 0;
          if (!rw) {
            auto g = m.lock_blocking();
            exclusive ? write_body() : read_body();
          } else if (exclusive) {
            auto g = l.lock_blocking();
            write_body();
          } else {
            auto g = l.lock_shared_blocking();
            read_body();
          }
        }
        finished.fetch_add(1);
      });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished.load() < 6 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), 6) << "a waiter was never woken";
    work.reset();
    if (finished.load() < 6) io.stop();
    for (auto& t : ts) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 4 * kRounds / 2 + 2 * kRounds / 2);
    EXPECT_TRUE(rw ? bool(l.try_lock()) : bool(m.try_lock()));
  }
}

// A waiter is woken when the lock comes free and its task is cancelled before
// it runs again (a select whose other branch ended, say): the lock must still
// reach the next waiter. Holder, then the cancelled waiter, then the one that
// must get it, for each kind of lock and request.
TEST(RwLock, AWokenWaiterCancelledBeforeItRunsPassesTheLockOn) {
  using Kind = LockKind;
  const LockCase cases[] = {
      {"rwlock: exclusive waiter, then exclusive", Kind::RwExclusive},
      {"rwlock: exclusive waiter, then shared", Kind::RwShared},
      {"mutex", Kind::Mutex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;  // outlives the locks, whose waiters it runs
    AsyncRwLock l;
    AsyncMutex m;
    const bool rw = c.kind != Kind::Mutex;
    std::optional<AsyncRwLock::Guard> held_rw;
    std::optional<AsyncMutex::Guard> held_m;
    if (rw)
      held_rw = l.try_lock();
    else
      held_m = m.try_lock();
    ASSERT_TRUE(rw ? bool(held_rw) : bool(held_m));
    asio::cancellation_signal cancel_first;
    bool first_ended = false, second_got = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (rw)
            (void)co_await l.lock();
          else
            (void)co_await m.lock();
        },
        asio::bind_cancellation_slot(cancel_first.slot(), [&](std::exception_ptr) { first_ended = true; }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (c.kind == Kind::RwShared)
            second_got = bool(co_await l.lock_shared());
          else if (rw)
            second_got = bool(co_await l.lock());
          else
            second_got = bool(co_await m.lock());
        },
        asio::detached);
    io.poll();  // both queued
    ASSERT_FALSE(first_ended);
    // The holder lets go, which wakes the first waiter; its task is cancelled
    // before it runs again.
    asio::post(io, [&] {
      if (rw)
        held_rw.reset();
      else
        held_m.reset();
      cancel_first.emit(asio::cancellation_type::terminal);
    });
    EXPECT_TRUE(run_until(io, [&] { return first_ended && second_got; }, std::chrono::seconds(3)))
        << "the lock went to a cancelled waiter and stayed free while another waited";
  }
}

// A task that asked for a free lock and is only queued to run holds nothing
// yet: on a runtime of one worker, the next handler may wait for the lock on
// its thread (as code outside a task does) and gets it, and the task gets it
// after. Were it taken for the task before the task runs, the thread would
// wait for a task that only its own worker could run, for ever.
TEST(RwLock, ATaskQueuedToRunHoldsNothingAThreadWaitsFor) {
  using Kind = LockKind;
  const LockCase cases[] = {
      {"rwlock: exclusive task", Kind::RwExclusive},
      {"rwlock: shared task", Kind::RwShared},
      {"mutex", Kind::Mutex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncRwLock l;
    AsyncMutex m;
    std::atomic<bool> task_got{false}, thread_got{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (c.kind == Kind::RwExclusive)
            task_got = bool(co_await l.lock());
          else if (c.kind == Kind::RwShared)
            task_got = bool(co_await l.lock_shared());
          else
            task_got = bool(co_await m.lock());
        },
        asio::detached);
    asio::post(io, [&] {
      if (c.kind == Kind::Mutex)
        thread_got = bool(m.lock_blocking());
      else
        thread_got = bool(l.lock_blocking());
    });
    std::thread worker([&] { io.run(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(task_got && thread_got) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool both = task_got && thread_got;
    if (!both) {
      // Lets the stuck worker go: a closed mutex ends its wait; a read-write
      // lock has no such end, so its case ends the process.
      if (c.kind == Kind::Mutex) {
        m.close();
      } else {
        ADD_FAILURE() << "the worker waits on its thread for the task it would run";
        worker.detach();
        std::_Exit(1);
      }
    }
    worker.join();
    EXPECT_TRUE(both) << "the worker waited on its thread for the task it would run";
  }
}

// A mutex destroyed by the one who took it just after its holder gave it back
// while the give-back may still be running: the give-back touches nothing of
// the mutex once the destroyer's close has it. Two ways, many rounds, each with
// a mutex of its own on the heap: a waiter the give-back woke on another thread
// takes it, lets it go and destroys it; a thread that tries for it without
// waiting takes it while the give-back (which saw the waiting mark a cancelled
// waiter left) is still under way, and destroys it.
TEST(RwLock, AMutexDestroyedByItsNextTakerIsNotTouchedByTheGiveBack) {
  constexpr int kRounds = 1000;
  int woken_ended = 0, spun_ended = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto* m = new AsyncMutex;
    auto held = m->try_lock();
    ASSERT_TRUE(held);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::atomic<bool> done{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto g = co_await m->lock();
          if (g) {
            g->release();
            delete m;
          }
          done = true;
        },
        asio::detached);
    io.poll();  // the task is queued behind the holder
    ASSERT_FALSE(done.load());
    std::thread worker([&] { io.run(); });
    held->release();  // wakes the task on the worker
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    work.reset();
    if (!done.load()) io.stop();
    worker.join();
    if (done.load()) ++woken_ended;
  }
  for (int r = 0; r < kRounds; ++r) {
    auto* m = new AsyncMutex;
    auto held = m->try_lock();
    ASSERT_TRUE(held);
    {
      // A waiter queued and cancelled: the mark stays until a give-back clears it.
      asio::io_context io;
      asio::cancellation_signal cancel;
      bool ended = false;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await m->lock(); },
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
      io.poll();
      cancel.emit(asio::cancellation_type::terminal);
      io.poll();
      ASSERT_TRUE(ended);
    }
    std::atomic<bool> ready{false}, done{false};
    std::thread taker([&] {
      ready = true;
      std::optional<AsyncMutex::Guard> g;
      while (!(g = m->try_lock())) {
      }
      g->release();
      delete m;
      done = true;
    });
    while (!ready.load()) std::this_thread::yield();
    held->release();
    taker.join();
    if (done.load()) ++spun_ended;
  }
  EXPECT_EQ(woken_ended, kRounds) << "a woken waiter never got the mutex";
  EXPECT_EQ(spun_ended, kRounds);
}
