#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <thread>

#include "platform/control/client.hpp"
#include "platform/control/server.hpp"
#include "testing/child/child.hpp"

namespace tavo::platform::control {
namespace {

using namespace std::chrono_literals;

// Where a role run as another user finds the socket.
constexpr const char* kPeerSocket = "TAVO_CONTROL_PEER_SOCKET";

struct ServerFixture : ::testing::Test {
  virtual ServerLimits limits() const { return {}; }
  virtual PeerPolicy policy() const { return {}; }
  void SetUp() override {
    char t[] = "/tmp/tavo_control_XXXXXX";
    dir = ::mkdtemp(t);
    path = dir + "/run/tunnel.sock";
    server = std::make_unique<Server>(policy(), limits());
    server->set_diagnostic([this](const std::string& d) {
      std::lock_guard lk(mu);
      diags.push_back(d);
      diag_at.push_back(std::chrono::steady_clock::now());
    });
    std::string err;
    ASSERT_TRUE(server->listen(path, &err)) << err;
    server->start([this](const std::shared_ptr<Connection>& c, std::int64_t id, const std::string& op, const Dict& req) {
      if (op == "big") {
        c->reply(id, {{"data", Value(Bytes(64u << 10, 7))}});
      } else if (op == "echo") {
        c->reply(id, {{"data", *field(req, "data")}});
      } else if (op == "late") {
        // Answered after the next request: replies are matched by id.
        std::thread([c, id] {
          std::this_thread::sleep_for(100ms);
          c->reply(id, {{"data", Value("late")}});
        }).detach();
      } else {
        c->reply(id, {{"error", Value("unknown op")}});
      }
    });
  }
  void TearDown() override {
    server->stop();
    std::filesystem::remove_all(dir);
  }
  int raw_connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // True when the server closed the connection.
  static bool closed_by_peer(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    return ::recv(fd, &b, 1, 0) == 0;
  }
  // Waits (5 s at most) for the condition.
  static bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  std::size_t diags_with(const std::string& text) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(
        std::count_if(diags.begin(), diags.end(), [&](const auto& d) { return d.find(text) != std::string::npos; }));
  }
  // Runs a role of this binary (which becomes another user) against the socket, opened to
  // everyone for it; its wait status, none when it did not end within 60 s.
  std::optional<int> run_peer_role(const std::string& role) {
    ::chmod(path.c_str(), 0666);
    ::chmod((dir + "/run").c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    return tavo::testing::run_role(role, {std::string(kPeerSocket) + "=" + path}, 60s);
  }
  static void send_frame(int fd, const Dict& m) {
    auto f = encode_frame(m);
    ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }
  std::string dir, path;
  std::unique_ptr<Server> server;
  std::mutex mu;
  std::vector<std::string> diags;
  std::vector<std::chrono::steady_clock::time_point> diag_at;
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::size_t mapping_count() {
  std::ifstream f("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

std::size_t peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST(ControlFrame, RoundTripKeepsNoDataAndEmptyBytesApart) {
  Dict m{{"id", Value(std::int64_t{7})},
         {"none", Value()},
         {"empty", Value(Bytes{})},
         {"text", Value("数据")},
         {"n", Value(std::int64_t{-3})},
         {"big", Value(std::int64_t{1} << 40)},
         {"list", Value(Array{Value(true), Value(1.25)})}};
  auto frame = encode_frame(m);
  ASSERT_GE(frame.size(), 4u);
  std::uint32_t len = (frame[0] << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
  EXPECT_EQ(len, frame.size() - 4);
  auto back = decode_value(std::span(frame).subspan(4));
  ASSERT_TRUE(back && back->as_dict());
  EXPECT_EQ(*back->as_dict(), m);
  EXPECT_TRUE(back->as_dict()->at("none").is_nil());
  EXPECT_TRUE(back->as_dict()->at("empty").as_bytes());
  const std::uint8_t bad[][3] = {{0xc1, 0, 0}, {0x92, 0x01, 0}, {0xcf, 0xff, 0xff}};
  for (const auto& b : bad) EXPECT_FALSE(decode_value(std::span(b, 2)));
}

TEST_F(ServerFixture, RepliesByIdAndEvents) {
  Client c;
  std::string err;
  ASSERT_TRUE(c.connect(path, &err)) << err;
  std::optional<Dict> late;
  std::thread t([&] { late = c.call("late", {}); });
  std::this_thread::sleep_for(20ms);
  auto echo = c.call("echo", {{"data", Value(Bytes{})}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(*field(*echo, "data"), Value(Bytes{}));
  t.join();
  ASSERT_TRUE(late);
  EXPECT_EQ(*field(*late, "data"), Value("late"));

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> names;
  c.on_event([&](const Dict& e) {
    std::lock_guard lk(m);
    names.push_back(*text_field(e, "name"));
    cv.notify_all();
  });
  server->notify("before");  // not subscribed yet
  ASSERT_TRUE(c.call("subscribe", {}));
  server->notify("AutoChangedNotification");
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !names.empty(); }));
  EXPECT_EQ(names, std::vector<std::string>{"AutoChangedNotification"});
}

TEST_F(ServerFixture, OversizedOrUndecodableFramesCloseTheConnection) {
  int fd = raw_connect();
  std::uint8_t huge[4] = {0x04, 0x00, 0x00, 0x01};  // 64 MiB + 1
  ASSERT_EQ(::write(fd, huge, 4), 4);
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
  fd = raw_connect();
  std::uint8_t junk[6] = {0, 0, 0, 2, 0xc1, 0xc1};
  ASSERT_EQ(::write(fd, junk, 6), 6);
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
  fd = raw_connect();
  auto no_op = encode_frame({{"id", Value(std::int64_t{1})}});
  ASSERT_EQ(::write(fd, no_op.data(), no_op.size()), static_cast<ssize_t>(no_op.size()));
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
  // The server is still there.
  Client c;
  ASSERT_TRUE(c.connect(path, nullptr));
  EXPECT_TRUE(c.call("echo", {{"data", Value(1)}}));
}

// The peer of the test below, as user nobody: it connects and calls; exit 0 when the call got
// no answer. It runs as this binary afresh: a fork of the test process, whose server threads
// run, could inherit a lock one of them held and hang.
TEST(ControlPeer, DISABLED_NobodyCallsRole) {
  const char* path = std::getenv(kPeerSocket);
  if (!path) GTEST_SKIP() << "run by ServerFixture.RefusesPeersThatAreNotAllowed only";
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
  Client c;
  if (!c.connect(path, nullptr)) ::_exit(2);
  ::_exit(c.call("echo", {{"data", Value(1)}}, 3s) ? 1 : 0);
}

TEST_F(ServerFixture, RefusesPeersThatAreNotAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(path.c_str(), 0666);
  ::chmod((dir + "/run").c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  const auto status =
      tavo::testing::run_role("ControlPeer.DISABLED_NobodyCallsRole", {std::string(kPeerSocket) + "=" + path}, 30s);
  ASSERT_TRUE(status) << "the peer did not start or did not end within 30 s";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "1: answered, 2: no connection, 3: could not become nobody";
  std::lock_guard lk(mu);
  ASSERT_FALSE(diags.empty());
  EXPECT_NE(diags.front().find("refused a peer (uid 65534)"), std::string::npos);
}

// Connections come and go without a thread each: after many connect-call-close cycles
// the process has the threads and the mappings (a thread's stack is one) it had, and
// the server holds no connection.
TEST_F(ServerFixture, ConnectionsTakeNoThreadOfTheirOwn) {
  {
    Client warm;
    ASSERT_TRUE(warm.connect(path, nullptr));
    ASSERT_TRUE(warm.call("echo", {{"data", Value(1)}}));
  }
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  const auto threads = thread_count();
  const auto mappings = mapping_count();
  for (int i = 0; i < 500; ++i) {
    Client c;
    ASSERT_TRUE(c.connect(path, nullptr)) << i;
    ASSERT_TRUE(c.call("echo", {{"data", Value(i)}})) << i;
  }
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  EXPECT_LE(thread_count(), threads);
  EXPECT_LT(mapping_count(), mappings + 100) << "something stays behind for every connection";
}

struct SmallQueues : ServerFixture {
  ServerLimits limits() const override {
    ServerLimits l;
    l.max_queued_bytes = 256u << 10;
    l.pause_reading_at = 128u << 10;
    l.max_root = 4;
    l.accept_backoff = 100ms;
    return l;
  }
};

// A peer that sends and reads nothing: its requests stop being read, its events
// queue up to a bound and then it is dropped; nothing waits for it, and the others
// are served all along.
TEST_F(SmallQueues, APeerThatReadsNothingHoldsNobodyUp) {
  int flood = raw_connect();
  send_frame(flood, {{"id", Value(std::int64_t{0})}, {"op", Value("subscribe")}});
  ::fcntl(flood, F_SETFL, ::fcntl(flood, F_GETFL) | O_NONBLOCK);
  const auto req = encode_frame({{"id", Value(std::int64_t{1})}, {"op", Value("big")}});
  for (int i = 0; i < 20000; ++i)
    if (::send(flood, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
  Client other;
  ASSERT_TRUE(other.connect(path, nullptr));
  ASSERT_TRUE(other.call("echo", {{"data", Value(1)}}, 5s)) << "a reader was held up by the flood";
  // Events to the flooder queue without waiting, past the bound it is dropped.
  for (int i = 0; i < 20000 && server->connection_count() > 1; ++i) server->notify("AutoChangedNotification");
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 1; })) << "the flooder was not dropped";
  EXPECT_TRUE(other.call("echo", {{"data", Value(2)}}, 5s));
  ::close(flood);
}

// A member (nobody here, allowed by the policy) holding connections: its third is closed
// at once, while root still gets in.
struct MemberCaps : ServerFixture {
  PeerPolicy policy() const override { return PeerPolicy{{65534}, {}}; }
  ServerLimits limits() const override {
    ServerLimits l;
    l.max_per_user = 2;
    l.max_connections = 4;
    return l;
  }
};

TEST(ControlPeer, DISABLED_NobodyHoldsThreeConnectionsRole) {
  const char* path = std::getenv(kPeerSocket);
  if (!path) GTEST_SKIP() << "run by MemberCaps.AMembersConnectionsAreCapped only";
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
  std::vector<std::unique_ptr<Client>> held;
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>());
    if (held.back()->connect(path, nullptr) && held.back()->call("echo", {{"data", Value(i)}}, 3s)) ++answered;
  }
  ::_exit(answered);
}

TEST_F(MemberCaps, AMembersConnectionsAreCapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto status = run_peer_role("ControlPeer.DISABLED_NobodyHoldsThreeConnectionsRole");
  ASSERT_TRUE(status) << "the peer did not start or did not end within 60 s";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 2) << "100: could not become nobody";
  EXPECT_EQ(diags_with("refused a peer (uid 65534): too many connections"), 1u);
  Client root;
  ASSERT_TRUE(root.connect(path, nullptr));
  EXPECT_TRUE(root.call("echo", {{"data", Value(1)}}));
}

// Root's connections are capped too; the refused one is closed at once and logged.
TEST_F(SmallQueues, ConnectionsPastTheCapAreClosed) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->connect(path, nullptr));
    ASSERT_TRUE(held.back()->call("echo", {{"data", Value(i)}})) << i;
  }
  int extra = raw_connect();
  EXPECT_TRUE(closed_by_peer(extra));
  ::close(extra);
  EXPECT_EQ(diags_with("refused a peer (uid 0): too many connections"), 1u);
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    Client again;
    return again.connect(path, nullptr) && again.call("echo", {{"data", Value(9)}}, 1s).has_value();
  }));
}

