// Small waits shared by the mesh tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "lib/async/runtime.hpp"

namespace corvel::mesh::testing {

// Runs a task on a strand of the runtime and waits for its result.
template <class T>
T run(tavo::async::Runtime& rt, asio::awaitable<T> a) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(a), asio::use_future).get();
}

// Polls `f` until it holds or the limit passes; its last answer.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

}  // namespace corvel::mesh::testing
