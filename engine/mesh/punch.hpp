// The punch datagrams of the engine's own protocol with the punch servers
// (which tell the engine the public address they saw), and how a datagram on
// the punch socket is told apart from STUN and QUIC, without I/O:
//   request  49 bytes: magic, 0x01, session id, nonce, 24-byte credential;
//   reply    32 (IPv4) or 44 (IPv6) bytes: magic, 0x02, the request's nonce,
//            family 4 or 6, the seen address and port, and the first 8 bytes
//            of HMAC-SHA256 under the 16-byte reply key over the 15 or 27
//            bytes from the nonce on (compared in constant time).
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvel::mesh {

using PunchNonce = std::array<std::uint8_t, 8>;
inline constexpr std::array<std::uint8_t, 8> kPunchMagic = {0xA5, 'm', 'e', 's', 'h', 'p', 'c', 0x01};
inline constexpr std::size_t kPunchRequestSize = 49;
inline constexpr std::size_t kPunchCredentialSize = 24;
inline constexpr std::size_t kPunchReplyKeySize = 16;

enum class PunchDatagram : std::uint8_t { Punch, Stun, Quic };
// A datagram of at least 8 bytes that starts with the punch magic is a punch
// datagram; one whose first byte has the top bits 00 and whose bytes 4-7 are
// the STUN magic cookie is STUN; everything else stays with QUIC.
PunchDatagram classify_punch_datagram(std::span<const std::uint8_t> datagram);

// None unless the credential is exactly 24 bytes.
std::optional<std::vector<std::uint8_t>> build_punch_request(std::uint64_t session_id,
                                                             const PunchNonce& nonce,
                                                             std::span<const std::uint8_t> credential);
// The address a valid reply to `nonce` carries; none for anything else.
std::optional<asio::ip::udp::endpoint> parse_punch_reply(std::span<const std::uint8_t> datagram,
                                                         const PunchNonce& nonce,
                                                         std::span<const std::uint8_t> reply_key);
// The reply's tag: HMAC-SHA256 under the key over the bytes from the nonce to the tag, cut to 8 bytes.
std::array<std::uint8_t, 8> punch_reply_tag(std::span<const std::uint8_t> reply_key,
                                            std::span<const std::uint8_t> covered);

}  // namespace corvel::mesh
