// VLESS/REALITY clients against the REALITY node stand-in on loopback: a TCP
// stream, a UDP lane and DNS through a group, the probe, the UDP message
// framing, the race over server names with the remembered name, and the
// failures before any VLESS byte. Yamux clients the same way, through the
// node's yamux service (the yamux pseudo-host of the node leads there), and
// their carriers: the stream limit, a dead session, the VLESS step.
#include "engine/infra/base/log.hpp"
#include "engine/proxy/vless.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <set>
#include <thread>

#include "engine/proxy/factory.hpp"
#include "engine/proxy/settings.hpp"
#include "engine/proxy/streams.hpp"
#include "engine/proxy/tests/stream_echo.hpp"
#include "lib/async/select.hpp"
#include "lib/dns/message.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "engine/proxy/timed.hpp"
#include "engine/proxy/yamux.hpp"
#include "testing/reality_node/node.hpp"
#include "lib/yamux/frame.hpp"
#include "testing/yamux_peer/echo_peer.hpp"

namespace corvel::proxy {
namespace {

using namespace std::chrono_literals;
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kShortId = 0x0123456789abcdefULL;

asio::awaitable<void> echo_accept(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kNothrow);
    if (ec) co_return;
    asio::co_spawn(
        acc.get_executor(),
        [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(16384);
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kNothrow);
            if (rec || n == 0) break;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kNothrow);
            if (wec) break;
          }
          std::error_code e;
          s.shutdown(asio::socket_base::shutdown_send, e);
        }(std::move(s)),
        asio::detached);
  }
}

class VlessClients : public ::testing::Test {
 protected:
  void SetUp() override {
    tavo::testing::RealityNodeConfig c;
    tavo::reality::crypto::random_bytes(c.private_key);
    c.accept_short_id(kShortId);
    c.max_time_diff_s = 60;
    // The probe: its host resolves at the node to an address routed to a
    // local responder answering 204.
    c.zone["echo.test"] = "127.0.0.1";
    c.zone[ProxySettings{}.probe_host] = "203.0.113.80";
    c.address_routes["203.0.113.80:80"] = probe.local_endpoint().port();
    // The mesh service of the node: an echo here.
    c.domain_targets[ProxySettings{}.mesh_host] = echo.local_endpoint().port();
    // The yamux service, whose streams are served as the node serves its
    // connections.
    yamux_service.zone = c.zone;
    yamux_service.address_routes = c.address_routes;
    yamux_service.domains[ProxySettings{}.mesh_host] = echo.local_endpoint().port();
    c.domain_targets[ProxySettings{}.yamux_host] = yamux_acceptor.local_endpoint().port();
    asio::co_spawn(pool, tavo::testing::yamux_vless_listener(yamux_acceptor, yamux_service), asio::detached);
    node_config = c;
    node = std::make_unique<tavo::testing::RealityNode>(c);
    asio::co_spawn(pool, echo_accept(echo), asio::detached);
    asio::co_spawn(pool, answer_probes(), asio::detached);
    set_proxy_settings(ProxySettings{});
  }
  void TearDown() override {
    group.reset();
    factory.reset();
    std::error_code ec;
    echo.close(ec);
    probe.close(ec);
    yamux_acceptor.close(ec);
    node.reset();
    std::this_thread::sleep_for(50ms);
    pool.stop();
    pool.join();
  }

  rules::VlessEndpoint instance(std::vector<std::string> names, bool right_key = true) {
    rules::VlessEndpoint e;
    e.address = *rules::SocketAddr::parse("127.0.0.1:" + std::to_string(node->port()));
    auto key = node->public_key();
    if (!right_key) key[0] ^= 0x55;
    e.instance.key = rules::Text(tavo::reality::encode_public_key(key));
    for (auto& n : names) e.instance.domain.push_back(rules::Text(n));
    e.instance.short_id = kShortId;
    return e;
  }

  std::shared_ptr<Group> make_group(rules::VlessEndpoint e, bool yamux = false) {
    rules::ClientGroupInputs in;
    in.authorization = "t";
    in.vless.uuid = {0x1111222233334444ULL, 0x5555666677778888ULL};
    if (yamux) in.yamux.instance.push_back(e.address);
    in.vless.instance.push_back(std::move(e));
    in.across.nodes.push_back(rules::Text("vless@127.0.0.1:" + std::to_string(node->port())));
    set_yamux_mode(yamux ? YamuxMode::Auto : YamuxMode::Off);
    factory = make_client_factory_builder(pool.get_executor())->build_fresh(in, [](std::string_view) {}, 300s);
    return proxy_group_of(factory->preferred_group());
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  // A group operation starts a background probe sweep, which reaches the
  // node too: let it end before the pool stops.
  void settle_probe_sweep() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!group->clients()[0].probe->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(group->clients()[0].probe->load());
    std::this_thread::sleep_for(300ms);  // its stream's relay ends after the reply
  }

