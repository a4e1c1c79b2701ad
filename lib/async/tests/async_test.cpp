#include "lib/async/async.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/owned_tasks.hpp"

using namespace tavo::async;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine on a single-threaded context until it and everything it spawned ends.
template <class F>
void run_on(asio::io_context& io, F&& f) {
  asio::co_spawn(io, std::forward<F>(f)(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  io.restart();
}

TEST(CancelToken, CancellingReachesEveryDescendantAndCallback) {
  CancelToken root;
  auto a = root.child();
  auto b = root.child();
  auto a1 = a.child();
  auto a1x = a1.child();
  int calls = 0;
  auto r1 = a1x.on_cancel([&] { ++calls; });
  auto r2 = b.on_cancel([&] { ++calls; });
  {
    auto dropped = root.on_cancel([&] { calls += 100; });  // unregistered when it goes out of scope
  }
  a.cancel();  // cancels only a's subtree
  EXPECT_TRUE(a1x.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_EQ(calls, 1);

  root.cancel();
  for (auto* t : {&root, &a, &b, &a1, &a1x}) EXPECT_TRUE(t->is_cancelled());
  EXPECT_EQ(calls, 2);

  // Late children and late callbacks see the cancellation at once.
  EXPECT_TRUE(root.child().child().is_cancelled());
  bool late = false;
  auto r3 = b.on_cancel([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(CancelToken, AwaitersResumeOnCancelFromAnotherThread) {
  Runtime rt("cancel-test", 2);
  CancelToken root;
  auto leaf = root.child().child();
  TaskTracker tracker;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    tracker.spawn(rt.executor(), [](CancelToken t, std::atomic<int>& w) -> asio::awaitable<void> {
      co_await t.cancelled();
      ++w;
    }(leaf, woke));
  }
  std::thread([&] { root.cancel(); }).join();
  tracker.close();
  EXPECT_TRUE(tracker.wait_for(5s));
  EXPECT_EQ(woke.load(), 8);
}

TEST(TaskTracker, ClosedTrackerRefusesNewTasksAndWaitsWithinItsBound) {
  Runtime rt("tracker-test", 2);
  TaskTracker tracker;
  Event release;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    tracker.spawn(rt.executor(), [](Event& e, std::atomic<int>& f) -> asio::awaitable<void> {
      co_await e.wait();
      ++f;
    }(release, finished));
  }
  tracker.close();
  EXPECT_FALSE(tracker.spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }()));
  EXPECT_EQ(tracker.active(), 3u);

  // Stuck tasks: the wait gives up at its bound instead of hanging.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tracker.wait_for(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  release.set();
  EXPECT_TRUE(tracker.wait_for(5s));
  EXPECT_EQ(finished.load(), 3);
}

TEST(TaskTracker, TaskThatOutlivesItsStoppedRuntimeDoesNotHangTheTracker) {
  auto tracker = std::make_unique<TaskTracker>();
  {
    Runtime rt("tracker-stop", 1);
    Event never;
    tracker->spawn(rt.executor(), [](Event& e) -> asio::awaitable<void> { co_await e.wait(); }(never));
    rt.stop();
    EXPECT_FALSE(tracker->wait_for(10ms));
  }
  tracker.reset();  // must not block or touch freed memory
}

TEST(Channel, SendBlocksWhenFullAndResumesAfterReceive) {
  asio::io_context io;
  Channel<int> ch(2);
  std::vector<int> log;
  run_on(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(ch.try_send(1), TrySend::ok);
    EXPECT_EQ(ch.try_send(2), TrySend::ok);
    EXPECT_EQ(ch.try_send(3), TrySend::full);
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      log.push_back(-1);
      EXPECT_TRUE(co_await ch.send(3));  // blocks: buffer full
      log.push_back(-2);
    }, asio::detached);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_EQ(log, std::vector<int>{-1});
    log.push_back(*co_await ch.receive());
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log.push_back(*co_await ch.receive());
    log.push_back(*co_await ch.receive());
  });
  EXPECT_EQ(log, (std::vector<int>{-1, 1, -2, 2, 3}));
}

