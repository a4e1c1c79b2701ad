/*
 * Finds the interface of the default route, names its medium from sysfs, then times ICMP echoes
 * sent with hop limits 1 and 2. The route lookup also yields the gateway, which is the target
 * unless the options name one. Each echo is sent and awaited before the next, and its sample
 * carries either a round-trip time or -1. Without a default route the reply comes back with no
 * medium and no error text.
 */
#include "host/access_probe.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace tavo::host {

namespace {

// A missing or unreadable file gives an empty string, which matches none of the type values
// compared later.
std::string readFirstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Owns the descriptor and closes it on every return path; copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

}  // namespace

// Takes the first usable default route in table order and returns nullopt if there is none. The
// gateway, when asked for, is written before the medium is decided.
std::optional<std::string> accessMedium(const std::filesystem::path& sysRoot, std::string* gateway) {
  std::ifstream routes(sysRoot / "proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw;
    if (!(in >> iface >> dest >> gw) || dest != "00000000") continue;
    // The interface name becomes a path component under sys/class/net, so names that could lead
    // elsewhere are skipped.
    if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") continue;
    if (gateway) {
      // /proc/net/route holds the address as host-order hex of the network-order bytes.
      std::uint32_t raw = 0;
      // On a little-endian host "0101A8C0" parses to 0x0101A8C0, whose bytes in memory are C0 A8
      // 01 01, that is 192.168.1.1. A zero gateway, as on a point-to-point link, becomes an empty
      // string.
      std::istringstream hex(gw);
      hex >> std::hex >> raw;
      in_addr a{};
      a.s_addr = raw;
      char buf[INET_ADDRSTRLEN] = {};
      *gateway = raw ? inet_ntop(AF_INET, &a, buf, sizeof buf) : "";
    }
    // The error_code overloads keep exists() from throwing; a failed check simply counts as
    // absent.
    std::error_code ec;
    const auto dev = sysRoot / "sys/class/net" / iface;
    if (std::filesystem::exists(dev / "wireless", ec) || std::filesystem::exists(dev / "phy80211", ec)) return "wifi";
    const std::string uevent = [&] {
      std::ifstream u(dev / "uevent");
      std::stringstream ss;
      ss << u.rdbuf();
      return ss.str();
    }();
    if (uevent.find("DEVTYPE=wwan") != std::string::npos) return "cellular";
    const std::string type = readFirstLine(dev / "type");
    if (type == "519" || type == "530") return "cellular";  // ARPHRD_RAWIP, ARPHRD_NONE of modems
    return "ethernet";
  }
  return std::nullopt;
}

AccessProbeReply runAccessProbe(const AccessProbeOptions& o) {
  AccessProbeReply r;
  std::string gateway;
  r.medium = accessMedium(o.sysRoot, &gateway);
  if (!r.medium) return r;
  const std::string target = o.target ? *o.target : gateway;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  // An empty gateway, or a target that is not a dotted IPv4 address, ends here with the medium
  // already filled in.
  if (target.empty() || inet_pton(AF_INET, target.c_str(), &dst.sin_addr) != 1) {
    r.error = "no_gateway";
    return r;
  }
  // A datagram ICMP socket needs no raw-socket privilege, but Linux limits it to the groups in
  // ping_group_range, hence the separate error for a refusal.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd.get() < 0) {
    r.error = (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT) ? "icmp_not_permitted"
                                                                               : std::string("socket: ") + std::strerror(errno);
    return r;
  }
  // With IP_RECVERR, ICMP errors are queued on the socket together with their origin, which is how
  // an expired hop limit can be read below.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  // The counter runs on across both hop limits, so a late answer to an earlier probe carries
  // another number and is not taken for the current one.
  std::uint16_t seq = 0;
  for (int ttl : {1, 2}) {
    ::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    for (int i = 0; i < o.probesPerTtl; ++i) {
      // Identifier and checksum stay zero because the kernel fills them in for this kind of
      // socket.
      icmphdr req{};
      req.type = ICMP_ECHO;
      req.un.echo.sequence = htons(++seq);
      const auto sent = Clock::now();
      // The -1 stays if sending fails or no answer arrives, so each attempt leaves one sample:
      // with probesPerTtl 3 there are six.
      AccessSample s{ttl, -1};
      if (::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
        r.samples.push_back(s);
        continue;
      }
      const auto deadline = sent + std::chrono::milliseconds(o.waitMs);
      while (true) {
        // The wait is recomputed on each pass, so unrelated packets cannot extend it: after 120 ms
        // of a 500 ms wait, poll gets at most 380.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd.get(), POLLIN | POLLERR, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        // The time is taken right after poll returns, which keeps the parsing below out of the
        // measurement.
        const auto at = Clock::now();
        unsigned char buf[512];
        unsigned char ctrl[512];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        if (p.revents & POLLERR) {
          // An expired hop limit (or an unreachable) for one of our requests: the hop answered.
          const ssize_t n = ::recvmsg(fd.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
          if (n < static_cast<ssize_t>(sizeof(icmphdr))) continue;
          // The error queue returns the packet that caused the error, so this header is our own
          // request and its sequence tells which probe expired.
          icmphdr echoed{};
          std::memcpy(&echoed, buf, sizeof echoed);
          bool hopAnswered = false;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err e{};
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            // Errors raised by the local host have a different origin and do not count as an
            // answer from a hop.
            hopAnswered = e.ee_origin == SO_EE_ORIGIN_ICMP;
          }
          if (hopAnswered && ntohs(echoed.un.echo.sequence) == seq) {
            s.us = std::chrono::duration_cast<std::chrono::microseconds>(at - sent).count();
            break;
          }
          continue;
        }
        const ssize_t n = ::recvmsg(fd.get(), &msg, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(sizeof(icmphdr))) continue;
        icmphdr reply{};
        std::memcpy(&reply, buf, sizeof reply);
        // A target within the hop limit, such as the gateway itself, answers with an ordinary echo
        // reply instead of an error.
        if (reply.type == ICMP_ECHOREPLY && ntohs(reply.un.echo.sequence) == seq) {
          s.us = std::chrono::duration_cast<std::chrono::microseconds>(at - sent).count();
          break;
        }
      }
      r.samples.push_back(s);
    }
  }
  return r;
}

}  // namespace tavo::host
