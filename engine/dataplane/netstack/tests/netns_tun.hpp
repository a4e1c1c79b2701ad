// A private network namespace with a TUN device whose packets a test or benchmark
// moves to and from a netstack itself: 198.18.0.0/15 and 2001:db8:8::/48 route into
// the device. Needs root and /dev/net/tun; `up()` says why not in `why`.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/tun/tun.hpp"

namespace corvel::netstack::test {

inline bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

struct NetnsTun {
  std::string ns, dev = "tun8";
  int nsfd = -1;
  tavo::platform::TunDevice tun;
  std::string why;

  bool up() {
    if (geteuid() != 0) return why = "needs root", false;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return why = "needs /dev/net/tun", false;
    static std::atomic<int> seq{0};
    ns = "t8k" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    if (!sh("ip netns add " + ns)) return why = "cannot create a network namespace (ip netns add)", false;
    nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return why = "cannot open the namespace", false;
    std::string err;
    bool ok = false;
    std::thread t([&] {
      if (setns(nsfd, CLONE_NEWNET) != 0) {
        err = "setns failed";
        return;
      }
      ok = tavo::platform::tun_open(dev, tun, err);
    });
    t.join();
    if (!ok) return why = "TUN: " + err, false;
    fcntl(tun.fd, F_SETFL, fcntl(tun.fd, F_GETFL) | O_NONBLOCK);
    std::string x = "ip netns exec " + ns + " ";
    bool cfg = sh(x + "ip link set lo up") && sh(x + "ip link set " + dev + " mtu 1500 up") &&
               sh(x + "ip addr add 10.8.0.1/32 dev " + dev) &&
               sh(x + "ip route add 198.18.0.0/15 dev " + dev) &&
               sh(x + "ip -6 addr add fd08::1/128 dev " + dev + " nodad") &&
               sh(x + "ip -6 route add 2001:db8:8::/48 dev " + dev);
    if (!cfg) return why = "cannot configure the TUN device", false;
    return true;
  }
  bool exec(const std::string& cmd) { return sh("ip netns exec " + ns + " " + cmd); }
  ~NetnsTun() {
    tavo::platform::tun_close(tun);
    if (nsfd >= 0) close(nsfd);
    if (!ns.empty()) sh("ip netns del " + ns);
  }
};

// Runs fn on a thread that lives in the namespace.
inline std::thread in_netns(int nsfd, std::function<void()> fn) {
  return std::thread([nsfd, fn = std::move(fn)] {
    if (setns(nsfd, CLONE_NEWNET) != 0) return;
    fn();
  });
}

}  // namespace corvel::netstack::test
