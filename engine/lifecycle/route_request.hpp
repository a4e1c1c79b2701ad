// The route request: one POST to the route endpoint with the ordered headers
// "x-corvel-protocol-version", "x-route-reason", "if-none-match",
// "accept-encoding", "date", and a strict reading of the reply.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "engine/lifecycle/api_client.hpp"

namespace corvel::lifecycle {

struct RouteReply {
  api::Bytes body;  // Brotli-decoded when the reply said "br"
  std::string etag;
  bool protocol_current = false;
};

struct RouteError {
  enum class Kind { BuildRequest, SendRequest, MissingEtag, InvalidEtag, BrotliDecode };
  Kind kind;
  std::string detail;  // builder error, send error text, decoder error
  std::uint16_t status = 0;
  std::string text() const;
};

using RouteOutcome = std::variant<RouteReply, RouteError>;

inline constexpr std::chrono::seconds kServiceAttemptTimeout{6};
// Decoded route bodies larger than this are refused.
inline constexpr std::size_t kMaxRouteBody = 32u << 20;

std::variant<api::HttpRequest, RouteError> build_route_request(std::span<const std::uint8_t> body,
                                                               std::string_view etag, bool is_check,
                                                               std::chrono::system_clock::time_point now);
// Reads a reply: x-etag, optional Brotli body, protocol flag.
RouteOutcome read_route_reply(api::HttpReply reply);

asio::awaitable<RouteOutcome> route_request(std::shared_ptr<const api::ApiClient> client,
                                            std::shared_ptr<const api::Bytes> body, std::string etag,
                                            bool is_check, tavo::async::Clock& clock);

}  // namespace corvel::lifecycle
