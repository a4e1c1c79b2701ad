/*
 * Parses, resolves and writes URLs, and holds the query, header and text helpers that go with
 * them. parse_url splits text into a ParsedUrl; parse_absolute_url and resolve_url build on it,
 * refuse input it cannot parse, and drop default ports, and format_url turns the result back into
 * text. Percent-escapes in URL parts pass through untouched; only the query functions decode and
 * encode them. Case handling is ASCII only and independent of the locale. No state is shared, so
 * calls can come in any order.
 */
#include "core/transport/url.hpp"

#include <algorithm>

#include "lib/encoding/hex.hpp"

namespace tavo::transport {

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  // Returns 0 for a stray continuation byte, a sequence cut off by the end of the text, an
  // overlong form, a surrogate, or a value above U+10FFFF. The caller must pass i below s.size().
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  // The smallest code point that needs this length. C0 80 decodes to 0, which is below 0x80, so
  // the overlong form is refused.
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  // Keeps only the payload bits of the lead byte: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_seq(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_seq(s, i);
    if (n) {
      o.append(s.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so the scan picks up again at the next possible lead byte. A
      // three-byte sequence cut after E2 82 therefore gives two U+FFFD, one for each byte.
      o += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return o;
}

namespace {
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

void drop_default_port(ParsedUrl& u) {
  // A scheme without a known default yields nullopt, which never equals a port that is set, so
  // such ports stay.
  if (u.port && default_port(u.scheme) == u.port) u.port.reset();
}
}  // namespace

// Cuts the text from the outside in: scheme, fragment, query, authority, and what is left is the
// path. Relative references are accepted and leave the scheme empty. Only a malformed authority
// makes it fail: an unclosed bracket, text other than a port after the bracket, or a port that is
// not a number up to 65535.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl u;
  std::string_view rest = text;
  auto delim = rest.find_first_of(":/?#");
  // The colon must come before any slash, question mark or hash, so "/a:b" stays a path. A name
  // with a port but no scheme is read as a scheme: "localhost:8080" gives scheme "localhost" and
  // path "8080".
  if (delim != std::string_view::npos && rest[delim] == ':' && delim > 0 && is_alpha(rest[0])) {
    bool ok = true;
    for (std::size_t i = 0; i < delim; ++i) {
      char c = rest[i];
      if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) ok = false;
    }
    if (ok) {
      u.scheme = ascii_lower(rest.substr(0, delim));
      rest = rest.substr(delim + 1);
    }
  }
  // The fragment goes first because it may contain a question mark: "a?b#c?d" has query "b" and
  // fragment "c?d".
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    u.has_authority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last at sign ends the userinfo, so earlier ones stay part of it.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    std::string_view host, port;
    bool has_port = false;
    if (!auth.empty() && auth[0] == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // The brackets stay in the host, which is how format_url can tell that it need not add them.
      host = auth.substr(0, close + 1);
      auto after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
        has_port = true;
      }
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      has_port = true;
    } else {
      host = auth;
    }
    u.host = ascii_lower(host);
    // An empty port, as in "host:", counts as no port.
    if (has_port && !port.empty()) {
      std::uint32_t v = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v cannot overflow however long the digit string is.
        if (v > 65535) return std::nullopt;
      }
      u.port = static_cast<std::uint16_t>(v);
    }
  }
  u.path = std::string(rest);
  return u;
}

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  auto u = parse_url(text);
  if (!u || u->scheme.empty()) return std::nullopt;
  drop_default_port(*u);
  return u;
}

// Moves segments from input to out, dropping "." and letting ".." take back the last one. For
// "/a/b/../c", out grows to "/a/b", shrinks to "/a" and ends as "/a/c". A ".." above the root
// finds out empty and removes nothing.
std::string remove_dot_segments(std::string_view in) {
  std::string input(in), out;
  while (!input.empty()) {
    if (input.rfind("../", 0) == 0) input.erase(0, 3);
    else if (input.rfind("./", 0) == 0) input.erase(0, 2);
    else if (input.rfind("/./", 0) == 0) input.erase(0, 2);
    else if (input == "/.") input = "/";
    else if (input.rfind("/../", 0) == 0 || input == "/..") {
      // The slash stays at the front of input, so a path ending in ".." still ends in a slash:
      // "/a/.." becomes "/".
      input = input == "/.." ? "/" : input.substr(3);
      auto p = out.rfind('/');
      out.erase(p == std::string::npos ? 0 : p);
    } else if (input == "." || input == "..") input.clear();
    else {
      // The leading slash belongs to the segment, so the search for the next one starts behind it.
      std::size_t start = input[0] == '/' ? 1 : 0;
      auto next = input.find('/', start);
      std::size_t n = next == std::string::npos ? input.size() : next;
      out += input.substr(0, n);
      input.erase(0, n);
    }
  }
  return out;
}

