#pragma once
// The host's answers to App's method calls on "method.main", with their Linux meanings.
#include <cstdint>
#include <filesystem>
#include <mutex>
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

 private:
  std::filesystem::path stateDir_;
  std::mutex logMu_;
};

}  // namespace tavo::host
