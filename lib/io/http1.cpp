/*
 * Sends one framed request and parses the reply from the same stream. A local Reader buffers what
 * the stream delivers, and the head, chunk sizes and body are all taken from that buffer in order,
 * so bytes that arrive early wait for the next step. The headers then decide how the body ends: no
 * body for 204 and 304, else chunks, else a given length, else the end of the stream. Malformed
 * input, an early close and an oversized body are thrown as Http1Error.
 */
#include "lib/io/http1.hpp"

#include <optional>

namespace tavo::io {
namespace {

// Bounds both an unfinished line in the buffer and the summed header lines of one head.
constexpr std::size_t kHeadLimit = 65536;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

[[noreturn]] void fail(Http1Error::Kind kind, const char* text) { throw Http1Error(kind, text); }

// Reads from a stream, keeping the bytes not yet consumed.
struct Reader {
  ByteStream& s;
  std::vector<std::uint8_t> buf;

  // Appends one read's worth of bytes; false means the stream ended and buf is unchanged.
  asio::awaitable<bool> fill() {
    std::uint8_t tmp[16384];
    auto n = co_await s.read_some(tmp);
    if (n == 0) co_return false;
    buf.insert(buf.end(), tmp, tmp + n);
    co_return true;
  }
  // Returns the next line without its CRLF and removes both from buf; later bytes stay for the
  // next call.
  asio::awaitable<std::string> line() {
    std::size_t from = 0;
    for (;;) {
      for (std::size_t i = from; i + 1 < buf.size(); ++i) {
        if (buf[i] == '\r' && buf[i + 1] == '\n') {
          std::string l(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(i));
          buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(i + 2));
          co_return l;
        }
      }
      if (buf.size() > kHeadLimit) fail(Http1Error::Kind::Malformed, "response line too long");
      // Resumes at the last byte, not after it, because a '\r' there may get its '\n' from the
      // next read.
      from = buf.empty() ? 0 : buf.size() - 1;
      const bool more = co_await fill();
      if (!more) fail(Http1Error::Kind::Closed, "connection closed before message completed");
    }
  }
  // Appends exactly n bytes to out; any surplus stays in buf.
  asio::awaitable<void> exact(std::size_t n, std::vector<std::uint8_t>& out) {
    while (buf.size() < n) {
      const bool more = co_await fill();
      if (!more) fail(Http1Error::Kind::Closed, "connection closed before message completed");
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

// Accepts digits only, so a sign, a blank or empty text gives nothing. In base 16, "1a" gives 1 *
// 16 + 10 = 26.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Same test as v * base + d > SIZE_MAX, rearranged so that it cannot overflow itself.
    if (v > (SIZE_MAX - static_cast<std::size_t>(d)) / static_cast<std::size_t>(base)) return std::nullopt;
    v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return v;
}

}  // namespace

bool http1_token_ok(std::string_view text) {
  // Unsigned, so bytes from 0x80 up pass instead of comparing as negative.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool http1_value_ok(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

asio::awaitable<Http1Reply> http1_exchange(ByteStream& stream, std::string request, std::size_t body_limit) {
  co_await stream.write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  Reader r{stream, {}};
  Http1Reply reply;
  bool close_asked = false;
  for (;;) {
    auto status_line = co_await r.line();
    // "HTTP/1.1 200" is the shortest form accepted: 12 characters, a blank at index 8 and the code
    // at 9 to 11. The reason text may be absent.
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ')
      fail(Http1Error::Kind::Malformed, "invalid status line");
    auto code = parse_size(std::string_view(status_line).substr(9, 3), 10);
    if (!code || *code < 100 || *code > 999) fail(Http1Error::Kind::Malformed, "invalid status line");
    reply.status = static_cast<std::uint16_t>(*code);
    // Drops the headers of an interim reply read in the previous round.
    reply.headers.clear();
    std::size_t head_bytes = 0;
    for (;;) {
      auto l = co_await r.line();
      if (l.empty()) break;
      head_bytes += l.size();
      if (head_bytes > kHeadLimit) fail(Http1Error::Kind::Malformed, "response head too large");
      auto colon = l.find(':');
      if (colon == std::string::npos) fail(Http1Error::Kind::Malformed, "invalid header line");
      // Splits at the first colon, so a value may contain more of them. The framing checks below
      // rely on the lower-case names.
      reply.headers.emplace_back(lower(trimmed(std::string_view(l).substr(0, colon))),
                                 trimmed(std::string_view(l).substr(colon + 1)));
    }
    if (reply.status >= 100 && reply.status < 200) continue;  // interim replies
    break;
  }
  bool chunked = false;
  std::optional<std::size_t> length;
  for (auto& [n, v] : reply.headers) {
    if (n == "transfer-encoding" && lower(v).find("chunked") != std::string::npos) chunked = true;
    if (n == "connection" && lower(v).find("close") != std::string::npos) close_asked = true;
    if (n == "content-length") {
      length = parse_size(v, 10);
      if (!length) fail(Http1Error::Kind::Malformed, "invalid content-length");
    }
  }
  // These replies have no body even when a content-length is present, so they return before any
  // framing is applied.
  if (reply.status == 204 || reply.status == 304) {
    reply.reusable = !close_asked;
    co_return reply;
  }
  if (chunked) {
    for (;;) {
      auto size_line = co_await r.line();
      // Cuts off a chunk extension: "1a;x=1" is read as 1a, 26 bytes. Without a ';' the whole line
      // is used.
      auto size = parse_size(trimmed(std::string_view(size_line).substr(0, size_line.find(';'))), 16);
      if (!size) fail(Http1Error::Kind::Malformed, "invalid chunk size");
      if (*size == 0) {
        for (;;) {  // trailer fields, up to the blank line
          const auto trailer = co_await r.line();
          if (trailer.empty()) break;
        }
        break;
      }
      // The first test keeps the subtraction from wrapping. With a limit of 100 and a chunk of 30,
      // a body already above 70 is refused before the chunk is read.
      if (*size > body_limit || reply.body.size() > body_limit - *size)
        fail(Http1Error::Kind::BodyTooLarge, "response body too large");
      co_await r.exact(*size, reply.body);
      // The CRLF that closes the chunk data is still buffered and must read as an empty line.
      const auto chunk_end = co_await r.line();
      if (!chunk_end.empty()) fail(Http1Error::Kind::Malformed, "invalid chunk end");
    }
    reply.reusable = !close_asked;
  } else if (length) {
    if (*length > body_limit) fail(Http1Error::Kind::BodyTooLarge, "response body too large");
    co_await r.exact(*length, reply.body);
    reply.reusable = !close_asked;
  } else {
    // Bytes that arrived together with the head are the start of the body. Only the end of the
    // stream ends it, so reusable stays false.
    reply.body = std::move(r.buf);
    if (reply.body.size() > body_limit) fail(Http1Error::Kind::BodyTooLarge, "response body too large");
    for (;;) {
      r.buf.clear();
      const bool more = co_await r.fill();
      if (!more) break;
      // The body is within the limit at this point, so the subtraction cannot wrap.
      if (r.buf.size() > body_limit - reply.body.size())
        fail(Http1Error::Kind::BodyTooLarge, "response body too large");
      reply.body.insert(reply.body.end(), r.buf.begin(), r.buf.end());
    }
  }
  co_return reply;
}

}  // namespace tavo::io
