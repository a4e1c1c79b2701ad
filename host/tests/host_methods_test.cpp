/*
 * Checks HostMethods from the outside: a method name and its arguments are encoded to bytes, given
 * to the host, and the envelope that comes back is decoded and compared. Calls go either through
 * handle(), which returns the answer, or through handleAsync(), whose callback fills a promise the
 * test waits on. The tunnel behind the host is swapped by passing a different relay to the
 * constructor, and kept state lives in a temporary folder named after the process. A few free
 * functions, such as storefrontRegion, checkStateDir and networkStatusOf, are tested directly.
 */
#include "host/host_methods.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "host/tunnel_events.hpp"
#include "host/tunnel_relay.hpp"
#include "platform/netlink/path_monitor.hpp"
#include "lib/methodcodec/codec.hpp"
#include "lib/methodcodec/json.hpp"

namespace mc = tavo::methodcodec;

namespace {
// Takes the synchronous path through handle(). An answer that does not decode fails the test but
// still returns a default envelope, so the caller does not dereference an empty result.
mc::Envelope call(tavo::host::HostMethods& h, const std::string& method, mc::MethodValue args = {}) {
  auto bytes = mc::encode_method_call(method, args);
  auto out = h.handle("method.main", bytes);
  auto env = mc::decode_envelope(out);
  EXPECT_TRUE(env) << method;
  return env ? *env.value : mc::Envelope{};
}
}  // namespace

TEST(HostMethods, AnswersWithLinuxMeanings) {
  auto dir = std::filesystem::temp_directory_path() / ("tavo-host-test-" + std::to_string(::getpid()));
  tavo::host::HostMethods h(dir);
  auto initial = call(h, "initial");
  ASSERT_TRUE(initial.success);
  EXPECT_EQ(*initial.result.as_string(), dir.string());
  EXPECT_TRUE(call(h, "closeOtherVpn").success);
  // This host was built without a relay, so a start fails with a code while the status query below
  // still succeeds.
  auto tunnel = call(h, "tunnel.start");
  EXPECT_FALSE(tunnel.success);
  EXPECT_EQ(tunnel.error_code, "unavailable");
  // Without the daemon the tunnel is not running: a boolean, as the core reads it.
  auto status = call(h, "tunnel.status");
  ASSERT_TRUE(status.success);
  EXPECT_EQ(*status.result.as_bool(), false);
  // A method the host does not have gets a clear error.
  auto nope = call(h, "nope");
  EXPECT_FALSE(nope.success);
  EXPECT_EQ(nope.error_code, "not_implemented");
  // The switch is read from the "value" entry of a map, so a bare string is refused and the map
  // with a boolean is taken.
  EXPECT_FALSE(call(h, "setDataCollectionSwitch", mc::MethodValue("yes")).success);
  EXPECT_TRUE(
      call(h, "setDataCollectionSwitch", mc::method_args_map({{"value", mc::MethodValue(true)}})).success);
  EXPECT_FALSE(call(h, "transport.buildConfig.set").success);
  EXPECT_FALSE(call(h, "isNetworkLock").success);
  // Version and build number are the build's own, never empty.
  EXPECT_EQ(*call(h, "getClientVersion").result.as_string(), TAVO_EXPECTED_VERSION);
  EXPECT_EQ(*call(h, "getClientBuildNumber").result.as_string(), TAVO_EXPECTED_BUILD);
  EXPECT_NE(std::string(TAVO_EXPECTED_VERSION), "");
  EXPECT_NE(std::string(TAVO_EXPECTED_BUILD), "");
  // TAVO_EXPECTED_VERSION has to be a string literal, because the compiler joins it to the
  // literals on either side.
  EXPECT_EQ(*call(h, "userAgent").result.as_string(), "Tavo/" TAVO_EXPECTED_VERSION " (Linux)");
  EXPECT_EQ(*call(h, "checkNetworkPermission").result.as_int(), 1);
  EXPECT_TRUE(call(h, "showDock").success);
  // The device id is derived for this application, never the machine id itself.
  auto id = call(h, "deviceUuid");
  std::ifstream machine("/etc/machine-id");
  std::string raw;
  // The checks inside run only where the machine has a first line in that file, so a system
  // without one still passes.
  if (id.success && std::getline(machine, raw)) {
    const std::string& text = *id.result.as_string();
    EXPECT_EQ(text.size(), 36u);
    // In the 8-4-4-4-12 layout the version digit follows 8 + 1 + 4 + 1 characters, which puts it
    // at index 14.
    EXPECT_EQ(text[14], '4');
    std::string compact;
    for (char c : text)
      if (c != '-') compact += c;
    // With its dashes taken out the id has the same 32-character form as the machine id, so the
    // two can be compared directly.
    EXPECT_NE(compact, raw.substr(0, 32));
    EXPECT_EQ(*call(h, "getDeviceUUID").result.as_string(), text);
  }
}

