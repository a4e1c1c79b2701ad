// The engine through corvel.h with a proxy route to the HTTP/2 node stand-in:
// the service stand-in's catalogue names the node, its rules send the
// gateway through the node's group, and the local SOCKS5 proxy carries a
// curl download to an address that only the node knows (its route map leads
// to a loopback HTTP server). The probe, the traffic totals and the traffic
// report to the service come from the real clients. A name that only the
// node knows resolves through the group when its question enters through the
// engine's packet input.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "engine/dataplane/netstack/tests/test_util.hpp"
#include "engine/dns/state/fakeip.hpp"
#include "engine/dns/state/persist.hpp"
#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/params.hpp"
#include "engine/proxy/records.hpp"
#include "engine/proxy/tests/engine_fixture.hpp"
#include "lib/dns/message.hpp"
#include "lib/dns/text.hpp"
#include "lib/trust/test_seam.hpp"
#include "testing/h2_node/node.hpp"
#include "testing/service/standin.hpp"
#include "testing/socks5/udp_client.hpp"
#include "testing/wait/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using corvel::proxy::testing::Bytes;
using corvel::proxy::testing::HttpServer;
using corvel::proxy::testing::random_blob;
using corvel::proxy::testing::read_file;
using corvel::proxy::testing::sh;
using corvel::proxy::testing::StandinEngine;
using corvel::proxy::testing::UdpEcho;