TEST(Channel, CloseFailsSendersAndLetsReceiversDrain) {
  asio::io_context io;
  Channel<std::string> ch(1);
  bool blocked_send_result = true;
  std::vector<std::string> got;
  bool ended = false;
  run_on(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await ch.send("a");
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { blocked_send_result = co_await ch.send("b"); },
                   asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    ch.close();
    EXPECT_EQ(ch.try_send(std::string("c")), TrySend::closed);
    while (auto v = co_await ch.receive()) got.push_back(*v);
    ended = true;
  });
  EXPECT_FALSE(blocked_send_result);
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  EXPECT_TRUE(ended);
}

// A wait for a queued value raced against a timer that fires at the same moment never
// takes the value: whichever branch wins, the value is still there to receive.
TEST(Channel, AReadyWaitRacedAgainstATimerTakesNothing) {
  asio::io_context io;
  Channel<int> ch(1);
  int kept = 0, timer_won = 0;
  run_on(io, [&]() -> asio::awaitable<void> {
    using namespace tavo::async::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
      asio::steady_timer t(ex, 0ms);
      asio::co_spawn(ex, [&ch, i]() -> asio::awaitable<void> {
        int v = i;
        ch.try_send(v);
        co_return;
      }, asio::detached);
      auto r = co_await (ch.wait_ready() || t.async_wait(asio::use_awaitable));
      timer_won += r.index() == 1;
      if (auto v = co_await ch.receive(); v && *v == i) ++kept;
    }
  });
  EXPECT_EQ(kept, 200) << "a value was lost to the timer (" << timer_won << " timer wins)";
}

// A waiter is woken (a value arrived, or room) and its task is cancelled before it
// runs again (a select whose other branch ended, say): it takes nothing, and what it
// was woken for reaches the next waiter in line.
TEST(Channel, AWokenWaiterCancelledBeforeItRunsHandsTheWakeUpOn) {
  for (const bool receivers : {true, false}) {
    SCOPED_TRACE(receivers ? "receivers woken by a value" : "senders woken by room");
    asio::io_context io;
    Channel<int> ch(1);
    if (!receivers) ASSERT_EQ(ch.try_send(0), TrySend::ok);  // full
    asio::cancellation_signal cancel_first;
    std::optional<bool> first;  // the cancelled one's result
    std::optional<int> got;     // what the second receiver got
    bool second_sent = false;
    auto wait = [&](int v) -> asio::awaitable<bool> {
      if (receivers) {
        auto r = co_await ch.receive();
        if (r && v == 2) got = r;
        co_return bool(r);
      }
      const bool sent = co_await ch.send(v);
      if (v == 2) second_sent = sent;
      co_return sent;
    };
    asio::co_spawn(io, wait(1), asio::bind_cancellation_slot(cancel_first.slot(), [&](std::exception_ptr e, bool r) {
                     first = e ? false : r;
                   }));
    asio::co_spawn(io, wait(2), asio::detached);
    io.poll();  // both queued
    ASSERT_FALSE(first);
    asio::post(io, [&] {
      if (receivers)
        ASSERT_EQ(ch.try_send(7), TrySend::ok);
      else
        ASSERT_EQ(ch.try_receive(), std::optional<int>(0));
      cancel_first.emit(asio::cancellation_type::terminal);
    });
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!(first && (receivers ? bool(got) : second_sent)) && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(10ms);
    }
    EXPECT_EQ(first, std::optional<bool>(false));
    if (receivers)
      EXPECT_EQ(got, std::optional<int>(7));
    else
      EXPECT_TRUE(second_sent);
    EXPECT_EQ(ch.size(), receivers ? 0u : 1u);
  }
}

