/*
 * Listens for SOCKS5 clients on the local network and passes their traffic to the engine's proxy
 * and DNS paths. Server keeps at most one Listener in slot_, guarded by slot_mu_, and runs an
 * accept_loop for each socket it could bind. An accepted connection goes to serve_socks5_conn,
 * which checks the client, runs the handshake under a time limit and then branches to
 * udp_associate, the DNS exchange or a proxied TCP connection. Stop tokens are chained from engine
 * to listener to connection, and GuardedStream turns a fired token into failed I/O. The
 * LoginThrottle is shared by the connections, so failed logins count across them.
 */
#include "engine/dataplane/socks5/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "engine/dns/intake.hpp"
#include "engine/infra/base/log.hpp"
#include "lib/async/event.hpp"
#include "lib/async/select.hpp"

namespace corvel::dataplane::socks5 {
namespace {

using namespace tavo::async::awaitable_operators;
constexpr const char* kListener = "corvel_socks5::listener";
constexpr const char* kUdp = "corvel_socks5::udp";
constexpr const char* kFproxy = "corvel_core::fproxy";
constexpr const char* kHandler = "corvel_core::fproxy::handler";

std::string ep_text(const SocketAddr& a) {
  return SocksAddr{a}.text();
}
// SocksAddr stores a TCP endpoint, so the UDP one is rebuilt as such to share the same text form.
std::string ep_text(const asio::ip::udp::endpoint& a) {
  return SocksAddr{SocketAddr(a.address(), a.port())}.text();
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Every read, write and flush first looks at the listener's stop signal; once
// it has fired they fail with "connection aborted".
class GuardedStream final : public ByteStream {
 public:
  GuardedStream(asio::ip::tcp::socket s, tavo::async::CancelToken stop)
      : s_(std::move(s)), stop_(std::move(stop)) {}
  asio::any_io_executor get_executor() override { return s_.get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    check();
    // Whichever finishes first decides: index 0 is the stop signal, index 1 the read with its byte
    // count.
    auto r = co_await (stop_.cancelled() || s_.read_some(buf));
    if (r.index() == 0) throw aborted();
    co_return std::get<1>(r);
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    check();
    // A write that loses to the stop may already have sent part of the buffer, so the stream
    // cannot be carried on afterwards.
    auto r = co_await (stop_.cancelled() || s_.write_all(buf));
    if (r.index() == 0) throw aborted();
  }
  // Not guarded by the stop, so the end of the stream can still be signalled after it has fired.
  asio::awaitable<void> shutdown_write() override { co_await s_.shutdown_write(); }
  void close() noexcept override { s_.close(); }
  asio::ip::tcp::socket& socket() { return s_.socket(); }

 private:
  // The code is connection_aborted, not operation_aborted, which socks5_handshake would throw on.
  // This way a stopped handshake returns as an I/O error and serve_socks5_conn can go on to tell a
  // timeout from other failures.
  static std::system_error aborted() {
    return std::system_error(asio::error::connection_aborted, "socks5 listener stopped");
  }
  // Without this look beforehand, an operation that is ready at once might win the race against a
  // stop that has already fired.
  void check() const {
    if (stop_.is_cancelled()) throw aborted();
  }
  tavo::io::TcpStream s_;
  tavo::async::CancelToken stop_;
};

// Holds back the SOCKS5 reply until the proxy side decides. A successful accept gives the stream
// away and leaves s_ null, so neither accept nor reject may be called after it.
class Socks5Ingress final : public TcpIngress {
 public:
  Socks5Ingress(std::unique_ptr<GuardedStream> s, SocketAddr local) : s_(std::move(s)), local_(local) {}
  asio::awaitable<std::unique_ptr<ByteStream>> accept() override {
    try {
      co_await write_socks5_reply(*s_, kRepSucceeded, SocksAddr{local_});
    } catch (const std::exception& e) {
      CORVEL_INFO(kHandler, "fproxy: failed to write success reply: {}", e.what());
      co_return nullptr;
    }
    co_return std::move(s_);
  }
  asio::awaitable<void> reject(RejectReason reason) override {
    // The reply code is the reason's number plus 3, so a reason numbered 1 goes out as 4,
    // kRepHostUnreachable. Renumbering RejectReason would change what clients are told.
    co_await write_socks5_error_reply(*s_, static_cast<std::uint8_t>(static_cast<std::uint8_t>(reason) + 3));
    s_->close();
  }

 private:
  std::unique_ptr<GuardedStream> s_;
  SocketAddr local_;
};

// Replies of one datagram: the SOCKS5 UDP header and the payload, sent to the
// client from the relay socket without waiting.
class Socks5UdpReplier final : public UdpReplySink {
 public:
  // The socket and destination are shared, so a reply that arrives after the association has ended
  // still has both. The destination is the one the client named, not the resolved address, so the
  // client can match the reply to its request.
  Socks5UdpReplier(asio::ip::udp::endpoint client, std::shared_ptr<asio::ip::udp::socket> sock,
                   std::shared_ptr<const SocksAddr> destination)
      : client_(client), sock_(std::move(sock)), dest_(std::move(destination)) {}
  asio::awaitable<void> send(Bytes reply) override {
    auto encoded = encode_udp_reply_header(*dest_, reply);
    if (auto* e = std::get_if<std::string>(&encoded)) {
      CORVEL_DEBUG(kUdp, "socks5 udp: failed to encode reply header: {}", *e);
      co_return;
    }
    const auto& d = std::get<Bytes>(encoded);
    // A full send buffer makes this fail at once instead of blocking the thread; the reply is then
    // dropped with a log line, as UDP permits.
    const auto n =
        ::sendto(sock_->native_handle(), d.data(), d.size(), MSG_DONTWAIT,
                 static_cast<const sockaddr*>(client_.data()), static_cast<socklen_t>(client_.size()));
    if (n < 0) CORVEL_DEBUG(kUdp, "socks5 udp: drop reply to {}: {}", ep_text(client_), std::strerror(errno));
  }

 private:
  asio::ip::udp::endpoint client_;
  std::shared_ptr<asio::ip::udp::socket> sock_;
  std::shared_ptr<const SocksAddr> dest_;
};

std::optional<dns::DnsContext> dns_of(const DataplaneContext& ctx) {
  return ctx.dns();
}

// Answers TCP DNS inside the engine without connecting to the requested target. The success reply
// must come first, because the client waits for it before sending its query. The stream is owned
// here and closes when the coroutine ends.
asio::awaitable<void> serve_socks5_dns_tcp(dns::DnsContext dns_ctx, std::unique_ptr<GuardedStream> s,
                                           SocketAddr local) {
  try {
    co_await write_socks5_reply(*s, kRepSucceeded, SocksAddr{local});
  } catch (const std::exception& e) {
    CORVEL_INFO(kHandler, "fproxy: failed to write success reply: {}", e.what());
    co_return;
  }
  // The one DNS stream exchange of the engine (budget, idle limit, single flight).
  co_await dns::dns_stream_exchange(*s, std::move(dns_ctx));
  try {
    co_await s->shutdown_write();
  } catch (const std::exception&) {
  }
}

// Handles one datagram, from resolving its destination to handing it on. It runs detached and
// outlives the loop turn that started it, hence the parameters taken by value. UDP has no refusal
// message, so failures are logged or passed over.
asio::awaitable<void> fproxy_relay_udp(asio::ip::udp::endpoint source,
                                       std::shared_ptr<const SocksAddr> destination, Bytes payload,
                                       std::shared_ptr<asio::ip::udp::socket> sock,
                                       std::shared_ptr<DataplaneContext> ctx) {
  auto resolved = co_await fproxy_resolve(ctx, *destination);
  if (auto* e = std::get_if<std::string>(&resolved)) {
    CORVEL_DEBUG(kHandler, "fproxy: drop udp {} -> {}: {}", ep_text(source), destination->text(), *e);
    co_return;
  }
  const auto target = std::get<SocketAddr>(resolved);
  auto sink = std::make_shared<Socks5UdpReplier>(source, std::move(sock), destination);
  // Tested before the this_machine check, so a DNS query sent to one of this machine's own
  // addresses is answered by the engine and not dropped.
  if (target.port() == 53) {
    auto dns_ctx = dns_of(*ctx);
    if (!dns_ctx) co_return;
    // The lambda holds its own share of the sink, which keeps the relay socket open until the
    // answer has been sent.
    dns::ReplySink reply = [sink](Bytes answer) -> asio::awaitable<void> {
      co_await sink->send(std::move(answer));
    };
    co_await dns::dns_query_task(*dns_ctx, std::move(payload), std::move(reply));
    co_return;
  }
  if (ctx->this_machine(target.address())) {
    CORVEL_DEBUG(kHandler, "fproxy: drop udp {} -> {}: not allowed", ep_text(source), destination->text());
    co_return;
  }
  co_await serve_proxied_udp(std::move(payload), SocketAddr(source.address(), source.port()), target,
                             std::move(sink), ctx);
}

// Relays datagrams for as long as the control connection stays open and silent. End of stream, an
// error or a further byte on it ends the association, as do the listener's stop and a failed
// receive.
asio::awaitable<void> udp_associate(std::unique_ptr<GuardedStream> control, SocketAddr client,
                                    SocketAddr local, SocksAddr declared,
                                    std::shared_ptr<DataplaneContext> ctx, tavo::async::CancelToken stop) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  std::error_code ec;
  // Binds to the address the client reached us on, which is one it can send to; port 0 lets the
  // system pick a free port.
  const asio::ip::udp::endpoint bind_at(local.address(), 0);
  sock->open(bind_at.protocol(), ec);
  if (!ec) sock->bind(bind_at, ec);
  if (ec) {
    CORVEL_WARN(kListener, "socks5: failed to bind udp relay for {}: {}", ep_text(client), ec.message());
    co_await write_socks5_error_reply(*control, kRepGeneralFailure);
    co_return;
  }
  // Read back after the bind, since the chosen port is known only then and the client has to be
  // told it.
  const auto relay = sock->local_endpoint(ec);
  if (ec) {
    CORVEL_WARN(kListener, "socks5: failed to read udp relay addr for {}: {}", ep_text(client), ec.message());
    co_await write_socks5_error_reply(*control, kRepGeneralFailure);
    co_return;
  }
  try {
    co_await write_socks5_reply(*control, kRepSucceeded,
                                SocksAddr{SocketAddr(relay.address(), relay.port())});
  } catch (const std::exception& e) {
    CORVEL_INFO(kListener, "socks5: failed to reply udp associate to {}: {}", ep_text(client), e.what());
    co_return;
  }
  CORVEL_INFO(kListener, "socks5: udp associate {} via {}", ep_text(client), ep_text(relay));
  // Datagrams are taken from the client's address only: from the port it
  // declared, else from the port of its first datagram.
  std::optional<std::uint16_t> client_port;
  if (declared.port() != 0) client_port = declared.port();
  // Large enough for the biggest UDP datagram, so none is cut short.
  Bytes buf(65535);
  std::uint8_t one = 0;
  for (;;) {
    asio::ip::udp::endpoint from;
    // The error is returned as a value, so a failed receive reaches the log line below and does
    // not throw out of the loop.
    auto recv = [&]() -> asio::awaitable<std::pair<std::error_code, std::size_t>> {
      std::error_code e;
      auto n = co_await sock->async_receive_from(asio::buffer(buf), from,
                                                 asio::redirect_error(asio::use_awaitable, e));
      co_return std::make_pair(e, n);
    };
    // A broken control connection ends the wait just as a closed one does, so exceptions are
    // swallowed here.
    auto control_read = [&]() -> asio::awaitable<void> {
      try {
        co_await control->read_some(std::span(&one, 1));
      } catch (const std::exception&) {
      }
    };
    // Index 0 is the stop, 1 the control connection and 2 a datagram; the first two end the
    // association.
    auto ev = co_await (stop.cancelled() || control_read() || recv());
    if (ev.index() != 2) break;
    auto [e, n] = std::get<2>(ev);
    if (e) {
      CORVEL_WARN(kListener, "socks5: udp relay {} recv failed: {}", ep_text(relay), e.message());
      break;
    }
    // Checked before the port is fixed below, so a datagram from another host cannot claim the
    // association.
    if (unmapped(from.address()) != unmapped(client.address()) ||
        (client_port && from.port() != *client_port)) {
      CORVEL_DEBUG(kListener, "socks5: drop udp packet from unexpected {}", ep_text(from));
      continue;
    }
    if (!client_port) client_port = from.port();
    auto header = parse_udp_request_header(std::span(buf.data(), n));
    if (auto* err = std::get_if<std::string>(&header)) {
      CORVEL_DEBUG(kListener, "socks5: malformed udp packet from {}: {}", ep_text(from), *err);
      continue;
    }
    auto& h = std::get<UdpRequestHeader>(header);
    // Fragments are not reassembled; a number other than 0 marks one, and forwarding it would
    // deliver part of a message as a whole.
    if (h.frag != 0) {
      CORVEL_DEBUG(kListener, "socks5: drop fragmented udp packet from {}", ep_text(from));
      continue;
    }
    // Copied out because the next receive overwrites buf while the spawned relay still needs the
    // bytes. A 30-byte datagram for an IPv4 destination has a 10-byte header and leaves 20 bytes.
    Bytes payload(buf.begin() + static_cast<std::ptrdiff_t>(h.header_len),
                  buf.begin() + static_cast<std::ptrdiff_t>(n));
    // Spawned and not awaited, so a slow name lookup does not hold up the datagrams behind it.
    asio::co_spawn(ex,
                   fproxy_relay_udp(from, std::make_shared<const SocksAddr>(std::move(h.destination)),
                                    std::move(payload), sock, ctx),
                   asio::detached);
  }
  try {
    co_await control->shutdown_write();
  } catch (const std::exception&) {
  }
  CORVEL_INFO(kListener, "socks5: udp associate {} closed", ep_text(client));
}

// Takes one connection from its address checks to the coroutine that will carry its traffic. An
// early return destroys the socket or stream, which closes the connection.
asio::awaitable<void> serve_socks5_conn(asio::ip::tcp::socket sock, std::shared_ptr<DataplaneContext> ctx,
                                        tavo::async::CancelToken stop,
                                        std::shared_ptr<const Options> options,
                                        std::shared_ptr<LoginThrottle> throttle) {
  std::error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  const SocketAddr client(unmapped(peer.address()), peer.port());
  const auto local_ep = sock.local_endpoint(ec);
  if (ec) {
    CORVEL_WARN(kListener, "socks5: cannot read local addr for {}: {}", ep_text(client), ec.message());
    co_return;
  }
  // Runs before a single byte is read, so a client from elsewhere gets no SOCKS5 answer.
  if (!client_allowed(client.address())) {
    CORVEL_INFO(kListener, "socks5: refused client {} (not on a local network)", ep_text(client));
    co_return;
  }
  // Turns a waiting client away before the handshake. The verdict below asks again, because other
  // connections from the same address may have failed in the meantime.
  if (options->credentials && !throttle->may_try(client.address(), dataplane_clock().now())) {
    CORVEL_INFO(kListener, "socks5: refused client {} (too many failed logins)", ep_text(client));
    co_return;
  }
  const SocketAddr local(unmapped(local_ep.address()), local_ep.port());
  // The connection's own stop: the listener's, or the handshake's time limit
  // (a watchdog cancels it unless the handshake finished first).
  const auto conn_stop = stop.child();
  // The watchdog and this coroutine each try to move it from 0, and the exchange lets one of them
  // win. It is shared because the watchdog sleeps out its full limit and may outlive the
  // connection.
  auto phase = std::make_shared<std::atomic<int>>(0);  // 0 handshake, 1 timed out, 2 done
  auto ex = co_await asio::this_coro::executor;
  // The lambda takes parameters instead of captures: the closure is gone once this statement ends,
  // while parameters are kept in the coroutine's frame.
  asio::co_spawn(
      ex,
      [](tavo::async::CancelToken token, std::shared_ptr<std::atomic<int>> phase,
         std::chrono::milliseconds limit) -> asio::awaitable<void> {
        co_await dataplane_clock().sleep_for(limit);
        int expected = 0;
        if (phase->compare_exchange_strong(expected, 1)) token.cancel();
      }(conn_stop, phase, options->handshake_timeout),
      asio::detached);
  auto stream = std::make_unique<GuardedStream>(std::move(sock), conn_stop);
  // The verdict runs before the status is written: a login that matches while its address
  // waits, one of a burst tried side by side, say, hears the same failure as a wrong one.
  const auto address = client.address();
  // Capturing throttle by reference is enough, as the verdict is called only during the handshake
  // awaited below. An attempt made during a wait returns before the counting, so it neither
  // lengthens the wait nor clears it.
  const LoginVerdict verdict = [&throttle, address](bool matched) {
    const auto now = dataplane_clock().now();
    if (!throttle->may_try(address, now)) return false;
    if (matched) throttle->succeeded(address);
    else throttle->failed(address, now);
    return matched;
  };
  auto result = co_await socks5_handshake(*stream, options->credentials, verdict);
  int expected = 0;
  // Losing the exchange means the watchdog has cancelled conn_stop. Even a request that was read
  // in full is dropped then, as the stream would fail on its next read or write.
  if (!phase->compare_exchange_strong(expected, 2)) {
    CORVEL_INFO(kListener, "socks5: handshake with {} timed out", ep_text(client));
    co_return;
  }
  if (auto* err = std::get_if<HandshakeError>(&result)) {
    if (err->kind == HandshakeErrorKind::UnsupportedCommand)
      CORVEL_INFO(kListener, "socks5: {} requested an unsupported command", ep_text(client));
    else
      CORVEL_INFO(kListener, "socks5: handshake with {} failed: {}", ep_text(client), err->text());
    co_return;
  }
  auto& req = std::get<Socks5Request>(result);
  if (req.command == Command::UdpAssociate) {
    // For this command the request's target is the address the client says it will send from;
    // udp_associate uses its port. The listener's stop is passed, the time limit being over.
    co_await udp_associate(std::move(stream), client, local, req.target, ctx, stop);
    co_return;
  }
  CORVEL_INFO(kListener, "socks5: connect {} -> {}", ep_text(client), req.target.text());
  // Resolved before any success reply, so a name that cannot be found is still reported to the
  // client as host unreachable.
  auto resolved = co_await fproxy_resolve(ctx, req.target);
  if (auto* e = std::get_if<std::string>(&resolved)) {
    CORVEL_INFO(kHandler, "fproxy: reject {} -> {}: {}", ep_text(client), req.target.text(), *e);
    co_await write_socks5_error_reply(*stream, kRepHostUnreachable);
    co_return;
  }
  const auto target = std::get<SocketAddr>(resolved);
  // As with UDP, port 53 is served by the engine's DNS before the this_machine check can refuse
  // it.
  if (target.port() == 53) {
    auto dns_ctx = dns_of(*ctx);
    if (!dns_ctx) {
      co_await write_socks5_error_reply(*stream, kRepGeneralFailure);
      co_return;
    }
    asio::co_spawn(ex, serve_socks5_dns_tcp(*dns_ctx, std::move(stream), local), asio::detached);
    co_return;
  }
  if (ctx->this_machine(target.address())) {
    CORVEL_INFO(kHandler, "fproxy: reject {} -> {}: not allowed", ep_text(client), req.target.text());
    co_await write_socks5_error_reply(*stream, kRepNotAllowed);
    co_return;
  }
  // The ingress now owns the stream and writes the success reply when the proxy side accepts.
  asio::co_spawn(
      ex, serve_proxied_tcp(client, target, std::make_unique<Socks5Ingress>(std::move(stream), local), ctx),
      asio::detached);
}

// Accepts until the stop fires and then closes the acceptor. Connections are spawned, so a slow
// handshake does not delay the next accept.
asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<DataplaneContext> ctx, tavo::async::CancelToken stop,
                                  std::shared_ptr<const Options> options,
                                  std::shared_ptr<LoginThrottle> throttle) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  for (;;) {
    auto accept = [&]() -> asio::awaitable<std::pair<std::error_code, asio::ip::tcp::socket>> {
      std::error_code e;
      auto s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, e));
      co_return std::make_pair(e, std::move(s));
    };
    auto r = co_await (stop.cancelled() || accept());
    if (r.index() == 0) break;
    auto [e, sock] = std::get<1>(std::move(r));
    if (!e) {
      asio::co_spawn(own_strand(*ctx), serve_socks5_conn(std::move(sock), ctx, stop, options, throttle),
                     asio::detached);
      continue;
    }
    CORVEL_WARN(kListener, "socks5: accept failed on {}: {}", ep_text(local), e.message());
    // An accept can keep failing, for example while the process is out of file descriptors; the
    // 100 ms pause keeps the loop from spinning. The stop cuts the pause short.
    auto pause = []() -> asio::awaitable<void> {
      co_await dataplane_clock().sleep_for(std::chrono::milliseconds(100));
    };
    auto p = co_await (stop.cancelled() || pause());
    if (p.index() == 0) break;
  }
  acceptor->close(ec);
}

