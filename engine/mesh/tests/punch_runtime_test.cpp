// The punch runtime and the trickle forwarder: the drive cadence, two
// sessions that nominate a pair over loopback punch sockets, the time limit
// on a virtual clock, and the forwarding of trickled candidates.
#include "engine/mesh/punch_runtime.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "engine/mesh/tests/helpers.hpp"
#include "lib/async/runtime.hpp"

namespace corvel::mesh {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// Checks drive_wait and candidate_from_signal as plain functions, then runs run_ice_session and
// forward_trickled_candidates as coroutines, the sessions over loopback sockets. In a Side the
// socket's reader puts STUN datagrams on one queue, the session takes them from there and reports
// a nominated pair on another. Both Sides must be built before either starts, since start() reads
// the peer's credentials and address. The time limit is stepped on a virtual clock, while the
// sessions that should connect use the system clock.
TEST(PunchRuntime, DriveWait) {
  const ice::Time now = ice::Time{} + 1h;
  // A deadline is waited for, but at most 200 ms: 30 ms ahead gives 30 ms, 5 s ahead gives 200 ms.
  // Without a deadline the wait is 50 ms, and one already past gives zero, not a negative wait.
  const std::pair<std::optional<ice::Time>, tavo::async::Clock::duration> cases[] = {
      {now + 30ms, 30ms}, {now + 5s, 200ms}, {std::nullopt, 50ms}, {now - 1ms, 0ms}, {now, 0ms},
  };
  for (const auto& [next, want] : cases) EXPECT_EQ(drive_wait(next, now), want);
}

TEST(PunchRuntime, CandidatesFromSignals) {
  struct Case {
    IceCandidate in;
    bool own;
    std::optional<ice::CandidateKind> kind;  // none: skipped
  };
  // Rows two and three hold the same input, so `own` alone decides between ServerReflexive and
  // Host. The rows without a kind also cover text that does not parse and unspecified, multicast
  // and link-local addresses.
  const Case cases[] = {
      {{"host", "192.0.2.1:4000", "192.0.2.1:4000"}, true, ice::CandidateKind::Host},
      {{"srflx", "198.51.100.7:5000", "10.0.0.2:4000"}, true, ice::CandidateKind::ServerReflexive},
      {{"srflx", "198.51.100.7:5000", "10.0.0.2:4000"},
       false,
       ice::CandidateKind::Host},                                              // the peer's: plain
      {{"srflx", "[2001:db8::1]:5000", "10.0.0.2:4000"}, true, std::nullopt},  // families differ
      {{"host", "not an address", "192.0.2.1:4000"}, false, std::nullopt},
      {{"host", "0.0.0.0:4000", "0.0.0.0:4000"}, false, std::nullopt},
      {{"host", "224.0.0.1:4000", "224.0.0.1:4000"}, false, std::nullopt},
      {{"host", "169.254.3.4:4000", "169.254.3.4:4000"}, false, std::nullopt},
      {{"host", "[2001:db8::1]:4000", "[2001:db8::1]:4000"}, false, ice::CandidateKind::Host},
  };
  for (const auto& c : cases) {
    const auto got = candidate_from_signal(c.in, c.own);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.in.addr;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.in.addr;
    EXPECT_EQ(socket_address_text(got->addr), c.in.addr);
    EXPECT_EQ(got->protocol, ice::Protocol::Udp);
  }
}

// One side of a punch attempt: a loopback punch socket and its queues.
struct Side {
  std::shared_ptr<PunchSocket> socket;
  std::shared_ptr<DatagramQueue> stun, punch;
  std::shared_ptr<CandidateQueue> trickle = std::make_shared<CandidateQueue>(kTrickleQueue);
  std::shared_ptr<NominationQueue> result = std::make_shared<NominationQueue>(1);
  ice::IceCredentials credentials = ice::new_ice_credentials();
  tavo::async::CancelToken token;
  std::future<void> reader, session;

