#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/infra/base/log.hpp"
#include "engine/mesh/dataplane.hpp"
#include "engine/mesh/punch_manager.hpp"
#include "engine/mesh/tests/helpers.hpp"
#include "lib/async/runtime.hpp"
#include "testing/mesh_control/mesh_control.hpp"

namespace corvel::mesh {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using tavo::testing::MeshControl;
using testing::eventually;
using testing::run;

// The flow's client side: a loopback socket pair whose far end the test holds.
class PairIngress final : public dataplane::TcpIngress {
 public:
  // The route takes ownership of the ingress, so the test follows it through the shared outcome: 0
  // is undecided, 1 is accepted, and 10 plus the reason is rejected. The offset keeps a reason
  // numbered 0 or 1 apart from the first two.
  PairIngress(std::shared_ptr<tcp::socket> near, std::shared_ptr<std::atomic<int>> outcome)
      : near_(std::move(near)), outcome_(std::move(outcome)) {}
  asio::awaitable<std::unique_ptr<ByteStream>> accept() override {
    *outcome_ = 1;
    // Moves the socket out of the shared pointer, so an ingress can be accepted once.
    co_return std::make_unique<tavo::io::TcpStream>(std::move(*near_));
  }
  asio::awaitable<void> reject(dataplane::RejectReason r) override {
    *outcome_ = 10 + static_cast<int>(r);
    co_return;
  }
  // Stands for a client of the tunnel.
  bool may_reach_this_machine() const override { return true; }

