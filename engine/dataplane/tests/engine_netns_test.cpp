// The engine through corvel.h against the Linux kernel: a client namespace
// whose default routes lead into a TUN device, a pump that moves the TUN's
// packets to and from the engine, and an engine namespace where the engine's
// direct sockets reach servers on the namespace's own addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/params.hpp"
#include "platform/tun/tun.hpp"
#include "testing/service/standin_c.h"
#include "testing/tun_pump/netns_tun.hpp"
#include "testing/tun_pump/pump.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using tavo::testing::in_netns;
using tavo::testing::sh;

socklen_t make_sockaddr(int family, const char* addr, std::uint16_t port, sockaddr_storage& ss) {
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, addr, &s->sin_addr);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  inet_pton(AF_INET6, addr, &s->sin6_addr);
  return sizeof(sockaddr_in6);
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A small HTTP/1.0 server: GET answers the blob, POST answers its own body.
class HttpServer {
 public:
  HttpServer(int family, const char* addr, std::uint16_t port, Bytes blob) : blob_(std::move(blob)) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    const socklen_t len = make_sockaddr(family, addr, port, ss);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 64) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([this, c] { handle(c); }).detach();
    }
  }
  void handle(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head.push_back(ch);
    Bytes body;
    if (head.rfind("POST", 0) == 0) {
      auto at = head.find("Content-Length: ");
      std::size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      body.resize(want);
      std::size_t got = 0;
      while (got < want) {
        auto n = ::read(c, body.data() + got, want - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    } else {
      body = blob_;
    }
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    (void)!::write(c, reply.data(), reply.size());
    std::size_t off = 0;
    while (off < body.size()) {
      auto n = ::write(c, body.data() + off, body.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    while (::read(c, &ch, 1) > 0) {
    }
    ::close(c);
  }
  Bytes blob_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Echoes every datagram back to its sender, or answers it with the datagrams `answer`
// gives, back to back.
class UdpEcho {
 public:
  using Answer = std::function<std::vector<Bytes>(const Bytes&)>;
  UdpEcho(int family, const char* addr, std::uint16_t port, Answer answer = nullptr) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const socklen_t len = make_sockaddr(family, addr, port, ss);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    thread_ = std::thread([this, answer = std::move(answer)] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        if (!answer) {
          ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
          continue;
        }
        for (const Bytes& r : answer(Bytes(buf.begin(), buf.begin() + n)))
          ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listening socket and its accepting thread, which hands each connection to `serve` and
// polls so that it ends with its owner.
class AcceptLoop {
 public:
  AcceptLoop(int family, const char* addr, std::uint16_t port, int backlog, std::function<void(int)> serve) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    const socklen_t len = make_sockaddr(family, addr, port, ss);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, backlog) == 0;
    thread_ = std::thread([this, serve = std::move(serve)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) serve(c);
      }
    });
  }
  ~AcceptLoop() { stop(); }
  // Ends the accepting thread (once).
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  bool stopping() const { return stop_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Writes all of `data`, or stops at the first failed write.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t off = 0; off < size;) {
    const auto n = ::write(fd, data + off, size - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads each connection to its end, then answers with the count of bytes it read
// (8 bytes, big-endian) followed by `tail`, and closes: it only answers a client that
// has closed its sending side.
class AfterEofServer {
 public:
  AfterEofServer(int family, const char* addr, std::uint16_t port, Bytes tail)
      : tail_(std::move(tail)), loop_(family, addr, port, 8, [this](int c) {
          std::uint64_t got = 0;
          std::vector<std::uint8_t> buf(65536);
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) got += static_cast<std::uint64_t>(n);
          Bytes reply(8);
          for (int i = 0; i < 8; ++i) reply[i] = static_cast<std::uint8_t>(got >> (56 - 8 * i));
          reply.insert(reply.end(), tail_.begin(), tail_.end());
          write_all(c, reply.data(), reply.size());
          ::close(c);
        }) {}
  bool ok() const { return loop_.ok(); }

 private:
  Bytes tail_;
  AcceptLoop loop_;
};

// Echoes every connection's bytes back until the client ends its side, then ends its own.
class EchoServer {
 public:
  EchoServer(int family, const char* addr, std::uint16_t port)
      : loop_(family, addr, port, 128, [this](int c) {
          echoes_.emplace_back([this, c] {
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
              pollfd q{c, POLLIN, 0};
              if (::poll(&q, 1, 100) <= 0) {
                if (loop_.stopping()) break;
                continue;
              }
              const auto n = ::read(c, buf.data(), buf.size());
              if (n <= 0) break;
              write_all(c, buf.data(), static_cast<std::size_t>(n));
            }
            ::close(c);
          });
        }) {}
  ~EchoServer() {
    loop_.stop();
    for (auto& t : echoes_) t.join();
  }
  bool ok() const { return loop_.ok(); }

 private:
  std::vector<std::thread> echoes_;  // touched by the accepting thread only, until it is joined
  AcceptLoop loop_;
};

// Sends one datagram from a connected socket and waits up to 3 s for the answer.
std::optional<Bytes> udp_exchange(int family, const char* addr, std::uint16_t port, const Bytes& payload) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  const socklen_t len = make_sockaddr(family, addr, port, ss);
  std::optional<Bytes> out;
  // Connected: only datagrams from the addressed destination are taken.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::send(fd, payload.data(), payload.size(), 0) >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) > 0) {
      Bytes buf(65536);
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n >= 0) {
        buf.resize(static_cast<std::size_t>(n));
        out = std::move(buf);
      }
    }
  }
  ::close(fd);
  return out;
}

class EngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = client_.up({.prefix = "dpc",
                               .offload = offload(),
                               .addresses = {"10.77.0.1/32", "fd77::1/128"},
                               .routes = {"0.0.0.0/0", "::/0"}});
        !why.empty())
      GTEST_SKIP() << why;
    if (auto why = engine_ns_.create("dpe"); !why.empty()) GTEST_SKIP() << why;
    client_fd_ = client_.ns.fd();
    engine_fd_ = engine_ns_.fd();
    ASSERT_TRUE(engine_ns_.exec("ip addr add 10.99.0.2/32 dev lo") &&
                engine_ns_.exec("ip -6 addr add fd99::2/128 dev lo nodad"));
    blob_ = random_bytes(3 << 20, 11);
    dir_ = "/tmp/corvel_dp_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    in_netns(engine_fd_, [&] { start_engine(); });
    ASSERT_NE(engine_, nullptr);
  }

  void start_engine() {
    standin_ = tavo_standin_start();
    if (!standin_) return;
    http4_ = std::make_unique<HttpServer>(AF_INET, "10.99.0.2", 8080, blob_);
    http6_ = std::make_unique<HttpServer>(AF_INET6, "fd99::2", 8080, blob_);
    echo4_ = std::make_unique<UdpEcho>(AF_INET, "10.99.0.2", 7777);
    echo6_ = std::make_unique<UdpEcho>(AF_INET6, "fd99::2", 7777);
    std::uint8_t route[256];
    const auto route_len = tavo_standin_api_route(standin_, route, sizeof route);
    std::uint8_t headers[512];
    std::size_t hl = 0;
    headers[hl++] = 0x81;
    auto put = [&](const char* t) {
      const auto n = std::strlen(t);
      headers[hl++] = 0xd9;
      headers[hl++] = static_cast<std::uint8_t>(n);
      std::memcpy(headers + hl, t, n);
      hl += n;
    };
    put("authorization");
    put(tavo_standin_authorization());
    pump_ = std::make_unique<tavo::testing::TunPump>(client_.tun.fd, impairment(), client_.tun.vnet_hdr);
    CorvelCallbacks cb = pump_->callbacks();
    CorvelConfig cfg{route, route_len, dir_.c_str(), headers, hl};
    if (corvel_new(&cfg, &cb, &engine_) != 0) engine_ = nullptr;
    if (engine_) pump_->start(engine_);
  }

  virtual tavo::testing::PumpImpairment impairment() const { return {}; }
  virtual bool offload() const { return false; }

  // Downloads and uploads through curl, both families; the bytes arrive unchanged.
  void curl_both_ways(std::size_t upload_size = 2 << 20, int max_seconds = 60) {
    const Bytes upload = random_bytes(upload_size, 5);
    write_file(file("up.bin"), upload);
    const std::string curl = "curl -sS --max-time " + std::to_string(max_seconds) + " ";
    for (const std::string host : {"10.99.0.2", "[fd99::2]"}) {
      SCOPED_TRACE(host);
      const std::string url = "http://" + host + ":8080/";
      ASSERT_TRUE(sh(in_client(curl + "-o " + file("down.bin") + " " + url)));
      EXPECT_TRUE(read_file(file("down.bin")) == blob_);
      ASSERT_TRUE(sh(in_client(curl + "-H 'Expect:' --data-binary @" + file("up.bin") + " -o " +
                               file("echo.bin") + " " + url)));
      EXPECT_TRUE(read_file(file("echo.bin")) == upload);
    }
  }

  // Datagrams of 32, 1400 and 3000 bytes (fragmented) come back from the addressed destination.
  void udp_echo_both_families() {
    in_netns(client_fd_, [&] {
      for (std::size_t size : {std::size_t{32}, std::size_t{1400}, std::size_t{3000}}) {
        const Bytes payload = random_bytes(size, static_cast<unsigned>(size));
        auto v4 = udp_exchange(AF_INET, "10.99.0.2", 7777, payload);
        ASSERT_TRUE(v4) << "IPv4, " << size << " bytes";
        EXPECT_EQ(*v4, payload);
        auto v6 = udp_exchange(AF_INET6, "fd99::2", 7777, payload);
        ASSERT_TRUE(v6) << "IPv6, " << size << " bytes";
        EXPECT_EQ(*v6, payload);
      }
    });
  }

  void TearDown() override {
    if (pump_) pump_->stop();
    if (engine_) corvel_destroy(engine_);
    pump_.reset();
    http4_.reset();
    http6_.reset();
    echo4_.reset();
    echo6_.reset();
    if (standin_) tavo_standin_stop(standin_);
    if (!dir_.empty() && dir_.find("XXXXXX") == std::string::npos) sh("rm -rf " + dir_);
  }

  std::string in_client(const std::string& cmd) { return client_.ns.cmd(cmd); }
  std::string in_engine(const std::string& cmd) { return engine_ns_.cmd(cmd); }
  std::string file(const std::string& name) { return dir_ + "/" + name; }
  Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  // The client's namespace with tun0 (routes of both families lead into it) and the
  // engine's, whose loopback holds the servers' addresses.
  tavo::testing::NetnsTun client_;
  tavo::testing::Netns engine_ns_;
  int client_fd_ = -1, engine_fd_ = -1;
  std::string dir_;
  Bytes blob_;
  TavoStandin* standin_ = nullptr;
  std::unique_ptr<HttpServer> http4_, http6_;
  std::unique_ptr<UdpEcho> echo4_, echo6_;
  std::unique_ptr<tavo::testing::TunPump> pump_;
  CorvelHandle* engine_ = nullptr;
};