  // The socket lives on a strand, as the punch manager's does: its close is posted to the
  // socket's executor, which must not run it beside the reader's next receive.
  explicit Side(asio::any_io_executor ex) {
    const asio::any_io_executor strand = asio::make_strand(ex);
    auto made = std::get<PunchSocket::Made>(
        PunchSocket::create(udp::socket(strand, udp::endpoint(asio::ip::address_v4::loopback(), 0))));
    socket = made.socket, stun = made.stun, punch = made.punch;
    reader = asio::co_spawn(strand, socket->run(nullptr), asio::use_future);
  }
  void start(asio::any_io_executor ex, bool controlling, const Side& peer, tavo::async::Clock& clock,
             bool peer_known = true) {
    IceSessionInputs in;
    in.controlling = controlling;
    // Each side's local credentials are the other's remote ones; ICE checks are authenticated with
    // them, so a mismatch would leave the checks unanswered.
    in.local = credentials;
    in.remote = peer.credentials;
    in.local_candidates = {ice::Candidate::host(socket->local_endpoint())};
    if (peer_known) in.remote_candidates = {ice::Candidate::host(peer.socket->local_endpoint())};
    in.socket = socket;
    in.stun = stun;
    in.trickle = trickle;
    in.result = result;
    in.token = token;
    in.clock = &clock;
    session = asio::co_spawn(asio::make_strand(ex), run_ice_session(std::move(in)), asio::use_future);
  }
  void stop() {
    // The session is ended and waited for before its socket is closed, so the socket does not go
    // away under a running session. A Side that was never started has no valid session future, and
    // only its reader is awaited.
    token.cancel();
    if (session.valid()) {
      EXPECT_EQ(session.wait_for(5s), std::future_status::ready);
    }
    socket->close();
    EXPECT_EQ(reader.wait_for(5s), std::future_status::ready);
  }
};

struct PunchSessions : ::testing::Test {
  tavo::async::VirtualClock vclock;  // outlives the runtime
  tavo::async::Runtime rt{"punch-rt", 2};
};

TEST_F(PunchSessions, TwoSessionsNominateOnePairReportedOnceAndKeepRunning) {
  Side a(rt.executor()), b(rt.executor());
  auto& clock = tavo::async::system_clock();
  a.start(rt.executor(), true, b, clock);
  b.start(rt.executor(), false, a, clock);
  auto got_a = run(rt, a.result->receive());
  auto got_b = run(rt, b.result->receive());
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->local, a.socket->local_endpoint());
  EXPECT_EQ(got_a->remote, b.socket->local_endpoint());
  EXPECT_EQ(got_b->remote, a.socket->local_endpoint());
  // Nominated: the runtimes go on (answering checks) until stopped, and report nothing more.
  EXPECT_EQ(a.session.wait_for(300ms), std::future_status::timeout);
  // The queue holds one pair and the first has been taken out, so a second report made during the
  // 300 ms wait would show here.
  EXPECT_EQ(a.result->size(), 0u);
  a.stop();
  b.stop();
}

TEST_F(PunchSessions, APeerLearnedOnlyByTrickleIsReached) {
  Side a(rt.executor()), b(rt.executor());
  auto& clock = tavo::async::system_clock();
  a.start(rt.executor(), true, b, clock, false);  // a knows no candidate of b yet
  // b is told nothing of a and gets no trickle, so the pair a reports must come from checks to the
  // address trickled to a.
  b.start(rt.executor(), false, a, clock, false);
  auto signals = std::make_shared<SignalQueue>(kSignalQueue);
  // The forwarder runs on a child of a's token, so a.stop() is what ends it; the signal queue
  // stays open throughout.
  auto forwarder =
      asio::co_spawn(asio::make_strand(rt.executor()),
                     forward_trickled_candidates(a.token.child(), signals, a.trickle), asio::use_future);
  SignalPayload trickle;
  trickle.kind = SignalPayload::Kind::Trickle;
  trickle.candidates = {host_candidate(b.socket->local_endpoint())};
  ASSERT_EQ(signals->try_send(SignalPayload(trickle)), tavo::async::TrySend::ok);
  auto got_a = run(rt, a.result->receive());
  ASSERT_TRUE(got_a);
  EXPECT_EQ(got_a->remote, b.socket->local_endpoint());
  a.stop();
  b.stop();
  EXPECT_EQ(forwarder.wait_for(5s), std::future_status::ready);
}

