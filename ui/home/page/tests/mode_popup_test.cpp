// The mode pop-up's placement in both styles and its single answer.
#include <gtest/gtest.h>

#include "ui/home/page/mode_popup.hpp"

namespace tavo::ui::home {
namespace {

TEST(ModePopup, PlacementKeepsItsMarginsInBothStyles) {
  struct Case {
    ModePopupStyle style;
    double screen, anchorX, anchorY;
    ModePopupPlacement want;
  };
  const Case cases[] = {
      // A 320-wide phone: 288 wide, never closer than 16 to either edge.
      {ModePopupStyle::floating, 320, 200, 100, {288, 16, 124}},
      {ModePopupStyle::floating, 320, 0, 100, {288, 16, 124}},
      // A wide screen: at most 300, following the anchor until the right margin.
      {ModePopupStyle::floating, 800, 100, 50, {300, 100, 74}},
      {ModePopupStyle::floating, 800, 700, 50, {300, 484, 74}},
      // Narrower than the margins: one point wide, at the left margin.
      {ModePopupStyle::floating, 20, 5, 0, {1, 16, 24}},
      // Opaque: at most 400 with 12 at the sides, 6 below the anchor's bottom.
      {ModePopupStyle::opaque, 320, 200, 100, {296, 12, 106}},
      {ModePopupStyle::opaque, 1200, 900, 40, {400, 788, 46}},
      {ModePopupStyle::opaque, 1200, 300, 40, {400, 300, 46}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(modePopupPlacement(c.style, c.screen, c.anchorX, c.anchorY), c.want)
        << c.screen << " " << c.anchorX;
}

TEST(ModePopup, TheFirstSelectionClosesItOnce) {
  ModePopupChoice c;
  EXPECT_FALSE(c.select("turbo")) << "not a mode";
  EXPECT_FALSE(c.closed());
  EXPECT_TRUE(c.select("advance"));
  EXPECT_FALSE(c.select("global")) << "a second tap before the panel is gone";
  EXPECT_FALSE(c.select("advance"));
  EXPECT_EQ(c.result(), "advance");

  ModePopupChoice d;
  d.dismiss();
  EXPECT_FALSE(d.select("global"));
  EXPECT_FALSE(d.result().has_value()) << "a dismissal runs neither mode";
}

}  // namespace
}  // namespace tavo::ui::home