TEST_F(EngineNetns, CurlThroughTheTunnelBothWaysBothFamilies) {
  curl_both_ways();
  EXPECT_LE(pump_->largest_batch(), 64u);
  EXPECT_GT(pump_->packets_out(), 0u);
}

// The pump drops and reorders packets both ways; TCP through the engine's
// netstack still delivers every byte in order, in both directions and families.
class EngineNetnsImpaired : public EngineNetns {
 protected:
  tavo::testing::PumpImpairment impairment() const override { return {0.02, 0.05}; }
};

TEST_F(EngineNetnsImpaired, CurlUnderLossAndReorderingBothWaysBothFamilies) {
  curl_both_ways(1 << 20, 120);
}

// The console lists the engine's real flows: a slow download shows as a
// direct TCP flow with its addresses while it runs, and the UDP echo's
// session as a UDP flow.
TEST_F(EngineNetns, ConsoleListsRealFlows) {
  auto command = [&](const std::string& text) {
    std::string out;
    EXPECT_EQ(corvel_command(engine_, text.c_str(), &out,
                             [](void* ctx, const char* line) {
                               *static_cast<std::string*>(ctx) += std::string(line) + "\n";
                             }),
              0)
        << text;
    return out;
  };
  // 3 MiB at 256 KiB/s: the flow stays open for about 12 s.
  std::thread download([&] {
    sh(in_client("curl -sS --max-time 90 --limit-rate 256k -o " + file("slow.bin") +
                 " http://10.99.0.2:8080/"));
  });
  std::string conn;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    conn = command("conn tcp 10.99.0.2:8080");
    if (conn.find("(matched 1)") != std::string::npos && conn.find("status=communicating") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(conn.find("protocol=tcp mode=direct status="), std::string::npos) << conn;
  EXPECT_NE(conn.find("local=Some(10.77.0.1:"), std::string::npos) << conn;
  EXPECT_NE(conn.find("remote=Some(10.99.0.2:8080)"), std::string::npos) << conn;
  EXPECT_NE(command("conn 10.77.0.1").find("(matched 1)"), std::string::npos);
  EXPECT_NE(command("conn tcp 192.0.2.9").find("(matched 0)"), std::string::npos);
  EXPECT_EQ(command("slow").rfind("active connections: ", 0), 0u);
  // No proxy group in this engine's routing: no carriers.
  EXPECT_EQ(command("proxy"), "active proxy connections: 0\n");
  in_netns(client_fd_, [&] { ASSERT_TRUE(udp_exchange(AF_INET, "10.99.0.2", 7777, random_bytes(64, 3))); });
  EXPECT_NE(command("conn udp 10.99.0.2:7777").find("protocol=udp mode=direct"), std::string::npos);
  download.join();
  EXPECT_TRUE(read_file(file("slow.bin")) == blob_);
}

TEST_F(EngineNetns, RefusedTargetIsReset) {
  // Nothing listens on 8081: the flow is refused with a reset, curl sees "connection refused" (7).
  const int rc = std::system(in_client("curl -s --max-time 20 -o /dev/null http://10.99.0.2:8081/").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 7);
}

TEST_F(EngineNetns, ConsoleAdmitSwitchRefusesNewConnections) {
  auto command = [&](const char* text) {
    std::string out;
    const int rc = corvel_command(engine_, text, &out, [](void* ctx, const char* line) {
      *static_cast<std::string*>(ctx) += std::string(line) + "\n";
    });
    EXPECT_EQ(rc, 0) << text;
    return out;
  };
  command("mem admit off");
  const int refused =
      std::system(in_client("curl -s --max-time 20 -o /dev/null http://10.99.0.2:8080/").c_str());
  EXPECT_EQ(WEXITSTATUS(refused), 7);
  // DNS over TCP is refused like any other connection.
  in_netns(client_fd_, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const socklen_t len = make_sockaddr(AF_INET, "192.0.2.53", 53, ss);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(fd);
  });
  command("mem admit on");
  EXPECT_TRUE(sh(in_client("curl -sS --max-time 20 -o /dev/null http://10.99.0.2:8080/")));
}

