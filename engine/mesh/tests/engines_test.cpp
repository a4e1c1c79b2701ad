// Two engines through corvel.h joined in the mesh (testing/mesh_control's
// MeshWorld): a curl through engine A's local SOCKS5 proxy reaches a web
// server on B's loopback at B's mesh address; B's own listeners stay out of
// reach. Status, console and notifications report the mesh state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/lifecycle/params.hpp"
#include "engine/mesh/tests/helpers.hpp"
#include "testing/mesh_control/mesh_world.hpp"
#include "testing/socks5/udp_client.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using corvel::mesh::testing::eventually;
using tavo::testing::curl_via_socks;
using tavo::testing::free_tcp_port;

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string ipv4_text(std::uint32_t ip) {
  return asio::ip::address_v4(ip).to_string();
}

class MeshEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v curl > /dev/null") != 0) GTEST_SKIP() << "needs curl";
    world_ = std::make_unique<tavo::testing::MeshWorld>();
    a_.verbose = b_.verbose = std::getenv("TAVO_TEST_VERBOSE") != nullptr;
  }
  void start_both() {
    ASSERT_EQ(world_->start(a_), "");
    ASSERT_EQ(world_->start(b_), "");
  }
  void TearDown() override {
    if (!world_) return;
    world_->stop(a_);
    world_->stop(b_);
    world_.reset();
  }
  bool fetch_from_b(std::uint16_t socks, std::uint16_t port, const std::string& out) {
    return curl_via_socks(socks, ipv4_text(b_.status().ip), port, out);
  }

  std::unique_ptr<tavo::testing::MeshWorld> world_;
  tavo::testing::MeshEngine a_, b_;
};

TEST_F(MeshEngines, APeersLocalServiceThroughTheMesh) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  auto& mesh = world_->mesh();
  // One after the other: the stand-in greets channels in registration order.
  ASSERT_TRUE(world_->join(a_)) << "state " << int(a_.status().state);
  ASSERT_TRUE(world_->join(b_)) << "state " << int(b_.status().state);
  const auto ip_a = a_.status().ip, ip_b = b_.status().ip;
  EXPECT_NE(ip_a, ip_b);
  EXPECT_EQ(mesh.registers.load(), 2);
  ASSERT_EQ(mesh.registrations().size(), 2u);
  EXPECT_EQ(mesh.registrations()[0].node_serial, "us1");
  EXPECT_EQ(mesh.registrations()[0].entry_ip, "127.0.0.1");
  EXPECT_EQ(mesh.registrations()[0].entry_port, world_->node().port());
  EXPECT_EQ(mesh.registrations()[0].entry_protocol, 1);

  const auto socks = free_tcp_port();
  ASSERT_EQ(corvel_fproxy_start(a_.handle, &socks), 0) << corvel_last_error(a_.handle);
  const std::string out = a_.dir + "/download.bin";
  ASSERT_TRUE(fetch_from_b(socks, world_->web_port(), out));
  EXPECT_TRUE(read_file(out) == world_->blob());
  EXPECT_GE(mesh.resolves.load(), 1);

  // B's own listeners are never served to peers: its console's port and its
  // local SOCKS5 proxy.
  const auto b_socks = free_tcp_port();
  ASSERT_EQ(corvel_fproxy_start(b_.handle, &b_socks), 0) << corvel_last_error(b_.handle);
  EXPECT_FALSE(fetch_from_b(socks, b_socks, out + ".socks"));
  EXPECT_FALSE(fetch_from_b(socks, 19238, out + ".console"));
  EXPECT_TRUE(eventually([&] {
    int refused = 0;
    for (const auto& f : mesh.frames_from(ip_b))
      if (auto* e = std::get_if<corvel::mesh::frame::OpenErr>(&f); e && e->code == 4) ++refused;
    return refused >= 2;
  }));

  // Console and notifications.
  const auto lines = a_.command("mesh");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "state: Ready, mesh_ip: " + ipv4_text(ip_a));
  // The punch overrides are stored in the running mesh and reported.
  EXPECT_EQ(a_.command("mesh punch-server 198.51.100.7:3478"),
            (std::vector<std::string>{"DONE: 反射服务器覆盖为 [198.51.100.7:3478]（下一轮打洞生效）"}));
  a_.command("mesh srflx 198.51.100.9:4000");
  const auto status = a_.command("mesh");
  EXPECT_NE(std::find(status.begin(), status.end(), "punch-server override: [198.51.100.7:3478]"),
            status.end());
  EXPECT_NE(std::find(status.begin(), status.end(), "srflx injected: [198.51.100.9:4000]"), status.end());
  a_.command("mesh punch-server");
  const auto cleared = a_.command("mesh");
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), "punch-server: 使用服务端下发"), cleared.end());
  const auto notes = a_.notifications("mesh");
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes.front(), R"({"state":1,"mesh_ip":0,"message":""})");
  EXPECT_EQ(notes.back(), R"({"state":2,"mesh_ip":)" + std::to_string(ip_a) + R"(,"message":""})");

  // Stopping unregisters and reports the stopped state.
  ASSERT_EQ(corvel_mesh_stop(a_.handle), 0);
  EXPECT_EQ(a_.status().state, 0);
  EXPECT_EQ(mesh.unregisters.load(), 1);
  EXPECT_EQ(a_.notifications("mesh").back(), R"({"state":0,"mesh_ip":0,"message":""})");
  EXPECT_EQ(a_.command("mesh"), (std::vector<std::string>{"mesh: not running (开关未开启或尚未就绪)"}));
  // Without a mesh, the peer's address is no longer routed into it.
  EXPECT_FALSE(fetch_from_b(socks, world_->web_port(), out + ".after"));
}

