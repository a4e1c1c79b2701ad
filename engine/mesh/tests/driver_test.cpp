/*
 * Runs the mesh driver against an in-process control and mesh server and checks its rounds:
 * picking an entry, registering, greeting, heartbeats, backoff and stopping. The driver asks
 * Entries for a group, opens carriers through it and reports each state through publish, which the
 * fixture records. Its waits run on a virtual clock that the tests move by hand, while the
 * channels and the polling in the tests use real time. In the published states, 2 means the mesh
 * is up and 3 that a round or the heartbeats failed. Anything a test wants in place before the
 * first round has to be set before start().
 */
#include "engine/mesh/driver.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <functional>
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
    // redirect_error puts a failed connect into ec instead of throwing, so it can be returned as
    // the error text of this attempt.
    co_await s.async_connect({asio::ip::address_v4::loopback(), port_},
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return R(ec.message());
    co_return R(std::make_unique<tavo::io::TcpStream>(std::move(s)));
  }

 private:
  std::uint16_t port_;
};

// Two clients: the first answers only when the test lets it (after the second
// has won and the round moved on), the second reaches the stand-in.
class LateLoserGroup final : public EntryGroup {
 public:
  LateLoserGroup(std::uint16_t port, std::shared_ptr<tavo::async::Channel<int>> gate,
                 std::shared_ptr<std::atomic<int>> late)
      : winner_(port), gate_(std::move(gate)), late_(std::move(late)) {}
  ~LateLoserGroup() override { gone_->store(true); }
  std::vector<EntryCandidate> candidates() override {
    auto c = winner_.candidates();
    // The same address twice: the two attempts differ only by their index, which open() uses to
    // tell them apart.
    return {c[0], c[0]};
  }
  asio::awaitable<std::variant<std::unique_ptr<ByteStream>, std::string>> open(std::size_t i) override {
    if (i == 1) co_return co_await winner_.open(0);
    // Copied into the coroutine before it waits. The group may be destroyed during the wait, and
    // reading its members afterwards would then touch a dead object.
    auto gone = gone_;
    auto late = late_;
    co_await gate_->receive();
    // 1: the group was still there when its own attempt ended; 2: it was not.
    late->store(gone->load() ? 2 : 1);
    co_return std::string("too late");
  }

 private:
  DirectGroup winner_;
  std::shared_ptr<tavo::async::Channel<int>> gate_;
  std::shared_ptr<std::atomic<int>> late_;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

// Two clients: the first fails at once, the second reaches the stand-in.
class FailFirstGroup final : public EntryGroup {
 public:
  explicit FailFirstGroup(std::uint16_t port) : winner_(port) {}
  std::vector<EntryCandidate> candidates() override {
    auto c = winner_.candidates();
    return {c[0], c[0]};
  }
  asio::awaitable<std::variant<std::unique_ptr<ByteStream>, std::string>> open(std::size_t i) override {
    opened.fetch_add(1);
    if (i == 1) co_return co_await winner_.open(0);
    failed.fetch_add(1);
    co_return std::string("refused");
  }
  // Atomic because open() runs on the runtime's threads while the test reads the counters from its
  // own.
  std::atomic<int> opened{0}, failed{0};

 private:
  DirectGroup winner_;
};

// Counts each request for a group, which the tests take as the number of rounds begun. make_group
// wins over group_; with neither set the driver gets a null group and the round fails.
class Entries final : public EntrySource {
 public:
  bool has_manager() override { return true; }
  std::shared_ptr<EntryGroup> group() override {
    rounds.fetch_add(1);
    if (make_group) return make_group();
    return group_;
  }
  std::shared_ptr<EntryGroup> group_;
  // A fresh group each round, held by nobody else.
  std::function<std::shared_ptr<EntryGroup>()> make_group;
  std::atomic<int> rounds{0};
};

// Holds the runtime, the clock, the server and the published states for one driver. The driver
// starts only when a test calls start(), and TearDown stops whatever was started.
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