TEST_F(EngineNetns, SilentTargetIsResetAfterTheConnectTimeout) {
  if (!sh("command -v nft")) GTEST_SKIP() << "needs nft (nftables)";
  ASSERT_TRUE(sh(in_engine("nft add table inet dp")) &&
              sh(in_engine("nft 'add chain inet dp out { type filter hook output priority 0; }'")) &&
              sh(in_engine("nft add rule inet dp out tcp dport 8083 drop")));
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(in_client("curl -s --max-time 30 -o /dev/null http://10.99.0.2:8083/").c_str());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(WEXITSTATUS(rc), 7);
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(EngineNetns, UdpEchoBothFamiliesRepliesFromTheAddressedDestination) {
  udp_echo_both_families();
}

// The client closes its sending side and the server answers only then: the engine passes
// the client's end on to the server and keeps carrying the server's bytes to the client
// until the server ends too. Both families.
TEST_F(EngineNetns, HalfCloseCarriesTheServersLateAnswer) {
  const Bytes tail = random_bytes(1 << 20, 21);
  std::unique_ptr<AfterEofServer> v4, v6;
  in_netns(engine_fd_, [&] {
    v4 = std::make_unique<AfterEofServer>(AF_INET, "10.99.0.2", 8090, tail);
    v6 = std::make_unique<AfterEofServer>(AF_INET6, "fd99::2", 8090, tail);
  });
  ASSERT_TRUE(v4->ok() && v6->ok());
  const Bytes sent = random_bytes(300000, 22);
  for (const auto& to : {std::pair{AF_INET, "10.99.0.2"}, std::pair{AF_INET6, "fd99::2"}}) {
    const int family = to.first;
    const char* addr = to.second;
    SCOPED_TRACE(addr);
    Bytes got;
    bool connected = false;
    in_netns(client_fd_, [&] {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_storage ss{};
      const socklen_t len = make_sockaddr(family, addr, 8090, ss);
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
      std::size_t off = 0;
      while (connected && off < sent.size()) {
        const auto n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      std::vector<std::uint8_t> buf(65536);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
      ::close(fd);
    });
    ASSERT_TRUE(connected);
    ASSERT_EQ(got.size(), 8 + tail.size());
    std::uint64_t count = 0;
    for (int i = 0; i < 8; ++i) count = (count << 8) | got[i];
    EXPECT_EQ(count, sent.size());
    EXPECT_TRUE(Bytes(got.begin() + 8, got.end()) == tail);
  }
  in_netns(engine_fd_, [&] {
    v4.reset();
    v6.reset();
  });
}

// Flows that moved a byte each way and then went idle (their relay holds no buffer then)
// carry bulk both ways once they wake, and end cleanly. Both families.
TEST_F(EngineNetns, IdleFlowsRelayAgainWhenTheyWake) {
  std::unique_ptr<EchoServer> v4, v6;
  in_netns(engine_fd_, [&] {
    v4 = std::make_unique<EchoServer>(AF_INET, "10.99.0.2", 8091);
    v6 = std::make_unique<EchoServer>(AF_INET6, "fd99::2", 8091);
  });
  ASSERT_TRUE(v4->ok() && v6->ok());
  constexpr int kFlows = 24;
  const Bytes bulk = random_bytes(100000, 23);
  for (const auto& to : {std::pair{AF_INET, "10.99.0.2"}, std::pair{AF_INET6, "fd99::2"}}) {
    SCOPED_TRACE(to.second);
    in_netns(client_fd_, [&] {
      std::vector<int> fds;
      for (int i = 0; i < kFlows; ++i) {
        const int fd = ::socket(to.first, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_storage ss{};
        const socklen_t len = make_sockaddr(to.first, to.second, 8091, ss);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << i;
        fds.push_back(fd);
      }
      // One byte each way: every flow's relay has read and written once, and waits idle.
      for (int fd : fds) ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
      for (int fd : fds) {
        char c = 0;
        ASSERT_EQ(::recv(fd, &c, 1, 0), 1);
        EXPECT_EQ(c, 'x');
      }
      // Each wakes with more than a starter buffer holds, in both directions at once.
      for (int fd : fds) {
        std::size_t sent = 0;
        Bytes got;
        std::vector<std::uint8_t> buf(65536);
        while (got.size() < bulk.size()) {
          if (sent < bulk.size()) {
            const auto n = ::send(fd, bulk.data() + sent, std::min<std::size_t>(8192, bulk.size() - sent),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
          }
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, sent < bulk.size() ? 0 : 30000) <= 0) {
            if (sent < bulk.size()) continue;
            break;
          }
          const auto n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        ASSERT_EQ(got.size(), bulk.size());
        EXPECT_TRUE(got == bulk);
        ::shutdown(fd, SHUT_WR);
        char c = 0;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server's end reaches the client";
      }
      for (int fd : fds) ::close(fd);
    });
  }
  in_netns(engine_fd_, [&] {
    v4.reset();
    v6.reset();
  });
}

// Replies of one UDP session leave the engine in the order the server sent them, an empty
// one included, from the address the client sent to. Both families.
TEST_F(EngineNetns, UdpRepliesKeepTheirOrderEmptyOnesIncluded) {
  auto three = [](const Bytes& d) {
    Bytes first = d, third = d;
    first.push_back(1);
    third.push_back(3);
    return std::vector<Bytes>{first, Bytes{}, third};
  };
  std::unique_ptr<UdpEcho> v4, v6;
  in_netns(engine_fd_, [&] {
    v4 = std::make_unique<UdpEcho>(AF_INET, "10.99.0.2", 7778, three);
    v6 = std::make_unique<UdpEcho>(AF_INET6, "fd99::2", 7778, three);
  });
  ASSERT_TRUE(v4->ok() && v6->ok());
  const Bytes payload = random_bytes(100, 31);
  for (const auto& to : {std::pair{AF_INET, "10.99.0.2"}, std::pair{AF_INET6, "fd99::2"}}) {
    SCOPED_TRACE(to.second);
    std::vector<Bytes> got;
    in_netns(client_fd_, [&] {
      const int fd = ::socket(to.first, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      const socklen_t len = make_sockaddr(to.first, to.second, 7778, ss);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::send(fd, payload.data(), payload.size(), 0) >= 0) {
        for (int i = 0; i < 3; ++i) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 5000) <= 0) break;
          Bytes buf(2048);
          const auto n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n < 0) break;
          buf.resize(static_cast<std::size_t>(n));
          got.push_back(std::move(buf));
        }
      }
      ::close(fd);
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got, three(payload));
  }
  in_netns(engine_fd_, [&] {
    v4.reset();
    v6.reset();
  });
}

