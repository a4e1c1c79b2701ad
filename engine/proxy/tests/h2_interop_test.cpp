// The HTTP/2 carrier against a real HTTP/2 server, Debian's nghttpd, started
// here on loopback with a per-run certificate: nghttpd must accept the
// carrier's preface, SETTINGS and first WINDOW_UPDATE as they are, answer its
// PING, and echo request bodies larger than every flow-control window on
// streams multiplexed over one carrier (both directions of flow control); and
// a server that allows no stream at all holds a request only up to the
// response limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/infra/memory/memory_model.hpp"
#include "engine/proxy/h2.hpp"
#include "lib/async/select.hpp"
#include "lib/h2/server.hpp"
#include "engine/proxy/settings.hpp"
#include "engine/proxy/timed.hpp"
#include "lib/trust/test_seam.hpp"
#include "lib/trust/verifier.hpp"
#include "testing/child/child.hpp"

extern char** environ;

namespace corvel::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// nghttpd in verbose mode with uploads echoed back; its frame log goes to a file.
class Nghttpd {
 public:
  bool start(const fs::path& dir, const tavo::trust::testing::LoopbackPki& pki,
             const std::vector<std::string>& extra = {}) {
    dir_ = dir;
    std::ofstream(dir / "key.pem") << pki.server.key_pem;
    std::ofstream(dir / "cert.pem") << pki.server.cert_pem;
    fs::create_directories(dir / "docs");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      const std::string port = std::to_string(port_), key = (dir / "key.pem").string(),
                        cert = (dir / "cert.pem").string(), docs = (dir / "docs").string(),
                        log = (dir / "nghttpd.log").string();
      std::vector<std::string> args = {kNghttpd, "-v", "--echo-upload", "-d", docs, "-a", "127.0.0.1"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), {port, key, cert});
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      const int rc = posix_spawn(&pid_, kNghttpd, &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) return false;
      // Ready once it accepts; a port taken meanwhile makes it exit.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        std::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(50ms);
      }
      stop();
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    tavo::testing::end_child(pid_, SIGTERM);
    pid_ = -1;
  }
  ~Nghttpd() { stop(); }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(dir_ / "nghttpd.log"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class CarrierInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kNghttpd, X_OK) != 0)
      GTEST_SKIP() << "nghttpd is not installed (Debian package nghttp2-server)";
    char tmpl[] = "/tmp/tavo-nghttpd-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    pki = tavo::trust::testing::make_loopback_pki(true);
    tavo::trust::shared_trust_verifier();
    set_proxy_settings(ProxySettings{});
    ASSERT_TRUE(server.start(dir, pki)) << "nghttpd did not start: " << server.log();
  }
  void TearDown() override {
    server.stop();
    pool.stop();
    pool.join();
    tavo::trust::testing::clear_test_roots();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  std::shared_ptr<const H2Node> node() {
    auto n = std::make_shared<H2Node>();
    n->address = Endpoint(asio::ip::make_address("127.0.0.1"), server.port());
    n->server_name = "127.0.0.1";
    n->host_label = "nghttpd";
    auto tls = node_tls_context();
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<asio::ssl::context>>(tls));
    n->tls = std::get<std::shared_ptr<asio::ssl::context>>(tls);
    return n;
  }

  // A carrier to nghttpd whose first PING was answered; null (with the
  // failure recorded) otherwise.
  std::shared_ptr<H2Carrier> connected_carrier() {
    auto built = run(new_h2_carrier(node()));
    if (!std::holds_alternative<std::shared_ptr<H2Carrier>>(built)) {
      ADD_FAILURE() << std::get<ConnectError>(built).debug() << "\n" << server.log();
      return nullptr;
    }
    auto carrier = std::get<std::shared_ptr<H2Carrier>>(built);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (carrier->state()->rtt_us.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (carrier->state()->rtt_us.load() == 0) {
      ADD_FAILURE() << "PING not answered\n" << server.log();
      return nullptr;
    }
    return carrier;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  // Opens an echo stream on the carrier, sends `body` through the byte
  // adapter and reads the echo back (nghttpd answers once the body ended).
  asio::awaitable<Bytes> echo(std::shared_ptr<H2Carrier> carrier, Bytes body) {
    auto req = build_carrier_uri("127.0.0.1:" + std::to_string(server.port()), "/echo", "interop-token",
                                 std::string("example.test:443"));
    auto& request = std::get<tavo::h2::Request>(req);
    request.streaming_body = true;
    CarrierStream cs;
    cs.carrier = carrier;
    cs.response = co_await carrier->connection().submit(std::move(request));
    H2ByteStream stream(std::move(cs), co_await asio::this_coro::executor);
    co_await stream.write_all(body);
    co_await stream.shutdown_write();
    Bytes back, buf(23360);
    for (;;) {
      const auto n = co_await stream.read_some(buf);
      if (n == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return back;
  }

  asio::thread_pool pool{2};
  fs::path dir;
  tavo::trust::testing::LoopbackPki pki;
  Nghttpd server;
};

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 11));
  return b;
}

