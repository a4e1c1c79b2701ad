/*
 * Runs one write and one echoed read through a metered stream over a real loopback TCP pair, then
 * checks that destroying the stream removes its row. A tunnel id is registered first, the
 * connected client socket is handed over to that id, and one coroutine on a single io_context does
 * all the traffic.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "engine/infra/registry/asio_metered_stream.hpp"

using namespace corvel::infra::registry;

TEST(AsioMeteredStream, LoopbackRoundTripAndUntrack) {
  reset_registry_for_tests();
  asio::io_context io;
  // Port 0 lets the system pick a free port. The listen backlog lets the blocking connect finish
  // before accept runs.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  auto id = register_proxy_stream(0, acceptor.local_endpoint(), "n");
  auto stream = register_stream_details(id, std::move(client));
  bool row_has_tcp = false;
  for (auto& r : tunnel_rows())
    if (r.id == id) row_has_tcp = r.tcp.has_value() && r.local.has_value();
  EXPECT_TRUE(row_has_tcp);

  std::string echoed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string msg = "hello over the carrier";
        co_await stream->write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
        char buf[64];
        std::size_t n = co_await server.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(server, asio::buffer(buf, n), asio::use_awaitable);
        std::uint8_t back[64];
        std::size_t got = co_await stream->read_some(back);
        echoed.assign(reinterpret_cast<char*>(back), got);
        stream.reset();  // untracks before the socket closes
        // Makes run() return even if other work, such as a timer, is still queued.
        io.stop();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(echoed, "hello over the carrier");
  for (auto& r : tunnel_rows()) EXPECT_NE(r.id, id);
}
