/*
 * Encodes and decodes the SOCKS5 messages and runs the server's half of the TCP handshake.
 * socks5_handshake reads through read_exact, picks a method with select_method, checks a login
 * against the credentials and the caller's verdict, then gathers the address bytes for
 * parse_socks_addr. A good request is returned without a reply, since the caller alone knows
 * whether the target can be reached. UDP headers and replies share the same address encoding, so
 * parse_socks_addr, socks_addr_len and write_socks_addr must agree on its layout. Failures come
 * back as values, apart from a cancelled operation, which is thrown on.
 */
#include "engine/dataplane/socks5/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/infra/base/log.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::dataplane::socks5 {
namespace {

constexpr const char* kHandshake = "corvel_socks5::handshake";

// Not derived from std::exception; socks5_handshake catches it by type and reports it with the
// same "early eof" text that parse_socks_addr uses.
struct EarlyEof {};

// A stream may hand over fewer bytes than asked for, so this loops until the buffer is full. A
// read of 0 bytes means the peer has finished; an empty buffer returns without reading.
asio::awaitable<void> read_exact(tavo::io::ByteStream& s, std::span<std::uint8_t> buf) {
  std::size_t off = 0;
  while (off < buf.size()) {
    const auto n = co_await s.read_some(buf.subspan(off));
    if (n == 0) throw EarlyEof{};
    off += n;
  }
}

HandshakeError io_error(std::string text) {
  return {HandshakeErrorKind::Io, {ErrorKind::Io, 0, std::move(text)}};
}
HandshakeError protocol_error(ErrorKind k, unsigned value = 0, std::string detail = {}) {
  return {HandshakeErrorKind::Protocol, {k, value, std::move(detail)}};
}

// Compares without an early exit, so the time taken tells nothing of where they differ.
bool equal_constant_time(std::span<const std::uint8_t> a, const std::string& b) {
  // A length mismatch is recorded up front and the loop runs over the stored value's length,
  // whatever the client sent. With "user1" against "user" the four compared bytes match, yet diff
  // starts at 1 and the result is false.
  std::uint8_t diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Missing bytes count as 0, which keeps the index inside a; a stored zero byte cannot turn
    // this into a match, as diff already holds the length mismatch.
    const std::uint8_t x = i < a.size() ? a[i] : 0;
    diff |= static_cast<std::uint8_t>(x ^ static_cast<std::uint8_t>(b[i]));
  }
  return diff == 0;
}

}  // namespace

std::uint16_t SocksAddr::port() const {
  if (const auto* s = std::get_if<SocketAddr>(&v)) return s->port();
  return std::get<DomainAddr>(v).port;
}

// IPv6 addresses get brackets so that the port can be told from the address, as in [::1]:80.
std::string SocksAddr::text() const {
  if (const auto* s = std::get_if<SocketAddr>(&v)) {
    if (s->address().is_v6()) return fmt::format("[{}]:{}", s->address().to_string(), s->port());
    return fmt::format("{}:{}", s->address().to_string(), s->port());
  }
  const auto& d = std::get<DomainAddr>(v);
  return fmt::format("{}:{}", d.name, d.port);
}

std::string Socks5Error::text() const {
  switch (kind) {
    case ErrorKind::InvalidVersion:
      return fmt::format("Invalid version: {}", value);
    case ErrorKind::InvalidHandshake:
      return "Invalid handshake";
    case ErrorKind::InvalidCommand:
      return fmt::format("Invalid command: {}", value);
    case ErrorKind::DomainTooLong:
      return fmt::format("Domain too long {}", value);
    case ErrorKind::InvalidDomain:
      return fmt::format("Invalid domain {}", detail);
    case ErrorKind::InvalidAddressType:
      return fmt::format("Invalid address type {}", value);
    case ErrorKind::Io:
      return fmt::format("IO error: {}", detail);
  }
  return {};
}

