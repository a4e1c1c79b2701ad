/*
 * Exercises the asynchronous face of the netstack: TCP streams, the UDP socket, packet input and
 * output, shared reassembly and the lock. Most tests play the remote host by hand, feeding raw
 * packets into the input and parsing what the output queue returns. Calls that cannot finish
 * report pending and keep a waker, which the tests count or wait on. A connection starts as a held
 * stream, is accepted or rejected by its owner, and carries data after the client's final ACK.
 * Calls that work on the stack directly are made with its lock held, while polls are made without
 * it.
 */
#include "engine/dataplane/netstack/netstack.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "engine/dataplane/netstack/tests/test_util.hpp"

namespace corvel::netstack {
namespace {

using lwip::test::Addr;
using lwip::test::parse;

class NetstackTest : public ::testing::Test {
 protected:
  Netstack ns = new_netstack();
  std::shared_ptr<NetstackTcpListener> listener;
  std::shared_ptr<NetstackUdpSocket> udp;
  std::unique_ptr<NetstackInput> input;
  Addr client = Addr::v4(10, 0, 0, 2), server = Addr::v4(203, 0, 113, 7);
  uint32_t ciss = 5000, siss = 0;
  int wakes = 0;
  Waker waker = [this] { ++wakes; };

  void SetUp() override {
    IoError e;
    // Listener and UDP socket are created under the lock, which is released before the input is
    // used.
    ns.shared->lock.lock_blocking();
    listener = netstack_tcp_listen(ns.shared, &e);
    udp = netstack_udp_socket(ns.shared, &e);
    ns.shared->lock.unlock();
    ASSERT_TRUE(listener);
    ASSERT_TRUE(udp);
    input = std::make_unique<NetstackInput>(ns.shared);
  }
  void TearDown() override {
    input.reset();
    udp.reset();
    drop_listener(listener);
  }
  // start_send hands over the packet and poll_flush pushes it into the stack. A failed ASSERT here
  // ends this helper, not the test that called it.
  void feed(const Bytes& pkt) {
    input->start_send(pkt);
    ASSERT_TRUE(input->poll_flush(waker).is_ready());
  }
  // Empties the queue as it collects, so a later call returns newer packets alone.
  std::vector<Bytes> outputs() {
    std::vector<Bytes> r;
    Bytes b;
    while (ns.poll_output(waker, b) == Netstack::OutPoll::Packet) r.push_back(std::move(b));
    return r;
  }
  Bytes seg(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& data = {}) {
    return lwip::test::tcp_packet(client, server, 40000, 443, seq, ack, flags, data, {1460, 65535});
  }
  // Sends the opening SYN and returns the held stream, which still awaits a verdict from its
  // owner.
  std::unique_ptr<NetstackTcpStream> syn() {
    feed(seg(ciss, 0, lwip::TCP_SYN));
    std::unique_ptr<NetstackTcpStream> s;
    EXPECT_EQ(listener_poll_accept(*listener, waker, s), AcceptPoll::Stream);
    return s;
  }
  // Accepting releases a single SYN-ACK, whose sequence number becomes siss. The SYN takes up one
  // number on each side, so the ACK uses ciss + 1 and siss + 1, and the client's data starts at
  // ciss + 1.
  std::unique_ptr<NetstackTcpStream> established() {
    auto s = syn();
    EXPECT_TRUE(s->poll_pending_accept(waker).is_ready());
    auto out = outputs();
    EXPECT_EQ(out.size(), 1u);
    siss = parse(out.at(0)).seq;
    feed(seg(ciss + 1, siss + 1, lwip::TCP_ACK));
    return s;
  }
};

TEST_F(NetstackTest, HeldStreamWaitsForTheHandshake) {
  auto s = syn();
  EXPECT_EQ(s->local_addr().to_string(), "203.0.113.7:443");
  EXPECT_EQ(s->remote_addr().to_string(), "10.0.0.2:40000");
  // No SYN-ACK leaves until the owner accepts.
  EXPECT_TRUE(outputs().empty());
  const uint8_t d[3] = {1, 2, 3};
  int writer_woken = 0;
  Waker ww = [&] { ++writer_woken; };
  EXPECT_TRUE(s->write(ww, d, 3).is_pending());
  // Flushing has nothing to wait for, even while writing and shutting down must wait for the
  // connection.
  EXPECT_TRUE(s->flush(ww).is_ready());
  EXPECT_TRUE(s->shutdown(ww).is_pending());
  ASSERT_TRUE(s->poll_pending_accept(waker).is_ready());
  auto out = outputs();
  ASSERT_EQ(out.size(), 1u);
  siss = parse(out[0]).seq;
  // Accepting alone does not wake the writer; that takes the client's ACK. Both write and shutdown
  // came back pending with this waker, yet it fires once.
  EXPECT_EQ(writer_woken, 0);
  feed(seg(ciss + 1, siss + 1, lwip::TCP_ACK));
  EXPECT_EQ(writer_woken, 1) << "establishing wakes the waiting writer";
  IoResult r = s->write(ww, d, 3);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.n, 3u);
  out = outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).payload, (Bytes{1, 2, 3}));
}

