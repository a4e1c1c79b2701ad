#include "tunnel/provider/provider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "lib/msgpack/msgpack.hpp"
#include "platform/container/files.hpp"
#include "tunnel/provider/crash.hpp"
#include "tunnel/provider/redact.hpp"

namespace tavo::tunnel {

using platform::Dict;
using platform::Value;

namespace {

constexpr const char* kStoredStatus = "tavo/stored_status";
constexpr const char* kStoredAuthz = "tavo/stored_authz";
// The user id that stored the credential, in decimal.
constexpr const char* kStoredAuthzOwner = "tavo/stored_authz_owner";
constexpr const char* kStoredIp = "tavo/stored_ip";
constexpr const char* kStoredRules = "tavo/stored_rules_for_vpn";
constexpr const char* kBaseUrlData = "tavo/base_url_data_for_vpn";
constexpr const char* kSocks5Enabled = "tavo/socks5_enabled";
constexpr const char* kMeshEnabled = "tavo/mesh_enabled";
constexpr const char* kNetTypeLast = "tavo/net_type_last";
constexpr const char* kAppliedLogClearToken = "tavo/dmg_applied_log_clear_token";
constexpr std::uint16_t kSocks5Port = 10800;

platform::QueueKey& tunnel_queue_key() {
  static platform::QueueKey key;
  return key;
}

ProviderError error(std::int64_t code, std::string description) {
  return ProviderError{"PacketTunnelProvider", code, std::move(description)};
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool writable(const std::string& path) { return !path.empty() && ::access(path.c_str(), W_OK) == 0; }

std::string type_label(platform::InterfaceType t) {
  switch (t) {
    case platform::InterfaceType::wifi:
      return "WiFi";
    case platform::InterfaceType::cellular:
      return "Cellular";
    case platform::InterfaceType::wiredEthernet:
      return "Ethernet";
    case platform::InterfaceType::loopback:
      return "Loopback";
    case platform::InterfaceType::other:
      return "Other";
  }
  return "Unknown";
}

std::optional<std::vector<InterfaceAddress>> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0 || !list) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr) {
      a.family = i->ifa_addr->sa_family;
      if (a.family == AF_INET) {
        char host[1025];
        if (::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
          a.numeric = host;
      }
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::string_view state_name(TunnelLifecycleState s) {
  switch (s) {
    case TunnelLifecycleState::stopped:
      return "stopped";
    case TunnelLifecycleState::starting:
      return "starting";
    case TunnelLifecycleState::active:
      return "active";
    case TunnelLifecycleState::stopping:
      return "stopping";
  }
  return "stopped";
}

std::string stop_reason_text(std::int64_t reason) {
  static const char* const texts[] = {"No specific reason",
                                      "User initiated disconnection",
                                      "Provider failed",
                                      "Network unavailable",
                                      "Irrecoverable network change",
                                      "Provider disabled",
                                      "Authentication canceled",
                                      "Configuration failed",
                                      "Idle timeout",
                                      "Configuration disabled",
                                      "Configuration removed",
                                      "Replaced",
                                      "User logged out",
                                      "User switch",
                                      "Connection failed",
                                      "System sleep",
                                      "Application update",
                                      "Network error"};
  if (reason >= 0 && reason <= 17) return texts[reason];
  return "Unknown reason (" + std::to_string(reason) + ")";
}

// ---------------------------------------------------------------------------------------
// Creation and teardown

ServiceSettings ServiceSettings::for_api_host(std::string_view host) {
  const std::string base = "https://" + std::string(host);
  msgpack::Writer route;
  route.array_header(1);
  route.map_header(2);
  route.str("type");
  route.str("https");
  route.str("base_url");
  route.str(base);
  return ServiceSettings{route.take(), base + "/api/proxy/capture"};
}

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(ProviderEnvironment env, ServiceSettings service) {
  auto* p = new PacketTunnelProvider(std::move(env), std::move(service));
  return std::shared_ptr<PacketTunnelProvider>(p, [](PacketTunnelProvider* q) {
    // The last owner may be work running on one of the provider's own queues, which
    // cannot join themselves: release from a thread of its own then.
    bool own = q->queue_->is_current() || q->packet_queue_->is_current() || q->commandQueue_->is_current() ||
               q->commandOutputFileQueue_->is_current() || q->connexQueue_->is_current();
    if (!own) delete q;
    else if (q->env_.main_queue) q->env_.main_queue->async([q] { delete q; });
    else std::thread([q] { delete q; }).detach();
  });
}

PacketTunnelProvider::PacketTunnelProvider(ProviderEnvironment env, ServiceSettings service)
    : env_(std::move(env)), service_(std::move(service)), clock_(env_.clock ? env_.clock : &async::system_clock()) {
  if (!env_.interface_addresses) env_.interface_addresses = system_interface_addresses;
  commandOutputFileQueue_ = std::make_unique<platform::SerialQueue>("com.tavo.ios.net.commandOutputFileQueue", *clock_);
  commandQueue_ = std::make_unique<platform::SerialQueue>("com.tavo.ios.net.commandQueue", *clock_);
  if (env_.make_monitor) monitor_ = env_.make_monitor();
  queue_ = std::make_unique<platform::SerialQueue>("com.tavo.ios.net.tunnelQueue", *clock_);
  queue_->set_key(&tunnel_queue_key());
  packet_queue_ = std::make_unique<platform::SerialQueue>("com.tavo.net.packetQueue", *clock_);
  connexQueue_ = std::make_unique<platform::SerialQueue>("com.tavo.net.connexQueue", *clock_);
  // A crash on one of the provider's threads is reported even when its stack overflowed.
  for (auto* q : {commandOutputFileQueue_.get(), commandQueue_.get(), queue_.get(), packet_queue_.get(), connexQueue_.get()})
    q->async(crash::prepare_thread);
  cacheDirectory_ = resolveCacheDirectory();
}

PacketTunnelProvider::~PacketTunnelProvider() {
  tearing_down_.store(true);
  setStoredStatus(false);
  if (isWaitingForRules_) cleanupRulesWaitState(true);
  if (monitor_) monitor_->cancel();
  crash::uninstall(crashInstallation_);
  ++networkChangeID_;
  auto state = tunnelLifecycleState_.load();
  if (state != TunnelLifecycleState::stopped || corvelHandle_.load()) {
    tunnelLifecycleState_.store(TunnelLifecycleState::stopping);
    destroyCorvelInstance("deinit");
    tunnelLifecycleState_.store(TunnelLifecycleState::stopped);
  }
  env_.log->close_library_log();
  // Queued work holds the provider weakly and finds it gone; a connectivity check still
  // waited for is answered as failed. Every thread of the provider is joined here.
  connexQueue_.reset();
  packet_queue_.reset();
  queue_.reset();
  commandQueue_.reset();
  commandOutputFileQueue_.reset();
}

// The temporary folder is shared with every user: its "brae_cache" is ours only when we
// made it (0700) or it is already a directory of ours that nobody else may enter.
static bool private_folder(const std::string& path) {
  (void)::mkdir(path.c_str(), 0700);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  ::close(fd);
  return ours;
}

std::string PacketTunnelProvider::resolveCacheDirectory() const {
  if (writable(env_.caches_directory)) return env_.caches_directory;
  const char* tmp = std::getenv("TMPDIR");
  std::string temp = tmp && *tmp ? tmp : "/tmp";
  std::string brae = temp + "/brae_cache";
  if (private_folder(brae) && writable(brae)) return brae;
  // Neither the temporary folder itself nor a "brae_cache" another user may have made:
  // the engine's files there could be replaced under it. No data folder then.
  return std::string();
}

void PacketTunnelProvider::onTunnelQueue(std::function<void()> work) {
  if (tunnel_queue_key().on_current_queue()) work();
  else queue_->async(std::move(work));
}

PacketTunnelProvider::Status PacketTunnelProvider::status() {
  return Status{tunnelLifecycleState_.load(),
                running_.load(),
                corvelHandle_.load() != nullptr,
                networkChangeID_.load(),
                sentPackets_.load(),
                receivedPackets_.load(),
                sentBytes_.load(),
                receivedBytes_.load(),
                env_.platform ? env_.platform->interface_name() : std::string()};
}

// ---------------------------------------------------------------------------------------
// Shared-container values

void PacketTunnelProvider::setStoredStatus(bool on) {
  if (auto* suite = env_.app_group ? env_.app_group->shared_defaults() : nullptr) suite->set(kStoredStatus, Value(on));
}

std::optional<uid_t> PacketTunnelProvider::storedAuthzOwner() {
  if (!env_.app_group) return std::nullopt;
  auto text = env_.app_group->secure_store().get(kStoredAuthzOwner);
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::uint64_t uid = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (uid > 0xFFFFFFFEu) return std::nullopt;
  return static_cast<uid_t>(uid);
}

std::optional<std::string> PacketTunnelProvider::loadStoredAuthz(uid_t requester) {
  if (!env_.app_group) return std::nullopt;
  // Another user's credential is as good as none; one whose owner is unknown serves root only.
  if (requester != 0 && storedAuthzOwner() != requester) return std::nullopt;
  if (auto secret = env_.app_group->secure_store().get(kStoredAuthz)) return secret;
  // A clear-text credential left in the host-readable suite moves to the secure store.
  if (auto* suite = env_.app_group->shared_defaults()) {
    if (auto v = suite->get(kStoredAuthz); v && v->as_text()) {
      std::string text = *v->as_text();
      if (env_.app_group->secure_store().set(kStoredAuthz, text)) suite->remove(kStoredAuthz);
      return text;
    }
  }
  return std::nullopt;
}

void PacketTunnelProvider::storeAuthz(const std::string& text, uid_t owner) {
  if (!env_.app_group) return;
  auto& store = env_.app_group->secure_store();
  // The owner first: a failure in between leaves the credential unusable, never another's.
  if (storedAuthzOwner() != owner) {
    store.remove(kStoredAuthz);
    store.set(kStoredAuthzOwner, std::to_string(owner));
  }
  store.set(kStoredAuthz, text);
  if (auto* suite = env_.app_group->shared_defaults(); suite && suite->get(kStoredAuthz)) suite->remove(kStoredAuthz);
}

std::string PacketTunnelProvider::importDmgDefaults(const ProtocolConfiguration* protocol, bool may_choose_route) {
  int dir = env_.app_group ? env_.app_group->container_fd() : -1;
  if (dir >= 0) platform::remove_tree_at(dir, "command-streams");
  const Dict* dmg = nullptr;
  if (protocol && protocol->is_tunnel_provider && protocol->provider_configuration) {
    auto it = protocol->provider_configuration->find("dmg_defaults");
    if (it != protocol->provider_configuration->end()) dmg = it->second.as_dict();
  }
  if (!dmg) return "providerConfiguration has no dmg_defaults, keep cached values";
  auto* suite = env_.app_group ? env_.app_group->shared_defaults() : nullptr;
  auto get = [&](const char* k) -> const Value* {
    auto it = dmg->find(k);
    return it == dmg->end() ? nullptr : &it->second;
  };
  if (suite) {
    if (const Value* v = get("base_url_data_for_vpn");
        may_choose_route && v && v->as_bytes() && !v->as_bytes()->empty())
      suite->set(kBaseUrlData, *v);
    if (const Value* v = get("rules_for_vpn"); v && v->as_text() && !v->as_text()->empty())
      suite->set(kStoredRules, *v);
    if (const Value* v = get("socks5_enabled"); v && v->as_bool()) suite->set(kSocks5Enabled, *v);
    if (const Value* v = get("mesh_enabled"); v && v->as_bool()) suite->set(kMeshEnabled, *v);
  }
  bool cleared = false;
  if (const Value* v = get("log_clear_token"); v && v->as_text()) {
    auto fresh = env_.app_group ? env_.app_group->open_suite() : nullptr;
    std::optional<std::string> applied;
    if (fresh)
      if (auto t = fresh->get(kAppliedLogClearToken); t && t->as_text()) applied = *t->as_text();
    if (!applied || *applied != *v->as_text()) {
      env_.log->clear_logs();
      cleared = true;
      if (fresh) fresh->set(kAppliedLogClearToken, *v);
    }
  }
  std::string keys;
  for (const auto& [k, v] : *dmg) keys += (keys.empty() ? "" : ",") + k;  // std::map: ascending order
  return "imported " + keys + ", logs cleared: " + (cleared ? "true" : "false");
}

// ---------------------------------------------------------------------------------------
// Start and stop

void PacketTunnelProvider::startTunnel(uid_t requester, const std::optional<Dict>& options,
                                       const ProtocolConfiguration* protocol, StartCompletion completion) {
  crashInstallation_ = crash::install(env_.app_group);
  sentPackets_ = 0;
  receivedPackets_ = 0;
  sentBytes_ = 0;
  receivedBytes_ = 0;
  queue_->sync([this] {
    lastLoggedNetworkPathSignature_.reset();
    lastLoggedAvailableInterfaceCount_.reset();
    hasProbedAfterFirstSuccessfulRouting_ = false;
  });
  redact::precompilePatterns();
  env_.log->prepare_library_log();
  log("[startTunnel] VPN tunnel start initiated");

  std::optional<Bytes> authz;
  std::optional<std::string> ip;
  std::optional<bool> data_collection;
  if (options) {
    if (auto it = options->find("authz"); it != options->end()) {
      if (auto* b = it->second.as_bytes()) authz = *b;
      else if (auto* t = it->second.as_text()) authz = base64_decode_ignoring_unknown(trim(*t));
    }
    if (auto it = options->find("ip"); it != options->end() && it->second.as_text()) ip = trim(*it->second.as_text());
    if (auto it = options->find("data_collection"); it != options->end()) {
      if (auto* b = it->second.as_bool()) data_collection = *b;
      else if (auto* i = it->second.as_int()) data_collection = *i != 0;
      else if (auto* d = it->second.as_real()) data_collection = *d != 0;
    }
  }
  const bool brings_credential = authz && ip && validate_ip_address_text(*ip);
  // The API route receives the credential: only the credential's owner (or root) picks it.
  // A credential changing hands leaves the previous owner's route behind.
  const auto owner = storedAuthzOwner();
  if (brings_credential && owner != requester)
    if (auto* suite = env_.app_group ? env_.app_group->shared_defaults() : nullptr) suite->remove(kBaseUrlData);
  const bool may_choose_route = requester == 0 || brings_credential || owner == requester;
  log("[startTunnel] DmgRelay " + importDmgDefaults(protocol, may_choose_route));

  StartParameters params;
  params.data_collection = data_collection;
  if (brings_credential) {
    log("[startTunnel] Using current parameters");
    storeAuthz(base64_encode(*authz), requester);
    if (auto* suite = env_.app_group ? env_.app_group->shared_defaults() : nullptr) suite->set(kStoredIp, Value(*ip));
    params.authz = std::move(*authz);
    params.ip = *ip;
    params.usedStoredParameters = false;
  } else {
    auto stored_authz = loadStoredAuthz(requester);
    std::string authz_text = stored_authz ? trim(*stored_authz) : "";
    std::string ip_text;
    if (auto* suite = env_.app_group ? env_.app_group->shared_defaults() : nullptr)
      if (auto v = suite->get(kStoredIp); v && v->as_text()) ip_text = trim(*v->as_text());
    if (authz_text.empty()) {
      log("[startTunnel] Startup failed - no stored authz");
      completion(error(-1, "Missing stored authz"));
      return;
    }
    if (ip_text.empty() || !validate_ip_address_text(ip_text)) {
      log("[startTunnel] Startup failed - stored IP invalid or missing");
      completion(error(-1, "Missing or invalid stored IP"));
      return;
    }
    auto decoded = base64_decode_ignoring_unknown(authz_text);
    if (!decoded || decoded->empty()) {
      log("[startTunnel] Startup failed - stored authz invalid");
      completion(error(-3, "Stored authz cannot be decoded or is empty"));
      return;
    }
    log("[startTunnel] Using cached parameters");
    params.authz = std::move(*decoded);
    params.ip = ip_text;
    params.usedStoredParameters = true;
  }
  log("[startTunnel] Starting 4-step initialization process");
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  queue_->async([weak, params = std::move(params), completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return completion(error(-100, "Provider was deallocated during initialization"));
    self->runStartSteps(std::move(params), std::move(completion));
  });
}

void PacketTunnelProvider::runStartSteps(StartParameters params, StartCompletion completion) {
  started_ = true;
  tunnelLifecycleState_.store(TunnelLifecycleState::starting);
  running_.store(RunningState::normal);

  if (auto err = createCorvelInstance(params.authz)) {
    log("[startTunnel] Step 1 failed - instance creation failed");
    markTunnelStartupFailed();
    return completion(*err);
  }
  log("[startTunnel] Step 1 completed - corvel instance created");
  if (params.data_collection) handleDataCollection(*params.data_collection, nullptr);
  auto* suite = env_.app_group ? env_.app_group->shared_defaults() : nullptr;
  auto stored_true = [&](const char* key) {
    if (!suite) return false;
    auto v = suite->get(key);
    return v && v->as_bool() && *v->as_bool();
  };
  if (stored_true(kSocks5Enabled)) handleSocks5(true, nullptr);
  if (stored_true(kMeshEnabled)) handleMesh(true, nullptr);

  // Step 2 carries the current change identifier: a provider whose identifier moved on
  // (an earlier stop or failed start) must not find its own first push obsolete.
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  auto shared_completion = std::make_shared<StartCompletion>(std::move(completion));
  addressCurrentIpDns(
      networkChangeID_.load(), false,
      [weak, params, shared_completion](std::optional<ProviderError> err) {
        auto self = weak.lock();
        if (!self) return (*shared_completion)(error(-100, "Provider was deallocated during initialization"));
        if (err) {
          self->log("[startTunnel] Step 2 failed - IP and DNS setup failed");
          self->markTunnelStartupFailed();
          return (*shared_completion)(*err);
        }
        self->log("[startTunnel] Step 2 completed - IP and DNS configuration");
        if (self->monitor_) {
          self->monitor_->start(*self->queue_, [weak](const platform::NetworkPath& path) {
            if (auto s = weak.lock()) s->setNetworkChangeCallback(path);
          });
          self->pushNetworkContext(self->monitor_->current_path());
        }
        self->log("[startTunnel] Step 3 completed - network monitoring startup");
        self->startVpn(params.ip, params.usedStoredParameters, [weak, shared_completion](std::optional<ProviderError> err) {
          auto s = weak.lock();
          if (!s) return (*shared_completion)(error(-100, "Provider was deallocated during initialization"));
          if (err) {
            s->log("[startTunnel] Step 4 failed - VPN startup failed");
            s->markTunnelStartupFailed();
            return (*shared_completion)(*err);
          }
          // A stop that ran meanwhile has destroyed the engine: that start did not succeed
          // and must not leave a stored status of true behind.
          s->queue_->async([weak, shared_completion] {
            auto p = weak.lock();
            if (!p) return (*shared_completion)(error(-100, "Provider was deallocated during initialization"));
            auto state = p->tunnelLifecycleState_.load();
            if (!p->corvelHandle_.load() ||
                (state != TunnelLifecycleState::starting && state != TunnelLifecycleState::active)) {
              p->log("[startTunnel] Startup ended - tunnel stopped meanwhile");
              return (*shared_completion)(error(-11, "Tunnel stopped during startup"));
            }
            p->setStoredStatus(true);
            p->log("[startTunnel] VPN tunnel startup successful");
            (*shared_completion)(std::nullopt);
          });
        });
      });
}

std::optional<ProviderError> PacketTunnelProvider::createCorvelInstance(const Bytes& authz) {
  Bytes route = service_.default_api_route;
  if (auto* suite = env_.app_group ? env_.app_group->shared_defaults() : nullptr) {
    if (auto v = suite->get(kBaseUrlData); v && v->as_bytes()) {
      const Bytes& b = *v->as_bytes();
      if (!b.empty() && !(b.size() == 1 && b[0] == 0x90)) route = b;
    }
  }
  std::string route_text(route.begin(), route.end());
  if (!valid_utf8(route_text)) route_text = "<binary payload: " + std::to_string(route.size()) + " bytes>";
  if (authz.empty()) {
    log("[startTunnel] Invalid auth data");
    return error(-2, "Invalid authz data");
  }
  if (cacheDirectory_.empty()) {
    log("[startTunnel] No private data folder: the caches folder is not writable and the temporary "
        "folder's brae_cache is not ours alone");
    return error(-4, "No private data folder");
  }
  CorvelConfig config{route.data(), route.size(), cacheDirectory_.c_str(), authz.data(), authz.size()};
  CorvelCallbacks callbacks{this, &PacketTunnelProvider::notifyCallback, &PacketTunnelProvider::receiveCallback};
  log("[startTunnel] corvel_new api route: \n" + redact::redactLogMessage(route_text));
  log("[startTunnel] Calling *(corvel_new)");
  CorvelHandle* handle = nullptr;
  int status = corvel_new(&config, &callbacks, &handle);
  if (status == 0 && handle) {
    {
      std::unique_lock lk(handle_mu_);
      corvelHandle_.store(handle);
    }
    if (monitor_) pushNetworkContext(monitor_->current_path());
    return std::nullopt;
  }
  const char* last = corvel_last_error(handle);
  std::string text = last ? last : "";
  log("[startTunnel] *(corvel_new) failed with status: " + std::to_string(static_cast<unsigned>(status)) +
      (text.empty() ? "" : " - " + text));
  return error(-4, "corvel_new failed with status " + std::to_string(status));
}

void PacketTunnelProvider::markTunnelStartupFailed() {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  auto work = [weak] {
    auto self = weak.lock();
    if (!self) return;
    ++self->networkChangeID_;
    self->tunnelLifecycleState_.store(TunnelLifecycleState::stopping);
    self->destroyCorvelInstance("markTunnelStartupFailed");
    self->tunnelLifecycleState_.store(TunnelLifecycleState::stopped);
    self->running_.store(RunningState::stopped);
    self->cleanupRulesWaitState();
  };
  onTunnelQueue(work);
}

void PacketTunnelProvider::destroyCorvelInstance(const std::string& tag) {
  CorvelHandle* handle;
  {
    // The writer lock waits for a packet hand-over in progress; after it no one can
    // reach the handle any more.
    std::unique_lock lk(handle_mu_);
    handle = corvelHandle_.exchange(nullptr);
  }
  if (!handle) return;
  int status = corvel_destroy(handle);
  log("[" + tag + "] Calling *(corvel_destroy)");
  if (status != 0) log("[" + tag + "] *(corvel_destroy) failed with status: " + std::to_string(status));
}

void PacketTunnelProvider::stopTunnel(std::int64_t reason, std::function<void()> completion) {
  log("[stopTunnel] VPN tunnel stop initiated - reason: " + stop_reason_text(reason));
  setStoredStatus(false);
  if (monitor_) monitor_->cancel();
  crash::uninstall(crashInstallation_);
  auto self = shared_from_this();
  queue_->async([self, completion = std::move(completion)] {
    self->tunnelLifecycleState_.store(TunnelLifecycleState::stopping);
    self->running_.store(RunningState::preparingToStop);
    ++self->networkChangeID_;
    self->cleanupRulesWaitState();
    self->destroyCorvelInstance("stopTunnel");
    self->tunnelLifecycleState_.store(TunnelLifecycleState::stopped);
    self->running_.store(RunningState::stopped);
    self->log("[stopTunnel] VPN tunnel stop completed");
    self->env_.log->close_library_log();
    if (completion) completion();
  });
}

void PacketTunnelProvider::sleep(std::function<void()> completion) {
  log("[sleep] System entering sleep state");
  if (completion) completion();
}

void PacketTunnelProvider::wake() { log("[wake] System waking from sleep state"); }

// ---------------------------------------------------------------------------------------
// Network settings and the packet loop

platform::TunnelNetworkSettings PacketTunnelProvider::buildTunnelNetworkSettings(const std::string& ipv4,
                                                                                 const std::string& ipv6_resolver) {
  platform::TunnelNetworkSettings s;
  platform::IPv4Settings v4;
  v4.addresses = {ipv4};
  v4.subnet_masks = {"255.255.255.255"};
  v4.included_routes = {{"0.0.0.0", "0.0.0.0"}};
  s.tunnel_remote_address = "255.255.255.255";
  platform::DNSSettings dns;
  dns.servers = {"240.0.0.0"};
  dns.match_domains_no_search = true;
  dns.match_domains = {""};
  s.mtu = 1500;
  s.ipv4 = v4;
  s.proxy = platform::ProxySettings{};
  if (auto v6 = map_ipv4_to_ipv6(ipv4)) {
    platform::IPv6Settings six;
    six.addresses = {*v6};
    six.network_prefix_lengths = {64};
    six.included_routes = {{"::", 0}};
    s.ipv6 = six;
    // The IPv6 resolver only with an IPv6 part routed into the tunnel; without one its
    // queries would leave by the physical network.
    if (!ipv6_resolver.empty()) dns.servers.push_back(ipv6_resolver);
  }
  s.dns = dns;
  return s;
}

void PacketTunnelProvider::startVpn(const std::string& ip, bool usedStoredParameters, StartCompletion completion) {
  log("[startVpn] Starting VPN tunnel service");
  auto settings = buildTunnelNetworkSettings(ip, env_.ipv6_resolver);
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  env_.platform->set_tunnel_network_settings(
      settings, [weak, usedStoredParameters, completion = std::move(completion)](std::optional<std::string> failure) {
        auto self = weak.lock();
        if (!self) return completion(error(-10, "Self deallocated"));
        if (failure) {
          self->log("[startVpn] Tunnel network setup failed");
          return completion(ProviderError{"TunnelNetworkSettings", 1, *failure});
        }
        self->log("[startVpn] Tunnel network setup successful");
        self->queue_->async([weak] {
          if (auto s = weak.lock()) {
            std::weak_ptr<PacketTunnelProvider> w2 = s;
            s->waitForRoutingRules([w2] {
              if (auto p = w2.lock()) p->startReadingPackets();
            });
          }
        });
        if (usedStoredParameters) self->applyStoredRoutingRulesIfAvailable();
        completion(std::nullopt);
      });
}

void PacketTunnelProvider::waitForRoutingRules(std::function<void()> execution) {
  isWaitingForRules_ = true;
  pendingReadPacketsExecution_ = std::move(execution);
  log("[waitForRoutingRules] Started waiting for *(routing) rules configuration");
}

void PacketTunnelProvider::executeReadPacketsIfReady() {
  if (!isWaitingForRules_) return;
  isWaitingForRules_ = false;
  if (pendingReadPacketsExecution_) {
    log("[executeReadPacketsIfReady] Routing rules configuration completed, starting packet processing");
    auto exec = std::move(pendingReadPacketsExecution_);
    pendingReadPacketsExecution_ = nullptr;
    if (env_.main_queue) env_.main_queue->async(std::move(exec));
    else exec();
  }
}

void PacketTunnelProvider::cleanupRulesWaitState(bool quiet) {
  if (!isWaitingForRules_) return;
  if (!quiet) log("[cleanupRulesWaitState] Cleaning up *(routing) rules wait state");
  isWaitingForRules_ = false;
  pendingReadPacketsExecution_ = nullptr;
}

void PacketTunnelProvider::startReadingPackets() {
  log("[startVpn] Starting packet reading loop");
  platform::PacketFlow* flow = env_.platform->packet_flow();
  if (!flow) return;
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  auto rearm = std::make_shared<platform::ReadCompletion>();
  *rearm = [weak, flow, rearm_weak = std::weak_ptr<platform::ReadCompletion>(rearm)](platform::PacketBatch batch,
                                                                                    std::vector<int> protocols) {
    auto self = weak.lock();
    if (!self) return;
    auto again = rearm_weak.lock();
    self->packet_queue_->async([self, flow, again, batch = std::move(batch), protocols = std::move(protocols)]() mutable {
      auto state = self->running_.load();
      if (state != RunningState::normal) {
        if (state == RunningState::preparingToStop) {
          auto expected = RunningState::preparingToStop;
          self->running_.compare_exchange_strong(expected, RunningState::stopped);
        }
        return;
      }
      self->readPackets(batch);
      // The engine copied what it keeps: the batch's storage goes back to the flow for its next reads.
      flow->recycle(std::move(batch), std::move(protocols));
      if (self->running_.load() == RunningState::normal && again) flow->read_packets(*again);
    });
  };
  read_completion_holder_ = rearm;
  flow->read_packets(*rearm);
}

namespace {
struct OutboundIter {
  const platform::PacketBatch* batch;
  std::size_t index = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};
BorrowBytes outbound_next(void* ctx) {
  auto* it = static_cast<OutboundIter*>(ctx);
  while (it->index < it->batch->size() && (*it->batch)[it->index].empty()) ++it->index;
  if (it->index >= it->batch->size()) return BorrowBytes{nullptr, 0};
  const auto& p = (*it->batch)[it->index++];
  ++it->count;
  it->bytes += p.size();
  return BorrowBytes{p.data(), p.size()};
}
}  // namespace

void PacketTunnelProvider::readPackets(const platform::PacketBatch& batch) {
  std::shared_lock lk(handle_mu_);
  CorvelHandle* handle = corvelHandle_.load();
  if (batch.empty() || !handle) return;
  if (batch.size() == 1) {
    if (batch[0].empty()) return;
    corvel_input(handle, batch[0].data(), batch[0].size());
    sentPackets_.fetch_add(1);
    sentBytes_.fetch_add(batch[0].size());
    return;
  }
  OutboundIter it{&batch};
  corvel_input_batch(handle, BytesIter{&it, batch.size(), &outbound_next});
  if (it.count) sentPackets_.fetch_add(it.count);
  if (it.bytes) sentBytes_.fetch_add(it.bytes);
}

void PacketTunnelProvider::receiveCallback(void* ctx, BytesIter iter) {
  if (!ctx) return;
  auto* self = static_cast<PacketTunnelProvider*>(ctx);
  if (self->running_.load() != RunningState::normal || !iter.next) return;
  struct ReceiveBatchBuffers {
    std::vector<std::span<const std::uint8_t>> packets;
    std::vector<int> protocols;
  };
  thread_local ReceiveBatchBuffers buffers;
  buffers.packets.clear();
  buffers.protocols.clear();
  std::size_t n = std::min<std::size_t>(iter.size_hint, 256);
  if (n > 0) {
    buffers.packets.reserve(n);
    buffers.protocols.reserve(n);
  }
  std::uint64_t count = 0, bytes = 0;
  for (;;) {
    BorrowBytes b = iter.next(iter.ctx);
    if (!b.ptr || b.len == 0) break;
    ++count;
    bytes += b.len;
    if (b.len > 65536) continue;
    int proto = platform::protocol_of(std::span(b.ptr, b.len));
    if (proto == 0) continue;
    buffers.packets.emplace_back(b.ptr, b.len);
    buffers.protocols.push_back(proto);
  }
  if (count) self->receivedPackets_.fetch_add(count);
  if (bytes) self->receivedBytes_.fetch_add(bytes);
  if (!buffers.packets.empty())
    if (auto* flow = self->env_.platform->packet_flow()) flow->write_packets(buffers.packets, buffers.protocols);
}

void PacketTunnelProvider::notifyCallback(void* ctx, const char* text) {
  if (!ctx || !text) return;
  auto* self = static_cast<PacketTunnelProvider*>(ctx);
  const std::string received = repair_utf8(text);
  // The redacted text is for the logs only; the tests below and the visit use the text
  // as received.
  const std::string redacted = redact::redactLogMessage(received);
  if (received.rfind("log: ", 0) == 0) return self->env_.log->library(redacted);
  self->log("[notifyCallback] *(notify):" + redacted);
  if (received.rfind("auto:", 0) == 0) {
    self->log("[notifyCallback] Auto selection changed. Notifying host app.");
    if (self->env_.platform) self->env_.platform->notify_post("AutoChangedNotification");
  } else if (received.rfind("abort", 0) == 0) {
    self->scheduleAbortReconnect();
  } else if (received.rfind("visit", 0) == 0) {
    // Without its first seven characters ("visit: "), counted as code points.
    std::size_t at = 0;
    for (int n = 0; n < 7 && at < received.size(); ++n) {
      ++at;
      while (at < received.size() && (static_cast<unsigned char>(received[at]) & 0xC0) == 0x80) ++at;
    }
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           self->clock_->wall_now().time_since_epoch()).count();
    self->recordAppVisit(received.substr(at), now);
  }
}

void PacketTunnelProvider::logPacketSummary(const std::string& tag) {
  log("[" + tag + "] packet summary - transmit: " + std::to_string(sentPackets_.load()) + " packets / " +
      std::to_string(sentBytes_.load()) + " bytes, receive: " + std::to_string(receivedPackets_.load()) +
      " packets / " + std::to_string(receivedBytes_.load()) + " bytes");
}

// ---------------------------------------------------------------------------------------
// Network following

void PacketTunnelProvider::setNetworkChangeCallback(const platform::NetworkPath& path) {
  std::int64_t id = ++networkChangeID_;
  std::vector<std::string> list;
  for (const auto& i : path.available_interfaces) {
    std::string e = i.name + "(" + type_label(i.type) + ")";
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
  }
  std::string joined;
  for (const auto& e : list) joined += (joined.empty() ? "" : ", ") + e;
  std::string status(platform::path_status_name(path.status));
  std::string signature = status + "|" + joined;
  if (signature != lastLoggedNetworkPathSignature_) {
    lastLoggedNetworkPathSignature_ = signature;
    log("[setNetworkChangeCallback] Network path changed (ID: " + std::to_string(id) + "): " + status +
        ", interfaces: [" + joined + "]");
    logPacketSummary("network_change_" + std::to_string(id));
  }
  pushNetworkContext(path);
  addressCurrentIpDns(id, true, nullptr);
}

void PacketTunnelProvider::pushNetworkContext(const platform::NetworkPath& path) {
  CorvelHandle* handle = corvelHandle_.load();
  if (!handle || path.status != platform::PathStatus::satisfied) return;
  using platform::InterfaceType;
  std::string type = path.uses(InterfaceType::wifi)            ? "wifi"
                     : path.uses(InterfaceType::cellular)      ? "cellular"
                     : path.uses(InterfaceType::wiredEthernet) ? "ethernet"
                                                               : "other";
  int status = corvel_network_context(handle, type.c_str());
  if (status != 0) logNativeCallFailure("pushNetworkContext", "corvel_network_context", status);
  if (lastPushedNetType_ && *lastPushedNetType_ == type) return;
  lastPushedNetType_ = type;
  std::string list;
  for (const auto& i : path.available_interfaces)
    list += (list.empty() ? "" : ", ") + i.name + "(" + std::string(platform::interface_type_name(i.type)) + ")";
  auto flag = [&](InterfaceType t) { return path.uses(t) ? "true" : "false"; };
  log("[pushNetworkContext] " + type + " | wifi=" + flag(InterfaceType::wifi) + " cellular=" +
      flag(InterfaceType::cellular) + " ethernet=" + flag(InterfaceType::wiredEthernet) + " | interfaces=[" + list +
      "]");
  if (auto suite = env_.app_group ? env_.app_group->open_suite() : nullptr) suite->set(kNetTypeLast, Value(type));
}

void PacketTunnelProvider::addressCurrentIpDns(std::int64_t id, bool reportEveryFailure,
                                               std::function<void(std::optional<ProviderError>)> completion) {
  const std::string sid = std::to_string(id);
  if (id != networkChangeID_.load()) {
    log("[addressCurrentIpDns] Task obsolete (ID: " + sid + ")");
    if (completion) completion(error(-99, "Task cancelled"));
    return;
  }
  auto state = tunnelLifecycleState_.load();
  if (!corvelHandle_.load() || (state != TunnelLifecycleState::starting && state != TunnelLifecycleState::active)) {
    log("[addressCurrentIpDns] Skip *(corvel_set_address) because tunnel lifecycle is " +
        std::string(state_name(state)) + " (ID: " + sid + ")");
    if (completion) completion(error(-98, "Tunnel is not available for address update"));
    return;
  }
  Bytes ip = getCurrentIPAddress();
  if (ip == lastIpData_) {
    if (completion) completion(std::nullopt);
    return;
  }
  std::optional<ProviderError> failure;
  if (ip.empty()) {
    failure = error(-5, "Unable to get the current IP address");
    log("[addressCurrentIpDns] Failed to get IP, retrying in 1 second (ID: " + sid + ")");
  } else if (ip.size() != 4 || !corvelHandle_.load()) {
    failure = error(-6, "Local IPv4 data is invalid or the underlying instance is unavailable");
    log("[addressCurrentIpDns] Invalid local IPv4 data or instance unavailable, retrying in 1 second (ID: " + sid + ")");
  } else {
    CorvelAddress addr{};
    std::memcpy(addr.ipv4, ip.data(), 4);
    addr.has_ipv4 = 1;
    static const std::uint8_t kNoDns[4] = {0, 0, 0, 0};
    addr.dns = kNoDns;
    addr.dns_count = 0;
    addr.dns_is_ipv6 = 0;
    log("[addressCurrentIpDns] Calling *(corvel_set_address) (ID: " + sid + ")");
    int status = corvel_set_address(corvelHandle_.load(), &addr);
    log("[addressCurrentIpDns] Received from *(corvel_set_address): " + std::to_string(status) + " (ID: " + sid + ")");
    if (status != 0) {
      logNativeCallFailure("addressCurrentIpDns", "corvel_set_address", status);
      failure = error(-7, "The underlying corvel_set_address function failed with status " + std::to_string(status) + ".");
      log("[addressCurrentIpDns] Address configuration failed, retrying in 1 second (ID: " + sid + ")");
    } else {
      lastIpData_ = ip;
      log("[addressCurrentIpDns] IP and DNS setup successful (ID: " + sid + ")");
      lastSuccessfulAddressTime_ = clock_->wall_now();
      if (completion) completion(std::nullopt);
      return;
    }
  }
  if (completion && reportEveryFailure) completion(failure);
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  queue_->async_after(std::chrono::seconds(1), [weak, id, reportEveryFailure, completion] {
    if (auto self = weak.lock()) self->addressCurrentIpDns(id, reportEveryFailure, completion);
  });
}

Bytes PacketTunnelProvider::getCurrentIPAddress() {
  std::map<std::string, platform::InterfaceType> types;
  if (monitor_)
    for (const auto& i : monitor_->current_path().available_interfaces) types.emplace(i.name, i.type);
  auto list = env_.interface_addresses();
  if (!list) {
    log("[getCurrentIPAddress] Network interface detection failed");
    return {};
  }
  std::string own = env_.platform ? env_.platform->interface_name() : std::string();
  struct Candidate {
    Bytes address;
    int priority;
  };
  std::map<std::string, Candidate> best;
  for (const auto& e : *list) {
    if (e.family != AF_INET || !e.up || e.loopback) continue;
    if (e.name.rfind("utun", 0) == 0 || e.name.rfind("ipsec", 0) == 0 || e.name.rfind("lo", 0) == 0) continue;
    if (!own.empty() && e.name == own) continue;
    std::string category;
    int priority = 0;
    auto it = types.find(e.name);
    if (it != types.end() && it->second == platform::InterfaceType::wifi) category = "wifi", priority = 300;
    else if (it != types.end() && it->second == platform::InterfaceType::cellular) category = "cellular", priority = 300;
    else if (it != types.end() && it->second == platform::InterfaceType::wiredEthernet) category = "ethernet", priority = 300;
    else if (e.name.rfind("pdp_ip", 0) == 0) category = "cellular", priority = 200;
    else if (e.name.rfind("en", 0) == 0) {
      if (e.name == "en0") category = "wifi", priority = 150;
      else category = "ethernet", priority = 140;
    } else {
      continue;
    }
    const std::string& text = e.numeric;
    if (text.empty() || text == "0.0.0.0" || text.rfind("127.", 0) == 0 || text.rfind("169.254.", 0) == 0) continue;
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : text) {
      if (c == '.') {
        if (!cur.empty()) pieces.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) pieces.push_back(cur);
    if (pieces.size() != 4) continue;
    Bytes addr;
    bool ok = true;
    for (const auto& p : pieces) {
      if (p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) {
        ok = false;
        break;
      }
      int v = std::stoi(p);
      if (v > 255) {
        ok = false;
        break;
      }
      addr.push_back(static_cast<std::uint8_t>(v));
    }
    if (!ok) continue;
    auto cur_best = best.find(category);
    if (cur_best != best.end() && cur_best->second.priority >= priority) continue;
    best[category] = Candidate{addr, priority};
  }
  int n = static_cast<int>(best.size());
  if (!lastLoggedAvailableInterfaceCount_ || *lastLoggedAvailableInterfaceCount_ != n) {
    lastLoggedAvailableInterfaceCount_ = n;
    log("[getCurrentIPAddress] Found " + std::to_string(n) + " available network interfaces");
  }
  if (n == 0) {
    log("[getCurrentIPAddress] No available network interface found");
    return {};
  }
  for (const char* c : {"ethernet", "wifi", "cellular"})
    if (auto it = best.find(c); it != best.end()) return it->second.address;
  return {};
}

// ---------------------------------------------------------------------------------------
// App messages

bool PacketTunnelProvider::nativeCallAllowed(bool allowStarting) const {
  if (!corvelHandle_.load()) return false;
  auto s = tunnelLifecycleState_.load();
  return s == TunnelLifecycleState::active || (allowStarting && s == TunnelLifecycleState::starting);
}

void PacketTunnelProvider::logSkip(const std::string& tag) const {
  log("[" + tag + "] Skip native call because tunnel lifecycle is " +
      std::string(state_name(tunnelLifecycleState_.load())));
}

void PacketTunnelProvider::logNativeCallFailure(const std::string& tag, const std::string& function, int status) const {
  std::string text;
  if (CorvelHandle* h = corvelHandle_.load())
    if (const char* e = corvel_last_error(h)) text = e;
  if (!valid_utf8(text)) {
    std::string repaired;
    for (unsigned char c : text) repaired += c < 0x80 ? static_cast<char>(c) : '?';
    text = repaired;
  }
  log("[" + tag + "] *(" + function + ") failed with status: " + std::to_string(status) +
      (text.empty() ? "" : " - " + text));
}

void PacketTunnelProvider::handleAppMessage(const Bytes& message, MessageCompletion completion) {
  if (!completion) return;
  if (handleDmgMessage(message, completion)) return;
  auto is = [&](std::string_view key) {
    return message.size() == key.size() && std::equal(key.begin(), key.end(), message.begin());
  };
  auto starts = [&](std::string_view key) {
    return message.size() >= key.size() && std::equal(key.begin(), key.end(), message.begin());
  };
  auto parse_switch = [&](std::size_t key_len) -> std::optional<bool> {
    std::string payload(message.begin() + static_cast<std::ptrdiff_t>(key_len), message.end());
    if (payload == "on") return true;
    if (payload == "off") return false;
    return std::nullopt;
  };
  if (is("ping")) {
    log("[handleAppMessage] Processing ping request");
    return completion(text_bytes("pong"));
  }
  if (is("pending")) {
    log("[handleAppMessage] Processing pending request");
    return completion(std::nullopt);
  }
  if (starts("rules_probe:")) {
    log("[handleAppMessage] Processing routing rules configuration request with probe");
    return handleRoutingRulesMessage(message, 12, true, std::move(completion));
  }
  if (starts("rules:")) {
    log("[handleAppMessage] Processing routing rules configuration request");
    return handleRoutingRulesMessage(message, 6, false, std::move(completion));
  }
  if (starts("data_collection:")) {
    log("[handleAppMessage] Processing data collection configuration request");
    if (message.size() <= 16) {
      log("[handleAppMessage] data_collection message too short");
      return completion(text_bytes("failure"));
    }
    auto on = parse_switch(16);
    if (!on) return completion(text_bytes("failure"));
    return handleDataCollection(*on, std::move(completion));
  }
  if (starts("socks5:")) {
    log("[handleAppMessage] Processing socks5 proxy switch request");
    if (message.size() <= 7) return completion(text_bytes("failure"));
    auto on = parse_switch(7);
    if (!on) return completion(text_bytes("failure"));
    return handleSocks5(*on, std::move(completion));
  }
  if (is("socks5_status")) {
    log("[handleAppMessage] Processing socks5 status request");
    return handleSocks5Status(std::move(completion));
  }
  if (starts("mesh:")) {
    log("[handleAppMessage] Processing mesh switch request");
    if (message.size() <= 5) return completion(text_bytes("failure"));
    auto on = parse_switch(5);
    if (!on) return completion(text_bytes("failure"));
    return handleMesh(*on, std::move(completion));
  }
  if (is("mesh_status")) {
    log("[handleAppMessage] Processing mesh status request");
    return handleMeshStatus(std::move(completion));
  }
  if (is("traffic_stats")) return handleTrafficStats(std::move(completion));
  if (starts("optimize:")) {
    log("[handleAppMessage] Processing optimize request");
    return handleOptimizeMessage(message, 9, std::move(completion));
  }
  if (is("route_next")) {
    log("[handleAppMessage] Processing route_next request");
    return handleRouteNextMessage(std::move(completion));
  }
  if (is("auto_selected_nodes")) {
    log("[handleAppMessage] Processing auto selected nodes request");
    return handleAutoSelectedNodesMessage(std::move(completion));
  }
  if (starts("direct:")) {
    log("[handleAppMessage] Processing direct request");
    return handleDirectMessage(message, 7, std::move(completion));
  }
  if (starts("command:")) return handleCommandRequest(message, 8, completion);
  if (is("connex")) {
    log("[handleAppMessage] Processing connectivity test request");
    auto [task, id] = startConnexTask();
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The probes run on the connectivity queue, so this answer, queued after them, waits
    // for their verdict without a thread of its own.
    connexQueue_->async([weak, task = task, id = id, completion = std::move(completion)] {
      bool ok = task.get();
      completion(ok ? std::optional<Bytes>(Bytes{0x01}) : std::nullopt);
      if (auto self = weak.lock()) self->finishConnexTask(id);
    });
    return;
  }
  std::string head(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(20, message.size())));
  log(valid_utf8(head) ? "[handleAppMessage] Unknown message type received"
                       : "[handleAppMessage] Unknown binary message received");
  completion(std::nullopt);
}

void PacketTunnelProvider::handleRoutingRulesMessage(const Bytes& message, std::size_t key_len, bool probe,
                                                     MessageCompletion completion) {
  if (message.size() <= key_len) {
    log("[handleRoutingRulesMessage] Routing rules message too short");
    return completion(text_bytes("rules_apply_error"));
  }
  Bytes payload(message.begin() + static_cast<std::ptrdiff_t>(key_len), message.end());
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  queue_->async([weak, payload = std::move(payload), probe, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return completion(text_bytes("rules_apply_error"));
    if (!self->nativeCallAllowed(true)) {
      self->logSkip("handleRoutingRulesMessage");
      return completion(text_bytes("rules_apply_error"));
    }
    self->log("[handleAppMessage] Calling *(corvel_update_rules) with rules");
    int status = corvel_update_rules(self->corvelHandle_.load(), payload.data(), payload.size());
    self->log("[handleAppMessage] Received from *(corvel_update_rules): " + std::to_string(status));
    if (status != 0) {
      self->logNativeCallFailure("handleAppMessage", "corvel_update_rules", status);
      self->log("[handleAppMessage] Routing rules application failed");
      return completion(text_bytes("rules_apply_error"));
    }
    self->tunnelLifecycleState_.store(TunnelLifecycleState::active);
    if (auto* suite = self->env_.app_group ? self->env_.app_group->shared_defaults() : nullptr)
      suite->set(kStoredRules, Value(base64_encode(payload)));
    self->log("[handleAppMessage] Routing rules application successful");
    self->executeReadPacketsIfReady();
    if (probe && !self->probeAfterFirstSuccessfulRouting()) return completion(text_bytes("rules_apply_error"));
    completion(text_bytes("rules_applied"));
  });
}

bool PacketTunnelProvider::probeAfterFirstSuccessfulRouting() {
  if (hasProbedAfterFirstSuccessfulRouting_) return true;
  CorvelHandle* handle = corvelHandle_.load();
  if (!handle) return false;
  log("[handleAppMessage] Calling *(corvel_probe)");
  int status = corvel_probe(handle);
  log("[handleAppMessage] Received from *(corvel_probe):" + std::to_string(status));
  hasProbedAfterFirstSuccessfulRouting_ = true;
  if (status == 0) return true;
  logNativeCallFailure("handleAppMessage", "corvel_probe", status);
  return false;
}

void PacketTunnelProvider::applyStoredRoutingRulesIfAvailable() {
  auto* suite = env_.app_group ? env_.app_group->shared_defaults() : nullptr;
  if (!suite) return;
  auto v = suite->get(kStoredRules);
  if (!v || !v->as_text() || v->as_text()->empty()) return;
  auto bytes = base64_decode_ignoring_unknown(*v->as_text());
  if (!bytes || bytes->empty()) return;
  log("[applyStoredRoutingRulesIfAvailable] Applying cached routing rules from StorageUtil");
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  queue_->async([weak, rules = std::move(*bytes)] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->nativeCallAllowed(true)) return self->logSkip("applyStoredRoutingRulesIfAvailable");
    self->log("[applyStoredRoutingRulesIfAvailable] Calling *(corvel_update_rules) with cached rules");
    int status = corvel_update_rules(self->corvelHandle_.load(), rules.data(), rules.size());
    self->log("[applyStoredRoutingRulesIfAvailable] Received from *(corvel_update_rules): " + std::to_string(status));
    if (status != 0) {
      self->logNativeCallFailure("applyStoredRoutingRulesIfAvailable", "corvel_update_rules", status);
      self->log("[applyStoredRoutingRulesIfAvailable] Routing rules application failed");
      return;
    }
    self->tunnelLifecycleState_.store(TunnelLifecycleState::active);
    self->log("[applyStoredRoutingRulesIfAvailable] Routing rules application successful");
    self->executeReadPacketsIfReady();
  });
}

