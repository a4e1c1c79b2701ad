#pragma once
// What the "Active Connections" page shows for the current view, derived from the viewer
// state on every rebuild: the summary figures (always over all rows), the filter line, the
// connection cards of the rows that pass the filter, or the empty state. Fixed English texts.
#include <optional>
#include <string>
#include <vector>

#include "ui/diagnostics/connection_snapshot.hpp"
#include "ui/diagnostics/connections_viewer.hpp"
#include "ui/diagnostics/tcp_metrics.hpp"

namespace tavo::ui::diagnostics {

enum class StatusClass { active, pending, closed, neutral };
StatusClass statusClass(const std::string& status);
bool statusWordMatch(const std::string& status, const std::string& word);
std::string humaniseLabel(const std::string& text);
std::optional<std::string> portText(const ConnectionRecord& r);

struct Chip {
  std::string text;
  std::string style;  // neutral, tcp, udp, other, active, pending, closed, speed, total, backlog
  bool operator==(const Chip&) const = default;
};
std::vector<Chip> metricChips(const ConnectionRecord& r);

struct Figure {
  std::string label;
  std::string value;
  std::string style;  // plain, up, down, proxyUp, proxyDown, directUp, directDown
};

struct CardLine {
  std::string label;
  std::string value;
};

struct TcpPanelModel {
  int count = 0;
  TcpSummary summary;
  struct Row {
    std::string title, value, help;
  };
  struct Section {
    std::string title;
    std::vector<Row> rows;
  };
  std::vector<Section> sections;
};

struct ConnectionCard {
  std::string key;  // stable across polls: keeps the TCP panel's expanded flag
  std::vector<Chip> chips;
  std::optional<std::string> carrier;
  std::string updated;
  std::vector<CardLine> lines;
  std::vector<Chip> metrics;
  std::optional<TcpPanelModel> tcp;
  std::optional<std::string> created;
};

struct ConnectionsPageModel {
  bool busy = false;
  bool autoRefresh = true;
  std::string subtitle;
  std::vector<std::vector<Figure>> figureRows;
  std::optional<std::string> error;
  std::string filter;
  bool showClear = false;
  std::string filterLine;  // the count line, or the view's hint
  enum class Body { cards, empty, spinner } body = Body::empty;
  std::vector<ConnectionCard> cards;
  std::string emptyTitle, emptyText;
};

ConnectionCard buildConnectionCard(const ConnectionRecord& r, std::int64_t nowMs);
ConnectionsPageModel buildConnectionsPage(const ConnectionsViewerState& state);
// The same, for a view state given directly (tests, previews).
ConnectionsPageModel buildConnectionsPage(ConnectionView view, const ConnectionViewState& v, bool busy,
                                          std::int64_t nowMs);

}  // namespace tavo::ui::diagnostics
