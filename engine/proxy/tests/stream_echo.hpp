// Echo round trips through what a proxy client opens: a byte stream (writes
// `data`, half-closes it and reads until the far end closes, at the same time)
// and a UDP lane (one datagram at a time).
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "engine/proxy/streams.hpp"
#include "lib/async/select.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::proxy::testing {

inline asio::awaitable<std::vector<std::uint8_t>> echo_round_trip(tavo::io::ByteStream& stream,
                                                                  const std::vector<std::uint8_t>& data) {
  using namespace tavo::async::awaitable_operators;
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

// Sends datagrams of 1, 512 and 1,500 bytes over the lane and expects each
// back unchanged; `run` waits for an awaitable on the test's pool.
template <class Run>
void expect_lane_echoes(UdpLane& lane, Run&& run) {
  for (std::size_t size : {1u, 512u, 1500u}) {
    Bytes d(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(lane.send(d));
    auto back = run(lane.receive());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace corvel::proxy::testing