// The device id comes from the machine id the system keeps (systemd's, else D-Bus's); a system
// with neither answers null, so that App makes an identifier of its own.
TEST(HostMethods, DeviceIdFollowsTheMachineIdAndIsNullWithoutOne) {
  const auto base = std::filesystem::temp_directory_path() / ("tavo-host-mid-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    const char* path;  // where the machine id lies under the root, or none
    const char* content;
  } cases[] = {
      {"systemd", "etc/machine-id", "0123456789abcdef0123456789abcdef\n"},
      {"dbus", "var/lib/dbus/machine-id", "fedcba9876543210fedcba9876543210\n"},
      {"none", nullptr, nullptr},
      {"unreadable", "etc/machine-id", "not-a-machine-id\n"},
  };
  // Holds the id of the last case that had one. It is empty for the systemd case, and the D-Bus
  // case is then compared with the systemd id.
  std::string seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = base / c.name;
    std::filesystem::create_directories(root);
    if (c.path) {
      std::filesystem::create_directories((root / c.path).parent_path());
      std::ofstream(root / c.path) << c.content;
    }
    tavo::host::HostMethods h(base / "state");
    // The root set here is also where the machine id is looked up, which keeps the real machine's
    // files out of the cases.
    h.setAccessProbe(root, std::nullopt);
    for (const char* method : {"deviceUuid", "getDeviceUUID"}) {
      auto id = call(h, method);
      ASSERT_TRUE(id.success) << method << ": " << id.error_code;
      // Tells a usable machine id by length: 32 digits and the newline make 33 characters, while
      // "not-a-machine-id" and its newline make 17 and must answer null, as a missing file does.
      if (c.path && std::string(c.content).size() > 32) {
        const auto* text = id.result.as_string();
        ASSERT_TRUE(text) << method;
        EXPECT_EQ(text->size(), 36u);
        EXPECT_EQ((*text)[14], '4');
        EXPECT_EQ(text->find(std::string(c.content).substr(0, 32)), std::string::npos);
        EXPECT_NE(*text, seen);  // another machine id gives another device id
      } else {
        EXPECT_TRUE(id.result.is_null()) << method;
      }
    }
    // Updated only after both methods were compared with the previous case. Done inside the loop,
    // the second method would be compared with the first one's id for the same machine.
    const auto last = call(h, "deviceUuid");
    if (const auto* text = last.result.as_string()) seen = *text;
  }
  std::filesystem::remove_all(base);
}

TEST(HostMethods, KeepsTheContextAppGivesIt) {
  auto dir = std::filesystem::temp_directory_path() / ("tavo-host-ctx-" + std::to_string(::getpid()));
  tavo::host::HostMethods h(dir);
  // Before the first context arrives there is none, rather than one with default values.
  EXPECT_FALSE(h.hostContext());
  // Builds the argument map with three replaceable entries. The fixed localeTag is sent along too,
  // yet the kept context still equals one made of the widget locale and the icon flag alone.
  auto context = [](mc::MethodValue inputs, mc::MethodValue locale, mc::MethodValue icons) {
    return mc::method_args_map({{"inputs", std::move(inputs)}, {"widgetLocale", std::move(locale)},
                                {"useAppInitialIcons", std::move(icons)}, {"localeTag", mc::MethodValue("de-AT")}});
  };
  const mc::MethodValue inputs = mc::method_args_map({{"token", mc::MethodValue("tok")}});
  auto ok = call(h, "tavoHost.context.set", context(inputs, "de", true));
  ASSERT_TRUE(ok.success);
  EXPECT_EQ(*ok.result.as_bool(), true);
  EXPECT_EQ(h.hostContext(), (tavo::host::HostContext{"de", true}));
  // A context the host cannot read is refused and the last one stays.
  for (auto bad : {context(mc::MethodValue("x"), "de", false), context(inputs, 3, false),
                   context(inputs, "de", "yes"), mc::MethodValue("context")}) {
    // The four values spoil one thing each: inputs as a string, the locale as a number, the icon
    // flag as a word, and an argument that is no map. The first two carry a false icon flag, so a
    // partly stored context would show in the comparison after the loop.
    auto refused = call(h, "tavoHost.context.set", bad);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error_code, "bad_argument");
  }
  EXPECT_EQ(h.hostContext(), (tavo::host::HostContext{"de", true}));
  // A later readable context replaces both fields, not just the one that differs.
  EXPECT_TRUE(call(h, "tavoHost.context.set", context(inputs, "en", false)).success);
  EXPECT_EQ(h.hostContext(), (tavo::host::HostContext{"en", false}));
}

