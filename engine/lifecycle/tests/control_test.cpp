#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/infra/base/log.hpp"
#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/engine.hpp"
#include "engine/lifecycle/params.hpp"
#include "engine/lifecycle/payload.hpp"
#include "lib/async/clock.hpp"
#include "lib/encoding/base64.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "testing/child/child.hpp"
#include "testing/service/standin.hpp"
#include "testing/wait/eventually.hpp"

using namespace corvel;
using namespace std::chrono_literals;

namespace {

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> matching(std::string_view prefix) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& s : lines)
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
};

using tavo::testing::eventually;

std::string temp_dir() {
  char dir[] = "/tmp/corvel_ctl_XXXXXX";
  return mkdtemp(dir);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every connection attempt fails at once; counts attempts.
struct RefusingFactory final : api::TransportFactory {
  struct Conn final : api::Connector {
    std::atomic<int>* calls;
    asio::awaitable<std::shared_ptr<api::Connection>> open() override {
      calls->fetch_add(1);
      throw api::AttemptFailure{{api::EndpointError::Kind::Request, "tcp connect: Connection refused"}};
      co_return nullptr;
    }
  };
  std::atomic<int> calls{0};
  std::variant<Built, api::ClientBuildError> build(const lifecycle::Endpoint&) override {
    auto c = std::make_shared<Conn>();
    c->calls = &calls;
    return Built{c, "service.test"};
  }
};

using tavo::testing::ServiceStandin;

std::vector<std::uint8_t> rules_payload() {
  return ServiceStandin::sample_selection();
}

// A data directory whose catalogue seed is the stand-in's sample catalogue.
std::string seeded_dir() {
  char tmpl[] = "/tmp/corvel_ctl_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  write_file(dir + "/catalog.seed",
             ServiceStandin::seed_file(ServiceStandin::sample_catalog(), ServiceStandin::sample_etags()));
  return dir;
}

CorvelHandle* new_engine(const std::string& dir, CorvelCallbacks cb,
                         std::vector<std::uint8_t>* route_out = nullptr) {
  static std::vector<std::uint8_t> route;
  route = lifecycle::encode_api_route({lifecycle::HttpsEndpoint{"https://service.test"}});
  static std::vector<std::uint8_t> headers = lifecycle::encode_header_map(
      {{"user-agent", "t"}, {"authorization", ServiceStandin::authorization_for()}});
  CorvelConfig cfg{route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
  CorvelHandle* h = nullptr;
  EXPECT_EQ(corvel_new(&cfg, &cb, &h), 0);
  return h;
}

void on_notify(void* ctx, const char* text) {
  static_cast<Lines*>(ctx)->add(text);
}

}  // namespace

TEST(RouteCheck, RetryDelaysTable) {
  std::vector<int> got;
  for (std::uint64_t a = 0; a < 11; ++a)
    got.push_back(static_cast<int>(lifecycle::retry_delay_for_attempt(1000ms, a).count() / 1000));
  std::vector<int> want = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  EXPECT_EQ(got, want);
  EXPECT_EQ(lifecycle::retry_delay_for_attempt(1000ms, UINT64_MAX).count(), 300000);
}

