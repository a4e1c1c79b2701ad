// Route decision against a large rule set: 100,000 domain rules, 1,000
// regular expressions and 10,000 network prefixes.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <random>

#include "engine/rules/applied_rules.hpp"
#include "engine/rules/rebuild.hpp"
#include "engine/rules/route_decision.hpp"

namespace corvel::rules {
namespace {

class NoopGroup : public ClientGroup {
 public:
  void optimize_client(const std::optional<Text>&, bool) override {}
  bool advance_node() override { return false; }
  std::optional<Text> current_node() const override { return Text("n"); }
  std::vector<Text> node_names() const override { return {Text("n")}; }
};
class NoopFactory : public ClientFactory {
 public:
  std::shared_ptr<ClientGroup> fallback_group() const override { return nullptr; }
  std::shared_ptr<ClientGroup> preferred_group() const override { return group; }
  std::shared_ptr<ClientGroup> find_group(std::string_view) const override { return group; }
  std::vector<std::pair<Text, std::shared_ptr<ClientGroup>>> named_groups() const override { return {}; }
  std::shared_ptr<ClientGroup> group = std::make_shared<NoopGroup>();
};
class NoopBuilder : public ClientFactoryBuilder {
 public:
  std::shared_ptr<ClientFactory> build_fresh(const ClientGroupInputs&, AutoSelectionNotifier,
                                             std::chrono::seconds) override {
    return std::make_shared<NoopFactory>();
  }
  std::shared_ptr<ClientFactory> rebuild(const std::shared_ptr<ClientFactory>&, const ClientGroupInputs&,
                                         AutoSelectionNotifier, std::chrono::seconds) override {
    return std::make_shared<NoopFactory>();
  }
};

std::string domain_name(int k) { return "host" + std::to_string(k) + ".example" + std::to_string(k % 97) + ".com"; }

RawRouteConfig large_config() {
  RawRouteConfig c;
  c.across = {"gw"};
  constexpr int kServices = 100;
  for (int s = 0; s < kServices; ++s) {
    ServiceEntry e;
    e.name = Text("svc" + std::to_string(s));
    e.nodes = {Text("n" + std::to_string(s))};
    for (int k = s; k < 100000; k += kServices) e.rules.push_back(Text("domain:" + domain_name(k)));
    for (int k = s; k < 1000; k += kServices) e.rules.push_back(Text("regexp:^ad[0-9]+\\.tracker" + std::to_string(k) + "\\."));
    for (int k = s; k < 10000; k += kServices) {
      const int a = 11 + k / 65536, b = (k / 256) % 256, cc = k % 256;
      e.rules.push_back(Text("cidr:" + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(cc) + ".0/24"));
    }
    c.service.push_back(std::move(e));
  }
  c.geoip = "16777216,16777471";
  return c;
}

struct World {
  std::shared_ptr<EngineContext> ctx = build_engine_context(nullptr);
  AppliedRulesCell applied;
  World() {
    NoopBuilder b;
    apply_rules(applied, large_config(), "", false, b, {}, std::nullopt);
    rebuild_cache(*ctx, applied, false, {});
  }
};

World& world() {
  static World w;
  return w;
}

void BM_CompileRuleSet(benchmark::State& st) {
  const auto c = large_config();
  for (auto _ : st) benchmark::DoNotOptimize(compile_rule_set(c));
}
BENCHMARK(BM_CompileRuleSet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CidrLookup(benchmark::State& st) {
  auto rules = world().applied.load()->rules;
  std::mt19937 rng(1);
  std::vector<IpAddr> addrs;
  for (int k = 0; k < 4096; ++k) addrs.push_back(IpAddr::from_v4_u32(rng()));
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(cidr_rule_lookup(*rules, addrs[i++ & 4095]));
}
BENCHMARK(BM_CidrLookup);

void BM_MatchServiceRules(benchmark::State& st) {
  auto rules = world().applied.load()->rules;
  std::vector<std::string> names;
  for (int k = 0; k < 4096; ++k) {
    names.push_back(k % 2 ? "www." + domain_name(k * 24) : "miss" + std::to_string(k) + ".nowhere.org");
  }
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(match_service_rules(*rules, names[i++ & 4095]));
}
BENCHMARK(BM_MatchServiceRules);

void BM_RouteNameRulesUncached(benchmark::State& st) {
  auto state = std::make_shared<RoutingState>(*world().ctx->routing_state.load());
  state->domain_cache = nullptr;
  std::vector<std::string> names;
  for (int k = 0; k < 4096; ++k) names.push_back("a." + domain_name(k * 24));
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(route_name_rules(*state, names[i++ & 4095]));
}
BENCHMARK(BM_RouteNameRulesUncached);

void BM_RouteConnectionIp(benchmark::State& st) {
  auto& w = world();
  auto state = w.ctx->routing_state.load();
  std::mt19937 rng(2);
  std::vector<IpAddr> addrs;
  for (int k = 0; k < 4096; ++k) {
    const std::uint32_t v = (k % 2) ? ((11u << 24) | (rng() & 0x0001ffffu)) : rng();
    addrs.push_back(IpAddr::from_v4_u32(v));
  }
  asio::io_context io;
  std::size_t i = 0;
  for (auto _ : st) {
    RouteDecision d;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      d = co_await route_connection(w.ctx, state, std::nullopt, addrs[i++ & 4095]);
    }, asio::detached);
    io.run();
    io.restart();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RouteConnectionIp);

}  // namespace
}  // namespace corvel::rules
