#pragma once
// Bounded multi-producer channel and a one-shot reply slot.
//
// Channel<T>: `send` waits while the buffer is full; after `close` senders fail at once
// and receivers drain what is buffered, then get nothing.
// OneShot<T>: one value from one sender to one receiver; the receiver gets nothing when
// the sender is dropped without sending.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/async/detail/waiters.hpp"

namespace tavo::async {

enum class TrySend { ok, full, closed };

template <class T>
class Channel {
 private:
  // A type of the class, not of the coroutine: GCC 12 crashes on some coroutines that
  // declare an unnamed enumeration inside their body.
  enum class SendOutcome { waiting, sent, closed };

 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // Waits for room; false when the channel is closed (the value is dropped) or the wait
  // was cancelled.
  asio::awaitable<bool> send(T value) {
    for (;;) {
      SendOutcome outcome = SendOutcome::waiting;
      std::error_code ec;
      co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec),
                                  [&](detail::CompletionPtr c) {
                                    std::lock_guard lk(mu_);
                                    if (closed_) {
                                      outcome = SendOutcome::closed;
                                      c->complete({});
                                    } else if (buf_.size() < capacity_) {
                                      buf_.push_back(std::move(value));
                                      outcome = SendOutcome::sent;
                                      receivers_.wake_one();
                                      c->complete({});
                                    } else {
                                      senders_.push(std::move(c));
                                    }
                                  });
      if (ec || outcome == SendOutcome::closed) co_return false;
      if (outcome == SendOutcome::sent) co_return true;
      // Woken by room that another sender may take first. A task cancelled since
      // it was woken stops here (its next wait would throw): the room it was
      // woken for goes to the next sender in line, not to nobody.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lk(mu_);
        if (!closed_ && buf_.size() < capacity_) senders_.wake_one();
        co_return false;
      }
    }
  }

  TrySend try_send(T& value) {
    std::lock_guard lk(mu_);
    if (closed_) return TrySend::closed;
    if (buf_.size() >= capacity_) return TrySend::full;
    buf_.push_back(std::move(value));
    receivers_.wake_one();
    return TrySend::ok;
  }
  TrySend try_send(T&& value) { return try_send(value); }

  // The next value; nothing once closed and drained, or when the wait was cancelled.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out;
      bool finished = false;
      std::error_code ec;
      co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec),
                                  [&](detail::CompletionPtr c) {
                                    std::lock_guard lk(mu_);
                                    if (!buf_.empty()) {
                                      out.emplace(std::move(buf_.front()));
                                      buf_.pop_front();
                                      senders_.wake_one();
                                      c->complete({});
                                    } else if (closed_) {
                                      finished = true;
                                      c->complete({});
                                    } else {
                                      receivers_.push(std::move(c));
                                    }
                                  });
      if (ec || finished) co_return std::nullopt;
      if (out) co_return out;
      // Woken by a value that another receiver may take first. A task cancelled
      // since it was woken takes nothing (a raced branch would drop the value)
      // and hands the wake-up to the next receiver in line.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lk(mu_);
        if (!buf_.empty()) receivers_.wake_one();
        co_return std::nullopt;
      }
    }
  }

  // Waits until a value is queued or the channel is closed, taking nothing: raced
  // against a timer, a value that arrives as the timer fires stays queued (a raced
  // `receive` could take it and then be dropped with its branch).
  asio::awaitable<bool> wait_ready() {
    std::error_code ec;
    co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec), [&](detail::CompletionPtr c) {
      std::lock_guard lk(mu_);
      if (!buf_.empty() || closed_)
        c->complete({});
      else
        receivers_.push(std::move(c));
    });
    co_return !ec;
  }

  std::optional<T> try_receive() {
    std::lock_guard lk(mu_);
    if (buf_.empty()) return std::nullopt;
    std::optional<T> out(std::move(buf_.front()));
    buf_.pop_front();
    senders_.wake_one();
    return out;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Waiters learn of the close from the completion itself and never look at the
    // channel again, so it may be destroyed right after closing.
    senders_.wake_all(asio::error::eof);
    receivers_.wake_all(asio::error::eof);
  }
  bool is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::deque<T> buf_;
  bool closed_ = false;
  detail::WaiterQueue senders_;
  detail::WaiterQueue receivers_;
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  WaiterQueue waiters;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }
  // Delivers the value; false when it was already sent.
  bool send(T v) {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    if (s_->value || s_->sender_gone) return false;
    s_->value.emplace(std::move(v));
    s_->waiters.wake_all();
    return true;
  }

 private:
  void drop() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->sender_gone = true;
    s_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  // The value, or nothing when the sender went away without sending or the wait was cancelled.
  asio::awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    std::error_code ec;
    co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec), [&](detail::CompletionPtr c) {
      std::lock_guard lk(s_->mu);
      if (s_->value) {
        out = std::move(s_->value);
        s_->value.reset();
        s_->sender_gone = true;
        c->complete({});
      } else if (s_->sender_gone) {
        c->complete({});
      } else {
        s_->waiters.push(std::move(c));
      }
    });
    if (ec) co_return std::nullopt;
    if (!out) {
      std::lock_guard lk(s_->mu);
      if (s_->value) {
        out = std::move(s_->value);
        s_->value.reset();
      }
    }
    co_return out;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
struct OneShot {
  static std::pair<OneShotSender<T>, OneShotReceiver<T>> make() {
    auto s = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
  }
};

}  // namespace tavo::async
