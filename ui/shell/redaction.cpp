/*
 * Masks addresses, credentials, tokens and personal fields in log text, shortens the result and
 * hands it to an installed writer. Text enters through writeNetworkLog, which runs the
 * personal-data pass, then the redactLogText chain, then truncation. The passes find their values
 * with regular expressions and rebuild the text through replaceMatches, while the small mask
 * functions decide how many characters stay readable. The order of the passes matters, because
 * stars written by one pass can stop a later pattern from matching. The writer and the flag for
 * its one-time warning are the only state that changes between calls.
 */
#include "ui/shell/redaction.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

#include "ui/shell/logger.hpp"

namespace tavo::ui {

namespace {

// Lengths are counted in characters: UTF-8 text is handled as a list of code points.
std::vector<std::string> chars(std::string_view s) {
  std::vector<std::string> out;
  // The lead byte gives the sequence length. A stray continuation byte counts as one character,
  // and a sequence cut off at the end of the text is shortened to the bytes left, so joining the
  // pieces gives back the input.
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    n = std::min(n, s.size() - i);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}
std::string join(const std::vector<std::string>& c, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to && i < c.size(); ++i) s += c[i];
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

using Replacer = std::function<std::string(const std::smatch&)>;
// Copies the text between matches unchanged and puts the callback's result in place of each match.
// The inserted text is not searched again by the same pattern. The iterators point into the
// caller's string, so it must stay unchanged until the loop ends.
std::string replaceMatches(const std::string& text, const std::regex& re, const Replacer& fn) {
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), re);
  auto end = std::sregex_iterator();
  if (begin == end) return text;
  size_t last = 0;
  for (auto it = begin; it != end; ++it) {
    const auto& m = *it;
    out.append(text, last, static_cast<size_t>(m.position(0)) - last);
    out += fn(m);
    last = static_cast<size_t>(m.position(0) + m.length(0));
  }
  out.append(text, last, std::string::npos);
  return out;
}

const auto icase = std::regex::ECMAScript | std::regex::icase;

}  // namespace

// Gives one star per character, not per byte, so the length of the value stays visible.
std::string maskForLog(std::string_view text) { return std::string(chars(text).size(), '*'); }

// Keeps both ends and a small piece of the middle, so that two log lines can be compared. Eight
// characters keep two at each end and one inside: "abcdefgh" becomes "ab*d**gh". From twelve on
// the middle piece is two characters: "abcdefghijkl" becomes "ab***fg***kl".
std::string maskMiddle(std::string_view text) {
  const auto c = chars(text);
  const size_t n = c.size();
  if (n == 0) return std::string(text);
  if (n <= 2) return maskForLog(text);
  const size_t edge = n >= 8 ? 2 : 1;
  const size_t middle = n >= 12 ? 2 : 1;
  // With three characters the two edges and the middle would show the whole text, so it is starred
  // completely. Four characters are the shortest that keep something: "abcd" becomes "ab*d".
  if (edge + middle + edge >= n) return std::string(n, '*');
  const size_t start = (n - middle) / 2;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i < edge || (i >= start && i < start + middle) || i >= n - edge) out += c[i];
    else out += '*';
  }
  return out;
}

// Masks one part of a host name: "abc" becomes "a*c", "abcd" becomes "a**d" and "abcde" becomes
// "ab*de". A text that already holds a star is returned as it is, so masking twice gives the same
// result as masking once.
std::string maskLabel(std::string_view text) {
  if (text.empty() || text.find('*') != std::string_view::npos) return std::string(text);
  const auto c = chars(text);
  const size_t n = c.size();
  // This also guards the subtraction below, because n - 2 is unsigned and would wrap for a single
  // character.
  if (n < 3) return std::string(n, '*');
  if (n <= 4) return c[0] + std::string(n - 2, '*') + c[n - 1];
  return join(c, 0, 2) + std::string(n - 4, '*') + join(c, n - 2, n);
}

bool isIpv4Address(const std::string& t) {
  in_addr a{};
  return ::inet_pton(AF_INET, t.c_str(), &a) == 1;
}
bool isIpv6Address(const std::string& t) {
  in6_addr a{};
  // inet_pton does not take a zone suffix such as "%eth0", so only the part before the percent
  // sign is checked. Without one, find returns npos and substr keeps the whole text.
  std::string addr = t.substr(0, t.find('%'));
  return ::inet_pton(AF_INET6, addr.c_str(), &a) == 1;
}