// A QUIC Initial (long header, port 443) on a direct route is carried like any datagram;
// only proxy and mesh-relay routes drop it.
TEST_F(EngineNetns, QuicInitialTakesTheDirectRoute) {
  std::unique_ptr<UdpEcho> quic;
  in_netns(engine_fd_, [&] { quic = std::make_unique<UdpEcho>(AF_INET, "10.99.0.2", 443); });
  ASSERT_TRUE(quic->ok());
  Bytes initial = random_bytes(1200, 23);
  initial[0] = 0xC3;
  in_netns(client_fd_, [&] {
    auto echoed = udp_exchange(AF_INET, "10.99.0.2", 443, initial);
    ASSERT_TRUE(echoed) << "the Initial did not come back";
    EXPECT_EQ(*echoed, initial);
  });
  in_netns(engine_fd_, [&] { quic.reset(); });
}

// The same traffic through a TUN opened with segmentation offload: the kernel's TCP
// super-packets and partial checksums reach the engine as whole segments, and the engine's
// runs of segments leave as super-packets.
class EngineNetnsOffload : public EngineNetns {
 protected:
  bool offload() const override { return true; }
};

TEST_F(EngineNetnsOffload, CurlAndUdpEchoBothFamilies) {
  curl_both_ways();
  udp_echo_both_families();
  EXPECT_LE(pump_->largest_batch(), 64u);
}

TEST_F(EngineNetns, DnsDatagramsReachTheEnginesPipeline) {
  // A query to any address on port 53 is answered by the engine itself (here
  // SERVFAIL: no rules, no upstreams), from the address it was sent to.
  const Bytes query = {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                       'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  in_netns(client_fd_, [&] {
    auto answer = udp_exchange(AF_INET, "192.0.2.53", 53, query);
    ASSERT_TRUE(answer);
    ASSERT_GE(answer->size(), 12u);
    EXPECT_EQ((*answer)[0], 0x12);
    EXPECT_EQ((*answer)[1], 0x34);
    EXPECT_TRUE((*answer)[2] & 0x80);  // QR
  });
}

// A TCP connection to port 53 of any address goes to the engine's DNS-over-TCP handler:
// one length-prefixed query, one length-prefixed answer.
TEST_F(EngineNetns, DnsOverTcpReachesTheEnginesPipeline) {
  const Bytes query = {0x00, 29,  0x56, 0x78, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'e',
                       'x',  'a', 'm',  'p',  'l',  'e',  3,   'c', 'o', 'm', 0, 0, 1, 0, 1};
  in_netns(client_fd_, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    const socklen_t len = make_sockaddr(AF_INET, "192.0.2.53", 53, ss);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(::send(fd, query.data(), query.size(), MSG_NOSIGNAL), static_cast<ssize_t>(query.size()));
    Bytes got;
    std::vector<std::uint8_t> buf(4096);
    for (ssize_t n; (got.size() < 2 || got.size() < 2u + ((got[0] << 8) | got[1])) &&
                    (n = ::read(fd, buf.data(), buf.size())) > 0;)
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    ::close(fd);
    ASSERT_GE(got.size(), 14u);
    EXPECT_EQ(got.size(), 2u + ((got[0] << 8) | got[1]));
    EXPECT_EQ(got[2], 0x56);
    EXPECT_EQ(got[3], 0x78);
    EXPECT_TRUE(got[4] & 0x80);  // QR
  });
}

