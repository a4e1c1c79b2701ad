#include "engine/dns/state/fakeip.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "engine/dns/tests/allocate.hpp"
#include "lib/dns/text.hpp"

using namespace corvel::dns;
using namespace std::chrono_literals;
namespace rt = tavo::dns::rtype;
using corvel::dns::testing::allocate;
using corvel::dns::testing::record;

namespace {
// The name hash the 0-RTT answer hands to the name table.
size_t name_hash(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture()
      : backend_(
            [this](LogLevel, std::string_view, std::string_view t) {
              std::lock_guard lk(mu);
              lines.emplace_back(t);
            },
            LogLevel::Debug) {}
  size_t count_prefix(std::string_view p) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.rfind(p, 0) == 0;
    return n;
  }

 private:
  tavo::log::ScopedBackend backend_;
};
std::string t4(const std::optional<Ipv4>& a) {
  return a ? tavo::dns::ipv4_text(*a) : "none";
}
// A state whose IPv4 pool has handed out every index.
std::shared_ptr<FakeIpState> state_with_full_v4_pool(Clock& clock) {
  auto st = std::make_shared<FakeIpState>(clock);
  FakeIpAllocatorInner full4;
  full4.next = kFakeIpv4Limit;
  st->set_pools(full4, {});
  return st;
}
std::string t6(const std::optional<Ipv6>& a) {
  return a ? tavo::dns::ipv6_text(*a) : "none";
}
}  // namespace

TEST(FakeIpForms, IndexesAndAddresses) {
  EXPECT_EQ(t4(fake_ipv4_from_index(131071)), "198.19.255.255");
  EXPECT_EQ(t4(fake_ipv4_from_index(5)), "198.18.0.5");
  EXPECT_EQ(t6(fake_ipv6_from_index(1)), "2002:0:1::1");
  EXPECT_EQ(is_fake_ipv4(*tavo::dns::parse_ipv4("198.19.0.7")), 65543u);
  EXPECT_FALSE(is_fake_ipv4(*tavo::dns::parse_ipv4("198.20.0.1")));
  EXPECT_FALSE(is_fake_ipv4(*tavo::dns::parse_ipv4("10.0.0.1")));
  EXPECT_EQ(is_fake_ipv6(*tavo::dns::parse_ipv6("2002:0:1234::1")), 4660u);
  EXPECT_FALSE(is_fake_ipv6(*tavo::dns::parse_ipv6("2002:100:0::1")));
  EXPECT_FALSE(is_fake_ipv6(*tavo::dns::parse_ipv6("2002:0:1234::2")));
  EXPECT_EQ(is_fake_ipv6(*tavo::dns::parse_ipv6("2002:0:5:1::1")), 5u);
}

