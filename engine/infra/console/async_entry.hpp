// Running a console command from a task on the engine runtime: the command runs on a
// thread of its own (it blocks while it waits for engine work) and the task resumes
// when it is done. Log records of the command reach `capture` when one is given.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <thread>

#include "engine/infra/console/dispatcher.hpp"
#include "engine/infra/memory/infra_log.hpp"

namespace corvel::infra::console {

namespace detail {
struct CommandJob {
  std::shared_ptr<ConsoleEngine> engine;
  std::string text;
  std::shared_ptr<CommandOutput> out;
  CaptureFn capture;
  void run() {
    ScopedLogCapture scope(capture);
    run_command_line(*engine, text, *out);
  }
};
}  // namespace detail

namespace detail {
struct StartCommand {
  std::shared_ptr<CommandJob> job;
  template <class Handler>
  void operator()(Handler handler) const {
    auto h = std::make_shared<Handler>(std::move(handler));
    auto j = job;
    std::thread([j, h] {
      j->run();
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h] { (*h)(); });
    }).detach();
  }
};
}  // namespace detail

// Not a coroutine itself: gives the awaitable of the started operation.
inline asio::awaitable<void> run_command_async(std::shared_ptr<ConsoleEngine> engine, std::string text,
                                               std::shared_ptr<CommandOutput> out, CaptureFn capture = {}) {
  detail::StartCommand start{std::make_shared<detail::CommandJob>(
      detail::CommandJob{std::move(engine), std::move(text), std::move(out), std::move(capture)})};
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
}

}  // namespace corvel::infra::console