TEST(Channel, ManyProducersOnARuntimeLoseNothing) {
  Runtime rt("chan-mp", 4);
  Channel<int> ch(4);
  for (int p = 0; p < 4; ++p) {
    rt.spawn([](Channel<int>& c, int p) -> asio::awaitable<void> {
      for (int i = 1; i <= 500; ++i) co_await c.send(p * 1000 + i);
    }(ch, p));
  }
  long sum = block_on(rt, [](Channel<int>& c) -> asio::awaitable<long> {
    long s = 0;
    for (int i = 0; i < 2000; ++i) s += *co_await c.receive();
    co_return s;
  }(ch));
  EXPECT_EQ(sum, 4L * 500 * 501 / 2 + 500L * 1000 * 6);
}

// Whether this process has `count` threads named `name` and every one of them is blocked
// (state S: waiting for work or in the reactor's poll).
bool all_asleep(const std::string& name, std::size_t count) {
  std::size_t asleep = 0, named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    ++named;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') ++asleep;
  }
  return named == count && asleep == count;
}

// A waiter woken from a worker of its own runtime resumes on that worker once the waking
// handler returns, and no idle worker is woken to take it: in a ping-pong between two
// tasks of a runtime whose other workers sleep, every value is taken on the worker that
// sent it. (What this saves, the context switches of a hand-off, is measured by
// lib/async/bench/handoff_bench.)
TEST(Channel, AWaiterWokenFromAWorkerOfItsRuntimeResumesOnThatWorker) {
  constexpr int kRounds = 500;
  Channel<int> ping(1), pong(1);
  // Index v: the thread that sent value v, and the thread its receiver resumed on.
  struct Log {
    std::vector<std::thread::id> pinged, ping_taken, ponged, pong_taken;
  } log{std::vector<std::thread::id>(kRounds + 1), std::vector<std::thread::id>(kRounds + 1),
        std::vector<std::thread::id>(kRounds + 1), std::vector<std::thread::id>(kRounds + 1)};
  Runtime rt("chan-handoff", 4);  // stopped before what its tasks use goes
  rt.spawn([](Channel<int>& in, Channel<int>& out, Log& log) -> asio::awaitable<void> {
    while (auto v = co_await in.receive()) {
      log.ping_taken[*v] = std::this_thread::get_id();
      log.ponged[*v] = std::this_thread::get_id();
      out.try_send(*v);
      if (*v == kRounds) co_return;
    }
  }(ping, pong, log));
  // The echo task waits and every worker is idle: nothing but the hand-offs can wake one.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!all_asleep("chan-handoff", 4)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the runtime's workers never went idle";
    std::this_thread::sleep_for(1ms);
  }
  auto done = asio::co_spawn(rt.executor(), [](Channel<int>& out, Channel<int>& in, Log& log) -> asio::awaitable<int> {
    int got = 0;
    for (int i = 1; i <= kRounds; ++i) {
      log.pinged[i] = std::this_thread::get_id();
      out.try_send(i);
      got = *co_await in.receive();
      log.pong_taken[got] = std::this_thread::get_id();
    }
    co_return got;
  }(ping, pong, log), asio::use_future);
  ASSERT_EQ(done.wait_for(25s), std::future_status::ready);
  EXPECT_EQ(done.get(), kRounds);
  int elsewhere = 0;
  for (int v = 1; v <= kRounds; ++v)
    elsewhere += (log.ping_taken[v] != log.pinged[v]) + (log.pong_taken[v] != log.ponged[v]);
  EXPECT_EQ(elsewhere, 0) << "of " << 2 * kRounds << " hand-offs, " << elsewhere
                          << " resumed on another worker than the one that sent";
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
  asio::io_context io;
  std::optional<int> a, b;
  run_on(io, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = OneShot<int>::make();
    EXPECT_TRUE(tx.send(7));
    EXPECT_FALSE(tx.send(8));
    a = co_await rx.receive();
    auto p = OneShot<int>::make();
    { auto dropped = std::move(p.first); }
    b = co_await p.second.receive();
  });
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, std::nullopt);
}

