// Writes `data` to a stream, half-closes it and reads until the far end closes, at
// the same time: what an echo peer sends back.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <vector>

#include "lib/io/byte_stream.hpp"

namespace corvel::proxy::testing {

inline asio::awaitable<std::vector<std::uint8_t>> echo_round_trip(tavo::io::ByteStream& stream,
                                                                  const std::vector<std::uint8_t>& data) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> back;
  auto writer = [&]() -> asio::awaitable<void> {
    co_await stream.write_all(data);
    co_await stream.shutdown_write();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
      auto n = co_await stream.read_some(buf);
      if (n == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
  co_await (writer() && reader());
  co_return back;
}

}  // namespace corvel::proxy::testing
