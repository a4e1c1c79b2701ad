/*
 * Opens and maintains HTTP/2 connections to a proxy node and turns request streams on them into
 * response bodies or byte streams. A connector pairs one TLS context with a carrier pool;
 * open_via_h2 leases a carrier from that pool, or has one built by TCP connect, TLS handshake and
 * HTTP/2 start, and sends a POST on it. A background ping loop measures the round trip and retires
 * dead carriers. That round trip feeds note_received, which readers call with the bytes they took
 * so the connection window can grow. Sockets are tracked in a registry under an id that the
 * carrier takes over once it exists.
 */
#include "engine/proxy/h2.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <mutex>

#include "engine/infra/base/log.hpp"
#include "engine/infra/base/socket_hook.hpp"
#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/health.hpp"
#include "engine/proxy/pool_open.hpp"
#include "engine/proxy/settings.hpp"
#include "engine/proxy/timed.hpp"
#include "lib/async/sync.hpp"
#include "lib/h2/tls.hpp"
#include "lib/trust/verifier.hpp"

namespace corvel::proxy {

namespace reg = corvel::infra::registry;
namespace mem = corvel::infra::memory;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kH2Target = "corvel_proxy::protocol::h2";
// Makes an awaited Asio operation return its error code in a tuple, so the connect, handshake and
// timer waits below branch on it where they would otherwise throw.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Must equal the initial value of CarrierState::window. note_received computes growth as next -
// kBaseWindow in unsigned arithmetic, and that cannot wrap because the window starts here and is
// never set lower.
constexpr std::uint32_t kBaseWindow = 2097152;

// Converts a PEM text, which may hold several certificates, to one DER blob per certificate. The
// BIO reads straight from the string's memory, so pem has to stay unchanged until BIO_free.
std::vector<std::vector<std::uint8_t>> pem_to_ders(const std::string& pem, std::string* error) {
  std::vector<std::vector<std::uint8_t>> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // i2d_X509 runs twice: with a null target it returns the encoded length, then it writes into
    // the sized buffer. It advances the pointer it is given, hence the separate p.
    int len = i2d_X509(x, nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len > 0 ? len : 0));
    unsigned char* p = der.data();
    if (len > 0) i2d_X509(x, &p);
    X509_free(x);
    out.push_back(std::move(der));
  }
  // The loop ends when the reader finds no further certificate, which leaves an entry in OpenSSL's
  // per-thread error queue. Left there, it could be mistaken for the failure of a later TLS call
  // on this thread.
  ERR_clear_error();
  BIO_free(bio);
  if (out.empty() && error) *error = "no certificate in a configured node trust anchor";
  return out;
}

// The last context built and the settings object it was built from; mu guards both. Holding the
// settings pointer also keeps that object alive, so a new settings object cannot reuse its address
// and pass for the old one.
struct TlsCache {
  std::mutex mu;
  std::shared_ptr<const ProxySettings> settings;
  std::shared_ptr<asio::ssl::context> ctx;
};
TlsCache& tls_cache() {
  // Allocated once and deliberately not destroyed, so code still running during static destruction
  // can use the cache.
  static TlsCache* c = new TlsCache;
  return *c;
}

// Builds the client context in two steps: fixed protocol parameters, then certificate verification
// from the settings. The result is the context or a text saying which step failed.
std::variant<std::shared_ptr<asio::ssl::context>, std::string> build_tls_context(const ProxySettings& s) {
  auto ctx = std::make_shared<asio::ssl::context>(tavo::h2::make_client_context({"h2"}));
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256") != 1 ||
      SSL_CTX_set_cipher_list(native, "ECDHE-ECDSA-AES128-GCM-SHA256") != 1 ||
      SSL_CTX_set1_groups_list(native, "X25519:P-256") != 1 ||
      SSL_CTX_set1_sigalgs_list(native,
                                "ECDSA+SHA256:ECDSA+SHA384:ed25519:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
                                "rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512") != 1) {
    ERR_clear_error();
    return std::string("TLS client configuration refused by the TLS library");
  }
  std::shared_ptr<const tavo::trust::BothVerifier> verifier;
  // Configured anchors are appended to the built-in roots, so they extend the accepted set and do
  // not replace it. Without anchors the verifier stays null, and install receives that null
  // together with the pins.
  if (!s.node_trust_anchors_pem.empty()) {
    auto roots = tavo::trust::builtin_root_ders();
    for (const auto& pem : s.node_trust_anchors_pem) {
      std::string err;
      auto ders = pem_to_ders(pem, &err);
      if (!err.empty()) return err;
      for (auto& d : ders) roots.push_back(std::move(d));
    }
    std::vector<tavo::trust::DerView> views(roots.begin(), roots.end());
    auto built = tavo::trust::build_trust_verifier(views, views);
    if (!built.verifier)
      return "node trust anchors: " + (built.error ? built.error->text() : std::string("unusable"));
    verifier = built.verifier;
  }
  if (!tavo::trust::install(native, verifier, s.node_pins))
    return std::string("TLS verifier set-up refused by the TLS library");
  return ctx;
}


