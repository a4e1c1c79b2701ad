// Flows through the local SOCKS5 proxy of an engine dataplane on loopback:
// direct, through a proxy-client group (a test carrier), refusals and their
// reply codes, UDP associations, and the socket hook.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine/dataplane/dataplane.hpp"
#include "engine/dataplane/tests/loopback_echo.hpp"
#include "lib/async/block_on.hpp"
#include "engine/infra/base/log.hpp"
#include "lib/async/runtime.hpp"
#include "testing/ports/free_port.hpp"
#include "testing/socks5/udp_client.hpp"
#include "testing/wait/eventually.hpp"

namespace corvel::dataplane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// These dataplanes carry no DNS: a DNS flow is dropped.
std::optional<dns::DnsContext> no_dns() {
  return std::nullopt;
}

class UdpEchoServer {
 public:
  UdpEchoServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0)
          ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A proxy-client group whose "node" is the loopback echo server: every stream
// opens a TCP connection to it, every lane echoes its datagrams.
class TestCarrier final : public rules::ClientGroup, public ProxyOutbound {
 public:
  explicit TestCarrier(std::uint16_t echo_port) : echo_port_(echo_port) {}
  void optimize_client(const std::optional<rules::Text>&, bool) override {}
  bool advance_node() override { return false; }
  std::optional<rules::Text> current_node() const override { return rules::Text("test-node"); }
  std::vector<rules::Text> node_names() const override { return {rules::Text("test-node")}; }
  std::vector<std::string> clients_snapshot() const override { return {"test-node"}; }

  class Stream;
  // What the memory governor's hook reaches: the stream itself, as a carrier's would.
  class StreamHook final : public ReclaimHook {
   public:
    explicit StreamHook(Stream* s) : s_(s) {}
    void hook_pause(bool paused) override;
    std::pair<bool, std::uint32_t> hook_window(std::uint32_t request) override;
    std::pair<bool, std::uint64_t> hook_buffered() override;

   private:
    Stream* s_;
  };

  class Stream final : public ProxyStream {
   public:
    Stream(asio::ip::tcp::socket s, TestCarrier& owner, bool hooked) : s_(std::move(s)), owner_(owner) {
      if (hooked) hook_ = std::make_shared<StreamHook>(this);
      owner_.streams_alive++;
    }
    ~Stream() override { owner_.streams_alive--; }
    std::shared_ptr<ReclaimHook> reclaim_hook() override { return hook_; }
    ReclaimDescriptor reclaim_descriptor() const override { return {7}; }
    void pause(bool p) {
      paused_ = p;
      owner_.pauses++;
    }
    std::uint32_t window() const { return window_; }
    void set_window(std::uint32_t w) { window_ = w; }
    asio::any_io_executor get_executor() override { return s_.get_executor(); }
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> b) override {
      auto n = co_await s_.read_some(b);
      traffic_->second += n;
      co_return n;
    }
    asio::awaitable<void> write_all(std::span<const std::uint8_t> b) override {
      co_await s_.write_all(b);
      traffic_->first += b.size();
    }
    asio::awaitable<void> shutdown_write() override { co_await s_.shutdown_write(); }
    void close() noexcept override { s_.close(); }
    std::string carrier_description() const override { return "test carrier"; }
    std::optional<std::uint64_t> carrier() const override { return 7; }
    std::shared_ptr<ProxyTraffic> traffic() override { return traffic_; }

   private:
    tavo::io::TcpStream s_;
    std::shared_ptr<ProxyTraffic> traffic_ = std::make_shared<ProxyTraffic>();
    TestCarrier& owner_;
    std::shared_ptr<StreamHook> hook_;
    bool paused_ = false;
    std::uint32_t window_ = 65536;
  };

  asio::awaitable<std::variant<std::unique_ptr<ProxyStream>, std::string>> start_proxy_stream(
      SocketAddr target, std::optional<std::string>, bool) override {
    targets.push_back(target);
    if (fail) co_return std::string("node refused the stream");
    if (hold_next.exchange(false)) {
      // A stream that takes its time to open: it stays open until the flow gives up on it.
      ++held;
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(60));
      co_await wait.async_wait(asio::use_awaitable);
      co_return std::string("the held stream was never let go");
    }
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::address_v4::loopback(), echo_port_}, asio::use_awaitable);
    co_return std::make_unique<Stream>(std::move(s), *this, hooked_streams);
  }
  asio::awaitable<std::variant<ProxyLane, std::string>> start_proxy_datagram(SocketAddr target,
                                                                             std::optional<std::string>,
                                                                             bool) override {
    lanes++;
    ++*lanes_running;
    ProxyLane lane;
    lane.sender = std::make_shared<tavo::async::Channel<std::shared_ptr<const Bytes>>>(87);
    lane.receiver = std::make_shared<tavo::async::Channel<Bytes>>(87);
    lane.carrier_description = "test lane";
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](auto in, auto out, bool echo, std::shared_ptr<std::atomic<int>> taken,
           std::shared_ptr<std::atomic<int>> running) -> asio::awaitable<void> {
          while (auto d = co_await in->receive()) {
            ++*taken;
            Bytes copy(**d);
            if (echo) out->try_send(copy);
          }
          out->close();
          --*running;
        }(lane.sender, lane.receiver, echo_datagrams, datagrams_taken, lanes_running),
        asio::detached);
    co_return lane;
  }

  std::vector<SocketAddr> targets;
  std::atomic<int> lanes{0};
  // Datagrams the lanes took from their sessions (shared: a lane may end after its carrier).
  std::shared_ptr<std::atomic<int>> datagrams_taken = std::make_shared<std::atomic<int>>(0);
  // Lanes whose task still runs (it ends once its session closed the lane).
  std::shared_ptr<std::atomic<int>> lanes_running = std::make_shared<std::atomic<int>>(0);
  bool fail = false;
  // The next stream is held while it opens (`held` counts those).
  std::atomic<bool> hold_next{false};
  std::atomic<int> held{0};
  bool echo_datagrams = true;   // lanes send each datagram back as its reply
  bool hooked_streams = false;  // streams offer a reclaim hook that reaches into them
  std::atomic<int> streams_alive{0}, pauses{0};

 private:
  std::uint16_t echo_port_;
};

void TestCarrier::StreamHook::hook_pause(bool paused) {
  s_->pause(paused);
}
std::pair<bool, std::uint32_t> TestCarrier::StreamHook::hook_window(std::uint32_t request) {
  if (request != 0xFFFFFFFFu) s_->set_window(request);
  return {true, s_->window()};
}
std::pair<bool, std::uint64_t> TestCarrier::StreamHook::hook_buffered() {
  return {true, s_->buffered_outbound()};
}

// Relay datagram paths of the test meshes whose echo task still runs (it ends once its
// session closed the path).
std::atomic<int> g_mesh_relays_running{0};