std::string maskIpv4(std::string_view text) {
  if (text.empty() || text.find('*') != std::string_view::npos) return std::string(text);
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    auto j = text.find('.', i);
    parts.emplace_back(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() != 4) return std::string(text);
  auto octet = [](const std::string& p, bool keepFirst) -> std::string {
    if (p.empty() || p.find('*') != std::string::npos) return p;
    if (!keepFirst) return std::string(p.size(), '*');
    // A single digit is the whole octet, so keeping its first digit would hide nothing.
    if (p.size() == 1) return "*";
    return p.substr(0, 1) + std::string(p.size() - 1, '*');
  };
  return octet(parts[0], true) + "." + octet(parts[1], false) + "." + octet(parts[2], false) + "." +
         octet(parts[3], true);
}

// Masks group by group and keeps the colons, so "2001:db8::1" becomes "20**:db*::1*". Empty groups
// stay empty, which preserves the "::" shorthand. The zone suffix is split off first and added
// back unchanged.
std::string maskIpv6(std::string_view text) {
  if (text.empty() || text.find('*') != std::string_view::npos) return std::string(text);
  const auto pct = text.find('%');
  std::string_view addr = text.substr(0, pct);
  std::string zone = pct == std::string_view::npos ? "" : std::string(text.substr(pct));
  std::string out;
  size_t i = 0;
  while (true) {
    auto j = addr.find(':', i);
    std::string g(addr.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (!g.empty()) {
      // Groups of one or two digits always become two characters, so the masked address can be
      // longer than the input.
      if (g.find('*') == std::string::npos) g = g.size() < 3 ? g.substr(0, 1) + "*" : g.substr(0, 2) + std::string(g.size() - 2, '*');
    }
    out += g;
    if (j == std::string_view::npos) break;
    out += ':';
    i = j + 1;
  }
  return out + zone;
}

bool looksLikeHostName(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  std::vector<std::string> labels;
  size_t i = 0;
  while (true) {
    auto j = t.find('.', i);
    labels.push_back(t.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (labels.size() < 2) return false;
  static const std::regex label("^[A-Za-z0-9-]+$");
  for (const auto& l : labels)
    if (l.empty() || !std::regex_match(l, label)) return false;
  if (labels.back().size() < 2) return false;
  return std::any_of(labels.back().begin(), labels.back().end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

std::string maskHostName(std::string_view text) {
  const std::string t = trim(text);
  // Two stars in a row mark a text as already masked. A single star does not, but maskLabel then
  // leaves the starred label alone.
  if (t.empty() || t.find("**") != std::string::npos) return t;
  if (isIpv4Address(t)) return maskIpv4(t);
  if (isIpv6Address(t)) return maskIpv6(t);
  if (t.find('.') == std::string::npos) return maskLabel(t);
  std::string out;
  size_t i = 0, idx = 0;
  while (true) {
    auto j = t.find('.', i);
    std::string l = t.substr(i, j == std::string::npos ? std::string::npos : j - i);
    const std::string lo = lower(l);
    // One-character labels stay readable, as does a leading "www". A first label needs only to
    // begin with "api1" or "api2", while further along the label must equal one of them.
    const bool keep = chars(l).size() < 2 || (idx == 0 && lo == "www") ||
                      (idx == 0 && (lo.rfind("api1", 0) == 0 || lo.rfind("api2", 0) == 0)) || lo == "api1" || lo == "api2";
    out += keep ? l : maskLabel(l);
    if (j == std::string::npos) break;
    out += '.';
    i = j + 1;
    ++idx;
  }
  return out;
}

// Compares the whole key without regard to case, so "Token" matches but "mytoken" does not.
bool isSecretQueryKey(std::string_view key) {
  static const char* keys[] = {"x-user-token", "token", "id_token", "authorization", "access_token",
                               "refresh_token", "password", "passwd", "secret", "authz"};
  const std::string k = lower(std::string(key));
  return std::any_of(std::begin(keys), std::end(keys), [&](const char* s) { return k == s; });
}

static std::string redactUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return url;
  const size_t authStart = schemeEnd + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = url.size();
  std::string auth = url.substr(authStart, authEnd - authStart);
  std::string userinfo;
  // The last at sign ends the user part, so an earlier one stays inside it and does not shift the
  // start of the host.
  if (auto at = auth.rfind('@'); at != std::string::npos) {
    userinfo = auth.substr(0, at + 1);
    auth = auth.substr(at + 1);
  }
  std::string host = auth, port;
  bool v6 = false;
  // A bracketed IPv6 host is full of colons, so its port is looked for after the closing bracket
  // and not at the last colon.
  if (!auth.empty() && auth[0] == '[') {
    auto rb = auth.find(']');
    if (rb == std::string::npos) return url;
    host = auth.substr(1, rb - 1);
    port = auth.substr(rb + 1);
    v6 = true;
  } else if (auto colon = auth.rfind(':'); colon != std::string::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon);
  }
  if (host.empty()) return url;
  // An IPv6 host passes through unmasked here. The bracket pass of redactAddresses finds it
  // afterwards and masks it.
  std::string newHost = v6 ? "[" + host + "]" : maskHostName(host);
  std::string rest = url.substr(authEnd);
  const auto q = rest.find('?');
  if (q != std::string::npos) {
    const auto hash = rest.find('#', q);
    std::string query = rest.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    std::string out;
    size_t i = 0;
    // Running up to and including the size yields an empty last part after a trailing ampersand,
    // so "a=1&" is rebuilt exactly.
    while (i <= query.size()) {
      auto j = query.find('&', i);
      if (j == std::string::npos) j = query.size();
      std::string part = query.substr(i, j - i);
      auto eq = part.find('=');
      if (eq != std::string::npos && isSecretQueryKey(part.substr(0, eq)))
        part = part.substr(0, eq + 1) + maskMiddle(part.substr(eq + 1));
      // Testing i as well as the output keeps a leading ampersand, where the first part is empty
      // and nothing has been written yet.
      if (!out.empty() || i > 0) out += '&';
      out += part;
      i = j + 1;
    }
    rest = rest.substr(0, q + 1) + out + (hash == std::string::npos ? "" : rest.substr(hash));
  }
  return url.substr(0, authStart) + userinfo + newHost + port + rest;
}

std::string redactAddresses(const std::string& text) {
  if (text.empty()) return text;
  static const std::regex url(R"(https?:\/\/[^\s'"<>]+)", icase);
  static const std::regex host(R"(\b((?:[a-zA-Z0-9-]+\.)+[a-zA-Z0-9-]+)(:\d+)?\b)");
  static const std::regex bracket(R"(\[([0-9A-Fa-f:.%]+)\])", icase);
  static const std::regex v4(R"(\b((?:\d{1,3}\.){3}\d{1,3})(:\d+)?\b)");
  static const std::regex v6(R"(((?:[0-9A-Fa-f]{0,4}:){2,}[0-9A-Fa-f]{0,4})(?![A-Za-z0-9]))", icase);
  std::string s = replaceMatches(text, url, [](const std::smatch& m) { return redactUrl(m.str(0)); });
  s = replaceMatches(s, host, [](const std::smatch& m) {
    const std::string name = m.str(1);
    // The port is matched as a group of its own so that it can be put back unmasked after the
    // name.
    if (!name.empty() && looksLikeHostName(name)) return maskHostName(name) + m.str(2);
    return m.str(0);
  });
  s = replaceMatches(s, bracket, [](const std::smatch& m) {
    return isIpv6Address(m.str(1)) ? "[" + maskIpv6(m.str(1)) + "]" : m.str(0);
  });
  s = replaceMatches(s, v4, [](const std::smatch& m) {
    return isIpv4Address(m.str(1)) ? maskIpv4(m.str(1)) + m.str(2) : m.str(0);
  });
  // The IPv6 pattern must not start right after a letter or digit (a look-behind the
  // standard regex engine lacks): such matches are left as they are.
  std::string out;
  size_t last = 0;
  // The loop is written out because the decision needs the character before the match, which the
  // replaceMatches callback does not receive. The iterators point into s, so the result is
  // gathered in a separate string.
  for (auto it = std::sregex_iterator(s.begin(), s.end(), v6); it != std::sregex_iterator(); ++it) {
    const auto pos = static_cast<size_t>(it->position(0));
    const bool glued = pos > 0 && std::isalnum(static_cast<unsigned char>(s[pos - 1]));
    out.append(s, last, pos - last);
    const std::string g = it->str(1);
    // The pattern also accepts a clock time such as "12:34:56". isIpv6Address rejects it, so times
    // in log lines stay readable.
    out += (!glued && isIpv6Address(g)) ? maskIpv6(g) : it->str(0);
    last = pos + static_cast<size_t>(it->length(0));
  }
  out.append(s, last, std::string::npos);
  return out;
}

// Masks every character of a secret value; a quoted value keeps its quotes.
static std::string maskWholeValue(const std::string& v) {
  // The length check keeps a lone quote from counting as both the opening and the closing one,
  // which would make size - 2 wrap.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.front() + maskForLog(std::string_view(v).substr(1, v.size() - 2)) + v.back();
  return maskForLog(v);
}

std::string redactSecretPairs(const std::string& text) {
  if (text.empty()) return text;
  // The value after a credential's name is masked whole, an authorization scheme ("Bearer",
  // "Basic", "Token") and the credential after it together.
  static const std::regex re(
      R"re(((?:"|\b)(?:x-user-token|token|id_token|authorization|access_token|refresh_token|password|passwd|pwd|secret|authz|userid|user_id|apikey|api_key|api-key)(?:"|\b)\s*(?::|=)\s*)("[^"]*"|'[^']*'|(?:bearer|basic|token)\s+[^,}\]\s]+|[^,}\]\s]+))re",
      icase);
  // Group 1 holds the name and its separator and is written back, so password=abc becomes
  // password=***. Group 2 tries quoted values first, which lets a quoted secret contain spaces or
  // commas.
  return replaceMatches(text, re, [](const std::smatch& m) { return m.str(1) + maskWholeValue(m.str(2)); });
}

// JSON web tokens (all three parts) and UUIDs anywhere in a text are masked whole.
std::string redactTokens(const std::string& text) {
  if (text.empty()) return text;
  static const std::regex jwt(R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]*)?)");
  static const std::regex uuid(
      R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)");
  auto whole = [](const std::smatch& m) { return maskForLog(m.str(0)); };
  // The token pass runs first, and the UUID pass then works on its output.
  return replaceMatches(replaceMatches(text, jwt, whole), uuid, whole);
}