// An I/O failure prints the inner detail directly; going through inner.text() would put a second
// "IO error:" in front of it.
std::string HandshakeError::text() const {
  switch (kind) {
    case HandshakeErrorKind::Io:
      return fmt::format("io error: {}", inner.detail);
    case HandshakeErrorKind::Protocol:
      return fmt::format("protocol error: {}", inner.text());
    case HandshakeErrorKind::NoAcceptableAuthMethod:
      return "no acceptable auth method";
    case HandshakeErrorKind::UnsupportedCommand:
      return "unsupported command";
    case HandshakeErrorKind::AuthFailed:
      return "authentication failed";
  }
  return {};
}

std::uint8_t select_method(std::span<const std::uint8_t> offered, bool credentials_required) {
  const auto has = [&](std::uint8_t m) {
    return std::find(offered.begin(), offered.end(), m) != offered.end();
  };
  // With credentials set there is no fallback: a client that offers just 0x00 gets 0xFF, the
  // answer for no acceptable method, and so does an empty list.
  if (credentials_required) return has(0x02) ? 0x02 : 0xFF;
  // Without configured credentials a login cannot be checked, so none is taken.
  return has(0x00) ? 0x00 : 0xFF;
}

// Reads a type byte, the address and a big-endian port from the front of d, ignoring what follows.
// The second value of the result is the count of bytes used: 7 for IPv4, 19 for IPv6, and the
// name's length plus 4 for a domain. The length checks come before the bytes are read.
std::variant<std::pair<SocksAddr, std::size_t>, Socks5Error> parse_socks_addr(
    std::span<const std::uint8_t> d) {
  const Socks5Error eof{ErrorKind::Io, 0, "early eof"};
  if (d.empty()) return eof;
  const std::uint8_t atyp = d[0];
  std::size_t off = 1;
  SocksAddr out;
  if (atyp == 0x01) {
    if (d.size() < off + 4 + 2) return eof;
    asio::ip::address_v4::bytes_type b{d[1], d[2], d[3], d[4]};
    off += 4;
    // The high byte of the port comes first: 0x01 0xBB gives 443.
    out.v = SocketAddr(asio::ip::address_v4(b), static_cast<std::uint16_t>((d[off] << 8) | d[off + 1]));
  } else if (atyp == 0x04) {
    if (d.size() < off + 16 + 2) return eof;
    asio::ip::address_v6::bytes_type b;
    std::copy(d.begin() + 1, d.begin() + 17, b.begin());
    off += 16;
    out.v = SocketAddr(asio::ip::address_v6(b), static_cast<std::uint16_t>((d[off] << 8) | d[off + 1]));
  } else if (atyp == 0x03) {
    if (d.size() < 2) return eof;
    const std::size_t n = d[1];
    off = 2;
    // The length byte counts the name alone, so the two port bytes are added here. An 11-byte name
    // needs 2 + 11 + 2 = 15 bytes.
    if (d.size() < off + n + 2) return eof;
    const auto name = d.subspan(off, n);
    if (!tavo::msgpack::valid_utf8(name))
      return Socks5Error{ErrorKind::InvalidDomain, 0, "invalid utf-8 sequence"};
    off += n;
    out.v = DomainAddr{std::string(name.begin(), name.end()),
                       static_cast<std::uint16_t>((d[off] << 8) | d[off + 1])};
  } else {
    return Socks5Error{ErrorKind::InvalidAddressType, atyp, {}};
  }
  // In the three accepted branches off now stands at the port, so adding 2 gives the full encoded
  // length.
  return std::make_pair(std::move(out), off + 2);
}

// Must match what write_socks_addr appends: type, address and port make 1 + 4 + 2 = 7 or 1 + 16 +
// 2 = 19, and a name adds its length byte, giving 1 + 1 + n + 2.
std::variant<std::size_t, Socks5Error> socks_addr_len(const SocksAddr& a) {
  if (const auto* s = std::get_if<SocketAddr>(&a.v)) return std::size_t{s->address().is_v6() ? 19u : 7u};
  const auto& d = std::get<DomainAddr>(a.v);
  if (d.name.size() > 255)
    return Socks5Error{ErrorKind::DomainTooLong, static_cast<unsigned>(d.name.size()), {}};
  return d.name.size() + 4;
}