TEST_F(CarrierInterop, NghttpdTakesTheOpeningFramesAnswersPingAndEchoesPastEveryWindow) {
  // The carrier's own PING (sent as it starts) is answered: a round trip.
  auto carrier = connected_carrier();
  ASSERT_TRUE(carrier);

  // Three streams at once: 3 MiB back exceeds the 2 MiB connection window,
  // and each upload exceeds nghttpd's 64 KiB windows many times.
  const std::vector<Bytes> bodies = {pattern(3u << 20, 1), pattern(700000, 2), pattern(1, 3)};
  auto backs = run([&]() -> asio::awaitable<std::optional<std::vector<Bytes>>> {
    using namespace tavo::async::awaitable_operators;
    auto all = [&]() -> asio::awaitable<std::vector<Bytes>> {
      auto [a, b, c] =
          co_await (echo(carrier, bodies[0]) && echo(carrier, bodies[1]) && echo(carrier, bodies[2]));
      co_return std::vector<Bytes>{std::move(a), std::move(b), std::move(c)};
    };
    co_return co_await timed(all(), 90s);
  }());
  ASSERT_TRUE(backs) << "echo stalled";
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE((*backs)[i] == bodies[i]) << i;
  EXPECT_FALSE(carrier->closed());

  const auto log = server.log();
  // The carrier's SETTINGS: push off and the 32 MiB stream window, nothing else.
  EXPECT_NE(log.find("recv SETTINGS frame <length=12, flags=0x00, stream_id=0>\n          (niv=2)\n"
                     "          [SETTINGS_ENABLE_PUSH(0x02):0]\n"
                     "          [SETTINGS_INITIAL_WINDOW_SIZE(0x04):33554432]"),
            std::string::npos)
      << log.substr(0, 4000);
  // The connection window raised to 2 MiB right after.
  EXPECT_NE(log.find("recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\n"
                     "          (window_size_increment=2031617)"),
            std::string::npos);
  // nghttpd's own SETTINGS acknowledged, the PING answered.
  EXPECT_GE(count(log, "recv SETTINGS frame <length=0, flags=0x01, stream_id=0>"), 1u);
  EXPECT_GE(count(log, "recv PING frame <length=8, flags=0x00, stream_id=0>"), 1u);
  EXPECT_GE(count(log, "send PING frame <length=8, flags=0x01, stream_id=0>"), 1u);
  // Reading the 3 MiB gave the connection window back more than once.
  EXPECT_GE(count(log, "recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>"), 2u);
  // The token went out as a header nghttpd saw; no stream was reset.
  EXPECT_GE(count(log, "authorization: interop-token"), 3u);
  EXPECT_EQ(count(log, "RST_STREAM"), 0u);

  // The server going away ends the carrier.
  server.stop();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!carrier->closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(carrier->closed());
  carrier.reset();
}

