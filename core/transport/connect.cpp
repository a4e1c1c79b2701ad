/*
 * Turns a host and port into a byte stream in separate steps. connect_tcp resolves the name and
 * races staggered attempts, tls_connect runs a handshake on a connected socket using one context
 * per mode that later calls share, and vless_connect checks its parameters before giving a TCP
 * stream to the supplied handshake. Ordinary failures come back as TransportFailure values, while
 * a cancelled race or VLESS handshake leaves as a thrown operation_aborted. The race keeps its
 * state without a lock and therefore needs a serialised executor.
 */
#include "core/transport/connect.hpp"

#include "core/transport/targets.hpp"
#include "lib/h2/tls.hpp"
#include "lib/reality/reality.hpp"
#include "lib/trust/verifier.hpp"

#include <openssl/ssl.h>

#include <mutex>

namespace tavo::transport {

namespace {

// Both ends are stripped independently, so "[::1]" gives "::1" and "[]" gives an empty string.
std::string strip_brackets(std::string_view h) {
  std::size_t b = 0, e = h.size();
  while (b < e && h[b] == '[') ++b;
  while (e > b && h[e - 1] == ']') --e;
  return std::string(h.substr(b, e - b));
}

using tcp = asio::ip::tcp;

// Held by shared_ptr in the loop and in each attempt, because a detached attempt can finish after
// connect_impl has returned.
struct Race {
  explicit Race(asio::any_io_executor ex) : wake(ex) {}
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  int in_progress = 0;
  std::optional<tcp::socket> winner;
  std::optional<std::error_code> first_error;
  asio::steady_timer wake;
  bool done = false;
};

asio::awaitable<void> attempt(std::shared_ptr<Race> race, std::shared_ptr<tcp::socket> sock,
                              tcp::endpoint ep) {
  auto [ec] = co_await sock->async_connect(ep, io::use_nothrow);
  // Counted down even after the race is over and before the wake-up, so the loop sees the new
  // count when it resumes.
  --race->in_progress;
  if (!race->done) {
    // A second success leaves its socket in the shared list, where the guard closes it.
    if (!ec && !race->winner) {
      race->winner.emplace(std::move(*sock));
    } else if (ec && !race->first_error) {
      race->first_error = ec;
    }
  }
  // Ends the loop's 250 ms wait early, so a success or a failure is acted on at once.
  race->wake.cancel();
}

asio::awaitable<Result<tcp::socket>> connect_impl(std::string host_in, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::string host = strip_brackets(host_in);
  std::vector<tcp::endpoint> list;
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    list.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), io::use_nothrow);
    if (rec)
      co_return TransportFailure{"failed host lookup: " + rec.message(), FailureKind::connection_failed};
    // Two passes put IPv4 first and keep the resolver's order within each family: v6a, v4a, v6b
    // becomes v4a, v6a, v6b.
    for (auto& r : results)
      if (r.endpoint().address().is_v4()) list.push_back(r.endpoint());
    for (auto& r : results)
      if (r.endpoint().address().is_v6()) list.push_back(r.endpoint());
    if (list.empty())
      co_return TransportFailure{"failed host lookup: no address", FailureKind::connection_failed};
  }

  auto race = std::make_shared<Race>(ex);
  // Runs on every exit, exceptions included. Setting done first stops late attempts from recording
  // results, and closing the sockets ends those still connecting. The winner was moved out of its
  // shared socket, so that close does not reach it.
  struct Guard {
    std::shared_ptr<Race> r;
    ~Guard() {
      r->done = true;
      for (auto& s : r->sockets) {
        std::error_code e;
        s->close(e);
      }
    }
  } guard{race};
  std::size_t next = 0;
  // Needs next < list.size(). The first call meets this because an empty list has already
  // returned, and later calls check it.
  auto launch = [&] {
    auto s = std::make_shared<tcp::socket>(ex);
    race->sockets.push_back(s);
    ++race->in_progress;
    asio::co_spawn(ex, attempt(race, s, list[next++]), asio::detached);
  };
  launch();
  for (;;) {
    int before_failures = race->first_error ? 1 : 0;
    (void)before_failures;
    int in_progress_before = race->in_progress;
    race->wake.expires_after(std::chrono::milliseconds(250));
    auto [wec] = co_await race->wake.async_wait(io::use_nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    // Tested before the winner, so a cancelled caller gets the exception even if an attempt has
    // just succeeded.
    if (cs.cancelled() != asio::cancellation_type::none)
      throw std::system_error(asio::error::operation_aborted);
    if (race->winner) {
      std::error_code ig;
      race->winner->set_option(tcp::no_delay(true), ig);
      co_return std::move(*race->winner);
    }
    bool timer_fired = !wec;
    bool attempt_ended = race->in_progress < in_progress_before;
    // With three silent addresses, attempts start at about 0, 250 and 500 ms; if the first is
    // refused at 40 ms, the second starts then. Once the list is used up, the loop only waits for
    // the attempts still running.
    if ((timer_fired || attempt_ended) && next < list.size()) launch();
    if (race->in_progress == 0 && next >= list.size()) break;
  }
  // The earliest failure is reported, whichever address it came from.
  if (race->first_error)
    co_return TransportFailure{"connection failed: " + race->first_error->message(),
                               FailureKind::connection_failed};
  co_return TransportFailure{"connection failed", FailureKind::connection_failed};
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // connect_impl takes this strand as its executor and spawns its attempts on it, so loop and
  // attempts never touch the Race at the same time.
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, connect_impl(std::move(host), port), asio::use_awaitable);
}