// A projected first apply starts one check; each failed check schedules the
// next after 2, 4, 8 ... seconds of (virtual) time.
TEST(RouteCheck, FailedChecksRetryOnScheduleOnVirtualClock) {
  // Kept for the whole process: timers still pending when the engine's
  // runtime is gone must never be destroyed against it.
  static auto* kept_clock = new tavo::async::VirtualClock;
  auto& clock = *kept_clock;
  auto factory = std::make_shared<RefusingFactory>();
  lifecycle::set_engine_clock(&clock);
  lifecycle::set_transport_maker([factory](asio::any_io_executor, tavo::async::Clock&) { return factory; });
  Lines log;
  log::set_record_observer([&](const log::Record& r) { log.add(std::string(r.message)); });
  const auto dir = seeded_dir();
  Lines notes;
  CorvelHandle* h = new_engine(dir, CorvelCallbacks{&notes, on_notify, nullptr});
  ASSERT_NE(h, nullptr);
  auto rules = rules_payload();
  ASSERT_EQ(corvel_update_rules(h, rules.data(), rules.size()), 0);
  EXPECT_FALSE(notes.matching("reply: [\"us1@1.1.1.1:443\", \"us2@2.2.2.2:443\"] ").empty());

  const std::vector<std::string> want = {"check retry in 2.0s (", "check retry in 4.0s (",
                                         "check retry in 8.0s ("};
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return log.matching("check retry in ").size() == i + 1; })) << i;
    auto line = log.matching("check retry in ").back();
    EXPECT_EQ(line.rfind(want[i], 0), 0u) << line;
    if (i == 0) {
      EXPECT_EQ(line,
                "check retry in 2.0s (failed to send request: all endpoints failed, err: "
                "[Request(tcp connect: Connection refused)])");
    }
    const int calls = factory->calls.load();
    std::this_thread::sleep_for(20ms);  // let the retry task arm its timer
    const auto delay = std::chrono::seconds(2 << i);
    clock.advance(delay - 100ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(factory->calls.load(), calls) << "retried early";
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return factory->calls.load() > calls; }))
        << "no retry after " << delay.count() << "s";
  }
  corvel_destroy(h);
  log::set_record_observer(nullptr);
  lifecycle::set_transport_maker(nullptr);
  lifecycle::set_engine_clock(nullptr);
}

TEST(Lifecycle, ForwardingFollowsCreateAndDestroy) {
  Lines a, b;
  tavo::testing::ServiceStandin standin;
  const auto dir_a = temp_dir(), dir_b = temp_dir();
  CorvelHandle* ha = new_engine(dir_a, CorvelCallbacks{&a, on_notify, nullptr});
  CorvelHandle* hb = new_engine(dir_b, CorvelCallbacks{&b, on_notify, nullptr});
  ASSERT_TRUE(ha && hb);
  CORVEL_WARN("corvel_test", "after both");
  EXPECT_TRUE(a.matching("log: WARN after both").empty());
  EXPECT_EQ(b.matching("log: WARN after both\n").size(), 1u);
  corvel_destroy(ha);
  CORVEL_WARN("corvel_test", "after one destroy");
  EXPECT_TRUE(b.matching("log: WARN after one destroy").empty());
  corvel_destroy(hb);
}

