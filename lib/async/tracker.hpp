#pragma once
// Tracks spawned background tasks so that shutdown can close the set and wait for it,
// for at most a bound.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tavo::async {

class TaskTracker {
 public:
  TaskTracker() = default;
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;
  ~TaskTracker();  // closes; tasks still running keep the shared count alive

  // Spawns `task` on `ex` and tracks it; false (and the task is not run) once closed.
  bool spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  // No new tasks from now on.
  void close();
  bool is_closed() const;
  std::size_t active() const;
  // Blocks the calling (non-runtime) thread until every tracked task ended or `timeout`
  // passed; true when all ended.
  bool wait_for(std::chrono::milliseconds timeout);
  // The same, from inside a coroutine (checks every 5 ms on the caller's executor).
  asio::awaitable<bool> async_wait_for(std::chrono::milliseconds timeout);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t active = 0;
    bool closed = false;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace tavo::async
