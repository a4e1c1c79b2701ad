// The daemon with the real engine, driven through its control socket: a client in the test's
// network namespace reaches an HTTP server in a second namespace through the TUN, the
// engine's dataplane and the engine's own (marked) direct socket. The server answers with
// the address it sees, which must be the physical one, never the tunnel's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "platform/control/client.hpp"
#include "platform/netlink/tests/netns.hpp"
#include "testing/child/child.hpp"
#include "testing/wait/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::platform::Bytes;
using tavo::platform::Dict;
using tavo::platform::Value;
using tavo::testing::run;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Voluntary context switches of the process's thread named `name`; -1 when it has none.
long thread_switches(pid_t pid, const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Answers every HTTP request on 10.200.0.1:8080 inside the named namespace with the
// client's address.
class PeerEchoServer {
 public:
  explicit PeerEchoServer(const std::string& netns) {
    std::promise<bool> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, netns, &ready] {
      int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) ::close(ns);
      fd_ = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8080);
      ::inet_pton(AF_INET, "10.200.0.1", &a.sin_addr);
      ok = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
      ready.set_value(ok);
      while (ok && !stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        char head[2048];
        (void)!::read(c, head, sizeof head);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::string body = text;
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
    ok_ = f.get();
  }
  ~PeerEchoServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  bool ok_ = false;
};

struct EngineDaemon : ::testing::Test {
  void SetUp() override {
    if (auto why = tavo::testing::enter_netns(true); !why.empty()) GTEST_SKIP() << why;
    char t[] = "/tmp/tavo_e2e_XXXXXX";
    dir = ::mkdtemp(t);
    std::ofstream(dir + "/resolv.conf") << "nameserver 192.0.2.53\n";
    ASSERT_EQ(::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    server_ns = "tavoe2e" + std::to_string(::getpid());
    run("ip netns add " + server_ns + "; ip link add veth0 type veth peer name veth1 netns " + server_ns +
        "; ip link set veth0 up; ip addr add 192.0.2.1/24 dev veth0; ip route add default via 192.0.2.2; "
        "ip -n " + server_ns + " link set lo up; ip -n " + server_ns + " link set veth1 up; ip -n " + server_ns +
        " addr add 192.0.2.2/24 dev veth1; ip -n " + server_ns + " addr add 10.200.0.1/32 dev lo");
    server = std::make_unique<PeerEchoServer>(server_ns);
    if (!server->ok()) GTEST_SKIP() << "cannot serve in a second namespace (ip netns add)";
    before = tavo::testing::network_state("/etc/resolv.conf");
    std::filesystem::create_directories(dir + "/standin");
    socket = dir + "/tunnel.sock";
    pid = tavo::testing::spawn_program({TUNNEL_STANDIN_PATH, "--standin-dir", dir + "/standin", "--socket", socket,
                                        "--state-dir", dir + "/state", "--cache-dir", dir, "--ipv6-resolver",
                                        "2001:db8::53"});
    ASSERT_GT(pid, 0) << "cannot start " << TUNNEL_STANDIN_PATH;
    // A sanitized daemon with the real engine starts slowly on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      client = std::make_unique<tavo::platform::control::Client>();
      if (client->connect(socket, nullptr)) return;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        FAIL() << "daemon exited before it listened";
      }
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "daemon did not listen";
  }
  void TearDown() override {
    client.reset();
    if (pid > 0) tavo::testing::end_child(pid, SIGKILL);
    server.reset();
    if (!server_ns.empty()) run("ip netns del " + server_ns);
    if (!dir.empty()) {
      ::umount("/etc/resolv.conf");
      std::filesystem::remove_all(dir);
    }
  }
  std::string message(const std::string& text) {
    auto r = client->message(Bytes(text.begin(), text.end()));
    if (!r.answered || r.error || !r.has_data) return "<none>";
    return std::string(r.data.begin(), r.data.end());
  }
  std::string curl() { return run("curl -sS --max-time 3 http://10.200.0.1:8080/"); }
  // The daemon's wait status once it ended within 60 s (-1: it did not and was killed).
  int wait_exit() {
    const auto status = tavo::testing::wait_child(pid, std::chrono::seconds(60));
    pid = -1;
    return status.value_or(-1);
  }
  std::string group_file(const std::string& name) {
    return slurp(dir + "/state/group/VQPLMDNX3T.com.tavo.macos/" + name);
  }

