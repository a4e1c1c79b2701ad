/*
 * Drives the TCP layer through whole connection lives by feeding it hand-built client segments and
 * parsing the packets it sends back. The fixture opens a listener whose probe callback sees a new
 * SYN before any answer goes out; the connection then waits until a test accepts or rejects it.
 * The callbacks write into an Owner reached through g_owner, and the tests compare those records
 * with the outgoing packets, the connection lists and the pool counters. Timers run as a test
 * advances the harness. h.take() fetches the packets sent since the last call, so tests also use
 * it to discard those of the handshake.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/dataplane/netstack/tests/test_util.hpp"

namespace corvel::lwip::test {
namespace {

// Records what the stack tells the owner of its connections.
struct Owner {
  std::vector<tcp_pcb*> probed;
  std::vector<std::string> events;
  std::map<tcp_pcb*, Bytes> received;
  int fins = 0;
  std::vector<err_t> errors;
  // What on_probe returns: ERR_OK leaves the SYN held for a later decision, ERR_RST refuses it at
  // once.
  err_t probe_result = ERR_OK;
  uint32_t acked = 0;
};

// The callbacks reach the owner through this pointer. It is set in SetUp and cleared in TearDown,
// so they may run only in between.
Owner* g_owner = nullptr;

// A null buffer is the peer's FIN. Otherwise the bytes are appended to this connection's stream,
// the same number is given back to the receive window, and the buffer is freed, since a callback
// that returns ERR_OK owns it.
err_t on_recv(LwipContext* ctx, void*, tcp_pcb* pcb, pbuf* p, err_t) {
  if (!p) {
    g_owner->fins++;
    g_owner->events.push_back("fin");
    return ERR_OK;
  }
  auto& v = g_owner->received[pcb];
  size_t at = v.size();
  v.resize(at + p->tot_len());
  pbuf_copy_partial(p, v.data() + at, p->tot_len(), 0);
  g_owner->events.push_back("recv " + std::to_string(p->tot_len()));
  // Without this call the window would shrink with each delivery until the peer had to stop. It
  // comes before the free because the length is read from p.
  tcp_recved(ctx, pcb, static_cast<uint32_t>(p->tot_len()));
  pbuf_free(ctx, p);
  return ERR_OK;
}
err_t on_sent(void*, tcp_pcb*, uint16_t len) {
  g_owner->acked += len;
  return ERR_OK;
}
// Called with no connection because that one is already gone; tests look at the context's lists
// instead of the pcb.
void on_err(void*, err_t e) {
  g_owner->errors.push_back(e);
}
void on_establish(LwipContext*, void*, tcp_pcb*) {
  g_owner->events.push_back("establish");
}
// The callbacks are attached while the SYN is still held, so no later event can be missed. Nagle
// is switched off so that small writes leave at once; the Nagle test turns it on again.
err_t on_probe(LwipContext*, void*, tcp_pcb* pcb) {
  g_owner->probed.push_back(pcb);
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  tcp_set_establish(pcb, on_establish);
  tcp_nagle_disable(pcb);
  return g_owner->probe_result;
}
// Runs with 0 for a completed handshake, and with ERR_MEM, recorded as accept -1, when there is no
// record left for a new connection.
err_t on_accept(LwipContext*, void*, tcp_pcb*, err_t e) {
  g_owner->events.push_back("accept " + std::to_string(e));
  return ERR_OK;
}

class TcpTest : public ::testing::Test {
 protected:
  Harness h;
  Owner owner;
  tcp_pcb* listener = nullptr;
  Addr client = Addr::v4(10, 0, 0, 2);
  Addr server = Addr::v4(203, 0, 113, 7);
  uint16_t cport = 40000, sport = 443;
  // The client's initial sequence number. A SYN takes one number, so the client's first data byte
  // is ciss + 1 = 1001.
  uint32_t ciss = 1000;

  void SetUp() override {
    g_owner = &owner;
    tcp_pcb* pcb = tcp_new(h.ctx);
    ip_addr_t any = ip_addr_t::any_type();
    ASSERT_EQ(tcp_bind(h.ctx, pcb, &any, 0), ERR_OK);
    err_t e;
    // Listening swaps the connection record for a smaller listener record, so pcb must not be used
    // after this succeeds.
    listener = tcp_listen_with_backlog_and_err(h.ctx, pcb, 255, &e);
    ASSERT_EQ(e, ERR_OK);
    tcp_set_probe(listener, on_probe);
    tcp_accept(listener, on_accept);
  }
  void TearDown() override { g_owner = nullptr; }

  // Addresses and ports come from the fixture, so a test plays another client by changing cport or
  // client before the call. The options used here are the MSS and the window.
  Bytes seg(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& data = {}, TcpOpts o = {}) {
    return tcp_packet(client, server, cport, sport, seq, ack, flags, data, o);
  }
  // SYN, accept, ACK; returns the server's ISS
  uint32_t establish(uint16_t wnd = 65535) {
    h.input(seg(ciss, 0, TCP_SYN, {}, {1460, wnd}));
    EXPECT_EQ(owner.probed.size(), 1u);
    EXPECT_EQ(tcp_pending_accept(h.ctx, owner.probed.back()), ERR_OK);
    auto out = h.take();
    EXPECT_EQ(out.size(), 1u);
    auto synack = parse(out.at(0));
    h.input(seg(ciss + 1, synack.seq + 1, TCP_ACK, {}, {0, wnd}));
    return synack.seq;
  }
};

TEST_F(TcpTest, SynIsHeldUntilDecision) {
  h.input(seg(ciss, 0, TCP_SYN, {}, {1460}));
  ASSERT_EQ(owner.probed.size(), 1u);
  EXPECT_TRUE(h.take().empty()) << "a held SYN must not be answered";
  tcp_pcb* pcb = owner.probed[0];
  EXPECT_EQ(pcb->state, SYN_PENDING);
  EXPECT_EQ(pcb->local_ip, server.ip());
  EXPECT_EQ(pcb->local_port, sport);
  // retransmitted SYN and early data are dropped silently, no second probe
  h.input(seg(ciss, 0, TCP_SYN, {}, {1460}));
  h.input(seg(ciss + 1, 0, TCP_ACK, {1, 2, 3}));
  EXPECT_EQ(owner.probed.size(), 1u);
  EXPECT_TRUE(h.take().empty());
  // close and write leave it held
  EXPECT_EQ(tcp_close(h.ctx, pcb), ERR_OK);
  // The close reports success yet leaves the connection held, so the owner still has to accept,
  // reject or abort it.
  EXPECT_EQ(pcb->state, SYN_PENDING);
  uint8_t b = 1;
  EXPECT_EQ(tcp_write(h.ctx, pcb, &b, 1, TCP_WRITE_FLAG_COPY), ERR_CONN);
}

TEST_F(TcpTest, AcceptSendsOneSynAckWithMss) {
  // The IPv6 header is 40 bytes against 20 for IPv4, so each segment carries 20 bytes less: 1460
  // becomes 1440.
  struct Case {
    Addr c, s;
    uint16_t mss;
  } cases[] = {{Addr::v4(10, 0, 0, 2), Addr::v4(203, 0, 113, 7), 1460},
               {Addr::parse6("fd00::2"), Addr::parse6("2001:db8::1"), 1440}};
  for (auto& c : cases) {
    client = c.c;
    server = c.s;
    owner.probed.clear();
    h.input(seg(ciss, 0, TCP_SYN, {}, {1460}));
    ASSERT_EQ(owner.probed.size(), 1u);
    ASSERT_EQ(tcp_pending_accept(h.ctx, owner.probed[0]), ERR_OK);
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    auto p = parse(out[0]);
    EXPECT_EQ(p.flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(p.ack, ciss + 1);
    EXPECT_EQ(p.mss, c.mss);
    EXPECT_EQ(p.wnd, TCP_WND);
    EXPECT_TRUE(p.l4_csum_ok);
    EXPECT_EQ(p.sport, sport);
    EXPECT_EQ(p.dport, cport);
    // A decision can be made once: the connection has left the held state, so a second accept is
    // refused.
    EXPECT_EQ(tcp_pending_accept(h.ctx, owner.probed[0]), ERR_VAL);
    cport++;
  }
}

TEST_F(TcpTest, RejectWithResetOrSilently) {
  h.input(seg(ciss, 0, TCP_SYN));
  // The last argument picks the manner of refusal: 2 sends a reset, 3 below sends nothing.
  ASSERT_EQ(tcp_pending_reject(h.ctx, owner.probed[0], 2), ERR_OK);
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto p = parse(out[0]);
  EXPECT_TRUE(p.flags & TCP_RST);
  EXPECT_EQ(p.ack, ciss + 1);
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0], ERR_ABRT);

  h.input(seg(ciss, 0, TCP_SYN));
  ASSERT_EQ(owner.probed.size(), 2u);
  ASSERT_EQ(tcp_pending_reject(h.ctx, owner.probed[1], 3), ERR_OK);
  EXPECT_TRUE(h.take().empty());
  // the retransmitted SYN starts a new held connection
  h.input(seg(ciss, 0, TCP_SYN));
  EXPECT_EQ(owner.probed.size(), 3u);
}

TEST_F(TcpTest, ProbeResetRefusesAtOnce) {
  owner.probe_result = ERR_RST;
  h.input(seg(ciss, 0, TCP_SYN));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(parse(out[0]).flags & TCP_RST);
  EXPECT_EQ(parse(out[0]).ack, ciss + 1);
  EXPECT_EQ(h.ctx->pending_pcbs, nullptr);
}

TEST_F(TcpTest, HandshakeThenDataBothWays) {
  uint32_t siss = establish();
  ASSERT_GE(owner.events.size(), 2u);
  EXPECT_EQ(owner.events[0], "accept 0");
  EXPECT_EQ(owner.events[1], "establish");
  tcp_pcb* pcb = owner.probed[0];
  EXPECT_EQ(pcb->state, ESTABLISHED);

  Bytes data(1000, 0x5A);
  h.input(seg(ciss + 1, siss + 1, TCP_ACK | TCP_PSH, data));
  EXPECT_EQ(owner.received[pcb], data);

  Bytes reply(3000);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(i);
  ASSERT_EQ(tcp_write(h.ctx, pcb, reply.data(), uint16_t(reply.size()), TCP_WRITE_FLAG_COPY), ERR_OK);
  ASSERT_EQ(tcp_output(h.ctx, pcb), ERR_OK);
  Bytes got;
  for (auto& o : h.take()) {
    auto p = parse(o);
    EXPECT_TRUE(p.l4_csum_ok);
    EXPECT_LE(p.payload.size(), 1460u);
    // 1000 received bytes move the acknowledgement from 1001 to 2001, and each outgoing segment
    // carries it.
    EXPECT_EQ(p.ack, ciss + 1 + 1000);
    got.insert(got.end(), p.payload.begin(), p.payload.end());
  }
  EXPECT_EQ(got, reply);
  h.input(seg(ciss + 1001, siss + 1 + 3000, TCP_ACK));
  EXPECT_EQ(owner.acked, 3000u);
  EXPECT_EQ(tcp_sndbuf(pcb), TCP_SND_BUF);
}

TEST_F(TcpTest, OutOfOrderIsAckedAtOnceAndDeliveredTogether) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  Bytes a(500, 'a'), b(500, 'b');
  // b starts at 1501 while 1001 is expected. The stack keeps it, delivers nothing and repeats
  // acknowledgement 1001 at once, which tells the peer what is missing.
  h.input(seg(ciss + 1 + 500, siss + 1, TCP_ACK, b));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).ack, ciss + 1);
  EXPECT_TRUE(owner.received[pcb].empty());
  owner.events.clear();
  h.input(seg(ciss + 1, siss + 1, TCP_ACK, a));
  ASSERT_EQ(owner.events.size(), 1u);
  // Filling the gap delivers both parts as one chain, so the owner gets a single callback of 1000
  // bytes rather than two of 500.
  EXPECT_EQ(owner.events[0], "recv 1000");
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(owner.received[pcb], want);
}

TEST_F(TcpTest, OutOfOrderDataCountsAgainstThePoolAndIsRelievedWhenItRunsOut) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  auto& pool = h.ctx->pools[MEMP_PBUF_POOL];
  // Each 1400-byte segment takes one pool buffer, so exactly two can be held and the third must
  // fail.
  pool.limit = pool.used + 2;
  Bytes b(1400, 'b'), c(1400, 'c'), d(1400, 'd');
  h.input(seg(ciss + 1 + 1400, siss + 1, TCP_ACK, b));
  h.input(seg(ciss + 1 + 2800, siss + 1, TCP_ACK, c));
  EXPECT_EQ(pcb->ooseq.size(), 2u);
  EXPECT_FALSE(h.ctx->pbuf_free_ooseq_pending);
  // the third segment finds the pool exhausted: dropped, relief requested
  h.input(seg(ciss + 1 + 4200, siss + 1, TCP_ACK, d));
  EXPECT_EQ(pcb->ooseq.size(), 2u);
  EXPECT_TRUE(h.ctx->pbuf_free_ooseq_pending);
  EXPECT_EQ(pool.failed, 1u);
  // the next timeout run releases the held data and returns it to the pool
  h.advance(250);
  EXPECT_FALSE(h.ctx->pbuf_free_ooseq_pending);
  EXPECT_TRUE(pcb->ooseq.empty());
  EXPECT_EQ(pool.used, 0u);
  // the connection goes on: the peer resends and everything arrives in order
  owner.events.clear();
  Bytes a(1400, 'a');
  h.input(seg(ciss + 1, siss + 1, TCP_ACK, a));
  h.input(seg(ciss + 1 + 1400, siss + 1, TCP_ACK, b));
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(owner.received[pcb], want);
}

TEST_F(TcpTest, ConnectionRecordsCountAgainstTheirPool) {
  auto& pool = h.ctx->pools[MEMP_TCP_PCB];
  size_t base = pool.used;
  establish();
  EXPECT_EQ(pool.used, base + 1);
  // with the pool full, a new SYN is dropped silently (the peer retries) and nothing is held
  pool.limit = pool.used;
  cport = 40001;
  h.input(seg(ciss, 0, TCP_SYN, {}, {1460}));
  EXPECT_EQ(owner.probed.size(), 1u);
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(h.ctx->pending_pcbs, nullptr);
  // a released record makes room again
  tcp_abort(h.ctx, owner.probed[0]);
  EXPECT_EQ(pool.used, base);
  h.take();
  h.input(seg(ciss, 0, TCP_SYN, {}, {1460}));
  EXPECT_EQ(owner.probed.size(), 2u);
}

TEST_F(TcpTest, ExhaustedConnectionPoolReclaimsClosingRecordsOrTellsTheListener) {
  auto& pool = h.ctx->pools[MEMP_TCP_PCB];
  uint32_t siss = establish();
  tcp_pcb* first = owner.probed[0];
  // The two flags choose the receiving and the sending side; closing the sending side alone sends
  // a FIN.
  ASSERT_EQ(tcp_shutdown(h.ctx, first, 0, 1), ERR_OK);
  // siss + 2 acknowledges the server's SYN and FIN, and the segment carries the client's FIN, so
  // the connection goes straight to TIME-WAIT.
  h.input(seg(ciss + 1, siss + 2, TCP_ACK | TCP_FIN));
  ASSERT_EQ(first->state, TIME_WAIT);
  h.take();
  owner.events.clear();
  // the pool is full: the TIME-WAIT record gives way to the new handshake
  pool.limit = pool.used;
  cport = 40001;
  h.input(seg(ciss, 0, TCP_SYN, {}, {1460}));
  ASSERT_EQ(owner.probed.size(), 2u);
  EXPECT_EQ(h.ctx->tw_pcbs, nullptr);
  EXPECT_EQ(pool.used, pool.limit);
  // nothing left to reclaim (held handshakes are never taken): the listener hears ERR_MEM
  cport = 40002;
  h.input(seg(ciss, 0, TCP_SYN, {}, {1460}));
  EXPECT_EQ(owner.probed.size(), 2u);
  EXPECT_EQ(owner.events, (std::vector<std::string>{"accept -1"}));
  EXPECT_TRUE(h.take().empty());
}

TEST_F(TcpTest, RetransmitsAfterTimeoutAndGivesUpAfterTwelve) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  Bytes d(100, 1);
  ASSERT_EQ(tcp_write(h.ctx, pcb, d.data(), 100, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(h.ctx, pcb);
  ASSERT_EQ(h.take().size(), 1u);
  h.advance(2000);
  EXPECT_TRUE(h.take().empty()) << "nothing before the 3 s time-out (500 ms ticks)";
  h.advance(1500);
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).seq, siss + 1);
  EXPECT_EQ(parse(out[0]).payload, d);
  // never acknowledged: removed after 12 retransmissions with one ERR_ABRT
  h.advance(60 * 60 * 1000);  // back-off grows to 128 x RTO
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0], ERR_ABRT);
  EXPECT_EQ(h.ctx->active_pcbs, nullptr);
}

TEST_F(TcpTest, ThreeDuplicateAcksTriggerOneFastRetransmit) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  Bytes d(1460 * 3, 7);  // the initial congestion window: 3 segments
  ASSERT_EQ(tcp_write(h.ctx, pcb, d.data(), uint16_t(d.size()), TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(h.ctx, pcb);
  EXPECT_EQ(h.take().size(), 3u);
  uint32_t cwnd_before = 0;
  // The third duplicate starts the fast retransmit, so the window is read after it, just before
  // the fourth, to measure the fourth's effect alone.
  for (int i = 0; i < 4; ++i) {
    if (i == 3) cwnd_before = pcb->cwnd;
    h.input(seg(ciss + 1, siss + 1, TCP_ACK));
  }
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u) << "exactly one fast retransmit";
  EXPECT_EQ(parse(out[0]).seq, siss + 1);
  EXPECT_EQ(pcb->cwnd, cwnd_before + pcb->mss) << "the fourth duplicate grows the window by one MSS";
}

TEST_F(TcpTest, ZeroWindowProbesBackOffAndGiveUp) {
  // A window of zero in the handshake means that not even the first byte may be sent, so the
  // persist timer takes over from the retransmission timer.
  uint32_t siss = establish(0);
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  Bytes d(10, 9);
  ASSERT_EQ(tcp_write(h.ctx, pcb, d.data(), 10, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(h.ctx, pcb);
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(pcb->persist_backoff, 1);
  std::vector<uint32_t> probe_ticks;
  uint32_t t0 = h.ctx->tcp_ticks;
  // One step is one slow tick, which gives the recorded times a resolution of a single tick. The
  // bound of 2000 ticks ends the loop if no error is ever reported.
  while (owner.errors.empty() && h.ctx->tcp_ticks - t0 < 2000) {
    h.advance(500);
    for (auto& o : h.take()) {
      auto p = parse(o);
      // Each probe offers the first unsent byte again, so the sequence number stays the same from
      // probe to probe.
      EXPECT_EQ(p.payload.size(), 1u);
      EXPECT_EQ(p.seq, siss + 1);
      probe_ticks.push_back(h.ctx->tcp_ticks - t0);
    }
  }
  ASSERT_GE(probe_ticks.size(), 7u);
  std::vector<uint32_t> gaps;
  for (size_t i = 0; i < 7; ++i) gaps.push_back(probe_ticks[i] - (i ? probe_ticks[i - 1] : 0));
  // The gap doubles from 3 ticks, or 1.5 s, and is held at 120 ticks, or 60 s, since twice 96
  // would be 192.
  EXPECT_EQ(gaps, (std::vector<uint32_t>{3, 6, 12, 24, 48, 96, 120}));
  EXPECT_EQ(probe_ticks.size(), 12u);
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0], ERR_ABRT);
}

TEST_F(TcpTest, SynReceivedTimeoutReportsOnce) {
  h.input(seg(ciss, 0, TCP_SYN, {}, {1460}));
  ASSERT_EQ(tcp_pending_accept(h.ctx, owner.probed[0]), ERR_OK);
  h.take();
  h.advance(3250);
  auto out = h.take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(parse(out[0]).flags, TCP_SYN | TCP_ACK) << "the SYN-ACK is resent";
  // Now 23.25 s after the start, past the time a half-open connection may last. The owner hears
  // ERR_RST, and once only.
  h.advance(20000);
  ASSERT_EQ(owner.errors.size(), 1u) << "one report for one connection";
  EXPECT_EQ(owner.errors[0], ERR_RST);
  EXPECT_EQ(h.ctx->active_pcbs, nullptr);
}

TEST_F(TcpTest, HeldHandshakesHaveTimeAndCountLimits) {
  h.input(seg(ciss, 0, TCP_SYN));
  ASSERT_EQ(owner.probed.size(), 1u);
  h.advance(TCP_PENDING_TIMEOUT_TICKS * 500 + 1000);
  EXPECT_EQ(h.ctx->pending_pcbs, nullptr);
  ASSERT_EQ(owner.errors.size(), 1u);
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(parse(out[0]).flags & TCP_RST);

  for (uint32_t i = 0; i < TCP_PENDING_MAX; ++i) {
    // A different client port for each SYN makes each a separate connection; the same port would
    // count as a retransmission.
    cport = uint16_t(1000 + i);
    h.input(seg(ciss, 0, TCP_SYN));
  }
  EXPECT_EQ(h.ctx->pending_count, TCP_PENDING_MAX);
  EXPECT_TRUE(h.take().empty());
  cport = 9;
  h.input(seg(ciss, 0, TCP_SYN));
  EXPECT_EQ(h.ctx->pending_count, TCP_PENDING_MAX);
  out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(parse(out[0]).flags & TCP_RST);
}

TEST_F(TcpTest, CloseGoesThroughTimeWaitAndExpires) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  ASSERT_EQ(tcp_shutdown(h.ctx, pcb, 0, 1), ERR_OK);
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(parse(out[0]).flags & TCP_FIN);
  EXPECT_EQ(pcb->state, FIN_WAIT_1);
  h.input(seg(ciss + 1, siss + 2, TCP_ACK | TCP_FIN));
  EXPECT_EQ(pcb->state, TIME_WAIT);
  EXPECT_EQ(owner.fins, 1);
  out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).ack, ciss + 2);
  // TIME-WAIT lasts 120 s: after 119 s the connection must still be in place, after 121 s it must
  // be gone.
  h.advance(119000);
  EXPECT_TRUE(owner.errors.empty());
  h.advance(2000);
  ASSERT_EQ(owner.errors.size(), 1u);
  // Even this regular end reaches the error callback, which is how the owner learns that the
  // record is gone.
  EXPECT_EQ(owner.errors[0], ERR_ABRT);
  EXPECT_EQ(h.ctx->tw_pcbs, nullptr);
}

TEST_F(TcpTest, TimeWaitAnswersSynsWithoutNewConnection) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  tcp_shutdown(h.ctx, pcb, 0, 1);
  h.input(seg(ciss + 1, siss + 2, TCP_ACK | TCP_FIN));
  ASSERT_EQ(pcb->state, TIME_WAIT);
  h.take();
  // ciss + 2 is the next number expected after the client's SYN and FIN, so adding 10 stays in the
  // window and adding TCP_WND + 1000 leaves it.
  h.input(seg(ciss + 2 + 10, 0, TCP_SYN));  // inside the receive window: RST
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(parse(out[0]).flags & TCP_RST);
  h.input(seg(ciss + 2 + TCP_WND + 1000, 0, TCP_SYN));  // outside: ACK
  out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).flags, TCP_ACK);
  EXPECT_EQ(owner.probed.size(), 1u);
}

TEST_F(TcpTest, SynWithoutMssOptionKeeps536) {
  h.input(seg(ciss, 0, TCP_SYN));
  ASSERT_EQ(owner.probed.size(), 1u);
  EXPECT_EQ(owner.probed[0]->mss, 536);
}

TEST_F(TcpTest, PeerCloseThenLastAck) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  h.input(seg(ciss + 1, siss + 1, TCP_ACK | TCP_FIN));
  EXPECT_EQ(owner.fins, 1);
  EXPECT_EQ(pcb->state, CLOSE_WAIT);
  ASSERT_EQ(tcp_shutdown(h.ctx, pcb, 0, 1), ERR_OK);
  EXPECT_EQ(pcb->state, LAST_ACK);
  h.take();
  h.input(seg(ciss + 2, siss + 2, TCP_ACK));
  EXPECT_EQ(h.ctx->active_pcbs, nullptr);
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0], ERR_CLSD);
}

TEST_F(TcpTest, ResetsAndChallengeAcks) {
  uint32_t siss = establish();
  h.take();
  // in window but not exact: one challenge ACK, connection stays
  h.input(seg(ciss + 100, 0, TCP_RST));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  // A reset is obeyed only at exactly the expected number, 1001. At 1100 the stack answers with an
  // ACK, and a peer that really lost the connection replies with a reset that fits.
  EXPECT_EQ(parse(out[0]).flags, TCP_ACK);
  EXPECT_NE(h.ctx->active_pcbs, nullptr);
  // exact: connection gone with ERR_RST
  h.input(seg(ciss + 1, siss + 1, TCP_RST));
  EXPECT_EQ(h.ctx->active_pcbs, nullptr);
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0], ERR_RST);
}

TEST_F(TcpTest, UnknownSegmentsGetResets) {
  struct Case {
    uint8_t flags;
    bool want_rst;
    uint32_t want_seq;
  } cases[] = {{TCP_ACK, true, 777},
               {TCP_SYN | TCP_ACK, true, 777},
               {TCP_RST, false, 0},
               {TCP_RST | TCP_ACK, false, 0}};
  tcp_close(h.ctx, listener);  // no listener at all
  for (auto& c : cases) {
    // For a segment with ACK the reset takes its sequence number from the acknowledgement, 777, so
    // that the sender accepts it.
    h.input(seg(5, 777, c.flags));
    auto out = h.take();
    // A reset is never answered with a reset, or two hosts could keep sending them to each other.
    ASSERT_EQ(out.size(), c.want_rst ? 1u : 0u) << int(c.flags);
    if (c.want_rst) {
      EXPECT_EQ(parse(out[0]).seq, c.want_seq);
      EXPECT_TRUE(parse(out[0]).flags & TCP_RST);
    }
  }
  h.input(seg(ciss, 0, TCP_SYN));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  // A bare SYN has no acknowledgement to borrow a number from, so the reset acknowledges the SYN
  // instead.
  EXPECT_EQ(parse(out[0]).flags, TCP_RST | TCP_ACK);
  EXPECT_EQ(parse(out[0]).ack, ciss + 1);
}

TEST_F(TcpTest, SendBufferLimits) {
  establish();
  tcp_pcb* pcb = owner.probed[0];
  static uint8_t big[TCP_SND_BUF + 1];
  // A write is taken whole or not at all: one byte too many queues nothing.
  EXPECT_EQ(tcp_write(h.ctx, pcb, big, TCP_SND_BUF + 1, TCP_WRITE_FLAG_COPY), ERR_MEM);
  EXPECT_EQ(pcb->snd_queuelen, 0);
  EXPECT_EQ(tcp_write(h.ctx, pcb, big, TCP_SND_BUF, TCP_WRITE_FLAG_COPY), ERR_OK);
  EXPECT_EQ(tcp_sndbuf(pcb), 0u);
}

TEST_F(TcpTest, ClosingListenerClearsHeldConnectionsListener) {
  h.input(seg(ciss, 0, TCP_SYN));
  ASSERT_EQ(owner.probed.size(), 1u);
  tcp_close(h.ctx, listener);
  // With the listener gone there is nobody to accept for, but the held connection still exists and
  // the owner has to abort it.
  EXPECT_EQ(tcp_pending_accept(h.ctx, owner.probed[0]), ERR_VAL);
  tcp_abort(h.ctx, owner.probed[0]);
}

TEST_F(TcpTest, WindowReopensOnlyAsOwnerReads) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  // receive without reading: a callback that keeps the data unread
  tcp_recv(pcb, [](LwipContext* ctx, void*, tcp_pcb*, pbuf* p, err_t) -> err_t {
    // Freeing the buffer does not reopen the window; that takes tcp_recved, which is not called
    // here.
    pbuf_free(ctx, p);
    return ERR_OK;
  });
  h.take();
  Bytes d(1460, 1);
  uint32_t seq = ciss + 1;
  // 32 segments of 1460 bytes are 46720, exactly the whole receive window.
  for (int i = 0; i < 32; ++i, seq += 1460) h.input(seg(seq, siss + 1, TCP_ACK, d));
  EXPECT_EQ(pcb->rcv_wnd, 0u);
  h.advance(250);
  auto out = h.take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(parse(out.back()).wnd, 0);
  // beyond the window: dropped and re-acknowledged
  h.input(seg(seq, siss + 1, TCP_ACK, d));
  EXPECT_EQ(pcb->rcv_nxt, seq);
  h.take();
  tcp_recved(h.ctx, pcb, 20000);
  out = h.take();
  ASSERT_EQ(out.size(), 1u) << "a large window update is sent at once";
  EXPECT_EQ(parse(out[0]).wnd, 20000);
}

// Writes in copy and reference mode, mixed and of odd lengths, make one segment whose
// buffers are counted on the queue and whose checksum still matches its payload.
TEST_F(TcpTest, WritesBecomeBufferChainsCountedAgainstTheQueueLimit) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  // By-reference writes send from this memory until the data is acknowledged, so it must outlive
  // the queue; hence static.
  static uint8_t mem[64];
  for (size_t i = 0; i < sizeof mem; ++i) mem[i] = uint8_t(0xA0 + i);
  Bytes want;
  auto put = [&](const uint8_t* d, uint16_t n, uint8_t flags) {
    ASSERT_EQ(tcp_write(h.ctx, pcb, d, n, flags), ERR_OK);
    want.insert(want.end(), d, d + n);
  };
  const uint8_t c3[3] = {1, 2, 3};
  put(c3, 3, TCP_WRITE_FLAG_COPY);  // a new segment: one buffer
  EXPECT_EQ(pcb->snd_queuelen, 1);
  put(mem, 5, 0);  // by reference: one more buffer in the same segment
  EXPECT_EQ(pcb->snd_queuelen, 2);
  put(mem + 5, 7, 0);  // the memory right behind it: the reference grows, no new buffer
  EXPECT_EQ(pcb->snd_queuelen, 2);
  put(mem + 20, 9, 0);  // elsewhere: a new reference
  EXPECT_EQ(pcb->snd_queuelen, 3);
  const uint8_t c1[1] = {0x55};
  // Each copied write adds a buffer of its own here: 3 + 61 = 64.
  for (int i = 0; i < 61; ++i) put(c1, 1, TCP_WRITE_FLAG_COPY);
  ASSERT_EQ(pcb->snd_queuelen, TCP_SND_QUEUELEN);
  ASSERT_EQ(pcb->unsent.size(), 1u);
  // the queue holds 64 buffers: the next write fails and queues nothing
  uint32_t lbb = pcb->snd_lbb, buf = tcp_sndbuf(pcb);
  EXPECT_EQ(tcp_write(h.ctx, pcb, c3, 3, TCP_WRITE_FLAG_COPY), ERR_MEM);
  EXPECT_EQ(pcb->snd_lbb, lbb);
  EXPECT_EQ(tcp_sndbuf(pcb), buf);
  EXPECT_EQ(pcb->snd_queuelen, TCP_SND_QUEUELEN);
  // The flag records the failed write so that the next output sends what is queued even where
  // Nagle would wait.
  EXPECT_TRUE(pcb->flags & TF_NAGLEMEMERR);

  ASSERT_EQ(tcp_output(h.ctx, pcb), ERR_OK);
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto p = parse(out[0]);
  EXPECT_EQ(p.payload, want);
  EXPECT_TRUE(p.l4_csum_ok);
  EXPECT_TRUE(p.flags & TCP_PSH);
  // One segment of 3 + 5 + 7 + 9 + 61 = 85 bytes. Only the two by-reference buffers come from the
  // MEMP_PBUF pool; copied data uses other memory.
  size_t segs = h.ctx->pools[MEMP_TCP_SEG].used, refs = h.ctx->pools[MEMP_PBUF].used;
  EXPECT_EQ(segs, 1u);
  EXPECT_EQ(refs, 2u);
  // acknowledged: records and buffers go back, writing works again
  h.input(seg(ciss + 1, siss + 1 + uint32_t(want.size()), TCP_ACK));
  EXPECT_EQ(pcb->snd_queuelen, 0);
  EXPECT_EQ(h.ctx->pools[MEMP_TCP_SEG].used, 0u);
  EXPECT_EQ(h.ctx->pools[MEMP_PBUF].used, 0u);
  EXPECT_EQ(owner.acked, want.size());
  EXPECT_EQ(tcp_write(h.ctx, pcb, c3, 3, TCP_WRITE_FLAG_COPY), ERR_OK);
}

TEST_F(TcpTest, NagleHoldsSmallWritesInTheSpareRoomOfOneBuffer) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  pcb->flags = static_cast<uint16_t>(pcb->flags & ~TF_NODELAY);
  h.take();
  Bytes a(100, 'a'), b(100, 'b'), c(101, 'c');
  ASSERT_EQ(tcp_write(h.ctx, pcb, a.data(), 100, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(h.ctx, pcb);
  ASSERT_EQ(h.take().size(), 1u) << "nothing in flight: the first write leaves at once";
  ASSERT_EQ(tcp_write(h.ctx, pcb, b.data(), 100, TCP_WRITE_FLAG_COPY), ERR_OK);
  ASSERT_EQ(tcp_write(h.ctx, pcb, c.data(), 101, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(h.ctx, pcb);
  EXPECT_TRUE(h.take().empty()) << "Nagle holds small segments while data is in flight";
  EXPECT_EQ(pcb->snd_queuelen, 2) << "the second small write went into the first one's spare room";
  // Once the first 100 bytes are acknowledged nothing is in flight, so the held 100 + 101 = 201
  // bytes leave as one segment.
  h.input(seg(ciss + 1, siss + 101, TCP_ACK));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto p = parse(out[0]);
  Bytes want = b;
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(p.payload, want);
  EXPECT_TRUE(p.l4_csum_ok);
}

// A segment put back for retransmission while later data is in flight is the last unsent
// one, but new data and the FIN must not join it: they belong after the later data.
class TcpPutBackTest : public TcpTest, public ::testing::WithParamInterface<bool> {};

// a covers siss + 1 to siss + 1000 and b the next 1000. With a put back and b in flight, bytes
// added to a's segment would carry numbers that belong to b, so the new data or FIN needs its own
// segment at siss + 2001.
TEST_P(TcpPutBackTest, DataAndFinNeverJoinASegmentPutBackForRetransmission) {
  const bool fin = GetParam();
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed.back();
  h.take();
  Bytes a(1000, 'a'), b(1000, 'b'), c(100, 'c');  // room left in each segment
  ASSERT_EQ(tcp_write(h.ctx, pcb, a.data(), 1000, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(h.ctx, pcb);
  ASSERT_EQ(tcp_write(h.ctx, pcb, b.data(), 1000, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(h.ctx, pcb);
  ASSERT_EQ(h.take().size(), 2u);
  // the peer's window shrinks below a segment, then three duplicate ACKs
  h.input(seg(ciss + 1, siss + 1, TCP_ACK, {1}));
  // The first of the four carries the new window of 500 and so is no duplicate; the other three
  // are. a needs 1000 bytes of window, so its retransmission stays in the unsent queue.
  for (int i = 0; i < 4; ++i) h.input(seg(ciss + 2, siss + 1, TCP_ACK, {}, {0, 500}));
  ASSERT_EQ(pcb->unsent.size(), 1u) << "the first segment waits for the window";
  EXPECT_EQ(pcb->unsent.front().seqno, siss + 1);
  if (fin)
    ASSERT_EQ(tcp_shutdown(h.ctx, pcb, 0, 1), ERR_OK);
  else
    ASSERT_EQ(tcp_write(h.ctx, pcb, c.data(), 100, TCP_WRITE_FLAG_COPY), ERR_OK);
  ASSERT_EQ(pcb->unsent.size(), 2u);
  EXPECT_EQ(pcb->unsent.front().len, 1000);
  EXPECT_FALSE(pcb->unsent.front().hdr_flags() & TCP_FIN);
  EXPECT_EQ(pcb->unsent.back().seqno, siss + 1 + 2000);
  // the window opens: the new data or the FIN leaves at its own place
  h.take();
  // This acknowledges both a and b, so the put-back segment is dropped without being sent again
  // and the new one is free to go.
  h.input(seg(ciss + 2, siss + 1 + 2000, TCP_ACK, {}, {0, 65535}));
  auto out = h.take();
  ASSERT_FALSE(out.empty());
  auto last = parse(out.back());
  EXPECT_EQ(last.seq, siss + 1 + 2000);
  if (fin) {
    EXPECT_TRUE(last.flags & TCP_FIN);
    EXPECT_TRUE(last.payload.empty());
  } else {
    EXPECT_EQ(last.payload, c);
  }
}
INSTANTIATE_TEST_SUITE_P(DataOrFin, TcpPutBackTest, ::testing::Bool());

TEST_F(TcpTest, SplittingTheFirstUnsentSegment) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  h.take();
  EXPECT_EQ(tcp_split_unsent_seg(h.ctx, pcb, 3), ERR_MEM) << "nothing unsent";
  Bytes d(11);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 7 + 1);
  ASSERT_EQ(tcp_write(h.ctx, pcb, d.data(), 11, TCP_WRITE_FLAG_COPY), ERR_OK);
  EXPECT_EQ(tcp_split_unsent_seg(h.ctx, pcb, 0), ERR_VAL);
  EXPECT_EQ(tcp_split_unsent_seg(h.ctx, pcb, 11), ERR_OK);
  EXPECT_EQ(pcb->unsent.size(), 1u) << "not longer than the split: unchanged";
  // 11 bytes become 3 at siss + 1 and 8 at siss + 4. The odd cut moves bytes between the halves of
  // checksum words, so both sums must be right for the new split.
  ASSERT_EQ(tcp_split_unsent_seg(h.ctx, pcb, 3), ERR_OK);
  ASSERT_EQ(pcb->unsent.size(), 2u);
  EXPECT_EQ(pcb->snd_queuelen, 2);
  tcp_output(h.ctx, pcb);
  auto out = h.take();
  ASSERT_EQ(out.size(), 2u);
  auto p1 = parse(out[0]), p2 = parse(out[1]);
  EXPECT_EQ(p1.seq, siss + 1);
  EXPECT_EQ(p1.payload, Bytes(d.begin(), d.begin() + 3));
  EXPECT_FALSE(p1.flags & TCP_PSH);
  EXPECT_EQ(p2.seq, siss + 4);
  EXPECT_EQ(p2.payload, Bytes(d.begin() + 3, d.end()));
  EXPECT_TRUE(p2.flags & TCP_PSH) << "the second part takes the push flag";
  EXPECT_TRUE(p1.l4_csum_ok && p2.l4_csum_ok);
}

TEST_F(TcpTest, PersistTimerSendsWhatFitsASmallWindow) {
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  // the peer's window shrinks to 100 bytes
  h.input(seg(ciss + 1, siss + 1, TCP_ACK, {7}));
  // A smaller window counts only from a segment newer than the last update, which is why the
  // client first sends one byte: it moves the sequence number to ciss + 2.
  h.input(seg(ciss + 2, siss + 1, TCP_ACK, {}, {0, 100}));
  ASSERT_EQ(pcb->snd_wnd, 100u);
  h.take();
  Bytes d(1000, 3);
  ASSERT_EQ(tcp_write(h.ctx, pcb, d.data(), 1000, TCP_WRITE_FLAG_COPY), ERR_OK);
  // 100 bytes would fit, but the segment has 1000, so normal output waits and the persist timer
  // starts.
  tcp_output(h.ctx, pcb);
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(pcb->persist_backoff, 1);
  h.advance(1500);  // three slow ticks
  std::vector<Bytes> out;
  for (auto& o : h.take())
    if (!parse(o).payload.empty()) out.push_back(o);  // leave out the delayed ACK of the byte above
  ASSERT_EQ(out.size(), 1u);
  auto p = parse(out[0]);
  EXPECT_EQ(p.seq, siss + 1);
  EXPECT_EQ(p.payload.size(), 100u) << "the segment was cut to the window";
  EXPECT_TRUE(p.l4_csum_ok);
  EXPECT_EQ(pcb->persist_backoff, 0) << "sending stopped the persist timer";
}

TEST_F(TcpTest, ListenerSegmentAndTimeoutRecordsCountAgainstTheirPools) {
  // the listener of the fixture holds one listener record
  EXPECT_EQ(h.ctx->pools[MEMP_TCP_PCB_LISTEN].used, 1u);
  tcp_pcb* other = tcp_new(h.ctx);
  ip_addr_t any = ip_addr_t::v4(0, 0, 0, 0);
  ASSERT_EQ(tcp_bind(h.ctx, other, &any, 8080), ERR_OK);
  // The fixture's listener already holds the one record allowed, so the switch to listening fails
  // and leaves the connection record usable.
  h.ctx->pools[MEMP_TCP_PCB_LISTEN].limit = 1;
  err_t e = ERR_OK;
  EXPECT_EQ(tcp_listen_with_backlog_and_err(h.ctx, other, 5, &e), nullptr);
  EXPECT_EQ(e, ERR_MEM);
  EXPECT_EQ(other->state, CLOSED) << "the connection record stays";
  EXPECT_EQ(tcp_close(h.ctx, other), ERR_OK);

  // no timeout record for the TCP timer: it is armed again by a later run of the service
  auto& timeouts = h.ctx->pools[MEMP_SYS_TIMEOUT];
  EXPECT_EQ(timeouts.used, 3u) << "the three cyclic timers";
  // With no record free, the connection still gets established but its timer is not armed.
  timeouts.limit = timeouts.used;
  uint32_t siss = establish();
  tcp_pcb* pcb = owner.probed[0];
  EXPECT_FALSE(h.ctx->tcp_timer_active);
  h.take();

  // segment records: a write that finds none queues nothing
  auto& segs = h.ctx->pools[MEMP_TCP_SEG];
  // Three segments are needed and two are allowed. Records already taken must be returned, or
  // failed writes would drain the pool.
  segs.limit = 2;
  Bytes d(1460 * 3, 4);
  EXPECT_EQ(tcp_write(h.ctx, pcb, d.data(), uint16_t(d.size()), TCP_WRITE_FLAG_COPY), ERR_MEM);
  EXPECT_EQ(segs.used, 0u);
  EXPECT_TRUE(pcb->unsent.empty());
  // A limit of 0 means no limit: the write below succeeds.
  segs.limit = 0;
  ASSERT_EQ(tcp_write(h.ctx, pcb, d.data(), 1460, TCP_WRITE_FLAG_COPY), ERR_OK);
  EXPECT_EQ(segs.used, 1u);
  tcp_output(h.ctx, pcb);
  ASSERT_EQ(h.take().size(), 1u);
  // Lifts the limit, so a later run of the timeout service can arm the TCP timer, making three
  // cyclic records plus one.
  timeouts.limit = 0;
  h.advance(3500);
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u) << "the retransmission timer ran";
  EXPECT_EQ(parse(out[0]).seq, siss + 1);
  EXPECT_TRUE(h.ctx->tcp_timer_active);
  EXPECT_EQ(timeouts.used, 4u);
}

}  // namespace
}  // namespace corvel::lwip::test
