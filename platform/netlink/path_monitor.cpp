/*
 * Takes snapshots of the machine's usable interfaces from route netlink and sysfs, and repeats
 * them on a background thread when the kernel announces a change. Notifications are never decoded:
 * they only mark the state as dirty, and after a quiet period the whole path is read again and
 * compared with the last one. start() opens the sockets and the thread, run() reads and queues
 * deliveries, and cancel() wakes and joins the thread. The mutex covers the excluded name and the
 * current path, which callers and the thread share.
 */
#include "platform/netlink/path_monitor.hpp"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <net/if_arp.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/netlink/rtnl.hpp"

namespace tavo::platform {

std::string_view interface_type_name(InterfaceType t) {
  switch (t) {
    case InterfaceType::wifi:
      return "wifi";
    case InterfaceType::cellular:
      return "cellular";
    case InterfaceType::wiredEthernet:
      return "wiredEthernet";
    case InterfaceType::loopback:
      return "loopback";
    default:
      return "other";
  }
}

std::string_view path_status_name(PathStatus s) {
  switch (s) {
    case PathStatus::satisfied:
      return "satisfied";
    case PathStatus::requiresConnection:
      return "requiresConnection";
    default:
      return "unsatisfied";
  }
}

// Both conditions must hold for the same interface: Wi-Fi that is up but has no default route does
// not count.
bool NetworkPath::uses(InterfaceType t) const {
  return std::any_of(available_interfaces.begin(), available_interfaces.end(),
                     [&](const NetInterface& i) { return i.type == t && i.default_route; });
}

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The order of the tests matters: Wi-Fi devices normally report the Ethernet hardware type too, so
// the sysfs checks must come before ARPHRD_ETHER or they would be classed as wired.
InterfaceType classify(const std::string& sysfs, const std::string& name, unsigned type, unsigned flags) {
  if (flags & IFF_LOOPBACK) return InterfaceType::loopback;
  std::string dir = sysfs + "/class/net/" + name;
  if (exists(dir + "/wireless") || exists(dir + "/phy80211")) return InterfaceType::wifi;
  std::ifstream uevent(dir + "/uevent");
  std::string line;
  while (std::getline(uevent, line))
    if (line == "DEVTYPE=wwan") return InterfaceType::cellular;
  if (type == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
  return InterfaceType::other;
}

struct Link {
  std::string name;
  unsigned type = 0;
  unsigned flags = 0;
};

}  // namespace

// Makes separate dumps of links, addresses and routes and joins them by interface index. The dumps
// are not one atomic view, but the final loop walks the links, so an address or route whose link
// is unknown is simply ignored. Without a netlink socket the result is an empty, unsatisfied path.
NetworkPath read_network_path(const std::string& sysfs_root, const std::string& excluded) {
  NetworkPath path;
  netlink::Rtnl nl;
  if (!nl.ok()) return path;
  std::map<int, Link> links;
  {
    nlmsghdr* nlh = nl.begin(RTM_GETLINK, 0);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    nl.dump(nlh, [&](const nlmsghdr* m) {
      const auto* i = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
      Link l{"", i->ifi_type, i->ifi_flags};
      netlink::for_each_attr(m, sizeof(ifinfomsg), [&](const nlattr* a) {
        if (mnl_attr_get_type(a) == IFLA_IFNAME) l.name = mnl_attr_get_str(a);
      });
      links[i->ifi_index] = l;
    });
  }
  std::set<int> with_global;
  for (int family : {AF_INET, AF_INET6}) {
    nlmsghdr* nlh = nl.begin(RTM_GETADDR, 0);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<std::uint8_t>(family);
    nl.dump(nlh, [&](const nlmsghdr* m) {
      const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
      if (a->ifa_scope == RT_SCOPE_UNIVERSE) with_global.insert(static_cast<int>(a->ifa_index));
    });
  }
  std::map<int, std::uint32_t> default_metric;  // ifindex -> best metric
  for (int family : {AF_INET, AF_INET6}) {
    nlmsghdr* nlh = nl.begin(RTM_GETROUTE, 0);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<std::uint8_t>(family);
    nl.dump(nlh, [&](const nlmsghdr* m) {
      const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      // A prefix length of 0 is a default route; the type check drops blackhole, unreachable and
      // similar entries that carry no traffic.
      if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
      // The header's table field has only 8 bits, so RTA_TABLE replaces it when present. A route
      // without RTA_PRIORITY keeps metric 0, the most preferred.
      std::uint32_t table = r->rtm_table, metric = 0;
      int oif = 0;
      netlink::for_each_attr(m, sizeof(rtmsg), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
          case RTA_TABLE:
            table = mnl_attr_get_u32(a);
            break;
          case RTA_OIF:
            oif = static_cast<int>(mnl_attr_get_u32(a));
            break;
          case RTA_PRIORITY:
            metric = mnl_attr_get_u32(a);
            break;
          default:
            break;
        }
      });
      if (table != RT_TABLE_MAIN || oif == 0) return;
      auto it = default_metric.find(oif);
      // Keeps the lowest metric over both families: an IPv4 default at 600 and an IPv6 one at 1024
      // give 600.
      if (it == default_metric.end() || metric < it->second) default_metric[oif] = metric;
    });
  }
  std::vector<std::pair<std::uint32_t, NetInterface>> ordered;
  for (const auto& [index, l] : links) {
    if (l.name == excluded || (l.flags & IFF_LOOPBACK) || !(l.flags & IFF_UP)) continue;
    if (!with_global.count(index)) continue;
    NetInterface ni{l.name, classify(sysfs_root, l.name, l.type, l.flags), index, default_metric.count(index) > 0};
    // Interfaces without a default route get the largest key and so sort behind those with
    // ordinary metrics.
    std::uint32_t key = ni.default_route ? default_metric[index] : UINT32_MAX;
    ordered.emplace_back(key, ni);
  }
  // Metrics 600, 100 and none come out as 100, 600, none. Equal keys keep ascending interface
  // index, the map's order, so an unchanged system yields an equal path.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [k, ni] : ordered) {
    if (ni.default_route && (links[ni.index].flags & IFF_RUNNING || links[ni.index].flags & IFF_UP))
      path.status = PathStatus::satisfied;
    path.available_interfaces.push_back(ni);
  }
  return path;
}

