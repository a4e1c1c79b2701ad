// The host's network answers in a namespace of the test's own: "getCurrentNetworkStatus" and
// "test.current.connectivity" give what the path monitor sees, not whether a default route
// line exists.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "host/host_methods.hpp"
#include "host/tunnel_events.hpp"
#include "lib/methodcodec/codec.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/netlink/path_monitor.hpp"
#include "platform/netlink/tests/netns.hpp"

namespace {

namespace mc = tavo::methodcodec;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavo::testing::run;

// The defaults are the answer for no network.
struct Answer {
  std::string usedInterfaces;
  bool status = false;
  bool connectivity = false;
};

// Both questions go through handle() as encoded calls and come back as envelopes. A field that is
// missing or of another type leaves its default in place, so it reads as no network.
Answer ask(tavo::host::HostMethods& h) {
  Answer a;
  auto env = mc::decode_envelope(h.handle("method.main", mc::encode_method_call("getCurrentNetworkStatus", mc::MethodValue())));
  EXPECT_TRUE(env && env.value->success);
  if (env && env.value->success) {
    if (const auto* s = env.value->result.find("usedInterfaces"); s && s->as_string()) a.usedInterfaces = *s->as_string();
    if (const auto* s = env.value->result.find("status"); s && s->as_bool()) a.status = *s->as_bool();
  }
  auto c = mc::decode_envelope(h.handle("method.main", mc::encode_method_call("test.current.connectivity", mc::MethodValue())));
  EXPECT_TRUE(c && c.value->success);
  if (c && c.value->success && c.value->result.as_bool()) a.connectivity = *c.value->result.as_bool();
  return a;
}

TEST(HostNetworkStatus, ConnectivityIsThePathMonitorsAnswer) {
  // Entered before a link or route is made, since the ip commands below change the namespace the
  // process is in. Where it cannot be entered, the test is skipped with the reason.
  if (auto why = tavo::testing::enter_netns(); !why.empty()) GTEST_SKIP() << why;
  const fs::path root = fs::temp_directory_path() / ("tavo-host-path-" + std::to_string(::getpid()));
  // wl0 is a veth device in the kernel; the wireless folder in this made-up sys tree is what lets
  // it count as wifi. e0 has no entry here and is expected as ethernet.
  fs::create_directories(root / "sys/class/net/wl0/wireless");
  tavo::host::HostMethods h(root / "state");
  h.setAccessProbe(root, std::nullopt);

  tavo::platform::SerialQueue queue("path");
  tavo::platform::NetlinkPathMonitor monitor((root / "sys").string());
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  monitor.start(queue, [&](const tavo::platform::NetworkPath&) {
    std::lock_guard lk(mu);
    ++seen;
    cv.notify_all();
  });
  // Waits until the monitor has settled on the kernel's present state.
  auto settled = [&] {
    // The predicate is checked before the first wait, so a change already seen is not missed.
    // After 30 s the monitor's last path is returned anyway, and the table below decides.
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return monitor.current_path() == tavo::platform::read_network_path((root / "sys").string(), ""); });
    return tavo::host::networkStatusOf(monitor.current_path());
  };

  // The peers wl0p and e0p are up from the start, so wl0 and e0 get a carrier once their step
  // brings them up.
  run("ip link add wl0 type veth peer name wl0p; ip link add e0 type veth peer name e0p; ip link add d0 type dummy");
  run("ip link set wl0p up; ip link set e0p up");
  // Each step starts from the links and routes the one before left, so their order matters. The
  // wl0 route has metric 5 and so stands beside the e0 route until that one is deleted by its
  // gateway.
  struct Step {
    const char* change;
    std::string iface;
    bool status;
  } steps[] = {
      // A default route over a link that is down, then up without a global address: a route
      // line exists, but no way out.
      {"ip link set d0 down; ip route add default dev d0 2>/dev/null || true", "", false},
      {"ip link set d0 up; ip route replace default dev d0", "", false},
      {"ip route del default; ip link set d0 down; ip link set e0 up; ip addr add 198.51.100.1/24 dev e0; "
       "ip route add default via 198.51.100.2",
       "ethernet", true},
      {"ip link set wl0 up; ip addr add 192.0.2.1/24 dev wl0; ip route replace default via 192.0.2.2 metric 5; "
       "ip route del default via 198.51.100.2",
       "wifi", true},
      {"ip route flush exact 0.0.0.0/0", "", false},
  };
  for (const auto& s : steps) {
    run(s.change);
    const auto expected = settled();
    EXPECT_EQ(expected.usedInterfaces, s.iface) << s.change;
    EXPECT_EQ(expected.status, s.status) << s.change;
    const auto a = ask(h);
    EXPECT_EQ(a.usedInterfaces, expected.usedInterfaces) << s.change;
    EXPECT_EQ(a.status, expected.status) << s.change;
    EXPECT_EQ(a.connectivity, expected.status) << s.change;
  }
  // The callback holds mu, cv and seen by reference, and these are destroyed before the monitor
  // is, so callbacks must have ended by here.
  monitor.cancel();
  queue.drain();
  fs::remove_all(root);
}

}  // namespace
