/*
 * Runs the daemon's control side: requests from the control socket are dispatched by op name to at
 * most one current provider. op_start creates a provider and its LinuxProviderPlatform as a pair
 * and stores both under mu_; detach_if_current and release_current take the pair out together.
 * Callers that use the provider copy the shared pointer under mu_ and call it with the lock
 * released, so it stays alive even when another request detaches it. Work that must follow a
 * detach goes through main_queue_, whose order decides when clients hear of it. The network lock
 * has its own mutex and does not depend on a tunnel.
 */
#include "tunnel/daemon/daemon.hpp"

#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <span>
#include <sstream>

#include "lib/io/file_store.hpp"
#include "platform/netlink/lookup.hpp"
#include "platform/netlink/path_monitor.hpp"
#include "platform/netlink/resolved.hpp"
#include "platform/tun/packet_flow.hpp"
#include "platform/tun/tun.hpp"

namespace tavo::tunnel {

using platform::Dict;
using platform::Value;
using platform::control::Connection;

namespace {
constexpr const char* kGroupId = "VQPLMDNX3T.com.tavo.macos";
// A catalogue seed larger than this is refused (a full catalogue is a few MiB).
constexpr std::size_t kMaxCatalogSeed = 32u << 20;
// The network lock's switch, kept in the state folder so that it survives the
// daemon and the machine: "on" or absent.
constexpr const char* kNetworkLockFile = "network.lock";

// Gives a client the same three fields for a provider's failure and for the refusals op_start
// makes itself. A start that succeeds carries an empty Value under "error" instead.
Dict error_dict(const ProviderError& e) {
  return {{"domain", Value(e.domain)}, {"code", Value(e.code)}, {"description", Value(e.description)}};
}
}  // namespace

// The provider's operating system on Linux: a TUN interface created with the first
// settings, the settings put in force over rtnetlink, and the notifications fanned out to
// subscribed clients.
class LinuxProviderPlatform final : public ProviderPlatform {
 public:
  LinuxProviderPlatform(const DaemonConfig& config, std::shared_ptr<platform::ResolverConfigurator> resolver,
                        platform::control::Server* server)
      : config_(config),
        resolver_(std::move(resolver)),
        server_(server),
        settings_queue_("com.tavo.net.settings") {}
  // A platform that was closed explicitly passes through close() a second time here; applier_ is
  // null by then, so the settings are not reverted twice.
  ~LinuxProviderPlatform() override { close(); }

  // Runs on settings_queue_, so calls take effect one after another in the order they came. The
  // completion gets nullopt on success and the failure text otherwise. The job holds a bare
  // `this`, which is why close() drains the queue before anything is torn down.
  void set_tunnel_network_settings(const platform::TunnelNetworkSettings& settings,
                                   std::function<void(std::optional<std::string>)> completion) override {
    settings_queue_.async([this, settings, completion = std::move(completion)] {
      std::optional<std::string> failure;
      {
        std::lock_guard lk(mu_);
        // Checked first, so that a job queued around a stop can't create a new interface after
        // close() has run.
        if (closed_) {
          failure = "interface closed";
        } else if (!flow_) {
          // Only the first successful call opens a device; later calls find flow_ set and just
          // apply their settings to the same interface. A failed open leaves flow_ null, so the
          // next call tries again.
          platform::TunDevice dev;
          std::string err;
          if (!platform::tun_open(config_.tun_name, dev, err, platform::TunOptions{.offload = true})) {
            failure = err;
          } else {
            // The configured name may be a pattern such as "tavo%d", which the kernel fills in,
            // for example as tavo0. The routes and the monitor need that real name.
            name_ = dev.name;
            flow_ = std::make_unique<platform::TunPacketFlow>(dev.fd, dev.vnet_hdr);
            // The path monitor has to leave the tunnel's own interface out when it judges the
            // machine's network.
            if (monitor_) monitor_->set_excluded_interface(name_);
          }
        }
        if (!failure) {
          // Stored before apply() runs and kept when it fails, so that close() also calls revert()
          // after settings that went in only in part.
          applier_ = std::make_unique<platform::RtnetlinkSettings>(
              platform::RtnetlinkConfig{name_, config_.table, config_.fwmark, config_.rule_priority},
              resolver_);
          failure = applier_->apply(settings);
        }
      }
      // Called with mu_ released: the completion may ask for packet_flow() or interface_name(),
      // and both take this non-recursive mutex.
      completion(failure);
    });
  }