std::pair<std::shared_future<bool>, std::string> PacketTunnelProvider::startConnexTask() {
  std::lock_guard lk(connexTaskLock_);
  if (connexTask_) {
    if (!connexTaskID_) connexTaskID_ = uuid_upper();
    return {*connexTask_, *connexTaskID_};
  }
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  ConnexSettings settings = env_.connex;
  auto task = std::make_shared<std::packaged_task<bool()>>([weak, settings] {
    {
      auto self = weak.lock();
      if (!self) return false;
    }
    bool ok = runConnexProbes(settings);
    if (auto self = weak.lock()) self->log(ok ? "[connex] success" : "[connex] failed");
    return ok;
  });
  connexTask_ = task->get_future().share();
  connexTaskID_ = uuid_upper();
  connexQueue_->async([task] { (*task)(); });
  return {*connexTask_, *connexTaskID_};
}

void PacketTunnelProvider::finishConnexTask(const std::string& id) {
  std::lock_guard lk(connexTaskLock_);
  if (connexTaskID_ && *connexTaskID_ == id) {
    connexTask_.reset();
    connexTaskID_.reset();
  }
}

void PacketTunnelProvider::switchHandler(std::function<void(PacketTunnelProvider&, const MessageCompletion&)> body,
                                         const char* default_reply, MessageCompletion completion) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  auto run = [weak, body = std::move(body), default_reply, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion(text_bytes(default_reply));
      return;
    }
    body(*self, completion);
  };
  onTunnelQueue(std::move(run));
}

