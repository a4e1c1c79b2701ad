#include "engine/mesh/driver.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "engine/mesh/tests/helpers.hpp"
#include "lib/async/runtime.hpp"
#include "testing/mesh_control/mesh_control.hpp"

namespace corvel::mesh {
namespace {

using tavo::testing::MeshControl;
using testing::eventually;
using testing::run;

// One candidate whose carrier is a TCP connection to the stand-in's mesh server.
class DirectGroup final : public EntryGroup {
 public:
  explicit DirectGroup(std::uint16_t port) : port_(port) {}
  std::vector<EntryCandidate> candidates() override {
    return {EntryCandidate{"us1@127.0.0.1:" + std::to_string(port_), "us1", "127.0.0.1", port_, 0}};
  }
  asio::awaitable<std::variant<std::unique_ptr<ByteStream>, std::string>> open(std::size_t) override {
    using R = std::variant<std::unique_ptr<ByteStream>, std::string>;
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    std::error_code ec;
    co_await s.async_connect({asio::ip::address_v4::loopback(), port_},
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return R(ec.message());
    co_return R(std::make_unique<tavo::io::TcpStream>(std::move(s)));
  }

 private:
  std::uint16_t port_;
};

class Entries final : public EntrySource {
 public:
  bool has_manager() override { return true; }
  std::shared_ptr<EntryGroup> group() override {
    rounds.fetch_add(1);
    return group_;
  }
  std::shared_ptr<EntryGroup> group_;
  std::atomic<int> rounds{0};
};

struct MeshDriverRounds : ::testing::Test {
  tavo::async::Runtime rt{"mesh-driver", 2};
  tavo::async::VirtualClock clock;
  MeshControl server;
  std::shared_ptr<Entries> entries = std::make_shared<Entries>();
  std::atomic<int> state{0};
  std::atomic<std::uint32_t> ip{0};
  std::vector<int> states;
  std::mutex mu;
  tavo::async::CancelToken stop;
  std::shared_ptr<MeshDataplane> dp;
  std::future<void> done;

  void start() {
    MeshDataplane::Options o;
    o.executor = rt.executor();  // channels keep real time; the driver runs on the virtual clock
    o.control = server.control_plane();
    dp = MeshDataplane::create(o);
    DriverInputs in;
    in.dataplane = dp;
    in.entries = entries;
    in.stop = stop;
    in.clock = &clock;
    in.jitter = [] { return 1.0; };
    in.publish = [this](std::uint8_t s, std::uint32_t a) {
      state = s;
      ip = a;
      std::lock_guard lk(mu);
      if (states.empty() || states.back() != s) states.push_back(s);
    };
    done = asio::co_spawn(rt.executor(), run_mesh_driver(std::move(in)), asio::use_future);
  }
  void advance(std::chrono::milliseconds d) {
    ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.advance(d);
  }
  void TearDown() override {
    stop.cancel();
    if (done.valid()) done.wait_for(std::chrono::seconds(5));
    // The home channel ends with the session; its manager then lets it go.
    eventually([&] { return !dp || !dp->channel_up(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST_F(MeshDriverRounds, BacksOffThenGivesUpAndUnregistersOnce) {
  start();  // no proxy clients: every round fails
  ASSERT_TRUE(eventually([&] { return entries->rounds == 1 && state == 3; }));
  const std::vector<int> delays = {1000, 2000, 5000, 10000, 30000};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    advance(std::chrono::milliseconds(delays[i] - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(entries->rounds, static_cast<int>(i + 1)) << "round " << i + 1 << " came early";
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return entries->rounds == static_cast<int>(i + 2); })) << i;
  }
  // The sixth failure unregistered once; later rounds come every 300 s.
  EXPECT_TRUE(eventually([&] { return server.unregisters == 1; }));
  advance(std::chrono::seconds(300));
  ASSERT_TRUE(eventually([&] { return entries->rounds == 7; }));
  EXPECT_EQ(server.unregisters, 1);
  stop.cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(server.unregisters, 2);  // the stop unregisters too
}

TEST_F(MeshDriverRounds, RegistersGreetsHeartbeatsAndReRegistersOn20027) {
  entries->group_ = std::make_shared<DirectGroup>(server.server_port());
  start();
  ASSERT_TRUE(eventually([&] { return state == 2; }));
  EXPECT_EQ(ip, (10u << 24) | (88u << 16) | 1);
  EXPECT_TRUE(dp->channel_up());
  EXPECT_EQ(dp->node_name(), "us1");
  ASSERT_EQ(server.registrations().size(), 1u);
  EXPECT_EQ(server.registrations()[0].entry_protocol, 1);
  EXPECT_TRUE(dp->in_mesh_cidr((10u << 24) | (88u << 16) | 77));
  EXPECT_FALSE(dp->in_mesh_cidr((10u << 24) | (89u << 16)));

  advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return server.heartbeats == 1; }));
  server.heartbeat_status = 500;
  for (int i = 2; i <= 4; ++i) {
    advance(std::chrono::seconds(30));
    ASSERT_TRUE(eventually([&] { return server.heartbeats == i; }));
  }
  EXPECT_TRUE(eventually([&] { return state == 3; }));  // the third failure
  server.heartbeat_status = 200;
  server.heartbeat_code = 20027;
  advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return server.registers == 2 && state == 2; }));
  server.heartbeat_code = 0;
  stop.cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(server.unregisters, 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 1, 2}));
}

TEST_F(MeshDriverRounds, HelloErrFailsTheRound) {
  server.hello_error = 7;
  entries->group_ = std::make_shared<DirectGroup>(server.server_port());
  start();
  ASSERT_TRUE(eventually([&] { return server.hellos == 1 && state == 3; }));
  EXPECT_FALSE(dp->channel_up());
  server.hello_error = 0;
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return state == 2; }));
}

TEST(MeshDriver, BackoffWaitIsClamped) {
  EXPECT_EQ(backoff_wait_ms(1, 0.8), 800u);
  EXPECT_EQ(backoff_wait_ms(300, 1.2), 360000u);
  EXPECT_EQ(backoff_wait_ms(-1, 1.0), 0u);
  EXPECT_EQ(backoff_wait_ms(1e30, 1.0), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace corvel::mesh