// A mesh peer for the flows: its relay datagram paths echo what they carry;
// its direct path's streams are counted (and none opens).
struct TestMesh final : rules::MeshRoute, MeshTarget {
  std::atomic<std::uint8_t> state{0};
  std::atomic<int> relays{0}, p2p_streams{0};
  std::uint8_t path_state() const override { return state.load(); }
  asio::awaitable<std::unique_ptr<ByteStream>> open_p2p_stream() override {
    ++p2p_streams;
    co_return nullptr;
  }
  asio::awaitable<void> open_mesh_tcp(SocketAddr, SocketAddr, std::unique_ptr<TcpIngress> ingress) override {
    co_await ingress->reject(RejectReason::NetworkUnreachable);
  }
  asio::awaitable<std::optional<MeshDatagramPath>> open_relay_datagrams(std::uint16_t, std::uint16_t) override {
    ++relays;
    ++g_mesh_relays_running;
    MeshDatagramPath path{std::make_shared<tavo::async::Channel<std::shared_ptr<const Bytes>>>(512),
                          std::make_shared<tavo::async::Channel<Bytes>>(512)};
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](auto in, auto out) -> asio::awaitable<void> {
          while (auto d = co_await in->receive()) out->try_send(Bytes(**d));
          out->close();
          --g_mesh_relays_running;
        }(path.sender, path.receiver),
        asio::detached);
    co_return path;
  }
};

// Stops `dataplane`, drains its UDP flow tasks (the sessions hold neither a shard nor the
// context) and destroys it, then waits (10 s at most) until every task of its shards and
// its flows has ended: each holds its shard or the dataplane's context, and they end on
// the stop (the input workers on their queues' close), while the runtime they run on is
// still there.
[[nodiscard]] bool stop_and_let_its_tasks_end(tavo::async::Runtime& runtime,
                                              std::unique_ptr<EngineDataplane>& dataplane) {
  std::vector<std::weak_ptr<NetstackShard>> shards;
  for (const auto& s : dataplane->shards().shards()) shards.emplace_back(s);
  std::weak_ptr<DataplaneContext> ctx = dataplane->context();
  dataplane->stop();
  const auto left = tavo::async::block_on(runtime, dataplane->drain(std::chrono::seconds(10)));
  EXPECT_EQ(left, 0u) << "UDP flow tasks outlived the drain";
  dataplane.reset();
  return left == 0 && tavo::testing::eventually(
      [&] {
        for (const auto& s : shards)
          if (!s.expired()) return false;
        return ctx.expired();
      },
      std::chrono::seconds(10));
}

int socks_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

Bytes read_n(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

void send_all(int fd, const Bytes& b) {
  (void)!::write(fd, b.data(), b.size());
}

// Greeting and CONNECT to an IPv4 target; the reply's bytes.
Bytes socks_request(int fd, std::uint8_t cmd, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  send_all(fd, {0x05, 0x01, 0x00});
  if (read_n(fd, 2) != Bytes{0x05, 0x00}) return {};
  send_all(fd, {0x05, cmd, 0x00, 0x01, ip[0], ip[1], ip[2], ip[3], static_cast<std::uint8_t>(port >> 8),
                static_cast<std::uint8_t>(port)});
  return read_n(fd, 10);
}

// Synthetic addresses the route decision looks up, each with its in-use count.
class TestFakeIps final : public rules::FakeIpLookup {
 public:
  std::optional<rules::FakeIpHold> acquire(const rules::IpAddr& a) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(a);
    if (it == entries_.end()) return std::nullopt;
    ++*it->second.second;
    return rules::FakeIpHold{it->second.first, 1, rules::InUseGuard::adopt(it->second.second)};
  }
  void add(std::string_view addr, std::string name) {
    std::lock_guard lock(mu_);
    entries_[*rules::IpAddr::parse(addr)] = {rules::Text(name), std::make_shared<rules::InUseGuard::Counter>(0)};
  }
  long in_use(std::string_view addr) {
    std::lock_guard lock(mu_);
    return static_cast<long>(entries_.at(*rules::IpAddr::parse(addr)).second->load());
  }

 private:
  std::mutex mu_;
  std::map<rules::IpAddr, std::pair<rules::Text, std::shared_ptr<rules::InUseGuard::Counter>>> entries_;
};

// Answers the names behind synthetic addresses.
class TestResolver final : public rules::NameResolver {
 public:
  asio::awaitable<rules::ResolveOutcome> resolve_name(std::string_view name, std::uint16_t) override {
    std::lock_guard lock(mu_);
    auto it = answers.find(std::string(name));
    if (it == answers.end()) co_return rules::ResolveOutcome{{}, std::string("no answer")};
    co_return rules::ResolveOutcome{{it->second}, std::nullopt};
  }
  void answer(std::string name, std::string_view addr) {
    std::lock_guard lock(mu_);
    answers[std::move(name)] = *rules::IpAddr::parse(addr);
  }

 private:
  std::mutex mu_;
  std::map<std::string, rules::IpAddr> answers;
};