  asio::awaitable<void> answer_probes() {
    for (;;) {
      auto [ec, s] = co_await probe.async_accept(kNothrow);
      if (ec) co_return;
      std::vector<std::uint8_t> buf(512);
      std::string got;
      while (got.find("\n\n") == std::string::npos) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kNothrow);
        if (rec || n == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      const std::string reply =
          probe_status == 204 ? "HTTP/1.1 204 No Content\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(reply), kNothrow);
      std::error_code e;
      s.shutdown(asio::socket_base::shutdown_send, e);
    }
  }

  asio::thread_pool pool{4};
  tavo::testing::RealityNodeConfig node_config;
  std::unique_ptr<tavo::testing::RealityNode> node;
  tavo::testing::VlessServiceConfig yamux_service;
  asio::ip::tcp::acceptor yamux_acceptor{pool, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::acceptor echo{pool, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::acceptor probe{pool, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> probe_status{204};
  std::shared_ptr<rules::ClientFactory> factory;
  std::shared_ptr<Group> group;
};

TEST_F(VlessClients, TcpStreamThroughTheGroupEchoes) {
  group = make_group(instance({"www.example.com"}));
  ASSERT_TRUE(group);
  FlowTarget t{echo.local_endpoint(), std::nullopt, false};
  auto res = run(group->start_proxy_stream(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(res)) << std::get<GroupFailure>(res).text();
  auto& ps = std::get<GroupSuccess<ProxiedStream>>(res).value;
  // The stream names its connection to the node (the console's "conn" shows it).
  EXPECT_TRUE(ps.carrier);
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  auto got = run(testing::echo_round_trip(*ps.stream, data));
  EXPECT_EQ(got, data);
  EXPECT_GE(node->served(), 1);
  settle_probe_sweep();
}

TEST_F(VlessClients, RaceRemembersTheWinnerAndReportsTheLastFailure) {
  group = make_group(instance({"bad name!", "www.example.com"}));
  ASSERT_TRUE(group);
  const auto& vc = *group->clients()[0].transport->vless;
  const StreamTarget target{echo.local_endpoint()};
  auto first = run(race_vless_connect(vc, target, kVlessRegistryKind, 100ms));
  ASSERT_TRUE(std::holds_alternative<VlessConnection>(first)) << std::get<VlessError>(first).text();
  ASSERT_TRUE(vc.remembered->load());
  EXPECT_EQ(*vc.remembered->load(), "www.example.com");
  // The remembered name goes first; the others only after the stagger.
  const int before = node->authenticated();
  auto second = run(race_vless_connect(vc, target, kVlessRegistryKind, 2s));
  EXPECT_TRUE(std::holds_alternative<VlessConnection>(second));
  EXPECT_EQ(node->authenticated(), before + 1);

  // A wrong key: every attempt fails in the handshake, before any VLESS byte.
  group = make_group(instance({"a.example.com", "b.example.com"}, false));
  std::this_thread::sleep_for(200ms);  // the earlier connections are counted
  const auto authenticated = node->authenticated();
  auto failed =
      run(race_vless_connect(*group->clients()[0].transport->vless, target, kVlessRegistryKind, 100ms));
  ASSERT_TRUE(std::holds_alternative<VlessError>(failed));
  EXPECT_EQ(std::get<VlessError>(failed).kind, VlessError::Kind::RealityHandshake);
  EXPECT_EQ(std::get<VlessError>(failed).text().rfind("reality handshake error: ", 0), 0u)
      << std::get<VlessError>(failed).text();
  EXPECT_EQ(node->authenticated(), authenticated);
}

TEST_F(VlessClients, UdpLaneThroughTheGroupEchoesDatagrams) {
  asio::ip::udp::socket udp(pool, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          asio::ip::udp::endpoint from;
          auto [ec, n] = co_await udp.async_receive_from(asio::buffer(buf), from, kNothrow);
          if (ec) co_return;
          co_await udp.async_send_to(asio::buffer(buf.data(), n), from, kNothrow);
        }
      },
      asio::detached);
  group = make_group(instance({"www.example.com"}));
  ASSERT_TRUE(group);
  const auto u = udp.local_endpoint();
  FlowTarget t{Endpoint(u.address(), u.port()), std::nullopt, false};
  auto res = run(group->start_proxy_datagram(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<UdpLane>>(res)) << std::get<GroupFailure>(res).text();
  auto& lane = std::get<GroupSuccess<UdpLane>>(res).value;
  testing::expect_lane_echoes(lane, [&](auto a) { return run(std::move(a)); });
  EXPECT_EQ(node->udp_served(), 1);
  settle_probe_sweep();
  std::error_code ec;
  udp.close(ec);
}

// DNS on the client's kept stream to the DNS-resolve pseudo-host: two
// queries, one connection; the probe resolves its host there and fetches 204
// over a VLESS stream, and fails on 200.
TEST_F(VlessClients, DnsOnTheKeptStreamAndTheProbe) {
  group = make_group(instance({"www.example.com"}));
  ASSERT_TRUE(group);
  auto name = tavo::dns::Name::from_text("echo.test.");
  for (std::uint16_t id : {11, 12}) {
    auto q = tavo::dns::encode(tavo::dns::make_query(id, *name, tavo::dns::rtype::A));
    auto r = run(group->query_dns(*q, 0, true));
    ASSERT_TRUE(std::holds_alternative<GroupSuccess<Bytes>>(r)) << std::get<GroupFailure>(r).text();
    auto msg = tavo::dns::parse(std::get<GroupSuccess<Bytes>>(r).value);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->header.id, id);
    ASSERT_EQ(msg->answers.size(), 1u);
    EXPECT_EQ(std::get<tavo::dns::Ipv4>(msg->answers[0].data).b, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  }
  EXPECT_GE(node->dns_queries(), 2);
  const auto& vc = *group->clients()[0].transport->vless;
  EXPECT_TRUE(vc.dns->stream);

  // A query the node cannot parse ends that stream; the next query opens a new one.
  const auto served = node->served();
  auto bad = run(group->query_dns(Bytes{1, 2, 3}, 0, true));
  EXPECT_TRUE(std::holds_alternative<GroupFailure>(bad));
  auto q = tavo::dns::encode(tavo::dns::make_query(13, *name, tavo::dns::rtype::A));
  auto again = run(group->query_dns(*q, 0, true));
  EXPECT_TRUE(std::holds_alternative<GroupSuccess<Bytes>>(again));
  EXPECT_GT(node->served(), served);

  auto probed = run(probe_connectivity(group->clients()[0]));
  ASSERT_TRUE(std::holds_alternative<std::chrono::nanoseconds>(probed))
      << std::get<ProbeFailure>(probed).text();
  probe_status = 200;
  auto failed = run(probe_connectivity(group->clients()[0]));
  ASSERT_TRUE(std::holds_alternative<ProbeFailure>(failed));
  EXPECT_EQ(std::get<ProbeFailure>(failed).kind, ProbeFailureKind::UnexpectedReply);
  settle_probe_sweep();
}

// A mesh stream through a VLESS client names the mesh pseudo-host (port 0);
// the node's mesh service (an echo here) answers on it.
TEST_F(VlessClients, MeshStreamReachesTheNodesMeshService) {
  for (bool yamux : {false, true}) {
    SCOPED_TRACE(yamux ? "yamux" : "vless");
    group = make_group(instance({"www.example.com"}), yamux);
    ASSERT_TRUE(group);
    auto opened = run(open_mesh_stream(group->clients()[0]));
    ASSERT_TRUE(std::holds_alternative<ProxiedStream>(opened)) << std::get<ProxyClientError>(opened).text();
    const std::vector<std::uint8_t> data(70000, 0x5a);
    EXPECT_EQ(run(testing::echo_round_trip(*std::get<ProxiedStream>(opened).stream, data)), data);

    // The same node as a mesh entry (protocol 1) that names its own server
    // names: a client of its own, cached under "mesh@".
    auto& f = dynamic_cast<Factory&>(*factory);
    const auto address = *rules::SocketAddr::parse("127.0.0.1:" + std::to_string(node->port()));
    auto entry = mesh_entry_client(f, address, 1, {"www.example.com"});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->host, "mesh@127.0.0.1:" + std::to_string(node->port()));
    EXPECT_EQ(entry->transport->kind, yamux ? Transport::Yamux : Transport::Vless);
    EXPECT_EQ(mesh_entry_client(f, address, 1, {"www.example.com"})->transport, entry->transport);
    auto via_entry = run(open_mesh_stream(*entry));
    ASSERT_TRUE(std::holds_alternative<ProxiedStream>(via_entry)) << std::get<ProxyClientError>(via_entry).text();
    EXPECT_EQ(run(testing::echo_round_trip(*std::get<ProxiedStream>(via_entry).stream, data)), data);
  }
}

// Yamux: the TCP streams of a client ride on pooled yamux carriers (VLESS
// connections to the yamux pseudo-host), each stream its own VLESS request;
// each names the carrier it rides on.
TEST_F(VlessClients, YamuxStreamsRideOnPooledCarriers) {
  group = make_group(instance({"www.example.com"}), true);
  ASSERT_TRUE(group);
  const auto clients = group->clients();
  ASSERT_EQ(clients[0].transport->kind, Transport::Yamux);
  FlowTarget t{echo.local_endpoint(), std::nullopt, false};
  std::vector<ProxiedStream> streams;
  std::set<std::uint64_t> carriers;
  for (int i = 0; i < 3; ++i) {
    auto res = run(group->start_proxy_stream(t, 0, true));
    ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(res)) << std::get<GroupFailure>(res).text();
    streams.push_back(std::move(std::get<GroupSuccess<ProxiedStream>>(res).value));
    ASSERT_TRUE(streams.back().carrier);
    carriers.insert(*streams.back().carrier);
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    std::vector<std::uint8_t> data(300000 + i);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
    EXPECT_EQ(run(testing::echo_round_trip(*streams[i].stream, data)), data);
  }
  EXPECT_EQ(clients[0].transport->yamux_pool->carrier_count(), carriers.size());
  EXPECT_GE(yamux_service.counters->streams.load(), 3);
  settle_probe_sweep();
}

// 16 MiB each way on one yamux stream while a second stream echoes too: the
// windows keep both moving.
TEST_F(VlessClients, YamuxLargeTransfersBothWays) {
  group = make_group(instance({"www.example.com"}), true);
  ASSERT_TRUE(group);
  FlowTarget t{echo.local_endpoint(), std::nullopt, false};
  auto a = run(group->start_proxy_stream(t, 0, true));
  auto b = run(group->start_proxy_stream(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(a));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(b));
  std::vector<std::uint8_t> big(16u << 20), small(1u << 20);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>((k >> 3) ^ k);
  for (std::size_t k = 0; k < small.size(); ++k) small[k] = static_cast<std::uint8_t>(k * 31);
  auto both = [&]() -> asio::awaitable<std::tuple<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
    using namespace tavo::async::awaitable_operators;
    co_return co_await (testing::echo_round_trip(*std::get<GroupSuccess<ProxiedStream>>(a).value.stream, big) &&
                        testing::echo_round_trip(*std::get<GroupSuccess<ProxiedStream>>(b).value.stream, small));
  };
  auto [got_big, got_small] = run(both());
  EXPECT_TRUE(got_big == big);
  EXPECT_TRUE(got_small == small);
  settle_probe_sweep();
}

