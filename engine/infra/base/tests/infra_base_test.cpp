/*
 * Checks the base layer from outside: log formatting and routing, the file store, the settings
 * cells, TLS client handshakes and the hook wrapper. The log and file tests collect forwarded
 * lines through a shared recorder, while the TLS test runs real handshakes against loopback
 * servers on a two-worker runtime. Several tests change process-wide state (the log level, the
 * forwarding target, the global settings, the test roots). They therefore set what they depend on
 * first and detach or clear targets, settings and roots when done.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "engine/infra/base/file_store.hpp"
#include "engine/infra/base/hook.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/infra/base/settings.hpp"
#include "engine/infra/base/tls_setup.hpp"
#include "lib/async/block_on.hpp"
#include "lib/async/runtime.hpp"
#include "lib/h2/server.hpp"
#include "lib/h2/tls.hpp"
#include "lib/trust/test_seam.hpp"

namespace lg = corvel::log;
using namespace std::chrono_literals;

namespace {
struct Forwarded {
  std::mutex mu;
  std::vector<std::string> lines;
};

// The target's lambda holds its own reference to the recorder, so a late log call never writes to
// freed memory. Callers detach it with a null target before they read the lines without the lock.
std::shared_ptr<Forwarded> install_forwarding() {
  auto f = std::make_shared<Forwarded>();
  lg::set_forwarding(std::make_shared<const lg::NotifyTarget>(
      lg::NotifyTarget{[f](std::string_view kind, std::string_view text) {
        std::lock_guard l(f->mu);
        f->lines.push_back(std::string(kind) + ": " + std::string(text));
      }}));
  return f;
}

std::filesystem::path temp_dir() {
  // rand() is unseeded and so repeats its sequence in each run; the process id is what keeps
  // concurrent test processes apart.
  auto p = std::filesystem::temp_directory_path() /
           ("corvel_base_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
  std::filesystem::create_directories(p);
  return p;
}
}  // namespace

TEST(LogSink, TimestampAndLineFormat) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000) + milliseconds(50)};
  // The fraction loses its trailing zeros but keeps leading ones: 50 ms prints as .05, and a whole
  // second as .0.
  EXPECT_EQ(lg::format_timestamp(t), "2023-11-14 22:13:20.05 +00:00:00");
  system_clock::time_point whole{seconds(3600 * 5)};
  // Hours are not padded, unlike minutes and seconds: 5 o'clock is "5:00:00".
  EXPECT_EQ(lg::format_timestamp(whole), "1970-01-01 5:00:00.0 +00:00:00");
  // A time before the epoch must round down to the previous day; dividing -1 second by a day with
  // truncation would give day 0 and print 1970.
  system_clock::time_point before{seconds(-1)};
  EXPECT_EQ(lg::format_timestamp(before), "1969-12-31 23:59:59.0 +00:00:00");
  lg::Record r{lg::Level::Info, "corvel_infra::console", "", 0, "hello"};
  EXPECT_EQ(lg::format_line(r, whole),
            "1970-01-01 5:00:00.0 +00:00:00 INFO [corvel_infra::console] hello (:0)");
  r.file = "src/x.rs";
  r.line = 12;
  r.level = lg::Level::Warn;
  EXPECT_EQ(lg::format_line(r, whole),
            "1970-01-01 5:00:00.0 +00:00:00 WARN [corvel_infra::console] hello (src/x.rs:12)");
}

TEST(LogSink, TimerCostTexts) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    // The unit changes late: 1999 ms stays in milliseconds and 2000 ms becomes seconds, with the
    // remainder cut off, so 2700 ms is "2s". Likewise 1 ms still prints as 1000 microseconds. Only
    // the microsecond form shows a fraction here, as 1500 ns gives 1.5.
    const char* want;
  } cases[] = {
      {milliseconds(1999), "routing cost 1999ms"},
      {milliseconds(2000), "routing cost 2s"},
      {milliseconds(2700), "routing cost 2s"},
      {milliseconds(1), "routing cost 1000\xC2\xB5s"},
      {microseconds(1500), "routing cost 1500\xC2\xB5s"},
      {nanoseconds(875), "routing cost 875ns"},
      {nanoseconds(1500), "routing cost 1.5\xC2\xB5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::timer_cost_text("routing", c.d), c.want);
  // Unlike the timer text, this form moves to the larger unit as soon as it fits and keeps the
  // fraction: 1500 ms is "1.5s", not "1500ms".
  EXPECT_EQ(lg::format_duration(seconds(5)), "5s");
  EXPECT_EQ(lg::format_duration(microseconds(812400)), "812.4ms");
  EXPECT_EQ(lg::format_duration(milliseconds(1500)), "1.5s");
}

TEST(LogSink, ForwardingAndCaptureRules) {
  lg::set_max_level(lg::Level::Info);
  auto fwd = install_forwarding();
  tavo::async::Runtime rt("logtest", 2);
  std::vector<std::string> captured;
  std::mutex cmu;
  auto sink = std::make_shared<lg::CaptureSink>([&](std::string_view line) {
    std::lock_guard l(cmu);
    captured.emplace_back(line);
  });

  CORVEL_INFO("corvel_test", "info outside");
  CORVEL_WARN("corvel_test", "warn outside {}", 1);
  tavo::async::block_on(rt, lg::log_capture().scope(sink, []() -> asio::awaitable<void> {
    CORVEL_INFO("corvel_test", "info inside");
    co_await asio::post(asio::use_awaitable);  // resumes on any worker: the slot follows
    CORVEL_WARN("corvel_test", "warn inside");
    CORVEL_DEBUG("corvel_test", "debug never");
  }()));
  // Disarming cuts off the capture callback but not forwarding: the warning logged in the next
  // scope is missing from the captured lines yet present in the forwarded ones.
  sink->disarm();
  tavo::async::block_on(rt, lg::log_capture().scope(sink, []() -> asio::awaitable<void> {
    CORVEL_WARN("corvel_test", "after disarm");
    co_return;
  }()));
  lg::set_forwarding(nullptr);
  CORVEL_ERROR("corvel_test", "not forwarded");

  ASSERT_EQ(captured.size(), 2u);
  EXPECT_NE(captured[0].find(" INFO [corvel_test] info inside ("), std::string::npos);
  EXPECT_NE(captured[1].find(" WARN [corvel_test] warn inside ("), std::string::npos);
  // Forwarding takes warnings and leaves out both info lines, although the one inside the scope is
  // captured. The debug line is below the maximum level and reaches neither side, and the error
  // comes after the target was removed.
  std::vector<std::string> want = {"log: WARN warn outside 1\n", "log: WARN warn inside\n",
                                   "log: WARN after disarm\n"};
  EXPECT_EQ(fwd->lines, want);
}

TEST(FileStoreTest, SaveLoadAndFailures) {
  lg::set_max_level(lg::Level::Info);
  auto fwd = install_forwarding();
  auto dir = temp_dir();
  corvel::infra::FileStore store((dir / "nested" / "route.bin").string());
  EXPECT_FALSE(store.load());
  std::vector<std::uint8_t> data = {1, 2, 3};
  store.save(data);
  EXPECT_EQ(store.load(), data);
  EXPECT_FALSE(std::filesystem::exists(store.temp_path()));
  EXPECT_EQ(store.temp_path(), store.path() + ".tmp" + std::to_string(::getpid()));

  // A directory reads as nothing.
  EXPECT_FALSE(corvel::infra::FileStore(dir.string()).load());

  // A regular file where the directory should be.
  std::ofstream(dir / "blocker") << "x";
  // The parent path is a regular file, so creating the directory fails. The save must report this
  // as a warning and return without throwing.
  corvel::infra::FileStore blocked((dir / "blocker" / "catalog.bin").string());
  blocked.save(data);
  // Rename over a directory fails; the temporary is removed.
  std::filesystem::create_directories(dir / "isdir");
  corvel::infra::FileStore over_dir((dir / "isdir").string());
  over_dir.save(data);
  EXPECT_FALSE(std::filesystem::exists(over_dir.temp_path()));
  lg::set_forwarding(nullptr);
  // Exactly two lines also proves that the earlier loads, of a missing file and of a directory,
  // forwarded nothing.
  ASSERT_EQ(fwd->lines.size(), 2u);
  // rfind with position 0 is a prefix test; the system's error text after the prefix differs
  // between platforms and is left unchecked.
  EXPECT_EQ(fwd->lines[0].rfind("log: WARN storage: create dir for " + blocked.path() + " failed: ", 0), 0u);
  EXPECT_EQ(fwd->lines[1].rfind("log: ERROR storage: write " + over_dir.path() + " failed: ", 0), 0u);
  std::filesystem::remove_all(dir);
}

TEST(SettingsCells, NetTypeAndCapture) {
  auto& s = corvel::infra::EngineSettings::global();
  // The settings object is shared by the whole process, so values from an earlier test must be
  // dropped before the defaults are checked.
  s.reset();
  EXPECT_EQ(corvel::infra::net_type_from_text("wifi"), 0);
  // Matching is case-sensitive, and unmatched text maps to kOther (3), not to kUnknown (4), which
  // is the value after a reset.
  EXPECT_EQ(corvel::infra::net_type_from_text("Wifi"), 3);
  EXPECT_EQ(corvel::infra::net_type_from_text("wi-fi"), 3);
  EXPECT_EQ(corvel::infra::net_type_from_text("cellular"), 1);
  EXPECT_EQ(corvel::infra::net_type_from_text("ethernet"), 2);
  EXPECT_EQ(s.load_net_type(), 4);
  s.store_net_type(2);
  EXPECT_EQ(s.load_net_type(), 2);
  s.store_net_type(4);
  EXPECT_EQ(s.load_net_type(), 4);

  s.store_capture_url(std::make_shared<const std::string>("https://a/x"));
  // A loaded value is a snapshot: the next store replaces the pointer in the cell, so the string
  // held here stays unchanged and alive.
  auto held = s.load_capture_url();
  s.store_capture_url(std::make_shared<const std::string>("https://b/y"));
  EXPECT_EQ(*held, "https://a/x");
  EXPECT_EQ(*s.load_capture_url(), "https://b/y");
  // Empty text loads back as null, so a reader needs only the null check to see that capture is
  // off.
  s.store_capture_url(std::make_shared<const std::string>(""));
  EXPECT_FALSE(s.load_capture_url());
  s.reset();

  // The address each engine keeps in its own cell prints in its family.
  corvel::infra::LocalAddress a;
  EXPECT_EQ(a.text(), "0.0.0.0");
  a.is_v6 = true;
  a.bytes[15] = 1;
  EXPECT_EQ(a.text(), "::1");
}

namespace {
struct Served {
  std::unique_ptr<tavo::h2::Server> server;
  std::unique_ptr<asio::ssl::context> ctx;
};

Served serve(tavo::async::Runtime& rt, const tavo::trust::testing::TestCert& cert,
             std::vector<std::string> alpn) {
  Served s;
  s.ctx =
      std::make_unique<asio::ssl::context>(tavo::h2::make_server_context(cert.cert_pem, cert.key_pem, alpn));
  // The server gets a raw pointer to the context. The context lives on the heap, so its address
  // stays the same when the result is moved to the caller.
  s.server = std::make_unique<tavo::h2::Server>(
      rt.executor(),
      [](tavo::h2::ServerRequest) -> asio::awaitable<tavo::h2::ServerResponse> {
        co_return tavo::h2::ServerResponse{};
      },
      s.ctx.get());
  return s;
}

// Returns the outcome as text: "ok alpn=" with the chosen protocol, or "fail: " with the handshake
// error. A failed TCP connect lies outside the try block and throws to the caller instead.
std::string try_handshake(tavo::async::Runtime& rt, std::uint16_t port, const std::string& name) {
  auto ctx = corvel::infra::tls::make_client_config();
  // The lambda captures by reference and is a temporary, which lives until the end of this full
  // expression; that covers the whole wait in block_on.
  return tavo::async::block_on(rt, [&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    try {
      auto tls = co_await corvel::infra::tls::client_handshake(std::move(sock), *ctx, name);
      co_return "ok alpn=" + tls->alpn();
    } catch (const std::system_error& e) {
      co_return std::string("fail: ") + e.what();
    }
  }());
}
}  // namespace

TEST(TlsSetup, HandshakeChecksRootsNameAndOffersOnlyH2) {
  tavo::async::Runtime rt("tlstest", 2);
  namespace ts = tavo::trust::testing;
  auto pki = ts::make_loopback_pki(/*trust_root=*/false);
  auto s = serve(rt, pki.server, {"h2"});
  // Root not trusted yet.
  EXPECT_NE(try_handshake(rt, s.server->port(), "127.0.0.1").find("unknown issuer"), std::string::npos);
  // The shared verifier has already been used by the failed handshake above, so the next success
  // also shows that a root added later takes effect.
  ts::add_test_root(pki.root.der);
  EXPECT_EQ(try_handshake(rt, s.server->port(), "127.0.0.1"), "ok alpn=h2");
  EXPECT_EQ(try_handshake(rt, s.server->port(), "localhost"), "ok alpn=h2");
  // Only the expected name changes; the connection still goes to 127.0.0.1. The failure thus comes
  // from the name check, not from the network.
  EXPECT_NE(try_handshake(rt, s.server->port(), "127.0.0.2").find("not valid for name"), std::string::npos);
  // A server that speaks only http/1.1 selects no protocol.
  auto s11 = serve(rt, pki.server, {"http/1.1"});
  // Accepts either a failed handshake or a successful one without a protocol; only an agreed h2
  // would be wrong.
  EXPECT_NE(try_handshake(rt, s11.server->port(), "127.0.0.1"), "ok alpn=h2");
  auto pair = corvel::infra::tls::dns_tls_configs();
  // The pair must hold two distinct contexts, not one shared twice.
  EXPECT_NE(pair->a, pair->b);
  EXPECT_EQ(pair->counter.load(), 0u);
  s.server->stop();
  s11.server->stop();
  ts::clear_test_roots();
}

// A hook is made only from a callable: no default, no null, no std::function
// that might be empty; a null function pointer is refused when given.
namespace {
using VoidHook = corvel::infra::Hook<void()>;
void plain_step() {}
static_assert(!std::is_default_constructible_v<VoidHook>);
static_assert(!std::is_constructible_v<VoidHook, std::nullptr_t>);
static_assert(!std::is_constructible_v<VoidHook, std::function<void()>>);
static_assert(!std::is_constructible_v<VoidHook, int>);
static_assert(std::is_constructible_v<VoidHook, void (*)()>);
}  // namespace

TEST(Hook, CallsWhatItWasGivenAndRefusesANullPointer) {
  int calls = 0;
  corvel::infra::Hook<int(int)> add([&](int k) { return calls += k; });
  EXPECT_EQ(add(2), 2);
  auto copy = add;
  // Both copies capture the same counter by reference, so the copy continues from 2 and returns 2
  // + 3 = 5.
  EXPECT_EQ(copy(3), 5);
  EXPECT_NO_THROW(VoidHook{&plain_step}());
  // A typed null pointer passes the compile-time checks above, so it can only be refused at run
  // time.
  void (*none)() = nullptr;
  EXPECT_THROW(VoidHook{none}, std::invalid_argument);
}