// The UDP packets the engine hands back.
struct PacketSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> packets;

  static void receive(void* ctx, BytesIter it) {
    auto* self = static_cast<PacketSink*>(ctx);
    std::lock_guard lock(self->mu);
    for (BorrowBytes b = it.next(it.ctx); b.ptr; b = it.next(it.ctx))
      self->packets.emplace_back(b.ptr, b.ptr + b.len);
    self->cv.notify_all();
  }
  // The payload of the first UDP packet from `from_port` to `to_port`.
  std::optional<Bytes> wait_udp(std::uint16_t from_port, std::uint16_t to_port, std::chrono::seconds limit) {
    namespace t = corvel::lwip::test;
    std::unique_lock lock(mu);
    std::optional<Bytes> found;
    cv.wait_for(lock, limit, [&] {
      for (const auto& p : packets) {
        const auto parsed = t::parse(p);
        if (parsed.ok && parsed.proto == 17 && parsed.sport == from_port && parsed.dport == to_port) {
          found = parsed.payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

class EngineThroughNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sh("command -v curl > /dev/null")) GTEST_SKIP() << "needs curl";
    blob_ = random_blob(1 << 20, 7);
    web_ = std::make_unique<HttpServer>(pool_.get_executor(), blob_);
    tavo::testing::H2NodeConfig nc;
    nc.token = tavo_standin_authorization();  // the engine's access token
    // An outside address that only the node resolves: its route map leads to
    // the loopback server, so nothing leaves this machine.
    nc.routes["203.0.113.7:80"] = web_->endpoint();
    echo_ = std::make_unique<UdpEcho>(asio::make_strand(pool_.get_executor()));
    nc.routes["203.0.113.7:7777"] = asio::ip::tcp::endpoint(echo_->endpoint().address(), echo_->endpoint().port());
    nc.zone["web.test"] = "203.0.113.7";
    node_ = std::make_unique<tavo::testing::H2Node>(pool_.get_executor(), nc);
    tavo::trust::testing::add_test_root(node_->root_der());

    standin_ = tavo_standin_start();
    ASSERT_NE(standin_, nullptr);
    node_entry_ = "127.0.0.1:" + std::to_string(node_->port());
    const char* nodes[] = {node_entry_.c_str()};
    tavo_standin_set_nodes(standin_, nodes, 1, "2");
    ASSERT_NO_FATAL_FAILURE(
        engine_.start(standin_, &PacketSink::receive, &sink_, [this](const std::string& dir) { prepare(dir); }));
    engine_handle_ = engine_.handle();
    dir_ = engine_.dir();
  }

  // Saved state for the engine's data folder, written before the engine starts.
  virtual void prepare(const std::string&) {}

  void TearDown() override {
    // A failed test keeps the engine's folder for a look.
    engine_.stop(HasFailure());
    if (standin_) tavo_standin_stop(standin_);
    if (node_) node_->stop();
    if (web_) web_->stop();
    if (echo_) echo_->stop();
    std::this_thread::sleep_for(50ms);
    pool_.stop();
    pool_.join();
    tavo::trust::testing::clear_test_roots();
  }

  // Starts the local SOCKS5 proxy on a port the engine then holds; 0 when none came up.
  std::uint16_t socks5() {
    const auto port = engine_.start_socks5();
    EXPECT_TRUE(port) << "no SOCKS5 port: " << corvel_last_error(engine_handle_);
    return port.value_or(0);
  }

  // Split routing: the rule texts apply, and names under "test" take the
  // across lane (the node's group); direct questions go to loopback only.
  void split_routing() {
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    CorvelAddress address{};
    address.ipv4[0] = 10, address.ipv4[1] = 77, address.ipv4[3] = 1;  // the TUN's address
    address.has_ipv4 = 1;
    address.dns = loopback;
    address.dns_count = 1;
    ASSERT_EQ(corvel_set_address(engine_handle_, &address), 0) << corvel_last_error(engine_handle_);
    std::uint8_t selection[64];
    const auto selection_len = tavo_standin_split_selection(selection, sizeof selection);
    ASSERT_EQ(corvel_update_rules(engine_handle_, selection, selection_len), 0) << corvel_last_error(engine_handle_);
  }

  asio::thread_pool pool_{2};
  Bytes blob_;
  std::unique_ptr<HttpServer> web_;
  std::unique_ptr<UdpEcho> echo_;
  std::unique_ptr<tavo::testing::H2Node> node_;
  TavoStandin* standin_ = nullptr;
  std::string node_entry_;
  PacketSink sink_;
  StandinEngine engine_;
  CorvelHandle* engine_handle_ = nullptr;
  std::string dir_;
};

TEST_F(EngineThroughNode, Socks5DownloadProbeAndTotals) {
  const auto port = socks5();
  ASSERT_NE(port, 0);
  const std::string out = dir_ + "/download.bin";
  ASSERT_TRUE(sh("curl -sS --max-time 30 --socks5 127.0.0.1:" + std::to_string(port) + " -o " + out +
                 " http://203.0.113.7/"));
  EXPECT_TRUE(read_file(out) == blob_);
  EXPECT_GE(node_->requests.load(), 1);

  // The counters take a relayed chunk after its write: read until they hold the download.
  CorvelTrafficStats ts{};
  tavo::testing::eventually([&] {
    return corvel_traffic_stats(engine_handle_, &ts) == 0 && ts.received >= blob_.size() && ts.sent > 0;
  });
  ASSERT_EQ(corvel_traffic_stats(engine_handle_, &ts), 0);
  EXPECT_GE(ts.received, blob_.size());
  EXPECT_GT(ts.sent, 0u);

  // The report task posts the node's traffic (its first report comes 10 s
  // after the rules) and the health of the node connections to the service.
  auto& service = tavo::testing::standin_of(standin_);
  const auto params = corvel::lifecycle::engine_params();
  std::optional<corvel::proxy::Traffic> reported;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The health report follows the traffic report of the same round.
  auto health_posted = [&] { return !service.requests_to(params->health_path).empty(); };
  // A report round counts the bytes sampled by then; a later round may carry
  // the download's last second.
  auto complete = [&] { return reported && reported->rx >= blob_.size() && health_posted(); };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    reported.reset();
    for (const auto& req : service.requests_to(params->traffic_path)) {
      auto map = corvel::proxy::decode_traffic_map(req.body);
      ASSERT_TRUE(std::holds_alternative<corvel::proxy::TrafficMap>(map)) << std::get<std::string>(map);
      for (const auto& [host, traffic] : std::get<corvel::proxy::TrafficMap>(map)) {
        if (host != node_entry_) continue;
        if (!reported) reported.emplace();
        reported->rx += traffic.rx;
        reported->tx += traffic.tx;
      }
    }
    if (!complete()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(reported) << "no traffic report names " << node_entry_;
  EXPECT_GE(reported->rx, blob_.size());
  EXPECT_GT(reported->tx, 0u);
  const auto health = service.requests_to(params->health_path);
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.front().header("content-type"), "application/msgpack");
  EXPECT_FALSE(health.front().body.empty());

  EXPECT_EQ(corvel_probe(engine_handle_), 0) << corvel_last_error(engine_handle_);
  // The node's probe target answers 200: no usable node link.
  node_->probe_reply_200 = true;
  EXPECT_EQ(corvel_probe(engine_handle_), 5);
  EXPECT_STREQ(corvel_last_error(engine_handle_), "probe: no usable node link");
}

// curl --socks5-hostname leaves the name to the engine: a name that a rule
// sends through the node's group is resolved by the engine as a question from
// the tunnel would be, and fetched.
TEST_F(EngineThroughNode, Socks5HostnameResolvedByTheEngine) {
  ASSERT_NO_FATAL_FAILURE(split_routing());
  const auto port = socks5();
  ASSERT_NE(port, 0);
  const std::string out = dir_ + "/by_name.bin";
  ASSERT_TRUE(sh("curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(port) + " -o " + out +
                 " http://web.test/"));
  EXPECT_TRUE(read_file(out) == blob_);
  // A name nobody knows: the engine cannot resolve it and refuses the request.
  EXPECT_FALSE(sh("curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(port) +
                  " -o /dev/null http://nowhere.invalid/ 2>/dev/null"));
}

// A UDP ASSOCIATE whose datagrams name their destination: the engine resolves
// the name for each datagram and carries it through the node's group; the
// reply's header names the destination as the client wrote it. A name nobody
// knows drops only that datagram.
TEST_F(EngineThroughNode, Socks5UdpAssociateToAName) {
  ASSERT_NO_FATAL_FAILURE(split_routing());
  const auto port = socks5();
  ASSERT_NE(port, 0);
  tavo::testing::Socks5UdpClient client;
  ASSERT_TRUE(client.open(port));
  const Bytes payload = {'b', 'y', ' ', 'n', 'a', 'm', 'e'};
  auto reply = client.echo("web.test", 7777, payload, 30s);
  ASSERT_TRUE(reply) << "no answer through the association";
  EXPECT_EQ(reply->payload, payload);
  const Bytes named = {0x03, 8, 'w', 'e', 'b', '.', 't', 'e', 's', 't', 0x1e, 0x61};
  EXPECT_EQ(reply->address, named);
  EXPECT_FALSE(client.exchange("nowhere.invalid", 7777, payload, 3s));
  // The association goes on after the dropped datagram.
  const Bytes again = {'a', 'g', 'a', 'i', 'n'};
  reply = client.echo("web.test", 7777, again, 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, again);
}

// The console's listings read the engine's real flows and carriers: a slow
// SOCKS5 download through the node shows as a proxied TCP flow ("conn"), its
// HTTP/2 carrier to the node as a proxy connection ("proxy"), and the node's
// bytes in the session totals ("traffic").
TEST_F(EngineThroughNode, ConsoleListsRealFlowsCarriersAndTraffic) {
  auto command = [&](const char* text) {
    std::string out;
    EXPECT_EQ(corvel_command(engine_handle_, text, &out,
                             [](void* ctx, const char* line) {
                               *static_cast<std::string*>(ctx) += std::string(line) + "\n";
                             }),
              0)
        << text;
    return out;
  };
  const auto port = socks5();
  ASSERT_NE(port, 0);
  const std::string out = dir_ + "/slow.bin";
  // 1 MiB in 64 pieces 120 ms apart: the flow stays open for about 8 s.
  // (A rate limit in curl would not do: the sockets between the engine and
  // curl can take the whole blob at once, and the flow would end at once.)
  web_->set_pace(120ms);
  std::jthread download([&] {
    sh("curl -sS --max-time 60 --socks5 127.0.0.1:" + std::to_string(port) + " -o " + out + " http://203.0.113.7/");
  });
  // The flow's received total once its reporter has counted bytes (the
  // reporter ticks once a second).
  auto total_rx = [](const std::string& line) -> unsigned long long {
    const auto at = line.find(" total_rx=");
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 10, nullptr, 10);
  };
  std::string conn, proxy, seen_conn;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    conn = command("conn tcp 203.0.113.7:80");
    proxy = command("proxy");
    if (conn.find("(matched 1)") != std::string::npos) seen_conn = conn;
    if (conn.find("(matched 1)") != std::string::npos &&
        conn.find("status=communicating") != std::string::npos && total_rx(conn) > 0 &&
        proxy.find("protocol=h2") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(conn.find("protocol=tcp mode=proxy("), std::string::npos) << conn << "last listing with the flow:\n" << seen_conn;
  EXPECT_NE(conn.find("remote=Some(203.0.113.7:80)"), std::string::npos) << conn;
  EXPECT_NE(proxy.find("active proxy connections: 1\n"), std::string::npos) << proxy;
  // The carrier's pool charges its nominal bytes to the memory model: at least 2 MiB
  // for the one HTTP/2 carrier in the console's memory report.
  const auto mem = command("mem");
  const auto nominal_at = mem.find("windows         : nominal ");
  ASSERT_NE(nominal_at, std::string::npos) << mem;
  EXPECT_GE(std::strtod(mem.c_str() + nominal_at + 26, nullptr), 2.0) << mem;
  EXPECT_NE(proxy.find("remote=" + node_entry_), std::string::npos) << proxy;
  // The flow names the carrier it rides on, and its totals grow over the flow's life.
  const auto id_at = proxy.find("\nid=");
  ASSERT_NE(id_at, std::string::npos) << proxy;
  const std::string carrier_id = proxy.substr(id_at + 4, proxy.find(' ', id_at) - id_at - 4);
  EXPECT_NE(conn.find("carrier=Some(" + carrier_id + ")"), std::string::npos) << conn << proxy;
  const auto first_total = total_rx(conn);
  EXPECT_GT(first_total, 0u) << conn;
  std::string later;
  const auto grow_deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < grow_deadline) {
    later = command("conn tcp 203.0.113.7:80");
    if (later.find("(matched 1)") == std::string::npos || total_rx(later) > first_total) break;
    std::this_thread::sleep_for(200ms);
  }
  // Still running after more than a second at 128 KiB/s: more bytes counted than before.
  if (later.find("(matched 1)") != std::string::npos) EXPECT_GT(total_rx(later), first_total) << later;
  // "slow" lists only flows with bytes waiting; its count covers every flow.
  EXPECT_EQ(command("slow").rfind("active connections: ", 0), 0u);
  EXPECT_NE(command("conn udp").find("(matched 0)"), std::string::npos);
  download.join();
  EXPECT_TRUE(read_file(out) == blob_);

  std::string traffic;
  unsigned long long tx = 0, rx = 0;
  tavo::testing::eventually([&] {
    traffic = command("traffic");
    return std::sscanf(traffic.c_str(), "session tx=%llu rx=%llu", &tx, &rx) == 2 && rx >= blob_.size() && tx > 0;
  });
  ASSERT_EQ(std::sscanf(traffic.c_str(), "session tx=%llu rx=%llu", &tx, &rx), 2) << traffic;
  EXPECT_GE(rx, blob_.size());
  EXPECT_GT(tx, 0u);
}

TEST_F(EngineThroughNode, NameOnlyTheNodeKnowsResolvesThroughTheGroup) {
  namespace t = corvel::lwip::test;
  namespace dns = tavo::dns;
  ASSERT_NO_FATAL_FAILURE(split_routing());
  // 0-RTT "auto" answers a proxied name at once with a synthetic address (the
  // node resolves it when a flow comes); "off" asks the node through the group.
  struct Case {
    const char* mode;
    std::uint16_t id;
    bool node_asked;
  };
  for (const Case c : {Case{"auto", 0x5151, false}, Case{"off", 0x5252, true}}) {
    SCOPED_TRACE(c.mode);
    const auto mode = std::string("debug dns 0rtt ") + c.mode;
    ASSERT_EQ(corvel_command(engine_handle_, mode.c_str(), nullptr, [](void*, const char*) {}), 0);
    const int asked_before = node_->dns_queries.load();
    const auto query = *dns::encode(dns::make_query(c.id, *dns::Name::from_text("web.test."), dns::rtype::A));
    // The catalogue's DNS server, asked from the TUN's address.
    const std::uint16_t port = c.id;
    const auto packet = t::udp_packet(t::Addr::v4(10, 77, 0, 1), t::Addr::v4(8, 8, 8, 8), port, 53,
                                      Bytes(query.begin(), query.end()));
    corvel_input(engine_handle_, packet.data(), packet.size());
    const auto reply = sink_.wait_udp(53, port, 30s);
    ASSERT_TRUE(reply) << "no answer to the DNS question";
    EXPECT_EQ(node_->dns_queries.load() > asked_before, c.node_asked);
    const auto message = dns::parse(*reply);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header.id, c.id);
    EXPECT_EQ(message->response_code(), dns::rcode::NOERROR);
    EXPECT_EQ(message->answers.size(), 1u);
  }
  corvel_command(engine_handle_, "debug dns 0rtt auto", nullptr, [](void*, const char*) {});
}

