#pragma once

#include <asio.hpp>

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "lib/yamux/connection.hpp"

namespace tavo::testing {

// Serves one yamux connection: every stream the client opens is echoed back
// until the client half-closes it.
asio::awaitable<void> yamux_echo_session(std::shared_ptr<yamux::Connection> conn);

// Accepts TCP connections forever, one yamux server session each.
asio::awaitable<void> yamux_echo_listener(asio::ip::tcp::acceptor& acceptor, yamux::Config config = {});

// The node's yamux service behind REALITY: every stream begins with a VLESS
// request; the node answers with the response header and serves the stream.
// A TCP request is relayed to its target: domain targets are looked up in
// `domains` ("name" -> loopback port), address targets in `address_routes`
// ("203.0.113.80:80" -> loopback port), else served only when they are
// loopback addresses. A UDP request carries [u16 length | payload] frames as
// datagrams of a UDP socket connected to the target. A TCP request to
// `dns_host`, port 53, is a DNS stream answered from `zone`. Streams the
// service cannot serve are reset.
struct VlessServiceCounters {
  std::atomic<int> sessions{0}, streams{0}, udp{0}, dns_queries{0}, live{0}, peak_live{0};
};
struct VlessServiceConfig {
  std::map<std::string, std::uint16_t> domains;
  std::map<std::string, std::uint16_t> address_routes;
  std::string dns_host = "dns.resolve.tavo.lo";
  std::map<std::string, std::string> zone;  // name without trailing dot -> IPv4
  // Accepted user ids; empty accepts every id.
  std::set<std::array<std::uint8_t, 16>> users;
  // Streams are accepted but never read or answered.
  bool stall = false;
  yamux::Config yamux;
  std::shared_ptr<VlessServiceCounters> counters = std::make_shared<VlessServiceCounters>();
};
asio::awaitable<void> yamux_vless_session(std::shared_ptr<yamux::Connection> conn, VlessServiceConfig config);
asio::awaitable<void> yamux_vless_listener(asio::ip::tcp::acceptor& acceptor, VlessServiceConfig config);

}  // namespace tavo::testing
