/*
 * Splits a line of UTF-8 text into tokens separated by Unicode white space, and separately checks
 * whether text is well-formed UTF-8. The reader keeps one byte offset that only moves forward, so
 * single pulls and the bulk pull of the remainder share progress and can be mixed. Its decoding is
 * lenient and works on malformed bytes, while the validity check is a strict pass that the reader
 * does not run itself.
 */
#include "engine/infra/console/tokens.hpp"

namespace corvel::infra::console {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

namespace {
// Length and value of the UTF-8 sequence at i (1 and the byte itself when malformed).
std::pair<std::size_t, char32_t> decode(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, c};
  std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A stray continuation byte, or a sequence cut off by the end of the text, counts as one byte of
  // U+FFFD. That is not white space, so it stays in the token and the reader still advances.
  if (len == 0 || i + len > s.size()) return {1, 0xfffd};
  char32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) return {1, 0xfffd};
    cp = (cp << 6) | (cc & 0x3f);
  }
  return {len, cp};
}
}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The bit patterns alone let overlong forms, surrogates and values past U+10FFFF through. For
    // example, C0 80 decodes to 0 with len 2 and fails here as below 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> TokenReader::next() {
  while (pos_ < text_.size()) {
    auto [len, cp] = decode(text_, pos_);
    if (!is_unicode_space(cp)) break;
    pos_ += len;
  }
  if (pos_ >= text_.size()) return std::nullopt;
  std::size_t start = pos_;
  while (pos_ < text_.size()) {
    auto [len, cp] = decode(text_, pos_);
    if (is_unicode_space(cp)) break;
    pos_ += len;
  }
  // The token is a copy, so it does not depend on the viewed text staying alive.
  return std::string(text_.substr(start, pos_ - start));
}

std::vector<std::string> TokenReader::rest() {
  std::vector<std::string> out;
  while (auto t = next()) out.push_back(std::move(*t));
  return out;
}

}  // namespace corvel::infra::console
