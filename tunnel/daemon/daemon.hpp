// The `tunnel` daemon: the control socket, the Linux platform of the provider (TUN,
// rtnetlink settings, DNS, path monitor) and one provider per start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/container/container.hpp"
#include "platform/control/server.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/netlink/network_lock.hpp"
#include "platform/netlink/settings.hpp"
#include "platform/sleep/sleep_monitor.hpp"
#include "tunnel/provider/provider.hpp"

namespace tavo::tunnel {

// What this build was made with: the project's version and build number as the log lines
// carry them ("1.0.0 (123)"), and the service's API host (the first of the build's API hosts).
std::string built_app_version();
std::string built_api_host();

struct DaemonConfig {
  std::string socket_path = platform::control::kDefaultSocketPath;
  std::string state_dir = platform::kDefaultStateDir;
  std::string cache_dir = "/var/cache/tavo";
  std::string resolv_conf = "/etc/resolv.conf";
  std::string sysfs_root = "/sys";
  std::string tun_name = "tavo%d";
  std::uint32_t table = 0x7476;
  std::uint32_t fwmark = 0x7476;
  std::uint32_t rule_priority = 5207;
  std::string ipv6_resolver = "2606:4700:4700::1111";
  // The service's API host: the built-in API route and the capture endpoint are on it.
  std::string api_host = built_api_host();
  // Replaces the built-in API route (a MessagePack list of endpoints).
  std::string default_route_file;
  std::vector<std::string> connex_urls;  // replaces the built-in probe list when given
  std::vector<uid_t> allow_uids;
  std::vector<std::string> allow_groups = {"tavo"};
  std::string app_version = built_app_version();
  bool verbose = false;
  // Only undo what a run that ended without stopping left behind (rules, routes, DNS), then
  // exit: the service manager runs this after the daemon, whatever ended it.
  bool cleanup = false;
  // DNS backend: "auto" (systemd-resolved when it runs, else the resolver file),
  // "resolved" or "file".
  std::string dns = "auto";
  // Follows the machine's sleep and resume through logind on the system bus.
  bool sleep_monitor = true;
};

// The process entry: parses the command line, runs the daemon until SIGINT or SIGHUP.
int daemon_main(int argc, char** argv);

// Parses the command line; false with a message on a bad option.
bool parse_daemon_args(int argc, char** argv, DaemonConfig& out, std::string& error);

class LinuxProviderPlatform;

class Daemon {
 public:
  explicit Daemon(DaemonConfig config);
  ~Daemon();
  // Clears what a crashed run left behind, writes the stored status false and listens.
  bool start(std::string& error);
  // The first half of start alone.
  void cleanup();
  // Stops a running tunnel (reason 0) and the control socket.
  void shutdown();
  ProviderLog& log() { return *log_; }
  // Looks `host` up past the tunnel: a marked query to the resolvers in place before it.
  std::optional<std::vector<std::string>> lookup(const std::string& host);
  // The machine goes to sleep (`ready` once the tunnel is ready for it) or has resumed:
  // from the control socket's "sleep" and "wake" and from the sleep monitor alike.
  void sleep(std::function<void()> ready);
  void wake();

 private:
  void handle(const std::shared_ptr<platform::control::Connection>& conn, std::int64_t id,
              const std::string& op, const platform::Dict& request);
  void op_start(const std::shared_ptr<platform::control::Connection>& conn, std::int64_t id,
                const platform::Dict& request);
  void op_stop(const std::shared_ptr<platform::control::Connection>& conn, std::int64_t id,
               std::int64_t reason);
  void op_network_lock(const std::shared_ptr<platform::control::Connection>& conn, std::int64_t id,
                       const platform::Dict& request);
  // Puts the network lock back in force when it was left on (the kernel drops it at reboot).
  void restore_network_lock();
  void release_current();
  void detach_if_current(const std::weak_ptr<PacketTunnelProvider>& weak);

  DaemonConfig config_;
  std::unique_ptr<platform::AppGroup> group_;
  std::unique_ptr<ProviderLog> log_;
  std::unique_ptr<platform::SerialQueue> main_queue_;
  // The resolver file is restored at every start (a crashed run may have left it replaced),
  // whichever backend this run uses.
  std::shared_ptr<platform::ResolvConfFile> resolv_conf_;
  std::shared_ptr<platform::ResolverConfigurator> resolver_;
  platform::control::Server server_;
  ServiceSettings service_;
  std::string service_error_;  // why the service settings are unusable (no API host, an empty route file)
  platform::NetworkLock network_lock_;
  std::mutex lock_mu_;  // one switch of the network lock at a time
  std::mutex mu_;
  std::shared_ptr<LinuxProviderPlatform> platform_;
  std::shared_ptr<PacketTunnelProvider> provider_;
  bool stopping_ = false;
  std::unique_ptr<platform::SleepMonitor> sleep_monitor_;
};

}  // namespace tavo::tunnel