TEST_F(VlessClients, YamuxUdpLaneDnsAndProbe) {
  asio::ip::udp::socket udp(pool, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          asio::ip::udp::endpoint from;
          auto [ec, n] = co_await udp.async_receive_from(asio::buffer(buf), from, kNothrow);
          if (ec) co_return;
          co_await udp.async_send_to(asio::buffer(buf.data(), n), from, kNothrow);
        }
      },
      asio::detached);
  group = make_group(instance({"www.example.com"}), true);
  ASSERT_TRUE(group);
  const auto u = udp.local_endpoint();
  FlowTarget t{Endpoint(u.address(), u.port()), std::nullopt, false};
  auto res = run(group->start_proxy_datagram(t, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<UdpLane>>(res)) << std::get<GroupFailure>(res).text();
  testing::expect_lane_echoes(std::get<GroupSuccess<UdpLane>>(res).value, [&](auto a) { return run(std::move(a)); });
  EXPECT_EQ(yamux_service.counters->udp.load(), 1);

  auto name = tavo::dns::Name::from_text("echo.test.");
  for (std::uint16_t id : {21, 22}) {
    auto q = tavo::dns::encode(tavo::dns::make_query(id, *name, tavo::dns::rtype::A));
    auto r = run(group->query_dns(*q, 0, true));
    ASSERT_TRUE(std::holds_alternative<GroupSuccess<Bytes>>(r)) << std::get<GroupFailure>(r).text();
    auto msg = tavo::dns::parse(std::get<GroupSuccess<Bytes>>(r).value);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->header.id, id);
    ASSERT_EQ(msg->answers.size(), 1u);
  }
  // A query the node cannot parse: the node ends the stream before a reply,
  // which the exchange reports as an I/O error. The node's end must arrive
  // within the exchange's limit, which under a loaded machine 3 s need not
  // be: this exchange gets a minute.
  const auto& yc = *group->clients()[0].transport;
  ASSERT_TRUE(yc.vless && yc.yamux_pool);
  auto bad = run(yamux_dns_exchange(*yc.vless, *yc.yamux_pool, Bytes{1, 2, 3}, 60s));
  ASSERT_TRUE(std::holds_alternative<YamuxError>(bad));
  const auto bad_error = ProxyClientError::of(std::get<YamuxError>(bad));
  EXPECT_EQ(bad_error.transport, Transport::Yamux);
  EXPECT_EQ(bad_error.text().rfind("proxy error: dns resolve error: io error: ", 0), 0u) << bad_error.text();

  // The probe builds a carrier of its own (a second session) and drops it; its steps
  // there log no "connecting by" line.
  const int sessions = yamux_service.counters->sessions.load();
  std::mutex log_mu;
  std::vector<std::string> connecting;
  const auto saved_level = corvel::log::max_level();
  corvel::log::set_max_level(corvel::log::Level::Info);
  corvel::log::set_record_observer([&](const corvel::log::Record& r) {
    if (std::string_view(r.message).rfind("connecting by ", 0) != 0) return;
    std::lock_guard lk(log_mu);
    connecting.emplace_back(r.message);
  });
  auto probed = run(probe_connectivity(group->clients()[0]));
  corvel::log::set_record_observer(nullptr);
  corvel::log::set_max_level(saved_level);
  EXPECT_TRUE(connecting.empty()) << connecting.front();
  ASSERT_TRUE(std::holds_alternative<std::chrono::nanoseconds>(probed)) << std::get<ProbeFailure>(probed).text();
  EXPECT_GT(yamux_service.counters->sessions.load(), sessions);
  settle_probe_sweep();
  std::error_code ec;
  udp.close(ec);
}