// An engine that starts from a saved state of names held at synthetic addresses, and asks
// its DNS questions through the TUN.
class EngineWithSavedNames : public EngineThroughNode {
 protected:
  // Writes the state: names "held-<i>.example" at the addresses of indexes 1 to `count`,
  // each last used `age(i)` seconds ago.
  static void save_names(const std::string& dir, std::uint32_t count,
                         const std::function<std::uint64_t(std::uint32_t)>& age) {
    namespace d = corvel::dns;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::vector<d::IpCacheDisk> held;
    for (std::uint32_t i = 1; i <= count; ++i)
      held.push_back(d::IpCacheDisk{"held-" + std::to_string(i) + ".example", tavo::dns::rtype::A,
                                    d::fake_ipv4_from_index(i), std::nullopt, now - age(i)});
    auto bytes = d::encode_ip_cache(held);
    ASSERT_TRUE(bytes);
    std::ofstream(dir + "/fakeip.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  // An A question for `name` with id (and source port) `id`.
  void ask(std::uint16_t id, const std::string& name) {
    namespace t = corvel::lwip::test;
    namespace dns = tavo::dns;
    const auto query = *dns::encode(dns::make_query(id, *dns::Name::from_text(name), dns::rtype::A));
    const auto packet = t::udp_packet(t::Addr::v4(10, 77, 0, 1), t::Addr::v4(8, 8, 8, 8), id, 53,
                                      Bytes(query.begin(), query.end()));
    corvel_input(engine_handle_, packet.data(), packet.size());
  }
  // The address the answer to question `id` gives, or what is wrong with it.
  std::string answer(std::uint16_t id) {
    namespace dns = tavo::dns;
    const auto reply = sink_.wait_udp(53, id, 60s);
    if (!reply) return "no answer";
    const auto message = dns::parse(*reply);
    if (!message || message->header.id != id || message->response_code() != dns::rcode::NOERROR ||
        message->answers.size() != 1)
      return "not one answer";
    const auto* a = std::get_if<dns::Ipv4>(&message->answers[0].data);
    return a ? dns::ipv4_text(*a) : "not an address";
  }
};

// The saved state fills the IPv4 pool: every address is held by a name, ten of them (from
// index 5000, so that a new pool would not hand them out) idle for four days, the rest used
// a minute ago.
class EngineWithAFullPool : public EngineWithSavedNames {
 protected:
  static constexpr std::uint32_t kFirstOld = 5000, kOld = 10;
  static bool old(std::uint32_t i) { return i >= kFirstOld && i < kFirstOld + kOld; }
  void prepare(const std::string& dir) override {
    save_names(dir, corvel::dns::kFakeIpv4Limit - 1, [](std::uint32_t i) -> std::uint64_t { return old(i) ? 4 * 86400 : 60; });
  }
};

// Questions that find the pool exhausted are answered once a forced clean has freed the
// idle names' addresses: two asked at once each get one of them.
TEST_F(EngineWithAFullPool, AQuestionForANewNameGetsAnAddressTheForcedCleanFreed) {
  namespace t = corvel::lwip::test;
  namespace dns = tavo::dns;
  ASSERT_NO_FATAL_FAILURE(split_routing());
  ASSERT_EQ(corvel_command(engine_handle_, "debug dns 0rtt auto", nullptr, [](void*, const char*) {}), 0);
  ask(0x6161, "web.test.");
  ask(0x6262, "other.test.");
  const auto first = answer(0x6161), second = answer(0x6262);
  // Each gets one of the addresses the clean freed, and not the same one.
  std::set<std::string> freed;
  for (std::uint32_t i = kFirstOld; i < kFirstOld + kOld; ++i)
    freed.insert(dns::ipv4_text(corvel::dns::fake_ipv4_from_index(i)));
  EXPECT_TRUE(freed.count(first)) << first;
  EXPECT_TRUE(freed.count(second)) << second;
  EXPECT_NE(first, second);
}

// The saved state holds 100,000 names, so that every save of the engine's state walks a long
// recency order while it holds it.
class EngineWithManyNames : public EngineWithSavedNames {
 protected:
  static constexpr std::uint32_t kHeld = 100000;
  void prepare(const std::string& dir) override {
    save_names(dir, kHeld, [](std::uint32_t) -> std::uint64_t { return 60; });
  }
};

// Every rules update saves the engine's state in the background. Questions for new names
// asked while those saves run (each new name is looked up, given an address and recorded in
// the recency order the save walks) are all answered, each name again with its own address
// when asked twice; the state the engine saves at its stop holds every name it was given.
TEST_F(EngineWithManyNames, QuestionsAskedWhileTheStateIsSavedAreAnswered) {
  namespace t = corvel::lwip::test;
  namespace dns = tavo::dns;
  namespace d = corvel::dns;
  ASSERT_NO_FATAL_FAILURE(split_routing());
  ASSERT_EQ(corvel_command(engine_handle_, "debug dns 0rtt auto", nullptr, [](void*, const char*) {}), 0);
  constexpr int kRounds = 4, kPerRound = 50;
  auto name_of = [](int i) { return "asked-" + std::to_string(i) + ".test."; };
  std::uint8_t selection[64];
  const auto selection_len = tavo_standin_split_selection(selection, sizeof selection);
  std::map<std::string, std::string> given;  // name -> address
  for (int round = 0; round < kRounds; ++round) {
    // The update returns once the rules are in; its save goes on while the questions come.
    ASSERT_EQ(corvel_update_rules(engine_handle_, selection, selection_len), 0)
        << corvel_last_error(engine_handle_);
    for (int k = 0; k < kPerRound; ++k) {
      const int i = round * kPerRound + k;
      ask(static_cast<std::uint16_t>(20000 + i), name_of(i));
    }
    for (int k = 0; k < kPerRound; ++k) {
      const int i = round * kPerRound + k;
      const auto got = answer(static_cast<std::uint16_t>(20000 + i));
      const auto parsed = dns::parse_ipv4(got);
      ASSERT_TRUE(parsed && d::is_fake_ipv4(*parsed)) << name_of(i) << ": " << got;
      given[name_of(i)] = got;
    }
  }
  std::set<std::string> distinct;
  for (const auto& [name, address] : given) distinct.insert(address);
  EXPECT_EQ(distinct.size(), given.size()) << "two names were given one address";
  for (int i = 0; i < kRounds * kPerRound; i += 7) {
    ask(static_cast<std::uint16_t>(30000 + i), name_of(i));
    EXPECT_EQ(answer(static_cast<std::uint16_t>(30000 + i)), given[name_of(i)]) << name_of(i);
  }

  const std::string dir = dir_;
  engine_.stop(/*keep_dir=*/true);  // saves the state
  const auto bytes = read_file(dir + "/fakeip.bin");
  sh("rm -rf " + dir);
  auto saved = d::decode_ip_cache(bytes);
  ASSERT_TRUE(saved) << saved.error().display();
  std::map<std::string, std::string> found;
  std::size_t held = 0;
  for (const auto& r : *saved) {
    if (r.name.rfind("held-", 0) == 0) ++held;
    if (r.fake_ipv4 && given.count(r.name + ".")) found[r.name + "."] = dns::ipv4_text(*r.fake_ipv4);
    if (r.fake_ipv4 && given.count(r.name)) found[r.name] = dns::ipv4_text(*r.fake_ipv4);
  }
  EXPECT_EQ(held, kHeld);
  EXPECT_EQ(found, given);
}

TEST(EngineParams, NodeTrustAndPaths) {
  corvel::lifecycle::EngineParams p;
  const std::string pin(64, 'a');
  ASSERT_TRUE(corvel::lifecycle::parse_engine_params(
      R"({"engine": {"node_tcp_path": "/t", "probe_host": "p.test", "node_trust_anchors": ["PEM"],
          "node_pins": [")" +
          pin + R"("]}})",
      p, nullptr));
  EXPECT_EQ(p.proxy.tcp_path, "/t");
  EXPECT_EQ(p.proxy.udp_path, "/v2/udp");
  EXPECT_EQ(p.proxy.probe_host, "p.test");
  EXPECT_EQ(p.proxy.node_trust_anchors_pem, std::vector<std::string>{"PEM"});
  ASSERT_EQ(p.proxy.node_pins.size(), 1u);
  EXPECT_EQ(p.proxy.node_pins[0][31], 0xaa);
  std::string error;
  EXPECT_FALSE(corvel::lifecycle::parse_engine_params(R"({"node_pins": ["abc"]})", p, &error));
  EXPECT_EQ(error, "node_pins: not 64 hex digits: abc");
}

}  // namespace
