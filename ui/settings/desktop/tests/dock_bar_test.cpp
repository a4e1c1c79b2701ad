#include "ui/settings/desktop/dock_bar.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavo::ui::settings {
namespace {

TEST(DockBar, IndexUnderThePointer) {
  struct Case { double x, w; int n; bool rtl; double want; };
  const Case cases[] = {
      {4 + 352.0 / 3 * 0.5, 360, 3, false, 0},          // the centre of the first slot
      {4 + 352.0 / 3 * 1.5, 360, 3, false, 1},          // the centre of the second slot
      {1000, 360, 3, false, 2},                         // beyond the last item
      {-50, 360, 3, false, 0},
      {4 + 352.0 / 3 * 1.5, 360, 3, true, 1},
      {4 + 352.0 / 3 * 0.5, 360, 3, true, 2},
      {100, 360, 0, false, 0},  // no items
      {5, 8, 3, false, 0},      // no room
      {5, 4, 3, false, 0},
  };
  for (const auto& c : cases) {
    const double got = dockIndexAt(c.x, c.w, c.n, c.rtl);
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_NEAR(got, c.want, 1e-9) << c.x << " " << c.w << " " << c.n;
  }
}

TEST(DockBar, PillSettlesExactlyOnTheReleasedItem) {
  DockThumbSpring s;
  s.maxPosition = 2;
  s.animateTo(1, kFollowFinger, 0);
  double t = 0;
  for (int i = 0; i < 3; ++i) s.tick(t += 16);
  s.animateTo(1, kRelease, t);
  int frames = 0;
  while (s.tick(t += 16) && frames < 1000) ++frames;
  EXPECT_LT(frames, 1000);
  EXPECT_EQ(s.position, 1);
  EXPECT_EQ(s.velocity, 0);
  EXPECT_EQ(s.stretch, 0);
  EXPECT_FALSE(s.running());
}

TEST(DockBar, LateFramesIntegrateAtMostFiftyMs) {
  DockThumbSpring a, b;
  a.maxPosition = b.maxPosition = 2;
  a.animateTo(2, kRelease, 0);
  b.animateTo(2, kRelease, 0);
  a.tick(50);
  b.tick(5000);  // a long stall moves the pill no further than 50 ms would
  EXPECT_DOUBLE_EQ(a.position, b.position);
  EXPECT_GT(a.position, 0);
}

TEST(DockBar, NoStretchWhileOvershooting) {
  DockThumbSpring s;
  s.maxPosition = 2;
  s.jumpTo(2);
  s.position = 2.2;  // beyond the last item, moving
  s.velocity = 5;
  s.animateTo(2, kRelease, 0);
  s.tick(2);  // one step: the stretch only eases back towards 0
  EXPECT_LE(s.stretch, 0.0 + 1e-12);
}

}  // namespace
}  // namespace tavo::ui::settings
