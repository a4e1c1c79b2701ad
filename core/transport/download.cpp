#include "core/transport/download.hpp"

#include "core/transport/deadline.hpp"
#include "core/transport/exchange.hpp"
#include "core/transport/url.hpp"

#include <zlib.h>

namespace tavo::transport {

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
  if (c.host && !c.host->empty()) r.host = c.host;
  r.port = c.port;
  return r;
}

std::variant<Bytes, std::string> gunzip(const Bytes& in, std::size_t limit) {
  z_stream zs{};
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
    if (out.size() > limit) {
      inflateEnd(&zs);
      return std::string("decoded body too large");
    }
    if (rc != Z_STREAM_END && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::string("unexpected end of stream");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

namespace {

struct Target {
  std::string scheme = "https";
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path = "/";
  std::optional<std::string> query;
};

struct H1Response {
  std::uint16_t status = 0;
  Pairs headers;
  Bytes body;
};

// Reads from a stream with a buffer of bytes not yet consumed.
struct Reader {
  h2::ByteStream& s;
  Bytes buf;
  std::size_t limit;
  asio::awaitable<bool> fill() {
    std::uint8_t tmp[16384];
    auto n = co_await s.read_some(tmp);
    if (n == 0) co_return false;
    buf.insert(buf.end(), tmp, tmp + n);
    co_return true;
  }
  asio::awaitable<std::string> line() {
    for (;;) {
      for (std::size_t i = 0; i + 1 < buf.size(); ++i)
        if (buf[i] == '\r' && buf[i + 1] == '\n') {
          std::string l(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(i));
          buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(i + 2));
          co_return l;
        }
      if (buf.size() > 65536) throw std::runtime_error("response line too long");
      bool more = co_await fill();
      if (!more) throw std::runtime_error("connection closed before message completed");
    }
  }
  asio::awaitable<void> exact(std::size_t n, Bytes& out) {
    while (buf.size() < n) {
      bool more = co_await fill();
      if (!more) throw std::runtime_error("connection closed before message completed");
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return;
  }
};

asio::awaitable<H1Response> h1_exchange(h2::ByteStream& s, std::string request, std::size_t limit) {
  co_await s.write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  Reader r{s, {}, limit};
  H1Response resp;
  for (;;) {
    auto status_line = co_await r.line();
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12)
      throw std::runtime_error("invalid status line");
    resp.status = static_cast<std::uint16_t>(std::stoi(status_line.substr(9, 3)));
    resp.headers.clear();
    std::size_t head_bytes = 0;
    for (;;) {
      auto l = co_await r.line();
      if (l.empty()) break;
      head_bytes += l.size();
      if (head_bytes > 65536) throw std::runtime_error("response head too large");
      auto colon = l.find(':');
      if (colon == std::string::npos) throw std::runtime_error("invalid header line");
      resp.headers.emplace_back(ascii_lower(trim(l.substr(0, colon))), sanitize_utf8(trim(l.substr(colon + 1))));
    }
    if (resp.status >= 100 && resp.status < 200) continue;  // interim answers
    break;
  }
  bool chunked = false;
  std::optional<std::size_t> length;
  for (auto& [n, v] : resp.headers) {
    if (n == "transfer-encoding" && ascii_lower(v).find("chunked") != std::string::npos) chunked = true;
    if (n == "content-length") {
      try {
        length = static_cast<std::size_t>(std::stoull(v));
      } catch (...) {
        throw std::runtime_error("invalid content-length");
      }
    }
  }
  if (resp.status == 204 || resp.status == 304) co_return resp;
  if (chunked) {
    for (;;) {
      auto size_line = co_await r.line();
      std::size_t size = 0;
      try {
        size = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
      } catch (...) {
        throw std::runtime_error("invalid chunk size");
      }
      if (size == 0) {
        for (;;) {
          auto trailer = co_await r.line();
          if (trailer.empty()) break;
        }
        break;
      }
      if (resp.body.size() + size > limit) throw std::runtime_error("response body too large");
      co_await r.exact(size, resp.body);
      auto crlf = co_await r.line();
      if (!crlf.empty()) throw std::runtime_error("invalid chunk end");
    }
  } else if (length) {
    if (*length > limit) throw std::runtime_error("response body too large");
    co_await r.exact(*length, resp.body);
  } else {
    resp.body = std::move(r.buf);
    for (;;) {
      bool more = co_await r.fill();
      if (!more) break;
      resp.body.insert(resp.body.end(), r.buf.begin(), r.buf.end());
      r.buf.clear();
      if (resp.body.size() > limit) throw std::runtime_error("response body too large");
    }
  }
  co_return resp;
}

asio::awaitable<Result<std::unique_ptr<h2::ByteStream>>> open_hop(Target t) {
  std::uint16_t port = t.port.value_or(t.scheme == "http" ? 80 : 443);
  auto sock = co_await connect_tcp(t.host, port);
  if (auto* f = std::get_if<TransportFailure>(&sock)) co_return *f;
  auto& s = std::get<asio::ip::tcp::socket>(sock);
  if (t.scheme == "http") co_return std::unique_ptr<h2::ByteStream>(std::make_unique<h2::TcpStream>(std::move(s)));
  auto tls = co_await tls_connect(std::move(s), t.host, TlsMode::http1);
  if (auto* f = std::get_if<TransportFailure>(&tls)) co_return *f;
  co_return std::unique_ptr<h2::ByteStream>(std::move(std::get<std::unique_ptr<h2::TlsStream>>(tls)));
}

}  // namespace

asio::awaitable<ExchangeReply> download_fallback(std::shared_ptr<Transport> transport,
                                                 const CallContext& ctx, const HttpCall& call,
                                                 std::string api_host) {
  auto start = std::chrono::steady_clock::now();
  auto limit = transport->settings().max_body_bytes;
  Target t;
  t.host = ascii_lower(*call.host);
  t.path = call.path.empty() ? "/" : (call.path[0] == '/' ? call.path : "/" + call.path);
  if (!call.query.empty()) t.query = encode_query(call.query);
  if (call.port && *call.port != 443) t.port = call.port;
  auto connect_timeout = call.connect_timeout.value_or(Millis(5000));
  std::uint32_t redirects = 0;
  auto reply = new_reply(call.name, t.path, ctx.request_id, call.client_kind, 0, 0);
  reply.api_host = api_host;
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
    auto opened = co_await run_with_deadline(open_hop(t), connect_timeout);
    if (!opened)
      co_return fail("connect timed out after " + std::to_string(connect_timeout.count()) + "ms",
                     FailureKind::timed_out);
    if (auto* f = std::get_if<TransportFailure>(&*opened)) co_return fail(f->message, f->kind);
    auto stream = std::move(std::get<std::unique_ptr<h2::ByteStream>>(*opened));
    std::string host_header = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port) host_header += ":" + std::to_string(*t.port);
    std::string target = t.path + (t.query ? "?" + *t.query : "");
    // The request line and header values must not carry control characters.
    auto bad_token = [](std::string_view v) {
      for (unsigned char c : v)
        if (c <= 0x20 || c == 0x7f) return true;
      return false;
    };
    auto bad_value = [](std::string_view v) {
      for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
      return false;
    };
    if (bad_token(target) || bad_token(host_header) || bad_value(ctx.headers.user_agent))
      co_return fail("invalid request: invalid request target or header", FailureKind::other);
    std::string req = "GET " + target + " HTTP/1.1\r\nhost: " + host_header + "\r\naccept-encoding: gzip\r\n";
    if (!ctx.headers.user_agent.empty()) req += "user-agent: " + ctx.headers.user_agent + "\r\n";
    req += "\r\n";
    H1Response resp;
    try {
      resp = co_await h1_exchange(*stream, req, limit);
    } catch (const std::system_error& e) {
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
        if (redirects >= 5) co_return fail("download fallback: redirect limit exceeded", FailureKind::other);
        ParsedUrl base;
        base.scheme = t.scheme;
        base.has_authority = true;
        base.host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
        base.port = t.port;
        base.path = t.path;
        base.query = t.query;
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
          auto g = gunzip(*body, transport->settings().max_decoded_body_bytes);
          if (auto* err = std::get_if<std::string>(&g))
            co_return fail("download fallback: gzip: " + *err, FailureKind::other);
          body = std::make_shared<Bytes>(std::move(std::get<Bytes>(g)));
          break;
        }
    }
    reply.status = s;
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
  bool fallback = call.raw && call.download_fallback && r.status != 200 && r.status != 304 &&
                  r.failure_kind != FailureKind::not_addressable && call.host && !call.host->empty();
  if (!fallback) co_return std::move(r);
  co_return co_await download_fallback(transport, ctx, call, r.api_host);
}

}  // namespace tavo::transport
