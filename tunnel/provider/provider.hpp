// The packet-tunnel provider: one object per tunnel start. It creates the engine through
// its C interface, applies the tunnel network settings through the platform, moves packets
// between the packet flow and the engine, follows network changes and answers the host's
// app messages.
//
// Queues: the tunnel queue runs life cycle, address tasks and every engine call made for a
// message; the packet queue hands outbound packets to the engine, so that no console
// command or rules application ever holds packets back (the engine handle is shared by the
// packet queue under a reader lock, and destroyed under the writer lock once the packet
// loop is told to stop); the command queue runs "command:" messages one at a time; the main
// queue starts the packet loop.
#pragma once

#include <atomic>
#include <future>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/lifecycle/corvel.h"
#include "platform/container/container.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/netlink/path_monitor.hpp"
#include "platform/netlink/settings.hpp"
#include "platform/tun/packet_flow.hpp"
#include "tunnel/provider/connex.hpp"
#include "tunnel/provider/log.hpp"
#include "tunnel/provider/text.hpp"

namespace tavo::tunnel {

enum class TunnelLifecycleState : std::uint8_t { stopped = 0, starting = 1, active = 2, stopping = 3 };
enum class RunningState : std::uint8_t { normal = 0, paused = 1, preparingToStop = 2, stopped = 3 };

std::string_view state_name(TunnelLifecycleState s);
std::string stop_reason_text(std::int64_t reason);

struct ProviderError {
  std::string domain = "PacketTunnelProvider";
  std::int64_t code = 0;
  std::string description;
};

using StartCompletion = std::function<void(std::optional<ProviderError>)>;
using MessageCompletion = std::function<void(std::optional<Bytes>)>;

// The protocol configuration the host started the tunnel with.
struct ProtocolConfiguration {
  bool is_tunnel_provider = true;
  std::optional<platform::Dict> provider_configuration;
};

// What the operating system provides to a provider on Linux.
class ProviderPlatform {
 public:
  virtual ~ProviderPlatform() = default;
  // Applies the settings (creating the interface when needed); the completion runs on a
  // thread of the platform's own with the failure text, or nothing on success.
  virtual void set_tunnel_network_settings(const platform::TunnelNetworkSettings& settings,
                                           std::function<void(std::optional<std::string>)> completion) = 0;
  // The interface's packet flow; null before the settings created the interface.
  virtual platform::PacketFlow* packet_flow() = 0;
  // The interface's name, empty before it exists (left out of address selection).
  virtual std::string interface_name() = 0;
  // Darwin-style notification to subscribed clients.
  virtual void notify_post(const std::string& name) = 0;
};

// One interface address as getifaddrs gives it.
struct InterfaceAddress {
  std::string name;
  int family = 0;
  bool up = false;
  bool loopback = false;
  std::string numeric;  // the address as numeric text
};

struct ProviderEnvironment {
  platform::AppGroup* app_group = nullptr;
  ProviderLog* log = nullptr;
  ProviderPlatform* platform = nullptr;
  platform::SerialQueue* main_queue = nullptr;
  async::Clock* clock = nullptr;  // null: the system clock
  std::function<std::unique_ptr<platform::PathMonitor>()> make_monitor;
  // Interface addresses (getifaddrs unless replaced).
  std::function<std::optional<std::vector<InterfaceAddress>>()> interface_addresses;
  std::string caches_directory = "/var/cache/tavo";
  std::string ipv6_resolver = "2606:4700:4700::1111";
  ConnexSettings connex;
  // Kept until the provider is gone (the platform objects it points to).
  std::shared_ptr<void> keep_alive;
};

// The service as the provider reaches it on behalf of the engine: the built-in API route
// (used when none is stored) and the capture endpoint that switching data collection on hands
// to the engine.
struct ServiceSettings {
  Bytes default_api_route;  // a MessagePack list of endpoints
  std::string capture_url;
  // Both from the service's API host: the route is its one HTTPS endpoint
  // "https://<host>", the capture endpoint "https://<host>/api/proxy/capture".
  static ServiceSettings for_api_host(std::string_view host);
};

class PacketTunnelProvider : public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  static std::shared_ptr<PacketTunnelProvider> create(ProviderEnvironment env, ServiceSettings service);
  ~PacketTunnelProvider();

