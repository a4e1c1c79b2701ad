/*
 * Runs accessMedium and runAccessProbe against a throwaway directory laid out like /proc and /sys,
 * so that the medium and the gateway come from files the test writes. A case builds a SysTree,
 * adds a default route and its interface, and passes root() to the code under test. Only the
 * loopback case expects real ICMP answers, and it skips the rest of its checks where such a socket
 * cannot be opened.
 */
#include "host/access_probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class SysTree {
 public:
  SysTree() : root_(fs::temp_directory_path() / ("tavo-access-" + std::to_string(::getpid()) + "-" + std::to_string(++n_))) {
    fs::create_directories(root_ / "proc/net");
  }
  ~SysTree() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
  // The gateway is hex in the kernel's little-endian order: "0101A8C0" reads back as 192.168.1.1.
  void route(const std::string& iface, const std::string& gatewayHex) {
    std::ofstream(root_ / "proc/net/route")
        << "Iface\tDestination\tGateway\tFlags\n" << iface << "\t00000000\t" << gatewayHex << "\t0003\n";
  }
  // Without a marker only the bare interface folder exists; a marker without content becomes a
  // folder, one with content a file.
  void iface(const std::string& name, const std::string& marker, const std::string& content = "") {
    fs::create_directories(root_ / "sys/class/net" / name);
    if (!marker.empty()) {
      if (content.empty()) fs::create_directories(root_ / "sys/class/net" / name / marker);
      else std::ofstream(root_ / "sys/class/net" / name / marker) << content;
    }
  }
  const fs::path& root() const { return root_; }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

TEST(AccessProbe, MediumOfTheDefaultRoute) {
  struct Case {
    std::string marker, content, want;
  };
  const Case cases[] = {
      {"wireless", "", "wifi"},
      {"uevent", "DEVTYPE=wwan\nINTERFACE=wwan0\n", "cellular"},
      {"type", "519\n", "cellular"},
      {"", "", "ethernet"},
  };
  for (const auto& c : cases) {
    SysTree t;
    t.route("if0", "0101A8C0");
    t.iface("if0", c.marker, c.content);
    std::string gw;
    EXPECT_EQ(tavo::host::accessMedium(t.root(), &gw), c.want) << c.marker;
    EXPECT_EQ(gw, "192.168.1.1");
  }
  SysTree none;
  EXPECT_EQ(tavo::host::accessMedium(none.root()), std::nullopt);
  auto r = tavo::host::runAccessProbe({none.root(), std::nullopt, 1, 10});
  EXPECT_FALSE(r.medium.has_value());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.samples.empty());
}

TEST(AccessProbe, RoundTripsOrNotPermitted) {
  SysTree t;
  t.route("lo", "0100007F");
  t.iface("lo", "");
  const auto r = tavo::host::runAccessProbe({t.root(), std::string("127.0.0.1"), 3, 300});
  ASSERT_EQ(r.medium, "ethernet");
  const int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (probe < 0) {
    // This machine's ping_group_range leaves us out: the reply says so instead of samples.
    EXPECT_EQ(r.error, "icmp_not_permitted");
    EXPECT_TRUE(r.samples.empty());
    GTEST_SKIP() << "unprivileged ICMP is not permitted here; only the refusal was checked";
  }
  ::close(probe);
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  // Three rounds at each of the hop limits 1 and 2 make six samples.
  ASSERT_EQ(r.samples.size(), 6u);
  int answered = 0;
  for (const auto& s : r.samples) {
    EXPECT_TRUE(s.ttl == 1 || s.ttl == 2);
    answered += s.us >= 0;
  }
  // A negative time counts as unanswered, so one lost reply of the six is tolerated.
  EXPECT_GE(answered, 5) << "loopback answers every hop limit";
}

TEST(AccessProbe, BadTargetIsAnError) {
  SysTree t;
  t.route("eth0", "00000000");
  t.iface("eth0", "device");
  auto r = tavo::host::runAccessProbe({t.root(), std::nullopt, 1, 10});
  EXPECT_EQ(r.error, "no_gateway");
}

}  // namespace