TEST(Lifecycle, NetstackFailureLeavesNoHandleAndOneTrace) {
  Lines notes;
  lifecycle::set_services_factory(
      [](lifecycle::ServicesContext) -> asio::awaitable<std::variant<lifecycle::Services, std::string>> {
        co_return std::string("no tun");
      });
  const auto dir = temp_dir();
  auto route = lifecycle::encode_api_route({lifecycle::HttpsEndpoint{"https://service.test"}});
  auto headers = lifecycle::encode_header_map({});
  CorvelConfig cfg{route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
  CorvelCallbacks cb{&notes, on_notify, nullptr};
  CorvelHandle* h = reinterpret_cast<CorvelHandle*>(1);
  EXPECT_EQ(corvel_new(&cfg, &cb, &h), 2);
  EXPECT_EQ(h, nullptr);
  std::vector<std::string> want = {"trace: create: failed to build netstack"};
  EXPECT_EQ(notes.lines, want);
  lifecycle::set_services_factory(nullptr);
}

namespace {
// A DNS state whose clean-up task ignores cancellation for a while.
struct StubbornDns final : lifecycle::DnsState {
  std::shared_ptr<lifecycle::DnsState> inner;
  std::atomic<bool>* saved;
  void set_upstreams(std::vector<asio::ip::udp::endpoint> s) override { inner->set_upstreams(std::move(s)); }
  std::vector<asio::ip::udp::endpoint> upstreams() const override { return inner->upstreams(); }
  asio::awaitable<void> save_state() override {
    saved->store(true);
    co_return;
  }
  void sweep_inflight() override {}
  asio::awaitable<void> run_fake_ip_cleanup(tavo::async::CancelToken) override {
    asio::steady_timer t(co_await asio::this_coro::executor, 6s);
    co_await t.async_wait(asio::use_awaitable);
  }
  bool resize_answer_cache(std::size_t capacity) override { return inner->resize_answer_cache(capacity); }
};
}  // namespace

// The host of the test below, run as this binary afresh for this case alone (a
// fork of the test process would carry whatever locks its threads held).
constexpr const char* kExitingHostDir = "CORVEL_EXITING_HOST_DIR";

TEST(Lifecycle, DISABLED_ExitingHostRole) {
  const char* dir = std::getenv(kExitingHostDir);
  if (!dir) GTEST_SKIP() << "run by ExitWithoutDestroyDoesNotCrash only";
  Lines notes;
  CorvelCallbacks cb{&notes, on_notify, nullptr};
  CorvelHandle* h = new_engine(dir, cb);
  if (h == nullptr) ::_exit(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // timers and sweeps are running
  std::exit(0);
}

// A host that exits without corvel_destroy: the engine's threads still run
// while the process's static objects go away, and the exit must not crash.
TEST(Lifecycle, ExitWithoutDestroyDoesNotCrash) {
  const auto dir = temp_dir();
  const auto ended = tavo::testing::run_role("Lifecycle.DISABLED_ExitingHostRole",
                                             {std::string(kExitingHostDir) + "=" + dir}, std::chrono::seconds(45));
  ASSERT_TRUE(ended) << "the host did not start or did not exit within 45 s";
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  // 23: the leak checker's report of the engine that was never destroyed.
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 23) << "exit status " << WEXITSTATUS(status);
  std::filesystem::remove_all(dir);
}

TEST(Lifecycle, DestroyWaitsFiveSecondsThenSaves) {
  static std::atomic<bool> saved{false};
  lifecycle::set_services_factory(
      [](lifecycle::ServicesContext ctx) -> asio::awaitable<std::variant<lifecycle::Services, std::string>> {
        auto made = co_await lifecycle::make_default_services(ctx);
        auto& s = std::get<lifecycle::Services>(made);
        auto dns = std::make_shared<StubbornDns>();
        dns->inner = s.dns;
        dns->saved = &saved;
        s.dns = dns;
        co_return made;
      });
  Lines log;
  log::set_record_observer([&](const log::Record& r) {
    if (r.level == log::Level::Error) log.add(std::string(r.message));
  });
  Lines notes;
  const auto dir = temp_dir();
  CorvelHandle* h = new_engine(dir, CorvelCallbacks{&notes, on_notify, nullptr});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(corvel_destroy(h), 0);
  EXPECT_EQ(log.matching("destroy: ").size(), 1u);
  EXPECT_EQ(log.matching("destroy: ").at(0),
            "destroy: 1 background task(s) still running after 5s, forcing shutdown");
  EXPECT_TRUE(saved.load());
  log::set_record_observer(nullptr);
  lifecycle::set_services_factory(nullptr);
}

TEST(Lifecycle, LastErrorAndRepliesSurviveOtherThreads) {
  Lines notes;
  const auto dir = temp_dir();
  CorvelHandle* h = new_engine(dir, CorvelCallbacks{&notes, on_notify, nullptr});
  ASSERT_NE(h, nullptr);
  std::uint16_t zero = 0;
  ASSERT_EQ(corvel_fproxy_start(h, &zero), 1);
  const char* mine = corvel_last_error(h);
  CorvelBuffer buf;
  ASSERT_EQ(corvel_auto_selected_nodes(h, &buf), 0);
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      CorvelBuffer b2;
      corvel_auto_selected_nodes(h, &b2);
      corvel_network_context(h, nullptr);
      (void)corvel_last_error(h);
    }
  });
  other.join();
  // This thread's copies are untouched by the other thread's calls.
  EXPECT_STREQ(mine, "fproxy_start: port must not be zero");
  EXPECT_EQ(buf.len, 25u);
  EXPECT_EQ(buf.ptr[0], 0x83);
  corvel_destroy(h);
}

