// Stop and reclaim signals: a boolean watch with one sender and counted
// receivers. A receiver's wait ends when the value changes or the sender goes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "lib/async/watch.hpp"

namespace corvel::dataplane {

namespace detail {
struct SignalState {
  tavo::async::Watch<bool> watch{false};
  std::atomic<std::size_t> receivers{0};
};
}  // namespace detail

// A callback waiting on a signal; dropping it before the signal comes drops the callback.
class SignalHook {
 public:
  SignalHook() = default;
  SignalHook(std::shared_ptr<detail::SignalState> s, tavo::async::detail::CompletionPtr c)
      : s_(std::move(s)), c_(std::move(c)) {}
  SignalHook(SignalHook&&) noexcept = default;
  SignalHook& operator=(SignalHook&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    c_ = std::move(o.c_);
    return *this;
  }
  ~SignalHook() { reset(); }
  void reset() {
    if (c_ && c_->complete(asio::error::operation_aborted) && s_) s_->watch.forget_cancelled();
    c_.reset();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::SignalState> s_;
  tavo::async::detail::CompletionPtr c_;
};

class SignalReceiver {
 public:
  SignalReceiver() = default;
  explicit SignalReceiver(std::shared_ptr<detail::SignalState> s) : s_(std::move(s)) {
    if (s_) s_->receivers.fetch_add(1);
  }
  SignalReceiver(const SignalReceiver& o) : SignalReceiver(o.s_) {}
  SignalReceiver(SignalReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  SignalReceiver& operator=(SignalReceiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SignalReceiver() {
    if (s_) s_->receivers.fetch_sub(1);
  }
  bool raised() const { return !s_ || s_->watch.get(); }
  // Resumes when the value changes or the sender is gone (at once when it
  // already holds true). A receiver without a signal resumes at once.
  asio::awaitable<void> fired() const {
    if (!s_) co_return;
    auto s = s_;
    const auto seen = s->watch.version();
    if (s->watch.get()) co_return;
    co_await s->watch.changed(seen);
  }
  // Calls `f` once when the value changes or the sender goes (at once when it already holds
  // true), unless the hook was dropped first. `f` runs on the thread that raised the signal,
  // under the signal's lock: it may only hand the work on (post it).
  SignalHook on_fired(std::function<void()> f) const {
    struct Call final : tavo::async::detail::Completion {
      explicit Call(std::function<void()> fn) : f(std::move(fn)) {}
      void deliver(std::error_code ec) override {
        auto fn = std::move(f);
        f = nullptr;
        // A close (the sender gone) fires too; only the hook's own reset cancels.
        if (ec != asio::error::operation_aborted && fn) fn();
      }
      std::function<void()> f;
    };
    auto c = std::make_shared<Call>(std::move(f));
    if (!s_) {
      c->complete({});
      return {};
    }
    const auto seen = s_->watch.version();
    if (s_->watch.get()) {
      c->complete({});
      return {};
    }
    s_->watch.notify(seen, c);
    return SignalHook(s_, std::move(c));
  }

 private:
  std::shared_ptr<detail::SignalState> s_;
};

class SignalSender {
 public:
  SignalSender() : s_(std::make_shared<detail::SignalState>()) {}
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;
  SignalSender(SignalSender&& o) noexcept : s_(std::move(o.s_)) {}
  SignalSender& operator=(SignalSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SignalSender() { close(); }
  SignalReceiver subscribe() const { return SignalReceiver(s_); }
  // Sets true when a receiver is left; reports whether one was.
  bool raise() const {
    if (!s_ || s_->receivers.load() == 0) return false;
    s_->watch.set(true);
    return true;
  }
  // Sets true for good, whether or not a receiver waits now: one subscribed later finds it
  // raised. For ends that must reach work which has not started waiting yet.
  void latch() const {
    if (s_) s_->watch.set(true);
  }
  std::size_t receivers() const { return s_ ? s_->receivers.load() : 0; }

 private:
  void close() {
    if (s_) s_->watch.close();
    s_.reset();
  }
  std::shared_ptr<detail::SignalState> s_;
};

}  // namespace corvel::dataplane
