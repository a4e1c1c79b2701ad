#pragma once
// The host's answers to App's method calls on "method.main", with their Linux meanings.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tavo::host {

// The current network as the host reports it in "getCurrentNetworkStatus" and
// "networkStatusChanged": the interface of the path's default route ("wifi", "ethernet",
// "other" or "" without one) and whether the network path is satisfied, read as the path
// monitor reads it (route netlink; interface kinds from sysRoot's sys/class/net, "/" outside
// tests).
struct NetworkStatusReport {
  std::string usedInterfaces;
  bool status = false;
};
NetworkStatusReport currentNetworkStatus(const std::filesystem::path& sysRoot = "/");
std::vector<std::uint8_t> networkStatusCall(const NetworkStatusReport& r);

// The storefront region: the country of the system locale (LC_ALL, LC_MESSAGES, LANG), upper
// case, empty when it names none.
std::string storefrontRegion(const char* lcAll, const char* lcMessages, const char* lang);

// Checks that a state folder belongs to the user and is private (0700); creates it when
// missing. Empty when fine, else the reason.
std::string checkStateDir(const std::filesystem::path& dir);

// The tunnel methods of the host. The provider daemon's relay answers them; without one a
// stand-in (tests and the demo) keeps the tunnel's state in memory.
class TunnelRelay {
 public:
  virtual ~TunnelRelay() = default;
  // Reply bytes (an envelope) for a "tunnel." method; called on the host's tunnel thread.
  virtual std::vector<std::uint8_t> call(const std::string& method,
                                         const std::vector<std::uint8_t>& callBytes) = 0;
  // Where the relay's own calls to App go (a console command's output lines).
  virtual void setEventSink(std::function<void(std::vector<std::uint8_t>)> sink) {}
  // One of the tunnel's own log files ("notify.log", "library.log"), when the tunnel runs and
  // has it; called on the host's tunnel thread.
  virtual std::optional<std::vector<std::uint8_t>> providerLog(const std::string& name) { return std::nullopt; }
  // The service endpoint list App chose (a MessagePack list of endpoints), handed to the
  // tunnel at its next start; called on any thread.
  virtual void setEndpointList(std::vector<std::uint8_t> list) {}
};
// What the stand-in answers for the features of a running tunnel. Tests and the demo set it
// through the environment: TAVO_STANDIN_SOCKS5 (the stacks "v4v6", "v4" or "v6" the proxy
// listens on, or "failure"), TAVO_STANDIN_MESH ("state,address": the mesh state number and
// its IPv4 address as one number) and TAVO_STANDIN_LOCK ("refuse": the network lock cannot be
// switched).
struct StandInScript {
  std::string socks5 = "v4v6";
  std::int64_t meshState = 2;
  std::int64_t meshIp = 0x0A070001;
  bool refuseNetworkLock = false;
  static StandInScript fromEnvironment();
};
std::unique_ptr<TunnelRelay> makeStandInTunnel(StandInScript script = StandInScript::fromEnvironment());
std::unique_ptr<TunnelRelay> makeUnavailableTunnel();

// What App last gave the host as its context ("tavoHost.context.set"): the widget language and
// the icon style. This host has no widgets or quick settings to update; it keeps the two and
// says so once per change on its error stream (never the account's fields).
struct HostContext {
  std::string widgetLocale;
  bool useAppInitialIcons = false;
  bool operator==(const HostContext&) const = default;
};

// Answers the host gives by method name in place of its own (test builds: pages reached
// without a daemon). The file is a JSON object: method name -> {"result": value},
// {"error": code, "message": text} or {"never": true} (the call is taken and never answered,
// as by a host that hangs; kept as an empty answer). Empty with the reason in error when the
// file is unusable.
using CannedAnswers = std::map<std::string, std::vector<std::uint8_t>>;
std::optional<CannedAnswers> loadCannedAnswers(const std::filesystem::path& file, std::string& error);

class HostMethods {
 public:
  using Reply = std::function<void(std::vector<std::uint8_t>)>;
  HostMethods(std::filesystem::path stateDir, std::unique_ptr<TunnelRelay> tunnel = makeUnavailableTunnel());
  ~HostMethods();
  // Reply bytes (a method-call envelope). Methods the host does not have answer the
  // "not_implemented" error.
  std::vector<std::uint8_t> handle(const std::string& channel, std::span<const std::uint8_t> bytes);
  // Answers tunnel methods from the host's own thread and everything else at once; reply is
  // called exactly once.
  void handleAsync(const std::string& channel, std::vector<std::uint8_t> bytes, Reply reply);
  const std::filesystem::path& stateDir() const { return stateDir_; }
  std::optional<HostContext> hostContext() const {
    std::lock_guard lock(prefsMu_);
    return context_;
  }
  // Where the host's own calls to App go ("vpnPermissionResult" after "requestVpnPermission").
  // Set before the first call.
  void setEventSink(std::function<void(std::vector<std::uint8_t>)> sink) {
    tunnel_->setEventSink(sink);
    eventSink_ = std::move(sink);
  }
  // Where "network.accessProbe" reads the routes and interfaces and "deviceUuid" the machine id
  // ("/" outside tests), and whom the probe reaches (the default gateway unless set).
  void setAccessProbe(std::filesystem::path sysRoot, std::optional<std::string> target) {
    sysRoot_ = std::move(sysRoot);
    accessTarget_ = std::move(target);
  }
  // Test builds: methods in answers get those answers; every call App makes on "method.main"
  // is appended to callLog (when not empty) as a JSON line {"method", "args", "canned"}.
  // Set before the first call.
  void setCannedAnswers(CannedAnswers answers, std::filesystem::path callLog) {
    canned_ = std::move(answers);
    callLog_ = std::move(callLog);
  }

 private:
  void appendNetworkLog(const std::string& line);
  std::vector<std::uint8_t> networkLogFiles();
  std::vector<std::uint8_t> removeVpnConfig();
  void worker();
  std::filesystem::path stateDir_;
  std::unique_ptr<TunnelRelay> tunnel_;
  std::mutex logMu_;
  std::filesystem::path sysRoot_ = "/";
  std::optional<std::string> accessTarget_;
  std::mutex qMu_;
  std::condition_variable qCv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
  mutable std::mutex prefsMu_;
  bool dataCollection_ = false;
  std::optional<HostContext> context_;
  std::function<void(std::vector<std::uint8_t>)> eventSink_;
  CannedAnswers canned_;
  std::filesystem::path callLog_;
  std::mutex callLogMu_;
  // The canned answer of a call, after recording it; none when the host answers itself.
  std::optional<std::vector<std::uint8_t>> cannedAnswer(const std::string& channel, std::span<const std::uint8_t> bytes);
};

}  // namespace tavo::host
