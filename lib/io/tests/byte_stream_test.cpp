#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <string>

#include "lib/io/byte_stream.hpp"

using tavo::io::TcpStream;

namespace {

struct Pair {
  asio::io_context io;
  std::unique_ptr<TcpStream> a, b;
  Pair() {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket c(io), s(io);
    c.connect(acc.local_endpoint());
    acc.accept(s);
    a = std::make_unique<TcpStream>(std::move(c));
    b = std::make_unique<TcpStream>(std::move(s));
  }
  void run(asio::awaitable<void> task) {
    std::exception_ptr failed;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failed = e; });
    io.run();
    if (failed) std::rethrow_exception(failed);
  }
};

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// A half-closed writer still reads; the peer sees a clean end after the data.
TEST(TcpStream, HalfCloseKeepsTheOtherDirection) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    co_await p.a->write_all(bytes("ping"));
    co_await p.a->shutdown_write();
    std::string got;
    std::uint8_t buf[16];
    for (;;) {
      auto n = co_await p.b->read_some(buf);
      if (n == 0) break;
      got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(got, "ping");
    co_await p.b->write_all(bytes("pong"));
    auto n = co_await p.a->read_some(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "pong");
  }());
}

// After close, reads fail with an error rather than reporting a clean end, and a
// second close is harmless.
TEST(TcpStream, ClosedStreamFailsAndClosesTwice) {
  Pair p;
  p.a->close();
  p.a->close();
  p.run([&]() -> asio::awaitable<void> {
    std::uint8_t buf[4];
    EXPECT_THROW(co_await p.a->read_some(buf), std::system_error);
    EXPECT_THROW(co_await p.a->write_all(bytes("x")), std::system_error);
  }());
}