TEST(HostMethods, NetworkLogFilesAreListedAndDeleted) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("tavo-host-logs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tavo::host::HostMethods h(dir);
  // Creating the host does not create the log, so the list starts empty rather than naming a file
  // that is not there.
  EXPECT_TRUE(call(h, "get.network.log").result.as_list()->empty());
  call(h, "add.network.log", mc::method_args_map({{"logContent", mc::MethodValue("x")}}));
  {
    // The line is stamped with the local time it was written.
    std::ifstream in(dir / "network.log");
    std::string written;
    // The host is still alive here, so the line must have reached the file by the time the call
    // returned.
    std::getline(in, written);
    EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4} x)"))) << written;
  }
  auto files = call(h, "get.network.log");
  ASSERT_EQ(files.result.as_list()->size(), 1u);
  EXPECT_EQ(*(*files.result.as_list())[0].as_string(), (dir / "network.log").string());
  // This host has no relay to fetch the tunnel's logs, so the copies are written by hand. Deleting
  // the network log has to take both of them along.
  std::ofstream(dir / "tunnel-notify.log") << "copied";
  std::ofstream(dir / "tunnel-library.log") << "copied";
  EXPECT_TRUE(*call(h, "delete.network.log").result.as_bool());
  EXPECT_FALSE(fs::exists(dir / "network.log"));
  EXPECT_FALSE(fs::exists(dir / "tunnel-notify.log"));
  EXPECT_FALSE(fs::exists(dir / "tunnel-library.log"));
  // The wipe's call stops the tunnel; without a tunnel to reach that is an error, never a success.
  auto removed = call(h, "removeVpnConfig");
  EXPECT_FALSE(removed.success);
  EXPECT_EQ(removed.error_code, "unavailable");
  fs::remove_all(dir);
}

namespace {
// A relay that has the tunnel's logs and records the endpoint list it is given.
struct RecordingRelay : tavo::host::TunnelRelay {
  // Keeps the last list only, since each call replaces it.
  std::vector<std::uint8_t> endpoints;
  // Refuses whatever is forwarded, so a success seen in a test using this relay was produced by
  // the host itself.
  std::vector<std::uint8_t> call(const std::string&, const std::vector<std::uint8_t>&) override {
    return mc::encode_error_envelope("unavailable", "", mc::MethodValue());
  }
  // Only one of the logs exists here; the other names give nullopt, and the host must then list a
  // single copy instead of failing.
  std::optional<std::vector<std::uint8_t>> providerLog(const std::string& name) override {
    if (name != "notify.log") return std::nullopt;
    return std::vector<std::uint8_t>{'o', 'k', '\n'};
  }
  void setEndpointList(std::vector<std::uint8_t> list) override { endpoints = std::move(list); }
};
}  // namespace

