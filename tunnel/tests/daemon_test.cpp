// The daemon over the scripted engine, driven through its control socket in a network and
// mount namespace of the test's own (a private /etc/resolv.conf).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/control/client.hpp"
#include "platform/netlink/tests/netns.hpp"
#include "testing/child/child.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::platform::Bytes;
using tavo::platform::Dict;
using tavo::platform::Value;
using tavo::testing::run;

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Daemon : ::testing::Test {
  void SetUp() override {
    if (auto why = tavo::testing::enter_netns(true); !why.empty()) GTEST_SKIP() << why;
    char t[] = "/tmp/tavo_daemon_XXXXXX";
    dir = ::mkdtemp(t);
    std::ofstream(dir + "/resolv.conf") << "nameserver 192.0.2.53\n";
    ASSERT_EQ(::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    run("ip link add veth0 type veth peer name veth1; ip link set veth0 up; ip link set veth1 up; "
        "ip addr add 192.0.2.1/24 dev veth0; ip route add default via 192.0.2.2");
    socket = dir + "/run/tunnel.sock";
    // No system bus unless a test brings its own.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no_bus").c_str(), 1);
  }
  void TearDown() override {
    client.reset();
    kill_daemon(SIGINT);
    if (!dir.empty()) {
      ::umount("/etc/resolv.conf");
      std::filesystem::remove_all(dir);
    }
  }
  // `wrapper`: a shell command line the daemon's command line is appended to.
  void spawn(std::vector<std::string> extra = {}, std::string cache_dir = {}, tavo::testing::SpawnOptions opt = {},
             std::string wrapper = {}) {
    std::vector<std::string> argv{TUNNEL_DOUBLE_PATH, "--socket", socket, "--state-dir", dir + "/state",
                                  "--cache-dir", cache_dir.empty() ? dir : cache_dir, "--ipv6-resolver",
                                  "2001:db8::53"};
    // A build without an API host needs one given.
    if (std::string(TAVO_EXPECTED_API_HOST).empty() && std::find(extra.begin(), extra.end(), "--api-host") == extra.end())
      extra.insert(extra.begin(), {"--api-host", "service.test"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!wrapper.empty()) {
      std::string line = wrapper;
      for (const auto& a : argv) line += " '" + a + "'";
      argv = {"/bin/sh", "-c", line};
    }
    pid = tavo::testing::spawn_program(argv, opt);
    ASSERT_GT(pid, 0) << "cannot start " << TUNNEL_DOUBLE_PATH;
    // A sanitized daemon starts slowly on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      client = std::make_unique<tavo::platform::control::Client>();
      if (client->connect(socket, nullptr)) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "daemon did not listen";
  }
  void kill_daemon(int sig) {
    if (pid <= 0) return;
    client.reset();
    EXPECT_TRUE(tavo::testing::end_child(pid, sig, 30s)) << "the daemon did not end within 30 s of signal " << sig;
    pid = -1;
  }
  std::string message(const std::string& text) {
    auto r = client->message(Bytes(text.begin(), text.end()));
    if (!r.answered) return "<no answer>";
    if (r.error) return "<error: " + *r.error + ">";
    if (!r.has_data) return "<no data>";
    return std::string(r.data.begin(), r.data.end());
  }
  std::optional<Dict> start() {
    return client->start({{"ip", Value("10.0.0.1")}, {"authz", Value(Bytes{0x80})}}, Dict{});
  }
  // The daemon started with the tunnel up, uid 1001 allowed: the command prefix that runs
  // a command as that user in the socket's group, empty when the daemon did not start.
  std::string started_for_member() {
    ::chmod(dir.c_str(), 0755);
    spawn({"--allow-uid", "1001"});
    struct stat st {};
    if (start() || ::stat(socket.c_str(), &st) != 0) return {};
    return "setpriv --reuid=1001 --regid=" + std::to_string(st.st_gid) + " --clear-groups ";
  }
  std::string notify_log() {
    std::ifstream f(dir + "/state/group/VQPLMDNX3T.com.tavo.macos/notify.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir, socket;
  pid_t pid = -1;
  std::unique_ptr<tavo::platform::control::Client> client;
};

TEST_F(Daemon, StartsAndStopsTheTunnelAndRestoresTheNetwork) {
  std::string before = tavo::testing::network_state("/etc/resolv.conf");
  spawn();
  EXPECT_EQ(message("ping"), "<error: tunnel not running>");
  auto err = start();
  ASSERT_FALSE(err) << tavo::platform::control::text_field(*err, "description").value_or("?");
  // The message table through the socket: "no data" and empty bytes stay distinct, and the
  // active-only messages are refused until rules arrive.
  struct Case {
    std::string message, reply;
  } before_rules[] = {{"ping", "pong"},
                      {"pending", "<no data>"},
                      {"PING", "<no data>"},
                      {"socks5:", "failure"},
                      {"socks5:On", "failure"},
                      {"socks5_status", "running:v4"},
                      {"route_next", std::string(1, '\0')},
                      {"auto_selected_nodes", ""},
                      {"optimize:", std::string(1, '\0')},
                      {"dmg_log_read:NOTIFY.LOG", "failure"},
                      {"dmg_file_read:{\"path\":\"command-streams/../notify.log\",\"offset\":0}", "failure"},
                      {"dmg_log_clearX", "<no data>"}};
  for (const auto& c : before_rules) EXPECT_EQ(message(c.message), c.reply) << c.message;
  EXPECT_EQ(message("rules:abc"), "rules_applied");
  EXPECT_EQ(message("route_next"), std::string(1, '\0'));  // now the engine's answer: nothing switched
  const std::string file = message("command:mem");
  EXPECT_NE(file.find("/command-streams/command-"), std::string::npos) << file;
  auto status = client->call("status", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(tavo::platform::control::text_field(*status, "lifecycle"), "active");
  EXPECT_EQ(tavo::platform::control::text_field(*status, "interface"), "tavo0");

  EXPECT_NE(run("ip -4 addr show dev tavo0").find("inet 10.0.0.1/32"), std::string::npos);
  EXPECT_NE(run("ip -6 addr show dev tavo0").find("inet6 2002:a00:1::1/64"), std::string::npos);
  EXPECT_NE(run("ip link show dev tavo0").find("mtu 1500"), std::string::npos);
  EXPECT_NE(run("ip -4 rule").find("not from all fwmark 0x7476 lookup 29814"), std::string::npos);
  EXPECT_NE(run("ip route show table 29814").find("default dev tavo0"), std::string::npos);
  EXPECT_EQ(run("grep nameserver /etc/resolv.conf"), "nameserver 240.0.0.0\nnameserver 2001:db8::53\n");
  // A second start while one runs is refused.
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(tavo::platform::control::text_field(*again, "description"), "a tunnel is already running");

  // Every subscriber hears that the tunnel stopped.
  tavo::platform::control::Client watcher;
  ASSERT_TRUE(watcher.connect(socket, nullptr));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  watcher.on_event([&](const Dict& e) {
    std::lock_guard lk(mu);
    events.push_back(tavo::platform::control::text_field(e, "name").value_or(""));
    cv.notify_all();
  });
  ASSERT_TRUE(watcher.call("subscribe", {}));
  ASSERT_TRUE(client->stop(1));
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] {
      return std::find(events.begin(), events.end(), "TunnelStopped") != events.end();
    }));
  }
  watcher.close();
  EXPECT_EQ(tavo::testing::network_state("/etc/resolv.conf"), before);
  EXPECT_EQ(run("ip link show dev tavo0 2>/dev/null | wc -l"), "0\n");
  EXPECT_EQ(message("ping"), "<error: tunnel not running>");
  // A fresh provider per start.
  ASSERT_FALSE(start());
  ASSERT_TRUE(client->stop(0));
  EXPECT_EQ(tavo::testing::network_state("/etc/resolv.conf"), before);
}

// What reaches the engine from the installed daemon's own settings (no options but the test's
// folders): the built-in route and the capture endpoint on the build's API host, the SOCKS5
// port; and the build's version heads every log line.
TEST_F(Daemon, TheEngineGetsTheServiceOfTheBuildsApiHost) {
  const std::string host = TAVO_EXPECTED_API_HOST;
  if (host.empty()) {
    // A build without one: the daemon does not start unless it is given one.
    EXPECT_EQ(run(std::string(TUNNEL_DOUBLE_PATH) + " --socket " + socket + " --state-dir " + dir + "/state 2>&1; echo $?"),
              "tunnel: no API host: the build has no TAVO_API_HOSTS and no --api-host was given\n1\n");
    return;
  }
  const std::string base = "https://" + host;
  ASSERT_LT(base.size(), 32u);  // a fixstr below
  const std::string route = std::string("\x91\x82\xa4type\xa5https\xa8" "base_url") +
                            static_cast<char>(0xa0 | base.size()) + base;
  spawn();
  ASSERT_FALSE(client->start({{"ip", Value("10.0.0.1")}, {"authz", Value(Bytes{0x80})},
                              {"data_collection", Value(true)}},
                             Dict{}));
  EXPECT_EQ(message("data_collection:off"), "success");
  EXPECT_EQ(message("data_collection:on"), "success");
  EXPECT_EQ(message("socks5:on"), "success:v4");
  std::ifstream f(dir + "/engine-double.txt");
  const std::string seen(std::istreambuf_iterator<char>(f), {});
  const std::string capture = "corvel_capture " + base + "/api/proxy/capture\n";
  EXPECT_EQ(seen, "corvel_new " + hex(route) + "\n" + capture + "corvel_capture \n" + capture +
                      "corvel_fproxy_start 10800\n");
  const std::string version = std::string(TAVO_EXPECTED_VERSION) + " (" + TAVO_EXPECTED_BUILD + ") | ";
  // The crash handler's start line shares the file; every line of the log itself carries the
  // version.
  std::string log;
  {
    std::istringstream lines(notify_log());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Sigsegv Log system started at ", 0) != 0) log += line + "\n";
  }
  EXPECT_EQ(log.rfind(version, 0), 0u) << log.substr(0, 80);
  EXPECT_EQ(count(log, version), count(log, "|VPN| ")) << log;  // every line
  ASSERT_TRUE(client->stop(0));

  // A route file that gives nothing is refused at once.
  kill_daemon(SIGINT);
  EXPECT_EQ(run(std::string(TUNNEL_DOUBLE_PATH) + " --socket " + socket + " --state-dir " + dir +
                "/state --default-route-file " + dir + "/no-route 2>&1; echo $?"),
            "tunnel: the default route file " + dir + "/no-route is missing or empty\n1\n");
}

// --api-host puts the service on another host, a route file replaces the built-in route, and
// a route the host application stores with its defaults wins over both.
TEST_F(Daemon, OptionsAndStoredDefaultsChooseTheServiceTheEngineGets) {
  // [{"type": "https", "base_url": <url>}]
  auto route = [](const std::string& url) {
    return std::string("\x91\x82\xa4type\xa5https\xa8" "base_url") + static_cast<char>(0xa0 | url.size()) + url;
  };
  const std::string built_in = route("https://service.test"), from_file = route("https://file.test/v1"),
                    stored = route("https://stored.test/v2");
  std::ofstream(dir + "/route", std::ios::binary) << from_file;
  struct Case {
    std::vector<std::string> options;
    std::optional<std::string> stored_route;
    std::string route;
  } cases[] = {{{"--api-host", "service.test"}, std::nullopt, built_in},
               {{"--api-host", "service.test", "--default-route-file", dir + "/route"}, std::nullopt, from_file},
               {{"--api-host", "service.test", "--default-route-file", dir + "/route"}, stored, stored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    std::filesystem::remove(dir + "/engine-double.txt");
    spawn(c.options);
    std::optional<Dict> configuration = Dict{};
    if (c.stored_route)
      configuration = Dict{{"dmg_defaults",
                            Value(Dict{{"base_url_data_for_vpn", Value(Bytes(c.stored_route->begin(), c.stored_route->end()))}})}};
    ASSERT_FALSE(client->start({{"ip", Value("10.0.0.1")}, {"authz", Value(Bytes{0x80})}}, configuration));
    EXPECT_EQ(message("data_collection:on"), "success");
    std::ifstream f(dir + "/engine-double.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}),
              "corvel_new " + hex(c.route) + "\ncorvel_capture https://service.test/api/proxy/capture\n");
    ASSERT_TRUE(client->stop(0));
    kill_daemon(SIGINT);
  }
}

TEST_F(Daemon, TheNextStartAfterACrashRestoresTheNetwork) {
  std::string before = tavo::testing::network_state("/etc/resolv.conf");
  spawn();
  ASSERT_FALSE(start());
  kill_daemon(SIGKILL);
  EXPECT_NE(tavo::testing::network_state("/etc/resolv.conf"), before);  // rules and DNS left behind
  spawn();
  EXPECT_EQ(tavo::testing::network_state("/etc/resolv.conf"), before);
}

TEST_F(Daemon, TerminationIsACrashAndTheCleanupRestoresTheNetwork) {
  std::string before = tavo::testing::network_state("/etc/resolv.conf");
  spawn();
  ASSERT_FALSE(start());
  client.reset();
  const auto ended = tavo::testing::end_child(pid, SIGTERM, 30s);
  pid = -1;
  ASSERT_TRUE(ended) << "the daemon did not end within 30 s of SIGTERM";
  const int status = *ended;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  std::ifstream f(dir + "/state/group/VQPLMDNX3T.com.tavo.macos/notify.log");
  std::string log(std::istreambuf_iterator<char>(f), {});
  EXPECT_NE(log.find("\n[CRASH] Signal Received: 15\n--- CRASH BACKTRACE ---\n"), std::string::npos) << log;
  EXPECT_NE(tavo::testing::network_state("/etc/resolv.conf"), before);
  // What the service manager runs after the daemon, however it ended.
  EXPECT_EQ(run(std::string(TUNNEL_DOUBLE_PATH) + " --cleanup --state-dir " + dir + "/state; echo $?"),
            "0\n");
  EXPECT_EQ(tavo::testing::network_state("/etc/resolv.conf"), before);
}

TEST_F(Daemon, StartErrorsReachTheClient) {
  spawn();
  auto err = client->start({}, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(tavo::platform::control::text_field(*err, "domain"), "PacketTunnelProvider");
  EXPECT_EQ(tavo::platform::control::int_field(*err, "code"), -1);
  EXPECT_EQ(tavo::platform::control::text_field(*err, "description"), "Missing stored authz");
  // The failed start left no provider behind: the next one starts.
  ASSERT_FALSE(start());
}

// Members of the daemon's group (uids 1001 and 1002 here, in the socket's group):
// tavo-tunnelctl as each of them. The stored credential serves only the member that
// stored it, and another member cannot point the API route at a server of its own.
TEST_F(Daemon, AMemberGetsNeitherAnotherMembersCredentialNorItsRoute) {
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  spawn({"--allow-uid", "1001", "--allow-uid", "1002"});
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  std::ofstream(dir + "/authz", std::ios::binary) << '\x80';
  // {"base_url_data_for_vpn": bin "https://member.example/"}
  const std::string url = "https://member.example/";
  std::ofstream(dir + "/route.msgpack", std::ios::binary)
      << std::string("\x81\xb5" "base_url_data_for_vpn\xc4", 23) << static_cast<char>(url.size()) << url;
  ::chmod((dir + "/authz").c_str(), 0644);
  ::chmod((dir + "/route.msgpack").c_str(), 0644);
  const auto as = [&](uid_t uid, const std::string& args) {
    const std::string cmd = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(st.st_gid) +
                            " --clear-groups " + TUNNELCTL_PATH + " --socket " + socket + " " + args +
                            " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  const auto stop = [&] { EXPECT_TRUE(client->stop(1)); };
  ASSERT_TRUE(as(1001, "start --ip 10.0.0.1 --authz-file " + dir + "/authz")) << "the owner stores a credential";
  stop();
  EXPECT_FALSE(as(1002, "start --ip 10.0.0.1")) << "another member started on the owner's credential";
  EXPECT_FALSE(as(1002, "start --ip 10.0.0.1 --dmg-defaults " + dir + "/route.msgpack"));
  EXPECT_TRUE(as(1001, "start --ip 10.0.0.1")) << "the owner starts on its stored credential";
  stop();
  // The owner's next start (or root's) does not go to the member's server.
  ASSERT_FALSE(start());
  stop();
  // The log shows the route redacted: a host's first letters stay.
  EXPECT_EQ(notify_log().find("https://me"), std::string::npos);
  EXPECT_NE(notify_log().find("[startTunnel] Startup failed - no stored authz"), std::string::npos);
}

// A member (uid 1001, in the socket's group) that floods the socket: 20,000 status
// requests it never reads the replies of, then thousands of connect-status-close
// cycles. Root's start and stop are still answered, and the daemon keeps neither a
// thread nor a stack per connection.
TEST_F(Daemon, AMemberFloodingTheSocketLocksNobodyOut) {
  if (std::system("command -v setpriv >/dev/null") != 0 || ::access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv and /usr/bin/python3";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  spawn({"--allow-uid", "1001"});
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  const auto count = [&](const char* what) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + what))
      ++n;
    return n;
  };
  const auto mappings = [&] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  };
  ASSERT_TRUE(client->call("status", {}));
  const auto threads_before = count("/task");
  const auto maps_before = mappings();
  // {"id": 1, "op": "status"} as one frame.
  const char* script =
      "import socket,sys,time\n"
      "f=bytes([0,0,0,15,0x82,0xa2,0x69,0x64,1,0xa2,0x6f,0x70,0xa6])+b'status'\n"
      "if sys.argv[2]=='flood':\n"
      "  s=socket.socket(socket.AF_UNIX)\n"
      "  s.connect(sys.argv[1])\n"
      "  s.setblocking(False)\n"
      "  sent=0\n"
      "  end=time.time()+20\n"
      "  while sent<20000 and time.time()<end:\n"
      "    try:\n"
      "      s.send(f); sent+=1\n"
      "    except BlockingIOError:\n"
      "      time.sleep(0.01)\n"
      "  print(sent, flush=True)\n"
      "  time.sleep(60)\n"
      "else:\n"
      "  for i in range(int(sys.argv[2])):\n"
      "    s=socket.socket(socket.AF_UNIX)\n"
      "    s.connect(sys.argv[1])\n"
      "    s.sendall(f)\n"
      "    if not s.recv(64): sys.exit(1)\n"
      "    s.close()\n";
  std::ofstream(dir + "/flood.py") << script;
  ::chmod((dir + "/flood.py").c_str(), 0644);
  const std::string as_member =
      "setpriv --reuid=1001 --regid=" + std::to_string(st.st_gid) + " --clear-groups /usr/bin/python3 " + dir +
      "/flood.py " + socket + " ";
  const pid_t flooder = tavo::testing::spawn_program({"/bin/sh", "-c", "exec " + as_member + "flood"});
  ASSERT_GT(flooder, 0);
  // Cycles of connect, status, close as the member, while the flood sits unread.
  ASSERT_EQ(std::system((as_member + "3000").c_str()), 0) << "the member's own cycles were not served";
  EXPECT_LE(count("/task"), threads_before) << "threads grew with the connections";
  EXPECT_LT(mappings(), maps_before + 200) << "the daemon kept something per connection";
  ASSERT_FALSE(start()) << "root's start was held up";
  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->stop(1)) << "root's stop was held up";
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s);
  tavo::testing::end_child(flooder, SIGKILL, 10s);
}