void PacketTunnelProvider::handleDataCollection(bool enabled, MessageCompletion completion) {
  switchHandler(
      [enabled](PacketTunnelProvider& p, const MessageCompletion& reply) {
        if (!p.nativeCallAllowed(true)) {
          p.logSkip("handleDataCollection");
          if (reply) reply(text_bytes("failure"));
          return;
        }
        std::string url = enabled ? p.service_.capture_url : "";
        int status = corvel_capture(p.corvelHandle_.load(), url.c_str());
        p.log("[startTunnel] Calling *(corvel_capture)");
        if (status != 0) {
          p.logNativeCallFailure("handleDataCollection", "corvel_capture", status);
          if (reply) reply(text_bytes("failure"));
          return;
        }
        p.log(std::string("[startTunnel] Data collection option set to: ") + (enabled ? "true" : "false"));
        if (reply) reply(text_bytes("success"));
      },
      "failure", std::move(completion));
}

std::optional<std::string> PacketTunnelProvider::fproxyStackFlags() {
  std::uint8_t flags[3] = {0, 0, 0};
  int status = corvel_fproxy_status(corvelHandle_.load(), flags);
  if (status != 0) {
    logNativeCallFailure("fproxyStackFlags", "corvel_fproxy_status", status);
    return std::nullopt;
  }
  if (flags[0] != 1) return std::nullopt;
  const bool v4 = flags[1] != 0;
  const bool v6 = (flags[2] & 1) != 0;
  if (v4 && v6) return "v4v6";
  if (v4) return "v4";
  if (v6) return "v6";
  return std::nullopt;
}

