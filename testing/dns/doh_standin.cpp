/*
 * Serves DNS-over-HTTPS queries through an HTTP/2 server whose handler passes the query bytes to
 * the caller's answer function. The constructor makes the certificate and starts serving; the
 * destructor stops the server.
 */
#include "testing/dns/doh_standin.hpp"

#include "lib/h2/tls.hpp"

namespace tavo::testing {

DohStandin::DohStandin(asio::any_io_executor ex, Answer answer, int status) {
  auto pki = tavo::h2::make_test_pki({"127.0.0.1"});
  root_der_ = pki.root_der;
  tls_ = std::make_unique<asio::ssl::context>(
      tavo::h2::make_server_context(pki.leaf_pem, pki.leaf_key_pem, {"h2"}));
  auto handler = [this, answer, status](tavo::h2::ServerRequest req) -> asio::awaitable<tavo::h2::ServerResponse> {
    ++requests_;
    tavo::h2::ServerResponse resp;
    std::string type;
    for (auto& [k, v] : req.headers)
      if (k == "content-type") type = v;
    // The content type must match exactly. A refused request gets 415 without reaching answer, yet
    // requests_ has already counted it.
    if (req.method != "POST" || req.path != "/dns-query" || type != "application/dns-message") {
      resp.status = 415;
      co_return resp;
    }
    resp.status = status;
    resp.headers = {{"content-type", "application/dns-message"}};
    resp.body = answer(req.body);
    co_return resp;
  };
  server_ = std::make_unique<tavo::h2::Server>(ex, handler, tls_.get());
}

DohStandin::~DohStandin() { server_->stop(); }

}  // namespace tavo::testing
