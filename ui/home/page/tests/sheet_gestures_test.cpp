// The home sheet's stop ticks and its snap when the finger lifts.
#include <gtest/gtest.h>

#include "ui/home/page/sheet_gestures.hpp"

namespace tavo::ui::home {
namespace {

// The sample phone: 800 points, stops 132/800, 240/800 and 701/800.
constexpr double H = 800, kMin = 132 / H, kMid = 240 / H, kMax = 701 / H;

TEST(SheetStopHaptics, OneTickPerStopReachedInAGesture) {
  VirtualScheduler sched;
  int ticks = 0;
  SheetStopHaptics h(sched, [&] { ++ticks; });
  h.setStops({kMid, kMax});
  h.pointerDown(1, true, kMin);
  h.sizeChanged(true, kMin + 0.05);
  EXPECT_EQ(ticks, 0);
  h.sizeChanged(true, kMid - 0.001);  // within reach of the middle stop
  EXPECT_EQ(ticks, 1);
  h.sizeChanged(true, kMid + 0.05);
  EXPECT_EQ(ticks, 1);
  // Back down below the middle stop and up once more: no second tick for it.
  h.sizeChanged(true, kMin + 0.01);
  h.sizeChanged(true, kMid + 0.01);
  EXPECT_EQ(ticks, 1);
  h.sizeChanged(true, kMax);
  EXPECT_EQ(ticks, 2);
  // A second pointer is not followed.
  h.pointerDown(2, true, kMin);
  h.pointerUp(2);
  h.sizeChanged(true, kMax + 0.01);
  EXPECT_EQ(ticks, 2);

  // Two stops reached by one change give one tick; stops at or below the start give none.
  SheetStopHaptics one(sched, [&] { ++ticks; });
  one.setStops({kMid, kMax});
  ticks = 0;
  one.pointerDown(1, true, kMin);
  one.sizeChanged(true, kMax);
  EXPECT_EQ(ticks, 1);
  one.pointerUp(1);
  sched.advance(SheetStopHaptics::kResetMs);
  one.pointerDown(3, true, kMid);
  one.sizeChanged(true, kMid + 0.01);
  EXPECT_EQ(ticks, 1) << "the gesture started at the middle stop";
  one.sizeChanged(true, kMax);
  EXPECT_EQ(ticks, 2);
  // Without an attached controller nothing is tracked.
  one.pointerCancel(3);
  one.pointerDown(4, false, kMin);
  one.sizeChanged(true, kMax);
  EXPECT_EQ(ticks, 2);
}

TEST(SheetStopHaptics, TheGestureEndsAfterItsReset) {
  VirtualScheduler sched;
  int ticks = 0;
  SheetStopHaptics h(sched, [&] { ++ticks; });
  h.setStops({kMid, kMax});
  h.pointerDown(1, true, kMin);
  h.sizeChanged(true, kMid);
  h.pointerUp(1);
  // The sheet goes on moving (its animation) within the 400 ms: still the same gesture.
  h.sizeChanged(true, kMin);
  h.sizeChanged(true, kMid);
  EXPECT_EQ(ticks, 1);
  sched.advance(SheetStopHaptics::kResetMs);
  h.sizeChanged(true, kMax);
  EXPECT_EQ(ticks, 1) << "reset: no gesture";
}

struct Snap : ::testing::Test {
  VirtualScheduler sched;
  double size = kMid;
  bool attached = true;
  std::optional<double> offset = 0.0;
  std::vector<double> snapped, animated;
  SheetSnapOnRelease snap{sched, {[this] { return attached; }, [this] { return size; }, [] { return H; },
                                  [this] { return offset; }, [this](double t) { snapped.push_back(t); },
                                  [this](double t) { animated.push_back(t); }}};
  void SetUp() override { snap.setStops({kMin, kMid, kMax}); }
  // A gesture from `from` released at `to` (points above the collapsed bottom).
  void gesture(double from, double to) {
    size = from / H;
    snap.pointerDown(1);
    size = to / H;
    snap.pointerUp(1);
    sched.runPosted();
  }
};

TEST_F(Snap, ReleasesSettleAsTheFingerLeft) {
  struct Case {
    const char* what;
    double from, to;
    std::optional<double> offset;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"20 above the middle after a 50-point drag", 210, 260, 0.0, kMid},
      {"within 24 of the middle, moved 3 or less", 242, 240, 0.0, std::nullopt},
      {"far from the middle, 10 down", 500, 490, 0.0, std::nullopt},
      {"far from the middle, 40 down with the list at its top", 500, 460, 0.0, kMid},
      {"40 down with the list scrolled", 500, 460, 30.0, std::nullopt},
      {"40 down without a scroll position", 500, 460, std::nullopt, std::nullopt},
      {"40 down from the top", 701, 661, 0.0, kMid},
      {"down to below the middle", 300, 180, 0.0, kMin},
      {"up far from the middle", 300, 500, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    snapped.clear();
    animated.clear();
    offset = c.offset;
    gesture(c.from, c.to);
    const std::vector<double> want = c.want ? std::vector<double>{*c.want} : std::vector<double>{};
    EXPECT_EQ(snapped, want) << c.what;
    EXPECT_EQ(animated, want) << c.what;
  }
}

TEST_F(Snap, TwoStopsHaveNoMiddleAndANewTouchCancelsTheSnap) {
  snap.setStops({kMin, kMax});
  gesture(210, 260);
  EXPECT_TRUE(snapped.empty()) << "no middle stop in layout A";
  // The snap waits for the current work; a new pointer down in between keeps the sheet.
  size = 500 / H;
  snap.pointerDown(1);
  size = 460 / H;
  snap.pointerUp(1);
  snap.pointerDown(2);
  sched.runPosted();
  EXPECT_TRUE(snapped.empty());
  snap.pointerCancel(2);
  // A detached sheet is not snapped; a cancelled pointer leaves nothing to release.
  attached = false;
  gesture(500, 460);
  EXPECT_TRUE(snapped.empty());
  attached = true;
  size = 500 / H;
  snap.pointerDown(1);
  snap.pointerCancel(1);
  size = 460 / H;
  snap.pointerUp(1);
  sched.runPosted();
  EXPECT_TRUE(snapped.empty());
}

}  // namespace
}  // namespace tavo::ui::home
