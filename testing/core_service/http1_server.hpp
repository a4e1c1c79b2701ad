// A download host for the HTTP/1.1 fallback: TLS with ALPN "http/1.1", one
// request per connection.
//   /file          200, chunked, gzip-encoded text ("content-encoding: GZIP")
//   /hop/N         302 to /hop/N-1; /hop/0 answers 200 "done"
//   /to-http       302 to an http:// address
//   /nolocation    302 without a location
//   /badgzip       200 with a corrupt gzip body
//   /denied        401
// Anything else: 404.
#pragma once

#include "lib/h2/tls.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace tavo::fixtures {

class Http1Server {
 public:
  Http1Server(asio::any_io_executor ex, const h2::TestPki& pki);
  std::uint16_t port() const { return port_; }
  // The request heads received, in order.
  std::vector<std::string> heads();
  static std::string file_text();

 private:
  asio::awaitable<void> accept_loop();
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::vector<std::string> heads_;
};

}  // namespace tavo::fixtures
