/*
 * Turns connection records into ready-to-draw page data: strings, style names and lists of cards.
 * buildConnectionsPage takes its summary figures from all rows, then filters the rows and hands
 * each visible one to buildConnectionCard, which relies on the label, port, status and metric
 * helpers. A view without a snapshot is treated as an empty list whose figures read as unknown.
 * The functions keep nothing between calls, and the current time comes in as nowMs.
 */
#include "ui/diagnostics/connections_page.hpp"

#include <algorithm>

#include "ui/diagnostics/connection_filter.hpp"

namespace tavo::ui::diagnostics {

namespace {
// The separator loop in statusWordMatch lists the same three characters; change both together.
bool isSep(char c) { return c == ' ' || c == '-' || c == '_'; }
bool contains(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }

// Works on ASCII only, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

const char* statusStyle(StatusClass c) {
  switch (c) {
    case StatusClass::active: return "active";
    case StatusClass::pending: return "pending";
    case StatusClass::closed: return "closed";
    case StatusClass::neutral: return "neutral";
  }
  return "neutral";
}
}  // namespace

// Finds the word only where separators or the ends of the text bound it: "open" matches
// "half-open" but not "reopened". Both arguments are compared as given, so statusClass lowers the
// status first.
bool statusWordMatch(const std::string& s, const std::string& w) {
  if (s == w) return true;
  // The size test keeps s[w.size()] within the text; the equal-length case was settled above.
  if (s.size() > w.size() && s.compare(0, w.size(), w) == 0 && isSep(s[w.size()])) return true;
  // For "half open" and "open" the index is 9 - 4 - 1 = 4, the space before the word.
  if (s.size() > w.size() && s.compare(s.size() - w.size(), w.size(), w) == 0 && isSep(s[s.size() - w.size() - 1]))
    return true;
  // Covers a word in the middle, such as "_open_" in "half_open_wait".
  for (char sep : {' ', '-', '_'}) {
    const std::string needle = std::string(1, sep) + w + sep;
    if (s.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The first matching group wins, so the order of the tests decides mixed texts. "close_wait" is
// pending because "wait" is tried before "close".
StatusClass statusClass(const std::string& status) {
  const std::string s = lowerAscii(status);
  // "connected" needs the whole-word test: as a plain substring it would also hit "disconnected",
  // which has to fall through to the closed group.
  if (statusWordMatch(s, "active") || statusWordMatch(s, "connected") || statusWordMatch(s, "open") ||
      contains(s, "establish"))
    return StatusClass::active;
  for (const char* w : {"handshake", "pending", "wait", "connecting", "idle"})
    if (contains(s, w)) return StatusClass::pending;
  for (const char* w : {"close", "disconnect", "fail", "error", "timeout"})
    if (contains(s, w)) return StatusClass::closed;
  return StatusClass::neutral;
}

// Makes a title from an identifier: "half_open--wait" becomes "Half Open Wait". Only the first
// letter of a word changes, so "TCP" stays as it is.
std::string humaniseLabel(const std::string& text) {
  std::string spaced;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '_' || text[i] == '-') {
      while (i < text.size() && (text[i] == '_' || text[i] == '-')) ++i;
      spaced += ' ';
    } else {
      spaced += text[i++];
    }
  }
  // t is a view into spaced, which must stay unchanged while the words are cut out.
  const std::string_view t = trimText(spaced);
  // A text of separators alone, such as "--", is returned as it came instead of as an empty label.
  if (t.empty()) return text;
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < t.size() && !(t[j] == ' ' || t[j] == '\t' || t[j] == '\r' || t[j] == '\n')) ++j;
    if (j > i) {
      std::string word(t.substr(i, j - i));
      if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      if (!out.empty()) out += ' ';
      out += word;
    }
    i = j;
  }
  return out;
}

// Prefers the record's own port field and falls back to the local address when that field is
// unusable or "-".
std::optional<std::string> portText(const ConnectionRecord& r) {
  auto lp = cleanConsoleValue(r.local_port);
  if (lp && *lp != "-") return lp;
  if (r.local) {
    // Searching from the right skips the colons inside an IPv6 address: "[::1]:8080" gives "8080".
    // An address that ends in a colon yields no port.
    const auto colon = r.local->rfind(':');
    if (colon != std::string::npos && colon + 1 < r.local->size()) {
      std::string digits;
      for (char c : r.local->substr(colon + 1))
        if (c >= '0' && c <= '9') digits += c;
      return digits;
    }
  }
  return std::nullopt;
}