// The tunnel's own logs are copied next to the host's, the endpoint list outlives the host and
// reaches the tunnel, and the learn mode takes its three words only.
TEST(HostMethods, TunnelLogsEndpointListAndLearnModeAreKeptByTheHost) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("tavo-host-keep-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto relay = std::make_unique<RecordingRelay>();
    // Taken before the relay is moved into the host, which owns it from then on. The pointer is
    // good only until the host goes at the end of this block.
    auto* seen = relay.get();
    tavo::host::HostMethods h(dir, std::move(relay));
    std::promise<std::vector<std::uint8_t>> p;
    // The promise lets the test wait for the answer whichever thread the callback runs on.
    h.handleAsync("method.main", mc::encode_method_call("get.network.log", {}),
                  [&](std::vector<std::uint8_t> out) { p.set_value(std::move(out)); });
    auto files = mc::decode_envelope(p.get_future().get());
    ASSERT_TRUE(files && files.value->success);
    ASSERT_EQ(files.value->result.as_list()->size(), 1u);
    const std::string copy = *(*files.value->result.as_list())[0].as_string();
    EXPECT_EQ(copy, (dir / "tunnel-notify.log").string());
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the copy is readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(call(h, "vpn.baseUrl.get").result.is_null());
    // The list must be bytes and must hold something: text and an empty byte string are both
    // refused before anything is kept.
    EXPECT_FALSE(call(h, "vpn.baseUrl.set", mc::method_args_map({{"data", mc::MethodValue("text")}})).success);
    EXPECT_FALSE(call(h, "vpn.baseUrl.set", mc::method_args_map({{"data", mc::MethodValue(mc::Bytes{})}})).success);
    mc::Bytes list = {0x91, 0x93, 0xa4, 'h', 'o', 's', 't', 0xcd, 0x01, 0xbb, 0xc0};
    EXPECT_TRUE(call(h, "vpn.baseUrl.set", mc::method_args_map({{"data", mc::MethodValue(list)}})).success);
    // The relay must hold the same bytes as were sent, and the get below must return them, so the
    // host passes the list on without rewriting it.
    EXPECT_EQ(seen->endpoints, std::vector<std::uint8_t>(list.begin(), list.end()));
    EXPECT_EQ(*call(h, "vpn.baseUrl.get").result.as_bytes(), list);

    // "active" is what a host answers when no mode was ever kept.
    EXPECT_EQ(*call(h, "getAppLearnMode").result.as_string(), "active");
    for (const char* bad : {"", "Pause", "paused"})
      EXPECT_FALSE(call(h, "setAppLearnMode", mc::method_args_map({{"appLearnMode", mc::MethodValue(bad)}})).success)
          << bad;
    // "pause" differs from the default, so the second host can only report it by reading what was
    // stored.
    EXPECT_TRUE(call(h, "setAppLearnMode", mc::method_args_map({{"appLearnMode", mc::MethodValue("pause")}})).success);
  }
  // A new host reads back what the last one kept, and hands the list to its tunnel at once.
  auto relay = std::make_unique<RecordingRelay>();
  auto* seen = relay.get();
  tavo::host::HostMethods again(dir, std::move(relay));
  // The list above has 11 bytes. No call was made on this host yet, so the relay can only have got
  // them while the host was being constructed.
  EXPECT_EQ(seen->endpoints.size(), 11u);
  EXPECT_EQ(*call(again, "getAppLearnMode").result.as_string(), "pause");
  fs::remove_all(dir);
}

TEST(HostMethods, StandInTunnelAnswersFromTheHostThread) {
  tavo::host::HostMethods h("/nonexistent", tavo::host::makeStandInTunnel());
  std::promise<std::pair<std::thread::id, std::vector<std::uint8_t>>> p;
  h.handleAsync("method.main", mc::encode_method_call("tunnel.start", {}),
                [&](std::vector<std::uint8_t> out) {
                  // The thread id has to be taken inside the callback, the only place where it
                  // names the thread that delivers the answer.
                  p.set_value({std::this_thread::get_id(), std::move(out)});
                });
  auto [thread, bytes] = p.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  auto env = mc::decode_envelope(bytes);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env.value->success);
  // handle() on the test's thread must see the state that the start on the host's thread has just
  // changed.
  EXPECT_EQ(*call(h, "tunnel.status").result.as_bool(), true);
  EXPECT_TRUE(call(h, "tunnel.stop").success);
  EXPECT_EQ(*call(h, "tunnel.status").result.as_bool(), false);
  // Removing the VPN configuration stops a running tunnel, on the host's thread as well.
  call(h, "tunnel.start");
  // The tunnel was stopped above and has to run again here; otherwise the removal could succeed
  // with nothing to stop.
  ASSERT_EQ(*call(h, "tunnel.status").result.as_bool(), true);
  std::promise<std::vector<std::uint8_t>> removed;
  h.handleAsync("method.main", mc::encode_method_call("removeVpnConfig", {}),
                [&](std::vector<std::uint8_t> out) { removed.set_value(std::move(out)); });
  auto answer = mc::decode_envelope(removed.get_future().get());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer.value->success);
  // The removal answers success with a null result, so a caller must look at the success flag and
  // not at a returned value.
  EXPECT_TRUE(answer.value->result.is_null());
  EXPECT_EQ(*call(h, "tunnel.status").result.as_bool(), false);
}

