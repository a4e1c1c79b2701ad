/*
 * Serves two kinds of yamux test peers: one echoes its streams, the other reads a VLESS request
 * from each stream and relays it over TCP or UDP to loopback, or answers DNS from a fixed zone.
 * The listeners accept sockets and start one session per connection; a session runs the
 * connection, accepts its streams and starts a coroutine for each. These coroutines are detached,
 * so they own their stream, and a session does not wait for them when it ends. Both listeners hold
 * only a reference to the acceptor, which must outlive them.
 */
#include "lib/async/select.hpp"
#include "testing/yamux_peer/echo_peer.hpp"


#include "lib/dns/message.hpp"
#include "lib/reality/vless.hpp"
#include "testing/dns/zone_answer.hpp"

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

// run() has to go on while accept() waits, so it gets a coroutine of its own. conn is taken by
// value, which keeps the connection alive as long as this loop runs.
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
    // Each session on a strand of its own: the acceptor's context may run on several threads.
    auto sock = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                               asio::redirect_error(asio::use_awaitable, ec));
    // An accept error, for instance after the acceptor is closed, ends the listener; sessions
    // already started go on.
    if (ec) co_return;
    auto conn = yamux::Connection::create(std::make_unique<io::TcpStream>(std::move(sock)),
                                          yamux::Mode::Server, config);
    // The session's accept loop touches the connection, so it runs on that strand too.
    asio::co_spawn(conn->get_executor(), yamux_echo_session(conn), asio::detached);
  }
}

namespace {

// Copies one direction. The end of `from` shuts only the writing side of `to`, so the other
// direction can finish; an exception closes both streams, so that the opposite pipe ends too.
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

// Reads exactly n bytes into out (appending); false at the end of the stream.
asio::awaitable<bool> read_into(io::ByteStream& s, std::vector<std::uint8_t>& in, std::size_t n) {
  // What `in` already holds counts towards n, and a read may bring more than is missing, so the
  // surplus stays behind the first n bytes for the caller.
  std::vector<std::uint8_t> buf(16384);
  while (in.size() < n) {
    std::size_t got = co_await s.read_some(buf);
    if (got == 0) co_return false;
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  co_return true;
}

asio::awaitable<void> serve_dns(io::ByteStream& s, std::vector<std::uint8_t> in, const VlessServiceConfig& cfg) {
  for (;;) {
    if (!co_await read_into(s, in, 2)) co_return;
    // Each message follows its big-endian length: 0x01 0x2C gives 300, so 302 bytes must be there
    // before the parse.
    const std::size_t len = (static_cast<std::size_t>(in[0]) << 8) | in[1];
    if (!co_await read_into(s, in, 2 + len)) co_return;
    auto q = dns::parse(std::span<const std::uint8_t>(in.data() + 2, len));
    // Removes this message alone; a next query that came in the same read stays for the next
    // round.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(2 + len));
    if (!q || q->questions.empty()) co_return;
    ++cfg.counters->dns_queries;
    auto enc = dns::encode(answer_from_zone(*q, cfg.zone));
    if (!enc) co_return;
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(enc->size() >> 8),
                                     static_cast<std::uint8_t>(enc->size())};
    out.insert(out.end(), enc->begin(), enc->end());
    co_await s.write_all(out);
  }
}

asio::awaitable<void> udp_from_stream(io::ByteStream& s, asio::ip::udp::socket& u, std::vector<std::uint8_t> in) {
  try {
    for (;;) {
      if (!co_await read_into(s, in, 2)) break;
      const std::size_t len = (static_cast<std::size_t>(in[0]) << 8) | in[1];
      if (!co_await read_into(s, in, 2 + len)) break;
      // A zero-length frame ends the UDP relay instead of sending an empty datagram.
      if (len == 0) break;
      co_await u.async_send(asio::buffer(in.data() + 2, len), asio::use_awaitable);
      // Only after the send, which reads straight from this buffer.
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(2 + len));
    }
  } catch (const std::exception&) {
  }
  std::error_code ec;
  // Makes the pending receive in udp_to_stream() fail, and that one then closes the stream.
  u.close(ec);
}

asio::awaitable<void> udp_to_stream(asio::ip::udp::socket& u, io::ByteStream& s) {
  // Datagrams land behind two spare bytes, so length and payload go out in one write; 65535 is
  // also the most those two bytes can express.
  std::vector<std::uint8_t> buf(2 + 65535);
  try {
    for (;;) {
      std::size_t n = co_await u.async_receive(asio::buffer(buf.data() + 2, 65535), asio::use_awaitable);
      buf[0] = static_cast<std::uint8_t>(n >> 8);
      buf[1] = static_cast<std::uint8_t>(n);
      co_await s.write_all(std::span(buf).first(2 + n));
    }
  } catch (const std::exception&) {
  }
  s.close();
}

