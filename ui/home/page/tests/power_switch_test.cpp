// The power switch's steps on virtual time: taps, status changes mid-animation, late connect
// results and the shake after a failure.
#include <gtest/gtest.h>

#include "ui/home/page/power_switch.hpp"

namespace tavo::ui::home {
namespace {

using S = SwitcherStatus;

// Runs one switch on a virtual clock with every callback replaced by a counter. The completions of
// a connect and of a refresh are kept in pending and finishRefresh, so a test decides when they
// arrive, or that they never do. The callbacks capture this, so a Rig must stay where it was
// built.
struct Rig {
  VirtualScheduler sched;
  int before = 0, connects = 0, connected = 0, disconnects = 0, refreshes = 0;
  bool beforeAnswer = true;
  ConnectStatus runtime = ConnectStatus::disconnected;
  std::function<void(bool)> pending;
  std::function<void()> finishRefresh;
  std::shared_ptr<PowerSwitch> sw;
  explicit Rig(ConnectStatus initial = ConnectStatus::disconnected) {
    sw = PowerSwitch::create(sched,
                             PowerSwitchCallbacks{
                                 .onBeforeStart =
                                     [this](std::function<void(bool)> done) {
                                       ++before;
                                       // Answered inside the call itself, so a tap has already
                                       // been accepted or refused when toggle() returns.
                                       done(beforeAnswer);
                                     },
                                 .onConnect =
                                     [this](std::function<void(bool)> done) {
                                       ++connects;
                                       // Kept rather than called: the connect stays open until
                                       // answer() runs.
                                       pending = std::move(done);
                                     },
                                 .onConnected = [this] { ++connected; },
                                 .onDisconnect = [this] { ++disconnects; },
                                 .refreshConnectStatus =
                                     [this](std::function<void()> done) {
                                       ++refreshes;
                                       finishRefresh = std::move(done);
                                     },
                                 .runtimeStatus = [this] { return runtime; },
                             },
                             initial);
  }
  // Through the pause and the beginning animation.
  void throughBeginning() { sched.advance(PowerSwitch::kStartPauseMs + PowerSwitch::kBeginningMs); }
  // The ending animation starts on a frame, so the frame has to come before the clock moves on by
  // kEndingMs.
  void throughEnding() {
    sched.frame();
    sched.advance(PowerSwitch::kEndingMs);
  }
  void answer(bool ok) {
    // Moved out and cleared before the call, so a connect started from inside it could store its
    // own completion. The explicit nullptr matters because a moved-from std::function has no
    // specified content, and a later test checks pending for emptiness.
    auto f = std::move(pending);
    pending = nullptr;
    f(ok);
  }
};

TEST(PowerSwitch, ResumeRefreshesTheStatusOnceAtATimeAndNotWhileConnecting) {
  Rig r;
  r.sw->refreshOnResume();
  r.sw->refreshOnResume();
  // The second call is dropped because the first refresh has not finished; finishRefresh() opens
  // the way for the next one.
  EXPECT_EQ(r.refreshes, 1);
  r.finishRefresh();
  r.sw->refreshOnResume();
  EXPECT_EQ(r.refreshes, 2);
  r.finishRefresh();
  r.runtime = ConnectStatus::connecting;  // a connect from elsewhere
  r.sw->refreshOnResume();
  // Set back so that the next call can be refused only because of setConnectStatus. The count
  // checked below covers both refused calls.
  r.runtime = ConnectStatus::disconnected;
  r.sw->setConnectStatus(ConnectStatus::connecting);  // the home's own input
  r.sw->refreshOnResume();
  EXPECT_EQ(r.refreshes, 2);
  // No longer connecting and no refresh open, which leaves dispose() as the only reason for the
  // last call to be refused.
  r.sw->setConnectStatus(ConnectStatus::disconnected);
  r.sw->dispose();
  r.sw->refreshOnResume();
  EXPECT_EQ(r.refreshes, 2);
}

TEST(PowerSwitch, InitialStatusFollowsTheTunnel) {
  // The temporary Rig lives to the end of the full expression, so the switch still exists when its
  // status is read.
  EXPECT_EQ(Rig(ConnectStatus::disconnected).sw->status(), S::off);
  EXPECT_EQ(Rig(ConnectStatus::connecting).sw->status(), S::loading);
  EXPECT_EQ(Rig(ConnectStatus::connected).sw->status(), S::on);
  // Built while connecting: the ring at once, no beginning animation.
  Rig r(ConnectStatus::connecting);
  r.sched.advance(PowerSwitch::kStartPauseMs + PowerSwitch::kBeginningMs);
  EXPECT_EQ(r.sw->beginningPlays(), 0);
}

TEST(PowerSwitch, TapConnectsThroughEveryStep) {
  Rig r;
  r.sw->toggle();
  EXPECT_EQ(r.before, 1);
  EXPECT_EQ(r.sw->status(), S::loadingBeginning);
  // The beginning animation plays once the 200 ms pause is over, the ending one after a frame.
  r.sched.advance(PowerSwitch::kStartPauseMs - 1);
  EXPECT_EQ(r.sw->beginningPlays(), 0);
  // 199 ms were not enough; the last millisecond completes the pause, so its end is inclusive.
  r.sched.advance(1);
  EXPECT_EQ(r.sw->beginningPlays(), 1);
  r.sched.advance(PowerSwitch::kBeginningMs);
  EXPECT_EQ(r.sw->status(), S::loading);
  EXPECT_EQ(r.connects, 1);
  r.answer(true);
  EXPECT_EQ(r.connected, 1);
  EXPECT_EQ(r.sw->status(), S::loadingEnding);
  EXPECT_EQ(r.sw->endingPlays(), 0);
  r.sched.frame();
  EXPECT_EQ(r.sw->endingPlays(), 1);
  r.sched.advance(PowerSwitch::kEndingMs);
  EXPECT_EQ(r.sw->status(), S::on);
  // Still 1: the beginning animation is not played again on the way to on.
  EXPECT_EQ(r.sw->beginningPlays(), 1);
  // Tapping an on switch stops it.
  r.sw->toggle();
  EXPECT_EQ(r.sw->status(), S::off);
  EXPECT_EQ(r.disconnects, 1);
}

TEST(PowerSwitch, DoesNotStartWhenBeforeStartRefuses) {
  Rig r;
  r.beforeAnswer = false;  // signed out
  r.sw->toggle();
  // Runs past the time a start would have needed, so a delayed connect would show up in the count.
  r.throughBeginning();
  EXPECT_EQ(r.sw->status(), S::off);
  EXPECT_EQ(r.connects, 0);
}

TEST(PowerSwitch, TapWhileLoadingStopsAndIgnoresTheLateResult) {
  // With true the second tap falls inside the pause; with false it comes after the beginning
  // animation, when the connect is waiting for its answer.
  for (bool duringBeginning : {true, false}) {
    Rig r;
    r.sw->toggle();
    if (!duringBeginning) r.throughBeginning();
    r.sw->toggle();
    // Stopped within the pause, the beginning animation never played.
    EXPECT_EQ(r.sw->beginningPlays(), duringBeginning ? 0 : 1);
    EXPECT_EQ(r.sw->status(), S::off);
    EXPECT_EQ(r.disconnects, 1);
    // Moves beyond the point where the stopped start would have gone on, to show that no leftover
    // timer revives it.
    r.throughBeginning();
    EXPECT_EQ(r.sw->status(), S::off);
    // A stop during the beginning may leave no connect to answer, and calling an empty
    // std::function throws.
    if (r.pending) r.answer(true);
    EXPECT_EQ(r.connected, 0);
    EXPECT_EQ(r.sw->status(), S::off);
  }
}

TEST(PowerSwitch, FailedConnectShakesAfterAPause) {
  Rig r;
  r.sw->toggle();
  r.throughBeginning();
  r.answer(false);
  EXPECT_EQ(r.sw->status(), S::off);
  // The switch is off at once, but the shake waits for kStartPauseMs.
  EXPECT_EQ(r.sw->shakes(), 0);
  r.sched.advance(PowerSwitch::kStartPauseMs);
  EXPECT_EQ(r.sw->shakes(), 1);
  // The offset is zero at both ends, so the shake starts and finishes at the resting position.
  EXPECT_NEAR(PowerSwitch::shakeOffset(0), 0, 1e-9);
  EXPECT_NEAR(PowerSwitch::shakeOffset(1), 0, 1e-9);
  EXPECT_LE(std::abs(PowerSwitch::shakeOffset(1.0 / 12)), 3.0);
}

TEST(PowerSwitch, FollowsTheTunnelWithoutATap) {
  Rig r;
  r.sw->setConnectStatus(ConnectStatus::connecting);
  EXPECT_EQ(r.sw->status(), S::loadingBeginning);
  r.sw->setConnectStatus(ConnectStatus::connected);  // during the beginning animation
  // The early connected status does not cut the animation short: it plays out, and the switch then
  // goes straight to the ending without waiting in loading.
  r.throughBeginning();
  EXPECT_EQ(r.sw->status(), S::loadingEnding);
  r.throughEnding();
  EXPECT_EQ(r.sw->status(), S::on);
  // Neither counter can be negative, so a zero sum means both callbacks stayed unused.
  EXPECT_EQ(r.connects + r.connected, 0);
  // Disconnected from elsewhere: off at once, no disconnect call.
  r.sw->setConnectStatus(ConnectStatus::disconnected);
  EXPECT_EQ(r.sw->status(), S::off);
  EXPECT_EQ(r.disconnects, 0);
}

TEST(PowerSwitch, ConnectedWhileAwaitingTheConnect) {
  Rig r;
  r.sw->toggle();
  r.throughBeginning();
  r.sw->setConnectStatus(ConnectStatus::connecting);
  r.sw->setConnectStatus(ConnectStatus::connected);
  // The status alone ends the wait, while the connect's own completion is still pending.
  EXPECT_EQ(r.sw->status(), S::loadingEnding);
  r.answer(true);  // late: onConnected is not called
  EXPECT_EQ(r.connected, 0);
  r.throughEnding();
  EXPECT_EQ(r.sw->status(), S::on);
}

TEST(PowerSwitch, DisposedSwitchIgnoresEverything) {
  Rig r;
  r.sw->toggle();
  r.throughBeginning();
  r.sw->dispose();
  // The rig still holds the switch, so the late answer reaches a disposed object, not a destroyed
  // one.
  r.answer(true);
  EXPECT_EQ(r.connected, 0);
  EXPECT_EQ(r.sched.liveTimers(), 0u);
}

}  // namespace
}  // namespace tavo::ui::home