  // Separate from start() so that a test can put direct paths and punch attempts into the
  // dataplane before the driver runs.
  void make_plane() {
    MeshDataplane::Options o{.local = testing::local_facts()};
    o.executor = rt.executor();  // channels keep real time; the driver runs on the virtual clock
    o.control = server.control_plane();
    dp = MeshDataplane::create(o);
  }
  void start() {
    if (!dp) make_plane();
    DriverInputs in;
    in.dataplane = dp;
    in.entries = entries;
    in.stop = stop;
    in.clock = &clock;
    // A constant factor of 1.0 makes each backoff delay exact, so the tests can step to the
    // millisecond.
    in.jitter = [] { return 1.0; };
    in.publish = [this](std::uint8_t s, std::uint32_t a) {
      state = s;
      ip = a;
      std::lock_guard lk(mu);
      // Repeats of the same state are stored once, so the list shows transitions only. The lock is
      // needed because publish is called on a runtime thread.
      if (states.empty() || states.back() != s) states.push_back(s);
    };
    done = asio::co_spawn(rt.executor(), run_mesh_driver(std::move(in)), asio::use_future);
  }
  // Waits until something sleeps on the virtual clock before moving it; time moved earlier would
  // not count towards a wait that begins afterwards. The short real pause lets other sleepers
  // register as well.
  void advance(std::chrono::milliseconds d) {
    ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.advance(d);
  }
  // The driver is stopped and waited for before the dataplane shuts down, so that it no longer
  // starts work there. A test that never called start() has no valid future to wait on.
  void TearDown() override {
    stop.cancel();
    if (done.valid()) done.wait_for(std::chrono::seconds(5));
    // The stop ends every task of the mesh: channels, their managers, carrier attempts.
    if (dp) {
      EXPECT_TRUE(run(rt, dp->shut_down())) << dp->tasks()->active() << " task(s) left";
    }
  }
};

TEST_F(MeshDriverRounds, BacksOffThenGivesUpAndUnregistersOnce) {
  start();  // no proxy clients: every round fails
  ASSERT_TRUE(eventually([&] { return entries->rounds == 1 && state == 3; }));
  const std::vector<int> delays = {1000, 2000, 5000, 10000, 30000};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // Stops one millisecond short of the delay, gives the driver real time to misbehave, then adds
    // the last millisecond. For the first delay no round may start at 999 ms, and the second round
    // must start at 1000 ms.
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
  // Heartbeats 2, 3 and 4 get status 500. The first one succeeded, so the count of failures in a
  // row begins at the second.
  for (int i = 2; i <= 4; ++i) {
    advance(std::chrono::seconds(30));
    ASSERT_TRUE(eventually([&] { return server.heartbeats == i; }));
  }
  EXPECT_TRUE(eventually([&] { return state == 3; }));  // the third failure
  // The status returns to 200 so that the next heartbeat is judged by the code in its body.
  server.heartbeat_status = 200;
  server.heartbeat_code = 20027;
  advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return server.registers == 2 && state == 2; }));
  server.heartbeat_code = 0;
  stop.cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Registering again does not unregister first; the single call comes from the stop.
  EXPECT_EQ(server.unregisters, 1);
  std::lock_guard lk(mu);
  // Up, down after the failed heartbeats, then through 1 back to 2 with the second registration.
  EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 1, 2}));
}

// A direct path that records how it was closed.
struct RecordingPath final : DirectPath {
  std::mutex mu;
  // Stays empty until close() is called, so a test can tell an untouched path from one closed with
  // code 0.
  std::optional<std::pair<std::uint64_t, std::string>> closed;
  bool is_open() const override { return true; }
  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lk(mu);
    closed.emplace(code, std::string(reason));
  }
};

