// The engine's DNS pipeline wiring: the upstream configuration each routing
// rebuild installs, and the DNS router's answers over a published routing
// state with its proxy groups.
#include "engine/lifecycle/dns_wiring.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "engine/dns/dns.hpp"
#include "engine/lifecycle/rules_routing.hpp"
#include "engine/rules/rules.hpp"
#include "lib/async/block_on.hpp"
#include "lib/dns/text.hpp"

namespace corvel::lifecycle {
namespace {

namespace d = corvel::dns;
namespace r = corvel::rules;

// Drives one coroutine to its end on the calling thread and hands back its value or rethrows its
// exception. The coroutine has to finish on work queued in this io_context, because the loop
// returns once it is out of work and the result is then read without a check. T can't be void,
// which is why coroutines further down that have nothing to report return an int.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    // When the coroutine throws, v is just a default-constructed filler, so it is kept only
    // without an error. T therefore has to be default-constructible.
    if (!e) out.emplace(std::move(v));
  });
  // An io_context that has run out of work stays stopped, and run() would then return at once.
  // Restarting it lets a test pass the same context to several calls in a row.
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// Fails each post with an error, so no test reaches a network through it. It holds no counter
// itself: the factory in Pipeline counts how many were made, and the tests compare their
// identities.
class CountingHttp final : public d::HttpClient {
 public:
  asio::awaitable<std::variant<d::HttpResponse, d::HttpError>> post(
      std::string, std::vector<std::pair<std::string, std::string>>, d::Bytes) override {
    co_return d::HttpError{std::nullopt, "not used", false};
  }
};

// Approves any address, so a lookup's result depends on routing and configuration and not on
// validation.
class AcceptAll final : public d::AnswerValidator {
 public:
  asio::awaitable<bool> validate_answer(std::string, asio::ip::address) override { co_return true; }
};

// A pipeline with recording callbacks around it. The callbacks capture this, so the fixture must
// stay at its address and must outlive other owners of p. The members they write to are declared
// before p and are thus destroyed after it.
struct Pipeline {
  d::ManualClock clock;
  int http_clients = 0;
  std::vector<std::pair<std::string, std::string>> notes;
  std::shared_ptr<EngineDnsPipeline> p;
  Pipeline() {
    auto state =
        std::make_shared<d::DnsState>(clock, std::make_shared<d::FakeIpState>(clock),
                                      std::make_shared<d::DnsCache>(d::kDefaultDnsCacheCapacity, clock));
    p = std::make_shared<EngineDnsPipeline>(
        std::move(state), EngineDnsOptions{
                              .notify = [this](std::string_view k, std::string_view m) { notes.emplace_back(k, m); },
                              .http_factory =
                                  [this] {
                                    // Counting here, at creation, shows how many clients an
                                    // install asks for, even if none of them is used.
                                    ++http_clients;
                                    return std::make_shared<CountingHttp>();
                                  },
                              .validator = std::make_shared<AcceptAll>(),
                          });
  }
  // Renders the configuration published at this moment, in order, as "udp address:port" or "doh
  // url". Each call loads it again, so a text list taken before a refresh does not change with it.
  std::vector<std::string> upstream_texts() {
    std::vector<std::string> out;
    for (const auto& u : p->context().config->load()->upstreams)
      out.push_back(u.kind == d::DnsUpstream::Kind::Udp ? "udp " + d::socket_addr_text(u.address)
                                                        : "doh " + u.url);
    return out;
  }
};

asio::ip::udp::endpoint ep(const char* ip, uint16_t port = 53) {
  return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
}

