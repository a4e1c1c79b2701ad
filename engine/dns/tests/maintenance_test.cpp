/*
 * Covers the upkeep of DNS state: the periodic removal of idle fake-IP entries and the resizing,
 * measuring and clearing of the answer cache. Ages come from the harness's manual clock, so days
 * pass by advance() calls, while the clean task's interval runs on real time in the event loop.
 * The tests age entries first and then check which ones survive.
 */
#include <gtest/gtest.h>

#include "engine/dns/dns.hpp"
#include "engine/dns/tests/allocate.hpp"
#include "engine/dns/tests/fakes.hpp"

using namespace corvel::dns;
using namespace corvel::dns::testing;
using namespace std::chrono_literals;
namespace rt = tavo::dns::rtype;

TEST(DnsMaintenance, PeriodicCleanFollowsPressureAndStopsOnShutdown) {
  Harness h;
  auto& fake = *h.state->fake_ip;
  // Ages when the task starts: this entry 144 + 47 + 1 = 192 hours, or eight days; "two-days" 47 +
  // 1 = 48 hours; "one-hour" one hour.
  record(fake, "eight-days", rt::A, fake_ipv4_from_index(1), std::nullopt);
  h.clock.advance(6 * 24h);
  record(fake, "two-days", rt::A, fake_ipv4_from_index(2), std::nullopt);
  h.clock.advance(47h);
  record(fake, "one-hour", rt::A, fake_ipv4_from_index(3), std::nullopt);
  h.clock.advance(1h);
  int level = 0;
  tavo::async::CancelToken shutdown;
  bool ended = false;
  asio::co_spawn(h.io,
                 fake_ip_clean_task(
                     shutdown, h.state, [&] { return level; }, 5ms),
                 [&](std::exception_ptr) { ended = true; });
  auto run_until = [&](auto pred) {
    h.io.restart();
    while (!pred()) h.io.run_one_for(50ms);
  };
  run_until([&] { return fake.queue_size() == 2; });  // Normal: only the 8-day entry
  level = 2;
  run_until([&] { return fake.queue_size() == 1; });  // High: the 2-day entry too
  EXPECT_TRUE(fake.find_by_name("one-hour", rt::A));
  shutdown.cancel();
  // The handler writes ended and the task reads level, both locals here, so the task must finish
  // before the test returns.
  run_until([&] { return ended; });
}

TEST(DnsMaintenance, ShutdownDuringWaitEndsWithoutClean) {
  Harness h;
  record(*h.state->fake_ip, "old", rt::A, fake_ipv4_from_index(1), std::nullopt);
  h.clock.advance(30 * 24h);
  tavo::async::CancelToken shutdown;
  bool ended = false;
  asio::co_spawn(h.io, fake_ip_clean_task(shutdown, h.state, [] { return 0; }, 1h),
                 [&](std::exception_ptr) { ended = true; });
  h.io.restart();
  // Lets the task start and reach its one-hour wait, so that the cancel arrives during the wait.
  // An entry idle for 30 days would not survive a clean, so its presence afterwards shows that
  // none ran.
  h.io.poll();
  shutdown.cancel();
  while (!ended) h.io.run_one_for(50ms);
  EXPECT_EQ(h.state->fake_ip->queue_size(), 1u);
}

TEST(DnsMaintenance, ResizeKeepsTheNewestEntriesAndTheirAge) {
  Harness h;
  auto key = [](const char* n) { return CacheKey{*dns::Name::from_text(n), rt::A, 1}; };
  auto cache = h.state->dns_cache.load();
  cache->insert(key("a."), {a_record("a.", "192.0.2.1", 5)}, h.clock.now() + 10s);
  h.clock.advance(3600s);
  cache->insert(key("b."), {a_record("b.", "192.0.2.2", 5)}, h.clock.now() + 10s);
  cache->insert(key("c."), {a_record("c.", "192.0.2.3", 5)}, h.clock.now() + 10s);
  // The entry is found although its ten-second expiry is long past: expiry alone does not remove
  // it.
  ASSERT_TRUE(cache->lookup(key("a.")));  // a is now the most recently used
  EXPECT_TRUE(resize_dns_cache(*h.state, 2));
  EXPECT_FALSE(resize_dns_cache(*h.state, 2));  // already that size
  auto resized = h.state->dns_cache.load();
  EXPECT_EQ(resized->capacity(), 2u);
  EXPECT_EQ(resized->entry_count(), 2u);
  EXPECT_TRUE(resized->lookup(key("a.")));
  EXPECT_FALSE(resized->lookup(key("b.")));  // least recently used: left out
  EXPECT_TRUE(resized->lookup(key("c.")));
  // Entries keep their age: a was cached an hour before c.
  h.clock.advance(86400s - 3600s);
  // a is 3600 + 82800 = 86400 seconds old and gone; c, at 82800, is an hour short of the one-day
  // limit.
  EXPECT_FALSE(resized->lookup(key("a.")));
  EXPECT_TRUE(resized->lookup(key("c.")));
}

TEST(DnsMaintenance, CacheUsageAndClear) {
  Harness h;
  EXPECT_TRUE(resize_dns_cache(*h.state, 5000));
  auto key = CacheKey{*dns::Name::from_text("a."), rt::A, 1};
  h.state->dns_cache.load()->insert(key, {a_record("a.", "192.0.2.1", 5)}, h.clock.now() + 10s);
  // Taken before the clear, which puts a new cache in the state and leaves this one untouched.
  auto old = h.state->dns_cache.load();
  auto u = dns_cache_usage(*h.state);
  EXPECT_EQ(u.name, "dns_cache");
  EXPECT_EQ(u.capacity, 5000u);
  EXPECT_EQ(u.entries, 1u);
  EXPECT_EQ(u.bytes_per_entry, 128u);
  clear_dns_cache(*h.state);
  EXPECT_EQ(dns_cache_usage(*h.state).entries, 0u);
  EXPECT_EQ(dns_cache_usage(*h.state).capacity, 5000u);
  EXPECT_TRUE(old->lookup(key));  // a holder of the old cache still sees it
  h.clock.advance(86400s);
  EXPECT_FALSE(old->lookup(key));  // gone a day after it was cached
}
