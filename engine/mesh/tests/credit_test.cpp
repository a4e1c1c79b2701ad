/*
 * Exercises the byte budgets and the credit flow control of a single stream without a network. On
 * the sending side append_local queues bytes, poll_frame asks for credit, and on_grant lets the
 * next polls emit data. On the receiving side on_request records what the peer wants, poll_frame
 * issues grants, and push_data, read_local and consume move the bytes through and return their
 * blocks. Requests, grants and consumed counts are running totals, not increments, which is why a
 * smaller value is a breach.
 */
#include "engine/mesh/credit.hpp"

#include <gtest/gtest.h>

namespace corvel::mesh {
namespace {

// One stream with its own budgets, already acknowledged. The stream is built from budgets and
// members initialise in declaration order, so budgets has to stay above it.
struct Rig {
  BudgetPair budgets = BudgetPair::make();
  int wakes = 0;
  StreamCredit s{budgets, StreamCredit::kCredit, [this] { ++wakes; }};
  Rig() { s.mark_acknowledged(); }
  // Collects frames until the stream has none left. The cap ends the loop even if a stream keeps
  // producing; a test that expects many frames passes a larger one.
  std::vector<Frame> drain(std::uint64_t sid = 1, int max = 200) {
    std::vector<Frame> out;
    while (max-- > 0) {
      auto f = s.poll_frame(sid);
      if (!f) break;
      out.push_back(std::move(*f));
    }
    return out;
  }
  void write(std::size_t n) {
    Bytes b(n, 7);
    std::span<const std::uint8_t> rest(b);
    // append_local may take only part of what it is offered, so the rest is offered again. Taking
    // nothing fails the test here instead of looping forever.
    while (!rest.empty()) {
      auto k = s.append_local(rest);
      ASSERT_TRUE(k && *k > 0);
      rest = rest.subspan(*k);
    }
  }
};

TEST(MeshBudget, CapacityRoundsToBlocks) {
  // Capacity is a whole number of 16384-byte blocks and at least one: 1000 is raised to one block,
  // 40000 is cut down to two.
  EXPECT_EQ(ByteBudget(1000).capacity(), 16384u);
  EXPECT_EQ(ByteBudget(40000).capacity(), 32768u);
  EXPECT_EQ(ByteBudget(16777216).capacity(), 16777216u);
  auto b = std::make_shared<ByteBudget>(40000);
  {
    ChunkBuffer c(b);
    EXPECT_EQ(c.grant(100, kReceiveWindow), 100u);
    ASSERT_TRUE(c.append(Bytes(100, 1)));
    EXPECT_EQ(b->in_use(), kBlock);  // 100 bytes still count as a block
    EXPECT_EQ(c.take(1000).size(), 100u);
    // release takes the total consumed so far, so 100 covers all that was appended and the later
    // 50 would move that total back.
    EXPECT_TRUE(c.release(100));
    EXPECT_EQ(b->in_use(), 0u);
    EXPECT_EQ(b->high_water(), kBlock);
    EXPECT_FALSE(c.release(50));  // backwards
  }
}

TEST(MeshCredit, RequestGrantDataFinish) {
  Rig r;
  r.write(100);
  auto f = r.drain();
  ASSERT_EQ(f.size(), 1u);
  // Only the request comes out: the 100 queued bytes wait for a grant.
  EXPECT_EQ(f[0], Frame(frame::CreditRequest{1, 100}));
  ASSERT_TRUE(r.s.on_grant(100));
  f = r.drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(std::get<frame::Data>(f[0]).bytes.size(), 100u);
  r.s.request_finish();
  f = r.drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], Frame(frame::Close{1, 0}));
  EXPECT_FALSE(r.s.append_local(Bytes(1)));  // finishing: writes fail
}

TEST(MeshCredit, DataFramesOfAtMostOneBlock) {
  Rig r;
  r.write(40000);
  EXPECT_TRUE(r.s.on_grant(0));  // a grant of nothing yet is in bounds, not a fault of the peer
  r.drain();  // the request
  ASSERT_TRUE(r.s.on_grant(40000));
  std::vector<std::size_t> sizes;
  for (const auto& f : r.drain())
    if (auto* d = std::get_if<frame::Data>(&f)) sizes.push_back(d->bytes.size());
  // 40000 = 2 * 16384 + 7232.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
}

TEST(MeshCredit, GrantsGrowByABlockAndStopAtTheWindow) {
  Rig r;
  ASSERT_TRUE(r.s.on_request(10000000));
  std::vector<std::uint64_t> grants;
  for (const auto& f : r.drain(1, 1000))
    if (auto* g = std::get_if<frame::CreditGrant>(&f)) grants.push_back(g->upto);
  ASSERT_GE(grants.size(), 3u);
  EXPECT_EQ(grants[0], 16384u);
  EXPECT_EQ(grants[1], 32768u);
  EXPECT_EQ(grants[2], 49152u);
  // Nothing is consumed meanwhile, so the window, not the 10000000 bytes asked for, ends the
  // series.
  EXPECT_EQ(grants.back(), kReceiveWindow);
}

