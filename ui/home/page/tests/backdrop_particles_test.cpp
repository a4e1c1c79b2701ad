#include "ui/home/page/backdrop_particles.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavo::ui::home {
namespace {

// Runs the ticker from `fromMs` for `ms` in 33 ms frames while it runs; answers the last time.
double runFrames(BackdropParticles& f, double fromMs, double ms, int* maxTwinkles = nullptr) {
  double t = fromMs;
  for (; t < fromMs + ms && f.ticking(); t += 33) {
    f.frame(t);
    if (maxTwinkles) *maxTwinkles = std::max(*maxTwinkles, f.twinkling());
  }
  return t;
}

TEST(BackdropParticles, RandomDrawsAndRebornDotsStayInTheirRanges) {
  BackdropParticles f(7);
  for (int i = 0; i < 1000; ++i) {
    const double r = f.random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
  f.start(true, BatteryState::unknown);
  ASSERT_EQ(f.particles().size(), 60u);
  const std::set<double> sizes{0.3, 0.7, 1.0}, bright{0.1, 0.3, 0.6, 0.8, 1.0};
  for (const auto& p : f.particles()) {
    EXPECT_GE(p.x, -1.0);
    EXPECT_LT(p.x, 1.0);
    EXPECT_GE(p.y, -1.0);
    EXPECT_LT(p.y, 1.0);
    EXPECT_GE(p.life, 0.3);  // the start's mixed brightness: 0.3 to 1.5
    EXPECT_LT(p.life, 1.5);
    EXPECT_TRUE(sizes.count(p.size));
    EXPECT_TRUE(bright.count(p.brightness));
    EXPECT_GE(p.speed, 0.3);
    EXPECT_LT(p.speed, 0.9);
    EXPECT_EQ(p.twinkleStart, 0);
    EXPECT_EQ(p.drawA, 1.0);
    EXPECT_EQ(p.drawB, -1.0);
  }
  // Connected: dots fade, and each is reborn at once when it goes dark.
  f.setBackdropLevel(0.2);
  runFrames(f, 33, 60'000);
  for (const auto& p : f.particles()) {
    EXPECT_GE(p.life, 0.1);
    EXPECT_LT(p.life, 1.5);
  }
}

TEST(BackdropParticles, LevelRisesAndFallsOverOneAndAHalfSecondsAndTheTickerStops) {
  BackdropParticles f(1, /*maxTwinkles=*/0);
  f.start(true, BatteryState::unknown);
  EXPECT_FALSE(f.ticking()) << "level 0 and no twinkles: nothing to draw";

  f.setBackdropLevel(0.2);
  ASSERT_TRUE(f.ticking()) << "a level rising from 0 starts the ticker";
  EXPECT_FALSE(f.frame(20)) << "at most one simulated frame per 33 ms";
  f.frame(33);
  EXPECT_GT(f.level(), 0.0);
  EXPECT_LT(f.level(), 0.01) << "ease-in: slow at first";
  double t = runFrames(f, 66, 1400);
  EXPECT_GT(f.level(), 0.1);
  EXPECT_LT(f.level(), 0.2);
  t = runFrames(f, t, 200);
  EXPECT_DOUBLE_EQ(f.level(), 0.2);
  EXPECT_TRUE(f.ticking()) << "connected: the dots keep fading";

  // Disconnected: the level falls (the overshooting curve never drives it below 0), then the
  // ticker stops.
  f.setBackdropLevel(0);
  double lowest = 1;
  for (; f.ticking() && t < 60'000; t += 33) {
    f.frame(t);
    lowest = std::min(lowest, f.level());
  }
  EXPECT_GE(lowest, 0.0);
  EXPECT_EQ(f.level(), 0.0);
  EXPECT_FALSE(f.ticking());
  EXPECT_LT(t, 2000 + 1600) << "stopped once the level reached 0";
}

TEST(BackdropParticles, BatteryAndBackgroundHoldTheFieldStill) {
  BackdropParticles f(3);
  f.start(true, BatteryState::charging);
  f.setBackdropLevel(0.2);
  double t = runFrames(f, 33, 2000);
  ASSERT_DOUBLE_EQ(f.level(), 0.2);

  // On battery power the level goes to 0 and twinkling stops; the ticker then stops too.
  f.onBattery(BatteryState::discharging);
  EXPECT_EQ(f.twinkling(), 0);
  t = runFrames(f, t, 3000);
  EXPECT_EQ(f.level(), 0.0);
  EXPECT_FALSE(f.ticking());
  for (const auto& p : f.particles()) EXPECT_EQ(p.twinkleStart, 0);

  // Plugged in: back to the page's level.
  f.onBattery(BatteryState::full);
  ASSERT_TRUE(f.ticking());
  t = runFrames(f, 0, 2000);
  EXPECT_DOUBLE_EQ(f.level(), 0.2);

  // Leaving the foreground (or a hidden window) darkens at once and stops the ticker.
  f.onLifecycle(false);
  EXPECT_EQ(f.level(), 0.0);
  EXPECT_EQ(f.twinkling(), 0);
  runFrames(f, t, 200);
  EXPECT_FALSE(f.ticking());
  f.onLifecycle(true);
  EXPECT_TRUE(f.ticking());
}

TEST(BackdropParticles, AtMostTwentyDotsTwinkle) {
  BackdropParticles f(11);
  f.start(true, BatteryState::unknown);
  ASSERT_TRUE(f.ticking()) << "twinkles keep the ticker running at level 0";
  int most = 0;
  runFrames(f, 33, 120'000, &most);
  EXPECT_GT(most, 5);
  EXPECT_LE(most, 20);
  int counted = 0;
  for (const auto& p : f.particles()) counted += p.twinkleStart > 0;
  EXPECT_EQ(counted, f.twinkling());
}

TEST(BackdropParticles, DotsDrawWhereTheyAreAndDarkOnesNotAtAll) {
  BackdropParticles f(3);
  f.start(true, BatteryState::unknown);
  ASSERT_EQ(f.particleCount(), 60u);
  auto& p = f.particles()[0];
  p.x = 0.5;
  p.y = -0.5;
  p.size = 1.0;
  p.brightness = 1.0;
  p.life = 1.0;
  p.twinkleStart = 0;
  auto d = f.particleDraw(0, 1.0, 200, 100);
  EXPECT_DOUBLE_EQ(d.centre.x, 150);
  EXPECT_DOUBLE_EQ(d.centre.y, 25);
  EXPECT_DOUBLE_EQ(d.radius, 7);
  EXPECT_DOUBLE_EQ(d.opacity, 0.55);
  // Half a twinkle later (1 / (2 speed) seconds) the dot is at its dimmest.
  p.speed = 0.5;
  p.twinkleStart = 1.0;
  EXPECT_NEAR(f.particleDraw(0, 2.0, 200, 100).opacity, 0.55 * 0.35, 1e-9);
  p.life = 0.05;
  EXPECT_EQ(f.particleDraw(0, 2.0, 200, 100).opacity, 0);
}

}  // namespace
}  // namespace tavo::ui::home