TEST_F(PunchSessions, WithoutNominationTheSessionEndsAfterItsLimit) {
  Side a(rt.executor()), silent(rt.executor());
  silent.socket->close();  // checks to it go unanswered
  a.start(rt.executor(), true, silent, vclock);
  const auto started = vclock.now();
  while (vclock.now() - started < 7900ms) {
    // Each step waits for a pending timer. Advancing before the session has set its next one would
    // start that timer from the later time and blur the measured limit.
    ASSERT_TRUE(eventually([&] { return vclock.pending() >= 1; }));
    vclock.advance(100ms);
  }
  // Gives the session real time to act on the last step, so that an end at 7.9 s or earlier is
  // caught by the next check.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a.session.wait_for(0ms), std::future_status::timeout);
  while (a.session.wait_for(0ms) != std::future_status::ready && vclock.now() - started < 9s) {
    // A session that has ended sets no timer, so a finished session also satisfies this wait. The
    // 9 s bound on the loop stops it when the session does not end.
    ASSERT_TRUE(eventually(
        [&] { return vclock.pending() >= 1 || a.session.wait_for(0ms) == std::future_status::ready; }));
    vclock.advance(100ms);
  }
  EXPECT_EQ(a.session.wait_for(5s), std::future_status::ready);
  // Together with the check at 7.9 s this places the end within one 100 ms step of 8 s.
  EXPECT_LE(vclock.now() - started, 8100ms);
  EXPECT_FALSE(a.result->try_receive());
  a.stop();
  // No session was started on this Side and its socket was closed at the beginning, so only the
  // reader is left to wait for.
  EXPECT_EQ(silent.reader.wait_for(5s), std::future_status::ready);
}

TEST_F(PunchSessions, ForwarderPassesTrickledCandidatesInOrderAndEndsWithTheRuntime) {
  auto signals = std::make_shared<SignalQueue>(kSignalQueue);
  auto trickle = std::make_shared<CandidateQueue>(kTrickleQueue);
  tavo::async::CancelToken token;
  auto forwarder = asio::co_spawn(asio::make_strand(rt.executor()),
                                  forward_trickled_candidates(token, signals, trickle), asio::use_future);
  SignalPayload offer;
  offer.kind = SignalPayload::Kind::Offer;
  offer.candidates = {{"host", "192.0.2.9:1", "192.0.2.9:1"}};
  SignalPayload t;
  t.kind = SignalPayload::Kind::Trickle;
  t.candidates = {{"host", "192.0.2.1:4000", "192.0.2.1:4000"},
                  {"host", "nonsense", "nonsense"},
                  {"srflx", "198.51.100.7:5000", "10.0.0.2:4000"}};
  signals->try_send(SignalPayload(offer));  // dropped
  signals->try_send(SignalPayload(t));
  ASSERT_TRUE(eventually([&] { return trickle->size() == 2; }));
  auto first = trickle->try_receive();
  auto second = trickle->try_receive();
  EXPECT_EQ(socket_address_text(first->addr), "192.0.2.1:4000");
  EXPECT_EQ(socket_address_text(second->addr), "198.51.100.7:5000");
  EXPECT_EQ(second->kind, ice::CandidateKind::Host);  // the peer's srflx is a plain address
  // Until the runtime ends the forwarder waits; the next Trickle after that ends it.
  EXPECT_EQ(forwarder.wait_for(50ms), std::future_status::timeout);
  // Closing the queue plays the part of the ended runtime. The forwarder is waiting on `signals`,
  // so it notices only when it next has a candidate to hand over. The token is not cancelled in
  // this test and cannot be what ends it.
  trickle->close();
  EXPECT_EQ(forwarder.wait_for(50ms), std::future_status::timeout);
  signals->try_send(SignalPayload(t));
  EXPECT_EQ(forwarder.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace corvel::mesh
