/*
 * Pins the arithmetic and state rules of the kit's effects: fireworks, star field, discovery
 * badge, glass lens, sparkline and small painters. Random choices are fed from a fixed script
 * where the exact draw matters, and from a seeded generator where only a range or total must hold.
 * Painters draw into a recording canvas, so the tests read operations back in drawing order and
 * compare their coordinates, widths and colours. Time is passed in by the tests as steps or
 * timestamps, and nothing waits on a real clock.
 */
#include "ui/kit/effects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ui/kit/tests/kit_test_support.hpp"

namespace tavo::ui::kit {
namespace {

using testing::RecordingCanvas;
using testing::ScriptedRandom;

// These two must equal entries 0 and 5 of the colour table, because the scripted draws pick(0) and
// pick(5) are expected to return them.
constexpr Argb kRed = 0xFFFF0040;
constexpr Argb kWhite = 0xFFFFFFFF;

// Index i of the colour table as a random draw: floor(v × 10) = i.
double pick(int i) { return (i + 0.5) / 10.0; }

TEST(Fireworks, ColourTableOrder) {
  const auto& t = fireworkColours();
  ASSERT_EQ(t.size(), 10u);
  EXPECT_STREQ(t[0].name, "Red");
  EXPECT_EQ(t[4].colour, 0xFFFFBF00u);
  EXPECT_STREQ(t[5].name, "White");
  EXPECT_EQ(t[9].colour, 0xFF80FF00u);
}

// The number of draws consumed is checked as well as the colour, since an extra or missing draw
// would shift the meaning of each later value in a script. Example: 0.55 gives index 5, white;
// 0.59 is below 0.6, so white is rejected; 0.05 gives index 0, red, after three draws.
TEST(Fireworks, PickColourRules) {
  struct Case { const char* name; std::vector<double> draws; PickColourOptions o; Argb want; int used; };
  const Case cases[] = {
      {"plain white", {pick(5)}, {}, kWhite, 1},
      {"avoid white redraws below 0.6", {pick(5), 0.59, pick(0)}, {true, std::nullopt}, kRed, 3},
      {"avoid white keeps at 0.6", {pick(5), 0.6}, {true, std::nullopt}, kWhite, 2},
      {"second draw may be white", {pick(5), 0.1, pick(5)}, {true, std::nullopt}, kWhite, 3},
      {"excluded redrawn", {pick(0), pick(0), pick(5)}, {false, kRed}, kWhite, 3},
  };
  for (const auto& c : cases) {
    ScriptedRandom r(c.draws);
    EXPECT_EQ(pickFireworkColour(r, c.o), c.want) << c.name;
    EXPECT_EQ(r.draws, c.used) << c.name;
  }
  // The scripted case covers one redraw; this seeded run checks that the exclusion also holds when
  // the excluded colour comes up repeatedly.
  EffectRandom seeded(42);
  for (int i = 0; i < 2000; ++i) EXPECT_NE(pickFireworkColour(seeded, {false, kRed}), kRed);
}

// The scripts follow the order in which createShell draws: the 0.72 branch, the main colour with
// its redraws, the chance of a secondary colour, that colour, then the glitter. Reordering draws
// inside createShell breaks these expectations even if the odds stay the same.
TEST(Fireworks, ShellParameters) {
  // r < 0.72: main avoids white; a second draw below 0.2 adds a secondary colour.
  ScriptedRandom r({0.1, pick(0), 0.1, pick(2), 0.3});
  // The requested type "Ring" still yields "Crysanthemum". Trace: 0.1 is below 0.72, 0.05 picks
  // red, 0.1 is below 0.2 so a second colour follows, 0.25 picks index 2, and 0.3 gives gold
  // glitter.
  const auto s = createShell(r, "Ring", 2.0);
  EXPECT_EQ(s.type, "Crysanthemum");
  EXPECT_EQ(s.colour, kRed);
  ASSERT_TRUE(s.secondColour);
  EXPECT_EQ(*s.secondColour, 0xFF0080FFu);
  EXPECT_EQ(s.glitterColour, kFireworkGold);
  EXPECT_EQ(s.size, 170);
  EXPECT_EQ(s.starLifeMs, 1400);
  EXPECT_EQ(s.lifeSpread, 0.15);
  EXPECT_EQ(s.starCountFactor, 1.8);
  EXPECT_EQ(s.lightMode, "light");
  EXPECT_FALSE(s.crackle);

  // r ≥ 0.72: any colour, never a secondary one; glitter white on 1.
  ScriptedRandom r2({0.8, pick(5), 0.9});
  const auto w = createShell(r2, "Crysanthemum", 1.0);
  EXPECT_EQ(w.colour, kWhite);
  EXPECT_FALSE(w.secondColour);
  EXPECT_EQ(w.glitterColour, kWhite);
  EXPECT_EQ(w.size, 130);

  // A white main colour in the first case always gets a secondary colour.
  ScriptedRandom r3({0.5, pick(5), 0.9, 0.9, pick(5), pick(9), 0.0});
  const auto ws = createShell(r3, "Crysanthemum", 1.0);
  EXPECT_EQ(ws.colour, kWhite);
  ASSERT_TRUE(ws.secondColour);
  // The exact colour is left open; the rule is only that it differs from the white main colour, as
  // two equal colours would make the switch invisible.
  EXPECT_NE(*ws.secondColour, kWhite);
}

// Stars are laid out in rings whose speed falls with the cosine of the ring angle. With size 170,
// k is 170 / 96 ≈ 1.771, which the first ring reaches in full, while the last star gets about
// 0.1305 × k ≈ 0.231.
TEST(Fireworks, SphereBurstOfFiftyStars) {
  EffectRandom rnd(7);
  FireworkShell shell = createShell(rnd, "Crysanthemum", 2.0);
  // Set by hand because createShell may leave the second colour empty, and the colour switch time
  // checked below concerns a shell that has one.
  shell.secondColour = 0xFF00FF40;
  const auto stars = burstShell(rnd, shell, {100, 200});
  ASSERT_EQ(stars.size(), 50u);
  const double k = shell.size / 96.0;
  for (const auto& s : stars) {
    EXPECT_EQ(s.pos, (KitPoint{100, 200}));
    EXPECT_EQ(s.prev, s.pos);
    EXPECT_GE(s.life, 1400);
    // The life spread of 0.15 only lengthens: 1400 × 1.15 = 1610 is the open upper end. The colour
    // switch is compared with remaining life, so 448 to 518 ms lies late in the star's flight.
    EXPECT_LT(s.life, 1610);
    EXPECT_EQ(s.initialLife, s.life);
    EXPECT_GE(s.glitterCountdown, 0);
    EXPECT_LT(s.glitterCountdown, 200);
    EXPECT_GE(s.colourSwitchMs, 1400 * 0.32);
    EXPECT_LT(s.colourSwitchMs, 1400 * 0.37);
    EXPECT_FALSE(s.strobe);
    EXPECT_EQ(s.headSize, 2);
    EXPECT_EQ(s.trailLimit, 12);
    EXPECT_TRUE(s.trail.empty());
    // The upward bias is size / 1500; the rest is at most k.
    const double vy = s.vy + 170.0 / 1500.0;
    EXPECT_LE(std::hypot(s.vx, vy), k + 1e-9);
  }
  // First ring: c = 1, so the speed is exactly k.
  EXPECT_NEAR(std::hypot(stars[0].vx, stars[0].vy + 170.0 / 1500.0), k, 1e-9);
  // The last star is the single one of ring 11: c = cos(11/12 × π/2).
  EXPECT_NEAR(std::hypot(stars[49].vx, stars[49].vy + 170.0 / 1500.0),
              std::cos(11.0 / 12 * std::numbers::pi / 2) * k, 1e-9);
}

TEST(Fireworks, OpeningSalvoBurstPoints) {
  EffectRandom rnd(3);
  FireworkView v(&rnd, 2.0);
  v.setOwnSize(1000, 800);
  v.launchOpeningSalvo();
  ASSERT_EQ(v.markers().size(), 3u);
  // A margin of 40 on each side leaves 920 × 720. Horizontally the points sit at 0.5, 0.12 and
  // 0.88 of that, for example 40 + 920 × 0.12 = 150.4; vertically at 0.28 and 0.38 from the top,
  // for example 40 + 720 × 0.28 = 241.6.
  const KitPoint want[] = {{500, 241.6}, {150.4, 313.6}, {849.6, 313.6}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(v.markers()[i]->pos.x, want[i].x, 1e-9);
    EXPECT_NEAR(v.markers()[i]->pos.y, want[i].y, 1e-9);
    EXPECT_EQ(v.markers()[i]->countdownMs, 1000);
    EXPECT_FALSE(v.markers()[i]->fired);
    EXPECT_TRUE(v.shells()[i]->launched);
  }
  // Three shells of fifty stars each exist straight after the launch, while the markers still have
  // their full 1000 ms to run and have not fired.
  EXPECT_EQ(v.stars().size(), 150u);
  EXPECT_EQ(v.resources().shells.size(), 3u);
  EXPECT_EQ(v.resources().markers.size(), 3u);

  // A stage size wins over the view's own size; fractions are clamped.
  FireworkView staged(&rnd, 2.0);
  staged.setOwnSize(10, 10);
  staged.setStageSize(std::pair{1080.0, 880.0});
  staged.launchShell("Crysanthemum", 2.0, -1.0);
  // Stage 1080 × 880 less the margins leaves 1000 × 800. The out-of-range fractions end up 12% in
  // from the left, x = 160, and on the lower edge, y = 40 + 800 = 840. The view's own 10 × 10
  // would be smaller than the margins.
  EXPECT_NEAR(staged.markers()[0]->pos.x, 40 + 1000 * 0.12, 1e-9);
  EXPECT_NEAR(staged.markers()[0]->pos.y, 840, 1e-9);
}

// Fills each store the view holds before disposing, so that an empty container afterwards shows it
// was cleared and not merely unused.
TEST(Fireworks, DisposalClearsEverythingAndIgnoresLaterLaunches) {
  EffectRandom rnd(5);
  home::VirtualScheduler clock;
  home::OneShotTimer stats(clock), tracker(clock);
  FireworkView v(&rnd, 2.0);
  v.setOwnSize(400, 400);
  int tickerStops = 0;
  std::vector<int> disposedImages;
  v.stopTicker = [&] { ++tickerStops; };
  // The view receives plain pointers to timers that live in this test; dispose has to stop them,
  // and their storage stays with the caller.
  v.statsTimer = &stats;
  v.resources().timer = &tracker;
  v.resources().disposeImage = [&](int id) { disposedImages.push_back(id); };
  stats.start(1000, [] {});
  tracker.start(1000, [] {});
  v.setAfterglowImage(7);
  v.setAfterglowImage(8);  // the first image lost its last user
  EXPECT_EQ(disposedImages, std::vector<int>{7});
  v.launchOpeningSalvo();
  v.stars()[0].crackleAction = [] {};
  v.deadStars().push_back(v.stars()[1]);
  // Taking and returning one paint leaves it on the free list, which gives the later freeCount
  // check something to clear.
  v.resources().paints.give(v.resources().paints.take());
  v.dispose();
  // The second call must do nothing: the ticker is stopped once and image 8 is handed to
  // disposeImage once.
  v.dispose();
  EXPECT_EQ(tickerStops, 1);
  EXPECT_FALSE(stats.active());
  EXPECT_FALSE(tracker.active());
  EXPECT_EQ(disposedImages, (std::vector<int>{7, 8}));
  EXPECT_FALSE(v.afterglowImage());
  EXPECT_TRUE(v.stars().empty());
  EXPECT_TRUE(v.deadStars().empty());
  EXPECT_TRUE(v.shells().empty());
  EXPECT_TRUE(v.markers().empty());
  EXPECT_TRUE(v.resources().shells.empty());
  EXPECT_EQ(v.resources().paints.freeCount(), 0u);
  // Both launch paths have to check for disposal, since a late call would otherwise refill the
  // lists just emptied.
  v.launchOpeningSalvo();
  v.launchShell("Crysanthemum", 0.5, 0.5);
  EXPECT_TRUE(v.stars().empty());
}

TEST(Fireworks, PaintPoolKeepsAtMostTwentyFree) {
  PaintPool pool;
  std::vector<Paint*> taken;
  for (int i = 0; i < 25; ++i) taken.push_back(pool.take());
  taken[0]->colour = 0xFF000000;
  taken[0]->strokeWidth = 5;
  // Of 25 returned paints, 20 are kept; the other five count neither as free nor as in use.
  for (auto* p : taken) pool.give(p);
  EXPECT_EQ(pool.freeCount(), 20u);
  EXPECT_EQ(pool.inUseCount(), 0u);
  Paint* again = pool.take();
  EXPECT_EQ(again->colour, 0xFFFFFFFFu);  // reset on reuse
  EXPECT_EQ(again->strokeWidth, 1.0);
  EXPECT_EQ(again->style, PaintStyle::fill);
  EXPECT_EQ(again->blend, BlendMode::srcOver);
  EXPECT_EQ(pool.freeCount(), 19u);
}

// The recorded order is what gives the line indices their meaning: four trail segments at 0 to 3,
// the streak's coloured line and its white core at 4 and 5, and the spark at 6. The dead star is a
// copy of the moving one, so drawing it by mistake would add two lines to the count.
TEST(Fireworks, PainterTrailHeadAndSparks) {
  FireworkStar still;
  // With equal positions there is no direction for a streak, so the head is drawn as circles
  // instead.
  still.pos = still.prev = {10, 10};
  still.colour = kRed;
  still.opacity = 0.5;
  still.trail = {{10, 10}, {10, 12}, {10, 14}, {10, 16}, {10, 18}, {10, 20}};  // n = 6
  FireworkStar moving;
  moving.pos = {20, 20};
  moving.prev = {17, 16};  // δ = (3, 4), L = 5
  moving.colour = kRed;
  FireworkStar dead = moving;
  dead.alive = false;
  std::vector<FireworkSpark> sparks{{{1, 1}, {2, 2}, 0xFF00FF40}};
  RecordingCanvas c;
  PaintPool pool;
  paintFireworks(c, {0, 0, 100, 100}, 3, {still, moving, dead}, sparks, pool);

  const auto imgs = c.of("image");
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_EQ(imgs[0].image, 3);
  EXPECT_EQ(imgs[0].blend, BlendMode::plus);
  EXPECT_EQ(imgs[0].nums[4], 0.8);

  const auto lines = c.of("line");
  // Trail: e = j/5, opacity 0.5(1 − e) > 0.1 for j = 0..3 only; then the streak (2) and spark.
  ASSERT_EQ(lines.size(), 4u + 2u + 1u);
  EXPECT_NEAR(lines[0].paint.strokeWidth, 2 * 0.7, 1e-9);
  EXPECT_NEAR(lines[3].paint.strokeWidth, 2 * 0.7 * (1 - 0.6 * 0.6), 1e-9);
  // Opacity becomes alpha by rounding down: 0.5 × 255 = 127.5 gives 127.
  EXPECT_EQ(lines[0].paint.colour >> 24, 127u);
  // Streak: λ = 5, u = (0.6, 0.8): from pos − 1.5u to pos + 3.5u.
  EXPECT_NEAR(lines[4].nums[0], 20 - 0.9, 1e-9);
  EXPECT_NEAR(lines[4].nums[3], 20 + 2.8, 1e-9);
  EXPECT_NEAR(lines[4].paint.strokeWidth, 1.6, 1e-9);
  EXPECT_NEAR(lines[5].paint.strokeWidth, 0.64, 1e-9);
  EXPECT_EQ(lines[5].paint.colour, withOpacity(kWhite, 0.9));
  EXPECT_EQ(lines[6].paint.strokeWidth, 0.7);

  const auto circles = c.of("circle");
  ASSERT_EQ(circles.size(), 2u);  // the still star's head: colour dot and white core
  EXPECT_NEAR(circles[0].nums[2], 1.2, 1e-9);
  EXPECT_NEAR(circles[1].nums[2], 0.5, 1e-9);
  // The white core has 0.9 of the star's own opacity: 0.9 × 0.5 = 0.45 here, against 0.9 for the
  // fully opaque streak above.
  EXPECT_EQ(circles[1].paint.colour, withOpacity(kWhite, 0.45));
  // Each paint taken during the frame must be given back, otherwise the pool would grow from frame
  // to frame.
  EXPECT_EQ(pool.inUseCount(), 0u);
}

// Only a known discharging battery forbids motion; with no reading the field moves. The configured
// speed and twinkle count stay as they are, and the target speed and twinkling switch are worked
// out from them together with the battery state.
TEST(StarField, MotionRulesAndBattery) {
  StarFieldModel m({0xFF000000, 0xFFFFFFFF, 60, 0.4, 20});
  EXPECT_TRUE(m.starMotionAllowed());  // no battery information
  EXPECT_EQ(m.starTargetSpeed(), 0.4);
  m.setBattery(BatteryState::charging);
  EXPECT_TRUE(m.starMotionAllowed());
  m.setBattery(BatteryState::discharging);
  EXPECT_FALSE(m.starMotionAllowed());
  EXPECT_EQ(m.starTargetSpeed(), 0.0);
  EXPECT_FALSE(m.twinklingEnabled());
}

TEST(StarField, EasesInAndOutOverOneAndAHalfSeconds) {
  StarFieldModel m({0xFF000000, 0xFFFFFFFF, 60, 0.0, 0});
  // Current and target speed are both 0 and the twinkle count is 0, so there is nothing to animate
  // and the ticker may rest.
  m.syncStarFieldMotion();
  EXPECT_FALSE(m.ticking());
  auto cfg = m.config();
  cfg.speed = 0.4;
  // setConfig starts the transition itself; no separate sync call is needed after a change of
  // speed.
  m.setConfig(cfg);
  EXPECT_TRUE(m.ticking());
  EXPECT_EQ(m.transition().duration, 1.5);
  EXPECT_EQ(m.transition().curve.x1, 0.42);
  EXPECT_LT(m.advance(0.75), 0.2);  // eases in: slower than linear at the half
  EXPECT_NEAR(m.advance(0.75), 0.4, 1e-12);

  cfg.speed = 0.0;
  m.setConfig(cfg);
  EXPECT_EQ(m.transition().curve.y2, 1.2);  // slight overshoot on the way down
  double lowest = 1;
  // 149 steps of 0.01 s make 1.49 s, just short of the 1.5 s duration. The curve's overshoot takes
  // the speed below zero on the way, so code using the speed must accept small negative values.
  // The next 0.05 s passes the end and lands on exactly 0.
  for (int i = 0; i < 149; ++i) lowest = std::min(lowest, m.advance(0.01));
  EXPECT_LT(lowest, 0.0);
  EXPECT_TRUE(m.ticking());  // still settling
  m.advance(0.05);
  EXPECT_EQ(m.currentSpeed(), 0.0);
  EXPECT_FALSE(m.ticking());  // no twinkles enabled
}

// Retargeting may be called at any moment, so it must not restart an easing that already heads for
// the same speed; a restart would set elapsed back to 0 and stretch the approach.
TEST(StarField, RetargetKeepsMatchingTransitionAndSnapsWhenClose) {
  StarFieldModel m({0xFF000000, 0xFFFFFFFF, 60, 0.0, 0});
  auto cfg = m.config();
  cfg.speed = 1.0;
  m.setConfig(cfg);
  m.advance(0.5);
  const double mid = m.currentSpeed();
  m.retargetStarSpeed();  // same target: the running transition stays
  EXPECT_EQ(m.transition().elapsed, 0.5);
  EXPECT_EQ(m.currentSpeed(), mid);
  m.advance(1.0);
  m.retargetStarSpeed();  // within 0.0001 of the target: no transition
  EXPECT_EQ(m.transition().duration, 0.0);
  EXPECT_EQ(m.currentSpeed(), 1.0);
}

TEST(StarField, BatteryAndBackgroundStopMotionAndTwinkles) {
  StarFieldModel m({0xFF000000, 0xFFFFFFFF, 60, 0.4, 20});
  m.stars().resize(3);
  // Puts one star in the middle of a twinkle with cached values, matching the counter set to 1
  // below. Stopping must reset the star's fields and the counter together, or the two would
  // disagree.
  m.stars()[1].twinkleStart = 2.0;
  m.stars()[1].cachedFactor = 0.3;
  m.stars()[1].cachedTime = 0.5;
  m.setTwinkling(1);
  m.syncStarFieldMotion();
  m.advance(2);
  EXPECT_NEAR(m.currentSpeed(), 0.4, 1e-12);
  // Takes the repaint request left by the start-up, so the one seen after the battery change
  // belongs to that change.
  m.consumeRepaint();

  m.setBattery(BatteryState::discharging);
  // Unlike setConfig and onLifecycle, the battery change is followed here by an explicit sync,
  // which then applies the new target.
  m.syncStarFieldMotion();
  EXPECT_EQ(m.twinkling(), 0);
  EXPECT_EQ(m.stars()[1].twinkleStart, 0);
  EXPECT_EQ(m.stars()[1].cachedFactor, 1.0);
  EXPECT_EQ(m.stars()[1].cachedTime, -1);
  EXPECT_TRUE(m.consumeRepaint());
  EXPECT_EQ(m.transition().to, 0.0);  // eases down to a halt
  m.advance(1.5);
  EXPECT_EQ(m.currentSpeed(), 0.0);
  EXPECT_FALSE(m.ticking());

  // Charger back: the field returns to its configured speed.
  m.setBattery(BatteryState::charging);
  m.syncStarFieldMotion();
  EXPECT_EQ(m.transition().to, 0.4);
  EXPECT_TRUE(m.ticking());

  // Background: stopped at once.
  m.onLifecycle(false);
  EXPECT_EQ(m.currentSpeed(), 0.0);
  EXPECT_FALSE(m.ticking());
  EXPECT_TRUE(m.consumeRepaint());
  // Returning to the foreground brings the ticker back without a sync call from the test, as the
  // battery is still charging.
  m.onLifecycle(true);
  EXPECT_TRUE(m.ticking());
}

TEST(StarField, PainterProjectionAndTwinkle) {
  StarFieldConfig cfg;
  std::vector<FieldStar> stars(2);
  // The third value is depth and divides position and size; 300 is half the shorter canvas side.
  // The last three values are twinkle start, cached factor and cached time, where a start of 0
  // means the star is not twinkling and −1 means nothing is cached.
  stars[0] = {0.5, -0.5, 2.0, 1.0, 0.6, 0.5, 0, 1.0, -1};
  stars[1] = {0.0, 0.0, 0.05, 0.7, 1.0, 0.5, 1.0, 1.0, -1};  // twinkling since t = 1
  RecordingCanvas c;
  paintStarField(c, 800, 600, cfg, stars, 2.0, 11);
  ASSERT_EQ(c.ops.size(), 3u);
  EXPECT_EQ(c.ops[0].kind, "fillRect");
  EXPECT_EQ(c.ops[0].paint.colour, 0xFF000000u);
  const auto& a = c.ops[1];
  // (0.5 × 300 / 2 + 400, −0.5 × 300 / 2 + 300), half-size 2 × 1.5 × 1 / 2.
  EXPECT_NEAR((a.nums[0] + a.nums[2]) / 2, 475, 1e-9);
  EXPECT_NEAR((a.nums[1] + a.nums[3]) / 2, 225, 1e-9);
  EXPECT_NEAR(a.nums[2] - a.nums[0], 3.0, 1e-9);
  EXPECT_NEAR(a.nums[4], 153 / 255.0, 1e-12);  // floor(0.6 × 255)
  EXPECT_EQ(a.image, 11);
  const auto& b = c.ops[2];
  // The size factor 1.5 × 0.7 / 0.05 = 21 is limited to 15 before doubling: half-size 30, so 60
  // wide. Without the limit, stars close to the viewer would fill the canvas.
  EXPECT_NEAR(b.nums[2] - b.nums[0], 60.0, 1e-9);  // clamped at 15
  // 1 − |sin(π × 0.5 × 1)| = 0.
  EXPECT_NEAR(b.nums[4], 0.0, 1e-12);
  // The painter writes its cache back into the star. The cached time counts from the start of the
  // twinkle, 2.0 − 1.0 = 1.0, and is not the paint time.
  EXPECT_EQ(stars[1].cachedTime, 1.0);

  EffectRandom rnd(9);
  for (int i = 0; i < 200; ++i) {
    const auto s = makeFieldStar(rnd);
    EXPECT_GE(s.x, -1);
    EXPECT_LT(s.x, 1);
    EXPECT_GE(s.twinkleRate, 0.3);
    EXPECT_LT(s.twinkleRate, 0.9);
    EXPECT_TRUE(s.size == 0.3 || s.size == 0.7 || s.size == 1.0);
    EXPECT_EQ(s.twinkleStart, 0);
  }
}

// Foreground and window visibility start out true, so enabling the badge and app discovery is
// enough to run it. One cycle lasts 3000 ms, with the extreme values at 1500.
TEST(DiscoveryBadge, RunsOnlyWhenAllFourHold) {
  DiscoveryBadgeState b;
  b.setEnabled(true, 0);
  EXPECT_FALSE(b.running());
  b.setAppDiscovery(true, 0);
  EXPECT_TRUE(b.running());
  const auto mid = b.values(1500);
  EXPECT_NEAR(mid.starScale, 0.9, 1e-9);
  EXPECT_NEAR(mid.plusScale, 0.8, 1e-9);
  EXPECT_NEAR(mid.plusOpacity, 0.0, 1e-9);
  EXPECT_NEAR(b.values(3000).starScale, 1.0, 1e-9);  // and back

  struct Case { const char* name; std::function<void(DiscoveryBadgeState&)> off, on; };
  const Case cases[] = {
      {"background", [](auto& s) { s.setForeground(false, 10); }, [](auto& s) { s.setForeground(true, 20); }},
      {"hidden", [](auto& s) { s.setWindowShown(false, 10); }, [](auto& s) { s.setWindowShown(true, 20); }},
      {"discovery", [](auto& s) { s.setAppDiscovery(false, 10); }, [](auto& s) { s.setAppDiscovery(true, 20); }},
      {"enabled", [](auto& s) { s.setEnabled(false, 10); }, [](auto& s) { s.setEnabled(true, 20); }},
  };
  // Each case switches its condition back on at the end, which leaves the badge running as the
  // next case expects. Values read while stopped are the start values, whatever the time passed
  // in.
  for (const auto& c : cases) {
    c.off(b);
    EXPECT_FALSE(b.running()) << c.name;
    EXPECT_EQ(b.values(15).starScale, 1.0) << c.name;  // reset to its start
    c.on(b);
    EXPECT_TRUE(b.running()) << c.name;
  }
  const int starts = b.starts();
  b.setForeground(true, 30);  // ordinary sync while running: no restart
  EXPECT_EQ(b.starts(), starts);
}

TEST(GlassLens, UniformsAndLayer) {
  GlassLensInputs in;
  in.width = 200;
  in.height = 62;
  in.strength = 1.7;
  in.p = 0.45;
  in.devicePixelRatio = 2;
  in.transformScale = 1.5;
  in.centreInWindow = {300, 400};
  in.backdropWidth = 2000;
  in.backdropHeight = 1600;
  const auto u = glassLensUniforms(in);
  ASSERT_EQ(u.size(), 11u);
  // The centre is scaled by the pixel ratio alone, 300 × 2 = 600, since it is already in window
  // coordinates. Sizes also take the transform scale: 2 × 1.5 = 3, so the half-width is 200 × 3 /
  // 2 = 300 and the half-height 62 × 3 / 2 = 93.
  const float want[] = {2000, 1600, 600, 800, 300, 93, 93, 1, 45, 3, 0.45f};
  for (int i = 0; i < 11; ++i) EXPECT_FLOAT_EQ(u[i], want[i]) << i;
  EXPECT_TRUE(glassLensAddsLayer(in));
  in.strength = 0;
  EXPECT_FALSE(glassLensAddsLayer(in));
  in.strength = 1;
  in.width = 0;
  EXPECT_FALSE(glassLensAddsLayer(in));
}

// The test keeps the done callback and so decides when loading ends. Callers arriving before that
// are queued and get the same shared object; a caller arriving later is answered at once from the
// stored result, without another start.
TEST(GlassLens, ProgramLoadsOnce) {
  SharedProgramLoad<int> load;
  int starts = 0;
  std::function<void(std::shared_ptr<int>)> finish;
  auto start = [&](std::function<void(std::shared_ptr<int>)> done) { ++starts; finish = done; };
  std::vector<std::shared_ptr<int>> got;
  load.load(start, [&](const std::shared_ptr<int>& p) { got.push_back(p); });
  load.load(start, [&](const std::shared_ptr<int>& p) { got.push_back(p); });
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(got.empty());
  finish(std::make_shared<int>(4));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  load.load(start, [&](const std::shared_ptr<int>& p) { got.push_back(p); });
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(got.size(), 3u);
}

// The plot keeps 4 units free at top and bottom, so height 40 leaves 32, and the largest value
// uses 0.9 of that: 28.8. Zero lies at y = 36 and the top at 7.2.
TEST(Sparkline, GeometryCases) {
  // One sample: treated as [0, 0], a flat line at H − 4 with its end dot there.
  const auto one = sparklineGeometry({0.7}, 0.3, 100, 40);
  ASSERT_EQ(one.points.size(), 2u);
  EXPECT_EQ(one.points[0], (KitPoint{0, 36}));
  EXPECT_EQ(one.points[1], (KitPoint{100, 36}));
  EXPECT_EQ(one.endDot, (KitPoint{100, 36}));

  // Three samples: no scrolling, step W / 2, scale by the largest.
  const auto three = sparklineGeometry({0.0, 0.5, 1.0}, 0.0, 100, 40);
  EXPECT_FALSE(three.scrolling);
  EXPECT_EQ(three.points[1].x, 50);
  EXPECT_NEAR(three.points[2].y, 40 - 4 - 32 * 0.9, 1e-9);
  EXPECT_NEAR(three.points[1].y, 40 - 4 - 0.5 * 32 * 0.9, 1e-9);
  EXPECT_EQ(three.endDot, three.points[2]);

  // Five samples scroll: step W / 2, x = (j − 1 − p) d; the first sample weighs nothing.
  const auto five = sparklineGeometry({1.0, 0.5, 0.25, 0.25, 0.25}, 0.5, 100, 40);
  EXPECT_TRUE(five.scrolling);
  EXPECT_NEAR(five.points[0].x, -75, 1e-9);
  EXPECT_NEAR(five.points[4].x, 125, 1e-9);
  // m = max(0, 0.5 × 0.5, 0.25, 0.25, 0.25 × 0.5) = 0.25: the 0.5 sample clamps to the top.
  EXPECT_NEAR(five.points[1].y, 40 - 4 - 28.8, 1e-9);
  EXPECT_NEAR(five.points[2].y, 40 - 4 - 28.8, 1e-9);
  // The last two points lie at x = 75 and 125, so the dot is placed on the curve where it crosses
  // the right edge, not on a sample.
  EXPECT_EQ(five.endDot.x, 100);
  EXPECT_NEAR(five.endDot.y, 40 - 4 - 28.8, 1e-9);  // flat between the last two

  // Out-of-range samples are clamped.
  const auto clamped = sparklineGeometry({-3, 7}, 0, 10, 40);
  EXPECT_NEAR(clamped.points[1].y, 40 - 4 - 28.8, 1e-9);
  EXPECT_NEAR(clamped.points[0].y, 36, 1e-9);
}

// Tangents are y changes per step, −14.4 here because y grows downwards. At a peak the
// neighbouring slopes have opposite signs, and a zero tangent keeps the curve from swinging beyond
// the sample.
TEST(Sparkline, TangentsAreHarmonicMeansOrZero) {
  const auto g = sparklineGeometry({0.0, 0.5, 1.0}, 0, 100, 40);
  const double d = g.points[1].y - g.points[0].y;
  EXPECT_NEAR(g.tangents[0], d, 1e-9);
  EXPECT_NEAR(g.tangents[1], d, 1e-9);  // 2 d d / 2d
  const auto peak = sparklineGeometry({0.0, 1.0, 0.0}, 0, 100, 40);
  EXPECT_EQ(peak.tangents[1], 0.0);
}

TEST(Sparkline, PainterWithAndWithoutData) {
  RecordingCanvas empty;
  paintSparkline(empty, {0.2, 0.4}, false, 0, 120, 40);
  ASSERT_EQ(empty.ops.size(), 1u);
  const auto& dash = empty.ops[0];
  EXPECT_EQ(dash.kind, "dashed");
  EXPECT_EQ(dash.nums, (std::vector<double>{0, 34, 120, 34, 3, 7}));
  EXPECT_EQ(dash.paint.strokeWidth, 1.5);
  EXPECT_EQ(dash.paint.colour, 0x4DEBEBF5u);

  RecordingCanvas full;
  paintSparkline(full, {0.2, 0.4, 0.3}, true, 0, 120, 40);
  std::vector<std::string> kinds;
  for (const auto& o : full.ops) kinds.push_back(o.kind);
  // Clip and restore enclose the gradient and the curve only. The end dot comes after the restore,
  // because its centre sits on the right edge and the clip would cut it in half.
  EXPECT_EQ(kinds, (std::vector<std::string>{"dashed", "save", "clip", "gradient", "path", "restore", "circle"}));
  const auto grad = full.of("gradient")[0];
  EXPECT_EQ(static_cast<Argb>(grad.nums[2]), 0x5116BD8Cu);
  // The gradient fades to the same colour with zero alpha, so the hue stays constant down to the
  // bottom.
  EXPECT_EQ(static_cast<Argb>(grad.nums[3]), 0x0016BD8Cu);
  const auto curve = full.of("path")[0];
  EXPECT_EQ(curve.paint.strokeWidth, 2);
  EXPECT_EQ(curve.paint.colour, 0xFF16BD8Cu);
  EXPECT_EQ(curve.path.cmds.size(), 3u);  // move + two cubics
  EXPECT_EQ(full.of("circle")[0].nums[2], 3);
}

TEST(Painters, ChevronOutlineAndGlyph) {
  RecordingCanvas c;
  paintChevron(c, 60, 10, 0.25);
  const auto& p = c.ops[0].path.cmds;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].p, (KitPoint{12, 10}));
  // The tip rises by (1 − 0.25) × 10 = 7.5; at 1.0 the rise is 0 and the chevron becomes a
  // straight line.
  EXPECT_EQ(p[1].p, (KitPoint{30, 10 - 7.5}));
  EXPECT_EQ(p[2].p, (KitPoint{48, 10}));
  EXPECT_EQ(c.ops[0].paint.strokeWidth, 4.5);
  RecordingCanvas flat;
  paintChevron(flat, 60, 10, 1.0);
  EXPECT_EQ(flat.ops[0].path.cmds[1].p.y, 10);