// Catches identifiers of 16 or more hexadecimal digits that carry no telling name. They keep their
// ends and middle: "0123456789abcdef" becomes "01*****78*****ef".
std::string redactHexRuns(const std::string& text) {
  if (text.empty()) return text;
  static const std::regex re(R"(\b([A-Fa-f0-9]{16,})\b)");
  return replaceMatches(text, re, [](const std::smatch& m) { return maskMiddle(m.str(1)); });
}

std::string redactLogText(const std::string& text) {
  if (text.empty()) return text;
  // The calls run from the inside out. Tokens go first because the address pass could take their
  // dotted parts for a host name and mask them only partly, after which the token pattern would no
  // longer match. Hex runs go last and see only what the other passes left.
  return redactHexRuns(redactSecretPairs(redactAddresses(redactTokens(text))));
}

// Masks fields of a proxy node description. The device id is masked in any text, but the other
// fields only when the text contains "type: vless", since names as short as "key", "ip" and "port"
// are common elsewhere.
std::string redactNodeFields(const std::string& text) {
  if (text.empty()) return text;
  static const std::regex dev(R"(((?:x-device-id|x_device_id|xdeviceid)\s*[:=]\s*)([^,}\]\s]+))", icase);
  static const std::regex key(R"(((?:key|pub_key|pubkey|public_key|publickey)\s*[:=]\s*)([^,}\]\s]+))", icase);
  // A bracketed list is taken as one value, with its commas and spaces, so "[ab, cd]" becomes
  // "[a*,**d]".
  static const std::regex sid(R"(((?:short_id|shortid)\s*[:=]\s*)(\[[^\]]*\]|[^,}\]\s]+))", icase);
  static const std::regex addr(R"(((?:ip|domain)\s*[:=]\s*)([^,}\]\s]+))", icase);
  static const std::regex port(R"(((?:port)\s*[:=]\s*)(\d+))", icase);
  auto mm = [](const std::smatch& m) { return m.str(1) + maskMiddle(m.str(2)); };
  std::string s = replaceMatches(text, dev, mm);
  if (lower(s).find("type: vless") == std::string::npos) return s;
  s = replaceMatches(s, key, mm);
  s = replaceMatches(s, sid, mm);
  // The value may be an address or a host name, so it goes through the full log chain instead of
  // maskMiddle.
  s = replaceMatches(s, addr, [](const std::smatch& m) { return m.str(1) + redactLogText(m.str(2)); });
  // Ports follow the maskMiddle lengths: 443 becomes "***" and 8443 becomes "84*3".
  return replaceMatches(s, port, mm);
}