// UDP across the relay: datagrams through A's SOCKS5 association to the UDP
// echo on B's loopback go as one UDP stream (an Open with protocol 2) over
// A's home channel and come back from B's mesh address, the largest one too.
TEST_F(MeshEngines, UdpThroughSocksOverTheRelay) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  auto& mesh = world_->mesh();
  ASSERT_TRUE(world_->join(a_));
  ASSERT_TRUE(world_->join(b_));
  const auto ip_a = a_.status().ip, ip_b = b_.status().ip;
  const auto socks = free_tcp_port();
  ASSERT_EQ(corvel_fproxy_start(a_.handle, &socks), 0) << corvel_last_error(a_.handle);
  tavo::testing::Socks5UdpClient client;
  ASSERT_TRUE(client.open(socks));
  const auto port = world_->echo_port();
  const Bytes from_b{0x01,
                     static_cast<std::uint8_t>(ip_b >> 24),
                     static_cast<std::uint8_t>(ip_b >> 16),
                     static_cast<std::uint8_t>(ip_b >> 8),
                     static_cast<std::uint8_t>(ip_b),
                     static_cast<std::uint8_t>(port >> 8),
                     static_cast<std::uint8_t>(port)};
  for (std::size_t size : {std::size_t{1}, std::size_t{512}, std::size_t{1400}}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
    auto reply = client.echo(ipv4_text(ip_b), port, payload, 20s);
    ASSERT_TRUE(reply) << "no UDP echo across the relay";
    EXPECT_EQ(reply->payload, payload);
    EXPECT_EQ(reply->address, from_b);
  }
  int udp_opens = 0;
  for (const auto& f : mesh.frames_from(ip_a))
    if (auto* o = std::get_if<corvel::mesh::frame::Open>(&f); o && o->peer_ip == ip_b && o->proto == 2) {
      ++udp_opens;
      EXPECT_EQ(o->dst_port, port);
    }
  // One association, one destination: one stream.
  EXPECT_EQ(udp_opens, 1);
}

// B sits behind another node: the control plane's answer for B names that
// node and its entry, so A builds a client of the entry, opens a stream to the
// node's mesh service, greets the mesh server over it (a peer channel of its
// own beside the home channel), and the flow to B goes over that channel. The
// channel is kept for the next flow.
TEST_F(MeshEngines, APeerBehindAnotherNodeIsReachedThroughItsEntry) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  auto& mesh = world_->mesh();
  ASSERT_TRUE(world_->join(a_)) << "state " << int(a_.status().state);
  ASSERT_TRUE(world_->join(b_)) << "state " << int(b_.status().state);
  auto& entry = world_->entry_node();
  const auto ip_b = b_.status().ip;
  // Protocol 1 on the wire: an HTTP/2 entry.
  mesh.place_behind(ip_b, "eu1", {{"127.0.0.1", entry.port(), 1, {}}});
  ASSERT_EQ(mesh.hellos.load(), 2);
  const auto channels_before = mesh.channel_addresses().size();

  const auto socks = free_tcp_port();
  ASSERT_EQ(corvel_fproxy_start(a_.handle, &socks), 0) << corvel_last_error(a_.handle);
  const std::string out = a_.dir + "/download.bin";
  ASSERT_TRUE(fetch_from_b(socks, world_->web_port(), out));
  EXPECT_TRUE(read_file(out) == world_->blob());
  EXPECT_EQ(mesh.hellos.load(), 3);
  EXPECT_EQ(mesh.channel_addresses().size(), channels_before + 1);
  EXPECT_GE(entry.requests.load(), 1);
  // The flow's Open came over the peer channel, not A's home channel.
  const auto opens_from = [&](std::uint32_t ip) {
    int n = 0;
    for (const auto& f : mesh.frames_from(ip))
      if (auto* o = std::get_if<corvel::mesh::frame::Open>(&f); o && o->peer_ip == ip_b) ++n;
    return n;
  };
  EXPECT_EQ(opens_from(a_.status().ip), 0);
  std::uint32_t via = 0;
  for (auto ip : mesh.channel_addresses())
    if (ip != a_.status().ip && ip != ip_b) via = ip;
  ASSERT_NE(via, 0u);
  EXPECT_EQ(opens_from(via), 1);

  ASSERT_TRUE(fetch_from_b(socks, world_->web_port(), out + ".again"));
  EXPECT_TRUE(read_file(out + ".again") == world_->blob());
  EXPECT_EQ(mesh.hellos.load(), 3);
  EXPECT_EQ(opens_from(via), 2);
}