TEST(FakeIpPool, AllocateReleaseRestore) {
  FakeIpAllocatorInner p;
  EXPECT_EQ(*allocate_fake_ip_index(p, 10), 1u);
  EXPECT_EQ(*allocate_fake_ip_index(p, 10), 2u);
  release_fake_ip_index(p, 5);
  release_fake_ip_index(p, 3);
  EXPECT_EQ(*allocate_fake_ip_index(p, 10), 5u);
  EXPECT_EQ(*allocate_fake_ip_index(p, 10), 3u);
  EXPECT_EQ(*allocate_fake_ip_index(p, 10), 3u + 0);  // next was 3
  FakeIpAllocatorInner q;
  q.next = 131071;
  EXPECT_EQ(*allocate_fake_ip_index(q, kFakeIpv4Limit), 131071u);
  EXPECT_FALSE(allocate_fake_ip_index(q, kFakeIpv4Limit));

  struct Case {
    std::vector<uint32_t> used;
    uint32_t next;
    std::vector<uint32_t> free;
  } cases[] = {{{1, 2, 5}, 6, {3, 4}}, {{}, 1, {}}, {{0xFFFFFFFFu}, 1, {}}};
  for (auto& c : cases) {
    FakeIpAllocatorInner r;
    restore_fake_ip_allocator(r, c.used, kFakeIpv4Limit);
    EXPECT_EQ(r.next, c.next);
    EXPECT_EQ(std::vector<uint32_t>(r.free.begin(), r.free.end()), c.free);
  }
  FakeIpAllocatorInner big;
  restore_fake_ip_allocator(big, {200000}, kFakeIpv4Limit);
  EXPECT_EQ(big.next, kFakeIpv4Limit);
  EXPECT_EQ(big.free.size(), kFakeIpv4Limit - 1);

  // One stored IPv6 entry near the top of its space: the free indexes below it
  // stay two runs, handed out in ascending order, and given-back indexes queue
  // behind them.
  FakeIpAllocatorInner v6;
  restore_fake_ip_allocator(v6, {16777000, 3, 3}, kFakeIpv6Limit);
  EXPECT_EQ(v6.next, 16777001u);
  EXPECT_EQ(v6.free.size(), 16776998u);
  ASSERT_EQ(v6.free.runs().size(), 2u);
  EXPECT_EQ(v6.free.runs()[0], (FreeIndexQueue::Run{1, 2}));
  EXPECT_EQ(v6.free.runs()[1], (FreeIndexQueue::Run{4, 16776999}));
  EXPECT_EQ(*allocate_fake_ip_index(v6, kFakeIpv6Limit), 1u);
  EXPECT_EQ(*allocate_fake_ip_index(v6, kFakeIpv6Limit), 2u);
  EXPECT_EQ(*allocate_fake_ip_index(v6, kFakeIpv6Limit), 4u);
  release_fake_ip_index(v6, 2);
  release_fake_ip_index(v6, 3);
  EXPECT_EQ(v6.free.runs().back(), (FreeIndexQueue::Run{2, 3}));  // consecutive give-backs share a run
  FreeIndexQueue order;
  for (uint32_t i : {9u, 10u, 4u, 5u, 6u}) order.push_back(i);
  EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.end()), (std::vector<uint32_t>{9, 10, 4, 5, 6}));
}

TEST(FakeIpState, AssignRecordReuse) {
  LogCapture logs;
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  {
    auto a = allocate(*st, "example.com", rt::A, true);
    ASSERT_TRUE(a);
    EXPECT_EQ(t4(a->v4()), "198.18.0.1");
    EXPECT_FALSE(a->v6());
    ASSERT_TRUE(st->try_record_assignment("example.com", rt::A, *a, true, false));
  }
  auto again = allocate(*st, "example.com", rt::A, true);
  EXPECT_EQ(again->v4_origin(), FakeIpAssignment::Origin::Reused);
  EXPECT_EQ(t4(again->v4()), "198.18.0.1");
  EXPECT_EQ(logs.count_prefix("exist fakeip for example.com: 198.18.0.1"), 1u);
  // The record type is part of the key.
  auto aaaa = allocate(*st, "example.com", rt::AAAA, true);
  EXPECT_EQ(t6(aaaa->v6()), "2002:0:1::1");
  auto https = allocate(*st, "example.com", rt::HTTPS, true);
  EXPECT_EQ(t4(https->v4()), "198.18.0.2");
  EXPECT_EQ(t6(https->v6()), "2002:0:2::1");
  // Not wanted, or a type without addresses: nothing taken.
  auto mx = allocate(*st, "example.com", rt::MX, true);
  EXPECT_FALSE(mx->v4() || mx->v6());
  auto off = allocate(*st, "x.com", rt::A, false);
  EXPECT_FALSE(off->v4());
}

TEST(FakeIpState, UnrecordedAddressesReturnToPool) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  {
    auto a = allocate(*st, "a.com", rt::HTTPS, true);
    ASSERT_TRUE(a);
    ASSERT_TRUE(st->try_record_assignment("a.com", rt::HTTPS, *a, true, false));  // only IPv4 used
  }
  auto pools = st->snapshot_pools();
  EXPECT_TRUE(pools.first.free.empty());
  ASSERT_EQ(pools.second.free.size(), 1u);  // the unused IPv6 index came back
  EXPECT_EQ(pools.second.free.front(), 1u);
}

TEST(FakeIpState, RecordMergeAndReplace) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  auto v4 = fake_ipv4_from_index(7);
  auto v6 = fake_ipv6_from_index(9);
  record(*st, "h.com", rt::HTTPS, v4, std::nullopt);
  record(*st, "h.com", rt::HTTPS, v4, v6);
  auto e = st->find_by_name("h.com", rt::HTTPS);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fake_ipv4, v4);
  EXPECT_EQ(e->fake_ipv6, v6);
  record(*st, "h.com", rt::HTTPS, v4, v6);  // unchanged: refresh only
  EXPECT_EQ(st->find_by_name("h.com", rt::HTTPS), e);
}

