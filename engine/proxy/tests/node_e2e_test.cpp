// The proxy clients against the HTTP/2 node stand-in on loopback: streams,
// UDP lanes, DNS and the probe through a real group, and the node's refusals.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "engine/proxy/factory.hpp"
#include "engine/proxy/tests/stream_echo.hpp"
#include "engine/proxy/h2.hpp"
#include "engine/proxy/settings.hpp"
#include "lib/dns/message.hpp"
#include "lib/h2/tls.hpp"
#include "lib/trust/test_seam.hpp"
#include "lib/trust/verifier.hpp"
#include "testing/h2_node/node.hpp"

namespace corvel::proxy {
namespace {

using namespace std::chrono_literals;

// A TCP echo server and a UDP echo server on loopback.
struct Echo {
  explicit Echo(asio::any_io_executor ex) : acc(ex, {asio::ip::make_address("127.0.0.1"), 0}), udp(ex) {
    udp.open(asio::ip::udp::v4());
    udp.bind({asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, accept(), asio::detached);
    asio::co_spawn(ex, udp_loop(), asio::detached);
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    std::error_code e;
    s.shutdown(asio::socket_base::shutdown_send, e);
  }
  asio::awaitable<void> udp_loop() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp.async_receive_from(asio::buffer(buf), from,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await udp.async_send_to(asio::buffer(buf.data(), n), from,
                                 asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  void stop() {
    std::error_code ec;
    acc.close(ec);
    udp.close(ec);
  }
  asio::ip::tcp::acceptor acc;
  asio::ip::udp::socket udp;
};

class NodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tavo::testing::H2NodeConfig cfg;
    cfg.zone["echo.test"] = "127.0.0.1";
    node = std::make_unique<tavo::testing::H2Node>(pool.get_executor(), cfg);
    echo = std::make_unique<Echo>(pool.get_executor());
    tavo::trust::testing::add_test_root(node->root_der());
    // The shared verifier is rebuilt after the roots change; build it here, not
    // inside the first handshake's 3 s budget (slow under the sanitizers).
    tavo::trust::shared_trust_verifier();
    set_proxy_settings(ProxySettings{});
  }
  void TearDown() override {
    group.reset();
    echo->stop();
    node->stop();
    if (second) second->stop();
    std::this_thread::sleep_for(50ms);
    pool.stop();
    pool.join();
    tavo::trust::testing::clear_test_roots();
  }

  std::shared_ptr<Group> make_group(const std::string& token, std::vector<std::string> extra = {}) {
    rules::ClientGroupInputs in;
    in.authorization = token;
    in.across.nodes.push_back(rules::Text("127.0.0.1:" + std::to_string(node->port())));
    for (auto& e : extra) in.across.nodes.push_back(rules::Text(e));
    auto builder = make_client_factory_builder(pool.get_executor());
    factory = builder->build_fresh(in, [](std::string_view) {}, 300s);
    return proxy_group_of(factory->preferred_group());
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  asio::thread_pool pool{4};
  std::unique_ptr<tavo::testing::H2Node> node;
  std::unique_ptr<tavo::testing::H2Node> second;  // tests with two nodes
  std::unique_ptr<Echo> echo;
  std::shared_ptr<rules::ClientFactory> factory;
  std::shared_ptr<Group> group;
};

// A mesh stream through an HTTP/2 client rides a carrier pool of its own,
// made for that one open, so its carrier is never shared: two mesh streams
// make two connections to the node (one pool would multiplex both on one),
// and each reaches the node's mesh service (an echo here).
TEST_F(NodeE2E, EachMeshStreamHasACarrierOfItsOwn) {
  node->stop();
  tavo::testing::H2NodeConfig cfg;
  cfg.mesh_server = echo->acc.local_endpoint();
  node = std::make_unique<tavo::testing::H2Node>(pool.get_executor(), cfg);
  tavo::trust::testing::add_test_root(node->root_der());
  tavo::trust::shared_trust_verifier();
  group = make_group("node-token");
  ASSERT_TRUE(group);
  const auto connections_before = node->connections();
  std::vector<ProxiedStream> streams;
  for (int i = 0; i < 2; ++i) {
    auto opened = run(open_mesh_stream(group->clients()[0]));
    ASSERT_TRUE(std::holds_alternative<ProxiedStream>(opened)) << std::get<ProxyClientError>(opened).text();
    auto& ps = std::get<ProxiedStream>(opened);
    const std::vector<std::uint8_t> data(5000 + i, static_cast<std::uint8_t>(0x33 + i));
    EXPECT_EQ(run(testing::echo_round_trip(*ps.stream, data)), data);
    streams.push_back(std::move(ps));
  }
  EXPECT_GE(node->connections(), connections_before + 2);
}

TEST_F(NodeE2E, TcpStreamThroughTheNodeCarriesBytesBothWays) {
  group = make_group("node-token");
  ASSERT_TRUE(group);
  (void)take_traffic_snapshot();
  FlowTarget t{echo->acc.local_endpoint(), std::string("echo.test"), true};
  auto res = run(group->start_proxy_stream(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(res)) << std::get<GroupFailure>(res).text();
  auto& ps = std::get<GroupSuccess<ProxiedStream>>(res).value;
  std::vector<std::uint8_t> data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  auto got = run(testing::echo_round_trip(*ps.stream, data));
  EXPECT_EQ(got, data);
  EXPECT_EQ(ps.traffic->c[0].load(), data.size());
  EXPECT_EQ(ps.traffic->c[1].load(), data.size());
  auto counted = traffic_of(ps.client_host);
  ASSERT_TRUE(counted);
  // The background probe sweep's exchange counts for the same client.
  EXPECT_GE(counted->tx, data.size());
  EXPECT_GE(counted->rx, data.size());
  // The second stream reuses the pooled carrier: the pools hold no more carriers
  // after it (the background probe sweep has connections of its own, outside the pools).
  const auto pooled = [&] {
    std::size_t n = 0;
    for (auto& c : group->clients()) n += c.transport->h2->pool->carrier_count();
    return n;
  };
  const auto before = pooled();
  EXPECT_EQ(before, 1u);
  auto again = run(group->start_proxy_stream(t, 0, true));
  EXPECT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(again));
  EXPECT_EQ(pooled(), before);
}

// A node that sends GOAWAY keeps serving the streams it has; the next stream
// goes over a fresh carrier, never onto the closing one.
TEST_F(NodeE2E, GoawayKeepsOpenStreamsAndSendsNewOnesElsewhere) {
  group = make_group("node-token");
  FlowTarget t{echo->acc.local_endpoint(), std::nullopt, false};
  std::vector<std::uint8_t> data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  node->goaway = true;
  auto first = run(group->start_proxy_stream(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(first)) << std::get<GroupFailure>(first).text();
  node->goaway = false;
  auto& one = std::get<GroupSuccess<ProxiedStream>>(first).value;
  const auto before = node->connections();
  auto second = run(group->start_proxy_stream(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(second)) << std::get<GroupFailure>(second).text();
  auto& two = std::get<GroupSuccess<ProxiedStream>>(second).value;
  EXPECT_GT(node->connections(), before);
  EXPECT_EQ(run(testing::echo_round_trip(*one.stream, data)), data);
  EXPECT_EQ(run(testing::echo_round_trip(*two.stream, data)), data);
}

// The flows' entry (the dataplane's outbound interface) with a short name the
// node resolves: the name's string survives the hand-over between frames.
TEST_F(NodeE2E, FlowEntryWithANameTheNodeResolves) {
  group = make_group("node-token");
  ASSERT_TRUE(group);
  auto res = run(
      group->start_proxy_stream(echo->acc.local_endpoint(), std::optional<std::string>("echo.test"), true));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dataplane::ProxyStream>>(res))
      << std::get<std::string>(res);
  auto& stream = *std::get<std::unique_ptr<dataplane::ProxyStream>>(res);
  const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  auto back = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    co_await stream.write_all(hello);
    std::vector<std::uint8_t> got, buf(64);
    while (got.size() < hello.size()) {
      const auto n = co_await stream.read_some(buf);
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return got;
  }());
  EXPECT_EQ(back, hello);
}

TEST_F(NodeE2E, UdpLaneEchoesDatagrams) {
  group = make_group("node-token");
  auto u = echo->udp.local_endpoint();
  FlowTarget t{Endpoint(u.address(), u.port()), std::nullopt, false};
  auto res = run(group->start_proxy_datagram(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<UdpLane>>(res)) << std::get<GroupFailure>(res).text();
  auto& lane = std::get<GroupSuccess<UdpLane>>(res).value;
  testing::expect_lane_echoes(lane, [&](auto a) { return run(std::move(a)); });
  // Over-long datagrams are dropped, the lane goes on.
  EXPECT_TRUE(lane.send(Bytes(1501, 1)));
  ASSERT_TRUE(lane.send(Bytes{9, 9}));
  auto back = run(lane.receive());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Bytes{9, 9}));
}

TEST_F(NodeE2E, DnsThroughTheGroup) {
  group = make_group("node-token");
  auto name = tavo::dns::Name::from_text("echo.test.");
  auto q = tavo::dns::encode(tavo::dns::make_query(77, *name, tavo::dns::rtype::A));
  auto r = run(group->remote_query_dns(*q, tavo::dns::rtype::A));
  ASSERT_TRUE(r.reply) << r.error.value_or("");
  auto msg = tavo::dns::parse(*r.reply);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->header.id, 77);
  ASSERT_EQ(msg->answers.size(), 1u);
  EXPECT_EQ(std::get<tavo::dns::Ipv4>(msg->answers[0].data).b, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

TEST_F(NodeE2E, ProbePassesOn204AndFailsOn200OrAShortReply) {
  group = make_group("node-token");
  EXPECT_FALSE(run(group->probe_clients(true)));
  auto rec = group->clients()[0].probe->load();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->latency);
  // A reply cut inside its status line is no pass either.
  node->probe_reply_short = true;
  EXPECT_TRUE(run(group->probe_clients(true)));
  rec = group->clients()[0].probe->load();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->latency);
  node->probe_reply_short = false;
  EXPECT_FALSE(run(group->probe_clients(true)));
  node->probe_reply_200 = true;
  EXPECT_TRUE(run(group->probe_clients(true)));
  // Three forced sweeps, all failing: no usable node link.
  EXPECT_TRUE(run(probe_nodes(factory, true)));
  EXPECT_TRUE(run(probe_nodes(nullptr, false)));
}

TEST_F(NodeE2E, RefusalsGiveTheirTexts) {
  group = make_group("wrong-token");
  FlowTarget t{echo->acc.local_endpoint(), std::nullopt, false};
  auto res = run(group->start_proxy_stream(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupFailure>(res));
  auto& f = std::get<GroupFailure>(res);
  ASSERT_TRUE(f.failures);
  ASSERT_EQ(f.failures->size(), 1u);
  EXPECT_EQ((*f.failures)[0].text(), "proxy error: access denied from server");
  // Eight passes, one request each (and the background probe's DNS request).
  EXPECT_GE(node->unauthorized.load(), 8);
  EXPECT_LE(node->unauthorized.load(), 9);

  group = make_group("node-token");
  node->force_status = 403;
  auto r403 = run(group->start_proxy_stream(t, 0, true));
  EXPECT_EQ((*std::get<GroupFailure>(r403).failures)[0].text(),
            "proxy error: unknown server response: http_code=403 Forbidden");
  node->force_status = 0;
}

TEST_F(NodeE2E, UntrustedNodeGetsNoRequest) {
  tavo::trust::testing::clear_test_roots();
  tavo::trust::shared_trust_verifier();  // built outside the handshake's budget
  group = make_group("node-token");
  FlowTarget t{echo->acc.local_endpoint(), std::nullopt, false};
  auto res = run(group->start_proxy_stream(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupFailure>(res));
  EXPECT_NE((*std::get<GroupFailure>(res).failures)[0].text().find("connect: handshake: "), std::string::npos)
      << (*std::get<GroupFailure>(res).failures)[0].text();
  EXPECT_EQ(node->requests.load(), 0);
}

TEST_F(NodeE2E, ConfiguredTrustAnchorsAndPins) {
  // Without the built-in test root: a configured anchor or a pin of the
  // node's own certificate lets the stream through; another pin does not.
  tavo::trust::testing::clear_test_roots();
  tavo::trust::shared_trust_verifier();  // built outside the handshake's budget
  std::array<std::uint8_t, 32> leaf_pin{};
  SHA256(node->leaf_der().data(), node->leaf_der().size(), leaf_pin.data());
  auto other_pin = leaf_pin;
  other_pin[0] ^= 1;
  struct Case {
    const char* name;
    std::vector<std::string> anchors;
    std::vector<std::array<std::uint8_t, 32>> pins;
    bool passes;
  };
  const Case cases[] = {
      {"anchor", {node->root_pem()}, {}, true},
      {"pin of the leaf", {}, {leaf_pin}, true},
      {"other pin", {}, {other_pin}, false},
  };
  for (const auto& c : cases) {
    ProxySettings s;
    s.node_trust_anchors_pem = c.anchors;
    s.node_pins = c.pins;
    set_proxy_settings(s);
    group = make_group("node-token");
    FlowTarget t{echo->acc.local_endpoint(), std::nullopt, false};
    auto res = run(group->start_proxy_stream(t, 0, true));
    EXPECT_EQ(std::holds_alternative<GroupSuccess<ProxiedStream>>(res), c.passes) << c.name;
    if (auto* f = std::get_if<GroupFailure>(&res))
      EXPECT_NE(f->text().find("Handshake(\"invalid peer certificate"), std::string::npos)
          << c.name << ": " << f->text();
    group.reset();
  }
}

// A TLS listener that records the first bytes the carrier writes inside the
// session.
TEST_F(NodeE2E, CarrierPrefaceSettingsAndWindowAreExact) {
  auto pki = tavo::h2::make_test_pki({"127.0.0.1"});
  tavo::trust::testing::clear_test_roots();
  tavo::trust::testing::add_test_root(pki.root_der);
  tavo::trust::shared_trust_verifier();  // built outside the handshake's budget
  auto server_tls = std::make_shared<asio::ssl::context>(
      tavo::h2::make_server_context(pki.leaf_pem, pki.leaf_key_pem, {"h2"}));
  asio::ip::tcp::acceptor acc(pool.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<std::vector<std::uint8_t>> seen;
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), *server_tls);
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        std::vector<std::uint8_t> buf(24 + 9 + 12 + 9 + 4);
        co_await asio::async_read(tls, asio::buffer(buf), asio::use_awaitable);
        seen.set_value(buf);
      },
      asio::detached);
  auto node_rec = std::make_shared<H2Node>();
  node_rec->address = acc.local_endpoint();
  node_rec->server_name = "127.0.0.1";
  node_rec->host_label = "byte-check";
  node_rec->tls = std::get<std::shared_ptr<asio::ssl::context>>(node_tls_context());
  auto carrier = run(new_h2_carrier(node_rec));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<H2Carrier>>(carrier))
      << std::get<ConnectError>(carrier).text();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<std::uint8_t> want(preface.begin(), preface.end());
  const std::uint8_t frames[] = {
      0, 0,    12, 0x04, 0, 0, 0, 0, 0,  // SETTINGS, 2 entries, stream 0
      0, 2,    0,  0,    0, 0,           // ENABLE_PUSH 0
      0, 4,    2,  0,    0, 0,           // INITIAL_WINDOW_SIZE 33,554,432
      0, 0,    4,  0x08, 0, 0, 0, 0, 0,  // WINDOW_UPDATE, stream 0
      0, 0x1F, 0,  0x01,                 // +2,031,617
  };
  want.insert(want.end(), std::begin(frames), std::end(frames));
  EXPECT_EQ(fut.get(), want);
  std::get<std::shared_ptr<H2Carrier>>(carrier)->mark_dead();
}

