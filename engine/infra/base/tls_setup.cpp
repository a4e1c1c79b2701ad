/*
 * Builds client contexts wired to the shared certificate verifier and runs handshakes on them. The
 * context carries the protocol versions and ALPN list, while the expected peer name is set on each
 * connection.
 */
#include "engine/infra/base/tls_setup.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>

namespace corvel::infra::tls {

namespace {
bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}
}  // namespace

std::vector<tavo::trust::DerCert> compiled_root_store() {
  return tavo::trust::builtin_root_ders();
}

std::shared_ptr<const tavo::trust::BothVerifier> shared_trust_verifier() {
  return tavo::trust::shared_trust_verifier();
}

std::shared_ptr<asio::ssl::context> make_client_config(const std::vector<std::string>& alpn) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  std::vector<unsigned char> wire;
  for (const auto& p : alpn) {
    // ALPN stores each name behind a one-byte length, so "h2" becomes 2, 'h', '2'. Empty names and
    // names over 255 bytes do not fit this form and are skipped.
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<unsigned char>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  if (!wire.empty()) SSL_CTX_set_alpn_protos(native, wire.data(), static_cast<unsigned>(wire.size()));
  // Build the shared verifier now, not inside the first handshake's time budget.
  (void)tavo::trust::shared_trust_verifier();
  tavo::trust::install(native);
  return ctx;
}

std::shared_ptr<DohClientPair> dns_tls_configs() {
  auto pair = std::make_shared<DohClientPair>();
  pair->a = make_client_config();
  pair->b = make_client_config();
  return pair;
}

asio::awaitable<std::unique_ptr<tavo::io::TlsStream>> client_handshake(asio::ip::tcp::socket sock,
                                                                       asio::ssl::context& ctx,
                                                                       const std::string& server_name) {
  tavo::io::TlsStream::Inner stream(std::move(sock), ctx);
  SSL* ssl = stream.native_handle();
  // Server name indication allows only DNS names, so an IP literal is left out here but is still
  // checked as the expected name.
  if (!is_ip_literal(server_name)) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  // Must come before the handshake, during which the peer's certificate is verified.
  tavo::trust::set_expected_name(ssl, server_name);
  std::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (auto failure = tavo::trust::last_failure(ssl)) {
      throw std::system_error(ec, failure->text());
    }
    throw std::system_error(ec);
  }
  co_return std::make_unique<tavo::io::TlsStream>(std::move(stream));
}

}  // namespace corvel::infra::tls