reg::AttemptOutcome connect_class(const std::error_code& ec) {
  return reg::classify_connect_error(reg::io_error_kind(ec));
}
reg::AttemptOutcome handshake_class(const std::error_code& ec) {
  return reg::classify_handshake_error(reg::io_error_kind(ec));
}

// Pings one carrier until it closes, stops answering or is destroyed. The first ping goes out at
// once, so the round trip that note_received waits for is known early. If a path breaks just after
// an answer, 10 s of sleep and 10 s of ping timeout pass, so about 20 s, before the carrier is
// marked dead.
asio::awaitable<void> h2_session_pump(std::weak_ptr<H2Carrier> weak) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer sleep(ex);
  for (;;) {
    {
      // The strong reference lives in this inner block and is released before the sleep. Held
      // across the sleep, it would keep an otherwise unused carrier and its connection alive.
      auto carrier = weak.lock();
      if (!carrier || carrier->closed()) break;
      // Kept in a named variable because a coroutine lambda's captures live in the closure object,
      // which has to outlive the awaited call.
      auto conn_ping = [carrier]() -> asio::awaitable<std::chrono::microseconds> {
        co_return co_await carrier->connection().ping();
      };
      try {
        auto rtt = co_await timed(conn_ping(), 10s);
        if (!rtt) {
          // A PING left unanswered: the node or the path is gone.
          CORVEL_DEBUG(kH2Target, "h2 session ended: {}", "ping not acknowledged");
          carrier->mark_dead();
          break;
        }
        // Clamped to at least 1 because note_received reads 0 as "not measured yet".
        carrier->state()->rtt_us = static_cast<std::uint64_t>(std::max<std::int64_t>(1, rtt->count()));
      } catch (const std::exception& e) {
        // A carrier that was already closed makes the ping fail as a matter of course, so only an
        // unexpected end is logged.
        if (!carrier->closed()) CORVEL_DEBUG(kH2Target, "h2 session ended: {}", e.what());
        carrier->mark_dead();
        break;
      }
    }
    sleep.expires_after(10s);
    auto [ec] = co_await sleep.async_wait(kNothrow);
    if (ec) break;
  }
}

}  // namespace

// Returns the cached context while the settings are the same object; the comparison is by pointer,
// not by content. The lock is held during the build, so concurrent callers wait for one result and
// do not each build their own. A failed build is not stored, and the next call tries again.
std::variant<std::shared_ptr<asio::ssl::context>, std::string> node_tls_context() {
  auto s = proxy_settings();
  auto& c = tls_cache();
  std::lock_guard lock(c.mu);
  if (c.ctx && c.settings == s) return c.ctx;
  auto built = build_tls_context(*s);
  if (auto* ctx = std::get_if<std::shared_ptr<asio::ssl::context>>(&built)) {
    c.ctx = *ctx;
    c.settings = s;
  }
  return built;
}

// Does no network I/O: carriers are opened later through the pool. The TLS context is fixed in the
// node here, so a later settings change affects new connectors, while this one goes on opening
// carriers with the context it has.
std::variant<std::shared_ptr<H2Transport>, std::string> build_h2_connector(std::string authorization,
                                                                           Endpoint address,
                                                                           std::string host_label,
                                                                           asio::any_io_executor runtime) {
  auto tls = node_tls_context();
  if (auto* err = std::get_if<std::string>(&tls)) return *err;
  auto node = std::make_shared<H2Node>();
  node->address = address;
  node->server_name = address.address().to_string();
  node->host_label = std::move(host_label);
  node->tls = std::get<std::shared_ptr<asio::ssl::context>>(tls);
  auto t = std::make_shared<H2Transport>();
  t->address = address;
  t->authorization = std::move(authorization);
  t->authority = endpoint_text(address);
  t->node = std::move(node);
  t->pool = CarrierPool::create(PoolKind::H2, std::move(runtime));
  return t;
}

