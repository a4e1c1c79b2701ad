#pragma once

#include <asio.hpp>

#include <map>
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
// request; the node answers with the response header and relays the stream
// to the target. Domain targets are looked up in `domains` ("name" -> loopback
// port); address targets are served only when they are loopback addresses.
struct VlessServiceConfig {
  std::map<std::string, std::uint16_t> domains;
  yamux::Config yamux;
};
asio::awaitable<void> yamux_vless_session(std::shared_ptr<yamux::Connection> conn, VlessServiceConfig config);
asio::awaitable<void> yamux_vless_listener(asio::ip::tcp::acceptor& acceptor, VlessServiceConfig config);

}  // namespace tavo::testing
