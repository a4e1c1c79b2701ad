#pragma once
// Asynchronous semaphore and mutex that can be closed: once closed, pending and later
// acquisitions fail (return nothing) while permits already held stay valid.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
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

  explicit AsyncSemaphore(std::size_t permits) : count_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore() { close(); }

  // Waits for a permit; nothing when the semaphore is closed or the wait is cancelled.
  // The permit is taken by the task once it runs again, not while it is only queued to
  // run: a task that has not run yet holds nothing, so a thread that waits for a permit
  // never waits for a task that only its own worker could run.
  asio::awaitable<std::optional<Permit>> acquire() {
    for (;;) {
      bool closed = false;
      std::error_code ec;
      co_await detail::async_wait(asio::redirect_error(asio::use_awaitable, ec),
                                  [&](detail::CompletionPtr c) {
                                    std::lock_guard lk(mu_);
                                    if (closed_) {
                                      closed = true;
                                      c->complete({});
                                    } else if (count_ > 0) {
                                      c->complete({});
                                    } else {
                                      waiters_.push(std::move(c));
                                    }
                                  });
      if (ec || closed) co_return std::nullopt;
      // Free or woken: take it now (another acquirer may have come first), before the
      // next wait, which throws when the task was cancelled meanwhile; a woken waiter
      // that gave up there would leave the others queued behind a free permit.
      if (auto p = try_acquire()) co_return p;
    }
  }

  // Waits on the calling thread, for code that runs outside any task; nothing
  // when the semaphore is closed.
  std::optional<Permit> acquire_blocking() {
    if (auto p = try_acquire()) return p;  // a free permit: nothing allocated
    for (;;) {
      auto c = std::make_shared<detail::ThreadCompletion>();
      {
        std::lock_guard lk(mu_);
        if (closed_) return std::nullopt;
        if (count_ > 0) {
          --count_;
          return Permit(this);
        }
        waiters_.push(c);
      }
      c->wait();  // woken: try again
    }
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lk(mu_);
    if (closed_ || count_ == 0) return std::nullopt;
    --count_;
    return Permit(this);
  }

  void add_permits(std::size_t n) {
    std::lock_guard lk(mu_);
    count_ += n;
    for (std::size_t i = 0; i < n && waiters_.wake_one(); ++i) {
    }
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiters_.wake_all(asio::error::eof);  // waiters return without touching the semaphore
  }
  bool is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t available() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  void release() {
    std::lock_guard lk(mu_);
    ++count_;
    waiters_.wake_one();
  }

  mutable std::mutex mu_;
  std::size_t count_;
  bool closed_ = false;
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