void PacketTunnelProvider::handleSocks5(bool enabled, MessageCompletion completion) {
  switchHandler(
      [enabled](PacketTunnelProvider& p, const MessageCompletion& reply) {
        if (!p.nativeCallAllowed(true)) {
          p.logSkip("handleSocks5");
          if (reply) reply(text_bytes("failure"));
          return;
        }
        if (enabled) {
          std::uint16_t port = kSocks5Port;
          int status = corvel_fproxy_start(p.corvelHandle_.load(), &port);
          if (status != 0) {
            p.logNativeCallFailure("handleSocks5", "corvel_fproxy_start", status);
            if (reply) reply(text_bytes("failure"));
            return;
          }
          auto stacks = p.fproxyStackFlags();
          p.log("[handleSocks5] socks5 proxy enabled, stacks: " + stacks.value_or("unknown"));
          if (reply) reply(text_bytes(stacks ? "success:" + *stacks : "success"));
        } else {
          int status = corvel_fproxy_stop(p.corvelHandle_.load());
          if (status != 0) {
            p.logNativeCallFailure("handleSocks5", "corvel_fproxy_stop", status);
            if (reply) reply(text_bytes("failure"));
            return;
          }
          p.log("[handleSocks5] socks5 proxy disabled");
          if (reply) reply(text_bytes("success"));
        }
      },
      "failure", std::move(completion));
}

