/*
 * Drives a PacketTunnelProvider between a scripted engine, a fake packet flow, a fake platform and
 * a fake path monitor, and judges it by its replies, log lines, stored values and engine calls.
 * Outbound packets go from FakeFlow::deliver through the provider to engine_double::inputs;
 * inbound ones go from emit_receive to FakeFlow::written. A test calls make, then start, then
 * usually sends a "rules:" message, because the provider reads no packets before it has rules. The
 * fixture's start, stop and message turn callbacks into blocking calls, but much of the work runs
 * on queues and other threads, so tests drain the tunnel queue or poll with eventually before they
 * check effects. The engine double is shared by the whole process, which is why SetUp resets it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "lib/async/clock.hpp"
#include "tunnel/provider/provider.hpp"
#include "tunnel/tests/engine_double.hpp"
#include "testing/wait/eventually.hpp"

namespace tavo::tunnel {
namespace {

using platform::Dict;
using platform::Value;
using namespace std::chrono_literals;
using tavo::testing::eventually;

// Takes a view, so a plain literal ends at its first NUL. Payloads that contain a zero byte must
// come in as a std::string built with an explicit length.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Packet flow that holds one outstanding read and answers it only when the test calls deliver.
// Provider threads and the test thread both touch its records, so direct access to written or
// recycled takes mu as well.
class FakeFlow : public platform::PacketFlow {
 public:
  // Only parks the completion: no read is answered from inside this call. A second read before a
  // delivery would replace the first one, so the count of reads shows how far the packet loop has
  // come.
  void read_packets(platform::ReadCompletion c) override {
    std::lock_guard lk(mu);
    pending = std::move(c);
    ++reads;
    cv.notify_all();
  }
  void write_packets(std::span<const std::span<const std::uint8_t>> packets, std::span<const int> protocols) override {
    std::lock_guard lk(mu);
    // The spans only borrow the caller's memory, so each packet is copied together with the
    // protocol number at the same index.
    for (std::size_t i = 0; i < packets.size(); ++i) written.emplace_back(Bytes(packets[i].begin(), packets[i].end()), protocols[i]);
  }
  // Keeps the batch as it was given back, empty packets included, so a test can compare whole
  // batches and their order.
  void recycle(platform::PacketBatch packets, std::vector<int>) override {
    std::lock_guard lk(mu);
    recycled.push_back(std::move(packets));
  }
  // Delivers a batch to the outstanding read.
  bool deliver(platform::PacketBatch batch) {
    // Waits up to 5 s for the loop to ask for packets and returns false if it does not, so a stuck
    // loop fails the test instead of hanging it.
    platform::ReadCompletion c;
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 5s, [&] { return static_cast<bool>(pending); })) return false;
      c = std::move(pending);
      // A moved-from std::function is in an unspecified state. Clearing it makes the next deliver
      // wait for a new read instead of taking this completion for a pending one.
      pending = nullptr;
    }
    // Called after mu is released: the completion may give the batch back or ask for the next read
    // at once, and both take mu, so holding it here could deadlock.
    c(std::move(batch), {});
    return true;
  }
  // With an idle loop this is one more than the number of delivered batches: 1 after the rules, 2
  // after the first batch, and so on.
  int read_count() {
    std::lock_guard lk(mu);
    return reads;
  }
  std::mutex mu;
  std::condition_variable cv;
  platform::ReadCompletion pending;
  int reads = 0;
  std::vector<std::pair<Bytes, int>> written;
  std::vector<platform::PacketBatch> recycled;  // batches given back, in order
};

// Platform whose answer to the network settings is scripted: a failure text or none, given from a
// new thread or held until the test plays it.
class FakePlatform : public ProviderPlatform {
 public:
  void set_tunnel_network_settings(const platform::TunnelNetworkSettings& s,
                                   std::function<void(std::optional<std::string>)> completion) override {
    settings = s;
    // Copied now, so the answer follows the script at the time of the request even if the test
    // changes failure before the answer is given.
    auto fail = failure;
    // Held mode keeps the request open, which lets a test place a stop between the request and its
    // answer.
    if (hold) {
      held = [completion, fail] { completion(fail); };
      return;
    }
    std::lock_guard lk(threads_mu);
    // Answering from another thread means the provider gets the result outside its own call to
    // this method, and the call returns without waiting for it.
    threads.emplace_back([completion, fail] { completion(fail); });
  }
  // The completion threads may hold the provider's last reference, whose destructor still
  // writes the stored status: they must have ended before the app group goes.
  void join() {
    // The threads are swapped out so that joining happens without threads_mu. A completion that
    // asks for settings again needs that mutex to add its own thread, and would block forever if
    // it were held here.
    std::vector<std::thread> done;
    {
      std::lock_guard lk(threads_mu);
      done.swap(threads);
    }
    for (auto& t : done) t.join();
  }
  // Destroying a std::thread that is still joinable ends the process, so threads added after the
  // last join are joined here.
  ~FakePlatform() { join(); }
  platform::PacketFlow* packet_flow() override { return &flow; }
  std::string interface_name() override { return "tavo0"; }
  void notify_post(const std::string& name) override { posted.push_back(name); }
  std::optional<platform::TunnelNetworkSettings> settings;
  std::optional<std::string> failure;
  bool hold = false;
  std::function<void()> held;
  FakeFlow flow;
  std::vector<std::string> posted;
  std::mutex threads_mu;
  std::vector<std::thread> threads;
};

// Path monitor that reports nothing by itself: start only remembers the queue and handler, and
// later changes come from deliver.
class FakeMonitor : public platform::PathMonitor {
 public:
  explicit FakeMonitor(platform::NetworkPath p) : path(std::move(p)) {}
  void start(platform::SerialQueue& q, Handler h) override {
    queue = &q;
    handler = std::move(h);
    started = true;
  }
  void cancel() override { cancelled = true; }
  platform::NetworkPath current_path() override { return path; }
  // Needs a started monitor, since queue is null before that. The handler runs on the provider's
  // queue with its own copy of the path; draining that queue afterwards makes the effects visible
  // to the test.
  void deliver(platform::NetworkPath p) {
    path = p;
    queue->async([this, p] { handler(p); });
  }
  platform::NetworkPath path;
  platform::SerialQueue* queue = nullptr;
  Handler handler;
  bool started = false;
  bool cancelled = false;
};

// The one interface is named like the address that SetUp offers, so the provider can match the two
// and report the network as "ethernet".
platform::NetworkPath wired_path() {
  platform::NetworkPath p;
  p.status = platform::PathStatus::satisfied;
  p.available_interfaces = {{"eth0", platform::InterfaceType::wiredEthernet, 2, true}};
  return p;
}

// Environment of one provider at a time: a temporary folder with the app group, a log whose lines
// are captured, a main queue and the fakes. The provider gets raw pointers to these, so they must
// outlive it; TearDown drops the provider first for that reason.
struct Fixture : ::testing::Test {
  void SetUp() override {
    // Calls, scripted statuses and hooks of the double outlive a test, so they are cleared before
    // anything is built.
    engine_double::reset();
    char tmpl[] = "/tmp/tunnel_provider_XXXXXX";
    dir = ::mkdtemp(tmpl);
    group = std::make_unique<platform::AppGroup>(dir + "/state", "VQPLMDNX3T.com.tavo.macos");
    log = std::make_unique<ProviderLog>(group.get(), "1.0.0 (1)");
    // The observer may be called from the provider's threads, hence the lock around lines.
    log->set_observer([this](std::string_view l) {
      std::lock_guard lk(lines_mu);
      lines.emplace_back(l);
    });
    main_queue = std::make_unique<platform::SerialQueue>("main");
    addresses = {{"lo", AF_INET, true, true, "127.0.0.1"}, {"eth0", AF_INET, true, false, "192.0.2.10"}};
  }
  void TearDown() override {
    // Setting DUMP_LINES in the environment prints the captured log to stderr, which helps when a
    // test fails on a missing line.
    if (::getenv("DUMP_LINES")) for (auto& l : log_lines()) std::fprintf(stderr, "LINE %s\n", l.c_str());
    // The weak pointer lets the test see when the last owner is gone, as queued work may still
    // hold the provider after the reset below.
    std::weak_ptr<PacketTunnelProvider> weak = provider;
    provider.reset();
    // The last owner may be queued work; its release then goes through the main queue. An
    // expired pointer only says the destructor has begun: the thread or queue running it is
    // joined before what it writes to goes.
    eventually([&] { return weak.expired(); });
    plat.join();
    main_queue.reset();
    std::filesystem::remove_all(dir);
  }
  // Builds a new provider and replaces the previous one. Stored values, log lines and engine
  // counts carry over, so tests that call it repeatedly compare counts before and after. A clock
  // passed in must outlive the provider.
  std::shared_ptr<PacketTunnelProvider> make(async::Clock* clock = nullptr) {
    ProviderEnvironment env;
    env.app_group = group.get();
    env.log = log.get();
    env.platform = &plat;
    env.main_queue = main_queue.get();
    env.clock = clock;
    env.make_monitor = [this] {
      auto m = std::make_unique<FakeMonitor>(wired_path());
      // The raw pointer is taken before ownership moves to the provider. It always names the
      // monitor made last and is valid only while that monitor's owner lives.
      monitor = m.get();
      return m;
    };
    env.interface_addresses = [this]() -> std::optional<std::vector<InterfaceAddress>> {
      // Tests change the addresses while the provider may be reading them from its queue; both
      // sides take addr_mu.
      std::lock_guard lk(addr_mu);
      return addresses;
    };
    env.caches_directory = caches.empty() ? dir : caches;
    env.connex.urls = connex_urls;
    // Long enough for a second message to join a running check after 100 ms, short enough to keep
    // the test of a silent server quick.
    env.connex.timeout_ms = 500;
    provider = PacketTunnelProvider::create(std::move(env), ServiceSettings::for_api_host("service.test"));
    return provider;
  }
  // Starts as root unless a test names another user. No answer within 10 s is reported as code
  // 999, which no test expects, so a lost completion shows up as a wrong error.
  std::optional<ProviderError> start(const std::optional<Dict>& options, const ProtocolConfiguration* protocol = nullptr,
                                     uid_t requester = 0) {
    std::promise<std::optional<ProviderError>> done;
    provider->startTunnel(requester, options, protocol, [&](std::optional<ProviderError> e) { done.set_value(e); });
    // Taking the future after the call is fine even if the answer has already come: the promise's
    // shared state keeps the value.
    auto f = done.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return ProviderError{"test", 999, "timeout"};
    return f.get();
  }
  void stop(std::int64_t reason = 1) {
    std::promise<void> done;
    provider->stopTunnel(reason, [&] { done.set_value(); });
    // A fatal assertion in a helper leaves only the helper; the test that called it goes on,
    // marked as failed.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  // An empty optional can mean an answer without data or no answer within 10 s. Tests that must
  // tell these apart pass answered.
  std::optional<Bytes> message(std::string_view text, bool* answered = nullptr) {
    std::promise<std::optional<Bytes>> done;
    provider->handleAppMessage(bytes(text), [&](std::optional<Bytes> r) { done.set_value(r); });
    auto f = done.get_future();
    if (f.wait_for(10s) != std::future_status::ready) {
      if (answered) *answered = false;
      return std::nullopt;
    }
    if (answered) *answered = true;
    return f.get();
  }
  // The credential is a single byte that is not valid UTF-8, so text handling on its way would
  // damage it. Its base64 form is "gA==": the bits 100000 and 00 padded to 000000 give 'g' and
  // 'A', then two pad signs.
  static Dict options(std::string ip = "10.0.0.1") {
    return Dict{{"authz", Value(Bytes{0x80})}, {"ip", Value(ip)}};
  }
  std::vector<std::string> log_lines() {
    // Returns a copy so that callers can search it while the provider goes on logging.
    std::lock_guard lk(lines_mu);
    return lines;
  }
  // Compares whole lines: a line with extra text before or after it does not count.
  bool logged(const std::string& line) {
    auto l = log_lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Finds the first occurrence. A missing line gives the length of the copied list, so callers
  // check the result against the size before using it.
  std::size_t index_of(const std::string& line) {
    auto l = log_lines();
    return static_cast<std::size_t>(std::find(l.begin(), l.end(), line) - l.begin());
  }
  std::string caches;  // the caches folder handed to the provider (empty: the test's folder)
  std::optional<Value> stored(const std::string& key) { return group->open_suite()->get(key); }

  std::string dir;
  std::unique_ptr<platform::AppGroup> group;
  std::unique_ptr<ProviderLog> log;
  std::unique_ptr<platform::SerialQueue> main_queue;
  FakePlatform plat;
  // Borrowed from the provider that make created last; dangling once that monitor is destroyed.
  FakeMonitor* monitor = nullptr;
  std::mutex addr_mu;
  std::vector<InterfaceAddress> addresses;
  std::shared_ptr<PacketTunnelProvider> provider;
  std::vector<std::string> connex_urls;
  std::mutex lines_mu;
  // SetUp does not clear this, so a test that builds several providers sees the lines of all of
  // them.
  std::vector<std::string> lines;
};

TEST(ProviderText, StopReasonsAndMapping) {
  EXPECT_EQ(stop_reason_text(0), "No specific reason");
  EXPECT_EQ(stop_reason_text(1), "User initiated disconnection");
  EXPECT_EQ(stop_reason_text(17), "Network error");
  EXPECT_EQ(stop_reason_text(42), "Unknown reason (42)");
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{"10.0.0.1", "2002:0A00:0001::1"},
               {"192.168.1.254", "2002:C0A8:01FE::1"},
               {" 10..0.0.1\n", "2002:0A00:0001::1"},
               {"1.2.3.4.5", std::nullopt},
               {"1.2.3.256", std::nullopt},
               {"1.2.x.4", std::nullopt},
               {"1.2.-3.4", std::nullopt},
               {"+1.2.3.4", "2002:0102:0304::1"}};
  for (const auto& c : cases) EXPECT_EQ(map_ipv4_to_ipv6(c.in), c.out) << c.in;
}

TEST(ProviderText, Base64IgnoringUnknownCharacters) {
  EXPECT_EQ(base64_encode(bytes("ab")), "YWI=");
  // The line break and the star are skipped, which leaves "YWI=". Skipping comes before the length
  // and padding are judged.
  EXPECT_EQ(base64_decode_ignoring_unknown("YW\nI=*"), bytes("ab"));
  EXPECT_EQ(base64_decode_ignoring_unknown(""), Bytes{});
  // Skipping does not extend to broken padding: three characters without a pad sign are refused,
  // and so is a pad sign in the middle. Empty input is different and decodes to zero bytes.
  EXPECT_FALSE(base64_decode_ignoring_unknown("YWI"));
  EXPECT_FALSE(base64_decode_ignoring_unknown("Y=WI"));
}

TEST(ProviderSettings, AddressesRoutesDnsAndMtu) {
  auto s = PacketTunnelProvider::buildTunnelNetworkSettings("10.0.0.1", "2001:db8::53");
  EXPECT_EQ(s.tunnel_remote_address, "255.255.255.255");
  ASSERT_TRUE(s.ipv4);
  EXPECT_EQ(s.ipv4->addresses, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(s.ipv4->subnet_masks, std::vector<std::string>{"255.255.255.255"});
  ASSERT_EQ(s.ipv4->included_routes.size(), 1u);
  EXPECT_EQ(s.ipv4->included_routes[0].destination, "0.0.0.0");
  EXPECT_EQ(s.mtu, 1500);
  ASSERT_TRUE(s.dns);
  EXPECT_EQ(s.dns->servers, (std::vector<std::string>{"240.0.0.0", "2001:db8::53"}));
  EXPECT_EQ(s.dns->match_domains, std::vector<std::string>{""});
  EXPECT_TRUE(s.dns->match_domains_no_search);
  ASSERT_TRUE(s.ipv6);
  EXPECT_EQ(s.ipv6->addresses, std::vector<std::string>{"2002:0A00:0001::1"});
  EXPECT_EQ(s.ipv6->network_prefix_lengths, std::vector<int>{64});
  // Without an IPv6 part the IPv6 resolver is left out too.
  auto no6 = PacketTunnelProvider::buildTunnelNetworkSettings("1.2.3.256", "2001:db8::53");
  // 256 is out of range, so the mapping gives no address and the whole IPv6 part is absent rather
  // than half filled.
  EXPECT_FALSE(no6.ipv6);
  EXPECT_EQ(no6.dns->servers, std::vector<std::string>{"240.0.0.0"});
}

TEST_F(Fixture, FreshProviderAndTeardownWithoutStart) {
  make();
  auto s = provider->status();
  EXPECT_EQ(s.lifecycle, TunnelLifecycleState::stopped);
  EXPECT_EQ(s.running, RunningState::normal);
  EXPECT_FALSE(s.has_engine);
  EXPECT_EQ(s.network_change_id, 0);
  auto* m = monitor;
  // Dropping the provider is enough to store the status as false, even when it was never started,
  // and it must not touch the engine on the way.
  provider.reset();
  EXPECT_EQ(stored("tavo/stored_status"), Value(false));
  EXPECT_TRUE(engine_double::calls().empty());
  (void)m;
}

TEST_F(Fixture, StartWithOptionsRunsTheFourStepsInOrder) {
  make();
  // The start is answered once the settings succeed; it does not wait for routing rules.
  ASSERT_EQ(start(options()), std::nullopt);
  const char* order[] = {"[startTunnel] VPN tunnel start initiated",
                         "[startTunnel] Using current parameters",
                         "[startTunnel] Starting 4-step initialization process",
                         "[startTunnel] Calling *(corvel_new)",
                         "[startTunnel] Step 1 completed - corvel instance created",
                         "[addressCurrentIpDns] IP and DNS setup successful (ID: 0)",
                         "[startTunnel] Step 2 completed - IP and DNS configuration",
                         "[startTunnel] Step 3 completed - network monitoring startup",
                         "[startVpn] Starting VPN tunnel service",
                         "[startVpn] Tunnel network setup successful",
                         "[startTunnel] VPN tunnel startup successful"};
  // Walks the expected lines and requires each one's first occurrence not to lie before the
  // previous one's. Other lines may stand in between.
  std::size_t last = 0;
  for (const char* l : order) {
    std::size_t i = index_of(l);
    ASSERT_LT(i, log_lines().size()) << l;
    EXPECT_GE(i, last) << l;
    last = i;
  }
  EXPECT_EQ(engine_double::last_address(), (std::vector<std::uint8_t>{192, 0, 2, 10}));
  EXPECT_EQ(engine_double::last_network_context(), "ethernet");
  // The credential goes to the engine as the raw byte, while the secure store below holds its
  // base64 form.
  EXPECT_EQ(engine_double::last_headers(), std::string("\x80", 1));
  EXPECT_TRUE(monitor->started);
  EXPECT_EQ(stored("tavo/stored_status"), Value(true));
  EXPECT_EQ(stored("tavo/stored_ip"), Value("10.0.0.1"));
  // The credential goes to the secure store, never into the host-readable suite.
  EXPECT_FALSE(stored("tavo/stored_authz"));
  EXPECT_EQ(group->secure_store().get("tavo/stored_authz"), "gA==");
  // No rules have arrived yet, so the tunnel stays in the starting state although the start has
  // succeeded.
  EXPECT_EQ(provider->status().lifecycle, TunnelLifecycleState::starting);
  ASSERT_TRUE(plat.settings);
  EXPECT_EQ(plat.settings->ipv4->addresses[0], "10.0.0.1");
}

// One failure per case, each with its code, text and log line, and with the point it reaches:
// before the engine is called or after.
TEST_F(Fixture, StartErrors) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::optional<Dict> options;
    std::int64_t code;
    std::string description;
    std::string line;
    bool engine_called;
  };
  // The stored address is checked before the credential is decoded: "!!!" is not blank, so with no
  // stored address the answer is about the address, not the credential.
  std::vector<Case> cases = {
      {"nothing stored", [](Fixture&) {}, std::nullopt, -1, "Missing stored authz",
       "[startTunnel] Startup failed - no stored authz", false},
      {"blank stored authz", [](Fixture& f) { f.group->secure_store().set("tavo/stored_authz", "  \n"); },
       std::nullopt, -1, "Missing stored authz", "[startTunnel] Startup failed - no stored authz", false},
      {"stored ip missing", [](Fixture& f) { f.group->secure_store().set("tavo/stored_authz", "!!!"); },
       std::nullopt, -1, "Missing or invalid stored IP", "[startTunnel] Startup failed - stored IP invalid or missing",
       false},
      {"stored authz not base64",
       [](Fixture& f) {
         // Three base64 characters without padding cannot be decoded. The address is stored too,
         // so that the start gets as far as the decoding.
         f.group->secure_store().set("tavo/stored_authz", "abc");
         f.group->shared_defaults()->set("tavo/stored_ip", Value("10.0.0.1"));
       },
       std::nullopt, -3, "Stored authz cannot be decoded or is empty", "[startTunnel] Startup failed - stored authz invalid",
       false},
      {"stored authz decodes to nothing",
       [](Fixture& f) {
         // The star is skipped as an unknown character, which leaves zero bytes. That decodes
         // without an error but gets the same answer as text that cannot be decoded.
         f.group->secure_store().set("tavo/stored_authz", "*");
         f.group->shared_defaults()->set("tavo/stored_ip", Value("10.0.0.1"));
       },
       std::nullopt, -3, "Stored authz cannot be decoded or is empty", "[startTunnel] Startup failed - stored authz invalid",
       false},
      {"empty credential", [](Fixture&) {}, Dict{{"authz", Value(Bytes{})}, {"ip", Value("10.0.0.1")}}, -2,
       "Invalid authz data", "[startTunnel] Invalid auth data", false},
      {"engine refuses", [](Fixture&) { engine_double::set_status("corvel_new", 2); }, options(), -4,
       "corvel_new failed with status 2", "[startTunnel] *(corvel_new) failed with status: 2", true},
      {"settings refused", [](Fixture& f) { f.plat.failure = "no TUN"; }, options(), 1, "no TUN",
       "[startTunnel] Step 4 failed - VPN startup failed", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds folder, log and engine script for each case. The test framework's own SetUp and
    // TearDown enclose the loop, so the calls stay paired in this order.
    TearDown();
    SetUp();
    // The platform is a member and survives SetUp, so its scripted failure has to be cleared by
    // hand.
    plat.failure.reset();
    make();
    // Runs after the provider is made, so the stored values must be read at the start and not at
    // creation.
    c.arrange(*this);
    auto e = start(c.options);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->description, c.description);
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(engine_double::count("corvel_new") > 0, c.engine_called);
    // After a failed start the engine is destroyed on the tunnel queue, possibly after the answer
    // has been given; draining waits for it.
    provider->tunnel_queue().drain();
    EXPECT_FALSE(engine_double::alive());
    // Not compared with false, because a start refused early may have stored no status at all.
    EXPECT_NE(stored("tavo/stored_status"), Value(true));
    if (c.engine_called) {
      EXPECT_EQ(provider->status().lifecycle, TunnelLifecycleState::stopped);
      EXPECT_EQ(provider->status().running, RunningState::stopped);
    }
  }
}

// Options with an invalid address are dropped together with their credential, and the stored pair
// is used. The data collection switch in the same options still counts, here given as the number
// 1.
TEST_F(Fixture, StoredFallbackAppliesCachedRulesAndCarriesDataCollection) {
  group->secure_store().set("tavo/stored_authz", "gA==");
  group->shared_defaults()->set("tavo/stored_ip", Value(" 10.0.0.2 "));
  // With the line break skipped this decodes to "rules".
  group->shared_defaults()->set("tavo/stored_rules_for_vpn", Value("cnVs\nZXM="));
  make();
  Dict opts{{"ip", Value("10.0.0.300")}, {"authz", Value(Bytes{1})}, {"data_collection", Value(1)}};
  ASSERT_EQ(start(opts), std::nullopt);
  EXPECT_TRUE(logged("[startTunnel] Using cached parameters"));
  EXPECT_TRUE(logged("[startTunnel] Data collection option set to: true"));
  // The cached rules are applied after the start has answered, so the test polls. They make the
  // tunnel active and release the packet loop without any "rules:" message.
  ASSERT_TRUE(eventually([] { return engine_double::count("corvel_update_rules") == 1; }));
  EXPECT_EQ(engine_double::last_rules(), bytes("rules"));
  ASSERT_TRUE(eventually([&] { return provider->status().lifecycle == TunnelLifecycleState::active; }));
  EXPECT_TRUE(eventually([&] { return plat.flow.read_count() == 1; }));
  EXPECT_EQ(plat.settings->ipv4->addresses[0], "10.0.0.2");
}

TEST_F(Fixture, RulesReleaseThePacketLoopOnceAndPacketsReachTheEngine) {
  make();
  ASSERT_EQ(start(options()), std::nullopt);
  // Makes sure the loop has reached its wait; otherwise the check for zero reads could pass just
  // because the loop had not begun.
  ASSERT_TRUE(eventually([&] { return logged("[waitForRoutingRules] Started waiting for *(routing) rules configuration"); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(plat.flow.read_count(), 0);  // nothing before the rules
  // An empty rule set is refused and must not release the loop.
  EXPECT_EQ(message("rules:"), bytes("rules_apply_error"));
  EXPECT_EQ(message("rules:abc"), bytes("rules_applied"));
  // New rules replace the stored ones but do not start a second packet loop; the count of its log
  // line further down confirms that.
  EXPECT_EQ(message("rules:abd"), bytes("rules_applied"));
  ASSERT_TRUE(eventually([&] { return plat.flow.read_count() == 1; }));
  EXPECT_EQ(stored("tavo/stored_rules_for_vpn"), Value(base64_encode(bytes("abd"))));
  EXPECT_EQ(provider->status().lifecycle, TunnelLifecycleState::active);

  // Sizes are 3 and 2 bytes. The batches below send p1, p2 and p1 again, so the counters end at 3
  // packets and 3 + 2 + 3 = 8 bytes.
  Bytes p1{0x45, 1, 2}, p2{0x45, 3};
  ASSERT_TRUE(plat.flow.deliver({p1, {}, p2}));
  ASSERT_TRUE(eventually([&] { return plat.flow.read_count() == 2; }));
  ASSERT_TRUE(plat.flow.deliver({p1}));
  ASSERT_TRUE(plat.flow.deliver({{}}));
  ASSERT_TRUE(eventually([&] { return plat.flow.read_count() == 4; }));
  EXPECT_EQ(engine_double::inputs(), (std::vector<Bytes>{p1, p2, p1}));
  // The hint is the size of the batch as it was read, before the empty packet is skipped: 3 for
  // two real packets. The last batch has nothing to send and makes no engine call.
  EXPECT_EQ(engine_double::batch_hints(), (std::vector<std::size_t>{3, 1}));
  {
    // Each batch goes back to the flow once the engine has it, before the next read.
    std::lock_guard lk(plat.flow.mu);
    EXPECT_EQ(plat.flow.recycled, (std::vector<platform::PacketBatch>{{p1, {}, p2}, {p1}, {{}}}));
  }
  auto s = provider->status();
  EXPECT_EQ(s.sent_packets, 3u);
  EXPECT_EQ(s.sent_bytes, 8u);
  auto all = log_lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "[startVpn] Starting packet reading loop"), 1);

  // Inbound: an oversized packet is counted but not written; the version nibble picks the family.
  Bytes big(65537, 0x45), v4(60, 0x45), v6(40, 0x60), bad(20, 0x50);
  // The big packet is one byte over 65536 and the last one has version nibble 5. Both are counted,
  // but only the two in the middle are written.
  engine_double::emit_receive({big, v4, v6, bad});
  engine_double::emit_receive({v4, {}, v4});
  {
    std::lock_guard lk(plat.flow.mu);
    // Two packets come from the first batch and one from the second: the empty packet ends its
    // batch, so the packet behind it is neither written nor counted.
    ASSERT_EQ(plat.flow.written.size(), 3u);
    EXPECT_EQ(plat.flow.written[0].second, platform::kProtocolIPv4);
    EXPECT_EQ(plat.flow.written[1].second, platform::kProtocolIPv6);
  }
  s = provider->status();
  EXPECT_EQ(s.received_packets, 5u);
  // Five packets: all four of the first batch and the one before the empty packet, 65717 bytes
  // together.
  EXPECT_EQ(s.received_bytes, 65537u + 60 + 40 + 20 + 60);
}

// A stop that overtakes a start still waiting for its network settings: the engine is destroyed at
// once, and the late success must not revive the tunnel.
TEST_F(Fixture, StopOrderAndLateSettingsSuccess) {
  make();
  plat.hold = true;
  std::promise<std::optional<ProviderError>> done;
  provider->startTunnel(0, options(), nullptr, [&](std::optional<ProviderError> e) { done.set_value(e); });
  // The stop may come only after the settings request is open, or the test would miss the case it
  // is about.
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(plat.held); }));
  stop(1);
  EXPECT_TRUE(logged("[stopTunnel] VPN tunnel stop initiated - reason: User initiated disconnection"));
  EXPECT_TRUE(logged("[stopTunnel] Calling *(corvel_destroy)"));
  EXPECT_LT(index_of("[stopTunnel] Calling *(corvel_destroy)"), index_of("[stopTunnel] VPN tunnel stop completed"));
  EXPECT_TRUE(monitor->cancelled);
  EXPECT_EQ(stored("tavo/stored_status"), Value(false));
  // The settings succeed only after the stop: that start did not succeed.
  plat.held();
  // The start is still answered exactly once, with an error of its own, so its caller is not left
  // waiting.
  auto e = done.get_future().get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -11);
  // A late success that wrote true here would make the stored status claim a running tunnel.
  EXPECT_EQ(stored("tavo/stored_status"), Value(false));
  EXPECT_EQ(provider->status().lifecycle, TunnelLifecycleState::stopped);
  EXPECT_EQ(provider->status().running, RunningState::stopped);
  EXPECT_FALSE(engine_double::alive());
}

// The stop removes the crash handler on the caller's thread, before the tunnel queue takes
// the rest; both the stop and a failed start destroy the engine while the state is stopping and
// mark the packet loop stopped only afterwards.
TEST_F(Fixture, StopAndFailedStartOrderTheirSteps) {
  auto handler_of = [](int sig) {
    // With no new action given, sigaction only reads the current handler and changes nothing.
    struct sigaction sa{};
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
  };
  struct Seen {
    TunnelLifecycleState lifecycle;
    RunningState running;
  };
  // Records the provider's state from inside the next corvel_destroy. It must be called after
  // make, as it watches the provider that is current at that moment.
  auto during_destroy = [this] {
    auto seen = std::make_shared<Seen>();
    // A strong reference in the double's hook would keep the provider alive, so the hook holds a
    // weak one. The result is shared because it is filled after this lambda has returned.
    std::weak_ptr<PacketTunnelProvider> weak = provider;
    engine_double::on_call("corvel_destroy", [weak, seen] {
      if (auto p = weak.lock()) *seen = Seen{p->status().lifecycle, p->status().running};
    });
    return seen;
  };

  make();
  ASSERT_EQ(start(options()), std::nullopt);
  ASSERT_NE(handler_of(SIGTERM), SIG_DFL);
  auto seen = during_destroy();
  std::promise<void> release;
  // Blocks the tunnel queue until the test opens the gate. The future is shared because a
  // std::function must be copyable and a plain std::future is not.
  provider->tunnel_queue().async([gate = release.get_future().share()] { gate.wait(); });
  std::promise<void> stopped;
  provider->stopTunnel(1, [&] { stopped.set_value(); });
  // The queue is blocked, so a handler that is already gone can only have been removed on this
  // thread, inside stopTunnel.
  EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);  // while the tunnel queue still holds the rest
  EXPECT_EQ(engine_double::count("corvel_destroy"), 0u);
  release.set_value();
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen->lifecycle, TunnelLifecycleState::stopping);
  // The engine goes first and the loop is marked stopped afterwards. A failed start below shows
  // normal at this point, since it does not pass through the preparing state.
  EXPECT_EQ(seen->running, RunningState::preparingToStop);

  plat.failure = "no interface";
  make();
  // Hooked again because the first hook watched the previous provider and was meant for one call.
  seen = during_destroy();
  auto e = start(options());
  ASSERT_TRUE(e);
  EXPECT_TRUE(logged("[startTunnel] Step 4 failed - VPN startup failed"));
  // The clean-up runs on the tunnel queue, after the start's answer.
  ASSERT_TRUE(eventually([&] { return provider->status().running == RunningState::stopped; }));
  EXPECT_EQ(seen->lifecycle, TunnelLifecycleState::stopping);
  EXPECT_EQ(seen->running, RunningState::normal);
}

// Packets must have a path to the engine of their own: while a rule update blocks inside the
// engine, a packet still has to get through.
TEST_F(Fixture, PacketsDoNotWaitBehindASlowEngineCall) {
  make();
  ASSERT_EQ(start(options()), std::nullopt);
  ASSERT_EQ(message("rules:x"), bytes("rules_applied"));
  ASSERT_TRUE(eventually([&] { return plat.flow.read_count() == 1; }));
  std::promise<void> release;
  auto released = release.get_future().share();
  // Set after the first rules were applied, so it is the second update that blocks.
  engine_double::on_call("corvel_update_rules", [released] { released.wait(); });
  std::promise<std::optional<Bytes>> reply;
  // Sent directly, because the message helper would wait for a reply that cannot come before the
  // release.
  provider->handleAppMessage(bytes("rules:y"), [&](std::optional<Bytes> r) { reply.set_value(r); });
  // The call is counted while it is still blocked, so reaching 2 means the engine is busy at this
  // moment.
  ASSERT_TRUE(eventually([] { return engine_double::count("corvel_update_rules") == 2; }));
  ASSERT_TRUE(plat.flow.deliver({Bytes{0x45, 9}}));
  EXPECT_TRUE(eventually([] { return engine_double::inputs().size() == 1; }));
  release.set_value();
  EXPECT_EQ(reply.get_future().get(), bytes("rules_applied"));
}

// Message names are case-sensitive, and unknown ones are answered without data instead of being
// left open. Handlers that need a running engine answer with a default while the tunnel is
// stopped.
TEST_F(Fixture, AppMessages) {
  make();
  bool answered = false;
  EXPECT_EQ(message("ping"), bytes("pong"));
  EXPECT_EQ(message("pending", &answered), std::nullopt);
  EXPECT_TRUE(answered);
  EXPECT_EQ(message("PING", &answered), std::nullopt);
  EXPECT_TRUE(logged("[handleAppMessage] Unknown message type received"));
  EXPECT_EQ(message("socks5:"), bytes("failure"));
  EXPECT_EQ(message("socks5:On"), bytes("failure"));
  EXPECT_EQ(message("data_collection:"), bytes("failure"));
  EXPECT_TRUE(logged("[handleAppMessage] data_collection message too short"));
  // Not running: guarded handlers give their default replies and skip lines.
  EXPECT_EQ(message("socks5:on"), bytes("failure"));
  EXPECT_TRUE(logged("[handleSocks5] Skip native call because tunnel lifecycle is stopped"));
  EXPECT_EQ(message("socks5_status"), bytes("stopped"));
  EXPECT_EQ(message("mesh_status"), bytes("meshstate:0,0"));
  // The same message that succeeds after a start is refused here, because the tunnel is stopped.
  EXPECT_EQ(message("rules:abc"), bytes("rules_apply_error"));
  EXPECT_TRUE(logged("[handleRoutingRulesMessage] Skip native call because tunnel lifecycle is stopped"));
  // A message without a completion is not examined at all.
  auto before = log_lines().size();
  provider->handleAppMessage(bytes("ping"), nullptr);
  // Not even a log line is written when there is nobody to answer.
  EXPECT_EQ(log_lines().size(), before);
  // While starting, status reads reach the engine.
  ASSERT_EQ(start(options()), std::nullopt);
  // Status reads are allowed from the starting state on. The double's default record, running with
  // IPv4 only, gives "running:v4".
  EXPECT_EQ(message("socks5_status"), bytes("running:v4"));
  EXPECT_EQ(message("traffic_stats"), bytes("trafficstats:12,34"));
  EXPECT_EQ(message("socks5:off"), bytes("success"));
  EXPECT_EQ(message("mesh:on"), bytes("success"));
  // Bytes that are not valid UTF-8 match no message name; they get their own log line and an
  // answer without data.
  EXPECT_EQ(message(std::string("\xff\xfe", 2)), std::nullopt);
  EXPECT_TRUE(logged("[handleAppMessage] Unknown binary message received"));
}

// What the switches and the start hand the engine: the capture endpoint on the API host, an
// empty text to switch collection off, the SOCKS5 port, and the API route chosen at creation.
TEST_F(Fixture, SwitchesAndStartHandTheEngineItsSettings) {
  const auto service = ServiceSettings::for_api_host("service.test");
  EXPECT_EQ(service.capture_url, "https://service.test/api/proxy/capture");
  // [{"type": "https", "base_url": "https://service.test"}]
  Bytes route = {0x91, 0x82, 0xa4, 't', 'y', 'p', 'e', 0xa5, 'h', 't', 't', 'p', 's', 0xa8, 'b', 'a', 's', 'e', '_',
                 'u',  'r',  'l',  0xb4};
  // The 23 bytes above and the 20 of the URL make 43, the size that the log line for the built-in
  // route shows further down.
  for (char c : std::string("https://service.test")) route.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(service.default_api_route, route);

  make();
  ASSERT_EQ(start(Dict{{"authz", Value(Bytes{0x80})}, {"ip", Value("10.0.0.1")}, {"data_collection", Value(true)}}),
            std::nullopt);
  EXPECT_EQ(engine_double::last_api_route(), route);  // nothing stored: the built-in route
  EXPECT_EQ(engine_double::last_capture_url(), "https://service.test/api/proxy/capture");
  EXPECT_TRUE(logged("[startTunnel] Data collection option set to: true"));
  // Switching off hands the engine an empty text, not a null one; the double reports null as
  // "<null>", so the two cannot be confused.
  struct Switch {
    const char* message;
    const char* reply;
    std::string capture_url;
  } switches[] = {{"data_collection:off", "success", ""},
                  {"data_collection:on", "success", "https://service.test/api/proxy/capture"}};
  for (const auto& c : switches) {
    EXPECT_EQ(message(c.message), bytes(c.reply)) << c.message;
    EXPECT_EQ(engine_double::last_capture_url(), c.capture_url) << c.message;
  }
  EXPECT_EQ(message("socks5:on"), bytes("success:v4"));
  EXPECT_EQ(engine_double::last_socks5_port(), 10800);
  // The status record: running only as 1, IPv4 as any non-zero byte, IPv6 by its lowest bit.
  struct Stacks {
    std::uint8_t running, v4, v6;
    const char* on_reply;
    const char* status_reply;
  } stacks[] = {{1, 1, 1, "success:v4v6", "running:v4v6"}, {1, 0, 1, "success:v6", "running:v6"},
                {1, 2, 0, "success:v4", "running:v4"},     {1, 0, 2, "success", "stopped"},
                {1, 0, 3, "success:v6", "running:v6"},     {2, 1, 1, "success", "stopped"},
                {1, 0, 0, "success", "stopped"}};
  for (const auto& c : stacks) {
    engine_double::set_fproxy_status(c.running, c.v4, c.v6);
    EXPECT_EQ(message("socks5:on"), bytes(c.on_reply)) << int(c.running) << int(c.v4) << int(c.v6);
    EXPECT_EQ(message("socks5_status"), bytes(c.status_reply)) << int(c.running) << int(c.v4) << int(c.v6);
  }
  stop();

  // A stored route is used unless it is empty or exactly the empty list.
  struct Stored {
    // The comparison with the empty list covers all bytes: 0x90 alone gives way to the built-in
    // route, while 0x90 0x01 is used as it stands. The log shows readable text as text and other
    // bytes only by their number.
    Bytes stored, used;
    std::string logged;
  } stored_routes[] = {{{0x90}, route, "<binary payload: 43 bytes>"},
                       {{0x90, 0x01}, {0x90, 0x01}, "<binary payload: 2 bytes>"},
                       {{0x91, 0xa1, 'x'}, {0x91, 0xa1, 'x'}, "<binary payload: 3 bytes>"},
                       {{'r', 'o', 'u', 't', 'e'}, {'r', 'o', 'u', 't', 'e'}, "route"}};
  for (const auto& c : stored_routes) {
    // Stored before make, because the route is chosen when the provider is created.
    group->shared_defaults()->set("tavo/base_url_data_for_vpn", Value(c.stored));
    make();
    ASSERT_EQ(start(options()), std::nullopt);
    EXPECT_EQ(engine_double::last_api_route(), c.used);
    EXPECT_TRUE(logged("[startTunnel] corvel_new api route: \n" + c.logged)) << c.logged;
    EXPECT_EQ(engine_double::last_data_dir(), provider->cache_directory());
    stop();
  }
}

// The first probe reaches the engine and fails. The second is answered as applied without another
// engine call, so the failure does not bring a retry in this run.
TEST_F(Fixture, ProbeRunsOncePerRunEvenWhenItFails) {
  make();
  ASSERT_EQ(start(options()), std::nullopt);
  engine_double::set_status("corvel_probe", 5, "probe: no usable node link");
  EXPECT_EQ(message("rules_probe:r"), bytes("rules_apply_error"));
  EXPECT_TRUE(logged("[handleAppMessage] *(corvel_probe) failed with status: 5 - probe: no usable node link"));
  EXPECT_EQ(message("rules_probe:r"), bytes("rules_applied"));
  EXPECT_EQ(engine_double::count("corvel_probe"), 1u);
  EXPECT_TRUE(eventually([&] { return plat.flow.read_count() == 1; }));
}

TEST_F(Fixture, ConfigurationImport) {
  make();
  // A missing configuration is not an error: the stored values stay as they are.
  EXPECT_EQ(provider->importDmgDefaults(nullptr, true), "providerConfiguration has no dmg_defaults, keep cached values");
  group->shared_defaults()->set("tavo/stored_rules_for_vpn", Value("old"));
  ProtocolConfiguration p;
  // Each entry tests one rule: empty rules do not overwrite stored ones, a route given as text
  // instead of bytes is not stored, and the unknown key "zz" does no harm.
  p.provider_configuration = Dict{{"dmg_defaults", Value(Dict{{"rules_for_vpn", Value("")},
                                                              {"base_url_data_for_vpn", Value("text")},
                                                              {"socks5_enabled", Value(true)},
                                                              {"log_clear_token", Value("t1")},
                                                              {"zz", Value(1)}})}};
  // The list names the keys that were present, in sorted order, not those whose values were kept.
  EXPECT_EQ(provider->importDmgDefaults(&p, true),
            "imported base_url_data_for_vpn,log_clear_token,rules_for_vpn,socks5_enabled,zz, logs cleared: true");
  EXPECT_EQ(stored("tavo/stored_rules_for_vpn"), Value("old"));
  EXPECT_FALSE(stored("tavo/base_url_data_for_vpn"));
  EXPECT_EQ(stored("tavo/socks5_enabled"), Value(true));
  // The same token a second time clears nothing, so repeating an import does not wipe logs written
  // since.
  EXPECT_EQ(provider->importDmgDefaults(&p, true),
            "imported base_url_data_for_vpn,log_clear_token,rules_for_vpn,socks5_enabled,zz, logs cleared: false");
  ProtocolConfiguration empty;
  empty.provider_configuration = Dict{{"dmg_defaults", Value(Dict{})}};
  // An empty dictionary counts as an import of nothing, unlike a missing one.
  EXPECT_EQ(provider->importDmgDefaults(&empty, true), "imported , logs cleared: false");
  ProtocolConfiguration not_tunnel = p;
  // The same contents are ignored when the configuration does not belong to a tunnel provider.
  not_tunnel.is_tunnel_provider = false;
  EXPECT_EQ(provider->importDmgDefaults(&not_tunnel, true), "providerConfiguration has no dmg_defaults, keep cached values");
}

// A stored credential serves only the user that stored it (and root); the API route,
// which receives the credential, is chosen only by that user or by root.
TEST_F(Fixture, StoredCredentialServesOnlyItsOwner) {
  // The route is given as bytes, since the import does not store it as text.
  const auto route = [](const char* text) {
    ProtocolConfiguration p;
    p.provider_configuration = Dict{{"dmg_defaults", Value(Dict{{"base_url_data_for_vpn", Value(bytes(text))}})}};
    return p;
  };
  const auto owner = [&] { return group->secure_store().get("tavo/stored_authz_owner"); };
  make();
  // A start with options stores the credential and records user 1001 as its owner; the cases below
  // start without options and depend on that.
  ASSERT_EQ(start(options(), nullptr, 1001), std::nullopt);
  stop();
  EXPECT_EQ(owner(), "1001");
  // Root comes last on purpose of the order: the owner is served again further down, so root's use
  // of the credential must not have taken over the ownership.
  struct Case {
    const char* who;
    uid_t uid;
    bool served;
  } cases[] = {{"another member", 1002, false}, {"the owner", 1001, true}, {"root", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    make();
    // Counts add up over the whole test, so the refusal is judged by the difference.
    const auto engines = engine_double::count("corvel_new");
    auto e = start(std::nullopt, nullptr, c.uid);
    if (c.served) {
      EXPECT_EQ(e, std::nullopt);
      stop();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code, -1);
      // The same text as when nothing is stored at all, so the answer does not tell the other user
      // that a credential exists.
      EXPECT_EQ(e->description, "Missing stored authz");
      EXPECT_EQ(engine_double::count("corvel_new"), engines) << "the refused start reached the engine";
    }
  }
  // Another member names its own server as the API route: it is not kept.
  make();
  // The configuration arrives with the start, so the provider has to check the requester before
  // importing the route.
  auto evil = route("https://member.example/");
  EXPECT_TRUE(start(std::nullopt, &evil, 1002));
  EXPECT_FALSE(stored("tavo/base_url_data_for_vpn"));
  // The owner picks a route; a member bringing a credential of its own takes the store
  // over and the owner's route is dropped with the owner's credential.
  make();
  auto mine = route("https://owner.example/");
  ASSERT_EQ(start(std::nullopt, &mine, 1001), std::nullopt);
  stop();
  // Searches the lines of the whole test, so a count of 1 means that one start, the owner's, used
  // this route.
  const auto routes_logged = [&](const std::string& url) {
    const auto l = log_lines();
    return std::count_if(l.begin(), l.end(), [&](const std::string& line) {
      return line.rfind("[startTunnel] corvel_new api route:", 0) == 0 && line.find(url) != std::string::npos;
    });
  };
  // The log shows the route redacted: a host's first letters stay.
  EXPECT_EQ(routes_logged("https://ow"), 1);
  EXPECT_EQ(routes_logged("https://me"), 0);
  EXPECT_EQ(stored("tavo/base_url_data_for_vpn"), Value(bytes("https://owner.example/")));
  make();
  // This user brings a credential, so the start succeeds. Keeping the old route would send the new
  // credential to a server picked by the previous owner.
  ASSERT_EQ(start(options(), nullptr, 1002), std::nullopt);
  stop();
  EXPECT_EQ(owner(), "1002");
  EXPECT_FALSE(stored("tavo/base_url_data_for_vpn"));
}

// Without a writable caches folder the engine's data folder is "brae_cache" in the
// temporary folder, which every user can write to: it is used only when this process made
// it 0700 or it is already its own private directory; otherwise there is none and the
// start fails before the engine is made.
TEST_F(Fixture, DataFolderInTheTemporaryFolderIsOursOrNone) {
  const std::string temp = dir + "/tmp";
  // The umask takes bits off the mode given to mkdir, so the chmod after it sets them exactly.
  ASSERT_EQ(::mkdir(temp.c_str(), 01777), 0);
  ::chmod(temp.c_str(), 01777);
  const char* saved = std::getenv("TMPDIR");
  // Copies the text, because the pointer from getenv may no longer hold it after setenv. The
  // pointer itself then only tells whether the variable was set.
  const std::string saved_tmpdir = saved ? saved : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  // A path that does not exist forces the provider to fall back to the temporary folder.
  caches = dir + "/no/such/caches";
  const std::string brae = temp + "/brae_cache";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool ours;
  } cases[] = {
      {"nothing there: made 0700", [] {}, true},
      {"another user's folder", [&] { ::mkdir(brae.c_str(), 0700), (void)!::chown(brae.c_str(), 1001, 1001); }, false},
      {"open to everyone", [&] { ::mkdir(brae.c_str(), 0700), ::chmod(brae.c_str(), 0777); }, false},
      {"a link to a folder of ours",
       [&] { ::mkdir((temp + "/elsewhere").c_str(), 0700), (void)!::symlink("elsewhere", brae.c_str()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link does not remove its target, so the link case's real folder is deleted
    // separately.
    std::filesystem::remove_all(brae);
    std::filesystem::remove_all(temp + "/elsewhere");
    c.plant();
    make();
    if (c.ours) {
      EXPECT_EQ(provider->cache_directory(), brae);
      struct stat st {};
      // lstat looks at the entry itself; stat would follow a link and report the folder behind it.
      ASSERT_EQ(::lstat(brae.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      continue;
    }
    EXPECT_EQ(provider->cache_directory(), "");
    // The code is the one used for an engine that refuses, so the description and the unchanged
    // call count show that the start ended earlier.
    const auto engines = engine_double::count("corvel_new");
    auto e = start(options());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, -4);
    EXPECT_EQ(e->description, "No private data folder");
    EXPECT_EQ(engine_double::count("corvel_new"), engines);
  }
  // The environment belongs to the whole process, so the old state returns for later tests: the
  // former value, or unset if there was none.
  if (saved) ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST_F(Fixture, ClearTextCredentialInTheSuiteMovesToTheSecureStore) {
  // The credential lies in the suite the host can read. The start has to find it there, use it,
  // and leave it only in the secure store.
  group->shared_defaults()->set("tavo/stored_authz", Value("gA=="));
  group->shared_defaults()->set("tavo/stored_ip", Value("10.0.0.3"));
  make();
  ASSERT_EQ(start(std::nullopt), std::nullopt);
  EXPECT_FALSE(stored("tavo/stored_authz"));
  EXPECT_EQ(group->secure_store().get("tavo/stored_authz"), "gA==");
}

TEST_F(Fixture, AddressSelection) {
  make();
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addrs;
    Bytes expected;
  } cases[] = {
      {"en0 wifi by name, en5 ethernet by name: ethernet wins",
       {{"en0", AF_INET, true, false, "192.168.1.5"}, {"en5", AF_INET, true, false, "10.0.0.2"}},
       {10, 0, 0, 2}},
      {"path's type beats the name rule; first of equal priority stays",
       {{"eth0", AF_INET, true, false, "192.0.2.10"}, {"en1", AF_INET, true, false, "10.9.9.9"},
        {"eth0", AF_INET, true, false, "192.0.2.11"}},
       {192, 0, 2, 10}},
      {"link-local, loopback, unspecified, tunnels and own interface skipped",
       {{"en1", AF_INET, true, false, "169.254.3.4"}, {"en2", AF_INET, true, false, "127.0.0.1"},
        {"en3", AF_INET, true, false, "0.0.0.0"}, {"utun3", AF_INET, true, false, "10.1.1.1"},
        {"tavo0", AF_INET, true, false, "10.0.0.1"}, {"en4", AF_INET, false, false, "10.2.2.2"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(addr_mu);
      addresses = c.addrs;
    }
    // Works without a start and reads the list anew on each call, so one provider serves all the
    // cases.
    EXPECT_EQ(provider->getCurrentIPAddress(), c.expected);
  }
}

// Each path change gets a new identifier, and a retry carries the one it was made for. A retry
// that finds a newer identifier ends without pushing its address.
TEST_F(Fixture, AddressPushRetriesAndBecomesObsolete) {
  async::VirtualClock clock;
  make(&clock);
  ASSERT_EQ(start(options()), std::nullopt);
  ASSERT_EQ(engine_double::count("corvel_set_address"), 1u);
  // A new address that the engine refuses: retried every second until a newer path.
  engine_double::set_status("corvel_set_address", 4, "set_address: failed to apply routing after address update");
  {
    std::lock_guard lk(addr_mu);
    addresses = {{"eth0", AF_INET, true, false, "192.0.2.77"}};
  }
  // The scripted refusal and the new address are in place before the path change is reported,
  // because the push follows from it.
  monitor->deliver(wired_path());
  provider->tunnel_queue().drain();
  EXPECT_EQ(provider->status().network_change_id, 1);
  EXPECT_EQ(engine_double::count("corvel_set_address"), 2u);
  EXPECT_TRUE(logged("[addressCurrentIpDns] Address configuration failed, retrying in 1 second (ID: 1)"));
  // Virtual time makes the retry due at exactly one second; the drain then waits for the work it
  // puts on the tunnel queue.
  clock.advance(1s);
  provider->tunnel_queue().drain();
  EXPECT_EQ(engine_double::count("corvel_set_address"), 3u);
  // The same path again: no new log line, but a new identifier; the old retry ends obsolete.
  monitor->deliver(wired_path());
  provider->tunnel_queue().drain();
  // An unchanged path is not logged again, but it still raises the identifier and so replaces the
  // older retry.
  EXPECT_FALSE(logged("[setNetworkChangeCallback] Network path changed (ID: 2): satisfied, interfaces: [eth0(Ethernet)]"));
  EXPECT_EQ(provider->status().network_change_id, 2);
  engine_double::set_status("corvel_set_address", 0);
  // No time passed between the two refusals, so both retries come due here: the one for ID 1 ends
  // as obsolete and the one for ID 2 succeeds.
  clock.advance(1s);
  provider->tunnel_queue().drain();
  EXPECT_TRUE(logged("[addressCurrentIpDns] Task obsolete (ID: 1)"));
  EXPECT_TRUE(eventually([&] { return logged("[addressCurrentIpDns] IP and DNS setup successful (ID: 2)"); }));
  EXPECT_EQ(engine_double::last_address(), (std::vector<std::uint8_t>{192, 0, 2, 77}));
  // Neither the obsolete retry nor the successful one may leave a timer behind.
  EXPECT_EQ(clock.pending(), 0u);
  // The clock is a local variable and dies before TearDown runs, so the provider that uses it must
  // go first.
  provider.reset();
}

TEST_F(Fixture, ConnexChecksJoinAndAnswerNoDataOnFailure) {
  // A listener that never answers: every probe runs into its time limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero, so the system picks a free one; getsockname below reads it back for the URL.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  connex_urls = {"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"};
  make();
  std::promise<std::optional<Bytes>> first, second;
  provider->handleAppMessage(bytes("connex"), [&](std::optional<Bytes> r) { first.set_value(r); });
  // The first check is still running, as its limit is 500 ms, so the second message joins it.
  std::this_thread::sleep_for(100ms);
  provider->handleAppMessage(bytes("connex"), [&](std::optional<Bytes> r) { second.set_value(r); });
  EXPECT_EQ(first.get_future().get(), std::nullopt);
  EXPECT_EQ(second.get_future().get(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return logged("[connex] failed"); }));
  auto all = log_lines();
  // Two answers but one failure line: both messages shared one check.
  EXPECT_EQ(std::count(all.begin(), all.end(), "[connex] failed"), 1);
  // A finished check is not joined: the next message starts a new one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(message("connex"), std::nullopt);
  all = log_lines();
  EXPECT_TRUE(eventually([&] {
    auto l = log_lines();
    return std::count(l.begin(), l.end(), "[connex] failed") == 2;
  }));
  ::close(fd);
}

// These messages need an active tunnel, which takes rules and not just a start. They reply with
// one byte, 1 or 0, except for the node list, which is returned as bytes and is empty on refusal.
TEST_F(Fixture, NodeSelectionNeedsRulesAndPassesPayloadsThrough) {
  make();
  ASSERT_EQ(start(options()), std::nullopt);
  // Starting (no rules yet): refused, each with its skip line.
  struct Refusal {
    const char* message;
    Bytes reply;
    const char* tag;
  } refusals[] = {{"optimize:\x01xy", Bytes{0}, "handleOptimizeMessage"},
                  {"route_next", Bytes{0}, "handleRouteNextMessage"},
                  {"direct:abc", Bytes{0}, "handleDirectMessage"},
                  {"auto_selected_nodes", Bytes{}, "handleAutoSelectedNodesMessage"}};
  for (const auto& r : refusals) {
    EXPECT_EQ(message(r.message), r.reply) << r.message;
    EXPECT_TRUE(logged(std::string("[") + r.tag + "] Skip native call because tunnel lifecycle is starting"));
  }
  EXPECT_EQ(engine_double::count("corvel_optimize") + engine_double::count("corvel_route_next"), 0u);
  ASSERT_EQ(message("rules:abc"), bytes("rules_applied"));
  // Too short before any engine call.
  EXPECT_EQ(message("optimize:"), Bytes{0});
  EXPECT_TRUE(logged("[handleOptimizeMessage] Optimize message too short"));
  // Nine bytes of name and one flag byte, but no payload: this gets a different log line from a
  // message without even the flag.
  EXPECT_EQ(message(std::string("optimize:\x01", 10)), Bytes{0});
  EXPECT_TRUE(logged("[handleOptimizeMessage] Optimize payload is empty"));
  EXPECT_EQ(message("direct:"), Bytes{0});
  EXPECT_TRUE(logged("[handleDirectMessage] Direct message too short"));
  EXPECT_EQ(engine_double::count("corvel_optimize"), 0u);
  // Active: payloads reach the engine byte for byte; a flag of 2 counts as on.
  EXPECT_EQ(message(std::string("optimize:\x02\x91\x01", 12)), Bytes{1});
  EXPECT_EQ(engine_double::last_payload("corvel_optimize"), (Bytes{0x91, 0x01}));
  EXPECT_EQ(engine_double::last_optimize_flag(), 1);
  // The redaction takes "nodeSelectData.count" for a host name, as it does in every line.
  EXPECT_TRUE(logged("[handleOptimizeMessage] Calling *(corvel_optimize), no**********ta.co*nt: 2, autoOptimize: true"));
  // This message has no flag byte: everything after the name is payload.
  EXPECT_EQ(message("direct:\x92"), Bytes{1});
  EXPECT_EQ(engine_double::last_payload("corvel_direct_addrs"), Bytes{0x92});
  EXPECT_EQ(message("route_next"), Bytes{0});  // nothing switched
  EXPECT_TRUE(logged("[handleRouteNextMessage] Received from *(corvel_route_next): 0, switched: false"));
  engine_double::set_route_next_switched(1);
  EXPECT_EQ(message("route_next"), Bytes{1});
  EXPECT_EQ(message("auto_selected_nodes"), Bytes{});  // empty bytes, not no data
  engine_double::set_auto_selected({0x91, 0xa1, 0x61});
  EXPECT_EQ(message("auto_selected_nodes"), (Bytes{0x91, 0xa1, 0x61}));
  engine_double::set_status("corvel_optimize", 4, "optimize: bad payload");
  // The explicit length of 11 keeps the zero flag byte; a plain literal would end in front of it.
  EXPECT_EQ(message(std::string("optimize:\x00z", 11)), Bytes{0});
  EXPECT_TRUE(logged("[handleOptimizeMessage] *(corvel_optimize) failed with status: 4 - optimize: bad payload"));
  engine_double::set_status("corvel_auto_selected_nodes", 3);
  // A failing engine gives the same empty bytes as an empty selection; only the log could tell
  // them apart.
  EXPECT_EQ(message("auto_selected_nodes"), Bytes{});
}

// A command is answered at once with the path of a file, and its output is written there later.
// The reader knows from the final "complete" record that nothing more will follow.
TEST_F(Fixture, CommandsStreamTheirOutputIntoFilesInOrder) {
  make();
  ASSERT_EQ(start(options()), std::nullopt);
  auto read_text = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(message("command:"), bytes("failure"));
  EXPECT_TRUE(logged("[handleAppMessage] command message too short"));
  EXPECT_EQ(message("command:\xff\xfe"), bytes("failure"));
  EXPECT_TRUE(logged("[handleAppMessage] command message cannot be decoded as UTF-8 string"));
  // Refused while starting: a file with the completion record only.
  auto refused = message("command:status");
  ASSERT_TRUE(refused);
  std::string refused_path(refused->begin(), refused->end());
  EXPECT_NE(refused_path.find("/command-streams/command-"), std::string::npos);
  // A refused command also ends its file with that record, so a reader does not wait for output
  // that never comes.
  EXPECT_TRUE(eventually([&] { return read_text(refused_path) == "{\"type\":\"complete\"}\n"; })) << read_text(refused_path);
  EXPECT_TRUE(logged("[handleCommandMessage] Skip native call because tunnel lifecycle is starting"));
  ASSERT_EQ(message("rules:abc"), bytes("rules_applied"));
  // Two commands, the second held back by the first; chunks in order, empty lines dropped.
  engine_double::set_command_output({"DONE one", "", "line \"two\""});
  std::promise<void> release;
  auto released = release.get_future().share();
  engine_double::on_call("corvel_command", [released] { released.wait(); });
  auto first = message("command:mem");
  // Both messages return their paths although the first command is still blocked in the engine;
  // only the commands themselves wait for each other.
  auto second = message("command:stat");
  ASSERT_TRUE(first && second);
  std::string p1(first->begin(), first->end()), p2(second->begin(), second->end());
  EXPECT_NE(p1, p2);
  // Gives the second command time to show itself if it were to run beside the first.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine_double::count("corvel_command"), 1u);
  release.set_value();
  // Both files get this text, as the script answers both calls. The empty line produces no chunk
  // and the quotes are escaped, so each record stays on one line.
  const std::string expected =
      "{\"output\":\"DONE one\",\"type\":\"chunk\"}\n{\"output\":\"line \\\"two\\\"\",\"type\":\"chunk\"}\n{\"type\":\"complete\"}\n";
  EXPECT_TRUE(eventually([&] { return read_text(p1) == expected && read_text(p2) == expected; })) << read_text(p1);
  EXPECT_EQ(engine_double::last_command(), "stat");
  EXPECT_TRUE(logged("[command] DONE one"));
  EXPECT_TRUE(logged("[command] stream complete"));
  EXPECT_TRUE(logged("[handleAppMessage] command execution returned"));
  // The host reads the file piece by piece.
  const std::string rel = p1.substr(p1.find("command-streams/"));
  auto chunk = message("dmg_file_read:{\"path\":\"/" + rel + "\",\"offset\":0}");
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->size(), 8 + expected.size());
  // The text has 37 + 41 + 20 = 98 bytes, which fits into the last of the eight header bytes.
  EXPECT_EQ((*chunk)[7], expected.size());
  EXPECT_EQ(std::string(chunk->begin() + 8, chunk->end()), expected);
  auto rest = message("dmg_file_read:{\"path\":\"" + rel + "\",\"offset\":" + std::to_string(expected.size()) + "}");
  // Reading at the end of the file gives the header alone, not a failure, so a host can keep
  // asking while the file grows.
  EXPECT_EQ(rest->size(), 8u);
}

TEST_F(Fixture, DiagnosticsFileMessages) {
  make();
  log->notify("[t] first line");
  auto notify = message("dmg_log_read:notify.log");
  ASSERT_TRUE(notify);
  EXPECT_NE(std::string(notify->begin(), notify->end()).find("|VPN| [t] first line\n"), std::string::npos);
  // No engine line has been logged, and that reads as empty bytes; "failure" is kept for names
  // that are not accepted.
  EXPECT_EQ(message("dmg_log_read:library.log"), Bytes{});
  EXPECT_EQ(message("dmg_log_read:NOTIFY.LOG"), bytes("failure"));
  EXPECT_EQ(message("dmg_log_clear"), bytes("success"));
  EXPECT_EQ(message("dmg_log_read:notify.log"), Bytes{});
  EXPECT_EQ(message("dmg_log_clearX"), std::nullopt);  // not a diagnostics message
  EXPECT_TRUE(logged("[handleAppMessage] Unknown message type received"));
  // Refused are paths outside the folder, two dots anywhere, even inside a name, a negative or
  // missing offset, and text that is not a JSON object.
  for (const char* bad : {"dmg_file_read:{\"path\":\"command-streams/../notify.log\",\"offset\":0}",
                          "dmg_file_read:{\"path\":\"command-streams/a..b\",\"offset\":0}",
                          "dmg_file_read:{\"path\":\"notify.log\",\"offset\":0}",
                          "dmg_file_read:{\"path\":\"command-streams/x\",\"offset\":-1}",
                          "dmg_file_read:{\"path\":\"command-streams/x\"}", "dmg_file_read:[1]", "dmg_file_read:{"})
    EXPECT_EQ(message(bad), bytes("failure")) << bad;
  // A missing file is not an error: the answer is a zero header without data.
  EXPECT_EQ(message("dmg_file_read:{\"path\":\"command-streams/missing.jsonl\",\"offset\":0}"), Bytes(8, 0));
  // A link in the folder is never followed.
  auto folder = *group->container_path() + "/command-streams";
  std::filesystem::create_directories(folder);
  // The link points to a file that exists, so the zero header below shows that the link was not
  // opened.
  std::filesystem::create_symlink(*group->container_path() + "/notify.log", folder + "/link.jsonl");
  EXPECT_EQ(message("dmg_file_read:{\"path\":\"command-streams/link.jsonl\",\"offset\":0}"), Bytes(8, 0));
  // The application lists: set from any plist format, read back as a binary one.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>learn</key><array>"
      "<string>com.a</string></array><key>visit</key><dict><key>com.a</key><integer>7</integer></dict></dict></plist>";
  EXPECT_EQ(message("dmg_apps_set:" + xml), bytes("success"));
  EXPECT_EQ(stored("tavo/apps_learn_list"), Value(platform::Array{Value("com.a")}));
  // A well-formed list with an array at its root is refused, because the two application lists are
  // looked up by key.
  EXPECT_EQ(message("dmg_apps_set:<plist><array/></plist>"), bytes("failure"));
  auto got = message("dmg_apps_get");
  ASSERT_TRUE(got);
  auto parsed = platform::from_plist(got->data(), got->size());
  ASSERT_TRUE(parsed && parsed->as_dict());
  EXPECT_EQ(parsed->as_dict()->at("visit"), Value(Dict{{"com.a", Value(7)}}));
  EXPECT_EQ(std::string(got->begin(), got->begin() + 6), "bplist");
}

TEST_F(Fixture, EngineNotifications) {
  async::VirtualClock clock;
  make(&clock);
  ASSERT_EQ(start(options()), std::nullopt);
  // Lines that begin with "log:" go to the library log, with host names masked, and must not
  // appear in the provider's own log as well.
  engine_double::emit_notify("log: engine line to api.example.com\n");
  auto lib = message("dmg_log_read:library.log");
  EXPECT_NE(std::string(lib->begin(), lib->end()).find("|Library| log: engine line to a*i.*****le.c*m\n"),
            std::string::npos);
  for (const auto& l : log_lines()) EXPECT_EQ(l.find("*(notify):log:"), std::string::npos) << l;
  engine_double::emit_notify("auto: nodes");
  EXPECT_EQ(std::count(plat.posted.begin(), plat.posted.end(), "AutoChangedNotification"), 1);
  EXPECT_TRUE(logged("[notifyCallback] *(notify):auto: nodes"));
  EXPECT_TRUE(logged("[notifyCallback] Auto selection changed. Notifying host app."));
  engine_double::emit_notify("warn: something");
  EXPECT_TRUE(logged("[notifyCallback] *(notify):warn: something"));
  // A visit is stored as received, although its log line is redacted (twice, as every
  // engine text: in the callback and in the writer).
  engine_double::emit_notify("visit: com.example.app");
  // The visit is stored on the tunnel queue, so the queue is drained before the stored list is
  // read.
  provider->tunnel_queue().drain();
  EXPECT_TRUE(logged("[notifyCallback] *(notify):visit: c*m.*****le.a*p"));
  EXPECT_EQ(stored("tavo/apps_learn_list"), Value(platform::Array{Value("com.example.app")}));
  EXPECT_EQ(std::count(plat.posted.begin(), plat.posted.end(), "AppVisitedNotification"), 1);
  // Two aborts 300 ms apart: one reconnect, 1.0 s after the second.
  auto id = provider->status().network_change_id;
  engine_double::emit_notify("abort");
  clock.advance(300ms);
  // Only the beginning of the text is compared, so this counts as an abort too and starts the
  // one-second wait anew.
  engine_double::emit_notify("abortX");
  // This is 1299 ms after the first abort, so a timer left from it would have fired by now; the
  // second abort is 999 ms old and not yet due.
  clock.advance(999ms);
  provider->tunnel_queue().drain();
  EXPECT_FALSE(logged("[notifyCallback] Executing abort handling, starting reconnect"));
  clock.advance(1ms);
  provider->tunnel_queue().drain();
  // The reconnect takes a new identifier, as a path change does, and only one although there were
  // two aborts.
  EXPECT_EQ(provider->status().network_change_id, id + 1);
  auto l = log_lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "[notifyCallback] Executing abort handling, starting reconnect"), 1);
  EXPECT_TRUE(eventually([&] { return logged("[notifyCallback] Reconnect successful"); }));
  // Waits well past both deadlines to show that no second reconnect was left waiting.
  clock.advance(5s);
  provider->tunnel_queue().drain();
  l = log_lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "[notifyCallback] Executing abort handling, starting reconnect"), 1);
  // The local clock ends before TearDown, so the provider is dropped while the clock still exists.
  provider.reset();
}

}  // namespace
}  // namespace tavo::tunnel
