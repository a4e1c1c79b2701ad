// TLS client building blocks shared by every TLS client of the engine: the
// built-in roots, the shared certificate verifier, client contexts offering
// only "h2", and the handshake that ties a connection to its expected name.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/io/byte_stream.hpp"
#include "lib/trust/verifier.hpp"

namespace corvel::infra::tls {

// The built-in roots as DER (plus test roots in test builds).
std::vector<tavo::trust::DerCert> compiled_root_store();

std::shared_ptr<const tavo::trust::BothVerifier> shared_trust_verifier();

// TLS 1.2 and 1.3, no client certificate, server certificates checked by the
// shared verifier against the built-in roots; ALPN offers exactly `alpn`
// ("h2" unless told otherwise; nothing when empty).
std::shared_ptr<asio::ssl::context> make_client_config(const std::vector<std::string>& alpn = {"h2"});

// The two identically configured DNS-over-HTTPS client contexts and their
// round-robin counter.
struct DohClientPair {
  std::shared_ptr<asio::ssl::context> a;
  std::shared_ptr<asio::ssl::context> b;
  std::atomic<std::uint64_t> counter{0};
};
std::shared_ptr<DohClientPair> dns_tls_configs();

// Client handshake on `sock`. A DNS name is sent as server name indication; an
// IP literal is not. The peer must be valid for `server_name`. Throws
// std::system_error on failure; the certificate failure text, when that was
// the cause, is in the exception's what().
asio::awaitable<std::unique_ptr<tavo::io::TlsStream>> client_handshake(asio::ip::tcp::socket sock,
                                                                       asio::ssl::context& ctx,
                                                                       const std::string& server_name);

}  // namespace corvel::infra::tls
