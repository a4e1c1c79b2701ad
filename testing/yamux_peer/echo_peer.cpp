#include "testing/yamux_peer/echo_peer.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "lib/reality/vless.hpp"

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
    auto conn = yamux::Connection::create(std::make_unique<io::TcpStream>(std::move(sock)),
                                          yamux::Mode::Server, config);
    asio::co_spawn(acceptor.get_executor(), yamux_echo_session(conn), asio::detached);
  }
}

namespace {

asio::awaitable<void> pipe(io::ByteStream& from, io::ByteStream& to) {
  std::vector<std::uint8_t> buf(16384);
  try {
    for (;;) {
      std::size_t n = co_await from.read_some(buf);
      if (n == 0) break;
      co_await to.write_all(std::span(buf).first(n));
    }
    co_await to.shutdown_write();
  } catch (const std::exception&) {
    from.close();
    to.close();
  }
}

asio::awaitable<void> vless_stream(std::unique_ptr<yamux::Stream> s, VlessServiceConfig cfg) {
  try {
    std::vector<std::uint8_t> req, buf(4096);
    reality::RequestParse rp;
    for (;;) {
      rp = reality::parse_request(req);
      if (!rp.need_more || req.size() > 1024) break;
      std::size_t n = co_await s->read_some(buf);
      if (n == 0) co_return;
      req.insert(req.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!rp.request || rp.request->command != reality::VlessCommand::Tcp) {
      s->close();
      co_return;
    }
    std::optional<asio::ip::tcp::endpoint> target;
    const auto& a = rp.request->target.address;
    if (auto* d = std::get_if<std::string>(&a)) {
      auto it = cfg.domains.find(*d);
      if (it != cfg.domains.end()) target = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), it->second);
    } else if (auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&a)) {
      asio::ip::address_v4 ad(*v4);
      if (ad.is_loopback()) target = asio::ip::tcp::endpoint(ad, rp.request->target.port);
    } else {
      asio::ip::address_v6 ad(std::get<std::array<std::uint8_t, 16>>(a));
      if (ad.is_loopback()) target = asio::ip::tcp::endpoint(ad, rp.request->target.port);
    }
    if (!target) {
      s->close();
      co_return;
    }
    asio::ip::tcp::socket t(s->get_executor());
    co_await t.async_connect(*target, asio::use_awaitable);
    io::TcpStream tcp(std::move(t));
    std::vector<std::uint8_t> head;
    reality::encode_response(head);
    co_await s->write_all(head);
    if (rp.consumed < req.size())
      co_await tcp.write_all(std::span(req).subspan(rp.consumed));
    using namespace asio::experimental::awaitable_operators;
    co_await (pipe(*s, tcp) && pipe(tcp, *s));
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<void> yamux_vless_session(std::shared_ptr<yamux::Connection> conn, VlessServiceConfig config) {
  asio::co_spawn(conn->get_executor(), conn->run(), asio::detached);
  for (;;) {
    auto st = co_await conn->accept();
    if (!st) co_return;
    asio::co_spawn(conn->get_executor(), vless_stream(std::move(st), config), asio::detached);
  }
}

asio::awaitable<void> yamux_vless_listener(asio::ip::tcp::acceptor& acceptor, VlessServiceConfig config) {
  for (;;) {
    std::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto conn = yamux::Connection::create(std::make_unique<io::TcpStream>(std::move(sock)),
                                          yamux::Mode::Server, config.yamux);
    asio::co_spawn(acceptor.get_executor(), yamux_vless_session(conn, config), asio::detached);
  }
}

}  // namespace tavo::testing
