#include "engine/dataplane/reclaim.hpp"
#include "engine/dataplane/signal.hpp"

#include <gtest/gtest.h>

#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "lib/async/clock.hpp"

namespace corvel::dataplane {
namespace {

class FakeHook final : public ReclaimHook {
 public:
  void hook_pause(bool p) override { paused = p; }
  std::pair<bool, std::uint32_t> hook_window(std::uint32_t request) override {
    if (request != 0xFFFFFFFFu) window = request;
    return {true, window};
  }
  std::pair<bool, std::uint64_t> hook_buffered() override { return {accounted, buffered}; }
  bool paused = false;
  std::uint32_t window = 65536;
  bool accounted = true;
  std::uint64_t buffered = 0;
};

class Reclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    set_dataplane_clock(&clock_);
    reset_reclaim_counts();
  }
  void TearDown() override {
    for (auto id : ids_) remove_reclaim_entry(id);
    set_dataplane_clock(nullptr);
  }
  std::uint64_t stream(std::shared_ptr<ReclaimHook> hook, SignalReceiver& rx) {
    SignalSender s;
    rx = s.subscribe();
    auto id = register_reclaim_stream({42}, std::move(hook), std::move(s));
    ids_.push_back(id);
    return id;
  }
  std::uint64_t session(SignalReceiver& rx) {
    SignalSender s;
    rx = s.subscribe();
    auto id = register_reclaim_session(std::move(s));
    ids_.push_back(id);
    return id;
  }
  void advance(std::chrono::milliseconds d) { clock_.advance(d); }
  tavo::async::VirtualClock clock_;
  std::vector<std::uint64_t> ids_;
};

TEST_F(Reclaim, ClassifiesFromTraffic) {
  SignalReceiver a, b, c, d;
  const auto busy = stream(std::make_shared<FakeHook>(), a);
  const auto backed_up = stream(std::make_shared<FakeHook>(), b);
  const auto almost = stream(std::make_shared<FakeHook>(), c);
  const auto udp = session(d);
  // Only secondary traffic with 5000 buffered bytes: stalled; with 4095: active.
  touch_reclaim_entry(busy, 0, 10, 0);
  touch_reclaim_entry(backed_up, 5000, 0, 10);
  touch_reclaim_entry(almost, 4095, 0, 10);
  EXPECT_EQ(reclaim_entry_class(busy), ReclaimClass::Active);
  EXPECT_EQ(reclaim_entry_class(backed_up), ReclaimClass::Stalled);
  EXPECT_EQ(reclaim_entry_class(almost), ReclaimClass::Active);
  // Without traffic a UDP session is idle after 2 s, a stream after 15 s (14.9 s: no change).
  advance(std::chrono::milliseconds(2000));
  touch_reclaim_entry(udp, 0, 0, 0);
  EXPECT_EQ(reclaim_entry_class(udp), ReclaimClass::Idle);
  advance(std::chrono::milliseconds(12900));
  touch_reclaim_entry(busy, 0, 0, 0);
  EXPECT_EQ(reclaim_entry_class(busy), ReclaimClass::Active);
  advance(std::chrono::milliseconds(100));
  touch_reclaim_entry(busy, 0, 0, 0);
  EXPECT_EQ(reclaim_entry_class(busy), ReclaimClass::Idle);
}

// A stream whose socket the governor marked less than 15 s before neither changes class
// nor ages; once the mark is older it ages again from where it was.
TEST_F(Reclaim, AStreamWhoseSocketTheGovernorMarkedDoesNotAge) {
  auto& m = infra::memory::memory_model();
  const auto tick_before = m.last_tick_ms.load();
  m.last_tick_ms = 100000;
  auto waiter = infra::memory::park_waiter({infra::memory::WaiterKind::Tunnel, 42}, [] {}, {});
  SignalReceiver rx, other_rx;
  const auto marked = stream(std::make_shared<FakeHook>(), rx);  // socket 42
  SignalSender other_signal;
  other_rx = other_signal.subscribe();
  const auto unmarked = register_reclaim_stream({43}, std::make_shared<FakeHook>(), std::move(other_signal));
  ids_.push_back(unmarked);
  // 16 s of silence while the mark is fresh: the marked stream stays active, the other idles.
  for (int i = 0; i < 16; ++i) {
    advance(std::chrono::seconds(1));
    touch_reclaim_entry(marked, 5000, 0, 0);
    touch_reclaim_entry(unmarked, 0, 0, 0);
  }
  EXPECT_EQ(reclaim_entry_class(marked), ReclaimClass::Active);
  EXPECT_EQ(reclaim_entry_class(unmarked), ReclaimClass::Idle);
  // The mark grows old: the stream's silence counts again, from the last touch on.
  m.last_tick_ms = 100000 + 15001;
  advance(std::chrono::seconds(14));
  touch_reclaim_entry(marked, 0, 0, 0);
  EXPECT_EQ(reclaim_entry_class(marked), ReclaimClass::Active);
  advance(std::chrono::seconds(1));
  touch_reclaim_entry(marked, 0, 0, 0);
  EXPECT_EQ(reclaim_entry_class(marked), ReclaimClass::Idle);
  infra::memory::unpark_waiter(waiter);
  m.last_tick_ms = tick_before;
}