// The thread must be joined first: destroying a joinable std::thread terminates the program.
NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

// Does not trigger a new reading; the name takes effect the next time the thread reads the path.
void NetlinkPathMonitor::set_excluded_interface(std::string name) {
  std::lock_guard lk(mu_);
  excluded_ = std::move(name);
}

NetworkPath NetlinkPathMonitor::current_path() {
  std::lock_guard lk(mu_);
  return current_;
}

void NetlinkPathMonitor::start(SerialQueue& queue, Handler handler) {
  // While the monitor runs, another start is ignored, together with its queue and handler.
  if (running_.exchange(true)) return;
  mnl_socket* sock = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (sock && mnl_socket_bind(sock, groups, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(sock);
    sock = nullptr;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // Closing the mnl_socket closes its own descriptor, so the duplicate keeps the bound socket
  // alive for the thread. It shares the non-blocking mode that the drain loop in run() relies on.
  int fd = sock ? ::dup(mnl_socket_get_fd(sock)) : -1;
  if (sock) mnl_socket_close(sock);
  thread_ = std::thread([this, q = &queue, handler = std::move(handler), fd] { run(q, handler, fd, wake_[0]); });
}

void NetlinkPathMonitor::run(SerialQueue* queue, Handler handler, int nl_fd, int wake_fd) {
  auto deliver = [&](bool always) {
    std::string excluded;
    {
      std::lock_guard lk(mu_);
      excluded = excluded_;
    }
    // Read without holding the lock, so current_path() does not wait for the netlink dumps.
    NetworkPath p = read_network_path(sysfs_root_, excluded);
    {
      std::lock_guard lk(mu_);
      // The comparison includes the interface order, so a metric change that reorders interfaces
      // is delivered as well.
      if (!always && p == current_) return;
      current_ = p;
    }
    if (running_.load()) queue->async([this, handler, p] {
      // Checked again on the queue, because cancel() may have run after this was queued.
      if (running_.load()) handler(p);
    });
  };
  // The socket was subscribed in start(), so a change during this first reading waits there and is
  // picked up by the loop.
  deliver(true);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  bool dirty = false;
  while (running_.load()) {
    pollfd p[2] = {{wake_fd, POLLIN, 0}, {nl_fd, POLLIN, 0}};
    // Without pending changes it sleeps until woken; once dirty, every event restarts the 100 ms
    // wait. Events at 0, 60 and 120 ms lead to one reading at about 220 ms.
    int n = ::poll(p, nl_fd >= 0 ? 2 : 1, dirty ? 100 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[0].revents & POLLIN)) break;
    if (n == 0) {  // settled
      dirty = false;
      deliver(false);
      continue;
    }
    if (p[1].revents & POLLIN) {
      // Empties the socket so that poll does not fire again for messages already noted.
      while (::recv(nl_fd, buf.data(), buf.size(), 0) > 0) {
      }
      dirty = true;
    }
  }
  if (nl_fd >= 0) ::close(nl_fd);
}

// Only the call that finds the monitor running does the work. The flag is cleared before the
// wake-up so the thread sees it, and the pipe is closed only after the join because the thread
// still polls it. With the descriptors back at -1, start() can be used again.
void NetlinkPathMonitor::cancel() {
  if (!running_.exchange(false)) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int& fd : wake_)
    if (fd >= 0) ::close(fd), fd = -1;
}

}  // namespace tavo::platform