// Out of descriptors, accepting pauses (no busy loop) and resumes once there are some.
TEST_F(SmallQueues, OutOfDescriptorsAcceptingPausesAndResumes) {
  int a = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(a, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool connected = ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const bool paused = connected && eventually([&] { return diags_with("accept failed: ") >= 3; });
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(paused) << "no accept failure seen";
  {
    // Each failure is followed by the pause, not by the next attempt at once.
    std::lock_guard lk(mu);
    std::vector<std::chrono::steady_clock::time_point> failures;
    for (std::size_t i = 0; i < diags.size(); ++i)
      if (diags[i].find("accept failed: ") != std::string::npos) failures.push_back(diag_at[i]);
    for (std::size_t i = 1; i < failures.size(); ++i) EXPECT_GE(failures[i] - failures[i - 1], 100ms) << i;
  }
  // The pending connection is taken once descriptors are free again.
  send_frame(a, {{"id", Value(std::int64_t{5})}, {"op", Value("echo")}, {"data", Value(5)}});
  timeval tv{5, 0};
  ::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto reply = read_frame(a, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(int_field(*reply, "id"), 5);
  ::close(a);
}

// A frame's announced length allocates nothing ahead of its bytes: eight peers that
// announce 64 MiB each and send ten bytes leave the process's peak memory as it was.
TEST_F(ServerFixture, FrameBodiesAreReadAsTheyArrive) {
  const auto peak = peak_rss_kib();
  for (int i = 0; i < 8; ++i) {
    int fd = raw_connect();
    const std::uint8_t head[14] = {0x04, 0x00, 0x00, 0x00, 0x82, 0xa2, 'i', 'd', 0x01, 0xa2, 'o', 'p', 0xa1, 'x'};
    ASSERT_EQ(::send(fd, head, sizeof head, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof head));
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return diags_with("connection closed inside a frame") == 8; }));
  EXPECT_LT(peak_rss_kib(), peak + (128u << 10)) << "memory was taken ahead of the frames' bytes";
}

