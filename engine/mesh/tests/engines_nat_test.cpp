// Two engines through corvel.h, each behind its own masquerading NAT
// (two_nats.hpp), joined in one mesh. The service, node and mesh stand-ins
// and the punch server live on the public side; each private host reaches
// the stand-ins' loopback ports through socat forwarders (private loopback →
// public address → public loopback), so the engines see them where they
// would on one machine, while the engines' punch sockets bind their private
// addresses and go through the NATs. A web server on B's loopback is fetched
// from A through A's local SOCKS5 proxy at B's mesh address.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/mesh/tests/helpers.hpp"
#include "engine/mesh/tests/two_nats.hpp"
#include "lib/encoding/base64.hpp"
#include "testing/mesh_control/mesh_world.hpp"
#include "testing/punch_server/punch_server.hpp"

namespace corvel::mesh {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::sh;
using testing::TwoNats;
using tavo::testing::BlobServer;
using tavo::testing::MeshEngine;
using tavo::testing::MeshWorld;

std::string ipv4_text(std::uint32_t ip) { return asio::ip::address_v4(ip).to_string(); }

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A process of the test, started inside a namespace in a process group of its
// own, ended with that group.
class Spawned {
 public:
  Spawned(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Spawned() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

 private:
  pid_t pid_ = -1;
};

// TCP from `listen` (ip, port) in `ns` to `to` (ip:port).
std::unique_ptr<Spawned> forward(const std::string& ns, const std::string& ip, std::uint16_t port,
                                 const std::string& to) {
  return std::make_unique<Spawned>(
      ns, std::vector<std::string>{"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=" + ip + ",fork,reuseaddr",
                                   "TCP:" + to});
}

bool set_address(MeshEngine& e, const char* ip) {
  CorvelAddress addr{};
  addr.has_ipv4 = 1;
  const auto bytes = asio::ip::make_address_v4(ip).to_bytes();
  std::copy(bytes.begin(), bytes.end(), addr.ipv4);
  return corvel_set_address(e.handle, &addr) == 0;
}

bool console_has(MeshEngine& e, const std::string& line) {
  const auto lines = e.command("mesh");
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t opens_from(tavo::testing::MeshControl& mesh, std::uint32_t ip) {
  std::size_t n = 0;
  for (const auto& f : mesh.frames_from(ip))
    if (std::holds_alternative<frame::Open>(f)) ++n;
  return n;
}

class MeshEnginesBehindNats : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_.up(why)) GTEST_SKIP() << why;
    for (const char* tool : {"socat", "curl"})
      if (!sh(std::string("command -v ") + tool)) GTEST_SKIP() << "needs " << tool;
    TwoNats::in(net_.pub, [&] {
      world_ = std::make_unique<MeshWorld>();
      tavo::testing::PunchServerConfig cfg;
      cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("203.0.113.1"), 0);
      punch_ = std::make_unique<tavo::testing::PunchServer>(cfg);
      PunchInfo info;
      info.session_id = 7;
      info.credential = tavo::encoding::base64_encode(std::span<const std::uint8_t>(cfg.credential));
      info.reply_key = tavo::encoding::base64_encode(std::span<const std::uint8_t>(cfg.reply_key));
      info.servers = {PunchServer{"203.0.113.1", punch_->endpoint().port()}};
      world_->mesh().set_punch(info);
    });
    // The service and the node, from both private hosts.
    for (const auto port : {world_->service_port(), world_->node().port()}) {
      const auto local = "127.0.0.1:" + std::to_string(port);
      forwarders_.push_back(forward(net_.pub, "198.51.100.1", port, local));
      forwarders_.push_back(forward(net_.pub, "203.0.113.1", port, local));
      forwarders_.push_back(forward(net_.priv1, "127.0.0.1", port, "198.51.100.1:" + std::to_string(port)));
      forwarders_.push_back(forward(net_.priv2, "127.0.0.1", port, "203.0.113.1:" + std::to_string(port)));
    }
    // B's web server, on B's own loopback.
    TwoNats::in(net_.priv2, [&] { web_ = std::make_unique<BlobServer>(pool_.get_executor(), world_->blob()); });
    a_.verbose = b_.verbose = std::getenv("TAVO_TEST_VERBOSE") != nullptr;
  }

  void TearDown() override {
    if (world_) {
      TwoNats::in(net_.priv1, [&] { world_->stop(a_); });
      TwoNats::in(net_.priv2, [&] { world_->stop(b_); });
    }
    if (web_) web_->stop();
    forwarders_.clear();
    punch_.reset();
    world_.reset();
    pool_.stop();
    pool_.join();
  }

  // Both engines on their private hosts, in the mesh one after the other.
  void join_both() {
    bool a_ok = false, b_ok = false;
    TwoNats::in(net_.priv1, [&] {
      a_ok = world_->start(a_).empty() && set_address(a_, "10.1.0.2") && world_->join(a_);
    });
    ASSERT_TRUE(a_ok) << "A did not join: state " << int(a_.status().state);
    TwoNats::in(net_.priv2, [&] {
      b_ok = world_->start(b_).empty() && set_address(b_, "10.2.0.2") && world_->join(b_);
    });
    ASSERT_TRUE(b_ok) << "B did not join: state " << int(b_.status().state);
    TwoNats::in(net_.priv1, [&] {
      socks_ = tavo::testing::free_tcp_port();
      a_ok = corvel_fproxy_start(a_.handle, &socks_) == 0;
    });
    ASSERT_TRUE(a_ok) << corvel_last_error(a_.handle);
  }

  // A fetches the blob from B's web server at B's mesh address.
  bool fetch(const std::string& name) {
    bool ok = false;
    const std::string out = a_.dir + "/" + name;
    TwoNats::in(net_.priv1, [&] {
      ok = tavo::testing::curl_via_socks(socks_, ipv4_text(b_.status().ip), web_->port(), out);
    });
    return ok && read_file(out) == world_->blob();
  }

  std::string direct_line(std::uint32_t peer) { return "p2p " + ipv4_text(peer) + ": direct"; }

  TwoNats net_;
  asio::thread_pool pool_{1};
  std::unique_ptr<MeshWorld> world_;
  std::unique_ptr<tavo::testing::PunchServer> punch_;
  std::vector<std::unique_ptr<Spawned>> forwarders_;
  std::unique_ptr<BlobServer> web_;
  MeshEngine a_, b_;
  std::uint16_t socks_ = 0;
};