std::string redactPersonalData(const std::string& text) {
  if (text.empty()) return text;
  static const std::regex email(R"(\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", icase);
  static const std::regex fields(
      R"re(((?:"|\b)(?:verify_code|verifycode|verification_code|email_code|code_value|device_id|deviceid|user_token|net_token|usertoken|nettoken)(?:"|\b)\s*(?::|=)\s*)("[^"]*"|'[^']*'|[^,}\]\s]+))re",
      icase);
  // Addresses must be replaced before redactLogText runs. Its host pass would put stars into the
  // domain, and this pattern would then no longer match.
  std::string s = std::regex_replace(text, email, "<email>");
  // Quotes around a value count as part of it and are starred too, unlike in redactSecretPairs.
  return replaceMatches(s, fields, [](const std::smatch& m) { return m.str(1) + maskForLog(m.str(2)); });
}

// Keeps the start and the end of a long text around a marker, and the result is at most max
// characters. For 1500 characters and a limit of 1000 the marker takes 21 and its angle brackets
// 2, leaving 977: 683 from the start and 294 from the end.
std::string truncateForLog(const std::string& text, std::size_t max) {
  const auto c = chars(text);
  const size_t n = c.size();
  if (n <= max) return text;
  const std::string marker = "(truncated " + std::to_string(n - max) + " chars)";
  // Signed arithmetic is needed, since a small limit makes the budget negative. In that case the
  // text is simply cut at max.
  const long budget = static_cast<long>(max) - static_cast<long>(marker.size()) - 2;
  if (budget <= 0) return join(c, 0, max);
  const size_t head = static_cast<size_t>(budget * 7 / 10);
  const size_t tail = static_cast<size_t>(budget) - head;
  return join(c, 0, head) + "<" + marker + ">" + join(c, n - tail, n);
}