// A host on the engine's local network: a namespace joined to the engine's by a
// veth pair (engine 10.98.0.1/24, host 10.98.0.2/24) with the HTTP server on
// 10.98.0.2:8080, the one SOCKS5 target of these tests that is not this machine.
class LanSide {
 public:
  std::string up(const tavo::testing::Netns& engine, const Bytes& blob) {
    if (auto why = ns_.create("dpl"); !why.empty()) return why;
    near_ = "spa" + std::to_string(::getpid() % 1000000);
    far_ = "spb" + std::to_string(::getpid() % 1000000);
    const std::string& far = far_;
    if (!sh("ip link add " + near_ + " type veth peer name " + far) ||
        !sh("ip link set " + near_ + " netns " + engine.name()) || !sh("ip link set " + far + " netns " + ns_.name()))
      return "cannot make the veth pair " + near_;
    if (!engine.exec("ip addr add 10.98.0.1/24 dev " + near_) || !engine.exec("ip link set " + near_ + " up") ||
        !ns_.exec("ip addr add 10.98.0.2/24 dev " + far) || !ns_.exec("ip link set " + far + " up"))
      return "cannot raise the veth pair";
    in_netns(ns_.fd(), [&] { http_ = std::make_unique<HttpServer>(AF_INET, "10.98.0.2", 8080, blob); });
    return http_->ok() ? "" : "cannot listen on 10.98.0.2:8080";
  }
  std::string cmd(const std::string& c) const { return ns_.cmd(c); }
  // IPv6 on the pair too: engine fd98::1/64, host fd98::2/64 and `extra` more addresses
  // of that network (fd98::100 on).
  std::string v6_up(const tavo::testing::Netns& engine, int extra) {
    if (!engine.exec("ip addr add fd98::1/64 dev " + near_ + " nodad") ||
        !ns_.exec("ip addr add fd98::2/64 dev " + far_ + " nodad"))
      return "cannot give the veth pair IPv6 addresses";
    for (int i = 0; i < extra; ++i)
      if (!ns_.exec("ip addr add fd98::" + std::to_string(100 + i) + "/64 dev " + far_ + " nodad"))
        return "cannot add fd98::" + std::to_string(100 + i);
    return "";
  }

 private:
  tavo::testing::Netns ns_;
  std::string near_, far_;
  std::unique_ptr<HttpServer> http_;
};

TEST_F(EngineNetns, Socks5ThroughFproxy) {
  LanSide lan;
  if (auto why = lan.up(engine_ns_, blob_); !why.empty()) GTEST_SKIP() << why;
  const std::uint16_t port = 18000 + static_cast<std::uint16_t>(getpid() % 1000);
  ASSERT_EQ(corvel_fproxy_start(engine_, &port), 0) << corvel_last_error(engine_);
  std::uint8_t st[3] = {};
  ASSERT_EQ(corvel_fproxy_status(engine_, st), 0);
  EXPECT_EQ(st[0], 1);
  EXPECT_EQ(st[1], 1);
  EXPECT_EQ(st[2], 1);
  const std::string proxy = "--socks5 127.0.0.1:" + std::to_string(port) + " ";
  ASSERT_TRUE(sh(
      in_engine("curl -sS --max-time 30 " + proxy + "-o " + file("socks.bin") + " http://10.98.0.2:8080/")));
  EXPECT_TRUE(read_file(file("socks.bin")) == blob_);
  // A refused target: REP 0x05, which curl reports as a failed connect.
  EXPECT_FALSE(sh(in_engine("curl -sS --max-time 30 " + proxy + "-o /dev/null http://10.98.0.2:8081/")));
  ASSERT_EQ(corvel_fproxy_stop(engine_), 0);
  ASSERT_EQ(corvel_fproxy_status(engine_, st), 0);
  EXPECT_EQ(st[0], 0);
  EXPECT_FALSE(sh(in_engine("curl -sS --max-time 5 " + proxy + "-o /dev/null http://10.98.0.2:8080/")));
  // Restart on the same port.
  ASSERT_EQ(corvel_fproxy_start(engine_, &port), 0);
  EXPECT_TRUE(sh(in_engine("curl -sS --max-time 30 " + proxy + "-o /dev/null http://10.98.0.2:8080/")));
}

