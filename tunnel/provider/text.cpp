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
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string base64_encode(const Bytes& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    std::uint32_t v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode_ignoring_unknown(std::string_view text) {
  std::string s;
  for (char c : text)
    if (sextet(c) >= 0 || c == '=') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int pad = 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v = (v << 6) | static_cast<std::uint32_t>(sextet(c));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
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
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(out);
  return out;
}

std::string uuid_upper() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace tavo::tunnel