// nghttpd announcing MAX_CONCURRENT_STREAMS 0: the carrier keeps the request
// queued (it never sends HEADERS the server would refuse), the open ends with
// the open-stream time-out after 10 s instead of waiting forever, its slot is
// given back, and the carrier stays up.
TEST_F(CarrierInterop, NoStreamAllowedEndsTheOpenAtTheResponseLimit) {
  server.stop();
  ASSERT_TRUE(server.start(dir, pki, {"-m", "0"})) << "nghttpd did not start: " << server.log();
  // The server's SETTINGS (with the limit) arrive before its PING answer.
  auto carrier = connected_carrier();
  ASSERT_TRUE(carrier);

  H2Transport transport;
  transport.address = carrier->node()->address;
  transport.authorization = "interop-token";
  transport.authority = "127.0.0.1:" + std::to_string(server.port());
  transport.node = carrier->node();
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = run(open_h2_stream_on(carrier, transport, "/echo", std::string("example.test:443"),
                                      BodyMode::Open, {}));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(std::holds_alternative<ProxyError>(opened));
  EXPECT_EQ(std::get<ProxyError>(opened).text().rfind("open stream timeout: ", 0), 0u)
      << std::get<ProxyError>(opened).text();
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 40s);
  EXPECT_FALSE(carrier->closed());

  const auto log = server.log();
  EXPECT_NE(log.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):0]"), std::string::npos) << log.substr(0, 3000);
  EXPECT_EQ(count(log, "recv HEADERS frame"), 0u) << log.substr(0, 3000);
  EXPECT_EQ(count(log, "GOAWAY"), 0u);
  carrier->mark_dead();
}

// The connection window as nghttpd sees it from its frame log: the protocol's
// initial 65,535, plus every increment the carrier sent on stream 0, less
// every DATA byte nghttpd sent.
std::int64_t window_seen_by_server(const std::string& log) {
  static const std::regex update(
      "recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\\n\\s*\\(window_size_increment=(\\d+)\\)");
  static const std::regex data("send DATA frame <length=(\\d+),");
  std::int64_t w = 65535;
  for (std::sregex_iterator it(log.begin(), log.end(), update), end; it != end; ++it) w += std::stoll((*it)[1]);
  for (std::sregex_iterator it(log.begin(), log.end(), data), end; it != end; ++it) w -= std::stoll((*it)[1]);
  return w;
}