// The engine's log lines while a test runs, at `level` and above (or at `level` only); the log's
// level and observer go back at the end.
class CapturedLines {
 public:
  explicit CapturedLines(corvel::log::Level level, bool only_that_level = false) {
    corvel::log::set_record_observer([this, level, only_that_level](const corvel::log::Record& r) {
      if (only_that_level && r.level != level) return;
      std::lock_guard lock(mu_);
      lines_.emplace_back(r.message);
    });
    corvel::log::set_max_level(level);
  }
  ~CapturedLines() {
    corvel::log::set_record_observer(nullptr);
    corvel::log::set_max_level(was_);
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool any_with(std::string_view part) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  corvel::log::Level was_ = corvel::log::max_level();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<tavo::async::Runtime>("flows-test", 2);
    carrier_ = std::make_shared<TestCarrier>(echo_.port());
    DataplaneOptions o{
        // The fixtures listen on 127.0.0.1: here only 127.0.0.9 and the unspecified
        // addresses stand for this machine.
        .this_machine =
            [](const asio::ip::address& a) { return a == asio::ip::make_address("127.0.0.9") || a.is_unspecified(); },
        .executor = runtime_->executor(),
        .engine = rules::build_engine_context(fake_ips_),
        .dns = no_dns,
        .shard_count = 1,
    };
    o.engine->set_resolver(resolver_);
    dataplane_ = std::make_unique<EngineDataplane>(std::move(o));
    auto& ctx = *dataplane_->context();
    ctx.connect_timeout = std::chrono::milliseconds(500);
    ctx.prepare_socket = [this](int fd, int family) {
      std::lock_guard lock(mu_);
      hooked_.push_back(family);
    };
    // Public destinations go through the carrier's group, private ones direct.
    auto engine = ctx.engine;
    auto state = std::make_shared<rules::RoutingState>(*engine->routing_state.load());
    state->gateway = rules::RouteTarget::to_proxy(engine->handles->new_proxy_target(carrier_));
    engine->routing_state.store(state);
    // A port the kernel just had free; another test process may take it between the probe
    // and the listen, so a refused start tries a new one.
    std::string refused;
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      port_ = tavo::testing::free_tcp_port();
      auto started = tavo::async::block_on(*runtime_, dataplane_->fproxy_start(port_));
      up = std::holds_alternative<std::pair<bool, bool>>(started);
      if (!up) refused = std::get<std::string>(started);
    }
    ASSERT_TRUE(up) << refused;
  }
  void TearDown() override {
    if (dataplane_) {
      EXPECT_TRUE(stop_and_let_its_tasks_end(*runtime_, dataplane_))
          << "a task of the shards or the flows outlived the stop";
      // Every flow ends with the stop, and a relay lets go of its stream's reclaim entry
      // before the stream goes.
      if (carrier_) EXPECT_TRUE(streams_gone()) << carrier_->streams_alive.load() << " carrier streams outlived the stop";
      // The UDP sessions end with the stop too; a proxied or mesh-relayed session closes its
      // lane in its last step, and the lane's task then ends.
      EXPECT_TRUE(tavo::testing::eventually(
          [&] {
            return reclaim_registry_size() == 0 && g_mesh_relays_running.load() == 0 &&
                   (!carrier_ || carrier_->lanes_running->load() == 0);
          },
          std::chrono::seconds(10)))
          << reclaim_registry_size() << " reclaim entries, " << g_mesh_relays_running.load() << " mesh relays, "
          << (carrier_ ? carrier_->lanes_running->load() : 0) << " carrier lanes outlived the stop";
    }
    runtime_.reset();
    // The registry is the process's: a flow that leaves its entry behind hands the
    // governor a stream that is gone.
    EXPECT_EQ(reclaim_registry_size(), 0u) << "a flow left its reclaim entry behind";
  }
  // Waits (5 s at most) until every stream of the carrier is destroyed.
  bool streams_gone() {
    for (int i = 0; i < 500 && carrier_->streams_alive.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return carrier_->streams_alive.load() == 0;
  }
  // A relayed proxy stream through the carrier; the client's socket.
  int open_proxied_stream() {
    const int fd = socks_connect(port_);
    if (fd < 0) return fd;
    const auto reply = socks_request(fd, 0x01, {203, 0, 113, 5}, 443);
    send_all(fd, {'x'});
    if (reply.size() != 10 || reply[1] != 0x00 || read_n(fd, 1) != Bytes{'x'}) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Routes public destinations (the gateway) to `t` from now on.
  void set_gateway(rules::RouteTarget t) {
    auto engine = dataplane_->context()->engine;
    auto state = std::make_shared<rules::RoutingState>(*engine->routing_state.load());
    state->gateway = std::move(t);
    engine->routing_state.store(state);
  }
  std::size_t hooked() {
    std::lock_guard lock(mu_);
    return hooked_.size();
  }

  Echo echo_;
  std::shared_ptr<TestFakeIps> fake_ips_ = std::make_shared<TestFakeIps>();
  std::shared_ptr<TestResolver> resolver_ = std::make_shared<TestResolver>();
  std::shared_ptr<TestCarrier> carrier_;
  std::unique_ptr<tavo::async::Runtime> runtime_;
  std::unique_ptr<EngineDataplane> dataplane_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> hooked_;
};

TEST_F(Flows, DirectConnectRelaysThroughTheSocketHook) {
  int fd = socks_connect(port_);
  ASSERT_GE(fd, 0);
  auto reply = socks_request(fd, 0x01, {127, 0, 0, 1}, echo_.port());
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0x00);
  send_all(fd, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(read_n(fd, 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  ::close(fd);
  EXPECT_GE(hooked(), 1u);
}

// An ingress that records how it was refused.
class RecordingIngress final : public TcpIngress {
 public:
  // `tunnel_app`: the client stands for an application of the tunnel.
  explicit RecordingIngress(std::shared_ptr<std::optional<RejectReason>> seen, bool tunnel_app = false)
      : seen_(std::move(seen)), tunnel_app_(tunnel_app) {}
  bool may_reach_this_machine() const override { return tunnel_app_; }
  asio::awaitable<std::unique_ptr<ByteStream>> accept() override { co_return nullptr; }
  asio::awaitable<void> reject(RejectReason reason) override {
    *seen_ = reason;
    co_return;
  }

 private:
  std::shared_ptr<std::optional<RejectReason>> seen_;
  bool tunnel_app_;
};

// A target on this machine is never dialled by the engine: a SOCKS5 client
// naming one gets REP 0x02, and a direct route whose address turns out to be
// one (a name resolving to it) is refused before any socket opens.
TEST_F(Flows, TargetsOnThisMachineAreNeverDialled) {
  const auto echo_port = echo_.port();
  for (const std::array<std::uint8_t, 4> ip : {std::array<std::uint8_t, 4>{127, 0, 0, 9}, {0, 0, 0, 0}}) {
    const int fd = socks_connect(port_);
    ASSERT_GE(fd, 0);
    const auto reply = socks_request(fd, 0x01, ip, echo_port);
    ASSERT_EQ(reply.size(), 10u) << int(ip[0]);
    EXPECT_EQ(reply[1], 0x02) << int(ip[0]);
    ::close(fd);
  }
  // A proxy client, and an application of the tunnel whose name stands for loopback:
  // there a local service would take the engine's user (root) for the application's.
  for (const bool tunnel_app : {false, true}) {
    auto seen = std::make_shared<std::optional<RejectReason>>();
    tavo::async::block_on(*runtime_,
                          serve_direct(std::make_unique<RecordingIngress>(seen, tunnel_app),
                                       SocketAddr(asio::ip::make_address("10.0.0.2"), 40000),
                                       SocketAddr(asio::ip::make_address("127.0.0.9"), echo_port), std::nullopt,
                                       std::string("rebound.example"), dataplane_->context()->fallback_direct,
                                       dataplane_->context(), std::nullopt));
    ASSERT_TRUE(seen->has_value()) << tunnel_app;
    EXPECT_EQ(**seen, RejectReason::HostUnreachable) << tunnel_app;
  }
  EXPECT_EQ(hooked(), 0u) << "a socket was opened toward this machine";
}

// Logins through the real listener: wrong passwords are answered until the sixth; then the
// address waits, a right password in the meantime is refused too, and once the wait is
// over it is taken.
TEST(Socks5Logins, FailedLoginsMakeTheClientWait) {
  // Time moves only when the test says so (kept for the whole process: timers may still wait in it).
  static auto* clock = new tavo::async::VirtualClock();
  set_dataplane_clock(clock);
  tavo::async::Runtime runtime("socks5-logins", 2);
  DataplaneOptions o{
      .this_machine = [](const asio::ip::address&) { return false; },
      .executor = runtime.executor(),
      .engine = rules::build_engine_context(nullptr),
      .dns = no_dns,
      .shard_count = 1,
  };
  o.socks5.credentials = socks5::Credentials{"user", "secret"};
  auto dataplane = std::make_unique<EngineDataplane>(std::move(o));
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const auto p = tavo::testing::free_tcp_port();
    if (std::holds_alternative<std::pair<bool, bool>>(tavo::async::block_on(runtime, dataplane->fproxy_start(p))))
      port = p;
  }
  ASSERT_NE(port, 0);
  // The reply to the username/password exchange: {0x01, status}, or nothing when closed.
  const auto login = [&](const std::string& password) {
    const int fd = socks_connect(port);
    if (fd < 0) return Bytes{};
    send_all(fd, {0x05, 0x01, 0x02});
    if (read_n(fd, 2) != Bytes{0x05, 0x02}) {
      ::close(fd);
      return Bytes{};
    }
    Bytes req{0x01, 4, 'u', 's', 'e', 'r', static_cast<std::uint8_t>(password.size())};
    req.insert(req.end(), password.begin(), password.end());
    send_all(fd, req);
    auto reply = read_n(fd, 2);
    ::close(fd);
    return reply;
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login("guess"), (Bytes{0x01, 0x01})) << i;
  EXPECT_NE(login("secret"), (Bytes{0x01, 0x00})) << "a right password got in while the client waits";
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_NE(login("secret"), (Bytes{0x01, 0x00})) << "the wait was shorter than a second";
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(login("secret"), (Bytes{0x01, 0x00})) << "the right password was not taken after the wait";
  EXPECT_EQ(login("guess"), (Bytes{0x01, 0x01})) << "the success did not forget the failures";
  EXPECT_TRUE(stop_and_let_its_tasks_end(runtime, dataplane));
  set_dataplane_clock(nullptr);
}

TEST_F(Flows, RefusalsAnswerTheirReplyCodes) {
  // Nothing listens: connection refused, REP 0x05.
  Echo closed_probe;
  const auto closed_port = static_cast<std::uint16_t>(closed_probe.port() + 1);
  int fd = socks_connect(port_);
  auto reply = socks_request(fd, 0x01, {127, 0, 0, 1}, closed_port);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0x05);
  ::close(fd);
  // The node refuses the stream: REP 0x04.
  carrier_->fail = true;
  fd = socks_connect(port_);
  reply = socks_request(fd, 0x01, {203, 0, 113, 5}, 80);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0x04);
  ::close(fd);
  // BIND: REP 0x07.
  fd = socks_connect(port_);
  reply = socks_request(fd, 0x02, {127, 0, 0, 1}, 1);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0x07);
  ::close(fd);
}

