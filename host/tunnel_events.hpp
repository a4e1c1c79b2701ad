#pragma once
// What the host tells App without being asked: the tunnel daemon's notifications and the
// network path's changes, each turned into the call App expects on "method.main".
//   "AutoChangedNotification" -> "auto.changed", "AppVisitedNotification" -> "app.visited",
//   "TunnelStopped" and a lost control socket -> "tunnel.stopped",
//   a new default-route interface or a lost way out -> "networkStatusChanged".
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_methods.hpp"

namespace tavo::platform {
class NetlinkPathMonitor;
class SerialQueue;
struct NetworkPath;
}  // namespace tavo::platform

namespace tavo::host {

using Deliver = std::function<void(std::vector<std::uint8_t> call)>;

// Subscribes to the daemon behind `socketPath` and keeps subscribed: a lost connection is
// "tunnel.stopped" for App (never a stuck "connected"), then the watcher connects again with
// a back-off from 0.5 s up to 30 s and subscribes anew.
class TunnelEventWatcher {
 public:
  TunnelEventWatcher(std::string socketPath, Deliver deliver);
  ~TunnelEventWatcher();
  TunnelEventWatcher(const TunnelEventWatcher&) = delete;
  TunnelEventWatcher& operator=(const TunnelEventWatcher&) = delete;

 private:
  void run();
  bool pause(std::chrono::milliseconds d);  // false once stopping

  std::string path_;
  Deliver deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The host's report of a path: the kind of the interface that carries the default route.
NetworkStatusReport networkStatusOf(const platform::NetworkPath& path);

// Follows the network path and delivers "networkStatusChanged" when the report changes
// (the first path included).
class NetworkEventWatcher {
 public:
  explicit NetworkEventWatcher(Deliver deliver, std::string sysfsRoot = "/sys");
  ~NetworkEventWatcher();

 private:
  Deliver deliver_;
  std::unique_ptr<platform::SerialQueue> queue_;
  std::unique_ptr<platform::NetlinkPathMonitor> monitor_;
  bool sent_ = false;
  NetworkStatusReport last_;
};

}  // namespace tavo::host
