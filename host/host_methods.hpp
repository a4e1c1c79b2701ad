#pragma once
// The host's answers to App's method calls on "method.main", with their Linux meanings.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavo::host {

// The current network as the host reports it in "getCurrentNetworkStatus" and
// "networkStatusChanged": the interface of the default route ("wifi", "ethernet", "other" or
// "" without one) and whether there is one. sysRoot is "/" outside tests.
struct NetworkStatusReport {
  std::string usedInterfaces;
  bool status = false;
};
NetworkStatusReport currentNetworkStatus(const std::filesystem::path& sysRoot = "/");
std::vector<std::uint8_t> networkStatusCall(const NetworkStatusReport& r);

class HostMethods {
 public:
  explicit HostMethods(std::filesystem::path stateDir) : stateDir_(std::move(stateDir)) {}
  // Reply bytes (a method-call envelope); empty for a method the host does not have.
  std::vector<std::uint8_t> handle(const std::string& channel, std::span<const std::uint8_t> bytes);
  const std::filesystem::path& stateDir() const { return stateDir_; }
  // Where "network.accessProbe" reads the routes and interfaces ("/" outside tests) and whom it
  // probes (the default gateway unless set).
  void setAccessProbe(std::filesystem::path sysRoot, std::optional<std::string> target) {
    sysRoot_ = std::move(sysRoot);
    accessTarget_ = std::move(target);
  }

 private:
  std::filesystem::path stateDir_;
  std::mutex logMu_;
  std::filesystem::path sysRoot_ = "/";
  std::optional<std::string> accessTarget_;
};

}  // namespace tavo::host