// A destination the rules abort is refused at once: REP 0x03 (network unreachable), and
// no socket is opened for it.
TEST_F(Flows, AnAbortedDestinationIsRefusedAsNetworkUnreachable) {
  set_gateway(rules::RouteTarget::abort());
  const std::size_t hooked_before = hooked();
  const int fd = socks_connect(port_);
  ASSERT_GE(fd, 0);
  const auto reply = socks_request(fd, 0x01, {203, 0, 113, 5}, 80);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0x03);
  ::close(fd);
  EXPECT_EQ(hooked(), hooked_before);
  EXPECT_TRUE(carrier_->targets.empty());
}

// A proxy group that is gone when its flow needs it: the flow is refused as network
// unreachable (REP 0x03) and leaves no connection behind.
// (It waits first for a rebuild to retire its state, which none does here.)
TEST_F(Flows, AFlowWhoseGroupIsGoneIsRefusedAsNetworkUnreachable) {
  std::weak_ptr<TestCarrier> gone = carrier_;
  carrier_.reset();
  ASSERT_TRUE(gone.expired());
  const int fd = socks_connect(port_);
  ASSERT_GE(fd, 0);
  const auto reply = socks_request(fd, 0x01, {203, 0, 113, 5}, 443);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0x03);
  ::close(fd);
  EXPECT_TRUE(infra::registry::connection_rows().empty());
}

// A node pinned, new rules or a network change: the rebuild replaces the routing state and
// stops the contexts of the one it replaced while a connection is still opening its stream
// through them, or new rules have already replaced the groups the old state leads to. The
// client has seen nothing yet: the connection is decided again on the new state and goes
// through (its handshake held meanwhile). Only a stop with no newer state, as the engine's
// own, refuses it.
TEST_F(Flows, AConnectionOpeningWhileTheRoutingIsReplacedGoesThroughTheNewState) {
  auto engine = dataplane_->context()->engine;
  CapturedLines lines(corvel::log::Level::Debug);
  const auto waits = [&] { return lines.any_with("waits for the new routing"); };
  const struct {
    const char* what;
    bool group_gone;  // else the stream is held while it opens
    bool replaced;
    std::uint8_t reply;
    std::size_t streams;  // opened through the carrier
  } cases[] = {
      {"a rebuild replaced the routing state while the stream opened", false, true, 0x00, 2},
      {"new rules replaced the group before the rebuild replaced the state", true, true, 0x00, 1},
      {"the routing state was stopped with no newer one", false, false, 0x03, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts on a state of its own, over the carrier's group or over one that went.
    auto doomed = std::make_shared<TestCarrier>(echo_.port());
    auto fresh = std::make_shared<rules::RoutingState>(*engine->routing_state.load());
    fresh->gateway = rules::RouteTarget::to_proxy(
        engine->handles->new_proxy_target(c.group_gone ? std::shared_ptr<TestCarrier>(doomed) : carrier_));
    engine->routing_state.store(fresh);
    doomed.reset();
    lines.clear();
    carrier_->targets.clear();
    carrier_->held = 0;
    carrier_->hold_next = !c.group_gone;
    std::thread rebuild([&] {
      if (!tavo::testing::eventually([&] { return c.group_gone ? waits() : carrier_->held.load() == 1; })) return;
      auto old = engine->routing_state.load();
      if (c.replaced) {
        // What the network rebuild does: a new state over the carrier's group, then the old one retired.
        auto next = std::make_shared<rules::RoutingState>(*old);
        next->gateway = rules::RouteTarget::to_proxy(engine->handles->new_proxy_target(carrier_));
        engine->routing_state.store(next);
      }
      engine->handles->retire_routing_state(*old);
    });
    const int fd = socks_connect(port_);
    ASSERT_GE(fd, 0);
    const auto reply = socks_request(fd, 0x01, {203, 0, 113, 5}, 443);
    rebuild.join();
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], c.reply);
    if (c.reply == 0x00) {
      send_all(fd, {'x'});
      EXPECT_EQ(read_n(fd, 1), Bytes{'x'}) << "the connection decided again did not relay";
    }
    EXPECT_EQ(carrier_->targets.size(), c.streams);
    ::close(fd);
  }
}

TEST_F(Flows, SilentClientIsDroppedAfterTheHandshakeTime) {
  // A client that connects and says nothing, and one that stops half-way
  // through its greeting: both are closed once 10 s have passed, not before.
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> fds;
  for (const Bytes& said : {Bytes{}, Bytes{0x05, 0x02}}) {
    const int fd = socks_connect(port_);
    ASSERT_GE(fd, 0);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!said.empty()) send_all(fd, said);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    std::uint8_t b;
    EXPECT_LE(::read(fd, &b, 1), 0) << "the server answered an unfinished greeting";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(40));
    ::close(fd);
  }
}

TEST_F(Flows, ProxyRouteCarriesTheStream) {
  int fd = socks_connect(port_);
  auto reply = socks_request(fd, 0x01, {203, 0, 113, 5}, 443);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0x00);
  const Bytes data(100000, 0x5a);
  std::thread writer([&] { send_all(fd, data); });
  EXPECT_EQ(read_n(fd, data.size()), data);
  writer.join();
  ::close(fd);
  ASSERT_FALSE(carrier_->targets.empty());
  EXPECT_EQ(carrier_->targets.back().port(), 443);
}

