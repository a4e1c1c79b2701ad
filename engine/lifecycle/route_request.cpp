/*
 * Builds the route request, sends it and classifies the reply. route_request ties the steps
 * together: build_route_request validates before anything goes out, the API client sends, and
 * read_route_reply turns the answer into a RouteReply. A failure these steps detect travels as a
 * RouteError value in RouteOutcome, and the first one ends the request.
 */
#include "engine/lifecycle/route_request.hpp"

#include <fmt/format.h>

#include "engine/infra/base/log.hpp"
#include "engine/lifecycle/params.hpp"
#include "lib/h2/client.hpp"

namespace corvel::lifecycle {

// Only the two etag errors show the status, as read_route_reply leaves their detail empty.
std::string RouteError::text() const {
  switch (kind) {
    case Kind::BuildRequest:
      return "failed to build request: " + detail;
    case Kind::SendRequest:
      return "failed to send request: " + detail;
    case Kind::MissingEtag:
      return fmt::format("missing x-etag header, status={}", status);
    case Kind::InvalidEtag:
      return fmt::format("invalid x-etag header, status={}", status);
    case Kind::BrotliDecode:
      return "brotli decode failed: " + detail;
  }
  return detail;
}

std::variant<api::HttpRequest, RouteError> build_route_request(std::span<const std::uint8_t> body,
                                                               std::string_view etag, bool is_check,
                                                               std::chrono::system_clock::time_point now) {
  api::HttpRequest req;
  req.method = "POST";
  req.http2 = true;
  std::string url_error;
  if (!api::parse_request_url("https://127.0.0.1" + engine_params()->route_path, req, &url_error)) {
    return RouteError{RouteError::Kind::BuildRequest, url_error};
  }
  // Whole Unix seconds, sent as a plain decimal number: 1.9 s after the epoch gives 1, and a clock
  // before 1970 gives 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  req.headers = {
      {"x-corvel-protocol-version", "5"},
      {"x-route-reason", is_check ? "check" : "connect"},
      {"if-none-match", std::string(etag)},
      {"accept-encoding", "br"},
      {"date", std::to_string(secs < 0 ? 0 : secs)},
  };
  // The etag comes from the caller, so the headers are checked here and a bad one becomes a
  // BuildRequest error before any sending.
  for (const auto& [name, value] : req.headers) {
    if (auto why = tavo::h2::check_header(name, value))
      return RouteError{RouteError::Kind::BuildRequest, *why};
  }
  req.body.assign(body.begin(), body.end());
  return req;
}

RouteOutcome read_route_reply(api::HttpReply reply) {
  const auto status = static_cast<std::uint16_t>(reply.status);
  auto etag = reply.header("x-etag");
  if (!etag) return RouteError{RouteError::Kind::MissingEtag, {}, status};
  // Tab and printable ASCII pass, and so does an empty etag; other control bytes and bytes from
  // 0x7f up are refused.
  for (unsigned char c : *etag) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e)))
      return RouteError{RouteError::Kind::InvalidEtag, {}, status};
  }
  RouteReply out;
  out.etag = *etag;
  // An exact match: a missing header or another encoding name leaves the body as received.
  if (reply.header("content-encoding") == std::optional<std::string>("br")) {
    std::string error;
    auto decoded = api::brotli_decode(reply.body, kMaxRouteBody, &error);
    if (!decoded) return RouteError{RouteError::Kind::BrotliDecode, error, status};
    out.body = std::move(*decoded);
  } else {
    out.body = std::move(reply.body);
  }
  out.protocol_current = reply.header("x-corvel-protocol-version") == std::optional<std::string>("5");
  return out;
}

// body and etag are taken by value so that the coroutine keeps them across its suspension; clock
// is a reference and must outlive the request. A null body is sent as an empty one.
asio::awaitable<RouteOutcome> route_request(std::shared_ptr<const api::ApiClient> client,
                                            std::shared_ptr<const api::Bytes> body, std::string etag,
                                            bool is_check, tavo::async::Clock& clock) {
  corvel::log::TimerWatch timer("route request");
  auto built =
      build_route_request(body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>(), etag,
                          is_check, clock.wall_now());
  if (auto* err = std::get_if<RouteError>(&built)) co_return *err;
  auto sent = co_await api::send_api_request(std::move(client), std::move(std::get<api::HttpRequest>(built)),
                                             kServiceAttemptTimeout, clock);
  if (!sent.reply) co_return RouteError{RouteError::Kind::SendRequest, sent.error.text()};
  co_return read_route_reply(std::move(*sent.reply));
}

}  // namespace corvel::lifecycle
