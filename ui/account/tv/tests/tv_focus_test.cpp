// The TV settings page's remote-control focus over control rectangles, both reading
// directions, with the 4-unit tolerance; and the latency label's states and colours.
#include <gtest/gtest.h>

#include "ui/account/tv/tv_focus.hpp"

namespace tavo::ui::account::tv {
namespace {

FocusRect r(double l, double t, double w, double h) { return {l, t, l + w, t + h}; }

TEST(TvFocus, EnteringPicksTheTopRowsLeadingControl) {
  // Two controls side by side whose centres differ by 3 vertically, a third below.
  std::vector<FocusRect> nodes = {r(200, 103, 100, 40), r(20, 100, 100, 40), r(20, 160, 100, 40)};
  EXPECT_EQ(enterPane(nodes, false), 1u);
  EXPECT_EQ(enterPane(nodes, true), 0u);
  // Five apart: no longer one row, the higher one wins.
  nodes[0] = r(200, 95, 100, 40);
  EXPECT_EQ(enterPane(nodes, false), 0u);
  EXPECT_EQ(enterPane({}, false), std::nullopt);
}

TEST(TvFocus, MovesPickTheNearestControlThatWay) {
  const FocusRect cur = r(100, 100, 100, 40);
  std::vector<FocusRect> c = {
      r(100, 200, 100, 40),  // 0 below, overlapping horizontally
      r(300, 160, 100, 40),  // 1 below-right, nearer vertically but no overlap
      r(300, 101, 100, 40),  // 2 right, same row
      r(500, 100, 100, 40),  // 3 further right
      r(100, 40, 100, 40),   // 4 above
      r(0, 102, 60, 40),     // 5 left, same row
      r(130, 103, 40, 40),   // 6 same centre across, 3 lower: in no direction
  };
  struct Case {
    FocusDirection d;
    std::optional<std::size_t> want;
  } cases[] = {{FocusDirection::down, 0u}, {FocusDirection::right, 2u}, {FocusDirection::up, 4u}, {FocusDirection::left, 5u}};
  for (const auto& k : cases) EXPECT_EQ(moveFocus(cur, c, k.d, false), k.want) << static_cast<int>(k.d);
  // Nothing above the top control.
  EXPECT_EQ(moveFocus(c[4], c, FocusDirection::up, false, 4u), std::nullopt);
  // A control far below does not count as beside.
  EXPECT_EQ(moveFocus(cur, {r(300, 200, 100, 40)}, FocusDirection::right, false), std::nullopt);
}

TEST(TvFocus, EqualDistancesGoToTheNearerLeadingEdge) {
  const FocusRect cur = r(100, 100, 100, 40);
  std::vector<FocusRect> row = {r(400, 200, 100, 40), r(150, 202, 100, 40)};
  // Both overlap horizontally? Only the second does, so it wins.
  EXPECT_EQ(moveFocus(cur, row, FocusDirection::down, false), 1u);
  std::vector<FocusRect> both = {r(60, 200, 100, 40), r(120, 203, 100, 40)};
  EXPECT_EQ(moveFocus(cur, both, FocusDirection::down, false), 1u);
  // Right to left: leading edges are right edges (200 against 160 and 220).
  EXPECT_EQ(moveFocus(cur, both, FocusDirection::down, true), 1u);
  std::vector<FocusRect> rtl = {r(130, 200, 70, 40), r(100, 201, 130, 40)};
  EXPECT_EQ(moveFocus(cur, rtl, FocusDirection::down, false), 1u);
  EXPECT_EQ(moveFocus(cur, rtl, FocusDirection::down, true), 0u);
  EXPECT_TRUE(revealsAtStart(FocusDirection::up));
  EXPECT_FALSE(revealsAtStart(FocusDirection::down));
}

TEST(TvLatencyLabel, StatesAndColours) {
  using L = LatencyLabel;
  EXPECT_EQ(latencyLabel("success", 400, false), (L{L::text, "latency_with_unit", 400, "light"}));
  EXPECT_EQ(latencyLabel("success", 401, false), (L{L::text, "latency_with_unit", 401, "yellow"}));
  EXPECT_EQ(latencyLabel("success", 401, true), (L{L::text, "latency_with_unit", 401, "dark"}));
  EXPECT_EQ(latencyLabel("success", std::nullopt, false), L{});
  EXPECT_EQ(latencyLabel("loading", std::nullopt, true), (L{L::spinner, "", 0, "dark"}));
  EXPECT_EQ(latencyLabel("failed", std::nullopt, false), (L{L::text, "speed_test_timeout", 0, "mid"}));
  EXPECT_EQ(latencyLabel("failed", std::nullopt, true).colour, "dark");
  EXPECT_EQ(latencyLabel("", 10, false), L{});
}

}  // namespace
}  // namespace tavo::ui::account::tv
