/*
 * Runs a QUIC handshake over loopback UDP once per case, with the same server certificate each
 * time, so that the requested server name alone decides the outcome. The client's peer check comes
 * from trust_peer_check with no verifier given, which sends the decision to the shared one.
 * "localhost" has to connect and "other.example" has to end in a handshake error.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/quic/trust_check.hpp"
#include "lib/trust/test_seam.hpp"

using namespace tavo;
using namespace tavo::quic;

TEST(QuicTrust, SharedVerifierChecksChainAndName) {
  auto pki = trust::testing::make_loopback_pki(true);
  Identity id;
  id.cert_der = pki.server.der;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pki.server.key.get());
  // Starting from null makes OpenSSL allocate the output buffer, so it is released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  ASSERT_GT(len, 0);
  id.key_der.assign(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);

  struct Case {
    std::string name;
    QuicError want;
  } cases[] = {{"localhost", QuicError::None}, {"other.example", QuicError::Handshake}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto ss = std::make_shared<UdpDatagramSocket>(asio::ip::udp::socket(io, Udp(asio::ip::make_address("127.0.0.1"), 0)));
    auto cs = std::make_shared<UdpDatagramSocket>(asio::ip::udp::socket(io, Udp(asio::ip::make_address("127.0.0.1"), 0)));
    auto sep = Endpoint::create(io.get_executor(), ss);
    auto cep = Endpoint::create(io.get_executor(), cs);
    ss->start_receiving(sep);
    cs->start_receiving(cep);
    ServerConfig sc;
    sc.alpn = {"h3"};
    sc.identity = id;
    sep->set_server_config(sc);
    ConnectResult r;
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ClientConfig cc;
      cc.server_name = c.name;
      cc.alpn = {"h3"};
      cc.peer = trust_peer_check();
      r = co_await cep->connect(ss->local_endpoint(), cc);
      finished = true;
    }, asio::detached);
    // Runs the loop in 50 ms slices, at most 400 of them or about 20 seconds, and stops soon after
    // the coroutine sets finished.
    for (int i = 0; i < 400 && !finished; ++i) io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.error, c.want) << c.name << ": " << r.detail;
    if (r.connection) r.connection->close();
    sep->close();
    cep->close();
    ss->close();
    cs->close();
    // Gives handlers queued by the close calls a chance to run before io and the sockets are
    // destroyed.
    io.run_for(std::chrono::milliseconds(50));
  }
}
