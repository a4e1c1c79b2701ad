// Clients of the Quic transport against the lane node stand-in on loopback:
// TCP streams, DNS, the mesh stream and the probe through a group; a lane the node closed gives way to a new one; a node
// whose certificate is not pinned gets nothing; the error texts and classes.
#include "engine/proxy/quic_lane.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "engine/infra/memory/memory_model.hpp"
#include "engine/proxy/factory.hpp"
#include "engine/proxy/group.hpp"
#include "engine/proxy/settings.hpp"
#include "engine/proxy/streams.hpp"
#include "engine/proxy/tests/stream_echo.hpp"
#include "engine/proxy/timed.hpp"
#include "lib/dns/message.hpp"
#include "lib/quic/quic.hpp"
#include "testing/dns/zone_answer.hpp"
#include "testing/quic_peer/lane_server.hpp"

namespace corvel::proxy {
namespace {

using namespace std::chrono_literals;
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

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

asio::awaitable<void> answer_probes(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kNothrow);
    if (ec) co_return;
    std::vector<std::uint8_t> buf(512);
    std::string got;
    while (got.find("\n\n") == std::string::npos) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kNothrow);
      if (rec || n == 0) break;
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(reply), kNothrow);
    std::error_code e;
    s.shutdown(asio::socket_base::shutdown_send, e);
  }
}

class QuicClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tavo::quic::make_self_signed("node.tavo.test", identity), tavo::quic::IdentityError::None);
    zone["echo.test"] = "127.0.0.1";
    zone[ProxySettings{}.probe_host] = "203.0.113.80";
    start_server("test-token");
    ProxySettings s;
    s.node_pins.push_back(identity.fingerprint);
    set_proxy_settings(s);
    asio::co_spawn(pool, echo_accept(echo), asio::detached);
    asio::co_spawn(pool, answer_probes(probe), asio::detached);
    asio::co_spawn(
        pool,
        [this]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await udp.async_receive_from(asio::buffer(buf), from, kNothrow);
            if (ec) co_return;
            co_await udp.async_send_to(asio::buffer(buf.data(), n), from, kNothrow);
          }
        },
        asio::detached);
  }
  void TearDown() override {
    group.reset();
    factory.reset();
    std::this_thread::sleep_for(100ms);  // lanes closed by their client reach the node
    server.reset();
    server_work.reset();
    std::this_thread::sleep_for(100ms);
    server_io.stop();
    server_thread.join();
    std::error_code ec;
    echo.close(ec);
    probe.close(ec);
    udp.close(ec);
    std::this_thread::sleep_for(50ms);
    pool.stop();
    pool.join();
    set_proxy_settings(ProxySettings{});
  }

  void start_server(std::string token) {
    tavo::testing::LaneServerConfig c;
    c.token = std::move(token);
    c.identity = identity;
    c.hosts["203.0.113.80:80"] = probe.local_endpoint().port();
    c.resolver = [zone = zone](const tavo::quic::Bytes& q) -> tavo::quic::Bytes {
      auto m = tavo::dns::parse(q);
      if (!m || m->questions.empty()) return {};
      auto enc = tavo::dns::encode(tavo::testing::answer_from_zone(*m, zone));
      return enc ? *enc : tavo::quic::Bytes{};
    };
    server = std::make_unique<tavo::testing::LaneServer>(server_io, c);
    server_thread = std::thread([this] { server_io.run(); });
  }

  std::shared_ptr<Group> make_group(std::string token = "test-token") {
    rules::ClientGroupInputs in;
    in.authorization = std::move(token);
    in.across.nodes.push_back(rules::Text("quic@127.0.0.1:" + std::to_string(server->endpoint().port())));
    factory = make_client_factory_builder(pool.get_executor())->build_fresh(in, [](std::string_view) {}, 300s);
    return proxy_group_of(factory->preferred_group());
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  void settle_probe_sweep() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!group->clients()[0].probe->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
  }

  tavo::quic::Identity identity;
  std::map<std::string, std::string> zone;
  asio::io_context server_io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> server_work{server_io.get_executor()};
  std::unique_ptr<tavo::testing::LaneServer> server;
  std::thread server_thread;
  asio::thread_pool pool{4};
  asio::ip::tcp::acceptor echo{pool, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::acceptor probe{pool, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::udp::socket udp{pool, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<rules::ClientFactory> factory;
  std::shared_ptr<Group> group;
};

TEST_F(QuicClients, TcpDnsMeshAndProbeThroughTheGroup) {
  group = make_group();
  ASSERT_TRUE(group);
  const auto clients = group->clients();
  const auto& client = clients[0];
  ASSERT_EQ(client.transport->kind, Transport::Quic);

  // TCP: two streams on the one lane the first made.
  FlowTarget t{echo.local_endpoint(), std::nullopt, false};
  for (int i = 0; i < 2; ++i) {
    auto res = run(group->start_proxy_stream(t, 0, true));
    ASSERT_TRUE(std::holds_alternative<GroupSuccess<ProxiedStream>>(res)) << std::get<GroupFailure>(res).text();
    auto& ps = std::get<GroupSuccess<ProxiedStream>>(res).value;
    EXPECT_TRUE(ps.carrier);
    std::vector<std::uint8_t> data(250000 + i);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 11 + i);
    EXPECT_EQ(run(testing::echo_round_trip(*ps.stream, data)), data);
  }
  // The group's probe sweep may connect a lane of its own meanwhile.
  EXPECT_GE(run(lanes_snapshot(*client.transport->quic)).size(), 1u);

  // DNS through the node.
  auto name = tavo::dns::Name::from_text("echo.test.");
  auto q = tavo::dns::encode(tavo::dns::make_query(31, *name, tavo::dns::rtype::A));
  auto r = run(group->query_dns(*q, 0, true));
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<Bytes>>(r)) << std::get<GroupFailure>(r).text();
  auto msg = tavo::dns::parse(std::get<GroupSuccess<Bytes>>(r).value);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->header.id, 31);
  ASSERT_EQ(msg->answers.size(), 1u);

  // The node's mesh service (an echo in the stand-in).
  auto mesh = run(open_mesh_stream(client));
  ASSERT_TRUE(std::holds_alternative<ProxiedStream>(mesh)) << std::get<ProxyClientError>(mesh).text();
  const std::vector<std::uint8_t> data(5000, 0x42);
  EXPECT_EQ(run(testing::echo_round_trip(*std::get<ProxiedStream>(mesh).stream, data)), data);

  auto probed = run(probe_connectivity(client));
  ASSERT_TRUE(std::holds_alternative<std::chrono::nanoseconds>(probed)) << std::get<ProbeFailure>(probed).text();
  EXPECT_EQ(server->refused(), 0);
  settle_probe_sweep();
}

// A UDP lane rides on the lane's datagrams under its slot: echoes come back
// whole up to the connection's datagram size less the slot byte; a datagram
// too large for the connection (a 1,500-byte one on loopback) is dropped and
// the next one still passes; dropping the flow's side frees the slot. Every
// wait is bounded, so a dropped datagram fails the test instead of hanging it.
TEST_F(QuicClients, UdpLaneEchoesDropsWhatDoesNotFitAndFreesItsSlot) {
  group = make_group();
  ASSERT_TRUE(group);
  const auto clients = group->clients();
  const auto& client = clients[0];
  const auto u = udp.local_endpoint();
  const FlowTarget target{Endpoint(u.address(), u.port()), std::nullopt, false};
  auto opened = run(open_udp_lane(client, target));
  ASSERT_TRUE(std::holds_alternative<UdpLane>(opened)) << std::get<ProxyClientError>(opened).text();
  auto lane = std::get<UdpLane>(std::move(opened));
  auto receive = [&] { return run(timed(lane.receive(), 10s)); };
  auto lanes = run(lanes_snapshot(*client.transport->quic));
  ASSERT_EQ(lanes.size(), 1u);
  const auto max = run(asio::co_spawn(
      lanes.front()->strand, [c = lanes.front()->conn]() -> asio::awaitable<std::size_t> {
        co_return c->max_datagram_size();
      },
      asio::use_awaitable));
  ASSERT_GT(max, 1000u);
  for (const std::size_t size : {std::size_t{1}, std::size_t{512}, std::size_t{1000}, max - 1}) {
    SCOPED_TRACE(size);
    Bytes d(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(lane.send(d));
    auto back = receive();
    ASSERT_TRUE(back) << "no echo within 10 s";
    ASSERT_TRUE(*back);
    EXPECT_EQ(**back, d);
  }
  // With its slot byte the datagram does not fit: dropped, the lane goes on.
  ASSERT_TRUE(lane.send(Bytes(max, 0xee)));
  const Bytes next = {1, 2, 3};
  ASSERT_TRUE(lane.send(next));
  auto back = receive();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, next);
  {
    std::lock_guard lock(lanes.front()->table_mu);
    EXPECT_TRUE(lanes.front()->table[0]);
  }
  lane = UdpLane();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool freed = false;
  while (!freed && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(lanes.front()->table_mu);
      freed = !lanes.front()->table[0];
    }
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed);
}

