/*
 * Runs an HTTP/2 server over TLS that serves each request in one coroutine, next to a small
 * loopback responder for reachability probes. A request meets the scripted faults first, then the
 * token and method checks, and is then dispatched by path to a DNS answer, a TCP relay or a UDP
 * relay. Destinations come from the `server` header by way of the zone and the route map, except
 * on the mesh path, whose endpoint is fixed in the config. The scripting switches and counters
 * live on the public object, which the shared Impl reaches through its `owner` pointer.
 */
#include "lib/async/select.hpp"
#include "testing/h2_node/node.hpp"


#include <algorithm>
#include <cctype>

#include "lib/dns/message.hpp"
#include "lib/h2/server.hpp"
#include "lib/h2/tls.hpp"
#include "testing/dns/zone_answer.hpp"

namespace tavo::testing {

namespace {
using namespace tavo::async::awaitable_operators;
// Awaited operations return their error code in a tuple instead of throwing, so a failed read or
// connect is ordinary control flow in the relays.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Names are compared exactly, so callers pass them in lower case, as HTTP/2 carries them. A
// missing header looks the same as an empty one: without a `server` header, `resolve` finds no
// colon and the relay answers 502.
std::string header(const h2::ServerRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

std::vector<std::string> certificate_names(const H2NodeConfig& c) {
  std::vector<std::string> names{c.listen.to_string()};
  names.insert(names.end(), c.tls_names.begin(), c.tls_names.end());
  return names;
}

}  // namespace

// Splits at the last colon, so the colons inside an IPv6 address stay with the host: "[::1]:53"
// gives "::1" and 53. Nothing after the colon gives port 0.
std::optional<std::pair<std::string, std::uint16_t>> split_target(const std::string& t) {
  auto colon = t.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = t.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : t.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    // Checked after each digit, so the int cannot overflow however long the text is: the largest
    // value reached is 65535 * 10 + 9.
    if (port > 65535) return std::nullopt;
  }
  return std::make_pair(host, static_cast<std::uint16_t>(port));
}

struct H2Node::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, H2NodeConfig c, H2Node* o)
      : ex(ex), config(std::move(c)), owner(o), pki(h2::make_test_pki(certificate_names(config))),
        tls(h2::make_server_context(pki.leaf_pem, pki.leaf_key_pem, {"h2"})), probe_acceptor(ex) {
    probe_acceptor.open(asio::ip::tcp::v4());
    probe_acceptor.set_option(asio::socket_base::reuse_address(true));
    probe_acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    probe_acceptor.listen();
    // These two entries chain: the zone turns the probe host into the probe address, and the route
    // map turns that address with port 80 into the responder's real port. They must follow the
    // bind, which picks that port, and they replace configured entries under the same keys.
    config.zone[config.probe_host] = config.probe_address;
    config.routes[config.probe_address + ":80"] = probe_acceptor.local_endpoint();
  }

  asio::any_io_executor ex;
  H2NodeConfig config;
  // Not owned. Requests read the switches and bump the counters through it, so the H2Node has to
  // outlive the requests being handled.
  H2Node* owner;
  // Members initialise in declaration order, and this one depends on it: the certificate names are
  // read from `config`, and `tls` is built from this PKI.
  h2::TestPki pki;
  asio::ssl::context tls;
  asio::ip::tcp::acceptor probe_acceptor;
  std::unique_ptr<h2::Server> server;
  std::atomic<bool> stopped{false};

  // A name goes through the zone first, and one the zone lacks fails to parse as an address and
  // gives none. The route map is asked before the loopback rule, so a loopback destination can be
  // rerouted as well.
  std::optional<asio::ip::tcp::endpoint> resolve(const std::string& target) {
    auto hp = split_target(target);
    if (!hp) return std::nullopt;
    std::string ip = hp->first;
    if (auto z = config.zone.find(ip); z != config.zone.end()) ip = z->second;
    std::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) return std::nullopt;
    // Built from the parsed address, so "[0:0:0:0:0:0:0:1]:80" finds a route stored as "[::1]:80".
    // Route keys must therefore use the short form, with brackets around IPv6.
    const std::string key = (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
                            std::to_string(hp->second);
    if (auto r = config.routes.find(key); r != config.routes.end()) return r->second;
    if (!addr.is_loopback()) return std::nullopt;  // never anything outside this machine
    return asio::ip::tcp::endpoint(addr, hp->second);
  }

  // Runs until an accept fails, which closing the acceptor in `stop` brings about. Each connection
  // gets its own coroutine, so one that is kept alive does not hold up the next.
  asio::awaitable<void> probe_responder() {
    for (;;) {
      auto [ec, sock] = co_await probe_acceptor.async_accept(kNothrow);
      if (ec) co_return;
      asio::co_spawn(ex, answer_probe(std::move(sock)), asio::detached);
    }
  }

  // One answer per request head; a request that asks to keep the connection alive (the core's
  // warm-up) gets its answer and the connection waits for the next one, any other ends it.
  asio::awaitable<void> answer_probe(asio::ip::tcp::socket sock) {
    // Bytes beyond the current head stay here for the next round, so requests sent back to back
    // are answered in order.
    std::string got;
    char buf[512];
    for (;;) {
      // The end of the next request head (CR LF or bare LF lines).
      const std::size_t crlf = got.find("\r\n\r\n"), lf = got.find("\n\n");
      // npos is the largest size_t, so the minimum picks whichever ending was found, or the
      // earlier of two. "GET / HTTP/1.1\n\n" has its blank line at 14, so the head ends at 16.
      std::size_t end = std::min(crlf == std::string::npos ? crlf : crlf + 4, lf == std::string::npos ? lf : lf + 2);
      if (end == std::string::npos && got.size() >= 4096) end = got.size();  // answered as it is
      if (end == std::string::npos) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kNothrow);
        if (!ec && n > 0) {
          got.append(buf, n);
          continue;
        }
        if (got.empty()) break;
        end = got.size();  // the peer ended its request without a blank line
      }
      std::string head = got.substr(0, end);
      got.erase(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The short reply rules out keeping the connection, since the peer has to see it end in the
      // middle of the status line.
      const bool keep = head.find("connection: keep-alive") != std::string::npos && !owner->probe_reply_short;
      std::string reply = owner->probe_reply_short ? "HTTP/1.1 20"
                          : owner->probe_reply_200     ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                                       : "HTTP/1.1 204 No Content\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(reply), kNothrow);
      if (wec || !keep) break;
    }
    std::error_code ec;
    sock.shutdown(asio::socket_base::shutdown_send, ec);
  }

  // The order of the checks decides what a test sees: a request is counted before anything can
  // refuse it, scripted faults also hit requests with a wrong token, and a GET without the token
  // gets 401, not 405.
  asio::awaitable<void> handle(std::shared_ptr<h2::ServerStream> s) {
    const auto& req = s->request();
    owner->requests++;
    if (owner->drop) throw std::runtime_error("dropped");
    if (owner->stall) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(kNothrow);
      co_return;
    }
    // Loaded once, so the status tested is the one sent even if a test changes it meanwhile. Zero
    // means that nothing is forced.
    if (int st = owner->force_status.load()) {
      s->respond(st, {});
      s->finish();
      co_return;
    }
    if (header(req, "authorization") != config.token) {
      owner->unauthorized++;
      s->respond(401, {});
      s->finish();
      co_return;
    }
    if (req.method != "POST") {
      s->respond(405, {});
      s->finish();
      co_return;
    }
    if (owner->goaway) s->goaway();
    if (config.on_request) {
      // Mesh and unknown paths give null and are not reported.
      const char* kind = req.path == config.tcp_path   ? "tcp"
                         : req.path == config.udp_path ? "udp"
                         : req.path == config.dns_path ? "dns"
                         : req.path == config.probe_path ? "probe"
                                                         : nullptr;
      if (kind) config.on_request(kind, header(req, "server"));
    }
    if (req.path == config.dns_path) co_return co_await serve_dns(s);
    if (req.path == config.tcp_path || req.path == config.probe_path) co_return co_await serve_tcp(s);
    if (req.path == config.udp_path) co_return co_await serve_udp(s);
    // The mesh endpoint skips `resolve`, so the loopback rule does not apply to it. Without one
    // configured, the request falls through to the 404.
    if (req.path == config.mesh_path && config.mesh_server) co_return co_await relay_tcp(s, *config.mesh_server);
    s->respond(404, {});
    s->finish();
  }

  // The body is collected to its end before parsing, since a query may arrive in several chunks.
  // If the answer cannot be encoded, the client gets a 200 with an empty body.
  asio::awaitable<void> serve_dns(std::shared_ptr<h2::ServerStream> s) {
    owner->dns_queries++;
    std::vector<std::uint8_t> body;
    while (auto chunk = co_await s->read()) body.insert(body.end(), chunk->begin(), chunk->end());
    auto q = dns::parse(body);
    if (!q || q->questions.empty()) {
      s->respond(400, {});
      s->finish();
      co_return;
    }
    auto enc = dns::encode(answer_from_zone(*q, config.zone));
    s->respond(200, {});
    if (enc) s->write(std::move(*enc));
    s->finish();
  }

  asio::awaitable<void> serve_tcp(std::shared_ptr<h2::ServerStream> s) {
    auto dest = resolve(header(s->request(), "server"));
    if (!dest) {
      s->respond(502, {});
      s->finish();
      co_return;
    }
    co_await relay_tcp(s, *dest);
  }

  // The 200 waits for the connect, so a failure can still be reported as 502.
  asio::awaitable<void> relay_tcp(std::shared_ptr<h2::ServerStream> s, asio::ip::tcp::endpoint dest) {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect(dest, kNothrow);
    std::error_code nd;
    if (!ec) sock.set_option(asio::ip::tcp::no_delay(true), nd);
    if (ec) {
      s->respond(502, {});
      s->finish();
      co_return;
    }
    s->respond(200, {});
    auto up = [&]() -> asio::awaitable<void> {
      while (auto chunk = co_await s->read()) {
        auto [wec, n] = co_await asio::async_write(sock, asio::buffer(*chunk), kNothrow);
        if (wec) co_return;
      }
      std::error_code se;
      // The end of the request body becomes a half-close: the destination sees the end of its
      // input and can still reply.
      sock.shutdown(asio::socket_base::shutdown_send, se);
    };
    auto down = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kNothrow);
        if (rec || n == 0) break;
        s->write(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
        // Read on only while the client takes what was sent (its window).
        co_await s->drain(256u << 10);
      }
      s->finish();
    };
    // Waits for both directions, so a client that finishes its upload first still gets the whole
    // reply. Both lambdas refer to locals of this frame and must end before it does.
    co_await (up() && down());
  }

  asio::awaitable<void> serve_udp(std::shared_ptr<h2::ServerStream> s) {
    auto dest = resolve(header(s->request(), "server"));
    if (!dest) {
      s->respond(502, {});
      s->finish();
      co_return;
    }
    asio::ip::udp::socket sock(co_await asio::this_coro::executor);
    asio::ip::udp::endpoint target(dest->address(), dest->port());
    std::error_code ec;
    sock.open(target.protocol(), ec);
    // Connecting fixes the peer, so sends need no address and datagrams from other senders are not
    // received.
    if (!ec) sock.connect(target, ec);
    if (ec) {
      s->respond(502, {});
      s->finish();
      co_return;
    }
    s->respond(200, {});
    auto up = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf;
      while (auto chunk = co_await s->read()) {
        buf.insert(buf.end(), chunk->begin(), chunk->end());
        // Frames need not line up with chunks, so whatever is incomplete stays in `buf`. The bytes
        // 00 03 61 62 63 send three bytes and erase five.
        while (buf.size() >= 2) {
          const std::size_t len = (buf[0] << 8) | buf[1];
          if (len > 1500) co_return;
          if (buf.size() < 2 + len) break;
          co_await sock.async_send(asio::buffer(buf.data() + 2, len), kNothrow);
          buf.erase(buf.begin(), buf.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        }
      }
    };
    auto down = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(1500);
      for (;;) {
        auto [rec, n] = co_await sock.async_receive(asio::buffer(buf), kNothrow);
        if (rec) break;
        // The length goes high byte first: 300 bytes are announced as 01 2C.
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        frame.insert(frame.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        s->write(std::move(frame));
      }
    };
    // Ends when either direction does and cancels the other. UDP has no end of stream, so `down`
    // alone would go on waiting after the client has finished.
    co_await (up() || down());
    s->finish();
  }
};