  // Null until the first settings have opened the interface. The platform keeps ownership, and the
  // pointer stays valid after close() because the flow is closed there but not destroyed.
  platform::PacketFlow* packet_flow() override {
    std::lock_guard lk(mu_);
    return flow_.get();
  }
  std::string interface_name() override {
    std::lock_guard lk(mu_);
    return name_;
  }
  void notify_post(const std::string& name) override {
    if (server_) server_->notify(name);
  }

  // The monitor belongs to the provider's side; only a plain pointer is kept. Set it before the
  // first settings call, since the interface name is handed on only at the moment the device is
  // created.
  void set_monitor(platform::NetlinkPathMonitor* m) { monitor_ = m; }

  // Undoes the settings and removes the interface (after the engine is gone).
  void close() {
    // Drained before mu_ is taken: a queued settings job needs that mutex, so waiting for it with
    // the lock held would never end.
    settings_queue_.drain();
    std::lock_guard lk(mu_);
    // Reverted while the flow is still open, so that routes, rules and DNS are undone before their
    // interface goes.
    if (applier_) applier_->revert();
    applier_.reset();
    // The flow object stays until the platform goes: queued packet work may still hold it.
    if (flow_) flow_->close();
    name_.clear();
    closed_ = true;
  }

 private:
  DaemonConfig config_;
  std::shared_ptr<platform::ResolverConfigurator> resolver_;
  platform::control::Server* server_;
  platform::SerialQueue settings_queue_;
  // Guards flow_, applier_, name_ and closed_, which the settings queue writes and other threads
  // read.
  std::mutex mu_;
  std::unique_ptr<platform::TunPacketFlow> flow_;
  std::unique_ptr<platform::RtnetlinkSettings> applier_;
  std::string name_;
  platform::NetlinkPathMonitor* monitor_ = nullptr;
  bool closed_ = false;
};

// Writes into `c` as it goes, so options before a bad one have already been stored when this
// returns false. A repeated single-value option keeps the last value, while --connex-url,
// --allow-uid and --allow-group add to their lists; a group given here joins the default one.
bool parse_daemon_args(int argc, char** argv, DaemonConfig& c, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves `i` onto it, so the outer loop skips it. Branches that
    // read argv[i] after calling this therefore get the value, not the option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // Base 0 lets the prefix choose the notation: "0x10" gives 16, "010" gives 8 and "16" gives
    // 16. Text without a leading number makes stoul throw, which is reported as an invalid value.
    auto number = [&](std::uint32_t& out) {
      auto v = value();
      if (!v) return false;
      try {
        out = static_cast<std::uint32_t>(std::stoul(*v, nullptr, 0));
      } catch (...) {
        return false;
      }
      return true;
    };
    // Most text options compare the stored value with "", so a missing value and an empty one are
    // both refused. --ipv6-resolver and --connex-url only ask that an argument is there, and
    // accept an empty one.
    bool ok = true;
    if (a == "--socket")
      ok = (c.socket_path = value().value_or("")) != "";
    else if (a == "--state-dir")
      ok = (c.state_dir = value().value_or("")) != "";
    else if (a == "--cache-dir")
      ok = (c.cache_dir = value().value_or("")) != "";
    else if (a == "--resolv-conf")
      ok = (c.resolv_conf = value().value_or("")) != "";
    else if (a == "--sysfs-root")
      ok = (c.sysfs_root = value().value_or("")) != "";
    else if (a == "--tun-name")
      ok = (c.tun_name = value().value_or("")) != "";
    else if (a == "--ipv6-resolver")
      ok = value().has_value() && (c.ipv6_resolver = argv[i], true);
    else if (a == "--api-host")
      ok = (c.api_host = value().value_or("")) != "";
    else if (a == "--connex-url")
      ok = value().has_value() && (c.connex_urls.push_back(argv[i]), true);
    else if (a == "--default-route-file")
      ok = (c.default_route_file = value().value_or("")) != "";
    else if (a == "--table")
      ok = number(c.table);
    else if (a == "--fwmark")
      ok = number(c.fwmark);
    else if (a == "--rule-priority")
      ok = number(c.rule_priority);
    else if (a == "--allow-uid") {
      std::uint32_t u = 0;
      ok = number(u);
      c.allow_uids.push_back(u);
    } else if (a == "--allow-group") {
      auto v = value();
      ok = v.has_value();
      if (ok) c.allow_groups.push_back(*v);
    } else if (a == "--verbose")
      c.verbose = true;
    else if (a == "--no-sleep-monitor")
      c.sleep_monitor = false;
    else if (a == "--cleanup")
      c.cleanup = true;
    else if (a == "--dns")
      ok = (c.dns = value().value_or("")) == "auto" || c.dns == "resolved" || c.dns == "file";
    else {
      error = "unknown option " + a;
      return false;
    }
    if (!ok) {
      error = "option " + a + " needs a valid value";
      return false;
    }
  }
  return true;
}

