#pragma once
// Runs a coroutine on a runtime's executor and blocks the calling thread until it ends;
// used by synchronous C entry points. Must not be called from a thread of that runtime
// (it would wait on itself): that case throws std::logic_error at once.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <future>
#include <stdexcept>
#include <type_traits>

#include "lib/async/runtime.hpp"

namespace tavo::async {

template <class T>
T block_on(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr e) {
      if (e) {
        p.set_exception(e);
      } else {
        p.set_value();
      }
    });
  } else {
    asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr e, T v) {
      if (e) {
        p.set_exception(e);
      } else {
        p.set_value(std::move(v));
      }
    });
  }
  return f.get();
}

template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
  if (rt.in_runtime_thread()) throw std::logic_error("block_on called from a thread of its own runtime");
  // On a strand: with several workers, the branches of one `a || b` wait in the task would
  // otherwise complete on two threads at once.
  return block_on(asio::any_io_executor(asio::make_strand(rt.executor())), std::move(task));
}

}  // namespace tavo::async