// A step runs only while ec is clear, so the message returned is that of the first failure.
std::variant<std::shared_ptr<asio::ip::tcp::acceptor>, std::string> bind_socks5_socket(
    asio::any_io_executor ex, bool v6, std::uint16_t port) {
  auto a = std::make_shared<asio::ip::tcp::acceptor>(ex);
  const asio::ip::tcp::endpoint at(
      v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()),
      port);
  std::error_code ec;
  a->open(at.protocol(), ec);
  // Keeps the IPv6 socket from taking IPv4 traffic as well, which would make the separate IPv4
  // bind on the same port fail.
  if (!ec && v6) a->set_option(asio::ip::v6_only(true), ec);
  // Without address reuse a restart on the same port fails for as long as the
  // connections the proxy closed first stay in TIME_WAIT.
  if (!ec) a->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->non_blocking(true, ec);
  if (!ec) a->bind(at, ec);
  if (!ec) a->listen(128, ec);
  if (ec) return ec.message();
  return a;
}

}  // namespace

// State of one running listener. done is set after its accept loops have ended, and the flags tell
// which address families were bound.
struct Server::Listener {
  tavo::async::CancelToken stop;
  std::shared_ptr<tavo::async::Event> done = std::make_shared<tavo::async::Event>();
  std::uint16_t port = 0;
  bool has_ipv4 = false, has_ipv6 = false;
};

