/*
 * Turns an endpoint description into a connector, and each successful open() of a connector into a
 * connection that sends a request and returns the whole reply. build() checks names and keys
 * without touching the network and returns its errors as values, while failures while opening or
 * sending are thrown as AttemptFailure. Both connectors connect TCP first and leave the handshake
 * only what remains of kConnectBudget. A TLS connection then speaks HTTP/2 or HTTP/1.1 depending
 * on the ALPN result, and a vless one is always driven as HTTP/2. The vless dialer and the https
 * port are process-wide and are read when used, so a change can reach connectors that already
 * exist.
 */
#include "engine/lifecycle/transports.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "engine/infra/base/log.hpp"
#include "engine/infra/base/socket_hook.hpp"
#include "engine/infra/base/tls_setup.hpp"
#include "engine/lifecycle/params.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/event.hpp"
#include "lib/async/select.hpp"
#include "lib/h2/client.hpp"
#include "lib/io/http1.hpp"
#include "lib/reality/reality.hpp"
#include "lib/trust/verifier.hpp"

namespace corvel::api {

std::shared_ptr<VlessDialer> builtin_vless_dialer();

namespace {

// Guards g_vless. Readers copy the shared pointer out under the lock, so a dialer that is replaced
// during a connect lives until that connect lets go of it.
std::mutex g_vless_mu;
std::shared_ptr<VlessDialer> g_vless;
// Atomic because the detached resolution threads read it while set_https_port may be writing.
std::atomic<std::uint16_t> g_https_port{443};

std::uint16_t https_port() {
  return g_https_port.load();
}

// The fallback is called with g_vless_mu held, so builtin_vless_dialer must not call
// set_vless_dialer: the mutex is not recursive.
std::shared_ptr<VlessDialer> vless_dialer() {
  std::lock_guard lock(g_vless_mu);
  return g_vless ? g_vless : builtin_vless_dialer();
}

// The ConnectError kind survives only in the text; the thrown error itself is of kind Request.
// Since this never returns, callers may use a value straight after the check that guards it.
[[noreturn]] void connect_fail(ConnectError::Kind kind, std::string detail) {
  throw AttemptFailure{{EndpointError::Kind::Request, ConnectError{kind, std::move(detail)}.text()}};
}

// inet_pton needs a terminated string, hence the copy, and 16 bytes hold either address family. A
// bracketed form such as "[::1]" does not count as a literal.
bool is_ip_literal(std::string_view name) {
  std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// ---- HTTP/2 connection ----

class H2Connection final : public Connection {
 public:
  explicit H2Connection(std::shared_ptr<tavo::h2::ClientConnection> conn) : conn_(std::move(conn)) {}
  // conn_ is a shared pointer, so dropping it need not end the connection; the explicit close
  // does.
  ~H2Connection() override { conn_->close(); }
  bool is_open() const override { return conn_->is_open(); }
  bool multiplexed() const override { return true; }
  void close() override { conn_->close(); }

  // The two try blocks decide the error kind: a failure up to and including the headers is a
  // Request failure, a later one is a ReadBody failure.
  asio::awaitable<HttpReply> send(HttpRequest request, std::size_t body_limit) override {
    tavo::h2::Request req;
    req.method = request.method;
    req.scheme = request.scheme;
    req.authority = request.authority;
    req.path = request.path;
    req.headers = std::move(request.headers);
    if (!request.body.empty()) req.body = std::make_shared<const tavo::h2::Bytes>(std::move(request.body));
    tavo::h2::ResponseStream stream;
    HttpReply reply;
    try {
      stream = co_await conn_->submit(std::move(req));
      co_await stream.wait_headers();
      reply.status = stream.status();
      reply.headers = stream.headers();
    } catch (const std::exception& e) {
      throw AttemptFailure{{EndpointError::Kind::Request, e.what()}};
    }
    try {
      while (auto piece = co_await stream.next_data()) {
        // Checked before appending, so the buffer never grows past the limit. With a limit of 10
        // and 8 bytes held, a piece of 2 is taken and a piece of 3 fails the request.
        if (reply.body.size() + piece->size() > body_limit) {
          // Gives up this stream alone; conn_ stays open because other requests may be running on
          // it.
          stream.cancel();
          throw AttemptFailure{
              {EndpointError::Kind::ReadBody, fmt::format("reply body exceeds {} bytes", body_limit)}};
        }
        reply.body.insert(reply.body.end(), piece->begin(), piece->end());
      }
    } catch (const AttemptFailure&) {
      // The limit failure already has its kind and text, so it must leave unchanged and not be
      // wrapped again by the general handler.
      throw;
    } catch (const std::exception& e) {
      throw AttemptFailure{{EndpointError::Kind::ReadBody, e.what()}};
    }
    co_return reply;
  }

 private:
  std::shared_ptr<tavo::h2::ClientConnection> conn_;
};

// A TLS connection on which the server did not select "h2": one HTTP/1.1
// request at a time. The service requests are built for HTTP/2 and cannot be
// carried; requests of the default version (the data-collection upload) are.
class Http1Connection final : public Connection {
 public:
  explicit Http1Connection(std::unique_ptr<tavo::io::ByteStream> s) : stream_(std::move(s)) {}
  ~Http1Connection() override { stream_->close(); }
  bool is_open() const override { return open_; }
  bool multiplexed() const override { return false; }
  void close() override {
    open_ = false;
    stream_->close();
  }
  asio::awaitable<HttpReply> send(HttpRequest request, std::size_t body_limit) override {
    // Refused before anything is written, so open_ stays true and the connection can still carry
    // an HTTP/1.1 request. The same holds for a head that fails its checks below.
    if (request.http2) {
      throw AttemptFailure{
          {EndpointError::Kind::Request, "server did not select h2; HTTP/2 request not sent"}};
    }
    auto head = request_head(request);
    if (!head) throw AttemptFailure{{EndpointError::Kind::Request, "invalid request target or header"}};
    std::string wire = std::move(*head);
    wire.append(request.body.begin(), request.body.end());
    // An exchange that fails or is abandoned part way leaves the flag false, so the rest of a
    // half-read reply cannot be taken for the start of the next one.
    open_ = false;  // until the reply has been read whole
    tavo::io::Http1Reply got;
    try {
      got = co_await tavo::io::http1_exchange(*stream_, std::move(wire), body_limit);
    } catch (const tavo::io::Http1Error& e) {
      // After an error the position in the byte stream is unknown, so the stream is closed
      // whatever the cause. An Http1Error is reported as ReadBody, other exceptions as Request.
      stream_->close();
      if (e.kind() == tavo::io::Http1Error::Kind::BodyTooLarge)
        throw AttemptFailure{
            {EndpointError::Kind::ReadBody, fmt::format("reply body exceeds {} bytes", body_limit)}};
      throw AttemptFailure{{EndpointError::Kind::ReadBody, e.what()}};
    } catch (const std::exception& e) {
      stream_->close();
      throw AttemptFailure{{EndpointError::Kind::Request, e.what()}};
    }
    // The exchange decides whether the connection can serve another request; if it cannot, the
    // stream is closed at once and not left to the destructor.
    open_ = got.reusable;
    if (!open_) stream_->close();
    HttpReply reply;
    reply.status = got.status;
    reply.headers = std::move(got.headers);
    reply.body = std::move(got.body);
    co_return reply;
  }

 private:
  // "METHOD path HTTP/1.1", the headers (the authority as "host" when the
  // request has none; the body's length), then the blank line. Nothing when a
  // part would break the framing.
  static std::optional<std::string> request_head(const HttpRequest& r) {
    // Adds the non-empty rule to the token check. Header values have no such rule here, so the two
    // checks are kept apart.
    auto token_ok = [](std::string_view v) { return !v.empty() && tavo::io::http1_token_ok(v); };
    auto value_ok = [](std::string_view v) { return tavo::io::http1_value_ok(v); };
    if (!token_ok(r.method) || !token_ok(r.path) || !token_ok(r.authority)) return std::nullopt;
    std::string out = r.method + " " + r.path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [name, value] : r.headers) {
      // The lower-case copy is for comparison only; the header goes out with the spelling the
      // caller gave.
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Framing belongs to this function: a length passed in by the caller could disagree with the
      // real body, and a second one would make the message ambiguous.
      if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
      if (!token_ok(name) || !value_ok(value)) return std::nullopt;
      if (lower == "host") has_host = true;
      out += name + ": " + value + "\r\n";
    }
    // The first line break ends the request line, so the host becomes the first header. For "GET /
    // HTTP/1.1" the break is found at 14 and the insertion is at 16.
    if (!has_host) out = out.insert(out.find("\r\n") + 2, "host: " + r.authority + "\r\n");
    // An empty POST or PUT still states "content-length: 0", so the server does not wait for a
    // body; an empty GET sends no length.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT")
      out += "content-length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    return out;
  }

  std::unique_ptr<tavo::io::ByteStream> stream_;
  bool open_ = true;
};

// ---- deadline helpers ----

// Connects `sock` to `target` within `budget`; closes the socket on timeout.
asio::awaitable<void> connect_within(std::shared_ptr<asio::ip::tcp::socket> sock,
                                     asio::ip::tcp::endpoint target, tavo::async::Clock::duration budget,
                                     tavo::async::Clock& clock) {
  using namespace tavo::async::awaitable_operators;
  std::error_code ec;
  // Opened by hand because prepare_socket needs a native handle and has to act on it before the
  // connect starts.
  sock->open(target.protocol(), ec);
  if (ec) connect_fail(ConnectError::Kind::TcpConnect, ec.message());
  corvel::infra::prepare_socket(sock->native_handle(), target.protocol().family());
  auto tx_rx = tavo::async::OneShot<std::error_code>::make();
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  // The connect runs in its own coroutine so that it can race the clock. The lambda captures
  // nothing on purpose: parameters are kept in the coroutine frame, whereas captures would be gone
  // with the temporary lambda.
  asio::co_spawn(
      sock->get_executor(),
      [](std::shared_ptr<asio::ip::tcp::socket> s, asio::ip::tcp::endpoint t,
         tavo::async::OneShotSender<std::error_code> out) -> asio::awaitable<void> {
        std::error_code e;
        co_await s->async_connect(t, asio::redirect_error(asio::use_awaitable, e));
        out.send(e);
      }(sock, target, std::move(tx)),
      asio::detached);
  // Index 0 is the connect result, index 1 means that the budget ran out first.
  auto r = co_await (rx.receive() || clock.sleep_for(budget));
  if (r.index() == 1) {
    // Closing makes the pending async_connect complete with an error. The spawned coroutine holds
    // its own reference, so the socket outlives this function until then.
    sock->close(ec);
    connect_fail(ConnectError::Kind::TcpConnectTimeout, {});
  }
  auto& got = std::get<0>(r);
  if (!got) connect_fail(ConnectError::Kind::TcpConnect, "connect abandoned");
  if (*got) connect_fail(ConnectError::Kind::TcpConnect, got->message());
}

std::string cost_text(tavo::async::Clock::duration d) {
  return corvel::log::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// ---- TLS connectors (https, no_dns) ----

class TlsConnector final : public Connector {
 public:
  // With `fixed` set, `resolve_host` is not used. The TLS context is made once here and shared by
  // all connections this connector opens.
  TlsConnector(asio::any_io_executor ex, tavo::async::Clock& clock, std::string server_name,
               std::optional<asio::ip::tcp::endpoint> fixed, std::string resolve_host)
      : ex_(std::move(ex)),
        clock_(clock),
        server_name_(std::move(server_name)),
        fixed_(fixed),
        resolve_host_(std::move(resolve_host)),
        tls_(corvel::infra::tls::make_client_config()) {}

  asio::awaitable<std::shared_ptr<Connection>> open() override {
    asio::ip::tcp::endpoint target;
    if (fixed_) {
      target = *fixed_;
    } else {
      target = co_await resolved();
    }
    // The clock starts after name resolution, so a slow lookup does not use up the connect budget.
    const auto start = clock_.now();
    auto sock = std::make_shared<asio::ip::tcp::socket>(ex_);
    co_await connect_within(sock, target, kConnectBudget, clock_);
    const auto connect_cost = clock_.now() - start;
    // TCP and TLS share one budget: if it were 10 s and the connect took 3 s, the handshake would
    // get 7 s. The clamp keeps the remainder from going negative.
    const auto budget =
        connect_cost >= kConnectBudget ? tavo::async::Clock::duration::zero() : kConnectBudget - connect_cost;

    // The socket is moved into the TLS stream, so from here on it has to be closed through
    // lowest_layer() and not through `sock`.
    auto stream = std::make_shared<tavo::io::TlsStream::Inner>(std::move(*sock), *tls_);
    SSL* ssl = stream->native_handle();
    // SNI carries host names only, so it is left out for an IP literal. The name expected in the
    // certificate is set in both cases, and before the handshake, during which it is checked.
    if (!is_ip_literal(server_name_)) SSL_set_tlsext_host_name(ssl, server_name_.c_str());
    tavo::trust::set_expected_name(ssl, server_name_);
    auto tx_rx = tavo::async::OneShot<std::error_code>::make();
    auto tx = std::move(tx_rx.first);
    auto rx = std::move(tx_rx.second);
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<tavo::io::TlsStream::Inner> s,
           tavo::async::OneShotSender<std::error_code> out) -> asio::awaitable<void> {
          std::error_code e;
          co_await s->async_handshake(asio::ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, e));
          out.send(e);
        }(stream, std::move(tx)),
        asio::detached);
    using namespace tavo::async::awaitable_operators;
    auto r = co_await (rx.receive() || clock_.sleep_for(budget));
    if (r.index() == 1) {
      std::error_code ignore;
      stream->lowest_layer().close(ignore);
      // The detail is the time the TCP connect took, not the time spent in the handshake.
      connect_fail(ConnectError::Kind::HandshakeTimeout, cost_text(connect_cost));
    }
    auto& got = std::get<0>(r);
    if (!got || *got) {
      std::string why = got ? got->message() : std::string("handshake abandoned");
      // The verifier's own reason replaces the general TLS error text when there is one. `ssl` is
      // still valid here because `stream` owns it and has not been moved yet.
      if (auto failure = tavo::trust::last_failure(ssl)) why = failure->text();
      connect_fail(ConnectError::Kind::Handshake, why);
    }
    auto tls = std::make_unique<tavo::io::TlsStream>(std::move(*stream));
    // Any other result, including no ALPN selection at all, falls back to HTTP/1.1.
    if (tls->alpn() != "h2") co_return std::make_shared<Http1Connection>(std::move(tls));
    co_return std::make_shared<H2Connection>(tavo::h2::ClientConnection::start(std::move(tls)));
  }

