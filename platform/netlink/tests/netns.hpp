// Helpers of the tests that need their own network namespace: enter one (or say why not),
// run a command in it, read what iproute2 shows.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace tavo::testing {

// Moves the calling thread (and the threads and processes it starts later) into a fresh
// network namespace, and with `mounts` also a private mount namespace. Empty on success,
// else the reason to skip. Call before the test starts any thread.
inline std::string enter_netns(bool mounts = false) {
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0)
    return "needs iproute2";
  int flags = CLONE_NEWNET | (mounts ? CLONE_NEWNS : 0);
  if (::unshare(flags) != 0) return "cannot create namespaces here";
  if (mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
  std::system("ip link set lo up");
  return "";
}

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Every rule, route and resolver line the tunnel could touch, for before/after comparisons.
inline std::string network_state(const std::string& resolv_conf) {
  return run("ip -4 rule show; ip -6 rule show; ip -4 route show table all; ip -6 route show table all | grep -v "
             "'^local\\|^multicast\\|fe80'; cat " + resolv_conf);
}

}  // namespace tavo::testing
