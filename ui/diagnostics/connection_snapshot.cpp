/*
 * Parses console text into connection records and formats their fields for display.
 * parseConnectionSnapshot tries each line as a header, then as a record, and sorts the records it
 * collected. Record parsing first cuts the line into string views, then cleans and converts them;
 * the record owns copies, so the line may go away afterwards. Values that cannot be converted
 * become absent, and the text formatters show absent values as "--". Nothing here keeps state
 * between calls, but clock times depend on the process's local time zone.
 */
#include "ui/diagnostics/connection_snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tavo::ui::diagnostics {

namespace {

// Limit on both sides of zero for the times msChecked accepts; it applies to the millisecond
// result, not to the seconds read.
constexpr std::int64_t kMaxTimeMs = 8'640'000'000'000'000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Digits, capitals and hyphens are not key characters, so they end a run in keyValueViews.
bool isKeyChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<std::int64_t> digitsValue(std::string_view d) {
  if (d.empty()) return std::nullopt;
  // from_chars would accept a leading minus sign, so digits are checked first; callers can rely on
  // a result that is not negative.
  for (char c : d)
    if (!isDigit(c)) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  // A number too large for int64 fails here and gives absent rather than a clipped value.
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return v;
}

// Returns s.size() when nothing else follows, which is still a valid start for substr, so callers
// need no extra bounds check.
std::size_t skipSpaces(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

std::size_t skipDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// Saturating add.
std::int64_t addSat(std::int64_t a, std::int64_t b) {
  // Overflow needs both operands to have the same sign, so the sign of b alone tells which limit
  // was passed.
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Turns seconds plus extra milliseconds into milliseconds, for example 12 and 500 into 12500. Both
// steps are overflow-checked before the range test, since a wrapped value could fall back inside
// the range.
std::optional<std::int64_t> msChecked(std::int64_t secs, std::int64_t extraMs) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, extraMs, &ms)) return std::nullopt;
  if (ms > kMaxTimeMs || ms < -kMaxTimeMs) return std::nullopt;
  return ms;
}

std::string twoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

const char* consoleCommand(ConnectionView v) { return v == ConnectionView::app ? "conn" : "proxy"; }
const char* headerPrefix(ConnectionView v) {
  return v == ConnectionView::app ? "active connections:" : "active proxy connections:";
}

