// The records that cross the engine's C interface as MessagePack: the API
// route list, the header map, the direct address list, the node selection of
// optimize (in) and the automatically selected nodes (out).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <netinet/in.h>

namespace corvel::lifecycle {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // v4 in the first four
  static std::optional<IpAddr> parse(std::string_view text);
  std::string text() const;
  // IPv4 sorts before IPv6, then by address bytes.
  auto operator<=>(const IpAddr&) const = default;
};

struct HttpsEndpoint {
  std::string base_url;
  bool operator==(const HttpsEndpoint&) const = default;
};
struct VlessEndpoint {
  IpAddr ip;
  std::uint16_t port = 0;
  std::string key;
  std::array<std::uint8_t, 8> short_id{};
  std::string domain;
  bool operator==(const VlessEndpoint&) const = default;
};
struct NoDnsEndpoint {
  IpAddr ip;
  std::uint16_t port = 0;
  std::string domain;
  bool operator==(const NoDnsEndpoint&) const = default;
};
using Endpoint = std::variant<HttpsEndpoint, VlessEndpoint, NoDnsEndpoint>;

template <class T>
struct Decoded {
  std::optional<T> value;
  std::string error;  // the decoder message when value is empty
};

Decoded<std::vector<Endpoint>> decode_api_route(std::span<const std::uint8_t> bytes);
// Header name to value; a later duplicate replaces an earlier one.
Decoded<std::map<std::string, std::string>> decode_header_map(std::span<const std::uint8_t> bytes);

// Either the list, or the full last-error detail: "malformed payload: ..." or
// "invalid ip: invalid IP address syntax" (without the "direct_addrs: " prefix).
Decoded<std::vector<IpAddr>> decode_direct_addrs(std::span<const std::uint8_t> bytes);

struct OptimizeNodeSelect {
  std::optional<std::string> local;
  std::optional<std::string> across;
  std::vector<std::pair<std::string, std::optional<std::string>>> service;
  std::optional<bool> auto_local;
  std::optional<bool> auto_across;
  std::vector<std::pair<std::string, bool>> auto_service;
  bool operator==(const OptimizeNodeSelect&) const = default;
};
Decoded<OptimizeNodeSelect> decode_optimize(std::span<const std::uint8_t> bytes);

struct AutoSelectedNodes {
  std::optional<std::string> local;
  std::optional<std::string> across;
  // Sorted ascending by name, byte by byte.
  std::vector<std::pair<std::string, std::optional<std::string>>> service;
};
std::vector<std::uint8_t> encode_auto_selected_nodes(const AutoSelectedNodes& nodes);

// Encoders for the provider side and tests.
std::vector<std::uint8_t> encode_api_route(const std::vector<Endpoint>& endpoints);
std::vector<std::uint8_t> encode_header_map(const std::map<std::string, std::string>& headers);

}  // namespace corvel::lifecycle
