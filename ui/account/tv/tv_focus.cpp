/*
 * Picks the next control for a remote control from plain rectangles and keeps no state between
 * calls. Both searches first narrow the rectangles to those that qualify by position, then scan
 * them for the best one and return its index in the caller's vector, or none. The two small
 * functions at the end turn a direction or a speed-test result into what the page shows.
 */
#include "ui/account/tv/tv_focus.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::account::tv {

namespace {
double leading(const FocusRect& r, bool rtl) { return rtl ? r.right : r.left; }
}  // namespace

std::optional<std::size_t> enterPane(const std::vector<FocusRect>& nodes, bool rightToLeft) {
  if (nodes.empty()) return std::nullopt;
  std::size_t top = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i)
    if (nodes[i].cy() < nodes[top].cy()) top = i;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The row is measured from the top-most centre, not from neighbour to neighbour: with centres
    // at 100, 103 and 106 the first two compete and the third is left out.
    if (std::fabs(nodes[i].cy() - nodes[top].cy()) > kFocusTolerance) continue;
    if (!best) {
      best = i;
      continue;
    }
    const double a = leading(nodes[i], rightToLeft), b = leading(nodes[*best], rightToLeft);
    if (rightToLeft ? a > b : a < b) best = i;
  }
  return best;
}

std::optional<std::size_t> moveFocus(const FocusRect& cur, const std::vector<FocusRect>& cands, FocusDirection d,
                                     bool rightToLeft, std::optional<std::size_t> self) {
  const double t = kFocusTolerance;
  // The comparisons are strict, so rectangles that merely touch do not overlap: one ending at 50
  // is not beside one starting at 50.
  auto overlapsV = [&](const FocusRect& c) { return c.top < cur.bottom && c.bottom > cur.top; };
  auto overlapsH = [&](const FocusRect& c) { return c.left < cur.right && c.right > cur.left; };
  std::vector<std::size_t> in;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (self && *self == i) continue;
    const FocusRect& c = cands[i];
    bool ok = false;
    switch (d) {
      // Up and down accept controls that are out of line sideways, and the ranking below prefers
      // aligned ones; left and right demand shared height, so such a move cannot drift into
      // another row.
      case FocusDirection::up: ok = c.cy() < cur.cy() - t; break;
      case FocusDirection::down: ok = c.cy() > cur.cy() + t; break;
      case FocusDirection::right: ok = c.cx() > cur.cx() + t && overlapsV(c); break;
      case FocusDirection::left: ok = c.cx() < cur.cx() - t && overlapsV(c); break;
    }
    if (ok) in.push_back(i);
  }
  if (in.empty()) return std::nullopt;
  auto better = [&](std::size_t a, std::size_t b) {
    const FocusRect& x = cands[a];
    const FocusRect& y = cands[b];
    if (d == FocusDirection::left || d == FocusDirection::right)
      return std::fabs(x.cx() - cur.cx()) < std::fabs(y.cx() - cur.cx());
    const bool ox = overlapsH(x), oy = overlapsH(y);
    if (ox != oy) return ox;
    const double dx = std::fabs(x.cy() - cur.cy()), dy = std::fabs(y.cy() - cur.cy());
    // Vertical distances within the tolerance count as equal, and the leading edges then decide.
    // That makes this no strict weak ordering, so use it in a scan like the one below and not in
    // std::sort.
    if (std::fabs(dx - dy) > t) return dx < dy;
    return std::fabs(leading(x, rightToLeft) - leading(cur, rightToLeft)) <
           std::fabs(leading(y, rightToLeft) - leading(cur, rightToLeft));
  };
  std::size_t best = in[0];
  for (std::size_t k = 1; k < in.size(); ++k)
    if (better(in[k], best)) best = in[k];
  return best;
}

bool revealsAtStart(FocusDirection d) { return d == FocusDirection::up || d == FocusDirection::left; }

LatencyLabel latencyLabel(const std::string& status, std::optional<std::int64_t> latencyMs, bool focused) {
  const std::string base = focused ? "dark" : "mid";
  if (status == "loading") return {LatencyLabel::spinner, "", 0, base};
  if (status == "success") {
    // A success without a measured time shows no label at all.
    if (!latencyMs) return {};
    const std::string colour = focused ? base : (*latencyMs > 400 ? "yellow" : "light");
    return {LatencyLabel::text, "latency_with_unit", *latencyMs, colour};
  }
  if (status == "failed") return {LatencyLabel::text, "speed_test_timeout", 0, base};
  return {};
}

}  // namespace tavo::ui::account::tv