// A yamux peer that ignores the client's windows: it acknowledges the first
// stream the client opens, answers its VLESS request, then pushes `total`
// bytes of Data on it without waiting for window updates, until the
// connection breaks. `written` counts what it got out.
asio::awaitable<void> window_ignoring_peer(asio::ip::tcp::acceptor& acc, std::uint64_t total,
                                           std::shared_ptr<std::atomic<std::uint64_t>> written,
                                           std::shared_ptr<std::atomic<bool>> done) {
  namespace ym = tavo::yamux;
  auto [ec, s] = co_await acc.async_accept(kNothrow);
  if (ec) {
    *done = true;
    co_return;
  }
  std::uint32_t sid = 0;
  std::vector<std::uint8_t> head(ym::kHeaderSize), skip;
  while (sid == 0) {
    auto [rec, n] = co_await asio::async_read(s, asio::buffer(head), kNothrow);
    ym::FrameHeader h;
    if (rec || ym::decode_header(head, h) != ym::HeaderError::None) {
      *done = true;
      co_return;
    }
    if ((h.flags & ym::flags::Syn) && h.stream_id != 0) sid = h.stream_id;
    if (h.type == ym::FrameType::Data && h.length > 0) {
      skip.resize(h.length);
      auto [bec, bn] = co_await asio::async_read(s, asio::buffer(skip), kNothrow);
      if (bec) {
        *done = true;
        co_return;
      }
    }
  }
  std::vector<std::uint8_t> out;
  ym::append_header(out, ym::FrameHeader{ym::FrameType::WindowUpdate, ym::flags::Ack, sid, 0});
  ym::append_header(out, ym::FrameHeader{ym::FrameType::Data, 0, sid, 2});
  out.push_back(0);  // VLESS response: version 0, no add-ons
  out.push_back(0);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kNothrow);
  constexpr std::uint32_t kChunk = 65536;
  std::vector<std::uint8_t> chunk;
  ym::append_header(chunk, ym::FrameHeader{ym::FrameType::Data, 0, sid, kChunk});
  chunk.resize(chunk.size() + kChunk, 0x5a);
  for (std::uint64_t sent = 0; !wec && sent < total; sent += kChunk) {
    auto [e, n] = co_await asio::async_write(s, asio::buffer(chunk), kNothrow);
    wec = e;
    if (!e) *written += kChunk;
  }
  *done = true;
}