  // `requester` is the user id of the peer that asked for the start: a stored
  // credential serves only the user that stored it (and root).
  void startTunnel(uid_t requester, const std::optional<platform::Dict>& options,
                   const ProtocolConfiguration* protocol, StartCompletion completion);
  void stopTunnel(std::int64_t reason, std::function<void()> completion);
  // Null completion: the message is ignored.
  void handleAppMessage(const Bytes& message, MessageCompletion completion);
  void sleep(std::function<void()> completion);
  void wake();

  // Introspection for the status operation and tests (reads on the tunnel queue).
  struct Status {
    TunnelLifecycleState lifecycle;
    RunningState running;
    bool has_engine;
    std::int64_t network_change_id;
    std::uint64_t sent_packets, received_packets, sent_bytes, received_bytes;
    std::string interface;
  };
  Status status();
  platform::SerialQueue& tunnel_queue() { return *queue_; }
  platform::SerialQueue& packet_queue() { return *packet_queue_; }
  const std::string& cache_directory() const { return cacheDirectory_; }

  // Pieces the other parts of the provider and the tests reach.
  static platform::TunnelNetworkSettings buildTunnelNetworkSettings(const std::string& ipv4, const std::string& ipv6_resolver);
  // `may_choose_route`: whether this start may set the API route (base_url_data_for_vpn).
  std::string importDmgDefaults(const ProtocolConfiguration* protocol, bool may_choose_route);
  Bytes getCurrentIPAddress();
  void logPacketSummary(const std::string& tag);

 private:
  PacketTunnelProvider(ProviderEnvironment env, ServiceSettings service);
  struct StartParameters {
    Bytes authz;
    std::string ip;
    std::optional<bool> data_collection;
    bool usedStoredParameters = false;
  };

  void log(std::string_view line) const { env_.log->notify(line); }
  void onTunnelQueue(std::function<void()> work);
  std::string resolveCacheDirectory() const;

  // start steps
  void runStartSteps(StartParameters params, StartCompletion completion);
  std::optional<ProviderError> createCorvelInstance(const Bytes& authz);
  void markTunnelStartupFailed();
  void destroyCorvelInstance(const std::string& tag);
  void setStoredStatus(bool on);
  std::optional<std::string> loadStoredAuthz(uid_t requester);
  std::optional<uid_t> storedAuthzOwner();
  void storeAuthz(const std::string& text, uid_t owner);

  // network following
  void setNetworkChangeCallback(const platform::NetworkPath& path);
  void pushNetworkContext(const platform::NetworkPath& path);
  void addressCurrentIpDns(std::int64_t id, bool reportEveryFailure,
                           std::function<void(std::optional<ProviderError>)> completion);

  // settings and packet loop
  void startVpn(const std::string& ip, bool usedStoredParameters, StartCompletion completion);
  void waitForRoutingRules(std::function<void()> execution);
  void executeReadPacketsIfReady();
  void cleanupRulesWaitState(bool quiet = false);
  void startReadingPackets();
  void readPackets(const platform::PacketBatch& batch);
  static void receiveCallback(void* ctx, BytesIter iter);
  static void notifyCallback(void* ctx, const char* text);