TEST(VirtualClock, FiresTimersInDeadlineOrderWithoutRealWaiting) {
  asio::io_context io;
  VirtualClock clock;
  std::vector<std::string> fired;
  auto sleeper = [&](std::string name, Clock::duration d) -> asio::awaitable<void> {
    if (co_await clock.sleep_for(d)) fired.push_back(name);
  };
  asio::co_spawn(io, sleeper("30s", 30s), asio::detached);
  asio::co_spawn(io, sleeper("10s", 10s), asio::detached);
  asio::co_spawn(io, sleeper("20s-a", 20s), asio::detached);
  asio::co_spawn(io, sleeper("20s-b", 20s), asio::detached);
  // A task that sets a further timer when woken: it must fire within the same advance.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_for(5s);
    fired.push_back("5s");
    co_await clock.sleep_for(4s);
    fired.push_back("5s+4s");
  }, asio::detached);
  io.poll();
  EXPECT_EQ(clock.pending(), 5u);

  auto t0 = clock.now();
  auto real0 = std::chrono::steady_clock::now();
  clock.advance(25s, &io);
  EXPECT_EQ(fired, (std::vector<std::string>{"5s", "5s+4s", "10s", "20s-a", "20s-b"}));
  EXPECT_EQ(clock.now() - t0, 25s);
  clock.advance(5s, &io);
  EXPECT_EQ(fired.back(), "30s");
  EXPECT_LT(std::chrono::steady_clock::now() - real0, 5s);  // sanity: nothing really slept
}

TEST(VirtualClock, CancelledSleepEndsEarlyThroughSelect) {
  asio::io_context io;
  VirtualClock clock;
  Event ev;
  std::optional<std::size_t> winner;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto wait_event = [&]() -> asio::awaitable<int> { co_await ev.wait(); co_return 1; };
    auto r = co_await select_random(clock.sleep_for(60s), wait_event());
    winner = r.index();
  }, asio::detached);
  io.poll();
  ev.set();
  io.run();
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);
  EXPECT_EQ(clock.pending(), 0u);  // the losing timer was cancelled, not left behind
}

// A sleep still pending when its clock is destroyed resumes as cancelled, alone or as
// the branch of a group whose other branch ends only later; its task's completion runs.
TEST(VirtualClock, SleepPendingWhenTheClockGoesEndsAsCancelled) {
  struct Case {
    const char* name;
    bool in_group;
  };
  for (const Case& c : {Case{"alone", false}, Case{"in a group", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Event ev;
    std::optional<bool> slept;
    std::optional<std::size_t> winner;
    bool ended = false;
    {
      VirtualClock clock;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (!c.in_group) {
          slept = co_await clock.sleep_for(30s);
          co_return;
        }
        auto wait_event = [&]() -> asio::awaitable<int> { co_await ev.wait(); co_return 1; };
        auto r = co_await select_random(clock.sleep_for(30s), wait_event());
        winner = r.index();
        if (r.index() == 0) slept = std::get<0>(r);
      }, [&](std::exception_ptr e) { ended = !e; });
      io.poll();
      ASSERT_EQ(clock.pending(), 1u);
    }
    ev.set();
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(slept, std::optional<bool>(false));
    if (c.in_group) EXPECT_EQ(winner, std::optional<std::size_t>(0));
  }
}

// A group of parallel waits started by a task that runs on no strand, on a runtime with
// four workers: its branches never run at the same moment, so one branch never replaces
// its cancellation handler on one worker while another's end emits into it on another.
TEST(ParallelWaits, BranchesOfATaskOnNoStrandNeverRunAtOnce) {
  using namespace tavo::async::awaitable_operators;
  Runtime rt("groups", 4);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto step = [&]() {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + 20us;
    while (std::chrono::steady_clock::now() < until) {
    }
    inside.fetch_sub(1);
  };
  auto branch = [&](int steps) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < steps; ++i) {
      step();
      co_await asio::post(ex, asio::use_awaitable);
    }
    co_return steps;
  };
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto one = co_await (branch(30) || branch(1000) || branch(1000));
      EXPECT_EQ(one.index(), 0u);
      auto all = co_await (branch(10) && branch(20));
      EXPECT_EQ(all, std::make_tuple(10, 20));
    }
  };
  auto done = asio::co_spawn(rt.executor(), task(), asio::use_future);
  ASSERT_EQ(done.wait_for(25s), std::future_status::ready);
  done.get();
  EXPECT_EQ(overlaps.load(), 0);
}

