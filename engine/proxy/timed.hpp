// Runs an operation under a time limit; the operation is cancelled when the
// limit passes first.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "lib/async/clock.hpp"
#include "lib/async/select.hpp"

namespace corvel::proxy {

namespace detail {
// The operation's result in a box: `a || b` flattens a variant result into
// its own variant, which would make every alternative after the first look
// like the time-out.
template <class T>
struct Timed {
  T value;
};
template <class T>
asio::awaitable<Timed<T>> boxed(asio::awaitable<T> op) {
  // Not `Timed<T>{co_await ...}`: GCC 12 destroys a result awaited inside a
  // braced initialiser twice.
  T value = co_await std::move(op);
  co_return Timed<T>{std::move(value)};
}
}  // namespace detail

// Nothing when the limit passed first.
template <class T>
asio::awaitable<std::optional<T>> timed(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace tavo::async::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (detail::boxed(std::move(op)) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}

// The same on the given clock.
template <class T>
asio::awaitable<std::optional<T>> timed_on(tavo::async::Clock& clock, asio::awaitable<T> op,
                                           tavo::async::Clock::duration limit) {
  using namespace tavo::async::awaitable_operators;
  auto r = co_await (detail::boxed(std::move(op)) || clock.sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}

// False when the limit passed first.
inline asio::awaitable<bool> timed_void(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  using namespace tavo::async::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace corvel::proxy
