// Per-flow route decision: direct, a proxy-client group, the mesh, or abort,
// with synthetic (fake-IP) destinations routed by the name behind them.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/rules/clients.hpp"
#include "engine/rules/compiled_rules.hpp"
#include "engine/rules/ip.hpp"
#include "engine/rules/routing_cache.hpp"

namespace corvel::rules {

// ---- handles supplied by the packet dataplane and the mesh ----

// Shared handle of the direct path of one routing state.
class DirectPath {
 public:
  virtual ~DirectPath() = default;
};

// Proxy-target record: refers weakly to its proxy-client group.
class ProxyTarget {
 public:
  explicit ProxyTarget(std::weak_ptr<ClientGroup> g) : group(std::move(g)) {}
  virtual ~ProxyTarget() = default;
  std::weak_ptr<ClientGroup> group;
};

// Mesh-route handle produced by the mesh route search.
class MeshRoute {
 public:
  virtual ~MeshRoute() = default;
};

struct RouteTarget {
  enum class Kind : std::uint8_t { Direct = 0, Proxy = 1, Mesh = 2, Abort = 3 };
  Kind kind = Kind::Abort;
  std::shared_ptr<DirectPath> direct;
  std::shared_ptr<ProxyTarget> proxy;
  std::shared_ptr<MeshRoute> mesh;

  static RouteTarget abort() { return {}; }
  static RouteTarget to_direct(std::shared_ptr<DirectPath> d) {
    return {Kind::Direct, std::move(d), nullptr, nullptr};
  }
  static RouteTarget to_proxy(std::shared_ptr<ProxyTarget> p) {
    return {Kind::Proxy, nullptr, std::move(p), nullptr};
  }
  static RouteTarget to_mesh(std::shared_ptr<MeshRoute> m) {
    return {Kind::Mesh, nullptr, nullptr, std::move(m)};
  }
};

// "direct", "mesh", "abort", or a proxy group's node names joined by ","
// ("proxy" when the group no longer exists).
std::string route_target_text(const RouteTarget& t);

struct RoutingState;

// Route-target handles of a routing state (packet dataplane).
class RouteHandles {
 public:
  virtual ~RouteHandles() = default;
  virtual std::shared_ptr<DirectPath> new_direct_path() = 0;
  virtual std::shared_ptr<ProxyTarget> new_proxy_target(std::weak_ptr<ClientGroup> group) = 0;
  // Raises the superseded signals of a replaced state's handles.
  virtual void retire_routing_state(const RoutingState& state) = 0;
};

// Stand-alone handles with the two superseded flags.
class SupersededFlags {
 public:
  void raise() {
    a_.store(true);
    b_.store(true);
  }
  bool raised() const { return a_.load() && b_.load(); }

 private:
  std::atomic<bool> a_{false}, b_{false};
};
class BasicDirectPath : public DirectPath, public SupersededFlags {};
class BasicProxyTarget : public ProxyTarget, public SupersededFlags {
 public:
  using ProxyTarget::ProxyTarget;
};
class BasicRouteHandles : public RouteHandles {
 public:
  std::shared_ptr<DirectPath> new_direct_path() override { return std::make_shared<BasicDirectPath>(); }
  std::shared_ptr<ProxyTarget> new_proxy_target(std::weak_ptr<ClientGroup> g) override {
    return std::make_shared<BasicProxyTarget>(std::move(g));
  }
  void retire_routing_state(const RoutingState& state) override;
};

// ---- routing state ----

// Result of the name rules: the target and the rule source (a service name,
// or none when a name list decided).
struct NameRoute {
  RouteTarget target;
  std::optional<Text> service;
};

struct NameKey {
  Text name;
  std::uint16_t qtype = 0;
  bool operator==(const NameKey&) const = default;
};
// A name and query type looked up without building a key.
struct NameKeyRef {
  std::string_view name;
  std::uint16_t qtype = 0;
};
struct NameKeyHash {
  // From the hash of the name's text (ShortStrHash), when it is known.
  static std::size_t of(std::size_t name_hash, std::uint16_t qtype) { return name_hash * 31 + qtype; }
  std::size_t operator()(const NameKey& k) const { return of(ShortStrHash{}(k.name), k.qtype); }
  std::size_t operator()(NameKeyRef k) const { return of(ShortStrHash{}(k.name), k.qtype); }
};
struct NameKeyEq {
  bool operator()(const NameKey& a, const NameKey& b) const { return a == b; }
  bool operator()(const NameKey& a, NameKeyRef b) const { return a.qtype == b.qtype && a.name == b.name; }
};

// Looked up by the name's text without building a key.
using DomainCache = RoutingCache<Text, std::optional<NameRoute>, ShortStrHash, std::equal_to<>>;
using Name2IpCache = RoutingCache<NameKey, std::vector<IpAddr>, NameKeyHash, NameKeyEq>;

inline constexpr std::size_t kDomainEntryBytes = 64;
inline constexpr std::size_t kName2IpEntryBytes = 40;
inline constexpr std::size_t kInitialCacheCapacity = 8;

std::shared_ptr<Name2IpCache> new_routing_cache(std::size_t capacity,
                                                const tavo::async::Clock* clock = nullptr);
std::shared_ptr<DomainCache> new_routing_cache_plain(std::size_t capacity,
                                                     const tavo::async::Clock* clock = nullptr);

struct RoutingState {
  std::shared_ptr<DomainCache> domain_cache;
  std::shared_ptr<Name2IpCache> name2ip_cache;
  RouteTarget local;
  RouteTarget gateway;
  std::shared_ptr<DirectPath> direct;
  std::shared_ptr<const CompiledRules> rules;
  std::unordered_map<Text, RouteTarget> targets;
};

// ---- services of other subsystems used by the decision ----

// Keeps one unit of an in-use count raised while it lives: dropping it lowers
// the count by one if the counter (and what owns it) still exists. A copy
// holds a unit of its own. The counter is held weakly, through its owner's
// control block, so a guard allocates nothing.
class InUseGuard {
 public:
  using Counter = std::atomic<std::uint32_t>;
  InUseGuard() = default;
  // Takes over one unit the caller has already added to `counter`.
  static InUseGuard adopt(const std::shared_ptr<Counter>& counter) {
    return adopt(std::weak_ptr<const void>(counter), counter.get());
  }
  // The same for a counter that lives as long as `owner` does.
  static InUseGuard adopt(std::weak_ptr<const void> owner, Counter* counter) {
    InUseGuard g;
    g.owner_ = std::move(owner);
    g.counter_ = counter;
    return g;
  }
  InUseGuard(const InUseGuard& o) {
    if (auto owner = o.owner_.lock()) {
      o.counter_->fetch_add(1);
      owner_ = std::move(owner);
      counter_ = o.counter_;
    }
  }
  InUseGuard(InUseGuard&& o) noexcept : owner_(std::move(o.owner_)), counter_(o.counter_) {
    o.counter_ = nullptr;
  }
  InUseGuard& operator=(InUseGuard o) noexcept {
    drop();
    owner_ = std::move(o.owner_);
    counter_ = o.counter_;
    o.counter_ = nullptr;
    return *this;
  }
  ~InUseGuard() { drop(); }
  // Whether the guard still holds a unit of a live counter.
  bool holds() const { return counter_ && !owner_.expired(); }

