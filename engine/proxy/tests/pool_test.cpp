#include "engine/proxy/pool.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "engine/infra/memory/memory_model.hpp"

namespace corvel::proxy {
namespace {

using Tag = AcquireOutcome::Tag;
namespace mem = corvel::infra::memory;

class FakeCarrier final : public Carrier {
 public:
  explicit FakeCarrier(std::uint64_t id, std::uint32_t window = 0) : id_(id), window_(window) {}
  bool closed() const override { return closed_; }
  std::uint64_t registry_id() const override { return id_; }
  std::uint32_t accounted_window() const override { return window_; }
  bool closed_ = false;

 private:
  std::uint64_t id_;
  std::uint32_t window_;
};

PooledCarrier fake(std::uint64_t id, std::uint32_t window = 0) {
  return {std::make_shared<FakeCarrier>(id, window), std::make_shared<CarrierRecord>()};
}

// Builds a carrier for a Create outcome and returns it to the pool.
StreamSlot build(CarrierPool& pool, AcquireOutcome& o, PooledCarrier c, RequestKind k = RequestKind::Normal,
                 std::optional<std::string> key = std::nullopt) {
  EXPECT_EQ(o.tag, Tag::Create);
  return pool.return_carrier(o.pending, std::move(c), k, std::move(key));
}

TEST(CarrierPool, FirstAcquireCreatesThenDemandGrowsUntilWait) {
  auto pool = CarrierPool::create(PoolKind::H2, {});
  std::vector<CarrierPool::DemandGuard> guards;
  std::vector<AcquireOutcome> outs;
  for (int i = 0; i < 8; ++i) {
    guards.push_back(pool->register_demand());
    outs.push_back(pool->acquire(RequestKind::Normal, std::nullopt, true, true));
    ASSERT_EQ(outs.back().tag, Tag::Create) << i;
    EXPECT_EQ(outs.back().pending.recheck(), i != 0);
  }
  EXPECT_EQ(pool->counters().target.load(), 8u);
  EXPECT_EQ(pool->counters().peak_pending.load(), 8u);
  guards.push_back(pool->register_demand());
  auto ninth = pool->acquire(RequestKind::Normal, std::nullopt, true, true);
  EXPECT_EQ(ninth.tag, Tag::Wait);
  pool->release_use();
  // Dns requests never create and never wait.
  auto dns = pool->acquire(RequestKind::Dns, std::nullopt, true, true);
  EXPECT_EQ(dns.tag, Tag::Create);  // the fallback reservation: nothing can take it
  outs.clear();
  dns.pending.release();
  guards.clear();
  EXPECT_EQ(pool->live_counts(), (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
}

TEST(CarrierPool, PickSpreadsKeysAndPrefersListOrder) {
  auto pool = CarrierPool::create(PoolKind::H2, {});
  auto a = fake(1), b = fake(2);
  auto o1 = pool->acquire(RequestKind::Normal, std::nullopt, true, false);
  auto s1 = build(*pool, o1, a);
  s1.release();
  auto o2 = pool->acquire(RequestKind::Normal, std::nullopt, false, false);
  // One idle carrier: taken.
  ASSERT_EQ(o2.tag, Tag::SharedSlot);
  EXPECT_EQ(o2.carrier.carrier, a.carrier);
  o2.slot.release();
  // Add b: with a full the pool reserves a new carrier.
  std::vector<StreamSlot> fill;
  for (std::uint64_t i = 0; i < kStreamsPerCarrier; ++i)
    fill.push_back(take_stream_slot(a.record, RequestKind::Normal, std::nullopt, false));
  auto o3 = pool->acquire(RequestKind::Normal, std::nullopt, true, false);
  auto s3 = build(*pool, o3, b);
  s3.release();
  fill.clear();
  // Both idle and equal: the first in list order.
  auto o4 = pool->acquire(RequestKind::Normal, std::nullopt, false, false);
  EXPECT_EQ(o4.carrier.carrier, a.carrier);
  o4.slot.release();
  // A key held by a only: b, counted as a changed choice.
  auto ka = take_stream_slot(a.record, RequestKind::Normal, std::string("key"), false);
  auto kb = take_stream_slot(b.record, RequestKind::Normal, std::nullopt, false);
  const auto before = pool->counters().hint_changed_choice.load();
  auto o5 = pool->acquire(RequestKind::Normal, std::string("key"), false, false);
  ASSERT_EQ(o5.tag, Tag::SharedSlot);
  EXPECT_EQ(o5.carrier.carrier, b.carrier);
  // Plain least-loaded takes the first of equals (a): the key changed the choice.
  EXPECT_EQ(pool->counters().hint_changed_choice.load(), before + 1);
  o5.slot.release();
  // Every candidate holds the key: the least-loaded anyway.
  auto kb2 = take_stream_slot(b.record, RequestKind::Normal, std::string("key"), false);
  auto o6 = pool->acquire(RequestKind::Normal, std::string("key"), false, false);
  EXPECT_EQ(o6.carrier.carrier, a.carrier);
}

TEST(CarrierPool, StreamLimitExclusiveAndSaturation) {
  auto pool = CarrierPool::create(PoolKind::H2, {});
  auto a = fake(1);
  auto o = pool->acquire(RequestKind::Normal, std::nullopt, true, false);
  std::vector<StreamSlot> slots;
  slots.push_back(build(*pool, o, a));
  for (int i = 0; i < 6; ++i)
    slots.push_back(take_stream_slot(a.record, RequestKind::Normal, std::nullopt, false));
  // 7 streams: still a candidate.
  auto w = pool->acquire(RequestKind::Normal, std::nullopt, false, false);
  ASSERT_EQ(w.tag, Tag::SharedSlot);
  // 8 streams: no candidate.
  auto none = pool->acquire(RequestKind::Normal, std::nullopt, false, false);
  EXPECT_EQ(none.tag, Tag::Exhausted);
  w.slot.release();
  mark_carrier_saturated(*a.record);
  EXPECT_EQ(pool->acquire(RequestKind::Normal, std::nullopt, false, false).tag, Tag::Exhausted);
  slots.pop_back();  // releasing any slot clears the mark
  EXPECT_EQ(pool->acquire(RequestKind::Normal, std::nullopt, false, false).tag, Tag::SharedSlot);
  slots.clear();

  // Exclusive: at most four carriers; the fifth is served shared.
  std::vector<AcquireOutcome> ex;
  std::vector<StreamSlot> ex_slots;
  for (int i = 0; i < 4; ++i) {
    auto e = pool->acquire(RequestKind::Exclusive, std::nullopt, true, false);
    if (e.tag == Tag::ExclusiveSlot) {
      ex_slots.push_back(std::move(e.slot));
      continue;
    }
    ASSERT_EQ(e.tag, Tag::Create) << i;
    EXPECT_EQ(e.pending.index(), 1);
    ex_slots.push_back(build(*pool, e, fake(100 + i), RequestKind::Exclusive));
  }
  auto fifth = pool->acquire(RequestKind::Exclusive, std::nullopt, false, false);
  EXPECT_EQ(pool->counters().exclusive_denied.load(), 1u);
  EXPECT_NE(fifth.tag, Tag::ExclusiveSlot);
  fifth.slot.release();
  ex_slots.clear();
  auto snap = pool->snapshot();
  EXPECT_EQ(snap.exclusive, 0u);  // released exclusive carriers are shared again
}

TEST(CarrierPool, ClosedCarriersAreReapedAndIdleTrimmedToKeep) {
  auto pool = CarrierPool::create(PoolKind::H2, {});
  std::vector<PooledCarrier> all;
  std::vector<StreamSlot> held;
  for (int i = 0; i < 15; ++i) {
    // Every carrier is full, so the pool reserves a new one.
    auto o = pool->acquire(RequestKind::Normal, std::nullopt, true, false);
    ASSERT_EQ(o.tag, Tag::Create) << i;
    all.push_back(fake(i + 1));
    held.push_back(build(*pool, o, all.back()));
    for (std::uint64_t k = 1; k < kStreamsPerCarrier; ++k)
      held.push_back(take_stream_slot(all.back().record, RequestKind::Normal, std::nullopt, false));
  }
  EXPECT_EQ(pool->carrier_count(), 15u);
  held.clear();
  // Idle keep 12 at normal pressure: the three idle the longest go.
  pool->maintain();
  EXPECT_EQ(pool->carrier_count(), 12u);
  EXPECT_EQ(pool->counters().idle_over_keep.load(), 3u);
  static_cast<FakeCarrier&>(*all.back().carrier).closed_ = true;
  pool->maintain();
  EXPECT_EQ(pool->carrier_count(), 11u);
  EXPECT_EQ(pool->counters().session_error.load(), 1u);
  EXPECT_EQ(pool->live_counts(), (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
}

TEST(CarrierPool, MaintenanceTaskReapsIdleCarriersThenStops) {
  asio::io_context io;
  PoolDurations d;
  d.idle_timeout = std::chrono::milliseconds(30);
  d.maintenance = std::chrono::milliseconds(20);
  auto pool = CarrierPool::create(PoolKind::H2, io.get_executor(), d);
  // The reclaim task starts with the pool's registration.
  EXPECT_TRUE(reclaim_task_running());
  auto o = pool->acquire(RequestKind::Normal, std::nullopt, true, false);
  ASSERT_EQ(o.tag, Tag::Create);
  auto slot = pool->return_carrier(o.pending, fake(1), RequestKind::Normal, std::nullopt, io.get_executor());
  EXPECT_TRUE(pool->maintenance_running());
  slot.release();
  // Nobody acquires: only the task can notice the idle carrier and end.
  for (int i = 0; i < 400 && (pool->carrier_count() != 0 || pool->maintenance_running()); ++i)
    io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool->carrier_count(), 0u);
  EXPECT_EQ(pool->counters().idle_reaped.load(), 1u);
  EXPECT_FALSE(pool->maintenance_running());
}

// Every carrier a pool holds is charged to the memory model's window class: an HTTP/2
// carrier 2 MiB plus its accounted window, a yamux carrier the larger of the carrier
// window figure and 2 MiB; the charge follows the pool's carriers and goes with the pool.
TEST(CarrierPool, CarriersAreChargedTheirNominalBytes) {
  const auto before = mem::model_value();
  auto fill = [](CarrierPool& pool, std::vector<PooledCarrier> carriers) {
    std::vector<StreamSlot> held;
    for (auto& c : carriers) {
      // Every carrier is full, so the pool reserves a new one.
      auto o = pool.acquire(RequestKind::Normal, std::nullopt, true, false);
      held.push_back(build(pool, o, c));
      for (std::uint64_t k = 1; k < kStreamsPerCarrier; ++k)
        held.push_back(take_stream_slot(c.record, RequestKind::Normal, std::nullopt, false));
    }
  };
  auto h2 = CarrierPool::create(PoolKind::H2, {});
  auto yamux = CarrierPool::create(PoolKind::Yamux, {});
  fill(*h2, {fake(1), fake(2), fake(3, 1048576)});
  fill(*yamux, {fake(4), fake(5), fake(6)});
  const std::uint64_t h2_bytes = 3 * 2097152ull + 1048576;
  const std::uint64_t yamux_bytes = 3 * std::max<std::uint64_t>(connection_window_figure(), 2097152);
  EXPECT_EQ(h2->nominal_bytes(), h2_bytes);
  EXPECT_EQ(yamux->nominal_bytes(), yamux_bytes);
  EXPECT_EQ(mem::model_value(), before + h2_bytes + yamux_bytes);
  yamux.reset();
  EXPECT_EQ(mem::model_value(), before + h2_bytes);
  h2.reset();
  EXPECT_EQ(mem::model_value(), before);
}

}  // namespace
}  // namespace corvel::proxy
