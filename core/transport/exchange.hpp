// Building blocks of one service exchange: session headers, request heads,
// redirects, request timings, body decoding and the reply envelope.
#pragma once

#include "core/transport/types.hpp"
#include "lib/h2/client.hpp"

#include <optional>
#include <string>
#include <variant>

namespace tavo::transport {

// ---- Session headers ----
std::string build_accept_language(std::string_view app_locale_tag, std::string_view device_locale);
std::string build_client_region(const LocaleTexts& t);
SessionHeaders make_session_headers(std::string platform, std::string user_token,
                                    std::string user_agent, std::string device_id,
                                    const LocaleTexts& locales, bool is_pad);
// Appends the session headers (first pair of a name wins). With identity
// false only the headers that say nothing about the user are added.
void push_session_headers(Pairs& list, const SessionHeaders& s, const SharedBytes& body,
                          bool identity = true);

// ---- Request head ----
std::variant<h2::Request, TransportFailure> build_request_head(std::uint8_t method,
                                                               const ConnectAddress& addr,
                                                               const std::string& path,
                                                               const Pairs& headers,
                                                               const SharedBytes& body);
std::optional<HttpRequest> redirect_request(const HttpRequest& current, std::uint16_t status,
                                            const Pairs& response_headers,
                                            const ConnectAddress& addr);

// ---- Timings ----
std::string request_phase_name(const RequestTiming& t);
std::string format_request_timings(const RequestTiming& t);

// ---- Replies ----
ExchangeReply new_reply(std::string name, std::string target, std::uint64_t request_id,
                        std::uint8_t client_kind, std::uint8_t origin, std::uint8_t method);
// Brotli-decodes the body when a content-encoding header lists "br"; a body
// that does not decode, or would decode beyond `limit` bytes, stays as it is.
SharedBytes decode_body(const Pairs& headers, SharedBytes body, std::size_t limit);
// Splits the service's MessagePack reply envelope off a body.
std::optional<Envelope> split_envelope(const Bytes& body);

}  // namespace tavo::transport
