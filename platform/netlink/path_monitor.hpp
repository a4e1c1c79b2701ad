// The network path: which interfaces can carry traffic and whether the machine has a way
// out. `NetlinkPathMonitor` follows link, address and route changes over route netlink,
// settles bursts (100 ms), and delivers the new path on a serial queue when it changed;
// one delivery follows the start. Interface kinds come from sysfs (root injectable for
// tests): "wireless"/"phy80211" is Wi-Fi, DEVTYPE=wwan cellular, other Ethernet-type links
// wired Ethernet, loopback loopback, anything else (tun, ppp, wireguard) other. The
// tunnel's own interface is left out.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/serial_queue.hpp"

namespace tavo::platform {

enum class InterfaceType { other, wifi, cellular, wiredEthernet, loopback };
enum class PathStatus { satisfied, unsatisfied, requiresConnection };

std::string_view interface_type_name(InterfaceType t);  // "other", "wifi", ...
std::string_view path_status_name(PathStatus s);         // "satisfied", ...

struct NetInterface {
  std::string name;
  InterfaceType type = InterfaceType::other;
  int index = 0;
  bool default_route = false;
  bool operator==(const NetInterface&) const = default;
};

struct NetworkPath {
  PathStatus status = PathStatus::unsatisfied;
  std::vector<NetInterface> available_interfaces;
  // True when an interface of that kind carries one of the path's default routes.
  bool uses(InterfaceType t) const;
  bool operator==(const NetworkPath&) const = default;
};

class PathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;
  virtual void start(SerialQueue& queue, Handler handler) = 0;
  virtual void cancel() = 0;
  // The last path seen; an empty unsatisfied path before the start.
  virtual NetworkPath current_path() = 0;
};

// The path as the kernel has it now (no monitor needed).
NetworkPath read_network_path(const std::string& sysfs_root, const std::string& excluded_ifname);

class NetlinkPathMonitor final : public PathMonitor {
 public:
  explicit NetlinkPathMonitor(std::string sysfs_root = "/sys") : sysfs_root_(std::move(sysfs_root)) {}
  ~NetlinkPathMonitor() override;
  // The tunnel's own interface, left out of every path.
  void set_excluded_interface(std::string name);
  void start(SerialQueue& queue, Handler handler) override;
  void cancel() override;
  NetworkPath current_path() override;

 private:
  void run(SerialQueue* queue, Handler handler, int nl_fd, int wake_fd);
  std::string sysfs_root_;
  std::mutex mu_;
  std::string excluded_;
  NetworkPath current_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> running_{false};
};

}  // namespace tavo::platform
