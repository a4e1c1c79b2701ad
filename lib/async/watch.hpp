#pragma once
// A value cell whose readers can wait for the next change.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>

#include "lib/async/detail/waiters.hpp"

namespace tavo::async {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { close(); }

  void set(T v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
    ++version_;
    waiters_.wake_all();
  }
  // Applies `f` to the value in place and wakes waiters.
  template <class F>
  void modify(F&& f) {
    std::lock_guard lk(mu_);
    f(value_);
    ++version_;
    waiters_.wake_all();
  }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lk(mu_);
    return version_;
  }
  // Waits until the version moves past `seen`; returns the new version, or 0 when the
  // watch closed or the wait was cancelled.
  asio::awaitable<std::uint64_t> changed(std::uint64_t seen) {
    for (;;) {
      std::uint64_t now = 0;
      bool closed = false;
      std::error_code ec;
      co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec), [&](detail::CompletionPtr c) {
        std::lock_guard lk(mu_);
        if (version_ != seen) {
          now = version_;
          c->complete({});
        } else if (closed_) {
          closed = true;
          c->complete({});
        } else {
          waiters_.push(std::move(c));
        }
      });
      if (ec || closed) co_return 0;
      if (now != 0) co_return now;
    }
  }
  // Completes `c` at the first change after `seen` or at the close (at once when either came),
  // for a waiter that is no coroutine. It is completed under the watch's lock: its delivery
  // must not call back into the watch.
  void notify(std::uint64_t seen, detail::CompletionPtr c) {
    std::lock_guard lk(mu_);
    if (version_ != seen || closed_)
      c->complete({});
    else
      waiters_.push(std::move(c));
  }
  // A waiter given to `notify` was completed by its owner (cancelled): once such entries
  // make up half the queue they are dropped, so waits that many tasks cancel (a signal that
  // every connection watches for its life) hold nothing after those tasks are gone.
  void forget_cancelled() {
    std::lock_guard lk(mu_);
    if (++cancelled_ * 2 < waiters_.size()) return;
    waiters_.prune();
    cancelled_ = 0;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiters_.wake_all(asio::error::eof);  // waiters return without touching the watch
  }

 private:
  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 1;
  bool closed_ = false;
  std::size_t cancelled_ = 0;
  detail::WaiterQueue waiters_;
};

}  // namespace tavo::async