TEST_F(MeshDriverRounds, HelloErrFailsTheRoundAndRevokesDirectPaths) {
  server.hello_error = 7;
  entries->group_ = std::make_shared<DirectGroup>(server.server_port());
  make_plane();
  auto path = std::make_shared<RecordingPath>();
  dp->punch()->register_direct_path(42, path);
  // Copies of a token share their state, so the test sees through its own copy when the driver
  // cancels the one in the table.
  tavo::async::CancelToken attempt;
  ASSERT_TRUE(dp->punch()->insert_attempt(42, PunchAttempt{1, attempt, nullptr}));
  start();
  ASSERT_TRUE(eventually([&] { return server.hellos == 1 && state == 3; }));
  EXPECT_FALSE(dp->channel_up());
  // The peer's attempt is stopped and out of the table: it may punch again at once.
  EXPECT_TRUE(attempt.is_cancelled());
  EXPECT_EQ(dp->punch()->attempts(), 0u);
  // insert_attempt returning true for the same peer shows that the old entry no longer blocks it.
  EXPECT_TRUE(dp->punch()->insert_attempt(42, PunchAttempt{2, {}, nullptr}));
  {
    std::lock_guard lk(path->mu);
    ASSERT_TRUE(path->closed);
    EXPECT_EQ(*path->closed, std::make_pair(std::uint64_t{0}, std::string("mesh revoked")));
  }
  EXPECT_TRUE(dp->punch()->direct_paths().empty());
  server.hello_error = 0;
  // One second is the first backoff delay; with the error cleared, the next round gets through.
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return state == 2; }));
}

// The counterpart of the refused hello: a round that fails before any server has turned the client
// away is no reason to revoke paths that still work.
TEST_F(MeshDriverRounds, AFailedRoundThatWasNotRefusedKeepsDirectPaths) {
  make_plane();
  auto path = std::make_shared<RecordingPath>();
  dp->punch()->register_direct_path(42, path);
  start();  // no proxy clients: the round fails without a refusal
  ASSERT_TRUE(eventually([&] { return entries->rounds == 1 && state == 3; }));
  std::lock_guard lk(path->mu);
  EXPECT_FALSE(path->closed);
}

TEST_F(MeshDriverRounds, ALosingCarrierAttemptKeepsItsGroupUntilItEnds) {
  auto gate = std::make_shared<tavo::async::Channel<int>>(1);
  auto late = std::make_shared<std::atomic<int>>(0);
  const auto port = server.server_port();
  // The factory keeps no reference to the group it makes, so only the driver's own tasks can keep
  // it alive. That is what the test measures.
  entries->make_group = [=] { return std::make_shared<LateLoserGroup>(port, gate, late); };
  start();
  advance(kEntryStagger);  // the second attempt starts and wins
  ASSERT_TRUE(eventually([&] { return state == 2; }));
  // The round is already won, yet the losing attempt is still parked at the gate.
  EXPECT_EQ(late->load(), 0);
  gate->try_send(1);
  ASSERT_TRUE(eventually([&] { return late->load() != 0; }));
  // 1 means the group's destructor had not run when the losing attempt resumed; 2 would mean the
  // group had gone before it.
  EXPECT_EQ(late->load(), 1);
}

// A failed attempt does not bring the next one forward: it starts at the next 250 ms tick.
TEST_F(MeshDriverRounds, AttemptsStartEveryTwoHundredFiftyMilliseconds) {
  auto group = std::make_shared<FailFirstGroup>(server.server_port());
  entries->group_ = group;
  start();
  // Waits for both the failure and the pending timer, so the count checked below is taken while
  // the driver waits for the next tick.
  ASSERT_TRUE(eventually([&] { return group->failed == 1 && clock.pending() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(group->opened, 1);
  clock.advance(kEntryStagger);
  ASSERT_TRUE(eventually([&] { return state == 2; }));
  EXPECT_EQ(group->opened, 2);
}

// The wait is seconds times jitter times 1000: 300 * 1.2 gives 360000 ms. A negative product
// becomes 0, and one too large for 64 bits becomes the maximum, since converting such a double to
// an integer is undefined in C++.
TEST(MeshDriver, BackoffWaitIsClamped) {
  EXPECT_EQ(backoff_wait_ms(1, 0.8), 800u);
  EXPECT_EQ(backoff_wait_ms(300, 1.2), 360000u);
  EXPECT_EQ(backoff_wait_ms(-1, 1.0), 0u);
  EXPECT_EQ(backoff_wait_ms(1e30, 1.0), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace corvel::mesh
