// Route configuration and catalogue records with their MessagePack forms.
// Every record is written in one of two struct layouts (array of fields in
// order, or map keyed by field name) and every reader accepts both.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/rules/short_str.hpp"

namespace corvel::rules {

using Text = ShortStr;
using TextList = std::vector<Text>;

enum class Layout { Array, Map };

// IPv4 or IPv6 address with port. Flow information and scope are never
// written; a read address has both 0.
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope = 0;

  static SocketAddr v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static SocketAddr v6addr(const std::array<std::uint8_t, 16>& a, std::uint16_t port);
  // "1.2.3.4:443" or "[::1]:53"; nothing for other texts.
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
  // IPv4 before IPv6, then address bytes, then port.
  std::strong_ordering operator<=>(const SocketAddr& o) const;
};

struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept;
};

struct UuidPair {
  std::uint64_t first = 0;   // bytes 0-7, big-endian
  std::uint64_t second = 0;  // bytes 8-15, big-endian
  bool operator==(const UuidPair&) const = default;
};

struct ServiceEntry {
  Text name;
  TextList rules;
  TextList nodes;
  bool operator==(const ServiceEntry&) const = default;
};

struct NamedList {
  Text name;
  TextList items;
  bool operator==(const NamedList&) const = default;
};

struct ZoneEntry {
  Text name;
  std::vector<NamedList> lists;
  bool operator==(const ZoneEntry&) const = default;
};

struct SerialEntry {
  Text name;
  SocketAddr address;
  bool operator==(const SerialEntry&) const = default;
};

struct VlessInstance {
  Text key;
  TextList domain;
  std::uint64_t short_id = 0;
  bool operator==(const VlessInstance&) const = default;
};

struct VlessEndpoint {
  SocketAddr address;
  VlessInstance instance;
  bool operator==(const VlessEndpoint&) const = default;
};

struct VlessParams {
  UuidPair uuid;
  std::vector<VlessEndpoint> instance;
  bool operator==(const VlessParams&) const = default;
};

struct YamuxParams {
  std::vector<SocketAddr> instance;
  bool operator==(const YamuxParams&) const = default;
};

struct AutoNodes {
  TextList local;
  TextList across;
  std::vector<NamedList> service;
  bool operator==(const AutoNodes&) const = default;
};

enum class DirectMode : std::uint8_t { Local = 0, Trust = 1 };

struct RawRouteConfig {
  TextList local;
  TextList across;
  std::vector<ServiceEntry> service;
  VlessParams vless;
  YamuxParams yamux;
  Text pdns;
  Text geoip;
  Text bypass;
  Text direct;
  Text proxy;
  std::vector<ZoneEntry> zone;
  std::vector<NamedList> perhaps;
  AutoNodes auto_;  // field name "auto"
  std::vector<SerialEntry> serial;
  DirectMode direct_mode = DirectMode::Trust;
  TextList public_domains;
  bool operator==(const RawRouteConfig&) const = default;
};

// A text, or a map from text to text kept in ascending key order (a repeated
// key keeps its last value).
using SelectionMap = std::vector<std::pair<Text, Text>>;
using SelectionItem = std::variant<Text, SelectionMap>;

// ---- catalogue ----

struct LaneOption {
  Text key;
  TextList nodes;
  TextList auto_;  // field name "auto"
  bool operator==(const LaneOption&) const = default;
};

struct CatalogNodes {
  bool global_usable = false;
  bool across_usable = false;
  UuidPair uuid;
  std::vector<VlessEndpoint> vless;
  std::vector<SocketAddr> yamux;
  std::vector<SerialEntry> serial;
  std::vector<LaneOption> global;
  std::vector<LaneOption> across;
  bool operator==(const CatalogNodes&) const = default;
};

using TextPair = std::pair<Text, Text>;

struct CatalogApps {
  std::vector<TextPair> apps_key;
  std::vector<ServiceEntry> service;
  std::vector<NamedList> auto_;  // field name "auto"
  std::vector<NamedList> perhaps;
  ServiceEntry biz;
  std::vector<VlessEndpoint> vless;
  std::vector<SocketAddr> yamux;
  std::vector<SerialEntry> serial;
  TextList public_domains;
  bool operator==(const CatalogApps&) const = default;
};

struct CatalogDns {
  Text pdns;
  DirectMode direct_mode = DirectMode::Trust;
  bool operator==(const CatalogDns&) const = default;
};

inline constexpr std::size_t kSectionCount = 7;
inline constexpr std::array<std::string_view, kSectionCount> kSectionNames = {
    "nodes", "apps", "dns", "geoip", "bypass", "direct", "proxy"};

struct CatalogSections {
  std::optional<CatalogNodes> nodes;
  std::optional<CatalogApps> apps;
  std::optional<CatalogDns> dns;
  std::optional<Text> geoip;
  std::optional<Text> bypass;
  std::optional<Text> direct;
  std::optional<Text> proxy;
  bool operator==(const CatalogSections&) const = default;
};

struct Catalog {
  std::uint32_t v = 1;
  std::array<Text, kSectionCount> etags;
  CatalogSections sections;
  Text applied_rule_text;
  bool operator==(const Catalog&) const = default;
};

struct Seed {
  std::uint32_t v = 0;
  Text base;
  Text etag;
  std::string body;
};

// The app's node choice for the optimise call.
struct OptimizeNodeSelect {
  std::optional<Text> local;
  std::optional<Text> across;
  std::vector<std::pair<Text, std::optional<Text>>> service;
  std::optional<bool> auto_local;
  std::optional<bool> auto_across;
  std::vector<std::pair<Text, bool>> auto_service;
  bool operator==(const OptimizeNodeSelect&) const = default;
};

// The nodes each scope currently uses.
struct AutoSelectedNodes {
  std::vector<std::pair<Text, std::optional<Text>>> service;
  std::optional<Text> local;
  std::optional<Text> across;
  bool operator==(const AutoSelectedNodes&) const = default;
};

// Result of a decode: the record, or the reader's error text.
template <typename T>
struct Decoded {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Bytes encode_route_config(const RawRouteConfig& c, Layout layout);
Decoded<RawRouteConfig> decode_route_config(ByteView bytes);

Bytes encode_vless_instance(const VlessInstance& v, Layout layout);
Decoded<VlessInstance> decode_vless_instance(ByteView bytes);
Bytes encode_socket_addr(const SocketAddr& a);
Decoded<SocketAddr> decode_socket_addr(ByteView bytes);
Decoded<std::vector<SelectionItem>> decode_selection_items(ByteView bytes);
Decoded<SelectionItem> decode_selection_item(ByteView bytes);

Bytes encode_catalog(const Catalog& c, Layout layout);
Decoded<Catalog> decode_stored_catalog(ByteView bytes);
Bytes encode_catalog_sections(const CatalogSections& s, Layout layout);
Decoded<CatalogSections> decode_catalog_sections(ByteView bytes);
Bytes encode_seed(const Seed& s, Layout layout);
Decoded<Seed> decode_seed(ByteView bytes);

Decoded<OptimizeNodeSelect> decode_optimize_node_select(ByteView bytes);
Bytes encode_optimize_node_select(const OptimizeNodeSelect& s);
// Map with the keys "local", "across" and "service" in that order.
Bytes encode_auto_selected_nodes(const AutoSelectedNodes& n);

// Node name text -> socket address: the part after the last "@".
std::optional<SocketAddr> node_name_address(std::string_view name);

}  // namespace corvel::rules
