/*
 * Sends HTTP requests to a list of endpoints, one after another until one replies, and packs and
 * unpacks bodies with Brotli. new_api_client turns the endpoints into clients that each keep a
 * pool of connections. send_api_request adds the default headers and gives each endpoint one timed
 * attempt, run as its own coroutine that answers through a one-shot channel. Failures are
 * collected in order, so a result without a reply carries one error for each endpoint tried.
 * post_capture takes the same path with a reduced set of headers.
 */
#include "engine/lifecycle/api_client.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <cctype>

#include "engine/infra/base/log.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/select.hpp"
#include "lib/io/file_store.hpp"

namespace corvel::api {

namespace {
constexpr const char* kTarget = "corvel_api::client";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7f
  // can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

bool parse_request_url(std::string_view url, HttpRequest& out, std::string* error) {
  auto fail = [&](const char* e) {
    if (error) *error = e;
    return false;
  };
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return fail("relative URL without a base");
  out.scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (authority.empty()) return fail("empty host");
  if (authority.find('@') != std::string_view::npos) return fail("invalid authority");
  std::string path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  // A URL that had only a query or a fragment after the host still needs a path that starts with a
  // slash.
  if (path.empty() || path[0] == '?') path.insert(0, "/");
  for (char c : path) {
    // A space or line break would split the request line. Bytes above 0x7f pass, thanks to the
    // unsigned comparison.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("invalid path character");
  }
  out.authority = std::string(authority);
  out.path = std::move(path);
  return true;
}

// Ignores case in the name and returns the first match when a header is repeated.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::string ConnectError::text() const {
  switch (kind) {
    case Kind::ResolveDnsError:
      return "resolve dns: " + detail;
    case Kind::TcpConnectTimeout:
      return "tcp connect timeout: deadline has elapsed";
    case Kind::TcpConnect:
      return "tcp connect: " + detail;
    case Kind::HandshakeTimeout:
      // For this kind, detail holds the time the TCP connect took, not an error message.
      return "handshake timeout: deadline has elapsed (tcp connect cost " + detail + ")";
    case Kind::Handshake:
      return "handshake: " + detail;
  }
  return detail;
}

std::string EndpointError::debug() const {
  switch (kind) {
    case Kind::Request:
      return "Request(" + detail + ")";
    case Kind::ReadBody:
      return "ReadBody(" + detail + ")";
    case Kind::Timeout:
      return "Timeout(deadline has elapsed)";
  }
  return detail;
}

std::string ApiClientError::text() const {
  std::string out = "all endpoints failed, err: [";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].debug();
  }
  out += "]";
  return out;
}

// Tries the connection returned last first, and closes those it passes over because they are no
// longer open or were idle longer than kIdleReuse. Null means the pool is used up and the caller
// has to open a new connection.
std::shared_ptr<Connection> EndpointClient::take_pooled() {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  while (!pool_.empty()) {
    Pooled p = std::move(pool_.back());
    pool_.pop_back();
    if (p.conn->is_open() && now - p.idle_since <= kIdleReuse) return p.conn;
    p.conn->close();
  }
  return nullptr;
}

void EndpointClient::give_back(std::shared_ptr<Connection> conn) {
  if (!conn || !conn->is_open()) return;
  std::lock_guard lock(mu_);
  // The idle time starts at this moment. An HTTP/2 connection is handed back before its request is
  // sent, so its idle time runs from there and not from the reply.
  pool_.push_back({std::move(conn), clock_.now()});
}

std::size_t EndpointClient::pooled() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

asio::awaitable<HttpReply> EndpointClient::send(HttpRequest request) {
  // An HTTP/2 connection stays in the pool while it carries this request, for
  // the requests beside it; an HTTP/1.1 one goes back only once its reply is read.
  auto exchange = [this](std::shared_ptr<Connection> conn, HttpRequest req) -> asio::awaitable<HttpReply> {
    if (conn->multiplexed()) {
      give_back(conn);
      co_return co_await conn->send(std::move(req), kMaxReplyBody);
    }
    auto reply = co_await conn->send(std::move(req), kMaxReplyBody);
    // Reached only after a full reply: if send throws, the connection is not put back, so a
    // half-read one cannot serve the next request.
    give_back(conn);
    co_return reply;
  };
  std::shared_ptr<Connection> conn = take_pooled();
  if (conn) {
    try {
      // Passes a copy of the request, because the retry below still needs the original.
      co_return co_await exchange(conn, request);
    } catch (const AttemptFailure& f) {
      // Retry once on a fresh connection only when the pooled one was closed
      // before the request went out.
      if (conn->is_open() || f.error.kind != EndpointError::Kind::Request ||
          f.error.detail != "connection was not ready") {
        // After other failures the server may already have received the request, and sending it
        // again could carry it out twice.
        throw;
      }
    }
  }
  // A failure on this new connection goes straight to the caller, so a request is sent at most
  // twice.
  conn = co_await connector_->open();
  co_return co_await exchange(std::move(conn), std::move(request));
}