// A member sends "dmg_apps_set:" with property lists that would bring libplist down: 25,000
// nested arrays (375 KB of XML), 200,000 whose closing tags inside comments would hide their
// depth from a plain count (6 MB), and strings and keys holding a NUL character, on which it
// aborts. The daemon answers "failure" each time and goes on.
TEST_F(Daemon, AMembersHostilePropertyListIsRefused) {
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  const std::string member = started_for_member();
  ASSERT_FALSE(member.empty()) << "the daemon did not start";
  const auto deep = [](int levels, const char* after_open) {
    std::string s = "<plist version=\"1.0\">";
    for (int i = 0; i < levels; ++i) s += std::string("<array>") + after_open;
    for (int i = 0; i < levels; ++i) s += "</array>";
    return s + "</plist>";
  };
  // bplist00: a dictionary whose one key is the UTF-16 text "\u00e9" followed by U+0000.
  const std::string utf16_key_with_nul{'b', 'p', 'l', 'i', 's', 't', '0', '0', '\xD1', 1, 2, 0x62, 0, '\xE9', 0, 0,
                                       0x51, 'x', 8, 11, 16, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 3,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18};
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"25,000 arrays", deep(25000, "")},
      {"arrays behind comments", deep(200000, "<!--</array>-->")},
      {"a string holding a NUL",
       std::string("<plist version=\"1.0\"><array><string>a") + '\0' + "b</string></array></plist>"},
      {"a UTF-16 key holding a NUL", utf16_key_with_nul},
  };
  for (const auto& c : cases) {
    std::ofstream(dir + "/hostile.plist", std::ios::binary) << c.payload;
    ::chmod((dir + "/hostile.plist").c_str(), 0644);
    const std::string cmd = member + TUNNELCTL_PATH + " --socket " + socket +
                            " message dmg_apps_set: --payload-file " + dir + "/hostile.plist";
    EXPECT_EQ(run(cmd), "failure\n") << c.name;
    EXPECT_EQ(message("ping"), "pong") << c.name;
  }
  EXPECT_TRUE(client->stop(1));
}

