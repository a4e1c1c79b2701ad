// Value forms shared by the console's replies and listings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/infra/registry/registry.hpp"

namespace corvel::infra::console {

using registry::SocketAddr;

// bytes / 1048576 with exactly `decimals` decimals ("12.50"); signed form writes the sign.
std::string mib(std::uint64_t bytes, int decimals = 2);
std::string mib_signed(std::int64_t bytes);
std::string fixed(double v, int decimals);

// "a.b.c.d" or RFC 5952 IPv6 text; with a non-zero scope "%id".
std::string ip_text(const asio::ip::address& ip);
// "a.b.c.d:port" or "[v6%scope]:port".
std::string socket_text(const SocketAddr& a);
std::string opt_socket_text(const std::optional<SocketAddr>& a);  // Some(..) / None
std::string opt_ip_text(const std::optional<asio::ip::address>& a);
std::string opt_id_text(const std::optional<std::uint64_t>& id);
// Double-quoted with backslash escapes (\" \\ \t \r \n \0, other controls as \u{hex}).
std::string quote_text(std::string_view s);
std::string opt_quoted(const std::optional<std::string>& s);
// Distance of a wall time from the Unix epoch as a duration text ("1.25s", "12.5ms", "0ns").
std::string duration_text(std::chrono::nanoseconds d);
std::string epoch_text(registry::WallTime t);

// List forms: ["a", "b"] and [1.2.3.4:80, [::1]:53].
std::string text_list(const std::vector<std::string>& items);
std::string socket_list(const std::vector<SocketAddr>& items);
std::string ip_list(const std::vector<asio::ip::address>& items);

// Strict parsers: "a.b.c.d:port" or "[v6]:port"; a bare IPv4 or IPv6 address.
std::optional<SocketAddr> parse_socket_addr(std::string_view s);
std::optional<asio::ip::address> parse_ip(std::string_view s);

// Left-aligned, padded with spaces to width.
std::string pad_right(std::string_view s, std::size_t width);

}  // namespace corvel::infra::console