// An endpoint whose client cannot be built is logged and left out. The result may thus hold fewer
// endpoints than were given, or none, in which case send_api_request returns at once with no reply
// and an empty error list.
std::shared_ptr<const ApiClient> new_api_client(const std::vector<lifecycle::Endpoint>& endpoints,
                                                const Headers& headers, TransportFactory& factory,
                                                tavo::async::Clock& clock) {
  std::vector<std::shared_ptr<EndpointClient>> clients;
  for (const auto& ep : endpoints) {
    auto built = factory.build(ep);
    if (auto* err = std::get_if<ClientBuildError>(&built)) {
      CORVEL_ERROR(kTarget, "create client from endpoint: {}", err->text);
      continue;
    }
    auto& b = std::get<TransportFactory::Built>(built);
    clients.push_back(
        std::make_shared<EndpointClient>(std::move(b.connector), std::move(b.authority), clock));
  }
  return std::make_shared<const ApiClient>(headers, std::move(clients));
}

// Defaults win over the request's own headers of the same name, compared without case, and are
// written in lower case. A name is erased only the first time it comes up: without `replaced`, the
// second of two defaults with one name would delete the first.
void merge_default_headers(HttpRequest& request, const Headers& defaults) {
  std::vector<std::string> replaced;
  for (const auto& [name, value] : defaults) {
    const std::string key = lower(name);
    if (std::find(replaced.begin(), replaced.end(), key) == replaced.end()) {
      std::erase_if(request.headers, [&](const auto& h) { return lower(h.first) == key; });
      replaced.push_back(key);
    }
    request.headers.emplace_back(key, value);
  }
}

namespace {

using Outcome = std::variant<HttpReply, EndpointError>;

// `stop` stays alive with the attempt: its emit cancels the attempt's pending wait.
asio::awaitable<void> run_attempt(std::shared_ptr<EndpointClient> client, HttpRequest request,
                                  tavo::async::OneShotSender<Outcome> tx,
                                  std::shared_ptr<asio::cancellation_signal> stop) {
  (void)stop;
  // Exceptions become outcomes here because the coroutine is started detached, and asio::detached
  // would drop them without a trace.
  try {
    HttpReply reply = co_await client->send(std::move(request));
    tx.send(Outcome(std::move(reply)));
  } catch (const AttemptFailure& f) {
    tx.send(Outcome(f.error));
  } catch (const std::exception& e) {
    tx.send(Outcome(EndpointError{EndpointError::Kind::Request, e.what()}));
  }
}

}  // namespace

// Any reply ends the loop, whatever its HTTP status; only a failed or late attempt moves on to the
// next endpoint. The timeout applies to each endpoint by itself, so three silent endpoints at 6
// seconds take about 18.
asio::awaitable<SendResult> send_api_request(std::shared_ptr<const ApiClient> client, HttpRequest request,
                                             std::chrono::milliseconds timeout, tavo::async::Clock& clock) {
  using namespace tavo::async::awaitable_operators;
  SendResult result;
  merge_default_headers(request, client->default_headers());
  auto ex = co_await asio::this_coro::executor;
  for (const auto& ep : client->endpoint_clients()) {
    // Each attempt uses up its request and may change the authority, so it works on a copy and the
    // next endpoint starts from the original.
    HttpRequest attempt = request;
    if (ep->authority()) attempt.authority = *ep->authority();
    auto tx_rx = tavo::async::OneShot<Outcome>::make();
    auto tx = std::move(tx_rx.first);
    auto rx = std::move(tx_rx.second);
    // The attempt runs on a strand of its own; one that outlives its time is
    // cancelled there, so it does not keep running unobserved.
    auto strand = asio::make_strand(ex);
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, run_attempt(ep, std::move(attempt), std::move(tx), stop),
                   asio::bind_cancellation_slot(stop->slot(), asio::detached));
    // Whichever finishes first decides: index 0 is the attempt's outcome, index 1 the timer.
    auto first = co_await (rx.receive() || clock.sleep_for(timeout));
    if (first.index() == 1) {
      // A cancellation signal must not be emitted while its slot is in use on another thread,
      // hence the post to the attempt's strand. The captured pointer keeps the signal alive until
      // the emit has run.
      asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
      result.error.errors.push_back({EndpointError::Kind::Timeout, {}});
      continue;
    }
    auto& got = std::get<0>(first);
    if (!got) {
      result.error.errors.push_back({EndpointError::Kind::Request, "attempt ended without a result"});
      continue;
    }
    if (auto* reply = std::get_if<HttpReply>(&*got)) {
      result.reply = std::move(*reply);
      co_return result;
    }
    result.error.errors.push_back(std::get<EndpointError>(*got));
  }
  co_return result;
}

