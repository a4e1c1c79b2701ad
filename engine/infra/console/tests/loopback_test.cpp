#include "engine/infra/console/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "engine/infra/console/dispatcher.hpp"
#include "fixtures.hpp"

using namespace corvel::infra::console;
using namespace corvel::infra::console::testing;

namespace {
class EngineHandler : public ConsoleHandler {
 public:
  explicit EngineHandler(std::weak_ptr<ConsoleEngine> e) : e_(std::move(e)) {}
  bool run(std::string_view line, CommandOutput& out) override {
    auto e = e_.lock();
    if (!e || !e->running()) return false;
    run_console_line(*e, line, out);
    return true;
  }
  std::weak_ptr<ConsoleEngine> e_;
};

struct LoopbackTest : ::testing::Test {
  LogCapture logs;
  std::shared_ptr<FixtureEngine> engine = std::make_shared<FixtureEngine>();
  std::shared_ptr<ConsoleServer> server;
  std::thread accept_thread;
  // The clients of these tests are sockets of this process, which the peer check
  // refuses; the check has a test of its own.
  void start(ConsoleOptions opts = {}, bool check_peer = false) {
    opts.address = "127.0.0.1:0";
    opts.check_peer_uid = check_peer;
    server = bind_console(opts);
    ASSERT_TRUE(server);
    auto handler = std::make_shared<EngineHandler>(engine);
    accept_thread = std::thread([s = server, handler] { s->serve(handler); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (accept_thread.joinable()) accept_thread.join();
  }
  int connect_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Whether a log line is `line` (or, with `prefix`, begins with it).
  bool logged(const std::string& line, bool prefix = false) {
    for (const auto& l : logs.lines())
      if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
    return false;
  }
  static void send_all(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), 0), (ssize_t)s.size());
  }
  // Reads until the reply's end marker (an empty line) or the end of the stream.
  static std::string read_reply(int fd) {
    std::string got;
    char buf[4096];
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "\n\n") != 0) {
      if (got == "\n") break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  static std::string read_to_end(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};
}  // namespace

TEST_F(LoopbackTest, RepliesWithEndMarker) {
  start();
  int fd = connect_client();
  send_all(fd, "debug yamux auto\r\n");
  EXPECT_EQ(read_reply(fd), "DONE yamux=auto (仅对此后新建的连接生效)\n\n");
  send_all(fd, "\r\n");  // empty line: no reply at all
  send_all(fd, "mesh\n");
  EXPECT_EQ(read_reply(fd), "mesh: not running (开关未开启或尚未就绪)\n\n");
  send_all(fd, "trace\n");  // log only: the end marker alone
  EXPECT_EQ(read_reply(fd), "\n");
  send_all(fd, "traffic");  // last command without a line feed still runs
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), "session tx=0 rx=0\n\n");
  ::close(fd);
}

// A connection from a socket of the engine's own process (one it dialled for a
// SOCKS5 or mesh client) is refused although it carries the engine's user; the
// same user from another process is served.
TEST_F(LoopbackTest, PeerCheckRefusesTheEnginesOwnSockets) {
  start({}, true);
  int own = connect_client();
  send_all(own, "traffic\n");
  EXPECT_EQ(read_to_end(own), "");
  ::close(own);
  EXPECT_TRUE(logged("WARN corvel_infra::console | console: connection from the engine's own socket refused"));

  const auto port = server->port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    const char line[] = "traffic\n";
    if (::send(fd, line, sizeof line - 1, 0) != (ssize_t)(sizeof line - 1)) ::_exit(3);
    const std::string want = "session tx=0 rx=0\n\n";
    char buf[256];
    std::size_t got = 0;
    while (got < want.size()) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) ::_exit(4);
      got += static_cast<std::size_t>(n);
    }
    ::_exit(std::string(buf, got) == want ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the engine's user in another process was not served";
}

TEST_F(LoopbackTest, InvalidUtf8Disconnects) {
  start();
  int fd = connect_client();
  send_all(fd, "mem \xff\xfe\n");
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  EXPECT_TRUE(logged("ERROR corvel_infra::console | console: read failed: stream did not contain valid UTF-8"));
}

TEST_F(LoopbackTest, OverlongLineDisconnects) {
  ConsoleOptions opts;
  opts.max_line = 64;
  start(opts);
  int fd = connect_client();
  send_all(fd, std::string(200, 'a'));
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
}

TEST_F(LoopbackTest, ConnectionCap) {
  ConsoleOptions opts;
  opts.max_connections = 1;
  start(opts);
  int first = connect_client();
  send_all(first, "traffic\n");
  EXPECT_EQ(read_reply(first), "session tx=0 rx=0\n\n");
  int second = connect_client();
  EXPECT_EQ(read_to_end(second), "");  // refused: closed at once
  ::close(second);
  ::close(first);
}

// Idle connections are closed after the idle limit, so they cannot keep every
// slot: a new client is served afterwards.
TEST_F(LoopbackTest, IdleConnectionsAreClosedAndFreeTheirSlot) {
  ConsoleOptions opts;
  opts.max_connections = 1;
  opts.idle_timeout = std::chrono::milliseconds(200);
  start(opts);
  int idle = connect_client();
  EXPECT_EQ(read_to_end(idle), "");  // closed by the server, not by the 5 s client timeout
  ::close(idle);
  auto closed_idle = [&] {
    for (const auto& l : logs.lines())
      if (l.find("console: connection idle for 200ms, closed") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 2000 && !closed_idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed_idle());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the slot is given back after the close
  int next = connect_client();
  send_all(next, "traffic\n");
  EXPECT_EQ(read_reply(next), "session tx=0 rx=0\n\n");
  ::close(next);
}

TEST_F(LoopbackTest, StoppedEngineClosesWithoutReply) {
  start();
  engine->is_running = false;
  int fd = connect_client();
  send_all(fd, "traffic\n");
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
}

TEST_F(LoopbackTest, SecondBindOnTakenPortFails) {
  start();
  ConsoleOptions opts;
  opts.address = "127.0.0.1:" + std::to_string(server->port());
  EXPECT_FALSE(bind_console(opts));
  EXPECT_TRUE(logged("ERROR corvel_infra::console | console: bind 127.0.0.1:", true));
}
