#include "engine/rules/routing_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <thread>

#include "engine/rules/route_decision.hpp"
#include "lib/async/clock.hpp"

namespace corvel::rules {
namespace {

using std::chrono::seconds;

// Every key hashes alike: all entries share one probe run, so removals in
// the middle of a run and runs wrapping the table's end are exercised.
struct SameHash {
  std::size_t operator()(int) const { return 7; }
};

// The reference model: a plain recency list, most recent first.
struct Model {
  std::size_t capacity;
  std::list<std::pair<int, int>> lru;
  std::optional<int> get(int k) {
    for (auto it = lru.begin(); it != lru.end(); ++it)
      if (it->first == k) {
        lru.splice(lru.begin(), lru, it);
        return lru.front().second;
      }
    return std::nullopt;
  }
  void insert(int k, int v) {
    if (capacity == 0) return;
    if (get(k)) {
      lru.front().second = v;
      return;
    }
    while (lru.size() >= capacity) lru.pop_back();
    lru.emplace_front(k, v);
  }
};

template <class Cache>
void check_against_model(Cache& cache, std::size_t capacity, int keys, std::uint32_t seed) {
  Model model{capacity, {}};
  std::mt19937 rng(seed);
  for (int step = 0; step < 20000; ++step) {
    const int k = static_cast<int>(rng() % keys);
    if (rng() % 3 == 0) {
      cache.insert(k, step);
      model.insert(k, step);
    } else {
      ASSERT_EQ(cache.get(k), model.get(k)) << "step " << step << " key " << k;
    }
    ASSERT_EQ(cache.entry_count(), model.lru.size()) << "step " << step;
  }
  const auto entries = cache.entries();
  ASSERT_EQ(entries.size(), model.lru.size());
  EXPECT_TRUE(std::equal(entries.begin(), entries.end(), model.lru.begin()));
}

// Reads, updates and evictions follow a plain least-recently-used list, for
// capacities below, near and above the key count, with good and with
// colliding hashes.
TEST(RoutingCache, FollowsLeastRecentlyUsedOrder) {
  struct Case {
    std::size_t capacity;
    int keys;
  };
  for (const Case c : {Case{0, 10}, Case{1, 5}, Case{8, 20}, Case{64, 70}, Case{300, 200}, Case{4096, 9000}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " keys " << c.keys);
    RoutingCache<int, int> good(c.capacity, std::nullopt, std::nullopt);
    check_against_model(good, c.capacity, c.keys, 1);
    if (c.capacity <= 300) {
      RoutingCache<int, int, SameHash> colliding(c.capacity, std::nullopt, std::nullopt);
      check_against_model(colliding, c.capacity, c.keys, 2);
    }
  }
}

// Entries live until their time to live from the last write and their time
// to idle from the last read, whichever comes first; an expired entry is
// neither read nor listed, and the key can be written again.
TEST(RoutingCache, TimeToLiveAndTimeToIdle) {
  tavo::async::VirtualClock clock;
  RoutingCache<int, int> cache(8, seconds(300), seconds(30), &clock);
  cache.insert(1, 10);
  cache.insert(2, 20);
  clock.advance(seconds(29));
  EXPECT_EQ(cache.get(1), 10);  // read: idle time starts again
  clock.advance(seconds(2));
  EXPECT_EQ(cache.get(2), std::nullopt);  // idle 31 s
  EXPECT_EQ(cache.entry_count(), 1u);
  clock.advance(seconds(27));
  EXPECT_EQ(cache.get(1), 10);  // idle 29 s
  for (int i = 0; i < 8; ++i) {
    clock.advance(seconds(29));
    ASSERT_EQ(cache.get(1), 10);
  }
  clock.advance(seconds(10));  // 300 s since the write, idle 10 s
  EXPECT_EQ(cache.get(1), std::nullopt);
  EXPECT_TRUE(cache.entries().empty());
  cache.insert(1, 11);
  EXPECT_EQ(cache.get(1), 11);
  cache.insert(1, 12);  // a write renews both times
  clock.advance(seconds(29));
  EXPECT_EQ(cache.get(1), 12);
  clock.advance(seconds(30));
  EXPECT_EQ(cache.entries().size(), 0u);  // listed only when live
}

// The reap's two steps: emptying a cache (a lock-free one included), and the
// upkeep that removes the entries past their time before they are read again.
TEST(RoutingCache, InvalidateAllAndPendingMaintenance) {
  RoutingCache<int, int> plain(8, std::nullopt, std::nullopt, nullptr, true);
  for (int k = 0; k < 6; ++k) plain.insert(k, k);
  ASSERT_EQ(plain.get(3), 3);
  plain.invalidate_all();
  EXPECT_EQ(plain.entry_count(), 0u);
  EXPECT_EQ(plain.get(3), std::nullopt);
  plain.insert(3, 30);  // usable again afterwards
  EXPECT_EQ(plain.get(3), 30);
  plain.run_pending_maintenance();  // nothing expires here
  EXPECT_EQ(plain.entry_count(), 1u);

  tavo::async::VirtualClock clock;
  RoutingCache<int, int> timed(8, seconds(30), std::nullopt, &clock);
  timed.insert(1, 10);
  clock.advance(seconds(20));
  timed.insert(2, 20);
  clock.advance(seconds(15));  // 1 is 35 s old, 2 is 15 s old
  EXPECT_EQ(timed.entry_count(), 2u);
  timed.run_pending_maintenance();
  EXPECT_EQ(timed.entry_count(), 1u);
  EXPECT_EQ(timed.get(2), 20);
}

// The name-and-type cache is read by the name's text with a hash given, as
// the route decision reads it, and finds what was written under the key.
TEST(RoutingCache, NameKeysReadByTextAndGivenHash) {
  Name2IpCache cache(4, std::nullopt, std::nullopt);
  const std::string long_name(40, 'a');
  cache.insert(NameKey{Text(long_name), 1}, {IpAddr::v4(1, 2, 3, 4)});
  cache.insert(NameKey{Text("short.example"), 28}, {IpAddr::v4(5, 6, 7, 8)});
  const auto read = [&](std::string_view name, std::uint16_t qtype) {
    std::optional<IpAddr> out;
    cache.visit_hashed(NameKeyRef{name, qtype}, NameKeyHash::of(ShortStrHash{}(name), qtype),
                       [&](const std::vector<IpAddr>& l) { out = l.front(); });
    return out;
  };
  EXPECT_EQ(read(long_name, 1), IpAddr::v4(1, 2, 3, 4));
  EXPECT_EQ(read("short.example", 28), IpAddr::v4(5, 6, 7, 8));
  EXPECT_EQ(read("short.example", 1), std::nullopt);
  EXPECT_EQ(read(long_name.substr(1), 1), std::nullopt);
}

// A cache with lock-free reads answers what the locked one answers, for every
// key it holds: each value is a function of its key here, as the domain
// routes of one routing state are. An insertion over a key is seen at once.
TEST(RoutingCache, SnapshotReadsAnswerWhatTheLockedCacheHolds) {
  RoutingCache<int, int> locked(64, std::nullopt, std::nullopt);
  RoutingCache<int, int> fast(64, std::nullopt, std::nullopt, nullptr, true);
  ASSERT_TRUE(fast.snapshot_reads());
  std::mt19937 rng(5);
  for (int step = 0; step < 20000; ++step) {
    const int k = static_cast<int>(rng() % 48);  // all of them fit
    if (!locked.get(k)) {
      locked.insert(k, k * 7);
      fast.insert(k, k * 7);
    }
    ASSERT_EQ(fast.get(k), locked.get(k)) << "step " << step;
  }
  EXPECT_EQ(fast.entry_count(), locked.entry_count());
  fast.insert(3, 99);
  EXPECT_EQ(fast.get(3), 99);
  // A timed cache never reads without its lock (the clock decides).
  EXPECT_FALSE((RoutingCache<int, int>(8, seconds(1), std::nullopt, nullptr, true).snapshot_reads()));
}

// Readers racing writers that insert and evict (a capacity below the key
// count) and make fresh copies: a read finds either nothing or the key's own
// value. (Run under ASan: a copy freed while a reader held it would be
// reported.)
TEST(RoutingCacheStress, SnapshotReadersRacingWritersSeeOnlyTheirKeysValues) {
  DomainCache cache(32, std::nullopt, std::nullopt, nullptr, true);
  const auto value_of = [](int k) {
    NameRoute r;
    r.target.kind = RouteTarget::Kind::Direct;
    r.target.direct = std::make_shared<DirectPath>();
    r.service = Text("service-" + std::to_string(k) + "-with-a-long-name");  // shared text
    return std::optional<NameRoute>(std::move(r));
  };
  const auto key = [](int k) { return "name-" + std::to_string(k) + ".example.com"; };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int step = 0; step < 40000 && !stop.load(); ++step) {
        const int k = static_cast<int>(rng() % 96);
        const std::string name = key(k);
        const bool found = cache.visit(std::string_view(name), [&](const std::optional<NameRoute>& v) {
          if (!v || !v->service || v->service->view() != "service-" + std::to_string(k) + "-with-a-long-name")
            wrong.fetch_add(1);
        });
        if (found)
          hits.fetch_add(1, std::memory_order_relaxed);
        else if (t % 2 == 0)
          cache.insert(Text(name), value_of(k));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(cache.entry_count(), 32u);
}

}  // namespace
}  // namespace corvel::rules
