// The mesh's three small wire records and their codec, without I/O:
//   Frame          the unit of a mesh channel (greeting, keep-alive, signalling
//                  relay, multiplexed streams), framed on the channel's byte
//                  stream as a 2-byte big-endian length and a MessagePack body
//                  of at most 32,768 bytes;
//   SignalPayload  the ICE signalling record two peers exchange inside Signal;
//   StreamOpen     the header that begins a stream on a direct peer connection
//                  (its writer is the dataplane's `encode_stream_open`).
// Every record is written as a map with text keys in declaration order, the
// enumeration's tag entry ("t" or "k") first, integers in their shortest form,
// absent optional fields left out. The reader takes the tag anywhere in the
// map, by name or by index, skips unknown keys, refuses duplicates and also
// takes the array form; nesting is limited to 1,024 levels.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvel::mesh {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxFrameBody = 32768;
inline constexpr std::size_t kMaxStreamOpenHeader = 1024;

namespace frame {
struct Hello {
  std::uint16_t version = 1;
  std::string alias;
  std::optional<std::uint8_t> flow_control;
  bool operator==(const Hello&) const = default;
};
struct HelloOk {
  std::uint32_t mesh_ip = 0;
  std::uint64_t group_id = 0;
  std::optional<std::uint8_t> flow_control;
  bool operator==(const HelloOk&) const = default;
};
struct HelloErr {
  std::uint16_t code = 0;
  std::string msg;
  bool operator==(const HelloErr&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Signal {
  std::uint32_t peer_ip = 0;
  Bytes payload;
  bool operator==(const Signal&) const = default;
};
struct Open {
  std::uint64_t sid = 0;
  std::uint32_t peer_ip = 0;
  std::uint8_t proto = 0;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::optional<std::uint8_t> flow_control;
  bool operator==(const Open&) const = default;
};
struct OpenOk {
  std::uint64_t sid = 0;
  std::optional<std::uint8_t> flow_control;
  bool operator==(const OpenOk&) const = default;
};
struct OpenErr {
  std::uint64_t sid = 0;
  std::uint16_t code = 0;
  bool operator==(const OpenErr&) const = default;
};
struct Data {
  std::uint64_t sid = 0;
  Bytes bytes;
  bool operator==(const Data&) const = default;
};
struct WindowUpdate {
  std::uint64_t sid = 0;
  std::uint32_t delta = 0;
  bool operator==(const WindowUpdate&) const = default;
};
// The three credit frames share one shape; the index tells them apart.
template <int I>
struct Credit {
  std::uint64_t sid = 0;
  std::uint64_t upto = 0;
  bool operator==(const Credit&) const = default;
};
using CreditRequest = Credit<11>;
using CreditGrant = Credit<12>;
using CreditConsumed = Credit<13>;
struct Close {
  std::uint64_t sid = 0;
  std::uint16_t code = 0;
  bool operator==(const Close&) const = default;
};
}  // namespace frame

// In variant-index order (the index is the frame's wire index).
using Frame =
    std::variant<frame::Hello, frame::HelloOk, frame::HelloErr, frame::Ping, frame::Pong, frame::Signal,
                 frame::Open, frame::OpenOk, frame::OpenErr, frame::Data, frame::WindowUpdate,
                 frame::CreditRequest, frame::CreditGrant, frame::CreditConsumed, frame::Close>;
const char* frame_name(const Frame& f);  // "Hello", "Ping", ...

struct IceCandidate {
  std::string kind;  // "host" or "srflx"
  std::string addr;  // socket-address text
  std::string base;
  bool operator==(const IceCandidate&) const = default;
};

struct SignalPayload {
  enum class Kind : std::uint8_t { Offer = 0, Answer = 1, Trickle = 2 };
  Kind kind = Kind::Offer;
  std::string ufrag;  // Offer and Answer only
  std::string pwd;
  Bytes cert_fp;
  std::vector<IceCandidate> candidates;
  bool operator==(const SignalPayload&) const = default;
};

struct StreamOpen {
  std::uint8_t proto = 0;  // 1 TCP, 2 UDP
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool operator==(const StreamOpen&) const = default;
};

// The error of every frame operation.
struct ChannelError {
  enum class Kind : std::uint8_t { Io, FrameTooLarge, Decode, Encode, StreamClosed, Rejected };
  Kind kind = Kind::Io;
  std::string detail;        // Io, Decode, Encode: the inner error's text
  std::uint64_t value = 0;   // FrameTooLarge: the length; Rejected: the code
  std::string text() const;  // "io: ...", "frame too large: N", ...
  static ChannelError io(std::string d) { return {Kind::Io, std::move(d), 0}; }
  static ChannelError too_large(std::uint64_t n) { return {Kind::FrameTooLarge, {}, n}; }
  static ChannelError decode(std::string d) { return {Kind::Decode, std::move(d), 0}; }
  static ChannelError closed() { return {Kind::StreamClosed, {}, 0}; }
  static ChannelError rejected(std::uint16_t code) { return {Kind::Rejected, {}, code}; }
};

template <class T>
using Decoded = std::variant<T, std::string>;  // the value or the decoder's error text

Bytes encode_frame(const Frame& f);
Decoded<Frame> decode_frame(std::span<const std::uint8_t> body);
// Appends the 2-byte length and the body; FrameTooLarge (buffer untouched)
// for a body over 32,768 bytes.
std::optional<ChannelError> write_frame(const Frame& f, Bytes& out);

Bytes encode_signal_payload(const SignalPayload& p);
Decoded<SignalPayload> decode_signal_payload(std::span<const std::uint8_t> bytes);

// The header's MessagePack body (behind its 2-byte length).
Decoded<StreamOpen> decode_stream_open(std::span<const std::uint8_t> bytes);

// Socket-address text: "192.0.2.1:4500", "[2001:db8::1]:4500".
std::string socket_address_text(const asio::ip::udp::endpoint& ep);
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
IceCandidate host_candidate(const asio::ip::udp::endpoint& addr);
IceCandidate srflx_candidate(const asio::ip::udp::endpoint& mapped, const asio::ip::udp::endpoint& base);
// (addr, base), or nothing when either does not parse; the kind is not looked at.
std::optional<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>> candidate_addresses(
    const IceCandidate& c);

}  // namespace corvel::mesh
