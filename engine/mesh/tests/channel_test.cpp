/*
 * Runs MeshChannel against a MeshControl server inside the test process, connected through
 * loopback TCP. The fixture opens channels and closes them at the end; a test then either relays a
 * stream between two channels or injects frames with server.send_to. Results are read from the
 * channel's event queue and from the frames the server recorded per mesh address. Calls that
 * return coroutines go through run, and effects that arrive on other threads are awaited with
 * eventually. The last test is a plain table for parse_mesh_cidr and needs no server.
 */
#include "engine/mesh/channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "engine/mesh/dataplane.hpp"
#include "engine/mesh/tests/helpers.hpp"
#include "lib/async/runtime.hpp"
#include "testing/mesh_control/mesh_control.hpp"

namespace corvel::mesh {
namespace {

using tavo::testing::MeshControl;
using testing::eventually;
using testing::run;

// Members are destroyed in reverse order, so the kept channels and the task tracker go before the
// server and the runtime they use.
struct MeshChannels : ::testing::Test {
  tavo::async::VirtualClock vclock;  // outlives the runtime and every channel on it
  tavo::async::Runtime rt{"mesh-test", 2};
  MeshControl server;

  // Returns the handshake's outcome without judging it, so that a test can also examine a
  // rejection. The clock is taken by reference and must outlive the channel; a test that wants to
  // move time passes vclock.
  asio::awaitable<std::variant<MeshChannel::Established, ChannelError>> connect(
      tavo::async::CancelToken token, tavo::async::Clock& clock = tavo::async::system_clock()) {
    asio::ip::tcp::socket s(rt.executor());
    co_await s.async_connect({asio::ip::address_v4::loopback(), server.server_port()}, asio::use_awaitable);
    co_return co_await MeshChannel::handshake("mesh.tavo.loc",
                                              std::make_unique<tavo::io::TcpStream>(std::move(s)), token,
                                              rt.executor(), clock, BudgetPair::make(), tasks);
  }
  // For tests that need a working channel. If the handshake failed, std::get throws after the
  // failed expectation and so ends the test.
  MeshChannel::Established established(tavo::async::CancelToken token = {}) {
    auto r = run(rt, connect(token));
    EXPECT_TRUE(std::holds_alternative<MeshChannel::Established>(r));
    auto e = std::get<MeshChannel::Established>(std::move(r));
    // The copy kept here lets TearDown close the channel even when an ASSERT leaves the test
    // early.
    opened.push_back(e);
    return e;
  }
  // Every channel ends before the runtime goes, and with it every task it ran.
  void TearDown() override {
    for (auto& e : opened) e.channel->close();
    tasks->close();
    // A task that is still running after five seconds fails the test, which exposes work that
    // outlives its channel.
    EXPECT_TRUE(tasks->wait_for(std::chrono::seconds(5))) << tasks->active() << " channel task(s) left";
  }
  // Shared by the channels that connect creates, so a single wait covers all their tasks.
  std::shared_ptr<tavo::async::TaskTracker> tasks = std::make_shared<tavo::async::TaskTracker>();
  std::vector<MeshChannel::Established> opened;
  template <class T>
  int count_from(std::uint32_t ip) {
    int n = 0;
    for (const auto& f : server.frames_from(ip)) n += std::holds_alternative<T>(f) ? 1 : 0;
    return n;
  }
};

TEST_F(MeshChannels, GreetingAndKeepalive) {
  auto e = established();
  EXPECT_EQ(e.mesh_ip, (10u << 24) | (88u << 16) | 1);
  // The first Ping goes out soon after the greeting, without waiting for the 30 s keepalive
  // interval, so exactly one is expected here.
  EXPECT_TRUE(eventually([&] { return count_from<frame::Ping>(e.mesh_ip) == 1; }));
  EXPECT_FALSE(e.channel->is_closed());
  e.channel->close();
  EXPECT_TRUE(eventually([&] { return e.events->is_closed(); }));
  // Closed from outside: the queue ends without a Closed event.
  while (auto ev = run(rt, e.events->receive())) EXPECT_FALSE(std::holds_alternative<ChannelEvent::Closed>(ev->v));
}

TEST_F(MeshChannels, HelloErrIsRejected) {
  // Must be set before connecting, because the server answers the Hello during the handshake.
  server.hello_error = 7;
  auto r = run(rt, connect({}));
  ASSERT_TRUE(std::holds_alternative<ChannelError>(r));
  EXPECT_EQ(std::get<ChannelError>(r).text(), "rejected by server: code=7");
}

TEST_F(MeshChannels, NinetySecondsOfSilenceEndTheChannel) {
  auto& clock = vclock;
  // A Pong would be traffic and would break the silence this test measures.
  server.answer_ping = false;  // the server stays silent after its HelloOk
  auto r = run(rt, connect({}, clock));
  auto e = std::get<MeshChannel::Established>(std::move(r));
  // The channel was not opened through established(), so it has to be registered for TearDown by
  // hand.
  opened.push_back(e);
  // The channel's timers must be waiting on the virtual clock before it moves. If it advanced
  // earlier, they would be armed at the later time and the 89 and 2 seconds would no longer add
  // up.
  ASSERT_TRUE(eventually([&] { return count_from<frame::Ping>(e.mesh_ip) >= 1 && clock.pending() >= 2; }));
  clock.advance(std::chrono::seconds(89));
  ASSERT_TRUE(eventually([&] { return count_from<frame::Ping>(e.mesh_ip) >= 2; }));  // the 30 s keepalive
  // Real time, not virtual: it gives a channel that wrongly ends before 90 seconds the chance to
  // do so before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(e.channel->is_closed());
  // 89 + 2 = 91 seconds since the last frame from the server, just past the limit.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return e.channel->is_closed(); }));
  // The Closed event is queued for the manager.
  auto ev = run(rt, e.events->receive());
  bool closed_seen = false;
  // Other events may stand before Closed, so the queue is read until it ends.
  while (ev) {
    closed_seen = closed_seen || std::holds_alternative<ChannelEvent::Closed>(ev->v);
    ev = run(rt, e.events->receive());
  }
  EXPECT_TRUE(closed_seen);
}

TEST_F(MeshChannels, StreamRelayedBetweenTwoChannels) {
  auto a = established();
  auto b = established();
  auto stream = run(rt, a.channel->open_stream(OpenRequest{b.mesh_ip, 1, 4000, 80}));
  ASSERT_TRUE(stream);
  // The first stream a channel opens itself gets id 1. The Opens that other tests inject use even
  // ids, which keeps the two sides apart.
  EXPECT_EQ(stream->sid(), 1u);
  auto ev = run(rt, b.events->receive());
  ASSERT_TRUE(ev);
  auto* open = std::get_if<ChannelEvent::InboundOpen>(&ev->v);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->peer_ip, a.mesh_ip);
  EXPECT_EQ(open->dst_port, 80);
  auto accepted = run(rt, b.channel->accept_stream(open->sid));
  ASSERT_TRUE(accepted);
  auto ack = run(rt, stream->acknowledgement());
  ASSERT_TRUE(ack && ack->ok);

