// VLESS request and response headers.
//   request:  version(0) user id(16) add-on length(1) add-ons command(1) port(2) address type(1) address
//   response: version(1) add-on length(1) add-ons
// Address types: 1 IPv4 (4 bytes), 2 domain (length byte + 1..255 bytes), 3 IPv6 (16 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavo::reality {

using UserId = std::array<std::uint8_t, 16>;

enum class VlessCommand : std::uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

struct VlessTarget {
  // A domain name, or an IPv4/IPv6 address as 4 or 16 bytes.
  std::variant<std::string, std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> address;
  std::uint16_t port = 0;

  static VlessTarget domain(std::string name, std::uint16_t port) { return {std::move(name), port}; }
  // Accepts dotted IPv4 and IPv6 text; anything else is taken as a domain.
  static VlessTarget from_host(const std::string& host, std::uint16_t port);
};

enum class VlessError {
  None,
  DomainTooLong,     // more than 255 bytes
  EmptyDomain,
  BadVersion,
  BadCommand,
  BadAddressType,
  AddOnsNotSupported,
};
const char* vless_error_text(VlessError e);

// Appends the request header; fails for a domain the protocol cannot carry.
VlessError encode_request(std::vector<std::uint8_t>& out, const UserId& user, VlessCommand cmd,
                          const VlessTarget& target);

struct VlessRequest {
  std::uint8_t version = 0;
  UserId user{};
  VlessCommand command = VlessCommand::Tcp;
  VlessTarget target;
};

// Parses a request header at the start of bytes. Returns the header and its
// length, nullopt when more bytes are needed, or an error.
struct RequestParse {
  std::optional<VlessRequest> request;
  std::size_t consumed = 0;
  VlessError error = VlessError::None;
  bool need_more = false;
};
RequestParse parse_request(std::span<const std::uint8_t> bytes);

void encode_response(std::vector<std::uint8_t>& out);

// Strips the response header from the start of the server's byte stream,
// however it is split across reads; everything after it passes through.
class ResponseFilter {
 public:
  // Returns the payload bytes in `bytes` that follow the header (a subspan).
  std::span<const std::uint8_t> filter(std::span<const std::uint8_t> bytes);
  bool header_done() const { return state_ == State::Done; }
  VlessError error() const { return error_; }

 private:
  enum class State { Version, AddOnLen, AddOns, Done, Failed };
  State state_ = State::Version;
  std::size_t addons_left_ = 0;
  VlessError error_ = VlessError::None;
};

}  // namespace tavo::reality