TEST(FakeIpState, CleanRemovesIdleHeadOnlyAndKeepsNewerEntry) {
  LogCapture logs;
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  record(*st, "old.com", rt::A, fake_ipv4_from_index(1), std::nullopt);
  clock.advance(1h);
  // Replaced: same name, a new address; the old entry still holds index 1.
  record(*st, "old.com", rt::A, fake_ipv4_from_index(2), std::nullopt);
  clock.advance(1h);
  EXPECT_EQ(st->clean_fake_ips(90min), 1u);  // only the replaced entry is idle enough
  auto e = st->find_by_name("old.com", rt::A);
  ASSERT_TRUE(e) << "the newer entry's name must survive the clean of the replaced one";
  EXPECT_EQ(e->fake_ipv4, fake_ipv4_from_index(2));
  EXPECT_FALSE(st->use_fake_ip(fake_ipv4_from_index(1)));
  EXPECT_TRUE(st->use_fake_ip(fake_ipv4_from_index(2)));
  auto pools = st->snapshot_pools();
  EXPECT_EQ(std::vector<uint32_t>(pools.first.free.begin(), pools.first.free.end()),
            std::vector<uint32_t>{1});
  EXPECT_EQ(logs.count_prefix("starting clean fakeip..."), 1u);
  EXPECT_EQ(logs.count_prefix("finish clean 1 fakeip after "), 1u);
}

TEST(FakeIpState, CleanStopsAtBusyOrFreshHead) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  record(*st, "busy.com", rt::A, fake_ipv4_from_index(1), std::nullopt);
  clock.advance(24h);
  record(*st, "idle.com", rt::A, fake_ipv4_from_index(2), std::nullopt);
  clock.advance(9 * 24h);
  {
    auto use = st->use_fake_ip(fake_ipv4_from_index(1));  // touches and holds busy.com
    ASSERT_TRUE(use);
    clock.advance(0s);
    EXPECT_EQ(st->clean_fake_ips(1h), 1u);  // idle.com is now the head; busy.com was refreshed
  }
  // Exactly the threshold is not enough.
  clock.advance(1h);
  EXPECT_EQ(st->clean_fake_ips(1h), 0u);
  clock.advance(1ns);
  EXPECT_EQ(st->clean_fake_ips(1h), 1u);
  EXPECT_EQ(st->name_map_size(), 0u);
  EXPECT_EQ(st->address_map_size(), 0u);
}

TEST(FakeIpState, InUseEntryIsNeverCleaned) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  record(*st, "a.com", rt::A, fake_ipv4_from_index(1), std::nullopt);
  auto use = st->use_fake_ip(fake_ipv4_from_index(1));
  clock.advance(240h);
  record(*st, "b.com", rt::A, fake_ipv4_from_index(2), std::nullopt);
  clock.advance(216h);
  EXPECT_EQ(st->clean_fake_ips(1s), 0u);
  use.reset();
  EXPECT_EQ(st->clean_fake_ips(1s), 2u);
}

TEST(FakeIpState, ExhaustionForcesCleanThenDegrades) {
  LogCapture logs;
  ManualClock clock;
  auto st = state_with_full_v4_pool(clock);
  FakeIpAllocatorInner full4;
  full4.next = kFakeIpv4Limit;
  auto a = allocate(*st, "x.com", rt::A, true);
  ASSERT_TRUE(a);  // degraded, not an error
  EXPECT_FALSE(a->v4());
  EXPECT_EQ(logs.count_prefix("fakeip ipv4 pool exhausted, force clean entries idle>"), 10u);
  EXPECT_EQ(
      logs.count_prefix("fakeip ipv4 pool exhausted, force clean entries idle>259200s then retry allocation"),
      1u);
  EXPECT_EQ(
      logs.count_prefix("fakeip ipv4 allocation failed after force-clean retries; pool remains exhausted"),
      1u);
  EXPECT_EQ(logs.count_prefix(
                "allocate fake ipv4 failed for x.com/A: fake IPv4 pool exhausted after forced cleanup "
                "retries"),
            1u);
  // HTTPS with only IPv6 left: degraded; with both gone: the error.
  auto h = allocate(*st, "x.com", rt::HTTPS, true);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->v6());
  FakeIpAllocatorInner full6;
  full6.next = kFakeIpv6Limit;
  st->set_pools(full4, full6);
  auto both = allocate(*st, "y.com", rt::HTTPS, true);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text, "fakeip allocation failed for y.com/HTTPS: v4_failed=true, v6_failed=true");
}

