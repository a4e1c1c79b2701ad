#pragma once
// The host's answers to App's method calls on "method.main", with their Linux meanings.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tavo::host {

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
