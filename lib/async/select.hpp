#pragma once
// Waits for the first of several awaitables and cancels the rest. Branches are started
// in a random order each call, so when several are ready at once none is favoured.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <variant>

namespace tavo::async {

namespace detail {
inline bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}
}  // namespace detail

// Two branches: the index tells which finished first.
template <class A, class B>
asio::awaitable<std::variant<A, B>> select_random(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  if (detail::coin()) {
    auto r = co_await (std::move(a) || std::move(b));
    if (r.index() == 0) co_return std::variant<A, B>(std::in_place_index<0>, std::move(std::get<0>(r)));
    co_return std::variant<A, B>(std::in_place_index<1>, std::move(std::get<1>(r)));
  }
  auto r = co_await (std::move(b) || std::move(a));
  if (r.index() == 0) co_return std::variant<A, B>(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return std::variant<A, B>(std::in_place_index<0>, std::move(std::get<1>(r)));
}

}  // namespace tavo::async