// A query that finds its pool exhausted cleans without keeping its worker: while its
// forced clean is under way, a query for a name that has its address is answered on the
// same (only) worker; the clean then frees the old entries and the query gets the address
// given back first.
TEST(FakeIpState, AForcedCleanLetsOtherQueriesOfItsWorkerThrough) {
  LogCapture logs;
  ManualClock clock;
  auto st = state_with_full_v4_pool(clock);
  constexpr uint32_t kStale = 200;
  for (uint32_t i = 1; i <= kStale; ++i)
    record(*st, "stale-" + std::to_string(i) + ".com", rt::A, fake_ipv4_from_index(i), std::nullopt);
  clock.advance(std::chrono::hours(24 * 4));
  record(*st, "known.com", rt::A, fake_ipv4_from_index(1000), std::nullopt);

  asio::io_context io;  // one worker: the test thread
  std::optional<Result<FakeIpAssignment>> exhausted, known;
  size_t queued_when_known_answered = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        exhausted.emplace(co_await st->allocate_fake_ips("new.com", rt::A, true));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        known.emplace(co_await st->allocate_fake_ips("known.com", rt::A, true));
        queued_when_known_answered = st->queue_size();
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->v4(), fake_ipv4_from_index(1000));
  EXPECT_GT(queued_when_known_answered, 1u) << "answered only after the clean had finished";
  EXPECT_LT(queued_when_known_answered, kStale + 1) << "answered before the clean had started";
  ASSERT_TRUE(exhausted && *exhausted);
  EXPECT_EQ((*exhausted)->v4(), fake_ipv4_from_index(1));
  EXPECT_EQ(st->queue_size(), 1u);
  EXPECT_EQ(
      logs.count_prefix("fakeip ipv4 pool exhausted, force clean entries idle>259200s then retry allocation"),
      1u);
  EXPECT_EQ(logs.count_prefix("fakeip ipv4 force clean finished: cleaned=200, idle_threshold=259200s"), 1u);
  EXPECT_EQ(logs.count_prefix("fakeip ipv4 pool exhausted, force clean entries idle>"), 1u);
}

namespace corvel::dns {
// Holds the recency order as the save path holds it while it walks it.
struct FakeIpStateTestPeer {
  static std::optional<tavo::async::AsyncMutex::Guard> hold_queue(FakeIpState& st) {
    return st.queue_mu_.try_lock();
  }
};
}  // namespace corvel::dns

// While the save path holds the recency order, the queries of one worker that
// need it wait as tasks: a lookup of a known name (through the allocation) and
// a record of a new one, whose at-once form reports the held lock and stores
// nothing. The worker goes on serving its other tasks, and the queries end
// once the order is free.
TEST(FakeIpState, QueriesWaitForTheRecencyOrderWithoutHoldingTheirWorker) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  record(*st, "known.com", rt::A, fake_ipv4_from_index(5), std::nullopt);
  auto saving = FakeIpStateTestPeer::hold_queue(*st);
  ASSERT_TRUE(saving);
  EXPECT_FALSE(st->try_lookup_fake_ip("known.com", rt::A));
  EXPECT_FALSE(st->try_record_fake_ip("new.com", rt::A, fake_ipv4_from_index(6), std::nullopt));
  EXPECT_FALSE(st->find_by_name("new.com", rt::A));

  asio::io_context io;  // one worker
  std::atomic<bool> looked_up{false}, recorded{false}, other_ran{false};
  std::optional<Result<FakeIpAssignment>> known;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        known.emplace(co_await st->allocate_fake_ips("known.com", rt::A, true));
        looked_up = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await st->record_fake_ip("new.com", rt::A, fake_ipv4_from_index(6), std::nullopt);
        recorded = true;
      },
      asio::detached);
  asio::post(io, [&] { other_ran = true; });
  std::thread worker([&] { io.run(); });

  const auto until = [](const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!flag.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return flag.load();
  };
  EXPECT_TRUE(until(other_ran)) << "a query blocked its worker while the order was held";
  EXPECT_FALSE(looked_up.load());  // the order is still held: neither query can have ended
  EXPECT_FALSE(recorded.load());
  saving->release();
  worker.join();

  ASSERT_TRUE(looked_up.load() && known && *known);
  EXPECT_EQ((*known)->v4(), fake_ipv4_from_index(5));
  EXPECT_EQ((*known)->v4_origin(), FakeIpAssignment::Origin::Reused);
  EXPECT_TRUE(recorded.load());
  auto added = st->find_by_name("new.com", rt::A);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->fake_ipv4, fake_ipv4_from_index(6));
  EXPECT_EQ(st->queue_size(), 2u);
}