// A second name (hard link) to another file stands in the container as "notify.log": a
// member asking the daemon to clear the logs leaves that file as it was.
TEST_F(Daemon, AMembersLogClearLeavesAFileOfTwoNamesAlone) {
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  const std::string member = started_for_member();
  ASSERT_FALSE(member.empty()) << "the daemon did not start";
  const std::string log = dir + "/state/group/VQPLMDNX3T.com.tavo.macos/notify.log", other = dir + "/other";
  std::ofstream(other) << "root's own\n";
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::link(other.c_str(), log.c_str()), 0);
  const std::string cmd = member + TUNNELCTL_PATH + " --socket " + socket + " message dmg_log_clear";
  EXPECT_EQ(run(cmd), "success\n");
  std::ifstream f(other);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "root's own\n");
  EXPECT_TRUE(client->stop(1));
}

// Without a writable caches folder, the engine's data would go to "brae_cache" in the
// temporary folder. A local user (uid 1001, no group) made that folder first and put a
// route cache of its own in it: the daemon does not start on it.
TEST_F(Daemon, AnotherUsersFolderInTheTemporaryFolderIsNotTheEnginesData) {
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string temp = dir + "/tmp";
  ASSERT_EQ(::mkdir(temp.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
  const std::string planted = temp + "/brae_cache/route.bin";
  ASSERT_EQ(std::system(("setpriv --reuid=1001 --regid=1001 --clear-groups sh -c 'mkdir -m 0777 " + temp +
                         "/brae_cache && echo planted > " + planted + "'")
                            .c_str()),
            0);
  tavo::testing::SpawnOptions opt;
  opt.env = {"TMPDIR=" + temp};
  spawn({}, dir + "/no/such/cache", opt);
  auto err = start();
  ASSERT_TRUE(err) << "the tunnel started on another user's folder";
  EXPECT_EQ(tavo::platform::control::text_field(*err, "description"), "No private data folder");
  std::ifstream f(planted);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "planted\n");
}

// The daemon as its systemd unit runs it: only CAP_NET_ADMIN, CAP_NET_RAW and CAP_CHOWN,
// no new privileges, umask 0077. It starts and stops the tunnel, restores the network, and
// the shared container's files keep the modes the host reads them with.
TEST_F(Daemon, RunsWithTheUnitsCapabilitiesAndUmask) {
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  const std::string before = tavo::testing::network_state("/etc/resolv.conf");
  spawn({}, {}, {},
        "umask 0077; exec setpriv --bounding-set=-all,+net_admin,+net_raw,+chown --inh-caps=-all "
        "--no-new-privs");
  ASSERT_NE(run("grep CapEff /proc/" + std::to_string(pid) + "/status").find("0000000000003001"), std::string::npos)
      << run("grep Cap /proc/" + std::to_string(pid) + "/status");
  auto err = start();
  ASSERT_FALSE(err) << tavo::platform::control::text_field(*err, "description").value_or("?");
  EXPECT_EQ(message("ping"), "pong");
  EXPECT_EQ(message("rules:abc"), "rules_applied");
  EXPECT_NE(run("ip -4 rule").find("lookup 29814"), std::string::npos);
  EXPECT_TRUE(client->stop(1));
  struct stat st {};
  const std::string log = dir + "/state/group/VQPLMDNX3T.com.tavo.macos/notify.log";
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  kill_daemon(SIGTERM);
  EXPECT_EQ(tavo::testing::network_state("/etc/resolv.conf"), before);
}

TEST_F(Daemon, CatalogueSeedIsWrittenForTheEnginesNextStart) {
  spawn();
  namespace ctl = tavo::platform::control;
  // No stored catalogue yet: an empty version.
  auto etag = client->call("catalog_etag", {});
  ASSERT_TRUE(etag);
  EXPECT_EQ(ctl::text_field(*etag, "etag"), "");
  std::ofstream(dir + "/catalog.etag") << "n1.a1.d1.g1.b1.di1.p1";
  EXPECT_EQ(ctl::text_field(*client->call("catalog_etag", {}), "etag"), "n1.a1.d1.g1.b1.di1.p1");

  Bytes seed = {0x84, 0xa1, 'v', 0x01};
  auto written = client->call("catalog_seed", {{"data", Value(seed)}});
  ASSERT_TRUE(written);
  EXPECT_EQ(ctl::field(*written, "error"), nullptr);
  std::ifstream in(dir + "/catalog.seed", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(seed.begin(), seed.end()));
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/catalog.seed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A seed must be bytes, and a link in the folder is replaced, never followed.
  EXPECT_TRUE(ctl::text_field(*client->call("catalog_seed", {{"data", Value("text")}}), "error"));
  std::filesystem::remove(dir + "/catalog.seed");
  std::ofstream(dir + "/elsewhere") << "keep";
  std::filesystem::create_symlink(dir + "/elsewhere", dir + "/catalog.seed");
  ASSERT_TRUE(client->call("catalog_seed", {{"data", Value(seed)}}));
  std::ifstream other(dir + "/elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "keep");
}

TEST_F(Daemon, NetworkLockOutlivesTheDaemonAndOnlyOffRemovesIt) {
  namespace ctl = tavo::platform::control;
  auto lock = [&](std::optional<bool> on) {
    Dict req;
    if (on) req["on"] = Value(*on);
    auto r = client->call("network_lock", req);
    if (!r) return std::string("<no answer>");
    if (auto e = ctl::text_field(*r, "error")) return "<error: " + *e + ">";
    auto* v = ctl::field(*r, "on");
    return v && v->as_bool() ? std::string(*v->as_bool() ? "on" : "off") : std::string("<no on>");
  };
  spawn();
  if (run("nft list tables >/dev/null 2>&1; echo $?") != "0\n")
    GTEST_SKIP() << "nftables cannot be used here";
  EXPECT_EQ(lock(std::nullopt), "off");
  EXPECT_EQ(lock(true), "on");
  // A datagram from this unmarked test process is refused on its way out.
  EXPECT_EQ(run("bash -c 'echo x >/dev/udp/192.0.2.2/9' 2>&1 | grep -c 'Operation not permitted'"), "1\n");
  // The switch is on or off, nothing else; the lock holds.
  EXPECT_EQ(client->call("network_lock", {{"on", Value("off")}}).value_or(Dict{}).count("error"), 1u);
  EXPECT_EQ(lock(std::nullopt), "on");

  // Killed, the daemon leaves the lock in force; restarted, it reports it.
  kill_daemon(SIGKILL);
  EXPECT_EQ(run("nft list tables inet"), "table inet tavo_lock\n");
  spawn();
  EXPECT_EQ(lock(std::nullopt), "on");
  // The kernel forgot the table (a reboot): the next start puts it back.
  kill_daemon(SIGINT);
  run("nft delete table inet tavo_lock");
  spawn();
  EXPECT_EQ(lock(std::nullopt), "on");
  EXPECT_EQ(run("nft list tables inet"), "table inet tavo_lock\n");

  EXPECT_EQ(lock(false), "off");
  EXPECT_EQ(run("nft list tables inet"), "");
  EXPECT_FALSE(std::filesystem::exists(dir + "/state/network.lock"));
  kill_daemon(SIGINT);
  spawn();
  EXPECT_EQ(lock(std::nullopt), "off");
}

}  // namespace

namespace {

// The logind stand-in (testing/logind) with its stdout read line by line.
struct Logind {
  pid_t pid = -1;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void spawn() {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    tavo::testing::SpawnOptions opt;
    opt.stdout_fd = p[1];
    pid = tavo::testing::spawn_program({"/usr/bin/python3", LOGIND_DIR "/logind_standin.py"}, opt);
    ::close(p[1]);
    if (pid <= 0) {
      ::close(p[0]);
      FAIL() << "cannot start python3";
    }
    reader = std::thread([this, fd = p[0]] {
      std::string buf;
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          buf.push_back(c);
          continue;
        }
        std::lock_guard lk(mu);
        lines.push_back(buf);
        buf.clear();
        cv.notify_all();
      }
      ::close(fd);
    });
  }
  bool saw(const std::string& line) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  void signal(int sig) { ::kill(pid, sig); }
  void stop() {
    if (pid <= 0) return;
    EXPECT_TRUE(tavo::testing::end_child(pid, SIGTERM, 10s)) << "the logind stand-in did not end within 10 s";
    pid = -1;
    if (reader.joinable()) reader.join();
  }
  ~Logind() { stop(); }
};

}  // namespace