// The name's length is checked before anything is appended, so an error leaves out as it was. The
// limit comes from the one-byte length field.
std::optional<Socks5Error> write_socks_addr(const SocksAddr& a, Bytes& out) {
  if (const auto* s = std::get_if<SocketAddr>(&a.v)) {
    if (s->address().is_v6()) {
      out.push_back(0x04);
      const auto b = s->address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(0x01);
      const auto b = s->address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    const auto& d = std::get<DomainAddr>(a.v);
    if (d.name.size() > 255)
      return Socks5Error{ErrorKind::DomainTooLong, static_cast<unsigned>(d.name.size()), {}};
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(d.name.size()));
    out.insert(out.end(), d.name.begin(), d.name.end());
  }
  out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port()));
  return std::nullopt;
}

// The reply is version, code, a reserved zero and the bound address, 10 bytes for an IPv4 address.
Bytes encode_reply(std::uint8_t rep, const SocksAddr& bound) {
  Bytes out{0x05, rep, 0x00};
  if (write_socks_addr(bound, out)) {
    // A name too long to encode: the reply names no address.
    out.resize(3);
    write_socks_addr(SocksAddr{SocketAddr(asio::ip::address_v4::any(), 0)}, out);
  }
  return out;
}

asio::awaitable<void> write_socks5_reply(tavo::io::ByteStream& s, std::uint8_t rep, const SocksAddr& bound) {
  // The buffer lives in this coroutine's frame, so it stays valid while the write is suspended.
  const Bytes reply = encode_reply(rep, bound);
  co_await s.write_all(reply);
}

// A failed write is logged and the write side is shut all the same, so the client sees the end of
// the stream.
asio::awaitable<void> write_socks5_error_reply(tavo::io::ByteStream& s, std::uint8_t rep) {
  try {
    co_await write_socks5_reply(s, rep, SocksAddr{SocketAddr(asio::ip::address_v4::any(), 0)});
  } catch (const std::exception& e) {
    CORVEL_DEBUG(kHandshake, "socks5: failed to write error reply: {}", e.what());
  }
  try {
    co_await s.shutdown_write();
  } catch (const std::exception&) {
  }
}

