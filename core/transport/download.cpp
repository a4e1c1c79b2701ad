/*
 * Runs the client's raw calls through the transport's normal exchange and then, for downloads that
 * qualify, fetches again over HTTP/1.1 from the call's own host. run_download decides this once
 * send has finished. download_fallback loops over hops, opening a new connection for each,
 * following at most five https redirects and undoing gzip at the end. Failures it handles become a
 * reply with status 0, a message and a kind, while cancellation is thrown onward.
 */
#include "core/transport/download.hpp"

#include "core/transport/deadline.hpp"
#include "core/transport/exchange.hpp"
#include "core/transport/url.hpp"
#include "lib/io/http1.hpp"

#include <zlib.h>

namespace tavo::transport {

// Timeouts the call leaves unset keep the defaults of CallOptions, and the retry count falls back
// to 3.
CallOptions build_call_options(const HttpCall& c, std::uint8_t origin) {
  CallOptions o;
  o.name = c.name;
  if (c.connect_timeout) o.connect_timeout = *c.connect_timeout;
  if (c.retry_interval) o.retry_interval = *c.retry_interval;
  if (c.request_timeout) o.request_timeout = *c.request_timeout;
  o.retries = c.retries.value_or(3);
  o.raw = c.raw;
  o.follow_redirects = true;
  o.quiet = false;
  // Method 0 is GET, which may be repeated whatever the caller's flag says; for other methods the
  // flag decides.
  o.idempotent = c.method == 0 ? true : c.idempotent;
  o.suppress_unauthorised = c.never_unauthorised || c.passive;
  o.passive = c.passive;
  o.client_kind = c.client_kind;
  o.origin = origin;
  return o;
}

HttpRequest build_http_request(const HttpCall& c) {
  HttpRequest r;
  r.path = c.path;
  r.query = c.query;
  r.headers = c.headers;
  r.method = c.method;
  r.body = c.body;
  // An empty host counts as no host, the same rule run_download applies before a fallback.
  if (c.host && !c.host->empty()) r.host = c.host;
  r.port = c.port;
  return r;
}

std::variant<Bytes, std::string> gunzip(const Bytes& in, std::size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::string("init failed");
  Bytes out;
  std::uint8_t buf[16384];
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of stream" : "invalid data");
      inflateEnd(&zs);
      return msg;
    }
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    // Checked after each chunk of up to 16384 bytes, so the output passes the limit by less than
    // one chunk before it is refused. With a limit of 20000, a full first chunk is accepted and a
    // full second one, making 32768, is not.
    if (out.size() > limit) {
      inflateEnd(&zs);
      return std::string("decoded body too large");
    }
    // Input used up with room left in the buffer means the stream was cut short. If the buffer is
    // exactly full, zlib may still hold output, so the loop goes round once more.
    if (rc != Z_STREAM_END && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::string("unexpected end of stream");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

namespace {

// One hop of the fallback, replaced as a whole on a redirect. The host is kept without brackets,
// and an unset port means the default of the scheme.
struct Target {
  std::string scheme = "https";
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path = "/";
  std::optional<std::string> query;
};

// The HTTP/1.1 exchange, with header values made valid UTF-8.
asio::awaitable<io::Http1Reply> h1_exchange(io::ByteStream& s, std::string request, std::size_t limit) {
  auto reply = co_await io::http1_exchange(s, std::move(request), limit);
  for (auto& [name, value] : reply.headers) value = sanitize_utf8(value);
  co_return reply;
}

// Takes the target by value because cancelled work may still be unwinding after the deadline has
// returned to the caller. Lookup, connect and TLS handshake all share that one deadline.
asio::awaitable<Result<std::unique_ptr<io::ByteStream>>> open_hop(Target t) {
  std::uint16_t port = t.port.value_or(t.scheme == "http" ? 80 : 443);
  auto sock = co_await connect_tcp(t.host, port);
  if (auto* f = std::get_if<TransportFailure>(&sock)) co_return *f;
  auto& s = std::get<asio::ip::tcp::socket>(sock);
  if (t.scheme == "http") co_return std::unique_ptr<io::ByteStream>(std::make_unique<io::TcpStream>(std::move(s)));
  auto tls = co_await tls_connect(std::move(s), t.host, TlsMode::http1);
  if (auto* f = std::get_if<TransportFailure>(&tls)) co_return *f;
  co_return std::unique_ptr<io::ByteStream>(std::move(std::get<std::unique_ptr<io::TlsStream>>(tls)));
}

}  // namespace

asio::awaitable<ExchangeReply> download_fallback(std::shared_ptr<Transport> transport,
                                                 const CallContext& ctx, const HttpCall& call,
                                                 std::string api_host) {
  auto start = std::chrono::steady_clock::now();
  auto limit = transport->settings().max_body_bytes;
  Target t;
  // The call must carry a host; run_download checks this first.
  t.host = ascii_lower(*call.host);
  // An empty path becomes "/", and "a/b" becomes "/a/b".
  t.path = call.path.empty() ? "/" : (call.path[0] == '/' ? call.path : "/" + call.path);
  if (!call.query.empty()) t.query = encode_query(call.query);
  // Port 443 is the default and is dropped, which keeps it out of the host header.
  if (call.port && *call.port != 443) t.port = call.port;
  auto connect_timeout = call.connect_timeout.value_or(Millis(5000));
  std::uint32_t redirects = 0;
  auto reply = new_reply(call.name, t.path, ctx.request_id, call.client_kind, 0, 0);
  reply.api_host = api_host;
  // Clears whatever an earlier step put into the reply, so a failure carries no headers and an
  // empty but non-null body. The duration is capped to fit 32 bits.
  auto fail = [&](std::string msg, FailureKind k) {
    reply.failure_message = std::move(msg);
    reply.failure_kind = k;
    reply.status = 0;
    reply.headers.clear();
    reply.body = std::make_shared<Bytes>();
    reply.duration_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms_since(start), 0xFFFFFFFFu));
    return reply;
  };
  for (;;) {
    reply.target = t.path;
    // The limit starts afresh for each hop: with the default of 5000 ms, a first request and five
    // redirects could spend up to 30 seconds connecting.
    auto opened = co_await run_with_deadline(open_hop(t), connect_timeout);
    if (!opened)
      co_return fail("connect timed out after " + std::to_string(connect_timeout.count()) + "ms",
                     FailureKind::timed_out);
    if (auto* f = std::get_if<TransportFailure>(&*opened)) co_return fail(f->message, f->kind);
    auto stream = std::move(std::get<std::unique_ptr<io::ByteStream>>(*opened));
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8443
    // gives "[::1]:8443".
    std::string host_header = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port) host_header += ":" + std::to_string(*t.port);
    std::string target = t.path + (t.query ? "?" + *t.query : "");
    // The request line and header values must not carry control characters.
    auto bad_token = [](std::string_view v) { return !io::http1_token_ok(v); };
    auto bad_value = [](std::string_view v) { return !io::http1_value_ok(v); };
    // Repeated on every hop, since after a redirect the path, query and host come from the
    // server's location value.
    if (bad_token(target) || bad_token(host_header) || bad_value(ctx.headers.user_agent))
      co_return fail("invalid request: invalid request target or header", FailureKind::other);
    std::string req = "GET " + target + " HTTP/1.1\r\nhost: " + host_header + "\r\naccept-encoding: gzip\r\n";
    if (!ctx.headers.user_agent.empty()) req += "user-agent: " + ctx.headers.user_agent + "\r\n";
    req += "\r\n";
    io::Http1Reply resp;
    try {
      resp = co_await h1_exchange(*stream, req, limit);
    } catch (const std::system_error& e) {
      // Cancellation has to reach the caller as an exception and must not turn into a failed
      // reply.
      if (e.code() == asio::error::operation_aborted) throw;
      co_return fail(std::string("http1: ") + e.what(), FailureKind::other);
    } catch (const std::exception& e) {
      co_return fail(std::string("http1: ") + e.what(), FailureKind::other);
    }
    stream->close();
    auto s = resp.status;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      const std::string* loc = nullptr;
      for (auto& [n, v] : resp.headers)
        if (n == "location") {
          loc = &v;
          break;
        }
      if (loc && !loc->empty()) {
        // Counts the redirects already followed, so five are allowed and a sixth location ends the
        // download.
        if (redirects >= 5) co_return fail("download fallback: redirect limit exceeded", FailureKind::other);
        // The location may be relative, so the current hop is rebuilt as a base URL, with the
        // brackets an IPv6 host needs there.
        ParsedUrl base;
        base.scheme = t.scheme;
        base.has_authority = true;
        base.host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
        base.port = t.port;
        base.path = t.path;
        base.query = t.query;
        // If no usable https address results, control falls through and the redirect answer itself
        // becomes the reply.
        auto u = resolve_url(base, *loc);
        // Downloads stay on TLS: a location that leaves https is not followed.
        if (u && u->scheme == "https" && !u->host.empty()) {
          std::string h = u->host;
          if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
          t = Target{u->scheme, h, u->port, u->path.empty() ? "/" : u->path, u->query};
          ++redirects;
          continue;
        }
      }
    }
    SharedBytes body = std::make_shared<Bytes>(std::move(resp.body));
    if (!body->empty()) {
      for (auto& [n, v] : resp.headers)
        if (n == "content-encoding" && iequals(v, "gzip")) {
          // The decoded size has its own limit, separate from the one on the bytes received.
          auto g = gunzip(*body, transport->settings().max_decoded_body_bytes);
          if (auto* err = std::get_if<std::string>(&g))
            co_return fail("download fallback: gzip: " + *err, FailureKind::other);
          body = std::make_shared<Bytes>(std::move(std::get<Bytes>(g)));
          break;
        }
    }
    reply.status = s;
    // HTTP/1.1 has no such header field, so the entry is made from the status and placed first.
    reply.headers = {{":status", std::to_string(s)}};
    for (auto& h : resp.headers) reply.headers.push_back(h);
    reply.body = body;
    auto total = ms_since(start);
    reply.timings = "{request_phase: completed, fallback: http1, redirects: " + std::to_string(redirects) +
                    ", total_ms: " + std::to_string(total) + "}";
    reply.duration_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
    // A download host is not the service: its 401 does not end the user's session.
    reply.unauthorised = false;
    co_return reply;
  }
}

asio::awaitable<ExchangeReply> run_download(std::shared_ptr<Transport> transport, CallContext ctx,
                                            HttpCall call) {
  auto res = co_await transport->send(ctx, build_http_request(call), build_call_options(call, 0));
  auto& r = res.reply;
  // Any status but 200 and 304 qualifies, so a 404 leads to the fallback as well. The call must
  // also be raw, ask for the fallback and name a host.
  bool fallback = call.raw && call.download_fallback && r.status != 200 && r.status != 304 &&
                  r.failure_kind != FailureKind::not_addressable && call.host && !call.host->empty();
  if (!fallback) co_return std::move(r);
  // The fallback reply keeps the API host that the first exchange reported.
  co_return co_await download_fallback(transport, ctx, call, r.api_host);
}

}  // namespace tavo::transport
