// Drives the netstack's poll-style operations from coroutines: a poll that
// answers "pending" keeps the caller's waker, and the coroutine sleeps until
// that waker (called from any thread, any number of times) is called, then
// polls again. Cancelling the coroutine while it sleeps abandons the wait.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "engine/dataplane/netstack/netstack.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/detail/waiters.hpp"

namespace corvel::dataplane {

// A level-triggered wake-up: a wake before the wait is kept for it.
class PollSignal : public std::enable_shared_from_this<PollSignal> {
 public:
  netstack::Waker waker() {
    std::weak_ptr<PollSignal> weak = weak_from_this();
    return [weak] {
      if (auto s = weak.lock()) s->wake();
    };
  }
  void wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    waiters_.wake_all();
  }
  // Forgets a wake that came before the caller's next poll: that poll sees what the wake
  // announced. A signal kept across operations would otherwise poll once more for each
  // wake of an earlier operation.
  void clear() {
    std::lock_guard lock(mu_);
    woken_ = false;
  }
  // Resumes at the next wake (at once when one came since the last wait);
  // false when cancelled.
  asio::awaitable<bool> wait() {
    std::error_code ec;
    co_await tavo::async::detail::async_wait(asio::redirect_error(asio::use_awaitable, ec),
                                             [this](tavo::async::detail::CompletionPtr c) {
                                               std::lock_guard lock(mu_);
                                               if (woken_) {
                                                 woken_ = false;
                                                 c->complete({});
                                               } else {
                                                 waiters_.push(std::move(c));
                                               }
                                             });
    co_return !ec;
  }

 private:
  std::mutex mu_;
  bool woken_ = false;
  tavo::async::detail::WaiterQueue waiters_;
};

// A task's lasting wait on one poll-style source beside its stop token: one signal and
// one waker for the task's life, the stop waking the same signal, so a wait is one
// suspension (no task per branch, as `stop.cancelled() || ...` would start).
class StoppableWait {
 public:
  explicit StoppableWait(const tavo::async::CancelToken& stop)
      : signal_(std::make_shared<PollSignal>()),
        waker_(signal_->waker()),
        stop_(stop),
        on_stop_(stop.on_cancel([s = signal_] { s->wake(); })) {}
  const netstack::Waker& waker() const { return waker_; }
  bool stopped() const { return stop_.is_cancelled(); }
  // Sleeps until the waker is called or the stop comes (at once when either came since
  // the last wait); false when the task is to end: stopped, or its coroutine cancelled.
  asio::awaitable<bool> wait() {
    const bool woken = co_await signal_->wait();
    co_return woken && !stop_.is_cancelled();
  }

 private:
  std::shared_ptr<PollSignal> signal_;
  netstack::Waker waker_;
  tavo::async::CancelToken stop_;
  tavo::async::CancelToken::Registration on_stop_;
};

// Polls `poll(waker)` until it is no longer pending and returns its last answer.
// `pending(result)` tells a pending answer.
template <class Poll, class Pending>
auto poll_until_ready(Poll poll, Pending pending) -> asio::awaitable<decltype(poll(netstack::Waker{}))> {
  auto signal = std::make_shared<PollSignal>();
  const netstack::Waker waker = signal->waker();
  for (;;) {
    auto r = poll(waker);
    if (!pending(r)) co_return r;
    if (!co_await signal->wait()) throw std::system_error(asio::error::operation_aborted);
  }
}

inline asio::awaitable<netstack::IoResult> await_io(
    std::function<netstack::IoResult(const netstack::Waker&)> poll) {
  return poll_until_ready(std::move(poll), [](const netstack::IoResult& r) { return r.is_pending(); });
}

}  // namespace corvel::dataplane
