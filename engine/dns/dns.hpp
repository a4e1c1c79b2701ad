// What the rest of the engine calls of the DNS side: the DNS context and its
// query tasks, the switches, the answer cache and synthetic-address state with
// their files, and the background clean-up.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>

#include "engine/dns/answers.hpp"
#include "engine/dns/config.hpp"
#include "engine/dns/intake.hpp"
#include "engine/dns/pipeline.hpp"
#include "engine/dns/services.hpp"
#include "engine/dns/state/persist.hpp"
#include "engine/infra/base/hook.hpp"
#include "lib/async/cancel.hpp"

namespace corvel::dns {

// Idle threshold of the periodic clean for a memory pressure level (0-3).
std::chrono::seconds periodic_clean_threshold(int pressure_level);

// Every `period` (300 s in the engine) removes synthetic-address entries idle
// longer than the threshold of the current pressure level, under the state's
// maintenance lock; ends when `shutdown` fires.
asio::awaitable<void> fake_ip_clean_task(tavo::async::CancelToken shutdown, std::shared_ptr<DnsState> state,
                                         corvel::infra::Hook<int()> pressure_level,
                                         std::chrono::milliseconds period = std::chrono::seconds(300));

struct TableUsage {
  std::string name;
  size_t capacity = 0;
  size_t entries = 0;
  size_t bytes_per_entry = 0;
};
// {"dns_cache", capacity, entries, 128}
TableUsage dns_cache_usage(DnsState& state);
// The sizes of "fakeip-name2ip" and "fakeip-ip2real".
std::vector<TableUsage> fake_ip_table_usage(DnsState& state);

// Forgets every cached answer (after new routing rules), keeping the capacity.
void clear_dns_cache(DnsState& state);
// Gives the answer cache another capacity (memory pressure), keeping its
// entries; a clear that lands meanwhile is kept and the copy made again.
// False when the cache already had that capacity.
bool resize_dns_cache(DnsState& state, size_t capacity);

// Removes the in-flight entries whose resolution has finished; returns how many.
size_t sweep_inflight_table();

}  // namespace corvel::dns