 private:
  // One resolution of the host on a blocking thread of its own, shared by
  // every attempt that waits while it runs.
  struct Resolution {
    tavo::async::Event done;
    // Written before `done` is set.
    std::optional<asio::ip::tcp::endpoint> address;
    // Filled exactly when `address` stays empty.
    std::string error;
  };

  // The thread is detached and owns the host string and a reference to the resolution, but nothing
  // of the connector, which may therefore be destroyed while a lookup is still running.
  static void run_resolution(std::string host, std::shared_ptr<Resolution> run) {
    std::thread([host = std::move(host), run = std::move(run)] {
      if (corvel::infra::has_resolve_host()) {
        // The provider's lookup: the system resolver may point into the tunnel itself.
        auto ips = corvel::infra::resolve_host(host);
        std::error_code ec;
        // Only the first address is used. The default address merely fills the variable for an
        // empty result, which the next check turns into an error.
        auto addr = ips && !ips->empty() ? asio::ip::make_address(ips->front(), ec) : asio::ip::address();
        if (!ips || ips->empty() || ec)
          run->error = "resolve: no ip found";
        else
          run->address = asio::ip::tcp::endpoint(addr, https_port());
      } else {
        // The blocking resolve needs an io_context to construct the resolver, but the context is
        // never run. The port is passed as the service, so the endpoints come back complete.
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        std::error_code ec;
        auto results = resolver.resolve(host, std::to_string(https_port()), ec);
        if (ec)
          run->error = "resolve: " + ec.message();
        else if (results.empty())
          run->error = "no ip found";
        else
          run->address = results.begin()->endpoint();
      }
      // Has to come last: waiters read `address` and `error` after this event without a lock
      // shared with this thread.
      run->done.set();
    }).detach();
  }

