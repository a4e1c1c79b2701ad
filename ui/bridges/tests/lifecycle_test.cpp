/*
 * Drives AppLifecycleCoordinator and runSplashStartup through dependency structs filled with
 * lambdas, so the clock, the timers and the refresh steps are in the test's hands. The lambdas
 * count calls or append names to a list, and the checks compare those counts and orders. A refresh
 * step passes control on by calling the callback it was given: a lambda that calls it at once lets
 * the chain run on inside the same call, one that keeps it stops the chain there.
 */
#include "ui/bridges/lifecycle.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavo::ui::bridges {
namespace {

struct LifecycleTest : ::testing::Test {
  bool tunnel = false;
  std::vector<bool> pushed;  // what the inputs sync sent to the core
  // Starts as false, so a first push of false would not be recorded.
  bool lastPushed = false;
  int ticks = 0, refreshes = 0, trayRebuilds = 0, trayNow = 0;
  std::int64_t now = 10'000;
  // Declared last so that it is destroyed first: its lambdas capture this fixture and use the
  // fields above.
  std::unique_ptr<AppLifecycleCoordinator> c;
  void SetUp() override {
    LifecycleDeps d{
        .tunnelFlag = [this] { return tunnel; },
        .setInBackground =
            [this](bool b) {
              if (b == lastPushed) return;  // the sync pushes only a change
              lastPushed = b;
              pushed.push_back(b);
            },
        .bumpResumedTick = [this] { ++ticks; },
        .nowMs = [this] { return now; },
        .signedIn = [] { return false; },
        .refreshUserSession = [](std::function<void()> done) { done(); },
        .scheduleAnalyticsFlush = [] {},
        .refreshAppConfig = [](std::function<void()> done) { done(); },
        .refreshNodeRegions =
            [this](std::function<void()> f) {
              // The regions step comes after the config step, so this count rises only when a
              // refresh has got that far.
              ++refreshes;
              f();
            },
        .loadTunnelData = [](std::function<void()> done) { done(); },
        .rebuildTrayNow = [this] { ++trayNow; },
        .scheduleTrayRebuild = [this] { ++trayRebuilds; },
    };
    c = std::make_unique<AppLifecycleCoordinator>(std::move(d));
  }
};

TEST_F(LifecycleTest, LifecycleStatesAndTheInputsPush) {
  tunnel = true;
  c->onLifecycleState(AppLifecycleState::paused);
  EXPECT_TRUE(c->inBackground());
  EXPECT_TRUE(c->tunnelWasUp());
  EXPECT_FALSE(c->uiHidden());
  c->onLifecycleState(AppLifecycleState::hidden);  // background unchanged: no second push
  EXPECT_TRUE(c->uiHidden());
  // Repeats are dropped in the fixture's lambda, so this holds even if the coordinator sends the
  // same value twice.
  EXPECT_EQ(pushed, std::vector<bool>{true});
  c->onLifecycleState(AppLifecycleState::inactive);
  EXPECT_EQ(pushed, std::vector<bool>{true});
  c->onLifecycleState(AppLifecycleState::resumed);
  EXPECT_FALSE(c->inBackground() || c->uiHidden() || c->tunnelWasUp());
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(pushed, (std::vector<bool>{true, false}));
}

// The foreground refresh of a signed-in user refreshes the user's information first and goes
// on only once that finished; signed out, that step is left out.
TEST(LifecycleRefresh, TheSessionRefreshComesFirstForASignedInUser) {
  for (const bool signedIn : {true, false}) {
    std::vector<std::string> steps;
    std::function<void()> sessionDone;
    LifecycleDeps d{
        .tunnelFlag = [] { return false; },
        .setInBackground = [](bool) {},
        .bumpResumedTick = [] {},
        .nowMs = [] { return 100'000; },
        .signedIn = [&] { return signedIn; },
        .refreshUserSession =
            [&](std::function<void()> done) {
              steps.push_back("session");
              // Kept instead of called, so the test can look at the steps before it lets the
              // session finish.
              sessionDone = std::move(done);
            },
        .scheduleAnalyticsFlush = [] {},
        .refreshAppConfig =
            [&](std::function<void()> done) {
              steps.push_back("config");
              done();
            },
        .refreshNodeRegions =
            [&](std::function<void()> done) {
              steps.push_back("regions");
              done();
            },
        .loadTunnelData = [](std::function<void()> done) { done(); },
        .rebuildTrayNow = [] {},
        .scheduleTrayRebuild = [] {},
    };
    AppLifecycleCoordinator c(std::move(d));
    bool finished = false;
    c.refreshOnForeground(true, [&] { finished = true; });
    if (signedIn) {
      EXPECT_EQ(steps, std::vector<std::string>{"session"});
      EXPECT_FALSE(finished);
      // Calling an empty std::function throws, so stop here if no callback was handed over.
      ASSERT_TRUE(sessionDone);
      sessionDone();
      EXPECT_EQ(steps, (std::vector<std::string>{"session", "config", "regions"}));
    } else {
      EXPECT_EQ(steps, (std::vector<std::string>{"config", "regions"}));
    }
    EXPECT_TRUE(finished);
  }
}

TEST_F(LifecycleTest, WindowChangesRefreshAtMostOncePerGuard) {
  c->updateWindowState(false, true, true);  // minimised
  EXPECT_TRUE(c->uiHidden());
  EXPECT_EQ(trayRebuilds, 1);
  c->updateWindowState(true, true, false);  // restored with focus
  EXPECT_FALSE(c->uiHidden());
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(trayNow, 1);
  // The clock goes from 10,000 to 10,500, which is 500 ms after the last refresh, so the count
  // must stay at 1 until the forced call.
  now += 500;
  c->updateWindowState(false, true, true);
  c->updateWindowState(true, true, false);  // within 1.5 s: no refresh
  EXPECT_EQ(refreshes, 1);
  c->refreshOnForeground(true);  // forced always runs
  EXPECT_EQ(refreshes, 2);
  // A focus change of an inactive window asks for no rebuild; of an active one it does.
  c->windowHidden();
  // Taken after windowHidden, so that a rebuild scheduled by the hiding does not count.
  const int before = trayRebuilds;
  c->updateWindowState(true, false, false);
  EXPECT_EQ(trayRebuilds, before);
  c->windowShown();
  c->updateWindowState(false);
  // windowShown and the loss of focus together account for the two rebuilds.
  EXPECT_EQ(trayRebuilds, before + 2);
}

TEST(SplashStartup, WaitsForThePermissionAndAtLeast800ms) {
  std::vector<std::pair<std::int64_t, std::function<void()>>> timers;
  // Answers are used up in order, one per question, so the list must be at least as long as the
  // number of questions.
  std::vector<std::optional<NetworkStatus>> answers{NetworkStatus::notAuthorized, NetworkStatus::notAuthorized,
                                                    NetworkStatus::connected};
  int asked = 0, marks = 0, autoNode = 0;
  std::vector<std::string> order;
  auto step = [&](std::function<void()> g) {
    order.push_back("step");
    g();
  };
  SplashDeps d{
      .checkNetworkPermission = [&](auto done) { done(answers[asked++]); },
      .markPermissionAwaited = [&] { ++marks; },
      .ensureDeviceId =
          [&](std::function<void()> f) {
            order.push_back("device");
            f();
          },
      .closeOtherVpnOnce =
          [&](std::function<void()> f) {
            order.push_back("close");
            f();
          },
      .refreshLoginToken = step,
      .loadPackageInfo = step,
      .initTunnelData = step,
      .after = [&](std::int64_t ms, std::function<void()> f) { timers.emplace_back(ms, std::move(f)); },
      .connected = [] { return true; },
      .refreshAutoNode = [&] { ++autoNode; },
  };
  bool done = false;
  runSplashStartup(d, [&] { done = true; });
  // Each notAuthorized answer leaves one 1000 ms timer whose callback asks again. Two rounds use
  // up both, and the third answer lets the startup go on.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 1000);
    // Moved out before the clear, because running it adds the next timer to the same vector;
    // called in place, the function could be moved or destroyed while it runs.
    auto f = std::move(timers[0].second);
    timers.clear();
    f();
  }
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"device", "close", "step", "step", "step"}));
  EXPECT_FALSE(done);  // every other step was immediate: the 800 ms still hold it
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, 800);
  timers[0].second();
  EXPECT_TRUE(done);
  EXPECT_EQ(autoNode, 1);
}

}  // namespace
}  // namespace tavo::ui::bridges
