// One HTTP/1.1 client exchange over a byte stream: writes a request that the
// caller has framed, reads the reply head (interim 1xx replies skipped) and the
// body framed by chunked transfer coding, content-length, or the end of the
// stream. The reply head is capped at 64 KiB, the body at the caller's limit.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/io/byte_stream.hpp"

namespace tavo::io {

struct Http1Reply {
  std::uint16_t status = 0;
  // Names in lower case, values trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // The body had its own framing and the server did not ask to close: the
  // connection can carry another request.
  bool reusable = false;
};

// Why an exchange failed; what() is the display text.
class Http1Error : public std::runtime_error {
 public:
  enum class Kind { Malformed, Closed, BodyTooLarge };
  Http1Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Whether a request target, method or header name has no blank or control
// character; whether a header value has no control character but tab. Parts
// that fail would break the request's framing.
bool http1_token_ok(std::string_view text);
bool http1_value_ok(std::string_view text);

// Texts of the failures: "response line too long", "connection closed before
// message completed", "invalid status line", "response head too large",
// "invalid header line", "invalid content-length", "invalid chunk size",
// "invalid chunk end", "response body too large". Stream errors pass through.
asio::awaitable<Http1Reply> http1_exchange(ByteStream& stream, std::string request, std::size_t body_limit);

}  // namespace tavo::io