  // Resolves once; the first address with port 443 (see `set_https_port`) is kept for the life of
  // the connector. Attempts that come while a resolution runs wait for that one. A failure is not
  // cached: the resolution is dropped and the next attempt starts a new one.
  asio::awaitable<asio::ip::tcp::endpoint> resolved() {
    std::shared_ptr<Resolution> run;
    {
      // The scope ends before the wait. Holding the mutex across co_await would block other
      // attempts, and the coroutine might resume on a different thread from the one that locked
      // it.
      std::lock_guard lock(mu_);
      if (resolved_) co_return *resolved_;
      if (!running_) {
        running_ = std::make_shared<Resolution>();
        run_resolution(resolve_host_, running_);
      }
      run = running_;
    }
    const bool ended = co_await run->done.wait();
    std::lock_guard lock(mu_);
    // Several attempts can wake from the same resolution; the first one stores the address and the
    // others return it here.
    if (resolved_) co_return *resolved_;
    if (!ended) connect_fail(ConnectError::Kind::ResolveDnsError, "resolve abandoned");
    // Drops only the resolution this attempt waited for. Say A and B wait on a run that fails, A
    // clears it, and C starts another: when B wakes, the pointers differ and C's run is left
    // alone.
    if (running_ == run) running_.reset();
    if (!run->address) connect_fail(ConnectError::Kind::ResolveDnsError, run->error);
    resolved_ = run->address;
    co_return *resolved_;
  }

