#pragma once
// Detached tasks that own resources of the io_context they run on (streams,
// sockets, channel ends), per io_context. Such a task may wait on something
// only another such task can complete (a channel's receiver, a pipe's reader),
// so stopping the context with tasks still suspended would leave them for
// ever, each keeping the others' frames alive. The context's owner ends them
// first: end_all() cancels every task (terminal cancellation, delivered through
// the task's executor) and drops any spawned later; wait_for() then waits
// until all have finished.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tavo::async {

class OwnedTasks final : public asio::execution_context::service {
 public:
  using key_type = OwnedTasks;
  static inline asio::execution_context::id id;

  explicit OwnedTasks(asio::execution_context& ctx);

  // The tasks of `ex`'s context.
  static OwnedTasks& of(const asio::any_io_executor& ex);
  static OwnedTasks& of(asio::execution_context& ctx);

  // Runs `task` on `ex`, tracked in `ex`'s context. `ex` runs one thing at a
  // time (a strand): the task's cancellation is delivered through it. Once
  // that context's tasks were ended, `task` never runs (its frame, and what it
  // owns, is destroyed at once).
  static void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

  // Cancels every running task and drops those spawned from now on.
  void end_all();
  std::size_t active() const;
  // Resumes once no task runs (true) or after `timeout` (false); checks every
  // 5 ms on the caller's executor.
  asio::awaitable<bool> wait_for(std::chrono::milliseconds timeout);

 private:
  void shutdown() override;

  struct Entry {
    explicit Entry(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    asio::cancellation_signal signal;
  };
  struct Shared {
    mutable std::mutex mu;
    bool ended = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<Entry>> tasks;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace tavo::async
