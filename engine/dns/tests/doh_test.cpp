// DNS over HTTPS end to end: HTTP/2 over TLS to the stand-in, with the server
// certificate checked by the shared verifier.
#include <gtest/gtest.h>

#include "engine/dns/tests/fakes.hpp"
#include "engine/dns/tls_clients.hpp"
#include "lib/trust/test_seam.hpp"
#include "testing/dns/doh_standin.hpp"

using namespace corvel::dns;
using namespace corvel::dns::testing;
namespace rt = tavo::dns::rtype;

namespace {
std::vector<uint8_t> answer(const std::vector<uint8_t>& q) {
  return answer_for(q, {a_record("doh.example.", "192.0.2.44", 300)});
}
}  // namespace

TEST(DnsOverHttps, ResolvesThroughHttp2AndTls) {
  Harness h;
  tavo::testing::DohStandin doh(h.io.get_executor(), answer);
  tavo::trust::testing::add_test_root(doh.root_der());
  h.env->upstream_timeout = std::chrono::milliseconds(6000);  // the first handshake also loads the root set
  h.env->http_factory = [&] { return make_h2_doh_client(h.io.get_executor()); };
  h.mapped_servers({SocketAddr(asio::ip::make_address("127.0.0.1"), doh.port())});
  for (uint16_t id : {1, 2, 3}) {
    auto r = h.query(query_bytes(id,
                                 id == 1   ? "doh.example"
                                 : id == 2 ? "b.doh.example"
                                           : "c.doh.example",
                                 rt::A),
                     false);
    ASSERT_TRUE(r) << r.error().display();
    auto m = parse_ok(*r);
    EXPECT_EQ(m.header.id, id);
    ASSERT_EQ(m.answers.size(), 1u);
  }
  EXPECT_EQ(doh.requests(), 3u);
  EXPECT_EQ(doh.connections(), 2u);  // two clients, each keeps its connection
  tavo::trust::testing::clear_test_roots();
}

TEST(DnsOverHttps, UntrustedCertificateFails) {
  Harness h;
  LogCapture logs;
  tavo::testing::DohStandin doh(h.io.get_executor(), answer);
  tavo::trust::testing::clear_test_roots();
  h.env->upstream_timeout = std::chrono::milliseconds(6000);  // the first handshake also loads the root set
  h.env->http_factory = [&] { return make_h2_doh_client(h.io.get_executor()); };
  h.mapped_servers({SocketAddr(asio::ip::make_address("127.0.0.1"), doh.port())});
  auto r = h.query(query_bytes(1, "doh.example", rt::A), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(doh.requests(), 0u);
  EXPECT_EQ(logs.count("resolve error: "), 1u);
}

TEST(DnsOverHttps, ErrorStatusBodyFailsTheQuery) {
  Harness h;
  tavo::testing::DohStandin doh(
      h.io.get_executor(),
      [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{'<', 'h', 't', 'm', 'l', '>'}; }, 500);
  tavo::trust::testing::add_test_root(doh.root_der());
  h.env->upstream_timeout = std::chrono::milliseconds(6000);  // the first handshake also loads the root set
  h.env->http_factory = [&] { return make_h2_doh_client(h.io.get_executor()); };
  h.mapped_servers({SocketAddr(asio::ip::make_address("127.0.0.1"), doh.port())});
  auto r = h.query(query_bytes(1, "doh.example", rt::A), false);
  // The body is no DNS message: with no stale entry the query fails (never handed on).
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("unparsable response: ", 0), 0u) << r.error().text;
  tavo::trust::testing::clear_test_roots();
}

TEST(DnsValidator, HandshakeDecides) {
  asio::io_context io;
  tavo::testing::DohStandin server(io.get_executor(), answer);
  // Not trusted: false. Trusted and valid for the address: true.
  TlsAnswerValidator v(std::chrono::milliseconds(2000), server.port());
  EXPECT_FALSE(run(io, v.validate_answer("127.0.0.1", asio::ip::make_address("127.0.0.1"))));
  tavo::trust::testing::add_test_root(server.root_der());
  EXPECT_TRUE(run(io, v.validate_answer("127.0.0.1", asio::ip::make_address("127.0.0.1"))));
  // Valid certificate, wrong name: false.
  EXPECT_FALSE(run(io, v.validate_answer("other.example", asio::ip::make_address("127.0.0.1"))));
  // A name that cannot be a server name: true without a connection.
  EXPECT_TRUE(run(io, v.validate_answer("bad name!", asio::ip::make_address("127.0.0.1"))));
  tavo::trust::testing::clear_test_roots();
  // Nothing listening: false.
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TlsAnswerValidator v2(std::chrono::milliseconds(2000), closed.local_endpoint().port());
  closed.close();
  EXPECT_FALSE(run(io, v2.validate_answer("127.0.0.1", asio::ip::make_address("127.0.0.1"))));
}