 private:
  void drop() {
    if (counter_)
      if (auto owner = owner_.lock()) counter_->fetch_sub(1);
    owner_.reset();
    counter_ = nullptr;
  }
  std::weak_ptr<const void> owner_;
  Counter* counter_ = nullptr;
};

// A synthetic address held by a flow: the name and query type it was handed
// out for, and the in-use guard (dropping it lowers the in-use count).
struct FakeIpHold {
  Text name;
  std::uint16_t qtype = 0;
  InUseGuard guard;
  // ShortStrHash of the name when the lookup kept it (0: not known), so the
  // decision's cache reads do not hash the name again.
  std::size_t name_hash = 0;
  // `is_dns_name_chars` of the name when the lookup knew it.
  std::optional<bool> name_chars;
};

class FakeIpLookup {
 public:
  virtual ~FakeIpLookup() = default;
  // Looks the address up in the synthetic-address map; when found, raises the
  // entry's in-use count, sets its last-use time and returns the hold. Never
  // waits (the decision calls it without suspending).
  virtual std::optional<FakeIpHold> acquire(const IpAddr& addr) = 0;
};

struct ResolveOutcome {
  std::vector<IpAddr> addrs;
  std::optional<std::string> error;
};

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // Runs a query through the engine's own DNS pipeline.
  virtual asio::awaitable<ResolveOutcome> resolve_name(std::string_view name, std::uint16_t qtype) = 0;
};

class MeshAccess {
 public:
  virtual ~MeshAccess() = default;
  // Active flag set and a home channel present.
  virtual bool active() const = 0;
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> mesh_network() const = 0;  // network, mask
  virtual std::uint32_t own_address() const = 0;
  virtual asio::awaitable<std::shared_ptr<MeshRoute>> find_mesh_route(std::uint32_t peer) = 0;
};

// Force-direct address list: sorted, without duplicates, swapped whole.
class ForceDirectList {
 public:
  void set(std::vector<IpAddr> addrs);
  bool contains(const IpAddr& a) const;

 private:
  std::atomic<std::shared_ptr<const std::vector<IpAddr>>> list_;
  std::atomic<bool> nonempty_{false};  // read first, so an empty list costs no shared load
};

// The mesh access of the engine, swapped whole. Until one is first set a
// decision reads one flag, not the shared cell (the flag never goes back, so
// a store racing a swap cannot hide a set access).
class MeshCell {
 public:
  void store(std::shared_ptr<MeshAccess> m) {
    const bool set = m != nullptr;
    cell_.store(std::move(m));
    if (set) ever_set_.store(true, std::memory_order_release);
  }
  std::shared_ptr<MeshAccess> load() const {
    if (!ever_set_.load(std::memory_order_acquire)) return nullptr;
    return cell_.load();
  }
  // Replaces `expected` by `desired` when it is still the one set.
  bool compare_exchange_strong(std::shared_ptr<MeshAccess>& expected, std::shared_ptr<MeshAccess> desired) {
    const bool set = desired != nullptr;
    if (!cell_.compare_exchange_strong(expected, std::move(desired))) return false;
    if (set) ever_set_.store(true, std::memory_order_release);
    return true;
  }