TEST_F(Daemon, WithoutASystemBusSleepAndWakeComeOnlyOverTheSocket) {
  spawn();
  ASSERT_FALSE(start());
  ASSERT_TRUE(client->call("sleep", {}));
  ASSERT_TRUE(client->call("wake", {}));
  EXPECT_EQ(message("ping"), "pong");
  const std::string log = notify_log();
  EXPECT_EQ(count(log, "[SleepMonitor] no system bus at"), 1u) << log;
  EXPECT_EQ(count(log, "[sleep] System entering sleep state"), 1u) << log;
  EXPECT_EQ(count(log, "[wake] System waking from sleep state"), 1u) << log;
}

// logind on a private system bus (the real dbus-daemon): PrepareForSleep reaches the
// provider as the socket's sleep and wake do; the delay lock is closed once the tunnel is
// ready for sleep and taken again after resume, and again from a logind that restarted.
TEST_F(Daemon, SleepAndResumeFollowLogind) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  if (run("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null && echo ok") != "ok\n")
    GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
  std::string address = run(std::string(LOGIND_DIR "/bus.sh ") + dir + "/bus");
  if (!address.empty() && address.back() == '\n') address.pop_back();
  ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
  struct BusGuard {
    std::string pidfile;
    ~BusGuard() { run("kill $(cat " + pidfile + ") 2>/dev/null"); }
  } bus_guard{dir + "/bus/dbus.pid"};
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  Logind logind;
  logind.spawn();
  ASSERT_TRUE(logind.saw("ready"));
  spawn();
  ASSERT_FALSE(start());
  ASSERT_TRUE(logind.saw("inhibit sleep Tavo_tunnel delay 1"));

  logind.signal(SIGUSR1);
  ASSERT_TRUE(logind.saw("sleep"));
  ASSERT_TRUE(logind.saw("released 1"));
  EXPECT_EQ(count(notify_log(), "[sleep] System entering sleep state"), 1u) << notify_log();

  logind.signal(SIGUSR2);
  ASSERT_TRUE(logind.saw("wake"));
  ASSERT_TRUE(logind.saw("inhibit sleep Tavo_tunnel delay 2"));
  EXPECT_EQ(count(notify_log(), "[wake] System waking from sleep state"), 1u) << notify_log();
  EXPECT_EQ(message("ping"), "pong");

  // logind restarts: the new one hands out the next lock, and its signals count.
  logind.stop();
  Logind again;
  again.spawn();
  ASSERT_TRUE(again.saw("ready"));
  ASSERT_TRUE(again.saw("inhibit sleep Tavo_tunnel delay 1"));
  again.signal(SIGUSR1);
  ASSERT_TRUE(again.saw("released 1"));
  EXPECT_EQ(count(notify_log(), "[sleep] System entering sleep state"), 2u) << notify_log();
  EXPECT_EQ(count(notify_log(), "[SleepMonitor]"), 0u) << notify_log();
  ASSERT_TRUE(client->stop(0));
}

