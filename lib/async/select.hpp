#pragma once
// Parallel waits. `a || b` waits for the first of several awaitables and cancels the
// rest, `a && b` for all of them (cancelling the rest when one fails); `select_random`
// starts the two branches in a random order each call, so when both are ready at once
// neither is favoured. Every group runs serialised on a strand (see
// detail/serialised.hpp): use these operators, never asio's own, whose branches run on
// any worker of a runtime with several.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <utility>
#include <variant>

#include "lib/async/detail/serialised.hpp"

namespace tavo::async {

namespace awaitable_operators {

template <class L, class R, class Ex>
auto operator||(asio::awaitable<L, Ex> l, asio::awaitable<R, Ex> r) {
  return detail::serialised(asio::experimental::awaitable_operators::operator||(std::move(l), std::move(r)));
}

template <class L, class R, class Ex>
auto operator&&(asio::awaitable<L, Ex> l, asio::awaitable<R, Ex> r) {
  return detail::serialised(asio::experimental::awaitable_operators::operator&&(std::move(l), std::move(r)));
}

}  // namespace awaitable_operators

namespace detail {
inline bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}
}  // namespace detail

// Two branches: the index tells which finished first.
template <class A, class B>
asio::awaitable<std::variant<A, B>> select_random(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace awaitable_operators;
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
