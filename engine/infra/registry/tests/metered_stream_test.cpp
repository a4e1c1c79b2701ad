/*
 * Checks the buffering, counting and read budget of a metered stream against an in-memory socket.
 * Small writes gather in a buffer and count as backlog until a flush turns them into sent bytes,
 * while large ones go straight to the socket. Reads go through a read-ahead buffer, and a budgeted
 * one parks when the memory model has no room. The fixture registers a tunnel for each stream, and
 * destroying the stream removes it.
 */
#include "engine/infra/registry/metered_stream.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "engine/infra/memory/memory_model.hpp"

using namespace corvel::infra;
using namespace corvel::infra::registry;

namespace {
struct FakeSocket {
  struct Shared {
    std::vector<std::uint8_t> written;
    std::deque<std::uint8_t> incoming;
    std::size_t accept_limit = SIZE_MAX;  // bytes accepted per write
    bool write_pending = false;
    int reads = 0;
  };
  // Shared, so that the fixture's sock and the copy inside the stream see the same bytes and
  // switches.
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  IoResult try_write(std::span<const std::span<const std::uint8_t>> slices) {
    if (s->write_pending) return IoResult::pending();
    std::size_t n = 0;
    for (auto& sl : slices)
      for (auto b : sl) {
        // Leaves only the inner loop, but n stays at the limit, so later slices stop at their
        // first byte. A limit of 0 gives a ready write of 0 bytes, which is not the same as
        // pending.
        if (n == s->accept_limit) break;
        s->written.push_back(b);
        ++n;
      }
    return IoResult::ready(n);
  }
  IoResult try_read(std::span<std::uint8_t> dst) {
    ++s->reads;
    // An empty queue means nothing has arrived yet, not the end of the stream.
    if (s->incoming.empty()) return IoResult::pending();
    std::size_t n = std::min(dst.size(), s->incoming.size());
    for (std::size_t i = 0; i < n; ++i) {
      dst[i] = s->incoming.front();
      s->incoming.pop_front();
    }
    return IoResult::ready(n);
  }
  std::error_code shutdown_send() { return {}; }
};

struct MeteredTest : ::testing::Test {
  FakeSocket sock;
  std::uint64_t id = 0;
  std::unique_ptr<MeteredStream<FakeSocket>> stream;
  void SetUp() override {
    memory::reset_memory_model();
    id = register_proxy_stream(0, {asio::ip::make_address("10.0.0.1"), 443}, "n");
    auto flag = note_stream_details(id, std::nullopt, std::nullopt, -1);
    stream = std::make_unique<MeteredStream<FakeSocket>>(sock, id, flag);
  }
  void TearDown() override {
    // The stream goes first, because its destruction gives up its waiter in the memory model that
    // is reset next.
    stream.reset();
    memory::reset_memory_model();
  }
};
std::vector<std::uint8_t> bytes(std::size_t n) {
  return std::vector<std::uint8_t>(n, 0xab);
}
}  // namespace

TEST_F(MeteredTest, SmallWriteBuffersUntilFlush) {
  // One byte below the size that goes direct in the next test.
  auto b = bytes(2047);
  auto r = stream->write(b);
  EXPECT_EQ(r.n, 2047u);
  EXPECT_EQ(stream->meter()->backlog.load(), 2047u);
  EXPECT_EQ(stream->meter()->tx.load(), 0u);
  EXPECT_TRUE(sock.s->written.empty());
  EXPECT_EQ(stream->flush().state, IoState::Ready);
  EXPECT_EQ(stream->meter()->backlog.load(), 0u);
  EXPECT_EQ(stream->meter()->tx.load(), 2047u);
}

TEST_F(MeteredTest, LargeWriteGoesDirect) {
  sock.s->accept_limit = 1000;
  auto b = bytes(2048);
  auto r = stream->write(b);
  // The caller gets the short count and keeps the other 1048 bytes; none of them are buffered.
  EXPECT_EQ(r.n, 1000u);
  EXPECT_EQ(stream->meter()->tx.load(), 1000u);
  EXPECT_EQ(stream->meter()->backlog.load(), 0u);
}

TEST_F(MeteredTest, OverflowFlushesFirstAndPendingKeepsBuffer) {
  auto a = bytes(1500);
  stream->write(a);
  sock.s->write_pending = true;
  // The second 1500 bytes do not fit beside the first, so the buffer must be flushed before they
  // are taken. While the socket is pending none of them are accepted, and the caller can repeat
  // the write without sending anything twice.
  auto r = stream->write(a);
  EXPECT_EQ(r.state, IoState::Pending);
  EXPECT_EQ(stream->buffered(), 1500u);
  sock.s->write_pending = false;
  r = stream->write(a);
  EXPECT_EQ(r.n, 1500u);
  EXPECT_EQ(sock.s->written.size(), 1500u);
  EXPECT_EQ(stream->buffered(), 1500u);
}

TEST_F(MeteredTest, ZeroByteFlushIsWriteZeroError) {
  auto a = bytes(10);
  stream->write(a);
  sock.s->accept_limit = 0;
  auto r = stream->flush();
  EXPECT_EQ(r.state, IoState::Error);
  EXPECT_EQ(r.ec, write_zero_error());
  // The bytes stay buffered when the flush fails.
  EXPECT_EQ(stream->buffered(), 10u);
}

TEST_F(MeteredTest, ReadAheadServesSmallReads) {
  for (int i = 0; i < 5000; ++i) sock.s->incoming.push_back(static_cast<std::uint8_t>(i));
  std::uint8_t small[10];
  auto r = stream->read(small);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(small[9], 9);
  // The 10-byte read fetched 4096 bytes, and rx counts them when they leave the socket, not when
  // the caller gets them.
  EXPECT_EQ(stream->meter()->rx.load(), 4096u);
  r = stream->read(small);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(small[0], 10);
  EXPECT_EQ(sock.s->reads, 1);
  std::vector<std::uint8_t> big(8192);
  r = stream->read(big);  // buffered bytes first
  // 4096 less the 20 bytes already read. The read stops there instead of topping up from the
  // socket, which still holds 904.
  EXPECT_EQ(r.n, 4076u);
  r = stream->read(big);  // then straight from the socket
  EXPECT_EQ(r.n, 904u);
  EXPECT_EQ(stream->meter()->rx.load(), 5000u);
}

TEST_F(MeteredTest, BudgetedReadParksWithoutHeadroom) {
  mark_stream_budgeted(id);
  sock.s->incoming.push_back(1);
  memory::memory_model().heap_headroom = 1;  // nothing fits
  bool woken = false;
  std::uint8_t buf[16];
  auto r = stream->read(buf, [&] { woken = true; });
  EXPECT_EQ(r.state, IoState::PendingBudget);
  // Room is checked before the socket is touched, so the byte stays queued for the retry.
  EXPECT_EQ(sock.s->reads, 0);
  EXPECT_EQ(memory::memory_model().parked_wakers.load(), 1u);
  memory::memory_model().heap_headroom = memory::kNone;
  memory::wake_all_waiters();
  EXPECT_TRUE(woken);
  r = stream->read(buf);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(memory::memory_model().reserved.load(), 0u);
}

TEST_F(MeteredTest, DropUntracksTunnelAndWaiter) {
  mark_stream_budgeted(id);
  memory::memory_model().heap_headroom = 1;
  std::uint8_t buf[4];
  stream->read(buf, [] {});
  stream.reset();
  for (auto& t : tunnel_rows()) EXPECT_NE(t.id, id);
  EXPECT_EQ(memory::memory_model().waiters.live_slots(), 0u);
  memory::memory_model().heap_headroom = memory::kNone;
}
