// Running a piece of asynchronous work under a deadline.
//
// All transport work runs on serialised executors (the single-threaded core
// runtime, or a strand per probe), which these helpers rely on.
#pragma once

#include "lib/io/byte_stream.hpp"

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace tavo::transport {

// Waits until the timer is cancelled or expires; rethrows the awaiting
// coroutine's own cancellation.
inline asio::awaitable<void> sleep_or_wake(asio::steady_timer& t) {
  auto [ec] = co_await t.async_wait(io::use_nothrow);
  (void)ec;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

namespace detail {
template <class T>
struct DeadlineState {
  explicit DeadlineState(asio::any_io_executor ex) : timer(ex) {}
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
};

template <class T>
asio::awaitable<void> deadline_runner(std::shared_ptr<DeadlineState<T>> st, asio::awaitable<T> work) {
  try {
    st->result.emplace(co_await std::move(work));
  } catch (...) {
    st->error = std::current_exception();
  }
  st->done = true;
  st->timer.cancel();
}
}  // namespace detail

// Runs `work`; returns its result, or nullopt when `limit` passed first (the
// work is then cancelled and whatever it produces later is dropped). A work
// that is already complete wins over a deadline that passed at the same time.
template <class T>
asio::awaitable<std::optional<T>> run_with_deadline(asio::awaitable<T> work,
                                                    std::optional<std::chrono::milliseconds> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::DeadlineState<T>>(ex);
  auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                        : std::chrono::steady_clock::time_point::max();
  asio::co_spawn(ex, detail::deadline_runner<T>(st, std::move(work)),
                 asio::bind_cancellation_slot(st->cancel.slot(), asio::detached));
  struct Guard {
    std::shared_ptr<detail::DeadlineState<T>> st;
    ~Guard() {
      if (!st->done) st->cancel.emit(asio::cancellation_type::all);
    }
  } guard{st};
  for (;;) {
    if (st->done) {
      if (st->error) std::rethrow_exception(st->error);
      co_return std::move(st->result);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    st->timer.expires_at(deadline);
    co_await sleep_or_wake(st->timer);
  }
}

inline std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::steady_clock::now() - t;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tavo::transport
