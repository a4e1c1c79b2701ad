/*
 * Runs one replaceable timer on top of a scheduler, and a hand-driven scheduler whose clock moves
 * only in advance(). That call picks the earliest due timer, sets the clock to its deadline, fires
 * it and drains posted work before choosing again. Frame work waits in its own queue for frame().
 */
#include "ui/home/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tavo::ui::home {

std::int64_t RuntimeScheduler::wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void OneShotTimer::start(std::int64_t delayMs, std::function<void()> fire) {
  cancel();
  id_ = sched_->startTimer(delayMs, false, [this, fire = std::move(fire)] {
    // Cleared before the call, so a start() made inside fire keeps its new id.
    id_ = 0;
    if (fire) fire();
  });
}

void OneShotTimer::cancel() {
  if (id_) sched_->cancelTimer(id_);
  id_ = 0;
}

RuntimeScheduler::TimerId VirtualScheduler::startTimer(std::int64_t delayMs, bool periodic,
                                                       std::function<void()> fire) {
  delayMs = std::max<std::int64_t>(delayMs, 0);
  TimerId id = next_++;
  // A periodic delay of 0 becomes period 1, because period 0 marks a one-shot.
  timers_[id] = Timer{now_ + delayMs, periodic ? std::max<std::int64_t>(delayMs, 1) : 0, order_++,
                      std::move(fire)};
  return id;
}

void VirtualScheduler::runPosted() {
  while (!posted_.empty()) {
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    fn();
  }
}

void VirtualScheduler::advance(std::int64_t ms) {
  const std::int64_t end = now_ + std::max<std::int64_t>(ms, 0);
  runPosted();
  for (;;) {
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due > end) continue;
      if (best == timers_.end() || it->second.due < best->second.due ||
          (it->second.due == best->second.due && it->second.order < best->second.order))
        best = it;
    }
    if (best == timers_.end()) break;
    now_ = std::max(now_, best->second.due);
    std::function<void()> fire = best->second.fire;  // the callback may cancel its own timer
    if (best->second.period > 0) {
      best->second.due += best->second.period;
      // A fresh order number puts this timer behind others already waiting for the same deadline.
      best->second.order = order_++;
    } else {
      timers_.erase(best);
    }
    fire();
    runPosted();
  }
  now_ = end;
}

void VirtualScheduler::frame() {
  runPosted();
  std::vector<std::function<void()>> work(std::make_move_iterator(frameWork_.begin()),
                                          std::make_move_iterator(frameWork_.end()));
  // Emptied before the loop, so work a callback schedules stays queued for the next frame.
  frameWork_.clear();
  for (auto& fn : work) {
    fn();
    runPosted();
  }
}

}  // namespace tavo::ui::home