namespace {
// From here on socket(AF_INET6, ...) fails with EAFNOSUPPORT in the calling
// thread and in every thread it starts, as on a kernel without IPv6.
bool refuse_ipv6_sockets() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// A listening IPv4 socket on a free port (the caller closes it).
int listen_v4_any(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

// On a machine without IPv6 the local SOCKS5 proxy runs on IPv4 alone and
// says so; with its IPv4 port taken as well the start fails and nothing runs.
TEST(Fproxy, WithoutIpv6TheListenerRunsOnIpv4Only) {
  Lines notes;
  const auto dir = temp_dir();
  CorvelHandle* h = nullptr;
  bool filtered = false;
  // The engine's runtime threads start inside this thread and keep its filter.
  std::thread([&] {
    filtered = refuse_ipv6_sockets();
    if (filtered) h = new_engine(dir, CorvelCallbacks{&notes, on_notify, nullptr});
  }).join();
  if (!filtered) GTEST_SKIP() << "cannot install a seccomp filter here";
  ASSERT_NE(h, nullptr);
  std::uint16_t port = 0;
  const int probe = listen_v4_any(port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  ASSERT_EQ(corvel_fproxy_start(h, &port), 0) << corvel_last_error(h);
  std::uint8_t st[3] = {9, 9, 9};
  ASSERT_EQ(corvel_fproxy_status(h, st), 0);
  EXPECT_EQ((std::vector<int>{st[0], st[1], st[2]}), (std::vector<int>{1, 1, 0}));

  std::uint16_t taken = 0;
  const int holder = listen_v4_any(taken);
  ASSERT_GE(holder, 0);
  EXPECT_EQ(corvel_fproxy_start(h, &taken), 5);
  EXPECT_EQ(std::string(corvel_last_error(h)).rfind("fproxy_start: bind port " + std::to_string(taken) + " failed: ", 0),
            0u)
      << corvel_last_error(h);
  ASSERT_EQ(corvel_fproxy_status(h, st), 0);
  EXPECT_EQ((std::vector<int>{st[0], st[1], st[2]}), (std::vector<int>{0, 0, 0}));
  ::close(holder);
  corvel_destroy(h);
  std::filesystem::remove_all(dir);
}

TEST(ControlPieces, ReplyTextDeviceClaimAndPanicText) {
  lifecycle::Build b;
  b.local = {"a", "b\"q"};
  b.across = {};
  b.pdns = "x\ny\r\nz";
  EXPECT_EQ(lifecycle::reply_text(b, "e1"), "[\"a\", \"b\\\"q\"] [] x,y,z e1");
  // {"did":42} as unpadded URL-safe Base64.
  EXPECT_EQ(lifecycle::device_id_claim({{"authorization", "Bearer h.eyJkaWQiOjQyfQ.sig"}}), 42u);
  EXPECT_FALSE(lifecycle::device_id_claim({{"authorization", "Bearer nodots"}}));
  EXPECT_FALSE(lifecycle::device_id_claim({{"authorization", "a.eyJkaWQiOiJ4In0"}}));
  // The payload's JSON, case by case: the device number or none.
  const std::pair<std::string, std::optional<std::uint64_t>> claims[] = {
      {R"({"did":42})", 42},
      {R"( {"sub":"x","did":7} )", 7},
      {R"({"did":1,"did":2})", std::nullopt},  // a repeated field
      {R"([42])", 42},                          // the array form
      {R"([])", std::nullopt},
      {R"([42,1])", std::nullopt},
      {R"({"sub":"x"})", std::nullopt},
      {R"({"did":-1})", std::nullopt},
      {R"({"did":4.5})", std::nullopt},
      {R"({"did":42} x)", std::nullopt},
      {R"("did")", std::nullopt},
  };
  for (const auto& [json, want] : claims) {
    const auto payload = tavo::encoding::base64_encode(json, tavo::encoding::Base64Alphabet::UrlSafe,
                                                       false);
    EXPECT_EQ(lifecycle::device_id_claim({{"authorization", "Bearer h." + payload + ".sig"}}), want) << json;
  }
  EXPECT_EQ(lifecycle::panic_text(std::string("boom \"x\""),
                                  std::string("Location { file: \"a.rs\", line: 1, col: 2 }")),
            "panic: Some(\"boom \\\"x\\\"\") at Some(Location { file: \"a.rs\", line: 1, col: 2 })");
  EXPECT_EQ(lifecycle::panic_text(std::nullopt, std::nullopt), "panic: None at None");
}

TEST(Report, ScheduleAfterRebuild) {
  std::vector<long> at;
  long t = 0;
  for (std::uint64_t c = 0; c < 9; ++c) at.push_back(t += lifecycle::report_delay(c).count());
  std::vector<long> want = {10, 40, 100, 160, 220, 280, 340, 640, 940};
  EXPECT_EQ(at, want);
}

namespace {
struct FakeProxy final : lifecycle::ProxyClients {
  std::mutex mu;
  std::optional<lifecycle::Bytes> pending = lifecycle::Bytes{0x81, 0xa1, 'c', 0x93, 1, 2, 3};
  int merges = 0;
  std::optional<lifecycle::Bytes> take_traffic_report() override {
    std::lock_guard l(mu);
    return std::exchange(pending, std::nullopt);
  }
  void merge_traffic_map(std::span<const std::uint8_t> r) override {
    std::lock_guard l(mu);
    pending = lifecycle::Bytes(r.begin(), r.end());
    ++merges;
  }
  std::pair<std::uint64_t, std::uint64_t> traffic_bytes() override { return {0, 0}; }
  void reset_traffic_bytes() override {}
};
struct FakeHealth final : lifecycle::HealthStats {
  std::atomic<int> snapshots{0}, restores{0}, drops{0};
  std::optional<lifecycle::Bytes> snapshot() override {
    ++snapshots;
    return lifecycle::Bytes{0x80};
  }
  void restore() override { ++restores; }
  void drop_pending() override { ++drops; }
};

// Traffic posts get 503 at once; health posts never answer.
struct ReportFactory final : api::TransportFactory {
  tavo::async::Clock* clock;
  std::atomic<int> health_posts{0};
  struct Conn final : api::Connection {
    ReportFactory* f;
    bool is_open() const override { return true; }
    bool multiplexed() const override { return true; }
    void close() override {}
    asio::awaitable<api::HttpReply> send(api::HttpRequest req, std::size_t) override {
      if (req.path == lifecycle::engine_params()->health_path) {
        ++f->health_posts;
        co_await f->clock->sleep_for(std::chrono::hours(24));
      }
      if (req.path != lifecycle::engine_params()->traffic_path)
        co_await f->clock->sleep_for(std::chrono::hours(24));
      api::HttpReply r;
      r.status = 503;
      co_return r;
    }
  };
  struct Opener final : api::Connector {
    ReportFactory* f;
    asio::awaitable<std::shared_ptr<api::Connection>> open() override {
      auto c = std::make_shared<Conn>();
      c->f = f;
      co_return c;
    }
  };
  std::variant<Built, api::ClientBuildError> build(const lifecycle::Endpoint&) override {
    auto o = std::make_shared<Opener>();
    o->f = this;
    return Built{o, "service.test"};
  }
};
}  // namespace

// A refused traffic report and a health report cut short by a restart both
// put their figures back.
TEST(Report, RefusedAndAbortedReportsPutFiguresBack) {
  // Kept for the whole process: timers still pending when the engine's
  // runtime is gone must never be destroyed against it.
  static auto* kept_clock = new tavo::async::VirtualClock;
  auto& clock = *kept_clock;
  auto factory = std::make_shared<ReportFactory>();
  factory->clock = &clock;
  auto proxy = std::make_shared<FakeProxy>();
  auto health = std::make_shared<FakeHealth>();
  lifecycle::set_engine_clock(&clock);
  lifecycle::set_transport_maker([factory](asio::any_io_executor, tavo::async::Clock&) { return factory; });
  lifecycle::set_services_factory([proxy, health](lifecycle::ServicesContext ctx)
                                      -> asio::awaitable<std::variant<lifecycle::Services, std::string>> {
    auto made = co_await lifecycle::make_default_services(ctx);
    std::get<lifecycle::Services>(made).proxy = proxy;
    std::get<lifecycle::Services>(made).health = health;
    co_return made;
  });
  const auto dir = seeded_dir();
  Lines notes;
  CorvelHandle* h = new_engine(dir, CorvelCallbacks{&notes, on_notify, nullptr});
  ASSERT_NE(h, nullptr);
  auto rules = rules_payload();
  ASSERT_EQ(corvel_update_rules(h, rules.data(), rules.size()), 0);  // projected: starts the report task
  std::this_thread::sleep_for(20ms);
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return factory->health_posts.load() == 1; }));
  {
    std::lock_guard l(proxy->mu);
    EXPECT_EQ(proxy->merges, 1);  // the 503 put the traffic back
    EXPECT_TRUE(proxy->pending.has_value());
  }
  EXPECT_EQ(health->restores.load(), 0);
  // An address change rebuilds the routing, which restarts (aborts) the report task.
  CorvelAddress addr{};
  addr.has_ipv4 = 1;
  addr.ipv4[0] = 10;
  ASSERT_EQ(corvel_set_address(h, &addr), 0);
  ASSERT_TRUE(eventually([&] { return health->restores.load() == 1; }));
  EXPECT_EQ(health->drops.load(), 0);
  corvel_destroy(h);
  lifecycle::set_services_factory(nullptr);
  lifecycle::set_transport_maker(nullptr);
  lifecycle::set_engine_clock(nullptr);
}

