// The home sheet on virtual time: its stops, progress values, releases, the handle's tap, the
// reports to the home UI state and the remembered collapsed flag.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ui/home/page/home_sheet.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home {
namespace {

using L = HomeSheetLayout;

// A fake port that records the sheet's calls and plays nothing back by itself. `animate` keeps the
// `done` callback and returns, so a test decides when a move ends, or ends a replaced one late.
// The three report methods share one list of strings, which lets a test check their order as well
// as their values.
struct Port : HomeSheetPort {
  bool fg = true;
  int unfocused = 0, toggles = 0, stops = 0, changes = 0;
  std::vector<std::string> reports;
  bool stored = false;
  bool saveOk = true;
  bool saveThrows = false;
  std::vector<bool> saves;
  struct Anim {
    double from, to;
    int ms;
    std::function<void()> done;
  };
  std::vector<Anim> anims;
  bool foreground() override { return fg; }
  void unfocus() override { ++unfocused; }
  void reportAboveThreshold(bool v) override { reports.push_back(std::string("above=") + (v ? "1" : "0")); }
  void reportAtTop(bool v) override { reports.push_back(std::string("top=") + (v ? "1" : "0")); }
  void reportInteracting(bool v) override { reports.push_back(std::string("interacting=") + (v ? "1" : "0")); }
  void toggleHeaderFlag() override { ++toggles; }
  bool storedCollapsed() override { return stored; }
  // The throw comes before the push, so a throwing save leaves no entry in `saves`, while a
  // refused one (`saveOk` false) is recorded but leaves `stored` as it was.
  bool saveCollapsed(bool c) override {
    if (saveThrows) throw std::runtime_error("disk full");
    saves.push_back(c);
    if (saveOk) stored = c;
    return saveOk;
  }
  void animate(double from, double to, int ms, Cubic, std::function<void()> done) override {
    anims.push_back({from, to, ms, std::move(done)});
  }
  void stopAnimation() override { ++stops; }
  void changed() override { ++changes; }
};

// A sheet with its clock and port, laid out and past its first frame before the test body starts.
// `sheet` is built from `sched` and `port`, so both must stay declared above it: members are
// initialised in declaration order. `collapsed` picks the starting stop but does not set
// `port.stored`, which starts false.
struct Rig {
  VirtualScheduler sched;
  Port port;
  HomeSheet sheet;
  explicit Rig(bool collapsed = false, L layout = L::b) : sheet(sched, port, collapsed) {
    sheet.layout(layout, 800, 47, 34);
    sched.frame();
  }
  // Runs the last animation to its end.
  void finish() {
    // An empty list has to stop here, since `back()` on an empty vector is undefined. The ASSERT
    // returns from this helper, not from the calling test.
    ASSERT_FALSE(port.anims.empty());
    // A copy, because the calls below may lead to another `animate`, and a push to `anims` can
    // move its elements.
    auto a = port.anims.back();
    // One step halfway, then the end: from 0.3 to 0.87625 the sheet passes 0.588125. The last two
    // calls let out posted work and the reports that wait for a frame.
    sheet.animationStep((a.from + a.to) / 2);
    a.done();
    sched.runPosted();
    sched.frame();
  }
  // Down is positive, so a negative `dy` raises the sheet. `finish` relies on the release starting
  // an animation, even when the sheet already lies on its target.
  void drag(double dy, double velocityDown) {
    sheet.dragStart();
    sheet.dragUpdate(dy);
    sheet.dragEnd(velocityDown);
    finish();
  }
};

// On 800 points the stops are 0.165, 0.3 and 0.87625. The top one equals the height less the third
// argument and 52: 800 - 47 - 52 = 701. ResizeWhileOpenStaysOpen follows the same sum with 400 -
// 20 - 52 = 328.
TEST(HomeSheet, StopsOfTheSampleScreen) {
  const auto b = homeSheetStops(L::b, 800, 47, 34);
  EXPECT_DOUBLE_EQ(b.min, 132.0 / 800);
  EXPECT_DOUBLE_EQ(b.mid, 240.0 / 800);
  EXPECT_DOUBLE_EQ(b.max, 701.0 / 800);
  EXPECT_TRUE(b.midSeparate());
  const auto a = homeSheetStops(L::a, 800, 47, 34);
  EXPECT_DOUBLE_EQ(a.min, 195.0 / 800);
  // Layout a has no middle of its own: `mid` holds the same value as `max`, so the resting stops
  // are two, not three.
  EXPECT_DOUBLE_EQ(a.mid, a.max);
  EXPECT_FALSE(a.midSeparate());
  EXPECT_EQ(a.restingStops().size(), 2u);
  // A screen too short for the stops keeps them ordered and within 0..1.
  for (double h : {0.0, 1.0, 100.0, 200.0}) {
    const auto s = homeSheetStops(L::b, h, 47, 34);
    EXPECT_LE(s.min, s.mid) << h;
    EXPECT_LE(s.mid, s.max) << h;
    EXPECT_LE(s.max, 1.0) << h;
  }
}

// The last row is 0.15 of the way from the middle to the top, size 0.3864375: `aboveMid` is 0.15,
// `midness` is the remaining 0.85, and `reveal` is already at one half. `open` measures from the
// collapsed stop instead: 0.2214375 / 0.71125, about 0.311.
TEST(HomeSheet, ProgressValues) {
  const auto s = homeSheetStops(L::b, 800, 47, 34);
  struct Case {
    double size;
    double open, aboveMid, midness, reveal;
  } cases[] = {
      {s.min, 0, 0, 0, 0},
      {s.mid, (s.mid - s.min) / (s.max - s.min), 0, 1, 0},
      {s.max, 1, 1, 0, 1},
      {s.mid + 0.15 * (s.max - s.mid), (s.mid + 0.15 * (s.max - s.mid) - s.min) / (s.max - s.min), 0.15, 0.85, 0.5},
  };
  for (const auto& c : cases) {
    const auto p = homeSheetProgress(s, L::b, c.size);
    EXPECT_NEAR(p.open, c.open, 1e-9) << c.size;
    EXPECT_NEAR(p.aboveMid, c.aboveMid, 1e-9) << c.size;
    EXPECT_NEAR(p.midness, c.midness, 1e-9) << c.size;
    // In layout b `shown` follows `aboveMid`, so it is 0 at the collapsed stop and still 0 at the
    // middle.
    EXPECT_NEAR(p.shown, c.aboveMid, 1e-9) << c.size;
    EXPECT_NEAR(p.reveal, c.reveal, 1e-9) << c.size;
  }
  // Layout A shows by the open progress.
  const auto a = homeSheetStops(L::a, 800, 47, 34);
  EXPECT_NEAR(homeSheetProgress(a, L::a, (a.min + a.max) / 2).shown, 0.5, 1e-9);
}

// In points the stops are 132, 240 and 701. A slow release goes to the nearest one: 440 is 200
// from the middle and 261 from the top, while 540 is 300 and 161 away. A fast one goes to the next
// stop in its direction, negative being up, so 340 at -500 reaches the top. Close to the middle
// that rule gives way: 260 at -1000 still settles at 240.
TEST(HomeSheet, ReleaseTargets) {
  const auto s = homeSheetStops(L::b, 800, 47, 34);
  const double pt = 1.0 / 800;
  struct Case {
    const char* what;
    double size, velocityDown, target;
  } cases[] = {
      {"slow 20 above the middle", s.mid + 20 * pt, 0, s.mid},
      {"fast 20 above the middle", s.mid + 20 * pt, -1000, s.mid},
      {"slow 200 above the middle: the middle is nearer", s.mid + 200 * pt, 0, s.mid},
      {"slow 300 above the middle: the top is nearer", s.mid + 300 * pt, 0, s.max},
      {"fast up from collapsed", s.min, -500, s.mid},
      {"fast up between middle and top", s.mid + 100 * pt, -500, s.max},
      {"fast down between middle and top", s.mid + 300 * pt, 500, s.mid},
      {"fast down below the middle", s.mid - 60 * pt, 500, s.min},
      {"120 per second is slow", s.mid + 300 * pt, 120, s.max},
      {"slow just above collapsed", s.min + 10 * pt, 0, s.min},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(homeSheetReleaseTarget(s, c.size, 800, c.velocityDown), c.target) << c.what;
  // A tie goes to the lower stop.
  HomeSheetStops even{0.2, 0.4, 0.8};
  EXPECT_DOUBLE_EQ(homeSheetReleaseTarget(even, 0.6, 10, 0), 0.4);
}

// A tap climbs one stop and turns back from the top to the middle, so in these cases it does not
// collapse the sheet. Tests that need it collapsed drag it down or start it there.
TEST(HomeSheet, HandleTapMovesToTheNextStop) {
  const auto s = homeSheetStops(L::b, 800, 47, 34);
  EXPECT_DOUBLE_EQ(homeSheetHandleTarget(s, s.min), s.mid);
  EXPECT_DOUBLE_EQ(homeSheetHandleTarget(s, s.mid), s.max);
  EXPECT_DOUBLE_EQ(homeSheetHandleTarget(s, (s.mid + s.max) / 2), s.max);
  EXPECT_DOUBLE_EQ(homeSheetHandleTarget(s, s.max), s.mid);
}

TEST(HomeSheet, StartsAtTheStoredStop) {
  Rig open(false), collapsed(true);
  EXPECT_DOUBLE_EQ(open.sheet.size(), open.sheet.stops().mid);
  EXPECT_DOUBLE_EQ(collapsed.sheet.size(), collapsed.sheet.stops().min);
  // Nothing to report at the start: the home UI state already holds false.
  EXPECT_TRUE(open.port.reports.empty());
}

// Raised: above the rest stop that applies (the collapsed stop while the collapsed flag is
// stored, the middle one otherwise).
TEST(HomeSheet, RaisedIsAboveTheRestStopThatApplies) {
  Rig open(false), collapsed(true);
  // The constructor's flag has only placed the sheet. Without this line the port would answer "not
  // collapsed" for a sheet that sits at the collapsed stop.
  collapsed.port.stored = true;
  EXPECT_FALSE(open.sheet.raised());
  EXPECT_FALSE(collapsed.sheet.raised());
  open.sheet.expand();
  open.finish();
  EXPECT_DOUBLE_EQ(open.sheet.size(), open.sheet.stops().max);
  EXPECT_TRUE(open.sheet.raised());
  // Held by a drag just above the middle: still raised.
  const auto st = open.sheet.stops();
  open.sheet.dragStart();
  // Down from the top by (0.87625 - 0.3 - 0.05) * 800 = 421 points, which leaves a size of 0.35.
  open.sheet.dragUpdate((st.max - st.mid - 0.05) * 800);
  EXPECT_NEAR(open.sheet.size(), st.mid + 0.05, 1e-9);
  EXPECT_TRUE(open.sheet.raised());
  // A collapsed sheet dragged up to the middle is raised until it is released there: the
  // middle is then the rest stop.
  collapsed.sheet.dragStart();
  // The way from 132 to 240 is 108 points, taken in two halves: 186, then 240. At 240 the flag is
  // still stored as collapsed, so the sheet is compared with 132 and counts as raised.
  collapsed.sheet.dragUpdate(-(st.mid - st.min) * 800 / 2);
  EXPECT_TRUE(collapsed.sheet.raised());
  collapsed.sheet.dragUpdate(-(st.mid - st.min) * 800 / 2);
  EXPECT_NEAR(collapsed.sheet.size(), st.mid, 1e-9);
  EXPECT_TRUE(collapsed.sheet.raised());
  collapsed.sheet.dragEnd(0);
  collapsed.finish();
  EXPECT_DOUBLE_EQ(collapsed.sheet.size(), st.mid);
  EXPECT_FALSE(collapsed.sheet.raised());
}

TEST(HomeSheet, DragReportsEachChangeOnce) {
  Rig r;
  r.sheet.dragStart();
  EXPECT_EQ(r.port.reports, std::vector<std::string>{"interacting=1"});  // at once
  r.sheet.dragUpdate(-50);
  r.sheet.dragUpdate(-50);
  EXPECT_EQ(r.port.reports.size(), 1u);  // the size reports wait for the frame
  // Both updates fall into one frame, so crossing the middle gives a single report. Together they
  // are 100 points, or 0.125, which takes the size from 0.3 to 0.425.
  r.sched.frame();
  EXPECT_EQ(r.port.reports, (std::vector<std::string>{"interacting=1", "above=1"}));
  EXPECT_NEAR(r.sheet.size(), r.sheet.stops().mid + 100.0 / 800, 1e-9);
  r.sheet.dragEnd(-500);
  ASSERT_EQ(r.port.anims.size(), 1u);
  // At 340 points the middle is nearer, but the upward speed of 500 sends the sheet on to the top.
  EXPECT_DOUBLE_EQ(r.port.anims[0].to, r.sheet.stops().max);
  EXPECT_EQ(r.port.anims[0].ms, 300);
  r.finish();
  EXPECT_DOUBLE_EQ(r.sheet.size(), r.sheet.stops().max);
  EXPECT_EQ(r.port.reports, (std::vector<std::string>{"interacting=1", "above=1", "interacting=0", "top=1"}));
  EXPECT_GE(r.port.unfocused, 3);  // on interacting, and after the animation
  // Back to the middle: both reports fall once.
  r.sheet.tapHandle();
  r.finish();
  EXPECT_EQ(r.port.reports, (std::vector<std::string>{"interacting=1", "above=1", "interacting=0", "top=1", "above=0", "top=0"}));
}

TEST(HomeSheet, DragIsClampedAndIgnoredInTheBackground) {
  Rig r;
  r.sheet.dragStart();
  r.sheet.dragUpdate(-5000);
  // A drag far past an end is held at the outer stop, not at 0 or 1.
  EXPECT_DOUBLE_EQ(r.sheet.size(), r.sheet.stops().max);
  r.sheet.dragUpdate(9000);
  EXPECT_DOUBLE_EQ(r.sheet.size(), r.sheet.stops().min);
  r.sheet.dragEnd(0);
  r.finish();
  Rig bg;
  // In the background the whole drag is ignored. Even the `interacting` report, which a drag start
  // otherwise sends at once, stays away.
  bg.port.fg = false;
  bg.sheet.dragStart();
  bg.sheet.dragUpdate(-100);
  bg.sheet.dragEnd(0);
  EXPECT_DOUBLE_EQ(bg.sheet.size(), bg.sheet.stops().mid);
  EXPECT_TRUE(bg.port.anims.empty());
  EXPECT_TRUE(bg.port.reports.empty());
}

TEST(HomeSheet, DragHookRunsOnEveryUpdate) {
  Rig r;
  int hooks = 0;
  r.sheet.setDragHook([&] { ++hooks; });
  r.sheet.dragStart();
  // No frame runs in this test, so the hook is called from within `dragUpdate` itself. The drag
  // start does not count.
  r.sheet.dragUpdate(-1);
  r.sheet.dragUpdate(-1);
  EXPECT_EQ(hooks, 2);
}

TEST(HomeSheet, CollapsedFlagIsRememberedOnlyWhenItChanges) {
  Rig r;
  // The collapsed stop is 108 points below the middle, so a drag of 200 runs into the clamp and
  // the release starts from the stop itself.
  r.drag(200, 500);  // down from the middle: collapsed
  EXPECT_DOUBLE_EQ(r.sheet.size(), r.sheet.stops().min);
  EXPECT_EQ(r.port.saves, std::vector<bool>{true});
  r.sheet.tapHandle();  // to the middle
  r.finish();
  EXPECT_EQ(r.port.saves, (std::vector<bool>{true, false}));
  r.sheet.tapHandle();  // to the top: still not collapsed, nothing written
  r.finish();
  EXPECT_EQ(r.port.saves, (std::vector<bool>{true, false}));
  // A restart reads the stored flag.
  Rig again(r.port.stored);
  EXPECT_DOUBLE_EQ(again.sheet.size(), again.sheet.stops().mid);
}

TEST(HomeSheet, SyncExtentReturnsToTheStoredStopWithoutWritingIt) {
  struct Case {
    bool storedCollapsed;
    bool viaHandle;  // raised by the handle (which remembers) or by the strip's expand (which does not)
    const char* want;
  };
  // The way up depends on the start: one handle tap reaches the top from the middle, but from
  // collapsed it would end at the middle, so the collapsed case has to use `expand`.
  for (const Case& c : {Case{false, true, "mid"}, Case{true, false, "min"}, Case{false, false, "mid"}}) {
    SCOPED_TRACE(c.want);
    Rig r(c.storedCollapsed);
    r.port.stored = c.storedCollapsed;
    if (c.viaHandle) {
      r.sheet.tapHandle();
    } else {
      r.sheet.expand();
    }
    r.finish();
    ASSERT_DOUBLE_EQ(r.sheet.size(), r.sheet.stops().max);
    // Both values are taken just before `syncExtent`, so the checks below measure that call and
    // not the way up.
    const auto saves = r.port.saves;
    const int unfocused = r.port.unfocused;
    r.sheet.syncExtent();
    ASSERT_FALSE(r.port.anims.empty());
    EXPECT_EQ(r.port.anims.back().ms, 300);
    r.finish();
    const double want = std::string(c.want) == "min" ? r.sheet.stops().min : r.sheet.stops().mid;
    EXPECT_DOUBLE_EQ(r.sheet.size(), want);
    EXPECT_EQ(r.port.saves, saves);
    EXPECT_GT(r.port.unfocused, unfocused);
    EXPECT_EQ(r.port.reports.back(), "top=0");
  }
  // Not laid out yet: nothing moves.
  VirtualScheduler sched;
  Port port;
  HomeSheet bare(sched, port, false);
  bare.syncExtent();
  EXPECT_TRUE(port.anims.empty());
}

TEST(HomeSheet, FailedSaveIsLoggedAndIgnored) {
  appLogger().resetForTests();
  std::vector<std::string> lines;
  // The logger is shared, and this listener holds a reference to the local `lines`. The test
  // therefore resets the logger again before `lines` goes out of scope.
  appLogger().addListener([&](const AppLogRecord& r) { lines.push_back(std::string(r.level.name) + " " + r.message + " " + r.error); });
  Rig r;
  r.port.saveOk = false;
  r.drag(200, 500);
  Rig t;
  // A refusal and an exception are separate failure paths, and each leads to one log line, hence
  // the count of 2. The exception's text must reach the log, and the sheet must still arrive at
  // its stop.
  t.port.saveThrows = true;
  t.drag(200, 500);
  EXPECT_DOUBLE_EQ(t.sheet.size(), t.sheet.stops().min);
  int n = 0;
  for (const auto& l : lines)
    if (l.find("[Home] Unable to save shortcut presentation") != std::string::npos) ++n;
  EXPECT_EQ(n, 2);
  bool withError = false;
  for (const auto& l : lines) withError = withError || l.find("disk full") != std::string::npos;
  EXPECT_TRUE(withError);
  appLogger().resetForTests();
}

TEST(HomeSheet, ResizeWhileOpenStaysOpen) {
  Rig r;
  r.sheet.tapHandle();
  r.finish();
  ASSERT_DOUBLE_EQ(r.sheet.size(), r.sheet.stops().max);
  // The top stop drops from 0.87625 to 0.82 here, so staying open means moving to the new stop,
  // not keeping the old fraction.
  r.sheet.layout(L::b, 400, 20, 10);  // rotated
  r.sched.frame();
  EXPECT_DOUBLE_EQ(r.sheet.size(), r.sheet.stops().max);
  EXPECT_DOUBLE_EQ(r.sheet.stops().max, (400.0 - 72) / 400);
}

TEST(HomeSheet, LayoutChangeAtTheBottomStaysAtTheBottom) {
  Rig r(true);
  // The collapsed stop lies higher in layout a, 195 points against 132. The sheet follows it
  // within a frame, without `finish`.
  r.sheet.layout(L::a, 800, 47, 34);
  r.sched.frame();
  EXPECT_DOUBLE_EQ(r.sheet.size(), 195.0 / 800);
}

TEST(HomeSheet, NewDragStopsTheAnimation) {
  Rig r;
  r.sheet.tapHandle();
  ASSERT_EQ(r.port.anims.size(), 1u);
  r.sheet.dragStart();
  EXPECT_EQ(r.port.stops, 1);
  const double before = r.sheet.size();
  // For a move still in force, `done` alone puts the sheet on its target, as the next test shows.
  // Here the drag has taken over, so the same call must not pull the sheet to the top.
  r.port.anims[0].done();  // a late end of the replaced animation
  EXPECT_DOUBLE_EQ(r.sheet.size(), before);
}

TEST(HomeSheet, AMoveReportsItsEndOnlyWhenItEnds) {
  // The first-launch raise waits for this: the end of the move, not its start; a move that
  // another one replaced never reports.
  Rig r;
  int ended = 0;
  r.sheet.animateTo(0.6, 300, [&] { ++ended; });
  ASSERT_EQ(r.port.anims.size(), 1u);
  EXPECT_EQ(r.port.anims[0].ms, 300);
  EXPECT_EQ(ended, 0);
  r.port.anims[0].done();
  EXPECT_EQ(ended, 1);
  EXPECT_DOUBLE_EQ(r.sheet.size(), 0.6);
  r.sheet.animateTo(0.8, 300, [&] { ++ended; });
  // Replaces the move to 0.8 and brings no callback. The earlier callback must not pass to it, so
  // `ended` stays at 1 when this move really ends.
  r.sheet.animateTo(0.4, 300);
  r.port.anims[1].done();  // the late end of the replaced move
  EXPECT_EQ(ended, 1);
  r.port.anims[2].done();
  EXPECT_EQ(ended, 1);
}

TEST(HomeSheet, ScrollReportsAfterTheFrameAndSettles) {
  Rig r(true);
  // Unlike `dragStart`, a scroll start holds its report back until the frame.
  r.sheet.scrollStart();
  EXPECT_TRUE(r.port.reports.empty());
  r.sched.frame();
  EXPECT_EQ(r.port.reports, std::vector<std::string>{"interacting=1"});
  r.sheet.scrollEnd(true);
  r.sched.runPosted();
  r.sched.frame();
  EXPECT_EQ(r.port.reports, (std::vector<std::string>{"interacting=1", "interacting=0"}));
  // The sheet starts collapsed while the fake's `stored` is false, so either no write or a single
  // write of true is accepted.
  EXPECT_TRUE(r.port.saves.empty() || r.port.saves == std::vector<bool>{true});
}

TEST(HomeSheet, ResetClearsTheReports) {
  Rig r;
  r.sheet.tapHandle();
  r.finish();
  r.port.reports.clear();
  r.sheet.resetReports();
  EXPECT_EQ(r.port.reports, (std::vector<std::string>{"above=0", "top=0"}));
  // The first reset has already brought both values to false, so a second one has no change to
  // report.
  r.sheet.resetReports();
  EXPECT_EQ(r.port.reports.size(), 2u);
}

TEST(HomeSheet, HeaderStripTogglesOnlyInLayoutA) {
  Rig b;
  b.sheet.tapHeaderStrip();
  EXPECT_EQ(b.port.toggles, 0);
  Rig a(false, L::a);
  a.sheet.tapHeaderStrip();
  EXPECT_EQ(a.port.toggles, 1);
}

TEST(HomeSheet, HeaderFractionAndLift) {
  Rig r(true);
  EXPECT_DOUBLE_EQ(r.sheet.backgroundLift(), 0);
  EXPECT_DOUBLE_EQ(r.sheet.headerFraction(), 0);  // 132 points high, but at the end
  r.sheet.tapHandle();
  r.finish();
  // The lift is the height gained over the collapsed stop, in points: 240 - 132 = 108.
  EXPECT_DOUBLE_EQ(r.sheet.backgroundLift(), 108);
  EXPECT_DOUBLE_EQ(r.sheet.headerFraction(), 1);  // at the middle: 240 points
  EXPECT_FALSE(r.sheet.bodyInteractive());
}

}  // namespace
}  // namespace tavo::ui::home
