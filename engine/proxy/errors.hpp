// Errors of the proxy clients. Each error has a fixed message text per
// variant (what log lines show) and a diagnostic form (variant names, for
// debug lines and the "all client failed: [...]" list of the group tasks).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvel::proxy {

// "deadline has elapsed": how a timer expiry reads.
inline constexpr std::string_view kElapsed = "deadline has elapsed";

// "1.5s", "850ms", "12.25ms", "3µs", "7ns".
std::string duration_text(std::chrono::nanoseconds d);
// "403 Forbidden", "599 <unknown status code>".
std::string status_text(int code);
// An operating-system error as "Connection refused (os error 111)"; other
// categories give their message alone.
std::string io_error_text(const std::error_code& ec);

// Establishing one carrier connection to a node.
struct ConnectError {
  enum class Kind : std::uint8_t { TcpConnectTimeout, TcpConnect, HandshakeTimeout, Handshake, H2Handshake };
  Kind kind = Kind::TcpConnect;
  std::string detail;                    // the carried error's text (I/O, HTTP/2)
  std::chrono::nanoseconds tcp_cost{0};  // HandshakeTimeout only
  std::string text() const;
  std::string debug() const;
};

// The HTTP/2 carrier path.
struct ProxyError {
  enum class Kind : std::uint8_t {
    OpenStreamTimeout,
    Connect,
    H2,
    Http,
    Uri,
    Io,
    NoCarrier,
    Unauthorized,
    UnknownStatus
  };
  Kind kind = Kind::NoCarrier;
  std::string detail;                   // H2, Http, Uri, Io
  std::optional<ConnectError> connect;  // Connect
  int status = 0;                       // UnknownStatus
  std::string text() const;
  std::string debug() const;

  static ProxyError open_timeout() { return {Kind::OpenStreamTimeout, {}, {}, 0}; }
  static ProxyError of_connect(ConnectError e) { return {Kind::Connect, {}, std::move(e), 0}; }
  static ProxyError h2(std::string d) { return {Kind::H2, std::move(d), {}, 0}; }
  static ProxyError http(std::string d) { return {Kind::Http, std::move(d), {}, 0}; }
  static ProxyError uri(std::string d) { return {Kind::Uri, std::move(d), {}, 0}; }
  static ProxyError io(std::string d) { return {Kind::Io, std::move(d), {}, 0}; }
  static ProxyError no_carrier() { return {Kind::NoCarrier, {}, {}, 0}; }
  static ProxyError unauthorized() { return {Kind::Unauthorized, {}, {}, 0}; }
  static ProxyError unknown_status(int s) { return {Kind::UnknownStatus, {}, {}, s}; }
};

// The VLESS/REALITY path.
struct VlessError {
  enum class Kind : std::uint8_t {
    InvalidPublicKey,
    TcpConnect,
    TcpConnectTimeout,
    OpenStreamTimeout,
    InvalidDomain,
    RealityHandshake,
    EmptyDomain,
    DnsResolveError,
    DnsResolveTimeout
  };
  Kind kind = Kind::TcpConnect;
  std::string detail;  // the carried error's text
  std::string text() const;
  std::string debug() const;
};

// The yamux carrier path, inside a VLESS/REALITY connection.
struct YamuxError {
  enum class Kind : std::uint8_t { Vless, Dns, DnsTimeout, OpenStreamTimeout, Io };
  Kind kind = Kind::Io;
  std::string detail;                // Dns (the DNS stream error's text), Io
  std::optional<VlessError> vless;   // Vless
  std::string text() const;
  std::string debug() const;

  static YamuxError of(VlessError e) { return {Kind::Vless, {}, std::move(e)}; }
  static YamuxError io(std::string d) { return {Kind::Io, std::move(d), {}}; }
  static YamuxError open_timeout() { return {Kind::OpenStreamTimeout, {}, {}}; }
  // `stream_error` is the failed exchange's text: "posion, create new
  // client to retry" or "io error: ...".
  static YamuxError dns(std::string stream_error) { return {Kind::Dns, std::move(stream_error), {}}; }
  static YamuxError dns_timeout() { return {Kind::DnsTimeout, {}, {}}; }
};

// A yamux connection's answer to a request for a new stream.
struct YamuxOpenError {
  bool retryable = false;
  std::string fatal;  // the text of a Fatal answer
  static constexpr std::string_view kRetryable = "yamux session reached its stream limit";
  std::string text() const { return retryable ? std::string(kRetryable) : fatal; }
};

struct QuicLaneError;  // quic_lane.hpp

enum class Transport : std::uint8_t { H2, Vless, Yamux, Quic };
std::string_view transport_name(Transport t);  // "H2", "Vless", "Yamux", "Quic"

// The error of one operation on a client, by the kind of carrier that failed.
struct ProxyClientError {
  Transport transport = Transport::H2;
  std::string inner_text;
  std::string inner_debug;
  std::string text() const { return "proxy error: " + inner_text; }
  std::string debug() const { return std::string(transport_name(transport)) + "(" + inner_debug + ")"; }

  static ProxyClientError of(ProxyError e) { return {Transport::H2, e.text(), e.debug()}; }
  static ProxyClientError of(VlessError e) { return {Transport::Vless, e.text(), e.debug()}; }
  static ProxyClientError of(const YamuxError& e) { return {Transport::Yamux, e.text(), e.debug()}; }
  static ProxyClientError of(const QuicLaneError& e);  // quic_lane.cpp
  // A transport this engine build cannot carry yet.
  static ProxyClientError unavailable(Transport t);
};

}  // namespace corvel::proxy