  struct Case { double h; double r; };
  // Up to height 60 the radius is half the height less the 1 unit inset, 44 / 2 − 1 = 21, giving a
  // pill shape. Above 60 it is fixed at 13.
  for (const Case& k : {Case{44, 21}, Case{60, 29}, Case{61, 13}, Case{200, 13}})
    EXPECT_EQ(outlineCornerRadius(k.h), k.r) << k.h;
  RecordingCanvas o;
  paintOutline(o, 100, 44);
  // The rectangle is inset by 1, half the stroke width, so the stroke's outer edge stays inside
  // the bounds.
  EXPECT_EQ(o.ops[0].nums, (std::vector<double>{1, 1, 99, 43, 21}));
  EXPECT_EQ(o.ops[0].paint.strokeWidth, 2);

  RecordingCanvas g;
  paintExpandGlyph(g, 48, 96);
  const auto& gp = g.ops[0].path;
  EXPECT_TRUE(gp.evenOdd);
  ASSERT_EQ(gp.cmds.size(), 5u + 10u + 10u);
  // The glyph is designed on a 24 unit square: 48 / 24 = 2 is the scale, and (96 − 48) / 2 = 24
  // centres it vertically. Commands 15 to 24 mirror 5 to 14 through the middle.
  EXPECT_EQ(gp.cmds[5].p, (KitPoint{6.8 * 2, 24 + 6.8 * 2}));  // scaled by 2, centred
  EXPECT_NEAR(gp.cmds[15].p.x, (24 - 6.8) * 2, 1e-9);           // the point reflection
}

