#pragma once
// Timers, frames and the clocks of the UI loop: the one scheduler of every screen area and of
// the kit. App drives it from Qt; tests drive `VirtualScheduler` by hand.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>

namespace tavo::ui::home {

class RuntimeScheduler {
 public:
  using TimerId = std::uint64_t;  // 0 is never a live timer
  virtual ~RuntimeScheduler() = default;
  // Milliseconds of a clock that never goes back.
  virtual std::int64_t monotonicMs() = 0;
  // Milliseconds since the Unix epoch (deadlines the service gives as dates).
  virtual std::int64_t wallMs();
  // A one-shot (periodic false) or periodic timer; fire runs on the loop.
  virtual TimerId startTimer(std::int64_t delayMs, bool periodic, std::function<void()> fire) = 0;
  // Cancelling an unknown or finished timer does nothing.
  virtual void cancelTimer(TimerId id) = 0;
  // Runs fn on the loop at the next opportunity, after the current work.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn once after the next frame.
  virtual void afterFrame(std::function<void()> fn) = 0;
};

// Virtual time for tests: nothing runs until the test advances time, runs the posted work or
// draws a frame.
class VirtualScheduler : public RuntimeScheduler {
 public:
  std::int64_t monotonicMs() override { return now_; }
  // The wall clock moves with the virtual time from `wallStart`.
  std::int64_t wallMs() override { return wallStart + now_; }
  std::int64_t wallStart = 1'700'000'000'000;
  TimerId startTimer(std::int64_t delayMs, bool periodic, std::function<void()> fire) override;
  void cancelTimer(TimerId id) override { timers_.erase(id); }
  void post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  void afterFrame(std::function<void()> fn) override { frameWork_.push_back(std::move(fn)); }

  // Runs posted work until none is left.
  void runPosted();
  // Moves time forward, firing due timers in deadline order (posted work runs after each).
  void advance(std::int64_t ms);
  // Draws one frame: runs the work scheduled before it (work it schedules waits for the next).
  void frame();
  std::size_t liveTimers() const { return timers_.size(); }
  std::size_t pendingFrameWork() const { return frameWork_.size(); }

 private:
  struct Timer {
    std::int64_t due = 0;
    std::int64_t period = 0;  // 0: one-shot
    std::uint64_t order = 0;
    std::function<void()> fire;
  };
  std::int64_t now_ = 0;
  TimerId next_ = 1;
  std::uint64_t order_ = 0;
  std::map<TimerId, Timer> timers_;
  std::deque<std::function<void()>> posted_;
  std::deque<std::function<void()>> frameWork_;
};

// One pending timer on a scheduler: start replaces the pending one; the timer goes with its
// owner.
class OneShotTimer {
 public:
  explicit OneShotTimer(RuntimeScheduler& sched) : sched_(&sched) {}
  ~OneShotTimer() { cancel(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  void start(std::int64_t delayMs, std::function<void()> fire);
  void cancel();
  bool active() const { return id_ != 0; }

 private:
  RuntimeScheduler* sched_;
  RuntimeScheduler::TimerId id_ = 0;
};

}  // namespace tavo::ui::home
