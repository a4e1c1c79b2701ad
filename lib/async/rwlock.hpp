#pragma once
// Asynchronous read-write lock: any number of shared holders or one exclusive
// holder. A free lock goes to whoever asks first (a shared request is granted
// while only shared holders hold it); waiters are woken when the lock becomes
// free to them and ask again.
//
// Three ways to take it:
// - `try_lock` / `try_lock_shared`: at once or not at all, with no task frame
//   and no allocation, for the common case of a free lock;
// - `lock` / `lock_shared`: a task that found it held waits for it suspended,
//   never its worker;
// - `lock_blocking` / `lock_shared_blocking`: code that runs outside any task
//   (start-up, saving, a synchronous entry point) waits on its own thread.
// Releasing a lock nobody waits for allocates nothing.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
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

  std::optional<Guard> try_lock() { return try_take(false); }
  std::optional<Guard> try_lock_shared() { return try_take(true); }
  // Exclusive; nothing when the wait is cancelled.
  asio::awaitable<std::optional<Guard>> lock() { return acquire(false); }
  // Shared; nothing when the wait is cancelled.
  asio::awaitable<std::optional<Guard>> lock_shared() { return acquire(true); }
  Guard lock_blocking() { return acquire_blocking(false); }
  Guard lock_shared_blocking() { return acquire_blocking(true); }

 private:
  bool take(bool shared) {  // mu_ held
    if (writer_) return false;
    if (shared) {
      ++readers_;
      return true;
    }
    if (readers_ > 0) return false;
    writer_ = true;
    return true;
  }

  std::optional<Guard> try_take(bool shared) {
    std::lock_guard lk(mu_);
    if (!take(shared)) return std::nullopt;
    return Guard(this, shared);
  }

  asio::awaitable<std::optional<Guard>> acquire(bool shared) {
    for (;;) {
      bool got = false;
      std::error_code ec;
      co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec), [&](detail::CompletionPtr c) {
        std::lock_guard lk(mu_);
        if (take(shared)) {
          got = true;
          c->complete({});
        } else {
          (shared ? readers_q_ : writers_q_).push(std::move(c));
        }
      });
      if (ec) co_return std::nullopt;
      if (got) co_return Guard(this, shared);
      // Woken: ask again (another holder may have come first).
    }
  }

  Guard acquire_blocking(bool shared) {
    if (auto g = try_take(shared)) return std::move(*g);  // free: nothing allocated
    for (;;) {
      auto c = std::make_shared<detail::ThreadCompletion>();
      {
        std::lock_guard lk(mu_);
        if (take(shared)) return Guard(this, shared);
        (shared ? readers_q_ : writers_q_).push(c);
      }
      c->wait();  // woken: ask again
    }
  }

  void unlock(bool shared) {
    std::lock_guard lk(mu_);
    if (shared) {
      if (--readers_ > 0) return;
    } else {
      writer_ = false;
    }
    // Free: one exclusive waiter, or else every shared one.
    if (!writers_q_.wake_one()) readers_q_.wake_all();
  }

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaiterQueue readers_q_;
  detail::WaiterQueue writers_q_;
};

}  // namespace tavo::async
