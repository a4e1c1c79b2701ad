// The console, health statistics and settings readers of a running engine.
#include "engine/lifecycle/infra_wiring.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/infra/base/settings.hpp"
#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/governor.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/data_collection.hpp"
#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/engine.hpp"
#include "engine/lifecycle/payload.hpp"
#include "lib/async/clock.hpp"
#include "testing/ports/free_port.hpp"
#include "testing/service/standin.hpp"
#include "testing/tun_pump/netns_tun.hpp"

using namespace corvel;

namespace {

std::vector<std::uint8_t> route_to(const tavo::testing::ServiceStandin& standin) {
  lifecycle::NoDnsEndpoint ep;
  ep.ip = *lifecycle::IpAddr::parse("127.0.0.1");
  ep.port = standin.port();
  ep.domain = "localhost";
  return lifecycle::encode_api_route({ep});
}

void collect(void* ctx, const char* text) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(text);
}

struct Engine {
  tavo::testing::ServiceStandin standin;
  std::string dir;
  CorvelHandle* h = nullptr;
  Engine() {
    char tmpl[] = "/tmp/corvel_infra_XXXXXX";
    dir = mkdtemp(tmpl);
    auto route = route_to(standin);
    auto headers = lifecycle::encode_header_map({{"user-agent", "t"}});
    CorvelConfig cfg{route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
    CorvelCallbacks cb{nullptr, nullptr, nullptr};
    EXPECT_EQ(corvel_new(&cfg, &cb, &h), 0);
  }
  ~Engine() {
    if (h) corvel_destroy(h);
    std::filesystem::remove_all(dir);
  }
};

// Runs `destroy` on a thread of its own; false when it has not returned within
// 20 s (the thread is then left to itself).
bool returns_in_time(std::function<void()> destroy) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([destroy = std::move(destroy), done] {
    destroy();
    *done = true;
  });
  for (int i = 0; i < 800 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!*done) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

}  // namespace

