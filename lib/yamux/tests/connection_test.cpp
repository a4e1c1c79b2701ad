/*
 * Runs Connection end to end over real loopback sockets: an echo between two connections, a
 * hand-written peer that ignores flow control, and a read that loses a race against a timer. Each
 * test spawns its coroutines on one io_context and drives it from the test thread alone, which
 * keeps all connection calls on one executor. The bounded run time lets a stuck test reach its
 * expectations and fail there instead of hanging.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include "lib/async/select.hpp"
#include "lib/yamux/connection.hpp"

using namespace tavo;
using namespace tavo::yamux;

namespace {

struct Pair {
  asio::ip::tcp::socket a, b;
};

// Port 0 lets the system choose a free port. The blocking connect can finish before accept is
// called, because the acceptor is already listening and the system queues the connection; one
// thread is therefore enough.
Pair loopback_pair(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

asio::awaitable<void> echo_server(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto st = co_await conn->accept();
    if (!st) co_return;
    // One coroutine per stream, so a slow stream does not hold up accepting the others. The lambda
    // itself is passed, not the result of calling it, so that co_spawn keeps it and the captured
    // stream alive.
    asio::co_spawn(conn->get_executor(), [s = std::move(st)]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(8192);
      try {
        for (;;) {
          auto n = co_await s->read_some(buf);
          if (n == 0) break;
          co_await s->write_all(std::span(buf).first(n));
        }
        // Closes only the sending side, which is how the client's read loop learns that the echo
        // is complete.
        co_await s->shutdown_write();
      } catch (const std::exception&) {
      }
    }, asio::detached);
  }
}

}  // namespace

TEST(YamuxConnection, EchoOnManyStreamsOverTcp) {
  asio::io_context io;
  auto [a, b] = loopback_pair(io);
  Config cfg;
  cfg.max_streams = 8;
  // The smallest window that eight streams allow: 8 * 262144.
  cfg.max_connection_receive_window = 2097152;
  auto client = Connection::create(std::make_unique<io::TcpStream>(std::move(a)), Mode::Client, cfg);
  auto server = Connection::create(std::make_unique<io::TcpStream>(std::move(b)), Mode::Server, Config{});
  asio::co_spawn(io, client->run(), asio::detached);
  asio::co_spawn(io, server->run(), asio::detached);
  asio::co_spawn(io, echo_server(server), asio::detached);

  int done = 0;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it before the coroutines are done.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto o = client->open_stream();
      EXPECT_EQ(o.error, OpenError::None);
      if (!o.stream) co_return;
      // more than one window each way, so credit must flow back
      std::vector<std::uint8_t> data(600 * 1024);
      // The pattern is shifted by the stream's number, so data delivered to the wrong stream would
      // show up in the comparison.
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 31 + i);
      auto writer = [&o, &data]() -> asio::awaitable<void> {
        co_await o.stream->write_all(data);
        co_await o.stream->shutdown_write();
      };
      // Writing has to overlap with reading. If the client wrote everything first, the server
      // could echo one window of 256 KiB, hold 8 KiB more and leave another 256 KiB unread: 520
      // KiB in all, short of the 600 KiB sent.
      asio::co_spawn(io, writer(), asio::detached);
      std::vector<std::uint8_t> got, buf(16384);
      for (;;) {
        auto n = co_await o.stream->read_some(buf);
        if (n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      EXPECT_EQ(got, data);
      // Only the last stream to finish closes the connection, so none of the others is cut off.
      if (++done == 8) {
        client->close();
      }
    }, asio::detached);
  }
  // a ninth open while eight are live is refused as full
  asio::post(io, [&] { EXPECT_EQ(client->open_stream().error, OpenError::StreamLimit); });
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(done, 8);
  EXPECT_TRUE(client->ended());
  EXPECT_TRUE(server->ended());
}

TEST(YamuxConnection, PeerFloodingPastWindowEndsSessionNotMemory) {
  asio::io_context io;
  auto [a, b] = loopback_pair(io);
  auto conn = Connection::create(std::make_unique<io::TcpStream>(std::move(b)), Mode::Server, Config{});
  asio::co_spawn(io, conn->run(), asio::detached);
  bool accepted_null = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // never reads the stream: the peer must stop at the window or be cut off
    auto st = co_await conn->accept();
    // No second stream is ever opened, so this waits until the session ends and then yields null.
    auto st2 = co_await conn->accept();
    accepted_null = (st2 == nullptr);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> f;
    append_header(f, FrameHeader{FrameType::WindowUpdate, flags::Syn, 1, 0});
    std::vector<std::uint8_t> chunk;
    // The window of 262144 covers four of these frames; with nothing read, no credit returns, and
    // the header of the fifth ends the session.
    append_header(chunk, FrameHeader{FrameType::Data, 0, 1, 65536});
    chunk.resize(chunk.size() + 65536, 1);
    // Writes are expected to fail once the server hangs up; the error code ends the loop where an
    // exception would end the coroutine.
    std::error_code ec;
    co_await asio::async_write(a, asio::buffer(f), asio::redirect_error(asio::use_awaitable, ec));
    for (int i = 0; i < 64 && !ec; ++i)
      co_await asio::async_write(a, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(conn->error(), SessionError::WindowExceeded);
  EXPECT_TRUE(accepted_null);
}

TEST(YamuxConnection, ReadRacedAgainstDeadlineGivesUpAndStreamStaysUsable) {
  using namespace tavo::async::awaitable_operators;
  asio::io_context io;
  auto [a, b] = loopback_pair(io);
  auto client = Connection::create(std::make_unique<io::TcpStream>(std::move(a)), Mode::Client, Config{});
  auto server = Connection::create(std::make_unique<io::TcpStream>(std::move(b)), Mode::Server, Config{});
  asio::co_spawn(io, client->run(), asio::detached);
  asio::co_spawn(io, server->run(), asio::detached);
  asio::co_spawn(io, echo_server(server), asio::detached);
  int timed_out = 0;
  std::string echoed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto o = client->open_stream();
    std::vector<std::uint8_t> buf(64);
    asio::steady_timer t(io, std::chrono::milliseconds(100));
    // Nothing has been written yet, so the echo server has nothing to send back and the timer
    // should win, giving index 1.
    auto r = co_await (o.stream->read_some(buf) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) ++timed_out;
    const std::string msg = "after";
    // The same stream is used again, to show that the abandoned read neither closed it nor
    // swallowed later data.
    co_await o.stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    auto n = co_await o.stream->read_some(buf);
    echoed.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    client->close();
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(echoed, "after");
}
