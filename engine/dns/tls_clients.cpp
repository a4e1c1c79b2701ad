/*
 * Opens TLS connections for two uses: posting DNS queries over HTTP/2, and checking that an
 * answered address can present a valid certificate for the name asked. Both go through
 * tls_connect, which opens a socket, hands it to the socket hook, connects and runs the handshake
 * with a context picked by client_context. The HTTP client keeps its connection behind a mutex and
 * reuses it while it is open, whereas the validator closes its stream at once and keeps only the
 * verdict. Failures leave tls_connect as error codes, which the client turns into an HttpError and
 * the validator into false.
 */
#include "engine/dns/tls_clients.hpp"

#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <mutex>

#include "engine/infra/base/socket_hook.hpp"
#include "engine/infra/base/tls_setup.hpp"
#include "lib/async/select.hpp"
#include "lib/dns/message.hpp"
#include "lib/h2/client.hpp"
#include "lib/h2/tls.hpp"
#include "lib/trust/verifier.hpp"

namespace corvel::dns {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// The engine's TLS client set-up (shared verifier, built-in roots): the pair
// of DNS-over-HTTPS contexts ("h2"), used in turn, and one context without
// ALPN for answer validation.
// Built once and kept for the life of the process: OpenSSL may run its own
// exit clean-up before static destructors, and a context freed after it would
// leave its verifier behind.
asio::ssl::context& client_context(bool h2) {
  static const auto& doh = *new std::shared_ptr(corvel::infra::tls::dns_tls_configs());
  static const auto& plain = *new std::shared_ptr(corvel::infra::tls::make_client_config({}));
  if (!h2) return *plain;
  // An even count takes `a` and an odd one `b`, so successive HTTPS handshakes alternate between
  // the two contexts.
  return doh->counter.fetch_add(1) % 2 == 0 ? *doh->a : *doh->b;
}

// The two unreachable kinds must stay distinct, because resolve_upstream moves on to another
// server only for those; a code not listed becomes Other.
ErrorKind kind_of(const std::error_code& ec) {
  if (ec == asio::error::host_unreachable) return ErrorKind::HostUnreachable;
  if (ec == asio::error::network_unreachable) return ErrorKind::NetworkUnreachable;
  if (ec == asio::error::timed_out) return ErrorKind::TimedOut;
  return ErrorKind::Other;
}

// TCP connect and TLS handshake, the certificate checked for `server_name`.
asio::awaitable<std::pair<std::unique_ptr<tavo::io::TlsStream>, std::error_code>> tls_connect(
    asio::ip::tcp::endpoint ep, const std::string& server_name, bool h2) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  std::error_code oec;
  sock.open(ep.protocol(), oec);
  if (oec) co_return std::make_pair(nullptr, oec);
  // The hook needs an open descriptor and must finish before async_connect, since the first packet
  // of the TCP handshake already leaves with whatever options the socket has then.
  corvel::infra::prepare_socket(sock.native_handle(), ep.protocol().family());
  auto [cec] = co_await sock.async_connect(ep, nothrow);
  if (cec) co_return std::make_pair(nullptr, cec);
  // A std::system_error from the handshake becomes a plain code here, so callers have one error
  // path for connect and TLS failures.
  try {
    auto stream =
        co_await corvel::infra::tls::client_handshake(std::move(sock), client_context(h2), server_name);
    co_return std::make_pair(std::move(stream), std::error_code{});
  } catch (const std::system_error& e) {
    co_return std::make_pair(nullptr, e.code());
  }
}

struct Url {
  std::string host;  // without brackets
  uint16_t port = 443;
  // Kept as written, brackets and port included, because it is sent as the request's authority;
  // `host` serves for the address and the certificate name.
  std::string authority;
  std::string path;
};

std::optional<Url> parse_url(const std::string& url) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  Url u;
  u.authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string hp = u.authority;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':')
      u.port = static_cast<uint16_t>(std::stoi(hp.substr(close + 2)));
  } else {
    auto c = hp.rfind(':');
    u.host = hp.substr(0, c);
    if (c != std::string::npos) u.port = static_cast<uint16_t>(std::stoi(hp.substr(c + 1)));
  }
  return u;
}

class H2DohClient final : public HttpClient {
 public:
  asio::awaitable<std::variant<HttpResponse, HttpError>> post(
      std::string url, std::vector<std::pair<std::string, std::string>> headers, Bytes body) override {
    auto u = parse_url(url);
    std::error_code addr_ec;
    asio::ip::address ip;
    // The host has to be an address literal: a host name fails make_address and the post ends with
    // an error before any connection is tried.
    if (u) ip = asio::ip::make_address(u->host, addr_ec);
    if (!u || addr_ec) co_return HttpError{std::nullopt, "invalid DNS-over-HTTPS url " + url, false};
    std::shared_ptr<tavo::h2::ClientConnection> conn;
    {
      // The lock covers only the pointer copy and is released before any co_await; the local
      // shared_ptr keeps the connection alive for this request even if conn_ is replaced
      // meanwhile.
      std::lock_guard lk(mu_);
      if (conn_ && conn_->is_open()) conn = conn_;
    }
    if (!conn) {
      auto [stream, ec] = co_await tls_connect(asio::ip::tcp::endpoint(ip, u->port), u->host, true);
      if (ec) co_return HttpError{kind_of(ec), ec.message(), false};
      conn = tavo::h2::ClientConnection::start(std::move(stream));
      std::lock_guard lk(mu_);
      conn_ = conn;
    }
    tavo::h2::Request req;
    req.method = "POST";
    req.authority = u->authority;
    req.path = u->path;
    req.headers = std::move(headers);
    req.body = std::make_shared<const Bytes>(std::move(body));
    try {
      auto resp = co_await conn->fetch(std::move(req), 65536);
      co_return HttpResponse{resp.status, std::move(resp.body)};
    } catch (const std::system_error& e) {
      co_return HttpError{kind_of(e.code()), e.what(), false};
    } catch (const std::exception& e) {
      co_return HttpError{std::nullopt, e.what(), false};
    }
  }

 private:
  std::mutex mu_;
  std::shared_ptr<tavo::h2::ClientConnection> conn_;
};

// Accepts up to 253 characters of letters, digits, '-', '.' and '_' that also parse as a DNS name.
// "*.example" fails on the '*', so validate_answer passes it without connecting.
bool server_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return tavo::dns::Name::from_text(name).has_value();
}

}  // namespace

std::shared_ptr<HttpClient> make_h2_doh_client(asio::any_io_executor) {
  return std::make_shared<H2DohClient>();
}

asio::awaitable<bool> TlsAnswerValidator::validate_answer(std::string name, asio::ip::address ip) {
  using namespace tavo::async::awaitable_operators;
  if (!server_name_ok(name)) co_return true;  // nothing a certificate could be checked against
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit_);
  // One timer limits the TCP connect and the handshake together; index 1 means it ended first, and
  // `ok` then stays false.
  auto r =
      co_await (tls_connect(asio::ip::tcp::endpoint(ip, port_), name, false) || timer.async_wait(nothrow));
  std::string outcome;
  bool ok = false;
  if (r.index() == 1) {
    outcome = "timed out";
  } else {
    auto& [stream, ec] = std::get<0>(r);
    ok = !ec;
    outcome = ok ? "success" : ec.message();
    if (stream) stream->close();
  }
  log(LogLevel::Info, target::kValidator, "validate " + name + " via " + ip.to_string() + ": " + outcome);
  co_return ok;
}

}  // namespace corvel::dns