// Limits single lines to 1000 characters first, so one huge line cannot use up the 4000 allowed
// for the whole text.
std::string truncateLogLines(const std::string& text) {
  if (text.empty()) return text;
  std::string joined;
  size_t i = 0;
  while (true) {
    auto j = text.find('\n', i);
    joined += truncateForLog(text.substr(i, j == std::string::npos ? std::string::npos : j - i), 1000);
    if (j == std::string::npos) break;
    joined += '\n';
    i = j + 1;
  }
  return truncateForLog(joined, 4000);
}

namespace {
// A function-local static is built on first use, so the slot is ready even if a writer is
// installed during static initialization.
std::function<void(const std::string&)>& writerSlot() {
  static std::function<void(const std::string&)> w;
  return w;
}
bool& missingReported() {
  static bool b = false;
  return b;
}
}  // namespace

// Replaces any earlier writer. An empty function removes it, and lines are dropped again.
void setNetworkLogWriter(std::function<void(const std::string&)> writer) { writerSlot() = std::move(writer); }

void writeNetworkLog(const std::string& line) {
  if (writerSlot()) {
    // Truncation comes last. Cutting first could split a secret and leave a piece that the
    // patterns do not recognize.
    writerSlot()(truncateLogLines(redactLogText(redactPersonalData(line))));
    return;
  }
  // The flag is never reset, so the warning appears once per process. It does not include the
  // dropped line.
  if (!missingReported()) {
    missingReported() = true;
    logWarn("[NetworkLog] writer not installed, dropping network log");
  }
}

}  // namespace tavo::ui