// The race itself, many times over: one branch ends (and cancels the other) on one
// worker while the other, on another, keeps starting waits of two kinds whose
// cancellation handlers differ in size, so each start frees and allocates the handler's
// storage. Under the sanitizers an emit into storage being replaced is reported.
// Run on no strand, the race is reported within the first few dozen groups (every one
// of 60 such runs failed, the latest at its 209th group), so 4 tasks of 100 groups
// cover it; each group costs a few hundred microseconds under the sanitizers.
TEST(ParallelWaits, CancellingABranchThatIsStartingWaitsIsSafe) {
  using namespace tavo::async::awaitable_operators;
  Runtime rt("cancel-race", 4);
  Event ready;
  ready.set();
  auto ends_soon = [&]() -> asio::awaitable<int> {
    for (int i = 0; i < 3; ++i) co_await ready.wait();
    co_return 1;
  };
  auto keeps_waiting = [&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      if (!co_await ready.wait()) co_return 2;
      t.expires_at(asio::steady_timer::time_point::min());
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return 2;
    }
  };
  constexpr int kTasks = 4, kGroups = 100;
  std::atomic<int> first{0};
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kGroups; ++i) {
      auto r = co_await (ends_soon() || keeps_waiting());
      if (r.index() == 0) first.fetch_add(1);
    }
  };
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(asio::co_spawn(rt.executor(), task(), asio::use_future));
  for (auto& f : tasks) {
    ASSERT_EQ(f.wait_for(25s), std::future_status::ready);
    f.get();
  }
  EXPECT_EQ(first.load(), kTasks * kGroups);
}

// A cancellation from outside reaches a group that had to move to a strand of its own,
// and ends every branch.
TEST(ParallelWaits, OuterCancellationReachesAGroupOnItsOwnStrand) {
  using namespace tavo::async::awaitable_operators;
  Runtime rt("outer-cancel", 4);
  Event never;
  std::atomic<int> ended{0};
  auto waits = [&]() -> asio::awaitable<void> {
    co_await never.wait();
    ended.fetch_add(1);
  };
  auto group = [&]() -> asio::awaitable<void> { co_await (waits() || waits()); };
  Event go;
  auto outer = [&]() -> asio::awaitable<int> {
    auto r = co_await (group() || [&]() -> asio::awaitable<void> { co_await go.wait(); }());
    co_return static_cast<int>(r.index());
  };
  auto done = asio::co_spawn(rt.executor(), outer(), asio::use_future);
  go.set();
  ASSERT_EQ(done.wait_for(25s), std::future_status::ready);
  EXPECT_EQ(done.get(), 1);
  EXPECT_EQ(ended.load(), 2);
}

