// The demos' port forwarder: each connection accepted on a local port goes
// through an engine's SOCKS5 proxy (CONNECT, no authentication) to one target.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/async/select.hpp"

namespace corvel::mesh::demo {

inline std::string ipv4_text(std::uint32_t ip) { return asio::ip::address_v4(ip).to_string(); }

// Copies from one socket to the other until the first ends, then ends the other's sending side.
inline asio::awaitable<void> pipe(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), nothrow);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), nothrow);
    if (wec) break;
  }
  std::error_code e;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, e);
}

// One forwarded connection: SOCKS5 CONNECT to the target, then both ways.
inline asio::awaitable<void> forward(asio::ip::tcp::socket client, std::uint16_t socks, asio::ip::address_v4 host,
                                     std::uint16_t port) {
  constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  asio::ip::tcp::socket up(client.get_executor());
  auto [cec] = co_await up.async_connect({asio::ip::make_address("127.0.0.1"), socks}, nothrow);
  if (cec) co_return;
  const std::uint8_t hello[] = {5, 1, 0};
  std::uint8_t reply[10];
  auto [e1, n1] = co_await asio::async_write(up, asio::buffer(hello), nothrow);
  auto [e2, n2] = co_await asio::async_read(up, asio::buffer(reply, 2), nothrow);
  if (e1 || e2 || reply[1] != 0) co_return;
  const auto b = host.to_bytes();
  const std::uint8_t req[] = {
      5, 1, 0, 1, b[0], b[1], b[2], b[3], std::uint8_t(port >> 8), std::uint8_t(port)};
  auto [e3, n3] = co_await asio::async_write(up, asio::buffer(req), nothrow);
  auto [e4, n4] = co_await asio::async_read(up, asio::buffer(reply, 10), nothrow);
  if (e3 || e4 || reply[1] != 0) co_return;
  using namespace tavo::async::awaitable_operators;
  co_await (pipe(client, up) && pipe(up, client));
}

// Forwards every connection accepted on `acc` until the acceptor closes.
inline asio::awaitable<void> serve_forwarder(std::shared_ptr<asio::ip::tcp::acceptor> acc, std::uint16_t socks,
                                             asio::ip::address_v4 host, std::uint16_t port) {
  constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), forward(std::move(s), socks, host, port), asio::detached);
  }
}

}  // namespace corvel::mesh::demo
