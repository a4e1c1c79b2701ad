#pragma once
// "network.accessProbe": the medium of the default route's interface and round trips of the
// first hops, measured with unprivileged ICMP echo requests (hop limits 1 and 2) to the
// default gateway. Errors of expired hop limits arrive through IP_RECVERR and count as round
// trips of that hop; a request without answer within the wait counts as -1.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavo::host {

struct AccessSample {
  int ttl = 0;
  std::int64_t us = -1;
};
struct AccessProbeReply {
  std::optional<std::string> medium;  // "wifi", "ethernet", "cellular"; none without a route
  std::optional<std::string> error;
  std::vector<AccessSample> samples;
};

struct AccessProbeOptions {
  std::filesystem::path sysRoot = "/";
  std::optional<std::string> target;  // IPv4 address; default: the default gateway
  int probesPerTtl = 4;
  int waitMs = 400;
};

// The medium of the interface of the default route, from sysfs; none without a default route.
std::optional<std::string> accessMedium(const std::filesystem::path& sysRoot, std::string* gateway = nullptr);
AccessProbeReply runAccessProbe(const AccessProbeOptions& o);

}  // namespace tavo::host
