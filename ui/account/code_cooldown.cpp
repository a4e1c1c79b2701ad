/*
 * Measures the wait between code requests from wall-clock instants and shows it through a
 * repeating scheduler timer, which must outlive the ticker.
 */
#include "ui/account/code_cooldown.hpp"

#include <algorithm>

namespace tavo::ui::account {

int cooldownElapsedSeconds(std::int64_t nowMs, std::optional<std::int64_t> startMs) {
  if (!startMs) return kCodeCooldownSeconds;
  // Start 10000 and now 22500 give 12 elapsed, so 18 remain. Clamping happens in 64 bits, before
  // the narrowing to int.
  const std::int64_t seconds = (nowMs - *startMs) / 1000;
  return static_cast<int>(std::clamp<std::int64_t>(seconds, 0, kCodeCooldownSeconds));
}

bool codeRequestAllowed(std::int64_t nowMs, std::optional<std::int64_t> startMs, bool force) {
  return force || cooldownElapsedSeconds(nowMs, startMs) >= kCodeCooldownSeconds;
}

int cooldownRemainingSeconds(std::int64_t nowMs, std::optional<std::int64_t> startMs) {
  return kCodeCooldownSeconds - cooldownElapsedSeconds(nowMs, startMs);
}

CountdownTicker::CountdownTicker(home::RuntimeScheduler& sched, std::function<void(int)> changed)
    : sched_(sched), changed_(std::move(changed)) {}

CountdownTicker::~CountdownTicker() {
  // The timer's callback holds this, so it must not outlive the object.
  if (timer_) sched_.cancelTimer(timer_);
}

void CountdownTicker::start(int seconds) {
  stop();
  value_ = std::max(0, seconds);
  if (changed_) changed_(value_);
  if (value_ == 0) return;
  timer_ = sched_.startTimer(1000, true, [this] {
    value_ = std::max(0, value_ - 1);
    if (value_ == 0) {
      // Cleared before changed_ runs, so a callback that calls start again keeps its new timer.
      sched_.cancelTimer(timer_);
      timer_ = 0;
    }
    if (changed_) changed_(value_);
  });
}

void CountdownTicker::stop() {
  if (timer_) sched_.cancelTimer(timer_), timer_ = 0;
  value_ = -1;
}

}  // namespace tavo::ui::account
