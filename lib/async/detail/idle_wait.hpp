#pragma once
// Waits, from inside a coroutine, until a task set reports no running task or
// `timeout` passes; checks every 5 ms on the caller's executor.
#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace tavo::async::detail {

template <class Active>
asio::awaitable<bool> wait_until_idle(Active active, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer t(ex);
  for (;;) {
    if (active() == 0) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    t.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace tavo::async::detail
