#include "tunnel/provider/redact.hpp"

#include <arpa/inet.h>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo::tunnel::redact {

namespace {

using icu::UnicodeString;

// The patterns, in the order the chain uses them. The secret names are field names, never
// values; the list also holds the names under which the mesh's punch keys and the proxy
// logins travel.
enum Pat { kUrl, kHostPort, kBracketV6, kIPv4, kBareV6, kLongHex, kSecretPair, kCount };

struct PatternDef {
  const char* text;
  uint32_t flags;
  bool fallback;  // a failed compile falls back to the never-matching pattern
};

constexpr const char* kNever = "a^";
const std::array<PatternDef, kCount> kPatterns = {{
    {R"(https?:\/\/[^\s'"<>]+)", UREGEX_CASE_INSENSITIVE, true},
    {R"(\b((?:[A-Za-z0-9-]+\.)+[A-Za-z0-9-]+)(:\d+)?\b)", 0, true},
    {R"(\[([0-9A-Fa-f:.%]+)\])", UREGEX_CASE_INSENSITIVE, true},
    {R"(\b((?:\d{1,3}\.){3}\d{1,3})(:\d+)?\b)", 0, true},
    {R"((?<![A-Za-z0-9])((?:[0-9A-Fa-f]{0,4}:){2,}[0-9A-Fa-f]{0,4})(?![A-Za-z0-9]))", UREGEX_CASE_INSENSITIVE, true},
    {R"(\b([A-Fa-f0-9]{16,})\b)", 0, true},
    {R"(((?:"|\b)(?:x-user-token|token|authorization|access_token|refresh_token|password|passwd|secret|authz|credential|reply_key|key|short_id|pwd)(?:"|\b)\s*(?::|=)\s*)("[^"]*"|'[^']*'|[^,}\]\s]+))",
     UREGEX_CASE_INSENSITIVE, true},
}};

constexpr std::array<std::string_view, 14> kSecretNames = {
    "x-user-token", "token", "authorization", "access_token", "refresh_token", "password", "passwd",
    "secret",       "authz", "credential",    "reply_key",    "key",           "short_id", "pwd"};
constexpr std::array<std::string_view, 12> kReplyWords = {"dns",   "domain", "http", "https", "ip", "no",
                                                          "nodns", "port",   "type", "v4",    "v6", "vless"};

const icu::RegexPattern& pattern(Pat which) {
  // Process-lifetime: threads may still write log lines while the process exits.
  static auto& once = *new std::array<std::once_flag, kCount>;
  static auto& compiled = *new std::array<std::unique_ptr<icu::RegexPattern>, kCount>;
  std::call_once(once[which], [which] {
    const PatternDef& def = kPatterns[which];
    UErrorCode st = U_ZERO_ERROR;
    UParseError pe{};
    compiled[which].reset(icu::RegexPattern::compile(UnicodeString::fromUTF8(def.text), def.flags, pe, st));
    if (U_FAILURE(st) || !compiled[which]) {
      // The writer's own failures go to the system log (standard error under systemd).
      std::fprintf(stderr, "Invalid regular expression pattern: %s. Error: %s\n", def.text, u_errorName(st));
      st = U_ZERO_ERROR;
      compiled[which].reset(icu::RegexPattern::compile(UnicodeString::fromUTF8(kNever), 0, pe, st));
    }
  });
  return *compiled[which];
}

// One matcher per pattern and thread: matchers are not shareable, patterns are.
icu::RegexMatcher& matcher(Pat which) {
  thread_local std::array<std::unique_ptr<icu::RegexMatcher>, kCount> matchers;
  auto& m = matchers[which];
  if (!m) {
    UErrorCode st = U_ZERO_ERROR;
    m.reset(pattern(which).matcher(st));
    // Searches limited to a span still see the text around it (look-behind, \b).
    m->useTransparentBounds(true);
    m->useAnchoringBounds(false);
  }
  return *m;
}

