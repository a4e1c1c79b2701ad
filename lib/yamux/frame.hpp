// yamux frame header: 12 bytes, big-endian.
//   version(1) type(1) flags(2) stream id(4) length(4)
// Data frames are followed by `length` payload bytes; for the other types the
// length field carries a value (window delta, ping opaque, go-away code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavo::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flags {
inline constexpr std::uint16_t Syn = 0x1;
inline constexpr std::uint16_t Ack = 0x2;
inline constexpr std::uint16_t Fin = 0x4;
inline constexpr std::uint16_t Rst = 0x8;
inline constexpr std::uint16_t All = Syn | Ack | Fin | Rst;
}  // namespace flags

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

enum class HeaderError { None, BadVersion, BadType, BadFlags, BadStreamId };

const char* header_error_text(HeaderError e);

// Reads a header from exactly kHeaderSize bytes. Validates version, type, flag
// bits and the stream id rule of the control frames (ping and go-away use 0).
HeaderError decode_header(std::span<const std::uint8_t> bytes, FrameHeader& out);

void encode_header(const FrameHeader& h, std::uint8_t* out);
void append_header(std::vector<std::uint8_t>& out, const FrameHeader& h);

}  // namespace tavo::yamux
