#pragma once
// The tunnel engine's console listings "conn" (data-plane connections) and "proxy" (proxy
// streams with their carriers) as the connections viewer reads them: one header line and one
// "key=value ..." line per connection. Lines of no known form are skipped; a value that fails
// its rule leaves its field absent. Also the display values the page, the filter and the TCP
// panel share. Pure functions; times are milliseconds since the Unix epoch, shown in local time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::ui::diagnostics {

enum class ConnectionView { app, proxy };

// "conn" / "proxy"; the header prefix of the view's listing.
const char* consoleCommand(ConnectionView v);
const char* headerPrefix(ConnectionView v);

struct ConnectionHeader {
  std::int64_t total = 0;
  std::int64_t matched = 0;
  bool operator==(const ConnectionHeader&) const = default;
};

using OptText = std::optional<std::string>;

struct ConnectionRecord {
  OptText id;
  std::string protocol;  // raw
  std::string mode;      // raw; empty when missing (proxy view)
  std::string status;    // raw
  OptText local, remote, fakeip, domain;
  OptText backlog, tx_speed, rx_speed, total_tx, total_rx;
  std::optional<std::int64_t> created, updated;  // epoch milliseconds
  OptText local_port;  // raw
  OptText carrier;
  std::optional<std::int64_t> streams, streams_max, dns_streams;
  OptText role;
  std::optional<bool> pressured;
  std::optional<std::int64_t> idle_ms;
  // Keys that began "k_", without the prefix, in order of first appearance.
  std::vector<std::pair<std::string, std::string>> tcp_metrics;
};

struct ConnectionSnapshot {
  std::int64_t total = 0;
  std::vector<ConnectionRecord> rows;
  std::int64_t timeMs = 0;  // when it was parsed
};

std::optional<ConnectionSnapshot> parseConnectionSnapshot(const std::vector<std::string>& lines, ConnectionView view,
                                                          std::int64_t nowMs);
std::optional<ConnectionHeader> parseConnectionHeader(std::string_view line, ConnectionView view);
std::optional<ConnectionRecord> parseConnectionRecord(std::string_view line, ConnectionView view);
// The "key=value" fields of a line, in first-appearance order (a repeated key replaces the
// value and keeps its place). No quoting: a lower-case word followed by "=" starts a field.
std::vector<std::pair<std::string, std::string>> parseKeyValueFields(std::string_view line);
std::vector<std::string> splitOutputLines(std::string_view chunk);

std::string_view trimText(std::string_view s);
std::string lowerAscii(std::string_view s);
OptText cleanConsoleValue(const OptText& v);
std::optional<std::int64_t> parseConsoleInt(const OptText& v);
std::optional<bool> parseConsoleBool(const OptText& v);
std::optional<std::int64_t> parseConsoleTime(const OptText& v);

// ---- display values ----
struct TrafficTotals {
  std::int64_t up = 0;
  std::int64_t down = 0;
};
// Sums of tx_speed / rx_speed; saturating at the int64 limits.
TrafficTotals trafficTotals(const std::vector<const ConnectionRecord*>& rows);
TrafficTotals trafficTotals(const std::vector<ConnectionRecord>& rows);
bool isDirectMode(const ConnectionRecord& r);
bool isProxiedMode(const ConnectionRecord& r);
std::string trafficText(const OptText& value, bool rate);
std::string backlogText(const OptText& value);
std::string streamsSummary(const ConnectionRecord& r);
std::string formatCount(std::int64_t n);
std::string formatByteSize(std::int64_t n);
std::string formatByteRate(std::int64_t n);
// "HH:MM:SS" today, "MM-DD HH:MM:SS" on another day; "--" when absent.
std::string formatClockTime(std::optional<std::int64_t> ms, std::int64_t nowMs);
std::string formatIdle(std::int64_t ms);

}  // namespace tavo::ui::diagnostics
