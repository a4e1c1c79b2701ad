// Frames of the tunnel daemon's control socket: a 32-bit big-endian length, then that many
// bytes of one MessagePack map. Values are property-list values (texts and bytes distinct).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/container/value.hpp"

namespace tavo::platform::control {

// Larger frames close the connection (routing-rules payloads need a few MiB).
inline constexpr std::uint32_t kMaxFrame = 64u << 20;
inline constexpr const char* kDefaultSocketPath = "/run/tavo/tunnel.sock";

std::vector<std::uint8_t> encode_value(const Value& v);
// One complete MessagePack value filling `bytes`; nothing when it is not that, nests
// deeper than 64 levels, or holds an integer outside the signed 64-bit range.
std::optional<Value> decode_value(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

std::vector<std::uint8_t> encode_frame(const Dict& message);

// The body length a frame's 4-byte head announces.
std::uint32_t frame_length(const std::uint8_t* head);
// The map a whole frame body holds; nothing (and why) when it is not one.
std::optional<Dict> decode_frame_body(std::span<const std::uint8_t> body, std::string* error);

// Reads whole frames from a blocking descriptor. An oversized or undecodable frame, a short
// read or end of stream ends the connection (nothing returned, `error` says why).
std::optional<Dict> read_frame(int fd, std::string* error);
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Field helpers for the control messages.
const Value* field(const Dict& d, const std::string& key);
std::optional<std::int64_t> int_field(const Dict& d, const std::string& key);
std::optional<std::string> text_field(const Dict& d, const std::string& key);

}  // namespace tavo::platform::control