// One stream may receive 32 MiB ahead while the whole connection starts at 2 MiB, so the
// connection window is the effective limit at first, and it is the one note_received enlarges.
tavo::h2::ClientSettings carrier_settings() {
  tavo::h2::ClientSettings s;
  s.initial_stream_window = 33554432;
  s.initial_connection_window = kBaseWindow;
  s.minimal_settings = true;
  s.credit_on_read = true;
  return s;
}

H2Carrier::H2Carrier(std::shared_ptr<tavo::h2::ClientConnection> conn, std::shared_ptr<const H2Node> node,
                     std::uint64_t id)
    : conn_(std::move(conn)), node_(std::move(node)), id_(id) {
  state_->created_ms = reg::elapsed_ms();
  state_->last_check_ms = reg::elapsed_ms();
}

// Undoes what the carrier holds outside itself: the window growth booked on the memory counter and
// the registry entry. From construction on, the carrier owns the entry, so code that has made one
// must not untrack the id as well.
H2Carrier::~H2Carrier() {
  conn_->close();
  if (auto acc = state_->accounted.load()) mem::counter_sub(1, acc);
  reg::untrack_proxy_stream(id_);
}

void H2Carrier::mark_dead() {
  // Set before the close so that closed() reports true from the first moment of the shutdown.
  dead_ = true;
  conn_->close();
}

// Doubles the connection window when at least half of it was consumed in under two round trips, a
// sign that the window limits throughput. With a 2097152-byte window and a 50 ms round trip,
// 1048576 bytes received within 100 ms raise it to 4194304, if the configured cap allows. Called
// by concurrent readers, hence the atomics and the growing flag.
void H2Carrier::note_received(std::size_t n) {
  auto& st = *state_;
  const auto received = st.received.fetch_add(n) + n;
  // Rounded up to 1 ms so that a round trip such as 300 µs does not give a zero-length interval,
  // in which growth would be impossible.
  const auto rtt_ms = std::max<std::uint64_t>(1, st.rtt_us.load() / 1000);
  if (st.rtt_us.load() == 0) return;
  const auto window = st.window.load();
  if (received < window / 2) return;
  // One reader at a time grows the window: two that both passed the check above
  // would account the same growth twice.
  if (st.growing.exchange(true)) return;
  // Clears the flag on every way out below, including the early returns; a flag left set would
  // stop growth for the rest of the carrier's life.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{st.growing};
  // Checked again now that the flag is held: another reader may have finished a round in between,
  // resetting the count or changing the window.
  if (st.received.load() < window / 2 || st.window.load() != window) return;
  const auto now = reg::elapsed_ms();
  // The min keeps the unsigned subtraction from wrapping when another thread stored a later time
  // than the one read here; the interval is then 0.
  const auto since = now - std::min(now, st.last_check_ms.load());
  std::uint64_t cap = connection_window_figure();
  // A figure of 0 or one that does not fit 32 bits falls back to the base size, which means no
  // growth. A figure lowered after the window grew makes next smaller than window, so the code
  // below also handles shrinking.
  if (cap == 0 || cap >= (1ull << 32)) cap = kBaseWindow;
  std::uint64_t next = window;
  if (since < 2 * rtt_ms)
    next = std::min<std::uint64_t>(static_cast<std::uint64_t>(window) * 2,
                                   std::max<std::uint64_t>(cap, kBaseWindow));
  // Starts a new measuring interval even when the window stays as it is; otherwise bytes from a
  // slow period would count towards the next one.
  st.received = 0;
  st.last_check_ms = now;
  if (next == window) return;
  st.window = static_cast<std::uint32_t>(next);
  // Growth beyond the base is booked in steps of 262144 bytes, rounded down. For next = 3000000
  // the excess is 902848, which gives three steps, 786432.
  const std::uint64_t above = (next - kBaseWindow) / 262144 * 262144;
  const auto before = st.accounted.load();
  // The counter's answer, not the wish, decides: accounted stores what was returned, the
  // connection window is set from it, and the destructor gives back that same amount.
  const auto now_accounted = mem::counter_rebase(1, 0, above, before);
  st.accounted = static_cast<std::uint32_t>(now_accounted);
  if (now_accounted != before)
    conn_->set_connection_window(static_cast<std::int32_t>(kBaseWindow + now_accounted));
}