std::optional<ParsedUrl> resolve_url(const ParsedUrl& base, std::string_view reference) {
  auto r = parse_url(reference);
  if (!r) return std::nullopt;
  ParsedUrl t;
  if (!r->scheme.empty()) {
    t = *r;
    t.path = remove_dot_segments(r->path);
  } else {
    if (r->has_authority) {
      t = *r;
      t.path = remove_dot_segments(r->path);
    } else {
      t.has_authority = base.has_authority;
      t.userinfo = base.userinfo;
      t.host = base.host;
      t.port = base.port;
      if (r->path.empty()) {
        // An empty reference path keeps the base path as it is, and the base query too unless the
        // reference brings its own. In the other branches the base query is dropped.
        t.path = base.path;
        t.query = r->query ? r->query : base.query;
      } else {
        if (r->path[0] == '/') {
          t.path = remove_dot_segments(r->path);
        } else {
          std::string merged;
          if (base.has_authority && base.path.empty()) merged = "/" + r->path;
          else {
            auto p = base.path.rfind('/');
            // Replaces everything after the last slash of the base path: base "/a/b" with
            // reference "c" gives "/a/c".
            merged = (p == std::string::npos ? std::string() : base.path.substr(0, p + 1)) + r->path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = r->query;
      }
    }
    t.scheme = base.scheme;
  }
  t.fragment = r->fragment;
  // Must follow the scheme assignment, since the default port depends on the final scheme.
  drop_default_port(t);
  return t;
}

// Expects a URL with a scheme: the colon is written even when the scheme is empty.
std::string format_url(const ParsedUrl& u) {
  std::string s = u.scheme + ":";
  if (u.has_authority) {
    s += "//";
    if (u.userinfo) s += *u.userinfo + "@";
    std::string h = u.host;
    if (h.find(':') != std::string::npos && (h.empty() || h[0] != '[')) h = "[" + h + "]";
    s += h;
    if (u.port && default_port(u.scheme) != u.port) s += ":" + std::to_string(*u.port);
  }
  s += u.path;
  if (u.query) s += "?" + *u.query;
  if (u.fragment) s += "#" + *u.fragment;
  return s;
}

namespace {
using tavo::encoding::hex_digit_value;
// An incomplete or non-hex escape is kept literally, so "%4" stays "%4". Cleaning comes last
// because the decoded bytes need not be valid UTF-8.
std::string form_decode(std::string_view s) {
  std::string o;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') o += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
             hex_digit_value(s[i + 2]) >= 0) {
      o += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else o += s[i];
  }
  return sanitize_utf8(o);
}
}  // namespace

// Parts without a name ("=x") are skipped and a name without "=" gets an empty value. A repeated
// name keeps its first position but takes the last value: "a=1&b=2&a=3" gives a=3, b=2.
Pairs parse_query(std::string_view q) {
  Pairs out;
  std::size_t pos = 0;
  while (pos <= q.size()) {
    auto amp = q.find('&', pos);
    auto part = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // One past the end stops the loop after the last part.
    pos = amp == std::string_view::npos ? q.size() + 1 : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == 0) continue;
    std::string k = form_decode(part.substr(0, eq));
    std::string v = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
    auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == k; });
    if (it != out.end()) it->second = std::move(v);
    else out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string form_encode(std::string_view text) {
  // Percent-escapes in upper-case digits, as forms send them.
  auto hex = [](unsigned v) {
    const char d = tavo::encoding::hex_digit(v);
    return d >= 'a' ? static_cast<char>(d - 'a' + 'A') : d;
  };
  std::string o;
  for (unsigned char c : text) {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
        c == '_' || c == '~')
      o += static_cast<char>(c);
    else if (c == ' ') o += '+';
    else {
      o += '%';
      o += hex(c >> 4);
      o += hex(c & 15);
    }
  }
  return o;
}

std::string encode_query(const Pairs& pairs) {
  std::string o;
  for (auto& [k, v] : pairs) {
    if (!o.empty()) o += '&';
    o += form_encode(k);
    // An empty value is written as the bare name, which parse_query reads back as an empty value.
    if (!v.empty()) o += "=" + form_encode(v);
  }
  return o;
}

// Adds a default: a header already present under any casing wins and the new value is ignored.
void push_header(Pairs& list, std::string_view name, std::string_view value, bool include) {
  if (!include) return;
  for (auto& [n, v] : list)
    if (iequals(n, name)) return;
  list.emplace_back(std::string(name), std::string(value));
}

// Overwrites the first header whose name matches exactly, case included, unlike push_header;
// otherwise appends.
void set_header(Pairs& list, std::string_view name, std::string_view value) {
  for (auto& [n, v] : list)
    if (n == name) {
      v = std::string(value);
      return;
    }
  list.emplace_back(std::string(name), std::string(value));
}

}  // namespace tavo::transport