H2Node::H2Node(asio::any_io_executor ex, H2NodeConfig config)
    : impl_(std::make_shared<Impl>(ex, std::move(config), this)) {
  // A strong pointer here would form a cycle, since Impl owns the server that keeps this handler.
  // The lock taken for each request keeps Impl alive until that request ends.
  std::weak_ptr<Impl> weak = impl_;
  impl_->server = h2::Server::streaming(
      ex,
      [weak](std::shared_ptr<h2::ServerStream> s) -> asio::awaitable<void> {
        if (auto impl = weak.lock()) co_await impl->handle(std::move(s));
      },
      &impl_->tls, impl_->config.listen,
      // Windows of 2 MiB, as a node's: the protocol's 65,535 bytes would hold every
      // upload to one window per round trip.
      h2::ServerSettings{2097152, 2097152});
  asio::co_spawn(ex, impl_->probe_responder(), asio::detached);
}

H2Node::~H2Node() { stop(); }

// The exchange lets only the first call act, so an explicit stop followed by the destructor is
// fine.
void H2Node::stop() {
  if (impl_->stopped.exchange(true)) return;
  if (impl_->server) impl_->server->stop();
  std::error_code ec;
  impl_->probe_acceptor.close(ec);
}

std::uint16_t H2Node::port() const { return impl_->server->port(); }
const std::string& H2Node::root_pem() const { return impl_->pki.root_pem; }
const std::vector<std::uint8_t>& H2Node::root_der() const { return impl_->pki.root_der; }
const std::vector<std::uint8_t>& H2Node::leaf_der() const { return impl_->pki.leaf_der; }
std::size_t H2Node::connections() const { return impl_->server->accepted(); }

}  // namespace tavo::testing
