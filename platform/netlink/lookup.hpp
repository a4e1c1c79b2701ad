// Name lookups of the tunnel's own process that must not go into the tunnel: one UDP query
// per resolver (the resolvers saved before the tunnel's DNS was put in place), sent from a
// socket carrying the tunnel's mark, first usable answer wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo::platform {

struct LookupOptions {
  std::vector<std::string> resolvers;  // IPv4 or IPv6 address texts, port 53
  std::uint32_t mark = 0;              // SO_MARK of the query socket (0: none)
  std::chrono::milliseconds timeout{2000};
  std::uint16_t port = 53;
};

// IPv4 addresses of `host` as texts (an address literal is returned as it is); nothing when
// no resolver answered, empty when the name has no IPv4 address.
std::optional<std::vector<std::string>> lookup_ipv4(const std::string& host, const LookupOptions& options);

}  // namespace tavo::platform