 private:
  std::shared_ptr<tcp::socket> near_;
  std::shared_ptr<std::atomic<int>> outcome_;
};

// The coroutine shares ownership of the acceptor, so leaving the test body does not close it; a
// failed accept ends the loop.
asio::awaitable<void> echo_tcp(std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    std::error_code ec;
    auto s = std::make_shared<tcp::socket>(
        co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) co_return;
    // The socket is a parameter rather than a capture: the lambda object is a temporary, and a
    // coroutine's captures die with it, while its parameters are kept in the frame.
    asio::co_spawn(
        acc->get_executor(),
        [](std::shared_ptr<tcp::socket> s) -> asio::awaitable<void> {
          char buf[4096];
          for (;;) {
            std::error_code ec;
            auto n =
                co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Writes back all n bytes before the next read, which keeps the echo in order and the
            // buffer free for reuse.
            co_await asio::async_write(*s, asio::buffer(buf, n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
          }
        }(s),
        asio::detached);
  }
}

asio::awaitable<void> echo_udp(std::shared_ptr<udp::socket> s) {
  char buf[2048];
  for (;;) {
    udp::endpoint from;
    std::error_code ec;
    auto n = co_await s->async_receive_from(asio::buffer(buf), from,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await s->async_send_to(asio::buffer(buf, n), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Log lines an observer collects.
struct LogLines {
  // Guards lines: records are logged from runtime threads while the test reads them.
  std::mutex mu;
  std::vector<std::string> lines;
};

// Members are destroyed in reverse order, so planes, opened and the server go before the runtime,
// and the clock goes last.
struct MeshRoutes : ::testing::Test {
  // Declared before the runtime: tasks on the runtime may still wait on it.
  tavo::async::VirtualClock vclock;
  tavo::async::Runtime rt{"mesh-routes", 2};
  MeshControl server;
  // Keeps a copy of each greeted channel so that TearDown can close it, including channels that a
  // test has replaced.
  std::vector<MeshChannel::Established> opened;

  struct Node {
    std::shared_ptr<MeshDataplane> dp;
    MeshChannel::Established home;
  };
  std::vector<std::shared_ptr<MeshDataplane>> planes;
  // A greeted channel to the stand-in's mesh server whose tasks run in `tasks`.
  MeshChannel::Established greet(std::shared_ptr<tavo::async::TaskTracker> tasks) {
    // The values go in as coroutine parameters, not captures, so they live in the coroutine's own
    // frame.
    auto r =
        run(rt,
            [](std::uint16_t port, asio::any_io_executor ex, std::shared_ptr<tavo::async::TaskTracker> tasks)
                -> asio::awaitable<std::variant<MeshChannel::Established, ChannelError>> {
              tcp::socket s(ex);
              co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
              co_return co_await MeshChannel::handshake(
                  "mesh.tavo.loc", std::make_unique<tavo::io::TcpStream>(std::move(s)), {}, ex,
                  tavo::async::system_clock(), BudgetPair::make(), std::move(tasks));
            }(server.server_port(), rt.executor(), std::move(tasks)));
    // Throws if the handshake gave a ChannelError, which fails the test at once.
    auto e = std::get<MeshChannel::Established>(std::move(r));
    opened.push_back(e);
    return e;
  }
  // With manage false no channel manager is started, so opens that reach this node get no answer.
  // Without a clock the dataplane keeps the default of its options.
  Node node(bool manage = true, tavo::async::Clock* clock = nullptr) {
    MeshDataplane::Options o{.local = testing::local_facts()};
    o.executor = rt.executor();
    if (clock) o.clock = clock;
    o.control = server.control_plane();
    auto dp = MeshDataplane::create(o);
    planes.push_back(dp);
    // The dataplane has to exist first: the channel's tasks run in its tracker, which is how
    // shut_down() can end them and count what is left.
    auto e = greet(dp->tasks());
    dp->apply_mesh_cidr("10.88.0.0/16", e.mesh_ip);
    dp->publish_home(e.channel, "us1");
    if (manage) dp->spawn_channel_manager(e.channel, e.events, std::nullopt);
    return {dp, e};
  }
  void TearDown() override {
    // Stopping a mesh ends every task it ran, whatever the clock.
    for (auto& dp : planes) EXPECT_TRUE(run(rt, dp->shut_down())) << dp->tasks()->active() << " task(s) left";
    planes.clear();
    // Weak pointers show when the last owner lets go. The copies in opened must be cleared before
    // the wait, or no channel would ever expire.
    std::vector<std::weak_ptr<MeshChannel>> channels;
    for (auto& e : opened) {
      e.channel->close();
      channels.push_back(e.channel);
    }
    opened.clear();
    // Every task that holds a channel (its reader, the channel manager, the
    // dataplane's routes) ends once the channel is closed; the runtime must
    // outlive them, or a task parked on a channel's own queue stays behind.
    // What still waits on the virtual clock (the grace period of a closed home
    // channel) runs out while the runtime is alive.
    const bool ended = eventually(
        [&] {
          // Advanced again on each poll, since a task may begin its wait after an earlier advance
          // and would then need another one.
          vclock.advance(std::chrono::hours(1));
          for (const auto& c : channels)
            if (!c.expired()) return false;
          return vclock.pending() == 0;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "a task still holds a closed mesh channel";
  }
  void tcp_flow();
  // The address is a number in host byte order, as mesh_ip is: 0x0A580001 would be 10.88.0.1.
  tcp::endpoint mesh_target(std::uint32_t ip, std::uint16_t port) { return {asio::ip::address_v4(ip), port}; }
};

TEST_F(MeshRoutes, TcpFlowReachesAPeersLocalService) {
  tcp_flow();
}

TEST_F(MeshRoutes, TcpFlowReachesAPeersLocalServiceByCredit) {
  // Set before the nodes are greeted, so it is already on when their channels open.
  server.credit = true;
  tcp_flow();
}

void MeshRoutes::tcp_flow() {
  // The trace command's own ingress logs its "connect success"; a flow of any other
  // ingress leaves no such line under the commands target.
  // The meshes run on until TearDown, and a record logged while the observer is taken
  // away still reaches it: the lines live as long as the observer.
  const auto log = std::make_shared<LogLines>();
  // Level and observer are global to the process, so the old level is saved before it is changed.
  const auto saved_level = corvel::log::max_level();
  corvel::log::set_max_level(corvel::log::Level::Info);
  corvel::log::set_record_observer([log](const corvel::log::Record& r) {
    if (r.target != "corvel_core::commands") return;
    std::lock_guard lk(log->mu);
    log->lines.emplace_back(r.message);
  });
  // Restores in a destructor because a failed ASSERT returns early; otherwise the observer and
  // level would leak into later tests.
  struct Restore {
    corvel::log::Level level;
    ~Restore() {
      corvel::log::set_record_observer(nullptr);
      corvel::log::set_max_level(level);
    }
  } restore{saved_level};
  auto a = node();
  auto b = node();
  auto acc =
      std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(rt.executor(), echo_tcp(acc), asio::detached);
  // The flow's two ends.
  tcp::acceptor pair(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(rt.executor());
  // The connect completes against the listening socket's backlog, so it can come before accept()
  // on the same thread.
  client.connect(pair.local_endpoint());
  auto near = std::make_shared<tcp::socket>(pair.accept());
  auto outcome = std::make_shared<std::atomic<int>>(0);
  auto route = std::make_shared<MeshPeerRoute>(a.home.channel, b.home.mesh_ip, nullptr,
                                               tavo::async::system_clock(), a.dp->tasks());
  // The flow lasts as long as its relay, so it is started with a future; waiting for it here would
  // block before the test could send anything.
  auto flow = asio::co_spawn(asio::make_strand(rt.executor()),
                             route->open_mesh_tcp({asio::ip::address_v4(a.home.mesh_ip), 40000},
                                                  mesh_target(b.home.mesh_ip, acc->local_endpoint().port()),
                                                  std::make_unique<PairIngress>(near, outcome)),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return *outcome == 1; }));
  // Larger than the echo's 4096-byte buffer: 50000 bytes need at least 13 reads there, so the
  // relay has to carry many pieces in order.
  const std::string msg(50000, 'm');
  asio::write(client, asio::buffer(msg));
  std::string back(msg.size(), '\0');
  asio::read(client, asio::buffer(back));
  EXPECT_EQ(back, msg);
  {
    std::lock_guard lk(log->mu);
    EXPECT_TRUE(log->lines.empty()) << log->lines.front();
  }
  // Closing the client has to end the flow and release the stream on both nodes, not just on the
  // one that opened it.
  client.close();
  EXPECT_EQ(flow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(eventually([&] {
    return a.home.channel->stream_count(StreamKind::Tcp) == 0 &&
           b.home.channel->stream_count(StreamKind::Tcp) == 0;
  }));
}

TEST_F(MeshRoutes, UdpFlowOverTheRelay) {
  auto a = node();
  auto b = node();
  auto echo =
      std::make_shared<udp::socket>(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(rt.executor(), echo_udp(echo), asio::detached);
  auto route = std::make_shared<MeshPeerRoute>(a.home.channel, b.home.mesh_ip, nullptr,
                                               tavo::async::system_clock(), a.dp->tasks());
  auto path = run(rt, route->open_relay_datagrams(5353, echo->local_endpoint().port()));
  ASSERT_TRUE(path);
  // Sizes 100, 101 and 102 with a different fill byte each, so a late, repeated or merged datagram
  // would not compare equal.
  for (int i = 0; i < 3; ++i) {
    auto d = std::make_shared<const Bytes>(Bytes(100 + i, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(run(rt, path->sender->send(d)));
    auto got = run(rt, path->receiver->receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *d);
  }
  // Closed on a's side, but checked on b's: the close has to travel over the relay.
  path->sender->close();
  EXPECT_TRUE(eventually([&] { return b.home.channel->stream_count(StreamKind::Datagram) == 0; }));
}

TEST_F(MeshRoutes, UdpRelayEndsAfterThirtySecondsWithoutADatagram) {
  auto& clock = vclock;
  auto a = node();
  auto b = node(true, &clock);  // the serving side idles on the virtual clock
  auto echo =
      std::make_shared<udp::socket>(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(rt.executor(), echo_udp(echo), asio::detached);
  // The opening side runs on the system clock, so advancing the virtual one can end the relay from
  // b's side alone.
  auto route = std::make_shared<MeshPeerRoute>(a.home.channel, b.home.mesh_ip, nullptr,
                                               tavo::async::system_clock(), a.dp->tasks());
  auto path = run(rt, route->open_relay_datagrams(5353, echo->local_endpoint().port()));
  ASSERT_TRUE(path);
  const auto exchange = [&](std::uint8_t tag) {
    auto d = std::make_shared<const Bytes>(Bytes(64, tag));
    ASSERT_TRUE(run(rt, path->sender->send(d)));
    auto got = run(rt, path->receiver->receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *d);
  };
  const auto served = [&] { return b.home.channel->stream_count(StreamKind::Datagram); };
  exchange(1);
  // An advance made before the idle timer is armed would be lost, as the timer would start from
  // the later time.
  ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; }));
  // The exchange at 29 s moves the end from 30 s to 59 s. At 58 s the stream is still served, and
  // the last second reaches the limit.
  clock.advance(std::chrono::seconds(29));
  exchange(2);  // restarts the 30 s
  clock.advance(std::chrono::seconds(29));
  // That nothing happens cannot be polled for, so a wrong close gets 50 ms of real time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(served(), 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return served() == 0; }));
  // The peer's Close 0 ends the flow's side too.
  EXPECT_FALSE(run(rt, path->receiver->receive()));
}

TEST_F(MeshRoutes, OpenErrOneEvictsThePeer) {
  auto a = node();
  tcp::acceptor pair(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(rt.executor());
  client.connect(pair.local_endpoint());
  auto near = std::make_shared<tcp::socket>(pair.accept());
  auto outcome = std::make_shared<std::atomic<int>>(0);
  std::atomic<std::uint32_t> evicted{0};
  const std::uint32_t nobody = (10u << 24) | (88u << 16) | 200;
  // The callback refers to evicted on this stack, so evicted is declared before the route and the
  // flow is run to its end below.
  auto route = std::make_shared<MeshPeerRoute>(
      a.home.channel, nobody, [&](std::uint32_t p) { evicted = p; }, tavo::async::system_clock(),
      a.dp->tasks());
  // A refused flow ends by itself, so the test can wait for it directly instead of keeping a
  // future.
  run(rt, route->open_mesh_tcp({asio::ip::address_v4(a.home.mesh_ip), 1}, mesh_target(nobody, 80),
                               std::make_unique<PairIngress>(near, outcome)));
  EXPECT_EQ(*outcome, 10 + static_cast<int>(dataplane::RejectReason::ConnectionReset));
  EXPECT_EQ(evicted, nobody);
}

TEST_F(MeshRoutes, NoAnswerWithinTenSecondsRefusesTheFlow) {
  auto a = node();
  auto b = node(false);  // nobody serves b's opens
  // Given to the route alone, so advancing it touches no timer of the two dataplanes.
  tavo::async::VirtualClock clock;
  tcp::acceptor pair(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(rt.executor());
  client.connect(pair.local_endpoint());
  auto near = std::make_shared<tcp::socket>(pair.accept());
  auto outcome = std::make_shared<std::atomic<int>>(0);
  auto route = std::make_shared<MeshPeerRoute>(a.home.channel, b.home.mesh_ip, nullptr, clock, a.dp->tasks());
  auto flow = asio::co_spawn(
      asio::make_strand(rt.executor()),
      route->open_mesh_tcp({asio::ip::address_v4(a.home.mesh_ip), 1}, mesh_target(b.home.mesh_ip, 80),
                           std::make_unique<PairIngress>(near, outcome)),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; }));
  // 9999 ms is one short of the limit and must leave the outcome undecided; the next millisecond
  // completes the 10 s.
  clock.advance(std::chrono::milliseconds(9999));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(*outcome, 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(flow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(*outcome, 10 + static_cast<int>(dataplane::RejectReason::NetworkUnreachable));
  // Giving up must also reach the peer: the server has to see a Close with code 0 from a, or the
  // other side would keep waiting on the stream.
  EXPECT_TRUE(eventually([&] {
    for (const auto& f : server.frames_from(a.home.mesh_ip))
      if (auto* c = std::get_if<frame::Close>(&f); c && c->code == 0) return true;
    return false;
  }));
}

// The lost home channel is logged once and takes the mesh address table with it; a stopped
// mesh logs nothing of the kind.
TEST_F(MeshRoutes, LostHomeChannelClearsTheState) {
  // The meshes run on until TearDown (see tcp_flow): the lines live as long as the observer.
  const auto log = std::make_shared<LogLines>();
  // No target filter here, so lines from any source are collected and closed_lines() picks out the
  // exact text.
  corvel::log::set_record_observer([log](const corvel::log::Record& r) {
    std::lock_guard lk(log->mu);
    log->lines.emplace_back(r.message);
  });
  // saved is read when unhook is constructed, so this must stand before the level is set to Warn;
  // otherwise Warn itself would be restored.
  struct Unhook {
    corvel::log::Level saved = corvel::log::max_level();
    ~Unhook() {
      corvel::log::set_record_observer(nullptr);
      corvel::log::set_max_level(saved);
    }
  } unhook;
  corvel::log::set_max_level(corvel::log::Level::Warn);
  auto closed_lines = [&] {
    std::lock_guard lk(log->mu);
    return std::count(log->lines.begin(), log->lines.end(), "mesh channel closed");
  };
  // Calls the control plane's handler directly, without a connection, and returns the mesh address
  // it assigned.
  auto reg = [&](const std::string& serial) {
    auto [status, body] =
        server.handle("/api/mesh/register", encode_register_request({serial, "127.0.0.1", 1, 1}));
    return std::get<RegisterResponse>(read_register_reply(ControlReply{status, body})).mesh_ip;
  };
  // The order matters: the first registration's address goes to a, the first node greeted, and the
  // second to b. RouteSearchFindsAPeerOnTheHomeChannel asserts this pairing.
  reg("us1");
  const auto ip_b = reg("us1");
  auto a = node();
  auto b = node();
  EXPECT_TRUE(a.dp->channel_up());
  auto access = a.dp->access();
  EXPECT_TRUE(access->active());
  EXPECT_EQ(access->own_address(), a.home.mesh_ip);
  ASSERT_TRUE(run(rt, access->find_mesh_route(ip_b)));
  ASSERT_TRUE(run(rt, access->find_mesh_route(ip_b)));
  EXPECT_EQ(server.resolves, 1);  // the answer is kept for its TTL
  // Drops the channels of both nodes, which is why two closed lines are expected further down.
  server.drop_channels();
  ASSERT_TRUE(eventually([&] { return !a.dp->channel_up(); }));
  // The access object was taken before the loss, so it has to follow the dataplane's state rather
  // than a snapshot.
  EXPECT_FALSE(access->active());
  EXPECT_TRUE(eventually([&] { return a.dp->home_channel() == nullptr; }));
  EXPECT_EQ(a.dp->peer_signal_states(), 0u);
  // The mesh address table went with the channel: the peer is asked for again.
  auto again = greet(a.dp->tasks());
  // Same steps as in node(), on the existing dataplane: the new channel is published and gets a
  // manager of its own.
  a.dp->publish_home(again.channel, "us1");
  a.dp->spawn_channel_manager(again.channel, again.events, std::nullopt);
  // The search is repeated until the server has resolved a second time. The count must stop at
  // exactly 2: once kept, the new answer serves later searches.
  EXPECT_TRUE(eventually([&] {
    run(rt, access->find_mesh_route(ip_b));
    return server.resolves == 2;
  }));
  EXPECT_TRUE(eventually([&] { return closed_lines() == 2; }));  // a's and b's home channels

  // A third node is stopped while its channel is still up; the count staying at 2 shows that a
  // stop is not logged as a loss.
  auto c = node();
  EXPECT_TRUE(run(rt, c.dp->shut_down()));
  EXPECT_EQ(c.dp->tasks()->active(), 0u);  // its manager has ended
  EXPECT_EQ(closed_lines(), 2);
}

// A direct path that records its close.
struct RecordingPath final : DirectPath {
  // Atomic because the dataplane closes the path from a runtime thread while the test reads the
  // flag.
  std::atomic<bool> closed{false};
  bool is_open() const override { return !closed; }
  void close(std::uint64_t, std::string_view) override { closed = true; }
};

TEST_F(MeshRoutes, DirectPathsCloseNinetySecondsAfterTheHomeChannelIsLost) {
  auto& clock = vclock;
  auto a = node(true, &clock);
  auto path = std::make_shared<RecordingPath>();
  a.dp->punch()->register_direct_path(7, path);
  server.drop_channels();
  // Waits for both the loss and the pending grace timer, so that the 89 s below are counted from
  // the timer's start.
  ASSERT_TRUE(eventually([&] { return !a.dp->channel_up() && clock.pending() >= 1; }));
  clock.advance(std::chrono::seconds(89));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(path->closed);
  // 89 s must leave the path open; this second makes 90, after which the path is closed and also
  // gone from the table.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return path->closed.load(); }));
  EXPECT_TRUE(a.dp->punch()->direct_paths().empty());
}

TEST_F(MeshRoutes, AHomeChannelRestoredWithinTheGraceKeepsDirectPaths) {
  auto& clock = vclock;
  auto a = node(true, &clock);
  auto path = std::make_shared<RecordingPath>();
  a.dp->punch()->register_direct_path(7, path);
  server.drop_channels();
  ASSERT_TRUE(eventually([&] { return !a.dp->channel_up() && clock.pending() >= 1; }));
  // 60 s of the 90 s grace pass before the new channel is published.
  clock.advance(std::chrono::seconds(60));
  auto again = greet(a.dp->tasks());
  a.dp->publish_home(again.channel, "us1");
  a.dp->spawn_channel_manager(again.channel, again.events, std::nullopt);
  // 60 and 30 s reach the moment when the first loss would have closed the paths. With a home
  // channel back, the expiry must not touch them.
  clock.advance(std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(a.dp->channel_up());
  EXPECT_FALSE(path->closed);
}

TEST_F(MeshRoutes, StoppingTheMeshEndsEveryTaskItRan) {
  auto& clock = vclock;
  auto a = node();
  auto b = node(true, &clock);  // b's relays idle on the virtual clock: only the stop ends them
  auto path = std::make_shared<RecordingPath>();
  b.dp->punch()->register_direct_path(7, path);
  auto echo =
      std::make_shared<udp::socket>(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(rt.executor(), echo_udp(echo), asio::detached);
  auto route = std::make_shared<MeshPeerRoute>(a.home.channel, b.home.mesh_ip, nullptr,
                                               tavo::async::system_clock(), a.dp->tasks());
  auto datagrams = run(rt, route->open_relay_datagrams(5353, echo->local_endpoint().port()));
  ASSERT_TRUE(datagrams);
  auto d = std::make_shared<const Bytes>(Bytes(64, 1));
  // One datagram goes there and back first, so the relay is known to be running on both nodes when
  // the stop comes.
  ASSERT_TRUE(run(rt, datagrams->sender->send(d)));
  ASSERT_TRUE(run(rt, datagrams->receiver->receive()));
  // A TCP flow in the middle of its relay.
  auto acc =
      std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(rt.executor(), echo_tcp(acc), asio::detached);
  tcp::acceptor pair(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(rt.executor());
  client.connect(pair.local_endpoint());
  auto near = std::make_shared<tcp::socket>(pair.accept());
  auto outcome = std::make_shared<std::atomic<int>>(0);
  auto flow = asio::co_spawn(asio::make_strand(rt.executor()),
                             route->open_mesh_tcp({asio::ip::address_v4(a.home.mesh_ip), 40000},
                                                  mesh_target(b.home.mesh_ip, acc->local_endpoint().port()),
                                                  std::make_unique<PairIngress>(near, outcome)),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return *outcome == 1; }));
  // The length 4 leaves out the literal's terminating zero, to match the 4 bytes read back.
  asio::write(client, asio::buffer("ping", 4));
  char back[4];
  asio::read(client, asio::buffer(back));
  ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; }));  // b's UDP relay waits on its idle limit
  // Shows that b has work to end; without it, the zero after the stop would also hold for an idle
  // node.
  EXPECT_GE(b.dp->tasks()->active(), 4u);

  EXPECT_TRUE(run(rt, b.dp->shut_down()));
  EXPECT_EQ(b.dp->tasks()->active(), 0u);
  EXPECT_FALSE(b.dp->channel_up());
  // A stop closes direct paths at once: the virtual clock has not moved, so no grace period has
  // run out.
  EXPECT_TRUE(path->closed);
  // A stopped mesh refuses new tasks, so nothing can start behind the finished shutdown.
  EXPECT_FALSE(b.dp->spawn([]() -> asio::awaitable<void> { co_return; }()));
  // A's relays end with its own stop, and the flows with them.
  EXPECT_TRUE(run(rt, a.dp->shut_down()));
  EXPECT_EQ(a.dp->tasks()->active(), 0u);
  // The receiver reports the end instead of waiting, although the test never closed its sender.
  EXPECT_FALSE(run(rt, datagrams->receiver->receive()));
  // The client socket is still open here, so it is the stop that ends the flow.
  EXPECT_EQ(flow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(MeshRoutes, RouteSearchFindsAPeerOnTheHomeChannel) {
  // Register both through the control plane so that resolve knows them.
  auto reg = [&](const std::string& serial) {
    auto [status, body] =
        server.handle("/api/mesh/register", encode_register_request({serial, "127.0.0.1", 1, 1}));
    return std::get<RegisterResponse>(read_register_reply(ControlReply{status, body})).mesh_ip;
  };
  const auto ip_a = reg("us1");
  const auto ip_b = reg("us1");
  auto a = node();
  auto b = node();
  // Greeting hands out the registered addresses in the order of registration, which ties ip_b to
  // node b below.
  ASSERT_EQ(a.home.mesh_ip, ip_a);
  ASSERT_EQ(b.home.mesh_ip, ip_b);
  auto found = run(rt, a.dp->access()->find_mesh_route(ip_b));
  // The search returns a more general route type; a null cast would mean that it found some other
  // kind of route.
  auto route = std::dynamic_pointer_cast<MeshPeerRoute>(found);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->peer(), ip_b);
  // Routed over the relay; without a punch credential no attempt starts.
  EXPECT_EQ(route->path_state(), path_state::kRelay);
  EXPECT_EQ(a.dp->punch()->attempts(), 0u);
  // Just the search for b asked the control plane; registering and greeting do not count as
  // resolves.
  EXPECT_EQ(server.resolves, 1);
}

}  // namespace
}  // namespace corvel::mesh