// 64 MiB pushed at a yamux stream by a peer that ignores its window: the
// carrier's session ends with a window error instead of buffering it, the
// connection is cut long before the 64 MiB are through, and the stream's
// reader sees the end; nothing else happens to the process.
TEST_F(VlessClients, YamuxPeerIgnoringWindowsIsCutOff) {
  asio::ip::tcp::acceptor rude(pool, {asio::ip::make_address("127.0.0.1"), 0});
  auto c = node_config;
  c.domain_targets[ProxySettings{}.yamux_host] = rude.local_endpoint().port();
  node = std::make_unique<tavo::testing::RealityNode>(c);
  constexpr std::uint64_t kTotal = std::uint64_t{64} << 20;
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(pool, window_ignoring_peer(rude, kTotal, written, done), asio::detached);
  group = make_group(instance({"www.example.com"}), true);
  ASSERT_TRUE(group);
  const auto& vc = *group->clients()[0].transport->vless;
  auto built = run(open_yamux_carrier(vc, kYamuxMinWindow));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<YamuxCarrier>>(built))
      << std::get<VlessError>(built).text();
  auto carrier = std::get<std::shared_ptr<YamuxCarrier>>(built);
  auto opened = run(open_yamux_stream(*carrier));
  ASSERT_TRUE(std::holds_alternative<YamuxOpened>(opened));
  auto request = run(vless_request_on_stream(std::move(std::get<YamuxOpened>(opened).stream), vc.user_id,
                                             StreamTarget{StreamTarget::Domain{"echo.test", 80}}));
  // Nobody reads the stream: what the peer pushes piles up against the window.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((!carrier->closed() || !done->load()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (auto* stream = std::get_if<std::unique_ptr<tavo::io::ByteStream>>(&request)) {
    // What the session held when it was cut is at most the stream's window;
    // then the stream ends.
    auto drained = run(timed(
        [](tavo::io::ByteStream& s) -> asio::awaitable<std::uint64_t> {
          std::vector<std::uint8_t> buf(65536);
          std::uint64_t total = 0;
          try {
            for (;;) {
              const auto n = co_await s.read_some(buf);
              if (n == 0) break;
              total += n;
            }
          } catch (const std::exception&) {
          }
          co_return total;
        }(**stream),
        30s));
    ASSERT_TRUE(drained) << "the stream did not end";
    EXPECT_LE(*drained, std::uint64_t{256} << 10);
  }
  ASSERT_TRUE(carrier->closed());
  ASSERT_TRUE(done->load());
  {
    std::lock_guard lock(carrier->state()->mu);
    EXPECT_EQ(carrier->state()->end_error, "yamux peer exceeded its receive window");
  }
  EXPECT_LT(written->load(), kTotal / 2);
  std::error_code ec;
  rude.close(ec);
  carrier.reset();
  group.reset();
  factory.reset();
}

