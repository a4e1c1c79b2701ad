#pragma once
// A named runtime: one io_context run by N worker threads with a chosen stack size.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavo::async {

class Runtime {
 public:
  // `stack_size` 0 keeps the system default. Thread names are cut to 15 bytes.
  Runtime(std::string name, std::size_t workers, std::size_t stack_size = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& name() const { return name_; }
  std::size_t workers() const { return threads_.size(); }
  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // True when called from one of this runtime's worker threads.
  bool in_runtime_thread() const;

  // Runs `task` detached. An exception that escapes it is reported through the
  // runtime's failure hook (by default written to stderr) and never ends the process.
  void spawn(asio::awaitable<void> task);
  void set_failure_hook(std::function<void(std::exception_ptr)> hook);

  // Stops the workers; pending work is abandoned. Joins unless called from a worker.
  void stop();

 private:
  void run_worker();

  std::string name_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<unsigned long> threads_;  // pthread_t
  std::function<void(std::exception_ptr)> failure_hook_;
  bool stopped_ = false;
};

}  // namespace tavo::async
