/*
 * Runs client and server endpoints against each other over loopback sockets, on one io_context and
 * one thread per test. The connection tests spawn coroutines that capture the test's locals by
 * reference and report through flags, while the test body runs the context in short slices until
 * the flags are set or a time budget runs out. They end by closing endpoints, then sockets, and
 * running the context once more, so that suspended coroutines finish while those locals still
 * exist. Two further tests leave connections out and check that send_segments() and the receive
 * loop keep datagram boundaries.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include <thread>

#include "lib/async/select.hpp"
#include "lib/quic/quic.hpp"

using namespace tavo;
using namespace tavo::quic;

namespace {

// Serves both as the name in the generated certificates and as the server name clients ask for.
// With a pinned fingerprint the name takes no part in the decision; the verifier test checks that
// it is passed on.
const char* kName = "mesh.internal";

// A UDP socket that records the first byte of every packet it sends.
class RecordingSocket final : public DatagramSocket {
 public:
  // Port 0 lets the system pick a free port, so two peers in one test never collide;
  // local_endpoint() tells the other side where to connect.
  explicit RecordingSocket(asio::io_context& io) : sock_(io, Udp(asio::ip::make_address("127.0.0.1"), 0)) {}
  void send_to(std::span<const std::uint8_t> b, const Udp& to) override {
    if (!b.empty()) first_bytes.push_back(b[0]);
    std::error_code ec;
    // The error is dropped on purpose of the ec overload: a packet that could not be sent looks
    // like a lost one, which QUIC has to cope with anyway. The throwing overload would raise
    // inside the endpoint's send path.
    sock_.send_to(asio::buffer(b.data(), b.size()), to, 0, ec);
  }
  Udp local_endpoint() const override { return sock_.local_endpoint(); }
  // Reads the socket and hands QUIC packets to the endpoint, diverting
  // datagrams that start with the given magic byte, as a caller that shares
  // its socket with another protocol does.
  asio::awaitable<void> pump(std::weak_ptr<Endpoint> ep, std::uint8_t divert_magic) {
    // Larger than any UDP payload, so a datagram is never truncated.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      Udp from;
      std::error_code ec;
      auto n = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      // close() cancels the pending receive, which shows up here as an error code and ends the
      // coroutine without an exception.
      if (ec) co_return;
      // The length check comes first because an empty datagram writes nothing to buf, whose first
      // byte would still be that of the previous datagram.
      if (n > 0 && buf[0] == divert_magic) {
        ++diverted;
        continue;
      }
      // Locked anew for each packet and released at the end of the iteration, so a pump waiting
      // for data does not keep the endpoint alive.
      auto e = ep.lock();
      if (!e) co_return;
      // The span points into buf, which the next receive overwrites; it holds this packet only for
      // the duration of the call.
      e->on_packet(std::span(buf).first(n), from);
    }
  }
  void close() { sock_.close(); }
  std::vector<std::uint8_t> first_bytes;
  int diverted = 0;
  asio::ip::udp::socket sock_;
};

// One side of a connection. The same identity is used in either role, and its fingerprint is what
// the other side pins.
struct Peer {
  std::shared_ptr<RecordingSocket> sock;
  std::shared_ptr<Endpoint> ep;
  Identity id;
};

Peer make_peer(asio::io_context& io) {
  Peer p;
  p.sock = std::make_shared<RecordingSocket>(io);
  p.ep = Endpoint::create(io.get_executor(), p.sock);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_EQ(make_self_signed(kName, p.id), IdentityError::None);
  // The coroutine holds a plain pointer to the socket, so the Peer must live until the socket is
  // closed and the loop has run again. Its pending receive also keeps the io_context supplied with
  // work: a context that runs out stops, and later run_for() calls would return at once. The
  // marker 0xA5 has bit 0x40 clear, so it cannot match a QUIC packet that has the fixed bit set.
  asio::co_spawn(io, p.sock->pump(p.ep, 0xA5), asio::detached);
  return p;
}

TransportConfig mesh_transport() { return peer_transport(); }

// Without a client_pin, client_check stays unset and the server asks for no client certificate;
// with one, a client must present exactly that certificate.
ServerConfig server_config(const Peer& self, std::optional<Fingerprint> client_pin, std::string alpn = "tavo-mesh") {
  ServerConfig s;
  s.alpn = {alpn};
  s.identity = self.id;
  if (client_pin) s.client_check = PeerCheck{client_pin, nullptr};
  s.transport = mesh_transport();
  return s;
}

// Always attaches the client's certificate; a test that wants a client without one resets identity
// afterwards.
ClientConfig client_config(const Peer& self, Fingerprint server_pin, std::string alpn = "tavo-mesh") {
  ClientConfig c;
  c.server_name = kName;
  c.alpn = {alpn};
  c.peer.pinned = server_pin;
  c.identity = self.id;
  c.transport = mesh_transport();
  return c;
}

// Deterministic filler that makes lost, repeated or reordered bytes visible. With seed 1 it starts
// 1, 14, 27. Since 13 is odd, the values repeat only after 256 bytes, and different seeds keep the
// two directions apart.
std::vector<std::uint8_t> pattern(std::size_t n, int seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return v;
}

// Endpoints close first, while their sockets can still carry whatever they send on closing.
// Closing the sockets then ends the pumps, and the last run lets cancelled handlers and coroutines
// finish before the caller's locals go away.
void shutdown(asio::io_context& io, Peer& a, Peer& b) {
  a.ep->close();
  b.ep->close();
  a.sock->close();
  b.sock->close();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace

TEST(Quic, FingerprintFromDerAndIdentity) {
  Identity id;
  ASSERT_EQ(make_self_signed(kName, id), IdentityError::None);
  EXPECT_EQ(certificate_fingerprint(id.cert_der), id.fingerprint);
  auto changed = id.cert_der;
  // One flipped bit in the last byte must change the result, which shows that the hash reaches the
  // end of the DER encoding.
  changed.back() ^= 1;
  EXPECT_NE(certificate_fingerprint(changed), id.fingerprint);
  Identity other;
  ASSERT_EQ(make_self_signed(kName, other), IdentityError::None);
  EXPECT_NE(other.fingerprint, id.fingerprint);  // a fresh key and certificate each time
}

TEST(Quic, PinnedPeersExchangeStreamsAndDatagramsBothWays) {
  asio::io_context io;
  Peer srv = make_peer(io), cli = make_peer(io);
  srv.ep->set_server_config(server_config(srv, cli.id.fingerprint));
  // The 3 MiB upload exceeds the 1,250,000-byte stream window of peer_transport(), so it completes
  // only if the server's reads keep granting new credit. The 700 KiB reply fits in one window.
  const auto up = pattern(3 * 1024 * 1024, 1), down = pattern(700 * 1024, 2);
  std::vector<std::uint8_t> got_up, got_down;
  std::vector<std::string> dgrams_at_server, dgrams_at_client;
  bool client_done = false, server_done = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await srv.ep->accept();
    // A null connection leaves server_done false, so the checks after the run loop report the
    // failure.
    if (!conn) co_return;
    EXPECT_EQ(conn->alpn(), "tavo-mesh");
    EXPECT_EQ(conn->peer_chain().size(), 1u);
    if (!conn->peer_chain().empty()) EXPECT_EQ(conn->peer_chain()[0], cli.id.cert_der);
    auto st = co_await conn->accept_bidi();
    if (!st) co_return;
    std::vector<std::uint8_t> buf(32768);
    for (;;) {
      auto n = co_await st->read_some(buf);
      // Zero bytes means the client's FIN. The server starts its reply only then, so the two
      // directions of this stream are used one after the other.
      if (n == 0) break;
      got_up.insert(got_up.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_await st->write_all(down);
    co_await st->shutdown_write();
    // The server waits for the ping before it answers, so the pong cannot leave before the client
    // has finished the stream exchange.
    auto d = co_await conn->receive_datagram();
    if (d) dgrams_at_server.emplace_back(d->begin(), d->end());
    std::string reply = "pong";
    EXPECT_EQ(conn->send_datagram(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())),
              QuicError::None);
    server_done = true;
    // Keeps this reference to the connection until the client's close arrives; server_done is
    // already set, so the run loop does not wait for it.
    co_await conn->wait_closed();
  }, asio::detached);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await cli.ep->connect(srv.sock->local_endpoint(), client_config(cli, srv.id.fingerprint));
    EXPECT_EQ(r.error, QuicError::None) << r.detail;
    if (!r.connection) co_return;
    auto conn = r.connection;
    auto o = co_await conn->open_bidi();
    if (!o.stream) co_return;
    co_await o.stream->write_all(up);
    co_await o.stream->shutdown_write();
    std::vector<std::uint8_t> buf(32768);
    for (;;) {
      auto n = co_await o.stream->read_some(buf);
      if (n == 0) break;
      got_down.insert(got_down.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // QUIC needs a path that carries UDP payloads of at least 1200 bytes, so more than 1000 must
    // remain after packet and frame overhead.
    EXPECT_GT(conn->max_datagram_size(), 1000u);
    // One byte over the limit. There is no co_await between reading the limit and sending, so no
    // packet can be processed in between and change it.
    std::vector<std::uint8_t> too_big(conn->max_datagram_size() + 1);
    EXPECT_EQ(conn->send_datagram(too_big), QuicError::DatagramTooLarge);
    std::string ping = "ping";
    EXPECT_EQ(conn->send_datagram(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())),
              QuicError::None);
    auto d = co_await conn->receive_datagram();
    if (d) dgrams_at_client.emplace_back(d->begin(), d->end());
    client_done = true;
    conn->close(0, "done");
  }, asio::detached);

  // Up to 300 slices of 100 ms, a budget of 30 s. The loop leaves early once both sides are done,
  // and a stuck exchange fails the checks below instead of hanging.
  for (int i = 0; i < 300 && !(client_done && server_done); ++i) io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(client_done);
  EXPECT_TRUE(server_done);
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
  EXPECT_EQ(dgrams_at_server, std::vector<std::string>{"ping"});
  EXPECT_EQ(dgrams_at_client, std::vector<std::string>{"pong"});
  // greasing of the fixed bit is off: every packet keeps bit 0x40
  for (auto* p : {&srv, &cli}) {
    // Without this check the loop below would pass on a socket that had sent nothing.
    ASSERT_FALSE(p->sock->first_bytes.empty());
    for (auto b : p->sock->first_bytes) EXPECT_TRUE(b & 0x40) << std::hex << int(b) << " of " << std::dec << p->sock->first_bytes.size();
  }
  shutdown(io, srv, cli);
}

TEST(Quic, HandshakeRefusals) {
  // Each case breaks one thing and leaves the rest valid, so a refusal can be put down to that one
  // cause.
  struct Case {
    const char* name;
    bool wrong_server_pin;
    bool wrong_client_pin;
    bool client_without_cert;
    std::string client_alpn;
  } cases[] = {
      {"server certificate not the pinned one", true, false, false, "tavo-mesh"},
      {"client certificate not the pinned one", false, true, false, "tavo-mesh"},
      {"client presents no certificate", false, false, true, "tavo-mesh"},
      {"no common application protocol", false, false, false, "h3"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Peer srv = make_peer(io), cli = make_peer(io);
    Fingerprint client_pin = cli.id.fingerprint, server_pin = srv.id.fingerprint;
    // The client pin is altered in its last byte and the server pin in its first, so a comparison
    // that skipped either end of the 32 bytes would be caught.
    if (c.wrong_client_pin) client_pin[31] ^= 1;
    if (c.wrong_server_pin) server_pin[0] ^= 1;
    srv.ep->set_server_config(server_config(srv, client_pin));
    bool accepted = false, finished = false;
    ConnectResult r;
    // With the handshake refused, accept() stays suspended until shutdown() closes the endpoint
    // and it yields null. The flag is checked before that, while it still has its initial value.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await srv.ep->accept();
      accepted = conn != nullptr;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto cfg = client_config(cli, server_pin, c.client_alpn);
      if (c.client_without_cert) cfg.identity.reset();
      // In TLS 1.3 the client completes its handshake before the server has judged the client
      // certificate, so connect() may succeed even though the server is about to refuse.
      r = co_await cli.ep->connect(srv.sock->local_endpoint(), cfg);
      // a server that refuses after the client finished shows up on first use
      if (r.connection) {
        auto o = co_await r.connection->open_bidi();
        if (o.stream) {
          std::uint8_t b[1] = {1};
          co_await o.stream->write_all(b);
          // A refused connection may end this read by throwing or by returning; either is
          // accepted, since the verdict comes from the connection's error below.
          try {
            std::uint8_t in[4];
            co_await o.stream->read_some(in);
          } catch (const std::exception&) {
          }
        }
        // Waiting for the end means error() is settled before finished lets the test body look at
        // it.
        co_await r.connection->wait_closed();
      }
      finished = true;
    }, asio::detached);
    for (int i = 0; i < 400 && !finished; ++i) io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(finished) << c.name;
    EXPECT_FALSE(accepted) << c.name;
    // A refusal can surface in two places: as an error recorded on a connection that connect() had
    // already returned, or as a failed connect(), which must then report Handshake.
    if (r.connection) {
      EXPECT_NE(r.connection->error(), QuicError::None) << c.name;
    } else {
      EXPECT_EQ(r.error, QuicError::Handshake) << c.name << ": " << r.detail;
    }
    shutdown(io, srv, cli);
  }
}

TEST(Quic, CertificateVerifierHookDecides) {
  for (bool verdict : {true, false}) {
    asio::io_context io;
    Peer srv = make_peer(io), cli = make_peer(io);
    srv.ep->set_server_config(server_config(srv, std::nullopt, "h3"));
    ConnectResult r;
    std::string seen_name;
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ClientConfig cfg;
      cfg.server_name = kName;
      cfg.alpn = {"h3"};
      // Captures by reference, so verdict, seen_name and srv must outlive the connection attempt;
      // all three live for the whole iteration.
      cfg.peer.verifier = [&](const std::vector<Bytes>& chain, const std::string& name) {
        // Recorded before the verdict, so the rejecting round also proves that the hook was called
        // with the configured name.
        seen_name = name;
        // Even the accepting round insists that the chain is exactly the server's single
        // certificate, which checks what the hook is given as well as what it decides.
        return verdict && chain.size() == 1 && chain[0] == srv.id.cert_der;
      };
      r = co_await cli.ep->connect(srv.sock->local_endpoint(), cfg);
      finished = true;
    }, asio::detached);
    for (int i = 0; i < 400 && !finished; ++i) io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen_name, kName);
    EXPECT_EQ(r.error, verdict ? QuicError::None : QuicError::Handshake);
    // Only the accepting round has a connection to close.
    if (r.connection) r.connection->close();
    shutdown(io, srv, cli);
  }
}

TEST(Quic, IdleConnectionClosesUnlessKeptAlive) {
  for (bool keepalive : {false, true}) {
    asio::io_context io;
    Peer srv = make_peer(io), cli = make_peer(io);
    auto scfg = server_config(srv, cli.id.fingerprint);
    scfg.transport.idle_timeout = std::chrono::milliseconds(600);
    // peer_transport() turns keep-alive on; it is switched off here so that the client's setting
    // alone decides whether the connection survives.
    scfg.transport.keepalive = std::chrono::milliseconds(0);
    srv.ep->set_server_config(scfg);
    std::shared_ptr<Connection> conn;
    // Nothing calls accept() in this test; the server endpoint completes the handshake and holds
    // the connection without it.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto cfg = client_config(cli, srv.id.fingerprint);
      cfg.transport.idle_timeout = std::chrono::milliseconds(600);
      // 150 ms fits four times into the 600 ms idle timeout, so a single late keep-alive does not
      // end the connection.
      cfg.transport.keepalive = keepalive ? std::chrono::milliseconds(150) : std::chrono::milliseconds(0);
      auto r = co_await cli.ep->connect(srv.sock->local_endpoint(), cfg);
      conn = r.connection;
    }, asio::detached);
    // A fixed run rather than a wait for a flag, because the kept-alive round must show that
    // nothing happens. 2500 ms covers four idle timeouts with time left for the handshake.
    io.run_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->closed(), !keepalive);
    if (!keepalive) {
      EXPECT_EQ(conn->error(), QuicError::IdleTimeout);
    }
    shutdown(io, srv, cli);
  }
}

TEST(Quic, SharedSocketDivertsForeignDatagrams) {
  asio::io_context io;
  Peer srv = make_peer(io), cli = make_peer(io);
  srv.ep->set_server_config(server_config(srv, cli.id.fingerprint));
  // a foreign datagram arriving on the shared socket never reaches QUIC
  std::uint8_t punch[49] = {0xA5};
  // Sent through the socket directly, bypassing the endpoint, and before the context has run. It
  // therefore waits in the server's receive queue ahead of the first QUIC packet.
  cli.sock->send_to(punch, srv.sock->local_endpoint());
  bool ok = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await cli.ep->connect(srv.sock->local_endpoint(), client_config(cli, srv.id.fingerprint));
    ok = r.error == QuicError::None;
    if (r.connection) r.connection->close();
  }, asio::detached);
  for (int i = 0; i < 400 && !ok; ++i) io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ok);
  // Exactly one: the foreign datagram was diverted, and no QUIC packet was mistaken for one.
  EXPECT_EQ(srv.sock->diverted, 1);
  shutdown(io, srv, cli);
}

TEST(Quic, StreamCreditComesBackAsStreamsEnd) {
  asio::io_context io;
  Peer srv = make_peer(io), cli = make_peer(io);
  auto scfg = server_config(srv, cli.id.fingerprint);
  // Set on the server only, because a side's limit governs how many streams its peer may open.
  scfg.transport.max_streams_bidi = 4;
  srv.ep->set_server_config(scfg);
  int served = 0, done = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await srv.ep->accept();
    if (!conn) co_return;
    for (;;) {
      // Null once the client has closed the connection, which ends the serving loop.
      auto st = co_await conn->accept_bidi();
      if (!st) co_return;
      std::uint8_t b[16];
      auto n = co_await st->read_some(b);
      // Echoes just the n bytes that were read, so the client can match the reply to its stream.
      co_await st->write_all(std::span(b, n));
      co_await st->shutdown_write();
      ++served;
      std::uint8_t rest[1];
      co_await st->read_some(rest);  // until the client's FIN
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await cli.ep->connect(srv.sock->local_endpoint(), client_config(cli, srv.id.fingerprint));
    if (!r.connection) co_return;
    for (int i = 0; i < 20; ++i) {  // five times the peer's stream limit, one after another
      // Waits when no credit is left. If finished streams gave none back, the fifth call would
      // stay suspended and done would stop at 4.
      auto o = co_await r.connection->open_bidi();
      if (!o.stream) break;
      std::uint8_t b[1] = {static_cast<std::uint8_t>(i)};
      co_await o.stream->write_all(b);
      co_await o.stream->shutdown_write();
      std::uint8_t in[4];
      auto n = co_await o.stream->read_some(in);
      // The echoed byte must equal this stream's index, so a reply delivered on the wrong stream
      // is not counted.
      if (n == 1 && in[0] == i) ++done;
    }
    r.connection->close();
  }, asio::detached);
  for (int i = 0; i < 400 && done < 20; ++i) io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done, 20);
  EXPECT_EQ(served, 20);
  shutdown(io, srv, cli);
}

TEST(Quic, ConnectRacedAgainstDeadlineLeavesNothingBehind) {
  using namespace tavo::async::awaitable_operators;
  asio::io_context io;
  Peer cli = make_peer(io);
  // a socket that never answers
  asio::ip::udp::socket silent(io, Udp(asio::ip::make_address("127.0.0.1"), 0));
  bool timed_out = false;
  // The silent socket is bound but never read, so the system accepts the packets without an
  // unreachable error and only the timer can end the wait. The pin is just a filler, since no
  // certificate ever arrives.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, std::chrono::milliseconds(300));
    auto r = co_await (cli.ep->connect(silent.local_endpoint(), client_config(cli, cli.id.fingerprint)) ||
                       t.async_wait(asio::use_awaitable));
    // The index names the operand that finished first: 0 for connect(), 1 for the timer.
    timed_out = r.index() == 1;
  }, asio::detached);
  // Ten times the deadline, so timers or handlers left over from the abandoned attempt would get
  // their chance to fire while the endpoint still exists.
  io.run_for(std::chrono::seconds(3));
  EXPECT_TRUE(timed_out);
  cli.ep->close();
  cli.sock->close();
  io.run_for(std::chrono::milliseconds(50));
}

namespace {

// Runs of datagrams handed to send_segments(): (segment size, total bytes).
struct SegmentCase {
  std::size_t segment;
  std::size_t total;
};
// The fourth case makes 101 datagrams, the last of a single byte, and its 100,001 bytes exceed
// what one UDP payload can hold. The fifth totals 63,888 bytes, which still fits below that limit.
const SegmentCase kSegmentCases[] = {
    {1200, 1200},             // one datagram
    {1200, 3 * 1200},         // equal sizes
    {1200, 2 * 1200 + 17},    // a shorter last one
    {1000, 100 * 1000 + 1},   // more than one system call's worth
    {1452, 44 * 1452},        // a full offloaded run
};

// The sizes send_segments() must produce.
std::vector<std::size_t> expected_sizes(const SegmentCase& c) {
  std::vector<std::size_t> v;
  // For {1200, 2417} the offsets are 0, 1200 and 2400, giving 1200, 1200 and 17. A total that
  // divides evenly yields no empty datagram at the end.
  for (std::size_t off = 0; off < c.total; off += c.segment) v.push_back(std::min(c.segment, c.total - off));
  return v;
}

// Leaves send_segments() as inherited, so calling it exercises the base class's splitting. The
// bytes are copied because the span belongs to the caller.
class SizeRecorder final : public DatagramSocket {
 public:
  void send_to(std::span<const std::uint8_t> b, const Udp&) override { sent.emplace_back(b.begin(), b.end()); }
  Udp local_endpoint() const override { return {}; }
  std::vector<std::vector<std::uint8_t>> sent;
};

// Every datagram queued on a plain socket, waiting up to a second for the first.
std::vector<std::vector<std::uint8_t>> drain(asio::ip::udp::socket& s, std::size_t want) {
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint8_t> buf(65536);
  // A single deadline covers the whole run rather than each datagram, so a loss costs at most
  // these two seconds and shows up as a short result.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // With blocking receives a lost datagram would hang the loop before it could look at the clock
  // again.
  s.non_blocking(true);
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    Udp from;
    const auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (ec) break;
    got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return got;
}

}  // namespace

TEST(Quic, SegmentedSendsKeepDatagramBoundaries) {
  for (const auto& c : kSegmentCases) {
    SCOPED_TRACE(std::to_string(c.segment) + " x " + std::to_string(c.total));
    const auto bytes = pattern(c.total, 7);
    const auto sizes = expected_sizes(c);
    // The plain socket's default: one send_to() per datagram.
    SizeRecorder rec;
    rec.send_segments(bytes, c.segment, Udp{});
    // The counts are asserted here and for the real socket below, because the comparison loop
    // indexes both results by the expected sizes.
    ASSERT_EQ(rec.sent.size(), sizes.size());
    // A UDP socket: one call per run, split again by the kernel.
    asio::io_context io;
    asio::ip::udp::socket rx(io, Udp(asio::ip::make_address("127.0.0.1"), 0));
    // The whole run is sent before anything is read, so the receive buffer must hold it all; the
    // request has to come before the send.
    rx.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    UdpDatagramSocket tx(asio::ip::udp::socket(io, Udp(asio::ip::make_address("127.0.0.1"), 0)));
    // Nothing runs the io_context in this test, so the datagrams have to leave within the call
    // itself.
    tx.send_segments(bytes, c.segment, rx.local_endpoint());
    const auto got = drain(rx, sizes.size());
    ASSERT_EQ(got.size(), sizes.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_EQ(got[i].size(), sizes[i]) << i;
      ASSERT_EQ(rec.sent[i].size(), sizes[i]) << i;
      const std::vector<std::uint8_t> want(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(off + sizes[i]));
      EXPECT_EQ(got[i], want) << i;
      EXPECT_EQ(rec.sent[i], want) << i;
      off += sizes[i];
    }
  }
}

TEST(Quic, CoalescedReceiptReachesTheEndpointDatagramByDatagram) {
  for (const auto& c : kSegmentCases) {
    SCOPED_TRACE(std::to_string(c.segment) + " x " + std::to_string(c.total));
    asio::io_context io;
    auto rx = std::make_shared<UdpDatagramSocket>(asio::ip::udp::socket(io, Udp(asio::ip::make_address("127.0.0.1"), 0)));
    rx->socket().set_option(asio::socket_base::receive_buffer_size(4 << 20));
    std::vector<std::size_t> seen;
    // The observer sees each size before the endpoint gets the datagram, so the count works
    // although the endpoint discards the contents. It must be set before start_receiving().
    rx->set_receive_observer([&](std::size_t n) { seen.push_back(n); });
    auto ep = Endpoint::create(io.get_executor(), rx);  // not QUIC: the endpoint drops them
    rx->start_receiving(ep);
    UdpDatagramSocket tx(asio::ip::udp::socket(io, Udp(asio::ip::make_address("127.0.0.1"), 0)));
    tx.send_segments(pattern(c.total, 3), c.segment, rx->local_endpoint());
    const auto sizes = expected_sizes(c);
    for (int i = 0; i < 2000 && seen.size() < sizes.size(); ++i) io.run_for(std::chrono::milliseconds(10));
    // Compares order as well as sizes: a coalesced buffer handed on whole, or a short last
    // datagram out of place, would fail.
    EXPECT_EQ(seen, sizes);
    ep->close();
    rx->close();
    // Lets the receive loop end before seen, which the observer holds by reference, is destroyed.
    io.run_for(std::chrono::milliseconds(10));
  }
}

TEST(Quic, UdpSocketsCarryStreamsBothWaysAtOnce) {
  asio::io_context io;
  struct Side {
    std::shared_ptr<UdpDatagramSocket> sock;
    std::shared_ptr<Endpoint> ep;
    Identity id;
  };
  auto make = [&] {
    Side s;
    s.sock = std::make_shared<UdpDatagramSocket>(asio::ip::udp::socket(io, Udp(asio::ip::make_address("127.0.0.1"), 0)));
    s.ep = Endpoint::create(io.get_executor(), s.sock);
    EXPECT_EQ(make_self_signed(kName, s.id), IdentityError::None);
    s.sock->start_receiving(s.ep);
    return s;
  };
  Side srv = make(), cli = make();
  // client_check stays unset, so the client below can connect without an identity; only the server
  // is authenticated, by its pin.
  ServerConfig sc;
  sc.alpn = {"tavo-mesh"};
  sc.identity = srv.id;
  sc.transport = peer_transport();
  srv.ep->set_server_config(sc);
  // Both directions carry several times the 1,250,000-byte stream window, so neither side can
  // finish writing unless the other is reading at the same time.
  const auto up = pattern(6 * 1024 * 1024, 4), down = pattern(5 * 1024 * 1024, 5);
  std::vector<std::uint8_t> got_up, got_down;
  int finished = 0;
  auto pump = [](io::ByteStream& s, const std::vector<std::uint8_t>& out,
                 std::vector<std::uint8_t>& in) -> asio::awaitable<void> {
    using namespace tavo::async::awaitable_operators;
    // A coroutine made from a capturing lambda refers back to the lambda object, so send and
    // receive are named locals that outlive the co_await below. Calling temporaries here would
    // leave dangling captures.
    auto send = [&]() -> asio::awaitable<void> {
      // Writes 100,000 bytes at a time. For the 6 MiB upload that makes 62 full pieces and a last
      // one of 91,456 bytes.
      for (std::size_t off = 0; off < out.size(); off += 100000)
        co_await s.write_all(std::span(out).subspan(off, std::min<std::size_t>(100000, out.size() - off)));
      co_await s.shutdown_write();
    };
    auto receive = [&]() -> asio::awaitable<void> {
      // Deliberately unrelated to the write size in effect: a stream carries bytes, not messages,
      // so reads need not line up with writes.
      std::vector<std::uint8_t> buf(20000);
      for (;;) {
        const auto n = co_await s.read_some(buf);
        if (n == 0) break;
        in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
    };
    // Both halves must run together. If each side wrote everything before reading, both would run
    // out of flow-control credit and wait for each other forever.
    co_await (send() && receive());
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await srv.ep->accept();
    if (!conn) co_return;
    auto st = co_await conn->accept_bidi();
    if (!st) co_return;
    co_await pump(*st, down, got_up);
    ++finished;
    co_await conn->wait_closed();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ClientConfig cc;
    cc.server_name = kName;
    cc.alpn = {"tavo-mesh"};
    cc.peer.pinned = srv.id.fingerprint;
    cc.transport = peer_transport();
    auto r = co_await cli.ep->connect(srv.sock->local_endpoint(), cc);
    EXPECT_EQ(r.error, QuicError::None) << r.detail;
    if (!r.connection) co_return;
    auto o = co_await r.connection->open_bidi();
    if (!o.stream) co_return;
    co_await pump(*o.stream, up, got_down);
    ++finished;
    // Written is not yet delivered: the connection stays until the end of the test.
    co_await r.connection->wait_closed();
  }, asio::detached);
  for (int i = 0; i < 600 && finished < 2; ++i) io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(finished, 2);
  // Compared inside EXPECT_TRUE so that a mismatch prints the two lengths, not megabytes of bytes.
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();
  for (auto* s : {&srv, &cli}) {
    s->ep->close();
    s->sock->close();
  }
  io.run_for(std::chrono::milliseconds(100));
}