// Registers the attempt first, then connects. Both failure exits remove the entry again; on
// success the id passes to the caller, who must untrack it or hand it to a carrier.
asio::awaitable<std::variant<NodeTcp, NodeTcpFailure>> connect_node_tcp(Endpoint address,
                                                                        std::string host_label,
                                                                        std::uint8_t kind) {
  using R = std::variant<NodeTcp, NodeTcpFailure>;
  auto ex = co_await asio::this_coro::executor;
  const auto id = reg::register_proxy_stream(kind, address, host_label);
  const auto t0 = std::chrono::steady_clock::now();
  auto stage0 = reg::begin_tunnel_connect(host_label);
  asio::ip::tcp::socket sock(ex);
  std::error_code ec;
  // Opened explicitly because prepare_socket needs a native handle before the connect starts;
  // async_connect would otherwise open the socket itself.
  sock.open(address.protocol(), ec);
  if (!ec) {
    infra::prepare_socket(sock.native_handle(), address.protocol().family());
    auto connect = [&]() -> asio::awaitable<std::error_code> {
      auto [e] = co_await sock.async_connect(address, kNothrow);
      co_return e;
    };
    auto r = co_await timed(connect(), 3s);
    if (!r) {
      reg::finish_tunnel_attempt(stage0, std::chrono::steady_clock::now() - t0, reg::AttemptOutcome::Timeout);
      reg::untrack_proxy_stream(id);
      co_return R(NodeTcpFailure{true, {}});
    }
    ec = *r;
  }
  if (ec) {
    reg::finish_tunnel_attempt(stage0, std::chrono::steady_clock::now() - t0, connect_class(ec));
    reg::untrack_proxy_stream(id);
    co_return R(NodeTcpFailure{false, io_error_text(ec)});
  }
  const auto d_tcp = std::chrono::steady_clock::now() - t0;
  reg::succeed_tunnel_attempt(stage0, d_tcp);
  // Frames are written whole; waiting to coalesce them only adds delay.
  std::error_code nd, le, pe;
  sock.set_option(asio::ip::tcp::no_delay(true), nd);
  auto local = sock.local_endpoint(le);
  auto peer = sock.remote_endpoint(pe);
  // The endpoint queries can fail if the peer has already dropped the connection. That is recorded
  // as an absent endpoint and does not fail the connect.
  reg::note_stream_details(id, le ? std::nullopt : std::optional(local),
                           pe ? std::nullopt : std::optional(peer), sock.native_handle());
  co_return R(NodeTcp{std::move(sock), id, t0, d_tcp});
}

