#pragma once
// A FIFO of pending completions that skips the ones cancelled meanwhile.
#include "lib/async/fifo.hpp"

#include "lib/async/detail/completion.hpp"

namespace tavo::async::detail {

class WaiterQueue {
 public:
  void push(CompletionPtr c) {
    // Drop waits that were cancelled while queued so the queue cannot grow without bound.
    while (!q_.empty() && q_.front()->done()) q_.pop_front();
    if (q_.size() > 64 && q_.size() % 64 == 0) {
      q_.erase_if([](const CompletionPtr& p) { return p->done(); });
    }
    q_.push_back(std::move(c));
  }
  // Completes the oldest live waiter; false when none is waiting.
  bool wake_one(std::error_code ec = {}) {
    while (!q_.empty()) {
      auto c = std::move(q_.front());
      q_.pop_front();
      if (c->complete(ec)) return true;
    }
    return false;
  }
  // Completing queues the waiter's handler and never runs it here, so nothing
  // is added meanwhile; popping one by one allocates nothing.
  void wake_all(std::error_code ec = {}) {
    while (!q_.empty()) {
      auto c = std::move(q_.front());
      q_.pop_front();
      c->complete(ec);
    }
  }
  // Drops the waiters that completed while queued (a cancelled wait's entry stays until then).
  void prune() {
    q_.erase_if([](const CompletionPtr& p) { return p->done(); });
  }
  std::size_t size() const { return q_.size(); }
  bool has_live() {
    while (!q_.empty() && q_.front()->done()) q_.pop_front();
    return !q_.empty();
  }

 private:
  Fifo<CompletionPtr> q_;
};

}  // namespace tavo::async::detail