// A flow to a synthetic address keeps its entry in use for as long as it relays, whichever
// route carries it (a forced clean takes only unused entries), and lets go when it ends.
TEST_F(Flows, ARelayedFlowHoldsItsSyntheticAddress) {
  struct Case {
    const char* route;
    const char* synthetic;
    std::array<std::uint8_t, 4> bytes;
    const char* name;
    const char* behind;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"proxy", "198.18.0.5", {198, 18, 0, 5}, "proxied.example", "203.0.113.5", 443},
      {"direct", "198.18.0.6", {198, 18, 0, 6}, "direct.example", "127.0.0.1", echo_.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    fake_ips_->add(c.synthetic, c.name);
    resolver_->answer(c.name, c.behind);
    const int fd = socks_connect(port_);
    ASSERT_GE(fd, 0);
    const auto reply = socks_request(fd, 0x01, c.bytes, c.port);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0x00);
    send_all(fd, {'x'});
    ASSERT_EQ(read_n(fd, 1), Bytes{'x'});
    EXPECT_EQ(fake_ips_->in_use(c.synthetic), 1) << "a relaying flow let go of its synthetic address";
    send_all(fd, {'y'});
    ASSERT_EQ(read_n(fd, 1), Bytes{'y'});
    EXPECT_EQ(fake_ips_->in_use(c.synthetic), 1);
    ::close(fd);
    for (int i = 0; i < 500 && fake_ips_->in_use(c.synthetic) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fake_ips_->in_use(c.synthetic), 0) << "an ended flow still holds its synthetic address";
  }
  ASSERT_EQ(carrier_->targets.size(), 1u);
  EXPECT_EQ(carrier_->targets.back().port(), 443);
}

// The memory governor's reclaim ends a relayed proxy stream: the one active stream is the
// candidate, the client's connection closes, and the stream's entry is gone.
TEST_F(Flows, AReclaimedProxyStreamEndsItsFlow) {
  const int fd = socks_connect(port_);
  ASSERT_GE(fd, 0);
  const auto reply = socks_request(fd, 0x01, {203, 0, 113, 5}, 443);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0x00);
  send_all(fd, {'x'});
  ASSERT_EQ(read_n(fd, 1), Bytes{'x'});
  ASSERT_EQ(reclaim_registry_size(), 1u);
  EXPECT_EQ(reclaim_one(1), 3) << "an active stream was taken for a stalled one";
  EXPECT_EQ(reclaim_one(3), 2);
  std::uint8_t b;
  const auto n = ::read(fd, &b, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << "the reclaimed flow went on";
  ::close(fd);
  EXPECT_EQ(reclaim_registry_size(), 0u);
}

// A proxy stream leaves the reclaim registry before the stream itself goes, however its flow
// ends: the client closing or the engine stopping (and the runtime then torn down, in TearDown).
// The governor's scans that follow never reach the freed stream through its hook.
TEST_F(Flows, AnEndedProxyStreamLeavesTheReclaimRegistry) {
  carrier_->hooked_streams = true;
  // While the flow lives, the governor's scan reaches the stream.
  int fd = open_proxied_stream();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(reclaim_registry_size(), 1u);
  scan_reclaim_registry(kScanPauseAll | kScanApplyWindows);
  EXPECT_EQ(carrier_->pauses.load(), 1);
  scan_reclaim_registry(0);
  EXPECT_EQ(carrier_->pauses.load(), 2);
  // The client closes: once the stream is destroyed its entry is gone, and a scan calls nothing.
  ::close(fd);
  ASSERT_TRUE(streams_gone());
  EXPECT_EQ(reclaim_registry_size(), 0u) << "the ended flow's entry waits for the traffic reporter";
  scan_reclaim_registry(kScanPauseAll | kScanApplyWindows);
  EXPECT_EQ(carrier_->pauses.load(), 2);
  // The engine stops under a live flow.
  fd = open_proxied_stream();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(reclaim_registry_size(), 1u);
  dataplane_->stop();
  ASSERT_TRUE(streams_gone());
  EXPECT_EQ(reclaim_registry_size(), 0u) << "a flow ended by the engine's stop stayed registered";
  scan_reclaim_registry(kScanPauseAll | kScanApplyWindows);
  EXPECT_EQ(carrier_->pauses.load(), 2);
  ::close(fd);
}

TEST_F(Flows, UdpAssociateDirectAndThroughALane) {
  UdpEchoServer udp_echo;
  int ctl = socks_connect(port_);
  auto reply = socks_request(ctl, 0x03, {0, 0, 0, 0}, 0);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0x00);
  const std::uint16_t relay_port = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relay_port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
  timeval tv{5, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto exchange = [&](std::array<std::uint8_t, 4> ip, std::uint16_t port, Bytes payload) {
    Bytes d = {0,
               0,
               0,
               0x01,
               ip[0],
               ip[1],
               ip[2],
               ip[3],
               static_cast<std::uint8_t>(port >> 8),
               static_cast<std::uint8_t>(port)};
    d.insert(d.end(), payload.begin(), payload.end());
    ::send(u, d.data(), d.size(), 0);
    Bytes buf(2048);
    auto n = ::recv(u, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  };
  // Direct (loopback): the reply names the destination the client wrote.
  auto direct = exchange({127, 0, 0, 1}, udp_echo.port(), {'p', 'i', 'n', 'g'});
  ASSERT_EQ(direct.size(), 14u);
  EXPECT_EQ(Bytes(direct.begin() + 4, direct.begin() + 8), (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(Bytes(direct.begin() + 10, direct.end()), (Bytes{'p', 'i', 'n', 'g'}));
  // Public destination: through the carrier's lane.
  auto lane = exchange({198, 51, 100, 7}, 9999, {'l', 'a', 'n', 'e'});
  ASSERT_EQ(lane.size(), 14u);
  EXPECT_EQ(Bytes(lane.begin() + 10, lane.end()), (Bytes{'l', 'a', 'n', 'e'}));
  EXPECT_EQ(carrier_->lanes.load(), 1);
  // A QUIC Initial to port 443 is not carried through the proxy: no lane, no answer.
  Bytes initial(1200, 0);
  initial[0] = 0xC3;
  Bytes d = {0, 0, 0, 0x01, 198, 51, 100, 7, 0x01, 0xBB};
  d.insert(d.end(), initial.begin(), initial.end());
  ::send(u, d.data(), d.size(), 0);
  timeval shortwait{0, 300000};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &shortwait, sizeof shortwait);
  Bytes buf(2048);
  EXPECT_LT(::recv(u, buf.data(), buf.size(), 0), 0);
  EXPECT_EQ(carrier_->lanes.load(), 1);
  ::close(u);
  ::close(ctl);
}

// Starting the proxy again on its port keeps the listener and the connections it relays;
// starting it on another port stops the first listener: its relayed CONNECT fails and its
// port refuses new connections, while the new port serves.
TEST_F(Flows, StartingAgainKeepsTheListenerAndAnotherPortReplacesIt) {
  auto start = [&](std::uint16_t port) {
    auto r = tavo::async::block_on(*runtime_, dataplane_->fproxy_start(port));
    return std::holds_alternative<std::pair<bool, bool>>(r);
  };
  auto relay = [&](std::uint16_t port) {
    const int fd = socks_connect(port);
    if (fd < 0) return -1;
    const auto reply = socks_request(fd, 0x01, {127, 0, 0, 1}, echo_.port());
    if (reply.size() != 10 || reply[1] != 0x00) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  auto echoes = [&](int fd, std::uint8_t b) {
    send_all(fd, {b});
    return read_n(fd, 1) == Bytes{b};
  };
  const int first = relay(port_);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(echoes(first, 1));
  ASSERT_TRUE(start(port_));
  EXPECT_TRUE(echoes(first, 2)) << "starting on the same port broke a relayed connection";

  // Another free port.
  std::uint16_t other = 0;
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &l);
    other = ntohs(a.sin_port);
    ::close(probe);
  }
  ASSERT_TRUE(start(other));
  send_all(first, {3});
  EXPECT_TRUE(read_n(first, 1).empty()) << "the stopped listener's relay went on";
  ::close(first);
  EXPECT_LT(socks_connect(port_), 0) << "the old port still accepts";
  const int second = relay(other);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(echoes(second, 4));
  ::close(second);
}

// An association takes datagrams only from its client: none declared a port, so the port
// of its first datagram; one from another port of the same address is dropped. One byte on
// the control connection ends the association and closes that connection.
TEST_F(Flows, UdpAssociateTakesDatagramsOnlyFromItsClient) {
  UdpEchoServer udp_echo;
  const int ctl = socks_connect(port_);
  auto reply = socks_request(ctl, 0x03, {0, 0, 0, 0}, 0);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0x00);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<std::uint16_t>((reply[8] << 8) | reply[9]));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto open = [&] {
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
    timeval tv{1, 500000};
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return u;
  };
  const std::uint16_t echo_port = udp_echo.port();
  auto exchange = [&](int u, std::uint8_t tag) {
    const Bytes d = {0, 0, 0, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(echo_port >> 8),
                     static_cast<std::uint8_t>(echo_port), tag};
    ::send(u, d.data(), d.size(), 0);
    Bytes buf(2048);
    const auto n = ::recv(u, buf.data(), buf.size(), 0);
    return n == static_cast<ssize_t>(d.size()) && buf[10] == tag;
  };
  const int client = open(), other = open();
  EXPECT_TRUE(exchange(client, 1));
  EXPECT_FALSE(exchange(other, 2)) << "a datagram from another port was relayed";
  EXPECT_TRUE(exchange(client, 3));

  send_all(ctl, {0x00});
  std::uint8_t b;
  timeval tv{10, 0};
  ::setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto n = ::read(ctl, &b, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << "the control connection stayed open";
  EXPECT_FALSE(exchange(client, 4)) << "the association outlived its control connection";
  ::close(client);
  ::close(other);
  ::close(ctl);
}

