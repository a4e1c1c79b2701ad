// What the proxy clients put on the wire towards a node besides the carrier
// framing: the flow target and its derived forms (stream target, target
// text, spread key), the stream header of lane streams, and the per-client
// traffic record with the map in which the counts leave the engine.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvel::proxy {

using Bytes = std::vector<std::uint8_t>;
using Endpoint = asio::ip::tcp::endpoint;

// The destination of a proxied flow, as the flow code gives it.
struct FlowTarget {
  Endpoint destination;
  std::optional<std::string> domain;  // the name the destination was resolved under
  bool resolve_at_node = false;       // the node is to resolve `domain` itself
};

// The far end of a stream that a VLESS or yamux transport opens.
struct StreamTarget {
  struct Domain {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };
  std::variant<Domain, Endpoint> destination;
  bool operator==(const StreamTarget&) const = default;
};

// True for 1..253 bytes of letters, digits, '-', '.', '_' that are none of the
// five internal pseudo-host names (any letter case).
bool is_dns_name_not_pseudo(std::string_view text);
// The five pseudo-host names of the current proxy settings.
std::vector<std::string> pseudo_host_names();
// The flow qualifies for sending its name to the node.
bool host_rule(const FlowTarget& target);
// "name:port" under the host rule, else the destination ("192.0.2.7:443",
// "[2001:db8::1]:443").
std::string target_text(const FlowTarget& target);
// The domain as given, else the destination address without the port.
std::string spread_key(const FlowTarget& target);
StreamTarget flow_stream_target(const FlowTarget& target);
StreamTarget dns_resolve_target();
std::string endpoint_text(const Endpoint& ep);

// The header every lane stream begins with.
struct StreamHeader {
  std::string command;  // "tcp", "udp", "dns", "mesh"
  std::optional<std::string> token;
  std::optional<Endpoint> addr;
  std::optional<std::uint8_t> lane_id;
  std::optional<std::string> host;
};
Bytes encode_stream_header(const StreamHeader& header);
// The header behind its 2-byte big-endian length; a header longer than
// 65,535 bytes is refused (the error text), never written with a wrapped length.
std::variant<Bytes, std::string> build_stream_header(std::string command, std::string token,
                                                     std::optional<Endpoint> addr,
                                                     std::optional<std::string> host,
                                                     std::optional<std::uint8_t> lane_id);
// The header's host under the host rule, else nothing.
std::optional<std::string> header_host(const FlowTarget& target);

struct Traffic {
  std::uint64_t dns = 0, tx = 0, rx = 0;
  bool operator==(const Traffic&) const = default;
};
using TrafficMap = std::vector<std::pair<std::string, Traffic>>;
Bytes encode_traffic_map(const TrafficMap& map);
// The map, or the decoder's error text. A host given twice keeps the later value.
std::variant<TrafficMap, std::string> decode_traffic_map(std::span<const std::uint8_t> bytes);

}  // namespace corvel::proxy
