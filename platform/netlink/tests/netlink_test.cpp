/*
 * Runs the settings applier and the path monitor against the real kernel in a network namespace
 * and checks most results with the ip tool. The fixture enters the namespace, or skips the test
 * with the reason, and makes a temporary directory that holds the resolv.conf under test. The
 * apply and cleanup tests compare a snapshot of the network state taken before with one taken
 * after; the monitor test changes routes and waits for the reported paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/netlink/path_monitor.hpp"
#include "platform/netlink/settings.hpp"
#include "platform/netlink/tests/netns.hpp"
#include "platform/tun/tun.hpp"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
using tavo::testing::run;

struct Netns : ::testing::Test {
  void SetUp() override {
    if (auto why = tavo::testing::enter_netns(); !why.empty()) GTEST_SKIP() << why;
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char t[] = "/tmp/tavo_netlink_XXXXXX";
    dir = ::mkdtemp(t);
    resolv = dir + "/resolv.conf";
    std::ofstream(resolv) << "nameserver 192.0.2.53\nsearch example\n";
  }
  void TearDown() override {
    // dir is still empty when SetUp skipped, since TearDown runs in that case too.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  TunnelNetworkSettings settings() {
    TunnelNetworkSettings s;
    s.ipv4 = IPv4Settings{{"10.0.0.1"}, {"255.255.255.255"}, {{"0.0.0.0", "0.0.0.0"}}, {}};
    s.ipv6 = IPv6Settings{{"2002:0A00:0001::1"}, {64}, {{"::", 0}}, {}};
    s.dns = DNSSettings{{"240.0.0.0", "2001:db8::53"}, {""}, true};
    s.mtu = 1500;
    s.proxy = ProxySettings{};
    return s;
  }
  std::string dir, resolv;
};

TEST_F(Netns, AppliesAddressesRoutesRulesDnsAndRevertsThem) {
  std::string before = tavo::testing::network_state(resolv);
  TunDevice tun;
  std::string err;
  ASSERT_TRUE(tun_open("tavot%d", tun, err)) << err;
  auto resolver = std::make_shared<ResolvConfFile>(resolv, dir + "/resolv.conf.saved");
  RtnetlinkSettings applier({tun.name, 0x7476, 0x7476, 5207}, resolver);
  ASSERT_EQ(applier.apply(settings()), std::nullopt);

  std::string link = run("ip link show dev " + tun.name);
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  // The comma makes this match the UP flag in the list and not the tail of LOWER_UP.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(run("ip -4 addr show dev " + tun.name).find("inet 10.0.0.1/32"), std::string::npos);
  std::string v6 = run("ip -6 addr show dev " + tun.name);
  EXPECT_NE(v6.find("inet6 2002:a00:1::1/64"), std::string::npos) << v6;
  EXPECT_EQ(v6.find("tentative"), std::string::npos) << v6;
  for (const char* fam : {"-4", "-6"}) {
    std::string rules = run(std::string("ip ") + fam + " rule show");
    EXPECT_NE(rules.find("5207:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
    // 29814 is 0x7476 in decimal, and 5208 is rule_priority + 1.
    EXPECT_NE(rules.find("5208:\tnot from all fwmark 0x7476 lookup 29814"), std::string::npos) << rules;
  }
  EXPECT_NE(run("ip -4 route show table 29814").find("default dev " + tun.name), std::string::npos);
  EXPECT_NE(run("ip -6 route show table 29814").find("default dev " + tun.name), std::string::npos);
  EXPECT_EQ(run("cat /proc/sys/net/ipv4/conf/all/src_valid_mark"), "1\n");
  EXPECT_EQ(run("cat " + resolv), "# Written by the tunnel; the original returns when the tunnel stops.\n"
                                  "nameserver 240.0.0.0\nnameserver 2001:db8::53\n");
  // The answer comes from the saved copy, since the live file now lists the tunnel's servers.
  EXPECT_EQ(resolver->physical_resolvers(), std::vector<std::string>{"192.0.2.53"});
  // Traffic to the DNS address goes into the tunnel; marked traffic does not.
  EXPECT_NE(run("ip route get 240.0.0.0").find("dev " + tun.name), std::string::npos);
  EXPECT_EQ(run("ip route get 240.0.0.0 mark 0x7476").find("dev " + tun.name), std::string::npos);

  // revert() takes away rules, routes and DNS; the addresses go when the device closes, so the
  // comparison comes after both.
  applier.revert();
  tun_close(tun);
  EXPECT_EQ(tavo::testing::network_state(resolv), before);
}

TEST_F(Netns, CleanupAfterACrashRestoresRulesAndDns) {
  std::string before = tavo::testing::network_state(resolv);
  auto resolver = std::make_shared<ResolvConfFile>(resolv, dir + "/resolv.conf.saved");
  {
    TunDevice tun;
    std::string err;
    ASSERT_TRUE(tun_open("tavot%d", tun, err)) << err;
    RtnetlinkSettings applier({tun.name, 0x7476, 0x7476, 5207}, resolver);
    ASSERT_EQ(applier.apply(settings()), std::nullopt);
    tun_close(tun);  // the process "dies": the interface goes, rules and DNS stay
  }
  // Without this check the test could pass with nothing left behind to clean.
  EXPECT_NE(tavo::testing::network_state(resolv), before);
  // No interface name is needed, as cleanup goes by priority and table, and the resolver finds the
  // original through its saved file.
  RtnetlinkSettings::cleanup_stale({"", 0x7476, 0x7476, 5207}, resolver.get());
  EXPECT_EQ(tavo::testing::network_state(resolv), before);
  // Nothing left to clean: a second cleanup changes nothing.
  RtnetlinkSettings::cleanup_stale({"", 0x7476, 0x7476, 5207}, resolver.get());
  EXPECT_EQ(tavo::testing::network_state(resolv), before);
}

TEST_F(Netns, ProxySettingsAreRefused) {
  TunDevice tun;
  std::string err;
  ASSERT_TRUE(tun_open("tavot%d", tun, err)) << err;
  // A null resolver will do, because apply() refuses the proxy before it opens netlink or reaches
  // DNS.
  RtnetlinkSettings applier({tun.name}, nullptr);
  auto s = settings();
  s.proxy = ProxySettings{true, false, false};
  EXPECT_TRUE(applier.apply(s));
  tun_close(tun);
}

TEST_F(Netns, PathMonitorFollowsLinksAddressesAndRoutes) {
  std::string sysfs = dir + "/sys";
  // The monitor gets this directory as its sysfs root. wl0 has a wireless entry there and eth9 has
  // none, which fits the wifi and wiredEthernet types expected below.
  std::filesystem::create_directories(sysfs + "/class/net/wl0/wireless");
  run("ip link add wl0 type veth peer name wl0p; ip link add eth9 type veth peer name eth9p");
  // A veth end has carrier only while its peer is up, so all four ends are raised.
  run("ip link set wl0 up; ip link set wl0p up; ip link set eth9 up; ip link set eth9p up");
  run("ip addr add 192.0.2.1/24 dev wl0; ip addr add 198.51.100.1/24 dev eth9");
  run("ip route add default via 192.0.2.2 metric 10");
  SerialQueue queue("monitor");
  NetlinkPathMonitor monitor(sysfs);
  monitor.set_excluded_interface("eth9");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NetworkPath> paths;
  monitor.start(queue, [&](const NetworkPath& p) {
    std::lock_guard lk(mu);
    paths.push_back(p);
    cv.notify_all();
  });
  // Waits for a total, not for new arrivals: 2 means one more path after the first. The predicate
  // also covers a path reported before the wait began.
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return paths.size() >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(paths[0].status, PathStatus::satisfied);
    ASSERT_EQ(paths[0].available_interfaces.size(), 1u);  // eth9 is the excluded one
    EXPECT_EQ(paths[0].available_interfaces[0].name, "wl0");
    EXPECT_EQ(paths[0].available_interfaces[0].type, InterfaceType::wifi);
    EXPECT_TRUE(paths[0].uses(InterfaceType::wifi));
  }
  EXPECT_EQ(monitor.current_path(), paths[0]);
  run("ip route del default");
  ASSERT_TRUE(wait_for(2));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(paths[1].status, PathStatus::unsatisfied);
  }
  monitor.set_excluded_interface("");
  run("ip route add default via 198.51.100.2");
  ASSERT_TRUE(wait_for(3));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(paths[2].status, PathStatus::satisfied);
    EXPECT_TRUE(paths[2].uses(InterfaceType::wiredEthernet));
    EXPECT_EQ(paths[2].available_interfaces[0].name, "eth9");
  }
  monitor.cancel();
}

}  // namespace
}  // namespace tavo::platform