TEST(FakeIpState, ForcedCleanFreesOldEntries) {
  ManualClock clock;
  auto st = state_with_full_v4_pool(clock);
  record(*st, "stale.com", rt::A, fake_ipv4_from_index(77), std::nullopt);
  clock.advance(2h);
  auto a = allocate(*st, "new.com", rt::A, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->v4(), fake_ipv4_from_index(77));
}

// The recency order: least recent first by last use, ties in the order the
// entries were touched; loaded entries keep their stored times wherever they
// fall, a use moves an entry to its present time, and a cleaned entry stays out.
TEST(FakeIpState, RecencyOrderFollowsLastUse) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  const auto t0 = clock.now();
  auto entry = [](const char* name, uint32_t index) {
    return std::make_shared<FakeIpEntry>(name, rt::A, fake_ipv4_from_index(index), std::nullopt);
  };
  st->insert_loaded_entry(entry("b.com", 2), t0 - 2h);
  st->insert_loaded_entry(entry("d.com", 4), t0 + 1h);  // a time ahead of now stays ahead
  st->insert_loaded_entry(entry("a.com", 1), t0 - 3h);
  st->insert_loaded_entry(entry("c.com", 3), t0 - 2h);  // a tie goes after the earlier one
  auto order = [&] {
    std::string out;
    for (const auto& item : st->snapshot_queue()) out += item.entry->name.substr(0, 1);
    return out;
  };
  EXPECT_EQ(order(), "abcd");
  EXPECT_EQ(st->queue_size(), 4u);

  st->use_fake_ip(fake_ipv4_from_index(1));  // a.com used now: before d.com's future time
  EXPECT_EQ(order(), "bcad");
  ASSERT_TRUE(st->try_lookup_fake_ip("b.com", rt::A));
  EXPECT_EQ(order(), "cabd");
  clock.advance(2h);
  record(*st, "e.com", rt::A, fake_ipv4_from_index(5), std::nullopt);
  EXPECT_EQ(order(), "cabde");

  EXPECT_EQ(st->clean_fake_ips(30min), 4u);  // all but the fresh one
  EXPECT_EQ(order(), "e");
  EXPECT_EQ(st->name_map_size(), 1u);
  EXPECT_FALSE(st->try_lookup_fake_ip("a.com", rt::A)->first);
  st->use_fake_ip(fake_ipv4_from_index(5));
  EXPECT_EQ(st->queue_size(), 1u);
}

// Names are found by their exact text and type; entries go with their state.
TEST(FakeIpState, NameLookupIsExactAndEntriesDieWithTheState) {
  ManualClock clock;
  std::weak_ptr<FakeIpEntry> kept;
  {
    auto st = std::make_shared<FakeIpState>(clock);
    record(*st, "Mixed.Example", rt::A, fake_ipv4_from_index(7), std::nullopt);
    record(*st, "mixed.example", rt::AAAA, std::nullopt, fake_ipv6_from_index(7));
    EXPECT_TRUE(st->find_by_name("Mixed.Example", rt::A));
    EXPECT_FALSE(st->find_by_name("mixed.example", rt::A));
    EXPECT_FALSE(st->find_by_name("Mixed.Example", rt::AAAA));
    EXPECT_TRUE(st->find_by_name("mixed.example", rt::AAAA));
    EXPECT_EQ(st->name_map_size(), 2u);
    kept = st->find_by_name("Mixed.Example", rt::A);
  }
  EXPECT_TRUE(kept.expired()) << "the recency order must not keep entries alive after its state";
}