// A mesh entry of any protocol code but 0 and 1 is a QUIC-lane client of its
// own, cached under "mesh@"; its mesh stream reaches the node's mesh service.
TEST_F(QuicClients, MeshEntryClientReachesTheMeshService) {
  group = make_group();
  ASSERT_TRUE(group);
  auto& f = dynamic_cast<Factory&>(*factory);
  const auto port = std::to_string(server->endpoint().port());
  const auto address = *rules::SocketAddr::parse("127.0.0.1:" + port);
  auto entry = mesh_entry_client(f, address, 7, {});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->host, "mesh@127.0.0.1:" + port);
  ASSERT_EQ(entry->transport->kind, Transport::Quic);
  EXPECT_NE(entry->transport, group->clients()[0].transport);
  EXPECT_EQ(mesh_entry_client(f, address, 7, {})->transport, entry->transport);
  auto mesh = run(open_mesh_stream(*entry));
  ASSERT_TRUE(std::holds_alternative<ProxiedStream>(mesh)) << std::get<ProxyClientError>(mesh).text();
  const std::vector<std::uint8_t> data(30000, 0x24);
  EXPECT_EQ(run(testing::echo_round_trip(*std::get<ProxiedStream>(mesh).stream, data)), data);
}

// A lane the node closed gives way: the next stream runs on a new lane.
TEST_F(QuicClients, ClosedLaneFailsOverToANewOne) {
  group = make_group();
  ASSERT_TRUE(group);
  auto& quic = *group->clients()[0].transport->quic;
  FlowTarget t{echo.local_endpoint(), std::nullopt, false};
  auto first = run(open_tcp_stream(group->clients()[0], t));
  ASSERT_TRUE(std::holds_alternative<ProxiedStream>(first)) << std::get<ProxyClientError>(first).text();
  auto before = run(lanes_snapshot(quic));
  ASSERT_EQ(before.size(), 1u);
  auto old = before.front();
  asio::post(old->strand, [c = old->conn] { c->close(0, "gone"); });
  std::get<ProxiedStream>(first).stream.reset();
  auto second = run(open_tcp_stream(group->clients()[0], t));
  ASSERT_TRUE(std::holds_alternative<ProxiedStream>(second)) << std::get<ProxyClientError>(second).text();
  const std::vector<std::uint8_t> data(40000, 0x17);
  EXPECT_EQ(run(testing::echo_round_trip(*std::get<ProxiedStream>(second).stream, data)), data);
  auto after = run(lanes_snapshot(quic));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.front(), old);
  settle_probe_sweep();
}

