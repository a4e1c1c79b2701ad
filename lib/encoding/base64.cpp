/*
 * Turns Base64 text into bytes and back for several dialects. Decoding first deals with "="
 * according to the padding rule, then feeds each remaining symbol through one alphabet lookup into
 * a small bit accumulator that releases a byte whenever eight bits are ready. Length and leftover
 * bits are judged last. Encoding walks groups of three bytes and finishes the one or two left over
 * separately.
 */
#include "lib/encoding/base64.hpp"

namespace tavo::encoding {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int symbol_value(unsigned char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Either leaves both flags true, so one text may mix the two pairs: "-/8" then decodes to fb ff.
  const bool standard = alphabet != Base64Alphabet::UrlSafe;
  const bool url = alphabet != Base64Alphabet::Standard;
  if ((c == '+' && standard) || (c == '-' && url)) return 62;
  if ((c == '/' && standard) || (c == '_' && url)) return 63;
  return -1;
}

}  // namespace

std::string base64_error_text(const Base64Error& error) {
  switch (error.kind) {
    case Base64Error::Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(error.symbol) + ", offset " + std::to_string(error.offset) + ".";
    case Base64Error::Kind::InvalidLength: return "Invalid input length.";
    case Base64Error::Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(error.symbol) + ", offset " + std::to_string(error.offset) + ".";
  }
  return "Invalid input.";
}

std::variant<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Rules rules) {
  using Kind = Base64Error::Kind;
  if (rules.padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return Base64Error{Kind::InvalidLength};
    // At most two "=" come off; a third stays and fails in the loop as a symbol, so "Z===" reports
    // "=" at offset 1.
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  } else if (rules.padding == Base64Padding::Optional) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  } else if (rules.padding == Base64Padding::EndsText) {
    text = text.substr(0, text.find('='));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = symbol_value(c, rules.alphabet);
    if (v < 0) return Base64Error{Kind::InvalidSymbol, c, i};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Only the bits not yet written stay (4, 2 or 0 of them), which the canonical check after
      // the loop relies on.
      acc &= (1u << bits) - 1;
    }
  }
  if (text.size() % 4 == 1) return Base64Error{Kind::InvalidLength};
  // For "Zh" the 12 bits are 011001 100001: the first eight give "f" and 0001 remains, so a
  // canonical reader refuses it.
  if (rules.canonical && bits > 0 && acc != 0)
    return Base64Error{Kind::InvalidLastSymbol, static_cast<unsigned char>(text.back()), text.size() - 1};
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> in, Base64Alphabet alphabet, bool pad) {
  const char* a = alphabet == Base64Alphabet::UrlSafe ? kUrlSafe : kStandard;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for inputs under two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

}  // namespace tavo::encoding
