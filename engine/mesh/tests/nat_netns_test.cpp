// Two hosts behind two masquerading NATs, in namespaces the test makes:
//
//   priv1 10.1.0.2 ── 10.1.0.1 nat1 198.51.100.2 ──┐
//                                                   pub 198.51.100.1 / 203.0.113.1
//   priv2 10.2.0.2 ── 10.2.0.1 nat2 203.0.113.2  ──┘   (coturn, punch server)
//
// Each NAT masquerades what leaves its outside link and, like a home router,
// drops unsolicited UDP that arrives there. From behind them: coturn's STUN
// Binding answer and the punch server's reply carry the NAT's outside address;
// two ICE agents with host and server-reflexive candidates nominate a pair
// through both NATs and datagrams then pass directly; with UDP between the
// NATs blocked no pair is nominated. Nothing leaves these namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/mesh/ice.hpp"
#include "engine/mesh/punch.hpp"
#include "engine/mesh/stun.hpp"
#include "testing/child/child.hpp"
#include "testing/mesh_control/two_nats.hpp"
#include "testing/punch_server/punch_server.hpp"

namespace corvel::mesh {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using tavo::testing::sh;
using tavo::testing::TwoNats;

const auto kNat1Outside = asio::ip::make_address_v4("198.51.100.2");
const auto kNat2Outside = asio::ip::make_address_v4("203.0.113.2");
const udp::endpoint kStun{asio::ip::make_address_v4("198.51.100.1"), 3478};

udp::endpoint local_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

void send_to(int fd, std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port());
  sa.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// One datagram within `wait`, with its source.
std::optional<std::pair<stun::Bytes, udp::endpoint>> receive(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  stun::Bytes buf(2048);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const auto n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::make_pair(std::move(buf),
                        udp::endpoint(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The next datagram that is not STUN (the agents keep checking the pair).
std::optional<std::pair<stun::Bytes, udp::endpoint>> receive_payload(int fd) {
  for (int i = 0; i < 50; ++i) {
    auto got = receive(fd, 2000ms);
    if (!got) return std::nullopt;
    if (classify_punch_datagram(got->first) != PunchDatagram::Stun) return got;
  }
  return std::nullopt;
}

// The address coturn saw, from a Binding request sent through `fd` (retried
// for up to 15 s while the server starts; until then the port is refused).
std::optional<udp::endpoint> stun_binding(int fd, const udp::endpoint& server) {
  stun::DefaultSha1HmacProvider hmac;
  const auto end = std::chrono::steady_clock::now() + 15s;
  for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    stun::StunMessage req;
    req.cls = stun::StunClass::Request;
    req.method = stun::StunMethod::Binding;
    std::random_device rd;
    for (auto& b : req.transaction_id) b = static_cast<std::uint8_t>(rd());
    std::array<std::uint8_t, 548> out{};
    const auto written = stun::write_stun_message(req, std::nullopt, out, hmac);
    if (!std::holds_alternative<std::size_t>(written)) return std::nullopt;
    send_to(fd, std::span(out.data(), std::get<std::size_t>(written)), server);
    auto got = receive(fd, 200ms);
    if (!got) continue;
    // The engine's reader takes only Binding answers that carry MESSAGE-INTEGRITY
    // (the ICE checks'); a plain STUN server's answer has none, so its header
    // is checked here and its XOR-MAPPED-ADDRESS read with the engine's decoder.
    const auto& d = got->first;
    if (d.size() < stun::kHeaderSize || d[0] != 0x01 || d[1] != 0x01) continue;
    if (!std::equal(req.transaction_id.begin(), req.transaction_id.end(), d.begin() + 8)) continue;
    for (std::size_t at = stun::kHeaderSize; at + 4 <= d.size();) {
      const std::uint16_t type = (d[at] << 8) | d[at + 1];
      const std::size_t len = (d[at + 2] << 8) | d[at + 3];
      if (at + 4 + len > d.size()) break;
      if (type == 0x0020) {
        auto a = stun::decode_xor_address(std::span(d).subspan(at + 4, len), req.transaction_id);
        if (auto* ep = std::get_if<udp::endpoint>(&a)) return *ep;
        return std::nullopt;
      }
      at += 4 + ((len + 3) & ~std::size_t{3});
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The address a punch server saw, from its reply to one request through `fd`.
std::optional<udp::endpoint> punch_probe(int fd, const udp::endpoint& server,
                                         const tavo::testing::PunchServerConfig& cfg) {
  PunchNonce nonce{};
  std::random_device rd;
  for (auto& b : nonce) b = static_cast<std::uint8_t>(rd());
  const auto request = build_punch_request(7, nonce, cfg.credential);
  if (!request) return std::nullopt;
  for (int attempt = 0; attempt < 5; ++attempt) {
    send_to(fd, *request, server);
    auto got = receive(fd, 300ms);
    if (!got) continue;
    if (auto seen = parse_punch_reply(got->first, nonce, cfg.reply_key)) return seen;
  }
  return std::nullopt;
}

// Two ICE agents, one socket each. Agent time jumps to the next deadline
// whenever 20 ms pass without a datagram, so the whole check schedule runs in
// moments while real datagrams keep their real order.
struct IceRun {
  ice::IceAgent a{ice::new_ice_credentials()};
  ice::IceAgent b{ice::new_ice_credentials()};
  std::optional<ice::PairNominated> nominated_a, nominated_b;

  void run(int fd_a, int fd_b, std::chrono::seconds agent_limit) {
    auto now = ice::Time{} + 1h;
    const auto end = now + agent_limit;
    const std::array<ice::IceAgent*, 2> agents{&a, &b};
    const std::array<int, 2> fds{fd_a, fd_b};
    while (now < end && !(nominated_a && nominated_b)) {
      for (std::size_t i = 0; i < 2; ++i) {
        while (auto t = agents[i]->poll_transmit()) send_to(fds[i], t->contents, t->destination);
        while (auto e = agents[i]->poll_event())
          if (auto* n = std::get_if<ice::PairNominated>(&*e)) (i == 0 ? nominated_a : nominated_b) = *n;
      }
      std::array<pollfd, 2> p{pollfd{fd_a, POLLIN, 0}, pollfd{fd_b, POLLIN, 0}};
      if (poll(p.data(), 2, 20) > 0) {
        for (std::size_t i = 0; i < 2; ++i) {
          if (!(p[i].revents & POLLIN)) continue;
          auto got = receive(fds[i], 0ms);
          if (!got) continue;
          auto parsed = stun::parse_stun_message(got->first);
          if (std::holds_alternative<stun::StunMessage>(parsed))
            agents[i]->handle_receive(now, std::get<stun::StunMessage>(parsed), ice::Protocol::Udp,
                                      got->second, local_of(fds[i]));
        }
      } else {
        std::optional<ice::Time> next;
        for (auto* ag : agents)
          if (auto t = ag->poll_timeout(); t && (!next || *t < *next)) next = t;
        now = next && *next > now ? *next : now + 50ms;
      }
      for (auto* ag : agents) ag->handle_timeout(now);
    }
  }
};

class MeshTwoNats : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_.up(why)) GTEST_SKIP() << why;
  }
  // A socket in priv1 or priv2 on its own address, port chosen by the system.
  int host_socket(const std::string& ns, const char* ip) {
    return TwoNats::udp_socket(ns, udp::endpoint(asio::ip::make_address_v4(ip), 0));
  }
  // The punch server stand-in on the public side.
  void start_punch_server() {
    tavo::testing::PunchServerConfig cfg;
    cfg.bind = udp::endpoint(asio::ip::make_address_v4("203.0.113.1"), 0);
    punch_cfg_ = cfg;
    TwoNats::in(net_.pub, [&] { punch_ = std::make_unique<tavo::testing::PunchServer>(cfg); });
  }
  // Both agents learn their server-reflexive address from the punch server.
  void nominate(IceRun& r, int fd_a, int fd_b) {
    const auto srflx_a = punch_probe(fd_a, punch_->endpoint(), punch_cfg_);
    const auto srflx_b = punch_probe(fd_b, punch_->endpoint(), punch_cfg_);
    ASSERT_TRUE(srflx_a && srflx_b);
    const auto host_a = local_of(fd_a), host_b = local_of(fd_b);
    r.a.set_controlling(true);
    r.b.set_controlling(false);
    r.a.set_remote_credentials(r.b.local_credentials());
    r.b.set_remote_credentials(r.a.local_credentials());
    r.a.add_local_candidate(ice::Candidate::host(host_a));
    r.a.add_local_candidate(ice::Candidate::server_reflexive(*srflx_a, host_a));
    r.b.add_local_candidate(ice::Candidate::host(host_b));
    r.b.add_local_candidate(ice::Candidate::server_reflexive(*srflx_b, host_b));
    // The peer's candidates are plain addresses, whatever their kind.
    for (const auto& c : {host_b, *srflx_b}) r.a.add_remote_candidate(ice::Candidate::host(c));
    for (const auto& c : {host_a, *srflx_a}) r.b.add_remote_candidate(ice::Candidate::host(c));
    r.run(fd_a, fd_b, 60s);
  }

  TwoNats net_;
  tavo::testing::PunchServerConfig punch_cfg_;
  std::unique_ptr<tavo::testing::PunchServer> punch_;
};

TEST_F(MeshTwoNats, CoturnAnswersBindingWithTheNatsOutsideAddress) {
  if (!sh("command -v turnserver")) GTEST_SKIP() << "needs coturn (turnserver)";
  const auto dir = std::filesystem::temp_directory_path() / ("tavo-coturn-" + net_.pub);
  std::filesystem::create_directories(dir);
  {
    std::ofstream conf(dir / "turnserver.conf");
    conf << "listening-ip=198.51.100.1\nlistening-port=3478\nstun-only\nno-cli\nno-tls\nno-dtls\n"
            "no-stdout-log\nlog-file="
         << (dir / "turnserver.log").string() << "\npidfile=" << (dir / "turnserver.pid").string() << "\n";
  }
  const pid_t pid =
      tavo::testing::spawn_program({"ip", "netns", "exec", net_.pub, "turnserver", "-c", (dir / "turnserver.conf").string()});
  ASSERT_GT(pid, 0);
  Fd sock{host_socket(net_.priv1, "10.1.0.2")};
  ASSERT_GE(sock.fd, 0);
  const auto seen = stun_binding(sock.fd, kStun);
  EXPECT_TRUE(tavo::testing::end_child(pid, SIGTERM)) << "coturn did not end within 10 s of SIGTERM";
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    if (f.path().filename().string().rfind("turnserver", 0) == 0 && f.path().extension() == ".log") {
      std::ifstream in(f.path());
      log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(seen) << "no Binding answer from coturn; its log:\n" << log;
  EXPECT_EQ(seen->address(), asio::ip::address(kNat1Outside));
  EXPECT_NE(seen->port(), 0);
}

TEST_F(MeshTwoNats, PunchServerReplyCarriesTheNatsOutsideAddress) {
  start_punch_server();
  Fd a{host_socket(net_.priv1, "10.1.0.2")}, b{host_socket(net_.priv2, "10.2.0.2")};
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  const auto seen_a = punch_probe(a.fd, punch_->endpoint(), punch_cfg_);
  const auto seen_b = punch_probe(b.fd, punch_->endpoint(), punch_cfg_);
  ASSERT_TRUE(seen_a && seen_b);
  EXPECT_EQ(seen_a->address(), asio::ip::address(kNat1Outside));
  EXPECT_EQ(seen_b->address(), asio::ip::address(kNat2Outside));
  EXPECT_EQ(punch_->requests.load(), 2);
}

TEST_F(MeshTwoNats, IceAgentsPunchThroughBothNats) {
  start_punch_server();
  Fd a{host_socket(net_.priv1, "10.1.0.2")}, b{host_socket(net_.priv2, "10.2.0.2")};
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  IceRun r;
  ASSERT_NO_FATAL_FAILURE(nominate(r, a.fd, b.fd));
  ASSERT_TRUE(r.nominated_a && r.nominated_b) << "no pair nominated through the NATs";
  // Each side reaches the other at its NAT's outside address.
  EXPECT_EQ(r.nominated_a->remote.address(), asio::ip::address(kNat2Outside));
  EXPECT_EQ(r.nominated_b->remote.address(), asio::ip::address(kNat1Outside));
  // Datagrams now pass directly, both ways.
  const stun::Bytes hello{'h', 'e', 'l', 'l', 'o'};
  send_to(a.fd, hello, r.nominated_a->remote);
  auto at_b = receive_payload(b.fd);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->first, hello);
  EXPECT_EQ(at_b->second.address(), asio::ip::address(kNat1Outside));
  send_to(b.fd, hello, r.nominated_b->remote);
  auto at_a = receive_payload(a.fd);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->first, hello);
}

TEST_F(MeshTwoNats, WithUdpBetweenTheNatsBlockedNoPairIsNominated) {
  ASSERT_TRUE(net_.block_udp_between());
  start_punch_server();
  Fd a{host_socket(net_.priv1, "10.1.0.2")}, b{host_socket(net_.priv2, "10.2.0.2")};
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  IceRun r;
  ASSERT_NO_FATAL_FAILURE(nominate(r, a.fd, b.fd));  // the punch server still answers both
  EXPECT_FALSE(r.nominated_a);
  EXPECT_FALSE(r.nominated_b);
  EXPECT_NE(r.a.state(), ice::IceConnectionState::Connected);
  EXPECT_NE(r.a.state(), ice::IceConnectionState::Completed);
}

}  // namespace
}  // namespace corvel::mesh
