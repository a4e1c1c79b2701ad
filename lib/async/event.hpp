#pragma once
// A one-shot event: once set it stays set, and every waiter (present or future) resumes.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "lib/async/detail/waiters.hpp"

namespace tavo::async {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { set(); }

  void set() {
    std::lock_guard lk(mu_);
    if (set_) return;
    set_ = true;
    waiters_.wake_all();
  }
  bool is_set() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  // Resumes once the event is set; false when the wait was cancelled first.
  asio::awaitable<bool> wait() {
    std::error_code ec;
    co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec),
                                [this](detail::CompletionPtr c) {
                                  std::lock_guard lk(mu_);
                                  if (set_) {
                                    c->complete({});
                                  } else {
                                    waiters_.push(std::move(c));
                                  }
                                });
    co_return !ec;
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  detail::WaiterQueue waiters_;
};

}  // namespace tavo::async
