#pragma once
// One pending asynchronous wait, completed exactly once: either by the primitive that
// owns it (success or close) or by a cancellation request arriving through the
// handler's cancellation slot. Completion always queues the handler to its executor,
// so a primitive never runs user code while holding its own lock. It is queued as a
// continuation (`defer`): completed from a worker of the waiter's own runtime, the waiter
// runs on that worker as soon as the completing handler returns, and no idle worker is
// woken for it; from any other thread it is an ordinary post.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace tavo::async::detail {

class Completion {
 public:
  virtual ~Completion() = default;
  // Completes the wait with `ec`; false when it had already completed.
  bool complete(std::error_code ec) {
    bool expected = false;
    if (!done_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    deliver(ec);
    return true;
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

 protected:
  virtual void deliver(std::error_code ec) = 0;

 private:
  std::atomic<bool> done_{false};
};

using CompletionPtr = std::shared_ptr<Completion>;

template <class Handler>
class CompletionImpl final : public Completion {
 public:
  explicit CompletionImpl(Handler h) : handler_(std::move(h)) {}

 protected:
  void deliver(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::defer(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
};

// A wait of code that runs outside any task (start-up, saving, a synchronous
// entry point): the calling thread sleeps until the primitive completes it.
class ThreadCompletion final : public Completion {
 public:
  std::error_code wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return fired_; });
    return ec_;
  }

 protected:
  void deliver(std::error_code ec) override {
    {
      std::lock_guard lk(mu_);
      ec_ = ec;
      fired_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::error_code ec_;
};

// Starts a wait. `reg` receives the pending completion and must either complete it at
// once or keep it until the awaited condition holds. A cancellation request through the
// handler's slot completes it with operation_aborted; the owner skips completed entries.
template <class Token, class Register>
auto async_wait(Token&& token, Register&& reg) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, auto reg_fn) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto c = std::make_shared<CompletionImpl<decltype(handler)>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Completion>(c)](asio::cancellation_type) {
            if (auto s = weak.lock()) s->complete(asio::error::operation_aborted);
          });
        }
        reg_fn(std::static_pointer_cast<Completion>(c));
      },
      token, std::forward<Register>(reg));
}

}  // namespace tavo::async::detail
