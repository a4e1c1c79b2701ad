#include "engine/proxy/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/proxy/factory.hpp"
#include "engine/proxy/streams.hpp"
#include "engine/proxy/udp_forward.hpp"
#include "lib/async/event.hpp"

namespace corvel::proxy {
namespace {

TEST(NodeEntry, FamiliesAndTransports) {
  struct Case {
    const char* text;
    bool v4, v6;
    EntryTransport t;
  };
  const Case cases[] = {
      {"1.2.3.4:443", true, false, EntryTransport::H2},
      {"[2001:db8::1]:443", true, false, EntryTransport::H2},
      {"@[2001:db8::1]:443", true, true, EntryTransport::H2},
      {"quic@[2001:db8::1]:443", true, true, EntryTransport::Quic},
      {"ipv6@[2001:db8::1]:443", false, true, EntryTransport::H2},
      {"4+6@[2001:db8::1]:443", true, true, EntryTransport::H2},
      {"vless,quic@[2001:db8::1]:443", true, true, EntryTransport::Quic},
      {"quic+vless@[2001:db8::1]:443", true, true, EntryTransport::Vless},
      {"IPV4@[2001:db8::1]:443", true, true, EntryTransport::H2},
      {" v4 , @1.2.3.4:1", true, false, EntryTransport::H2},
  };
  for (const auto& c : cases) {
    auto e = parse_node_entry(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->families.support_v4, c.v4) << c.text;
    EXPECT_EQ(e->families.support_v6, c.v6) << c.text;
    EXPECT_EQ(e->transport, c.t) << c.text;
  }
  for (const char* bad : {"1.2.3.4", "host:443", "1.2.3.4:99999", "[1.2.3.4]:1", "2001:db8::1:443", "x@"})
    EXPECT_FALSE(parse_node_entry(bad)) << bad;
}

TEST(ExclusiveRules, DefaultsSetAndErrors) {
  reset_exclusive_rules();
  EXPECT_EQ(host_is_exclusive("img.cdn.example"), RequestKind::Exclusive);
  EXPECT_EQ(host_is_exclusive("mycdn.example"), RequestKind::Exclusive);
  EXPECT_EQ(host_is_exclusive("s3-eu.example"), RequestKind::Exclusive);
  EXPECT_EQ(host_is_exclusive("LifeStream.example"), RequestKind::Exclusive);
  EXPECT_EQ(host_is_exclusive("example.org"), RequestKind::Normal);
  EXPECT_EQ(host_is_exclusive(std::nullopt), RequestKind::Normal);

  auto bad = set_exclusive_rules("cdn:edge, Video ,:prefix");
  EXPECT_EQ(std::get<std::string>(bad), "empty keyword in: :prefix");
  auto mode = set_exclusive_rules("a:b:prefix");
  EXPECT_EQ(std::get<std::string>(mode), "unknown match mode: b:prefix");
  EXPECT_EQ(list_exclusive_rules().size(), 8u);

  auto ok = set_exclusive_rules(" Foo:prefix, bar ,baz:edge");
  EXPECT_EQ(std::get<std::size_t>(ok), 3u);
  EXPECT_EQ(list_exclusive_rules(), (std::vector<std::string>{"foo:prefix", "bar:contains", "baz:edge"}));
  EXPECT_EQ(host_is_exclusive("www.foobar.x"), RequestKind::Exclusive);
  reset_exclusive_rules();
}

TEST(YamuxMode, ParseAndStore) {
  EXPECT_EQ(parse_yamux_mode("force"), YamuxMode::Force);
  EXPECT_FALSE(parse_yamux_mode("Force"));
  set_yamux_mode(YamuxMode::Off);
  EXPECT_EQ(yamux_mode(), YamuxMode::Off);
  set_yamux_mode(YamuxMode::Auto);
}

TEST(Traffic, CountsSnapshotAndMergeBack) {
  (void)take_traffic_snapshot();
  reset_traffic_bytes();
  add_tx("a", 300);
  add_rx("a", 1200);
  count_dns("a");
  add_tx("", 5);  // no client name: nothing counted
  EXPECT_EQ(traffic_bytes(), (std::pair<std::uint64_t, std::uint64_t>{300, 1200}));
  EXPECT_EQ(traffic_of("a"), (Traffic{1, 300, 1200}));
  auto snap = take_traffic_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_FALSE(traffic_of("a"));
  EXPECT_FALSE(take_traffic_snapshot());
  EXPECT_TRUE(merge_traffic_map(*snap));
  EXPECT_TRUE(merge_traffic_map(*snap));
  EXPECT_EQ(traffic_of("a"), (Traffic{2, 600, 2400}));
  const std::uint8_t junk[] = {0x93, 1, 2};
  EXPECT_FALSE(merge_traffic_map(junk));
  EXPECT_EQ(traffic_of("a"), (Traffic{2, 600, 2400}));
  (void)take_traffic_snapshot();
}

TEST(VlessClient, KeyAlphabetsAndErrors) {
  rules::VlessInstance inst;
  inst.domain.push_back(rules::Text("a.example"));
  inst.short_id = 0x0102030405060708ull;
  inst.key = rules::Text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  Endpoint addr(asio::ip::make_address("1.2.3.4"), 443);
  auto v = build_vless_client(inst, addr, "vless@1.2.3.4:443", {1, 2});
  ASSERT_TRUE(std::holds_alternative<VlessClient>(v));
  EXPECT_EQ(std::get<VlessClient>(v).public_key[31], 31);
  EXPECT_EQ(std::get<VlessClient>(v).short_id[7], 8);
  EXPECT_EQ(std::get<VlessClient>(v).user_id[7], 1);
  inst.key = rules::Text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");  // URL-safe alphabet, no padding
  EXPECT_TRUE(std::holds_alternative<VlessClient>(build_vless_client(inst, addr, "h", {})));
  inst.key = rules::Text("AAEC");
  EXPECT_EQ(std::get<std::string>(build_vless_client(inst, addr, "h", {})).rfind("invalid public key: ", 0),
            0u);
  inst.domain.clear();
  EXPECT_EQ(std::get<std::string>(build_vless_client(inst, addr, "h", {})), "empty domain list");
}

// Assigning a lane ends the lane held before (its channels close) and keeps
// the assigned one working; both lanes' channels stay alive while their
// other holders have them.
TEST(UdpLaneHandle, MoveAssignEndsTheOldLaneOnly) {
  auto old_to = std::make_shared<OutboundChannel>(kDatagramQueue);
  auto old_from = std::make_shared<DatagramChannel>(kDatagramQueue);
  auto new_to = std::make_shared<OutboundChannel>(kDatagramQueue);
  auto new_from = std::make_shared<DatagramChannel>(kDatagramQueue);
  UdpLane lane(old_to, old_from);
  lane = UdpLane(new_to, new_from);
  OutboundDatagram out = std::make_shared<const Bytes>(Bytes{1});
  Bytes in = {1};
  EXPECT_EQ(old_to->try_send(out), tavo::async::TrySend::closed);
  EXPECT_EQ(old_from->try_send(in), tavo::async::TrySend::closed);
  EXPECT_EQ(old_to.use_count(), 1);
  EXPECT_EQ(new_to.use_count(), 2);
  EXPECT_TRUE(lane.send(Bytes{7}));
  EXPECT_EQ(new_from->try_send(in), tavo::async::TrySend::ok);
  lane = UdpLane();
  EXPECT_EQ(new_to.use_count(), 1);
  EXPECT_EQ(new_from->try_send(in), tavo::async::TrySend::closed);
}

// 40 datagrams from the node while the flow reads nothing: the flow's channel
// keeps the first 32, the other 8 are dropped, and all 40 are counted in the
// client's rx (the count comes before the hand-over). The node's side waits
// for room, so every datagram reaches the forwarder.
TEST(UdpLaneForwarder, KeepsThirtyTwoOfFortyAndCountsAll) {
  (void)take_traffic_snapshot();
  reset_traffic_bytes();
  asio::io_context io;
  auto from_node = std::make_shared<DatagramChannel>(kDatagramQueue);
  auto flow = std::make_shared<DatagramChannel>(kDatagramQueue);
  asio::co_spawn(io, forward_from_node(from_node, flow, "udp-host"), asio::detached);
  int handed = 0;
  std::uint64_t bytes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) {
          bytes += 100 + i;
          if (co_await from_node->send(Bytes(100 + i, static_cast<std::uint8_t>(i)))) ++handed;
        }
        from_node->close();
      },
      asio::detached);
  io.run();  // both tasks end: the node's side closes, the forwarder drains and ends
  EXPECT_EQ(handed, 40);
  const auto counted = traffic_of("udp-host");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->rx, bytes);
  EXPECT_EQ(counted->tx, 0u);
  for (int i = 0; i < 32; ++i) {
    auto d = flow->try_receive();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(*d, Bytes(100 + i, static_cast<std::uint8_t>(i)));
  }
  EXPECT_FALSE(flow->try_receive());
  EXPECT_TRUE(flow->is_closed());
  (void)take_traffic_snapshot();
}

