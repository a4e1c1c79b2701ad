/*
 * Drives the power switch from off through a timed beginning to loading, then through a timed
 * ending to on, and drops it back to off on a stop or a failed connect. The current step lives in
 * the hooks object, which is also handed start, toLoadingEnding and stopAnimations to call. Timers
 * and callbacks hold weak pointers and look at the switch's state again before they act. Waits for
 * an answer from outside also compare generation_, so an answer that arrives after a stop is
 * dropped.
 */
#include "ui/home/page/power_switch.hpp"

namespace tavo::ui::home {

namespace {
// Connecting maps straight to loading, so a switch created in the middle of a connect shows no
// beginning animation.
SwitcherStatus initialStatus(ConnectStatus s) {
  switch (s) {
    case ConnectStatus::connected: return SwitcherStatus::on;
    case ConnectStatus::connecting: return SwitcherStatus::loading;
    case ConnectStatus::disconnected: break;
  }
  return SwitcherStatus::off;
}
}  // namespace

PowerSwitch::PowerSwitch(RuntimeScheduler& sched, PowerSwitchCallbacks cb)
    : sched_(sched), cb_(std::move(cb)), pause_(sched), beginning_(sched), ending_(sched) {}

std::shared_ptr<PowerSwitch> PowerSwitch::create(RuntimeScheduler& sched, PowerSwitchCallbacks cb,
                                                 ConnectStatus initial) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<PowerSwitch> p(new PowerSwitch(sched, std::move(cb)));
  // The switch owns the hooks that store these lambdas, so a shared pointer in them would form a
  // cycle and the switch would never be destroyed.
  std::weak_ptr<PowerSwitch> weak = p;
  p->hooks_ = std::make_unique<kit::PowerSwitchHooks>(
      kit::PowerSwitchHooks::Deps{
          .startPowerSwitch =
              [weak] {
                // With false the animation runs but onBeginningDone does not call onConnect.
                if (auto s = weak.lock()) s->start(false);
              },
          .playEndingAfterFrame =
              [weak] {
                if (auto s = weak.lock()) s->toLoadingEnding();
              },
          .stopPending =
              [weak] {
                if (auto s = weak.lock()) s->stopAnimations();
              },
          .runStatusRefresh = p->cb_.refreshConnectStatus,
          .runtimeStatus = p->cb_.runtimeStatus,
      },
      initial);
  p->hooks_->status = initialStatus(initial);
  return p;
}

PowerSwitch::~PowerSwitch() { dispose(); }

void PowerSwitch::dispose() {
  disposed_ = true;
  // Makes answers still awaited by toggle and onBeginningDone stale.
  ++generation_;
  stopAnimations();
  pause_.cancel();
}

void PowerSwitch::setStatus(SwitcherStatus s) {
  // Setting the same status again does not notify the view.
  if (disposed_ || hooks_->status == s) return;
  hooks_->status = s;
  if (onChanged) onChanged();
}

void PowerSwitch::stopAnimations() {
  // The start pause is left alone here: stop and dispose cancel it themselves, and failure starts
  // it again for the shake.
  beginning_.cancel();
  ending_.cancel();
}

void PowerSwitch::toggle() {
  if (disposed_) return;
  // Every step but off counts as on, so a tap while connecting cancels the connect.
  if (status() != SwitcherStatus::off) return stop();
  std::weak_ptr<PowerSwitch> weak = weak_from_this();
  // A stop or a disconnected status while the question is open raises generation_, and the late
  // answer then starts nothing.
  const auto gen = generation_;
  cb_.onBeforeStart([weak, gen](bool goOn) {
    auto s = weak.lock();
    if (!s || s->disposed_ || s->generation_ != gen || !goOn) return;
    s->start(true);
  });
}

void PowerSwitch::stopIfActive() {
  if (status() != SwitcherStatus::off) stop();
}