// The lane's receive window follows the memory model after the lane is made:
// its ticker re-sizes it every second, so a change of the pressure tier
// reaches a lane that only waits. Above the 5 MiB base the window is
// accounted in the window pool; under high pressure nothing is, and the
// account comes back when the pressure is gone.
TEST_F(QuicClients, LaneWindowIsResizedWhileTheLaneWaits) {
  namespace mem = infra::memory;
  auto& model = mem::memory_model();
  mem::reset_memory_model();
  // The model is the process's: it is put back however the test ends.
  struct Restore {
    mem::MemoryModel& m;
    bool governor = m.governor_enabled.load();
    std::uint64_t budget = m.class_budget[mem::kWindowPool].load();
    ~Restore() {
      m.tier = 0;
      m.class_budget[mem::kWindowPool] = budget;
      m.governor_enabled = governor;
      mem::reset_memory_model();
    }
  } restore{model};
  model.governor_enabled = true;
  model.tier = 0;
  model.class_budget[mem::kWindowPool] = std::uint64_t{80} << 20;  // 5 MiB + 80/8 MiB wanted
  group = make_group();
  ASSERT_TRUE(group);
  auto connected = run(connect_lane(*group->clients()[0].transport->quic));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<QuicLane>>(connected))
      << std::get<QuicLaneError>(connected).text();
  auto lane = std::get<std::shared_ptr<QuicLane>>(connected);
  EXPECT_EQ(lane->accounted.load(), std::uint64_t{10} << 20);

  // Waits (bounded) for the ticker to bring the account to `want`.
  const auto settles_at = [&](std::uint64_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (lane->accounted.load() != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return lane->accounted.load() == want;
  };
  model.tier = static_cast<std::uint8_t>(mem::PressureLevel::High);
  EXPECT_TRUE(settles_at(0)) << lane->accounted.load();
  model.tier = 0;
  model.class_budget[mem::kWindowPool] = std::uint64_t{40} << 20;
  EXPECT_TRUE(settles_at(std::uint64_t{5} << 20)) << lane->accounted.load();
  EXPECT_FALSE(lane->closed.load());
}

// Without the pin the node's certificate is refused: the connect fails and
// the node never sees a stream, so the token never leaves.
TEST_F(QuicClients, UnpinnedNodeGetsNothing) {
  set_proxy_settings(ProxySettings{});
  group = make_group();
  ASSERT_TRUE(group);
  auto r = run(connect_dns_client(group->clients()[0], Bytes{0, 1, 2}));
  ASSERT_TRUE(std::holds_alternative<ProxyClientError>(r));
  EXPECT_EQ(std::get<ProxyClientError>(r).transport, Transport::Quic);
  // The handshake is refused by this side; the lane set-up fails (a refused
  // handshake or its time-out).
  const auto text = std::get<ProxyClientError>(r).text();
  EXPECT_TRUE(text == "proxy error: connect timeout" || text.rfind("proxy error: connection: ", 0) == 0) << text;
  EXPECT_EQ(server->refused(), 0);
  EXPECT_TRUE(run(lanes_snapshot(*group->clients()[0].transport->quic)).empty());
}

// A wrong token: the node resets the "udp" stream, so the control answer never
// comes; that is a lane failure, so the new lane is closed again.
TEST_F(QuicClients, WrongTokenIsRefusedByTheNode) {
  group = make_group("not-the-token");
  ASSERT_TRUE(group);
  const auto u = udp.local_endpoint();
  auto r = run(open_udp_lane(group->clients()[0], FlowTarget{Endpoint(u.address(), u.port()), std::nullopt, false}));
  ASSERT_TRUE(std::holds_alternative<ProxyClientError>(r));
  EXPECT_EQ(std::get<ProxyClientError>(r).text().rfind("proxy error: read control data: ", 0), 0u)
      << std::get<ProxyClientError>(r).text();
  EXPECT_EQ(server->refused(), 1);
  EXPECT_TRUE(run(lanes_snapshot(*group->clients()[0].transport->quic)).empty());
}