std::optional<asio::ip::address> loopback_of(const reality::VlessTarget& t, const VlessServiceConfig& cfg,
                                             std::uint16_t& port) {
  const auto& a = t.address;
  port = t.port;
  if (auto* d = std::get_if<std::string>(&a)) {
    auto it = cfg.domains.find(*d);
    if (it == cfg.domains.end()) return std::nullopt;
    port = it->second;
    return asio::ip::make_address("127.0.0.1");
  }
  asio::ip::address ad;
  if (auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&a))
    ad = asio::ip::address_v4(*v4);
  else
    ad = asio::ip::address_v6(std::get<std::array<std::uint8_t, 16>>(a));
  const std::string key =
      (ad.is_v6() ? "[" + ad.to_string() + "]" : ad.to_string()) + ":" + std::to_string(t.port);
  if (auto r = cfg.address_routes.find(key); r != cfg.address_routes.end()) {
    port = r->second;
    return asio::ip::make_address("127.0.0.1");
  }
  if (ad.is_loopback()) return ad;
  return std::nullopt;
}

// Counts a stream as live until the scope ends, whichever way it is left. A failed exchange
// reloads peak, so with live at 3 and peak at 2 it retries until 3 or more is stored.
struct LiveCount {
  explicit LiveCount(VlessServiceCounters& c) : c_(c) {
    const int now = ++c_.live;
    int peak = c_.peak_live.load();
    while (now > peak && !c_.peak_live.compare_exchange_weak(peak, now)) {
    }
  }
  ~LiveCount() { --c_.live; }
  VlessServiceCounters& c_;
};

asio::awaitable<void> vless_stream(std::unique_ptr<yamux::Stream> s, VlessServiceConfig cfg) {
  ++cfg.counters->streams;
  LiveCount live(*cfg.counters);
  try {
    if (cfg.stall) {
      // Holds the stream open without reading: the client's window runs out.
      asio::steady_timer t(s->get_executor(), std::chrono::hours(1));
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    std::vector<std::uint8_t> req, buf(4096);
    reality::RequestParse rp;
    for (;;) {
      rp = reality::parse_request(req);
      if (!rp.need_more || req.size() > 1024) break;
      std::size_t n = co_await s->read_some(buf);
      if (n == 0) co_return;
      req.insert(req.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!rp.request || (!cfg.users.empty() && cfg.users.count(rp.request->user) == 0)) {
      s->close();
      co_return;
    }
    const auto command = rp.request->command;
    // Payload may arrive with the request: of 100 bytes read with 40 consumed, 60 go on to the
    // DNS, UDP or TCP handler.
    std::vector<std::uint8_t> early(req.begin() + static_cast<std::ptrdiff_t>(rp.consumed), req.end());
    std::vector<std::uint8_t> head;
    reality::encode_response(head);
    using namespace tavo::async::awaitable_operators;
    // Checked before loopback_of(), so the DNS name needs no entry in domains; the same name over
    // UDP or on another port does.
    if (auto* d = std::get_if<std::string>(&rp.request->target.address);
        d && *d == cfg.dns_host && rp.request->target.port == 53 && command == reality::VlessCommand::Tcp) {
      co_await s->write_all(head);
      co_await serve_dns(*s, std::move(early), cfg);
      co_await s->shutdown_write();
      co_return;
    }
    std::uint16_t port = 0;
    auto addr = loopback_of(rp.request->target, cfg, port);
    if (!addr || (command != reality::VlessCommand::Tcp && command != reality::VlessCommand::Udp)) {
      s->close();
      co_return;
    }
    if (command == reality::VlessCommand::Udp) {
      ++cfg.counters->udp;
      asio::ip::udp::socket u(s->get_executor());
      // The response header is written only after the connect, so a failed connect throws before
      // the client has an answer.
      co_await u.async_connect({*addr, port}, asio::use_awaitable);
      co_await s->write_all(head);
      co_await (udp_from_stream(*s, u, std::move(early)) || udp_to_stream(u, *s));
      co_return;
    }
    asio::ip::tcp::socket t(s->get_executor());
    co_await t.async_connect({*addr, port}, asio::use_awaitable);
    io::TcpStream tcp(std::move(t));
    co_await s->write_all(head);
    if (!early.empty()) co_await tcp.write_all(early);
    // Both directions must end: a client that half-closes still gets the rest of the target's
    // reply.
    co_await (pipe(*s, tcp) && pipe(tcp, *s));
  } catch (const std::exception&) {
  }
}

}  // namespace

// Each stream's coroutine gets its own copy of config; the counters behind the shared pointer stay
// common to all of them.
asio::awaitable<void> yamux_vless_session(std::shared_ptr<yamux::Connection> conn, VlessServiceConfig config) {
  ++config.counters->sessions;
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
    // Each session on a strand of its own: the acceptor's context may run on several threads.
    auto sock = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto conn = yamux::Connection::create(std::make_unique<io::TcpStream>(std::move(sock)),
                                          yamux::Mode::Server, config.yamux);
    // The session's accept loop touches the connection, so it runs on that strand too.
    asio::co_spawn(conn->get_executor(), yamux_vless_session(conn, config), asio::detached);
  }
}

}  // namespace tavo::testing