// The same through an entry node of each other kind: a VLESS/REALITY node
// (its instance found by the entry's address), the same node's yamux service
// (the entry's domains replace the instance's names), and a QUIC lane node.
// A builds a client of the entry, its mesh stream reaches the mesh stand-in
// through that node, and the flow to B goes over the peer channel greeted on
// it.
struct EntryCase {
  tavo::testing::EntryKind kind;
  std::vector<std::string> domains;
};

class MeshEnginesThroughEntry : public MeshEngines, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(MeshEnginesThroughEntry, APeerBehindTheEntryIsReached) {
  const auto kind = GetParam().kind;
  const auto entry_port = world_->add_entry(kind);
  ASSERT_NE(entry_port, 0);
  ASSERT_NO_FATAL_FAILURE(start_both());
  auto& mesh = world_->mesh();
  ASSERT_TRUE(world_->join(a_)) << "state " << int(a_.status().state);
  ASSERT_TRUE(world_->join(b_)) << "state " << int(b_.status().state);
  const auto ip_b = b_.status().ip;
  mesh.place_behind(ip_b, "eu2",
                    {{"127.0.0.1", entry_port, tavo::testing::MeshWorld::wire_protocol(kind), GetParam().domains}});
  ASSERT_EQ(mesh.hellos.load(), 2);
  const auto channels_before = mesh.channel_addresses().size();
  const int streams_before = world_->entry_streams(kind);

  const auto socks = free_tcp_port();
  ASSERT_EQ(corvel_fproxy_start(a_.handle, &socks), 0) << corvel_last_error(a_.handle);
  const std::string out = a_.dir + "/download.bin";
  ASSERT_TRUE(fetch_from_b(socks, world_->web_port(), out));
  EXPECT_TRUE(read_file(out) == world_->blob());
  EXPECT_EQ(mesh.hellos.load(), 3);
  EXPECT_EQ(mesh.channel_addresses().size(), channels_before + 1);
  EXPECT_EQ(world_->entry_streams(kind), streams_before + 1);
  std::uint32_t via = 0;
  for (auto ip : mesh.channel_addresses())
    if (ip != a_.status().ip && ip != ip_b) via = ip;
  ASSERT_NE(via, 0u);
  const auto opens_from = [&](std::uint32_t ip) {
    int n = 0;
    for (const auto& f : mesh.frames_from(ip))
      if (auto* o = std::get_if<corvel::mesh::frame::Open>(&f); o && o->peer_ip == ip_b) ++n;
    return n;
  };
  EXPECT_EQ(opens_from(via), 1);
  EXPECT_EQ(opens_from(a_.status().ip), 0);

  // The next flow takes the same channel: no second stream through the entry.
  ASSERT_TRUE(fetch_from_b(socks, world_->web_port(), out + ".again"));
  EXPECT_TRUE(read_file(out + ".again") == world_->blob());
  EXPECT_EQ(mesh.hellos.load(), 3);
  EXPECT_EQ(opens_from(via), 2);
  EXPECT_EQ(world_->entry_streams(kind), streams_before + 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MeshEnginesThroughEntry,
                         ::testing::Values(EntryCase{tavo::testing::EntryKind::Vless, {}},
                                           EntryCase{tavo::testing::EntryKind::Yamux,
                                                     {"www.imitated.test", "cdn.imitated.test"}},
                                           EntryCase{tavo::testing::EntryKind::Quic, {}}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           switch (info.param.kind) {
                             case tavo::testing::EntryKind::Vless:
                               return std::string("Vless");
                             case tavo::testing::EntryKind::Yamux:
                               return std::string("YamuxWithDomains");
                             case tavo::testing::EntryKind::Quic:
                               return std::string("Quic");
                           }
                           return std::string("Unknown");
                         });

// An entry whose client cannot be built (a VLESS entry without a VLESS
// instance for its address) or whose protocol is unknown gives no route: the
// flow fails, and no channel is greeted.
TEST_F(MeshEngines, AnEntryWithoutAClientGivesNoRoute) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  auto& mesh = world_->mesh();
  ASSERT_TRUE(world_->join(a_));
  ASSERT_TRUE(world_->join(b_));
  auto& entry = world_->entry_node();
  mesh.place_behind(b_.status().ip, "eu1", {{"127.0.0.1", entry.port(), 2, {}}, {"127.0.0.1", entry.port(), 9, {}}});
  const auto socks = free_tcp_port();
  ASSERT_EQ(corvel_fproxy_start(a_.handle, &socks), 0) << corvel_last_error(a_.handle);
  EXPECT_FALSE(fetch_from_b(socks, world_->web_port(), a_.dir + "/none.bin"));
  EXPECT_EQ(mesh.hellos.load(), 2);
  EXPECT_EQ(entry.requests.load(), 0);
}

