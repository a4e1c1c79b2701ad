// Small waits shared by the mesh tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "lib/async/runtime.hpp"
#include "testing/wait/eventually.hpp"

namespace corvel::mesh::testing {

// Runs a task on a strand of the runtime and waits for its result.
template <class T>
T run(tavo::async::Runtime& rt, asio::awaitable<T> a) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(a), asio::use_future).get();
}

using tavo::testing::eventually;

}  // namespace corvel::mesh::testing
