// The server side of SOCKS5 (RFC 1928) and its username/password
// sub-negotiation (RFC 1929): method selection, requests, replies, the
// address encoding shared with the UDP relay, and the error texts.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/io/byte_stream.hpp"

namespace corvel::dataplane::socks5 {

using Bytes = std::vector<std::uint8_t>;
using SocketAddr = asio::ip::tcp::endpoint;

struct DomainAddr {
  std::string name;
  std::uint16_t port = 0;
  bool operator==(const DomainAddr&) const = default;
};

struct SocksAddr {
  std::variant<SocketAddr, DomainAddr> v;
  std::uint16_t port() const;
  std::string text() const;
  bool operator==(const SocksAddr&) const = default;
};

enum class ErrorKind {
  InvalidVersion,
  InvalidHandshake,
  InvalidCommand,
  DomainTooLong,
  InvalidDomain,
  InvalidAddressType,
  Io
};
struct Socks5Error {
  ErrorKind kind = ErrorKind::Io;
  unsigned value = 0;  // the byte or length the text names
  std::string detail;  // the I/O or UTF-8 error text
  std::string text() const;
};

enum class HandshakeErrorKind { Io, Protocol, NoAcceptableAuthMethod, UnsupportedCommand, AuthFailed };
struct HandshakeError {
  HandshakeErrorKind kind = HandshakeErrorKind::Io;
  Socks5Error inner;  // Io and Protocol
  std::string text() const;
};

enum class Command : std::uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };
struct Socks5Request {
  Command command = Command::Connect;
  SocksAddr target;
};

// Username and password a client must give; none: clients authenticate with
// "no authentication" only.
struct Credentials {
  std::string username, password;
};

inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepNotAllowed = 0x02;
inline constexpr std::uint8_t kRepHostUnreachable = 0x04;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;

// Method chosen from the greeting's list.
std::uint8_t select_method(std::span<const std::uint8_t> offered, bool credentials_required);

// Whether a username/password login stands, given whether it matched the credentials;
// asked before the client hears the status, so a login refused here (its client waits
// after failed logins, say) gets the same answer as a wrong password.
using LoginVerdict = std::function<bool(bool matched)>;

asio::awaitable<std::variant<Socks5Request, HandshakeError>> socks5_handshake(
    tavo::io::ByteStream& s, const std::optional<Credentials>& credentials, const LoginVerdict& verdict);

// The address from `data`: the address and the bytes it took, or an error
// (running out of bytes is an Io error with "early eof").
std::variant<std::pair<SocksAddr, std::size_t>, Socks5Error> parse_socks_addr(
    std::span<const std::uint8_t> data);
std::variant<std::size_t, Socks5Error> socks_addr_len(const SocksAddr& a);
// Appends the encoding; DomainTooLong for names over 255 bytes.
std::optional<Socks5Error> write_socks_addr(const SocksAddr& a, Bytes& out);

Bytes encode_reply(std::uint8_t rep, const SocksAddr& bound);
// Writes the reply; throws std::system_error on a failed write.
asio::awaitable<void> write_socks5_reply(tavo::io::ByteStream& s, std::uint8_t rep, const SocksAddr& bound);
// Writes REP with BND 0.0.0.0:0 and shuts the write side; never fails.
asio::awaitable<void> write_socks5_error_reply(tavo::io::ByteStream& s, std::uint8_t rep);

// ---- UDP ASSOCIATE datagrams ----
struct UdpRequestHeader {
  SocksAddr destination;
  std::uint8_t frag = 0;
  std::size_t header_len = 0;
};
std::variant<UdpRequestHeader, std::string> parse_udp_request_header(std::span<const std::uint8_t> datagram);
std::variant<Bytes, std::string> encode_udp_reply_header(const SocksAddr& destination,
                                                         std::span<const std::uint8_t> payload);

}  // namespace corvel::dataplane::socks5
