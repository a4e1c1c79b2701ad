/*
 * Tests the REALITY client and its TLS layer against the test servers over real loopback sockets.
 * In the end-to-end tests connect() returns a stream or an error, echo_through() sends data
 * through the stream, and the node's counters show which path the node took. The Tls13Interop
 * tests drive TlsClient by hand, moving its bytes to and from a blocking socket. The last test
 * runs yamux over a REALITY stream, with a VLESS request at the start of each yamux stream.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>

#include "lib/reality/crypto.hpp"
#include "lib/reality/stream.hpp"
#include "testing/reality_node/node.hpp"

using namespace tavo;
using namespace tavo::reality;
using tavo::testing::RealityNode;
using tavo::testing::RealityNodeConfig;

namespace {

const ShortId kShortId{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Each node gets a fresh random private key, so a client must take the public key from the running
// node, as client_config() does.
RealityNodeConfig node_config(std::uint16_t fallback) {
  RealityNodeConfig c;
  crypto::random_bytes(c.private_key);
  c.short_ids.insert(kShortId);
  c.max_time_diff_s = 60;
  c.fallback_port = fallback;
  return c;
}

RealityConfig client_config(const RealityNode& node) {
  RealityConfig c;
  c.server_name = "www.example.com";
  c.public_key = node.public_key();
  c.short_id = kShortId;
  return c;
}

// Runs the context until the connection attempt finishes or 15 seconds pass; after a timeout the
// result is still the default one.
ConnectResult connect(asio::io_context& io, std::uint16_t port, RealityConfig cfg, VlessTarget target) {
  ConnectResult out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    out = co_await reality_connect(std::make_unique<io::TcpStream>(std::move(s)), std::move(cfg), UserId{},
                                   VlessCommand::Tcp, std::move(target));
    io.stop();  // other work on the context (listeners) must not keep us here
  }, asio::detached);
  io.run_for(std::chrono::seconds(15));
  // A stopped context returns from run_for at once, so it must be restarted before the caller can
  // use it again.
  io.restart();
  return out;
}

// Writes the data, half-closes and reads until end of stream.
std::vector<std::uint8_t> echo_through(asio::io_context& io, io::ByteStream& s, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> got;
  bool done = false;
  // Writing and reading run side by side because the echo comes back while data is still being
  // sent. Writing everything first could fill the buffers on the way and stall both ends.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await s.write_all(data);
    // The half-close travels through the node to the echo server, which then ends its own side;
    // that is what lets the reader below see the end of the stream.
    co_await s.shutdown_write();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(7000);
    for (;;) {
      std::size_t n = co_await s.read_some(buf);
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    done = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  io.restart();
  // False when the 20 seconds ran out before the end of the stream.
  EXPECT_TRUE(done);
  return got;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // 131 is odd, so the bytes run through all 256 values before they repeat (7, 138, 13, ...). Lost
  // or swapped data shows up unless it is shifted by a multiple of 256.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

}  // namespace

TEST(RealityEndToEnd, HandshakeAndVlessStreamCarryDataBothWays) {
  tavo::testing::TcpEchoServer echo;
  tavo::testing::TlsEchoServer site;
  auto cfg = node_config(site.port());
  cfg.domain_targets["echo.internal"] = echo.port();
  // Declared after the echo servers, so it is destroyed first, while its targets still exist.
  RealityNode node(cfg);
  asio::io_context io;
  for (auto shape : {HelloShape::Chrome, HelloShape::Firefox}) {
    // Covers both ways to a target: a name from the node's map, where port 443 is ignored, and a
    // loopback address used as given.
    for (auto target : {VlessTarget::domain("echo.internal", 443), VlessTarget::from_host("127.0.0.1", echo.port())}) {
      auto cc = client_config(node);
      cc.shape = shape;
      auto r = connect(io, node.port(), cc, target);
      ASSERT_TRUE(r.stream) << r.detail;
      // 204800 bytes need at least 13 TLS records, as one holds at most 16384.
      auto data = pattern(200 * 1024);  // many records each way
      EXPECT_EQ(echo_through(io, *r.stream, data), data);
    }
  }
  // Two hello shapes times two targets make four connections.
  EXPECT_EQ(node.authenticated(), 4);
  EXPECT_EQ(node.served(), 4);
  EXPECT_EQ(node.fallbacks(), 0);
}

TEST(RealityEndToEnd, UnprovenServersFailAsNotVerified) {
  tavo::testing::TcpEchoServer echo;
  tavo::testing::TlsEchoServer site;
  struct Case {
    const char* name;
    std::function<void(RealityNodeConfig&, RealityConfig&)> mutate;
    bool reaches_node_tls;  // authenticated by the node (only the proof is missing)
  } cases[] = {
      {"wrong public key", [](RealityNodeConfig&, RealityConfig& c) { c.public_key[0] ^= 0x55; }, false},
      {"wrong short id", [](RealityNodeConfig&, RealityConfig& c) { c.short_id[7] ^= 1; }, false},
      {"stale time", [](RealityNodeConfig&, RealityConfig& c) {
         auto now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
         // An hour back is far outside the 60 seconds that node_config() allows.
         c.unix_time = [now] { return static_cast<std::uint32_t>(now - 3600); };
       }, false},
      {"server cannot prove the key", [](RealityNodeConfig& n, RealityConfig&) { n.prove_key = false; }, true},
  };
  for (const auto& c : cases) {
    auto ncfg = node_config(site.port());
    ncfg.domain_targets["echo.internal"] = echo.port();
    RealityConfig probe;
    // The change is applied twice because the client's settings need the public key of a running
    // node. This call prepares the node and its client half is thrown away; the later call changes
    // the real client, and what it does to ncfg no longer reaches the node, which has its own
    // copy.
    c.mutate(ncfg, probe);
    RealityNode node(ncfg);
    auto cc = client_config(node);
    c.mutate(ncfg, cc);
    asio::io_context io;
    auto r = connect(io, node.port(), cc, VlessTarget::domain("echo.internal", 443));
    EXPECT_FALSE(r.stream) << c.name;
    EXPECT_EQ(r.error, RealityError::NotVerified) << c.name << ": " << r.detail;
    // The text is the same in all cases: a refused client ends up at the imitated site, whose
    // ordinary certificate proves the key no better than a node with the wrong one.
    EXPECT_EQ(r.detail, "server certificate did not prove the reality key");
    EXPECT_EQ(node.authenticated(), c.reaches_node_tls ? 1 : 0) << c.name;
    EXPECT_EQ(node.fallbacks(), c.reaches_node_tls ? 0 : 1) << c.name;
    // Stays zero even when the node authenticates the client, because the client gives up on the
    // certificate before its VLESS request is served.
    EXPECT_EQ(node.served(), 0) << c.name;
  }
}

TEST(RealityEndToEnd, IpServerNameFailsBeforeConnecting) {
  tavo::testing::TlsEchoServer site;
  RealityNode node(node_config(site.port()));
  auto cc = client_config(node);
  cc.server_name = "127.0.0.1";
  asio::io_context io;
  auto r = connect(io, node.port(), cc, VlessTarget::domain("echo.internal", 443));
  EXPECT_EQ(r.error, RealityError::InvalidServerName);
  // The node counts a client only after it has looked at a hello. Both counters at zero show that
  // the client sent none.
  EXPECT_EQ(node.authenticated() + node.fallbacks(), 0);
}

// The TLS layer on its own against OpenSSL's server, for each cipher suite.
TEST(Tls13Interop, OpenSslServerEchoesForEveryCipherSuite) {
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    tavo::testing::TlsEchoServer site(suite);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), site.port()});
    TlsClientConfig cfg;
    cfg.server_name = "www.example.com";
    // Accepts exactly the certificate this server created, compared byte by byte, as no authority
    // has signed it.
    cfg.verify_chain = [&](const auto& chain) { return !chain.empty() && chain.front() == site.cert_der(); };
    TlsClient tls(cfg);
    ASSERT_EQ(tls.start(), TlsError::None);
    auto data = pattern(40000);
    std::vector<std::uint8_t> got;
    std::uint8_t buf[20000];
    tls.write_app(data);  // queued until the handshake is done
    bool closed_sent = false;
    // Pending output must go out before the blocking read; otherwise the server would wait for the
    // client while the client waits here.
    while (!tls.failed() && got.size() < data.size()) {
      auto out = tls.take_output();
      if (!out.empty()) asio::write(s, asio::buffer(out));
      std::size_t n = s.read_some(asio::buffer(buf));
      tls.feed(std::span(buf, n));
      while (std::size_t k = tls.read_app(buf)) got.insert(got.end(), buf, buf + k);
      if (!closed_sent && tls.connected() && got.size() == data.size()) {
        tls.send_close_notify();
        closed_sent = true;
      }
    }
    EXPECT_FALSE(tls.failed()) << suite << ": " << tls_error_text(tls.error());
    EXPECT_EQ(got, data) << suite;
    // These are the code points that TLS 1.3 assigns to the three suites.
    EXPECT_EQ(tls.cipher_suite(), std::string(suite) == "TLS_AES_128_GCM_SHA256"   ? 0x1301
                                  : std::string(suite) == "TLS_AES_256_GCM_SHA384" ? 0x1302
                                                                                   : 0x1303);
    EXPECT_EQ(tls.alpn(), "");
  }
}

TEST(Tls13Interop, RejectedCertificateFailsTheHandshake) {
  tavo::testing::TlsEchoServer site;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), site.port()});
  TlsClientConfig cfg;
  cfg.server_name = "www.example.com";  // no verifier: nothing is accepted
  TlsClient tls(cfg);
  tls.start();
  std::uint8_t buf[20000];
  // Ends on success too, so a client that wrongly accepted the certificate fails the checks below
  // instead of hanging.
  while (!tls.failed() && !tls.connected()) {
    auto out = tls.take_output();
    if (!out.empty()) asio::write(s, asio::buffer(out));
    std::size_t n = s.read_some(asio::buffer(buf));
    tls.feed(std::span(buf, n));
  }
  EXPECT_EQ(tls.error(), TlsError::CertificateRejected);
  // The error is lasting: a write after the failed handshake reports the same reason.
  EXPECT_EQ(tls.write_app(std::span(buf, 1)), TlsError::CertificateRejected);
}

// A yamux carrier inside a REALITY/VLESS connection to the node's yamux
// service, each yamux stream starting with its own VLESS request.
#include "lib/yamux/connection.hpp"
#include "testing/yamux_peer/echo_peer.hpp"

TEST(RealityEndToEnd, YamuxCarrierStreamsEachCarryAVlessRequest) {
  asio::io_context io;
  tavo::testing::TcpEchoServer echo;
  tavo::testing::TlsEchoServer site;
  tavo::testing::VlessServiceConfig vcfg;
  vcfg.domains["echo.internal"] = echo.port();
  asio::ip::tcp::acceptor vacc(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The listener shares the context with the client and never runs out of work, so connect() has
  // to stop the context itself to return early.
  asio::co_spawn(io, tavo::testing::yamux_vless_listener(vacc, vcfg), asio::detached);

  auto ncfg = node_config(site.port());
  // Names are resolved in two places: the node knows yamux.internal, and the service behind it
  // knows echo.internal.
  ncfg.domain_targets["yamux.internal"] = vacc.local_endpoint().port();
  RealityNode node(ncfg);
  auto r = connect(io, node.port(), client_config(node), VlessTarget::domain("yamux.internal", 443));
  ASSERT_TRUE(r.stream) << r.detail;

  yamux::Config ycfg;
  ycfg.max_streams = 8;
  ycfg.max_connection_receive_window = 2097152;
  auto carrier = yamux::Connection::create(std::move(r.stream), yamux::Mode::Client, ycfg);
  asio::co_spawn(io, carrier->run(), asio::detached);

  int ok = 0;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the bodies first run in run_for below, when the loop
    // is over.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto o = carrier->open_stream();
      if (!o.stream) co_return;
      std::vector<std::uint8_t> req;
      encode_request(req, UserId{}, VlessCommand::Tcp,
                     i == 0 ? VlessTarget::domain("echo.internal", 80) : VlessTarget::from_host("127.0.0.1", echo.port()));
      // The lengths differ (50000, 50001 and 50002 bytes), so data delivered to the wrong stream
      // fails the comparison.
      auto data = pattern(50000 + i);
      // Request and payload go out in one write, so the service has to find where the request
      // ends.
      req.insert(req.end(), data.begin(), data.end());
      co_await o.stream->write_all(req);
      co_await o.stream->shutdown_write();
      ResponseFilter f;
      std::vector<std::uint8_t> got, buf(4096);
      for (;;) {
        auto n = co_await o.stream->read_some(buf);
        if (n == 0) break;
        // Takes the VLESS response header off the front, so that only echoed bytes are compared.
        auto p = f.filter(std::span(buf).first(n));
        got.insert(got.end(), p.begin(), p.end());
      }
      EXPECT_EQ(got, data);
      // Only the last stream to finish closes the carrier; closing it earlier would cut off the
      // others.
      if (++ok == 3) {
        carrier->close();
        io.stop();
      }
    }, asio::detached);
  }
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(ok, 3);
  vacc.close();
  io.run_for(std::chrono::milliseconds(50));
}
