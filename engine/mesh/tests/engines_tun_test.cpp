// Flows from a TUN device into the mesh: a client namespace routes the mesh
// network into a TUN whose packets a pump hands to engine A through corvel.h
// (as the tunnel daemon does); A and B are joined through the mesh stand-in
// (testing/mesh_control's MeshWorld). curl and UDP datagrams from the client
// namespace to B's mesh address reach B's loopback services over the relay.
// Behind two NATs (testing/mesh_control's NatMeshWorld) the TUN sits on A's
// private host: once both engines have punched through, curl and UDP from
// the TUN reach B over the direct path, with nothing more opened on the relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/mesh/tests/helpers.hpp"
#include "platform/tun/tun.hpp"
#include "testing/mesh_control/mesh_world.hpp"
#include "testing/mesh_control/nat_world.hpp"
#include "testing/tun_pump/netns_tun.hpp"
#include "testing/tun_pump/pump.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using tavo::testing::in_netns;
using tavo::testing::sh;

// One datagram from a socket connected to ip:port, sent again every second
// until the same bytes come back (up to `tries` times); none when they never do.
std::optional<Bytes> udp_echo(std::uint32_t ip, std::uint16_t port, const Bytes& payload, int tries = 10) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(ip);
  std::optional<Bytes> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    for (int i = 0; i < tries && !out; ++i) {
      if (::send(fd, payload.data(), payload.size(), 0) < 0) break;
      pollfd p{fd, POLLIN, 0};
      while (!out && ::poll(&p, 1, 1000) > 0) {
        Bytes buf(65536);
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) break;
        buf.resize(static_cast<std::size_t>(n));
        if (buf == payload) out = std::move(buf);
      }
    }
  }
  ::close(fd);
  return out;
}

class MeshFromTheTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sh("command -v curl")) GTEST_SKIP() << "needs curl";
    // Only the mesh network goes into the TUN.
    if (auto why = net_.up({.prefix = "mtun",
                            .addresses = {"10.77.0.1/32"},
                            .routes = {tavo::testing::MeshControlConfig{}.mesh_cidr}});
        !why.empty())
      GTEST_SKIP() << why;
    world_ = std::make_unique<tavo::testing::MeshWorld>();
    pump_ = std::make_unique<tavo::testing::TunPump>(net_.tun.fd);
    a_.packets = pump_->callbacks();
    a_.verbose = b_.verbose = std::getenv("TAVO_TEST_VERBOSE") != nullptr;
    ASSERT_EQ(world_->start(a_), "");
    ASSERT_EQ(world_->start(b_), "");
    ASSERT_TRUE(world_->join(a_)) << "state " << int(a_.status().state);
    ASSERT_TRUE(world_->join(b_)) << "state " << int(b_.status().state);
    pump_->start(a_.handle);
  }
  void TearDown() override {
    if (pump_) pump_->stop();
    if (world_) {
      world_->stop(a_);
      world_->stop(b_);
      world_.reset();
    }
    pump_.reset();
  }
  // Opens over A's channels toward B with this protocol.
  int opens_to_b(std::uint8_t proto) {
    int n = 0;
    for (const auto& f : world_->mesh().frames_from(a_.status().ip))
      if (auto* o = std::get_if<corvel::mesh::frame::Open>(&f); o && o->peer_ip == b_.status().ip && o->proto == proto)
        ++n;
    return n;
  }

  tavo::testing::NetnsTun net_;
  std::unique_ptr<tavo::testing::MeshWorld> world_;
  std::unique_ptr<tavo::testing::TunPump> pump_;
  tavo::testing::MeshEngine a_, b_;
};

TEST_F(MeshFromTheTun, CurlAndUdpReachThePeersLoopbackServices) {
  const auto ip_b = b_.status().ip;
  const std::string host = asio::ip::address_v4(ip_b).to_string();
  const std::string out = a_.dir + "/from_tun.bin";
  ASSERT_TRUE(sh(net_.ns.cmd("curl -sS --max-time 30 -o " + out + " http://" + host + ":" +
                             std::to_string(world_->web_port()) + "/")));
  std::ifstream f(out, std::ios::binary);
  EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()) == world_->blob());
  EXPECT_EQ(opens_to_b(1), 1);

  in_netns(net_.ns.fd(), [&] {
    for (std::size_t size : {std::size_t{1}, std::size_t{1400}}) {
      SCOPED_TRACE(size);
      Bytes payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + size);
      EXPECT_TRUE(udp_echo(ip_b, world_->echo_port(), payload)) << "no UDP echo from the peer";
    }
  });
  // One UDP stream per socket (each exchange has a source port of its own).
  EXPECT_EQ(opens_to_b(2), 2);
  EXPECT_GT(pump_->packets_in(), 0u);
  EXPECT_GT(pump_->packets_out(), 0u);
}