// The address map stays exact through growth, cleans of many entries in
// recency order (removals in the middle of probe runs) and addresses that
// come back for new names: every live address finds its own entry, every
// cleaned one nothing.
TEST(FakeIpState, AddressMapStaysExactThroughCleansAndReuse) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  constexpr uint32_t kNames = 3000;
  const auto name = [](uint32_t i, int round) {
    return "n" + std::to_string(i) + "-" + std::to_string(round) + ".com";
  };
  // Recorded in an order that is not the index order.
  for (uint32_t k = 0; k < kNames; ++k) {
    const uint32_t i = 1 + (k * 7919u) % kNames;
    record(*st, name(i, 0), rt::A, fake_ipv4_from_index(i), fake_ipv6_from_index(i));
    clock.advance(1s);
  }
  EXPECT_EQ(st->address_map_size(), 2 * kNames);
  const auto check = [&](uint32_t cleaned, int round_of_rest) {
    for (uint32_t k = 0; k < kNames; ++k) {
      const uint32_t i = 1 + (k * 7919u) % kNames;
      auto u4 = st->use_fake_ip(fake_ipv4_from_index(i));
      auto u6 = st->use_fake_ip(fake_ipv6_from_index(i));
      if (k < cleaned) {
        ASSERT_FALSE(u4) << i;
        ASSERT_FALSE(u6) << i;
      } else {
        ASSERT_TRUE(u4 && u6) << i;
        ASSERT_EQ(u4->first->name, name(i, round_of_rest)) << i;
        ASSERT_EQ(u6->first, u4->first) << i;
      }
    }
  };
  check(0, 0);
  clock.advance(1h);
  // All but the first 1000 are used again, so the first 1000 are the idle head.
  for (uint32_t k = 1000; k < kNames; ++k) {
    const uint32_t i = 1 + (k * 7919u) % kNames;
    ASSERT_TRUE(st->use_fake_ip(fake_ipv4_from_index(i)));
    clock.advance(1ms);
  }
  EXPECT_EQ(st->clean_fake_ips(30min), 1000u);
  EXPECT_EQ(st->address_map_size(), 2 * (kNames - 1000));
  check(1000, 0);
  // The cleaned addresses come back for new names.
  for (uint32_t k = 0; k < 1000; ++k) {
    const uint32_t i = 1 + (k * 7919u) % kNames;
    record(*st, name(i, 1), rt::A, fake_ipv4_from_index(i), fake_ipv6_from_index(i));
  }
  EXPECT_EQ(st->address_map_size(), 2 * kNames);
  for (uint32_t k = 0; k < 1000; ++k) {
    const uint32_t i = 1 + (k * 7919u) % kNames;
    auto u = st->use_fake_ip(fake_ipv6_from_index(i));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->first->name, name(i, 1));
  }
  clock.advance(24h);
  EXPECT_EQ(st->clean_fake_ips(1h), kNames);
  EXPECT_EQ(st->address_map_size(), 0u);
  EXPECT_FALSE(st->use_fake_ip(fake_ipv4_from_index(1)));
}

// A flow's lookup skips addresses outside the pools without a look into the
// table, unless saved state brought such an address in: then it is found
// like any other, and once it is cleaned the skip is back; cleaning it gives
// nothing back to a pool.
TEST(FakeIpState, UseFindsARestoredAddressOutsideThePools) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  const auto outside = *tavo::dns::parse_ipv4("10.0.0.5");
  const auto outside6 = *tavo::dns::parse_ipv6("2001:db8::5");
  record(*st, "in.com", rt::A, fake_ipv4_from_index(3), std::nullopt);
  EXPECT_FALSE(st->use_fake_ip_entry(outside));
  auto in = st->use_fake_ip_entry(fake_ipv4_from_index(3));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->in_use.load(), 1u);
  in->in_use.fetch_sub(1);

  st->insert_loaded_entry(std::make_shared<FakeIpEntry>("old.com", rt::A, outside, std::nullopt), clock.now());
  st->insert_loaded_entry(std::make_shared<FakeIpEntry>("old6.com", rt::AAAA, std::nullopt, outside6),
                          clock.now());
  auto e = st->use_fake_ip_entry(outside);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "old.com");
  e->in_use.fetch_sub(1);
  ASSERT_TRUE(st->use_fake_ip(outside6));
  EXPECT_EQ(st->use_fake_ip(outside6)->first->name, "old6.com");

  clock.advance(2h);
  EXPECT_EQ(st->clean_fake_ips(1h), 3u);
  EXPECT_FALSE(st->use_fake_ip_entry(outside));
  EXPECT_FALSE(st->use_fake_ip(outside6));
  // Only the pool's own address went back to it: the outside ones would
  // have given back indexes (5, and one of the IPv6 pool) no entry of the
  // pool had released.
  const auto pools = st->snapshot_pools();
  EXPECT_EQ(std::vector<uint32_t>(pools.first.free.begin(), pools.first.free.end()), std::vector<uint32_t>{3});
  EXPECT_TRUE(pools.second.free.empty());
}

