/*
 * Checks the UI kit's layout rules and small state machines without drawing anything. Time is
 * either a millisecond argument or a clock the test advances by hand, so each test decides when a
 * moment is reached. Work put off to the next frame waits in a VirtualScheduler until frame()
 * runs, which lets a test change or destroy the owner in between and see what the pending work
 * then does. Schedulers and fake positions are declared before the objects that use them, so they
 * outlive them. Many tests are tables whose rows sit on both sides of a limit.
 */
#include "ui/kit/ui_kit.hpp"

#include <cmath>
#include <gtest/gtest.h>

#include <map>

#include "ui/kit/tests/kit_test_support.hpp"

namespace tavo::ui::kit {
namespace {

using testing::RecordingScheduler;

TEST(KitEasing, CurvesHitEndsAndKnownPoints) {
  EXPECT_DOUBLE_EQ(kEaseInOut.transform(0), 0);
  EXPECT_DOUBLE_EQ(kEaseInOut.transform(1), 1);
  EXPECT_NEAR(kEaseInOut.transform(0.5), 0.5, 1e-6);  // symmetric curve
  EXPECT_NEAR(kLinear.transform(0.3), 0.3, 1e-6);
  // The slowing curve of the star field overshoots above 1 before settling.
  double peak = 0;
  // Samples the curve at 101 points, 0.01 apart, and keeps the largest value. Dividing by 100.0
  // matters: an integer division would give 0 for every step but the last.
  for (int i = 0; i <= 100; ++i) peak = std::max(peak, kEaseOutBack.transform(i / 100.0));
  EXPECT_GT(peak, 1.0);
  EXPECT_LT(kEaseIn.transform(0.2), 0.2);  // starts slowly
}

// The card stays put up to progress 0.4 and spends the remaining 0.6 leaving. At 0.7 it is
// half-way, so opacity is 0.5 and the shift is half of -60. Progress outside 0 to 1 gives the same
// result as the nearer end. Reduced motion keeps the fade but drops the shift.
TEST(KitEasing, CardHideEffect) {
  struct Case {
    double progress;
    bool reduceMotion;
    double opacity, shiftY;
  };
  for (const Case& k : {Case{0, false, 1, 0}, Case{0.4, false, 1, 0}, Case{0.7, false, 0.5, -30},
                        Case{1, false, 0, -60}, Case{1.3, false, 0, -60}, Case{0.7, true, 0.5, 0},
                        Case{1, true, 0, 0}, Case{-0.2, false, 1, 0}}) {
    SCOPED_TRACE(k.progress);
    const CardHide h = cardHideEffect(k.progress, k.reduceMotion);
    EXPECT_NEAR(h.opacity, k.opacity, 1e-6);
    EXPECT_NEAR(h.shiftY, k.shiftY, 1e-9);
  }
  // Eased, not linear: a quarter of the way it has faded less than a quarter.
  EXPECT_GT(cardHideEffect(0.55, false).opacity, 0.75);
}

// tick() takes a point in time on the same scale as the start given to forward() or repeat(), not
// the time since the last tick. With 500 ms each way, one repeated cycle lasts 1000 ms.
TEST(KitAnimation, ForwardReverseAndRepeat) {
  KitAnimation a(500, 500);
  a.forward(0);
  EXPECT_NEAR(a.tick(250), 0.5, 1e-9);
  EXPECT_NEAR(a.tick(500), 1.0, 1e-9);
  EXPECT_EQ(a.status(), AnimStatus::completed);
  EXPECT_FALSE(a.isAnimating());

  KitAnimation r(500, 500);
  r.repeat(0, true);
  EXPECT_NEAR(r.tick(750), 0.5, 1e-9);  // up in 500, half-way back after 250 more
  EXPECT_EQ(r.status(), AnimStatus::reverse);
  EXPECT_NEAR(r.tick(2000), 0.0, 1e-9);  // two full cycles
  EXPECT_TRUE(r.isAnimating());
}

// The limits belong to the larger class: 720 is already standard and 1040 already wide. A hidden
// sidebar makes 900 wide, where the same width with the sidebar shown is standard, but it doesn't
// lift 719 out of narrow.
TEST(SizeClass, WidthsAndSidebar) {
  struct Case { double w; bool hidden; DesktopLayout want; };
  const Case cases[] = {
      {719, false, DesktopLayout::narrow}, {719, true, DesktopLayout::narrow},
      {720, false, DesktopLayout::standard}, {900, false, DesktopLayout::standard},
      {900, true, DesktopLayout::wide},     {1039, false, DesktopLayout::standard},
      {1040, false, DesktopLayout::wide},   {1040, true, DesktopLayout::wide},
  };
  for (const auto& c : cases) EXPECT_EQ(sizeClassFor(c.w, c.hidden), c.want) << c.w << " " << c.hidden;
}

// Width decides the form for the desktop variant, which takes the dialog from 720 up. TV and
// mobile keep the bottom sheet even at widths of 1920 and 1000, so the variant has to be looked at
// as well as the size class.
TEST(AdaptiveSheet, FormByVariantAndWidth) {
  struct Case { UiVariant v; double w; AdaptiveSheetForm want; };
  const Case cases[] = {
      {UiVariant::desktop, 719, AdaptiveSheetForm::bottomSheet},
      {UiVariant::desktop, 720, AdaptiveSheetForm::dialog},
      {UiVariant::desktop, 1400, AdaptiveSheetForm::dialog},
      {UiVariant::tv, 1920, AdaptiveSheetForm::bottomSheet},
      {UiVariant::mobile, 1000, AdaptiveSheetForm::bottomSheet},
  };
  for (const auto& c : cases)
    EXPECT_EQ(adaptiveSheetFormFor(c.v, sizeClassFor(c.w, false)), c.want) << c.w;
}

TEST(AdaptiveSheet, DialogHeightAndScopeEquality) {
  EXPECT_DOUBLE_EQ(dialogFormLayout(1000).scope.maxContentHeight, 920);
  // The content gets the window height less 80, as 1000 gives 920. A window of 60 would come out
  // at -20, and the result is held at 0 so that no negative height reaches the layout.
  EXPECT_DOUBLE_EQ(dialogFormLayout(60).scope.maxContentHeight, 0);
  const auto d = dialogFormLayout(800);
  EXPECT_EQ(d.barrier, 0x99000000u);
  EXPECT_EQ(d.contentWidth, 440);
  EXPECT_EQ(d.radius, 20);
  AdaptiveDialogScope a{true, 100}, b{true, 100}, c{true, 101};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
}

TEST(AdaptiveSheet, BottomSheetBodyLayout) {
  const WindowGeometry none;
  // One unit below the limit of 600 the sheet is joined to the window's edge: only the top corners
  // are rounded and only the top margin is kept. From 600 on it floats, with the bottom corners
  // rounded as well and a margin of 12 on all four sides.
  const auto edge = bottomSheetLayout(599, 800, none);
  EXPECT_FALSE(edge.floating);
  EXPECT_EQ(edge.radiusBottom, 0);
  EXPECT_EQ(edge.radiusTop, 36);
  EXPECT_EQ(edge.marginLeft, 0);
  EXPECT_EQ(edge.marginRight, 0);
  EXPECT_EQ(edge.marginTop, 12);
  EXPECT_EQ(edge.marginBottom, 0);
  EXPECT_FALSE(edge.anchor);

  const auto floating = bottomSheetLayout(600, 800, none);
  EXPECT_TRUE(floating.floating);
  EXPECT_EQ(floating.radiusBottom, 36);
  for (double m : {floating.marginLeft, floating.marginTop, floating.marginRight, floating.marginBottom})
    EXPECT_EQ(m, 12);
}

TEST(AdaptiveSheet, AnchorFollowsActiveVerticalDivision) {
  struct Case { double w, h; bool active; bool anchored; };
  const Case cases[] = {
      {300, 800, true, true},
      {300, 800, false, false},
      {800, 300, true, false},
      {300, 300, true, false},  // not taller than wide
  };
  for (const auto& c : cases) {
    WindowGeometry g;
    // The division starts at x = 100, yet the expected anchor is the window's own width and
    // height, so a mix-up of the two would show. A square division counts as not vertical, because
    // the height must exceed the width.
    g.divisions.push_back({UiRect{100, 0, c.w, c.h}, c.active});
    const auto l = bottomSheetLayout(1200, 900, g);
    // An assertion that ends the test here, since the next check reads the anchor and an empty
    // optional must not be dereferenced.
    ASSERT_EQ(l.anchor.has_value(), c.anchored) << c.w << "x" << c.h << " " << c.active;
    if (c.anchored) EXPECT_EQ(*l.anchor, (KitPoint{1200, 900}));
  }
  WindowGeometry two;
  // Active but wider than tall, so the search has to pass over it. The next two both qualify, and
  // their widths of 10 and 20 tell which one was chosen.
  two.divisions.push_back({UiRect{0, 0, 800, 300}, true});
  two.divisions.push_back({UiRect{0, 0, 10, 500}, true});
  two.divisions.push_back({UiRect{0, 0, 20, 500}, true});
  ASSERT_TRUE(activeVerticalDivision(two));
  EXPECT_EQ(activeVerticalDivision(two)->rect.width, 10);  // first in list order
}

// ---- tab scroll controllers ----

struct FakePosition : KitScrollPosition {
  bool scrolling = false;
  // Optionals, so that a test can reset one to play a list whose extents aren't known yet. The
  // default offset of 0 lies inside the range 0 to 500, so nothing springs back until a test moves
  // it.
  std::optional<double> mn = 0.0, mx = 500.0, off = 0.0;
  int ballistic = 0;
  std::map<int, std::function<void()>> listeners;
  int nextId = 1;
  bool isScrolling() const override { return scrolling; }
  std::optional<double> minExtent() const override { return mn; }
  std::optional<double> maxExtent() const override { return mx; }
  std::optional<double> offset() const override { return off; }
  double tolerance() const override { return 0.001; }
  // Counts the spring-backs and also checks that each starts with no velocity, so any test using
  // this fake fails if a speed is passed in.
  void goBallistic(double v) override { EXPECT_EQ(v, 0.0); ++ballistic; }
  // The callback is stored under the current id before that id is returned and advanced, so the
  // caller holds the key that removeListener() erases. An empty map at the end therefore means
  // that each listener was removed.
  int addListener(std::function<void()> fn) override { listeners[nextId] = std::move(fn); return nextId++; }
  void removeListener(int id) override { listeners.erase(id); }
};

TEST(TabScrollController, ActivationAttachesToSharedControllerOnce) {
  SharedScrollController shared;
  home::VirtualScheduler frames;
  FakePosition p;  // outlives the controller, as a list's position does
  TabScrollController tab("Games", &shared, &frames);
  tab.attach(&p);
  EXPECT_FALSE(shared.isAttached(&p));  // created inactive
  setActiveTab(tab, true);
  // A repeated activation must not attach the position again, hence the size of 1 below.
  // Deactivation then takes it out of the shared controller only; the tab itself keeps it for the
  // next activation.
  setActiveTab(tab, true);
  EXPECT_EQ(shared.positions().size(), 1u);
  setActiveTab(tab, false);
  EXPECT_FALSE(shared.isAttached(&p));
  EXPECT_TRUE(tab.isAttached(&p));
  tab.dispose();
  EXPECT_TRUE(p.listeners.empty());
  EXPECT_TRUE(tab.disposed());
  // Once disposed, the tab ignores activation. Otherwise it would put its position back into a
  // shared controller that nothing would later remove it from.
  setActiveTab(tab, true);
  EXPECT_TRUE(shared.positions().empty());
}

TEST(TabScrollController, OverscrolledTabSpringsBackAfterNextFrame) {
  struct Case { const char* name; double offset; bool scrolling; bool detach; int want; };
  const Case cases[] = {
      {"above range", 520, false, false, 1},
      {"below range", -30, false, false, 1},
      {"in range", 200, false, false, 0},
      {"being scrolled", 520, true, false, 0},
      {"gone meanwhile", 520, false, true, 0},
  };
  for (const auto& c : cases) {
    SharedScrollController shared;
    home::VirtualScheduler frames;
    FakePosition p;
    TabScrollController tab("t", &shared, &frames);
    tab.attach(&p);
    setActiveTab(tab, true);
    // Activates and deactivates once while the offset is still in range, so that the overscroll
    // set next is met by a later activation. Both activations come before the single frame, and
    // still at most one spring-back is expected.
    setActiveTab(tab, false);
    p.off = c.offset;
    p.scrolling = c.scrolling;
    setActiveTab(tab, true);
    EXPECT_TRUE(shared.isAttached(&p) || c.detach) << c.name;  // attach is not delayed
    EXPECT_EQ(p.ballistic, 0) << c.name;
    // Detaches after the activation but before the frame, so the pending check has to find out
    // that the position is gone rather than use what it saw earlier.
    if (c.detach) tab.detach(&p);
    frames.frame();
    EXPECT_EQ(p.ballistic, c.want) << c.name;
  }
}

TEST(TabScrollController, CheckSkippedWhenExtentsUnknownOrTabInactive) {
  SharedScrollController shared;
  home::VirtualScheduler frames;
  FakePosition p;
  TabScrollController tab("t", &shared, &frames);
  tab.attach(&p);
  setActiveTab(tab, true);
  setActiveTab(tab, false);
  p.off = 900;
  // The offset of 900 is far out of range, but with no maximum there is nothing to compare it
  // with, so the check must leave the list alone.
  p.mx.reset();
  setActiveTab(tab, true);
  frames.frame();
  EXPECT_EQ(p.ballistic, 0);
  setActiveTab(tab, false);
  // The extent is known again and the offset is still 900, so only the tab's being inactive when
  // the frame runs can prevent the spring-back.
  p.mx = 500;
  setActiveTab(tab, true);
  setActiveTab(tab, false);  // inactive again before the frame
  frames.frame();
  EXPECT_EQ(p.ballistic, 0);
}

TEST(TabScrollController, DisposedBeforeFrameIsSafe) {
  SharedScrollController shared;
  home::VirtualScheduler frames;
  FakePosition p;
  {
    // The inner scope destroys the tab while its check may still wait in the scheduler. The
    // position lives on, so its counter can show that the frame did nothing on behalf of the tab.
    TabScrollController tab("t", &shared, &frames);
    tab.attach(&p);
    setActiveTab(tab, true);
    setActiveTab(tab, false);
    p.off = 900;
    setActiveTab(tab, true);
  }
  frames.frame();
  EXPECT_EQ(p.ballistic, 0);
}

// ---- small controls ----

TEST(TvAppTile, DotLitOnlyForAProxiedRouteWhileConnected) {
  // A code lights the dot after trimming and without regard to case, so " JP " counts like "jp".
  // No code, an empty one, "READY" and "direct" stay dark even while connected, and without a
  // connection "jp" stays dark too.
  struct Case {
    std::optional<std::string> code;
    bool connected, lit;
  } cases[] = {
      {std::string("jp"), true, true},      {std::string(" JP "), true, true},
      {std::string("jp"), false, false},    {std::nullopt, true, false},
      {std::string("READY"), true, false},  {std::string("direct"), true, false},
      {std::string(""), true, false},       {std::string("intelligent"), true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(tvAppTileDotLit(c.code, c.connected), c.lit) << c.code.value_or("<none>");
}

TEST(LatencyDots, LitDotsByResult) {
  using S = ProxyRegionSpeedStatus;
  // Below 250 all three dots light, from 250 to 400 two, above that one. A success without a
  // latency lights none, and neither does any other status, even one that carries a latency of 10.
  struct Case { std::optional<RegionSpeedResult> r; int lit; };
  const Case cases[] = {
      {RegionSpeedResult{S::success, 0}, 3},   {RegionSpeedResult{S::success, 249}, 3},
      {RegionSpeedResult{S::success, 250}, 2}, {RegionSpeedResult{S::success, 400}, 2},
      {RegionSpeedResult{S::success, 401}, 1}, {RegionSpeedResult{S::success, std::nullopt}, 0},
      {RegionSpeedResult{S::failed, 10}, 0},   {RegionSpeedResult{S::noPermission, 10}, 0},
      {RegionSpeedResult{S::loading, 10}, 0},  {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latencyDotsLit(c.r), c.lit);
    const auto colours = latencyDotColours(c.r, 0.0);
    // A loading result takes its colours from the wave, not from the lit count. At phase 0.0 the
    // first dot is fully lit, which would contradict the count of 0 in this row.
    if (c.r && c.r->status == S::loading) continue;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(colours[i], i < c.lit ? kAccentGreen : kMutedDot);
  }
}

TEST(LatencyDots, LoadingWaveRunsAcrossTheDots) {
  // Each dot is brightest at the start of its own third and fades evenly to 0 over that third. At
  // 0.9 the last dot is 0.9 - 2/3 past its peak, which is 0.7 of a third, so 0.3 is left.
  struct Case { double v; double m0, m1, m2; };
  const Case cases[] = {
      {0.0, 1.0, 0.0, 0.0},
      {1.0 / 6, 0.5, 0.0, 0.0},
      {1.0 / 3, 0.0, 1.0, 0.0},
      {0.5, 0.0, 0.5, 0.0},
      {2.0 / 3, 0.0, 0.0, 1.0},
      {0.9, 0.0, 0.0, 0.3},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(latencyWaveMix(c.v, 0), c.m0, 1e-9) << c.v;
    EXPECT_NEAR(latencyWaveMix(c.v, 1), c.m1, 1e-9) << c.v;
    EXPECT_NEAR(latencyWaveMix(c.v, 2), c.m2, 1e-9) << c.v;
  }
  const auto cs = latencyDotColours(RegionSpeedResult{ProxyRegionSpeedStatus::loading, {}}, 1.0 / 3);
  EXPECT_EQ(cs[1], kAccentGreen);
  EXPECT_EQ(cs[0], kMutedDot);
}

// The opacity falls from 1 to 0.25 in 500 ms and climbs back in the next 500. Half-way along a leg
// it is the mean of the two, 0.625, both on the way up at 750 and on the way down at 1250.
TEST(StatusPulseDot, PulsesWhileActiveAndRestsAtFullOpacity) {
  StatusPulseDot dot;
  EXPECT_EQ(dot.opacity(0), 1.0);
  dot.setActive(true, 0);
  EXPECT_NEAR(dot.opacity(500), 0.25, 1e-9);
  EXPECT_NEAR(dot.opacity(750), 0.625, 1e-9);
  EXPECT_NEAR(dot.opacity(1000), 1.0, 1e-9);
  EXPECT_NEAR(dot.opacity(1250), 0.625, 1e-9);
  // Switched off in the middle of a fade, the dot must not freeze at 0.625 but return to full
  // opacity.
  dot.setActive(false, 1250);
  EXPECT_FALSE(dot.animating());
  EXPECT_EQ(dot.opacity(5000), 1.0);
  EXPECT_EQ(StatusPulseDot::glowFor(kAccentGreen), 0xCC16BD8Cu);
  EXPECT_FALSE(StatusPulseDot::glowFor(0xFFFF0000));
}

TEST(SmallControls, BreathingScale) {
  EXPECT_DOUBLE_EQ(breathingScaleAt(0), 1.0);
  EXPECT_NEAR(breathingScaleAt(1000), 1.05, 1e-9);
  EXPECT_NEAR(breathingScaleAt(2000), 1.0, 1e-9);
  EXPECT_NEAR(breathingScaleAt(500), 1.025, 1e-6);
}

TEST(AttentionWobble, RunsOnRequestAndStopsForGoodOnInteraction) {
  AttentionWobble w;
  EXPECT_EQ(w.angle(0), 0.0);
  EXPECT_TRUE(w.request(0));
  EXPECT_FALSE(w.request(10));  // already wobbling: no second haptic pulse
  EXPECT_NEAR(w.angle(80), 0.006, 1e-9);       // mid → top in 80 ms: c(1) − 0.5
  EXPECT_NEAR(w.angle(240), -0.006, 1e-9);     // down to the bottom 160 ms later
  // Interaction differs from the blocks in the next test: the wobble is over, yet the later
  // request is still refused.
  w.interact(250);
  EXPECT_FALSE(w.wobbling());
  EXPECT_EQ(w.angle(300), 0.0);
  EXPECT_FALSE(w.request(400));
}

TEST(AttentionWobble, HeldStillByReduceMotionOrDisabled) {
  AttentionWobble w;
  w.setMotionAllowed(false, true, 0);
  EXPECT_FALSE(w.request(0));
  w.setMotionAllowed(true, true, 0);
  w.setEnabled(false, 0);
  EXPECT_FALSE(w.request(0));
  w.setEnabled(true, 0);
  // Lifting both blocks lets a request through again, so neither refusal above was remembered as
  // final.
  EXPECT_TRUE(w.request(0));
  w.setMotionAllowed(true, false, 50);  // covered page
  EXPECT_EQ(w.angle(100), 0.0);
}

TEST(AnimatedVector, HalfSpeedDurationAndPendingPlay) {
  struct Case { std::int64_t micros; std::int64_t ms; };
  // Files play at half speed, so the length doubles, but the microseconds are first cut to whole
  // milliseconds. 1'500 becomes 1 and then 2, not 3, and 999 becomes 0.
  const Case cases[] = {{1'200'000, 2400}, {1'200'999, 2400}, {999, 0}, {1'500, 2}};
  for (const auto& c : cases) EXPECT_EQ(AnimatedVectorState::playDurationMs(c.micros), c.ms);

  AnimatedVectorState v;
  // False means that nothing can start yet, not that the request is lost: playing() is already
  // true, and onLoaded() hands the request back for the caller to start.
  EXPECT_FALSE(v.requestPlay({false, true}));
  EXPECT_TRUE(v.playing());
  const auto pending = v.onLoaded(1'000'000);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->forward);
  EXPECT_EQ(v.durationMs(), 2000);
  EXPECT_TRUE(v.requestPlay({true, true}));
  EXPECT_TRUE(v.onRunEnded());
  EXPECT_FALSE(v.playing());

  AnimatedVectorState bad;
  bad.requestPlay({});
  // A failed load also drops the play that waited for it; otherwise playing() would stay true for
  // a file that never arrives.
  bad.onLoadFailed();
  EXPECT_TRUE(bad.failed());
  EXPECT_FALSE(bad.playing());
}

TEST(AnimatedVector, FrameOfAProgressStopAndReload) {
  // Frames of a file [ip, op): the first at the start, the last (op - 1) at the end of a run,
  // nonsense progress on the first frame, an empty range on its in-point.
  struct Case { double progress; int ip, op, frame; };
  // Since op is exclusive, progress 1 in [0, 144) gives 143. Progress beyond the end stays on the
  // last frame, so 7 in [10, 20) gives 19, while -0.5 and NaN fall back to the in-point.
  const Case cases[] = {{0, 0, 144, 0},   {1, 0, 144, 143},  {0.5, 0, 144, 72}, {0.999, 0, 36, 35},
                        {-0.5, 10, 20, 10}, {7, 10, 20, 19}, {std::nan(""), 0, 36, 0}, {0.5, 5, 5, 5}};
  for (const auto& c : cases) EXPECT_EQ(AnimatedVectorState::frameAt(c.progress, c.ip, c.op), c.frame) << c.progress;

  // At full speed a file plays at its own pace.
  AnimatedVectorState full;
  // The second argument asks for full speed, so 1'200'999 is cut to 1200 and not doubled.
  full.onLoaded(1'200'999, true);
  EXPECT_EQ(full.durationMs(), 1200);

  // A play asked for before a new file loads waits for it; stop forgets it.
  AnimatedVectorState v;
  v.requestPlay({true, true, true});
  v.reload();
  EXPECT_TRUE(v.playing());
  const auto pending = v.onLoaded(600'000);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->repeat);
  v.reload();
  v.requestPlay({});
  v.stop();
  EXPECT_FALSE(v.playing());
  EXPECT_FALSE(v.onLoaded(600'000));

  // A failed view takes no play.
  AnimatedVectorState bad;
  bad.onLoadFailed();
  // Before a load, a refused request still leaves playing() true because it waits. After a failure
  // there is nothing to wait for, so it must be false.
  EXPECT_FALSE(bad.requestPlay({}));
  EXPECT_FALSE(bad.playing());
}

TEST(ImageWithFallback, StateGoneBeforeTheFrame) {
  home::VirtualScheduler frames;
  // Held by pointer so that the test can destroy the state between the error and the frame that
  // would record it.
  auto s = std::make_unique<ImageFallbackState>(&frames);
  s->setSource("a.png");
  s->onLoadError();
  s.reset();
  frames.frame();  // the pending record finds the state gone
  EXPECT_EQ(frames.pendingFrameWork(), 0u);
}

TEST(ImageWithFallback, FailureRecordedOncePerSourceAfterFrame) {
  home::VirtualScheduler frames;
  ImageFallbackState s(&frames);
  int changes = 0;
  s.onChanged = [&] { ++changes; };
  s.setSource("a.png");
  s.onLoadError();
  // Two errors for one source before the frame count as one: the fallback appears with the frame,
  // and listeners hear of a single change.
  s.onLoadError();
  EXPECT_FALSE(s.showFallback());
  frames.frame();
  EXPECT_TRUE(s.showFallback());
  EXPECT_EQ(changes, 1);
  s.onLoadError();
  frames.frame();
  EXPECT_EQ(changes, 1);
  s.setSource("b.png");  // the new image is tried
  EXPECT_FALSE(s.showFallback());
  s.onLoadError();
  s.setSource("c.png");  // the pending record belongs to b.png
  frames.frame();
  EXPECT_FALSE(s.showFallback());
  s.onLoadError();
  // Hiding the image before the frame cancels the pending record as well, so the failure of c.png
  // is not shown.
  s.setShown(false);
  frames.frame();
  EXPECT_FALSE(s.showFallback());
}

// The member order matters: the timer is built on the clock, and the toast, declared last, is
// destroyed first while both still exist. The callbacks capture this, so a rig must stay where it
// was made. They only count, so the tests report the end of an entrance or exit themselves.
struct ToastRig {
  RecordingScheduler clock;
  home::OneShotTimer timer{clock};
  int entrances = 0, exits = 0, dismissedCalls = 0;
  std::unique_ptr<NoticeToastTiming> toast;
  void make(int seconds, bool foreground = true, bool reduce = false) {
    toast = std::make_unique<NoticeToastTiming>(NoticeToastTiming::Deps{.clock = clock,
                                                                        .timer = timer,
                                                                        .startEntrance = [this] { ++entrances; },
                                                                        .startExit = [this] { ++exits; },
                                                                        .onDismissed = [this] { ++dismissedCalls; }},
                                                seconds, foreground, reduce);
  }
};

TEST(NoticeToast, EntranceThenTimerThenDismiss) {
  ToastRig r;
  r.make(3);
  EXPECT_EQ(r.toast->entranceMs(), 180);
  r.toast->onSurroundings();
  r.toast->onSurroundings();
  EXPECT_EQ(r.entrances, 1);
  // The display time starts when the entrance has completed, so the toast isn't charged for the
  // time it takes to appear.
  EXPECT_FALSE(r.timer.active());
  r.toast->onEntranceCompleted();
  EXPECT_EQ(r.clock.lastDelay, 3000);
  r.clock.advance(3000);
  EXPECT_TRUE(r.toast->dismissing());
  EXPECT_EQ(r.exits, 1);
  r.toast->dismiss();  // second dismissal while the first runs
  EXPECT_EQ(r.exits, 1);
  r.toast->onExitFinished(true);  // cancelled exit is ignored
  EXPECT_EQ(r.dismissedCalls, 0);
  r.toast->onExitFinished(false);
  r.toast->onExitFinished(false);
  EXPECT_EQ(r.dismissedCalls, 1);
  ToastRig reduced;
  reduced.make(3, true, true);
  EXPECT_EQ(reduced.toast->entranceMs(), 100);
}

TEST(NoticeToast, ToastGoneWhileItsTimerRuns) {
  ToastRig r;
  r.make(3);
  r.toast->onSurroundings();
  r.toast->onEntranceCompleted();
  ASSERT_TRUE(r.timer.active());
  // Destroying the toast must stop its timer, or the timer would later call into a toast that no
  // longer exists. The clock then passes the 3000 ms mark to show that no exit starts.
  r.toast.reset();
  EXPECT_FALSE(r.timer.active());
  r.clock.advance(5000);
  EXPECT_EQ(r.exits, 0);
}

TEST(NoticeToast, PauseReasonsKeepRemainingTime) {
  ToastRig r;
  r.make(5);
  r.toast->onSurroundings();
  r.toast->onEntranceCompleted();
  r.clock.advance(2000);
  // Of 5000 ms, 2000 have run, so 3000 remain and are kept through the pause. The 10'000 ms that
  // pass while paused don't count against them.
  r.toast->addPauseReason("hover");
  EXPECT_FALSE(r.timer.active());
  EXPECT_EQ(r.toast->remainingMs(), 3000);
  r.toast->addPauseReason("focus");
  r.clock.advance(10'000);
  r.toast->removePauseReason("hover");
  EXPECT_FALSE(r.timer.active());  // "focus" still holds it
  r.toast->removePauseReason("focus");
  EXPECT_EQ(r.clock.lastDelay, 3000);
  // Stops 1 ms short of the remaining time, so the last step shows that the timer resumed with
  // exactly 3000 ms.
  r.clock.advance(2999);
  EXPECT_FALSE(r.toast->dismissing());
  r.clock.advance(1);
  EXPECT_TRUE(r.toast->dismissing());
}

TEST(NoticeToast, BackgroundAndZeroSeconds) {
  ToastRig bg;
  // A toast made in the background starts out paused, so the end of its entrance starts no timer.
  // Coming to the foreground starts it with the full 4000 ms.
  bg.make(4, false);
  EXPECT_EQ(bg.toast->pauseReasons().count("lifecycle"), 1u);
  bg.toast->onSurroundings();
  bg.toast->onEntranceCompleted();
  EXPECT_FALSE(bg.timer.active());
  bg.toast->onLifecycle(true);
  EXPECT_EQ(bg.clock.lastDelay, 4000);
  bg.toast->onLifecycle(false);
  EXPECT_FALSE(bg.timer.active());

  ToastRig zero;
  // Zero seconds means no time limit: the timer is never started, so the toast doesn't dismiss
  // itself.
  zero.make(0);
  zero.toast->onSurroundings();
  zero.toast->onEntranceCompleted();
  EXPECT_EQ(zero.clock.starts, 0);
}

TEST(FocusHighlight, RectangleRules) {
  FocusSnapshot base;
  base.enabled = base.hasPrimaryFocus = base.onScreen = base.traditionalHighlight = true;
  base.overlayWidth = 100;
  base.overlayHeight = 100;
  base.box = {10, 10, 60, 60};  // 25 %
  struct Case { const char* name; std::function<void(FocusSnapshot&)> edit; bool want; };
  const Case cases[] = {
      {"plain", [](FocusSnapshot&) {}, true},
      {"disabled", [](FocusSnapshot& s) { s.enabled = false; }, false},
      {"no focus", [](FocusSnapshot& s) { s.hasPrimaryFocus = false; }, false},
      {"scope", [](FocusSnapshot& s) { s.isScope = true; }, false},
      {"touch", [](FocusSnapshot& s) { s.traditionalHighlight = false; }, false},
      {"excluded", [](FocusSnapshot& s) { s.excludedByAncestor = true; }, false},
      {"off screen", [](FocusSnapshot& s) { s.onScreen = false; }, false},
      {"60 percent", [](FocusSnapshot& s) { s.box = {0, 0, 100, 60}; }, false},
      {"half exactly", [](FocusSnapshot& s) { s.box = {0, 0, 100, 50}; }, true},
  };
  for (const auto& c : cases) {
    // Each row edits a fresh copy of a snapshot that does get a highlight, so a missing one can
    // only come from that row's single change. The size limit is inclusive: a box of exactly half
    // the overlay is still highlighted, one of 60 percent isn't.
    auto s = base;
    c.edit(s);
    EXPECT_EQ(focusHighlightRect(s).has_value(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavo::ui::kit
