// VLESS/REALITY clients against the REALITY node stand-in on loopback: a TCP
// stream through a group, the race over server names with the remembered
// name, and the failures before any VLESS byte.
#include "engine/proxy/vless.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "engine/proxy/factory.hpp"
#include "engine/proxy/tests/stream_echo.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "testing/reality_node/node.hpp"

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
    std::array<std::uint8_t, 8> sid{};
    for (int i = 0; i < 8; ++i) sid[i] = static_cast<std::uint8_t>(kShortId >> (56 - 8 * i));
    c.short_ids.insert(sid);
    c.max_time_diff_s = 60;
    node = std::make_unique<tavo::testing::RealityNode>(c);
    asio::co_spawn(pool, echo_accept(echo), asio::detached);
  }
  void TearDown() override {
    group.reset();
    factory.reset();
    std::error_code ec;
    echo.close(ec);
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

  std::shared_ptr<Group> make_group(rules::VlessEndpoint e) {
    rules::ClientGroupInputs in;
    in.authorization = "t";
    in.vless.uuid = {0x1111222233334444ULL, 0x5555666677778888ULL};
    in.vless.instance.push_back(std::move(e));
    in.across.nodes.push_back(rules::Text("vless@127.0.0.1:" + std::to_string(node->port())));
    set_yamux_mode(YamuxMode::Off);
    factory = make_client_factory_builder(pool.get_executor())->build_fresh(in, nullptr, 300s);
    return proxy_group_of(factory->preferred_group());
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  asio::thread_pool pool{4};
  std::unique_ptr<tavo::testing::RealityNode> node;
  asio::ip::tcp::acceptor echo{pool, {asio::ip::make_address("127.0.0.1"), 0}};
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
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  auto got = run(testing::echo_round_trip(*ps.stream, data));
  EXPECT_EQ(got, data);
  EXPECT_GE(node->served(), 1);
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
