// IP address value used by the rule tables and the route decision.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::rules {

using u128 = unsigned __int128;

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4 uses the first 4 bytes

  static IpAddr v4(std::uint8_t a, std::uint8_t b1, std::uint8_t c, std::uint8_t d) {
    IpAddr r;
    r.b[0] = a;
    r.b[1] = b1;
    r.b[2] = c;
    r.b[3] = d;
    return r;
  }
  static IpAddr from_v4_u32(std::uint32_t v) {
    return v4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
  }
  static IpAddr from_v6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddr r;
    r.v6 = true;
    r.b = bytes;
    return r;
  }
  // Dotted IPv4 or textual IPv6; nothing for anything else.
  static std::optional<IpAddr> parse(std::string_view text);
  std::string to_string() const;

  std::uint32_t v4_u32() const {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  // IPv4: its 32-bit value; IPv6: its 16 bytes as one big-endian number.
  u128 as_u128() const {
    if (!v6) return v4_u32();
    u128 v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
  }
  bool operator==(const IpAddr&) const = default;
  std::strong_ordering operator<=>(const IpAddr& o) const {
    if (v6 != o.v6) return v6 ? std::strong_ordering::greater : std::strong_ordering::less;
    return b <=> o.b;
  }
};

struct IpAddrHash {
  std::size_t operator()(const IpAddr& a) const noexcept {
    std::size_t h = a.v6 ? 1469598103934665603ull : 0;
    for (auto x : a.b) h = (h ^ x) * 1099511628211ull;
    return h;
  }
};

// A network prefix "address/length" (IPv4 or IPv6), host bits allowed.
struct IpPrefix {
  IpAddr addr;
  unsigned len = 0;
  static std::optional<IpPrefix> parse(std::string_view text);
};

}  // namespace corvel::rules