// Mesh entry clients: the transport by protocol code, the VLESS instance by
// the entry's server names or its address, the families by the address, and
// one cached client per entry address.
TEST(MeshEntryClient, TransportsInstancesAndCache) {
  const auto key = rules::Text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  auto context = [&] {
    BuildContext ctx;
    ctx.token = "Bearer t";
    ctx.user_id = {1, 2};
    rules::VlessEndpoint first;
    first.address = *rules::SocketAddr::parse("203.0.113.7:8443");
    first.instance = {key, {rules::Text("one.example")}, 0x0102030405060708ull};
    ctx.vless.push_back(first);
    ctx.yamux.push_back(*rules::SocketAddr::parse("203.0.113.9:443"));
    rules::VlessEndpoint yamux = first;
    yamux.address = ctx.yamux.front();
    ctx.vless.push_back(yamux);
    return ctx;
  };
  auto at = [](const char* ip, std::uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); };
  struct Case {
    const char* name;
    Endpoint address;
    std::uint8_t protocol;
    std::vector<std::string> domains;
    std::optional<Transport> kind;  // none: no client
  };
  const Case cases[] = {
      {"h2", at("203.0.113.7", 443), 0, {}, Transport::H2},
      {"vless by address", at("203.0.113.7", 8443), 1, {}, Transport::Vless},
      {"no instance at the address", at("203.0.113.7", 443), 1, {}, std::nullopt},
      {"vless by server names", at("198.51.100.1", 443), 1, {"a.example", "b.example"}, Transport::Vless},
      {"yamux address", at("203.0.113.9", 443), 1, {}, Transport::Yamux},
      {"quic", at("203.0.113.7", 443), 7, {}, Transport::Quic},
      {"quic v6", at("2001:db8::1", 443), 2, {}, Transport::Quic},
  };
  set_yamux_mode(YamuxMode::Auto);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context();
    auto parts = build_mesh_vless_client(ctx, c.address, c.protocol, c.domains);
    ASSERT_EQ(parts.has_value(), c.kind.has_value());
    if (!parts) {
      EXPECT_TRUE(ctx.cache.empty());
      continue;
    }
    EXPECT_EQ(parts->transport->kind, *c.kind);
    EXPECT_EQ(parts->host, "mesh@" + endpoint_text(c.address));
    const bool v4 = c.address.address().is_v4();
    EXPECT_EQ(parts->families, (EndpointProtocol{v4, !v4}));
    if (!c.domains.empty()) {
      // The first instance's key and short id with exactly the entry's names.
      EXPECT_EQ(parts->transport->vless->server_names, c.domains);
      EXPECT_EQ(parts->transport->vless->short_id[7], 8);
      EXPECT_EQ(parts->transport->vless->public_key[31], 31);
    }
    // The second call returns the cached client: the same transport and probe cell.
    auto again = build_mesh_vless_client(ctx, c.address, c.protocol, c.domains);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->transport, parts->transport);
    EXPECT_EQ(again->probe, parts->probe);
    EXPECT_EQ(ctx.cache.size(), 1u);
  }
  // Server names given but no instance to take the key from; a token that is no header value.
  BuildContext empty;
  EXPECT_FALSE(build_mesh_vless_client(empty, at("203.0.113.7", 443), 1, {"a.example"}));
  empty.token = "bad\ntoken";
  EXPECT_FALSE(build_mesh_vless_client(empty, at("203.0.113.7", 443), 0, {}));
  EXPECT_TRUE(empty.cache.empty());
}


