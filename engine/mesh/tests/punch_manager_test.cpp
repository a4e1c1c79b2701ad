// The punch manager's attempt table on a virtual clock: when attempts start,
// the path-state cell through an attempt, the 60 s cool-down that keeps the
// entry (signals meanwhile are dropped, no second attempt starts), the bound
// of an attempt's signal queue, and the end of the cool-down with the mesh's
// stop. The punching itself is tested
// with two engines behind two NATs (engines_nat_test.cpp).
#include "engine/mesh/punch_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "engine/mesh/tests/helpers.hpp"
#include "lib/async/runtime.hpp"

namespace corvel::mesh {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

Bytes offer_payload(std::string ufrag = "u") {
  SignalPayload offer;
  offer.kind = SignalPayload::Kind::Offer;
  offer.ufrag = std::move(ufrag);
  offer.pwd = "p";
  offer.cert_fp = Bytes(32, 1);
  return encode_signal_payload(offer);
}

struct PunchManagerTable : ::testing::Test {
  tavo::async::VirtualClock vclock;  // outlives the runtime
  tavo::async::Runtime rt{"punch-mgr", 2};
  std::shared_ptr<PunchState> state = std::make_shared<PunchState>();
  std::shared_ptr<tavo::async::TaskTracker> tasks = std::make_shared<tavo::async::TaskTracker>();
  tavo::async::CancelToken stop;
  std::optional<asio::ip::address_v4> physical;  // none: every attempt skips punching
  // When set, an attempt's look-up of the physical address waits for it: the
  // attempt is held before it reads anything from its signal queue.
  std::promise<void> hold;
  std::shared_future<void> gate;
  bool released = false;
  std::atomic<int> lookups{0};
  std::shared_ptr<PunchManager> manager;

