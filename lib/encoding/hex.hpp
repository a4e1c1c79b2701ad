// Hexadecimal text and bytes: lower-case digits out, either case in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::encoding {

// The value of one hexadecimal digit, -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lower-case digit of the low four bits of `v` (no allocation: signal
// handlers write with it).
constexpr char hex_digit(unsigned v) {
  return "0123456789abcdef"[v & 15];
}

// Exactly 2 * out.size() digits into `out`, skipping every character in
// `ignored` (e.g. the dashes of a UUID). False, with `out` unchanged, for any
// other character or another number of digits.
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out, std::string_view ignored = {});
// An even number of digits; nothing otherwise.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace tavo::encoding
