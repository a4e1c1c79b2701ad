/*
 * Renders the proxy clients' error values as strings, in two forms for each error struct: text()
 * for readable messages and debug() for nested variant names. Both switch on the kind field and
 * read only the payload that kind uses, so a detail set for another kind is silently left out.
 * Wrapping errors call the same method on the error they hold, which makes a message grow from the
 * outermost layer inwards. The helpers for durations, status codes, quoting and system errors
 * supply the pieces. Nothing here keeps state, so calls can come in any order.
 */
#include "engine/proxy/errors.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace corvel::proxy {

namespace {

// Decimal with the fraction's trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int frac_digits) {
  // The fraction must be below 10 to the power of frac_digits. A longer one would make the
  // unsigned padding count below wrap round to a huge number.
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Restores the leading zeros that to_string loses: 1,050,000 ns gives whole 1 and fraction
  // 50000, padded to "050000" and trimmed to "05", so the result is "1.05" and not "1.5".
  f.insert(0, static_cast<std::size_t>(frac_digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

// Quotes a carried text for the debug forms. Only the double quote and the backslash are escaped;
// line breaks and other bytes go through unchanged.
std::string dq(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Gives null for a code outside the table, so the caller has to test the result before using it as
// a string. The phrases are literals and stay valid for the whole run.
const char* reason_phrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

}  // namespace

// Picks the largest unit whose whole part is not zero, with seconds as the top one, so 90 seconds
// reads "90s". The digit count passed along has to match the divisor's power of ten: 9, 6 or 3.
// Nothing is rounded: 999,999 ns stays "999.999" microseconds.
std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration becomes 0 before the cast, since it would otherwise turn into an enormous
  // unsigned value.
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  // The two escaped bytes are the micro sign in UTF-8, written out so that the output does not
  // depend on the source file's encoding.
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

std::string status_text(int code) {
  const char* r = reason_phrase(code);
  return fmt::format("{} {}", code, r ? r : "<unknown status code>");
}

std::string io_error_text(const std::error_code& ec) {
  // The number is added only for these two categories, where it is a system error code. In another
  // category the value has its own meaning and would mislead as an "os error".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a message. The empty string at the end is reached only by a value that is no enumerator.
std::string ConnectError::text() const {
  switch (kind) {
    case Kind::TcpConnectTimeout:
      return "tcp connect timeout: " + std::string(kElapsed);
    case Kind::TcpConnect:
      return "tcp connect: " + detail;
    case Kind::HandshakeTimeout:
      // With a tcp_cost of 12,250,000 ns this ends in "(tcp connect cost 12.25ms)", which
      // separates a slow handshake from a slow connect.
      return fmt::format("handshake timeout: {} (tcp connect cost {})", kElapsed, duration_text(tcp_cost));
    case Kind::Handshake:
      return "handshake: " + detail;
    case Kind::H2Handshake:
      return "h2 handshake: " + detail;
  }
  return {};
}

std::string ConnectError::debug() const {
  switch (kind) {
    case Kind::TcpConnectTimeout:
      return "TcpConnectTimeout(Elapsed(()))";
    case Kind::TcpConnect:
      return "TcpConnect(" + dq(detail) + ")";
    case Kind::HandshakeTimeout:
      return "HandshakeTimeout(Elapsed(()), " + duration_text(tcp_cost) + ")";
    case Kind::Handshake:
      return "Handshake(" + dq(detail) + ")";
    case Kind::H2Handshake:
      return "H2Handshake(" + dq(detail) + ")";
  }
  return {};
}

std::string ProxyError::text() const {
  switch (kind) {
    case Kind::OpenStreamTimeout:
      return "open stream timeout: " + std::string(kElapsed);
    case Kind::Connect:
      // The fields are public, so a Connect kind can exist without its inner error; the check then
      // leaves just the prefix. With one, the layers chain, as in "connect: tcp connect:
      // Connection refused (os error 111)".
      return "connect: " + (connect ? connect->text() : std::string());
    case Kind::H2:
      return "h2: " + detail;
    case Kind::Http:
      return "http: " + detail;
    case Kind::Uri:
      return "invalid uri: " + detail;
    case Kind::Io:
      return "io: " + detail;
    case Kind::NoCarrier:
      return "no h2 carrier available";
    case Kind::Unauthorized:
      return "access denied from server";
    case Kind::UnknownStatus:
      return "unknown server response: http_code=" + status_text(status);
  }
  return {};
}

std::string ProxyError::debug() const {
  switch (kind) {
    case Kind::OpenStreamTimeout:
      return "OpenStreamTimeout(Elapsed(()))";
    case Kind::Connect:
      return "Connect(" + (connect ? connect->debug() : std::string()) + ")";
    case Kind::H2:
      return "H2(" + dq(detail) + ")";
    case Kind::Http:
      return "Http(" + dq(detail) + ")";
    case Kind::Uri:
      return "Uri(" + dq(detail) + ")";
    case Kind::Io:
      return "Io(" + dq(detail) + ")";
    case Kind::NoCarrier:
      return "NoCarrier";
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::UnknownStatus:
      // The digits come first and the name is inserted before them: 403 gives
      // "UnknownStatus(403)". The reason phrase appears only in text().
      return std::to_string(status).insert(0, "UnknownStatus(") + ")";
  }
  return {};
}

// The views point at literals, so callers may keep them. A value outside the enum reads as "H2".
std::string_view transport_name(Transport t) {
  switch (t) {
    case Transport::H2:
      return "H2";
    case Transport::Vless:
      return "Vless";
    case Transport::Yamux:
      return "Yamux";
    case Transport::Quic:
      return "Quic";
  }
  return "H2";
}

std::string VlessError::text() const {
  switch (kind) {
    case Kind::InvalidPublicKey:
      return "invalid public key: " + detail;
    case Kind::TcpConnect:
      return "tcp connect error: " + detail;
    case Kind::TcpConnectTimeout:
      return "tcp connect timeout: " + std::string(kElapsed);
    case Kind::OpenStreamTimeout:
      return "open stream timeout: " + std::string(kElapsed);
    case Kind::InvalidDomain:
      return "invalid dns name: invalid dns name";
    case Kind::RealityHandshake:
      return "reality handshake error: " + detail;
    case Kind::EmptyDomain:
      return "empty domain list";
    // The detail is left out of this message; only debug() shows it.
    case Kind::DnsResolveError:
      return "dns resolve error";
    case Kind::DnsResolveTimeout:
      return "dns resolve timeout";
  }
  return {};
}

std::string VlessError::debug() const {
  switch (kind) {
    case Kind::InvalidPublicKey:
      return "InvalidPublicKey(" + dq(detail) + ")";
    case Kind::TcpConnect:
      return "TcpConnect(" + dq(detail) + ")";
    case Kind::TcpConnectTimeout:
      return "TcpConnectTimeout(Elapsed(()))";
    case Kind::OpenStreamTimeout:
      return "OpenStreamTimeout(Elapsed(()))";
    case Kind::InvalidDomain:
      return "InvalidDomain(InvalidDnsNameError)";
    case Kind::RealityHandshake:
      return "RealityHandshake(" + dq(detail) + ")";
    case Kind::EmptyDomain:
      return "EmptyDomain";
    case Kind::DnsResolveError:
      // The detail goes in without quotes or escapes, unlike the other carried texts in this
      // function.
      return "DnsResolveError(" + detail + ")";
    case Kind::DnsResolveTimeout:
      return "DnsResolveTimeout(Elapsed(()))";
  }
  return {};
}

std::string YamuxError::text() const {
  switch (kind) {
    case Kind::Vless:
      // A timeout inside the outer connection reads "outer vless: tcp connect timeout: deadline
      // has elapsed".
      return "outer vless: " + (vless ? vless->text() : std::string());
    case Kind::Dns:
      return "dns resolve error: " + detail;
    case Kind::DnsTimeout:
      return "dns resolve timeout";
    case Kind::OpenStreamTimeout:
      return "open stream timeout: " + std::string(kElapsed);
    case Kind::Io:
      return "io: " + detail;
  }
  return {};
}

std::string YamuxError::debug() const {
  switch (kind) {
    case Kind::Vless:
      return "Vless(" + (vless ? vless->debug() : std::string()) + ")";
    case Kind::Dns:
      return "Dns(" + dq(detail) + ")";
    case Kind::DnsTimeout:
      return "DnsTimeout(Elapsed(()))";
    case Kind::OpenStreamTimeout:
      return "OpenStreamTimeout(Elapsed(()))";
    case Kind::Io:
      return "Io(" + dq(detail) + ")";
  }
  return {};
}

ProxyClientError ProxyClientError::unavailable(Transport t) {
  std::string what = std::string(transport_name(t)) + " transport is not available in this engine build";
  // The text is copied, not moved, because the initializers run left to right and dq still needs
  // it afterwards. For Quic, debug() then gives the name Quic followed by the quoted sentence in
  // parentheses.
  return {t, what, dq(what)};
}

}  // namespace corvel::proxy
