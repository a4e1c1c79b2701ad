// The DNS state files "dnscache.bin", "fakeip.bin" and "fakeip_allocator.bin"
// (MessagePack; records as arrays of their fields, readers also take maps keyed
// by field name), and the DNS state that they restore.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/dns/core.hpp"
#include "engine/dns/state/dns_cache.hpp"
#include "engine/dns/state/fakeip.hpp"
#include "engine/dns/state/storage.hpp"
#include "lib/msgpack/tree.hpp"

namespace corvel::dns {

// ---------------------------------------------------------------- MessagePack values

// A decoded value (lib/msgpack's tree; strings point into the input).
using MpValue = tavo::msgpack::TreeValue;

// Decodes exactly one value covering all of `bytes`. Containers are sized only
// after checking that the remaining bytes can hold their announced elements;
// nesting of arrays and maps is limited to 1023 levels.
Result<MpValue> mp_decode(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------- records

struct IpCacheDisk {
  std::string name;
  uint16_t record_type = 0;
  std::optional<Ipv4> fake_ipv4;
  std::optional<Ipv6> fake_ipv6;
  uint64_t time = 0;
  friend bool operator==(const IpCacheDisk&, const IpCacheDisk&) = default;
};

struct AllocatorDisk {
  FakeIpAllocatorInner v4;
  FakeIpAllocatorInner v6;
  friend bool operator==(const AllocatorDisk&, const AllocatorDisk&) = default;
};

Result<Bytes> encode_ip_cache(const std::vector<IpCacheDisk>& list);
Result<std::vector<IpCacheDisk>> decode_ip_cache(std::span<const uint8_t> bytes);
Result<Bytes> encode_allocator(const AllocatorDisk& a);
Result<AllocatorDisk> decode_allocator(std::span<const uint8_t> bytes);
Result<Bytes> encode_dns_cache(
    const std::vector<std::pair<CacheKey, std::vector<tavo::dns::Record>>>& entries);
Result<std::vector<std::pair<CacheKey, std::vector<tavo::dns::Record>>>> decode_dns_cache(
    std::span<const uint8_t> bytes);

// ---------------------------------------------------------------- DNS state

// The engine's DNS state: visited apps, synthetic addresses, the answer cache,
// and the handles of the files that hold them between runs.
struct DnsState {
  DnsState(Clock& c, std::shared_ptr<FakeIpState> f, std::shared_ptr<DnsCache> cache)
      : clock(c), fake_ip(std::move(f)), dns_cache(std::move(cache)) {}
  Clock& clock;
  VisitedAppCache visited_apps;
  std::shared_ptr<FakeIpState> fake_ip;
  DnsCacheCell dns_cache;
  // Keeps a periodic clean-up and a save apart.
  std::mutex maintenance;
  StorageHandle dnscache_file;
  StorageHandle fakeip_file;
  StorageHandle allocator_file;
};

// Builds the DNS state from the files in `data_dir` (missing or unreadable
// files give empty state; undecodable ones are logged and give empty state).
std::shared_ptr<DnsState> restore_dns_state(const std::string& data_dir, Clock& clock = system_clock());

// Loaders used by the restore (exposed for tests).
bool load_fake_ip_cache(const StorageHandle& h, FakeIpState& state, Clock& clock);
std::optional<AllocatorDisk> load_fake_ip_allocator(const StorageHandle& h);

void save_dns_cache(DnsCache& cache, const StorageHandle& h);
// Writes all three files; failures are logged, not reported.
void save_fake_ip_state(DnsState& state);

}  // namespace corvel::dns