TEST_F(NetstackTest, ReadsSplitChunksAndReopenTheWindowAtOnce) {
  auto s = established();
  Bytes data(100);
  for (int i = 0; i < 100; ++i) data[i] = uint8_t(i);
  feed(seg(ciss + 1, siss + 1, lwip::TCP_ACK | lwip::TCP_PSH, data));
  // The end of stream is already in before the first read, so the loop below must return the
  // remaining 90 bytes before it sees zero.
  feed(seg(ciss + 101, siss + 1, lwip::TCP_ACK | lwip::TCP_FIN));
  uint8_t buf[10];
  IoResult r = s->read(waker, buf, sizeof buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(buf[9], 9);
  EXPECT_EQ(s->pcb()->rcv_wnd, lwip::TCP_WND) << "the whole chunk counts as taken";
  Bytes rest;
  uint8_t big[1000];
  for (;;) {
    r = s->read(waker, big, sizeof big);
    ASSERT_TRUE(r.is_ready());
    if (r.n == 0) break;
    rest.insert(rest.end(), big, big + r.n);
  }
  EXPECT_EQ(rest, Bytes(data.begin() + 10, data.end()));
}

// A read that took the rest of a split chunk returns it alone; read_queued then fills the
// caller's buffer from the chunks already received, without a waker or a wait for the lock,
// and leaves the end of the stream for the next read.
TEST_F(NetstackTest, ReadQueuedFillsTheBufferFromReceivedChunks) {
  auto s = established();
  Bytes data(300);
  for (int i = 0; i < 300; ++i) data[i] = uint8_t(i);
  feed(seg(ciss + 1, siss + 1, lwip::TCP_ACK | lwip::TCP_PSH, Bytes(data.begin(), data.begin() + 100)));
  feed(seg(ciss + 101, siss + 1, lwip::TCP_ACK | lwip::TCP_PSH, Bytes(data.begin() + 100, data.begin() + 200)));
  uint8_t buf[150];
  // One read takes the first chunk of 100 bytes and half of the second to fill 150.
  ASSERT_EQ(s->read(waker, buf, sizeof buf).n, 150u);  // 50 bytes of the second chunk stay behind
  feed(seg(ciss + 201, siss + 1, lwip::TCP_ACK | lwip::TCP_PSH, Bytes(data.begin() + 200, data.end())));
  IoResult r = s->read(waker, buf, sizeof buf);
  ASSERT_TRUE(r.is_ready());
  ASSERT_EQ(r.n, 50u) << "the rest of a split chunk comes alone";
  // With the lock held elsewhere nothing is taken.
  auto& lock = s->listener()->shared->lock;
  ASSERT_TRUE(lock.try_lock());
  // Zero here means that nothing was taken, not that the stream has ended, so callers must not
  // treat it as the end.
  EXPECT_EQ(s->read_queued(buf + 50, 100), 0u);
  lock.unlock();
  // Bytes 200 to 299 land behind the 50 already in the buffer, so it now holds 150 to 299 without
  // a gap.
  ASSERT_EQ(s->read_queued(buf + 50, 100), 100u);
  EXPECT_EQ(Bytes(buf, buf + 150), Bytes(data.begin() + 150, data.end()));
  EXPECT_EQ(s->pcb()->rcv_wnd, lwip::TCP_WND) << "every chunk taken reopens the window";
  EXPECT_EQ(s->read_queued(buf, sizeof buf), 0u) << "nothing queued";
  feed(seg(ciss + 301, siss + 1, lwip::TCP_ACK | lwip::TCP_FIN));
  EXPECT_EQ(s->read_queued(buf, sizeof buf), 0u);
  r = s->read(waker, buf, sizeof buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.n, 0u) << "the end is the next read's";
}

TEST_F(NetstackTest, DataThenEndOfStreamInOneRead) {
  auto s = established();
  // Payload and FIN share one segment; the reader still gets them as two results, 3 bytes and then
  // zero.
  feed(seg(ciss + 1, siss + 1, lwip::TCP_ACK | lwip::TCP_PSH | lwip::TCP_FIN, {7, 7, 7}));
  uint8_t buf[100];
  IoResult r = s->read(waker, buf, sizeof buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.n, 3u);
  r = s->read(waker, buf, sizeof buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.n, 0u);
}

TEST_F(NetstackTest, ResetGivesBrokenPipeAfterBufferedBytes) {
  auto s = established();
  feed(seg(ciss + 1, siss + 1, lwip::TCP_ACK, Bytes(20, 1)));
  uint8_t buf[5];
  ASSERT_EQ(s->read(waker, buf, 5).n, 5u);  // 15 bytes stay buffered
  // The second block holds the value 2, which tells queued bytes apart from the 15 left of the
  // split first chunk.
  feed(seg(ciss + 21, siss + 1, lwip::TCP_ACK, Bytes(20, 2)));
  feed(seg(ciss + 41, siss + 1, lwip::TCP_RST));
  IoResult r = s->read(waker, buf, 5);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(buf[0], 1);
  // The leftover comes out as 5, 5 and 5 bytes, the first of them in the read above. The loop
  // would also stop on a 2, and the check for an error below would then fail.
  while ((r = s->read(waker, buf, 5)).is_ready() && r.n > 0 && buf[0] == 1) {
  }
  ASSERT_TRUE(r.is_error()) << "queued chunks are not returned after an error";
  EXPECT_EQ(r.error.kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(r.error.text, "broken pipe");
  EXPECT_EQ(s->write(waker, buf, 1).error.text, "broken pipe");
}

TEST_F(NetstackTest, DroppingAStreamResetsUnlessItWasShutDown) {
  for (bool shut : {false, true}) {
    auto s = established();
    if (shut) {
      ASSERT_TRUE(s->shutdown(waker).is_ready());
      auto out = outputs();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(parse(out[0]).flags & lwip::TCP_FIN);
    }
    s.reset();
    auto out = outputs();
    if (shut) {
      EXPECT_TRUE(out.empty()) << "after a shutdown the stack finishes the close itself";
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(parse(out[0]).flags & lwip::TCP_RST);
    }
    // Fresh sequence numbers and a new client address make the second round a new connection,
    // apart from the one still closing.
    ciss += 100000;
    client.b[3]++;
  }
}

TEST_F(NetstackTest, RejectAndClosedAcceptQueue) {
  auto s = syn();
  ASSERT_TRUE(s->poll_pending_reject(waker, 0).is_ready());
  auto out = outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(parse(out[0]).flags & lwip::TCP_RST);
  // A rejected stream fails writes at once rather than leaving them pending.
  EXPECT_TRUE(s->write(waker, reinterpret_cast<const uint8_t*>("x"), 1).is_error());
  s.reset();
  // The reset has already gone out, so dropping the stream must not send another.
  EXPECT_TRUE(outputs().empty());

  // With nobody left to accept, a new SYN is answered by a reset straight away.
  listener->accept_q.close();
  client.b[3] = 9;
  feed(seg(ciss, 0, lwip::TCP_SYN));
  out = outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(parse(out[0]).flags & lwip::TCP_RST);
}

TEST_F(NetstackTest, WriteReturnsShortCountAtTheSendBuffer) {
  auto s = established();
  Bytes big(30000, 3);
  IoResult r = s->write(waker, big.data(), big.size());
  ASSERT_TRUE(r.is_ready());
  EXPECT_LE(r.n, size_t(lwip::TCP_SND_BUF));
  EXPECT_GT(r.n, 0u);
  // The client has acknowledged no data, so the send buffer stays full and the second write has to
  // wait.
  EXPECT_TRUE(s->write(waker, big.data(), big.size()).is_pending());
}

// A waker that a thread can wait on.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  Waker waker() {
    return [this] {
      std::lock_guard<std::mutex> g(m);
      set = true;
      cv.notify_all();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m);
    // The 20 ms cap makes a waiter look again even without a wake, so its loop can notice a stop
    // flag or a deadline.
    cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return set; });
    set = false;
  }
};