// UDP records get no metric chips at all; other protocols get five, plus a sixth when stream data
// is present.
std::vector<Chip> metricChips(const ConnectionRecord& r) {
  if (lowerAscii(r.protocol) == "udp") return {};
  std::vector<Chip> out = {
      {"\u2B06\uFE0F " + trafficText(r.tx_speed, true), "speed"},
      {"\u2B07\uFE0F " + trafficText(r.rx_speed, true), "speed"},
      {"\u2B06\uFE0F " + trafficText(r.total_tx, false), "total"},
      {"\u2B07\uFE0F " + trafficText(r.total_rx, false), "total"},
      {"\u23F3 " + backlogText(r.backlog), "backlog"},
  };
  if (r.streams) {
    // Pressure outranks the role: a pressured exclusive record is styled "backlog", not "speed".
    // An unset flag counts as not pressured.
    const char* style = (r.pressured && *r.pressured) ? "backlog"
                        : (r.role && *r.role == "exclusive") ? "speed"
                                                             : "total";
    out.push_back({"\U0001F9EC " + streamsSummary(r), style});
  }
  return out;
}

ConnectionCard buildConnectionCard(const ConnectionRecord& r, std::int64_t nowMs) {
  ConnectionCard c;
  c.key = r.id ? "id:" + *r.id
               : r.protocol + "|" + r.local.value_or("") + "|" + r.remote.value_or("") + "|" +
                     std::to_string(r.created.value_or(0));
  if (r.id) c.chips.push_back({"#" + *r.id, "neutral"});
  const std::string proto = lowerAscii(r.protocol);
  c.chips.push_back({upperAscii(r.protocol), proto == "tcp" ? "tcp" : proto == "udp" ? "udp" : "other"});
  c.chips.push_back({humaniseLabel(r.status), statusStyle(statusClass(r.status))});
  if (!r.mode.empty()) c.chips.push_back({humaniseLabel(r.mode), "neutral"});
  if (r.carrier) {
    c.carrier = *r.carrier;
    c.chips.push_back({"carrier #" + *r.carrier, "carrier"});
  }
  c.updated = formatClockTime(r.updated ? r.updated : r.created, nowMs);
  // Local and Remote always have a line, with "--" for a missing value, while Port, Domain and
  // FakeIP appear only when known.
  c.lines.push_back({"Local", r.local.value_or("--")});
  if (auto p = portText(r)) c.lines.push_back({"Port", *p});
  c.lines.push_back({"Remote", r.remote.value_or("--")});
  if (r.domain) c.lines.push_back({"Domain", *r.domain});
  if (r.fakeip) c.lines.push_back({"FakeIP", *r.fakeip});
  c.metrics = metricChips(r);
  if (!r.tcp_metrics.empty()) {
    TcpPanelModel t;
    t.count = static_cast<int>(r.tcp_metrics.size());
    t.summary = tcpSummary(r.tcp_metrics);
    for (const auto& g : groupTcpMetrics(r.tcp_metrics)) {
      TcpPanelModel::Section s{tcpSectionTitle(g.section), {}};
      for (const auto& [k, v] : g.entries) {
        // A metric without a description is still shown, with its raw key as title and no help
        // text.
        const TcpMetricInfo* info = tcpMetricInfo(k);
        s.rows.push_back({info ? info->title : k, formatTcpMetric(k, v), info ? info->help : ""});
      }
      t.sections.push_back(std::move(s));
    }
    c.tcp = std::move(t);
  }
  if (r.created) c.created = "Created " + formatClockTime(r.created, nowMs);
  return c;
}