// QUIC Initials (long header, port 443) never take the mesh relay: they are
// dropped before a relay path opens, while other datagrams take it. With a
// direct peer-to-peer path up, the Initial goes to that path.
TEST_F(Flows, QuicInitialIsDroppedOnTheMeshRelayOnly) {
  auto mesh = std::make_shared<TestMesh>();
  set_gateway(rules::RouteTarget::to_mesh(mesh));
  tavo::testing::Socks5UdpClient client;
  ASSERT_TRUE(client.open(port_));
  Bytes initial(1200, 0);
  initial[0] = 0xC3;
  EXPECT_FALSE(client.exchange("198.51.100.7", 443, initial, std::chrono::seconds(1)));
  EXPECT_EQ(mesh->relays.load(), 0);
  const Bytes plain = {'m', 'e', 's', 'h'};
  auto echoed = client.exchange("198.51.100.7", 9999, plain);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->payload, plain);
  EXPECT_EQ(mesh->relays.load(), 1);
  mesh->state = 2;
  EXPECT_FALSE(client.exchange("198.51.100.8", 443, initial, std::chrono::seconds(1)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (mesh->p2p_streams.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(mesh->p2p_streams.load(), 1);
  EXPECT_EQ(mesh->relays.load(), 1);
}

// A datagram from the tunnel and its reply are logged at info with their first bytes.
TEST_F(Flows, DatagramLinesShowTheirFirstBytesAtInfo) {
  CapturedLines lines(corvel::log::Level::Info, true);
  // 10.0.0.2:5000 -> 203.0.113.5:9999 (through the carrier's echoing lane), 4 bytes.
  const Bytes packet = {0x45, 0, 0, 32, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 2, 203, 0, 113, 5,
                        0x13, 0x88, 0x27, 0x0f, 0, 12, 0, 0, 1, 2, 3, 4};
  dataplane_->dispatch_packet(packet);
  const std::string in = "lwip udp_packet: 10.0.0.2:5000 ---> 203.0.113.5:9999 4 bytes [1, 2, 3, 4]";
  const std::string back = "lwip udp_packet writeback: 10.0.0.2:5000 <--- 203.0.113.5:9999 4 bytes [1, 2, 3, 4]";
  auto seen = [&](const std::string& want) { return lines.has(want); };
  for (int i = 0; i < 500 && !(seen(in) && seen(back)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen(in));
  EXPECT_TRUE(seen(back));
}

// IPv4 and TCP headers of a segment from 10.0.0.2:sport to 203.0.113.5:443.
Bytes tcp_segment(std::uint16_t sport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                  const Bytes& payload) {
  Bytes t = {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport), 0x01, 0xbb,
             static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
             static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
             static_cast<std::uint8_t>(ack >> 24), static_cast<std::uint8_t>(ack >> 16),
             static_cast<std::uint8_t>(ack >> 8), static_cast<std::uint8_t>(ack),
             0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}
// An IPv4 packet (or fragment: offset in 8-byte units, more-fragments flag) carrying `body`.
Bytes ip4_tcp(const Bytes& body, std::uint16_t offset8 = 0, bool more = false, std::uint16_t id = 0) {
  const auto total = static_cast<std::uint16_t>(20 + body.size());
  const std::uint16_t frag = static_cast<std::uint16_t>((more ? 0x2000 : 0) | offset8);
  Bytes p = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
             static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
             static_cast<std::uint8_t>(frag >> 8), static_cast<std::uint8_t>(frag), 64, 6, 0, 0,
             10, 0, 0, 2, 203, 0, 113, 5};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A TCP segment that reaches the engine in IPv4 fragments (keyed without ports, so on
// another shard than its connection) is reassembled and served by its connection's shard:
// the data of a fragmented segment is relayed and echoed, no reset answers it.
TEST(ShardedFlows, AFragmentedSegmentReachesItsConnectionsShard) {
  Echo echo;
  tavo::async::Runtime runtime("sharded-flows", 2);
  auto carrier = std::make_shared<TestCarrier>(echo.port());
  std::mutex mu;
  std::vector<Bytes> out;
  DataplaneOptions o{
      .this_machine = [](const asio::ip::address&) { return false; },
      .executor = runtime.executor(),
      .deliver_packets =
          [&](const std::vector<std::span<const std::uint8_t>>& packets) {
            std::lock_guard lock(mu);
            for (auto p : packets) out.emplace_back(p.begin(), p.end());
          },
      .engine = rules::build_engine_context(nullptr),
      .dns = no_dns,
      .shard_count = 4,
  };
  auto dataplane = std::make_unique<EngineDataplane>(std::move(o));
  {
    auto engine = dataplane->context()->engine;
    auto state = std::make_shared<rules::RoutingState>(*engine->routing_state.load());
    state->gateway = rules::RouteTarget::to_proxy(engine->handles->new_proxy_target(carrier));
    engine->routing_state.store(state);
  }
  // A source port whose connection's shard is not the shard its fragments are keyed to.
  std::uint16_t sport = 40000;
  const Bytes data = {'h', 'e', 'l', 'l', 'o', '!'};
  auto fragments = [&](std::uint32_t seq, std::uint32_t ack) {
    const Bytes seg = tcp_segment(sport, seq, ack, 0x18, data);  // 26 bytes: 16 + 10
    return std::pair{ip4_tcp(Bytes(seg.begin(), seg.begin() + 16), 0, true, 7),
                     ip4_tcp(Bytes(seg.begin() + 16, seg.end()), 2, false, 7)};
  };
  while (packet_hash(ip4_tcp(tcp_segment(sport, 0, 0, 0x02, {}))) % 4 ==
         packet_hash(fragments(0, 0).first) % 4)
    ++sport;
  // Finds an output segment to the client with the given flags (and payload, when not empty).
  auto find = [&](std::uint8_t flags, const Bytes& payload) -> std::optional<Bytes> {
    std::lock_guard lock(mu);
    for (const auto& p : out) {
      if (p.size() < 40 || p[9] != 6) continue;
      const std::size_t hl = (p[0] & 0x0f) * 4;
      if ((p[hl + 13] & flags) != flags) continue;
      const std::size_t thl = (p[hl + 12] >> 4) * 4;
      if (!payload.empty() && Bytes(p.begin() + hl + thl, p.end()) != payload) continue;
      return p;
    }
    return std::nullopt;
  };
  auto wait_find = [&](std::uint8_t flags, const Bytes& payload) {
    for (int i = 0; i < 500; ++i) {
      if (auto p = find(flags, payload)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return find(flags, payload);
  };
  dataplane->dispatch_packet(ip4_tcp(tcp_segment(sport, 1000, 0, 0x02, {})));
  const auto syn_ack = wait_find(0x12, {});
  ASSERT_TRUE(syn_ack) << "no SYN-ACK";
  const std::size_t hl = ((*syn_ack)[0] & 0x0f) * 4;
  const std::uint32_t server_seq = (std::uint32_t((*syn_ack)[hl + 4]) << 24) |
                                   (std::uint32_t((*syn_ack)[hl + 5]) << 16) |
                                   (std::uint32_t((*syn_ack)[hl + 6]) << 8) | (*syn_ack)[hl + 7];
  // The handshake's ACK whole, then the data in two fragments.
  dataplane->dispatch_packet(ip4_tcp(tcp_segment(sport, 1001, server_seq + 1, 0x10, {})));
  const auto [first, second] = fragments(1001, server_seq + 1);
  dataplane->dispatch_packet(first);
  dataplane->dispatch_packet(second);
  EXPECT_TRUE(wait_find(0x10, data)) << "the fragmented segment's data was not relayed";
  EXPECT_FALSE(find(0x04, {})) << "a shard answered the fragmented segment with a reset";
  EXPECT_TRUE(stop_and_let_its_tasks_end(runtime, dataplane));
  EXPECT_TRUE(tavo::testing::eventually([&] { return carrier->streams_alive.load() == 0; }, std::chrono::seconds(10)))
      << "the relayed stream outlived the stop";
}

// A mesh session's traffic is reported to the reclaim registry like any other: once it
// has been silent for 2 s it counts as idle.
TEST_F(Flows, AMeshSessionAgesIntoIdle) {
  auto mesh = std::make_shared<TestMesh>();
  set_gateway(rules::RouteTarget::to_mesh(mesh));
  tavo::testing::Socks5UdpClient client;
  ASSERT_TRUE(client.open(port_));
  const Bytes plain = {'m', 'e', 's', 'h'};
  auto echoed = client.exchange("198.51.100.7", 9999, plain);
  ASSERT_TRUE(echoed);
  ASSERT_EQ(reclaim_registry_size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (reclaim_registry_stats().idle == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reclaim_registry_stats().idle, 1u) << "the mesh session never aged";
}

}  // namespace
}  // namespace corvel::dataplane

namespace corvel::dataplane {
namespace {

// UDP sessions of a proxy group's table, on a virtual clock.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test has a clock of its own that outlives the runtime: timers left
    // waiting in it are never completed onto a runtime that is gone.
    // (kept for the whole process, also past exit).
    static auto* clocks = new std::vector<std::unique_ptr<tavo::async::VirtualClock>>;
    clocks->push_back(std::make_unique<tavo::async::VirtualClock>());
    clock_ = clocks->back().get();
    set_dataplane_clock(clock_);
    runtime_ = std::make_unique<tavo::async::Runtime>("sessions-test", 2);
    carrier_ = std::make_shared<TestCarrier>(0);
    ctx_ = std::make_shared<DataplaneContext>([](const asio::ip::address&) { return false; }, no_dns);
    ctx_->executor = runtime_->executor();
    ctx_->engine = rules::build_engine_context(nullptr);
    ctx_->engine->handles = std::make_shared<DataplaneRouteHandles>(runtime_->executor());
    auto state = std::make_shared<rules::RoutingState>(*ctx_->engine->routing_state.load());
    state->gateway = rules::RouteTarget::to_proxy(ctx_->engine->handles->new_proxy_target(carrier_));
    state_ = state;
    ctx_->engine->routing_state.store(state);
    table_ = std::dynamic_pointer_cast<GroupContext>(state->gateway.proxy)->table();
  }
  void TearDown() override {
    ctx_->engine->handles->retire_routing_state(*state_);
    // Every session ends on its table's close-all before the runtime goes: it leaves the
    // table, closes its lane (whose task then ends) and its timers, and the traffic
    // reporter's, are cancelled.
    EXPECT_TRUE(tavo::testing::eventually(
        [&] { return sessions() == 0 && carrier_->lanes_running->load() == 0 && clock_->pending() == 0; },
        std::chrono::seconds(30)))
        << sessions() << " sessions, " << carrier_->lanes_running->load() << " lanes, " << clock_->pending()
        << " timers left after the close-all";
    // A session leaves its table before its task ends: the task frames go before the runtime.
    EXPECT_EQ(tavo::async::block_on(*runtime_, ctx_->udp_tasks.drained(std::chrono::seconds(10))), 0u)
        << "UDP flow tasks outlived the close-all";
    // The route contexts go while the runtime that their waiters run on is still there.
    table_.reset();
    state_.reset();
    ctx_.reset();
    carrier_.reset();
    runtime_.reset();
    set_dataplane_clock(nullptr);
  }
  // Hands one datagram to the table; `served` counts it once its serve ended (the
  // datagram placed and its session's outbound opened, or the datagram dropped).
  void send(std::uint16_t src_port, std::uint16_t dst_port = 9999,
            std::shared_ptr<UdpReplySink> sink = nullptr) {
    asio::co_spawn(
        runtime_->executor(),
        serve_proxied_udp(Bytes{1, 2, 3}, SocketAddr(asio::ip::make_address("10.0.0.2"), src_port),
                          SocketAddr(asio::ip::make_address("198.51.100.7"), dst_port), std::move(sink),
                          ctx_),
        [this](std::exception_ptr) {
          std::lock_guard lock(served_mu_);
          ++served_;
          served_cv_.notify_all();
        });
  }
  // Waits until `n` datagrams sent so far were served. The bound only turns a hang into
  // a failure; the wait ends on the count.
  bool served(std::size_t n) {
    std::unique_lock lock(served_mu_);
    // The 2,048 datagrams served one at a time took over 50 s sanitized at load 60.
    return served_cv_.wait_for(lock, std::chrono::seconds(150), [&] { return served_ >= n; });
  }
  std::size_t sessions() {
    return tavo::async::block_on(*runtime_,
                                 [](std::shared_ptr<UdpSessionTable> t) -> asio::awaitable<std::size_t> {
                                   auto g = co_await t->mu.lock();
                                   co_return t->sessions.size();
                                 }(table_));
  }
  bool has(std::uint16_t src_port) {
    return tavo::async::block_on(
        *runtime_,
        [](std::shared_ptr<UdpSessionTable> t, UdpSessionKey k) -> asio::awaitable<bool> {
          auto g = co_await t->mu.lock();
          co_return t->sessions.count(k) > 0;
        }(table_, UdpSessionKey{SocketAddr(asio::ip::make_address("10.0.0.2"), src_port),
                                SocketAddr(asio::ip::make_address("198.51.100.7"), 9999)}));
  }
  // Waits (real time) until the table holds n sessions.
  bool settle(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (sessions() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void advance(std::chrono::milliseconds d) { clock_->advance(d); }

  tavo::async::VirtualClock* clock_ = nullptr;
  std::mutex served_mu_;
  std::condition_variable served_cv_;
  std::size_t served_ = 0;
  std::unique_ptr<tavo::async::Runtime> runtime_;
  std::shared_ptr<TestCarrier> carrier_;
  std::shared_ptr<DataplaneContext> ctx_;
  std::shared_ptr<const rules::RoutingState> state_;
  std::shared_ptr<UdpSessionTable> table_;
};

TEST_F(Sessions, TableHolds2048AndEvictsOnlyIdleOnes) {
  // Each datagram is served to its end before the next step: the table's answer to the
  // 2049th pair is then the one it gave, not one still on its way.
  for (std::uint16_t i = 0; i < 2048; ++i) send(static_cast<std::uint16_t>(10000 + i));
  ASSERT_TRUE(served(2048));
  ASSERT_EQ(sessions(), 2048u);
  // Every session was active within the last 2 s: the new pair is dropped.
  send(40000);
  ASSERT_TRUE(served(2049));
  EXPECT_EQ(sessions(), 2048u);
  EXPECT_FALSE(has(40000));
  // Two seconds later the least recently active one makes room.
  advance(std::chrono::milliseconds(2000));
  send(40001);
  ASSERT_TRUE(served(2050));
  EXPECT_TRUE(has(40001));
  EXPECT_EQ(sessions(), 2048u);
}

TEST_F(Sessions, ExpireAfter30SecondsOfSilence) {
  // No replies: a session's idle timer then moves only with the datagrams this test sends.
  carrier_->echo_datagrams = false;
  send(1000);
  send(1001);
  ASSERT_TRUE(settle(2));
  // Time moves only once both sessions wait 30 s from now. A session's first wait ends at once
  // on the datagram that made it (its timer, set at the same instant, is cancelled), so the
  // timer that counts is the one it sets after its lane took that datagram; a check made
  // while a session is still in its first wait would let its real timer start 29 s late.
  // The traffic reporter's tick is due within 1 s.
  ASSERT_TRUE(tavo::testing::eventually([&] {
    return carrier_->datagrams_taken->load() >= 2 &&
           clock_->pending_after(clock_->now() + std::chrono::seconds(1)) == 2;
  })) << "datagrams taken " << carrier_->datagrams_taken->load() << ", timers " << clock_->pending();
  advance(std::chrono::milliseconds(29000));
  send(1001);  // traffic keeps this one up
  ASSERT_TRUE(served(3));
  // Time moves on once 1001's session took the datagram and waits 30 s from now: its timer is
  // the only one due more than 1.5 s ahead (1000's and the reporter's are due within 1 s).
  ASSERT_TRUE(tavo::testing::eventually([&] {
    return clock_->pending_after(clock_->now() + std::chrono::milliseconds(1500)) == 1;
  })) << "timers "
      << clock_->pending();
  advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(settle(1));
  EXPECT_TRUE(has(1001));
  advance(std::chrono::milliseconds(30000));
  EXPECT_TRUE(settle(0));
}

// An ended session removes its table entry only while the entry is still its own: a newer
// session of the same pair (made by a datagram that came in between) stays.
TEST_F(Sessions, AnEndedSessionRemovesOnlyItsOwnEntry) {
  const UdpSessionKey key{SocketAddr(asio::ip::make_address("10.0.0.2"), 3000),
                          SocketAddr(asio::ip::make_address("198.51.100.7"), 9999)};
  auto place = [](std::shared_ptr<UdpSessionTable> t, UdpSessionKey k, std::uint64_t id) -> asio::awaitable<void> {
    auto g = co_await t->mu.lock();
    UdpSessionEntry e;
    e.id = id;
    e.window = std::make_shared<FlowWindow>();  // the traffic reporter reads every entry's window
    t->sessions[k] = std::move(e);
  };
  tavo::async::block_on(*runtime_, place(table_, key, 7));
  tavo::async::block_on(*runtime_, remove_session_if_current(table_, key, 6));
  EXPECT_TRUE(has(3000)) << "an older session removed the newer one's entry";
  tavo::async::block_on(*runtime_, remove_session_if_current(table_, key, 7));
  EXPECT_FALSE(has(3000));
}

// A session whose outbound was still opening when its table closed subscribes afterwards; it
// must still see the close, or it lives on over a retired route.
TEST(SessionTable, AClosedTableStaysClosedForLaterSessions) {
  UdpSessionTable table;
  table.close_all();
  EXPECT_TRUE(table.close_all_signal().raised());
  GroupContext group{std::weak_ptr<rules::ClientGroup>{}};
  group.stop();
  EXPECT_TRUE(group.stop_signal().raised());
  EXPECT_TRUE(group.table()->close_all_signal().raised());
}

TEST_F(Sessions, RetiringTheRoutingStateEndsItsSessions) {
  for (std::uint16_t i = 0; i < 5; ++i) send(static_cast<std::uint16_t>(2000 + i));
  ASSERT_TRUE(settle(5));
  ctx_->engine->handles->retire_routing_state(*state_);
  EXPECT_TRUE(settle(0));
}

// The drain that comes before the runtime goes waits for every session task, also one the
// close-all cannot reach at once: this one waits in its reply sink (on a channel only the
// test fills) when its table closes. Once the drain says none runs, the session's frame,
// and the sink it holds, are gone.
TEST_F(Sessions, TheDrainWaitsForASessionTaskParkedInAChannel) {
  struct Gate {
    tavo::async::Channel<int> open{1};
    std::atomic<int> waiting{0};
  };
  class HeldSink final : public UdpReplySink {
   public:
    explicit HeldSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    asio::awaitable<void> send(Bytes) override {
      ++gate_->waiting;
      co_await gate_->open.receive();
    }

   private:
    std::shared_ptr<Gate> gate_;
  };
  auto gate = std::make_shared<Gate>();
  auto sink = std::make_shared<HeldSink>(gate);
  const std::weak_ptr<HeldSink> held = sink;
  send(5000, 9999, std::move(sink));
  // The lane echoes the datagram: its reply parks the session in the sink.
  ASSERT_TRUE(tavo::testing::eventually([&] { return gate->waiting.load() == 1; }));
  ctx_->engine->handles->retire_routing_state(*state_);
  EXPECT_NE(tavo::async::block_on(*runtime_, ctx_->udp_tasks.drained(std::chrono::milliseconds(200))), 0u)
      << "the drain let go of a session task that still runs";
  gate->open.try_send(1);
  EXPECT_EQ(tavo::async::block_on(*runtime_, ctx_->udp_tasks.drained(std::chrono::seconds(10))), 0u);
  EXPECT_TRUE(held.expired()) << "the session's frame outlived the drain";
  EXPECT_TRUE(settle(0));
}

}  // namespace
}  // namespace corvel::dataplane
