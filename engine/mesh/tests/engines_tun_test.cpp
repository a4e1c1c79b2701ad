// Flows from a TUN device into the mesh: a client namespace routes the mesh
// network into a TUN whose packets a pump hands to engine A through corvel.h
// (as the tunnel daemon does); A and B are joined through the mesh stand-in
// (testing/mesh_control's MeshWorld). curl and UDP datagrams from the client
// namespace to B's mesh address reach B's loopback services over the relay.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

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

}  // namespace