namespace {
// Route requests wait for a token of their reason ("check" or "connect") and
// are then answered 503 without x-etag; other posts wait until closed.
struct GatedFactory final : api::TransportFactory {
  std::shared_ptr<tavo::async::Channel<int>> checks = std::make_shared<tavo::async::Channel<int>>(16);
  std::shared_ptr<tavo::async::Channel<int>> connects = std::make_shared<tavo::async::Channel<int>>(16);
  std::shared_ptr<tavo::async::Channel<int>> others = std::make_shared<tavo::async::Channel<int>>(1);
  std::atomic<int> check_requests{0}, connect_requests{0};
  struct Conn final : api::Connection {
    GatedFactory* f;
    bool is_open() const override { return true; }
    bool multiplexed() const override { return true; }
    void close() override {}
    asio::awaitable<api::HttpReply> send(api::HttpRequest req, std::size_t) override {
      std::string reason;
      for (const auto& [k, v] : req.headers)
        if (k == "x-route-reason") reason = v;
      auto gate = reason == "check" ? f->checks : reason == "connect" ? f->connects : f->others;
      if (reason == "check") ++f->check_requests;
      if (reason == "connect") ++f->connect_requests;
      auto token = co_await gate->receive();
      if (!token) throw api::AttemptFailure{{api::EndpointError::Kind::Request, "gate closed"}};
      api::HttpReply r;
      r.status = 503;
      co_return r;
    }
  };
  struct Opener final : api::Connector {
    GatedFactory* f;
    asio::awaitable<std::shared_ptr<api::Connection>> open() override {
      auto c = std::make_shared<Conn>();
      c->f = f;
      co_return c;
    }
  };
  std::variant<Built, api::ClientBuildError> build(const lifecycle::Endpoint&) override {
    auto o = std::make_shared<Opener>();
    o->f = this;
    return Built{o, "service.test"};
  }
  void close_all() {
    checks->close();
    connects->close();
    others->close();
  }
};
}  // namespace

