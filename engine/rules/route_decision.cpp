#include "engine/rules/route_decision.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <random>

#include "engine/rules/log.hpp"
#include "engine/rules/name_route.hpp"

namespace corvel::rules {

namespace {
void info(const std::string& s) {
  log(LogLevel::Info, log_target::kRouting, s);
}
void warn(const std::string& s) {
  log(LogLevel::Warn, log_target::kRouting, s);
}
bool warn_enabled() {
  return log_enabled(LogLevel::Warn);
}

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
std::size_t draw(std::uint64_t random, std::size_t n) {
  return static_cast<std::size_t>((static_cast<u128>(random) * n) >> 64);
}
}  // namespace

std::string route_target_text(const RouteTarget& t) {
  switch (t.kind) {
    case RouteTarget::Kind::Direct:
      return "direct";
    case RouteTarget::Kind::Mesh:
      return "mesh";
    case RouteTarget::Kind::Abort:
      return "abort";
    case RouteTarget::Kind::Proxy: {
      auto g = t.proxy ? t.proxy->group.lock() : nullptr;
      if (!g) return "proxy";
      std::string out;
      for (const auto& n : g->node_names()) {
        if (!out.empty()) out += ',';
        out += n.view();
      }
      return out;
    }
  }
  return "abort";
}

void BasicRouteHandles::retire_routing_state(const RoutingState& state) {
  const auto raise = [](const RouteTarget& t) {
    if (auto* p = dynamic_cast<BasicProxyTarget*>(t.proxy.get())) p->raise();
  };
  if (auto* d = dynamic_cast<BasicDirectPath*>(state.direct.get())) d->raise();
  raise(state.local);
  raise(state.gateway);
  for (const auto& [name, t] : state.targets) raise(t);
}

std::shared_ptr<Name2IpCache> new_routing_cache(std::size_t capacity, const tavo::async::Clock* clock) {
  return std::make_shared<Name2IpCache>(capacity, std::chrono::seconds(300), std::chrono::seconds(30),
                                        std::move(clock));
}

std::shared_ptr<DomainCache> new_routing_cache_plain(std::size_t capacity, const tavo::async::Clock* clock) {
  return std::make_shared<DomainCache>(capacity, std::nullopt, std::nullopt, std::move(clock), true);
}

void ForceDirectList::set(std::vector<IpAddr> addrs) {
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  addrs.shrink_to_fit();
  const bool nonempty = !addrs.empty();
  list_.store(std::make_shared<const std::vector<IpAddr>>(std::move(addrs)));
  nonempty_.store(nonempty, std::memory_order_release);
}

bool ForceDirectList::contains(const IpAddr& a) const {
  if (!nonempty_.load(std::memory_order_acquire)) return false;
  auto l = list_.load();
  return l && std::binary_search(l->begin(), l->end(), a);
}

namespace {
// ASCII letters, digits, "-", "." and "_".
constexpr std::array<bool, 256> kHostChar = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['.'] = t['_'] = true;
  return t;
}();
}  // namespace

bool is_dns_name_not_pseudo(std::string_view name, const std::vector<std::string>& pseudo_hosts) {
  return is_dns_name_chars(name) && !is_pseudo_host(name, pseudo_hosts);
}

