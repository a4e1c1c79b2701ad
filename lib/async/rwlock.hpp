#pragma once
// Asynchronous read-write lock: any number of shared holders or one exclusive
// holder; a task waiting for it is suspended, never its worker. A free lock goes
// to whoever asks first (a shared request is granted while only shared holders
// hold it). Waiters are woken when the lock becomes free to them and ask again.
//
// `wait_here` lets code that is not a coroutine (start-up, saving, a synchronous
// entry point) take an asynchronous lock: it waits on the calling thread.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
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

  // Exclusive; nothing when the wait is cancelled.
  asio::awaitable<std::optional<Guard>> lock() { return acquire(false); }
  // Shared; nothing when the wait is cancelled.
  asio::awaitable<std::optional<Guard>> lock_shared() { return acquire(true); }
  std::optional<Guard> try_lock() {
    std::lock_guard lk(mu_);
    if (!take(false)) return std::nullopt;
    return Guard(this, false);
  }
  std::optional<Guard> try_lock_shared() {
    std::lock_guard lk(mu_);
    if (!take(true)) return std::nullopt;
    return Guard(this, true);
  }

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

  asio::awaitable<std::optional<Guard>> acquire(bool shared) {
    {
      std::lock_guard lk(mu_);
      if (take(shared)) co_return Guard(this, shared);  // free: no suspension
    }
    for (;;) {
      bool got = false;
      std::error_code ec;
      co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec),
                                  [&](detail::CompletionPtr c) {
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

// Runs `task` to its end on the calling thread and returns its result. The
// task must wait only for things other threads (or the task itself) complete.
template <class T>
T wait_here(asio::awaitable<T> task) {
  asio::io_context io;
  std::exception_ptr failed;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failed = e; });
    io.run();
    if (failed) std::rethrow_exception(failed);
  } else {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e)
        failed = e;
      else
        out.emplace(std::move(v));
    });
    io.run();
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
  }
}

}  // namespace tavo::async
