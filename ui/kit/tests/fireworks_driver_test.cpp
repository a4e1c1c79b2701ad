/*
 * Runs the fireworks driver against a real view with fake hooks and a virtual scheduler, so time
 * moves only when a test says so. Ticks carry microseconds; the driver turns them into limited
 * millisecond steps, moves the particles, and renders a frame unless the load calls for skipping.
 * Finished particles and frame images go to bounded pools for reuse. The tests follow a show from
 * launch to its end, and through trimming and disposal.
 */
#include "ui/kit/fireworks_driver.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ui/kit/tests/kit_test_support.hpp"

namespace tavo::ui::kit {
namespace {

using testing::ScriptedRandom;

// A driver over a view with a renderer that hands out image ids and records disposals.
struct Show {
  // Declaration order matters: driver comes last because it is built from the scheduler, view and
  // random source, and its hooks capture this. It is therefore also destroyed first, while the
  // things it refers to still exist.
  home::VirtualScheduler sched;
  ScriptedRandom rnd{{0.5}};
  EffectRandom shellRnd{7};
  FireworkView view{&shellRnd, 2.0};
  int nextImage = 1;
  std::set<int> live;
  std::vector<int> disposed;
  int doneCalls = 0, redraws = 0;
  std::pair<double, double> size{400, 300};
  FireworksDriver driver{sched, view, rnd, hooks()};

  FireworksDriver::Hooks hooks() {
    return FireworksDriver::Hooks{
        .render = [this](int, int, double, const std::function<void(KitCanvas&)>& paint) -> std::optional<int> {
          // The paint callback really runs, so the driver's drawing code is exercised too. The
          // returned id is new each time and stays in live until disposeImage is called for it,
          // which lets a test detect images never released.
          testing::RecordingCanvas c;
          paint(c);
          live.insert(nextImage);
          return nextImage++;
        },
        .disposeImage =
            [this](int id) {
              live.erase(id);
              disposed.push_back(id);
            },
        .canvasSize = [this] { return size; },
        .devicePixelRatio = [] { return 2.0; },
        .redraw = [this] { ++redraws; },
        .done = [this] { ++doneCalls; },
    };
  }

