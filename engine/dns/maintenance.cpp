/*
 * Keeps the DNS state's tables in bounds while queries run: a periodic task ages out synthetic
 * addresses, and the other functions report, clear or resize the tables. The age limit shrinks as
 * the pressure level rises.
 */
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/dns/dns.hpp"
#include "lib/async/select.hpp"

namespace corvel::dns {

// Levels 1, 2 and 3 give 3 days, 1 day and 6 hours; every other level, 0 included, gives 7 days.
std::chrono::seconds periodic_clean_threshold(int level) {
  switch (level) {
    case 1:
      return std::chrono::seconds(259200);
    case 2:
      return std::chrono::seconds(86400);
    case 3:
      return std::chrono::seconds(21600);
    default:
      return std::chrono::seconds(604800);
  }
}

asio::awaitable<void> fake_ip_clean_task(tavo::async::CancelToken shutdown, std::shared_ptr<DnsState> state,
                                         corvel::infra::Hook<int()> pressure_level,
                                         std::chrono::milliseconds period) {
  using namespace tavo::async::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (shutdown.is_cancelled()) co_return;
    asio::steady_timer timer(ex, period);
    auto r = co_await (shutdown.cancelled() ||
                       timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Cancellation is checked again after the race, since the timer may win just as shutdown
    // arrives. The first cleaning comes one full period after the start.
    if (r.index() == 0 || shutdown.is_cancelled()) co_return;
    const int level = pressure_level();
    std::lock_guard lk(state->maintenance);
    state->fake_ip->clean_fake_ips(periodic_clean_threshold(level));
  }
}

TableUsage dns_cache_usage(DnsState& state) {
  // One load, so capacity and entry count describe the same cache object.
  auto c = state.dns_cache.load();
  return TableUsage{"dns_cache", c->capacity(), c->entry_count(), 128};
}

std::vector<TableUsage> fake_ip_table_usage(DnsState& state) {
  return {TableUsage{"fakeip-name2ip", 0, state.fake_ip->name_map_size(), 88},
          TableUsage{"fakeip-ip2real", 0, state.fake_ip->address_map_size(), 80}};
}

void clear_dns_cache(DnsState& state) {
  state.dns_cache.clear(state.clock);
}

bool resize_dns_cache(DnsState& state, size_t capacity) {
  for (;;) {
    auto current = state.dns_cache.load();
    if (current->capacity() == capacity) return false;
    auto next = std::make_shared<DnsCache>(capacity, state.clock);
    current->copy_into(*next);
    // The swap names the cache that was copied. If another has taken its place, the loop starts
    // over from that one, so cleared entries do not come back.
    if (state.dns_cache.replace(current, std::move(next))) return true;
    log(LogLevel::Warn, target::kStateDnscache, "resize dns cache: cache was cleared concurrently, retrying");
  }
}

}  // namespace corvel::dns
