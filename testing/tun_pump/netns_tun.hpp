// Network namespaces of a test's own, and a TUN device inside one, for the tests and
// benchmarks that move the kernel's packets to and from an engine or a netstack
// themselves. Each namespace is named "<prefix><pid>_<n>", has its loopback up, and is
// deleted with its object. Needs root, iproute2 and /dev/net/tun; what cannot be set up
// comes back as the reason to skip.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun/tun.hpp"

namespace tavo::testing {

// Runs a shell command quietly; true when it succeeded.
inline bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts fn on a thread inside the namespace (threads and processes it starts stay there).
inline std::thread thread_in_netns(int nsfd, std::function<void()> fn) {
  return std::thread([nsfd, fn = std::move(fn)] {
    if (::setns(nsfd, CLONE_NEWNET) != 0) return;
    fn();
  });
}

// Runs fn inside the namespace and waits for it.
inline void in_netns(int nsfd, std::function<void()> fn) {
  thread_in_netns(nsfd, std::move(fn)).join();
}

class Netns {
 public:
  Netns() = default;
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) sh("ip netns del " + name_);
  }

  // Empty once the namespace is there, else why not.
  std::string create(const std::string& prefix) {
    if (::geteuid() != 0) return "needs root for network namespaces";
    static std::atomic<int> seq{0};
    const std::string name = prefix + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    if (!sh("ip netns add " + name)) return "cannot create a network namespace (ip netns add)";
    name_ = name;
    fd_ = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return "cannot open the namespace " + name_;
    if (!exec("ip link set lo up")) return "cannot raise lo in " + name_;
    return "";
  }

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  // The command as run inside the namespace.
  std::string cmd(const std::string& c) const { return "ip netns exec " + name_ + " " + c; }
  bool exec(const std::string& c) const { return sh(cmd(c)); }

 private:
  std::string name_;
  int fd_ = -1;
};

struct NetnsTunOptions {
  std::string prefix = "tun";
  std::string dev = "tun0";
  bool offload = false;  // IFF_VNET_HDR; a kernel without it is a reason to skip
  // Addresses ("10.77.0.1/32", "fd77::1/128") and routes ("0.0.0.0/0", "::/0",
  // "198.18.0.0/15") on the device; a colon makes them IPv6 (addresses without DAD).
  std::vector<std::string> addresses;
  std::vector<std::string> routes;
};

// A namespace whose routes lead into a TUN device (MTU 1500, non-blocking descriptor).
struct NetnsTun {
  Netns ns;
  tavo::platform::TunDevice tun;
  std::string dev;

  NetnsTun() = default;
  NetnsTun(const NetnsTun&) = delete;
  NetnsTun& operator=(const NetnsTun&) = delete;
  ~NetnsTun() { tavo::platform::tun_close(tun); }

  // Empty once the device is up, else why not.
  std::string up(const NetnsTunOptions& o) {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
    if (auto why = ns.create(o.prefix); !why.empty()) return why;
    dev = o.dev;
    std::string err;
    bool opened = false;
    in_netns(ns.fd(), [&] { opened = tavo::platform::tun_open(dev, tun, err, {.offload = o.offload}); });
    if (!opened) return "TUN: " + err;
    if (o.offload && !tun.vnet_hdr) return "the kernel's TUN has no offload (IFF_VNET_HDR)";
    ::fcntl(tun.fd, F_SETFL, ::fcntl(tun.fd, F_GETFL) | O_NONBLOCK);
    if (!ns.exec("ip link set " + dev + " mtu 1500 up")) return "cannot raise " + dev;
    auto v6 = [](const std::string& a) { return a.find(':') != std::string::npos; };
    for (const auto& a : o.addresses)
      if (!ns.exec(std::string(v6(a) ? "ip -6 addr add " : "ip addr add ") + a + " dev " + dev + (v6(a) ? " nodad" : "")))
        return "cannot add " + a + " to " + dev;
    for (const auto& r : o.routes)
      if (!ns.exec(std::string(v6(r) ? "ip -6 route add " : "ip route add ") + r + " dev " + dev))
        return "cannot route " + r + " into " + dev;
    return "";
  }
};

}  // namespace tavo::testing