// The initializers run in the order of declaration: the resolver choice reads config_ and
// resolv_conf_, which must therefore be declared before it. Unusable service settings don't throw
// here; they are kept in service_error_ and make start() fail.
Daemon::Daemon(DaemonConfig config)
    : config_(std::move(config)),
      group_(std::make_unique<platform::AppGroup>(config_.state_dir, kGroupId)),
      log_(std::make_unique<ProviderLog>(group_.get(), config_.app_version)),
      main_queue_(std::make_unique<platform::SerialQueue>("com.tavo.net.main")),
      resolv_conf_(std::make_shared<platform::ResolvConfFile>(config_.resolv_conf,
                                                              config_.state_dir + "/resolv.conf.saved")),
      resolver_([&]() -> std::shared_ptr<platform::ResolverConfigurator> {
        // systemd-resolved per link where it runs, else the resolver file.
        bool resolved =
            config_.dns == "resolved" || (config_.dns == "auto" && platform::ResolvedLinkDns::available());
        // The choice is made once for the life of the daemon. With "auto" it depends on whether
        // systemd-resolved is available now; the fallback is the same ResolvConfFile object that
        // cleanup() restores.
        if (resolved) return std::make_shared<platform::ResolvedLinkDns>();
        return resolv_conf_;
      }()),
      server_([&] {
        // Group names become numeric ids once, here. A name the system doesn't know is skipped, so
        // a group created later is admitted only after a restart.
        platform::control::PeerPolicy p;
        p.uids = config_.allow_uids;
        for (const auto& g : config_.allow_groups)
          if (auto gid = platform::group_id(g)) p.gids.push_back(*gid);
        return p;
      }(),
              platform::control::ServerLimits{}),
      network_lock_(config_.tun_name, config_.fwmark) {
  if (config_.verbose)
    log_->set_observer([](std::string_view l) { std::fprintf(stderr, "%.*s\n", (int)l.size(), l.data()); });
  service_ = ServiceSettings::for_api_host(config_.api_host);
  if (config_.api_host.empty())
    service_error_ = "no API host: the build has no TAVO_API_HOSTS and no --api-host was given";
  // An unreadable file and an empty one both leave `route` empty, so one test covers both.
  if (!config_.default_route_file.empty()) {
    std::ifstream f(config_.default_route_file, std::ios::binary);
    platform::Bytes route(std::istreambuf_iterator<char>(f), {});
    if (route.empty())
      service_error_ = "the default route file " + config_.default_route_file + " is missing or empty";
    else
      service_.default_api_route = std::move(route);
  }
}

Daemon::~Daemon() {
  shutdown();
}

