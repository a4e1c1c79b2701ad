// Two engines through corvel.h, each behind its own masquerading NAT, joined
// in one mesh (testing/mesh_control's NatMeshWorld): a web server on B's
// loopback is fetched from A through A's local SOCKS5 proxy at B's mesh
// address, first over the relay; the punch attempt then gives both a direct
// path that later flows (TCP and UDP) take. With UDP between the NATs blocked the flows
// stay on the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "engine/infra/base/log.hpp"
#include "engine/mesh/tests/helpers.hpp"
#include "testing/mesh_control/nat_world.hpp"
#include "testing/socks5/udp_client.hpp"

namespace corvel::mesh {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class MeshEnginesBehindNats : public ::testing::Test {
 protected:
  void start(bool block_udp_between) {
    if (auto why = w_.up(block_udp_between); !why.empty()) GTEST_SKIP() << why;
    w_.a.verbose = w_.b.verbose = std::getenv("TAVO_TEST_VERBOSE") != nullptr;
    ASSERT_EQ(w_.join_both(), "");
  }
  tavo::testing::NatMeshWorld w_;
};

TEST_F(MeshEnginesBehindNats, PunchThroughAndGoDirect) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  if (IsSkipped()) return;
  const auto ip_a = w_.a.status().ip, ip_b = w_.b.status().ip;
  // The first flow travels over the relay and starts the punch attempt on both sides.
  ASSERT_TRUE(w_.fetch("relayed.bin")) << w_.fetch_error();
  EXPECT_GE(w_.relayed_opens_from_a(), 1u);
  ASSERT_TRUE(eventually([&] { return w_.direct(w_.a, ip_b); }, 30s)) << "no direct path at A\n" << w_.mesh_report();
  EXPECT_TRUE(eventually([&] { return w_.direct(w_.b, ip_a); }, 10s)) << "no direct path at B\n" << w_.mesh_report();
  EXPECT_GE(w_.punch().requests.load(), 2);  // both asked the punch server for their outside address
  // Flows now go peer to peer: nothing more is opened over the relay.
  const auto relayed = w_.relayed_opens_from_a();
  ASSERT_TRUE(w_.fetch("direct.bin")) << w_.fetch_error();
  ASSERT_TRUE(w_.fetch("direct2.bin")) << w_.fetch_error();
  EXPECT_EQ(w_.relayed_opens_from_a(), relayed);
  // UDP too: a datagram through A's SOCKS5 association to an echo server on
  // B's loopback comes back, and still nothing is opened over the relay.
  tavo::testing::Spawned echo(w_.net().priv2, {"socat", "UDP-LISTEN:17777,bind=127.0.0.1,fork", "EXEC:cat"});
  const std::vector<std::uint8_t> payload{'p', 'e', 'e', 'r'};
  std::optional<tavo::testing::Socks5UdpClient::Reply> reply;
  w_.in_a([&] {
    tavo::testing::Socks5UdpClient client;
    if (client.open(w_.socks())) reply = client.echo(asio::ip::address_v4(ip_b).to_string(), 17777, payload, 20s);
  });
  ASSERT_TRUE(reply) << "no UDP echo across the direct path";
  EXPECT_EQ(reply->payload, payload);
  EXPECT_EQ(w_.relayed_opens_from_a(), relayed);
  // B's mesh stops: its direct paths are revoked, and A's path ends with them.
  bool stopped = false;
  w_.in_b([&] { stopped = corvel_mesh_stop(w_.b.handle) == 0; });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(eventually([&] { return !w_.direct(w_.a, ip_b); }, 5s));
}

TEST_F(MeshEnginesBehindNats, WithUdpBetweenTheNatsBlockedFlowsStayOnTheRelay) {
  // Both engines log into this process: the ends of their punch attempts. The engines
  // outlive this body (the fixture stops them), and a record being logged while the
  // observer is taken away still reaches it, so the lines live as long as the observer.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> punch;
  };
  const auto lines = std::make_shared<Lines>();
  corvel::log::set_record_observer([lines](const corvel::log::Record& r) {
    if (r.message.find("mesh punch to ") == std::string_view::npos) return;
    std::lock_guard lock(lines->mu);
    lines->punch.emplace_back(r.message);
  });
  struct Unset {
    ~Unset() { corvel::log::set_record_observer(nullptr); }
  } unset;
  ASSERT_NO_FATAL_FAILURE(start(true));
  if (IsSkipped()) return;
  const auto ip_a = w_.a.status().ip, ip_b = w_.b.status().ip;
  ASSERT_TRUE(w_.fetch("relayed.bin")) << w_.fetch_error();
  // The attempts' checks run out (after 8 s) and each side stays on the relay; no direct
  // path appears.
  const auto gave_up = [&](std::uint32_t peer) {
    const auto line = "mesh punch to " + std::to_string(peer) + " failed, staying on relay";
    std::lock_guard lock(lines->mu);
    return std::find(lines->punch.begin(), lines->punch.end(), line) != lines->punch.end();
  };
  EXPECT_TRUE(eventually([&] { return gave_up(ip_b) && gave_up(ip_a); }, 40s))
      << "A gave up: " << gave_up(ip_b) << ", B gave up: " << gave_up(ip_a);
  EXPECT_FALSE(w_.direct(w_.a, ip_b));
  EXPECT_FALSE(w_.direct(w_.b, ip_a));
  const auto before = w_.relayed_opens_from_a();
  ASSERT_TRUE(w_.fetch("relayed2.bin")) << w_.fetch_error();
  EXPECT_GT(w_.relayed_opens_from_a(), before);
}

// Several MiB over the relay through both NATs: the stream's window has to
// come back round after round (every 64 KiB) across both NATs, the node and
// the mesh server, and the whole file has to arrive intact.
TEST_F(MeshEnginesBehindNats, SeveralMebibytesCrossTheRelayIntact) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  if (IsSkipped()) return;
  tavo::testing::Bytes blob(4u << 20);
  std::mt19937 rng(5);
  for (auto& b : blob) b = static_cast<std::uint8_t>(rng());
  const auto port = w_.serve_on_b(blob);
  const auto before = w_.relayed_opens_from_a();
  ASSERT_TRUE(w_.fetch_from(port, blob, "large.bin", 150))
      << "4 MiB did not arrive intact over the relay: " << w_.fetch_error();
  EXPECT_GT(w_.relayed_opens_from_a(), before);
  EXPECT_FALSE(w_.direct(w_.a, w_.b.status().ip));
}

}  // namespace
}  // namespace corvel::mesh