// The exit status of a small Python client (`script`, free of single quotes) run by the
// command prefix with the given arguments.
int python_status(const std::string& prefix, const char* script, const std::string& args) {
  const std::string cmd = prefix + "/usr/bin/python3 -c '" + script + "' " + args;
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The clients of the proxy tests: another user of the engine's machine, and a host on its LAN.
struct ProxyClient {
  const char* who;
  std::string prefix;  // runs a command as that client
  const char* proxy;   // the proxy's address as that client reaches it
};

// The reply code (REP) a SOCKS5 CONNECT to an IPv4 target gets, as the exit status
// of a small client run by the command prefix; 255 when there is no reply.
int socks5_rep(const std::string& prefix, const std::string& proxy, std::uint16_t port, const std::string& target,
               std::uint16_t target_port) {
  static const char* script =
      "import socket,sys\n"
      "s=socket.create_connection((sys.argv[1],int(sys.argv[2])),10)\n"
      "s.sendall(bytes([5,1,0]))\n"
      "s.recv(2)\n"
      "tp=int(sys.argv[4])\n"
      "s.sendall(bytes([5,1,0,1])+socket.inet_aton(sys.argv[3])+bytes([tp>>8,tp&255]))\n"
      "r=s.recv(10)\n"
      "sys.exit(r[1] if len(r)>1 else 255)\n";
  return python_status(prefix, script,
                       proxy + " " + std::to_string(port) + " " + target + " " + std::to_string(target_port));
}

// The engine runs as root: through its SOCKS5 proxy no client, neither another
// user of this machine nor a host of its local network, reaches a service of
// this machine (its console on 127.0.0.1:19238, a server on all its addresses),
// while the same clients still reach the network.
TEST_F(EngineNetns, Socks5RefusesTargetsOnThisMachineForEveryClient) {
  LanSide lan;
  if (auto why = lan.up(engine_ns_, blob_); !why.empty()) GTEST_SKIP() << why;
  if (!sh("command -v setpriv >/dev/null") || !sh("test -x /usr/bin/python3"))
    GTEST_SKIP() << "needs setpriv and /usr/bin/python3";
  // The clients hang up after the reply code; the servers' answers then meet a closed socket.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HttpServer> local;
  in_netns(engine_fd_, [&] { local = std::make_unique<HttpServer>(AF_INET, "0.0.0.0", 8090, blob_); });
  ASSERT_TRUE(local->ok());
  ASSERT_EQ(corvel_command(engine_, "listen", nullptr, nullptr), 0) << corvel_last_error(engine_);
  // The console is up, for root of this machine outside the proxy.
  ASSERT_TRUE(sh("for i in $(seq 100); do " + in_engine("bash -c 'echo > /dev/tcp/127.0.0.1/19238'") +
                 " 2>/dev/null && exit 0; sleep 0.1; done; exit 1"));
  const std::uint16_t port = 18000 + static_cast<std::uint16_t>(getpid() % 1000);
  ASSERT_EQ(corvel_fproxy_start(engine_, &port), 0) << corvel_last_error(engine_);
  const ProxyClient clients[] = {
      {"root here", in_engine(""), "127.0.0.1"},
      {"another uid here", in_engine("setpriv --reuid=65534 --regid=65534 --clear-groups "), "127.0.0.1"},
      {"a host on the LAN", lan.cmd(""), "10.98.0.1"},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(socks5_rep(c.prefix, c.proxy, port, "10.98.0.2", 8080), 0) << "the network is reachable";
    const std::pair<const char*, std::uint16_t> on_this_machine[] = {
        {"127.0.0.1", 19238}, {"127.0.0.1", 8090}, {"127.3.4.5", 8090}, {"10.99.0.2", 8090},
        {"10.98.0.1", 8090},  {"0.0.0.0", 8090}};
    for (const auto& [ip, p] : on_this_machine)
      EXPECT_EQ(socks5_rep(c.prefix, c.proxy, port, ip, p), 2) << ip << ":" << p;
  }
}

// The engine's proxy with a login: another user of this machine and a host on the LAN
// guess passwords as fast as they can. Five failures are answered, then only one more each
// time a wait (1 s, doubling) is over, so however long the guessing took, few guesses got
// an answer; the right password is still taken once the wait is over.
class EngineNetnsWithLogin : public EngineNetns {
 protected:
  void SetUp() override {
    saved_ = *corvel::lifecycle::engine_params();
    auto p = saved_;
    p.fproxy_username = "user";
    p.fproxy_password = "secret";
    corvel::lifecycle::set_engine_params(p);
    EngineNetns::SetUp();
  }
  void TearDown() override {
    EngineNetns::TearDown();
    corvel::lifecycle::set_engine_params(saved_);
  }
  // The LAN host up and the proxy started on this process's port: a reason to skip when
  // this machine cannot run the test (a failure is recorded when the proxy does not start).
  std::string guessers_up(LanSide& lan) {
    if (auto why = lan.up(engine_ns_, blob_); !why.empty()) return why;
    if (!sh("command -v setpriv >/dev/null") || !sh("test -x /usr/bin/python3"))
      return "needs setpriv and /usr/bin/python3";
    port_ = 18000 + static_cast<std::uint16_t>(getpid() % 1000);
    if (corvel_fproxy_start(engine_, &port_) != 0) {
      ADD_FAILURE() << corvel_last_error(engine_);
      return "the proxy did not start";
    }
    return "";
  }
  // Another user of this machine and a host on its LAN.
  std::vector<ProxyClient> guessers(const LanSide& lan) {
    return {{"another uid here", in_engine("setpriv --reuid=65534 --regid=65534 --clear-groups "), "127.0.0.1"},
            {"a host on the LAN", lan.cmd(""), "10.98.0.1"}};
  }
  corvel::lifecycle::EngineParams saved_;
  std::uint16_t port_ = 0;
};

// The status byte a SOCKS5 username/password login gets, as the exit status of a small
// client run by the command prefix; 255 when the connection closed before it.
int socks5_login(const std::string& prefix, const std::string& proxy, std::uint16_t port, const std::string& pass) {
  static const char* script =
      "import socket,sys\n"
      "try:\n"
      "  s=socket.create_connection((sys.argv[1],int(sys.argv[2])),10)\n"
      "  s.sendall(bytes([5,1,2]))\n"
      "  if s.recv(2)!=bytes([5,2]): sys.exit(255)\n"
      "  u=sys.argv[4].encode(); p=sys.argv[3].encode()\n"
      "  s.sendall(bytes([1,len(u)])+u+bytes([len(p)])+p)\n"
      "  r=s.recv(2)\n"
      "except OSError:\n"
      "  sys.exit(255)\n"
      "sys.exit(r[1] if len(r)==2 else 255)\n";
  return python_status(prefix, script, proxy + " " + std::to_string(port) + " " + pass + " user");
}

TEST_F(EngineNetnsWithLogin, FailedLoginsMakeTheGuesserWait) {
  LanSide lan;
  if (auto why = guessers_up(lan); !why.empty()) GTEST_SKIP() << why;
  const std::uint16_t port = port_;
  for (const auto& c : guessers(lan)) {
    SCOPED_TRACE(c.who);
    const auto began = std::chrono::steady_clock::now();
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += socks5_login(c.prefix, c.proxy, port, "guess") == 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // After the five free failures, the k-th more comes 2^(k-1) - 1 seconds after the first.
    const int allowed = 5 + 1 + static_cast<int>(std::floor(std::log2(seconds + 1)));
    EXPECT_GE(answered, 5);
    EXPECT_LE(answered, allowed) << "in " << seconds << " s";
    bool in = false;
    for (int i = 0; i < 400 && !in; ++i) {
      in = socks5_login(c.prefix, c.proxy, port, "secret") == 0;
      if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(in) << "the right password was never taken";
  }
}

// The status byte the right password gets on a connection opened and greeted before a
// burst of 20 wrong guesses on other connections, as the exit status of a small client;
// 254 when the held connection was not greeted, 255 when it closed before the status.
int socks5_login_after_burst(const std::string& prefix, const std::string& proxy, std::uint16_t port) {
  static const char* script =
      "import socket,sys\n"
      "h=sys.argv[1]; p=int(sys.argv[2])\n"
      "def greet():\n"
      "  try:\n"
      "    s=socket.create_connection((h,p),10)\n"
      "    s.sendall(bytes([5,1,2]))\n"
      "    return s if s.recv(2)==bytes([5,2]) else None\n"
      "  except OSError:\n"
      "    return None\n"
      "def login(s,pw):\n"
      "  try:\n"
      "    s.sendall(bytes([1,4])+b\"user\"+bytes([len(pw)])+pw)\n"
      "    r=s.recv(2)\n"
      "  except OSError:\n"
      "    return 255\n"
      "  return r[1] if len(r)==2 else 255\n"
      "held=greet()\n"
      "if held is None: sys.exit(254)\n"
      "for i in range(20):\n"
      "  s=greet()\n"
      "  if s is not None: login(s,b\"guess\")\n"
      "sys.exit(login(held,b\"secret\"))\n";
  return python_status(prefix, script, proxy + " " + std::to_string(port));
}

// Guessing side by side: the guesser greets one connection, guesses wrong on twenty
// others, then sends the right password on the first. Its address waits by then, so the
// answer is the same failure a wrong guess gets: the wait holds for connections opened
// before it too, and the burst learns nothing.
TEST_F(EngineNetnsWithLogin, AConnectionOpenedBeforeTheWaitLearnsNothing) {
  LanSide lan;
  if (auto why = guessers_up(lan); !why.empty()) GTEST_SKIP() << why;
  for (const auto& c : guessers(lan)) EXPECT_EQ(socks5_login_after_burst(c.prefix, c.proxy, port_), 1) << c.who;
}

// A host on the LAN guessing over IPv6 takes a new address of its network for every two
// guesses (30 addresses, 60 guesses): its network counts as one client, so only the five
// free failures and the one after the first wait are answered.
TEST_F(EngineNetnsWithLogin, AHostChangingItsIPv6AddressStillWaits) {
  LanSide lan;
  if (auto why = guessers_up(lan); !why.empty()) GTEST_SKIP() << why;
  if (auto why = lan.v6_up(engine_ns_, 30); !why.empty()) GTEST_SKIP() << why;
  const std::uint16_t port = port_;
  std::uint8_t st[3] = {};
  ASSERT_EQ(corvel_fproxy_status(engine_, st), 0);
  if (st[2] != 1) GTEST_SKIP() << "the proxy does not listen on IPv6 here";
  static const char* script =
      "import socket,sys\n"
      "answered=0\n"
      "for i in range(30):\n"
      "  for k in range(2):\n"
      "    try:\n"
      "      s=socket.create_connection((\"fd98::1\",int(sys.argv[1])),10,(\"fd98::%d\" % (100+i),0))\n"
      "      s.sendall(bytes([5,1,2]))\n"
      "      if s.recv(2)!=bytes([5,2]): continue\n"
      "      s.sendall(bytes([1,4])+b\"user\"+bytes([5])+b\"guess\")\n"
      "      r=s.recv(2)\n"
      "      answered+=len(r)==2 and r[1]==1\n"
      "      s.close()\n"
      "    except OSError:\n"
      "      pass\n"
      "sys.exit(answered)\n";
  const auto began = std::chrono::steady_clock::now();
  const int answered = python_status(lan.cmd(""), script, std::to_string(port));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(answered, 5);
  EXPECT_LE(answered, 5 + 1 + static_cast<int>(std::floor(std::log2(seconds + 1)))) << "in " << seconds << " s";
}

}  // namespace
