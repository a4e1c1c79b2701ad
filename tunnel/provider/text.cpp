/*
 * Checks, cleans and converts short texts: Base64, white space, UTF-8, IPv4 addresses and UUIDs.
 * The functions share no state and need no call order. Input that cannot be converted yields an
 * empty optional, while the UTF-8 repair always returns a string.
 */
#include "tunnel/provider/text.hpp"

#include <unicode/unistr.h>
#include <uuid/uuid.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "lib/msgpack/msgpack.hpp"

namespace tavo::tunnel {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::optional<Bytes> base64_decode_ignoring_unknown(std::string_view text) {
  using namespace tavo::encoding;
  // Padding signs are kept too, since the decoder is told to require them.
  std::string kept;
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
      kept += c;
  auto bytes = base64_decode(kept, {Base64Alphabet::Standard, Base64Padding::Required, false});
  if (auto* b = std::get_if<Bytes>(&bytes)) return std::move(*b);
  return std::nullopt;
}

std::string trim(std::string_view t) {
  std::size_t b = 0, e = t.size();
  while (b < e && is_space(t[b])) ++b;
  while (e > b && is_space(t[e - 1])) --e;
  return std::string(t.substr(b, e - b));
}

bool valid_utf8(std::string_view text) {
  return tavo::msgpack::valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool validate_ip_address_text(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Looser than validate_ip_address_text: spaces around a part and a leading sign are accepted, and
// empty parts between dots are dropped before the count of four.
std::optional<std::string> map_ipv4_to_ipv6(std::string_view text) {
  std::string t = trim(text);
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : t) {
    if (c == '.') {
      if (!cur.empty()) pieces.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(cur);
  if (pieces.size() != 4) return std::nullopt;
  int o[4];
  for (int i = 0; i < 4; ++i) {
    std::string p = trim(pieces[static_cast<std::size_t>(i)]);
    if (p.empty()) return std::nullopt;
    std::size_t k = 0;
    bool neg = false;
    if (p[0] == '+' || p[0] == '-') {
      neg = p[0] == '-';
      k = 1;
    }
    // Rejects a lone sign; at most nine digits keep v within a 32-bit long.
    if (k == p.size() || p.size() - k > 9) return std::nullopt;
    long v = 0;
    for (; k < p.size(); ++k) {
      if (!std::isdigit(static_cast<unsigned char>(p[k]))) return std::nullopt;
      v = v * 10 + (p[k] - '0');
    }
    if (neg) v = -v;
    if (v < 0 || v > 255) return std::nullopt;
    o[i] = static_cast<int>(v);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "2002:%04X:%04X::1", o[0] * 256 + o[1], o[2] * 256 + o[3]);
  return std::string(buf);
}

std::string repair_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  // The trip through UTF-16 turns ill-formed sequences into U+FFFD; valid text has already
  // returned unchanged.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(out);
  return out;
}

std::string uuid_upper() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating null.
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace tavo::tunnel