void PacketTunnelProvider::handleSocks5Status(MessageCompletion completion) {
  switchHandler(
      [](PacketTunnelProvider& p, const MessageCompletion& reply) {
        if (!p.nativeCallAllowed(true)) {
          p.logSkip("handleSocks5Status");
          if (reply) reply(text_bytes("stopped"));
          return;
        }
        auto stacks = p.fproxyStackFlags();
        if (reply) reply(text_bytes(stacks ? "running:" + *stacks : "stopped"));
      },
      "stopped", std::move(completion));
}

void PacketTunnelProvider::handleMesh(bool enabled, MessageCompletion completion) {
  switchHandler(
      [enabled](PacketTunnelProvider& p, const MessageCompletion& reply) {
        if (!p.nativeCallAllowed(true)) {
          p.logSkip("handleMesh");
          if (reply) reply(text_bytes("failure"));
          return;
        }
        int status = enabled ? corvel_mesh_start(p.corvelHandle_.load()) : corvel_mesh_stop(p.corvelHandle_.load());
        if (status != 0) {
          p.logNativeCallFailure("handleMesh", enabled ? "corvel_mesh_start" : "corvel_mesh_stop", status);
          if (reply) reply(text_bytes("failure"));
          return;
        }
        p.log(std::string("[handleMesh] mesh intent dispatched: ") + (enabled ? "on" : "off"));
        if (reply) reply(text_bytes("success"));
      },
      "failure", std::move(completion));
}