  // 100,000 bytes: the first 65,536 go out at once, the rest after window returns.
  const Bytes payload(100000, 0x5A);
  // The send has to run beside the reading loop. It cannot finish before the window is returned,
  // so waiting for it here would block the test for good.
  auto sent = asio::co_spawn(asio::make_strand(rt.executor()), stream->send(payload), asio::use_future);
  std::size_t got = 0;
  while (got < payload.size()) {
    auto chunk = run(rt, accepted->read_chunk());
    ASSERT_TRUE(chunk);
    got += chunk->size();
    // Without returning what was read, the sender would stop after 65,536 bytes and the loop would
    // wait forever.
    run(rt, accepted->return_credit(static_cast<std::uint32_t>(chunk->size())));
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(got, payload.size());

  const Bytes reply = {1, 2, 3};
  EXPECT_TRUE(run(rt, accepted->send(reply)));
  auto back = run(rt, stream->read_chunk());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
  run(rt, accepted->close(close_code::kOrderly));
  // An empty result marks the end of the stream once the other side closed it.
  EXPECT_FALSE(run(rt, stream->read_chunk()));
  // The opener never called close itself: the peer's Close alone must remove the stream from its
  // channel.
  EXPECT_TRUE(eventually([&] { return a.channel->stream_count(StreamKind::Tcp) == 0; }));
}

TEST_F(MeshChannels, CreditStreamRelayedBetweenTwoChannels) {
  // Set before the channels connect, since the mode is already fixed when established returns, as
  // the check below shows.
  server.credit = true;
  auto a = established();
  auto b = established();
  ASSERT_TRUE(a.channel->credit_mode());
  auto stream = run(rt, a.channel->open_stream(OpenRequest{b.mesh_ip, 1, 4000, 80}));
  ASSERT_TRUE(stream);
  auto ev = run(rt, b.events->receive());
  auto open = std::get<ChannelEvent::InboundOpen>(ev->v);
  auto accepted = run(rt, b.channel->accept_stream(open.sid));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(run(rt, stream->acknowledgement()));
  // 300,000 bytes: more than the 64 KiB starting send limit, paced by grants.
  Bytes payload(300000);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so pieces shifted
  // within that span show up in the comparison with got.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto sent = asio::co_spawn(asio::make_strand(rt.executor()), stream->send(payload), asio::use_future);
  Bytes got;
  while (got.size() < payload.size()) {
    auto chunk = run(rt, accepted->read_chunk());
    ASSERT_TRUE(chunk);
    got.insert(got.end(), chunk->begin(), chunk->end());
    // Reading alone does not let the sender go on; reporting the consumed bytes is what allows
    // further grants.
    run(rt, accepted->return_credit(static_cast<std::uint32_t>(chunk->size())));
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(got, payload);
  // The orderly end follows the data; the receiver sees the end after it.
  EXPECT_TRUE(run(rt, stream->send(Bytes{1, 2})));
  run(rt, stream->close(close_code::kOrderly));
  auto tail = run(rt, accepted->read_chunk());
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, (Bytes{1, 2}));
  EXPECT_FALSE(run(rt, accepted->read_chunk()));
  // The sender must have asked for credit at least once; otherwise the transfer would not have
  // exercised the credit mode at all.
  bool saw_credit = false;
  for (const auto& f : server.frames_from(a.mesh_ip))
    saw_credit |= std::holds_alternative<frame::CreditRequest>(f);
  EXPECT_TRUE(saw_credit);
  EXPECT_TRUE(eventually([&] { return a.channel->stream_count(StreamKind::Tcp) == 0; }));
}

TEST_F(MeshChannels, CreditBreachResetsWithCloseThirteen) {
  server.credit = true;
  auto a = established();
  // The last field offers flow control 2, the value the OpenOk is expected to carry back further
  // down.
  server.send_to(a.mesh_ip, frame::Open{2, 5, 1, 1, 80, std::uint8_t{2}});
  auto ev = run(rt, a.events->receive());
  auto accepted = run(rt, a.channel->accept_stream(std::get<ChannelEvent::InboundOpen>(ev->v).sid));
  ASSERT_TRUE(accepted);
  // Data before any grant was asked for is beyond the grant.
  server.send_to(a.mesh_ip, frame::Data{2, Bytes(10, 1)});
  EXPECT_TRUE(eventually([&] {
    for (const auto& f : server.frames_from(a.mesh_ip))
      if (auto* c = std::get_if<frame::Close>(&f); c && c->sid == 2 && c->code == 13) return true;
    return false;
  }));
  // The breach costs only the one stream, not the channel with its other streams.
  EXPECT_FALSE(a.channel->is_closed());
  // The acceptance goes out on the channel's own task; under load it may reach
  // the server after the reset.
  EXPECT_TRUE(eventually([&] {
    for (const auto& f : server.frames_from(a.mesh_ip))
      if (auto* k = std::get_if<frame::OpenOk>(&f); k && k->flow_control == std::uint8_t{2}) return true;
    return false;
  }));
}

TEST_F(MeshChannels, PeerBeyondTheWindowIsResetAndTheChannelStays) {
  auto a = established();
  auto b = established();
  auto stream = run(rt, a.channel->open_stream(OpenRequest{b.mesh_ip, 1, 4000, 80}));
  auto ev = run(rt, b.events->receive());
  auto open = std::get<ChannelEvent::InboundOpen>(ev->v);
  auto accepted = run(rt, b.channel->accept_stream(open.sid));
  ASSERT_TRUE(accepted);
  // The server, as a peer that ignores WindowUpdate, sends 5 × 16 KiB.
  for (int i = 0; i < 5; ++i) server.send_to(b.mesh_ip, frame::Data{open.sid, Bytes(kMaxChunk, 1)});
  EXPECT_TRUE(eventually([&] {
    for (const auto& f : server.frames_from(b.mesh_ip))
      if (auto* c = std::get_if<frame::Close>(&f); c && c->sid == open.sid && c->code == 13) return true;
    return false;
  }));
  EXPECT_FALSE(b.channel->is_closed());
  // The stream is gone from the count although its handle, accepted, still exists and can be read.
  EXPECT_EQ(b.channel->stream_count(StreamKind::Tcp), 0u);
  // The reader gets what was queued within the window, then the end.
  std::size_t got = 0;
  while (auto c = run(rt, accepted->read_chunk())) got += c->size();
  EXPECT_LE(got, kStreamWindow);
  // The relay's orderly close of the reset stream sends nothing more: one Close in all.
  run(rt, accepted->close(close_code::kOrderly));
  // A later Data frame of another stream of b's is a barrier: anything the close queued
  // would have left before it.
  auto back = run(rt, b.channel->open_stream(OpenRequest{a.mesh_ip, 1, 4001, 81}));
  ASSERT_TRUE(back);
  auto back_ev = run(rt, a.events->receive());
  // a keeps its end: a dropped handle would close the stream with 14, and b's send could
  // meet that Close first.
  auto back_in = run(rt, a.channel->accept_stream(std::get<ChannelEvent::InboundOpen>(back_ev->v).sid));
  ASSERT_TRUE(back_in);
  ASSERT_TRUE(run(rt, back->send(Bytes{9})));
  EXPECT_TRUE(eventually([&] {
    for (const auto& f : server.frames_from(b.mesh_ip))
      if (auto* d = std::get_if<frame::Data>(&f); d && d->sid != open.sid) return true;
    return false;
  }));
  int closes = 0;
  // Counts Closes with any code, since a second one from the orderly close would carry a different
  // code than the reset.
  for (const auto& f : server.frames_from(b.mesh_ip))
    if (auto* c = std::get_if<frame::Close>(&f); c && c->sid == open.sid) ++closes;
  EXPECT_EQ(closes, 1) << "the reset stream got a second Close";
}

// A datagram stream carries each datagram of up to 1,500 bytes as one Data
// frame; a larger one is dropped and the stream goes on.
TEST_F(MeshChannels, DatagramsUpTo1500BytesCrossAndLargerOnesAreDropped) {
  auto a = established();
  auto b = established();
  auto stream = run(rt, a.channel->open_stream(OpenRequest{b.mesh_ip, 2, 5353, 53}));
  ASSERT_TRUE(stream);
  auto ev = run(rt, b.events->receive());
  auto open = std::get<ChannelEvent::InboundOpen>(ev->v);
  auto accepted = run(rt, b.channel->accept_stream(open.sid));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(run(rt, stream->acknowledgement()));
  // The sizes lie exactly on the limit and one byte above it, and distinct contents show which
  // datagrams arrived.
  const Bytes largest(kMaxDatagram, 0x11), oversized(kMaxDatagram + 1, 0x22), small{1, 2, 3};
  EXPECT_TRUE(run(rt, stream->send(largest)));
  EXPECT_TRUE(run(rt, stream->send(oversized)));  // dropped with a warning, reported as sent
  EXPECT_TRUE(run(rt, stream->send(small)));
  auto first = run(rt, accepted->read_chunk());
  // The small datagram arriving second shows that the oversized one was neither delivered nor
  // split, and that it did not end the stream.
  auto second = run(rt, accepted->read_chunk());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, largest);
  EXPECT_EQ(*second, small);
  // Counted on the sender's side of the server, so the oversized datagram was dropped before it
  // reached the wire.
  int data = 0;
  for (const auto& f : server.frames_from(a.mesh_ip))
    if (auto* d = std::get_if<frame::Data>(&f); d && d->sid == stream->sid()) ++data;
  EXPECT_EQ(data, 2);
}

// Dropping a stream's handle without closing it: once its Open was written,
// exactly one Close 14 follows and the channel forgets the stream.
TEST_F(MeshChannels, ADroppedHandleClosesItsStreamWithFourteenOnce) {
  auto a = established();
  auto b = established();
  auto stream = run(rt, a.channel->open_stream(OpenRequest{b.mesh_ip, 1, 4000, 80}));
  ASSERT_TRUE(stream);
  const auto sid = stream->sid();
  // The handle is dropped only after the server has seen the Open, because the Close 14 is
  // promised for a stream whose Open was written.
  ASSERT_TRUE(eventually([&] { return count_from<frame::Open>(a.mesh_ip) == 1; }));
  stream.reset();
  const auto closes = [&] {
    int n = 0;
    for (const auto& f : server.frames_from(a.mesh_ip))
      if (auto* c = std::get_if<frame::Close>(&f); c && c->sid == sid) n += c->code == 14 ? 1 : 100;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closes() == 1; }));
  EXPECT_TRUE(eventually([&] { return a.channel->stream_count(StreamKind::Tcp) == 0; }));
  // A second Close could still be on its way after the first was seen; this pause gives it time to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(closes(), 1);
}