  asio::any_io_executor ex_;
  // Held by reference, so the clock must outlive the connector and its running open() calls.
  tavo::async::Clock& clock_;
  std::string server_name_;
  std::optional<asio::ip::tcp::endpoint> fixed_;
  std::string resolve_host_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::mutex mu_;  // held only to read the cell or to take the running resolution
  std::optional<asio::ip::tcp::endpoint> resolved_;
  std::shared_ptr<Resolution> running_;
};

// ---- vless connector ----

class VlessConnector final : public Connector {
 public:
  VlessConnector(asio::any_io_executor ex, tavo::async::Clock& clock, asio::ip::tcp::endpoint target,
                 VlessSettings settings)
      : ex_(std::move(ex)), clock_(clock), target_(target), settings_(std::move(settings)) {}

  // Follows the same steps as the TLS connector, except that the dialer performs the whole
  // handshake on the connected socket.
  asio::awaitable<std::shared_ptr<Connection>> open() override {
    const auto start = clock_.now();
    auto sock = std::make_shared<asio::ip::tcp::socket>(ex_);
    co_await connect_within(sock, target_, kConnectBudget, clock_);
    const auto connect_cost = clock_.now() - start;
    const auto budget =
        connect_cost >= kConnectBudget ? tavo::async::Clock::duration::zero() : kConnectBudget - connect_cost;
    auto dialer = vless_dialer();
    if (!dialer) connect_fail(ConnectError::Kind::Handshake, "vless/reality client unavailable");
    // Works on a copy: the user id and destination host are taken from the engine parameters at
    // each open, so new values apply to the next attempt without rebuilding the connector.
    VlessSettings settings = settings_;
    settings.user_id = corvel::lifecycle::engine_params()->vless_user_id;
    settings.destination_host = corvel::lifecycle::engine_params()->proxy_pseudo_host;
    if (settings.user_id.empty())
      connect_fail(ConnectError::Kind::Handshake, "vless user id is not configured");

    using Result = std::pair<std::unique_ptr<tavo::io::ByteStream>, std::string>;
    // The pair carries the stream on success or the exception text on failure.
    auto tx_rx = tavo::async::OneShot<std::shared_ptr<Result>>::make();
    auto tx = std::move(tx_rx.first);
    auto rx = std::move(tx_rx.second);
    auto raw = sock;  // kept to close it on timeout
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<VlessDialer> d, std::shared_ptr<asio::ip::tcp::socket> s, VlessSettings st,
           tavo::async::OneShotSender<std::shared_ptr<Result>> out) -> asio::awaitable<void> {
          auto res = std::make_shared<Result>();
          // The coroutine is detached, so an exception that left it would not reach open(); it has
          // to be caught here and passed on as text.
          try {
            res->first = co_await d->connect(std::move(*s), st);
          } catch (const std::exception& e) {
            res->second = e.what();
          }
          out.send(res);
        }(dialer, sock, settings, std::move(tx)),
        asio::detached);
    using namespace tavo::async::awaitable_operators;
    auto r = co_await (rx.receive() || clock_.sleep_for(budget));
    if (r.index() == 1) {
      std::error_code ignore;
      raw->close(ignore);
      connect_fail(ConnectError::Kind::HandshakeTimeout, cost_text(connect_cost));
    }
    auto& got = std::get<0>(r);
    // Three cases fail here: nothing was sent, the sent pointer is null, or there is no stream. A
    // dialer that returns null without throwing leaves the detail text empty.
    if (!got || !*got || !(*got)->first) {
      connect_fail(ConnectError::Kind::Handshake, got && *got ? (*got)->second : "handshake abandoned");
    }
    // No ALPN result is consulted on this path; the stream is used as HTTP/2 directly.
    co_return std::make_shared<H2Connection>(tavo::h2::ClientConnection::start(std::move((*got)->first)));
  }

 private:
  asio::any_io_executor ex_;
  tavo::async::Clock& clock_;
  asio::ip::tcp::endpoint target_;
  VlessSettings settings_;
};

