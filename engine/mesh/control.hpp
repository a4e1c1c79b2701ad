// The records the mesh driver exchanges with the service's mesh control plane
// (register, heartbeat; the empty-bodied unregister), their MessagePack
// encodings and the two-pass reading of a reply: first as `CodeOnly` (a
// non-zero code is a business error), then as the full record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvel::mesh {

using Bytes = std::vector<std::uint8_t>;

struct RegisterRequest {
  std::string node_serial;
  std::string entry_ip;
  std::uint16_t entry_port = 0;
  std::uint8_t entry_protocol = 0;
};
Bytes encode_register_request(const RegisterRequest& r);
// The driver sends no path statistics: an empty map.
Bytes encode_heartbeat_request();

struct PunchServer {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const PunchServer&) const = default;
};
struct PunchInfo {
  std::uint64_t session_id = 0;
  std::string credential;
  std::string reply_key;
  std::int64_t expire_at = 0;
  std::vector<PunchServer> servers;
  bool operator==(const PunchInfo&) const = default;
};
struct RegisterResponse {
  std::int32_t code = 0;
  std::uint32_t mesh_ip = 0;
  std::string mesh_cidr;
  std::uint32_t heartbeat_interval = 0;  // seconds
  std::optional<PunchInfo> punch;
};
struct HeartbeatResponse {
  std::int32_t code = 0;
  std::optional<PunchInfo> punch;
};

// The failure of one control-plane call, as the service client words it.
struct ApiError {
  enum class Kind : std::uint8_t { Build, Encode, Send, HttpStatus, Decode, Business };
  Kind kind = Kind::Send;
  std::string detail;
  std::int64_t value = 0;  // HTTP status or business code
  // "build request: ..", "encode body: ..", "send request: ..", "http status N",
  // "decode body: ..", "business error code N".
  std::string text() const;
  // 409 or business code 20027: the session is gone and must register again.
  bool forces_reregistration() const {
    return (kind == Kind::HttpStatus && value == 409) || (kind == Kind::Business && value == 20027);
  }
};

// One reply of the control plane: status and body, or the transport failure.
struct ControlReply {
  int status = 0;
  Bytes body;
};
using ControlResult = std::variant<ControlReply, ApiError>;

// The reply checks of register and heartbeat: 2xx, then CodeOnly, then the record.
std::variant<RegisterResponse, ApiError> read_register_reply(const ControlResult& r);
std::variant<HeartbeatResponse, ApiError> read_heartbeat_reply(const ControlResult& r);
// The decoder's error text for a body as CodeOnly / the records (empty on success).
std::optional<std::string> code_only_error(std::span<const std::uint8_t> body, std::int32_t* code);

}  // namespace corvel::mesh
