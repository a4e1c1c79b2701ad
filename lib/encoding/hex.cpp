/*
 * Converts hex text to bytes and back; hex_decode checks for an even length, sizes its result from
 * it and leaves the digit work to hex_decode_into.
 */
#include "lib/encoding/hex.hpp"

#include <algorithm>

namespace tavo::encoding {

bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out, std::string_view ignored) {
  // A bad character can follow good pairs, so the bytes collect here and reach `out` only once the
  // whole text has passed.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(out.size());
  int high = -1;
  for (char c : text) {
    if (ignored.find(c) != std::string_view::npos) continue;
    const int v = hex_digit_value(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
      continue;
    }
    if (bytes.size() == out.size()) return false;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
    high = -1;
  }
  // A high digit still waiting means an odd count.
  if (high >= 0 || bytes.size() != out.size()) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!hex_decode_into(text, out)) return std::nullopt;
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += hex_digit(b >> 4);
    out += hex_digit(b);
  }
  return out;
}

}  // namespace tavo::encoding