// One carrier admits eight streams; the ninth is refused (Retryable) and one
// given back makes room again. A session that ended answers with its error.
TEST_F(VlessClients, YamuxCarrierStreamLimitAndEnd) {
  yamux_service.stall = false;
  group = make_group(instance({"www.example.com"}), true);
  ASSERT_TRUE(group);
  const auto& vc = *group->clients()[0].transport->vless;
  auto built = run(open_yamux_carrier(vc, kYamuxMinWindow));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<YamuxCarrier>>(built))
      << std::get<VlessError>(built).text();
  auto carrier = std::get<std::shared_ptr<YamuxCarrier>>(built);
  std::vector<std::unique_ptr<tavo::io::ByteStream>> held;
  for (int i = 0; i < 8; ++i) {
    auto o = run(open_yamux_stream(*carrier));
    ASSERT_TRUE(std::holds_alternative<YamuxOpened>(o)) << i;
    held.push_back(std::move(std::get<YamuxOpened>(o).stream));
  }
  auto ninth = run(open_yamux_stream(*carrier));
  EXPECT_TRUE(std::holds_alternative<YamuxRefused>(ninth))
      << ninth.index() << " " << (ninth.index() == 2 ? std::get<YamuxError>(ninth).text() : "");
  held.pop_back();
  // The release reaches the session on its strand; the next open finds room.
  bool reopened = false;
  for (int i = 0; i < 50 && !reopened; ++i) {
    auto o = run(open_yamux_stream(*carrier));
    reopened = std::holds_alternative<YamuxOpened>(o);
    if (reopened) held.push_back(std::move(std::get<YamuxOpened>(o).stream));
    else std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reopened);
  EXPECT_FALSE(carrier->closed());

  // A domain longer than VLESS carries fails in the VLESS step.
  held.pop_back();
  std::this_thread::sleep_for(50ms);
  auto o = run(open_yamux_stream(*carrier));
  ASSERT_TRUE(std::holds_alternative<YamuxOpened>(o));
  auto v = run(vless_request_on_stream(std::move(std::get<YamuxOpened>(o).stream), vc.user_id,
                                       StreamTarget{StreamTarget::Domain{std::string(300, 'a'), 80}}));
  ASSERT_TRUE(std::holds_alternative<YamuxError>(v));
  EXPECT_EQ(std::get<YamuxError>(v).kind, YamuxError::Kind::Io);

  // The node goes away: the session ends and later opens fail (Fatal).
  node.reset();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!carrier->closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(carrier->closed());
  auto after = run(open_yamux_stream(*carrier));
  ASSERT_TRUE(std::holds_alternative<YamuxError>(after));
  EXPECT_EQ(std::get<YamuxError>(after).text().rfind("io: ", 0), 0u) << std::get<YamuxError>(after).text();
  held.clear();
  carrier.reset();
  group.reset();
  factory.reset();
}

