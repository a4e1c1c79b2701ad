// The TLS-backed helpers of the DNS side: the HTTPS client of DNS over HTTPS
// (HTTP/2 only, one pooled connection per client) and the answer validator
// (a TLS handshake to port 443 of an answered address within 800 ms). Both
// verify server certificates with the shared verifier of lib/trust.
#pragma once

#include <asio/any_io_executor.hpp>

#include "engine/dns/services.hpp"

namespace corvel::dns {

// A new HTTPS client for DNS over HTTPS; its connection is opened on first use
// and opened again after it closed.
std::shared_ptr<HttpClient> make_h2_doh_client(asio::any_io_executor ex);

class TlsAnswerValidator final : public AnswerValidator {
 public:
  explicit TlsAnswerValidator(std::chrono::milliseconds limit = std::chrono::milliseconds(800),
                              uint16_t port = 443)
      : limit_(limit), port_(port) {}
  asio::awaitable<bool> validate_answer(std::string name, asio::ip::address ip) override;

 private:
  std::chrono::milliseconds limit_;
  uint16_t port_;
};

}  // namespace corvel::dns