// Copies the default headers, but leaves out "authorization" unless the URL's host equals the
// authority of one of the client's endpoints. The host is compared in lower case and without its
// port.
Headers capture_headers(std::string_view url, const ApiClient& client) {
  HttpRequest parsed;
  std::string host;
  if (parse_request_url(url, parsed)) {
    host = lower(parsed.authority);
    // Brackets are handled first, because an IPv6 address has colons of its own: "[::1]:80" must
    // become "[::1]".
    if (!host.empty() && host.front() == '[') {
      host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
      host.erase(colon);
    }
  }
  bool own = false;
  for (const auto& ep : client.endpoint_clients()) {
    if (ep->authority() && lower(*ep->authority()) == host) own = true;
  }
  Headers out;
  for (const auto& [k, v] : client.default_headers()) {
    if (!own && lower(k) == "authorization") continue;
    out.emplace_back(k, v);
  }
  return out;
}

// Best effort: without a client or with a URL that does not parse it returns quietly, and the
// result of the send is discarded.
asio::awaitable<void> post_capture(std::string url, Bytes body, std::shared_ptr<const ApiClient> client,
                                   tavo::async::Clock& clock) {
  HttpRequest req;
  if (!client || !parse_request_url(url, req)) co_return;
  req.http2 = false;
  req.body = std::move(body);
  // A temporary client with the reduced headers. It shares the endpoint clients, and so their
  // connection pools, with the original.
  auto limited = std::make_shared<const ApiClient>(capture_headers(url, *client), client->endpoint_clients());
  (void)co_await send_api_request(std::move(limited), std::move(req), std::chrono::seconds(6), clock);
}

// Bodies below 1024 bytes are passed through as they are. Larger ones are compressed, but the
// result is used only if it is really smaller. The brotli flag tells the caller which form it got,
// and an encoder failure falls back to the plain bytes instead of losing the report.
ReportBody encode_report_body(Bytes encoded) {
  ReportBody out;
  if (encoded.size() < 1024) {
    out.bytes = std::move(encoded);
    return out;
  }
  BrotliEncoderState* st = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  bool ok = st != nullptr;
  Bytes compressed;
  compressed.reserve(encoded.size() / 2);
  if (ok) {
    BrotliEncoderSetParameter(st, BROTLI_PARAM_QUALITY, 8);
    // The value is the base-2 logarithm of the window size, so 22 means about 4 MiB.
    BrotliEncoderSetParameter(st, BROTLI_PARAM_LGWIN, 22);
    const std::uint8_t* next_in = encoded.data();
    std::size_t avail_in = encoded.size();
    std::uint8_t buf[4096];
    for (;;) {
      std::uint8_t* next_out = buf;
      std::size_t avail_out = sizeof buf;
      // FINISH is right from the first call because all the input is already there. Each round
      // fills the buffer at most once, and the loop goes on until the encoder has nothing left to
      // hand out.
      if (!BrotliEncoderCompressStream(st, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                       &next_out, nullptr)) {
        ok = false;
        break;
      }
      compressed.insert(compressed.end(), buf, buf + (sizeof buf - avail_out));
      if (BrotliEncoderIsFinished(st)) break;
    }
    BrotliEncoderDestroyInstance(st);
  }
  if (ok && compressed.size() < encoded.size()) {
    out.bytes = std::move(compressed);
    out.brotli = true;
  } else {
    out.bytes = std::move(encoded);
  }
  return out;
}

// Decodes a whole Brotli stream, or returns nothing and sets the error text if one is wanted. The
// cap limits the decoded size, not the input, so a small input that expands enormously is stopped
// early.
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> in, std::size_t cap, std::string* error) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) {
    if (error) *error = "out of memory";
    return std::nullopt;
  }
  Bytes out;
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  std::uint8_t buf[4096];
  for (;;) {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    auto r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = sizeof buf - avail_out;
    // Checked before appending, so `out` never grows past the cap. With a cap of 5000, a first
    // chunk of 4096 is kept, and a second of 1000 would make 5096 and ends the decoding.
    if (out.size() + produced > cap) {
      BrotliDecoderDestroyInstance(st);
      if (error) *error = fmt::format("decoded body exceeds {} bytes", cap);
      return std::nullopt;
    }
    out.insert(out.end(), buf, buf + produced);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was given at once, so a decoder that asks for more has met a truncated stream. The
    // text is built before the state is destroyed, because the error code is read from it.
    std::string e = r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                        ? std::string("unexpected end of input")
                        : std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st)));
    BrotliDecoderDestroyInstance(st);
    if (error) *error = e;
    return std::nullopt;
  }
  BrotliDecoderDestroyInstance(st);
  return out;
}

}  // namespace corvel::api