asio::awaitable<std::variant<Socks5Request, HandshakeError>> socks5_handshake(
    tavo::io::ByteStream& s, const std::optional<Credentials>& credentials, const LoginVerdict& verdict) {
  try {
    std::uint8_t head[2];
    // The version is read alone, so a client speaking another protocol is turned away on its first
    // byte instead of being waited on for a second.
    co_await read_exact(s, std::span(head, 1));
    if (head[0] != 0x05) co_return protocol_error(ErrorKind::InvalidVersion, head[0]);
    co_await read_exact(s, std::span(head + 1, 1));
    Bytes methods(head[1]);
    if (!methods.empty()) co_await read_exact(s, methods);
    const std::uint8_t method = select_method(methods, credentials.has_value());
    const std::uint8_t selection[2] = {0x05, method};
    // Sent even when the method is 0xFF, so the client hears the refusal before the handshake
    // ends.
    co_await s.write_all(selection);
    if (method == 0xFF) co_return HandshakeError{HandshakeErrorKind::NoAcceptableAuthMethod, {}};
    if (method == 0x02) {
      std::uint8_t vu[2];
      co_await read_exact(s, vu);
      if (vu[0] != 0x01) co_return protocol_error(ErrorKind::InvalidVersion, vu[0]);
      Bytes user(vu[1]);
      if (!user.empty()) co_await read_exact(s, user);
      std::uint8_t plen = 0;
      co_await read_exact(s, std::span(&plen, 1));
      Bytes pass(plen);
      if (!pass.empty()) co_await read_exact(s, pass);
      // The two results are joined with & on integers, not &&, so a wrong username does not skip
      // the password comparison.
      const bool matched =
          credentials && (static_cast<int>(equal_constant_time(user, credentials->username)) &
                          static_cast<int>(equal_constant_time(pass, credentials->password))) != 0;
      // Asked for mismatches too, which lets the caller count failures. Its answer, not matched,
      // decides the status byte.
      const bool ok = verdict(matched);
      const std::uint8_t status[2] = {0x01, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)};
      co_await s.write_all(status);
      if (!ok) co_return HandshakeError{HandshakeErrorKind::AuthFailed, {}};
    }
    std::uint8_t req[3];
    co_await read_exact(s, req);
    if (req[0] != 0x05) co_return protocol_error(ErrorKind::InvalidVersion, req[0]);
    if (req[2] != 0x00) co_return protocol_error(ErrorKind::InvalidHandshake);
    // This range check is what makes the cast to Command at the end valid.
    if (req[1] < 0x01 || req[1] > 0x03) co_return protocol_error(ErrorKind::InvalidCommand, req[1]);
    // The address, read as its type says.
    Bytes addr(1);
    co_await read_exact(s, addr);
    std::size_t rest = 0;
    if (addr[0] == 0x01) {
      rest = 4 + 2;
    } else if (addr[0] == 0x04) {
      rest = 16 + 2;
    } else if (addr[0] == 0x03) {
      // The name's length byte is kept in addr, since parse_socks_addr expects the whole encoding.
      // For an 11-byte name rest is 13 and addr grows from 2 to 15 bytes.
      addr.resize(2);
      co_await read_exact(s, std::span(addr).subspan(1, 1));
      rest = std::size_t{addr[1]} + 2;
    } else {
      co_return protocol_error(ErrorKind::InvalidAddressType, addr[0]);
    }
    const std::size_t at = addr.size();
    addr.resize(at + rest);
    co_await read_exact(s, std::span(addr).subspan(at));
    auto parsed = parse_socks_addr(addr);
    if (auto* e = std::get_if<Socks5Error>(&parsed)) {
      if (e->kind == ErrorKind::Io) co_return io_error(e->detail);
      co_return HandshakeError{HandshakeErrorKind::Protocol, *e};
    }
    auto target = std::get<0>(std::move(parsed)).first;
    // BIND is refused once the request has been read to its end. A failed write of that reply is
    // ignored, so the caller still learns that the command was the reason.
    if (req[1] == 0x02) {
      try {
        co_await write_socks5_reply(s, kRepCommandNotSupported,
                                    SocksAddr{SocketAddr(asio::ip::address_v4::any(), 0)});
      } catch (const std::exception&) {
      }
      co_return HandshakeError{HandshakeErrorKind::UnsupportedCommand, {}};
    }
    co_return Socks5Request{static_cast<Command>(req[1]), std::move(target)};
  } catch (const EarlyEof&) {
    co_return io_error("early eof");
  } catch (const std::system_error& e) {
    // Cancellation is passed on to unwind the caller too, not reported as a failed handshake.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return io_error(e.code().message());
  }
}

// Skips two reserved bytes, takes the fragment number from the third and parses the address after
// it. Exactly three bytes pass the first check and then fail as "early eof".
std::variant<UdpRequestHeader, std::string> parse_udp_request_header(std::span<const std::uint8_t> d) {
  if (d.size() <= 2) return std::string("udp request header too short");
  auto parsed = parse_socks_addr(d.subspan(3));
  if (auto* e = std::get_if<Socks5Error>(&parsed)) return e->kind == ErrorKind::Io ? e->detail : e->text();
  auto [addr, n] = std::get<0>(std::move(parsed));
  // The payload starts at header_len, 3 + 7 = 10 for an IPv4 destination; a successful parse keeps
  // it within the datagram.
  return UdpRequestHeader{std::move(addr), d[2], 3 + n};
}

std::variant<Bytes, std::string> encode_udp_reply_header(const SocksAddr& destination,
                                                         std::span<const std::uint8_t> payload) {
  // Checking the length first rules out the one error write_socks_addr can return, which is why
  // its result is not looked at below. It also sizes the buffer: 100 bytes from an IPv4 address
  // take 3 + 7 + 100 = 110.
  auto len = socks_addr_len(destination);
  if (auto* e = std::get_if<Socks5Error>(&len)) return e->text();
  Bytes out;
  out.reserve(3 + std::get<std::size_t>(len) + payload.size());
  out.insert(out.end(), {0x00, 0x00, 0x00});
  write_socks_addr(destination, out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace corvel::dataplane::socks5