TEST(BlockOn, ReturnsValuesAndPropagatesFailure) {
  Runtime rt("blockon", 2);
  EXPECT_EQ(block_on(rt, []() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(block_on(rt, []() -> asio::awaitable<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
  EXPECT_NO_THROW(block_on(rt, []() -> asio::awaitable<void> { co_return; }()));
  // From inside the runtime it would deadlock: refused at once.
  bool refused = block_on(rt, [](Runtime& r) -> asio::awaitable<bool> {
    try {
      block_on(r, []() -> asio::awaitable<int> { co_return 1; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(refused);
}

TEST(Sync, SemaphoreBoundsConcurrencyAndCloseFailsWaiters) {
  asio::io_context io;
  AsyncSemaphore sem(2);
  int inside = 0, max_inside = 0, refused = 0;
  Event gate;
  auto worker = [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    if (!p) {
      ++refused;
      co_return;
    }
    max_inside = std::max(max_inside, ++inside);
    co_await gate.wait();
    --inside;
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, worker(), asio::detached);
  io.poll();
  EXPECT_EQ(inside, 2);
  sem.close();  // the three waiting acquisitions fail; held permits stay valid
  io.poll();
  EXPECT_EQ(refused, 3);
  gate.set();
  io.run();
  EXPECT_EQ(max_inside, 2);
  EXPECT_EQ(inside, 0);
  EXPECT_FALSE(sem.try_acquire());
}

TEST(Sync, MutexSerialisesAcrossThreads) {
  Runtime rt("mutex", 4);
  AsyncMutex mu;
  long counter = 0;
  TaskTracker tracker;
  for (int t = 0; t < 8; ++t) {
    tracker.spawn(rt.executor(), [](AsyncMutex& m, long& c) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        long v = c;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        c = v + 1;
      }
    }(mu, counter));
  }
  tracker.close();
  ASSERT_TRUE(tracker.wait_for(25s));
  EXPECT_EQ(counter, 1600);
}

TEST(Watch, WaitersSeeTheLatestValueAndClose) {
  asio::io_context io;
  Watch<int> w(0);
  std::vector<int> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto v = w.version();
    while ((v = co_await w.changed(v)) != 0) seen.push_back(w.get());
  }, asio::detached);
  io.poll();
  w.set(1);
  io.poll();
  w.set(2);
  w.set(3);  // coalesced: the waiter reads the latest
  io.poll();
  w.close();
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

// A waiter that is no coroutine: completed at the next change, at once when one came, and at
// the close; waiters that their owners cancelled are dropped once they are half the queue.
TEST(Watch, NotifiedWaitersCompleteAndCancelledOnesAreDropped) {
  struct Flag final : detail::Completion {
    explicit Flag(std::vector<int>& out, int id) : out(out), id(id) {}
    void deliver(std::error_code ec) override { out.push_back(ec ? -id : id); }
    std::vector<int>& out;
    int id;
  };
  std::vector<int> got;
  Watch<int> w(0);
  const auto v = w.version();
  w.notify(v, std::make_shared<Flag>(got, 1));
  EXPECT_TRUE(got.empty());
  w.set(1);
  EXPECT_EQ(got, (std::vector<int>{1}));
  w.notify(v, std::make_shared<Flag>(got, 2));  // a change came since `v`
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  std::vector<std::weak_ptr<detail::Completion>> cancelled;
  for (int i = 0; i < 10; ++i) {
    auto c = std::make_shared<Flag>(got, 10 + i);
    w.notify(w.version(), c);
    cancelled.push_back(c);
    c->complete(asio::error::operation_aborted);
    w.forget_cancelled();
  }
  for (const auto& c : cancelled) EXPECT_TRUE(c.expired()) << "a cancelled waiter is still held";
  w.notify(w.version(), std::make_shared<Flag>(got, 3));
  w.close();
  EXPECT_EQ(got.back(), -3) << "the close completes a waiter (with its error)";
}

TEST(SwapCell, ReadersKeepTheirSnapshot) {
  SwapCell<std::string> cell(std::make_shared<const std::string>("one"));
  auto snap = cell.load();
  cell.store(std::make_shared<const std::string>("two"));
  EXPECT_EQ(*snap, "one");
  EXPECT_EQ(*cell.load(), "two");
}

TEST(TaskLocal, ValueFollowsTheTaskAcrossThreadsAndNests) {
  Runtime rt("tasklocal", 4);
  static TaskLocal<std::string> tag;
  auto inner = []() -> asio::awaitable<std::string> {
    std::string s = tag.get() ? *tag.get() : "none";
    for (int i = 0; i < 20; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (!tag.get() || *tag.get() != s) co_return "lost";
    }
    co_return s;
  };
  auto outer = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(co_await tag.scope("outer", inner()));
    out.push_back(co_await tag.scope("a", [&]() -> asio::awaitable<std::string> {
      auto nested = co_await tag.scope("b", inner());
      co_return *tag.get() + "/" + nested;
    }()));
    co_await tag.scope("void", []() -> asio::awaitable<void> { co_return; }());
    out.push_back(tag.get() ? "leaked" : "none");
    co_return out;
  };
  auto r = block_on(rt, outer());
  EXPECT_EQ(r, (std::vector<std::string>{"outer", "a/b", "none"}));
}

}  // namespace

namespace {
TEST(Channel, ReceiverWokenByCloseDoesNotTouchTheDestroyedChannel) {
  asio::io_context io;
  auto ch = std::make_unique<Channel<int>>(1);
  std::optional<std::optional<int>> got;
  // Parameters, not captures: the coroutine outlives the lambda object.
  asio::co_spawn(io,
                 [](Channel<int>* c, std::optional<std::optional<int>>* out) -> asio::awaitable<void> {
                   *out = co_await c->receive();
                 }(ch.get(), &got),
                 asio::detached);
  io.poll();
  ch.reset();  // closes and frees while the receiver is still suspended
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}
// Tasks that wait on channels only they hold (a task's own, or each other's in
// a ring, as a stream relay and its datagram forwarders do) stay suspended for
// ever once their runtime stops. Ended first, each one's wait is cancelled,
// its clean-up runs and its frame is gone before the runtime stops; a task
// spawned after the end never runs, and what it holds is released at once.
TEST(OwnedTasks, EndAllReleasesTasksWaitingOnChannelsOnlyTheyHold) {
  struct Held {
    explicit Held(std::atomic<int>& r) : released(r) {}
    ~Held() { ++released; }
    std::atomic<int>& released;
  };
  using Ch = Channel<int>;
  for (const int ring : {1, 3}) {
    SCOPED_TRACE(ring);
    std::atomic<int> released{0}, cleaned{0};
    {
      Runtime rt("owned-test", 2);
      std::vector<std::shared_ptr<Ch>> chans;
      for (int i = 0; i < ring; ++i) chans.push_back(std::make_shared<Ch>(1));
      for (int i = 0; i < ring; ++i) {
        // Waits on its own channel and holds the next one's.
        OwnedTasks::spawn(asio::make_strand(rt.executor()),
                          [](std::shared_ptr<Ch> in, std::shared_ptr<Ch> next, std::unique_ptr<Held> held,
                             std::atomic<int>& cleaned) -> asio::awaitable<void> {
                            auto v = co_await in->receive();
                            if (!v) ++cleaned;
                            next->close();
                          }(chans[i], chans[(i + 1) % ring], std::make_unique<Held>(released), cleaned));
      }
      chans.clear();
      auto& tasks = OwnedTasks::of(rt.executor());
      EXPECT_EQ(tasks.active(), static_cast<std::size_t>(ring));
      tasks.end_all();
      EXPECT_TRUE(block_on(rt, tasks.wait_for(5s)));
      EXPECT_EQ(released.load(), ring);
      EXPECT_EQ(cleaned.load(), ring);

      bool ran = false;
      OwnedTasks::spawn(asio::make_strand(rt.executor()),
                        [](bool& ran, std::unique_ptr<Held>) -> asio::awaitable<void> {
                          ran = true;
                          co_return;
                        }(ran, std::make_unique<Held>(released)));
      EXPECT_EQ(released.load(), ring + 1);
      EXPECT_EQ(tasks.active(), 0u);
      rt.stop();
      EXPECT_FALSE(ran);
    }
  }
}

// The tasks are per context: ending one runtime's leaves another's running.
TEST(OwnedTasks, EndingOneContextLeavesAnothersTasks) {
  Runtime a("owned-a", 1), b("owned-b", 1);
  auto ch = std::make_shared<Channel<int>>(1);
  std::atomic<int> got{0};
  OwnedTasks::spawn(asio::make_strand(b.executor()),
                    [](std::shared_ptr<Channel<int>> ch, std::atomic<int>& got) -> asio::awaitable<void> {
                      if (auto v = co_await ch->receive()) got = *v;
                    }(ch, got));
  OwnedTasks::of(a.executor()).end_all();
  ASSERT_EQ(ch->try_send(7), TrySend::ok);
  EXPECT_TRUE(block_on(b, OwnedTasks::of(b.executor()).wait_for(5s)));
  EXPECT_EQ(got.load(), 7);
}
}  // namespace
