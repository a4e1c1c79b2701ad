#include <gtest/gtest.h>

#include "engine/dns/dns.hpp"
#include "engine/dns/tests/fakes.hpp"

using namespace corvel::dns;
using namespace corvel::dns::testing;
using namespace std::chrono_literals;
namespace rt = tavo::dns::rtype;

TEST(DnsMaintenance, PeriodicCleanFollowsPressureAndStopsOnShutdown) {
  Harness h;
  auto& fake = *h.state->fake_ip;
  fake.record_fake_ip("eight-days", rt::A, fake_ipv4_from_index(1), std::nullopt);
  h.clock.advance(6 * 24h);
  fake.record_fake_ip("two-days", rt::A, fake_ipv4_from_index(2), std::nullopt);
  h.clock.advance(47h);
  fake.record_fake_ip("one-hour", rt::A, fake_ipv4_from_index(3), std::nullopt);
  h.clock.advance(1h);
  int level = 0;
  tavo::async::CancelToken shutdown;
  bool ended = false;
  asio::co_spawn(h.io, fake_ip_clean_task(shutdown, h.state, [&] { return level; }, 5ms),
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
  run_until([&] { return ended; });
}

TEST(DnsMaintenance, ShutdownDuringWaitEndsWithoutClean) {
  Harness h;
  h.state->fake_ip->record_fake_ip("old", rt::A, fake_ipv4_from_index(1), std::nullopt);
  h.clock.advance(30 * 24h);
  tavo::async::CancelToken shutdown;
  bool ended = false;
  asio::co_spawn(h.io, fake_ip_clean_task(shutdown, h.state, nullptr, 1h), [&](std::exception_ptr) { ended = true; });
  h.io.restart();
  h.io.poll();
  shutdown.cancel();
  while (!ended) h.io.run_one_for(50ms);
  EXPECT_EQ(h.state->fake_ip->queue_size(), 1u);
}

TEST(DnsMaintenance, CacheUsageAndClear) {
  Harness h;
  resize_dns_cache(*h.state, 5000);
  auto key = CacheKey{*dns::Name::from_text("a."), rt::A, 1};
  h.state->dns_cache.load()->insert(key, {a_record("a.", "192.0.2.1", 5)}, h.clock.now() + 10s);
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