// Asks for the physical resolvers on each call instead of storing them. The mark is the one the
// tunnel's policy rules exempt, so the query leaves outside the tunnel even while it is up.
std::optional<std::vector<std::string>> Daemon::lookup(const std::string& host) {
  platform::LookupOptions o;
  o.resolvers = resolver_->physical_resolvers();
  o.mark = config_.fwmark;
  return platform::lookup_ipv4(host, o);
}

void Daemon::cleanup() {
  // The interface name of the earlier run isn't known, so it is left empty and the table, mark and
  // priority have to identify what is stale. They must match the values that run was given.
  platform::RtnetlinkSettings::cleanup_stale(
      platform::RtnetlinkConfig{"", config_.table, config_.fwmark, config_.rule_priority},
      resolv_conf_.get());
  if (auto* suite = group_->shared_defaults()) suite->set("tavo/stored_status", Value(false));
}

// The order matters: bad service settings are refused before the system is touched, leftovers go
// before anything new is set up, and the network lock is back before a client can connect and
// switch it. A lock that can't be restored is logged and doesn't stop the start.
bool Daemon::start(std::string& error) {
  if (!service_error_.empty()) {
    error = service_error_;
    return false;
  }
  cleanup();
  restore_network_lock();
  if (!server_.listen(config_.socket_path, &error)) return false;
  server_.start([this](const auto& conn, std::int64_t id, const std::string& op, const Dict& req) {
    handle(conn, id, op, req);
  });
  if (config_.sleep_monitor) {
    platform::LogindSleepOptions o;
    o.log = [this](const std::string& line) { log_->notify(line); };
    sleep_monitor_ = platform::make_logind_sleep_monitor(std::move(o));
    sleep_monitor_->start({[this](std::function<void()> ready) { sleep(std::move(ready)); },
                           [this] { wake(); }});
  }
  return true;
}

// Without a tunnel `ready` is called at once, so that neither the machine's sleep nor a waiting
// client is held up.
void Daemon::sleep(std::function<void()> ready) {
  std::shared_ptr<PacketTunnelProvider> p;
  {
    std::lock_guard lk(mu_);
    p = provider_;
  }
  if (!p) return ready();
  p->sleep(std::move(ready));
}

void Daemon::wake() {
  std::shared_ptr<PacketTunnelProvider> p;
  {
    std::lock_guard lk(mu_);
    p = provider_;
  }
  if (p) p->wake();
}

// May be called twice, as daemon_main calls it and the destructor does again; stopping_ turns the
// second call into a no-op. It is set first, so that op_start refuses new tunnels while the
// current one is being stopped.
void Daemon::shutdown() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // No sleep or wake reaches a daemon that is going away.
  if (sleep_monitor_) sleep_monitor_->stop();
  std::shared_ptr<PacketTunnelProvider> p;
  {
    std::lock_guard lk(mu_);
    p = provider_;
  }
  if (p) {
    // Lives on this stack and is captured by reference, so the wait below must not be given up
    // early.
    std::promise<void> done;
    p->stopTunnel(0, [&] { done.set_value(); });
    done.get_future().wait();
  }
  // A stop or failed start may have queued teardown that uses `this` and server_; it has to finish
  // before the server stops and the members go.
  main_queue_->drain();
  server_.stop();
  release_current();
}

// Both pointers are moved out under mu_ and released outside it, so the teardown doesn't run with
// the lock held.
void Daemon::release_current() {
  std::shared_ptr<PacketTunnelProvider> p;
  std::shared_ptr<LinuxProviderPlatform> plat;
  {
    std::lock_guard lk(mu_);
    p = std::move(provider_);
    plat = std::move(platform_);
  }
  p.reset();  // teardown: the engine is gone before the interface
  if (plat) plat->close();
}

