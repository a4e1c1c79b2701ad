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

#include "engine/rules/ip.hpp"
#include "engine/rules/records.hpp"

namespace corvel::lifecycle {

// Addresses are the rules' address value.
using IpAddr = corvel::rules::IpAddr;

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

// The record, or the decoder message.
template <class T>
using Decoded = corvel::rules::Decoded<T>;

Decoded<std::vector<Endpoint>> decode_api_route(std::span<const std::uint8_t> bytes);
// Header name to value; a later duplicate replaces an earlier one.
Decoded<std::map<std::string, std::string>> decode_header_map(std::span<const std::uint8_t> bytes);

// Either the list, or the full last-error detail: "malformed payload: ..." or
// "invalid ip: invalid IP address syntax" (without the "direct_addrs: " prefix).
Decoded<std::vector<IpAddr>> decode_direct_addrs(std::span<const std::uint8_t> bytes);

// The app's node choice and the nodes in use are the rules' records.
using OptimizeNodeSelect = corvel::rules::OptimizeNodeSelect;
using AutoSelectedNodes = corvel::rules::AutoSelectedNodes;
Decoded<OptimizeNodeSelect> decode_optimize(std::span<const std::uint8_t> bytes);

// The nodes in use go out through the rules' encode_auto_selected_nodes
// (services sorted ascending by name, byte by byte).

// Encoders for the provider side and tests.
std::vector<std::uint8_t> encode_api_route(const std::vector<Endpoint>& endpoints);
std::vector<std::uint8_t> encode_header_map(const std::map<std::string, std::string>& headers);

}  // namespace corvel::lifecycle