  // messages
  bool nativeCallAllowed(bool allowStarting) const;
  void logSkip(const std::string& tag) const;
  void logNativeCallFailure(const std::string& tag, const std::string& function, int status) const;
  void handleRoutingRulesMessage(const Bytes& message, std::size_t key_len, bool probe, MessageCompletion completion);
  bool probeAfterFirstSuccessfulRouting();
  void applyStoredRoutingRulesIfAvailable();
  void handleDataCollection(bool enabled, MessageCompletion completion);
  void handleSocks5(bool enabled, MessageCompletion completion);
  void handleSocks5Status(MessageCompletion completion);
  void handleMesh(bool enabled, MessageCompletion completion);
  void handleMeshStatus(MessageCompletion completion);
  void handleTrafficStats(MessageCompletion completion);
  std::optional<std::string> fproxyStackFlags();
  // node selection
  void handleOptimizeMessage(const Bytes& message, std::size_t key_len, MessageCompletion completion);
  void handleRouteNextMessage(MessageCompletion completion);
  void handleDirectMessage(const Bytes& message, std::size_t key_len, MessageCompletion completion);
  void handleAutoSelectedNodesMessage(MessageCompletion completion);
  void activeOnlyStep(const char* tag, std::optional<Bytes> gone_reply, Bytes refused_reply,
                      std::function<void(PacketTunnelProvider&, const MessageCompletion&)> call,
                      MessageCompletion completion);
  // commands and their output files
  void handleCommandRequest(const Bytes& message, std::size_t key_len, const MessageCompletion& completion);
  std::optional<std::string> createCommandOutputFile();
  void runQueuedCommand(const std::string& command, const std::string& file);
  bool handleCommandMessage(const std::string& command, void* writer);
  void appendCommandOutputRecord(const char* type, const std::optional<std::string>& output, const std::string& file);
  // diagnostics files
  bool handleDmgMessage(const Bytes& message, const MessageCompletion& completion);
  // engine notifications
  void scheduleAbortReconnect();
  void reconnectAfterAbort();
  void recordAppVisit(const std::string& app, std::int64_t timestamp);
  std::pair<std::shared_future<bool>, std::string> startConnexTask();
  void finishConnexTask(const std::string& id);
  void switchHandler(std::function<void(PacketTunnelProvider&, const MessageCompletion&)> body,
                     const char* default_reply, MessageCompletion completion);

  ProviderEnvironment env_;
  const ServiceSettings service_;
  async::Clock* clock_;
  std::unique_ptr<platform::SerialQueue> commandOutputFileQueue_;
  std::unique_ptr<platform::SerialQueue> commandQueue_;
  std::unique_ptr<platform::PathMonitor> monitor_;
  std::optional<std::string> lastPushedNetType_;
  std::optional<std::chrono::system_clock::time_point> lastSuccessfulAddressTime_;
  Bytes lastIpData_;
  std::atomic<std::int64_t> networkChangeID_{0};
  std::optional<std::string> lastLoggedNetworkPathSignature_;
  std::optional<int> lastLoggedAvailableInterfaceCount_;
  std::unique_ptr<platform::SerialQueue> queue_;
  std::unique_ptr<platform::SerialQueue> packet_queue_;
  // Connectivity probes and the answers that wait for them.
  std::unique_ptr<platform::SerialQueue> connexQueue_;
  std::string cacheDirectory_;
  std::atomic<RunningState> running_{RunningState::normal};
  std::atomic<TunnelLifecycleState> tunnelLifecycleState_{TunnelLifecycleState::stopped};
  // Written on the tunnel queue under the writer lock; read there freely and on the packet
  // queue under the reader lock.
  std::atomic<CorvelHandle*> corvelHandle_{nullptr};
  mutable std::shared_mutex handle_mu_;
  std::atomic<std::uint64_t> sentPackets_{0}, receivedPackets_{0}, sentBytes_{0}, receivedBytes_{0};
  bool isWaitingForRules_ = false;
  std::function<void()> pendingReadPacketsExecution_;
  bool hasProbedAfterFirstSuccessfulRouting_ = false;
  bool started_ = false;
  std::atomic<unsigned> crashInstallation_{0};
  std::shared_ptr<platform::ReadCompletion> read_completion_holder_;
  std::mutex connexTaskLock_;
  std::optional<std::shared_future<bool>> connexTask_;
  std::optional<std::string> connexTaskID_;
  std::atomic<bool> tearing_down_{false};
  std::mutex abortMu_;  // serialises the cancel-and-replace of abortWorkItem_
  std::shared_ptr<platform::WorkItem> abortWorkItem_;
};

}  // namespace tavo::tunnel