TEST(EngineDnsWiring, UpstreamsFollowRulesAndSystemServers) {
  // Five lines with mixed line endings. A bare address means UDP on port 53, an explicit port such
  // as 5353 or 443 gives an HTTPS URL on that port, and the brackets of an IPv6 address carry over
  // into the URL. The "@dot" line and the line that is no address yield nothing, so three
  // upstreams remain.
  const std::string pdns =
      "192.0.2.1\n198.51.100.2:5353\r\n[2001:db8::3]:443\n10.9.9.9@dot\nnot an address\n";
  struct Case {
    const char* what;
    bool rules_applied;
    // Unset means that no report was made at all, which is a different case from a report with an
    // empty list.
    std::optional<std::vector<asio::ip::udp::endpoint>> reported;  // corvel_set_address
    bool rebuilt_since;  // a routing rebuild copied the reported servers
    std::vector<std::string> want;
  };
  const std::vector<std::string> from_pdns = {"udp 192.0.2.1:53", "doh https://198.51.100.2:5353/dns-query",
                                              "doh https://[2001:db8::3]:443/dns-query"};
  // The cases fix the precedence. Without rules nothing is installed, even if system servers were
  // reported and copied. With rules, a copied non-empty list replaces the servers from the rules
  // entirely, and the two are not merged. A list that is empty or not yet copied leaves the rules'
  // servers in place.
  const std::vector<Case> cases = {
      {"no rules applied yet", false, std::vector{ep("10.0.0.1")}, true, {}},
      {"rules only", true, std::nullopt, true, from_pdns},
      {"system servers win over the rules",
       true,
       std::vector{ep("10.0.0.1"), ep("fd00::1")},
       true,
       {"udp 10.0.0.1:53", "udp [fd00::1]:53"}},
      {"reported but no rebuild since", true, std::vector{ep("10.0.0.1")}, false, from_pdns},
      {"an empty report keeps the rules' servers", true, std::vector<asio::ip::udp::endpoint>{}, true,
       from_pdns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipeline t;
    r::RawRouteConfig config;
    config.pdns = r::Text(pdns);
    // Three separate steps: reporting stores the servers, copying makes them available to
    // installs, and refreshing builds the configuration from the copy. Skipping the middle step
    // leaves the report without effect on the upstreams.
    if (c.reported) t.p->set_system_servers(*c.reported);
    if (c.rebuilt_since) t.p->copy_system_servers();
    t.p->refresh_upstreams(c.rules_applied ? &config : nullptr);
    EXPECT_EQ(t.upstream_texts(), c.want);
    EXPECT_EQ(t.http_clients, 2);  // one pair per install, even without DNS over HTTPS
  }
}

TEST(EngineDnsWiring, EachInstallReplacesTheWholeConfiguration) {
  Pipeline t;
  r::RawRouteConfig config;
  // Neither port is 53, so both lines become DNS over HTTPS and the test can check that they share
  // clients.
  config.pdns = r::Text("198.51.100.2:443\n198.51.100.3:8443\n");
  config.zone = {
      r::ZoneEntry{r::Text("host.example"),
                   {r::NamedList{r::Text("A"), {r::Text("192.0.2.4"), r::Text("x")}},
                    r::NamedList{r::Text("a"), {r::Text("192.0.2.5")}}}},
      r::ZoneEntry{r::Text("*.wild.example"), {r::NamedList{r::Text("CNAME"), {r::Text("host.example.")}}}}};
  t.p->refresh_upstreams(&config);
  // Holds the published object itself, so that the checks after the second install can show it was
  // replaced and not edited in place.
  auto first = t.p->context().config->load();
  ASSERT_EQ(first->upstreams.size(), 2u);
  // Both DNS-over-HTTPS entries share the install's client pair.
  EXPECT_EQ(first->upstreams[0].clients, first->upstreams[1].clients);
  EXPECT_EQ(first->zone.at("host.example").size(), 1u);  // "x" and the lower-case type are dropped
  EXPECT_EQ(first->zone.count("*.wild.example"), 1u);

  config.pdns = r::Text("198.51.100.2:443\n");
  config.zone.clear();
  // The pdns text now has one server and the zone is empty. Leftovers of the first install would
  // show up as a second upstream or as a surviving zone entry.
  t.p->refresh_upstreams(&config);
  auto second = t.p->context().config->load();
  ASSERT_EQ(second->upstreams.size(), 1u);
  EXPECT_NE(second->upstreams[0].clients, first->upstreams[0].clients);  // a new pair
  EXPECT_TRUE(second->zone.empty());
  EXPECT_EQ(first->upstreams.size(), 2u);  // a run holding the old one keeps it whole
  // Two installs with two clients each.
  EXPECT_EQ(t.http_clients, 4);
}

// Groups: plain node lists, and one whose clients carry DNS themselves.
class NodeGroup : public r::ClientGroup {
 public:
  explicit NodeGroup(std::vector<r::Text> nodes) : nodes_(std::move(nodes)) {}
  void optimize_client(const std::optional<r::Text>&, bool) override {}
  bool advance_node() override { return false; }
  // The first node stands for the current one, and advance_node refuses to move on, so this stays
  // the same for the life of the group. An empty list has no current node.
  std::optional<r::Text> current_node() const override {
    return nodes_.empty() ? std::nullopt : std::optional(nodes_[0]);
  }
  std::vector<r::Text> node_names() const override { return nodes_; }

 private:
  std::vector<r::Text> nodes_;
};

class DnsCarryingGroup final : public NodeGroup {
 public:
  using NodeGroup::NodeGroup;
  int queries = 0;
  asio::awaitable<r::GroupDnsResult> remote_query_dns(std::vector<std::uint8_t> query, uint16_t) override {
    ++queries;
    auto q = d::dns::parse(query);
    // Starting from the query keeps its id and question, so the reply matches what was asked. The
    // query type is not looked at: the answer is an A record with a TTL of 60 whatever was asked.
    // A query that does not parse is not handled.
    d::dns::Message m = *q;
    m.header.qr = m.header.ra = true;
    m.answers.push_back(d::dns::Record{q->questions[0].name, d::dns::rtype::A, d::dns::rclass::IN, 60,
                                       *d::dns::parse_ipv4("203.0.113.7")});
    co_return r::GroupDnsResult{*d::dns::encode(m), std::nullopt};
  }
};

// A plain holder for the groups Builder creates. A null local or across pointer means that the
// lane has no nodes.
class Factory final : public r::ClientFactory {
 public:
  std::shared_ptr<r::ClientGroup> local, across;
  std::vector<std::pair<r::Text, std::shared_ptr<r::ClientGroup>>> named;
  std::shared_ptr<r::ClientGroup> fallback_group() const override { return local; }
  std::shared_ptr<r::ClientGroup> preferred_group() const override { return across; }
  // Matches the exact name and returns null for a service that got no group.
  std::shared_ptr<r::ClientGroup> find_group(std::string_view name) const override {
    for (const auto& [n, g] : named)
      if (n.view() == name) return g;
    return nullptr;
  }
  std::vector<std::pair<r::Text, std::shared_ptr<r::ClientGroup>>> named_groups() const override {
    return named;
  }
};

// Turns the rules' node lists into in-memory groups, so routing can be tested without real proxy
// clients.
class Builder final : public r::ClientFactoryBuilder {
 public:
  std::shared_ptr<r::ClientFactory> build_fresh(const r::ClientGroupInputs& in, r::AutoSelectionNotifier,
                                                std::chrono::seconds) override {
    auto f = std::make_shared<Factory>();
    if (!in.local.nodes.empty()) f->local = std::make_shared<NodeGroup>(in.local.nodes);
    if (!in.across.nodes.empty()) f->across = std::make_shared<NodeGroup>(in.across.nodes);
    for (const auto& [name, lane] : in.services) {
      // A service without nodes gets no group at all, not an empty one. This is how "Orphan" ends
      // up with an app name but a direct route.
      if (lane.nodes.empty()) continue;
      // The name alone decides which service can carry DNS. Renaming "Carrier" in routed_config
      // would silently turn it into a plain node list.
      if (name.view() == "Carrier")
        f->named.emplace_back(name, std::make_shared<DnsCarryingGroup>(lane.nodes));
      else
        f->named.emplace_back(name, std::make_shared<NodeGroup>(lane.nodes));
    }
    return f;
  }
  // Ignores the previous factory, so each rebuild yields new group objects and nothing carries
  // over from the old ones.
  std::shared_ptr<r::ClientFactory> rebuild(const std::shared_ptr<r::ClientFactory>&,
                                            const r::ClientGroupInputs& in, r::AutoSelectionNotifier n,
                                            std::chrono::seconds s) override {
    return build_fresh(in, std::move(n), s);
  }
};

// Adds rules and routing to the pipeline. Members are initialised in declaration order and hooks
// is built from applied, so applied has to stay above it; p comes from the base and exists before
// both.
struct RoutedPipeline : Pipeline {
  std::shared_ptr<r::EngineContext> engine = r::build_engine_context(nullptr);
  r::AppliedRulesCell applied;
  Builder builder;
  r::RebuildHooks hooks = engine_rebuild_hooks(*p, applied);
  RoutedPipeline() { p->attach_routing(engine); }
  // Stores the rules first and then rebuilds from them, with the hooks linking that rebuild to the
  // pipeline. After this call the upstreams follow the new rules, but reported system servers are
  // not copied: a test that wants them calls the copy hook itself.
  void apply(r::RawRouteConfig c) {
    r::apply_rules(applied, std::move(c), "", false, builder, [](std::string_view) {}, std::nullopt);
    r::rebuild_cache(*engine, applied, false, hooks);
  }
  d::DnsRoute route(const char* name) {
    asio::io_context io;
    return run(io, p->context().router->route_name(name));
  }
};

// One rule set that gives each routing outcome a name of its own. Without the across lane the
// proxy list still matches, but there is no group left to send it to.
r::RawRouteConfig routed_config(bool with_across) {
  r::RawRouteConfig c;
  c.local = {r::Text("home-1")};
  if (with_across) c.across = {r::Text("far-1"), r::Text("far-2")};
  c.service = {
      r::ServiceEntry{r::Text("Video"), {r::Text("domain:video.example")}, {r::Text("v-1"), r::Text("v-2")}},
      r::ServiceEntry{r::Text("Carrier"), {r::Text("domain:carried.example")}, {r::Text("c-1")}},
      r::ServiceEntry{r::Text("Orphan"), {r::Text("domain:orphan.example")}, {}}};
  // The domain lists are stored reversed, so a suffix match becomes a prefix match:
  // "a.direct.example" reversed is "elpmaxe.tcerid.a", which starts with this line.
  c.direct = r::Text("elpmaxe.tcerid.\n");  // direct.example and below
  c.proxy = r::Text("elpmaxe.yxorp.\n");
  // Sends names of the direct list to the local lane, so a.direct.example is a proxy route over
  // home-1 and not a direct one.
  c.direct_mode = r::DirectMode::Local;
  c.geoip = r::Text("16777216,16777471\n");  // 1.0.0.0 - 1.0.0.255
  c.pdns = r::Text("192.0.2.53\n");
  c.zone = {r::ZoneEntry{r::Text("self.example"), {r::NamedList{r::Text("A"), {r::Text("192.0.2.4")}}}}};
  return c;
}

TEST(EngineDnsWiring, RouterDecisionsOverThePublishedRoutingState) {
  struct Case {
    const char* name;
    bool with_across;
    d::RouteKind kind;
    std::optional<std::string> app;
    std::vector<std::string> group;  // client names of a proxy route
  };
  // A service match sets the app name, while a match in the direct or proxy list leaves it unset.
  // A name that matches nothing goes direct.
  const std::vector<Case> cases = {
      {"www.video.example", true, d::RouteKind::Proxy, "Video", {"v-1", "v-2"}},
      {"api.carried.example", true, d::RouteKind::Proxy, "Carrier", {"c-1"}},
      // A service without nodes goes direct, still as its app.
      {"orphan.example", true, d::RouteKind::Direct, "Orphan", {}},
      {"a.direct.example", true, d::RouteKind::Proxy, std::nullopt, {"home-1"}},  // the local lane
      {"a.proxy.example", true, d::RouteKind::Proxy, std::nullopt, {"far-1", "far-2"}},
      {"a.proxy.example", false, d::RouteKind::Direct, std::nullopt, {}},  // no across lane: direct
      {"elsewhere.example", true, d::RouteKind::Direct, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipeline per case, so no route depends on the rules or state of the case before it.
    RoutedPipeline t;
    t.apply(routed_config(c.with_across));
    auto route = t.route(c.name);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.app_name, c.app);
    if (c.kind == d::RouteKind::Proxy) {
      ASSERT_TRUE(route.group);
      EXPECT_EQ(route.group->client_names(), c.group);
    } else {
      // A direct route must not carry a group, not even when a service matched, as with Orphan.
      EXPECT_FALSE(route.group);
    }
  }
}

// The engine's synthetic-address lookup for route decisions: the hold names
// the entry's name and type, and carries the name's character test, which
// the entry answers once and every later flow reads.
TEST(EngineDnsWiring, SyntheticHoldsCarryTheNameAndItsCharacterTest) {
  // The process id keeps test processes running at the same time out of each other's directories.
  const auto dir = std::filesystem::temp_directory_path() / ("dns-holds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto dns = make_engine_dns(dir.string(), engine_dns_options([](std::string_view, std::string_view) {}));
    ASSERT_TRUE(dns.pipeline && dns.fake_ips);
    auto& state = *dns.pipeline->state()->fake_ip;
    struct Case {
      std::string name;
      std::uint8_t index;
      bool chars;
    };
    // Underscores and dashes pass, while a star or a space fails. The last name has 250 + 8 = 258
    // characters, so it fails by length although each of its characters is allowed.
    const std::vector<Case> cases = {
        {"www.video.example", 5, true},
        {"under_score-dash.example", 6, true},
        {"star*name.example", 7, false},
        {"space name.example", 8, false},
        {std::string(250, 'a') + ".example", 9, false},  // longer than 253
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const d::Ipv4 fake{{198, 18, 0, c.index}};
      // Recording under a chosen address in 198.18.0.x lets the test acquire by that address
      // without first asking the pool for one.
      ASSERT_TRUE(state.try_record_fake_ip(c.name, tavo::dns::rtype::A, fake, std::nullopt));
      for (int round = 0; round < 2; ++round) {  // the first asks the entry, the second reads its answer
        auto hold = dns.fake_ips->acquire(r::IpAddr::v4(198, 18, 0, c.index));
        ASSERT_TRUE(hold);
        EXPECT_EQ(hold->name.view(), c.name);
        EXPECT_EQ(hold->qtype, tavo::dns::rtype::A);
        ASSERT_TRUE(hold->name_chars);
        EXPECT_EQ(*hold->name_chars, c.chars);
        EXPECT_EQ(*hold->name_chars, r::is_dns_name_chars(c.name));
      }
      // The entry keeps 1 for a passed test and 2 for a failed one, so a stored failure is told
      // apart from success by value and not by being zero.
      EXPECT_EQ(state.find_by_name(c.name, tavo::dns::rtype::A)->host_name_chars.load(), c.chars ? 1 : 2);
    }
    EXPECT_FALSE(dns.fake_ips->acquire(r::IpAddr::v4(198, 18, 0, 99)));  // a pool address nobody holds
    EXPECT_FALSE(dns.fake_ips->acquire(r::IpAddr::v4(203, 0, 113, 5)));  // a real address
  }
  std::filesystem::remove_all(dir);
}

TEST(EngineDnsWiring, SanitisingAndGeoipFollowTheRules) {
  RoutedPipeline t;
  // Taken once, before any rules, and used through both applies below: the router reads the
  // routing state published at the time of each call, so callers need not fetch it again.
  auto& router = *t.p->context().router;
  // Before any rules: every name is validated, no address is local.
  EXPECT_TRUE(router.needs_sanitize("a.direct.example"));
  EXPECT_FALSE(router.in_geoip_ranges(asio::ip::make_address("1.0.0.5")));
  EXPECT_FALSE(router.sanitize_group());
  EXPECT_EQ(t.route("a.proxy.example").kind, d::RouteKind::Direct);

  t.apply(routed_config(true));
  // A name in the direct list skips validation, while one that matches no rule still needs it.
  EXPECT_FALSE(router.needs_sanitize("a.direct.example"));
  EXPECT_TRUE(router.needs_sanitize("elsewhere.example"));
  EXPECT_TRUE(router.in_geoip_ranges(asio::ip::make_address("1.0.0.5")));
  EXPECT_FALSE(router.in_geoip_ranges(asio::ip::make_address("8.8.8.8")));
  ASSERT_TRUE(router.sanitize_group());
  EXPECT_EQ(router.sanitize_group()->client_names(), (std::vector<std::string>{"far-1", "far-2"}));
  // A proxy group without DNS transport says so instead of answering.
  asio::io_context io;
  // Even an empty query gets the error, since NodeGroup doesn't override the DNS call. The text
  // lists the node names, which ties the failure to its group.
  auto res = run(io, router.sanitize_group()->remote_query_dns({}, d::dns::rtype::A));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(*res.error, "proxy group [far-1,far-2] has no client that carries DNS");

  t.apply(routed_config(false));
  EXPECT_FALSE(router.sanitize_group());  // the gateway is direct now
}

TEST(EngineDnsWiring, RebuildInstallsUpstreamsAndQueriesFlowThroughTheRoute) {
  RoutedPipeline t;
  // Reported before the rules are applied, to show that applying them does not pick the servers
  // up.
  t.p->set_system_servers({ep("10.0.0.1")});
  t.apply(routed_config(true));
  EXPECT_EQ(t.upstream_texts(), std::vector<std::string>{"udp 192.0.2.53:53"});  // not copied yet
  // Copy before refresh: the other way round, the refresh would build the upstreams from the old
  // copy and the rules' server would stay.
  t.hooks.copy_system_dns_servers();
  t.hooks.refresh_dns_upstreams();
  EXPECT_EQ(t.upstream_texts(), std::vector<std::string>{"udp 10.0.0.1:53"});

  asio::io_context io;
  // Sends a question through the whole query path as wire bytes and returns the first record as
  // text. Each way to fail has its own text, so a failed expectation shows whether the query
  // errored or came back empty.
  auto answer_ip = [&](const char* name) -> std::string {
    auto q = d::dns::encode(d::dns::make_query(77, *d::dns::Name::from_text(name), d::dns::rtype::A));
    auto res = run(io, d::handle_dns_query_bytes(*q, t.p->context(), false));
    if (!res) return "error: " + res.error().display();
    auto m = d::dns::parse(*res);
    if (!m || m->answers.empty()) return "no answer";
    return d::dns::record_text(m->answers[0]);
  };
  // Through the service's own DNS-carrying group; the app visit is reported once.
  EXPECT_NE(answer_ip("www.carried.example").find("203.0.113.7"), std::string::npos);
  EXPECT_NE(answer_ip("img.carried.example").find("203.0.113.7"), std::string::npos);
  EXPECT_EQ(t.notes, (std::vector<std::pair<std::string, std::string>>{{"visit", "Carrier"}}));
  // The self-host zone installed with the upstreams.
  EXPECT_NE(answer_ip("self.example").find("192.0.2.4"), std::string::npos);

  // The engine's own resolutions reach the pipeline through the context's resolver cell.
  auto resolver = t.engine->resolver.lock();
  ASSERT_TRUE(resolver);
  // The name is in the self-host zone, so this lookup needs no upstream server.
  auto resolved = run(io, resolver->resolve_name("self.example", d::dns::rtype::A));
  ASSERT_FALSE(resolved.error) << *resolved.error;
  ASSERT_EQ(resolved.addrs.size(), 1u);
  EXPECT_EQ(resolved.addrs[0].to_string(), "192.0.2.4");

  // A rebuild that does not keep names forgets the answer cache.
  auto key = d::CacheKey{*d::dns::Name::from_text("cached.example."), d::dns::rtype::A, d::dns::rclass::IN};
  // Placed in the cache directly, with an expiry 60 seconds ahead on a clock this test doesn't
  // advance. The entry can thus vanish only through the reset.
  t.p->state()->dns_cache.load()->insert(key, {}, t.clock.now() + std::chrono::seconds(60));
  ASSERT_TRUE(t.p->state()->dns_cache.load()->lookup(key));
  t.hooks.reset_dns_answer_cache();
  EXPECT_FALSE(t.p->state()->dns_cache.load()->lookup(key));
}

// Stands in for the engine behind the console. While running is unset, lookups report that the
// pipeline is not running. Once set, it shares ownership of the pipeline and the runtime.
class ConsoleView final : public DnsConsoleEngine {
 public:
  std::optional<Running> running;
  std::optional<Running> dns_running() override { return running; }
};

// A console lookup as a command's task awaits it: on a strand of the runtime.
std::pair<std::vector<asio::ip::address>, std::optional<std::string>> console_lookup(
    ConsoleView& console, tavo::async::Runtime& runtime, const char* name, bool aaaa, bool per_query) {
  return tavo::async::block_on(runtime, console.resolve_name(name, aaaa, per_query));
}

TEST(EngineDnsWiring, ConsoleSwitchesAndLookupsReachThePipeline) {
  // The switches are process-wide, so they are put back in a destructor, which also runs when a
  // failed ASSERT leaves the test early.
  struct Reset {
    ~Reset() {
      d::set_dns_zero_rtt_mode(1);
      d::set_dns_https_cut(0);
    }
  } reset;
  ConsoleView console;
  // The switches the console sets are the ones every query reads.
  console.set_dns_zero_rtt_mode(2);
  EXPECT_EQ(d::dns_zero_rtt_mode(), d::ZeroRttMode::On);
  // A mode out of range is not stored as given but falls back to 1.
  console.set_dns_zero_rtt_mode(7);
  EXPECT_EQ(console.dns_zero_rtt_mode(), 1);
  console.set_dns_https_cut(true);
  EXPECT_TRUE(d::dns_https_cut());
  console.set_dns_https_cut(false);
  EXPECT_FALSE(console.dns_https_cut());

  auto runtime = std::make_shared<tavo::async::Runtime>("dns-console-test", 2);
  EXPECT_EQ(console_lookup(console, *runtime, "self.example", false, false).second, "dns pipeline is not running");

  RoutedPipeline t;
  t.apply(routed_config(true));
  console.running = DnsConsoleEngine::Running{t.p, runtime};
  auto self = console_lookup(console, *runtime, "self.example", false, false);
  ASSERT_FALSE(self.second) << *self.second;
  EXPECT_EQ(self.first, std::vector{asio::ip::make_address("192.0.2.4")});

  // With 0-RTT on, only a per-query lookup of a proxied name gets a synthetic address.
  console.set_dns_zero_rtt_mode(2);
  // The same name is asked twice with the same switch setting, and just the per-query flag
  // differs: set, it yields a synthetic address, and cleared, it yields the group's real answer.
  auto synthetic = console_lookup(console, *runtime, "www.carried.example", false, true);
  ASSERT_FALSE(synthetic.second) << *synthetic.second;
  ASSERT_EQ(synthetic.first.size(), 1u);
  EXPECT_TRUE(d::is_fake_ipv4(*d::dns::parse_ipv4(synthetic.first[0].to_string())).has_value())
      << synthetic.first[0].to_string();
  auto real = console_lookup(console, *runtime, "www.carried.example", false, false);
  ASSERT_FALSE(real.second) << *real.second;
  EXPECT_EQ(real.first, std::vector{asio::ip::make_address("203.0.113.7")});

  // The per-query lookup took one synthetic address. The plain lookup of the same name and the
  // zone's name took none.
  EXPECT_EQ(console.fakeip_usage().first.usage, 1u);

  // Traced DNS flows run through the pipeline; their answers go back to the
  // trace's local side, which keeps nothing.
  auto wait_for = [](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  const auto tv = *d::dns::encode(
      d::dns::make_query(5, *d::dns::Name::from_text("tv.carried.example."), d::dns::rtype::A));
  console.dns_query_task({}, tv);
  EXPECT_TRUE(wait_for([&] { return console.fakeip_usage().first.usage == 2; }));

  struct Observer final : corvel::infra::console::TraceObserver {
    // Atomic because the flow reports from the runtime while the test thread polls.
    std::atomic<int> connected_calls{0}, ended_calls{0}, resets{0};
    void connected() override { ++connected_calls; }
    void connect_failed(const std::string&) override {}
    void ended(bool reset) override {
      // The reset is counted before the end. The test waits for ended_calls and then reads resets,
      // so in the other order it could see the end before the reset was recorded.
      if (reset) ++resets;
      ++ended_calls;
    }
  };
  auto observer = std::make_shared<Observer>();
  const auto q = *d::dns::encode(
      d::dns::make_query(6, *d::dns::Name::from_text("radio.carried.example."), d::dns::rtype::A));
  corvel::infra::console::FlowDescription flow;
  // DNS over TCP puts the message length in front as two bytes, high byte first: a 39-byte query
  // would start with 0 and 39.
  flow.initial_queue = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  flow.initial_queue.insert(flow.initial_queue.end(), q.begin(), q.end());
  console.serve_trace_dns_tcp(flow, observer);
  EXPECT_TRUE(wait_for([&] { return observer->ended_calls.load() == 1; }));
  EXPECT_EQ(observer->connected_calls.load(), 1);
  EXPECT_EQ(observer->resets.load(), 1);  // the responder's end is a reset
  EXPECT_TRUE(wait_for([&] { return console.fakeip_usage().first.usage == 3; }));
  // The console was declared before t and so outlives it. Letting go here keeps it from holding
  // the pipeline after the fixture that the callbacks write to is gone.
  console.running.reset();
}

TEST(EngineDnsWiring, RoutingRebuildsRefreshThePipeline) {
  const auto dir = std::filesystem::temp_directory_path() / ("dns-rebuild-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto dns = make_engine_dns(dir.string(), engine_dns_options([](std::string_view, std::string_view) {}));
    ASSERT_TRUE(dns.pipeline);
    // Routing gets the same pipeline and synthetic-address table that the test inspects, so what a
    // rebuild installs can be read straight from dns.
    auto routing = make_rules_routing(dir.string(), open_catalog_store(dir.string()), [] {},
                                      RulesRoutingOptions{
                                          .auto_notify = [](std::string_view) {},
                                          .fake_ips = dns.fake_ips,
                                          .dns = dns.pipeline,
                                          .authorization_header = std::nullopt,
                                          .executor = {},
                                      });
    // Reads the current configuration on each call and compares addresses only, without the
    // transport.
    auto upstreams = [&] {
      std::vector<std::string> out;
      for (const auto& u : dns.pipeline->context().config->load()->upstreams)
        out.push_back(d::socket_addr_text(u.address));
      return out;
    };
    auto config = routed_config(true);
    // The engine's groups are built from node entries, so the service names a node address.
    config.service[0].nodes = {r::Text("192.0.2.10:443")};
    Build build;
    build.pdns = config.pdns.str();
    build.dns_text = build.pdns;
    build.config = r::encode_route_config(config, r::Layout::Map);
    asio::io_context io;
    auto rebuild = [&](bool dns_unchanged) {
      // The lambda captures nothing and takes its state by value, because the closure is a
      // temporary that is gone before the coroutine is done. Parameters are kept in the
      // coroutine's own frame, but captures would dangle.
      run(io, [](std::shared_ptr<RoutingRules> rr, Build b, bool same) -> asio::awaitable<int> {
        co_await rr->rebuild(b, RebuildSteps{
                                    .keep_names = same,
                                    .reuse = true,
                                    .refresh_api_client = [](bool) {},
                                    .restart_runtime_report = []() -> asio::awaitable<void> { co_return; },
                                    .spawn_persist_state = [] {},
                                });
        co_return 0;
      }(routing, build, dns_unchanged));
    };

    rebuild(false);
    EXPECT_EQ(upstreams(), std::vector<std::string>{"192.0.2.53:53"});
    asio::io_context rio;
    auto route = run(rio, dns.pipeline->context().router->route_name("www.video.example"));
    EXPECT_EQ(route.kind, d::RouteKind::Proxy);

    // An address report reaches the upstreams with the next rebuild.
    dns.state->set_upstreams({ep("10.0.0.1")});
    EXPECT_EQ(upstreams(), std::vector<std::string>{"192.0.2.53:53"});
    auto key = d::CacheKey{*d::dns::Name::from_text("kept.example."), d::dns::rtype::A, d::dns::rclass::IN};
    // An hour on the steady clock, far longer than the test takes, so a missing entry means that a
    // rebuild dropped it and not that it expired.
    dns.pipeline->state()->dns_cache.load()->insert(key, {},
                                                    std::chrono::steady_clock::now() + std::chrono::hours(1));
    rebuild(true);
    EXPECT_EQ(upstreams(), std::vector<std::string>{"10.0.0.1:53"});
    EXPECT_TRUE(dns.pipeline->state()->dns_cache.load()->lookup(key));  // same rule text: answers kept
    rebuild(false);
    EXPECT_FALSE(dns.pipeline->state()->dns_cache.load()->lookup(key));

    // A network rebuild without new rules refreshes as well.
    dns.state->set_upstreams({ep("10.0.0.2")});
    run(io, [](std::shared_ptr<RoutingRules> rr) -> asio::awaitable<int> {
      co_await rr->rebuild_cache();
      co_return 0;
    }(routing));
    EXPECT_EQ(upstreams(),
              std::vector<std::string>{"10.0.0.1:53"});  // the copy is taken by full rebuilds only
  }
  std::filesystem::remove_all(dir);
}

TEST(EngineDnsWiring, HooksOutlivingThePipelineDoNothing) {
  // Declared outside the block so that the hooks are still there once the fixture and its pipeline
  // are gone.
  std::optional<EngineDnsPipeline::RebuildHooks> hooks;
  std::weak_ptr<EngineDnsPipeline> gone;
  {
    Pipeline t;
    // The hooks ask this function for the current rules. It returns null, as if none had been
    // applied.
    hooks.emplace(t.p->rebuild_hooks([] { return std::shared_ptr<const r::AppliedRules>(); }));
    gone = t.p;
  }
  // Checked before the calls, since they prove something only if the pipeline is really destroyed
  // by then.
  EXPECT_TRUE(gone.expired());  // the hooks do not keep the pipeline alive
  EXPECT_NO_THROW(hooks->copy_system_dns_servers());
  EXPECT_NO_THROW(hooks->refresh_dns_upstreams());
  EXPECT_NO_THROW(hooks->reset_dns_answer_cache());
}

TEST(EngineDnsWiring, EngineServicesCarryThePipeline) {
  const auto dir = std::filesystem::temp_directory_path() / ("dns-wiring-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto dns = make_engine_dns(dir.string(), engine_dns_options([](std::string_view, std::string_view) {}));
  ASSERT_TRUE(dns.state);
  ASSERT_TRUE(dns.pipeline);
  // The state handed to the rest of the engine leads back to the very same pipeline, not to a
  // second one.
  EXPECT_EQ(engine_dns_pipeline(dns.state), dns.pipeline);
  dns.state->set_upstreams({ep("10.0.0.1")});
  // A report made through the state reaches the pipeline at once, but as stored servers: no
  // configuration is installed by it.
  EXPECT_EQ(dns.pipeline->system_servers(), std::vector{ep("10.0.0.1")});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvel::lifecycle
