// API endpoints, the addresses connections go to, and their text forms.
#pragma once

#include "core/transport/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo::transport {

// ---- Masked text of addresses in log lines ----
std::string mask_host(std::string_view host);
std::string describe_address(const ConnectAddress& a);
std::string describe_addresses(const std::vector<ApiTarget>& targets);
ConnectAddress address_from_host(std::string_view host, std::uint16_t port);

// ---- Generic values read from MessagePack or JSON ----
struct GenericValue {
  struct Other {
    bool operator==(const Other&) const = default;
  };
  // One member of an object. Not a std::pair: clang cannot instantiate a pair
  // whose member is this still incomplete type.
  struct Entry;
  using Map = std::vector<Entry>;
  std::variant<std::monostate /*null*/, std::string, std::int64_t, double, Map, Other> v;
  const GenericValue* get(std::string_view key) const;
  const std::string* text() const { return std::get_if<std::string>(&v); }
  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
};
struct GenericValue::Entry {
  Entry(std::string name, GenericValue value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  GenericValue second;
};
// Generic values nest at most this deep (objects and arrays, outermost included); deeper
// input is refused as unreadable, so reading it never runs out of stack.
inline constexpr int kGenericNestingLimit = 256;
// Whether no object or array of the JSON text (strings skipped) nests deeper than `limit`.
bool json_nesting_within(std::string_view text, int limit);
// Reads one MessagePack value from the start of `data`; none when unreadable.
std::optional<GenericValue> generic_from_msgpack(std::span<const std::uint8_t> data,
                                                 std::vector<GenericValue>* array_items = nullptr,
                                                 bool* is_array = nullptr);
std::optional<GenericValue> generic_from_json(std::string_view text, bool* is_array = nullptr);

// ---- Endpoints ----
std::optional<Endpoint> parse_endpoint_entry(const GenericValue& v);
std::vector<Endpoint> parse_endpoint_list(const std::vector<GenericValue>& items);
// Format 0: MessagePack list; format 1: one entry as text. Every entry carries
// its host text (endpoint_json with the settings' REALITY parameters).
EndpointListReply parse_endpoints(std::int32_t format, std::span<const std::uint8_t> bytes,
                                  const TransportSettings& settings = {});

std::optional<BaseHost> parse_base_url(std::string_view text);
std::string normalize_host(std::string_view host);
std::string format_target_url(std::string_view scheme, std::string_view host, std::uint16_t port);
std::string replace_wildcard(std::string_view text, std::string_view label);
std::string new_wildcard_label();
std::pair<std::string, bool> wildcard_pattern(std::string_view host,
                                              const std::optional<std::string>& label,
                                              const std::vector<std::string>& patterns);
struct EndpointKey {
  std::string key;
  std::optional<std::string> domain_pattern;
  bool wildcard = false;
};
std::optional<EndpointKey> endpoint_key(const Endpoint& e, const Endpoint* reference,
                                        const std::optional<std::string>& label,
                                        const std::vector<std::string>& patterns);
std::optional<ApiTarget> endpoint_target(const Endpoint& e, const Endpoint* reference,
                                         const std::optional<std::string>& label,
                                         const std::vector<std::string>& patterns);
void add_base_host(std::vector<BaseHost>& list, std::string_view scheme, std::string_view host,
                   std::uint16_t port);

// ---- Text forms for the host ----
std::string endpoint_type_name(EndpointType t);
std::string json_string(std::string_view s);
// The host text of an endpoint: the base URL, or a JSON object for vless and no_dns.
std::string endpoint_json(const Endpoint& e, const TransportSettings& s);
// The "v1:" text of a persisted vless or no_dns endpoint.
std::string resolved_endpoint_text(const Endpoint& e);
// Map entries "type", "ip", "port", "domain" (the map header is the caller's).
void write_endpoint_msgpack(Bytes& out, const Endpoint& e);
// The endpoint list the host hands to the tunnel engine.
Bytes endpoint_list_msgpack(const std::vector<Endpoint>& list, const TransportSettings& s);

// Whether a text is a valid DNS name (letters, digits, hyphens, dots; labels 1..63).
bool valid_dns_name(std::string_view name);

}  // namespace tavo::transport