// Accepts loopback, private and link-local addresses of both families and refuses the rest.
bool client_allowed(const asio::ip::address& client) {
  const auto a = unmapped(client);
  if (a.is_v4()) {
    const auto v = a.to_v4().to_uint();
    const auto in = [&](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0xA9FE0000, 16);
  }
  const auto b = a.to_v6().to_bytes();
  // The masks cover fc00::/7 and fe80::/10. A first byte of 0xFD masks to 0xFC and passes; after
  // 0xFE, a second byte of 0xBF gives 0x80 and passes, while 0xC0 does not.
  return a.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// Maps a client to its entry: IPv4 by full address, IPv6 by its first 64 bits, so fd00:1:2:3::5
// and fd00:1:2:3::9 share one count.
asio::ip::address LoginThrottle::key(const asio::ip::address& client) {
  const auto a = unmapped(client);
  if (!a.is_v6()) return a;
  // A host picks addresses of its IPv6 network at will: the network counts as one client.
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

// A client without an entry may try, and so may one whose wait ends exactly now. Nothing is
// changed here, so asking twice for one login is harmless.
bool LoginThrottle::may_try(const asio::ip::address& client, time_point now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key(client));
  return it == entries_.end() || now >= it->second.until;
}

void LoginThrottle::failed(const asio::ip::address& client, time_point now) {
  std::lock_guard lk(mu_);
  // Bounds the table: a new client arriving when it is full displaces the one whose last failure
  // is oldest. A client already listed needs no room.
  if (entries_.size() >= kMaxTracked && !entries_.count(key(client))) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries_.erase(oldest);
  }
  auto& e = entries_[key(client)];
  ++e.failures;
  e.last = now;
  if (e.failures > kFreeFailures) {
    // The first failure past the free ones waits 1 s, then 2, 4, 8, 16 and 32; the seventh would
    // give 64 and is held at 60. Capping the exponent at 6 also keeps the shift in range however
    // high the count climbs.
    const unsigned doublings = std::min(e.failures - kFreeFailures - 1, 6u);
    e.until = now + std::min(std::chrono::seconds(1) * (1u << doublings), std::chrono::seconds(60));
  }
}