TEST(HostMethods, VpnPermissionIsAnsweredAsTheHostsOwnCall) {
  // Granted where the tunnel can be used; refused where the daemon is not there to let us in.
  struct Case {
    // A unique_ptr makes the case impossible to copy, which is why the loop takes each one by
    // reference and moves the relay out of it.
    std::unique_ptr<tavo::host::TunnelRelay> relay;
    bool granted;
  };
  Case cases[2] = {{tavo::host::makeStandInTunnel(), true},
                   {tavo::host::makeDaemonTunnel("/nonexistent/tunnel.sock"), false}};
  for (auto& c : cases) {
    tavo::host::HostMethods h("/nonexistent", std::move(c.relay));
    std::promise<std::vector<std::uint8_t>> event;
    // Set before the request is made, so the event cannot arrive while there is no sink. The
    // promise takes one value, and a second event would make set_value throw.
    h.setEventSink([&](std::vector<std::uint8_t> bytes) { event.set_value(std::move(bytes)); });
    std::promise<std::vector<std::uint8_t>> replied;
    h.handleAsync(
        "method.main",
        mc::encode_method_call("requestVpnPermission",
                               mc::method_args_map({{"networkLockChecked", mc::MethodValue(false)}})),
        [&](std::vector<std::uint8_t> out) { replied.set_value(std::move(out)); });
    auto reply = mc::decode_envelope(replied.get_future().get());
    ASSERT_TRUE(reply);
    // The reply only says that the request was taken, so it is a success even where permission is
    // refused. The verdict comes separately, as the event awaited below.
    EXPECT_TRUE(reply.value->success);
    auto answered = event.get_future();
    // The limit turns an event that does not come into a failure; get() alone would wait forever.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = mc::decode_method_call(answered.get());
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value->method, "vpnPermissionResult");
    // The argument is a bare boolean and not a map, unlike the request's own arguments.
    EXPECT_EQ(*result.value->args.as_bool(), c.granted);
  }
}

TEST(HostMethods, StorefrontRegionFromTheSystemLocale) {
  using tavo::host::storefrontRegion;
  // The region is the part after the underscore with the charset cut off: "de_DE.UTF-8" gives
  // "DE".
  EXPECT_EQ(storefrontRegion(nullptr, nullptr, "de_DE.UTF-8"), "DE");
  // The first argument wins over the "en_US" behind it, and its lower-case "br" is raised to "BR".
  EXPECT_EQ(storefrontRegion("pt_br", "en_US", "C"), "BR");
  EXPECT_EQ(storefrontRegion("", nullptr, "C.UTF-8"), "");
  EXPECT_EQ(storefrontRegion(nullptr, nullptr, nullptr), "");
  // An underscore is not enough: "1" is no two-letter region, so the answer is empty, as it is for
  // a missing locale.
  EXPECT_EQ(storefrontRegion(nullptr, nullptr, "en_1"), "");
}

TEST(HostMethods, StateFolderMustBePrivateAndOurs) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("tavo-host-state-" + std::to_string(::getpid()));
  // The first check has to find nothing there, because it also tests that the folder gets created.
  fs::remove_all(dir);
  EXPECT_EQ(tavo::host::checkStateDir(dir), "");  // created 0700
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(tavo::host::checkStateDir(dir), "its mode is not 0700");
  fs::remove_all(dir);
  fs::create_symlink("/tmp", dir);
  // The link leads to a real folder, so this answer shows that the link itself is examined and not
  // what it points to.
  EXPECT_EQ(tavo::host::checkStateDir(dir), "it is not a folder");
  fs::remove(dir);
  // Giving a folder to another user needs root, so other users leave this part out.
  if (::getuid() == 0) {
    // A folder of another user is refused, whatever its mode.
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    // The mode is already 0700, which leaves ownership as the one thing to refuse.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(tavo::host::checkStateDir(dir), "it belongs to another user");
    fs::remove_all(dir);
  }
}