  void SetUp() override {
    PunchEnv env{.physical_ipv4 = [this] {
      ++lookups;
      if (gate.valid()) gate.wait();
      return physical;
    },
                 .inbound = P2pInboundOptions{.local = testing::local_facts()}};
    env.executor = rt.executor();
    env.clock = &vclock;
    env.state = state;
    env.tasks = tasks;
    env.stop = stop;
    manager = std::make_shared<PunchManager>(std::move(env));
  }
  void TearDown() override {
    let_go();
    tasks->close();
    stop.cancel();
    EXPECT_TRUE(tasks->wait_for(5000ms));
  }
  void hold_lookups() { gate = hold.get_future().share(); }
  void let_go() {
    if (gate.valid() && !released) hold.set_value();
    released = true;
  }
  // Advances the clock by `d` once an attempt's cool-down waits on it.
  void advance(tavo::async::Clock::duration d) {
    ASSERT_TRUE(eventually([&] { return vclock.pending() >= 1; }));
    vclock.advance(d);
  }
};

TEST_F(PunchManagerTable, WithoutCredentialOrInjectedAddressNoAttemptStarts) {
  auto cell = std::make_shared<rules::PeerRecord>();
  cell->state = path_state::kRelay;
  manager->start_punch(5, cell, nullptr);
  EXPECT_EQ(state->attempts(), 0u);
  EXPECT_EQ(cell->state.load(), path_state::kRelay);
  // An undecodable signal is dropped and starts nothing either.
  state->add_injected_srflx(asio::ip::udp::endpoint(asio::ip::make_address("198.51.100.9"), 4000));
  const Bytes garbage{0xC1, 0x00};
  manager->handle_peer_signal(5, garbage, cell, nullptr);
  EXPECT_EQ(state->attempts(), 0u);
}

TEST_F(PunchManagerTable, AnEndedAttemptKeepsItsEntryForTheCoolDown) {
  // With only an injected address (no credential) the attempt runs; without
  // a physical IPv4 it skips punching and goes straight to its cool-down.
  state->add_injected_srflx(asio::ip::udp::endpoint(asio::ip::make_address("198.51.100.9"), 4000));
  auto cell = std::make_shared<rules::PeerRecord>();
  manager->start_punch(5, cell, nullptr);
  EXPECT_EQ(state->attempts(), 1u);
  ASSERT_TRUE(eventually([&] { return cell->state.load() == path_state::kRelay; }));
  // During the cool-down: a second start and the peer's signals start nothing.
  auto other = std::make_shared<rules::PeerRecord>();
  manager->start_punch(5, other, nullptr);
  manager->handle_peer_signal(5, offer_payload(), other, nullptr);
  EXPECT_EQ(state->attempts(), 1u);
  EXPECT_EQ(other->state.load(), path_state::kNone);
  advance(59s);
  EXPECT_EQ(state->attempts(), 1u);
  vclock.advance(1s);
  ASSERT_TRUE(eventually([&] { return state->attempts() == 0; }));
  // After it the peer's signal starts a new attempt (the answering side).
  manager->handle_peer_signal(5, offer_payload(), other, nullptr);
  EXPECT_EQ(state->attempts(), 1u);
  ASSERT_TRUE(eventually([&] { return other->state.load() == path_state::kRelay; }));
}

TEST_F(PunchManagerTable, ARevocationEndsTheCoolDownForNewAttempts) {
  state->add_injected_srflx(asio::ip::udp::endpoint(asio::ip::make_address("198.51.100.9"), 4000));
  auto cell = std::make_shared<rules::PeerRecord>();
  manager->start_punch(5, cell, nullptr);
  ASSERT_TRUE(eventually([&] { return cell->state.load() == path_state::kRelay && vclock.pending() == 1; }));
  vclock.advance(30s);  // half way through its cool-down
  EXPECT_EQ(state->attempts(), 1u);
  state->revoke_direct_paths();
  EXPECT_EQ(state->attempts(), 0u);
  // The peer's next signal starts a new attempt at once.
  auto other = std::make_shared<rules::PeerRecord>();
  manager->handle_peer_signal(5, offer_payload(), other, nullptr);
  EXPECT_EQ(state->attempts(), 1u);
  ASSERT_TRUE(eventually([&] { return other->state.load() == path_state::kRelay && vclock.pending() == 2; }));
  // The revoked attempt's cool-down ends first and leaves the new attempt's entry.
  vclock.advance(30s);
  ASSERT_TRUE(eventually([&] { return vclock.pending() == 1; }));
  EXPECT_EQ(state->attempts(), 1u);
  vclock.advance(30s);
  ASSERT_TRUE(eventually([&] { return state->attempts() == 0; }));
}

TEST_F(PunchManagerTable, ASeventeenthSignalWhileSixteenWaitIsDropped) {
  hold_lookups();
  state->add_injected_srflx(asio::ip::udp::endpoint(asio::ip::make_address("198.51.100.9"), 4000));
  auto cell = std::make_shared<rules::PeerRecord>();
  // The first signal starts the attempt and is the first of its queue.
  manager->handle_peer_signal(5, offer_payload("s1"), cell, nullptr);
  ASSERT_EQ(state->attempts(), 1u);
  ASSERT_TRUE(eventually([&] { return lookups.load() == 1; }));  // held, not reading
  for (int i = 2; i <= 17; ++i) manager->handle_peer_signal(5, offer_payload("s" + std::to_string(i)), cell, nullptr);
  EXPECT_EQ(state->attempts(), 1u);
  auto attempt = state->attempt(5);
  ASSERT_TRUE(attempt && attempt->signals);
  EXPECT_EQ(attempt->signals->size(), 16u);
  std::vector<std::string> kept;
  while (auto s = attempt->signals->try_receive()) kept.push_back(s->ufrag);
  std::vector<std::string> first16;
  for (int i = 1; i <= 16; ++i) first16.push_back("s" + std::to_string(i));
  EXPECT_EQ(kept, first16);
  // With room again, the next signal is queued.
  manager->handle_peer_signal(5, offer_payload("s18"), cell, nullptr);
  EXPECT_EQ(attempt->signals->size(), 1u);
  let_go();
  ASSERT_TRUE(eventually([&] { return cell->state.load() == path_state::kRelay; }));
}

TEST_F(PunchManagerTable, StoppingTheMeshEndsTheCoolDown) {
  state->add_injected_srflx(asio::ip::udp::endpoint(asio::ip::make_address("198.51.100.9"), 4000));
  physical = asio::ip::make_address_v4("127.0.0.1");  // never a physical address
  auto cell = std::make_shared<rules::PeerRecord>();
  manager->start_punch(7, cell, nullptr);
  ASSERT_TRUE(eventually([&] { return cell->state.load() == path_state::kRelay; }));
  EXPECT_EQ(state->attempts(), 1u);
  stop.cancel();
  EXPECT_TRUE(tasks->wait_for(5000ms));
  EXPECT_EQ(state->attempts(), 0u);
}

}  // namespace
}  // namespace corvel::mesh