bool is_dns_name_chars(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!kHostChar[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool is_pseudo_host(std::string_view name, const std::vector<std::string>& pseudo_hosts) {
  for (const auto& p : pseudo_hosts) {
    if (p.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < p.size() && same; ++k) {
      const auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lo(p[k]) == lo(name[k]);
    }
    if (same) return true;
  }
  return false;
}

std::shared_ptr<EngineContext> build_engine_context(std::shared_ptr<FakeIpLookup> fake_ips,
                                                    std::shared_ptr<RouteHandles> handles) {
  auto ctx = std::make_shared<EngineContext>();
  ctx->fake_ips = std::move(fake_ips);
  if (handles) ctx->handles = std::move(handles);
  auto state = std::make_shared<RoutingState>();
  state->domain_cache =
      std::make_shared<DomainCache>(kInitialCacheCapacity, std::nullopt, std::nullopt, nullptr, true);
  state->name2ip_cache = std::make_shared<Name2IpCache>(kInitialCacheCapacity, std::nullopt, std::nullopt);
  state->direct = ctx->handles->new_direct_path();
  state->local = RouteTarget::to_direct(state->direct);
  state->gateway = RouteTarget::to_direct(state->direct);
  state->rules = compile_rule_set(RawRouteConfig{});
  ctx->routing_state.store(std::move(state));
  return ctx;
}

bool is_loopback_or_intranet(const IpAddr& a) {
  if (!a.v6) {
    const auto& b = a.b;
    if (b[0] == 127 || b[0] == 10) return true;
    if (b[0] == 172 && (b[1] & 0xf0) == 16 && b[1] != 18) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    return (b[0] & 0xf0) == 224;
  }
  static const std::array<std::uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.b == kLoop || (a.b[0] & 0xfe) == 0xfc;
}

std::optional<NameRoute> route_name_rules(const RoutingState& r, std::string_view name) {
  return route_name_rules(r, name, ShortStrHash{}(name));
}

std::optional<NameRoute> route_name_rules(const RoutingState& r, std::string_view name,
                                          std::size_t name_hash) {
  if (r.domain_cache) {
    std::optional<NameRoute> hit;
    if (r.domain_cache->visit_hashed(name, name_hash, [&](const std::optional<NameRoute>& v) { hit = v; }))
      return hit;
  }
  std::optional<NameRoute> result;
  if (r.rules) {
    if (auto service = service_rule_target(*r.rules, name)) {
      auto it = r.targets.find(*service);
      if (it != r.targets.end()) result = NameRoute{it->second, *service};
    }
    if (!result && direct_list_contains_unless_trust(*r.rules, name))
      result = NameRoute{r.local, std::nullopt};
    if (!result && proxy_list_contains(*r.rules, name)) result = NameRoute{r.gateway, std::nullopt};
  }
  if (r.domain_cache) r.domain_cache->insert_hashed(Text(name), name_hash, result);
  return result;
}

namespace {
// The target of the name rules for `name` (none when no rule claims it), as
// `route_name_rules` gives it, read from the cache without copying the rule
// source.
std::optional<RouteTarget> name_rule_target(const RoutingState& r, std::string_view name,
                                            std::size_t name_hash) {
  std::optional<RouteTarget> out;
  visit_name_route(r, name, name_hash, [&](const NameRoute* v) {
    if (v) out = v->target;
  });
  return out;
}

std::uint64_t pick_random(std::optional<std::uint16_t> seed) {
  if (seed) return splitmix64(*seed);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

// The pick among the addresses of the synthetic address's family; nothing
// when there is none of that family (no random number is drawn then).
std::optional<IpAddr> pick_same_family(const std::vector<IpAddr>& list, const IpAddr& fake,
                                       std::optional<std::uint16_t> seed) {
  std::size_t n = 0;
  for (const auto& a : list) n += a.v6 == fake.v6;
  if (n == 0) return std::nullopt;
  // One candidate is the draw's only outcome: no number is drawn for it.
  std::size_t k = n == 1 ? 0 : draw(pick_random(seed), n);
  for (const auto& a : list) {
    if (a.v6 != fake.v6) continue;
    if (k-- == 0) return a;
  }
  return std::nullopt;
}
}  // namespace

std::optional<IpAddr> pick_resolved_address(const std::vector<IpAddr>& list, const IpAddr& fake,
                                            std::optional<std::uint16_t> seed) {
  if (auto same = pick_same_family(list, fake, seed)) return same;
  if (warn_enabled()) {
    std::string all = "[";
    for (std::size_t k = 0; k < list.size(); ++k) all += (k ? ", " : "") + list[k].to_string();
    all += "]";
    warn(std::string("no matching ip type for fake_ip ") + (fake.v6 ? "v6" : "v4") + ", fake_ip is " +
         fake.to_string() + ", available ips: " + all);
  }
  if (list.empty()) return std::nullopt;
  return list[draw(pick_random(seed), list.size())];
}

namespace {

// The address behind a synthetic one from the routing cache, picked under the
// cache's lock without copying the list; a list without an address of the
// family is copied and warned about. Nothing when the cache has no list for
// the name (the outer optional).
std::optional<std::optional<IpAddr>> fake_ip_cached(const RoutingState& r, const FakeIpHold& entry,
                                                    std::optional<std::uint16_t> seed, const IpAddr& fake) {
  if (!r.name2ip_cache) return std::nullopt;
  std::optional<IpAddr> picked;
  std::optional<std::vector<IpAddr>> other_family;
  const NameKeyRef key{entry.name.view(), entry.qtype};
  const std::size_t hash = entry.name_hash ? NameKeyHash::of(entry.name_hash, entry.qtype) : NameKeyHash{}(key);
  if (!r.name2ip_cache->visit_hashed(key, hash, [&](const std::vector<IpAddr>& list) {
        picked = pick_same_family(list, fake, seed);
        if (!picked) other_family = list;
      }))
    return std::nullopt;
  if (other_family) return pick_resolved_address(*other_family, fake, seed);
  return picked;
}

}  // namespace

asio::awaitable<std::optional<IpAddr>> fake_ip_resolve(EngineContext& ctx, const RoutingState& r,
                                                       const FakeIpHold& entry,
                                                       std::optional<std::uint16_t> seed,
                                                       const IpAddr& fake) {
  if (auto cached = fake_ip_cached(r, entry, seed, fake)) co_return *cached;
  std::shared_ptr<NameResolver> resolver;
  {
    std::shared_lock lock(ctx.resolver_mu);
    resolver = ctx.resolver.lock();
  }
  if (!resolver) co_return std::nullopt;
  auto outcome = co_await resolver->resolve_name(entry.name.view(), entry.qtype);
  if (outcome.error) {
    warn("resolve domain error in fake_ip_resolve: " + *outcome.error + ", domain: " + entry.name.str());
    co_return std::nullopt;
  }
  auto picked = pick_resolved_address(outcome.addrs, fake, seed);
  if (r.name2ip_cache) r.name2ip_cache->insert(NameKey{entry.name, entry.qtype}, std::move(outcome.addrs));
  co_return picked;
}

namespace {

// The decision runs as a plain function as far as it can; only a mesh route
// search or the resolution of a name behind a synthetic address suspends, and
// only then does a second coroutine continue it. Synthetic addresses that are
// routed by the address behind them (a chain) are walked in a loop: each
// leaves its hold in `Chain` until the innermost decision is known.

// Whether INFO lines are written, asked when a line would first be formed and
// then kept until the decision waits (it runs on one task until then).
class InfoOn {
 public:
  bool operator()() {
    if (state_ == 0) state_ = log_enabled(LogLevel::Info) ? 1 : 2;
    return state_ == 1;
  }

 private:
  std::uint8_t state_ = 0;
};

struct Level {
  IpAddr d;
  int depth = 0;
  std::optional<std::uint16_t> seed;
};

struct Outer {
  IpAddr d;
  FakeIpHold hold;
};

// The holds of a chain, at most one per level below the chain limit, built
// only as levels are passed (a decision without a chain constructs none).
class Chain {
 public:
  Chain() = default;
  Chain(Chain&& o) noexcept {
    for (int k = 0; k < o.n_; ++k) push(std::move(o.at(k)));
    o.clear();
  }
  Chain& operator=(Chain&&) = delete;
  ~Chain() {
    if (n_ > 0) clear();
  }
  bool empty() const { return n_ == 0; }
  void push(Outer o) {
    new (buf_ + n_ * sizeof(Outer)) Outer(std::move(o));
    ++n_;
  }
  Outer pop() {
    Outer o = std::move(at(n_ - 1));
    at(n_ - 1).~Outer();
    --n_;
    return o;
  }

 private:
  Outer& at(int k) { return *std::launder(reinterpret_cast<Outer*>(buf_ + k * sizeof(Outer))); }
  void clear() {
    while (n_ > 0) pop();
  }
  alignas(Outer) unsigned char buf_[kMaxFakeIpChain * sizeof(Outer)];
  int n_ = 0;
};

// What the decision waits for: a mesh route search for `at.d` (nothing of
// that level done yet), or the resolution of the name behind the synthetic
// address `at.d` (its hold taken, its name route known).
struct Pending {
  enum class Kind : std::uint8_t { Mesh, Resolve } kind = Kind::Mesh;
  Level at;
  FakeIpHold hold;
  std::optional<RouteTarget> t;
};

bool in_mesh_network(EngineContext& ctx, const IpAddr& d, std::shared_ptr<MeshAccess>& mesh) {
  if (d.v6) return false;
  mesh = ctx.mesh.load();
  if (!mesh) return false;
  const std::uint32_t a = d.v4_u32();
  const auto net = mesh->mesh_network();
  return mesh->active() && net && (a & net->second) == net->first && a != mesh->own_address();
}

// Once the address behind the synthetic address `d` is known (or known to be
// missing): true with `out` set when that decides, false when the route
// follows the address behind it.
bool route_by_address_behind(const IpAddr& d, const std::optional<IpAddr>& real,
                             std::optional<RouteTarget>& t, std::optional<FakeIpHold>& hold,
                             RouteDecision& out, InfoOn& info_on) {
  if (!real) {
    log(LogLevel::Error, log_target::kRouting, "failied to resolve fake ip: " + d.to_string());
    out.target = RouteTarget::abort();
    return true;  // the guard is dropped
  }
  if (info_on()) info("fakeip mapping: " + d.to_string() + " --> " + real->to_string());
  if (t) {
    if (info_on())
      info("ip " + d.to_string() + " route to " + route_target_text(*t) + " because of fakeip domain-rule");
    out.target = std::move(*t);
    out.connect = *real;
    out.name_guard.emplace(std::move(*hold));
    return true;
  }
  return false;
}

// `out` as a fresh decision for `d`, touching only what is set (the usual
// decision starts from a default one and keeps it).
void start_decision(RouteDecision& out, const IpAddr& d) {
  if (out.target.kind != RouteTarget::Kind::Abort || out.target.direct || out.target.proxy || out.target.mesh)
    out.target = RouteTarget{};
  if (out.name_guard) out.name_guard.reset();
  out.resolve_at_node = 0;
  out.connect = d;
}

Level next_level(const Level& at, const IpAddr& real) {
  std::optional<std::uint16_t> next_seed;
  if (at.seed) next_seed = static_cast<std::uint16_t>(*at.seed + 1);
  return Level{real, at.depth + 1, next_seed};
}

// Runs the decision from `at` without suspending. True when `out` holds the
// decision of the innermost level reached; false with `pending` set when it
// has to wait.
bool decide_now(EngineContext& ctx, const RoutingState& r, Level at, bool skip_mesh, Chain& chain,
                RouteDecision& out, std::unique_ptr<Pending>& pending, InfoOn& info_on) {
  for (;; skip_mesh = false) {
    const IpAddr d = at.d;
    const auto ds_text = [&d] { return d.to_string(); };
    start_decision(out, d);

    // 1. mesh peers
    if (!skip_mesh) {
      std::shared_ptr<MeshAccess> mesh;
      if (in_mesh_network(ctx, d, mesh)) {
        pending = std::make_unique<Pending>();
        pending->at = at;
        return false;
      }
    }
    // 2. loopback and intranet
    if (is_loopback_or_intranet(d)) {
      if (info_on())
        info("ip " + ds_text() + " route to direct because of loopback/intranet");
      out.target = RouteTarget::to_direct(r.direct);
      return true;
    }
    // 3. force-direct list
    if (ctx.force_direct && ctx.force_direct->contains(d)) {
      if (info_on())
        info("ip " + ds_text() + " route to direct because of force direct list");
      out.target = RouteTarget::to_direct(r.direct);
      return true;
    }
    // 4. network-prefix rules
    if (r.rules) {
      const auto hit = cidr_rule_lookup(*r.rules, d);
      if (hit.kind == CidrHit::Kind::Bypass) {
        out.target = r.gateway;
        return true;
      }
      if (hit.kind == CidrHit::Kind::Service) {
        auto it = r.targets.find(hit.service);
        if (it != r.targets.end()) {
          out.target = it->second;
        } else {
          warn("app " + hit.service.str() + " not found in cache, may config reload? force abort connection");
          out.target = RouteTarget::abort();
        }
        if (info_on())
          info("ip " + ds_text() + " route to " + route_target_text(out.target) + " because of cidr ips");
        return true;
      }
    }
    // 5. synthetic addresses
    std::optional<FakeIpHold> hold = ctx.fake_ips ? ctx.fake_ips->acquire(d) : std::nullopt;
    if (hold) {
      if (at.depth >= kMaxFakeIpChain) {
        warn("fake ip chain too long at " + ds_text() + ", force abort connection");
        out.target = RouteTarget::abort();
        return true;
      }
      // 6. route by the name behind it
      const std::string_view name = hold->name.view();
      auto t = name_rule_target(r, name, hold->name_hash ? hold->name_hash : ShortStrHash{}(name));
      if (t && t->kind == RouteTarget::Kind::Proxy &&
          (hold->name_chars ? *hold->name_chars : is_dns_name_chars(name)) &&
          !is_pseudo_host(name, ctx.pseudo_hosts)) {
        if (info_on())
          info("ip " + ds_text() + " route to " + route_target_text(*t) +
               " because of fakeip domain-rule (target " + std::string(name) + ", resolve at node)");
        out.target = std::move(*t);
        out.resolve_at_node = 1;
        out.name_guard.emplace(std::move(*hold));
        return true;
      }
      auto cached = fake_ip_cached(r, *hold, at.seed, d);
      if (!cached) {
        pending = std::make_unique<Pending>();
        pending->kind = Pending::Kind::Resolve;
        pending->at = at;
        pending->hold = std::move(*hold);
        pending->t = std::move(t);
        return false;
      }
      if (route_by_address_behind(d, *cached, t, hold, out, info_on)) return true;
      chain.push(Outer{d, std::move(*hold)});
      at = next_level(at, **cached);
      continue;
    }
    // 7. local (geoip ranges)
    if (r.rules && cidr_set_contains(*r.rules, d)) {
      if (info_on())
        info("ip " + ds_text() + " route to " + route_target_text(r.local) + " because of local");
      out.target = r.local;
      return true;
    }
    // 8. gateway
    if (info_on())
      info("ip " + ds_text() + " route to " + route_target_text(r.gateway) + " because of gateway");
    out.target = r.gateway;
    return true;
  }
}

// The synthetic addresses of the chain, innermost first, take the decision of
// the address behind them.
void unwind(Chain& chain, RouteDecision& out, InfoOn& info_on) {
  while (!chain.empty()) {
    Outer o = chain.pop();
    if (info_on())
      info("ip " + o.d.to_string() + " route to " + route_target_text(out.target) +
           " because of fakeip recursion-rule");
    // The same target and address to connect to, under the outer level's hold.
    out.name_guard.emplace(std::move(o.hold));
    out.resolve_at_node = 0;
  }
}

}  // namespace

// Where a decision that has to wait continues, with the holds of its chain.
struct RouteDecisionLater {
  std::unique_ptr<Pending> p;
  Chain chain;
};
void RouteDecisionLaterDelete::operator()(RouteDecisionLater* p) const {
  delete p;
}

namespace {

using Later = RouteDecisionLater;

// The decision as far as it goes without waiting: true with `out` set, false
// with `later` holding where it continues.
bool decide_without_waiting(EngineContext& ctx, const RoutingState& r, Level at, RouteDecision& out,
                            std::unique_ptr<Later, RouteDecisionLaterDelete>& later) {
  Chain chain;
  std::unique_ptr<Pending> pending;
  InfoOn info_on;
  if (decide_now(ctx, r, at, false, chain, out, pending, info_on)) {
    if (!chain.empty()) unwind(chain, out, info_on);
    return true;
  }
  later.reset(new Later{std::move(pending), std::move(chain)});
  return false;
}

asio::awaitable<RouteDecision> decide_later(std::shared_ptr<EngineContext> ctx,
                                            std::shared_ptr<const RoutingState> state,
                                            std::unique_ptr<Later, RouteDecisionLaterDelete> later) {
  RouteDecision out;
  InfoOn info_on;
  Chain& chain = later->chain;
  std::unique_ptr<Pending> p = std::move(later->p);
  for (;;) {
    std::unique_ptr<Pending> next;
    if (p->kind == Pending::Kind::Mesh) {
      std::shared_ptr<MeshRoute> route;
      std::shared_ptr<MeshAccess> mesh;
      if (in_mesh_network(*ctx, p->at.d, mesh)) {
        route = co_await mesh->find_mesh_route(p->at.d.v4_u32());
        info_on = InfoOn{};  // asked again after a wait
      }
      if (route) {
        if (info_on()) info("ip " + p->at.d.to_string() + " route to mesh");
        out = RouteDecision{};
        out.connect = p->at.d;
        out.target = RouteTarget::to_mesh(std::move(route));
        break;
      }
      if (decide_now(*ctx, *state, p->at, true, chain, out, next, info_on)) break;
    } else {
      auto real = co_await fake_ip_resolve(*ctx, *state, p->hold, p->at.seed, p->at.d);
      info_on = InfoOn{};  // asked again after a wait
      std::optional<FakeIpHold> hold(std::move(p->hold));
      out = RouteDecision{};
      out.connect = p->at.d;
      if (route_by_address_behind(p->at.d, real, p->t, hold, out, info_on)) break;
      chain.push(Outer{p->at.d, std::move(*hold)});
      if (decide_now(*ctx, *state, next_level(p->at, *real), false, chain, out, next, info_on)) break;
    }
    p = std::move(next);
  }
  unwind(chain, out, info_on);
  co_return out;
}

asio::awaitable<RouteDecision> decided(RouteDecision out) {
  co_return out;
}

}  // namespace

RouteDecisionStart begin_route_connection(const std::shared_ptr<EngineContext>& ctx,
                                          const std::shared_ptr<const RoutingState>& state,
                                          std::optional<std::uint16_t> seed, IpAddr dest) {
  RouteDecisionStart s;
  if (!decide_without_waiting(*ctx, *state, Level{dest, 0, seed}, s.out_, s.later_)) {
    s.ctx_ = ctx;
    s.state_ = state;
  }
  return s;
}

// Not a coroutine: a ready decision is handed to a coroutine of its own.
asio::awaitable<RouteDecision> RouteDecisionStart::finish() && {
  if (!later_) return decided(std::move(out_));
  return decide_later(std::move(ctx_), std::move(state_), std::move(later_));
}

asio::awaitable<RouteDecision> route_connection(const std::shared_ptr<EngineContext>& ctx,
                                                const std::shared_ptr<const RoutingState>& state,
                                                std::optional<std::uint16_t> seed, IpAddr dest) {
  return begin_route_connection(ctx, state, seed, dest).finish();
}

std::vector<CacheStat> routing_cache_stats(const EngineContext& ctx) {
  auto s = ctx.routing_state.load();
  std::vector<CacheStat> out;
  CacheStat domain{"routing.domain", std::nullopt, 0, kDomainEntryBytes};
  CacheStat name2ip{"routing.name2ip", std::nullopt, 0, kName2IpEntryBytes};
  if (s && s->domain_cache) {
    domain.capacity = s->domain_cache->capacity();
    domain.entries = s->domain_cache->entry_count();
  }
  if (s && s->name2ip_cache) {
    name2ip.capacity = s->name2ip_cache->capacity();
    name2ip.entries = s->name2ip_cache->entry_count();
  }
  out.push_back(std::move(domain));
  out.push_back(std::move(name2ip));
  return out;
}

}  // namespace corvel::rules
