/*
 * Checks class charges, heap reservations, parked waiters, the window pool, consumers and
 * ForwardBuffer against the one model of the process. Because that model is shared, the fixture
 * resets it before and after each test, and these tests must not run at the same time in one
 * process. Tests that depend on a tier or a budget call tick first, which sends a footprint
 * through update_memory_model.
 */
#include "engine/infra/memory/budgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/infra/memory/counting_alloc.hpp"
#include "engine/infra/memory/memory_model.hpp"

using namespace corvel::infra::memory;

namespace {
struct BudgetTest : ::testing::Test {
  void SetUp() override {
    // The switch is set here because the reset leaves it alone, and a test that failed midway
    // could have left it off.
    set_governor_enabled(true);
    reset_memory_model();
  }
  void TearDown() override { reset_memory_model(); }
  // The ratio is taken of the default limit: 0.70 gives a footprint of 375809638 bytes. Later
  // ticks in one test pass a larger time, since the governor keeps timestamps between them.
  void tick(double ratio, std::uint64_t now) {
    FootprintSample f;
    f.kind = 0;
    f.footprint = static_cast<std::uint64_t>(ratio * kPlatformBudget);
    f.now_ms = now;
    update_memory_model(f);
  }
};
}  // namespace

// The limit is inclusive: 100 of 100 is granted and one more byte is denied and counted, without
// being added to the usage. That is why releasing 1 makes room for exactly 1.
TEST_F(BudgetTest, ClassChargeAtTheLimitExactly) {
  EXPECT_TRUE(charge_class(kUdp, 100, 100));
  EXPECT_FALSE(charge_class(kUdp, 1, 100));
  EXPECT_EQ(memory_model().class_denied[kUdp].load(), 1u);
  release_class(kUdp, 1);
  EXPECT_TRUE(charge_class(kUdp, 1, 100));
  release_class(kUdp, 500);  // saturates
  EXPECT_EQ(memory_model().class_usage[kUdp].load(), 0u);
  {
    // The guard gives its 40 bytes back at the end of the block, so the usage returns to 0 with no
    // explicit release.
    auto g = try_charge(kUdp, 40, 100);
    ASSERT_TRUE(g);
    EXPECT_EQ(memory_model().class_usage[kUdp].load(), 40u);
  }
  EXPECT_EQ(memory_model().class_usage[kUdp].load(), 0u);
}

// 40000 attempts compete for 15000 units, so exactly 25000 must be denied. A charge that checked
// the limit and added in two separate steps could grant more than the limit here.
TEST_F(BudgetTest, ClassChargesExactUnderThreads) {
  constexpr int kThreads = 8, kEach = 5000;
  const std::uint64_t limit = 3 * kEach;  // room for 3 threads' worth only
  std::vector<std::thread> ts;
  std::atomic<std::uint64_t> granted{0};
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (charge_class(kForwarding, 1, limit)) granted.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(granted.load(), limit);
  EXPECT_EQ(memory_model().class_usage[kForwarding].load(), limit);
  EXPECT_EQ(memory_model().class_denied[kForwarding].load(), std::uint64_t{kThreads} * kEach - limit);
}

TEST_F(BudgetTest, ReservationsAgainstHeadroom) {
  // No headroom: a grant holding nothing.
  auto r = reserve_budget(1 << 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes(), 0u);
  auto& m = memory_model();
  const std::uint64_t live = heap_live();
  // Room for about 100 reservations of 10000 bytes, while the threads ask for 400, so some are
  // refused.
  m.heap_headroom = live + 1000000;
  std::vector<Reservation> held;
  std::vector<std::thread> ts;
  std::mutex mu;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto g = reserve_budget(10000);
        if (g) {
          // The mutex guards only the test's vector; the reservations themselves compete without
          // it.
          std::lock_guard l(mu);
          held.push_back(std::move(*g));
        }
      }
    });
  for (auto& t : ts) t.join();
  // Heap live moves with the test's own allocations; the reservations never pass it.
  EXPECT_LE(m.reserved.load() + live, m.heap_headroom.load() + 400000);
  EXPECT_EQ(m.reserved.load(), held.size() * 10000);
  // Destroying the reservations returns their bytes, which is the only release in this test.
  held.clear();
  EXPECT_EQ(m.reserved.load(), 0u);
  m.heap_headroom = kNone;
}

// Both waiters use id 1, so only the kind keeps them apart. Unparking the flow does not run its
// callback, which leaves the tunnel as the single one woken.
TEST_F(BudgetTest, FlowAndTunnelWaitersDoNotCollide) {
  int woken = 0;
  auto hf = park_waiter({WaiterKind::Flow, 1}, [&] { ++woken; }, {});
  auto ht = park_waiter({WaiterKind::Tunnel, 1}, [&] { ++woken; }, {});
  EXPECT_NE(hf.slot, ht.slot);
  EXPECT_EQ(memory_model().parked_wakers.load(), 2u);
  unpark_waiter(hf);
  EXPECT_EQ(memory_model().parked_wakers.load(), 1u);
  EXPECT_TRUE(waited_within({WaiterKind::Tunnel, 1}, 15000));
  EXPECT_FALSE(waited_within({WaiterKind::Flow, 1}, 15000));
  wake_all_waiters();
  EXPECT_EQ(woken, 1);
  unpark_waiter(ht);
}

