// Reads the fields of a TLS ClientHello that a REALITY node needs before it
// decides how to answer: random, session id, X25519 key share, server name,
// and the message with its session id zeroed (the sealing's associated data).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavo::reality {

struct ClientHelloInfo {
  std::array<std::uint8_t, 32> random{};
  std::vector<std::uint8_t> session_id;
  std::optional<std::array<std::uint8_t, 32>> x25519_share;
  std::string server_name;
  bool offers_tls13 = false;
  std::vector<std::uint8_t> raw_with_zero_session_id;  // handshake message, header included
};

enum class HelloParse { Ok, NeedMore, NotHandshake, Malformed };

// `record_bytes` starts at a TLS record header. Only a ClientHello that fits
// in its first record is accepted (what browsers send). On Ok, `record_len`
// holds the length of that record with its header.
HelloParse parse_client_hello_record(std::span<const std::uint8_t> record_bytes, ClientHelloInfo& out,
                                     std::size_t& record_len);

}  // namespace tavo::reality