// ---------------------------------------------------------------- TLS

namespace {
struct TlsConfig {
  std::once_flag once;
  std::unique_ptr<asio::ssl::context> ctx;
  std::string error;
};

TlsConfig& config_for(TlsMode mode) {
  static TlsConfig configs[2];
  auto& c = configs[static_cast<int>(mode)];
  // Exceptions are caught inside the call, so a failed set-up also counts as done: later calls get
  // the stored error and no retry.
  std::call_once(c.once, [&] {
    try {
      auto ctx = std::make_unique<asio::ssl::context>(
          h2::make_client_context({mode == TlsMode::h2 ? "h2" : "http/1.1"}));
      if (SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1)
        throw std::runtime_error("protocol versions refused");
      if (!trust::install(ctx->native_handle())) throw std::runtime_error("verifier set-up refused");
      auto verifier = trust::shared_trust_verifier();
      if (!verifier) throw std::runtime_error("pinned offline verifier needs at least one root");
      // Assigned last, so a non-null ctx means that every step above succeeded.
      c.ctx = std::move(ctx);
    } catch (const std::exception& e) {
      c.error = e.what();
    }
  });
  return c;
}

bool is_ip(std::string_view s) {
  std::error_code ec;
  (void)asio::ip::make_address(std::string(s), ec);
  return !ec;
}
}  // namespace

asio::awaitable<Result<std::unique_ptr<io::TlsStream>>> tls_connect(tcp::socket sock,
                                                                    std::string server_name,
                                                                    TlsMode mode) {
  std::string name = strip_brackets(server_name);
  bool ip = is_ip(name);
  if (name.empty() || (!ip && !valid_dns_name(name)))
    co_return TransportFailure{"tls handshake: invalid server name", FailureKind::other};
  auto& cfg = config_for(mode);
  if (!cfg.ctx) co_return TransportFailure{"tls config: " + cfg.error, FailureKind::other};
  io::TlsStream::Inner s(std::move(sock), *cfg.ctx);
  // Server name indication is defined for DNS names only, so an IP literal is not sent. The
  // verifier is given the name in both cases, before the handshake needs it.
  if (!ip) SSL_set_tlsext_host_name(s.native_handle(), name.c_str());
  trust::set_expected_name(s.native_handle(), name);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, io::use_nothrow);
  if (ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return TransportFailure{"tls handshake: tls handshake eof", FailureKind::other};
    // Lost connections get their own failure kind, which lets a caller tell them from a refused
    // handshake.
    if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
        ec == asio::error::not_connected || ec == asio::error::broken_pipe)
      co_return TransportFailure{"tls handshake: " + ec.message(), FailureKind::connection_failed};
    std::string text = ec.message();
    // The verifier's own reason, if it has one, replaces the general TLS error text.
    if (auto why = trust::last_failure(s.native_handle())) text = why->text();
    co_return TransportFailure{"tls handshake: " + text, FailureKind::other};
  }
  co_return std::make_unique<io::TlsStream>(std::move(s));
}

// ---------------------------------------------------------------- VLESS

VlessHandshake unavailable_vless_handshake() {
  // The co_return makes this lambda a coroutine, so the exception appears when the result is
  // awaited and lands in vless_connect's handlers.
  return [](std::unique_ptr<io::ByteStream>, VlessParams,
            Bytes) -> asio::awaitable<std::unique_ptr<io::ByteStream>> {
    throw std::runtime_error("REALITY client unavailable");
    co_return nullptr;
  };
}

asio::awaitable<Result<std::unique_ptr<io::ByteStream>>> vless_connect(
    const VlessHandshake& handshake, std::unique_ptr<io::ByteStream> tcp_stream, VlessParams p) {
  auto fail = [](std::string t) { return TransportFailure{"vless handshake: " + t, FailureKind::other}; };
  if (p.server_name.empty()) co_return fail("empty domain");
  if (!valid_dns_name(p.server_name)) co_return fail("invalid domain");
  const auto key = reality::decode_public_key(p.public_key);
  if (!key.key) co_return fail(key.error);
  const Bytes kb(key.key->begin(), key.key->end());
  std::string error;
  try {
    co_return co_await handshake(std::move(tcp_stream), std::move(p), kb);
  } catch (const std::system_error& e) {
    // Cancellation must unwind the caller and not be reported as a failed handshake.
    if (e.code() == asio::error::operation_aborted) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return fail(error);
}

}  // namespace tavo::transport