TEST(QuicLaneErrors, TextsAndClasses) {
  using K = QuicLaneError::Kind;
  struct Case {
    QuicLaneError e;
    const char* text;
    bool lane_failure;
  };
  const auto reset = std::make_error_code(std::errc::connection_reset);
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const Case cases[] = {
      {QuicLaneError::timeout("connect"), "connect timeout", true},
      {QuicLaneError::timeout("open tcp stream"), "open tcp stream timeout", true},
      {{K::ControlError, {}, {}}, "control data transfer error", false},
      {{K::DnsClientPoisoned, {}, {}}, "dns client is poisoned, reopen stream to retry", true},
      {{K::NoAvailableLane, {}, {}}, "all quic connections are out of lane ids", false},
      {{K::SendControl, "broken", std::make_error_code(std::errc::broken_pipe)}, "send control data: broken", true},
      {{K::SendControl, "denied", denied}, "send control data: denied", false},
      {{K::SendDnsLength, "reset", reset}, "send dns query length: reset", true},
      {{K::ReadDnsLength, "eof", asio::error::make_error_code(asio::error::eof)}, "read dns response length: eof",
       true},
      {{K::SerializeHeader, "too long", {}}, "serialize header: too long", false},
      {{K::CreateEndpoint, "x", {}}, "create endpoint: x", false},
      {{K::OpenBi, "x", {}}, "open bi: x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(is_lane_failure(c.e), c.lane_failure) << c.text;
  }
  EXPECT_EQ(lane_error_class(QuicLaneError::timeout("connect")), 0);
  EXPECT_EQ(lane_error_class({K::CreateEndpoint, {}, {}}), 1);
  EXPECT_EQ(lane_error_class({K::Connecting, {}, {}}), 2);
  EXPECT_EQ(lane_error_class({K::OpenBi, {}, {}}), 3);
  EXPECT_EQ(QuicLaneError::timeout("dns query").debug(), "Timeout { operation: \"dns query\", source: Elapsed(()) }");
  EXPECT_EQ(ProxyClientError::of(QuicLaneError{K::ControlError, {}, {}}).debug(), "Quic(ControlError)");
}

// A DNS message above 65,535 bytes is refused before anything is written, and
// a failed exchange poisons the stream for good.
TEST(QuicLaneDns, OverlongQueryRefusedAndPoisonSticks) {
  asio::thread_pool pool{1};
  auto [mine, theirs] = make_stream_pipe(pool.get_executor(), 1 << 20);
  DnsLaneStream s;
  s.stream = std::move(mine);
  auto run = [&](auto a) { return asio::co_spawn(pool, std::move(a), asio::use_future).get(); };
  auto big = run(exchange_dns_on_lane(s, Bytes(70000, 1)));
  ASSERT_TRUE(std::holds_alternative<QuicLaneError>(big));
  EXPECT_EQ(std::get<QuicLaneError>(big).kind, QuicLaneError::Kind::SendDnsLength);
  EXPECT_FALSE(s.poisoned->load());
  // The node sends one byte of the length and ends the stream.
  run([&]() -> asio::awaitable<void> {
    const std::uint8_t one[1] = {0};
    co_await theirs->write_all(one);
    co_await theirs->shutdown_write();
  }());
  auto cut = run(exchange_dns_on_lane(s, Bytes(29, 2)));
  ASSERT_TRUE(std::holds_alternative<QuicLaneError>(cut));
  EXPECT_EQ(std::get<QuicLaneError>(cut).kind, QuicLaneError::Kind::ReadDnsLength);
  EXPECT_TRUE(s.poisoned->load());
  auto again = run(exchange_dns_on_lane(s, Bytes(29, 2)));
  ASSERT_TRUE(std::holds_alternative<QuicLaneError>(again));
  EXPECT_EQ(std::get<QuicLaneError>(again).kind, QuicLaneError::Kind::DnsClientPoisoned);
  // What went out: 0x00 0x1D and the 29 bytes, once.
  auto wire = run([&]() -> asio::awaitable<Bytes> {
    Bytes out(31);
    std::size_t got = 0;
    while (got < out.size()) got += co_await theirs->read_some(std::span(out).subspan(got));
    co_return out;
  }());
  EXPECT_EQ(wire[0], 0x00);
  EXPECT_EQ(wire[1], 0x1D);
  s.stream.reset();
  theirs.reset();
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace corvel::proxy