TEST_F(MeshEnginesBehindNats, PunchThroughAndGoDirect) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  auto& mesh = world_->mesh();
  const auto ip_a = a_.status().ip, ip_b = b_.status().ip;
  // The first flow travels over the relay and starts the punch attempt on both sides.
  ASSERT_TRUE(fetch("relayed.bin"));
  EXPECT_GE(opens_from(mesh, ip_a), 1u);
  ASSERT_TRUE(eventually([&] { return console_has(a_, direct_line(ip_b)); }, 30s)) << "no direct path at A";
  EXPECT_TRUE(eventually([&] { return console_has(b_, direct_line(ip_a)); }, 10s)) << "no direct path at B";
  EXPECT_GE(punch_->requests.load(), 2);  // both asked the punch server for their outside address
  // Flows now go peer to peer: nothing more is opened over the relay.
  const auto relayed = opens_from(mesh, ip_a);
  ASSERT_TRUE(fetch("direct.bin"));
  ASSERT_TRUE(fetch("direct2.bin"));
  EXPECT_EQ(opens_from(mesh, ip_a), relayed);
  // B's mesh stops: its direct paths are revoked, and A's path ends with them.
  bool stopped = false;
  TwoNats::in(net_.priv2, [&] { stopped = corvel_mesh_stop(b_.handle) == 0; });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(eventually([&] { return !console_has(a_, direct_line(ip_b)); }, 5s));
}

TEST_F(MeshEnginesBehindNats, WithUdpBetweenTheNatsBlockedFlowsStayOnTheRelay) {
  ASSERT_TRUE(net_.block_udp_between());
  ASSERT_NO_FATAL_FAILURE(join_both());
  auto& mesh = world_->mesh();
  const auto ip_a = a_.status().ip, ip_b = b_.status().ip;
  ASSERT_TRUE(fetch("relayed.bin"));
  // The attempt's checks run out after 8 s; no direct path appears.
  std::this_thread::sleep_for(12s);
  EXPECT_FALSE(console_has(a_, direct_line(ip_b)));
  EXPECT_FALSE(console_has(b_, direct_line(ip_a)));
  const auto before = opens_from(mesh, ip_a);
  ASSERT_TRUE(fetch("relayed2.bin"));
  EXPECT_GT(opens_from(mesh, ip_a), before);
}

}  // namespace
}  // namespace corvel::mesh
