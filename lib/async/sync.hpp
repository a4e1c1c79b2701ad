#pragma once
// Asynchronous semaphore and mutex that can be closed: once closed, pending and later
// acquisitions fail (return nothing) while permits already held stay valid. Taking a
// free permit (`try_acquire`, `try_lock`) and giving one back that nobody waits for
// are one atomic operation each, with no task frame and no mutex.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/async/detail/waiters.hpp"

namespace tavo::async {

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : sem_(s) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_) std::exchange(sem_, nullptr)->release();
    }
    explicit operator bool() const { return sem_ != nullptr; }

   private:
    AsyncSemaphore* sem_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : state_(std::uint64_t{permits} * kPermit) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore() { close(); }

  // Waits for a permit; nothing when the semaphore is closed or the wait is cancelled.
  // The permit is taken by the task once it runs again, not while it is only queued to
  // run: a task that has not run yet holds nothing, so a thread that waits for a permit
  // never waits for a task that only its own worker could run.
  asio::awaitable<std::optional<Permit>> acquire() {
    for (;;) {
      // Free or woken: take it now (another acquirer may have come first), before the
      // next wait, which throws when the task was cancelled meanwhile; a woken waiter
      // that gave up there would leave the others queued behind a free permit.
      if (auto p = try_acquire()) co_return p;
      bool closed = false;
      std::error_code ec;
      co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec),
                                  [&](detail::CompletionPtr c) {
                                    const Seen seen = free_or_queue(c);
                                    // Once queued, another thread may wake it and the task
                                    // end: nothing of the task is touched after that.
                                    if (seen == Seen::Queued) return;
                                    closed = seen == Seen::Closed;
                                    c->complete({});
                                  });
      if (ec || closed) co_return std::nullopt;
    }
  }

  // Waits on the calling thread, for code that runs outside any task; nothing
  // when the semaphore is closed.
  std::optional<Permit> acquire_blocking() {
    for (;;) {
      if (auto p = try_acquire()) return p;  // a free permit: nothing allocated
      auto c = std::make_shared<detail::ThreadCompletion>();
      const Seen seen = free_or_queue(c);
      if (seen == Seen::Closed) return std::nullopt;
      if (seen == Seen::Queued) c->wait();  // woken: try again
    }
  }

  // At once or not at all: one atomic operation, no mutex.
  std::optional<Permit> try_acquire() {
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & kClosed) || s < kPermit) return std::nullopt;
      if (state_.compare_exchange_weak(s, s - kPermit, std::memory_order_seq_cst, std::memory_order_relaxed))
        return Permit(this);
    }
  }

  void add_permits(std::size_t n) { give_back(n); }

  void close() {
    state_.fetch_or(kClosed, std::memory_order_seq_cst);
    std::lock_guard lk(mu_);
    waiters_.wake_all(asio::error::eof);  // waiters return without touching the semaphore
  }
  bool is_closed() const { return state_.load(std::memory_order_seq_cst) & kClosed; }
  std::size_t available() const {
    return static_cast<std::size_t>(state_.load(std::memory_order_seq_cst) / kPermit);
  }

 private:
  // The state word: whether it is closed, whether anyone may be queued, and
  // the count of free permits above them.
  static constexpr std::uint64_t kClosed = 1;
  static constexpr std::uint64_t kWaiting = 2;
  static constexpr std::uint64_t kPermit = 4;

  enum class Seen { Free, Closed, Queued };
  // Queues `c` unless a permit is free or the semaphore is closed. Marks the
  // state as waited for in the same step as it reads it, so that a holder who
  // gives a permit back after that sees the mark and wakes the queue; closing
  // marks the state before it takes the queue, so a waiter queued here is
  // woken by it.
  Seen free_or_queue(const detail::CompletionPtr& c) {
    std::lock_guard lk(mu_);
    const std::uint64_t s = state_.fetch_or(kWaiting, std::memory_order_seq_cst);
    if (s & kClosed) return Seen::Closed;
    if (s >= kPermit) return Seen::Free;
    waiters_.push(c);
    return Seen::Queued;
  }

  void release() { give_back(1); }

  // When nobody waits, one atomic operation. Otherwise the permits go back
  // and up to `n` waiters are woken (each asks again once it runs) under the
  // queue's mutex: one who then takes a permit at once and destroys the
  // semaphore waits in `close` until this is done. The mark goes once nobody
  // is queued; a woken waiter marks it again before it queues.
  void give_back(std::size_t n) {
    const std::uint64_t add = std::uint64_t{n} * kPermit;
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    while (!(s & kWaiting))
      if (state_.compare_exchange_weak(s, s + add, std::memory_order_seq_cst, std::memory_order_relaxed)) return;
    std::lock_guard lk(mu_);
    state_.fetch_add(add, std::memory_order_seq_cst);
    for (std::size_t i = 0; i < n && waiters_.wake_one(); ++i) {
    }
    if (!waiters_.has_live()) state_.fetch_and(~kWaiting, std::memory_order_seq_cst);
  }

  std::atomic<std::uint64_t> state_;
  std::mutex mu_;
  detail::WaiterQueue waiters_;
};

class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;
  // Locks; nothing when the mutex is closed or the wait is cancelled.
  asio::awaitable<std::optional<Guard>> lock() { return sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }
  // For code outside any task: waits on the calling thread.
  std::optional<Guard> lock_blocking() { return sem_.acquire_blocking(); }
  void close() { sem_.close(); }
  bool is_closed() const { return sem_.is_closed(); }

 private:
  AsyncSemaphore sem_{1};
};

}  // namespace tavo::async