// A member (nobody here) that starts frames and never finishes them: it announces 64 MiB
// on each of its eight connections and sends 3 MiB of each. What the daemon keeps for it
// is bounded (4 MiB here): one connection stays, the seven that pass the bound are closed,
// and root's frames of the same size still go through.
struct PartialInput : ServerFixture {
  PeerPolicy policy() const override { return PeerPolicy{{65534}, {}}; }
  ServerLimits limits() const override {
    ServerLimits l;
    l.max_partial_input_per_user = 4u << 20;
    l.max_partial_input = 6u << 20;
    return l;
  }
};

TEST(ControlPeer, DISABLED_NobodyStartsFramesRole) {
  const char* path = std::getenv(kPeerSocket);
  if (!path) GTEST_SKIP() << "run by PartialInput.AMembersUnfinishedFramesAreBounded only";
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
  std::vector<int> fds;
  const std::vector<std::uint8_t> body(3u << 20, 0x90);
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path, std::strlen(path));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(101);
    const std::uint8_t head[4] = {0x04, 0x00, 0x00, 0x00};
    (void)::send(fd, head, sizeof head, MSG_NOSIGNAL);
    (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);  // fails once the daemon closes it
    fds.push_back(fd);
  }
  // The connections the daemon closed, once seven have been (20 s at most).
  std::vector<bool> gone(fds.size(), false);
  int closed = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (closed < 7 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) < 0) break;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!gone[i] && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        gone[i] = true;
        ++closed;
      }
  }
  ::_exit(closed);
}

TEST_F(PartialInput, AMembersUnfinishedFramesAreBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto status = run_peer_role("ControlPeer.DISABLED_NobodyStartsFramesRole");
  ASSERT_TRUE(status) << "the peer did not start or did not end within 60 s";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 7) << "100: could not become nobody";
  EXPECT_EQ(diags_with("closing a connection: too many bytes of unfinished frames (uid 65534)"), 7u);
  // Root is not held to it: a 5 MiB frame of root's is echoed.
  Client root;
  ASSERT_TRUE(root.connect(path, nullptr));
  auto reply = root.call("echo", {{"data", Value(Bytes(5u << 20, 1))}}, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(field(*reply, "data")->as_bytes()->size(), 5u << 20);
}

}  // namespace
}  // namespace tavo::platform::control