class MeshFromTheTunBehindNats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    if (auto why = w_.up(false); !why.empty()) GTEST_SKIP() << why;
    std::string err;
    bool opened = false;
    w_.in_a([&] { opened = tavo::platform::tun_open("tun0", tun_, err); });
    if (!opened) GTEST_SKIP() << "TUN: " << err;
    fcntl(tun_.fd, F_SETFL, fcntl(tun_.fd, F_GETFL) | O_NONBLOCK);
    const std::string c = "ip netns exec " + w_.net().priv1 + " ";
    // Only the mesh network goes into the TUN; the engines' own traffic keeps the NAT.
    ASSERT_TRUE(sh(c + "ip link set tun0 mtu 1500 up") && sh(c + "ip addr add 10.77.0.1/32 dev tun0") &&
                sh(c + "ip route add " + tavo::testing::MeshControlConfig{}.mesh_cidr + " dev tun0"));
    pump_ = std::make_unique<tavo::testing::TunPump>(tun_.fd);
    w_.a.packets = pump_->callbacks();
    w_.a.verbose = w_.b.verbose = std::getenv("TAVO_TEST_VERBOSE") != nullptr;
    ASSERT_EQ(w_.join_both(), "");
    pump_->start(w_.a.handle);
  }
  void TearDown() override {
    if (pump_) pump_->stop();
    // Engine A writes into the pump until it is gone, and the pump into the TUN.
    w_.stop_engines();
    pump_.reset();
    if (tun_.fd >= 0) tavo::platform::tun_close(tun_);
  }
  // curl from A's host into the TUN, to B's web server at B's mesh address:
  // empty when the blob arrived intact, otherwise why not: curl's own error
  // text, and what both engines warned about and list as their paths.
  std::string curl(const std::string& name) {
    const std::string out = w_.a.dir + "/" + name;
    const std::string err = out + ".err";
    const std::string host = asio::ip::address_v4(w_.b.status().ip).to_string();
    const int rc = std::system(("ip netns exec " + w_.net().priv1 + " curl -sS --max-time 30 -o " + out + " http://" +
                                host + ":" + std::to_string(w_.web_port()) + "/ >/dev/null 2>" + err)
                                   .c_str());
    std::ifstream e(err);
    const std::string said((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    std::ifstream f(out, std::ios::binary);
    const bool intact =
        rc == 0 && Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()) == w_.world().blob();
    if (intact) return {};
    return (rc != 0 ? "curl exited with status " + std::to_string(rc) + ": " + said
                    : std::string("curl fetched something else than the blob\n")) +
           w_.mesh_report();
  }

  tavo::testing::NatMeshWorld w_;
  tavo::platform::TunDevice tun_;
  std::unique_ptr<tavo::testing::TunPump> pump_;
};

TEST_F(MeshFromTheTunBehindNats, CurlAndUdpGoOverThePunchedPath) {
  const auto ip_a = w_.a.status().ip, ip_b = w_.b.status().ip;
  // The first flow from the TUN travels over the relay and starts the punch attempt.
  const auto relayed_fetch = curl("relayed.bin");
  ASSERT_TRUE(relayed_fetch.empty()) << relayed_fetch;
  EXPECT_GE(w_.relayed_opens_from_a(), 1u);
  ASSERT_TRUE(corvel::mesh::testing::eventually([&] { return w_.direct(w_.a, ip_b); }, std::chrono::seconds(30)))
      << "no direct path at A\n" << w_.mesh_report();
  ASSERT_TRUE(corvel::mesh::testing::eventually([&] { return w_.direct(w_.b, ip_a); }, std::chrono::seconds(10)))
      << "no direct path at B\n" << w_.mesh_report();
  const auto relayed = w_.relayed_opens_from_a();
  const auto in_before = pump_->packets_in();
  const auto direct_fetch = curl("direct.bin");
  ASSERT_TRUE(direct_fetch.empty()) << direct_fetch;
  tavo::testing::Spawned echo(w_.net().priv2, {"socat", "UDP-LISTEN:17777,bind=127.0.0.1,fork", "EXEC:cat"});
  std::optional<Bytes> echoed;
  const Bytes payload{'t', 'u', 'n', '-', 'p', '2', 'p'};
  w_.in_a([&] { echoed = udp_echo(ip_b, 17777, payload); });
  ASSERT_TRUE(echoed) << "no UDP echo from the peer over the direct path\n" << w_.mesh_report();
  // Both went peer to peer: the relay saw no new Open from A, the TUN carried them.
  EXPECT_EQ(w_.relayed_opens_from_a(), relayed);
  EXPECT_GT(pump_->packets_in(), in_before);
  EXPECT_TRUE(w_.direct(w_.a, ip_b));
}

}  // namespace