TEST_F(Reclaim, EndsOneFlowInClassOrder) {
  SignalReceiver stalled_rx, idle_rx, small_rx, big_rx;
  const auto stalled = stream(std::make_shared<FakeHook>(), stalled_rx);
  const auto idle = session(idle_rx);
  auto small_hook = std::make_shared<FakeHook>();
  auto big_hook = std::make_shared<FakeHook>();
  big_hook->buffered = 2 * 1024 * 1024;
  small_hook->buffered = 10 * 1024;
  const auto small = stream(small_hook, small_rx);
  const auto big = stream(big_hook, big_rx);
  touch_reclaim_entry(stalled, 8192, 0, 0);
  advance(std::chrono::seconds(3));
  touch_reclaim_entry(idle, 0, 0, 0);
  touch_reclaim_entry(small, 0, 1, 0);
  touch_reclaim_entry(big, 0, 1, 0);

  EXPECT_EQ(reclaim_one(1), 0);  // level 1: stalled only
  EXPECT_TRUE(stalled_rx.raised());
  EXPECT_EQ(reclaim_one(1), 3);
  EXPECT_EQ(reclaim_one(2), 1);  // then idle
  EXPECT_TRUE(idle_rx.raised());
  EXPECT_EQ(reclaim_one(2), 3);
  EXPECT_EQ(reclaim_one(3), 2);  // then the active flow with the largest cost
  EXPECT_TRUE(big_rx.raised());
  EXPECT_FALSE(small_rx.raised());
  EXPECT_EQ(reclaim_count(), 3u);
  // A flow that has ended (no receiver left) is dropped without counting.
  small_rx = SignalReceiver();
  EXPECT_EQ(reclaim_one(3), 3);
  EXPECT_EQ(reclaim_count(), 3u);
  reset_reclaim_counts();
  EXPECT_EQ(reclaim_count(), 0u);
}

TEST_F(Reclaim, ScansPauseAndHalveWindows) {
  auto idle_hook = std::make_shared<FakeHook>();
  auto active_hook = std::make_shared<FakeHook>();
  SignalReceiver a, b;
  const auto idle = stream(idle_hook, a);
  const auto active = stream(active_hook, b);
  advance(std::chrono::seconds(15));
  touch_reclaim_entry(idle, 0, 0, 0);
  touch_reclaim_entry(active, 0, 5, 0);
  ASSERT_EQ(reclaim_entry_class(idle), ReclaimClass::Idle);

  scan_reclaim_registry(kScanHalveIdle | kScanApplyWindows);
  EXPECT_EQ(idle_hook->window, 32768u);
  scan_reclaim_registry(kScanHalveIdle | kScanApplyWindows);
  EXPECT_EQ(idle_hook->window, 16384u);
  EXPECT_EQ(active_hook->window, 65536u);

  scan_reclaim_registry(kScanPauseInactive | kScanApplyWindows);
  EXPECT_TRUE(idle_hook->paused);
  EXPECT_FALSE(active_hook->paused);
  EXPECT_EQ(idle_hook->window, 0u);
  scan_reclaim_registry(kScanPauseAll);
  EXPECT_TRUE(active_hook->paused);
  scan_reclaim_registry(0);
  EXPECT_FALSE(idle_hook->paused);
  EXPECT_FALSE(active_hook->paused);
}

TEST_F(Reclaim, WindowChargesTheUdpClassAndReleasesOnDrop) {
  auto& model = infra::memory::memory_model();
  const auto before = model.class_usage[infra::memory::kUdp].load();
  {
    FlowWindow w;
    ASSERT_TRUE(w.reserve(1000));
    ASSERT_TRUE(w.reserve(500));
    EXPECT_EQ(w.reserved_bytes(), 1500u);
    EXPECT_EQ(w.reserved_count(), 2u);
    EXPECT_EQ(model.class_usage[infra::memory::kUdp].load(), before + 1500);
    w.release(1000);
    EXPECT_EQ(w.reserved_bytes(), 500u);
    w.account(10, 20);
    auto c = w.take_counters();
    EXPECT_EQ(c.received, 10u);
    EXPECT_EQ(c.sent, 20u);
    EXPECT_EQ(w.take_counters().sent, 0u);
  }
  // The window's last 500 bytes go back with it.
  EXPECT_EQ(model.class_usage[infra::memory::kUdp].load(), before);
}

}  // namespace
}  // namespace corvel::dataplane

// A callback on a signal runs once when it is raised or its sender goes, at once when it is
// already raised, and never after its hook was dropped.
TEST(SignalHooks, FireOnceOnRaiseOrCloseAndNotAfterReset) {
  int raised = 0, closed = 0, dropped = 0, late = 0;
  using corvel::dataplane::SignalSender;
  auto sender = std::make_unique<SignalSender>();
  auto rx = sender->subscribe();
  auto on_raise = rx.on_fired([&] { ++raised; });
  auto on_drop = rx.on_fired([&] { ++dropped; });
  on_drop.reset();
  sender->raise();
  sender->raise();
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(dropped, 0);
  auto already = rx.on_fired([&] { ++late; });
  EXPECT_EQ(late, 1);

  auto other = std::make_unique<SignalSender>();
  auto on_close = other->subscribe().on_fired([&] { ++closed; });
  EXPECT_EQ(closed, 0);
  other.reset();
  EXPECT_EQ(closed, 1);
}