// An IPv4 address occupies the first four bytes of `b`: 127, 0, 0, 1 gives 127.0.0.1. For IPv6 the
// whole array is copied, so it must not be longer than 16 bytes.
asio::ip::tcp::endpoint socket_address(const lifecycle::IpAddr& ip, std::uint16_t port) {
  if (ip.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.b.begin(), ip.b.end(), b.begin());
    return {asio::ip::address_v6(b), port};
  }
  asio::ip::address_v4::bytes_type b;
  std::copy(ip.b.begin(), ip.b.begin() + 4, b.begin());
  return {asio::ip::address_v4(b), port};
}

}  // namespace

// Passing null brings the built-in dialer back. Attempts that have already fetched a dialer keep
// using it.
void set_vless_dialer(std::shared_ptr<VlessDialer> dialer) {
  std::lock_guard lock(g_vless_mu);
  g_vless = std::move(dialer);
}

bool valid_server_name(std::string_view name) {
  // Literals are accepted first, since the colons of an IPv6 address would fail the label check.
  if (is_ip_literal(name)) return true;
  // The limit of 253 is applied before a trailing dot is removed, so the dot counts.
  if (name.empty() || name.size() > 253) return false;
  std::string_view n = name;
  // One trailing dot is allowed, as in "example.com."; a lone "." is left empty and refused.
  if (n.back() == '.') n.remove_suffix(1);
  if (n.empty()) return false;
  std::size_t start = 0;
  // The comparison must include equality to catch an empty last label. "a.." becomes "a.", the dot
  // at 1 moves start to 2, which equals the size, and the empty label there is refused.
  while (start <= n.size()) {
    const auto dot = n.find('.', start);
    const auto label = n.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Underscores are accepted although strict host names do not have them.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Index 0 holds the host and index 1 an error text. Both alternatives are strings, so results must
// be built and read by index, not by type.
std::variant<std::string, std::string> base_url_host(std::string_view url) {
  using R = std::variant<std::string, std::string>;
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // here as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      return R(std::in_place_index<1>, "invalid uri: invalid uri character");
    }
  }
  std::string_view authority;
  if (auto p = url.find("://"); p != std::string_view::npos) {
    if (p == 0) return R(std::in_place_index<1>, "invalid uri: invalid format");
    authority = url.substr(p + 3);
  } else if (url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '*') {
    return R(std::in_place_index<1>, "empty domain");
  } else {
    authority = url;
  }
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  // Brackets are handled before the port because the address itself contains colons: "[::1]:443"
  // gives "[::1]", which valid_server_name then refuses.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return R(std::in_place_index<1>, "invalid uri: invalid authority");
    host = host.substr(0, close + 1);  // kept with brackets: not a server name
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return R(std::in_place_index<1>, "empty domain");
  return R(std::in_place_index<0>, std::string(host));
}

