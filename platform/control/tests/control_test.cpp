#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/control/client.hpp"
#include "platform/control/server.hpp"
#include "testing/child/child.hpp"

namespace tavo::platform::control {
namespace {

using namespace std::chrono_literals;

struct ServerFixture : ::testing::Test {
  void SetUp() override {
    char t[] = "/tmp/tavo_control_XXXXXX";
    dir = ::mkdtemp(t);
    path = dir + "/run/tunnel.sock";
    server = std::make_unique<Server>(PeerPolicy{});
    server->set_diagnostic([this](const std::string& d) {
      std::lock_guard lk(mu);
      diags.push_back(d);
    });
    std::string err;
    ASSERT_TRUE(server->listen(path, &err)) << err;
    server->start([this](const std::shared_ptr<Connection>& c, std::int64_t id, const std::string& op, const Dict& req) {
      if (op == "echo") {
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
  std::string dir, path;
  std::unique_ptr<Server> server;
  std::mutex mu;
  std::vector<std::string> diags;
};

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
constexpr const char* kPeerSocket = "TAVO_CONTROL_PEER_SOCKET";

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

}  // namespace
}  // namespace tavo::platform::control