// Runs the stages in order and maps each failure to its own ConnectError kind. A failed TCP stage
// has already removed its registry entry, so that exit does not untrack; the later failures have
// to.
asio::awaitable<std::variant<std::shared_ptr<H2Carrier>, ConnectError>> new_h2_carrier(
    std::shared_ptr<const H2Node> node) {
  using R = std::variant<std::shared_ptr<H2Carrier>, ConnectError>;
  auto ex = co_await asio::this_coro::executor;
  auto tcp = co_await connect_node_tcp(node->address, node->host_label, 0);
  if (auto* f = std::get_if<NodeTcpFailure>(&tcp))
    co_return R(f->timeout ? ConnectError{ConnectError::Kind::TcpConnectTimeout, {}, {}}
                           : ConnectError{ConnectError::Kind::TcpConnect, f->text, {}});
  auto& opened = std::get<NodeTcp>(tcp);
  const auto id = opened.id;
  const auto d_tcp = opened.tcp_time;
  auto sock = std::move(opened.sock);
  auto stage1 = reg::begin_tunnel_handshake(node->host_label);
  const auto t1 = std::chrono::steady_clock::now();
  tavo::io::TlsStream::Inner tls(std::move(sock), *node->tls);
  // Has to precede the handshake, since the certificate is checked against this name while the
  // handshake runs.
  tavo::trust::set_expected_name(tls.native_handle(), node->server_name);
  auto handshake = [&]() -> asio::awaitable<std::error_code> {
    auto [e] = co_await tls.async_handshake(asio::ssl::stream_base::client, kNothrow);
    co_return e;
  };
  // The handshake gets what the TCP connect left of the 3 s: after a connect of 1.2 s it has 1.8
  // s. The clamp avoids a negative timeout.
  const auto left = d_tcp >= 3s ? std::chrono::steady_clock::duration::zero() : 3s - d_tcp;
  auto hr = co_await timed(handshake(), left);
  if (!hr) {
    reg::finish_tunnel_attempt(stage1, std::chrono::steady_clock::now() - t1, reg::AttemptOutcome::Timeout);
    reg::forget_stream_socket(id);
    reg::untrack_proxy_stream(id);
    co_return R(ConnectError{ConnectError::Kind::HandshakeTimeout,
                             {},
                             std::chrono::duration_cast<std::chrono::nanoseconds>(d_tcp)});
  }
  if (*hr) {
    std::string why = io_error_text(*hr);
    // The verifier's own reason, when there is one, replaces the generic TLS error text, so a
    // rejected certificate can be told from a broken connection.
    if (auto f = tavo::trust::last_failure(tls.native_handle())) why = f->text();
    reg::finish_tunnel_attempt(stage1, std::chrono::steady_clock::now() - t1, handshake_class(*hr));
    reg::forget_stream_socket(id);
    reg::untrack_proxy_stream(id);
    co_return R(ConnectError{ConnectError::Kind::Handshake, why, {}});
  }
  reg::succeed_tunnel_attempt(stage1, std::chrono::steady_clock::now() - t1);
  reg::mark_stream_established(id);
  std::shared_ptr<tavo::h2::ClientConnection> conn;
  try {
    conn = tavo::h2::ClientConnection::start(std::make_unique<tavo::io::TlsStream>(std::move(tls)),
                                             carrier_settings());
  } catch (const std::exception& e) {
    reg::untrack_proxy_stream(id);
    co_return R(ConnectError{ConnectError::Kind::H2Handshake, e.what(), {}});
  }
  auto carrier = std::make_shared<H2Carrier>(std::move(conn), node, id);
  // The pump receives a weak pointer and so does not keep the carrier alive. It runs on a strand
  // of its own, separate from the caller's coroutine.
  asio::co_spawn(asio::make_strand(ex), h2_session_pump(carrier), asio::detached);
  co_return R(std::move(carrier));
}

// Checks the request line and the header values before anything is sent, so bad input comes back
// as an error with no stream opened. The target, if present, travels in the "server" header.
std::variant<tavo::h2::Request, ProxyError> build_carrier_uri(const std::string& authority,
                                                              const std::string& path,
                                                              const std::string& authorization,
                                                              const std::optional<std::string>& target) {
  tavo::h2::Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = authority;
  req.path = path;
  if (auto why = tavo::h2::check_request(req)) return ProxyError::uri(*why);
  if (auto why = tavo::h2::check_header("authorization", authorization)) return ProxyError::http(*why);
  req.headers.emplace_back("authorization", authorization);
  // Marks the credential as never indexed in HPACK, which keeps it out of the header compression
  // tables.
  req.never_indexed.push_back("authorization");
  if (target) {
    if (auto why = tavo::h2::check_header("server", *target)) return ProxyError::http(*why);
    req.headers.emplace_back("server", *target);
  }
  return req;
}