TEST_F(MeshChannels, StreamLimitsPerKindAndSignalRoom) {
  auto a = established();
  // Uses the ids 2, 4, 6 and so on up to 2 × kStreamsPerKind, which is 512 for 256 streams. The
  // ids 9000 and 9002 are therefore still free.
  for (std::uint64_t i = 0; i < kStreamsPerKind; ++i)
    server.send_to(a.mesh_ip, frame::Open{2 * i + 2, 5, 1, 1, 80, std::nullopt});
  // One TCP stream too many, refused. The datagram stream after it has its own count and is
  // accepted.
  server.send_to(a.mesh_ip, frame::Open{9000, 5, 1, 1, 80, std::nullopt});
  server.send_to(a.mesh_ip, frame::Open{9002, 5, 2, 1, 53, std::nullopt});
  // Datagram streams still have room, so this can only be refused because id 2 is taken.
  server.send_to(a.mesh_ip, frame::Open{2, 5, 2, 1, 53, std::nullopt});  // duplicate id
  EXPECT_TRUE(eventually([&] {
    int refused = 0;
    for (const auto& f : server.frames_from(a.mesh_ip))
      if (auto* e = std::get_if<frame::OpenErr>(&f); e && e->code == 3)
        refused += (e->sid == 9000 || e->sid == 2);
    return refused == 2;
  }));
  EXPECT_EQ(a.channel->stream_count(StreamKind::Tcp), kStreamsPerKind);
  EXPECT_EQ(a.channel->stream_count(StreamKind::Datagram), 1u);
  // 257 inbound opens are queued; Signals no longer fit.
  server.send_to(a.mesh_ip, frame::Signal{5, {1}});
  // Sent after the Signal on the same connection, so its Pong shows that the channel has already
  // dealt with the Signal when the queue is measured.
  server.send_to(a.mesh_ip, frame::Ping{});
  EXPECT_TRUE(eventually([&] { return count_from<frame::Pong>(a.mesh_ip) >= 1; }));
  // The queue holds the accepted opens alone: 256 TCP and one datagram. The Signal was dropped and
  // the refused opens left no event.
  EXPECT_EQ(a.events->size(), kStreamsPerKind + 1);
}

