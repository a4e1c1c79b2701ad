/*
 * Provides the process-wide real clock and one moved by hand. On the latter, a sleep stores its
 * completion in a map ordered by deadline, then sequence number, and `advance` takes entries from
 * the front, setting the time to each deadline before completing it. One mutex guards the times
 * and the map; it is free while `io` is polled, because woken tasks lock it again to read the time
 * or sleep.
 */
#include "lib/async/clock.hpp"

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavo::async {
namespace {

class SystemClockImpl final : public Clock {
 public:
  steady_time now() const override { return std::chrono::steady_clock::now(); }
  wall_time wall_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<bool> sleep_until(steady_time deadline) override {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: runtime threads of a process that exits without shutting
  // them down may still be waiting on it while static objects are torn down.
  static SystemClockImpl* c = new SystemClockImpl;
  return *c;
}

VirtualClock::VirtualClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
                               wall_(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50)) {}

VirtualClock::~VirtualClock() {
  decltype(timers_) left;
  {
    std::lock_guard lk(mu_);
    left.swap(timers_);
  }
  for (auto& [key, c] : left) c->complete(asio::error::operation_aborted);
}

Clock::steady_time VirtualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Clock::wall_time VirtualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

void VirtualClock::set_wall(wall_time t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

std::size_t VirtualClock::pending() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  // A cancelled sleep keeps its entry until time reaches it, so completed entries are not counted.
  for (auto& [k, c] : timers_) n += c->done() ? 0 : 1;
  return n;
}

std::size_t VirtualClock::pending_after(steady_time t) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  // The largest sequence number puts the search past the timers due exactly at `t`.
  for (auto it = timers_.upper_bound(std::make_pair(t, UINT64_MAX)); it != timers_.end(); ++it)
    n += it->second->done() ? 0 : 1;
  return n;
}

asio::awaitable<bool> VirtualClock::sleep_until(steady_time deadline) {
  std::error_code ec;
  co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec), [&](detail::CompletionPtr c) {
    std::lock_guard lk(mu_);
    if (deadline <= now_) {
      c->complete({});
    } else {
      timers_.emplace(std::make_pair(deadline, seq_++), std::move(c));
    }
  });
  co_return !ec;
}

void VirtualClock::advance(duration d, asio::io_context* io) {
  steady_time target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d;
  }
  if (io) io->poll();
  // With `d` = 10 s and timers at +3 s and +12 s, only the first fires; if its task, polled
  // through `io`, then sleeps 4 s, that timer fires at +7 s in this same loop.
  for (;;) {
    detail::CompletionPtr due;
    {
      std::lock_guard lk(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) break;
      auto step = it->first.first - now_;
      now_ = it->first.first;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
      due = std::move(it->second);
      timers_.erase(it);
    }
    if (due->complete({}) && io) {
      // A poll that runs out of work leaves the context stopped, and without a restart the next
      // poll would run nothing.
      io->restart();
      io->poll();
    }
  }
  std::lock_guard lk(mu_);
  // Covers the stretch after the last fired timer: 3 s in the example above.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(target - now_);
  now_ = target;
}

}  // namespace tavo::async