  // Starts at rest with its own sparks turned off by the zero interval, so only the effect under
  // test changes the particle counts. Gravity still acts on it.
  static FireworkStar still(double lifeMs) {
    FireworkStar s;
    s.life = s.initialLife = lifeMs;
    s.glitterIntervalMs = 0;
    s.colour = 0xFFFF0040;
    return s;
  }
  void addStars(int n) { for (int i = 0; i < n; ++i) view.stars().push_back(still(1e9)); }
  void addSparks(int n) {
    for (int i = 0; i < n; ++i) view.sparks().push_back(FireworkSpark{{}, {}, 0xFFFFFFFF, 0, 0, 1e9});
  }
};

TEST(FireworksDriver, TicksAtMostSixtyTimesASecondWithStepsOfAtMostFiftyMs) {
  Show s;
  s.view.stars().push_back(Show::still(1000));
  s.driver.tick(10'000);  // under 16.667 ms since the start: nothing
  EXPECT_EQ(s.view.stars()[0].life, 1000);
  s.driver.tick(20'000);
  EXPECT_EQ(s.view.stars()[0].life, 980);
  s.driver.tick(30'000);  // 10 ms after the last processed tick: nothing
  EXPECT_EQ(s.view.stars()[0].life, 980);
  // The skipped tick at 30 ms did not move the reference time, so the gap counts from 20 ms: 200
  // ms, limited to 50, takes life from 980 to 930.
  s.driver.tick(220'000);  // a 200 ms gap moves the show by 50 ms only
  EXPECT_EQ(s.view.stars()[0].life, 930);
  s.driver.tick(237'900);  // whole milliseconds: 17.9 ms counts 17
  EXPECT_EQ(s.view.stars()[0].life, 913);
}

TEST(FireworksDriver, BurstTimerFlashesOnceAndLeavesTwoAndAHalfSecondsLater) {
  Show s;
  s.view.markers().push_back(std::make_shared<BurstMarker>());
  // Without a living star the show would end after twenty empty frames, 400 ms at this pace,
  // before the marker has run down.
  s.addStars(1);  // keeps the show running
  std::int64_t t = 0;
  auto runFor = [&](int ms) {
    // 20 ms per tick is above the 16.667 ms minimum and below the 50 ms limit, so each tick counts
    // in full and the sums come out exact.
    for (int i = 0; i < ms / 20; ++i) s.driver.tick(t += 20'000);
  };
  runFor(980);
  EXPECT_TRUE(s.driver.flashes().empty());
  runFor(20);
  ASSERT_EQ(s.driver.flashes().size(), 1u);
  EXPECT_EQ(s.driver.flashes()[0].totalMs, 1500);
  // The flash ends after its own 1500 ms and is kept as a spare, but the marker stays 1000 ms
  // longer; the two lifetimes are independent.
  runFor(1500);
  EXPECT_TRUE(s.driver.flashes().empty());
  EXPECT_EQ(s.driver.spareFlashes().size(), 1u);
  EXPECT_EQ(s.view.markers().size(), 1u);
  runFor(1000);
  EXPECT_TRUE(s.view.markers().empty());
}

// More particles demand a longer gap between frames. 600 are skipped at 32 ms and drawn at 40;
// 1200 are skipped at 40 and drawn at 50; 499 are drawn at 20. Stars and sparks count together,
// and skipping affects rendering only.
TEST(FireworksDriver, SkipsFramesUnderLoad) {
  struct Case { int stars, sparks, dtMs; bool rendered; };
  const Case cases[] = {
      {300, 300, 20, false}, {300, 300, 32, false}, {300, 300, 40, true},  {600, 600, 40, false},
      {600, 600, 50, true},  {499, 0, 20, true},    {1000, 0, 48, false},
  };
  for (const auto& c : cases) {
    Show s;
    s.addStars(c.stars);
    s.addSparks(c.sparks);
    s.driver.tick(c.dtMs * 1000);
    EXPECT_EQ(s.driver.framesRendered(), c.rendered ? 1 : 0)
        << c.stars + c.sparks << " particles, dt " << c.dtMs;
  }
}

TEST(FireworksDriver, StarMotionTrailAndSparks) {
  Show s;
  FireworkStar st = Show::still(1000);
  st.vx = 3;
  st.vy = 4;
  st.glitterIntervalMs = 100;
  st.glitterCountdown = 10;
  st.glitterColour = 0xFFFFBF00;
  s.driver.updateStar(st, 20);
  // The position uses the velocity from before the update, 3 × 0.15 × 20 = 9. Drag comes next and
  // gravity after it, so gravity is not damped in the same step. Head size and trail length use
  // the new speed.
  EXPECT_DOUBLE_EQ(st.pos.x, 3 * 0.15 * 20);
  EXPECT_DOUBLE_EQ(st.pos.y, 4 * 0.15 * 20);
  EXPECT_DOUBLE_EQ(st.vx, 3 * 0.985);
  EXPECT_DOUBLE_EQ(st.vy, 4 * 0.985 + 0.0009 * 20);
  EXPECT_DOUBLE_EQ(st.opacity, 0.98);
  const double speed = std::hypot(st.vx, st.vy);
  EXPECT_DOUBLE_EQ(st.headSize, 2 * (0.08 * speed + 1));
  EXPECT_EQ(st.trailLimit, std::lround(12 * (0.2 * speed + 1) / 2));
  ASSERT_EQ(st.trail.size(), 1u);
  // The spark timer ran out: one spark, the timer re-armed by frequency × ((1 − u) × 4 + 0.75).
  ASSERT_EQ(s.view.sparks().size(), 1u);
  EXPECT_EQ(s.view.sparks()[0].colour, 0xFFFFBF00u);
  EXPECT_NEAR(s.view.sparks()[0].life, 200 * (0.5 * 0.4 + 0.8), 1e-9);
  // The overrun is carried along: 10 − 20 = −10, plus 100 × 0.83 = 83, leaves 73 ms. Here u is the
  // share of life left, 0.98, so sparks grow rarer as the star ages.
  EXPECT_NEAR(st.glitterCountdown, -10 + 100 * (0.02 * 4 + 0.75), 1e-9);

  // Heavy stars travel less per step (0.1), lose speed faster (0.98) and have a larger base head
  // (3).
  FireworkStar heavy = Show::still(1000);
  heavy.heavy = true;
  heavy.vx = 1;
  s.driver.updateStar(heavy, 10);
  EXPECT_DOUBLE_EQ(heavy.pos.x, 0.1 * 10);
  EXPECT_DOUBLE_EQ(heavy.vx, 0.98);
  EXPECT_DOUBLE_EQ(heavy.headSize, 3 * (0.08 * std::hypot(heavy.vx, heavy.vy) + 1));

  // Trails are cut to half their length, newest first.
  FireworkStar trail = Show::still(1e6);
  for (int i = 0; i < 20; ++i) s.driver.updateStar(trail, 16);
  EXPECT_EQ(static_cast<int>(trail.trail.size()), trail.trailLimit);
  EXPECT_EQ(trail.trail.front(), trail.pos);
}

TEST(FireworksDriver, TransparentSecondColourEndsTheStarOnTheNextTick) {
  Show s;
  FireworkStar st = Show::still(100);
  st.colourSwitchMs = 50;
  st.secondColour = 0;
  st.glitterIntervalMs = 50;
  s.view.stars().push_back(st);
  s.addStars(1);
  std::int64_t t = 0;
  s.driver.tick(t += 40'000);  // life 60: not yet
  EXPECT_EQ(s.view.stars().size(), 2u);
  s.driver.tick(t += 20'000);  // life 40 < 50: takes the transparent colour, life 1 ms
  ASSERT_EQ(s.view.stars().size(), 2u);
  // The star is not removed inside the colour change; a life of 1 ms lets the ordinary ageing step
  // of the next tick retire it.
  EXPECT_EQ(s.view.stars()[0].life, 1);
  EXPECT_EQ(s.view.stars()[0].glitterIntervalMs, 0);
  s.driver.tick(t += 20'000);
  EXPECT_EQ(s.view.stars().size(), 1u);
  ASSERT_EQ(s.view.deadStars().size(), 1u);
  EXPECT_FALSE(s.view.deadStars()[0].alive);
  // The flag is cleared on the way into the pool, so a reused star can change colour again.
  EXPECT_FALSE(s.view.deadStars()[0].colourChanged);
}

TEST(FireworksDriver, DeadParticlePoolsAreBounded) {
  Show s;
  for (int i = 0; i < 40; ++i) s.view.stars().push_back(Show::still(10));
  for (int i = 0; i < 80; ++i) s.view.sparks().push_back(FireworkSpark{{}, {}, 0, 0, 0, 10});
  int deaths = 0;
  s.view.stars()[0].crackleAction = [&] { ++deaths; };
  s.driver.tick(20'000);
  EXPECT_EQ(deaths, 1);
  EXPECT_TRUE(s.view.stars().empty());
  EXPECT_EQ(s.view.deadStars().size(), 30u);
  EXPECT_EQ(s.view.deadSparks().size(), 60u);
  // The action ran once at death and must not stay with the pooled star, or it would fire again
  // for the star's next use.
  EXPECT_FALSE(s.view.deadStars()[0].crackleAction);
}

TEST(FireworksDriver, ShowEndsAfterTwentyEmptyFramesAndALaunchRestartsIt) {
  Show s;
  // launch further down needs a size to place its shells.
  s.view.setOwnSize(400, 300);
  s.addStars(1);
  std::int64_t t = 0;
  s.driver.tick(t += 20'000);
  ASSERT_TRUE(s.driver.currentFrame());
  const int first = *s.driver.currentFrame();
  s.driver.tick(t += 20'000);  // the new frame replaces the first, which goes back to the pool
  ASSERT_TRUE(s.driver.currentFrame());
  EXPECT_NE(*s.driver.currentFrame(), first);

  s.view.stars().clear();
  // Nineteen empty frames are not enough and the twentieth ends the show. Later ticks neither
  // render nor report the end again, until a launch resets the state.
  for (int i = 0; i < 19; ++i) s.driver.tick(t += 20'000);
  EXPECT_FALSE(s.driver.finished());
  s.driver.tick(t += 20'000);
  EXPECT_TRUE(s.driver.finished());
  EXPECT_EQ(s.doneCalls, 1);
  EXPECT_FALSE(s.driver.currentFrame());
  const int rendered = s.driver.framesRendered();
  for (int i = 0; i < 5; ++i) s.driver.tick(t += 20'000);
  EXPECT_EQ(s.driver.framesRendered(), rendered);
  EXPECT_EQ(s.doneCalls, 1);

  s.driver.launch();
  EXPECT_FALSE(s.driver.finished());
  EXPECT_EQ(s.view.stars().size(), 150u);
  EXPECT_EQ(s.view.shells().size(), 3u);
  s.driver.tick(t += 20'000);
  EXPECT_TRUE(s.view.shells().empty());  // burst at launch: removed on the first update
  EXPECT_EQ(s.driver.framesRendered(), rendered + 1);
}

TEST(FireworksDriver, FrameImagesAreReusedBySizeAndCleanedUp) {
  std::vector<int> disposed;
  FrameImagePool pool([&](int id) { disposed.push_back(id); });
  for (int i = 1; i <= 8; ++i) pool.add(i, 10, 10, i * 100);
  EXPECT_EQ(pool.entries().size(), 8u);
  // Eight images are held at this point, so adding one evicts image 1; the earlier additions found
  // at most seven and evicted nothing.
  pool.add(9, 20, 20, 900);  // more than 7 held: the oldest free one goes
  EXPECT_EQ(disposed, std::vector<int>{1});
  EXPECT_EQ(pool.acquire(20, 20, 1000), 9);
  // An image in use is not handed out twice, and another size is no substitute, so the caller has
  // to render a new one.
  EXPECT_EQ(pool.acquire(20, 20, 1000), std::nullopt);
  EXPECT_EQ(pool.acquire(10, 10, 1000), 2);
  pool.release(9, 1000);
  disposed.clear();
  // The limit is 5850 − 5000 = 850, and images 3 to 8 carry times 300 to 800. Image 9 was released
  // at 1000 and image 2 is still in use, so both stay.
  pool.cleanup(5850);  // images 3..8 were last used more than 5 s before
  EXPECT_EQ(disposed, (std::vector<int>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(pool.entries().size(), 2u);
}

TEST(FireworksDriver, TrimmingAndDisposal) {
  Show s;
  s.driver.start();
  EXPECT_EQ(s.sched.liveTimers(), 2u);
  s.addStars(1001);
  for (int i = 0; i < 60; ++i) s.view.deadStars().push_back(Show::still(0));
  for (int i = 0; i < 120; ++i) s.view.deadSparks().push_back({});
  // Stamped 7000, these are only a second old at 8000, so it is their number and not their age
  // that clears them.
  for (int i = 0; i < 8; ++i) s.driver.images().add(100 + i, 1, 1, 7000);
  s.sched.advance(8000);
  EXPECT_EQ(s.view.deadStars().size(), 50u);
  EXPECT_EQ(s.view.deadSparks().size(), 100u);
  EXPECT_TRUE(s.driver.images().entries().empty());  // more than 6: every free image goes

  // With 1001 stars a 20 ms tick would skip rendering; one star makes sure there is a current
  // frame for dispose to release.
  s.view.stars().resize(1);
  s.driver.tick(20'000);
  ASSERT_TRUE(s.driver.currentFrame());
  s.driver.dispose();
  EXPECT_EQ(s.sched.liveTimers(), 0u);
  EXPECT_TRUE(s.live.empty());
  EXPECT_TRUE(s.view.disposed());
  EXPECT_TRUE(s.view.stars().empty());
  // Calls arriving after disposal must leave the view empty.
  s.driver.tick(40'000);
  s.driver.launch();
  EXPECT_TRUE(s.view.stars().empty());
}

}  // namespace
}  // namespace tavo::ui::kit
