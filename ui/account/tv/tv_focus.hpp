#pragma once
// The remote control's focus model of the TV settings page: entering the content pane picks
// its top-most control (the leading one of a row), and a direction picks the nearest control
// that lies that way, over the controls' rectangles in scene coordinates. Also the latency
// label of speed-test results.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo::ui::account::tv {

struct FocusRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  double cx() const { return (left + right) / 2; }
  double cy() const { return (top + bottom) / 2; }
};

enum class FocusDirection { up, right, down, left };

// Centres at most this far apart count as one row or column.
inline constexpr double kFocusTolerance = 4;

// The index of the control that entering the pane focuses: the top-most, and among those whose
// centres lie within the tolerance of it vertically the one whose leading edge comes first.
std::optional<std::size_t> enterPane(const std::vector<FocusRect>& nodes, bool rightToLeft);
// The index among candidates (the current control left out by the caller, or skipped when
// equal to `self`) of the control a move in that direction focuses.
std::optional<std::size_t> moveFocus(const FocusRect& current, const std::vector<FocusRect>& candidates,
                                     FocusDirection direction, bool rightToLeft,
                                     std::optional<std::size_t> self = std::nullopt);
// Whether a move scrolls the winner into view at its start (up, left) or its end.
bool revealsAtStart(FocusDirection d);

// The latency label of a speed-test result.
struct LatencyLabel {
  enum Kind { nothing, spinner, text } kind = nothing;
  std::string key;      // "latency_with_unit" (with {value}) or "speed_test_timeout"
  std::int64_t value = 0;
  std::string colour;   // "dark", "mid", "yellow", "light"
  bool operator==(const LatencyLabel&) const = default;
};
// status: "loading", "success", "failed" or anything else (no result).
LatencyLabel latencyLabel(const std::string& status, std::optional<std::int64_t> latencyMs, bool focused);

}  // namespace tavo::ui::account::tv