// Through the pool: the first eight streams spread over eight carriers, the
// ninth shares one; a failing node gives the VLESS error of the carrier build.
TEST_F(VlessClients, YamuxPoolSpreadsStreamsAndReportsBuildFailures) {
  group = make_group(instance({"www.example.com"}), true);
  ASSERT_TRUE(group);
  const auto clients = group->clients();
  const auto& client = clients[0];
  std::vector<YamuxProxied> held;
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 9; ++i) {
    auto r = run(open_via_yamux(*client.transport->vless, *client.transport->yamux_pool,
                                StreamTarget{echo.local_endpoint()}, RequestKind::Normal, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<YamuxProxied>(r)) << std::get<YamuxError>(r).text();
    ids.insert(std::get<YamuxProxied>(r).carrier_id);
    held.push_back(std::get<YamuxProxied>(std::move(r)));
  }
  EXPECT_EQ(client.transport->yamux_pool->carrier_count(), 8u);
  EXPECT_EQ(ids.size(), 8u);
  held.clear();

  auto wrong = make_group(instance({"www.example.com"}, false), true);
  ASSERT_TRUE(wrong);
  const auto wrong_clients = wrong->clients();
  const auto& bad = wrong_clients[0];
  auto r = run(open_via_yamux(*bad.transport->vless, *bad.transport->yamux_pool, StreamTarget{echo.local_endpoint()},
                              RequestKind::Normal, std::nullopt));
  ASSERT_TRUE(std::holds_alternative<YamuxError>(r));
  EXPECT_EQ(std::get<YamuxError>(r).kind, YamuxError::Kind::Vless);
  EXPECT_EQ(std::get<YamuxError>(r).text().rfind("outer vless: reality handshake error: ", 0), 0u)
      << std::get<YamuxError>(r).text();
  wrong.reset();
}