void Daemon::handle(const std::shared_ptr<Connection>& conn, std::int64_t id, const std::string& op,
                    const Dict& request) {
  std::shared_ptr<PacketTunnelProvider> p;
  {
    std::lock_guard lk(mu_);
    p = provider_;
  }
  if (op == "start") return op_start(conn, id, request);
  if (op == "stop") {
    auto reason = platform::control::int_field(request, "reason").value_or(0);
    return op_stop(conn, id, reason);
  }
  if (op == "message") {
    const Value* data = platform::control::field(request, "data");
    const Value* want = platform::control::field(request, "want_reply");
    // Only an explicit false turns the reply off: a missing field or one that isn't a boolean
    // counts as true.
    bool want_reply = !want || !want->as_bool() || *want->as_bool();
    if (!data || !data->as_bytes())
      return (void)conn->reply(id, {{"error", Value("message needs bytes in data")}});
    if (!p) return (void)conn->reply(id, {{"error", Value("tunnel not running")}});
    // The empty answer means only that the message was handed over; its outcome is not reported.
    if (!want_reply) {
      p->handleAppMessage(*data->as_bytes(), nullptr);
      return (void)conn->reply(id, {});
    }
    // The answer may come long after this method returns, so the callback holds the connection and
    // the request id. No reply from the provider is sent as an empty "data", which a client can
    // tell from an "error".
    p->handleAppMessage(*data->as_bytes(), [conn, id](std::optional<Bytes> reply) {
      Dict body;
      body["data"] = reply ? Value(std::move(*reply)) : Value();
      conn->reply(id, std::move(body));
    });
    return;
  }
  if (op == "catalog_etag") {
    // The version of the catalogue the engine keeps in its data folder; empty without one.
    auto bytes = io::read_private_file(io::data_file_path(config_.cache_dir, "catalog.etag"));
    std::string etag = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    return (void)conn->reply(id, {{"etag", Value(std::move(etag))}});
  }
  if (op == "catalog_seed") {
    // Catalogue sections prepared by the host, taken over by the engine at its next start.
    const Value* data = platform::control::field(request, "data");
    if (!data || !data->as_bytes())
      return (void)conn->reply(id, {{"error", Value("catalog_seed needs bytes in data")}});
    if (data->as_bytes()->size() > kMaxCatalogSeed)
      return (void)conn->reply(id, {{"error", Value("catalog seed too large")}});
    if (auto failed = io::write_private_file(io::data_file_path(config_.cache_dir, "catalog.seed"),
                                             *data->as_bytes())) {
      log_->notify("[ControlSocket] catalog seed not written: " + failed->text);
      return (void)conn->reply(id, {{"error", Value("catalog seed not written")}});
    }
    return (void)conn->reply(id, {});
  }
  if (op == "network_lock") return op_network_lock(conn, id, request);
  // The reply itself is the `ready` callback, so the client hears back only when the tunnel is
  // ready for sleep, or at once without one.
  if (op == "sleep") return sleep([conn, id] { conn->reply(id, {}); });
  if (op == "wake") {
    wake();
    return (void)conn->reply(id, {});
  }
  if (op == "status") {
    // "provider" turns true as soon as op_start has stored the provider, so also while the tunnel
    // is still coming up; "lifecycle" tells the states apart. The other fields are left out when
    // there is none.
    Dict body{{"provider", Value(p != nullptr)}};
    if (p) {
      auto s = p->status();
      body["lifecycle"] = Value(std::string(state_name(s.lifecycle)));
      body["running"] = Value(static_cast<std::int64_t>(s.running));
      body["engine"] = Value(s.has_engine);
      body["network_change_id"] = Value(s.network_change_id);
      body["interface"] = Value(s.interface);
      body["sent_packets"] = Value(static_cast<std::int64_t>(s.sent_packets));
      body["received_packets"] = Value(static_cast<std::int64_t>(s.received_packets));
      body["sent_bytes"] = Value(static_cast<std::int64_t>(s.sent_bytes));
      body["received_bytes"] = Value(static_cast<std::int64_t>(s.received_bytes));
    }
    return (void)conn->reply(id, std::move(body));
  }
  conn->reply(id, {{"error", Value("unknown op")}});
}

