// STUN messages (RFC 8489 with the ICE attributes of RFC 8445 and the TURN
// attributes of RFC 8656), without I/O or state: a received datagram is read
// into a `StunMessage` that borrows it, a message is written into a fixed
// buffer with MESSAGE-INTEGRITY (when a password is given) and FINGERPRINT,
// and a received MESSAGE-INTEGRITY is checked in constant time. Every length
// is tested against the bytes that are there before anything is read or
// allocated; texts are bounded (513 bytes for a username, 763 for the others).
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel::mesh::stun {

using Bytes = std::vector<std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
inline constexpr std::size_t kHeaderSize = 20;

enum class StunClass : std::uint8_t { Request, Indication, SuccessResponse, ErrorResponse };
enum class StunMethod : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
  Unknown = 0xFFFF,
};

struct ErrorCodeAttr {
  std::uint16_t code = 0;
  std::string reason;
  bool operator==(const ErrorCodeAttr&) const = default;
};
struct NetworkCost {
  std::uint16_t network_id = 0;
  std::uint16_t cost = 0;
  bool operator==(const NetworkCost&) const = default;
};

struct StunAttributes {
  std::optional<std::string> username;
  std::optional<std::uint64_t> ice_controlled;
  std::optional<std::uint64_t> ice_controlling;
  std::optional<std::uint32_t> priority;
  bool use_candidate = false;
  std::optional<asio::ip::udp::endpoint> xor_mapped_address;
  std::optional<asio::ip::udp::endpoint> xor_peer_address;
  std::optional<asio::ip::udp::endpoint> xor_relayed_address;
  std::optional<ErrorCodeAttr> error_code;
  std::optional<std::uint16_t> channel_number;
  std::optional<std::uint32_t> lifetime;
  std::optional<std::string> realm;
  std::optional<std::string> nonce;
  std::optional<std::string> text_0022;  // read, never written
  std::optional<Bytes> data;
  std::optional<NetworkCost> network_cost;                        // read, never written
  std::optional<std::uint32_t> fingerprint;                       // as received
  std::optional<std::array<std::uint8_t, 20>> message_integrity;  // as received
};

struct StunMessage {
  StunClass cls = StunClass::Request;
  StunMethod method = StunMethod::Binding;
  TransactionId transaction_id{};
  StunAttributes attributes;
  // A parsed message: the datagram it borrows, and with MESSAGE-INTEGRITY the
  // bytes it covers (header and attributes before it) and the length field
  // the sender's HMAC was computed with.
  std::span<const std::uint8_t> raw;
  std::size_t integrity_covered = 0;
  std::size_t integrity_length = 0;
};

struct StunError {
  enum class Kind : std::uint8_t { Parse, Io };
  Kind kind = Kind::Parse;
  std::string text;
  bool operator==(const StunError&) const = default;
};

// HMAC-SHA1 of a key over slices taken as one input.
class Sha1HmacProvider {
 public:
  virtual ~Sha1HmacProvider() = default;
  virtual std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                                 std::span<const std::span<const std::uint8_t>> parts) = 0;
};
class DefaultSha1HmacProvider final : public Sha1HmacProvider {
 public:
  std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                         std::span<const std::span<const std::uint8_t>> parts) override;
};

std::variant<StunMessage, StunError> parse_stun_message(std::span<const std::uint8_t> datagram);
// Bytes written into `out`; nothing is written past it.
std::variant<std::size_t, StunError> write_stun_message(const StunMessage& message,
                                                        std::optional<std::string_view> password,
                                                        std::span<std::uint8_t> out, Sha1HmacProvider& hmac);
bool check_message_integrity(const StunMessage& message, std::string_view password, Sha1HmacProvider& hmac);

Bytes encode_xor_address(const asio::ip::udp::endpoint& address, const TransactionId& tid);
std::variant<asio::ip::udp::endpoint, std::string> decode_xor_address(std::span<const std::uint8_t> bytes,
                                                                      const TransactionId& tid);

// A Binding request's username split at its first ':' into (receiver's ufrag,
// sender's ufrag); none when there is no ':' or the second part is empty.
std::optional<std::pair<std::string_view, std::string_view>> split_username(std::string_view username);

}  // namespace corvel::mesh::stun