void PacketTunnelProvider::handleMeshStatus(MessageCompletion completion) {
  switchHandler(
      [](PacketTunnelProvider& p, const MessageCompletion& reply) {
        if (!p.nativeCallAllowed(true)) {
          p.logSkip("handleMeshStatus");
          if (reply) reply(text_bytes("meshstate:0,0"));
          return;
        }
        CorvelMeshStatus st{};
        int status = corvel_mesh_status(p.corvelHandle_.load(), &st);
        if (status != 0) {
          p.logNativeCallFailure("handleMeshStatus", "corvel_mesh_status", status);
          if (reply) reply(text_bytes("meshstate:0,0"));
          return;
        }
        if (reply) reply(text_bytes("meshstate:" + std::to_string(st.state) + "," + std::to_string(st.ip)));
      },
      "meshstate:0,0", std::move(completion));
}

void PacketTunnelProvider::handleTrafficStats(MessageCompletion completion) {
  switchHandler(
      [](PacketTunnelProvider& p, const MessageCompletion& reply) {
        if (!p.nativeCallAllowed(true)) {
          if (reply) reply(text_bytes("failure"));
          return;
        }
        CorvelTrafficStats st{};
        int status = corvel_traffic_stats(p.corvelHandle_.load(), &st);
        if (status != 0) {
          if (reply) reply(text_bytes("failure"));
          return;
        }
        if (reply) reply(text_bytes("trafficstats:" + std::to_string(st.sent) + "," + std::to_string(st.received)));
      },
      "failure", std::move(completion));
}

}  // namespace tavo::tunnel
