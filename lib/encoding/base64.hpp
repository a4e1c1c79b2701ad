// Base64 text and bytes (RFC 4648), one codec for every reader and writer of
// keys, credentials and stored values. The readers differ in what they take:
// the alphabet (standard "+/", URL-safe "-_" or either), what "=" means
// (not allowed, optional at the end, the end of the text wherever it comes,
// or required so the text is whole groups of four) and whether the bits left over by the last symbol must be zero.
// Nothing here allocates more than the decoded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo::encoding {

enum class Base64Alphabet { Standard, UrlSafe, Either };

enum class Base64Padding {
  None,      // "=" is a symbol like any other outside the alphabet
  Optional,  // any run of "=" at the end is ignored
  EndsText,  // the text ends at its first "=", whatever follows
  Required,  // whole groups of four, "=" only as the last one or two of the last group
};

struct Base64Rules {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  Base64Padding padding = Base64Padding::Optional;
  // The unused low bits of the last symbol must be zero (one text per value).
  bool canonical = false;
};

struct Base64Error {
  enum class Kind {
    InvalidSymbol,      // `symbol` at `offset` is outside the alphabet (or a misplaced "=")
    InvalidLength,      // a single symbol left over after the last group of four
    InvalidLastSymbol,  // `symbol` at `offset` leaves bits set (canonical only)
  };
  Kind kind;
  unsigned char symbol = 0;
  std::size_t offset = 0;
  bool operator==(const Base64Error&) const = default;
};

// "Invalid symbol <byte>, offset <n>.", "Invalid input length." or
// "Invalid last symbol <byte>, offset <n>.".
std::string base64_error_text(const Base64Error& error);

std::variant<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Rules rules = {});

// Standard or URL-safe symbols ("Either" writes standard), with or without the
// "=" that completes the last group.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          bool pad = true);
inline std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                 bool pad = true) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet, pad);
}

}  // namespace tavo::encoding
