// The punch manager's attempt table on a virtual clock: when attempts start,
// the path-state cell through an attempt, the 60 s cool-down that keeps the
// entry (signals meanwhile are dropped, no second attempt starts), and the
// end of the cool-down with the mesh's stop. The punching itself is tested
// with two engines behind two NATs (engines_nat_test.cpp).
#include "engine/mesh/punch_manager.hpp"

#include <gtest/gtest.h>

#include "engine/mesh/tests/helpers.hpp"
#include "lib/async/runtime.hpp"

namespace corvel::mesh {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

Bytes offer_payload() {
  SignalPayload offer;
  offer.kind = SignalPayload::Kind::Offer;
  offer.ufrag = "u";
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
  std::shared_ptr<PunchManager> manager;

  void SetUp() override {
    PunchEnv env;
    env.executor = rt.executor();
    env.clock = &vclock;
    env.state = state;
    env.physical_ipv4 = [this] { return physical; };
    env.tasks = tasks;
    env.stop = stop;
    manager = std::make_shared<PunchManager>(std::move(env));
  }
  void TearDown() override {
    tasks->close();
    stop.cancel();
    EXPECT_TRUE(tasks->wait_for(5000ms));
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