TEST(InfraWiring, ConsoleCommandsReachTheConsole) {
  Engine e;
  ASSERT_NE(e.h, nullptr);
  std::vector<std::string> lines;
  ASSERT_EQ(corvel_command(e.h, "mem", &lines, collect), 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "process:");
  EXPECT_EQ(lines[1].rfind("  footprint       : ", 0), 0u) << lines[1];

  lines.clear();
  ASSERT_EQ(corvel_command(e.h, "mem  bogus", &lines, collect), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ERR: unknown mem subcommand: bogus");

  // Log lines of the command reach its output as full lines; argument errors
  // are reported only that way.
  lines.clear();
  ASSERT_EQ(corvel_command(e.h, "conn bogus", &lines, collect), 0);
  ASSERT_EQ(lines.size(), 1u);
  const std::string suffix = " ERROR [corvel_core::report] conn filter must be ip or socketaddr (:0)";
  ASSERT_GT(lines[0].size(), suffix.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix) << lines[0];
  EXPECT_EQ(lines[0].find(" +00:00:00 ERROR"), lines[0].size() - suffix.size() - 10) << lines[0];

  // Nothing arrives after the call returned, and unknown words are harmless.
  lines.clear();
  ASSERT_EQ(corvel_command(e.h, "no-such-command x y", &lines, collect), 0);
}

TEST(InfraWiring, DataCollectionFollowsEngineAndCaptureSetting) {
  auto& settings = infra::EngineSettings::global();
  settings.store_capture_url(std::make_shared<const std::string>("https://127.0.0.1:9/capture"));
  {
    Engine e;
    ASSERT_NE(e.h, nullptr);
    EXPECT_TRUE(infra::registry::data_collection_active());
    ASSERT_EQ(corvel_capture(e.h, ""), 0);  // empty: capture off
    EXPECT_FALSE(infra::registry::data_collection_active());
    settings.store_capture_url(std::make_shared<const std::string>("https://127.0.0.1:9/capture"));
    EXPECT_TRUE(infra::registry::data_collection_active());
  }
  // Destroy takes the engine out of the registry.
  EXPECT_FALSE(infra::registry::data_collection_active());
  settings.store_capture_url(nullptr);
}

// A data-collection record of a running engine is posted to the capture URL
// through the engine's service client, as one line.
TEST(InfraWiring, DataCollectionRecordsArePostedToTheCaptureUrl) {
  auto& settings = infra::EngineSettings::global();
  Engine e;
  ASSERT_NE(e.h, nullptr);
  const std::string url = "https://localhost:" + std::to_string(e.standin.port()) + "/capture";
  ASSERT_EQ(corvel_capture(e.h, url.c_str()), 0);
  infra::registry::record_name(
      infra::registry::NameRecord{"A", "example.com", "93.184.216.34", std::nullopt});
  std::vector<tavo::testing::RecordedRequest> posts;
  for (int i = 0; i < 400 && posts.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    posts = e.standin.requests_to("/capture");
  }
  ASSERT_EQ(posts.size(), 1u);
  const std::string body(posts[0].body.begin(), posts[0].body.end());
  const std::string tail = " A example.com direct 93.184.216.34";
  ASSERT_GT(body.size(), tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << body;
  EXPECT_EQ(body.find_first_not_of("0123456789"), body.size() - tail.size()) << body;  // milliseconds first
  settings.store_capture_url(nullptr);
}

namespace {
// The "cap" figure of one cache line of the console's memory report.
std::optional<std::uint64_t> cache_cap(CorvelHandle* h, const std::string& name) {
  std::vector<std::string> lines;
  if (corvel_command(h, "mem", &lines, collect) != 0) return std::nullopt;
  for (const auto& line : lines) {
    if (line.rfind("  " + name + " ", 0) != 0) continue;
    const auto at = line.find("cap: ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(line.substr(at + 5));
  }
  return std::nullopt;
}
}  // namespace

// The routing caches are sized for the pressure tier on the first full tick
// after a rebuild and again whenever the tier changes.
TEST(InfraWiring, RoutingCachesFollowThePressureTier) {
  static auto* kept_clock = new tavo::async::VirtualClock;
  lifecycle::set_engine_clock(kept_clock);
  static std::atomic<std::uint64_t> footprint{0};
  footprint = std::uint64_t{512} << 20 >> 3;  // 1/8 of the budget: Normal (a repeated run starts there too)
  lifecycle::set_footprint_source([] {
    infra::memory::FootprintSample s;
    s.kind = 0;
    s.footprint = footprint.load();
    return s;
  });
  tavo::testing::ServiceStandin standin;
  char tmpl[] = "/tmp/corvel_infra_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto route = route_to(standin);
  auto headers = lifecycle::encode_header_map(
      {{"user-agent", "t"}, {"authorization", tavo::testing::ServiceStandin::authorization_for()}});
  CorvelConfig cfg{route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
  CorvelCallbacks cb{nullptr, nullptr, nullptr};
  CorvelHandle* h = nullptr;
  ASSERT_EQ(corvel_new(&cfg, &cb, &h), 0);
  EXPECT_EQ(cache_cap(h, "routing.domain"), 8u);

  const auto selection = tavo::testing::ServiceStandin::sample_selection();
  ASSERT_EQ(corvel_update_rules(h, selection.data(), selection.size()), 0) << corvel_last_error(h);
  auto caps_reach = [&](std::uint64_t want) {
    for (int i = 0; i < 200; ++i) {
      kept_clock->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (cache_cap(h, "routing.domain") == want && cache_cap(h, "routing.name2ip") == want) return true;
    }
    return false;
  };
  EXPECT_TRUE(caps_reach(4096));
  footprint = (std::uint64_t{512} << 20) / 10 * 9;  // 90%: Critical
  EXPECT_TRUE(caps_reach(64));

  corvel_destroy(h);
  lifecycle::set_footprint_source(nullptr);
  lifecycle::set_engine_clock(nullptr);
  std::filesystem::remove_all(dir);
}

namespace {
void collect_notify(void* ctx, const char* text) {
  auto* box = static_cast<std::pair<std::mutex, std::vector<std::string>>*>(ctx);
  std::lock_guard lock(box->first);
  box->second.emplace_back(text);
}
}  // namespace

// A running memory trace holds no runtime thread: it samples while the engine runs,
// and destroy ends it with the engine's other tasks instead of waiting for it.
TEST(InfraWiring, MemTraceSamplesAndEndsWithTheEngine) {
  tavo::testing::ServiceStandin standin;
  char tmpl[] = "/tmp/corvel_infra_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto route = route_to(standin);
  auto headers = lifecycle::encode_header_map({{"user-agent", "t"}});
  CorvelConfig cfg{route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
  std::pair<std::mutex, std::vector<std::string>> notes;
  CorvelCallbacks cb{&notes, collect_notify, nullptr};
  CorvelHandle* h = nullptr;
  ASSERT_EQ(corvel_new(&cfg, &cb, &h), 0);

  std::vector<std::string> lines;
  ASSERT_EQ(corvel_command(h, "mem trace on", &lines, collect), 0);
  ASSERT_EQ(lines, std::vector<std::string>{"mem-trace-fields ms heap_live footprint internal compressed"});
  // The sampler keeps sampling: a drain eventually holds samples.
  bool sampled = false;
  for (int i = 0; i < 400 && !sampled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    lines.clear();
    ASSERT_EQ(corvel_command(h, "mem trace drain", &lines, collect), 0);
    sampled = lines.size() > 2;
  }
  EXPECT_TRUE(sampled);

  // Destroy with the trace still on returns without the five-second bound for
  // tasks that outlive the engine's token.
  ASSERT_TRUE(returns_in_time([h] { corvel_destroy(h); })) << "destroy still blocked with the memory trace on";
  std::lock_guard lock(notes.first);
  for (const auto& note : notes.second) EXPECT_EQ(note.find("still running"), std::string::npos) << note;
  std::filesystem::remove_all(dir);
}

namespace {
// A blocking loopback TCP client with a receive bound.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
bool read_n(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}
}  // namespace

// A DNS message over a SOCKS5 CONNECT to port 53 is admitted by the engine's heap
// budget before it is read: a refusal closes the connection unanswered and
// counts one refusal.
TEST(InfraWiring, DnsStreamMessagesAskTheEngineHeapBudget) {
  Engine e;
  ASSERT_NE(e.h, nullptr);
  std::uint16_t port = 0;
  for (int i = 0; i < 20 && port == 0; ++i) {
    std::uint16_t p = tavo::testing::free_tcp_port();
    if (corvel_fproxy_start(e.h, &p) == 0) port = p;
  }
  ASSERT_NE(port, 0) << corvel_last_error(e.h);

  auto& model = infra::memory::memory_model();
  const auto headroom = model.heap_headroom.load();
  struct Restore {
    std::atomic<std::uint64_t>& cell;
    std::uint64_t value;
    ~Restore() { cell = value; }
  } restore{model.heap_headroom, headroom};

  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::uint8_t greeting[] = {5, 1, 0};
  ASSERT_EQ(::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL), 3);
  std::uint8_t method[2];
  ASSERT_TRUE(read_n(fd, method, 2));
  EXPECT_EQ(method[1], 0);
  const std::uint8_t connect_53[] = {5, 1, 0, 1, 192, 0, 2, 53, 0, 53};
  ASSERT_EQ(::send(fd, connect_53, sizeof connect_53, MSG_NOSIGNAL), 10);
  std::uint8_t reply[10];
  ASSERT_TRUE(read_n(fd, reply, 10));
  EXPECT_EQ(reply[1], 0);  // succeeded

  // Nothing may be reserved now: the announced message is refused.
  const auto refusals = infra::memory::budget_refusals();
  model.heap_headroom = 1;
  const std::uint8_t length[] = {0, 40};
  ASSERT_EQ(::send(fd, length, sizeof length, MSG_NOSIGNAL), 2);
  std::uint8_t rest[1];
  EXPECT_EQ(::recv(fd, rest, 1, 0), 0) << "the refused message was answered or the connection stayed open";
  ::close(fd);
  EXPECT_EQ(infra::memory::budget_refusals(), refusals + 1);
}

namespace {
// Whether a connect to the loopback console port succeeds now.
bool console_answers(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
// Waits (bounded) until the console port accepts (`open`) or refuses connections.
bool await_console(std::uint16_t port, bool open) {
  for (int i = 0; i < 400; ++i) {
    if (console_answers(port) == open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}
}  // namespace

namespace {
// A TCP server for the probes below, on `address` of the namespace it is made in:
// it accepts every connection, echoes what arrives, and keeps each connection open
// until release() ends them all.
class HoldingEcho {
 public:
  explicit HoldingEcho(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        echoes_.emplace_back([c] {
          char buf[512];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        });
      }
    });
  }
  ~HoldingEcho() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : echoes_) t.join();
    for (int c : conns_) ::close(c);
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  void release() {
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> echoes_;
};

bool any_holds(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}
}  // namespace

// An engine in a namespace of its own beside a host: a veth pair (engine 10.97.0.1,
// host 10.97.0.2) and the host's holding server.
struct HostBeside {
  tavo::testing::Netns engine_ns, host_ns;
  std::unique_ptr<HoldingEcho> server;
  std::unique_ptr<Engine> engine;
  // Empty when all is up, else why not.
  std::string up() {
    if (auto why = engine_ns.create("cwe"); !why.empty()) return why;
    if (auto why = host_ns.create("cwh"); !why.empty()) return why;
    static std::atomic<int> seq{0};
    const std::string tag = std::to_string(::getpid() % 100000) + "_" + std::to_string(seq++);
    const std::string near = "cwa" + tag, far = "cwb" + tag;
    if (!tavo::testing::sh("ip link add " + near + " type veth peer name " + far) ||
        !tavo::testing::sh("ip link set " + near + " netns " + engine_ns.name()) ||
        !tavo::testing::sh("ip link set " + far + " netns " + host_ns.name()) ||
        !engine_ns.exec("ip addr add 10.97.0.1/24 dev " + near) || !engine_ns.exec("ip link set " + near + " up") ||
        !host_ns.exec("ip addr add 10.97.0.2/24 dev " + far) || !host_ns.exec("ip link set " + far + " up"))
      return "cannot make the veth pair " + near;
    tavo::testing::in_netns(host_ns.fd(), [&] { server = std::make_unique<HoldingEcho>("10.97.0.2"); });
    if (server->port() == 0) return "cannot listen on 10.97.0.2";
    tavo::testing::in_netns(engine_ns.fd(), [&] { engine = std::make_unique<Engine>(); });
    return engine->h ? "" : "cannot create the engine";
  }
};

// A client of the loopback console in the namespace `nsfd` (-1: this process's), as a
// child process (the
// console serves no socket of the engine's own process): it sends each line on a
// connection of its own, then reads the replies, the last line's first, each up to
// its end marker (or the end of the stream), and hands each back through a pipe.
class ConsoleClient {
 public:
  ConsoleClient(int nsfd, std::vector<std::string> lines) {
    pipes_.resize(lines.size());
    read_.assign(lines.size(), false);
    for (auto& p : pipes_)
      if (::pipe(p.data()) != 0) return;
    for (auto& l : lines) l += "\r\n";
    auto start = [&] {
      child_ = ::fork();
      if (child_ == 0) run_child(lines);
    };
    if (nsfd < 0)
      start();
    else
      tavo::testing::in_netns(nsfd, start);
    for (auto& p : pipes_) ::close(p[1]);
  }
  ~ConsoleClient() {
    for (std::size_t i = 0; i < pipes_.size(); ++i)
      if (!read_[i]) ::close(pipes_[i][0]);
    if (child_ > 0 && !reaped_) ::waitpid(child_, nullptr, 0);
  }
  bool started() const { return child_ > 0; }
  // The reply to line i as it arrived (blocks until the child has handed it back).
  std::string reply(std::size_t i) {
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipes_[i][0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    ::close(pipes_[i][0]);
    read_[i] = true;
    return out;
  }
  bool exited_cleanly() {
    int status = 0;
    reaped_ = ::waitpid(child_, &status, 0) == child_;
    return reaped_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // Raw calls only: this is the child of a threaded process.
  [[noreturn]] void run_child(const std::vector<std::string>& lines) {
    std::vector<int> fds;
    for (auto& p : pipes_) ::close(p[0]);
    for (const auto& l : lines) {
      const int fd = connect_loopback(19238);
      if (fd < 0 || ::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) ::_exit(1);
      fds.push_back(fd);
    }
    for (std::size_t i = fds.size(); i-- > 0;) {
      char buf[4096];
      char last = '\n';
      for (bool ended = false; !ended;) {
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) {
          if (buf[k] == '\n' && last == '\n') ended = true;
          last = buf[k];
        }
        (void)!::write(pipes_[i][1], buf, static_cast<std::size_t>(n));
      }
      ::close(pipes_[i][1]);
    }
    ::_exit(0);
  }
  std::vector<std::array<int, 2>> pipes_;
  std::vector<bool> read_;
  pid_t child_ = -1;
  bool reaped_ = false;
};

// A command runs as one task that awaits the engine work it waits for. The engine
// runs in a namespace of its own beside a host (a veth pair, engine 10.97.0.1, host
// 10.97.0.2) whose server holds every connection open: while more trace probes than
// the engine has runtime workers wait for their flows to that host to end, another
// command answers and the engine's SOCKS5 proxy carries a connection to the host;
// once the host ends the flows, each probe reports the end in its own output.
// The loopback console's lines run the same way.
TEST(InfraWiring, WaitingCommandsHoldNoEngineWorker) {
  HostBeside beside;
  if (auto why = beside.up(); !why.empty()) GTEST_SKIP() << why;
  auto& engine_ns = beside.engine_ns;
  auto& server = beside.server;
  auto& e = beside.engine;

  constexpr int kProbes = 6;  // the engine runtime has four workers
  const std::string probe = "trace tcp 10.97.0.2:" + std::to_string(server->port());
  std::vector<std::vector<std::string>> outputs(kProbes);
  std::atomic<int> finished{0};
  std::vector<std::thread> probes;
  struct Join {
    std::vector<std::thread>& threads;
    HoldingEcho& server;
    ~Join() {
      server.release();
      for (auto& t : threads) t.join();
    }
  } join{probes, *server};
  for (int i = 0; i < kProbes; ++i)
    probes.emplace_back([&, i] {
      EXPECT_EQ(corvel_command(e->h, probe.c_str(), &outputs[i], collect), 0);
      ++finished;
    });
  bool all_connected = false;
  for (int i = 0; i < 400 && !all_connected; ++i) {
    all_connected = server->accepted() >= kProbes;
    if (!all_connected) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(all_connected) << server->accepted() << " probe flows reached the host";

  std::vector<std::string> traffic;
  ASSERT_EQ(corvel_command(e->h, "traffic", &traffic, collect), 0);
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].rfind("session tx=", 0), 0u) << traffic[0];

  // The same over the engine's loopback console (its port is the engine namespace's
  // own): a client child sends one more probe on one connection and "traffic" on a
  // second, whose reply arrives while the probe waits.
  std::vector<std::string> listen;
  ASSERT_EQ(corvel_command(e->h, "listen", &listen, collect), 0);
  bool console_open = false;
  tavo::testing::in_netns(engine_ns.fd(), [&] { console_open = await_console(19238, true); });
  ASSERT_TRUE(console_open);
  ConsoleClient client(engine_ns.fd(), {probe, "traffic"});
  ASSERT_TRUE(client.started());
  const std::string console_traffic = client.reply(1);
  EXPECT_EQ(console_traffic.rfind("session tx=", 0), 0u) << console_traffic;
  EXPECT_EQ(console_traffic.substr(console_traffic.size() >= 2 ? console_traffic.size() - 2 : 0), "\n\n")
      << console_traffic;
  all_connected = false;
  for (int i = 0; i < 400 && !all_connected; ++i) {
    all_connected = server->accepted() >= kProbes + 1;
    if (!all_connected) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(all_connected) << "the console's probe flow did not reach the host";

  std::uint16_t socks = 0;
  for (int i = 0; i < 20 && socks == 0; ++i) {
    std::uint16_t p = tavo::testing::free_tcp_port();
    if (corvel_fproxy_start(e->h, &p) == 0) socks = p;
  }
  ASSERT_NE(socks, 0) << corvel_last_error(e->h);
  std::string echoed;
  tavo::testing::in_netns(engine_ns.fd(), [&] {
    const int fd = connect_loopback(socks);
    if (fd < 0) return;
    const std::uint8_t greeting[] = {5, 1, 0};
    const std::uint8_t connect[] = {5, 1, 0, 1, 10, 97, 0, 2, static_cast<std::uint8_t>(server->port() >> 8),
                                    static_cast<std::uint8_t>(server->port())};
    std::uint8_t method[2], reply[10], back[4];
    if (::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) == 3 && read_n(fd, method, 2) &&
        ::send(fd, connect, sizeof connect, MSG_NOSIGNAL) == 10 && read_n(fd, reply, 10) && reply[1] == 0 &&
        ::send(fd, "ping", 4, MSG_NOSIGNAL) == 4 && read_n(fd, back, 4))
      echoed.assign(reinterpret_cast<char*>(back), 4);
    ::close(fd);
  });
  EXPECT_EQ(echoed, "ping") << "the SOCKS5 exchange through the engine failed";
  EXPECT_EQ(finished.load(), 0) << "a probe ended before its flow did";

  server->release();
  for (auto& t : probes) t.join();
  probes.clear();
  // The console probe's reply is the end marker alone, once its flow has ended.
  EXPECT_EQ(client.reply(0), "\n");
  EXPECT_TRUE(client.exited_cleanly());
  for (const auto& out : outputs) {
    EXPECT_TRUE(any_holds(out, "] trace tcp establish returned, waiting for shutdown")) << out.size();
    EXPECT_TRUE(any_holds(out, "] trace tcp shutdown observed")) << out.size();
  }
  e.reset();
}

// The loopback console that "listen" opened stops with its engine: the port is
// free again, and the next engine in the same process listens and answers there.
TEST(InfraWiring, LoopbackConsoleStopsWithItsEngine) {
  constexpr std::uint16_t kPort = 19238;
  if (console_answers(kPort)) GTEST_SKIP() << "another process holds the console port";
  {
    Engine first;
    ASSERT_NE(first.h, nullptr);
    std::vector<std::string> lines;
    ASSERT_EQ(corvel_command(first.h, "listen", &lines, collect), 0);
    ASSERT_TRUE(await_console(kPort, true));
  }
  EXPECT_TRUE(await_console(kPort, false)) << "the console outlived its engine";

  Engine second;
  ASSERT_NE(second.h, nullptr);
  std::vector<std::string> lines;
  ASSERT_EQ(corvel_command(second.h, "listen", &lines, collect), 0);
  ASSERT_TRUE(await_console(kPort, true));
  ConsoleClient client(-1, {"traffic"});
  ASSERT_TRUE(client.started());
  const std::string reply = client.reply(0);
  EXPECT_TRUE(client.exited_cleanly());
  EXPECT_EQ(reply.rfind("session tx=", 0), 0u) << reply;
}

// A console line that still waits when its engine is destroyed ends with the engine:
// destroy returns, and the client gets the reply's end marker.
TEST(InfraWiring, WaitingConsoleLineEndsWithItsEngine) {
  HostBeside beside;
  if (auto why = beside.up(); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> lines;
  ASSERT_EQ(corvel_command(beside.engine->h, "listen", &lines, collect), 0);
  bool console_open = false;
  tavo::testing::in_netns(beside.engine_ns.fd(), [&] { console_open = await_console(19238, true); });
  ASSERT_TRUE(console_open);
  ConsoleClient client(beside.engine_ns.fd(), {"trace tcp 10.97.0.2:" + std::to_string(beside.server->port())});
  ASSERT_TRUE(client.started());
  bool connected = false;
  for (int i = 0; i < 400 && !connected; ++i) {
    connected = beside.server->accepted() >= 1;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(connected);

  std::shared_ptr<Engine> engine(std::move(beside.engine));
  ASSERT_TRUE(returns_in_time([engine = std::move(engine)]() mutable { engine.reset(); }))
      << "destroy blocked with a console line waiting";
  EXPECT_EQ(client.reply(0), "\n");
  EXPECT_TRUE(client.exited_cleanly());
}
