#pragma once
// Asynchronous read-write lock: any number of shared holders or one exclusive
// holder. A free lock goes to whoever asks first (a shared request is granted
// while only shared holders hold it); waiters are woken when the lock becomes
// free to them and ask again.
//
// Three ways to take it:
// - `try_lock` / `try_lock_shared`: at once or not at all, with no task frame,
//   no allocation and no mutex (one atomic exchange), for the common case of a
//   free lock;
// - `lock` / `lock_shared`: a task that found it held waits for it suspended,
//   never its worker;
// - `lock_blocking` / `lock_shared_blocking`: code that runs outside any task
//   (start-up, saving, a synchronous entry point) waits on its own thread.
// Releasing a lock nobody waits for is one atomic operation.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/async/detail/waiters.hpp"

namespace tavo::async {

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* l, bool shared) : lock_(l), shared_(shared) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), shared_(o.shared_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
        shared_ = o.shared_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(shared_);
    }
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool shared_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  std::optional<Guard> try_lock() {
    if (!take(false)) return std::nullopt;
    return Guard(this, false);
  }
  std::optional<Guard> try_lock_shared() {
    if (!take(true)) return std::nullopt;
    return Guard(this, true);
  }
  // Exclusive; nothing when the wait is cancelled.
  asio::awaitable<std::optional<Guard>> lock() { return acquire(false); }
  // Shared; nothing when the wait is cancelled.
  asio::awaitable<std::optional<Guard>> lock_shared() { return acquire(true); }
  Guard lock_blocking() { return acquire_blocking(false); }
  Guard lock_shared_blocking() { return acquire_blocking(true); }

 private:
  // The state word: the exclusive holder's bit, whether anyone may be queued,
  // and the count of shared holders above them.
  static constexpr std::uint64_t kWriter = 1;
  static constexpr std::uint64_t kWaiting = 2;
  static constexpr std::uint64_t kReader = 4;

  bool take(bool shared) {
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) return false;
      if (!shared && s >= kReader) return false;
      const std::uint64_t next = shared ? s + kReader : s | kWriter;
      if (state_.compare_exchange_weak(s, next, std::memory_order_seq_cst, std::memory_order_relaxed))
        return true;
    }
  }

  // Queues `c` unless the lock is free to this request; true when it is. It
  // is not taken here: a task takes it once it runs again, so a task that is
  // only queued to run never holds the lock, and a thread that waits for the
  // lock never waits for a task that only its own worker could run.
  // Marks the state as waited for in the same step as it reads it, so that a
  // holder who lets go after that sees the mark and wakes the queue.
  bool free_or_queue(bool shared, const detail::CompletionPtr& c) {
    std::lock_guard lk(mu_);
    const std::uint64_t s = state_.fetch_or(kWaiting, std::memory_order_seq_cst);
    if (!(s & kWriter) && (shared || s < kReader)) return true;
    (shared ? readers_q_ : writers_q_).push(c);
    return false;
  }

  // Asked again at the top of each round, so a woken waiter asks before its
  // next wait (which throws when the task was cancelled meanwhile): a woken
  // waiter that gave up there would leave the others queued behind a free lock.
  asio::awaitable<std::optional<Guard>> acquire(bool shared) {
    for (;;) {
      if (take(shared)) co_return Guard(this, shared);
      std::error_code ec;
      co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec), [&](detail::CompletionPtr c) {
        if (free_or_queue(shared, c)) c->complete({});
      });
      if (ec) co_return std::nullopt;
    }
  }

  Guard acquire_blocking(bool shared) {
    for (;;) {
      if (take(shared)) return Guard(this, shared);  // free: nothing allocated
      auto c = std::make_shared<detail::ThreadCompletion>();
      if (!free_or_queue(shared, c)) c->wait();
    }
  }

  void unlock(bool shared) {
    const std::uint64_t before =
        shared ? state_.fetch_sub(kReader, std::memory_order_seq_cst) : state_.fetch_and(~kWriter, std::memory_order_seq_cst);
    if (!(before & kWaiting)) return;
    if (shared && before >= 2 * kReader) return;  // other shared holders are left
    wake();
  }

  // Free to a waiter: one exclusive waiter, or else every shared one. The mark
  // goes once nobody is queued; a woken waiter marks it again before it asks.
  void wake() {
    std::lock_guard lk(mu_);
    if (!writers_q_.wake_one()) readers_q_.wake_all();
    if (!writers_q_.has_live() && !readers_q_.has_live()) state_.fetch_and(~kWaiting, std::memory_order_seq_cst);
  }

  std::atomic<std::uint64_t> state_{0};
  std::mutex mu_;
  detail::WaiterQueue readers_q_;
  detail::WaiterQueue writers_q_;
};

}  // namespace tavo::async
