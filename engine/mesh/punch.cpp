/*
 * Encodes and checks the small binary messages exchanged with punch servers, and sorts the
 * datagrams that share one UDP port. A request is built from a session id, nonce and credential; a
 * reply counts only if it repeats that nonce and its tag matches the one recomputed here. Nothing
 * is kept between calls, so the caller must hold the nonce and key until the reply arrives.
 */
#include "engine/mesh/punch.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace corvel::mesh {

PunchDatagram classify_punch_datagram(std::span<const std::uint8_t> d) {
  // The magic and cookie comparisons below read up to byte 7.
  if (d.size() < 8) return PunchDatagram::Quic;
  if (std::equal(kPunchMagic.begin(), kPunchMagic.end(), d.begin())) return PunchDatagram::Punch;
  if ((d[0] & 0xC0) == 0 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42)
    return PunchDatagram::Stun;
  return PunchDatagram::Quic;
}

std::optional<std::vector<std::uint8_t>> build_punch_request(std::uint64_t session_id,
                                                             const PunchNonce& nonce,
                                                             std::span<const std::uint8_t> credential) {
  if (credential.size() != kPunchCredentialSize) return std::nullopt;
  std::vector<std::uint8_t> out(kPunchMagic.begin(), kPunchMagic.end());
  out.push_back(0x01);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(session_id >> (8 * i)));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), credential.begin(), credential.end());
  return out;
}

std::array<std::uint8_t, 8> punch_reply_tag(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> covered) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int len = 0;
  // An empty span may have a null data pointer; this gives HMAC a valid one while the length stays
  // 0.
  static const std::uint8_t zero = 0;
  HMAC(EVP_sha256(), key.empty() ? &zero : key.data(), static_cast<int>(key.size()),
       covered.empty() ? &zero : covered.data(), covered.size(), mac.data(), &len);
  std::array<std::uint8_t, 8> tag{};
  std::copy_n(mac.begin(), 8, tag.begin());
  return tag;
}

std::optional<asio::ip::udp::endpoint> parse_punch_reply(std::span<const std::uint8_t> d,
                                                         const PunchNonce& nonce,
                                                         std::span<const std::uint8_t> key) {
  // Byte 17, the family, is read before the full length can be checked.
  if (key.size() != kPunchReplyKeySize || d.size() <= 17) return std::nullopt;
  if (!std::equal(kPunchMagic.begin(), kPunchMagic.end(), d.begin()) || d[8] != 0x02) return std::nullopt;
  if (!std::equal(nonce.begin(), nonce.end(), d.begin() + 9)) return std::nullopt;
  const std::size_t addr_len = d[17] == 4 ? 4 : d[17] == 6 ? 16 : 0;
  // An exact match keeps the reads below in bounds: 18 + 4 + 2 + 8 = 32 for IPv4, 18 + 16 + 2 + 8
  // = 44 for IPv6.
  if (addr_len == 0 || d.size() != 18 + addr_len + 2 + 8) return std::nullopt;
  const std::size_t mac_at = 18 + addr_len + 2;
  const auto tag = punch_reply_tag(key, d.subspan(9, mac_at - 9));
  if (CRYPTO_memcmp(tag.data(), d.data() + mac_at, tag.size()) != 0) return std::nullopt;
  // High byte first: 0x1F 0x90 gives port 8080.
  const auto port = static_cast<std::uint16_t>((d[18 + addr_len] << 8) | d[19 + addr_len]);
  if (addr_len == 4) {
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(d.begin() + 18, 4, b.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy_n(d.begin() + 18, 16, b.begin());
  return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
}

}  // namespace corvel::mesh
