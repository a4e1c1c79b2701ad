#include "engine/dataplane/flows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvel::dataplane {

rules::IpAddr to_rules_ip(const asio::ip::address& a) {
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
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

std::string payload_head(std::span<const std::uint8_t> payload) {
  return fmt::format("[{}]", fmt::join(payload.first(std::min<std::size_t>(payload.size(), 27)), ", "));
}

}  // namespace corvel::dataplane
