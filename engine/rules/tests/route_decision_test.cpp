/*
 * Drives route decisions for single addresses, and the rebuild that publishes the state they read,
 * with fakes for address lookup, resolver and mesh. A decision works on one routing state and runs
 * the address through intranet, forced, service, bypass and geoip rules; an address known to the
 * fake IP lookup is routed by the name behind it instead. World does the set-up in the order this
 * needs: rules are applied to the cell first, then rebuild_cache turns them into the state. Use
 * counts on the fake addresses show that a decision holds its name until it is dropped.
 */
#include "engine/rules/route_decision.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "engine/rules/tests/idle_rebuild_hooks.hpp"
#include "engine/rules/rebuild.hpp"
#include "engine/rules/tests/fakes.hpp"

namespace corvel::rules {
namespace {

using test::FakeBuilder;
using test::LogCapture;
using test::run;

IpAddr ip(std::string_view s) {
  return *IpAddr::parse(s);
}

class FakeIps : public FakeIpLookup {
 public:
  std::optional<FakeIpHold> acquire(const IpAddr& a) override {
    auto it = entries.find(a);
    if (it == entries.end()) return std::nullopt;
    auto counter = in_use[a];
    // The count goes up here and adopt takes that unit over without adding its own; dropping the
    // guard gives it back. The in_use map keeps the counter alive, since a guard does not.
    ++*counter;
    return FakeIpHold{it->second.first, it->second.second, InUseGuard::adopt(counter)};
  }
  void add(std::string_view addr, std::string name, std::uint16_t qtype = 1) {
    entries[ip(addr)] = {Text(name), qtype};
    in_use[ip(addr)] = std::make_shared<InUseGuard::Counter>(0);
  }
  // The address must have been added: for another one the map would make a null counter, and this
  // dereferences it.
  int use_count(std::string_view addr) { return static_cast<int>(in_use[ip(addr)]->load()); }
  std::map<IpAddr, std::pair<Text, std::uint16_t>> entries;
  std::map<IpAddr, std::shared_ptr<InUseGuard::Counter>> in_use;
};

class FakeResolver : public NameResolver {
 public:
  asio::awaitable<ResolveOutcome> resolve_name(std::string_view name, std::uint16_t) override {
    // An asio awaitable does not start until it is awaited, so calls counts lookups that ran,
    // failed ones included, and not those merely prepared.
    ++calls;
    auto it = answers.find(std::string(name));
    if (it == answers.end()) co_return ResolveOutcome{{}, std::string("no answer")};
    co_return ResolveOutcome{it->second, std::nullopt};
  }
  std::map<std::string, std::vector<IpAddr>> answers;
  int calls = 0;
};

struct FakeMeshRoute : MeshRoute {
  std::uint32_t peer;
  explicit FakeMeshRoute(std::uint32_t p) : peer(p) {}
};

class FakeMesh : public MeshAccess {
 public:
  bool active() const override { return true; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> mesh_network() const override {
    return std::make_pair(0x0a800000u, 0xffff0000u);  // 10.128.0.0/16
  }
  std::uint32_t own_address() const override { return 0x0a800001u; }
  asio::awaitable<std::shared_ptr<MeshRoute>> find_mesh_route(std::uint32_t peer) override {
    // Counts the decisions that got as far as a search, which lets a test see that an address was
    // settled before.
    ++searches;
    if (!reachable) co_return nullptr;
    co_return std::make_shared<FakeMeshRoute>(peer);
  }
  bool reachable = true;
  int searches = 0;
};

// The direct and proxy lists hold their names written backwards: mux.pseudo goes in as oduesp.xum,
// and a leading dot ends up last.
std::string rev(std::string_view s) {
  return std::string(s.rbegin(), s.rend());
}

// An engine context with rules applied: no local lane (local target direct),
// an across lane, service "Stream" (domain and cidr rules), service "Ghost"
// without nodes (no group), a bypass prefix, geoip 1.0.0.0/24, direct list
// "baidu.com", proxy list "google.com".
struct World {
  std::shared_ptr<FakeIps> ips = std::make_shared<FakeIps>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<EngineContext> ctx = build_engine_context(ips);
  AppliedRulesCell applied;
  FakeBuilder builder;