TEST(YamuxErrors, Texts) {
  const std::pair<YamuxError, const char*> cases[] = {
      {YamuxError::of(VlessError{VlessError::Kind::EmptyDomain, {}}), "outer vless: empty domain list"},
      {YamuxError::dns("posion, create new client to retry"), "dns resolve error: posion, create new client to retry"},
      {YamuxError::dns_timeout(), "dns resolve timeout"},
      {YamuxError::open_timeout(), "open stream timeout: deadline has elapsed"},
      {YamuxError::io(std::string(kYamuxRequestClosed)), "io: yamux session request channel is closed"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
  const YamuxOpenError full{true, {}};
  EXPECT_EQ(full.text(), "yamux session reached its stream limit");
  EXPECT_EQ(kNoYamuxCarrier.size(), 26u);
  EXPECT_EQ(kYamuxProbeRefused.size(), 38u);
  EXPECT_EQ(kYamuxAllRefused.size(), 41u);
  EXPECT_EQ(ProxyClientError::of(YamuxError::dns_timeout()).debug(), "Yamux(DnsTimeout(Elapsed(())))");
}

// The VLESS UDP framing on a byte stream, seen from the node's end of a pipe.
TEST(UdpMessagePump, FramesDatagramsBothWays) {
  asio::thread_pool pool{2};
  auto pipe = make_stream_pipe(pool.get_executor(), 1 << 20);
  auto& node_end = pipe.second;
  auto to_node = std::make_shared<DatagramChannel>(kDatagramQueue);
  auto from_node = std::make_shared<DatagramChannel>(kDatagramQueue);
  auto done = asio::co_spawn(pool, udp_message_pump(std::move(pipe.first), to_node, from_node, "test"),
                             asio::use_future);
  auto run = [&](auto a) { return asio::co_spawn(pool, std::move(a), asio::use_future).get(); };
  auto read_exact = [&](std::size_t n) {
    return run([&, n]() -> asio::awaitable<Bytes> {
      Bytes out(n);
      std::size_t got = 0;
      while (got < n) {
        auto k = co_await node_end->read_some(std::span(out.data() + got, n - got));
        if (k == 0) break;
        got += k;
      }
      out.resize(got);
      co_return out;
    }());
  };
  // Towards the node: length-prefixed; an unframeable datagram is dropped.
  ASSERT_EQ(to_node->try_send(Bytes{1, 2, 3}), tavo::async::TrySend::ok);
  ASSERT_EQ(to_node->try_send(Bytes(65536, 7)), tavo::async::TrySend::ok);
  ASSERT_EQ(to_node->try_send(Bytes(65535, 8)), tavo::async::TrySend::ok);
  EXPECT_EQ(read_exact(5), (Bytes{0, 3, 1, 2, 3}));
  auto big = read_exact(2 + 65535);
  ASSERT_EQ(big.size(), 2u + 65535);
  EXPECT_EQ(big[0], 0xff);
  EXPECT_EQ(big[1], 0xff);
  EXPECT_EQ(big[2], 8);
  // From the node: split anywhere, two frames in one write, one cut to 1,500.
  Bytes wire = {0, 2, 9};
  Bytes rest = {9, 0, 1, 4};
  rest.push_back(static_cast<std::uint8_t>(2000 >> 8));
  rest.push_back(static_cast<std::uint8_t>(2000 & 0xff));
  rest.insert(rest.end(), 2000, 5);
  run([&]() -> asio::awaitable<void> {
    co_await node_end->write_all(wire);
    co_await node_end->write_all(rest);
  }());
  auto receive = [&] { return run(from_node->receive()); };
  EXPECT_EQ(receive(), std::optional<Bytes>(Bytes{9, 9}));
  EXPECT_EQ(receive(), std::optional<Bytes>(Bytes{4}));
  auto cut = receive();
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, Bytes(1500, 5));
  // An empty message ends the lane: both channels close.
  const Bytes empty_message = {0, 0};
  run([&]() -> asio::awaitable<void> { co_await node_end->write_all(empty_message); }());
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(receive());
  EXPECT_EQ(to_node->try_send(Bytes{1}), tavo::async::TrySend::closed);
  node_end.reset();
  pool.stop();
  pool.join();
}

TEST(VlessErrors, Texts) {
  const std::pair<VlessError, const char*> cases[] = {
      {{VlessError::Kind::TcpConnect, "Connection refused (os error 111)"},
       "tcp connect error: Connection refused (os error 111)"},
      {{VlessError::Kind::TcpConnectTimeout, {}}, "tcp connect timeout: deadline has elapsed"},
      {{VlessError::Kind::OpenStreamTimeout, {}}, "open stream timeout: deadline has elapsed"},
      {{VlessError::Kind::EmptyDomain, {}}, "empty domain list"},
      {{VlessError::Kind::DnsResolveTimeout, {}}, "dns resolve timeout"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
  EXPECT_EQ(ProxyClientError::of(VlessError{VlessError::Kind::EmptyDomain, {}}).debug(),
            "Vless(EmptyDomain)");
}

}  // namespace
}  // namespace corvel::proxy
