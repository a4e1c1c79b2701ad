// The quick strip's carousel on virtual time: the 64-point pull, the tap guards and the return
// to the start.
#include <gtest/gtest.h>

#include "ui/home/page/shortcut_carousel.hpp"

namespace tavo::ui::home {
namespace {

using P = ShortcutCarousel::Pull;

struct View : CarouselView {
  bool position = true;
  double off = 0;
  bool animating = false, reduce = false;
  int jumps = 0, animations = 0, haptics = 0, changes = 0;
  bool hasPosition() override { return position; }
  double offset() override { return off; }
  void jumpToStart() override {
    ++jumps;
    off = 0;
  }
  void animateToStart(int ms) override {
    EXPECT_EQ(ms, 360);
    ++animations;
    off = 0;
  }
  bool returnAnimating() override { return animating; }
  void haptic() override { ++haptics; }
  bool reduceMotion() override { return reduce; }
  void indicatorChanged() override { ++changes; }
};

struct Rig {
  VirtualScheduler sched;
  View view;
  int opens = 0;
  ShortcutCarousel c{sched, view, [this] { ++opens; }};
  // A pull of d points past the end of a list whose largest offset is 200.
  void pull(double d) {
    c.pointerDown(false);
    c.dragStart();
    for (double x = 0; x <= d; x += 16) c.dragScroll(200 + x, 200);
    c.dragScroll(200 + d, 200);
  }
};

TEST(ShortcutCarousel, FullPullOpensOnce) {
  Rig r;
  r.pull(80);
  EXPECT_EQ(r.c.pull(), P::committed);
  EXPECT_EQ(r.view.haptics, 1);
  r.c.dragScroll(300, 200);  // still pulling past the end: no second commit
  r.sched.advance(180);
  EXPECT_EQ(r.c.pull(), P::fading);
  EXPECT_FALSE(r.c.pullActive());
  r.sched.advance(120);
  EXPECT_EQ(r.c.pull(), P::opened);
  EXPECT_EQ(r.opens, 1);
  EXPECT_EQ(r.view.jumps, 1);
  r.c.scrollEnd();
  r.c.pointerUp();
  r.sched.advance(10'000);
  EXPECT_EQ(r.opens, 1);
  // A tap right after the open is ignored; the next pointer down lifts the block.
  EXPECT_FALSE(r.c.tap(false));
}

TEST(ShortcutCarousel, ShortPullSnapsBack) {
  Rig r;
  r.pull(40);
  EXPECT_EQ(r.c.pull(), P::pulling);
  EXPECT_NEAR(r.c.pullProgress(), 40.0 / 64, 1e-9);
  r.c.scrollEnd();
  EXPECT_EQ(r.c.pull(), P::idle);
  r.sched.advance(10'000);
  EXPECT_EQ(r.opens, 0);
}

TEST(ShortcutCarousel, NewDragBetweenCommitAndOpenCancelsTheOpen) {
  Rig r;
  r.pull(64);
  r.sched.advance(100);
  r.c.dragStart();
  r.sched.advance(1000);
  EXPECT_EQ(r.opens, 0);
  EXPECT_EQ(r.c.pull(), P::pulling);
}

TEST(ShortcutCarousel, TapGuards) {
  Rig r;
  r.sched.advance(1000);
  r.c.pointerDown(false);
  EXPECT_TRUE(r.c.tap(false));
  r.sched.advance(300);
  r.c.pointerDown(false);
  EXPECT_FALSE(r.c.tap(false)) << "300 ms after the last tap";
  r.sched.advance(100);
  EXPECT_TRUE(r.c.tap(false));
  // Scrolling at pointer down, or now.
  r.sched.advance(1000);
  r.c.pointerDown(true);
  EXPECT_FALSE(r.c.tap(false));
  r.c.pointerDown(false);
  EXPECT_FALSE(r.c.tap(true));
  // Within 220 ms of the last drag.
  r.c.dragStart();
  EXPECT_FALSE(r.c.tap(false)) << "during a drag";
  r.c.dragScroll(10, 200);
  r.c.scrollEnd();
  r.sched.advance(219);
  r.c.pointerDown(false);
  EXPECT_FALSE(r.c.tap(false));
  r.sched.advance(1);
  EXPECT_TRUE(r.c.tap(false));
}

TEST(ShortcutCarousel, ReturnsToTheStartAfterFourSeconds) {
  Rig r;
  r.c.pointerDown(false);
  r.c.dragStart();
  r.view.off = 120;
  r.c.dragScroll(120, 200);
  r.c.scrollEnd();
  r.c.pointerUp();
  r.sched.advance(3999);
  EXPECT_EQ(r.view.animations, 0);
  r.sched.advance(1);
  EXPECT_EQ(r.view.animations, 1);
  // A touch cancels the pending return; reduced motion jumps.
  r.view.off = 50;
  r.view.reduce = true;
  r.c.pointerUp();
  r.sched.advance(2000);
  r.c.pointerDown(false);
  r.sched.advance(5000);
  EXPECT_EQ(r.view.jumps, 0);
  r.c.pointerUp();
  r.sched.advance(4000);
  EXPECT_EQ(r.view.jumps, 1);
  // Without a position the return waits for one.
  r.view.off = 50;
  r.view.position = false;
  r.c.pointerUp();
  r.sched.advance(4000);
  EXPECT_EQ(r.view.jumps, 1);
  r.view.position = true;
  r.sched.advance(4000);
  EXPECT_EQ(r.view.jumps, 2);
}

TEST(ShortcutCarousel, ContentKeyChangePulsesAndReturns) {
  Rig r;
  r.c.setContentKey("jp", true);
  EXPECT_EQ(r.view.haptics, 0);
  r.view.off = 80;
  r.c.setContentKey("jp", true);
  r.sched.frame();
  EXPECT_EQ(r.view.animations, 0);
  r.c.setContentKey("us", true);
  EXPECT_EQ(r.view.haptics, 1);
  r.sched.frame();
  EXPECT_EQ(r.view.animations, 1);
  r.view.off = 80;
  r.c.setContentKey("apps", false);
  EXPECT_EQ(r.view.haptics, 1);
  r.sched.frame();
  EXPECT_EQ(r.view.animations, 2);
}

TEST(ShortcutCarousel, ContentKeyChangeReplacesThePendingReturnAndLeavesARunningOne) {
  Rig r;
  r.c.setContentKey("jp", true);
  // A pointer let go schedules the 4 s return; a new list after the frame takes its place.
  r.view.off = 80;
  r.c.pointerUp();
  r.c.setContentKey("us", true);
  r.sched.frame();
  EXPECT_EQ(r.view.animations, 1);
  r.view.off = 80;
  r.sched.advance(ShortcutCarousel::kReturnDelayMs);
  EXPECT_EQ(r.view.animations, 1);
  // A return already running is not started again.
  r.view.animating = true;
  r.c.setContentKey("de", true);
  r.sched.frame();
  EXPECT_EQ(r.view.animations, 1);
  EXPECT_EQ(r.view.jumps, 0);
}

}  // namespace
}  // namespace tavo::ui::home
