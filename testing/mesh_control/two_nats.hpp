// Two hosts behind two masquerading NATs, in network namespaces made for one
// test and removed with it:
//
//   priv1 10.1.0.2 ── 10.1.0.1 nat1 198.51.100.2 ──┐
//                                                   pub 198.51.100.1 / 203.0.113.1
//   priv2 10.2.0.2 ── 10.2.0.1 nat2 203.0.113.2  ──┘
//
// Each NAT masquerades what leaves its outside link and, like a home router,
// drops unsolicited UDP that arrives there. Nothing leaves these namespaces.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/tun_pump/netns_tun.hpp"  // sh

namespace tavo::testing {

// The five namespaces and their links.
class TwoNats {
 public:
  bool up(std::string& why) {
    if (geteuid() != 0) return why = "needs root", false;
    if (!sh("command -v nft")) return why = "needs nft (nftables)", false;
    static int seq = 0;
    const std::string base = "tmn" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    for (const char* n : {"pub", "nat1", "nat2", "priv1", "priv2"}) {
      const std::string name = base + n;
      if (!sh("ip netns add " + name)) return why = "cannot create a network namespace (ip netns add)", false;
      made_.push_back(name);
      if (!sh("ip -n " + name + " link set lo up")) return why = "cannot raise lo in " + name, false;
    }
    pub = made_[0], nat1 = made_[1], nat2 = made_[2], priv1 = made_[3], priv2 = made_[4];
    const auto veth = [](const std::string& a, const std::string& ia, const std::string& b,
                         const std::string& ib) {
      return sh("ip link add " + ia + " netns " + a + " type veth peer name " + ib + " netns " + b);
    };
    const auto addr = [](const std::string& ns, const std::string& dev, const std::string& cidr) {
      return sh("ip -n " + ns + " addr add " + cidr + " dev " + dev) &&
             sh("ip -n " + ns + " link set " + dev + " up");
    };
    const auto forward = [](const std::string& ns) {
      return sh("ip netns exec " + ns + " sysctl -qw net.ipv4.ip_forward=1");
    };
    bool ok = veth(pub, "p1", nat1, "wan") && veth(pub, "p2", nat2, "wan") &&
              veth(nat1, "lan", priv1, "eth") && veth(nat2, "lan", priv2, "eth") &&
              addr(pub, "p1", "198.51.100.1/24") && addr(pub, "p2", "203.0.113.1/24") &&
              addr(nat1, "wan", "198.51.100.2/24") && addr(nat1, "lan", "10.1.0.1/24") &&
              addr(nat2, "wan", "203.0.113.2/24") && addr(nat2, "lan", "10.2.0.1/24") &&
              addr(priv1, "eth", "10.1.0.2/24") && addr(priv2, "eth", "10.2.0.2/24") &&
              sh("ip -n " + nat1 + " route add default via 198.51.100.1") &&
              sh("ip -n " + nat2 + " route add default via 203.0.113.1") &&
              sh("ip -n " + priv1 + " route add default via 10.1.0.1") &&
              sh("ip -n " + priv2 + " route add default via 10.2.0.1") && forward(pub) && forward(nat1) &&
              forward(nat2) && masquerade(nat1) && masquerade(nat2);
    if (!ok) return why = "cannot build the two-NAT network", false;
    return true;
  }

  // Drops UDP forwarded between the two NATs' links (the public hosts stay reachable).
  bool block_udp_between() {
    return nft(pub,
               "table ip tavo_block {\n"
               "  chain forward {\n"
               "    type filter hook forward priority 0; policy accept;\n"
               "    iifname \"p1\" oifname \"p2\" meta l4proto udp drop\n"
               "    iifname \"p2\" oifname \"p1\" meta l4proto udp drop\n"
               "  }\n"
               "}\n");
  }

  // A UDP socket made inside `ns`, bound to `bind` (its descriptor, or -1).
  static int udp_socket(const std::string& ns, const asio::ip::udp::endpoint& bind) {
    int fd = -1;
    std::thread t([&] {
      const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      if (setns(nsfd, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(bind.port());
        sa.sin_addr.s_addr = htonl(bind.address().to_v4().to_uint());
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          close(fd);
          fd = -1;
        }
      }
      close(nsfd);
    });
    t.join();
    return fd;
  }

  // Runs `fn` on a thread inside `ns` (objects it makes keep that namespace).
  static void in(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
      const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) fn();
      if (nsfd >= 0) close(nsfd);
    });
    t.join();
  }

  ~TwoNats() {
    for (const auto& n : made_) sh("ip netns del " + n);
  }

  std::string pub, nat1, nat2, priv1, priv2;

 private:
  static bool nft(const std::string& ns, const std::string& ruleset) {
    const auto path = std::filesystem::temp_directory_path() / ("tavo-nat-" + ns + ".nft");
    {
      std::ofstream f(path);
      f << ruleset;
    }
    const bool ok = sh("ip netns exec " + ns + " nft -f " + path.string());
    std::filesystem::remove(path);
    return ok;
  }
  // Masquerade on the outside link; unsolicited UDP to the NAT itself is
  // dropped before its connection entry is confirmed, as a home router does.
  static bool masquerade(const std::string& ns) {
    return nft(ns,
               "table ip tavo_nat {\n"
               "  chain post {\n"
               "    type nat hook postrouting priority 100;\n"
               "    oifname \"wan\" masquerade\n"
               "  }\n"
               "  chain in {\n"
               "    type filter hook input priority 0; policy accept;\n"
               "    iifname \"wan\" ct state new meta l4proto udp drop\n"
               "  }\n"
               "}\n");
  }
  std::vector<std::string> made_;
};

}  // namespace tavo::testing
