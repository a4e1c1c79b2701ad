// The engine through corvel.h with one node of each kind that the catalogue
// can name besides HTTP/2: "vless@" with its REALITY instance (one VLESS
// connection per stream), the same node in the yamux list (yamux carriers to
// the node's yamux service), and "quic@" (QUIC lanes to the lane stand-in,
// whose certificate the engine's settings file pins, with its own server name
// and ALPN). For each, the service stand-in's catalogue names only that node;
// the local SOCKS5 proxy carries a curl download and a UDP exchange to an
// outside address that only the node maps to loopback servers, and the
// engine's probe passes through the node.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/lifecycle/params.hpp"
#include "engine/proxy/settings.hpp"
#include "engine/proxy/tests/engine_fixture.hpp"
#include "lib/dns/message.hpp"
#include "lib/encoding/hex.hpp"
#include "lib/quic/quic.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "testing/dns/zone_answer.hpp"
#include "testing/quic_peer/lane_server.hpp"
#include "testing/reality_node/node.hpp"
#include "testing/service/standin.hpp"
#include "testing/socks5/udp_client.hpp"
#include "testing/yamux_peer/echo_peer.hpp"
#include "testing/wait/eventually.hpp"

namespace corvel::proxy::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kShortId = 0x0a0b0c0d0e0f1011ULL;

enum class NodeKind { Vless, Yamux, Quic };

std::string kind_name(const ::testing::TestParamInfo<NodeKind>& info) {
  switch (info.param) {
    case NodeKind::Vless:
      return "Vless";
    case NodeKind::Yamux:
      return "Yamux";
    case NodeKind::Quic:
      return "Quic";
  }
  return "Unknown";
}

class EngineThroughTransport : public ::testing::TestWithParam<NodeKind> {
 protected:
  void SetUp() override {
    if (!sh("command -v curl > /dev/null")) GTEST_SKIP() << "needs curl";
    saved_params_ = *lifecycle::engine_params();
    blob_ = random_blob(1 << 20, 11);
    web_ = std::make_unique<HttpServer>(pool_.get_executor(), blob_);
    probe_ = std::make_unique<HttpServer>(pool_.get_executor(), Bytes{}, 204);
    echo_ = std::make_unique<UdpEcho>(asio::make_strand(pool_.get_executor()));
    // Outside addresses only the node knows: its maps lead to the loopback
    // servers, so nothing leaves this machine.
    const std::map<std::string, std::uint16_t> routes = {
        {"203.0.113.7:80", web_->port()}, {"203.0.113.7:7777", echo_->port()}, {"203.0.113.80:80", probe_->port()}};
    const std::map<std::string, std::string> zone = {{ProxySettings{}.probe_host, "203.0.113.80"}};

    standin_ = tavo_standin_start();
    ASSERT_NE(standin_, nullptr);
    auto& service = tavo::testing::standin_of(standin_);
    if (GetParam() == NodeKind::Quic) {
      ASSERT_EQ(tavo::quic::make_self_signed("lanes.e2e.test", identity_), tavo::quic::IdentityError::None);
      tavo::testing::LaneServerConfig c;
      c.alpn = "lane-e2e";
      c.token = tavo_standin_authorization();  // the engine's access token
      c.identity = identity_;
      c.hosts = routes;
      c.resolver = [zone](const tavo::quic::Bytes& q) -> tavo::quic::Bytes {
        auto m = tavo::dns::parse(q);
        if (!m || m->questions.empty()) return {};
        auto enc = tavo::dns::encode(tavo::testing::answer_from_zone(*m, zone));
        return enc ? *enc : tavo::quic::Bytes{};
      };
      lanes_ = std::make_unique<tavo::testing::LaneServer>(lane_io_, c);
      lane_thread_ = std::thread([this] { lane_io_.run(); });
      entry_ = "quic@127.0.0.1:" + std::to_string(lanes_->endpoint().port());
      service.set_nodes({entry_}, {}, "2");
      // The engine's settings file pins the node's certificate and names the
      // lanes' server name and protocol.
      std::string error;
      auto params = saved_params_;
      ASSERT_TRUE(lifecycle::parse_engine_params(
          R"({"engine": {"node_pins": [")" + tavo::encoding::hex_encode(identity_.fingerprint) +
              R"("], "lane_server_name": "lanes.e2e.test", "lane_alpn": "lane-e2e"}})",
          params, &error))
          << error;
      lifecycle::set_engine_params(params);
    } else {
      const bool yamux = GetParam() == NodeKind::Yamux;
      tavo::testing::RealityNodeConfig c;
      tavo::reality::crypto::random_bytes(c.private_key);
      c.accept_short_id(kShortId);
      c.max_time_diff_s = 60;
      c.zone = zone;
      c.address_routes = routes;
      if (yamux) {
        // The node's yamux service: its streams are served as the node serves
        // its connections.
        tavo::testing::VlessServiceConfig ys;
        ys.zone = zone;
        ys.address_routes = routes;
        c.domain_targets[ProxySettings{}.yamux_host] = yamux_acceptor_.local_endpoint().port();
        asio::co_spawn(pool_, tavo::testing::yamux_vless_listener(yamux_acceptor_, ys), asio::detached);
      }
      reality_ = std::make_unique<tavo::testing::RealityNode>(c);
      const std::string address = "127.0.0.1:" + std::to_string(reality_->port());
      entry_ = "vless@" + address;
      tavo::testing::VlessNode v{address, tavo::reality::encode_public_key(reality_->public_key()),
                                 {"www.imitated.test"}, kShortId, yamux};
      service.set_nodes({entry_}, {v}, "2");
    }
    ASSERT_NO_FATAL_FAILURE(engine_.start(standin_));
  }

  void TearDown() override {
    engine_.stop();
    if (standin_) tavo_standin_stop(standin_);
    reality_.reset();
    lanes_.reset();
    lane_work_.reset();
    if (lane_thread_.joinable()) {
      std::this_thread::sleep_for(100ms);  // the lanes' close reaches the engine's side
      lane_io_.stop();
      lane_thread_.join();
    }
    for (auto* server : {web_.get(), probe_.get()})
      if (server) server->stop();
    if (echo_) echo_->stop();
    asio::post(yamux_acceptor_.get_executor(), [this] {
      std::error_code ec;
      yamux_acceptor_.close(ec);
    });
    std::this_thread::sleep_for(50ms);
    pool_.stop();
    pool_.join();
    lifecycle::set_engine_params(saved_params_);
  }

  // How many of the engine's streams and lanes the node served.
  int node_served() const {
    if (lanes_) return lanes_->served();
    return reality_ ? reality_->served() : 0;
  }

  asio::thread_pool pool_{2};
  lifecycle::EngineParams saved_params_;
  Bytes blob_;
  std::unique_ptr<HttpServer> web_, probe_;
  std::unique_ptr<UdpEcho> echo_;
  asio::ip::tcp::acceptor yamux_acceptor_{pool_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::unique_ptr<tavo::testing::RealityNode> reality_;
  tavo::quic::Identity identity_;
  asio::io_context lane_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lane_work_{lane_io_.get_executor()};
  std::unique_ptr<tavo::testing::LaneServer> lanes_;
  std::thread lane_thread_;
  TavoStandin* standin_ = nullptr;
  std::string entry_;
  StandinEngine engine_;
};