// Three parties share one stack: a timer thread, a thread acting as the remote host, and this
// thread as the owner of the stream. The owner checks 2 MiB coming in against a known pattern, and
// the remote host counts the bytes written back.
TEST_F(NetstackTest, ConcurrentInputReadsWritesAndTimers) {
  auto s = established();
  constexpr size_t kTotal = 2 << 20;
  std::atomic<bool> stop{false};
  std::atomic<size_t> echoed_acked{0};
  Bytes expect(kTotal);
  for (size_t i = 0; i < kTotal; ++i) expect[i] = uint8_t(i * 13 + 1);

  std::thread timer([&] {
    while (!stop) {
      netstack_timer_tick(ns.shared);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // the peer: sends within the announced window and acknowledges what the stack sends
  std::thread peer([&] {
    NetstackInput in(ns.shared);
    Signal sig;
    uint32_t next = ciss + 1, acked_by_stack = ciss + 1, wnd = lwip::TCP_WND, stack_next = siss + 1;
    size_t sent = 0;
    while (!stop) {
      Bytes out;
      bool progress = false;
      while (ns.poll_output(sig.waker(), out) == Netstack::OutPoll::Packet) {
        auto p = parse(out);
        // the interface's own messages (router solicitations) are no part of this connection
        if (!p.ok || p.proto != 6 || p.sport != 443 || p.dport != 40000) continue;
        // The signed difference orders sequence numbers across the 32-bit wrap: from 0xFFFFFFF0 to
        // 0x10 it is 32, so the newer one still counts as ahead.
        if (int32_t(p.ack - acked_by_stack) > 0) acked_by_stack = p.ack;
        wnd = p.wnd;
        uint32_t end = p.seq + uint32_t(p.payload.size());
        // Bytes below stack_next were counted before, so a retransmission adds nothing.
        if (!p.payload.empty() && int32_t(end - stack_next) > 0) {
          echoed_acked += end - stack_next;
          stack_next = end;
          progress = true;
        }
      }
      Bytes batch;
      // A bare acknowledgement, replaced below when data can be sent, since a data segment carries
      // the same acknowledgement.
      if (progress) batch = seg(next, stack_next, lwip::TCP_ACK);
      // What the window still allows: with 6001 acknowledged, a window of 2000 and next at 7001,
      // 1000 bytes remain. If next has passed the window's end, the result is negative as a signed
      // number and nothing is sent.
      uint32_t room = acked_by_stack + wnd - next;
      if (sent < kTotal && int32_t(room) > 0) {
        size_t n = std::min<size_t>({1000, kTotal - sent, room});
        batch = seg(next, stack_next, lwip::TCP_ACK, Bytes(expect.begin() + sent, expect.begin() + sent + n));
        sent += n;
        next += uint32_t(n);
      }
      if (!batch.empty()) {
        in.start_send(std::move(batch));
        while (in.poll_flush(sig.waker()).is_pending()) sig.wait();
      } else {
        sig.wait();
      }
    }
  });
  // the owner: reads everything and writes a little back now and then
  Bytes got;
  size_t written = 0;
  Signal rs, ws;
  // One deadline covers both the reading and the wait for the written bytes, so a stall ends in a
  // failed check instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (got.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
    uint8_t buf[4096];
    IoResult r = s->read(rs.waker(), buf, sizeof buf);
    ASSERT_FALSE(r.is_error()) << r.error.text;
    if (r.is_ready()) got.insert(got.end(), buf, buf + r.n);
    if (written < 64 * 1024) {
      const uint8_t hello[100] = {};
      // Counts the bytes the stack took rather than those offered, because writes may be short.
      IoResult w = s->write(ws.waker(), hello, sizeof hello);
      ASSERT_FALSE(w.is_error()) << w.error.text;
      if (w.is_ready()) written += w.n;
    }
    if (r.is_pending()) rs.wait();
  }
  // The remote host must stay running until it has seen the written bytes; stopping it earlier
  // would make the final count fall short.
  while (echoed_acked < written && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  peer.join();
  timer.join();
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == expect) << "bytes arrived out of order or corrupted";
  EXPECT_EQ(echoed_acked.load(), written);
}

TEST(NetstackOutput, FullQueueDropsAndEmptyInputIsIgnored) {
  // The output queue has room for two packets.
  Netstack ns = build_netstack(2);
  NetstackInput in(ns.shared);
  Bytes ping = lwip::test::ip4_packet(Addr::v4(10, 0, 0, 2), Addr::v4(192, 0, 2, 1), 1,
                                      {8, 0, 0xf7, 0xff, 0, 0, 0, 0});
  // Each echo request calls for a reply and nothing empties the queue, so the third reply finds it
  // full. The input still reports ready: a full output does not hold it up.
  for (int i = 0; i < 3; ++i) {
    in.start_send(ping);
    ASSERT_TRUE(in.poll_flush([] {}).is_ready());
  }
  in.start_send({});
  EXPECT_TRUE(in.poll_flush([] {}).is_ready());
  EXPECT_EQ(ns.output_rx->size(), 2u);
}

TEST_F(NetstackTest, UdpSocketDeliversAndSendsWithExplicitSource) {
  Addr c6 = Addr::parse6("fd00::2"), d6 = Addr::parse6("2001:db8::1");
  feed(lwip::test::udp_packet(c6, d6, 5555, 443, {1}));
  NetstackDatagram d;
  ASSERT_EQ(udp_poll_recv(*udp, waker, d), UdpPoll::Datagram);
  EXPECT_EQ(d.dst.to_string(), "[2001:db8::1]:443");
  EXPECT_EQ(d.src.to_string(), "[fd00::2]:5555");
  // This pending poll leaves the waker that the next datagram must fire.
  EXPECT_EQ(udp_poll_recv(*udp, waker, d), UdpPoll::Pending);
  int before = wakes;
  feed(lwip::test::udp_packet(client, server, 1, 2, {}));
  EXPECT_GT(wakes, before) << "a waiting reader is woken";
  ASSERT_EQ(udp_poll_recv(*udp, waker, d), UdpPoll::Datagram);
  // An empty payload still arrives as a datagram, distinct from having nothing to read.
  EXPECT_TRUE(d.payload.empty());

  // One more than the queue holds: with no reader, the surplus datagram is dropped and the length
  // stays at 512.
  for (int i = 0; i < 513; ++i) feed(lwip::test::udp_packet(client, server, 1, 2, {uint8_t(i)}));
  EXPECT_EQ(udp->queue->size(), 512u);

  ns.shared->lock.lock_blocking();
  const uint8_t payload[2] = {4, 2};
  auto err = netstack_udp_sendto(*ns.shared, SockAddr::v4(198, 18, 0, 5, 53),
                                 SockAddr::v4(10, 0, 0, 2, 51000), udp->pcb, payload, 2);
  ns.shared->lock.unlock();
  EXPECT_FALSE(err.has_value());
  auto out = outputs();
  ASSERT_EQ(out.size(), 1u);
  auto p = parse(out[0]);
  EXPECT_EQ(p.src.ip(), Addr::v4(198, 18, 0, 5).ip());
  EXPECT_EQ(p.sport, 53);
  EXPECT_EQ(p.dport, 51000);
  EXPECT_TRUE(p.l4_csum_ok);
}

// Whatever a packet read in place gives as a plain datagram, the stack's own input gives
// the same: addresses, ports and payload. Every other packet is left to the stack.
TEST_F(NetstackTest, PlainUdpDatagramIsWhatTheStackDelivers) {
  using lwip::test::ip4_packet;
  using lwip::test::udp_packet;
  const Bytes plain = udp_packet(client, server, 5353, 53, {1, 2, 3});
  auto with_options = plain;  // four option bytes after the fixed header
  with_options.insert(with_options.begin() + 20, {1, 1, 1, 0});
  // The low nibble counts the header in 4-byte words, so 20 + 4 bytes make 6. The total length
  // grows by the same 4, from 31 to 35.
  with_options[0] = 0x46;
  with_options[3] = static_cast<uint8_t>(with_options[3] + 4);
  auto trailing = plain;
  trailing.insert(trailing.end(), {0xEE, 0xEE});
  auto truncated = plain;
  truncated.pop_back();
  auto short_udp = plain;  // total length 27: less than a UDP header after the IP one
  // After the 20-byte IP header this leaves 7 bytes, one short of a UDP header.
  short_udp[3] = 27;
  const Bytes udp_part(plain.begin() + 20, plain.end());
  struct Case {
    const char* name;
    Bytes pkt;
    bool plain;
  };
  // In the fragment field 0x4000 means don't fragment, 0x2000 means more fragments follow, and the
  // low 13 bits are the offset in units of 8 bytes. Only the first of these still leaves a whole
  // datagram.
  const Case cases[] = {
      {"plain", plain, true},
      {"bytes after the total length", trailing, true},
      {"empty payload", udp_packet(client, server, 1, 53, {}), true},
      {"don't fragment", ip4_packet(client, server, 17, udp_part, 64, 7, 0x4000), true},
      {"options", with_options, false},
      {"shorter than its total length", truncated, false},
      {"short UDP header", short_udp, false},
      {"first fragment", ip4_packet(client, server, 17, udp_part, 64, 7, 0x2000), false},
      {"later fragment", ip4_packet(client, server, 17, udp_part, 64, 7, 0x0001), false},
      {"multicast destination", udp_packet(client, Addr::v4(224, 0, 0, 251), 5353, 53, {1}), false},
      {"broadcast source", udp_packet(Addr::v4(255, 255, 255, 255), server, 68, 53, {1}), false},
      {"TCP", seg(ciss, 1, lwip::TCP_ACK), false},
      {"IPv6", udp_packet(Addr::parse6("fd00::2"), Addr::parse6("2001:db8::1"), 5353, 53, {1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = plain_udp4_datagram(*ns.shared, c.pkt);
    EXPECT_EQ(got.has_value(), c.plain);
    feed(c.pkt);
    NetstackDatagram d;
    const bool delivered = udp_poll_recv(*udp, waker, d) == UdpPoll::Datagram;
    // The comparison runs one way: a packet not read as plain may still be delivered by the stack,
    // so nothing is asserted about delivery in that case.
    if (got) {
      ASSERT_TRUE(delivered);
      EXPECT_EQ(got->src, d.src);
      EXPECT_EQ(got->dst, d.dst);
      EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), d.payload);
    }
    NetstackDatagram rest;
    // Leftover datagrams and replies are drained so that the next case starts with empty queues.
    while (udp_poll_recv(*udp, waker, rest) == UdpPoll::Datagram) {
    }
    outputs();
  }
}

TEST(NetstackShards, FragmentsReachingDifferentShardsReassemble) {
  Netstack a = new_netstack(), b = new_netstack();
  std::vector<Bytes> whole;
  // Both shards work on one reassembly table, and the finished datagram goes to this callback.
  share_ip4_reassembly({a.shared, b.shared}, std::make_shared<lwip::Ip4Reassembly>(40), [&](Bytes&& d) {
    whole.push_back(std::move(d));
    return true;
  });
  Bytes l4(8 + 1592, 5);
  // The UDP length field, high byte first: 1600 becomes 6 and 64.
  l4[4] = uint8_t(l4.size() >> 8);
  l4[5] = uint8_t(l4.size());
  Addr c = Addr::v4(10, 0, 0, 2), d = Addr::v4(198, 18, 0, 9);
  Bytes f1 = lwip::test::ip4_packet(c, d, 17, Bytes(l4.begin(), l4.begin() + 800), 64, 5, 0x2000);
  // Offset 100 counts units of 8 bytes, so this part starts at byte 800, where the first one ends.
  Bytes f2 = lwip::test::ip4_packet(c, d, 17, Bytes(l4.begin() + 800, l4.end()), 64, 5, 100);
  NetstackInput ia(a.shared), ib(b.shared);
  // The tail goes in first and through the other shard, so the test covers late arrival as well as
  // the split.
  ia.start_send(f2);
  ASSERT_TRUE(ia.poll_flush([] {}).is_ready());
  ib.start_send(f1);
  ASSERT_TRUE(ib.poll_flush([] {}).is_ready());
  ASSERT_EQ(whole.size(), 1u);
  // One IP header of 20 bytes and the 1600 bytes behind it: 1620 in all.
  EXPECT_EQ(whole[0].size(), 20 + l4.size());
}

TEST(NetstackLockTest, FairOrderAndRunWhenLocked) {
  NetstackLock lock;
  std::vector<int> order;
  ASSERT_TRUE(lock.try_lock());
  // Three requests queue behind the held lock: a waiter, a piece of work and another waiter. They
  // must be served in this order.
  auto a = lock.enqueue([&] { order.push_back(1); });
  lock.run_when_locked([&] { order.push_back(2); });
  auto c = lock.enqueue([&] { order.push_back(3); });
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();  // grants a
  EXPECT_EQ(order, (std::vector<int>{1}));
  // The unlock has already passed ownership to the first waiter; polling confirms it, and the
  // unlock that follows is made on its behalf.
  EXPECT_TRUE(lock.poll(a, [] {}));
  lock.unlock();  // runs the queued work, then grants c
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  lock.cancel(c);  // a granted acquisition given up releases the lock
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace corvel::netstack