TEST(MeshCredit, ReceiveBudgetExhaustedHoldsGrantsUntilABlockIsFreed) {
  // A receive budget of a single block runs out long before the window or the 100000 bytes
  // requested.
  BudgetPair tiny{std::make_shared<ByteBudget>(kMeshBudget), std::make_shared<ByteBudget>(kBlock)};
  StreamCredit s(tiny, StreamCredit::kCredit, nullptr);
  s.mark_acknowledged();
  ASSERT_TRUE(s.on_request(100000));
  std::uint64_t last = 0;
  while (auto f = s.poll_frame(1))
    if (auto* g = std::get_if<frame::CreditGrant>(&*f)) last = g->upto;
  EXPECT_EQ(last, kBlock);
  ASSERT_TRUE(s.push_data(Bytes(kBlock, 1)));
  bool end = false;
  EXPECT_EQ(s.read_local(end).size(), kBlock);
  EXPECT_TRUE(s.consume(kBlock));  // the block goes back to the budget
  bool granted = false;
  while (auto f = s.poll_frame(1))
    if (auto* g = std::get_if<frame::CreditGrant>(&*f); g && g->upto > kBlock) granted = true;
  EXPECT_TRUE(granted);
}

TEST(MeshCredit, PeerBreachesAreRefused) {
  struct Case {
    const char* name;
    std::function<bool(StreamCredit&)> act;
  };
  const std::vector<Case> cases = {
      {"grant below the current grant", [](StreamCredit& s) { return s.on_grant(50); }},
      {"grant above the queued total", [](StreamCredit& s) { return s.on_grant(1001); }},
      {"consumed above the sent total", [](StreamCredit& s) { return s.on_consumed(1); }},
      {"request going backwards", [](StreamCredit& s) { return s.on_request(10); }},
      {"data over a block", [](StreamCredit& s) { return s.push_data(Bytes(kBlock + 1)); }},
      {"data beyond the grant", [](StreamCredit& s) { return s.push_data(Bytes(20000)); }},
  };
  // Each breach meets a fresh stream with 1000 bytes queued, a grant of 100 and a peer request for
  // 100. No frame has been polled, so the sent total is still 0 and even one consumed byte is too
  // many.
  for (const auto& c : cases) {
    Rig r;
    r.write(1000);
    ASSERT_TRUE(r.s.on_grant(100));
    ASSERT_TRUE(r.s.on_request(100));
    EXPECT_FALSE(c.act(r.s)) << c.name;
  }
  Rig ok;
  ok.write(1000);
  ASSERT_TRUE(ok.s.on_grant(100));
  EXPECT_TRUE(ok.s.on_grant(100));  // a repeated grant is accepted
  ASSERT_TRUE(ok.s.on_request(kBlock));
  // The grant for the peer is issued by polling, so this has to come before push_data.
  ok.drain();
  EXPECT_TRUE(ok.s.push_data(Bytes(kBlock)));  // within the grant
}

TEST(MeshCredit, SendLimitDoublesUpToFourMiB) {
  Rig r;
  r.write(65536);
  EXPECT_EQ(r.s.send_limit(), 65536u);
  auto k = r.s.append_local(Bytes(1));
  ASSERT_TRUE(k);
  EXPECT_EQ(r.s.send_limit(), 131072u);
  // Each turn fills the stream up to its limit and then offers one more byte. Ten turns are more
  // than the doublings left from 128 KiB to 4 MiB, so the final value shows the cap.
  for (int i = 0; i < 10; ++i) {
    while (true) {
      auto n = r.s.append_local(Bytes(kBlock));
      if (!n || *n == 0) break;
    }
    r.s.append_local(Bytes(1));
  }
  EXPECT_EQ(r.s.send_limit(), kSendLimitMax);
}

TEST(MeshCredit, CloseKeepsReceivedDataAbortDropsIt) {
  for (bool abort : {false, true}) {
    Rig r;
    ASSERT_TRUE(r.s.on_request(100));
    r.drain();
    ASSERT_TRUE(r.s.push_data(Bytes(100, 9)));
    if (abort)
      r.s.abort();
    else
      r.s.close();
    bool end = false;
    auto d = r.s.read_local(end);
    EXPECT_EQ(d.size(), abort ? 0u : 100u);
    // After a close the 100 bytes come out first, and the end is checked after a second, empty
    // read. After an abort the first read is already empty and reports the end.
    if (!abort) {
      d = r.s.read_local(end);
      EXPECT_TRUE(d.empty());
    }
    EXPECT_TRUE(end);
  }
}

TEST(MeshCredit, ResetComesFirstEvenWhenClosed) {
  Rig r;
  r.write(10);
  r.s.reset(13);
  auto f = r.drain();
  // The queued bytes and their credit request are dropped: the close with code 13 is the only
  // frame, and the send budget gets its block back.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], Frame(frame::Close{1, 13}));
  EXPECT_EQ(r.budgets.send->in_use(), 0u);
}

}  // namespace
}  // namespace corvel::mesh