// Drops the whole entry, so the free failures are available again.
void LoginThrottle::succeeded(const asio::ip::address& client) {
  std::lock_guard lk(mu_);
  entries_.erase(key(client));
}

// Returns an address unchanged and looks a name up, A before AAAA, taking the first address found.
// Both parameters are references and must outlive the await.
asio::awaitable<std::variant<SocketAddr, std::string>> fproxy_resolve(
    const std::shared_ptr<DataplaneContext>& ctx, const SocksAddr& target) {
  if (const auto* s = std::get_if<SocketAddr>(&target.v)) co_return *s;
  const auto& d = std::get<DomainAddr>(target.v);
  auto dns_ctx = dns_of(*ctx);
  if (dns_ctx) {
    static constexpr std::pair<std::uint16_t, const char*> kTypes[] = {{1, "A"}, {28, "AAAA"}};
    for (const auto& [type, name] : kTypes) {
      auto r = co_await dns::resolve_name(*dns_ctx, d.name, type, true);
      if (!r.ok()) {
        CORVEL_DEBUG(kHandler, "fproxy: resolve {} {} failed: {}", d.name, name, r.error().display());
        continue;
      }
      // An empty answer is not an error; the loop goes on to the next type, so a name with IPv6
      // addresses alone still resolves.
      if (!r.value().empty()) co_return SocketAddr(r.value().front(), d.port);
    }
  }
  co_return "cannot resolve " + d.name;
}

