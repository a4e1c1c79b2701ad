#pragma once
// Injectable clocks. Code that waits or reads the time takes a Clock&; production uses
// the process-wide system clock, tests a VirtualClock that they advance by hand so
// timers fire in deadline order without real waiting.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "lib/async/detail/completion.hpp"

namespace asio {
class io_context;
}

namespace tavo::async {

class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using wall_time = std::chrono::system_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual steady_time now() const = 0;
  virtual wall_time wall_now() const = 0;
  // Resumes at `deadline`; false when the wait was cancelled first.
  virtual asio::awaitable<bool> sleep_until(steady_time deadline) = 0;
  asio::awaitable<bool> sleep_for(duration d) { return sleep_until(now() + d); }
};

// The real clocks, shared by the whole process.
Clock& system_clock();

class VirtualClock final : public Clock {
 public:
  VirtualClock();
  // Sleeps still pending end as cancelled (false): a wait on a clock that goes first
  // resumes, rather than vanishing with its task's frame and completion.
  ~VirtualClock() override;
  steady_time now() const override;
  wall_time wall_now() const override;
  asio::awaitable<bool> sleep_until(steady_time deadline) override;

  // Moves time forward by `d`, firing due timers one at a time in deadline order (equal
  // deadlines in the order they were set). With `io`, the context is polled after each
  // firing so timers set by the woken tasks fire within the same advance.
  void advance(duration d, asio::io_context* io = nullptr);
  void set_wall(wall_time t);
  std::size_t pending() const;
  // Of those, the timers due later than `t`.
  std::size_t pending_after(steady_time t) const;

 private:
  mutable std::mutex mu_;
  steady_time now_;
  wall_time wall_;
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<steady_time, std::uint64_t>, detail::CompletionPtr> timers_;
};

}  // namespace tavo::async