// Without a node to carry the home channel every round fails: the state and
// the notifications say so, the console reports it and stores the punch
// overrides, and stopping unregisters.
TEST_F(MeshEngines, WithoutANodeTheMeshReportsFailingRounds) {
  world_->drop_nodes();
  ASSERT_EQ(world_->start(a_), "");
  ASSERT_EQ(corvel_mesh_start(a_.handle), 0) << corvel_last_error(a_.handle);
  ASSERT_TRUE(eventually([&] { return a_.status().state == 3; }, 20s));
  EXPECT_EQ(a_.status().ip, 0u);
  // Each failed round is followed by another after its back-off: 1, 3, 1, 3, ...
  const auto notes = a_.notifications("mesh");
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0], R"({"state":1,"mesh_ip":0,"message":""})");
  EXPECT_EQ(notes[1], R"({"state":3,"mesh_ip":0,"message":""})");
  const auto lines = a_.command("mesh");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "state: Failed, mesh_ip: 0.0.0.0");
  EXPECT_EQ(a_.command("mesh punch-server 198.51.100.7:3478"),
            (std::vector<std::string>{"DONE: 反射服务器覆盖为 [198.51.100.7:3478]（下一轮打洞生效）"}));
  a_.command("mesh srflx 198.51.100.9:4000");
  a_.command("mesh srflx 198.51.100.9:4000");
  const auto status = a_.command("mesh");
  EXPECT_NE(std::find(status.begin(), status.end(), "punch-server override: [198.51.100.7:3478]"),
            status.end());
  EXPECT_NE(std::find(status.begin(), status.end(), "srflx injected: [198.51.100.9:4000, 198.51.100.9:4000]"),
            status.end());
  a_.command("mesh punch-server");
  a_.command("mesh srflx clear");
  const auto cleared = a_.command("mesh");
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), "punch-server: 使用服务端下发"), cleared.end());
  EXPECT_EQ(std::find_if(cleared.begin(), cleared.end(),
                         [](const std::string& l) { return l.rfind("srflx", 0) == 0; }),
            cleared.end());
  EXPECT_EQ(world_->mesh().registers.load(), 0);

  ASSERT_EQ(corvel_mesh_stop(a_.handle), 0);
  EXPECT_EQ(a_.status().state, 0);
  EXPECT_EQ(a_.notifications("mesh").back(), R"({"state":0,"mesh_ip":0,"message":""})");
  EXPECT_GE(world_->mesh().unregisters.load(), 1);
  EXPECT_EQ(a_.command("mesh"), (std::vector<std::string>{"mesh: not running (开关未开启或尚未就绪)"}));
}

TEST(MeshEngineParams, MeshKeys) {
  corvel::lifecycle::EngineParams p;
  ASSERT_TRUE(corvel::lifecycle::parse_engine_params(
      R"({"engine": {"mesh_register_path": "/r", "mesh_alias": "m.test", "mesh_served_ports": [80, 443]}})",
      p, nullptr));
  EXPECT_EQ(p.mesh.register_path, "/r");
  EXPECT_EQ(p.mesh.heartbeat_path, "/api/mesh/heartbeat");
  EXPECT_EQ(p.mesh.alias, "m.test");
  EXPECT_EQ(p.mesh.served_ports, (std::vector<std::uint16_t>{80, 443}));
  // (text, error) of refused lists.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"mesh_served_ports": [0]})", "mesh_served_ports: not a list of port numbers"},
      {R"({"mesh_served_ports": [65536]})", "mesh_served_ports: not a list of port numbers"},
      {R"({"mesh_served_ports": "80"})", "mesh_served_ports: not a list of port numbers"},
  };
  for (const auto& [text, want] : refused) {
    std::string error;
    EXPECT_FALSE(corvel::lifecycle::parse_engine_params(text, p, &error)) << text;
    EXPECT_EQ(error, want);
  }
}

}  // namespace