void PowerSwitch::start(bool connect) {
  if (disposed_) return;
  if (status() != SwitcherStatus::off) {
    // A request made during the beginning does not restart it; onBeginningDone reads the flag when
    // the animation ends.
    if (connect) hooks_->connectRequested = true;
    return;
  }
  hooks_->connectRequested = connect;
  setStatus(SwitcherStatus::loadingBeginning);
  std::weak_ptr<PowerSwitch> weak = weak_from_this();
  // The 200 ms pause and the 700 ms beginning run one after the other, so onConnect is asked about
  // 900 ms after start.
  pause_.start(kStartPauseMs, [weak] {
    auto s = weak.lock();
    if (!s || s->disposed_ || s->status() != SwitcherStatus::loadingBeginning) return;
    ++s->beginningPlays_;
    s->beginning_.start(kBeginningMs, [weak] {
      if (auto s2 = weak.lock()) s2->onBeginningDone();
    });
    // The play count rose without a status change, so setStatus did not notify the view.
    if (s->onChanged) s->onChanged();
  });
}

void PowerSwitch::stop() {
  hooks_->connectRequested = false;
  hooks_->connectedReached = false;
  // Raised before onDisconnect runs, so a connect answer given from inside that call is already
  // stale.
  ++generation_;
  cb_.onDisconnect();
  stopAnimations();
  pause_.cancel();
  setStatus(SwitcherStatus::off);
}

void PowerSwitch::onBeginningDone() {
  if (disposed_ || status() != SwitcherStatus::loadingBeginning) return;
  setStatus(SwitcherStatus::loading);
  if (hooks_->connectRequested) {
    // Cleared before the call, so one request leads to one onConnect.
    hooks_->connectRequested = false;
    std::weak_ptr<PowerSwitch> weak = weak_from_this();
    const auto gen = generation_;
    cb_.onConnect([weak, gen](bool ok) {
      auto s = weak.lock();
      // A result after a stop, or after the tunnel's state moved the switch on, changes nothing.
      if (!s || s->disposed_ || s->generation_ != gen || s->status() != SwitcherStatus::loading) return;
      if (ok) {
        s->cb_.onConnected();
        s->toLoadingEnding();
      } else {
        s->failure();
      }
    });
    return;
  }
  // Without a request there is no answer to wait for: the ending follows at once if the tunnel was
  // already reached, else the switch stays in loading.
  if (hooks_->connectedReached) toLoadingEnding();
}

void PowerSwitch::toLoadingEnding() {
  const SwitcherStatus w = status();
  // From off or on nothing happens, so a late call cannot switch a stopped switch on.
  if (disposed_ || (w != SwitcherStatus::loading && w != SwitcherStatus::loadingBeginning &&
                    w != SwitcherStatus::loadingEnding))
    return;
  hooks_->connectedReached = false;
  // The ending may cut the beginning short, so its pause and its timer must not fire later.
  beginning_.cancel();
  pause_.cancel();
  setStatus(SwitcherStatus::loadingEnding);
  std::weak_ptr<PowerSwitch> weak = weak_from_this();
  // The ending timer starts a frame after the status change; a stop in between is caught by the
  // second status check.
  sched_.afterFrame([weak] {
    auto s = weak.lock();
    if (!s || s->disposed_ || s->status() != SwitcherStatus::loadingEnding) return;
    ++s->endingPlays_;
    s->ending_.start(kEndingMs, [weak] {
      auto s2 = weak.lock();
      if (s2 && s2->status() == SwitcherStatus::loadingEnding) s2->setStatus(SwitcherStatus::on);
    });
    if (s->onChanged) s->onChanged();
  });
}

void PowerSwitch::failure() {
  stopAnimations();
  setStatus(SwitcherStatus::off);
  std::weak_ptr<PowerSwitch> weak = weak_from_this();
  // The switch is already off here, so the view learns of the shake from the new count and start
  // time.
  pause_.start(kStartPauseMs, [weak] {
    auto s = weak.lock();
    if (!s || s->disposed_) return;
    s->shakeStartedMs_ = s->sched_.monotonicMs();
    ++s->shakes_;
    if (s->onChanged) s->onChanged();
  });
}

void PowerSwitch::refreshOnResume() {
  if (!disposed_) hooks_->refreshOnResume(true);
}

void PowerSwitch::setConnectStatus(ConnectStatus c) {
  if (disposed_) return;
  const SwitcherStatus before = status();
  // A connect answer still on its way must not move the switch once the tunnel is reported down.
  if (c == ConnectStatus::disconnected) ++generation_;
  if (c == ConnectStatus::disconnected) pause_.cancel();
  hooks_->onInput(c);
  // The status sits in the hooks, where onInput can change it without setStatus, so the values
  // before and after are compared to notify the view.
  if (status() != before && onChanged) onChanged();
}

}  // namespace tavo::ui::home