// The connection window grows while the carrier is filled within two round
// trips: doubling from 2 MiB up to the memory model's connection-window
// figure for the tier (the tier count in MiB), the part above 2 MiB accounted
// in 256 KiB steps in the window pool, and announced to the node. The round
// trip is set to a minute, so that every check falls within two of them; a
// tier whose figure is below 2 MiB keeps the window where it is. Dropping the
// carrier gives the accounted bytes back.
TEST_F(CarrierInterop, ConnectionWindowGrowsUpToTheTierFigure) {
  constexpr std::uint64_t MiB = 1u << 20;
  {
    std::ofstream f(dir / "docs" / "big.bin", std::ios::binary);
    const auto body = pattern(10 * MiB, 9);
    f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  auto& model = infra::memory::memory_model();
  struct Case {
    std::uint64_t tier_count;
    std::uint64_t window;  // the carrier's window once the 10 MiB are read
  };
  for (const Case c : {Case{12, 12 * MiB}, Case{4, 4 * MiB}, Case{0, 2 * MiB}}) {
    SCOPED_TRACE(c.tier_count);
    // A fresh nghttpd: its frame log holds this carrier only.
    server.stop();
    ASSERT_TRUE(server.start(dir, pki)) << "nghttpd did not start: " << server.log();
    model.tier_count_a = c.tier_count;
    const auto reserved_before = model.window_pool.kind_reserved[1].load();
    auto carrier = connected_carrier();
    ASSERT_TRUE(carrier);
    carrier->state()->rtt_us = 60'000'000;

    auto got = run([&]() -> asio::awaitable<std::optional<std::uint64_t>> {
      auto fetch = [&]() -> asio::awaitable<std::uint64_t> {
        tavo::h2::Request request;
        request.authority = "127.0.0.1:" + std::to_string(server.port());
        request.path = "/big.bin";
        CarrierStream cs;
        cs.carrier = carrier;
        cs.response = co_await carrier->connection().submit(std::move(request));
        H2ByteStream stream(std::move(cs), co_await asio::this_coro::executor);
        Bytes buf(23360);
        std::uint64_t total = 0;
        for (;;) {
          const auto n = co_await stream.read_some(buf);
          if (n == 0) break;
          total += n;
        }
        co_return total;
      };
      co_return co_await timed(fetch(), 90s);
    }());
    ASSERT_TRUE(got) << "download stalled";
    EXPECT_EQ(*got, 10 * MiB);
    EXPECT_EQ(carrier->state()->window.load(), c.window);
    const auto accounted = (c.window - 2 * MiB) / (256 << 10) * (256 << 10);
    EXPECT_EQ(carrier->accounted_window(), accounted);
    EXPECT_EQ(model.window_pool.kind_reserved[1].load() - reserved_before, accounted);
    // nghttpd's view: more than half of the carrier's target window, never
    // more than all of it (credit for less than half may still be held).
    const auto target = static_cast<std::int64_t>(2 * MiB + accounted);
    auto seen = window_seen_by_server(server.log());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen <= target / 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      seen = window_seen_by_server(server.log());
    }
    EXPECT_GT(seen, target / 2);
    EXPECT_LE(seen, target);
    carrier->mark_dead();
    carrier.reset();
    // (A PING in flight may hold the carrier a moment longer.)
    const auto gone = std::chrono::steady_clock::now() + 10s;
    while (model.window_pool.kind_reserved[1].load() != reserved_before && std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(model.window_pool.kind_reserved[1].load(), reserved_before);
  }
  model.tier_count_a = 12;
}

}  // namespace
}  // namespace corvel::proxy

namespace corvel::proxy {
namespace {

// The byte adapter hands on as much of a held DATA frame as the reader has room for, and
// counts (and gives credit for) only that: 100 bytes read of 4,000 held.
TEST(H2ByteAdapter, AReadTakesOnlyWhatTheBufferHolds) {
  asio::io_context io;
  tavo::h2::Server srv(io.get_executor(), [](tavo::h2::ServerRequest r) -> asio::awaitable<tavo::h2::ServerResponse> {
    tavo::h2::ServerResponse out;
    out.body = r.body;
    co_return out;
  });
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket s(ex);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, asio::use_awaitable);
        tavo::h2::ClientSettings settings;
        settings.credit_on_read = true;
        auto c = tavo::h2::ClientConnection::start(std::make_unique<tavo::io::TcpStream>(std::move(s)), settings);
        tavo::h2::Request req;
        req.method = "POST";
        req.authority = "localhost";
        req.path = "/echo";
        req.body = std::make_shared<tavo::h2::Bytes>(4000, std::uint8_t{7});
        CarrierStream cs;
        cs.response = co_await c->submit(std::move(req));
        co_await cs.response.wait_headers();
        const auto held_before = infra::memory::memory_model().window_pool.kind_buffered[1].load();
        {
          H2ByteStream stream(std::move(cs), ex);
          std::vector<std::uint8_t> buf(100);
          EXPECT_EQ(co_await stream.read_some(buf), 100u);
          EXPECT_EQ(stream.received(), 100u);
          // The rest of the frame stays held, charged to the window class.
          EXPECT_EQ(infra::memory::memory_model().window_pool.kind_buffered[1].load(), held_before + 3900);
        }
        EXPECT_EQ(infra::memory::memory_model().window_pool.kind_buffered[1].load(), held_before);
        c->close();
        done = true;
      },
      [&](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "the exchange failed";
        io.stop();
      });
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace corvel::proxy
