// The connectivity check: six probes at once from the provider's own process, the first
// expected answer wins. Probe sockets carry the tunnel's mark and host names are looked up
// past the tunnel's DNS, so the check measures the physical network.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavo::tunnel {

struct ConnexSettings {
  // In the probe order: two no-content endpoints (1 and 4), the captive-portal page (2),
  // the connection-test file (3), the network-status file (5), the success page (6).
  std::vector<std::string> urls = {
      "https://www.gstatic.com/generate_204",      "https://captive.apple.com/",
      "http://www.msftconnecttest.com/connecttest.txt", "https://www.google.com/generate_204",
      "http://www.msftncsi.com/ncsi.txt",          "https://www.apple.com/library/test/success.html"};
  // Applied to every probe socket before it connects.
  std::function<void(int fd)> prepare_socket;
  // Host name to IPv4 address texts; null: curl's own resolver.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  long timeout_ms = 3000;
};

// The verdict on one answer (body already decoded; empty when none).
bool judgeConnexResponse(const std::string& url, long status, const std::string& body,
                         const std::vector<std::string>& urls);

// Runs the probes; true as soon as one succeeds (the others are cut short).
bool runConnexProbes(const ConnexSettings& settings);

}  // namespace tavo::tunnel