  std::string dir, socket, server_ns, before;
  std::unique_ptr<PeerEchoServer> server;
  pid_t pid = -1;
  std::unique_ptr<tavo::platform::control::Client> client;
};

TEST_F(EngineDaemon, TrafficFlowsThroughTheEngineOnlyAfterRules) {
  const std::string authz = slurp(dir + "/standin/authz");
  ASSERT_FALSE(authz.empty());
  auto err = client->start({{"ip", Value("10.0.0.1")}, {"authz", Value(Bytes(authz.begin(), authz.end()))}}, Dict{});
  ASSERT_FALSE(err) << tavo::platform::control::text_field(*err, "description").value_or("?");
  // Packets wait for the routing rules: nothing reaches the server yet.
  EXPECT_NE(curl().find("timed out"), std::string::npos);
  // The packet loop waits for the TUN on its own queue: the flow's reader thread is never
  // woken for the traffic below.
  const long reader_switches = thread_switches(pid, "tavo.tun.reader");
  EXPECT_GE(reader_switches, 0);
  EXPECT_EQ(message("rules:" + slurp(dir + "/standin/rules")), "rules_applied");
  // Data collection on: the engine posts its flow records to the service's capture endpoint.
  EXPECT_EQ(message("data_collection:on"), "success");
  // Through the TUN and the engine; the engine's socket leaves by the physical address.
  EXPECT_EQ(curl(), "192.0.2.1");
  EXPECT_EQ(curl(), "192.0.2.1");
  EXPECT_EQ(thread_switches(pid, "tavo.tun.reader"), reader_switches);
  EXPECT_TRUE(tavo::testing::eventually(
      [&] { return slurp(dir + "/standin/captures").find(" TCP ") != std::string::npos; }))
      << slurp(dir + "/standin/captures");
  EXPECT_EQ(message("data_collection:off"), "success");
  // A packet counts once the engine took it from the daemon's queue, which may be after curl
  // returned: the counters are read until they show the exchanges.
  int64_t sent = 0, received = 0;
  EXPECT_TRUE(tavo::testing::eventually([&] {
    auto status = client->call("status", {});
    if (!status) return false;
    sent = tavo::platform::control::int_field(*status, "sent_packets").value_or(0);
    received = tavo::platform::control::int_field(*status, "received_packets").value_or(0);
    return sent > 4 && received > 4;
  })) << "sent_packets " << sent << ", received_packets " << received;
  EXPECT_EQ(message("socks5_status"), "stopped");
  ASSERT_TRUE(client->stop(1));
  EXPECT_EQ(tavo::testing::network_state("/etc/resolv.conf"), before);
  EXPECT_EQ(curl(), "192.0.2.1");  // by the kernel routes again
  // The credential never reaches a log.
  const std::string token = authz.substr(authz.find("Bearer"));
  const std::string notify = group_file("notify.log"), library = group_file("library.log");
  EXPECT_NE(notify.find("[startTunnel] VPN tunnel startup successful"), std::string::npos);
  EXPECT_FALSE(library.empty());
  for (const std::string& needle : {token, token.substr(7, 12), std::string("Bearer h.")}) {
    EXPECT_EQ(notify.find(needle), std::string::npos) << needle;
    EXPECT_EQ(library.find(needle), std::string::npos) << needle;
  }
}

TEST_F(EngineDaemon, InterruptStopsTheTunnelAndRestoresTheNetwork) {
  const std::string authz = slurp(dir + "/standin/authz");
  ASSERT_FALSE(client->start({{"ip", Value("10.0.0.1")}, {"authz", Value(Bytes(authz.begin(), authz.end()))}}, Dict{}));
  ASSERT_EQ(message("rules:" + slurp(dir + "/standin/rules")), "rules_applied");
  EXPECT_NE(tavo::testing::network_state("/etc/resolv.conf"), before);
  client.reset();
  ::kill(pid, SIGINT);
  int status = wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(tavo::testing::network_state("/etc/resolv.conf"), before);
  EXPECT_EQ(run("ip link show dev tavo0 2>/dev/null | wc -l"), "0\n");
}

}  // namespace
