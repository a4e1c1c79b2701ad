/*
 * Turns the text of the filter box into lower-case terms and picks the connection rows that
 * satisfy them. filterConnections parses the query once, then tests each row term by term,
 * stopping at the first term that fails. A free word walks the row's values through
 * anyFilterValue, while a tagged term compares against the short list built by filterValuesForTag;
 * both end in valueMatches. The result points into the caller's rows, so those must stay alive and
 * unmoved while it is used. Clock times depend on nowMs, so the same query can match differently
 * on another day.
 */
#include "ui/diagnostics/connection_filter.hpp"

namespace tavo::ui::diagnostics {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// An absent number stays absent and is never turned into "0", so a search for 0 does not find rows
// that lack the field.
OptText intText(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Folds A to Z without consulting the locale; other bytes, such as those of UTF-8 text, pass
// through unchanged and must match exactly.
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A value matches a term (already lower case) as the card shows it: trimmed, ignoring ASCII
// case; empty values and "--" match nothing.
bool valueMatches(std::string_view raw, std::string_view term, bool exact) {
  const std::string_view v = trimText(raw);
  if (v.empty() || v == "--") return false;
  // Here the whole value must equal the term, so the sizes are compared first and the loop can
  // index both with i.
  if (exact) {
    if (v.size() != term.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (folded(v[i]) != term[i]) return false;
    return true;
  }
  if (term.size() > v.size()) return false;
  // Substring search at each start position that leaves room for the term. For "kb/s" in "1.5
  // KB/s" i runs from 0 to 4 and matches at 4. An empty term would match at 0, which is why the
  // query parser must not produce one.
  for (std::size_t i = 0; i + term.size() <= v.size(); ++i) {
    std::size_t k = 0;
    while (k < term.size() && folded(v[i + k]) == term[k]) ++k;
    if (k == term.size()) return true;
  }
  return false;
}

// Every value a free word is matched against, in the order allFilterValues lists them; stops
// at the first value for which f answers true (the formatted ones are made only when reached).
template <class F>
bool anyFilterValue(const ConnectionRecord& r, std::int64_t nowMs, F&& f) {
  // An absent field counts as no match and lets the chain go on to the next value.
  auto opt = [&](const OptText& v) { return v && f(std::string_view(*v)); };
  if (opt(r.id) || f(r.protocol) || f(r.mode) || f(r.status) || opt(r.local) || opt(r.remote) || opt(r.fakeip) ||
      opt(r.domain) || opt(r.backlog) || opt(r.tx_speed) || opt(r.rx_speed) || opt(r.total_tx) || opt(r.total_rx))
    return true;
  // These strings are temporaries: the view handed to f dies with the call, so a callback that
  // keeps a value has to copy it.
  if (f(trafficText(r.tx_speed, true)) || f(trafficText(r.rx_speed, true)) || f(trafficText(r.total_tx, false)) ||
      f(trafficText(r.total_rx, false)) || f(backlogText(r.backlog)) || f(formatClockTime(r.created, nowMs)) ||
      f(formatClockTime(r.updated, nowMs)))
    return true;
  // The words "proxy" and "direct" are derived from the mode, so they match even when the mode
  // text itself does not contain them.
  if (isProxiedMode(r) && f("proxy")) return true;
  if (isDirectMode(r) && f("direct")) return true;
  if (opt(r.carrier) || opt(intText(r.streams)) || opt(intText(r.dns_streams)) || opt(r.role)) return true;
  return r.pressured && *r.pressured && f("pressured");
}
}  // namespace

std::optional<FilterTag> filterTagForWord(std::string_view raw) {
  // Folding here lets "Proto" or "PROTO" find the lower-case table entries; several words may
  // share one tag.
  const std::string w = lowerAscii(trimText(raw));
  struct Word {
    const char* word;
    FilterTag tag;
  };
  static const Word words[] = {
      {"protocol", FilterTag::protocol}, {"proto", FilterTag::protocol}, {"id", FilterTag::id},
      {"mode", FilterTag::mode},         {"route", FilterTag::mode},     {"kind", FilterTag::mode},
      {"status", FilterTag::status},     {"state", FilterTag::status},   {"local", FilterTag::local},
      {"src", FilterTag::local},         {"source", FilterTag::local},   {"remote", FilterTag::remote},
      {"dst", FilterTag::remote},        {"target", FilterTag::remote},  {"addr", FilterTag::address},
      {"address", FilterTag::address},   {"ip", FilterTag::address},     {"endpoint", FilterTag::address},
      {"fakeip", FilterTag::fakeip},     {"fake", FilterTag::fakeip},    {"domain", FilterTag::domain},
      {"host", FilterTag::domain},       {"hostname", FilterTag::domain}, {"tx", FilterTag::tx},
      {"up", FilterTag::tx},             {"upload", FilterTag::tx},      {"rx", FilterTag::rx},
      {"down", FilterTag::rx},           {"download", FilterTag::rx},    {"speed", FilterTag::speed},
      {"rate", FilterTag::speed},        {"total", FilterTag::total},    {"bytes", FilterTag::total},
      {"backlog", FilterTag::backlog},   {"queue", FilterTag::backlog},  {"created", FilterTag::created},
      {"create", FilterTag::created},    {"updated", FilterTag::updated}, {"update", FilterTag::updated},
      {"carrier", FilterTag::carrier},   {"streams", FilterTag::streams}, {"role", FilterTag::role},
  };
  for (const auto& e : words)
    if (w == e.word) return e.tag;
  // An unknown word is no error: parseFilterTerm then keeps the piece as a free word.
  return std::nullopt;
}

FilterTerm parseFilterTerm(std::string_view piece) {
  const auto colon = piece.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    if (auto tag = filterTagForWord(piece.substr(0, colon))) {
      std::string value = lowerAscii(trimText(piece.substr(colon + 1)));
      // A tag with nothing after it, such as "tx:", falls through and is searched for literally as
      // a free word.
      if (!value.empty()) return {std::move(value), tag};
    }
  }
  return {lowerAscii(piece), std::nullopt};
}

std::vector<FilterTerm> parseFilterQuery(std::string_view query) {
  std::vector<FilterTerm> out;
  const std::string_view q = trimText(query);
  std::size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && isSpace(q[i])) ++i;
    // Takes the run from i up to the next white space as one piece. There is no quoting, so a term
    // cannot contain a space.
    std::size_t j = i;
    while (j < q.size() && !isSpace(q[j])) ++j;
    if (j > i) out.push_back(parseFilterTerm(q.substr(i, j - i)));
    i = j;
  }
  return out;
}

