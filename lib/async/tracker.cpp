#include "lib/async/tracker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "lib/async/detail/idle_wait.hpp"

namespace tavo::async {

TaskTracker::~TaskTracker() { close(); }

bool TaskTracker::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return false;
    ++s_->active;
  }
  // The completion holds the shared count, so a task ending after the tracker is gone
  // (or never ending because its runtime stopped) touches nothing freed. Each task runs
  // on a strand of its own: a `||` or parallel group cancels its other branches from the
  // thread that finished first, and cancellation slots are not safe across threads.
  asio::co_spawn(asio::make_strand(ex), std::move(task), [s = s_](std::exception_ptr) {
    std::lock_guard lk(s->mu);
    if (--s->active == 0) s->cv.notify_all();
  });
  return true;
}

void TaskTracker::close() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
}

bool TaskTracker::is_closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

std::size_t TaskTracker::active() const {
  std::lock_guard lk(s_->mu);
  return s_->active;
}

bool TaskTracker::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [this] { return s_->active == 0; });
}

asio::awaitable<bool> TaskTracker::async_wait_for(std::chrono::milliseconds timeout) {
  co_return co_await detail::wait_until_idle([this] { return active(); }, timeout);
}

}  // namespace tavo::async