// The result is a view into the caller's text and must not outlive it. Text of nothing but white
// space gives an empty view.
std::string_view trimText(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && isSpace(s[a])) ++a;
  while (b > a && isSpace(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trimming also removes the "\r" of "\r\n" endings, and blank lines are dropped. The chunk is
// taken as complete: a last line without a newline is returned like the others.
std::vector<std::string> splitOutputLines(std::string_view chunk) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // With i equal to the size, find returns npos and the piece is empty, so an empty chunk or a
  // trailing newline adds nothing; i then passes the size and the loop ends.
  while (i <= chunk.size()) {
    std::size_t j = chunk.find('\n', i);
    if (j == std::string_view::npos) j = chunk.size();
    auto piece = trimText(chunk.substr(i, j - i));
    if (!piece.empty()) out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

// For the app view "active connections: 12 (matched 3)" gives total 12 and matched 3. Other text,
// a missing number or anything after the expected end makes the line no header.
std::optional<ConnectionHeader> parseConnectionHeader(std::string_view raw, ConnectionView view) {
  const std::string_view line = trimText(raw);
  const std::string_view prefix = headerPrefix(view);
  if (!startsWith(line, prefix)) return std::nullopt;
  std::size_t i = skipSpaces(line, prefix.size());
  std::size_t j = skipDigits(line, i);
  auto total = digitsValue(line.substr(i, j - i));
  if (!total) return std::nullopt;
  if (view == ConnectionView::proxy) {
    // The proxy form ends at its number and has no matched count, so the total is used for both.
    if (j != line.size()) return std::nullopt;
    return ConnectionHeader{*total, *total};
  }
  i = skipSpaces(line, j);
  constexpr std::string_view open = "(matched";
  if (line.substr(i, open.size()) != open) return std::nullopt;
  i = skipSpaces(line, i + open.size());
  j = skipDigits(line, i);
  auto matched = digitsValue(line.substr(i, j - i));
  // The length test comes before line[j], which keeps the index in range; it also requires the
  // parenthesis to be the last character.
  if (!matched || j + 1 != line.size() || line[j] != ')') return std::nullopt;
  return ConnectionHeader{*total, *matched};
}

namespace {

using FieldViews = std::vector<std::pair<std::string_view, std::string_view>>;

// The fields of a line as views into it; see parseKeyValueFields.
FieldViews keyValueViews(std::string_view line) {
  struct Match {
    std::size_t start, valueStart;
    std::string_view key;
  };
  // Keys are located first because a value has no end mark of its own: it runs until the next key
  // starts. In "mode=direct status=ok" the keys start at 0 and 12, so the first value is the text
  // from 5 to 12, trimmed to "direct". Values may therefore contain spaces.
  std::vector<Match> matches;
  matches.reserve(32);
  std::size_t i = 0;
  while (i < line.size()) {
    if (!isKeyChar(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && isKeyChar(line[j])) ++j;
    // A run of key characters matches only as a whole and only when "=" follows it.
    if (j < line.size() && line[j] == '=') {
      matches.push_back({i, j + 1, line.substr(i, j - i)});
      i = j + 1;
    } else {
      i = j;
    }
  }
  FieldViews out;
  out.reserve(matches.size());
  for (std::size_t m = 0; m < matches.size(); ++m) {
    const std::size_t end = m + 1 < matches.size() ? matches[m + 1].start : line.size();
    const std::string_view value = trimText(line.substr(matches[m].valueStart, end - matches[m].valueStart));
    // A linear search that keeps keys unique, so the lookups in parseConnectionRecord see one
    // value for each key.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == matches[m].key; });
    if (it != out.end()) it->second = value;
    else out.emplace_back(matches[m].key, value);
  }
  return out;
}

// cleanConsoleValue on a view: the value without "Some(...)" wrappers and one pair of quotes.
std::optional<std::string_view> cleanView(std::string_view s) {
  s = trimText(s);
  // Peels nested wrappers one at a time: Some(Some("x")) becomes Some("x"), then "x" in quotes,
  // and the quotes go after the loop. Each round tests again for empty and None, so Some(None) is
  // absent too.
  for (;;) {
    if (s.empty() || s == "None") return std::nullopt;
    if (startsWith(s, "Some(") && s.back() == ')') {
      // The prefix has 5 characters and the closing parenthesis 1, hence the 6; the test above
      // guarantees that length.
      s = trimText(s.substr(5, s.size() - 6));
      continue;
    }
    break;
  }
  // Quotes come off last and once, so a quoted empty string gives a present but empty value, and a
  // quoted None stays text.
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'')))
    return s.substr(1, s.size() - 2);
  return s;
}

OptText cleanText(std::string_view v) {
  auto c = cleanView(v);
  if (!c) return std::nullopt;
  return std::string(*c);
}

// parseConsoleInt of an already cleaned value.
std::optional<std::int64_t> intOfClean(std::string_view s) {
  bool negative = false;
  // One sign is allowed; the digit check below rejects a second one, and a sign alone is absent.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char ch : s)
    if (!isDigit(ch)) return std::nullopt;
  // Read as unsigned magnitude so that the most negative value fits too.
  std::uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive, to 2^63. The subtraction is done
    // unsigned, where wrapping is defined, and the cast then gives the negative value.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<std::int64_t> intOfView(std::string_view v) {
  auto c = cleanView(v);
  if (!c) return std::nullopt;
  return intOfClean(*c);
}

std::optional<bool> boolOfView(std::string_view v) {
  auto c = cleanView(v);
  if (!c) return std::nullopt;
  const std::string l = lowerAscii(*c);
  if (l == "1" || l == "true") return true;
  if (l == "0" || l == "false") return false;
  // Other words are absent, not false, so unknown text is not reported as a definite no.
  return std::nullopt;
}

// Tries three spellings in turn and returns milliseconds. Digits beyond a millisecond are cut off,
// not rounded.
std::optional<std::int64_t> timeOfView(std::string_view v) {
  auto c = cleanView(v);
  if (!c) return std::nullopt;
  std::string_view s = *c;
  // 1. "<secs>[.<fraction>]s"
  if (s.size() >= 2 && s.back() == 's' && isDigit(s[0])) {
    std::string_view body = s.substr(0, s.size() - 1);
    std::size_t d = skipDigits(body, 0);
    std::string_view whole = body.substr(0, d), frac;
    bool ok = d == body.size();
    // When ok is false, d lies before the end of body, so body[d] can be read. A dot needs at
    // least one digit after it, and nothing but digits.
    if (!ok && body[d] == '.') {
      frac = body.substr(d + 1);
      ok = !frac.empty() && skipDigits(frac, 0) == frac.size();
    }
    if (ok) {
      auto secs = digitsValue(whole);
      if (!secs) return std::nullopt;
      // Missing places count as zero: "12.5s" gives 5, 0, 0 and so 12500 ms, while "1.23456s" uses
      // 2, 3, 4 and gives 1234 ms.
      int digits[3] = {0, 0, 0};
      for (std::size_t k = 0; k < 3 && k < frac.size(); ++k) digits[k] = frac[k] - '0';
      return msChecked(*secs, digits[0] * 100 + digits[1] * 10 + digits[2]);
    }
  }
  // 2. "Duration { secs: N, nanos: N }"
  constexpr std::string_view dOpen = "Duration { secs: ";
  constexpr std::string_view dMid = ", nanos: ";
  constexpr std::string_view dClose = " }";
  if (startsWith(s, dOpen)) {
    std::size_t i = dOpen.size();
    std::size_t j = skipDigits(s, i);
    auto secs = digitsValue(s.substr(i, j - i));
    if (secs && s.substr(j, dMid.size()) == dMid) {
      i = j + dMid.size();
      j = skipDigits(s, i);
      auto nanos = digitsValue(s.substr(i, j - i));
      // Nothing may follow the closing brace. With secs 3 and nanos 250000000 the result is 3250
      // ms.
      if (nanos && s.substr(j) == dClose) return msChecked(*secs, *nanos / 1'000'000);
    }
    return std::nullopt;
  }
  // 3. whole seconds
  if (auto secs = intOfClean(s)) return msChecked(*secs, 0);
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseKeyValueFields(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  // Copies the views into strings, so the result stays valid after the line is gone.
  for (const auto& [k, v] : keyValueViews(line)) out.emplace_back(std::string(k), std::string(v));
  return out;
}

OptText cleanConsoleValue(const OptText& v) {
  if (!v) return std::nullopt;
  return cleanText(*v);
}

std::optional<std::int64_t> parseConsoleInt(const OptText& v) {
  if (!v) return std::nullopt;
  return intOfView(*v);
}

std::optional<bool> parseConsoleBool(const OptText& v) {
  if (!v) return std::nullopt;
  return boolOfView(*v);
}

std::optional<std::int64_t> parseConsoleTime(const OptText& v) {
  if (!v) return std::nullopt;
  return timeOfView(*v);
}

std::optional<ConnectionRecord> parseConnectionRecord(std::string_view raw, ConnectionView view) {
  const std::string_view line = trimText(raw);
  // Checks the start of the line before splitting it, so that other console text which happens to
  // contain "=" is not taken for a connection.
  const bool gate = startsWith(line, "protocol=") || (view == ConnectionView::proxy && startsWith(line, "id="));
  if (!gate) return std::nullopt;
  const auto fields = keyValueViews(line);
  if (fields.empty()) return std::nullopt;
  auto find = [&](std::string_view key) -> std::optional<std::string_view> {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return std::nullopt;
  };
  ConnectionRecord r;
  auto protocol = find("protocol");
  auto status = find("status");
  auto mode = find("mode");
  // Protocol and status are required in both views, mode only in the app view. The test is for the
  // key, so an empty value still passes.
  if (!protocol || !status) return std::nullopt;
  if (!mode && view == ConnectionView::app) return std::nullopt;
  // These three are stored without cleanView, so quotes or wrappers stay in them; users of mode
  // trim it themselves.
  r.protocol = *protocol;
  r.status = *status;
  r.mode = mode.value_or("");
  // One pass fills the optional fields; keys without a branch are ignored, so new ones in the
  // listing do no harm.
  for (const auto& [k, value] : fields) {
    if (k == "id") r.id = cleanText(value);
    else if (k == "local") r.local = cleanText(value);
    else if (k == "remote") r.remote = cleanText(value);
    else if (k == "fakeip") r.fakeip = cleanText(value);
    else if (k == "domain") r.domain = cleanText(value);
    else if (k == "backlog") r.backlog = cleanText(value);
    else if (k == "tx_speed") r.tx_speed = cleanText(value);
    else if (k == "rx_speed") r.rx_speed = cleanText(value);
    else if (k == "total_tx") r.total_tx = cleanText(value);
    else if (k == "total_rx") r.total_rx = cleanText(value);
    else if (k == "created") r.created = timeOfView(value);
    else if (k == "updated") r.updated = timeOfView(value);
    else if (k == "local_port") r.local_port = std::string(value);
    else if (k == "carrier") r.carrier = cleanText(value);
    else if (k == "streams") r.streams = intOfView(value);
    else if (k == "streams_max") r.streams_max = intOfView(value);
    else if (k == "dns_streams") r.dns_streams = intOfView(value);
    else if (k == "role") r.role = cleanText(value);
    else if (k == "pressured") r.pressured = boolOfView(value);
    else if (k == "idle_ms") r.idle_ms = intOfView(value);
    else if (startsWith(k, "k_")) {
      // A metric whose value is empty or None is dropped entirely instead of being stored blank.
      if (auto c = cleanView(value)) r.tcp_metrics.emplace_back(std::string(k.substr(2)), std::string(*c));
    }
  }
  return r;
}

std::optional<ConnectionSnapshot> parseConnectionSnapshot(const std::vector<std::string>& lines, ConnectionView view,
                                                          std::int64_t nowMs) {
  std::optional<std::int64_t> headerTotal;
  ConnectionSnapshot snap;
  for (const auto& line : lines) {
    // If several headers appear, the last one sets the total; the matched count is not kept.
    if (auto h = parseConnectionHeader(line, view)) {
      headerTotal = h->total;
      continue;
    }
    if (auto r = parseConnectionRecord(line, view)) snap.rows.push_back(std::move(*r));
  }
  // A header with no rows is a valid empty listing, whereas neither header nor rows means the text
  // was no listing at all.
  if (!headerTotal && snap.rows.empty()) return std::nullopt;
  auto timeLess = [](const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    if (a && b) return *a < *b;
    return a.has_value() && !b.has_value();  // absent after present
  };
  // Sorted as positions, then each record moved once into its place.
  std::vector<std::size_t> order(snap.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& rows = snap.rows;
  // Orders by created, then updated, then local address as text; an absent address compares as
  // empty and comes first. Rows equal in all three keep their input order, because the sort is
  // stable.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
    const ConnectionRecord& a = rows[ia];
    const ConnectionRecord& b = rows[ib];
    if (a.created != b.created) return timeLess(a.created, b.created);
    if (a.updated != b.updated) return timeLess(a.updated, b.updated);
    const std::string_view la = a.local ? std::string_view(*a.local) : std::string_view();
    const std::string_view lb = b.local ? std::string_view(*b.local) : std::string_view();
    return la < lb;
  });
  std::vector<ConnectionRecord> sorted;
  sorted.reserve(order.size());
  // Moving has to wait until sorting is done, since the comparisons read the records in place.
  for (std::size_t i : order) sorted.push_back(std::move(snap.rows[i]));
  snap.rows = std::move(sorted);
  // The header's total wins even if it differs from the number of parsed rows; counting rows is
  // the fallback.
  snap.total = headerTotal ? *headerTotal : static_cast<std::int64_t>(snap.rows.size());
  snap.timeMs = nowMs;
  return snap;
}

// ---- display values ----

TrafficTotals trafficTotals(const std::vector<const ConnectionRecord*>& rows) {
  TrafficTotals t;
  for (const auto* r : rows) {
    // An absent or non-numeric speed adds zero, so one odd row does not spoil the sum.
    t.up = addSat(t.up, parseConsoleInt(r->tx_speed).value_or(0));
    t.down = addSat(t.down, parseConsoleInt(r->rx_speed).value_or(0));
  }
  return t;
}

TrafficTotals trafficTotals(const std::vector<ConnectionRecord>& rows) {
  std::vector<const ConnectionRecord*> p;
  p.reserve(rows.size());
  // The pointers serve just the call below and are not kept.
  for (const auto& r : rows) p.push_back(&r);
  return trafficTotals(p);
}

// Looks for the words anywhere in the mode, so "local-bypass" counts as direct.
bool isDirectMode(const ConnectionRecord& r) {
  const std::string m = lowerAscii(trimText(r.mode));
  if (m.empty()) return false;
  return m.find("direct") != std::string::npos || m.find("bypass") != std::string::npos ||
         m.find("local") != std::string::npos;
}

// An empty mode is neither proxied nor direct; any other mode that is not direct counts as
// proxied.
bool isProxiedMode(const ConnectionRecord& r) { return !trimText(r.mode).empty() && !isDirectMode(r); }

std::string trafficText(const OptText& value, bool rate) {
  auto c = cleanConsoleValue(value);
  // Returns before the "/s" is added, so an absent rate is exactly "--", the text valueMatches
  // ignores.
  if (!c) return "--";
  std::string out = *c;
  // A plain number is scaled, so "1536" as a rate becomes "1.5 KB/s". Text that is no integer
  // stays as it came but still gets the suffix.
  if (auto n = parseConsoleInt(c)) out = formatByteSize(*n);
  if (rate) out += "/s";
  return out;
}

std::string backlogText(const OptText& value) {
  auto c = cleanConsoleValue(value);
  if (!c) return "--";
  if (auto n = parseConsoleInt(c)) return formatCount(*n);
  return *c;
}

std::string streamsSummary(const ConnectionRecord& r) {
  if (!r.streams) return "--";
  std::vector<std::string> parts;
  // A missing maximum is shown as 8: three streams and an exclusive role give "3/8 · exclusive".
  parts.push_back(std::to_string(*r.streams) + "/" + std::to_string(r.streams_max.value_or(8)));
  if (r.role && *r.role == "exclusive") parts.emplace_back("exclusive");
  if (r.pressured && *r.pressured) parts.emplace_back("pressured");
  // The test for more than zero keeps a carrier with 0 streams and 0 DNS streams from being
  // labelled this way; that case may show its idle time instead.
  if (r.dns_streams && *r.streams > 0 && *r.streams == *r.dns_streams) parts.emplace_back("DNS only");
  if (*r.streams == 0 && r.idle_ms) parts.push_back("idle " + formatIdle(*r.idle_ms));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

std::string formatCount(std::int64_t n) {
  const bool negative = n < 0;
  // Negating after the cast to unsigned also works for the lowest int64, whose magnitude does not
  // fit in int64.
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(mag);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in "1234567" that is at i = 1
    // and i = 4, giving "1,234,567". Testing i first prevents a leading comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string formatByteSize(std::int64_t n) {
  // Negative numbers also end here and are printed in bytes without scaling.
  if (n < 1024) return std::to_string(n) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n) / 1024.0;
  int u = 0;
  // The limit on u keeps the index inside units; larger values stay in PB, where the int64 maximum
  // shows as "8192 PB".
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  // One decimal below 10 and none from there on: 1536 gives "1.5 KB", 20480 gives "20 KB".
  if (v < 10) std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  else std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  return buf;
}

std::string formatByteRate(std::int64_t n) { return formatByteSize(n) + "/s"; }

std::string formatClockTime(std::optional<std::int64_t> ms, std::int64_t nowMs) {
  if (!ms) return "--";
  auto local = [](std::int64_t t) {
    std::tm tm{};
    // Floor division so that times before the epoch land in the right second.
    std::int64_t secs = t / 1000 - ((t % 1000) < 0 ? 1 : 0);
    const std::time_t tt = static_cast<std::time_t>(secs);
    // localtime_r writes to our own tm, not to shared storage. If it fails, tm is zeroed again so
    // the formatting below reads defined values.
    if (!localtime_r(&tt, &tm)) tm = std::tm{};
    return tm;
  };
  const std::tm at = local(*ms), now = local(nowMs);
  std::string time = twoDigits(at.tm_hour) + ":" + twoDigits(at.tm_min) + ":" + twoDigits(at.tm_sec);
  // The year takes part in the comparison, so the same date in another year still gets its month
  // and day, though the year is not shown.
  if (at.tm_year == now.tm_year && at.tm_mon == now.tm_mon && at.tm_mday == now.tm_mday) return time;
  // tm_mon counts from zero, hence the added 1.
  return twoDigits(at.tm_mon + 1) + "-" + twoDigits(at.tm_mday) + " " + time;
}

std::string formatIdle(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + "s";
  // Minutes are not carried into hours: 125000 ms gives "2m05s" and 3600000 ms gives "60m00s".
  // Parts of a second are cut off.
  return std::to_string(ms / 60000) + "m" + twoDigits(static_cast<int>(s % 60)) + "s";
}

}  // namespace tavo::ui::diagnostics