// Parking the same key again reuses its slot and does not count twice. The age runs from the tick
// at 1000 and the window is inclusive: 15000 ms at 16000 still passes, 15001 ms at 16001 does not.
TEST_F(BudgetTest, ParkTwiceKeepsOneSlotAndAges) {
  auto& m = memory_model();
  m.last_tick_ms = 1000;
  auto h1 = park_waiter({WaiterKind::Flow, 7}, [] {}, {});
  auto h2 = park_waiter({WaiterKind::Flow, 7}, [] {}, {});
  EXPECT_EQ(h1.slot, h2.slot);
  EXPECT_EQ(m.parked_wakers.load(), 1u);
  EXPECT_EQ(m.waiters.live_slots(), 1u);
  m.last_tick_ms = 16000;
  EXPECT_TRUE(waited_within({WaiterKind::Flow, 7}, 15000));
  m.last_tick_ms = 16001;
  EXPECT_FALSE(waited_within({WaiterKind::Flow, 7}, 15000));
  unpark_waiter(h1);  // same generation: removes the slot
  EXPECT_EQ(m.waiters.live_slots(), 0u);
  unpark_waiter(h1);  // stale handle: nothing
}

// Clearing does not drop waiters silently: each callback runs once, so nobody stays parked on a
// slot that is gone.
TEST_F(BudgetTest, ManyWaitersGrowSlotsAndClearWakesAll) {
  int woken = 0;
  for (std::uint64_t i = 0; i < 200; ++i) park_waiter({WaiterKind::Flow, i}, [&] { ++woken; }, {});
  EXPECT_EQ(memory_model().parked_wakers.load(), 200u);
  clear_waiters();
  EXPECT_EQ(woken, 200);
  EXPECT_EQ(memory_model().waiters.live_slots(), 0u);
  EXPECT_EQ(memory_model().parked_wakers.load(), 0u);
}

TEST_F(BudgetTest, WindowPoolShrinkRefusesAndPartial) {
  auto& wp = memory_model().window_pool;
  EXPECT_EQ(try_reserve_window(1, 0), 0u);
  EXPECT_EQ(try_reserve_window(1, 1000), 1000u);
  EXPECT_EQ(wp.kind_reserved[1].load(), 1000u);
  // The result is the part above the base: 5243180 - 5242880 = 300. The next call passes those 300
  // as already held, and the reservation goes down to 100 instead of adding up.
  EXPECT_EQ(counter_rebase(2, 5 << 20, (5 << 20) + 300, 0), 300u);
  EXPECT_EQ(counter_rebase(2, 5 << 20, (5 << 20) + 100, 300), 100u);
  EXPECT_EQ(wp.kind_reserved[2].load(), 100u);
  // Under shrink a new reservation gets 0, while a rebase that wants to grow keeps the 100 it
  // holds. These two calls match the two refusals expected below.
  memory_model().shrink = true;
  EXPECT_EQ(try_reserve_window(0, 10), 0u);
  EXPECT_EQ(counter_rebase(2, 0, 1000, 100), 100u);
  EXPECT_EQ(wp.refusals.load(), 2u);
  memory_model().shrink = false;
  // Only 1000 are reserved for this kind, so subtracting 5000 stops at 0 and does not wrap.
  counter_sub(1, 5000);
  EXPECT_EQ(wp.kind_reserved[1].load(), 0u);
  YamuxWindowPool y;
  y.charge(500);
  y.charge(-200);
  EXPECT_EQ(wp.kind_buffered[0].load(), 300u);
  y.charge(-1000);
  EXPECT_EQ(wp.buffered.load(), 0u);
}

TEST_F(BudgetTest, OvercommitWarnsOncePerCrossing) {
  auto& wp = memory_model().window_pool;
  wp.budget = 100;
  // 301 is one byte over three times the budget of 100. UINT64_MAX as the live heap keeps the
  // accounting check, which compares buffered bytes with it, out of the way.
  counter_add(0, 301);
  window_pool_check(UINT64_MAX);
  EXPECT_TRUE(wp.overcommit_warned.load());
  counter_add(0, -301);
  window_pool_check(UINT64_MAX);
  // Falling back below the ceiling clears the flag, so a later crossing can warn again.
  EXPECT_FALSE(wp.overcommit_warned.load());
  window_pool_check(0);
  EXPECT_FALSE(wp.accounting_warned.load());
  counter_add(0, 10);
  // 10 buffered bytes cannot fit in a live heap of 5, so the accounting flag is raised; with
  // nothing buffered, a live heap of 0 did not raise it.
  window_pool_check(5);
  EXPECT_TRUE(wp.accounting_warned.load());
  counter_add(0, -10);
}