TEST(HostMethods, NetworkLogIsPrivateAndNeverFollowsALink) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("tavo-host-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tavo::host::HostMethods h(dir);
  EXPECT_TRUE(
      call(h, "add.network.log", mc::method_args_map({{"logContent", mc::MethodValue("line one")}})).success);
  EXPECT_EQ(fs::status(dir / "network.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The regular file has to go first, since a link cannot be created under a name that is taken.
  fs::remove(dir / "network.log");
  // The link's target exists and is empty, so one byte written through the link would change its
  // size.
  std::ofstream(dir / "target") << "";
  fs::create_symlink(dir / "target", dir / "network.log");
  // The answer to this call is not checked; what counts is that the target still has 0 bytes
  // afterwards.
  call(h, "add.network.log", mc::method_args_map({{"logContent", mc::MethodValue("line two")}}));
  EXPECT_EQ(fs::file_size(dir / "target"), 0u);
  fs::remove_all(dir);
}

TEST(HostMethods, MalformedBytesGetAnErrorEnvelope) {
  tavo::host::HostMethods h("/nonexistent");
  const std::vector<std::uint8_t> junk = {0xff, 0x01, 0x02};
  // Calls handle() directly, because the call() helper would encode a well-formed message. Even
  // unreadable input is answered with an envelope that decodes, so the caller gets a code to act
  // on.
  auto env = mc::decode_envelope(h.handle("method.main", junk));
  ASSERT_TRUE(env);
  EXPECT_FALSE(env.value->success);
  EXPECT_EQ(env.value->error_code, "bad_message");
}

TEST(HostMethods, NetworkStatusIsThePathsDefaultRoute) {
  using tavo::platform::InterfaceType;
  using tavo::platform::NetInterface;
  using tavo::platform::NetworkPath;
  using tavo::platform::PathStatus;
  struct Case {
    NetworkPath path;
    std::string iface;
    bool status;
  } cases[] = {
      {{PathStatus::satisfied, {{"wl0", InterfaceType::wifi, 2, true}}}, "wifi", true},
      {{PathStatus::satisfied, {{"e0", InterfaceType::wiredEthernet, 2, false}, {"tun0", InterfaceType::other, 3, true}}},
       "other",
       true},
      {{PathStatus::satisfied, {{"e0", InterfaceType::wiredEthernet, 2, true}, {"wl0", InterfaceType::wifi, 3, true}}},
       "ethernet",
       true},
      // Interfaces without a way out, and a path that is not satisfied, report no network.
      {{PathStatus::unsatisfied, {{"e0", InterfaceType::wiredEthernet, 2, false}}}, "", false},
      {{PathStatus::unsatisfied, {{"e0", InterfaceType::wiredEthernet, 2, true}}}, "", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    // An interface counts only when its last field is true: e0 with false is passed over for tun0,
    // which gives "other". When e0 and wl0 both have it, the answer is e0's "ethernet", the one
    // listed first.
    const auto r = tavo::host::networkStatusOf(c.path);
    EXPECT_EQ(r.usedInterfaces, c.iface) << c.iface;
    EXPECT_EQ(r.status, c.status) << c.iface;
  }
  // The status travels to App as an encoded method call with named arguments, so both names are
  // part of the agreement with the receiver.
  auto callBytes = tavo::host::networkStatusCall({"wifi", true});
  auto decoded = mc::decode_method_call(callBytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value->method, "networkStatusChanged");
  EXPECT_EQ(*decoded.value->args.find("usedInterfaces")->as_string(), "wifi");
}

// Canned answers by method name (test builds): those methods get the file's answers, every
// call is recorded, the host answers the rest itself, and a file it cannot use is refused.
TEST(HostMethods, CannedAnswersByMethodNameAndTheCallRecord) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("tavo-host-canned-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Each row breaks the file in one way: the wrong top level, an answer that is no object, an
  // extra key, an error that is no string, a "never" that is false, and JSON that ends early.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"[1, 2]", "is not a JSON object"},
      {"{\"tunnel.status\": true}", "the answer of tunnel.status needs"},
      {"{\"tunnel.status\": {\"result\": true, \"x\": 1}}", "the answer of tunnel.status needs"},
      {"{\"tunnel.status\": {\"error\": 3}}", "the answer of tunnel.status needs"},
      {"{\"tunnel.status\": {\"never\": false}}", "the answer of tunnel.status needs"},
      {"{\"tunnel.status\": ", "is not a JSON object"},
  };
  for (const auto& b : bad) {
    // Opening the file again truncates the previous row's text, and the temporary stream closes at
    // the end of the statement, so the loader sees the whole text.
    std::ofstream(dir / "answers.json") << b.text;
    // A fresh string for each row keeps an earlier message from satisfying the search below.
    std::string error;
    EXPECT_FALSE(tavo::host::loadCannedAnswers(dir / "answers.json", error)) << b.text;
    EXPECT_NE(error.find(b.error), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(tavo::host::loadCannedAnswers(dir / "missing.json", error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);

  // An answer takes one of three forms: a result of any JSON shape, an error code with a message,
  // or "never" set to true.
  std::ofstream(dir / "answers.json")
      << R"({"tunnel.status": {"result": true}, "tunnel.start": {"error": "denied", "message": "no permission"},
             "getClientVersion": {"result": {"v": [1, "x"]}}, "closeOtherVpn": {"never": true}})";
  auto answers = tavo::host::loadCannedAnswers(dir / "answers.json", error);
  ASSERT_TRUE(answers) << error;
  tavo::host::HostMethods h(dir / "state");
  h.setCannedAnswers(std::move(*answers), dir / "calls.jsonl");
  // The argument is the same for each call, so the record can be compared line by line below.
  auto ask = [&h](const std::string& method) {
    std::promise<std::vector<std::uint8_t>> p;
    h.handleAsync("method.main", mc::encode_method_call(method, mc::method_args_map({{"k", mc::MethodValue(7)}})),
                  [&p](std::vector<std::uint8_t> out) { p.set_value(std::move(out)); });
    auto env = mc::decode_envelope(p.get_future().get());
    EXPECT_TRUE(env);
    return env ? *env.value : mc::Envelope{};
  };
  auto status = ask("tunnel.status");
  ASSERT_TRUE(status.success);
  EXPECT_EQ(*status.result.as_bool(), true);  // without a daemon the host itself says false
  auto start = ask("tunnel.start");
  EXPECT_FALSE(start.success);
  EXPECT_EQ(start.error_code, "denied");
  EXPECT_EQ(start.error_message.value_or(""), "no permission");
  // A nested value survives the way from JSON through the encoded envelope and back, with the
  // number and the string keeping their types.
  EXPECT_EQ(mc::to_json(ask("getClientVersion").result), nlohmann::json::parse(R"({"v": [1, "x"]})"));
  // A call whose answer is "never" is taken, recorded and never answered: its reply is let go
  // without a call.
  auto unanswered = std::make_shared<int>(0);
  h.handleAsync("method.main", mc::encode_method_call("closeOtherVpn", mc::method_args_map({{"k", mc::MethodValue(7)}})),
                [unanswered](std::vector<std::uint8_t>) { ++*unanswered; });
  // The callback holds a second reference to the counter. A count back at 1 right after
  // handleAsync() returns shows that the host has already destroyed the callback, and the 0 below
  // that it did not call it.
  EXPECT_EQ(unanswered.use_count(), 1);
  EXPECT_EQ(*unanswered, 0);
  auto own = ask("nope");
  EXPECT_EQ(own.error_code, "not_implemented");
  // The host is still alive while the record is read, so each line must be written out by the time
  // its call is over.
  std::ifstream log(dir / "calls.jsonl");
  std::vector<nlohmann::json> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(nlohmann::json::parse(l));
  // Four calls with canned answers and one the host answered itself; the call that got no answer
  // has its line too.
  ASSERT_EQ(lines.size(), 5u);
  const char* methods[] = {"tunnel.status", "tunnel.start", "getClientVersion", "closeOtherVpn", "nope"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i]["method"], methods[i]);
    EXPECT_EQ(lines[i]["args"], nlohmann::json::parse(R"({"k": 7})"));
    // Indices 0 to 3 have an entry in the file and are marked as canned; "nope" at index 4 has
    // none.
    EXPECT_EQ(lines[i]["canned"], i < 4);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "calls.jsonl").c_str(), &st), 0);
  // The record holds call arguments, so it gets the same owner-only mode as the logs.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}
