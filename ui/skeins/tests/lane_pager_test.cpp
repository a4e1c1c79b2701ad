#include "ui/skeins/home/lane_pager.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::skeins {
namespace {

using M = LanePagerMove;

TEST(LanePager, HeaderTapsAnimateOnTouchAndJumpOtherwise) {
  LanePager p(0, true);
  EXPECT_EQ(p.goToPage(1, true, true), M::none);  // no position yet
  EXPECT_EQ(p.headerPosition(), 0);
  p.setViewPosition(true, 0, false);
  EXPECT_EQ(p.goToPage(1, true, true), M::animate);
  EXPECT_EQ(p.goToPage(1, true, false), M::jump);   // traditional focus highlight (TV)
  EXPECT_EQ(p.goToPage(1, false, true), M::jump);   // animations off
  // A running forwarded drag is cancelled by the tap.
  ASSERT_TRUE(p.dragStarted());
  EXPECT_EQ(p.goToPage(1, true, true), M::animate);
  EXPECT_FALSE(p.dragging());
  p.setViewPosition(true, 1.4, true);
  EXPECT_EQ(p.headerPosition(), 1);  // clamped
}

TEST(LanePager, ScrollInsideAPageSettlesThePagerOnIt) {
  struct Case {
    const char* what;
    bool hasPosition;
    double position;
    bool scrolling, dragging;
    int page;
    M move;
  } cases[] = {
      {"resting half-way, scroll in the apps page", true, 0.5, false, false, 1, M::jump},
      {"resting half-way, scroll in the regions page", true, 0.5, false, false, 0, M::jump},
      {"resting on the page", true, 1.0, false, false, 1, M::none},
      {"within 0.001 of the page", true, 0.9995, false, false, 1, M::none},
      {"on the page but still moving", true, 1.0, true, false, 1, M::jump},
      {"still animating towards the other page", true, 0.3, true, false, 1, M::jump},
      // A press during the slide whose drag only starts once the slide has ended.
      {"the slide ended on the other page", true, 1.0, false, false, 0, M::jump},
      {"a forwarded drag runs", true, 0.5, false, true, 1, M::none},
      {"no position yet", false, 0.5, false, false, 1, M::none},
  };
  for (const auto& c : cases) {
    LanePager p(0, true);
    p.setViewPosition(true, 0, false);
    if (c.dragging) ASSERT_TRUE(p.dragStarted());
    p.setViewPosition(c.hasPosition, c.position, c.scrolling);
    EXPECT_EQ(p.settle(c.page), c.move) << c.what;
  }
}

TEST(LanePager, OnePageActiveAndReportsOfNewPagesOnly) {
  LanePager p(1, true);
  EXPECT_EQ(p.activePage(), 1);  // the effective page at creation
  EXPECT_FALSE(p.pageReported(1));
  EXPECT_TRUE(p.pageReported(0));
  EXPECT_EQ(p.activePage(), 0);
  EXPECT_EQ(p.current(), 0);
  p.activate(0);  // already current and active: nothing
  EXPECT_EQ(p.activePage(), 0);
  p.activate(1);
  EXPECT_EQ(p.activePage(), 1);
  EXPECT_EQ(p.current(), 1);
}

TEST(LanePager, OnePageOnlyTakesNoDrags) {
  LanePager p(0, false);
  p.setViewPosition(true, 0, false);
  EXPECT_FALSE(p.dragStarted());
  LanePager q(0, true);
  EXPECT_FALSE(q.dragStarted());  // no position yet
  q.setViewPosition(true, 0, false);
  EXPECT_TRUE(q.dragStarted());
  q.dragEnded();
  EXPECT_FALSE(q.dragging());
}

TEST(LanePager, NewInputs) {
  struct Case {
    const char* what;
    int shownPage;  // the page the view reported before the new inputs
    int effective;
    bool showTabs;
    M move;
  } cases[] = {
      {"unchanged", 0, 0, true, M::none},
      {"the page the pager already shows (a swipe stored it)", 1, 1, true, M::none},
      {"tabs gone: the new page is activated", 0, 1, false, M::activate},
      {"tabs gone, same page: activated", 0, 0, false, M::activate},
      {"another page with tabs", 0, 1, true, M::animate},
  };
  for (const auto& c : cases) {
    LanePager p(0, true);
    p.setViewPosition(true, 0, false);
    p.pageReported(c.shownPage);
    EXPECT_EQ(p.inputsChanged(c.effective, c.showTabs, true, true), c.move) << c.what;
  }
  LanePager p(0, true);
  p.setViewPosition(true, 0, false);
  EXPECT_EQ(p.inputsChanged(1, true, false, true), M::jump);  // animations off
  // Back to the page the view still shows: nothing to do.
  EXPECT_EQ(p.inputsChanged(0, true, true, true), M::none);
}

}  // namespace
}  // namespace tavo::ui::skeins
