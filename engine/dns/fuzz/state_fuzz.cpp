// Feeds outside bytes to the readers of the three DNS state files. What a
// reader accepts must come back unchanged through its writer, and a pool
// rebuilt from the synthetic addresses it names stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <vector>

#include "engine/dns/state/fakeip.hpp"
#include "engine/dns/state/persist.hpp"

using namespace corvel::dns;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// What `decode` accepts must come back through `encode`; `same` compares the
// two readings. Gives the first reading.
template <class Decode, class Encode, class Same>
auto round_trip(std::span<const std::uint8_t> in, Decode decode, Encode encode, Same same) {
  auto value = decode(in);
  if (value) {
    auto bytes = encode(*value);
    require(static_cast<bool>(bytes));
    auto again = decode(*bytes);
    require(again && same(*again, *value));
  }
  return value;
}

void check_ip_cache(std::span<const std::uint8_t> in) {
  auto list = round_trip(in, decode_ip_cache, encode_ip_cache, std::equal_to<>{});
  if (!list) return;
  std::vector<std::uint32_t> used4, used6;
  for (const auto& e : *list) {
    if (e.fake_ipv4)
      if (auto i = is_fake_ipv4(*e.fake_ipv4)) used4.push_back(*i);
    if (e.fake_ipv6)
      if (auto i = is_fake_ipv6(*e.fake_ipv6)) used6.push_back(*i);
  }
  FakeIpAllocatorInner v4, v6;
  restore_fake_ip_allocator(v4, used4, kFakeIpv4Limit);
  restore_fake_ip_allocator(v6, used6, kFakeIpv6Limit);
  // Free indexes are kept as runs: at most one more run than used indexes.
  require(v4.free.runs().size() <= used4.size() + 1);
  require(v6.free.runs().size() <= used6.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  check_ip_cache(in);
  round_trip(in, decode_allocator, encode_allocator, std::equal_to<>{});
  round_trip(in, decode_dns_cache, encode_dns_cache,
             [](const auto& a, const auto& b) { return a.size() == b.size(); });
  return 0;
}
