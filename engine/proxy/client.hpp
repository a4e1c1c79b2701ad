// The proxy client model: one client per node entry text ("options@address"
// or "address"), its transport, its probe record and the address families it
// serves; the client-list builder the factory calls per group; and the
// process-wide facilities the clients share: the yamux mode, the exclusive
// host rules and the traffic counters.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/proxy/errors.hpp"
#include "engine/proxy/records.hpp"
#include "engine/rules/records.hpp"
#include "lib/async/sync.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::proxy {

struct H2Transport;  // h2.hpp
class CarrierPool;   // pool.hpp
struct QuicTransport;  // quic_lane.hpp

struct EndpointProtocol {
  bool support_v4 = false;
  bool support_v6 = false;
  bool operator==(const EndpointProtocol&) const = default;
};

struct ProbeRecord {
  std::optional<std::chrono::nanoseconds> latency;  // absent: the probe failed
  std::chrono::steady_clock::time_point measured_at{};
  EndpointProtocol protocol;
};
using ProbeCell = std::atomic<std::shared_ptr<const ProbeRecord>>;

// The DNS stream a VLESS client keeps to its node, one exchange at a time.
struct VlessDnsStream {
  tavo::async::AsyncMutex lock;
  std::unique_ptr<tavo::io::ByteStream> stream;  // none until the first exchange, or after a failed one
};

// A VLESS/REALITY way to a node.
struct VlessClient {
  std::vector<std::string> server_names;
  Endpoint address;
  std::string host;
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::array<std::uint8_t, 16> user_id{};
  // The server name of the last connection that worked; shared by the copies.
  std::shared_ptr<std::atomic<std::shared_ptr<const std::string>>> remembered =
      std::make_shared<std::atomic<std::shared_ptr<const std::string>>>();
  // Shared by the copies, like the remembered name.
  std::shared_ptr<VlessDnsStream> dns = std::make_shared<VlessDnsStream>();
};

struct ClientTransport {
  Transport kind = Transport::H2;
  std::shared_ptr<H2Transport> h2;     // H2
  std::shared_ptr<VlessClient> vless;  // Vless, Yamux
  std::shared_ptr<CarrierPool> yamux_pool;  // Yamux
  std::string quic_token;              // Quic
  std::shared_ptr<QuicTransport> quic;  // Quic: its lanes
};

struct ProxyClient {
  Endpoint address;
  std::string host;  // the node entry text, whole
  std::shared_ptr<const ClientTransport> transport;
  std::shared_ptr<ProbeCell> probe;
  EndpointProtocol families;
  // "ProxyClient { host: \"..\", protocol: EndpointProtocol { .. }, probe: .. }"
  std::string debug() const;
};
std::string clients_debug(const std::vector<ProxyClient>& clients);
// family 0 IPv4, 1 IPv6, anything else true.
bool client_supports_family(const ProxyClient& c, int family);

// ---- node entries ----
enum class EntryTransport : std::uint8_t { H2, Vless, Quic };
struct NodeEntry {
  Endpoint address;
  EndpointProtocol families;
  EntryTransport transport = EntryTransport::H2;
};
// Nothing when the address part is not a socket address.
std::optional<NodeEntry> parse_node_entry(std::string_view text);
// An address as the route configuration holds it.
Endpoint to_endpoint(const rules::SocketAddr& a);
bool same_address(const Endpoint& a, const Endpoint& b);

// ---- yamux mode ----
enum class YamuxMode : std::uint8_t { Off = 0, Auto = 1, Force = 2 };
YamuxMode yamux_mode();
std::optional<YamuxMode> parse_yamux_mode(std::string_view word);
void set_yamux_mode(YamuxMode mode);

// ---- exclusive host rules ----
enum class RequestKind : std::uint8_t { Normal = 0, Dns = 1, Exclusive = 2 };
std::string_view request_kind_name(RequestKind k);  // "Normal", "Dns", "Exclusive"
RequestKind host_is_exclusive(std::optional<std::string_view> host);
// The number of rules, or the error text; the old rules stay on failure.
std::variant<std::size_t, std::string> set_exclusive_rules(std::string_view text);
void reset_exclusive_rules();
std::vector<std::string> list_exclusive_rules();

// ---- traffic counters ----
std::pair<std::uint64_t, std::uint64_t> traffic_bytes();  // (tx, rx)
void reset_traffic_bytes();
void add_rx(std::string_view host, std::uint64_t n);
void add_tx(std::string_view host, std::uint64_t n);
void count_dns(std::string_view host);
// Bytes received on the UDP sockets of the QUIC lane endpoints, process-wide.
void add_quic_rx_bytes(std::uint64_t n);
std::uint64_t quic_rx_bytes_total();
// The per-client counts since the last snapshot, encoded; nothing when empty.
// An encoding failure puts the counts back.
std::optional<Bytes> take_traffic_snapshot();
// Adds an encoded map back (an undecodable one changes nothing).
bool merge_traffic_map(std::span<const std::uint8_t> bytes);
struct TrafficUsage {
  std::uint64_t capacity = 0, entries = 0, entry_bytes = 24;
};
TrafficUsage traffic_registry_usage();
std::optional<Traffic> traffic_of(std::string_view host);  // tests and the console
// Four counters of one proxied connection: bytes written (twice), read (twice).
struct TrafficRecord {
  std::array<std::atomic<std::uint64_t>, 4> c{};
};

// ---- building clients ----
struct ClientParts {
  Endpoint address;
  std::string host;
  std::shared_ptr<const ClientTransport> transport;
  std::shared_ptr<ProbeCell> probe;
  EndpointProtocol families;
};

struct BuildContext {
  // The engine's runtime: the carrier pools' background tasks run there.
  asio::any_io_executor runtime;
  std::string token;
  rules::UuidPair user_id;
  std::vector<rules::VlessEndpoint> vless;
  std::vector<rules::SocketAddr> yamux;
  std::unordered_map<std::string, ClientParts> cache;
  std::unordered_map<std::string, ClientParts> carry;
};

struct NodeListInput {
  std::vector<std::string> clients;
  std::vector<std::pair<std::string, Endpoint>> serials;
  std::vector<std::string> configured;
};

struct ClientList {
  std::vector<ProxyClient> clients;
  std::vector<std::string> serials;
  std::vector<bool> configured;
};

bool uses_yamux(const BuildContext& ctx, const Endpoint& address);
std::optional<ClientList> build_client_list(BuildContext& ctx, const NodeListInput& input);
// A VLESS client from its instance, or the error text ("empty domain list",
// "invalid public key: ..."). The key is standard or URL-safe base64.
std::variant<VlessClient, std::string> build_vless_client(const rules::VlessInstance& instance,
                                                          const Endpoint& address, std::string host,
                                                          const rules::UuidPair& user_id);
bool valid_header_value(std::string_view v);
// The client of a mesh entry node, cached in the context under its entry text
// "mesh@<address>" (a cached one is returned as it is): protocol 0 HTTP/2
// carriers, 1 VLESS/REALITY (yamux carriers when the address is a yamux one;
// with `domains` the first VLESS instance's key and short id and these server
// names, without them the instance of the address), any other QUIC lanes.
// Nothing when the token is no header value (0), there is no instance (1) or
// the VLESS client cannot be built (logged). The caller holds the factory
// permit.
std::optional<ClientParts> build_mesh_vless_client(BuildContext& ctx, const Endpoint& address,
                                                   std::uint8_t protocol, const std::vector<std::string>& domains);

}  // namespace corvel::proxy