TEST_F(BudgetTest, ConsumersSumPerClass) {
  auto a = register_consumer(kWindowPool);
  auto b = register_consumer(kWindowPool);
  set_and_recompute(a, 100);
  set_and_recompute(b, 50);
  EXPECT_EQ(model_value(), 150u);
  { auto dropped = std::move(b); }
  EXPECT_EQ(model_value(), 100u);
}

// The charge is the size less the 2048 starter bytes: growing to 4096 charges 2048, to 8192
// charges 6144, and to 65536 charges 63488. From there the maximum holds and further full reads
// change nothing.
TEST_F(BudgetTest, ForwardBufferGrowsByDoublingAtNormal) {
  tick(0.1, 1000);
  ForwardBuffer buf(65536);
  std::vector<std::uint64_t> charges;
  for (int step = 0; step < 10; ++step) {
    for (int i = 0; i < 3; ++i) buf.note_read(buf.size());
    buf.maybe_grow();
    charges.push_back(memory_model().class_usage[kForwarding].load());
  }
  EXPECT_EQ(buf.size(), 65536u);
  std::vector<std::uint64_t> want = {2048, 6144, 14336, 30720, 63488, 63488, 63488, 63488, 63488, 63488};
  EXPECT_EQ(charges, want);
  EXPECT_EQ(buf.charge().cls, 0);
}

// The block exists from the first use to its release and always has the size of that use; a
// growth drops it, and the next use takes the new size.
TEST_F(BudgetTest, ForwardBufferBlockIsAllocatedOnUseAtTheCurrentSize) {
  tick(0.1, 1000);
  ForwardBuffer buf(65536);
  EXPECT_FALSE(buf.has_block());
  auto block = buf.buffer_block();
  EXPECT_TRUE(buf.has_block());
  EXPECT_EQ(block.size(), ForwardBuffer::kStarter);
  std::fill(block.begin(), block.end(), std::uint8_t{7});  // every byte can be written
  EXPECT_EQ(buf.buffer_block().data(), block.data());     // held: the same block again
  // The span in block must not be used after this; the next use asks for the block again.
  buf.release_block();
  EXPECT_FALSE(buf.has_block());
  EXPECT_EQ(buf.buffer_block().size(), ForwardBuffer::kStarter);
  for (int i = 0; i < 3; ++i) buf.note_read(buf.size());
  buf.maybe_grow();
  EXPECT_EQ(buf.size(), 2 * ForwardBuffer::kStarter);
  EXPECT_FALSE(buf.has_block());
  EXPECT_EQ(buf.buffer_block().size(), 2 * ForwardBuffer::kStarter);
}

TEST_F(BudgetTest, ForwardBufferFallsBackUnderPressureAndGovernorOff) {
  tick(0.1, 1000);
  ForwardBuffer buf(65536);
  for (int step = 0; step < 2; ++step) {
    for (int i = 0; i < 3; ++i) buf.note_read(buf.size());
    buf.maybe_grow();
  }
  ASSERT_EQ(buf.size(), 8192u);
  tick(0.70, 2000);  // Elevated: no growth; more than 7 short reads shrink
  for (int i = 0; i < 3; ++i) buf.note_read(buf.size());
  buf.maybe_grow();
  EXPECT_EQ(buf.size(), 8192u);
  // Eight short reads bring the buffer from 8192 straight to the starter size, not down by halves,
  // and the whole charge is returned.
  for (int i = 0; i < 8; ++i) buf.note_read(1);
  buf.maybe_grow();
  EXPECT_EQ(buf.size(), 2048u);
  EXPECT_EQ(memory_model().class_usage[kForwarding].load(), 0u);

  tick(0.1, 3000);
  for (int i = 0; i < 3; ++i) buf.note_read(buf.size());
  buf.maybe_grow();
  ASSERT_EQ(buf.size(), 4096u);
  // With the governor off the next maybe_grow falls back to the starter size, even though no short
  // reads were noted.
  set_governor_enabled(false);
  buf.maybe_grow();
  EXPECT_EQ(buf.size(), 2048u);
  set_governor_enabled(true);
}

TEST_F(BudgetTest, ForwardBufferRefusedCharge) {
  tick(0.1, 1000);
  // Set after the tick because a tick computes the class budgets anew. Growing from 2048 to 4096
  // needs a charge of 2048, which does not fit in 1000.
  memory_model().class_budget[kForwarding] = 1000;
  ForwardBuffer buf(65536);
  for (int i = 0; i < 3; ++i) buf.note_read(buf.size());
  buf.maybe_grow();
  EXPECT_EQ(buf.size(), 2048u);
  // A refused growth also clears the count of full reads, so the buffer must collect new ones
  // before it asks again.
  EXPECT_EQ(buf.full_reads(), 0u);
  EXPECT_EQ(memory_model().class_denied[kForwarding].load(), 1u);
}