// A flow's lookup of a pool address takes no lock; one of any other address
// held (restored state, or a pool-like address not in the pools' own form)
// takes the locked path. Both touch the entry in the order of the uses.
TEST(FakeIpState, LockFreeAndLockedUsesKeepTheOrderOfUse) {
  ManualClock clock;
  auto st = std::make_shared<FakeIpState>(clock);
  const auto outside = *tavo::dns::parse_ipv4("10.0.0.5");
  const auto odd6 = *tavo::dns::parse_ipv6("2002:0:5:1::1");  // index 5's bytes, not the pools' form
  record(*st, "a.com", rt::A, fake_ipv4_from_index(1), std::nullopt);
  record(*st, "b.com", rt::AAAA, std::nullopt, fake_ipv6_from_index(2));
  st->insert_loaded_entry(std::make_shared<FakeIpEntry>("c.com", rt::A, outside, std::nullopt), clock.now());
  st->insert_loaded_entry(std::make_shared<FakeIpEntry>("d.com", rt::AAAA, std::nullopt, odd6), clock.now());
  auto order = [&] {
    std::string out;
    for (const auto& item : st->snapshot_queue()) out += item.entry->name.substr(0, 1);
    return out;
  };
  EXPECT_EQ(order(), "abcd");
  clock.advance(1s);
  const auto use = [&](FakeIpEntry* e, const char* name) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, name);
    EXPECT_EQ(e->in_use.load(), 1u);
    e->in_use.fetch_sub(1);
  };
  use(st->acquire_fake_ip(fake_ipv6_from_index(2)), "b.com");  // lock-free
  use(st->acquire_fake_ip(odd6), "d.com");                     // locked
  use(st->acquire_fake_ip(fake_ipv4_from_index(1)), "a.com");  // lock-free
  use(st->acquire_fake_ip(outside), "c.com");                  // locked
  EXPECT_EQ(order(), "bdac");
  EXPECT_FALSE(st->acquire_fake_ip(fake_ipv6_from_index(5)));  // the pools' own form of index 5: nobody's
  EXPECT_FALSE(st->acquire_fake_ip(fake_ipv4_from_index(9)));
  EXPECT_EQ(st->queue_size(), 4u);
  // A reuse by name (the 0-RTT answer's) is a use too.
  clock.advance(1s);
  EXPECT_EQ(st->reuse_fake_ipv6("b.com", rt::AAAA, name_hash("b.com")), fake_ipv6_from_index(2));
  EXPECT_EQ(st->reuse_fake_ipv4("a.com", rt::A, name_hash("a.com")), fake_ipv4_from_index(1));
  EXPECT_FALSE(st->reuse_fake_ipv4("b.com", rt::AAAA, name_hash("b.com")));  // no IPv4 address: no use
  EXPECT_FALSE(st->reuse_fake_ipv4("x.com", rt::A, name_hash("x.com")));
  EXPECT_EQ(order(), "dcba");

  // More uses than the touch ring holds: every one of them counts, in order.
  for (int k = 0; k < 3000; ++k) {
    EXPECT_TRUE(st->reuse_fake_ipv4("c.com", rt::A, name_hash("c.com")));
    use(st->acquire_fake_ip(fake_ipv4_from_index(1)), "a.com");
    use(st->acquire_fake_ip(fake_ipv6_from_index(2)), "b.com");
  }
  EXPECT_EQ(order(), "dcab");
  clock.advance(2h);
  use(st->acquire_fake_ip(fake_ipv4_from_index(1)), "a.com");
  EXPECT_EQ(st->clean_fake_ips(1h), 3u);  // the use the ring still held keeps a.com
  EXPECT_EQ(order(), "a");
  EXPECT_FALSE(st->acquire_fake_ip(fake_ipv6_from_index(2)));
  EXPECT_FALSE(st->acquire_fake_ip(outside));
}