// A check answered after the address changed belongs to the previous network:
// it is dropped (no retry is scheduled for its failure) and a check asked for
// meanwhile still starts.
TEST(RouteCheck, ResultOfThePreviousNetworkIsDiscarded) {
  static auto* kept_clock = new tavo::async::VirtualClock;
  auto factory = std::make_shared<GatedFactory>();
  lifecycle::set_engine_clock(kept_clock);
  lifecycle::set_transport_maker([factory](asio::any_io_executor, tavo::async::Clock&) { return factory; });
  Lines log;
  log::set_record_observer([&](const log::Record& r) { log.add(std::string(r.message)); });
  const auto dir = seeded_dir();
  Lines notes;
  CorvelHandle* h = new_engine(dir, CorvelCallbacks{&notes, on_notify, nullptr});
  ASSERT_NE(h, nullptr);
  auto core = lifecycle::handle_core(h);
  ASSERT_NE(core, nullptr);

  // The first apply is a projection, so it starts a check (network 0).
  auto rules = rules_payload();
  ASSERT_EQ(corvel_update_rules(h, rules.data(), rules.size()), 0);
  ASSERT_TRUE(eventually([&] { return factory->check_requests.load() == 1; }));
  lifecycle::request_check(*core);  // asked for while one is in flight: remembered

  // The control task is busy with a rules update that must ask the service.
  const std::vector<std::uint8_t> unparsable = {0x81, 0xa1, 'x', 0x01};
  std::atomic<int> update_status{-1};
  std::thread update([&] { update_status = corvel_update_rules(h, unparsable.data(), unparsable.size()); });
  ASSERT_TRUE(eventually([&] { return factory->connect_requests.load() == 1; }));

  // The check's answer arrives and waits in the queue; then the network changes.
  factory->checks->try_send(1);
  CorvelAddress addr{};
  addr.has_ipv4 = 1;
  addr.ipv4[0] = 10;
  addr.ipv4[3] = 7;
  std::atomic<int> address_status{-1};
  std::thread address([&] { address_status = corvel_set_address(h, &addr); });
  ASSERT_TRUE(eventually([&] { return core->address_generation.load() == 1; }));
  for (int i = 0; i < 4; ++i) factory->connects->try_send(1);

  ASSERT_TRUE(
      eventually([&] { return !log.matching("check result from the previous network discarded").empty(); }));
  ASSERT_TRUE(eventually([&] { return factory->check_requests.load() == 2; }))
      << "the remembered check did not start";
  update.join();
  address.join();
  EXPECT_EQ(update_status.load(), 4);
  EXPECT_EQ(address_status.load(), 4);  // no projection for this payload, and the service failed
  EXPECT_EQ(log.matching("check result from the previous network discarded").size(), 1u);
  EXPECT_TRUE(log.matching("check retry in ").empty());

  factory->close_all();
  core.reset();
  corvel_destroy(h);
  log::set_record_observer(nullptr);
  lifecycle::set_transport_maker(nullptr);
  lifecycle::set_engine_clock(nullptr);
  std::filesystem::remove_all(dir);
}