// Submits the request and waits up to 10 s for response headers; a status other than 200 becomes
// an error. The body argument is used in OneShot mode alone: Open announces a body written later,
// and Bodiless sends none. The returned stream has no slot yet; the callers attach it.
asio::awaitable<std::variant<CarrierStream, ProxyError>> send_carrier_request(
    std::shared_ptr<H2Carrier> carrier, tavo::h2::Request request, BodyMode mode, Bytes body) {
  using R = std::variant<CarrierStream, ProxyError>;
  if (mode == BodyMode::Open) request.streaming_body = true;
  if (mode == BodyMode::OneShot) request.body = std::make_shared<const Bytes>(std::move(body));
  CarrierStream out;
  out.carrier = carrier;
  try {
    out.response = co_await carrier->connection().submit(std::move(request));
  } catch (const std::exception& e) {
    co_return R(ProxyError::h2(e.what()));
  }
  // The wait covers the node's stream concurrency too: a node that allows no
  // stream at all cannot hold the flow longer than this.
  std::optional<std::string> failure;
  auto wait = [&]() -> asio::awaitable<bool> {
    try {
      co_await out.response.wait_headers();
      co_return true;
    } catch (const std::exception& e) {
      failure = e.what();
      co_return false;
    }
  };
  auto got = co_await timed(wait(), 10s);
  if (!got) co_return R(ProxyError::open_timeout());
  if (!*got) co_return R(ProxyError::h2(failure.value_or("stream failed")));
  const int status = out.response.status();
  if (status == 401) co_return R(ProxyError::unauthorized());
  if (status != 200) co_return R(ProxyError::unknown_status(status));
  co_return R(std::move(out));
}

// Takes its slot from a fresh record, so the request does not count against the pool's carriers.
// There is one attempt, and a failure leaves the carrier as it is.
asio::awaitable<std::variant<CarrierStream, ProxyError>> open_h2_stream_on(std::shared_ptr<H2Carrier> carrier,
                                                                           const H2Transport& transport,
                                                                           const std::string& path,
                                                                           std::optional<std::string> target,
                                                                           BodyMode mode, Bytes body) {
  using R = std::variant<CarrierStream, ProxyError>;
  auto record = std::make_shared<CarrierRecord>();
  auto slot = take_stream_slot(record, RequestKind::Dns, std::nullopt, false);
  auto req = build_carrier_uri(transport.authority, path, transport.authorization, target);
  if (auto* e = std::get_if<ProxyError>(&req)) co_return R(*e);
  auto r = co_await send_carrier_request(carrier, std::get<tavo::h2::Request>(std::move(req)), mode,
                                         std::move(body));
  if (auto* s = std::get_if<CarrierStream>(&r)) s->slot = std::move(slot);
  co_return r;
}

// Supplies the pool's pass loop with two callbacks, one that builds a carrier and one that uses a
// lease. Both capture this frame by reference, which holds because the loop is awaited here; the
// caller has to keep transport and path alive until then.
asio::awaitable<std::variant<CarrierStream, ProxyError>> open_via_h2(
    const H2Transport& transport, const std::string& path, std::optional<std::string> target, BodyMode mode,
    Bytes body, RequestKind kind, std::optional<std::string> spread_key) {
  using Used = std::variant<CarrierStream, ProxyError, AnotherPass<ProxyError>>;
  auto& pool = *transport.pool;
  auto build = [&transport]() -> asio::awaitable<std::variant<std::shared_ptr<Carrier>, ProxyError>> {
    auto built = co_await new_h2_carrier(transport.node);
    if (auto* err = std::get_if<ConnectError>(&built)) co_return ProxyError::of_connect(*err);
    co_return std::shared_ptr<Carrier>(std::get<std::shared_ptr<H2Carrier>>(std::move(built)));
  };
  // A failed request removes its carrier and tries another pass.
  auto use = [&](CarrierLease lease) -> asio::awaitable<Used> {
    auto carrier = std::static_pointer_cast<H2Carrier>(lease.carrier.carrier);
    auto req = build_carrier_uri(transport.authority, path, transport.authorization, target);
    // An invalid request would fail the same way on another carrier, so the error ends the loop
    // and the carrier stays in the pool.
    if (auto* e = std::get_if<ProxyError>(&req)) co_return Used(std::move(*e));
    // The body is copied, not moved, because a further pass may need it again.
    auto r = co_await send_carrier_request(carrier, std::get<tavo::h2::Request>(std::move(req)), mode, body);
    if (auto* s = std::get_if<CarrierStream>(&r)) {
      // The slot moves from the lease into the stream, so it stays occupied for as long as the
      // stream lives.
      s->slot = std::move(lease.slot);
      co_return Used(std::move(*s));
    }
    pool.remove_carrier(lease.carrier.carrier);
    co_return Used(AnotherPass<ProxyError>{std::get<ProxyError>(std::move(r))});
  };
  co_return co_await open_through_pool<CarrierStream, ProxyError>(pool, kind, std::move(spread_key),
                                                                  ProxyError::no_carrier(), ProxyError::no_carrier(),
                                                                  std::move(build), std::move(use));
}

