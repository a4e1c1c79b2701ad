// Internal helpers shared by the client and server sides.
#pragma once

#include "lib/io/byte_stream.hpp"

#include <asio.hpp>

#include <chrono>

namespace tavo::h2::detail {

// Waits until the timer is cancelled (used as a wake-up signal on a strand).
// Cancellation of the awaiting coroutine itself surfaces at its next wait.
inline asio::awaitable<void> wait_signal(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  auto [ec] = co_await t.async_wait(io::use_nothrow);
  (void)ec;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace tavo::h2::detail