// Two engines in one process: each keeps the physical address it was given.
TEST(EngineAddress, EachEngineKeepsTheAddressItWasGiven) {
  auto factory = std::make_shared<RefusingFactory>();
  lifecycle::set_transport_maker([factory](asio::any_io_executor, tavo::async::Clock&) { return factory; });
  auto cells = std::make_shared<std::vector<std::shared_ptr<const lifecycle::AddressCell>>>();
  lifecycle::set_services_factory([cells](lifecycle::ServicesContext ctx)
                                      -> asio::awaitable<std::variant<lifecycle::Services, std::string>> {
    cells->push_back(ctx.address);
    co_return co_await lifecycle::make_default_services(std::move(ctx));
  });
  const auto dir_a = seeded_dir(), dir_b = seeded_dir();
  Lines notes_a, notes_b;
  CorvelHandle* a = new_engine(dir_a, CorvelCallbacks{&notes_a, on_notify, nullptr});
  CorvelHandle* b = new_engine(dir_b, CorvelCallbacks{&notes_b, on_notify, nullptr});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(cells->size(), 2u);
  const auto given = [](CorvelHandle* h, std::array<std::uint8_t, 4> ip) {
    CorvelAddress addr{};
    addr.has_ipv4 = 1;
    std::copy(ip.begin(), ip.end(), addr.ipv4);
    corvel_set_address(h, &addr);  // fails later for want of routing rules; the address stays
  };
  const auto seen = [&](std::size_t i) {
    auto v = (*cells)[i] ? (*cells)[i]->load() : nullptr;
    return v ? v->text() : std::string("none");
  };
  given(a, {192, 0, 2, 1});
  EXPECT_EQ(seen(0), "192.0.2.1");
  EXPECT_EQ(seen(1), "none");
  given(b, {198, 51, 100, 7});
  EXPECT_EQ(seen(0), "192.0.2.1");
  EXPECT_EQ(seen(1), "198.51.100.7");
  // An IPv6 address alone is taken with its family and still counts as a new network.
  const auto generation = lifecycle::handle_core(a)->address_generation.load();
  CorvelAddress v6{};
  v6.has_ipv6 = 1;
  v6.dns_is_ipv6 = 1;
  v6.ipv6[0] = 0x20, v6.ipv6[1] = 0x01, v6.ipv6[2] = 0x0d, v6.ipv6[3] = 0xb8, v6.ipv6[15] = 5;
  corvel_set_address(a, &v6);
  EXPECT_EQ(seen(0), "2001:db8::5");
  EXPECT_EQ(seen(1), "198.51.100.7");
  EXPECT_EQ(lifecycle::handle_core(a)->address_generation.load(), generation + 1);
  corvel_destroy(a);
  corvel_destroy(b);
  lifecycle::set_services_factory(nullptr);
  lifecycle::set_transport_maker(nullptr);
  std::filesystem::remove_all(dir_a);
  std::filesystem::remove_all(dir_b);
}