// The content must be exactly "on"; even a trailing newline counts as off. When engaging fails the
// file stays, so the next start tries again.
void Daemon::restore_network_lock() {
  auto stored = io::read_private_file(io::data_file_path(config_.state_dir, kNetworkLockFile));
  if (!stored || std::string(stored->begin(), stored->end()) != "on") return;
  std::lock_guard lk(lock_mu_);
  if (auto failed = network_lock_.engage())
    log_->notify("[NetworkLock] not restored: " + *failed);
  else
    log_->notify("[NetworkLock] restored: on");
}

// Without an "on" field this is a plain query. lock_mu_ is held to the end, so the stored switch
// and the rules in force change together and two clients can't interleave.
void Daemon::op_network_lock(const std::shared_ptr<Connection>& conn, std::int64_t id, const Dict& request) {
  std::lock_guard lk(lock_mu_);
  const Value* on = platform::control::field(request, "on");
  if (on) {
    // On or off, nothing else.
    if (!on->as_bool()) return (void)conn->reply(id, {{"error", Value("network_lock needs a boolean on")}});
    const bool want = *on->as_bool();
    const std::string path = io::data_file_path(config_.state_dir, kNetworkLockFile);
    if (want) {
      // The switch is stored first: a lock in force must come back after a restart.
      const std::string text = "on";
      if (auto failed = io::write_private_file(
              path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        log_->notify("[NetworkLock] switch not stored: " + failed->text);
        return (void)conn->reply(id, {{"error", Value("network lock not stored")}});
      }
      if (auto failed = network_lock_.engage()) {
        log_->notify("[NetworkLock] not engaged: " + *failed);
        // The client is told that the lock is not engaged, so the stored switch must not bring it
        // back at the next start.
        std::remove(path.c_str());
        return (void)conn->reply(id, {{"error", Value("network lock not engaged")}});
      }
    } else {
      // Released before the file is removed: if this fails, the switch still says "on", and a
      // restart keeps the lock.
      if (auto failed = network_lock_.release()) {
        log_->notify("[NetworkLock] not released: " + *failed);
        return (void)conn->reply(id, {{"error", Value("network lock not released")}});
      }
      std::remove(path.c_str());
    }
    log_->notify(std::string("[NetworkLock] ") + (want ? "on" : "off"));
  }
  std::string error;
  // The answer is read back from the lock itself and not taken from the request, so the client
  // sees the state really in force.
  auto engaged = network_lock_.engaged(&error);
  if (!engaged) return (void)conn->reply(id, {{"error", Value("network lock state unknown: " + error)}});
  conn->reply(id, {{"on", Value(*engaged)}});
}

// The check for a running tunnel and the storing of the new one happen under one hold of mu_, so
// of two simultaneous starts one gets the "already running" error. startTunnel is called after the
// lock is released, because its completion may enter detach_if_current, which takes mu_ too.
void Daemon::op_start(const std::shared_ptr<Connection>& conn, std::int64_t id, const Dict& request) {
  std::shared_ptr<PacketTunnelProvider> provider;
  std::shared_ptr<LinuxProviderPlatform> plat;
  {
    std::lock_guard lk(mu_);
    if (stopping_)
      return (void)conn->reply(id, {{"error", Value(error_dict({"ControlSocket", 2, "daemon stopping"}))}});
    if (provider_)
      return (void)conn->reply(
          id, {{"error", Value(error_dict({"ControlSocket", 1, "a tunnel is already running"}))}});
    plat = std::make_shared<LinuxProviderPlatform>(config_, resolver_, &server_);
    ProviderEnvironment env;
    env.app_group = group_.get();
    env.log = log_.get();
    env.platform = plat.get();
    env.main_queue = main_queue_.get();
    auto sysfs = config_.sysfs_root;
    auto* raw_plat = plat.get();
    // The provider's side owns the monitor, while the platform gets a plain pointer to exclude the
    // tunnel's interface later.
    env.make_monitor = [sysfs, raw_plat]() -> std::unique_ptr<platform::PathMonitor> {
      auto m = std::make_unique<platform::NetlinkPathMonitor>(sysfs);
      raw_plat->set_monitor(m.get());
      return m;
    };
    env.caches_directory = config_.cache_dir;
    env.ipv6_resolver = config_.ipv6_resolver;
    // env.platform is a plain pointer, so this reference keeps the platform alive for the provider
    // even after platform_ has been moved out.
    env.keep_alive = plat;
    if (!config_.connex_urls.empty()) env.connex.urls = config_.connex_urls;
    std::uint32_t mark = config_.fwmark;
    // The probes carry the same mark as the daemon's lookups, so that they test the network
    // outside the tunnel.
    env.connex.prepare_socket = [mark](int fd) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    };
    // A failed lookup becomes an empty address list.
    env.connex.resolve = [this](const std::string& host) {
      return lookup(host).value_or(std::vector<std::string>{});
    };
    provider = PacketTunnelProvider::create(std::move(env), service_);
    provider_ = provider;
    platform_ = plat;
  }
  std::optional<Dict> options;
  if (const Value* o = platform::control::field(request, "options"); o && o->as_dict())
    options = *o->as_dict();
  ProtocolConfiguration protocol;
  // Tells a request without a protocol, passed on as null, from one whose protocol is empty,
  // passed on with its defaults. Fields of the wrong type are ignored and leave the default in
  // place.
  bool has_protocol = false;
  if (const Value* pr = platform::control::field(request, "protocol"); pr && pr->as_dict()) {
    has_protocol = true;
    const Dict& d = *pr->as_dict();
    if (auto it = d.find("is_tunnel_provider"); it != d.end() && it->second.as_bool())
      protocol.is_tunnel_provider = *it->second.as_bool();
    if (auto it = d.find("providerConfiguration"); it != d.end() && it->second.as_dict())
      protocol.provider_configuration = *it->second.as_dict();
  }
  // Weak, so that the completion doesn't keep alive the very provider it is handed to.
  std::weak_ptr<PacketTunnelProvider> weak = provider;
  provider->startTunnel(conn->uid(), options, has_protocol ? &protocol : nullptr,
                        [this, conn, id, weak](std::optional<ProviderError> e) {
                          if (e) {
                            // A failed start releases its provider, as the system does.
                            detach_if_current(weak);
                            // Sent after the provider was detached, so a client that tries again
                            // on this error doesn't meet "already running".
                            conn->reply(id, {{"error", Value(error_dict(*e))}});
                            return;
                          }
                          conn->reply(id, {{"error", Value()}});
                        });
}