ConnectionsPageModel buildConnectionsPage(ConnectionView view, const ConnectionViewState& v, bool busy,
                                          std::int64_t nowMs) {
  ConnectionsPageModel m;
  m.busy = busy;
  m.autoRefresh = v.autoRefresh;
  const std::string cmd = consoleCommand(view);
  m.subtitle = v.snapshot ? "Updated " + formatClockTime(v.snapshot->timeMs, nowMs)
                          : "Polling `" + cmd + "` once per second while this tab is visible.";
  // Gives the conditional below a lasting object to refer to, so the rows are not copied and the
  // pointers gathered from them stay valid.
  static const std::vector<ConnectionRecord> none;
  const auto& rows = v.snapshot ? v.snapshot->rows : none;
  const bool have = v.snapshot.has_value();
  // Shows "--" until a first snapshot exists, which keeps "unknown" apart from a real zero.
  auto dash = [&](std::string s) { return have ? s : std::string("--"); };
  const TrafficTotals all = trafficTotals(rows);
  if (view == ConnectionView::proxy) {
    // dash receives its argument already evaluated, so the total needs its own test before the
    // snapshot is dereferenced.
    m.figureRows.push_back({{"Total", dash(have ? formatCount(v.snapshot->total) : ""), "plain"},
                            {"Up", dash(formatByteRate(all.up)), "up"},
                            {"Down", dash(formatByteRate(all.down)), "down"}});
  } else {
    std::vector<const ConnectionRecord*> proxied, direct;
    std::int64_t tcp = 0, udp = 0;
    for (const auto& r : rows) {
      const std::string p = lowerAscii(r.protocol);
      // Adds 1 or 0. Other protocols count in neither figure, so TCP plus UDP can be less than the
      // number of rows.
      tcp += p == "tcp";
      udp += p == "udp";
      if (isProxiedMode(r)) proxied.push_back(&r);
      if (isDirectMode(r)) direct.push_back(&r);
    }
    const TrafficTotals px = trafficTotals(proxied), dx = trafficTotals(direct);
    m.figureRows.push_back({{"Total", dash(have ? formatCount(v.snapshot->total) : ""), "plain"},
                            {"TCP", dash(formatCount(tcp)), "plain"},
                            {"UDP", dash(formatCount(udp)), "plain"}});
    m.figureRows.push_back({{"Global Up", dash(formatByteRate(all.up)), "up"},
                            {"Proxy Up", dash(formatByteRate(px.up)), "proxyUp"},
                            {"Direct Up", dash(formatByteRate(dx.up)), "directUp"}});
    m.figureRows.push_back({{"Global Down", dash(formatByteRate(all.down)), "down"},
                            {"Proxy Down", dash(formatByteRate(px.down)), "proxyDown"},
                            {"Direct Down", dash(formatByteRate(dx.down)), "directDown"}});
  }
  m.error = v.error;
  m.filter = v.filter;
  // Matching uses the trimmed query while the model keeps the text as typed. A filter of blanks
  // therefore counts as none: no clear button, and the hint is shown.
  const std::string query(trimText(v.filter));
  const auto visible = filterConnections(rows, query, nowMs);
  m.showClear = !query.empty();
  if (!query.empty())
    m.filterLine = std::to_string(visible.size()) + " matched / " + std::to_string(rows.size()) + " total";
  else if (view == ConnectionView::app)
    m.filterLine =
        "Search by value or use tag:value, for example: tcp  remote:1.2.3.4  domain:example.com  fakeip:198.18.0.1  "
        "carrier:17";
  else
    m.filterLine =
        "Search by value or use tag:value, for example: id:12  protocol:tcp  remote:1.2.3.4  status:open  "
        "role:exclusive  streams:0";
  // The spinner is for the first load only; later polls leave the existing cards in place while
  // their command runs.
  if (!have && busy) {
    m.body = ConnectionsPageModel::Body::spinner;
  } else if (visible.empty()) {
    m.body = ConnectionsPageModel::Body::empty;
    m.emptyText = "The page keeps polling `conn` every second.";
    // A query decides the title first, even before any data has arrived.
    m.emptyTitle = !query.empty() ? "No matching connections."
                   : !have        ? "Waiting for connection data."
                                  : "No active connections.";
    if (!query.empty()) m.emptyText = "Try a broader term or clear the filter.";
  } else {
    m.body = ConnectionsPageModel::Body::cards;
    for (const auto* r : visible) m.cards.push_back(buildConnectionCard(*r, nowMs));
  }
  return m;
}

ConnectionsPageModel buildConnectionsPage(const ConnectionsViewerState& state) {
  return buildConnectionsPage(state.currentView(), state.current(), state.busy(), state.nowMs());
}

}  // namespace tavo::ui::diagnostics
