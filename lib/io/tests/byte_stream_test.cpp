#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <string>
#include <thread>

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

// A read that finds data and a write that finds room finish without a trip through the
// scheduler: work queued before them has not run when they return. After kAtOnceInARow of
// them in a row one goes through the scheduler, so queued work gets its turn.
TEST(TcpStream, ReadyOperationsFinishAtOnceWithATurnForQueuedWork) {
  struct Case {
    const char* name;
    bool read;
  };
  for (const Case c : {Case{"read", true}, Case{"write", false}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.run([&]() -> asio::awaitable<void> {
      std::uint8_t buf[1];
      if (c.read) {
        // Every read below finds its byte waiting.
        for (int i = 0; i <= TcpStream::kAtOnceInARow; ++i) co_await p.b->write_all(bytes("x"));
        const auto want = static_cast<std::size_t>(TcpStream::kAtOnceInARow) + 1;
        std::size_t waiting = 0;
        for (int i = 0; i < 1000 && (waiting = p.a->socket().available()) < want; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(waiting, want);
      }
      bool queued_ran = false;
      asio::post(p.io, [&] { queued_ran = true; });
      for (int i = 0; i < TcpStream::kAtOnceInARow; ++i) {
        if (c.read) {
          EXPECT_EQ(co_await p.a->read_some(buf), 1u);
        } else {
          co_await p.a->write_all(bytes("y"));
        }
        EXPECT_FALSE(queued_ran) << "operation " << i;
      }
      if (c.read) {
        EXPECT_EQ(co_await p.a->read_some(buf), 1u);
      } else {
        co_await p.a->write_all(bytes("y"));
      }
      EXPECT_TRUE(queued_ran);
    }());
  }
}