// A rebuild takes over the clients of the previous factory whose settings did
// not change (the same transport record, so their carriers and probes stay)
// and builds the rest anew: a changed token changes every client, a changed
// short id only that node's, a forced yamux mode turns VLESS clients into
// yamux ones and keeps the others; a previous factory busy adding a mesh
// client gives nothing, and mesh clients are never carried over. An empty
// local lane gives no local group; of two services with one key the later
// one stays.
TEST(ClientFactory, RebuildKeepsWhatDidNotChange) {
  asio::io_context io;  // never run: no group task starts, nothing is dialled
  auto builder = make_client_factory_builder(io.get_executor());
  const auto key = rules::Text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  const char* h2 = "us1@203.0.113.1:443";
  const char* vless_a = "vless@203.0.113.7:8443";
  const char* vless_b = "vless@203.0.113.8:8443";
  const char* quic = "quic@203.0.113.9:443";
  auto inputs = [&](std::string token, std::uint64_t short_id_b) {
    rules::ClientGroupInputs in;
    in.authorization = std::move(token);
    in.vless.uuid = {1, 2};
    rules::VlessEndpoint a, b;
    a.address = *rules::SocketAddr::parse("203.0.113.7:8443");
    a.instance = {key, {rules::Text("one.example")}, 0x0102030405060708ull};
    b.address = *rules::SocketAddr::parse("203.0.113.8:8443");
    b.instance = {key, {rules::Text("two.example")}, short_id_b};
    in.vless.instance = {a, b};
    for (const char* n : {h2, vless_a, vless_b, quic}) in.across.nodes.push_back(rules::Text(n));
    rules::Lane first, later;
    first.nodes.push_back(rules::Text(h2));
    later.nodes.push_back(rules::Text(vless_a));
    in.services = {{rules::Text("svc"), first}, {rules::Text("svc"), later}};
    return in;
  };
  // host -> (transport record, kind) of the across group's clients.
  using Clients = std::map<std::string, std::pair<const void*, Transport>>;
  auto clients_of = [](const std::shared_ptr<rules::ClientFactory>& f) {
    Clients out;
    auto g = proxy_group_of(f->preferred_group());
    if (!g) return out;
    for (const auto& c : g->clients()) out[c.host] = {c.transport.get(), c.transport->kind};
    return out;
  };
  set_yamux_mode(YamuxMode::Auto);
  auto first = builder->build_fresh(inputs("Bearer t", 1), [](std::string_view) {}, std::chrono::seconds(300));
  ASSERT_TRUE(first);
  const auto before = clients_of(first);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(first->fallback_group(), nullptr);
  auto svc = proxy_group_of(first->find_group("svc"));
  ASSERT_TRUE(svc);
  ASSERT_EQ(svc->clients().size(), 1u);
  EXPECT_EQ(svc->clients()[0].host, vless_a);
  // A mesh client in the first factory's cache.
  auto& fa = dynamic_cast<Factory&>(*first);
  ASSERT_TRUE(mesh_entry_client(fa, *rules::SocketAddr::parse("203.0.113.7:8443"), 1, {}));

  struct Case {
    const char* name;
    std::string token;
    std::uint64_t short_id_b;
    YamuxMode mode;
    bool busy;                          // the previous factory's permit is held
    std::set<std::string> kept;         // hosts whose client is taken over
    std::map<std::string, Transport> kinds;  // changed kinds
  };
  const Case cases[] = {
      {"unchanged", "Bearer t", 1, YamuxMode::Auto, false, {h2, vless_a, vless_b, quic}, {}},
      {"one short id", "Bearer t", 2, YamuxMode::Auto, false, {h2, vless_a, quic}, {}},
      {"token", "Bearer u", 1, YamuxMode::Auto, false, {}, {}},
      {"yamux forced", "Bearer t", 1, YamuxMode::Force, false, {h2, quic},
       {{vless_a, Transport::Yamux}, {vless_b, Transport::Yamux}}},
      {"busy", "Bearer t", 1, YamuxMode::Auto, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_yamux_mode(c.mode);
    // Another thread holds the permit (as a flow adding a mesh client would).
    std::promise<void> held, release;
    std::thread holder;
    if (c.busy) {
      holder = std::thread([&] {
        std::lock_guard lock(fa.permit());
        held.set_value();
        release.get_future().wait();
      });
      held.get_future().wait();
    }
    auto next = builder->rebuild(first, inputs(c.token, c.short_id_b), [](std::string_view) {}, std::chrono::seconds(300));
    if (holder.joinable()) {
      release.set_value();
      holder.join();
    }
    ASSERT_TRUE(next);
    const auto after = clients_of(next);
    ASSERT_EQ(after.size(), 4u);
    for (const auto& [host, was] : before) {
      ASSERT_TRUE(after.count(host)) << host;
      EXPECT_EQ(after.at(host).first == was.first, c.kept.count(host) == 1) << host;
      const auto kind = c.kinds.count(host) ? c.kinds.at(host) : was.second;
      EXPECT_EQ(after.at(host).second, kind) << host;
    }
    for (const auto& [text, parts] : dynamic_cast<Factory&>(*next).context().cache)
      EXPECT_NE(text.rfind("mesh@", 0), 0u) << text;
  }
  set_yamux_mode(YamuxMode::Auto);
}

// The factory's groups tell the notifier it is given of a success through a
// node other than the held one, with that node's serial: a task tried both
// nodes, the first failed, and a hold on it began while the second was still
// trying.
TEST(ClientFactory, GroupsTellTheNotifierOfASuccessThroughAnotherNodeThanTheHeldOne) {
  asio::io_context io;
  auto builder = make_client_factory_builder(io.get_executor());
  rules::ClientGroupInputs in;
  in.authorization = "Bearer t";
  for (const char* n : {"us1@203.0.113.1:443", "us2@203.0.113.2:443"}) in.across.nodes.push_back(rules::Text(n));
  in.across.serial = {{rules::Text("node-1"), *rules::SocketAddr::parse("203.0.113.1:443")},
                      {rules::Text("node-2"), *rules::SocketAddr::parse("203.0.113.2:443")}};
  std::vector<std::string> told;
  auto f = builder->build_fresh(in, [&](std::string_view m) { told.emplace_back(m); }, std::chrono::seconds(300));
  ASSERT_TRUE(f);
  auto g = proxy_group_of(f->preferred_group());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->clients().size(), 2u);
  const auto serial_of = [&](const std::string& host) {
    for (std::size_t i = 0; i < g->clients().size(); ++i)
      if (g->clients()[i].host == host) return g->node_serials().at(g->serial_index_of(i));
    return std::string();
  };
  const std::string held = serial_of("us1@203.0.113.1:443"), other = serial_of("us2@203.0.113.2:443");
  ASSERT_EQ(held, "node-1");
  ASSERT_EQ(other, "node-2");
  tavo::async::Event second_may_succeed;
  bool second_started = false, done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await g->run_task<int>(
            0, false, [&](const ProxyClient& c) -> asio::awaitable<std::variant<int, ProxyClientError>> {
              if (c.host == "us1@203.0.113.1:443") co_return ProxyClientError::of(ProxyError::h2(c.host));
              second_started = true;
              co_await second_may_succeed.wait();
              co_return 1;
            });
        EXPECT_TRUE(std::holds_alternative<GroupSuccess<int>>(r));
        done = true;
      },
      asio::detached);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!second_started && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(second_started);
  EXPECT_TRUE(told.empty());
  g->optimize_client(rules::Text(held), true);
  second_may_succeed.set();
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(g->selected_serial(), held);
  EXPECT_EQ(told, std::vector<std::string>{other});
}

}  // namespace
}  // namespace corvel::proxy
