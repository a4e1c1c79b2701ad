// The removable home card's edit mode, remove button and wobble.
#include <gtest/gtest.h>

#include "ui/home/page/removable_card.hpp"

namespace tavo::ui::home {
namespace {

// longPress() reports whether this press entered edit mode, so it is false both when editing is
// not allowed and when it is already on.
TEST(RemovableCard, LongPressEntersEditModeOnlyWhenRemovableOnTouch) {
  RemovableCard c;
  EXPECT_FALSE(c.longPress()) << "not removable: the sheet stands above 40 %";
  c.setRemovable(true);
  EXPECT_TRUE(c.longPress());
  EXPECT_TRUE(c.editing());
  EXPECT_TRUE(c.removeButtonShown());
  EXPECT_FALSE(c.longPress()) << "already editing";
  RemovableCard desk;
  desk.setRemovable(true);
  desk.setPointerMode(true);
  EXPECT_FALSE(desk.longPress());
  EXPECT_FALSE(desk.removeButtonShown());
  // In pointer mode the button follows the hover instead of edit mode, and losing removability
  // hides it even while hovered.
  desk.setHovered(true);
  EXPECT_TRUE(desk.removeButtonShown());
  desk.setRemovable(false);
  EXPECT_FALSE(desk.removeButtonShown());
}

TEST(RemovableCard, BackAndRemoveLeaveEditMode) {
  RemovableCard c;
  c.setRemovable(true);
  EXPECT_FALSE(c.back()) << "nothing to leave: the route may pop";
  c.longPress();
  EXPECT_TRUE(c.back());
  EXPECT_FALSE(c.editing());
  // back() has just ended edit mode, so it is entered again for remove() to have something to
  // leave.
  c.longPress();
  int removed = 0;
  c.remove([&] { ++removed; });
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(c.editing());
}

TEST(RemovableCard, WobbleStaysWithinItsSpan) {
  RemovableCard c;
  c.setRemovable(true);
  EXPECT_EQ(c.rotation(0), 0) << "not editing";
  c.longPress();
  EXPECT_NEAR(c.rotation(0), -0.006, 1e-12);
  EXPECT_NEAR(c.rotation(1), 0.006, 1e-12);
  // The tiny allowance absorbs rounding at the two ends, where the angle equals the limit.
  for (double v = 0; v <= 1; v += 0.05) EXPECT_LE(std::abs(c.rotation(v)), 0.006 + 1e-12);
  // Reduced motion stops the movement only; edit mode stays on.
  c.setReduceMotion(true);
  EXPECT_TRUE(c.editing());
  EXPECT_FALSE(c.wobbling());
  EXPECT_EQ(c.rotation(0), 0);
}

}  // namespace
}  // namespace tavo::ui::home