// Boundaries of the extended grapheme clusters of `s` (first 0, last s.length()).
std::vector<int32_t> clusters(const UnicodeString& s) {
  std::vector<int32_t> b;
  b.push_back(0);
  if (s.isEmpty()) return b;
  // ASCII text: every character is a cluster of its own, except a CR before an
  // LF, which joins it (the only ASCII pair the cluster rules keep together).
  const UChar* p = s.getBuffer();
  const int32_t n = s.length();
  bool ascii = true;
  for (int32_t i = 0; i < n && ascii; ++i) ascii = p[i] < 0x80;
  if (ascii) {
    b.reserve(static_cast<std::size_t>(n) + 1);
    for (int32_t i = 1; i <= n; ++i)
      if (!(i < n && p[i - 1] == '\r' && p[i] == '\n')) b.push_back(i);
    return b;
  }
  thread_local std::unique_ptr<icu::BreakIterator> it;
  if (!it) {
    UErrorCode st = U_ZERO_ERROR;
    it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  }
  it->setText(s);
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) b.push_back(p);
  return b;
}

// The cluster boundaries of a text, without a table for ASCII text without a CR (where
// every character is a cluster of its own).
class Clusters {
 public:
  explicit Clusters(const UnicodeString& s) {
    const UChar* p = s.getBuffer();
    const int32_t n = s.length();
    for (int32_t i = 0; i < n; ++i)
      if (p[i] >= 0x80 || p[i] == '\r') {
        b_ = clusters(s);
        n_ = static_cast<int32_t>(b_.size()) - 1;
        return;
      }
    n_ = n;
  }
  int32_t count() const { return n_; }
  int32_t operator[](int32_t i) const { return b_.empty() ? i : b_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<int32_t> b_;
  int32_t n_ = 0;
};

std::string utf8(const UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}
UnicodeString u(std::string_view s) {
  return UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

UnicodeString trimmed(const UnicodeString& s) {
  int32_t a = 0, b = s.length();
  auto space = [](UChar c) { return u_isUWhiteSpace(c) || c == '\n' || c == '\r'; };
  while (a < b && space(s.charAt(a))) ++a;
  while (b > a && space(s.charAt(b - 1))) --b;
  return UnicodeString(s, a, b - a);
}

std::vector<UnicodeString> split(const UnicodeString& s, UChar sep) {
  std::vector<UnicodeString> out;
  std::size_t parts = 1;
  for (int32_t at = s.indexOf(sep); at >= 0; at = s.indexOf(sep, at + 1)) ++parts;
  out.reserve(parts);
  int32_t start = 0;
  for (;;) {
    int32_t at = s.indexOf(sep, start);
    if (at < 0) {
      out.emplace_back(s, start, s.length() - start);
      return out;
    }
    out.emplace_back(s, start, at - start);
    start = at + 1;
  }
}

UnicodeString join(const std::vector<UnicodeString>& parts, UChar sep) {
  UnicodeString out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

UnicodeString stars(int32_t n) { return n > 0 ? UnicodeString(n, UChar32('*'), n) : UnicodeString(); }

UnicodeString lower(UnicodeString s) {
  // ASCII text lower-cases to its ASCII lower case; other text may change
  // length or reach ASCII from outside it (the Kelvin sign), and goes to ICU.
  bool upper = false;
  for (int32_t i = 0; i < s.length(); ++i) {
    const UChar c = s.charAt(i);
    if (c >= 0x80) return s.toLower(icu::Locale::getRoot());
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (upper)
    for (int32_t i = 0; i < s.length(); ++i)
      if (const UChar c = s.charAt(i); c >= 'A' && c <= 'Z') s.setCharAt(i, static_cast<UChar>(c + 32));
  return s;
}

// maskValue over UTF-16 text, counting grapheme clusters.
UnicodeString mask_value(const UnicodeString& v) {
  const Clusters b(v);
  const int32_t n = b.count();
  if (n == 0) return v;
  if (n <= 2) return stars(n);
  const int32_t f = n < 8 ? 1 : 2;
  const int32_t m = n < 12 ? 1 : 2;
  if (m + 2 * f >= n) return stars(n);
  const int32_t e = (n - m) / 2;
  UnicodeString out;
  for (int32_t i = 0; i < n; ++i) {
    bool keep = i < f || i >= n - f || (i >= e && i < e + m);
    if (keep) out.append(v, b[i], b[i + 1] - b[i]);
    else out.append(UChar('*'));
  }
  return out;
}

UnicodeString mask_host_label(const UnicodeString& s) {
  if (s.isEmpty() || s.indexOf(UChar('*')) >= 0) return s;
  const Clusters b(s);
  const int32_t n = b.count();
  if (n <= 2) return stars(n);
  const int32_t keep = n > 4 ? 2 : 1;
  UnicodeString out(s, 0, b[keep]);
  out.append(stars(n - 2 * keep));
  out.append(s, b[n - keep], s.length() - b[n - keep]);
  return out;
}

// True when `t`, from `at`, holds `word` (lower case ASCII) in any case.
bool ascii_word_at(const UnicodeString& t, int32_t at, int32_t end, std::string_view word) {
  if (end - at < static_cast<int32_t>(word.size())) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    UChar c = t.charAt(at + static_cast<int32_t>(k));
    if (c >= 'A' && c <= 'Z') c = static_cast<UChar>(c + 32);
    if (c != word[k]) return false;
  }
  return true;
}

UnicodeString mask_host_name(const UnicodeString& h) {
  UnicodeString t = trimmed(h);
  if (t.isEmpty() || t.indexOf(UNICODE_STRING_SIMPLE("**")) >= 0) return t;
  bool plain = true;  // ASCII without a CR: a label's characters are its clusters
  for (int32_t i = 0; i < t.length() && plain; ++i) plain = t.charAt(i) < 0x80 && t.charAt(i) != '\r';
  if (plain && t.indexOf(UChar('.')) >= 0) {
    // The labels masked in place: a mask keeps the length of what it masks.
    UnicodeString out(t);
    const int32_t n = t.length();
    for (int32_t a = 0, index = 0;; ++index) {
      int32_t b = t.indexOf(UChar('.'), a);
      if (b < 0) b = n;
      const int32_t len = b - a;
      const bool kept = (len == 3 && ascii_word_at(t, a, b, "www")) || ascii_word_at(t, a, b, "api1") ||
                        ascii_word_at(t, a, b, "api2");
      const bool whole_api = len == 4 && (ascii_word_at(t, a, b, "api1") || ascii_word_at(t, a, b, "api2"));
      if (len >= 2 && !(index == 0 && kept) && !whole_api && t.indexOf(UChar('*'), a, len) < 0) {
        const int32_t keep = len <= 2 ? 0 : len > 4 ? 2 : 1;
        for (int32_t i = a + keep; i < b - keep; ++i) out.setCharAt(i, UChar('*'));
      }
      if (b == n) return out;
      a = b + 1;
    }
  }
  auto labels = split(t, '.');
  if (labels.size() < 2) return mask_host_label(t);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    UnicodeString& l = labels[i];
    if (Clusters(l).count() < 2) continue;
    UnicodeString low = lower(l);
    if (i == 0 && (low == UNICODE_STRING_SIMPLE("www") || low.startsWith(UNICODE_STRING_SIMPLE("api1")) ||
                   low.startsWith(UNICODE_STRING_SIMPLE("api2"))))
      continue;
    if (low == UNICODE_STRING_SIMPLE("api1") || low == UNICODE_STRING_SIMPLE("api2")) continue;
    l = mask_host_label(l);
  }
  return join(labels, '.');
}

bool ascii_alnum(UChar32 c);

bool plausible_host_name(const UnicodeString& s) {
  UnicodeString t = trimmed(s);
  if (t.isEmpty()) return false;
  // Two labels or more, every label one or more of A-Z, a-z, 0-9 and "-" (so every
  // character is a cluster of its own), the last one of two characters or more with a
  // letter among them.
  const UChar* p = t.getBuffer();
  const int32_t n = t.length();
  int32_t labels = 1, last = 0;
  for (int32_t i = 0; i < n; ++i) {
    const UChar c = p[i];
    if (c == '.') {
      if (i == last) return false;
      ++labels;
      last = i + 1;
    } else if (!(ascii_alnum(c) || c == '-')) {
      return false;
    }
  }
  if (labels < 2 || n - last < 2) return false;
  for (int32_t i = last; i < n; ++i)
    if ((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z')) return true;
  return false;
}

UnicodeString mask_ipv4(const UnicodeString& a) {
  if (a.isEmpty() || a.indexOf(UChar('*')) >= 0) return a;
  bool plain = true;  // ASCII without a CR: a part's characters are its clusters
  int32_t dots = 0;
  for (int32_t i = 0; i < a.length() && plain; ++i) {
    plain = a.charAt(i) < 0x80 && a.charAt(i) != '\r';
    dots += a.charAt(i) == '.';
  }
  if (plain) {
    if (dots != 3) return a;
    // In place: the middle parts all stars, the outer ones all but their first character
    // (a part of one character is a star).
    UnicodeString out(a);
    int32_t start = 0;
    for (int part = 0; part < 4; ++part) {
      const int32_t end = part < 3 ? a.indexOf(UChar('.'), start) : a.length();
      const int32_t keep = part == 1 || part == 2 || end - start == 1 ? 0 : 1;
      for (int32_t i = start + keep; i < end; ++i) out.setCharAt(i, UChar('*'));
      start = end + 1;
    }
    return out;
  }
  auto parts = split(a, '.');
  if (parts.size() != 4) return a;
  for (std::size_t i = 0; i < 4; ++i) {
    UnicodeString& p = parts[i];
    if (p.isEmpty()) continue;
    const int32_t n = Clusters(p).count();
    if (i == 1 || i == 2) p = stars(n);
    else if (n == 1) p = UNICODE_STRING_SIMPLE("*");
    else p = UnicodeString(p, 0, 1) + stars(n - 1);
  }
  return join(parts, '.');
}

UnicodeString mask_ipv6(const UnicodeString& a) {
  if (a.isEmpty() || a.indexOf(UChar('*')) >= 0) return a;
  int32_t pct = a.indexOf(UChar('%'));
  UnicodeString addr = pct < 0 ? a : UnicodeString(a, 0, pct);
  UnicodeString zone = pct < 0 ? UnicodeString() : UnicodeString(a, pct);
  auto groups = split(addr, ':');
  for (auto& g : groups) {
    if (g.isEmpty() || g.indexOf(UChar('*')) >= 0) continue;
    const int32_t n = Clusters(g).count();
    if (n > 2) g = UnicodeString(g, 0, 2) + stars(n - 2);
    else g = UnicodeString(g, 0, 1) + UNICODE_STRING_SIMPLE("*");
  }
  return join(groups, ':') + zone;
}

bool ipv6_literal(const UnicodeString& s) {
  std::string t = utf8(s);
  auto pct = t.find('%');
  if (pct != std::string::npos) t.resize(pct);
  in6_addr out{};
  return !t.empty() && ::inet_pton(AF_INET6, t.c_str(), &out) == 1;
}

bool secret_key(const UnicodeString& name) {
  std::string low = utf8(lower(name));
  for (auto k : kSecretNames)
    if (low == k) return true;
  return false;
}

// Spans [begin, end) of the text, in order and disjoint, outside which a pattern cannot
// match. A search over the spans alone (with transparent bounds) finds exactly the
// matches of a search over the whole text, at a fraction of the cost: the engine tries
// far fewer start positions.
using Spans = std::vector<std::pair<int32_t, int32_t>>;

// Maximal runs of code points for which `in` holds, kept when `keep` accepts them.
template <typename In, typename Keep>
Spans runs(const UnicodeString& t, In&& in, Keep&& keep) {
  Spans out;
  const UChar* p = t.getBuffer();
  const int32_t n = t.length();
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U16_NEXT(p, i, n, c);
    if (!in(c)) continue;
    int32_t end = i;
    while (end < n) {
      int32_t next = end;
      U16_NEXT(p, next, n, c);
      if (!in(c)) break;
      end = next;
    }
    if (keep(start, end)) out.emplace_back(start, end);
    i = end;
  }
  return out;
}

// Below 0x80 the letters and digits are exactly A-Z, a-z and 0-9.
bool ascii_alnum(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool hex_digit(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The only decimal digits below 0x80 are 0-9; others are looked up.
bool decimal_digit(UChar32 c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

// True when [from, to) holds `c` with a character that `before` accepts right before it
// and one that `after` accepts right after it.
template <typename Before, typename After>
bool has_between(const UnicodeString& t, int32_t from, int32_t to, UChar c, Before&& before, After&& after) {
  for (int32_t i = from; i < to; ++i) {
    if (t.charAt(i) != c || i == from || i + 1 >= to) continue;
    if (before(t.char32At(i - 1)) && after(t.char32At(i + 1))) return true;
  }
  return false;
}

bool ascii_only(const UnicodeString& t) {
  for (int32_t i = 0; i < t.length(); ++i)
    if (t.charAt(i) >= 0x80) return false;
  return true;
}

// True when the case-folded text holds one of the secret names: the secret-pair pattern
// (case-insensitive, with full case folding) cannot match otherwise.
bool may_hold_secret_name(const UnicodeString& t) {
  std::string folded;
  if (ascii_only(t)) {
    folded.reserve(static_cast<std::size_t>(t.length()));
    for (int32_t i = 0; i < t.length(); ++i) {
      UChar c = t.charAt(i);
      folded.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
  } else {
    UnicodeString f(t);
    f.foldCase();
    f.toUTF8String(folded);
  }
  for (auto k : kSecretNames)
    if (folded.find(k) != std::string::npos) return true;
  return false;
}

// The spans a pattern can match in, or nothing when the whole text must be searched.
std::optional<Spans> candidate_spans(Pat which, const UnicodeString& t) {
  auto all = [&](bool maybe) { return maybe ? Spans{{0, t.length()}} : Spans{}; };
  switch (which) {
    case kUrl:
      return all(t.indexOf(UNICODE_STRING_SIMPLE("://")) >= 0);
    case kBracketV6:
      return all(t.indexOf(UChar('[')) >= 0);
    case kSecretPair:
      return all((t.indexOf(UChar(':')) >= 0 || t.indexOf(UChar('=')) >= 0) && may_hold_secret_name(t));
    case kHostPort: {
      // Labels, dots, the colon and the port's digits (any decimal digit, as \d).
      auto label = [](UChar32 c) { return ascii_alnum(c) || c == '-'; };
      return runs(
          t, [&](UChar32 c) { return label(c) || c == '.' || c == ':' || decimal_digit(c); },
          [&](int32_t a, int32_t b) { return has_between(t, a, b, UChar('.'), label, label); });
    }
    case kIPv4:
      return runs(
          t, [](UChar32 c) { return decimal_digit(c) || c == '.' || c == ':'; },
          [&](int32_t a, int32_t b) { return has_between(t, a, b, UChar('.'), decimal_digit, decimal_digit); });
    case kBareV6:
      // Hex digits and colons (the case-insensitive class adds no other characters); the
      // address has at least two colons.
      return runs(
          t, [](UChar32 c) { return hex_digit(c) || c == ':'; },
          [&](int32_t a, int32_t b) {
            int colons = 0;
            for (int32_t i = a; i < b && colons < 2; ++i) colons += t.charAt(i) == ':';
            return colons >= 2;
          });
    case kLongHex:
      return runs(t, hex_digit, [](int32_t a, int32_t b) { return b - a >= 16; });
    default:
      return std::nullopt;
  }
}

// Every non-overlapping match replaced by what `fn` makes of it.
template <typename Fn>
UnicodeString replace_matches(Pat which, const UnicodeString& text, Fn&& fn) {
  if (text.isEmpty()) return text;
  const std::optional<Spans> spans = candidate_spans(which, text);
  if (spans && spans->empty()) return text;
  icu::RegexMatcher& m = matcher(which);
  m.reset(text);
  UnicodeString out;
  int32_t last = 0;
  bool any = false;
  const std::size_t rounds = spans ? spans->size() : 1;
  for (std::size_t r = 0; r < rounds; ++r) {
    UErrorCode st = U_ZERO_ERROR;
    if (spans) m.region((*spans)[r].first, (*spans)[r].second, st);
    while (U_SUCCESS(st) && m.find(st) && U_SUCCESS(st)) {
      int32_t s = m.start(st), e = m.end(st);
      if (U_FAILURE(st)) break;
      any = true;
      out.append(text, last, s - last);
      out.append(fn(m));
      last = e;
    }
  }
  if (!any) return text;
  out.append(text, last, text.length() - last);
  return out;
}

UnicodeString group(icu::RegexMatcher& m, int32_t g) {
  UErrorCode st = U_ZERO_ERROR;
  if (m.start(g, st) < 0 || U_FAILURE(st)) return UnicodeString();
  st = U_ZERO_ERROR;
  UnicodeString out = m.group(g, st);
  return U_SUCCESS(st) ? out : UnicodeString();
}

// A URL split into the components the redaction touches; the rest is carried as text.
struct UrlParts {
  UnicodeString scheme, userinfo, host, port, path, query, fragment;
  bool has_userinfo = false, bracketed = false, has_port = false, has_query = false, has_fragment = false;
};

bool parse_url(const UnicodeString& s, UrlParts& out) {
  int32_t sep = s.indexOf(UNICODE_STRING_SIMPLE("://"));
  if (sep <= 0) return false;
  out.scheme = UnicodeString(s, 0, sep);
  int32_t a = sep + 3;
  int32_t end = s.length();
  for (UChar c : {UChar('/'), UChar('?'), UChar('#')}) {
    int32_t at = s.indexOf(c, a);
    if (at >= 0 && at < end) end = at;
  }
  UnicodeString authority(s, a, end - a);
  UnicodeString rest(s, end);
  int32_t at = authority.lastIndexOf(UChar('@'));
  if (at >= 0) {
    out.has_userinfo = true;
    out.userinfo = UnicodeString(authority, 0, at);
    authority.remove(0, at + 1);
  }
  UnicodeString portText;
  if (authority.startsWith(UNICODE_STRING_SIMPLE("["))) {
    int32_t close = authority.indexOf(UChar(']'));
    if (close < 0) return false;
    out.bracketed = true;
    out.host = UnicodeString(authority, 1, close - 1);
    UnicodeString after(authority, close + 1);
    if (!after.isEmpty()) {
      if (after.charAt(0) != ':') return false;
      out.has_port = true;
      portText = UnicodeString(after, 1);
    }
  } else {
    int32_t colon = authority.indexOf(UChar(':'));
    if (colon >= 0) {
      out.has_port = true;
      portText = UnicodeString(authority, colon + 1);
      out.host = UnicodeString(authority, 0, colon);
    } else {
      out.host = authority;
    }
    // A registered name: unreserved, percent and sub-delimiter characters only.
    for (int32_t i = 0; i < out.host.length(); ++i) {
      UChar c = out.host.charAt(i);
      bool ok = (c < 0x80 && (u_isalnum(c) || UnicodeString(u"-._~%!$&'()*+,;=").indexOf(c) >= 0));
      if (!ok) return false;
    }
  }
  for (int32_t i = 0; i < portText.length(); ++i)
    if (portText.charAt(i) < '0' || portText.charAt(i) > '9') return false;
  out.port = portText;
  int32_t hash = rest.indexOf(UChar('#'));
  if (hash >= 0) {
    out.has_fragment = true;
    out.fragment = UnicodeString(rest, hash + 1);
    rest.truncate(hash);
  }
  int32_t q = rest.indexOf(UChar('?'));
  if (q >= 0) {
    out.has_query = true;
    out.query = UnicodeString(rest, q + 1);
    rest.truncate(q);
  }
  out.path = rest;
  return true;
}

UnicodeString redact_url(const UnicodeString& match) {
  UrlParts p;
  if (!parse_url(match, p) || p.host.isEmpty()) return match;
  if (!ipv6_literal(p.host)) p.host = mask_host_name(p.host);
  if (p.has_query && !p.query.isEmpty()) {
    auto items = split(p.query, '&');
    for (auto& item : items) {
      int32_t eq = item.indexOf(UChar('='));
      if (eq < 0) continue;
      UnicodeString name(item, 0, eq);
      if (!secret_key(name)) continue;
      item = name + UNICODE_STRING_SIMPLE("=") + mask_value(UnicodeString(item, eq + 1));
    }
    p.query = join(items, '&');
  }
  UnicodeString out = p.scheme + UNICODE_STRING_SIMPLE("://");
  if (p.has_userinfo) out += p.userinfo + UNICODE_STRING_SIMPLE("@");
  out += p.bracketed ? UNICODE_STRING_SIMPLE("[") + p.host + UNICODE_STRING_SIMPLE("]") : p.host;
  if (p.has_port) out += UNICODE_STRING_SIMPLE(":") + p.port;
  out += p.path;
  if (p.has_query) out += UNICODE_STRING_SIMPLE("?") + p.query;
  if (p.has_fragment) out += UNICODE_STRING_SIMPLE("#") + p.fragment;
  return out;
}

UnicodeString redact_long_hex(const UnicodeString& t) {
  return replace_matches(kLongHex, t, [](icu::RegexMatcher& m) { return mask_value(group(m, 1)); });
}

UnicodeString redact_network_addresses(UnicodeString t) {
  t = replace_matches(kUrl, t, [](icu::RegexMatcher& m) { return redact_url(group(m, 0)); });
  t = replace_matches(kHostPort, t, [](icu::RegexMatcher& m) {
    UnicodeString host = group(m, 1);
    if (!plausible_host_name(host)) return group(m, 0);
    return mask_host_name(host) + group(m, 2);
  });
  t = replace_matches(kBracketV6, t, [](icu::RegexMatcher& m) {
    UnicodeString a = group(m, 1);
    if (!ipv6_literal(a)) return group(m, 0);
    return UNICODE_STRING_SIMPLE("[") + mask_ipv6(a) + UNICODE_STRING_SIMPLE("]");
  });
  t = replace_matches(kIPv4, t, [](icu::RegexMatcher& m) { return mask_ipv4(group(m, 1)) + group(m, 2); });
  t = replace_matches(kBareV6, t, [](icu::RegexMatcher& m) {
    UnicodeString a = group(m, 1);
    if (!ipv6_literal(a)) return group(m, 0);
    return mask_ipv6(a);
  });
  return t;
}

UnicodeString truncate_with_marker(const UnicodeString& t, int limit) {
  // A text of at most `limit` UTF-16 units has at most that many graphemes.
  if (t.length() <= limit) return t;
  const Clusters b(t);
  const int n = b.count();
  if (n <= limit) return t;
  UnicodeString marker = u("(truncated " + std::to_string(n - limit) + " chars)");
  const int r = limit - marker.length() - 2;
  if (r <= 0) return UnicodeString(t, 0, b[limit]);
  const int h = static_cast<int>(r * 0.7);
  const int tail = r - h;
  UnicodeString out(t, 0, b[h]);
  out += UNICODE_STRING_SIMPLE("<") + marker + UNICODE_STRING_SIMPLE(">");
  out.append(t, b[n - tail], t.length() - b[n - tail]);
  return out;
}

UnicodeString truncate_log_message(const UnicodeString& t) {
  // No line of a text this short is over its limit, nor is the whole.
  if (t.length() <= 1000) return t;
  auto lines = split(t, '\n');
  for (auto& l : lines) l = truncate_with_marker(l, 1000);
  return truncate_with_marker(join(lines, '\n'), 4000);
}

UnicodeString chain(UnicodeString t) {
  if (t.isEmpty()) return t;
  t = redact_network_addresses(std::move(t));
  if (t.indexOf(UNICODE_STRING_SIMPLE("reply:")) >= 0) t = redact_long_hex(t);
  t = replace_matches(kSecretPair, t, [](icu::RegexMatcher& m) { return group(m, 1) + mask_value(group(m, 2)); });
  t = redact_long_hex(t);
  return truncate_log_message(t);
}

// The reply's words masked, but for the reply vocabulary and port numbers. A word is a
// maximal run of A-Z, a-z, 0-9 and "_" inside a run of characters other than white space;
// as none of these characters is white space, the words are exactly the maximal runs of
// them in the whole text, found by a scan.
UnicodeString reply_word(const UnicodeString& word) {
  std::string low = utf8(lower(word));
  for (auto k : kReplyWords)
    if (low == k) return word;
  if (!low.empty() && low.size() <= 5 && low.find_first_not_of("0123456789") == std::string::npos) {
    long v = std::stol(low);
    if (v >= 1 && v <= 65535) return word;
  }
  return mask_value(word);
}

UnicodeString reply_text(const UnicodeString& t) {
  auto word = [](UChar c) { return ascii_alnum(c) || c == '_'; };
  const int32_t n = t.length();
  UnicodeString out;
  int32_t last = 0;
  for (int32_t i = 0; i < n;) {
    if (!word(t.charAt(i))) {
      ++i;
      continue;
    }
    int32_t e = i;
    while (e < n && word(t.charAt(e))) ++e;
    out.append(t, last, i - last);
    out.append(reply_word(UnicodeString(t, i, e - i)));
    last = e;
    i = e;
  }
  out.append(t, last, n - last);
  return out;
}

}  // namespace

std::string redactLogMessage(std::string_view text) {
  if (text.empty()) return std::string();
  return utf8(chain(u(text)));
}

std::string applyReplyRule(std::string_view original, std::string_view redacted) {
  auto at = original.find("reply:");
  if (at == std::string_view::npos || original != redacted) return std::string(redacted);
  std::string out(original.substr(0, at + 6));
  out += utf8(reply_text(u(original.substr(at + 6))));
  return out;
}

std::string redactForLog(std::string_view text) { return applyReplyRule(text, redactLogMessage(text)); }

void precompilePatterns() {
  for (int i = 0; i < kCount; ++i) (void)pattern(static_cast<Pat>(i));
}

std::string maskValue(std::string_view v) { return utf8(mask_value(u(v))); }
std::string maskHostLabel(std::string_view s) { return utf8(mask_host_label(u(s))); }
std::string maskHostName(std::string_view h) { return utf8(mask_host_name(u(h))); }
bool isPlausibleHostName(std::string_view s) { return plausible_host_name(u(s)); }
std::string maskIPv4Address(std::string_view a) { return utf8(mask_ipv4(u(a))); }
std::string maskIPv6Address(std::string_view a) { return utf8(mask_ipv6(u(a))); }
bool isIPv6Literal(std::string_view s) { return ipv6_literal(u(s)); }
bool isSecretKey(std::string_view name) { return secret_key(u(name)); }
std::string redactUrlMatch(std::string_view url) { return utf8(redact_url(u(url))); }
std::string redactReplyText(std::string_view text) { return utf8(reply_text(u(text))); }
std::string truncateWithMarker(std::string_view text, int limit) { return utf8(truncate_with_marker(u(text), limit)); }
std::string truncateLogMessage(std::string_view text) { return utf8(truncate_log_message(u(text))); }

}  // namespace tavo::tunnel::redact