  // The resolver and the pseudo hosts are set before the first decision, and apply_rules comes
  // before rebuild_cache, which reads the cell and would otherwise build a state without rules.
  explicit World(RawRouteConfig c = config()) {
    ctx->set_resolver(resolver);
    ctx->pseudo_hosts = {"mux.pseudo"};
    apply_rules(applied, std::move(c), "", false, builder, [](std::string_view) {}, std::nullopt);
    rebuild_cache(*ctx, applied, false, bench::idle_rebuild_hooks());
  }
  static RawRouteConfig config() {
    RawRouteConfig c;
    c.across = {"gw-1", "gw-2"};
    c.service = {ServiceEntry{"Stream", {"domain:stream.tv", "cidr:8.8.0.0/16"}, {"s-node"}},
                 ServiceEntry{"Ghost", {"cidr:9.9.0.0/16", "full:ghost.io"}, {}}};
    c.bypass = "cidr:8.0.0.0/8\ncidr:5.5.5.0/24";
    c.geoip = "16777216,16777471";
    c.direct = rev(".baidu.com");
    c.proxy = rev(".google.com");
    c.direct_mode = DirectMode::Local;
    return c;
  }
  // Loads the state anew for each decision, so a rebuild between two calls is seen by the second.
  RouteDecision decide(std::string_view dest, std::optional<std::uint16_t> seed = std::nullopt) {
    return run(route_connection(ctx, ctx->routing_state.load(), seed, ip(dest)));
  }
  std::string text(std::string_view dest) { return route_target_text(decide(dest).target); }
};

TEST(RouteDecision, AddressRulesAndPrecedence) {
  LogCapture logs;
  World w;
  w.ctx->force_direct->set({ip("8.8.4.4"), ip("8.8.4.4"), ip("2001:db8::1")});
  struct Case {
    const char* dest;
    const char* text;
  };
  const Case cases[] = {
      {"127.1.2.3", "direct"},      {"::1", "direct"},
      {"10.1.1.1", "direct"},       {"172.16.0.1", "direct"},
      {"172.31.255.255", "direct"}, {"192.168.0.1", "direct"},
      {"224.0.0.251", "direct"},    {"fd00::1", "direct"},
      {"8.8.4.4", "direct"},     // force-direct beats the service prefix
      {"8.8.4.5", "s-node"},     // service prefix beats the overlapping bypass prefix
      {"8.1.1.1", "gw-1,gw-2"},  // bypass: gateway target
      {"9.9.1.1", "direct"},     // service without a group: the map holds a direct target
      {"1.0.0.9", "direct"},     // geoip range: local target
      {"172.18.0.1", "gw-1,gw-2"},  {"169.254.1.1", "gw-1,gw-2"},
      {"100.64.0.1", "gw-1,gw-2"},  {"fe80::1", "gw-1,gw-2"},
      {"2001:db8::1", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.text(c.dest), c.text) << c.dest;
  EXPECT_TRUE(
      logs.has("corvel_core::network::routing ip 10.1.1.1 route to direct because of loopback/intranet"));
  EXPECT_TRUE(logs.has("ip 8.8.4.4 route to direct because of force direct list"));
  EXPECT_TRUE(logs.has("ip 8.8.4.5 route to s-node because of cidr ips"));
  EXPECT_TRUE(logs.has("ip 1.0.0.9 route to direct because of local"));
  EXPECT_TRUE(logs.has("ip 172.18.0.1 route to gw-1,gw-2 because of gateway"));
  EXPECT_FALSE(logs.has("ip 8.1.1.1 route to"));  // bypass writes no route line
}

// A decision known at once is ready when begun, with nothing to await; one
// that has to resolve the name behind a synthetic address is not, and its
// continuation gives what the one-awaitable form gives. Once the address is
// cached the same decision is ready.
TEST(RouteDecision, BegunDecisionsAreReadyUnlessTheyWait) {
  World w;
  w.ips->add("198.18.0.6", "www.baidu.com");  // direct list: resolved locally
  w.resolver->answers = {{"www.baidu.com", {ip("220.181.1.1")}}};
  // One state serves all three decisions: the resolved name is cached in it, which makes the third
  // ready without another lookup.
  const auto state = w.ctx->routing_state.load();

  auto now = begin_route_connection(w.ctx, state, std::nullopt, ip("8.8.4.5"));
  ASSERT_TRUE(now.ready());
  EXPECT_EQ(route_target_text(now.decision().target), "s-node");
  // A ready decision can still be finished, so a caller may treat both kinds alike.
  EXPECT_EQ(route_target_text(run(std::move(now).finish()).target), "s-node");

  auto later = begin_route_connection(w.ctx, state, std::nullopt, ip("198.18.0.6"));
  EXPECT_FALSE(later.ready());
  EXPECT_EQ(w.resolver->calls, 0);
  EXPECT_EQ(w.ips->use_count("198.18.0.6"), 1);  // the hold waits with the decision
  auto d = run(std::move(later).finish());
  EXPECT_EQ(w.resolver->calls, 1);
  EXPECT_EQ(route_target_text(d.target), "direct");
  EXPECT_EQ(d.connect, ip("220.181.1.1"));
  ASSERT_TRUE(d.name_guard);

  auto cached = begin_route_connection(w.ctx, state, std::nullopt, ip("198.18.0.6"));
  ASSERT_TRUE(cached.ready());
  EXPECT_EQ(cached.decision().connect, ip("220.181.1.1"));
  // One unit is held by d and one by cached; both have to be cleared before the count can be 0.
  EXPECT_EQ(w.ips->use_count("198.18.0.6"), 2);
  d = RouteDecision{};
  cached = RouteDecisionStart{};
  EXPECT_EQ(w.ips->use_count("198.18.0.6"), 0);
  EXPECT_EQ(w.resolver->calls, 1);
}

TEST(RouteDecision, PrefixRuleForUnknownServiceAborts) {
  LogCapture logs;
  World w;
  // swap in a state whose targets map lacks "Stream"
  auto state = std::make_shared<RoutingState>(*w.ctx->routing_state.load());
  state->targets.erase(Text("Stream"));
  // The prefix rule still names Stream, but there is no target to go with it. An address then
  // aborts, while a name gets no rule result.
  auto d = run(route_connection(w.ctx, state, std::nullopt, ip("8.8.1.1")));
  EXPECT_EQ(d.target.kind, RouteTarget::Kind::Abort);
  EXPECT_TRUE(logs.has("app Stream not found in cache, may config reload? force abort connection"));
  EXPECT_TRUE(logs.has("ip 8.8.1.1 route to abort because of cidr ips"));
  // a name rule whose service is missing falls through to the name lists
  EXPECT_FALSE(route_name_rules(*state, "x.stream.tv"));
}

TEST(RouteDecision, SyntheticAddressesRouteByName) {
  LogCapture logs;
  World w;
  w.ips->add("198.18.0.5", "video.stream.tv");  // proxy rule, valid host name
  w.ips->add("198.18.0.6", "www.baidu.com");    // direct list
  w.ips->add("198.18.0.7", "norule.example");   // no rule: resolved, then decided again
  w.ips->add("198.18.0.8", "mux.pseudo");       // proxy list but a pseudo-host name
  w.ips->add("198.18.0.9", "unresolvable.example");
  w.ips->add("198.18.0.10", "v4less.example");
  w.resolver->answers = {{"www.baidu.com", {ip("220.181.1.1")}},
                         {"norule.example", {ip("1.0.0.20")}},
                         {"mux.pseudo", {ip("93.1.1.1")}},
                         {"v4less.example", {ip("2001:db8::7")}}};
  // mux.pseudo is on the proxy list
  {
    // Decisions read the routing state, not the cell, so the new rules count once rebuild_cache
    // has run. The two proxy entries are separated by a line break, and mux.pseudo is listed
    // without a leading dot.
    auto c = World::config();
    c.proxy = rev(".google.com") + "\n" + rev("mux.pseudo");
    w.applied.store(nullptr);
    apply_rules(w.applied, c, "", false, w.builder, [](std::string_view) {}, std::nullopt);
    rebuild_cache(*w.ctx, w.applied, false, bench::idle_rebuild_hooks());
  }

  auto a = w.decide("198.18.0.5");
  // The name goes to the node unresolved: connect stays the fake address and resolve_at_node is 1.
  // No lookup is needed for it, and the resolver has no answer for this name.
  EXPECT_EQ(route_target_text(a.target), "s-node");
  EXPECT_EQ(a.resolve_at_node, 1);
  EXPECT_EQ(a.connect, ip("198.18.0.5"));
  ASSERT_TRUE(a.name_guard);
  EXPECT_EQ(w.ips->use_count("198.18.0.5"), 1);
  EXPECT_TRUE(
      logs.has("ip 198.18.0.5 route to s-node because of fakeip domain-rule (target video.stream.tv, resolve "
               "at node)"));
  a = RouteDecision{};
  EXPECT_EQ(w.ips->use_count("198.18.0.5"), 0);  // dropping the guard lowers the count

  // A direct target has no node to resolve for it, so the name is looked up here and connect
  // becomes the real address.
  auto b = w.decide("198.18.0.6");
  EXPECT_EQ(route_target_text(b.target), "direct");
  EXPECT_EQ(b.connect, ip("220.181.1.1"));
  EXPECT_EQ(b.resolve_at_node, 0);
  EXPECT_TRUE(logs.has("fakeip mapping: 198.18.0.6 --> 220.181.1.1"));
  EXPECT_TRUE(logs.has("ip 198.18.0.6 route to direct because of fakeip domain-rule"));

  auto c = w.decide("198.18.0.7");
  // No name rule matches, so the resolved address goes through the address rules in a second pass,
  // while the guard of the fake address is kept.
  EXPECT_EQ(route_target_text(c.target), "direct");  // 1.0.0.20 is in the geoip range
  EXPECT_EQ(c.connect, ip("1.0.0.20"));
  EXPECT_TRUE(c.name_guard);
  EXPECT_TRUE(logs.has("ip 198.18.0.7 route to direct because of fakeip recursion-rule"));

  auto d = w.decide("198.18.0.8");
  EXPECT_EQ(d.resolve_at_node, 0);  // a pseudo-host name is resolved locally
  EXPECT_EQ(d.connect, ip("93.1.1.1"));

  // A failed lookup aborts and the decision carries no guard, so the count is back at 0 at once.
  auto e = w.decide("198.18.0.9");
  EXPECT_EQ(e.target.kind, RouteTarget::Kind::Abort);
  EXPECT_FALSE(e.name_guard);
  EXPECT_EQ(w.ips->use_count("198.18.0.9"), 0);
  EXPECT_TRUE(logs.has("resolve domain error in fake_ip_resolve: no answer, domain: unresolvable.example"));
  EXPECT_TRUE(logs.has("failied to resolve fake ip: 198.18.0.9"));

  // The only answer is IPv6 while the fake address is IPv4. The mismatch is logged and the address
  // is used anyway.
  auto f = w.decide("198.18.0.10");
  EXPECT_EQ(f.connect, ip("2001:db8::7"));
  EXPECT_TRUE(
      logs.has("no matching ip type for fake_ip v4, fake_ip is 198.18.0.10, available ips: [2001:db8::7]"));

  // the name2ip cache answers the second lookup
  const int calls = w.resolver->calls;
  w.decide("198.18.0.6");
  EXPECT_EQ(w.resolver->calls, calls);
}

// Every guard holds exactly one unit of the count: copies add one, moves pass
// theirs on, assignments drop the old one; a guard whose counter is gone holds
// nothing and drops nothing.
TEST(InUseGuard, EachGuardHoldsOneUnitUntilDropped) {
  auto count = std::make_shared<InUseGuard::Counter>(1);  // the unit the adopting guard takes over
  {
    auto a = InUseGuard::adopt(count);
    EXPECT_TRUE(a.holds());
    EXPECT_EQ(count->load(), 1u);
    InUseGuard b = a;
    EXPECT_EQ(count->load(), 2u);
    InUseGuard c = std::move(a);
    EXPECT_EQ(count->load(), 2u);
    EXPECT_FALSE(a.holds());
    b = InUseGuard{};
    EXPECT_EQ(count->load(), 1u);
    b = c;
    EXPECT_EQ(count->load(), 2u);
    // b hands its unit to c, and the one c held before is given back: 2 becomes 1.
    c = std::move(b);
    EXPECT_EQ(count->load(), 1u);
    const InUseGuard& same = c;
    c = same;  // itself
    EXPECT_EQ(count->load(), 1u);
  }
  EXPECT_EQ(count->load(), 0u);

  auto gone = std::make_shared<InUseGuard::Counter>(1);
  auto held = InUseGuard::adopt(gone);
  // The guard refers to the counter without owning it, so resetting the last owner ends its hold.
  gone.reset();
  EXPECT_FALSE(held.holds());
  InUseGuard copy = held;
  EXPECT_FALSE(copy.holds());
}

TEST(RouteDecision, SyntheticChainIsBounded) {
  LogCapture logs;
  World w;
  // each synthetic address resolves to the next one, and the last to itself
  w.ips->add("198.18.1.1", "a.example");
  w.ips->add("198.18.1.2", "b.example");
  w.resolver->answers = {{"a.example", {ip("198.18.1.2")}}, {"b.example", {ip("198.18.1.2")}}};
  auto d = w.decide("198.18.1.1");
  EXPECT_EQ(d.target.kind, RouteTarget::Kind::Abort);
  EXPECT_TRUE(logs.has("fake ip chain too long at 198.18.1.2, force abort connection"));
  // Unlike a failed lookup, this abort still carries a guard; the counts are checked after it is
  // dropped.
  EXPECT_TRUE(d.name_guard);
  d = RouteDecision{};
  EXPECT_EQ(w.ips->use_count("198.18.1.1"), 0);
  EXPECT_EQ(w.ips->use_count("198.18.1.2"), 0);
}

TEST(RouteDecision, MeshStep) {
  LogCapture logs;
  World w;
  auto mesh = std::make_shared<FakeMesh>();
  w.ctx->mesh.store(mesh);
  EXPECT_EQ(w.decide("10.128.3.4").target.kind, RouteTarget::Kind::Mesh);
  EXPECT_TRUE(logs.has("ip 10.128.3.4 route to mesh"));
  EXPECT_EQ(w.decide("10.128.0.1").target.kind, RouteTarget::Kind::Direct);  // own address
  EXPECT_EQ(w.decide("10.129.0.5").target.kind, RouteTarget::Kind::Direct);  // outside the mesh
  // The IPv4-mapped form is not unwrapped: it matches neither the mesh nor the intranet step and
  // ends at the gateway.
  EXPECT_EQ(w.decide("::ffff:10.128.3.4").target.kind, RouteTarget::Kind::Proxy);
  // Of the four decisions so far only the first led to a search; the own address and the ones
  // outside the mesh are settled without it.
  EXPECT_EQ(mesh->searches, 1);
  mesh->reachable = false;
  EXPECT_EQ(w.decide("10.128.3.4").target.kind, RouteTarget::Kind::Direct);  // goes on with the intranet step
}

TEST(RouteDecision, SeededPickRepeats) {
  std::vector<IpAddr> list;
  for (int k = 1; k <= 50; ++k) list.push_back(IpAddr::v4(93, 0, 0, static_cast<std::uint8_t>(k)));
  const auto fake = ip("198.18.0.1");
  // Repeating a seed has to repeat the pick, so nothing that changes between calls may feed the
  // choice. Over 200 seeds more than 30 of the 50 addresses must turn up, so the seed has to
  // matter.
  for (std::uint16_t seed : {0, 1, 53, 65535}) {
    auto a = pick_resolved_address(list, fake, seed);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(pick_resolved_address(list, fake, seed), a);
  }
  std::set<IpAddr> seen;
  for (std::uint16_t seed = 0; seed < 200; ++seed) seen.insert(*pick_resolved_address(list, fake, seed));
  EXPECT_GT(seen.size(), 30u);
  EXPECT_FALSE(pick_resolved_address({}, fake, 1));
}

TEST(RouteDecision, NameRulesCachedIncludingNone) {
  World w;
  auto state = w.ctx->routing_state.load();
  // A name with no rule takes a cache entry too, so a repeated miss can be answered from the
  // cache.
  EXPECT_FALSE(route_name_rules(*state, "nothing.example"));
  EXPECT_EQ(state->domain_cache->entry_count(), 1u);
  auto s = route_name_rules(*state, "a.stream.tv");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, Text("Stream"));
  auto l = route_name_rules(*state, "www.google.com");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->service);
  EXPECT_EQ(route_target_text(l->target), "gw-1,gw-2");
}

TEST(Rebuild, CapacityKeepNamesAndRetire) {
  LogCapture logs;
  auto ips = std::make_shared<FakeIps>();
  auto ctx = build_engine_context(ips);
  AppliedRulesCell applied;
  int dns_refreshes = 0;
  int pressure = 3;
  std::vector<std::string> timers;
  const RebuildHooks hooks{
      .pressure_level = [&] { return pressure; },
      .refresh_dns_upstreams = [&] { ++dns_refreshes; },
      .copy_system_dns_servers = [] {},
      .reset_dns_answer_cache = [] {},
      .start_timer = [&](const std::string& name) {
        timers.push_back(name);
        return std::shared_ptr<void>();
      },
      .clock = tavo::async::system_clock(),
  };
  // A rebuild without applied rules still publishes a state and refreshes the upstreams; at
  // pressure 3 its domain cache gets a capacity of 8.
  rebuild_cache(*ctx, applied, false, hooks);
  EXPECT_TRUE(logs.has("rebuild_cache: rules not applied yet"));
  EXPECT_EQ(dns_refreshes, 1);
  EXPECT_EQ(timers, std::vector<std::string>{"network rebuild"});
  auto stats = routing_cache_stats(*ctx);
  EXPECT_EQ(stats[0].name, "routing.domain");
  EXPECT_EQ(stats[0].capacity, 8u);
  EXPECT_EQ(stats[1].unit, 40u);

  FakeBuilder builder;
  apply_rules(applied, World::config(), "", false, builder, [](std::string_view) {}, std::nullopt);
  rebuild_cache(*ctx, applied, false, hooks);
  auto first = ctx->routing_state.load();
  // With rules applied, pressure 3 gives a capacity of 64 and pressure 0 gives 4096.
  EXPECT_EQ(first->domain_cache->capacity(), 64u);
  first->name2ip_cache->insert(NameKey{"kept.example", 1}, {ip("1.2.3.4")});
  pressure = 0;
  // The third argument carries resolved names over: kept.example survives this rebuild and is gone
  // after the next one, which passes false.
  rebuild_cache(*ctx, applied, true, hooks);
  auto second = ctx->routing_state.load();
  EXPECT_EQ(second->domain_cache->capacity(), 4096u);
  EXPECT_TRUE(second->name2ip_cache->get(NameKey{"kept.example", 1}));
  // Replacing a state raises the flag on its direct path and gateway proxy. first still holds the
  // old state, so these can be read after the swap.
  EXPECT_TRUE(static_cast<BasicDirectPath&>(*first->direct).raised());
  EXPECT_TRUE(static_cast<BasicProxyTarget&>(*first->gateway.proxy).raised());
  EXPECT_FALSE(static_cast<BasicDirectPath&>(*second->direct).raised());
  rebuild_cache(*ctx, applied, false, hooks);
  EXPECT_FALSE(ctx->routing_state.load()->name2ip_cache->get(NameKey{"kept.example", 1}));
}

TEST(Rebuild, RebuildRoutingOrder) {
  auto ctx = build_engine_context(nullptr);
  AppliedRulesCell applied;
  int partial_requests = 0;
  NodeSelector selector(applied, [&] { ++partial_requests; });
  FakeBuilder builder;
  std::vector<std::string> steps;
  const RebuildHooks hooks{
      .pressure_level = [] { return 0; },
      .refresh_dns_upstreams = [&] { steps.push_back("upstreams"); },
      .copy_system_dns_servers = [&] { steps.push_back("dns-servers"); },
      .reset_dns_answer_cache = [&] { steps.push_back("reset-dns"); },
      .start_timer = [&](const std::string& name) {
        steps.push_back("timer " + name);
        return std::shared_ptr<void>();
      },
      .clock = tavo::async::system_clock(),
  };
  // Hooks and caller steps write to one list, so the order between the two groups is checked as
  // well.
  const RebuildCallerSteps calls{
      .refresh_api_client = [&](bool always) { steps.push_back(always ? "api-always" : "api"); },
      .restart_runtime_report = [&]() -> asio::awaitable<void> {
        steps.push_back("report");
        co_return;
      },
      .spawn_persist_state_task = [&] { steps.push_back("persist"); },
  };
  const RebuildInputs in{
      .authorization_header = "Bearer x",
      .builder = builder,
      .notifier = [](std::string_view) {},
  };
  test::run_void(rebuild_routing(*ctx, applied, selector, World::config(), false, false, in, hooks, calls));
  // The network rebuild timer and the upstreams entry come from the rebuild_cache step, which thus
  // runs after the DNS answers are reset and before the report.
  EXPECT_EQ(steps, (std::vector<std::string>{"timer rebuild", "dns-servers", "api", "reset-dns",
                                             "timer network rebuild", "upstreams", "report", "persist"}));
  EXPECT_EQ(builder.last_inputs.authorization, "Bearer x");
  steps.clear();
  test::run_void(rebuild_routing(*ctx, applied, selector, World::config(), true, true, in, hooks, calls));
  // With both flags set there is no reset-dns step and the builder reuses what it has; these two
  // calls do not show which flag does which.
  EXPECT_EQ(steps, (std::vector<std::string>{"timer rebuild", "dns-servers", "api", "timer network rebuild",
                                             "upstreams", "report", "persist"}));
  EXPECT_EQ(builder.reused, 1);
  EXPECT_EQ(partial_requests, 0);  // a rebuild asks for no partial rebuild of its own
}

}  // namespace
}  // namespace corvel::rules
