// Runs an operation under a time limit; the operation is cancelled when the
// limit passes first.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "lib/async/clock.hpp"

namespace corvel::proxy {

// Nothing when the limit passed first.
template <class T>
asio::awaitable<std::optional<T>> timed(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// The same on the given clock.
template <class T>
asio::awaitable<std::optional<T>> timed_on(tavo::async::Clock& clock, asio::awaitable<T> op,
                                           tavo::async::Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// False when the limit passed first.
inline asio::awaitable<bool> timed_void(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace corvel::proxy
