// What the engine frame uses of the other engine subsystems (routing rules,
// DNS, dataplane, proxy clients, mesh, console and health statistics), as
// small interfaces. `make_default_services` gives the frame's own minimal
// implementations; the subsystems' real ones replace them through
// `set_services_factory` without changing the frame.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/infra/base/file_store.hpp"
#include "engine/infra/base/hook.hpp"
#include "engine/infra/base/settings.hpp"
#include "engine/infra/memory/governor.hpp"
#include "engine/lifecycle/api_client.hpp"
#include "engine/lifecycle/payload.hpp"
#include "engine/lifecycle/route_request.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/swap_cell.hpp"

namespace corvel::rules {
struct EngineContext;
class ClientFactory;
struct RawRouteConfig;
}  // namespace corvel::rules

namespace corvel::mesh {
class PunchState;
}  // namespace corvel::mesh

namespace corvel::lifecycle {

using Bytes = std::vector<std::uint8_t>;

// A route build: what the routing rebuild takes and the "reply" notification prints.
struct Build {
  std::vector<std::string> local;
  std::vector<std::string> across;
  std::string pdns;      // DNS rule text (may hold line breaks)
  std::string dns_text;  // the catalogue's "pdns" value as text
  Bytes config;          // the routing's own encoding of the whole configuration (may be empty)
  bool operator==(const Build&) const = default;
  bool dns_equal(const Build& o) const { return pdns == o.pdns && dns_text == o.dns_text; }
};

inline constexpr std::array<const char*, 7> kSectionNames = {"nodes",  "apps",   "dns",  "geoip",
                                                             "bypass", "direct", "proxy"};
struct ChangeSet {
  std::array<bool, 7> changed{};
  bool any() const;
  std::string names() const;  // changed section names joined by ","
};

// A decoded route reply: a catalogue (current protocol) or a legacy route configuration.
struct DecodedReply {
  bool legacy = false;
  std::shared_ptr<const void> record;  // owned by the routing service
};

// What a routing rebuild asks of the engine around the rules' own steps, and
// its two flags. Each step is required.
struct RebuildSteps {
  bool keep_names;  // keep the name2ip entries and the DNS answer cache
  bool reuse;       // the previous client factory may be taken over
  // Builds a new API client when the current one has no endpoints, or always.
  corvel::infra::Hook<void(bool always)> refresh_api_client;
  corvel::infra::Hook<asio::awaitable<void>()> restart_runtime_report;
  // Starts the background save of the route, DNS and synthetic-address files.
  corvel::infra::Hook<void()> spawn_persist_state;
};

class RoutingRules {
 public:
  virtual ~RoutingRules() = default;
  // The routing's engine context: the published routing state, synthetic
  // destinations and route handles that `rules::route_connection` decides on.
  virtual std::shared_ptr<corvel::rules::EngineContext> engine_context() = 0;
  // The proxy-client manager of the applied rules, or none before rules are applied.
  virtual std::shared_ptr<corvel::rules::ClientFactory> current_client_manager() = 0;
  // Caches (files "route.bin", "check.sum", "catalog.bin", "catalog.etag", "catalog.seed").
  virtual asio::awaitable<void> save_route_cache() = 0;
  virtual asio::awaitable<void> save_catalog() = 0;  // only when a catalogue is held
  virtual asio::awaitable<std::string> catalog_etag() = 0;
  virtual asio::awaitable<std::string> route_etag() = 0;
  virtual asio::awaitable<bool> catalog_is_empty() = 0;  // none of the seven sections present
  // Replies.
  virtual std::variant<DecodedReply, std::string> decode_route_reply(const RouteReply& reply) = 0;
  // nullopt: the etag was refused.
  virtual asio::awaitable<std::optional<ChangeSet>> merge_catalog(const DecodedReply& reply,
                                                                  const std::string& etag) = 0;
  // Merges a legacy configuration into the route cache and gives its build.
  virtual asio::awaitable<Build> merge_legacy(const DecodedReply& reply, const std::string& etag) = 0;
  virtual asio::awaitable<std::optional<Build>> cached_route_build() = 0;
  // A build for a rules payload, or the miss reason ("selection unparsable", ...).
  virtual asio::awaitable<std::variant<Build, std::string>> project(
      std::span<const std::uint8_t> payload, std::optional<std::uint64_t> device_id) = 0;
  // The routing rebuild for a build: applies its rules (compiled rules and
  // proxy-client groups), re-applies the node selection, publishes a new
  // routing state and runs the engine's steps around them.
  virtual asio::awaitable<void> rebuild(const Build& build, RebuildSteps steps) = 0;
  // The same rebuild for a configuration changed by the console's override
  // (the current build stays the service's).
  virtual asio::awaitable<void> rebuild_config(const corvel::rules::RawRouteConfig& config,
                                               RebuildSteps steps) = 0;
  // The applied route configuration, or none before rules are applied.
  virtual std::shared_ptr<const corvel::rules::RawRouteConfig> applied_config() = 0;
  // Rebuild after a network change without a new build.
  virtual asio::awaitable<void> rebuild_cache() = 0;
  virtual std::shared_ptr<const Build> current_build() = 0;
  virtual asio::awaitable<std::optional<std::string>> applied_dns_text() = 0;
  virtual asio::awaitable<void> set_applied_dns_text(std::string text) = 0;
  // Operations behind the C interface.
  virtual bool has_applied_rules() = 0;
  virtual bool has_preferred_group() = 0;
  virtual asio::awaitable<bool> probe_preferred_group() = 0;  // true: a usable node link
  virtual AutoSelectedNodes current_auto_nodes() = 0;
  // `from_console`: the console sends and awaits the partial rebuild itself;
  // otherwise (the C interface) the change queues one.
  virtual bool route_next(bool from_console) = 0;
  virtual void optimize(const OptimizeNodeSelect& select, bool auto_flag, bool from_console) = 0;
  // Memory relief: caches held in memory go to disk and are reloaded on next use.
  virtual asio::awaitable<void> relieve_caches() = 0;
  // Gives both routing caches (name2ip and domain) this capacity, keeping their
  // entries; false when they already had it.
  virtual bool resize_caches(std::size_t capacity) = 0;
  struct CacheFigures {
    std::uint64_t capacity = 0;
    std::uint64_t entries = 0;
  };
  // (domain, name2ip).
  virtual std::pair<CacheFigures, CacheFigures> routing_cache_figures() = 0;
};

class DnsState {
 public:
  virtual ~DnsState() = default;
  virtual void set_upstreams(std::vector<asio::ip::udp::endpoint> servers) = 0;
  virtual std::vector<asio::ip::udp::endpoint> upstreams() const = 0;
  virtual asio::awaitable<void> save_state() = 0;  // "fakeip.bin", "fakeip_allocator.bin", "dnscache.bin"
  virtual void sweep_inflight() = 0;
  virtual asio::awaitable<void> run_fake_ip_cleanup(tavo::async::CancelToken token) = 0;
  // Gives the answer cache this capacity, keeping its entries; false when it
  // already had it (or keeps no cache).
  virtual bool resize_answer_cache(std::size_t capacity) = 0;
};

using ReclaimStats = corvel::infra::memory::ReclaimStats;

class Dataplane {
 public:
  virtual ~Dataplane() = default;
  virtual void dispatch_packet(std::span<const std::uint8_t> packet) = 0;
  // nullopt on success, else the error text of the failed binds.
  virtual asio::awaitable<std::optional<std::string>> fproxy_start(std::uint16_t port) = 0;
  virtual asio::awaitable<void> fproxy_stop() = 0;
  // nullopt: not running; else (IPv4 listener up, IPv6 listener up).
  virtual asio::awaitable<std::optional<std::pair<bool, bool>>> fproxy_status() = 0;
  virtual void sys_check_timeouts() = 0;
  virtual void reset_reclaim_counts() = 0;
  // The reclaim registry: the memory loop passes each governor decision's
  // flags to the scan and asks for reclaims of its level (1 stalled, 2 idle,
  // 3 active).
  virtual void scan_reclaim_registry(bool elevated, bool critical, bool brake, bool full_tick) = 0;
  virtual ReclaimStats reclaim_registry_stats() = 0;
  virtual std::uint64_t reclaim_count() = 0;  // active-flow reclaims so far
  virtual void reclaim_one(std::uint8_t level) = 0;
  virtual void set_mesh_route(std::shared_ptr<const void> mesh_context) = 0;  // null empties it
  // The local SOCKS5 proxy's port while it listens.
  virtual std::optional<std::uint16_t> fproxy_port() = 0;
  // The engine is stopping: listeners, the local proxy and every flow end.
  virtual void stop() = 0;
  // After stop(), before the runtime stops: waits until the UDP flows' tasks (datagram
  // routing, sessions, direct relays) have ended, `bound` at most; how many still run.
  virtual asio::awaitable<std::size_t> drain(std::chrono::milliseconds bound) = 0;
};

class ProxyClients {
 public:
  virtual ~ProxyClients() = default;
  virtual std::optional<Bytes> take_traffic_report() = 0;
  virtual void merge_traffic_map(std::span<const std::uint8_t> report) = 0;
  virtual std::pair<std::uint64_t, std::uint64_t> traffic_bytes() = 0;
  virtual void reset_traffic_bytes() = 0;
};

// Health statistics of the nodes (the registry's aggregates).
class HealthStats {
 public:
  virtual ~HealthStats() = default;
  // The encoded report (MessagePack), or nothing when there is nothing new or a
  // snapshot is still pending.
  virtual std::optional<Bytes> snapshot() = 0;
  virtual void restore() = 0;       // put the pending snapshot back
  virtual void drop_pending() = 0;  // the service accepted it
};

struct MeshCells {
  std::atomic<std::uint32_t> state{0};
  std::atomic<std::uint32_t> ip{0};
};

class Mesh {
 public:
  virtual ~Mesh() = default;
  // The mesh context from copies of the engine's request headers and endpoint
  // list and the proxy-client manager (none before rules are applied).
  virtual std::shared_ptr<const void> new_mesh_context(
      api::Headers headers, std::vector<Endpoint> endpoints,
      std::shared_ptr<corvel::rules::ClientFactory> clients) = 0;
  // Runs until `token` is cancelled, moving the state cell on from 1.
  virtual asio::awaitable<void> run_driver(std::shared_ptr<const void> context,
                                           tavo::async::CancelToken token,
                                           std::shared_ptr<MeshCells> cells) = 0;
  // The punch state (direct paths, operator overrides) of a context this mesh
  // made; none for a mesh without one.
  virtual std::shared_ptr<corvel::mesh::PunchState> punch_state(const std::shared_ptr<const void>& context) {
    return nullptr;
  }
};

// One console output line at a time.
using CommandOutputFn = std::function<void(std::string_view line)>;
class Console {
 public:
  virtual ~Console() = default;
  virtual asio::awaitable<void> dispatch(std::string word, std::vector<std::string> args,
                                         CommandOutputFn out) = 0;
};

struct Services {
  std::shared_ptr<RoutingRules> routing;
  std::shared_ptr<DnsState> dns;
  std::shared_ptr<Dataplane> dataplane;
  std::shared_ptr<ProxyClients> proxy;
  std::shared_ptr<HealthStats> health;
  std::shared_ptr<Mesh> mesh;
  std::shared_ptr<Console> console;
};

// Hands a batch of packets to the provider (the engine's packet sink); the
// packets stay valid until the call returns.
using PacketSinkFn = std::function<void(const std::vector<std::span<const std::uint8_t>>& packets)>;

// The physical address the provider last gave one engine (`corvel_set_address`);
// empty until then. Every engine has its own: two engines in one process never
// see each other's.
using AddressCell = tavo::async::SwapCell<corvel::infra::LocalAddress>;

// What the restore step is given. The routing's engine context is filled in by
// the restore step once the routing service exists, before the services that
// route flows (dataplane, mesh) are built from this context.
struct ServicesContext {
  std::string data_dir;
  asio::any_io_executor executor;
  corvel::infra::Hook<void(std::string_view kind, std::string_view message)> notify;
  // The provider's receive callback: one call per batch of packets, in order.
  corvel::infra::Hook<void(const std::vector<std::span<const std::uint8_t>>& packets)> deliver_packets;
  std::vector<Endpoint> endpoints;
  api::Headers headers;
  std::shared_ptr<corvel::rules::EngineContext> engine_context;
  // This engine's physical address.
  std::shared_ptr<const AddressCell> address;
  // Queues the control event "partial_rebuild" of this engine (a node change
  // made on a C interface thread); does nothing once the engine is gone.
  corvel::infra::Hook<void()> request_partial_rebuild;
};

// The restore step: builds the services or gives the error text.
using ServicesFactory = std::function<asio::awaitable<std::variant<Services, std::string>>(ServicesContext)>;
asio::awaitable<std::variant<Services, std::string>> make_default_services(ServicesContext ctx);
void set_services_factory(ServicesFactory factory);  // null: the defaults
ServicesFactory services_factory();

}  // namespace corvel::lifecycle