asio::awaitable<std::variant<Bytes, ProxyError>> read_body(CarrierStream& stream, std::size_t limit) {
  using R = std::variant<Bytes, ProxyError>;
  Bytes out;
  try {
    while (auto chunk = co_await stream.response.next_data()) {
      // Tested before appending, so the buffer does not exceed the limit. With the default of
      // 65537, a body of exactly that size passes and one more byte fails.
      if (out.size() + chunk->size() > limit) co_return R(ProxyError::io("response body too large"));
      out.insert(out.end(), chunk->begin(), chunk->end());
      stream.carrier->note_received(chunk->size());
    }
  } catch (const std::exception& e) {
    co_return R(ProxyError::h2(e.what()));
  }
  co_return R(std::move(out));
}

// ---- byte adapter ----
H2ByteStream::~H2ByteStream() {
  if (held_.size() > held_off_) {
    const auto rest = held_.size() - held_off_;
    mem::counter_add(1, -static_cast<std::int64_t>(rest));
    // The connection's window gets back what this stream leaves unread.
    s_.response.give_credit(rest);
  }
}

// Hands out one received chunk piece by piece and fetches the next when it is used up. A return of
// 0 for a non-empty buffer means the end of the stream. Bytes already held are still delivered
// after close().
asio::awaitable<std::size_t> H2ByteStream::read_some(std::span<std::uint8_t> buf) {
  while (held_off_ >= held_.size()) {
    if (ended_ || closed_) co_return 0;
    std::optional<Bytes> chunk;
    try {
      chunk = co_await s_.response.next_data_held();
    } catch (const std::exception& e) {
      throw std::system_error(std::make_error_code(std::errc::io_error), e.what());
    }
    if (!chunk) {
      ended_ = true;
      co_return 0;
    }
    // An empty DATA frame is skipped, because returning 0 for it would look like the end of the
    // stream.
    if (chunk->empty()) continue;
    held_ = std::move(*chunk);
    held_off_ = 0;
    mem::counter_add(1, static_cast<std::int64_t>(held_.size()));
  }
  const auto n = std::min(buf.size(), held_.size() - held_off_);
  std::memcpy(buf.data(), held_.data() + held_off_, n);
  held_off_ += n;
  if (held_off_ >= held_.size()) {
    held_.clear();
    held_off_ = 0;
  }
  // Credit goes back for the bytes handed to the reader, not for the whole frame.
  if (n != 0 && s_.response.give_credit(n)) {
    received_ += n;
    if (s_.carrier) s_.carrier->note_received(n);
  }
  // Takes off what was added when the chunk arrived, so the counter reflects the bytes still held.
  mem::counter_add(1, -static_cast<std::int64_t>(n));
  co_return n;
}

// Sends one copied piece and reports its size, which may be less than the buffer; write_all loops
// over it. For 150000 bytes the pieces are 65536, 65536 and 18928.
asio::awaitable<std::size_t> H2ByteStream::write_some(std::span<const std::uint8_t> buf) {
  if (closed_ || write_closed_) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
  if (buf.empty()) co_return 0;
  const auto n = std::min<std::size_t>(buf.size(), 65536);
  try {
    co_await s_.response.write_body(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
  } catch (const std::exception& e) {
    throw std::system_error(std::make_error_code(std::errc::broken_pipe), e.what());
  }
  co_return n;
}

asio::awaitable<void> H2ByteStream::write_all(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await write_some(buf);
    buf = buf.subspan(n);
  }
}

asio::awaitable<void> H2ByteStream::shutdown_write() {
  if (closed_ || write_closed_) co_return;
  // Set before the body is ended, so a repeated call returns early and later writes fail with
  // broken_pipe. Reading goes on.
  write_closed_ = true;
  s_.response.end_body();
  co_return;
}

// Ends both directions at once by cancelling the stream, unlike shutdown_write, which finishes the
// body in order. The carrier stays usable for other streams.
void H2ByteStream::close() noexcept {
  closed_ = true;
  ended_ = true;
  s_.response.cancel();
}

}  // namespace corvel::proxy
