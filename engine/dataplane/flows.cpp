/*
 * Address helpers for the flows: telling whether an address belongs to this machine, converting
 * between the asio and rules address types, and printing the start of a payload. IPv4-mapped IPv6
 * addresses are reduced to plain IPv4 before they are tested or converted to the rules type, so
 * both spellings of a host get the same answer.
 */
#include "engine/dataplane/flows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace corvel::dataplane {

bool is_this_machine(const asio::ip::address& address) {
  auto a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback() || a.is_unspecified()) return true;
  if (a.is_v4() && (a.to_v4().to_uint() >> 24) == 0) return true;
  ifaddrs* list = nullptr;
  // Without the list nothing can be told apart: refuse.
  if (getifaddrs(&list) != 0) return true;
  bool own = false;
  // The interface list is read afresh by each call that gets this far. A match ends the loop
  // through its condition, not by a return, so the list is still freed.
  for (auto* i = list; i && !own; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      own = ntohl(sin->sin_addr.s_addr) == a.to_v4().to_uint();
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto b = a.to_v6().to_bytes();
      // Only the 16 address bytes are compared, not the scope, so a link-local address matches
      // whichever interface holds it.
      own = std::equal(b.begin(), b.end(), sin6->sin6_addr.s6_addr);
    }
  }
  freeifaddrs(list);
  return own;
}

bool unmapped_is_loopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

rules::IpAddr to_rules_ip(const asio::ip::address& a) {
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    // The recursion goes one level deep, as the inner call gets an IPv4 address.
    if (v6.is_v4_mapped()) return to_rules_ip(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    std::array<std::uint8_t, 16> b{};
    const auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return rules::IpAddr::from_v6(b);
  }
  return rules::IpAddr::from_v4_u32(a.to_v4().to_uint());
}

asio::ip::address from_rules_ip(const rules::IpAddr& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.b.begin(), a.b.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  return asio::ip::address_v4(a.v4_u32());
}

// Prints at most the first 27 bytes as decimal numbers, such as [1, 2]; an empty payload gives [].
std::string payload_head(std::span<const std::uint8_t> payload) {
  return fmt::format("[{}]", fmt::join(payload.first(std::min<std::size_t>(payload.size(), 27)), ", "));
}

}  // namespace corvel::dataplane
