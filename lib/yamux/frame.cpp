/*
 * Converts yamux frame headers between their 12 wire bytes and a FrameHeader, and gives header
 * errors a readable text. Decoding rejects fields that break the protocol's rules; encoding checks
 * nothing and writes what it is given. Appending puts a header at the end of an output buffer,
 * where a payload can follow it.
 */
#include "lib/yamux/frame.hpp"

namespace tavo::yamux {

const char* header_error_text(HeaderError e) {
  switch (e) {
    case HeaderError::None: return "no error";
    case HeaderError::BadVersion: return "unsupported yamux version";
    case HeaderError::BadType: return "unknown yamux frame type";
    case HeaderError::BadFlags: return "unknown yamux frame flags";
    case HeaderError::BadStreamId: return "invalid yamux stream id";
  }
  return "unknown";
}

HeaderError decode_header(std::span<const std::uint8_t> b, FrameHeader& out) {
  if (b.size() < kHeaderSize) return HeaderError::BadVersion;
  if (b[0] != kVersion) return HeaderError::BadVersion;
  if (b[1] > 3) return HeaderError::BadType;
  // From here on out is being filled in, so BadFlags and BadStreamId leave it overwritten, while
  // the earlier returns leave it untouched.
  out.type = static_cast<FrameType>(b[1]);
  // Bytes 00 05 give 0x0005, which is Syn and Fin together.
  out.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  out.stream_id = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
  out.length = (std::uint32_t{b[8]} << 24) | (std::uint32_t{b[9]} << 16) | (std::uint32_t{b[10]} << 8) | b[11];
  if (out.flags & ~flags::All) return HeaderError::BadFlags;
  bool control = out.type == FrameType::Ping || out.type == FrameType::GoAway;
  if (control && out.stream_id != 0) return HeaderError::BadStreamId;
  if (!control && out.stream_id == 0) return HeaderError::BadStreamId;
  return HeaderError::None;
}

void encode_header(const FrameHeader& h, std::uint8_t* o) {
  o[0] = kVersion;
  o[1] = static_cast<std::uint8_t>(h.type);
  o[2] = static_cast<std::uint8_t>(h.flags >> 8);
  o[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) o[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) o[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
}

void append_header(std::vector<std::uint8_t>& out, const FrameHeader& h) {
  // Kept as an index, because the resize below may move the storage.
  std::size_t at = out.size();
  out.resize(at + kHeaderSize);
  encode_header(h, out.data() + at);
}

}  // namespace tavo::yamux