TEST_F(NodeE2E, HedgeWinnerLeavesNoPoolState) {
  // A dead node first: the live one wins; the pools end with nothing pending.
  asio::ip::tcp::acceptor dead(pool.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto dead_port = dead.local_endpoint().port();
  dead.close();
  group = make_group("node-token", {"127.0.0.1:" + std::to_string(dead_port)});
  FlowTarget t{echo->acc.local_endpoint(), std::nullopt, false};
  for (int i = 0; i < 3; ++i) {
    auto res = run(group->start_proxy_stream(t, 0, true));
    EXPECT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(res));
  }
  // The losing attempts' state goes as their tasks end.
  const auto drained = [&] {
    for (auto& c : group->clients())
      if (c.transport->h2->pool->live_counts() != std::array<std::uint64_t, 4>{0, 0, 0, 0}) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!drained() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  for (auto& c : group->clients()) {
    auto counts = c.transport->h2->pool->live_counts();
    EXPECT_EQ(counts, (std::array<std::uint64_t, 4>{0, 0, 0, 0})) << c.host;
  }
}

// Two pooled clients, the first node taking the request and never answering:
// after 250 ms the second client is tried and wins, and the first attempt is
// cancelled at once (not left to its own 10 s limit): its stream slot, the
// demand, waiters and reservations of both pools are all given back.
TEST_F(NodeE2E, HedgeOverPooledCarriersCancelsTheStalledAttempt) {
  second = std::make_unique<tavo::testing::H2Node>(pool.get_executor(), tavo::testing::H2NodeConfig{});
  tavo::trust::testing::add_test_root(second->root_der());
  tavo::trust::shared_trust_verifier();  // rebuilt outside the handshake's budget
  group = make_group("node-token", {"127.0.0.1:" + std::to_string(second->port())});
  ASSERT_TRUE(group);
  ASSERT_EQ(group->clients().size(), 2u);
  // The group tries its clients in the order of its latency sweep. The first
  // stream starts that sweep in the background, and a sweep that ends later
  // may reorder the clients; a sweep run here first fixes the order (the
  // background one reuses these fresh figures), and the client the group
  // tries first is the one whose node stalls.
  run(group->probe_clients(true));
  const std::size_t first = group->select_query_clients(0).front();
  const std::size_t other = 1 - first;
  const bool node_first = group->clients()[first].host.ends_with(":" + std::to_string(node->port()));
  auto& stalling = node_first ? *node : *second;
  FlowTarget t{echo->acc.local_endpoint(), std::nullopt, false};
  // A first stream pools a carrier to the first node, so that the hedged
  // attempt below reaches that node's request stage at once. On a busy
  // machine the first node's handshake can itself take longer than the hedge
  // delay and the second node wins; the carrier is pooled all the same, and
  // a further stream then goes to the first node.
  {
    std::size_t index = other;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto warm = run(group->start_proxy_stream(t, 0, true));
      ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(warm));
      index = std::get<GroupSuccess<ProxiedStream>>(warm).index;
      if (index == first) break;
    }
    ASSERT_EQ(index, first);
  }
  ASSERT_EQ(group->select_query_clients(0).front(), first);
  const int before = stalling.requests.load();
  stalling.stall = true;
  const auto t0 = std::chrono::steady_clock::now();
  auto res = run(group->start_proxy_stream(t, 0, true));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(res)) << std::get<GroupFailure>(res).text();
  auto& won = std::get<GroupSuccess<ProxiedStream>>(res);
  EXPECT_EQ(won.index, other);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  EXPECT_GT(stalling.requests.load(), before);  // the first node did take the request
  const std::vector<std::uint8_t> data(70000, 0x5a);
  EXPECT_EQ(run(testing::echo_round_trip(*won.value.stream, data)), data);

  // The stalled attempt's stream is reset by the cancellation: its slot on
  // the first node's carrier is free well before the response limit.
  auto& stalled_pool = *group->clients()[first].transport->h2->pool;
  auto settled = [&] {
    for (auto n : stalled_pool.snapshot().stream_counts)
      if (n != 0) return false;
    return stalled_pool.live_counts() == std::array<std::uint64_t, 4>{0, 0, 0, 0};
  };
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(settled()) << "stream counts of the stalled pool: "
                         << ::testing::PrintToString(stalled_pool.snapshot().stream_counts);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The winner's pool has nothing pending.
  auto& live_pool = *group->clients()[other].transport->h2->pool;
  EXPECT_EQ(live_pool.live_counts(), (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
  won.value.stream.reset();
  stalling.stall = false;
}

}  // namespace
}  // namespace corvel::proxy