Server::Server(asio::any_io_executor ex, std::shared_ptr<DataplaneContext> ctx,
               tavo::async::CancelToken engine_stop, Options options)
    : ex_(std::move(ex)),
      ctx_(std::move(ctx)),
      engine_stop_(std::move(engine_stop)),
      options_(std::make_shared<const Options>(std::move(options))) {}

// A destructor cannot wait, so it only signals. The accept loops hold their own shares of what
// they use and do not touch the Server.
Server::~Server() {
  if (slot_) slot_->stop.cancel();
}

// Returns which families are bound, IPv4 first. Asking for the port already in use changes
// nothing; another port stops the old listener before binding, so if both binds fail no listener
// is left.
asio::awaitable<std::variant<std::pair<bool, bool>, std::string>> Server::start(std::uint16_t port) {
  // Held across the waits below, so start, stop and status take turns and none sees a listener
  // half replaced.
  auto guard = co_await slot_mu_.lock();
  if (slot_ && slot_->port == port) co_return std::make_pair(slot_->has_ipv4, slot_->has_ipv6);
  if (slot_) co_await stop_listener(std::exchange(slot_, nullptr));
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> bound;
  auto v6 = bind_socks5_socket(ex_, true, port);
  if (auto* e = std::get_if<std::string>(&v6))
    CORVEL_WARN(kListener, "socks5: failed to bind [::]:{}: {}", port, *e);
  else
    bound.push_back(std::get<0>(v6));
  auto v4 = bind_socks5_socket(ex_, false, port);
  if (auto* e = std::get_if<std::string>(&v4))
    CORVEL_WARN(kListener, "socks5: failed to bind 0.0.0.0:{}: {}", port, *e);
  else
    bound.push_back(std::get<0>(v4));
  // One family is enough to run; when both fail, the IPv4 error is the one returned.
  if (bound.empty()) co_return std::get<std::string>(v4);
  auto l = std::make_shared<Listener>();
  l->port = port;
  // As a child of the engine's token it fires with the engine, while cancelling it leaves the
  // engine running.
  l->stop = engine_stop_.child();
  std::vector<std::string> addrs;
  for (const auto& a : bound) {
    std::error_code ec;
    const auto ep = a->local_endpoint(ec);
    if (ec) continue;
    (ep.address().is_v6() ? l->has_ipv6 : l->has_ipv4) = true;
    addrs.push_back(ep_text(ep));
  }
  std::string list = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) list += (i ? ", " : "") + addrs[i];
  list += "]";
  CORVEL_WARN(kFproxy, "fproxy: socks5 listening on {}", list);
  asio::co_spawn(
      asio::make_strand(ex_),
      [](std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors,
         std::shared_ptr<DataplaneContext> ctx, tavo::async::CancelToken stop,
         std::shared_ptr<const Options> options, std::shared_ptr<LoginThrottle> throttle,
         std::shared_ptr<tavo::async::Event> done) -> asio::awaitable<void> {
        // Waits for both loops, so done is not set while one of the acceptors is still open.
        if (acceptors.size() == 2)
          co_await (accept_loop(acceptors[0], ctx, stop, options, throttle) &&
                    accept_loop(acceptors[1], ctx, stop, options, throttle));
        else
          co_await accept_loop(acceptors[0], ctx, stop, options, throttle);
        CORVEL_INFO(kListener, "socks5: listener stopped");
        done->set();
      }(std::move(bound), ctx_, l->stop, options_, throttle_, l->done),
      asio::detached);
  slot_ = l;
  co_return std::make_pair(l->has_ipv4, l->has_ipv6);
}

// Returns once the accept loops have closed their sockets, which frees the port. Open connections
// get the same signal but are not waited for.
asio::awaitable<void> Server::stop_listener(std::shared_ptr<Listener> l) {
  l->stop.cancel();
  CORVEL_INFO(kFproxy, "fproxy: socks5 listener on port {} stopping", l->port);
  co_await l->done->wait();
}

asio::awaitable<void> Server::stop() {
  auto guard = co_await slot_mu_.lock();
  // The slot is emptied before the wait; with no listener running this does nothing.
  if (slot_) co_await stop_listener(std::exchange(slot_, nullptr));
}

asio::awaitable<std::optional<std::pair<bool, bool>>> Server::status() {
  auto guard = co_await slot_mu_.lock();
  if (!slot_) co_return std::nullopt;
  co_return std::make_pair(slot_->has_ipv4, slot_->has_ipv6);
}

}  // namespace corvel::dataplane::socks5