TEST(Painters, DomeClipGeometry) {
  const auto g = domeClipGeometry(0.0, 300, 200);
  EXPECT_NEAR(g.alpha, 1.04, 1e-12);
  // The 0.0001 keeps the division defined once the angle reaches 0, as in the flat case below.
  const double R = 300 / (2 * std::sin(0.52) + 0.0001);
  EXPECT_NEAR(g.bigRadius, R, 1e-9);
  EXPECT_NEAR(g.sagitta, (1 - std::cos(0.52)) * R, 1e-9);
  // Sagitta ≈ 38.6 ≥ 20: no fillet band.
  EXPECT_EQ(g.fillet, 0);

  const auto s = domeClipGeometry(0.8, 300, 200);
  ASSERT_LT(s.sagitta, 20);
  // The fillet makes up what the sagitta lacks to 20, so a completely flat dome gets the full 20.
  // Its circle has to pass through (0, fillet), which the distance check on rho confirms.
  EXPECT_NEAR(s.fillet, 20 - s.sagitta, 1e-9);
  EXPECT_TRUE(std::isfinite(s.u) && std::isfinite(s.cx) && std::isfinite(s.cy) && std::isfinite(s.rho));
  EXPECT_NEAR(s.rho, std::sqrt(s.cx * s.cx + (s.fillet - s.cy) * (s.fillet - s.cy)), 1e-9);

  const auto flat = domeClipGeometry(1.0, 300, 200);
  EXPECT_EQ(flat.alpha, 0);
  EXPECT_NEAR(flat.fillet, 20, 1e-6);
}

}  // namespace
}  // namespace tavo::ui::kit