// The system bus is not there when the daemon starts, comes later, then goes away and comes
// back: each time the sleep monitor connects again by itself, takes a new delay lock from
// the logind of that bus and follows its sleep and resume. One line says the bus is missing
// or lost, one that it is back.
TEST_F(Daemon, SleepMonitorConnectsAgainWhenTheSystemBusComesBack) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  if (run("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null && echo ok") != "ok\n")
    GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
  const std::string bus_dir = dir + "/bus";
  struct BusGuard {
    std::string pidfile;
    ~BusGuard() { run("kill $(cat " + pidfile + ") 2>/dev/null"); }
  } bus_guard{bus_dir + "/dbus.pid"};
  auto bring_up_bus = [&] {
    std::string address = run(std::string(LOGIND_DIR "/bus.sh ") + bus_dir);
    return address.rfind("unix:path=" + bus_dir + "/system_bus_socket", 0) == 0;
  };
  auto wait_for_log = [&](const std::string& needle, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count(notify_log(), needle) < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return count(notify_log(), needle) == n;
  };
  auto sleep_and_wake = [&](Logind& logind, int sleeps) {
    ASSERT_TRUE(logind.saw("ready"));
    ASSERT_TRUE(logind.saw("inhibit sleep Tavo_tunnel delay 1"));
    logind.signal(SIGUSR1);
    ASSERT_TRUE(logind.saw("released 1"));
    EXPECT_EQ(count(notify_log(), "[sleep] System entering sleep state"), std::size_t(sleeps)) << notify_log();
    logind.signal(SIGUSR2);
    ASSERT_TRUE(logind.saw("inhibit sleep Tavo_tunnel delay 2"));
    EXPECT_EQ(count(notify_log(), "[wake] System waking from sleep state"), std::size_t(sleeps)) << notify_log();
  };
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_dir + "/system_bus_socket").c_str(), 1);

  spawn();
  ASSERT_FALSE(start());
  ASSERT_TRUE(wait_for_log("[SleepMonitor] no system bus at", 1)) << notify_log();

  ASSERT_TRUE(bring_up_bus());
  {
    Logind logind;
    logind.spawn();
    ASSERT_NO_FATAL_FAILURE(sleep_and_wake(logind, 1));
    EXPECT_EQ(count(notify_log(), "is back"), 1u) << notify_log();

    // The bus goes away (logind with it) while the daemon runs.
    run("kill $(cat " + bus_dir + "/dbus.pid); while kill -0 $(cat " + bus_dir + "/dbus.pid) 2>/dev/null; do sleep 0.05; done");
    ASSERT_TRUE(wait_for_log("[SleepMonitor] system bus connection lost:", 1)) << notify_log();
    logind.stop();
  }
  EXPECT_EQ(message("ping"), "pong");

  ASSERT_TRUE(bring_up_bus());
  Logind again;
  again.spawn();
  ASSERT_NO_FATAL_FAILURE(sleep_and_wake(again, 2));
  const std::string log = notify_log();
  EXPECT_EQ(count(log, "[SleepMonitor] no system bus at"), 1u) << log;
  EXPECT_EQ(count(log, "[SleepMonitor] system bus connection lost:"), 1u) << log;
  EXPECT_EQ(count(log, "is back"), 2u) << log;
  ASSERT_TRUE(client->stop(0));
}