// Lock-free readers racing clean-ups and new records of the same names, on
// pool addresses and on addresses read under the lock: a reader only ever
// gets the entry of its own address, an entry it holds is never cleaned or
// replaced, and once everyone is done the counts are back to zero and a
// clean-up empties the state. (Run under ASan: an entry freed while a reader
// still looked at it would be reported.)
TEST(FakeIpStateStress, ReadersRacingCleansAndRecordsSeeOnlyTheirOwnEntries) {
  auto st = std::make_shared<FakeIpState>();
  constexpr int kNames = 48;
  struct Name {
    std::string v4_name, v6_name, out_name;
    Ipv4 v4;
    Ipv6 v6;
    Ipv4 out;
  };
  std::vector<Name> names;
  for (int i = 0; i < kNames; ++i) {
    Name n;
    n.v4_name = "v4-" + std::to_string(i) + ".com";
    n.v6_name = "v6-" + std::to_string(i) + ".example.com.with.a.long.name";  // shared, not copied, by a hold
    n.out_name = "out-" + std::to_string(i) + ".com";
    n.v4 = fake_ipv4_from_index(static_cast<uint32_t>(i + 1));
    n.v6 = fake_ipv6_from_index(static_cast<uint32_t>(i + 1));
    n.out = Ipv4{{10, 1, 0, static_cast<uint8_t>(i + 1)}};
    names.push_back(n);
  }
  const auto record_all = [&] {
    for (const auto& n : names) {
      record(*st, n.v4_name, rt::A, n.v4, std::nullopt);
      record(*st, n.v6_name, rt::AAAA, std::nullopt, n.v6);
      if (!st->find_by_name(n.out_name, rt::A))  // loading over an entry would replace it
        st->insert_loaded_entry(std::make_shared<FakeIpEntry>(n.out_name, rt::A, n.out, std::nullopt),
                                st->clock().now());
    }
  };
  record_all();

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> hits{0};
  const auto check = [&](FakeIpEntry* e, const std::string& name) {
    if (!e) return;
    hits.fetch_add(1, std::memory_order_relaxed);
    if (e->name != name) wrong.fetch_add(1);
    // Held: neither cleaned nor replaced meanwhile.
    const auto found = st->find_by_name(name, e->record_type);
    if (found.get() != e) wrong.fetch_add(1);
    if (e->in_use.load() == 0) wrong.fetch_add(1);
    e->in_use.fetch_sub(1);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r));
      while (!stop.load(std::memory_order_relaxed)) {
        const auto& n = names[rng() % kNames];
        switch (rng() % 3) {
          case 0:
            check(st->acquire_fake_ip(n.v4), n.v4_name);
            break;
          case 1:
            check(st->acquire_fake_ip(n.v6), n.v6_name);
            break;
          default:
            check(st->acquire_fake_ip(n.out), n.out_name);
        }
      }
    });
  std::size_t cleaned = 0;
  for (int round = 0; round < 150; ++round) {
    cleaned += st->clean_fake_ips(std::chrono::nanoseconds(-1));  // every entry not in use
    (void)st->snapshot_queue();
    record_all();
  }
  stop.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_GT(cleaned, 0u);
  for (const auto& n : names) {
    for (const auto& [name, type] :
         {std::pair{n.v4_name, rt::A}, std::pair{n.v6_name, rt::AAAA}, std::pair{n.out_name, rt::A}}) {
      auto e = st->find_by_name(name, type);
      ASSERT_TRUE(e) << name;
      EXPECT_EQ(e->in_use.load(), 0u) << name;
    }
  }
  EXPECT_EQ(st->clean_fake_ips(std::chrono::nanoseconds(-1)), 3u * kNames);
  EXPECT_EQ(st->name_map_size(), 0u);
  EXPECT_EQ(st->address_map_size(), 0u);
  EXPECT_EQ(st->queue_size(), 0u);
  EXPECT_FALSE(st->acquire_fake_ip(names[0].v4));
  EXPECT_FALSE(st->acquire_fake_ip(names[0].out));
}