TEST_F(MeshChannels, InboundOpenToTheEnginesOwnPortsIsRefused) {
  auto a = established();
  // These two ports stand for the engine's own listeners, which peers must not reach through the
  // mesh.
  MeshDataplane::Options o{.local = testing::local_facts({19238, 10800})};
  o.executor = rt.executor();
  o.control = server.control_plane();
  auto dp = MeshDataplane::create(o);
  // From here on the manager consumes the channel's events, so the test watches only the frames
  // sent back to the server.
  dp->spawn_channel_manager(a.channel, a.events, std::nullopt);
  // Port 0 lets the system choose a free port. The system completes connections to a listening
  // socket by itself, so no accept call is needed.
  asio::ip::tcp::acceptor listener(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  const auto served = listener.local_endpoint().port();
  server.send_to(a.mesh_ip, frame::Open{2, 5, 1, 1, 19238, std::nullopt});
  server.send_to(a.mesh_ip, frame::Open{4, 5, 1, 1, 10800, std::nullopt});
  server.send_to(a.mesh_ip, frame::Open{6, 5, 1, 1, served, std::nullopt});
  // The third open differs from the other two in its id and port alone, so its acceptance shows
  // that the refusals depend on the port.
  EXPECT_TRUE(eventually([&] {
    int refused = 0, accepted = 0;
    for (const auto& f : server.frames_from(a.mesh_ip)) {
      if (auto* e = std::get_if<frame::OpenErr>(&f); e && e->code == 4) ++refused;
      if (auto* k = std::get_if<frame::OpenOk>(&f); k && k->sid == 6) ++accepted;
    }
    return refused == 2 && accepted == 1;
  }));
  // With default settings port 80 is served. Once served_ports is filled, as below, a port missing
  // from it is not.
  EXPECT_TRUE(port_served(80, MeshSettings{}, {19238}));
  MeshSettings narrow;
  narrow.served_ports = {8080};
  EXPECT_FALSE(port_served(80, narrow, {}));
  EXPECT_TRUE(port_served(8080, narrow, {}));
  // The channel is closed first, so the manager has no live channel left when the dataplane shuts
  // down.
  a.channel->close();
  EXPECT_TRUE(run(rt, dp->shut_down()));
}

TEST(MeshCidr, ParsingTable) {
  // The network and mask are compared only for valid rows; the zeros in the others are fillers.
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t network, mask;
  };
  const std::vector<Case> cases = {
      {"10.88.0.0/16", true, 0x0A580000, 0xFFFF0000},
      {"10.88.1.2/16", true, 0x0A580000, 0xFFFF0000},
      {"10.0.0.0/0", true, 0, 0},
      {"10.0.0.0/+8", true, 0x0A000000, 0xFF000000},
      {"10.0.0.0/33", false, 0, 0},
      {"10.0.0.0/", false, 0, 0},
      {"10.0.0.0/-1", false, 0, 0},
      {"10.0.0.0", false, 0, 0},
      {"word", false, 0, 0},
      {"10.0.0.0/+", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_mesh_cidr(c.text);
    // An expectation instead of an assertion, so one bad row does not hide the rest; the text
    // names the row that failed.
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r && c.valid) {
      EXPECT_EQ(r->first, c.network) << c.text;
      EXPECT_EQ(r->second, c.mask) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvel::mesh