// Stopping without a tunnel succeeds with an empty reply, so clients may repeat it.
void Daemon::op_stop(const std::shared_ptr<Connection>& conn, std::int64_t id, std::int64_t reason) {
  std::shared_ptr<PacketTunnelProvider> p;
  {
    std::lock_guard lk(mu_);
    p = provider_;
  }
  if (!p) return (void)conn->reply(id, {});
  std::weak_ptr<PacketTunnelProvider> weak = p;
  p->stopTunnel(reason, [this, conn, id, weak] {
    detach_if_current(weak);
    // Queued behind the teardown that detach_if_current has just put on the same serial queue, so
    // when this call did the detaching, the client hears back after the interface is closed.
    main_queue_->async([conn, id] { conn->reply(id, {}); });
  });
}

// Does nothing unless `weak` still names the current provider. When a stop and a failing start
// both end here, the first one detaches and the second returns early; a late callback can't take
// down a tunnel started since.
void Daemon::detach_if_current(const std::weak_ptr<PacketTunnelProvider>& weak) {
  std::shared_ptr<PacketTunnelProvider> p;
  std::shared_ptr<LinuxProviderPlatform> plat;
  {
    std::lock_guard lk(mu_);
    auto cur = weak.lock();
    if (!cur || provider_ != cur) return;
    p = std::move(provider_);
    plat = std::move(platform_);
  }
  // The engine is gone by now (stop and failed starts destroy it first); the interface,
  // its routes, rules and DNS go next, then the provider itself.
  main_queue_->async([this, p = std::move(p), plat = std::move(plat)]() mutable {
    if (plat) plat->close();
    p.reset();
    // Every subscriber learns that the tunnel is down, whoever stopped it.
    server_.notify("TunnelStopped");
  });
}

}  // namespace tavo::tunnel
