#pragma once

#include <asio.hpp>

#include <memory>

#include "lib/yamux/connection.hpp"

namespace tavo::testing {

// Serves one yamux connection: every stream the client opens is echoed back
// until the client half-closes it.
asio::awaitable<void> yamux_echo_session(std::shared_ptr<yamux::Connection> conn);

// Accepts TCP connections forever, one yamux server session each.
asio::awaitable<void> yamux_echo_listener(asio::ip::tcp::acceptor& acceptor, yamux::Config config = {});

}  // namespace tavo::testing
