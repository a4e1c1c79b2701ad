// A DNS-over-HTTPS server for tests and the demo: HTTP/2 over TLS on loopback,
// POST /dns-query with "application/dns-message" bodies (RFC 8484), answered
// by a function of the query bytes. Its certificate is for 127.0.0.1 and
// chains to a test root that the caller trusts through the test seam.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "lib/h2/server.hpp"

namespace tavo::testing {

class DohStandin {
 public:
  using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& query)>;
  DohStandin(asio::any_io_executor ex, Answer answer, int status = 200);
  ~DohStandin();
  uint16_t port() const { return server_->port(); }
  const std::vector<uint8_t>& root_der() const { return root_der_; }
  size_t requests() const { return requests_.load(); }
  size_t connections() const { return server_->accepted(); }

 private:
  std::vector<uint8_t> root_der_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<tavo::h2::Server> server_;
  std::atomic<size_t> requests_{0};
};

}  // namespace tavo::testing