// Each error text starts with the kind of endpoint. The second member of Built is the host name
// for the two TLS kinds and empty for vless.
std::variant<TransportFactory::Built, ClientBuildError> DefaultTransportFactory::build(
    const lifecycle::Endpoint& endpoint) {
  using R = std::variant<Built, ClientBuildError>;
  if (auto* https = std::get_if<lifecycle::HttpsEndpoint>(&endpoint)) {
    auto host = base_url_host(https->base_url);
    if (host.index() == 1) return R(ClientBuildError{"https: " + std::get<1>(host)});
    const std::string& h = std::get<0>(host);
    if (!valid_server_name(h)) return R(ClientBuildError{"https: invalid domain: invalid dns name"});
    // The same name is both looked up and checked against the certificate; with no fixed address,
    // the lookup waits until the first open().
    auto conn = std::make_shared<TlsConnector>(ex_, clock_, h, std::nullopt, h);
    return R(Built{std::move(conn), h});
  }
  if (auto* nodns = std::get_if<lifecycle::NoDnsEndpoint>(&endpoint)) {
    if (nodns->domain.empty()) return R(ClientBuildError{"nodns: empty domain"});
    if (!valid_server_name(nodns->domain))
      return R(ClientBuildError{"nodns: invalid domain: invalid dns name"});
    // The address is fixed, so no lookup ever runs and the resolve host can stay empty; the domain
    // serves for SNI and the certificate check.
    auto conn = std::make_shared<TlsConnector>(ex_, clock_, nodns->domain,
                                               socket_address(nodns->ip, nodns->port), std::string());
    return R(Built{std::move(conn), nodns->domain});
  }
  // std::get throws on any other alternative, so an endpoint type added to the variant needs its
  // own branch above.
  const auto& v = std::get<lifecycle::VlessEndpoint>(endpoint);
  if (v.domain.empty()) return R(ClientBuildError{"vless: empty domain"});
  if (!valid_server_name(v.domain)) return R(ClientBuildError{"vless: invalid domain: invalid dns name"});
  // Decoding here turns a malformed key into a build error instead of a failure on every attempt.
  const auto key = tavo::reality::decode_public_key(v.key);
  if (!key.key) return R(ClientBuildError{"vless: invalid public key: " + key.error});
  // The user id and destination host are left unset; open() fills them in.
  VlessSettings settings;
  settings.server_name = v.domain;
  settings.public_key = *key.key;
  settings.short_id = v.short_id;
  auto conn =
      std::make_shared<VlessConnector>(ex_, clock_, socket_address(v.ip, v.port), std::move(settings));
  return R(Built{std::move(conn), std::nullopt});
}

// Zero restores 443. A connector that has already resolved its host keeps the port stored with
// that address, and fixed endpoints carry their own port.
void set_https_port(std::uint16_t port) {
  g_https_port.store(port == 0 ? 443 : port);
}

}  // namespace corvel::api
