// Mesh identities pinned to each other over loopback UDP: matching
// fingerprints connect, also with certificates long expired; a wrong pin on
// either side refuses the handshake.
#include "engine/mesh/p2p_quic.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace corvel::mesh {
namespace {

using namespace tavo::quic;

struct Side {
  std::shared_ptr<UdpDatagramSocket> sock;
  std::shared_ptr<Endpoint> ep;
  Identity id;
};

// The same key and certificate, signed again with a validity that ended a day ago.
Identity expired(const Identity& fresh) {
  const unsigned char* c = fresh.cert_der.data();
  const unsigned char* k = fresh.key_der.data();
  X509* x = d2i_X509(nullptr, &c, static_cast<long>(fresh.cert_der.size()));
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(fresh.key_der.size()));
  Identity out = fresh;
  const bool ok = x && key && X509_gmtime_adj(X509_getm_notBefore(x), -2L * 86400) &&
                  X509_gmtime_adj(X509_getm_notAfter(x), -86400) && X509_sign(x, key, EVP_sha256()) > 0;
  EXPECT_TRUE(ok);
  unsigned char* der = nullptr;
  const int len = ok ? i2d_X509(x, &der) : -1;
  if (len > 0) {
    out.cert_der.assign(der, der + len);
    out.fingerprint = certificate_fingerprint(out.cert_der);
  }
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  EXPECT_NE(out.fingerprint, fresh.fingerprint);
  return out;
}

Side side(asio::io_context& io, bool expired_cert) {
  Side s;
  s.sock = std::make_shared<UdpDatagramSocket>(
      asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)));
  s.ep = Endpoint::create(io.get_executor(), s.sock);
  s.sock->start_receiving(s.ep);
  auto id = build_mesh_identity();
  EXPECT_TRUE(std::holds_alternative<Identity>(id));
  s.id = std::get<Identity>(id);
  if (expired_cert) s.id = expired(s.id);
  return s;
}

// (server's pin right, client's pin right) → both sides hold the connection.
// A server that refuses the client's certificate does so after the client's
// side of the handshake finished: it never hands the connection out.
bool handshake(bool server_pin_right, bool client_pin_right, bool expired_certs = false) {
  asio::io_context io;
  Side a = side(io, expired_certs), b = side(io, expired_certs);
  Fingerprint wrong{};
  a.ep->set_server_config(mesh_server_config(a.id, server_pin_right ? b.id.fingerprint : wrong));
  ConnectResult result;
  bool connected = false, accepted = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { accepted = co_await a.ep->accept() != nullptr; }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await b.ep->connect(
            a.sock->local_endpoint(), mesh_client_config(b.id, client_pin_right ? a.id.fingerprint : wrong));
        connected = result.connection && result.error == QuicError::None;
      },
      asio::detached);
  // Long enough for a refusal to show, even on a loaded machine.
  for (int i = 0; i < 1000 && !(connected && accepted); ++i) io.run_for(std::chrono::milliseconds(20));
  a.ep->close();
  b.ep->close();
  a.sock->close();
  b.sock->close();
  io.run_for(std::chrono::milliseconds(50));
  return connected && accepted;
}

TEST(MeshP2pQuic, PinningIsMutual) {
  EXPECT_TRUE(handshake(true, true));
  EXPECT_FALSE(handshake(false, true));
  EXPECT_FALSE(handshake(true, false));
}

// Only the fingerprint is judged: certificates whose validity has ended still connect when pinned.
TEST(MeshP2pQuic, ExpiredButPinnedCertificatesConnect) {
  EXPECT_TRUE(handshake(true, true, true));
  EXPECT_FALSE(handshake(false, true, true));
}

TEST(MeshP2pQuic, IdentityAndErrors) {
  auto id = build_mesh_identity();
  ASSERT_TRUE(std::holds_alternative<Identity>(id));
  EXPECT_EQ(certificate_fingerprint(std::get<Identity>(id).cert_der), std::get<Identity>(id).fingerprint);
  EXPECT_EQ((P2pSetupError{P2pSetupError::Kind::TlsConfig, "x"}.text()), "tls config: x");
  EXPECT_EQ((P2pSetupError{P2pSetupError::Kind::Endpoint, "x"}.text()), "endpoint: x");
  EXPECT_EQ((P2pSetupError{P2pSetupError::Kind::Connect, "x"}.text()), "connect: x");
}

}  // namespace
}  // namespace corvel::mesh
