#include "testing/yamux_peer/echo_peer.hpp"

namespace tavo::testing {

namespace {
asio::awaitable<void> echo_stream(std::unique_ptr<yamux::Stream> s) {
  std::vector<std::uint8_t> buf(16384);
  try {
    for (;;) {
      std::size_t n = co_await s->read_some(buf);
      if (n == 0) break;
      co_await s->write_all(std::span(buf).first(n));
    }
    co_await s->shutdown_write();
  } catch (const std::exception&) {
  }
}
}  // namespace

asio::awaitable<void> yamux_echo_session(std::shared_ptr<yamux::Connection> conn) {
  asio::co_spawn(conn->get_executor(), conn->run(), asio::detached);
  for (;;) {
    auto st = co_await conn->accept();
    if (!st) co_return;
    asio::co_spawn(conn->get_executor(), echo_stream(std::move(st)), asio::detached);
  }
}

asio::awaitable<void> yamux_echo_listener(asio::ip::tcp::acceptor& acceptor, yamux::Config config) {
  for (;;) {
    std::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto conn = yamux::Connection::create(std::make_unique<io::TcpByteStream>(std::move(sock)),
                                          yamux::Mode::Server, config);
    asio::co_spawn(acceptor.get_executor(), yamux_echo_session(conn), asio::detached);
  }
}

}  // namespace tavo::testing
