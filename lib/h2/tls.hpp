// TLS set-up for HTTP connections: client and server contexts with ALPN, and
// a small certificate maker for local servers in tests and stand-ins.
#pragma once

#include "lib/io/byte_stream.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <string>
#include <vector>

namespace tavo::h2 {

// A client context offering exactly the given ALPN protocols, TLS 1.2 and 1.3.
// Certificate checks are left to the caller (set_verify_callback).
asio::ssl::context make_client_context(const std::vector<std::string>& alpn);

// A server context with the given PEM certificate chain and key that selects
// the first of its own ALPN protocols the client offers.
asio::ssl::context make_server_context(const std::string& cert_pem, const std::string& key_pem,
                                       std::vector<std::string> alpn);

// Whether `name` is an IP literal (v4 or v6).
bool is_ip_literal(std::string_view name);

// Runs the client handshake; sends SNI when server_name is a DNS name.
// Throws std::system_error on failure.
asio::awaitable<std::unique_ptr<io::TlsStream>> client_handshake(asio::ip::tcp::socket sock,
                                                            asio::ssl::context& ctx,
                                                            const std::string& server_name);

// A test certificate authority and one leaf certificate it signed.
struct TestPki {
  std::string root_pem;
  std::vector<std::uint8_t> root_der;
  std::string leaf_pem;  // leaf certificate
  std::string leaf_key_pem;
  std::vector<std::uint8_t> leaf_der;
};
// Makes a fresh P-256 root and a leaf for the given DNS names and IP literals.
TestPki make_test_pki(const std::vector<std::string>& names);

}  // namespace tavo::h2
