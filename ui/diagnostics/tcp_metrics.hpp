#pragma once
// The kernel's TCP information of a proxied stream ("k_" keys of the proxy listing), explained:
// 32 known metrics in six sections, each with a title, a value format and a help text. Unknown
// keys (a newer kernel's fields) are kept and listed last.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo::ui::diagnostics {

enum class TcpMetricSection { verdict, latency, bandwidth, window, loss, reorder };
const char* tcpSectionTitle(TcpMetricSection s);

enum class TcpMetricFormat { count, bytes, byteRate, micros, ppm, yesNo, unchanged, caState, limit };

struct TcpMetricInfo {
  TcpMetricSection section;
  const char* title;
  const char* help;
  TcpMetricFormat format;
};

using TcpMetrics = std::vector<std::pair<std::string, std::string>>;

// The table in its display order.
const std::vector<std::pair<const char*, TcpMetricInfo>>& tcpMetricTable();
const TcpMetricInfo* tcpMetricInfo(const std::string& key);

struct TcpMetricGroup {
  TcpMetricSection section;
  TcpMetrics entries;
};
std::vector<TcpMetricGroup> groupTcpMetrics(const TcpMetrics& metrics);

std::string formatMicros(const std::string& value);
std::string formatPpmPercent(const std::string& value);
std::string describeCaState(const std::string& value);
std::string describeLimit(const std::string& value);
// The value as the panel shows it: by the key's format; unknown keys show the raw value.
std::string formatTcpMetric(const std::string& key, const std::string& value);

// The one-line summary: the bottleneck badge (green only for "cwnd") and the RTT, queueing
// delay and retransmit ratio items.
struct TcpSummary {
  std::optional<std::string> badge;
  bool badgeGreen = false;
  std::vector<std::string> items;
};
TcpSummary tcpSummary(const TcpMetrics& metrics);

}  // namespace tavo::ui::diagnostics