 private:
  std::atomic<std::shared_ptr<MeshAccess>> cell_;
  std::atomic<bool> ever_set_{false};
};

// Host-name test for names a proxy node may resolve: 1 to 253 characters of
// ASCII letters, digits, "-", "." and "_", none of the pseudo-host names
// (compared ignoring ASCII case).
bool is_dns_name_not_pseudo(std::string_view name, const std::vector<std::string>& pseudo_hosts);
// Its two halves: the length and characters, and none of the pseudo-host names.
bool is_dns_name_chars(std::string_view name);
bool is_pseudo_host(std::string_view name, const std::vector<std::string>& pseudo_hosts);

struct EngineContext {
  std::shared_ptr<FakeIpLookup> fake_ips;
  std::shared_ptr<ForceDirectList> force_direct = std::make_shared<ForceDirectList>();
  std::atomic<std::shared_ptr<const RoutingState>> routing_state;
  mutable std::shared_mutex resolver_mu;
  std::weak_ptr<NameResolver> resolver;
  MeshCell mesh;
  std::vector<std::string> pseudo_hosts;
  std::shared_ptr<RouteHandles> handles = std::make_shared<BasicRouteHandles>();

  void set_resolver(const std::shared_ptr<NameResolver>& r) {
    std::unique_lock lock(resolver_mu);
    resolver = r;
  }
};

// Builds the engine context with its initial routing state (no rules, both
// caches with capacity 8 and no expiry).
std::shared_ptr<EngineContext> build_engine_context(std::shared_ptr<FakeIpLookup> fake_ips,
                                                    std::shared_ptr<RouteHandles> handles = nullptr);

struct RouteDecision {
  RouteTarget target;
  std::optional<FakeIpHold> name_guard;
  IpAddr connect;
  std::uint8_t resolve_at_node = 0;
};

// Deepest chain of synthetic-address resolutions one decision follows.
inline constexpr int kMaxFakeIpChain = 4;

struct RouteDecisionLater;
struct RouteDecisionLaterDelete {
  void operator()(RouteDecisionLater* p) const;
};

// A route decision begun: most are known at once (`ready()`, no coroutine
// made and nothing allocated), the rest wait for a mesh route search or a
// name resolution and are continued by `finish()`.
class RouteDecisionStart {
 public:
  bool ready() const { return !later_; }
  // The decision, when ready.
  RouteDecision& decision() { return out_; }
  // The coroutine that continues a decision that is not ready (it keeps
  // copies of the context and state); a ready one is handed back as it is.
  asio::awaitable<RouteDecision> finish() &&;

 private:
  friend RouteDecisionStart begin_route_connection(const std::shared_ptr<EngineContext>&,
                                                   const std::shared_ptr<const RoutingState>&,
                                                   std::optional<std::uint16_t>, IpAddr);
  RouteDecision out_;
  std::shared_ptr<EngineContext> ctx_;
  std::shared_ptr<const RoutingState> state_;
  std::unique_ptr<RouteDecisionLater, RouteDecisionLaterDelete> later_;
};

// Decides as far as it can without suspending (taking no reference of `ctx`
// or `state` unless it has to wait).
RouteDecisionStart begin_route_connection(const std::shared_ptr<EngineContext>& ctx,
                                          const std::shared_ptr<const RoutingState>& state,
                                          std::optional<std::uint16_t> seed, IpAddr dest);
// The same as one awaitable (a coroutine frame even when decided at once).
asio::awaitable<RouteDecision> route_connection(const std::shared_ptr<EngineContext>& ctx,
                                                const std::shared_ptr<const RoutingState>& state,
                                                std::optional<std::uint16_t> seed, IpAddr dest);
std::optional<NameRoute> route_name_rules(const RoutingState& state, std::string_view name);
// The same with the name's ShortStrHash given.
std::optional<NameRoute> route_name_rules(const RoutingState& state, std::string_view name,
                                          std::size_t name_hash);
asio::awaitable<std::optional<IpAddr>> fake_ip_resolve(EngineContext& ctx, const RoutingState& state,
                                                       const FakeIpHold& entry,
                                                       std::optional<std::uint16_t> seed, const IpAddr& fake);
std::optional<IpAddr> pick_resolved_address(const std::vector<IpAddr>& list, const IpAddr& fake,
                                            std::optional<std::uint16_t> seed);

bool is_loopback_or_intranet(const IpAddr& a);

struct CacheStat {
  std::string name;
  std::optional<std::size_t> capacity;
  std::size_t entries = 0;
  std::size_t unit = 0;
};
std::vector<CacheStat> routing_cache_stats(const EngineContext& ctx);

}  // namespace corvel::rules
