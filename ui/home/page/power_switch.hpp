#pragma once
// The power switch of the mobile home's connection tile: a five-step animation
// (off, loadingBeginning, loading, loadingEnding, on) that turns a tap into a connect or a
// disconnect and follows the tunnel's state when it is switched from elsewhere. It owns no
// VPN logic: the home hands it its callbacks. The beginning and ending animations and the
// pauses run on the scheduler, so that tests drive every step on virtual time.
#include <cmath>
#include <functional>
#include <memory>

#include "ui/home/scheduler.hpp"
#include "ui/kit/screen_hooks.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::home {

struct PowerSwitchCallbacks {
  // Awaited after a tap on an `off` switch; answers whether to go on (false: signed out).
  Hook<void(std::function<void(bool)>)> onBeforeStart;
  // Asked to connect; answers true when the tunnel is (or already was) connected.
  Hook<void(std::function<void(bool)>)> onConnect;
  Hook<void()> onConnected;
  Hook<void()> onDisconnect;  // not awaited
  // The connect status refresh run on a return to the front; calls `done` when it ends.
  Hook<void(std::function<void()> done)> refreshConnectStatus;
  Hook<ConnectStatus()> runtimeStatus;  // the connection runtime's status
};

class PowerSwitch : public std::enable_shared_from_this<PowerSwitch> {
 public:
  static constexpr std::int64_t kStartPauseMs = 200;
  static constexpr std::int64_t kBeginningMs = 700;  // "power-on" animation
  static constexpr std::int64_t kEndingMs = 500;     // "power-off" animation
  static constexpr std::int64_t kShakeMs = 300;

  static std::shared_ptr<PowerSwitch> create(RuntimeScheduler& sched, PowerSwitchCallbacks cb, ConnectStatus initial);
  ~PowerSwitch();
  // The switch leaves the screen: later results and timers do nothing.
  void dispose();

  SwitcherStatus status() const { return hooks_->status; }
  bool connectRequested() const { return hooks_->connectRequested; }
  // A shake runs after a failed connect; its start on the monotonic clock (-1: none yet).
  std::int64_t shakeStartedMs() const { return shakeStartedMs_; }
  int shakes() const { return shakes_; }
  // How many times the beginning ("power-on") and the ending ("power-off") animation was asked
  // to play from its first frame; the view plays its animation file on each new count.
  int beginningPlays() const { return beginningPlays_; }
  int endingPlays() const { return endingPlays_; }
  // The horizontal shake offset of progress v (0..1): three swings falling from 3 to 0.
  static double shakeOffset(double v) { return std::sin(6 * v * M_PI) * 3 * (1 - v); }
  // Runs after every change of what the view draws.
  std::function<void()> onChanged;

  // The tap handler, also the shortcut's toggle.
  void toggle();
  void stopIfActive();
  // The parent passed a new ConnectStatus.
  void setConnectStatus(ConnectStatus s);
  // The application came back to the front while the switch is shown: the connect status is
  // refreshed (one refresh at a time; none while connecting).
  void refreshOnResume();

 private:
  PowerSwitch(RuntimeScheduler& sched, PowerSwitchCallbacks cb);
  void setStatus(SwitcherStatus s);
  void start(bool connect);
  void stop();
  void onBeginningDone();
  void toLoadingEnding();
  void failure();
  void stopAnimations();

  RuntimeScheduler& sched_;
  PowerSwitchCallbacks cb_;
  std::unique_ptr<kit::PowerSwitchHooks> hooks_;
  OneShotTimer pause_, beginning_, ending_;
  bool disposed_ = false;
  std::uint64_t generation_ = 0;  // a stop or a status change makes older waits stale
  std::int64_t shakeStartedMs_ = -1;
  int shakes_ = 0;
  int beginningPlays_ = 0, endingPlays_ = 0;
};

}  // namespace tavo::ui::home