TEST_P(EngineThroughTransport, Socks5DownloadUdpExchangeAndProbe) {
  const auto port = engine_.start_socks5();
  ASSERT_TRUE(port) << "no port for the SOCKS5 proxy";
  const std::string out = engine_.dir() + "/download.bin";
  ASSERT_TRUE(sh("curl -sS --max-time 60 --socks5 127.0.0.1:" + std::to_string(*port) + " -o " + out +
                 " http://203.0.113.7/"));
  EXPECT_TRUE(read_file(out) == blob_);
  EXPECT_GE(node_served(), 1);

  // The counters take a relayed chunk after its write: read until they hold the download.
  CorvelTrafficStats ts{};
  tavo::testing::eventually([&] {
    return corvel_traffic_stats(engine_.handle(), &ts) == 0 && ts.received >= blob_.size() && ts.sent > 0;
  });
  ASSERT_EQ(corvel_traffic_stats(engine_.handle(), &ts), 0);
  EXPECT_GE(ts.received, blob_.size());
  EXPECT_GT(ts.sent, 0u);

  // A UDP association to the node's echo, twice on one association.
  tavo::testing::Socks5UdpClient client;
  ASSERT_TRUE(client.open(*port));
  for (const Bytes payload : {Bytes{'o', 'n', 'e'}, Bytes(900, 0x5a)}) {
    auto reply = client.exchange("203.0.113.7", 7777, payload, 30s);
    ASSERT_TRUE(reply) << "no answer through the association";
    EXPECT_EQ(reply->payload, payload);
  }

  // The probe resolves its host at the node and fetches "/generate_204" there.
  EXPECT_EQ(corvel_probe(engine_.handle()), 0) << corvel_last_error(engine_.handle());
}

// The lanes' server name and protocol from the settings file; the defaults
// stay where the file names none, and an empty or over-long value refuses the
// file.
TEST(EngineParams, LaneServerNameAndAlpn) {
  struct Case {
    std::string json;
    bool ok;
    const char* server_name;
    const char* alpn;
    const char* error;
  };
  const Case cases[] = {
      {R"({"engine": {}})", true, "node.tavo.test", "tavo-lane", ""},
      {R"({"engine": {"lane_server_name": "pool.example.test", "lane_alpn": "x1"}})", true, "pool.example.test",
       "x1", ""},
      {R"({"lane_alpn": ""})", false, "", "", "lane_alpn: not 1 to 255 bytes"},
      {R"({"lane_alpn": ")" + std::string(256, 'a') + R"("})", false, "", "", "lane_alpn: not 1 to 255 bytes"},
      {R"({"lane_server_name": ""})", false, "", "", "lane_server_name: not 1 to 253 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    lifecycle::EngineParams p;
    std::string error;
    EXPECT_EQ(lifecycle::parse_engine_params(c.json, p, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(p.proxy.lane_server_name, c.server_name);
      EXPECT_EQ(p.proxy.lane_alpn, c.alpn);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, EngineThroughTransport,
                         ::testing::Values(NodeKind::Vless, NodeKind::Yamux, NodeKind::Quic), kind_name);

}  // namespace
}  // namespace corvel::proxy::testing