// Entries may be absent or "--"; matchesFilterTerm and valueMatches skip those, so no case has to
// filter them out.
std::vector<OptText> filterValuesForTag(const ConnectionRecord& r, FilterTag tag, std::int64_t nowMs) {
  switch (tag) {
    case FilterTag::id: return {r.id};
    case FilterTag::protocol: return {r.protocol};
    case FilterTag::mode: {
      std::vector<OptText> v{r.mode};
      if (isProxiedMode(r)) v.emplace_back("proxy");
      if (isDirectMode(r)) v.emplace_back("direct");
      return v;
    }
    case FilterTag::status: return {r.status};
    case FilterTag::local: return {r.local};
    case FilterTag::remote: return {r.remote};
    case FilterTag::address: return {r.local, r.remote, r.fakeip};
    case FilterTag::fakeip: return {r.fakeip};
    case FilterTag::domain: return {r.domain};
    case FilterTag::tx:
      // Raw and formatted forms are both offered: with tx_speed "1536", both tx:1536 and tx:1.5
      // match, the latter through "1.5 KB/s".
      return {r.tx_speed, r.total_tx, trafficText(r.tx_speed, true), trafficText(r.total_tx, false)};
    case FilterTag::rx:
      return {r.rx_speed, r.total_rx, trafficText(r.rx_speed, true), trafficText(r.total_rx, false)};
    case FilterTag::speed:
      return {r.tx_speed, r.rx_speed, trafficText(r.tx_speed, true), trafficText(r.rx_speed, true)};
    case FilterTag::total:
      return {r.total_tx, r.total_rx, trafficText(r.total_tx, false), trafficText(r.total_rx, false)};
    case FilterTag::backlog: return {r.backlog, backlogText(r.backlog)};
    // Only the formatted time is searched, not the milliseconds. "created:14:05" works because
    // parseFilterTerm splits at the first colon alone.
    case FilterTag::created: return {formatClockTime(r.created, nowMs)};
    case FilterTag::updated: return {formatClockTime(r.updated, nowMs)};
    case FilterTag::carrier: return {r.carrier};
    case FilterTag::streams: {
      std::vector<OptText> v{intText(r.streams), intText(r.dns_streams)};
      // Adds the combined text, so streams:3/8 can match as well as the bare count.
      if (r.streams) v.emplace_back(streamsSummary(r));
      return v;
    }
    case FilterTag::role: {
      std::vector<OptText> v{r.role};
      if (r.pressured && *r.pressured) v.emplace_back("pressured");
      return v;
    }
  }
  return {};
}

std::vector<OptText> allFilterValues(const ConnectionRecord& r, std::int64_t nowMs) {
  std::vector<OptText> v;
  // Returning false each time keeps the walk from stopping early, so it collects the full list.
  // Absent fields are left out, but a formatted "--" is included.
  anyFilterValue(r, nowMs, [&v](std::string_view value) {
    v.emplace_back(std::string(value));
    return false;
  });
  return v;
}

bool matchesFilterTerm(const ConnectionRecord& r, const FilterTerm& term, std::int64_t nowMs) {
  if (!term.tag) return anyFilterValue(r, nowMs, [&term](std::string_view v) { return valueMatches(v, term.value, false); });
  // Carrier and id need the full value, so that id:1 does not also select 12 or 21; the other tags
  // accept a substring.
  const bool exact = *term.tag == FilterTag::carrier || *term.tag == FilterTag::id;
  for (const auto& v : filterValuesForTag(r, *term.tag, nowMs))
    if (v && valueMatches(*v, term.value, exact)) return true;
  return false;
}

std::vector<const ConnectionRecord*> filterConnections(const std::vector<ConnectionRecord>& rows,
                                                       std::string_view query, std::int64_t nowMs) {
  const auto terms = parseFilterQuery(query);
  std::vector<const ConnectionRecord*> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Starts true, so a query without terms keeps every row; the order of rows is preserved.
    bool all = true;
    for (const auto& t : terms)
      if (!matchesFilterTerm(r, t, nowMs)) {
        all = false;
        break;
      }
    if (all) out.push_back(&r);
  }
  return out;
}

}  // namespace tavo::ui::diagnostics
