#pragma once
// The e-mail code cool-down: one code request per 30 s. The start of the last request is
// kept in milliseconds of the wall clock; the elapsed time is clamped to 0..30 s, so a clock
// set back never stretches the wait beyond 30 s. `CountdownTicker` shows the seconds left,
// ticking every second down to 0 (-1 while stopped).
#include <cstdint>
#include <functional>
#include <optional>

#include "ui/home/scheduler.hpp"

namespace tavo::ui::account {

inline constexpr int kCodeCooldownSeconds = 30;

// Whole seconds since the cool-down start, within 0..30; 30 when none is stored.
int cooldownElapsedSeconds(std::int64_t nowMs, std::optional<std::int64_t> startMs);
// A request may go out: forced, or the cool-down is over.
bool codeRequestAllowed(std::int64_t nowMs, std::optional<std::int64_t> startMs, bool force);
// Seconds the countdown restarts at for a request inside the cool-down (1..30).
int cooldownRemainingSeconds(std::int64_t nowMs, std::optional<std::int64_t> startMs);

class CountdownTicker {
 public:
  CountdownTicker(home::RuntimeScheduler& sched, std::function<void(int)> changed);
  ~CountdownTicker();
  void start(int seconds);
  void stop();
  int value() const { return value_; }

 private:
  home::RuntimeScheduler& sched_;
  std::function<void(int)> changed_;
  int value_ = -1;
  home::RuntimeScheduler::TimerId timer_ = 0;
};

}  // namespace tavo::ui::account
