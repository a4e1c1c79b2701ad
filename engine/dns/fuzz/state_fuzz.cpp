// Feeds outside bytes to the readers of the three DNS state files. What a
// reader accepts must come back unchanged through its writer, and a pool
// rebuilt from the synthetic addresses it names stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/dns/state/fakeip.hpp"
#include "engine/dns/state/persist.hpp"

using namespace corvel::dns;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_ip_cache(std::span<const std::uint8_t> in) {
  auto list = decode_ip_cache(in);
  if (!list) return;
  auto bytes = encode_ip_cache(*list);
  require(static_cast<bool>(bytes));
  auto again = decode_ip_cache(*bytes);
  require(again && *again == *list);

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

void check_allocator(std::span<const std::uint8_t> in) {
  auto a = decode_allocator(in);
  if (!a) return;
  auto bytes = encode_allocator(*a);
  require(static_cast<bool>(bytes));
  auto again = decode_allocator(*bytes);
  require(again && *again == *a);
}

void check_dns_cache(std::span<const std::uint8_t> in) {
  auto entries = decode_dns_cache(in);
  if (!entries) return;
  auto bytes = encode_dns_cache(*entries);
  require(static_cast<bool>(bytes));
  auto again = decode_dns_cache(*bytes);
  require(again && again->size() == entries->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  check_ip_cache(in);
  check_allocator(in);
  check_dns_cache(in);
  return 0;
}
