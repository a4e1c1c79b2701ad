// Rule lookups over generated rule sets of 1k, 10k and 100k suffix rules
// (with a few hundred keyword and pattern rules and country-sized prefix
// lists). The full route decision, with the synthetic-address lookup, is
// timed by engine/lifecycle/bench.
#include <benchmark/benchmark.h>

#include "engine/rules/bench/rule_set.hpp"
#include "engine/rules/tests/idle_rebuild_hooks.hpp"
#include "engine/rules/rebuild.hpp"
#include "engine/rules/route_decision.hpp"

namespace corvel::rules {
namespace {

using bench::rule_set;

// Fixture with everything a lookup needs for one rule-set size. The rules are applied before
// rebuild_cache runs, because the routing state is rebuilt from the applied snapshot.
struct World {
  std::shared_ptr<EngineContext> ctx = build_engine_context(nullptr);
  AppliedRulesCell applied;
  explicit World(long domains) {
    bench::NoopBuilder b;
    apply_rules(applied, rule_set(domains).config, "", false, b, [](std::string_view) {}, std::nullopt);
    rebuild_cache(*ctx, applied, false, bench::idle_rebuild_hooks());
  }
};

// Benchmarks of the same size share one fixture, so changes to its state carry over from one to
// the next.
World& world(long domains) {
  return bench::per_rule_set<World>(domains);
}

void sweep(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000);
}

void BM_CompileRuleSet(benchmark::State& st) {
  const auto& set = rule_set(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(compile_rule_set(set.config));
  st.counters["rules"] = static_cast<double>(set.rule_count);
}
// The fixed iteration count replaces the library's time-based choice and bounds the run at 100k
// rules.
BENCHMARK(BM_CompileRuleSet)->Apply(sweep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CidrLookup(benchmark::State& st) {
  // Taking the rules out before the loop keeps the atomic load out of the timing, and the shared
  // pointer keeps them alive.
  auto rules = world(st.range(0)).applied.load()->rules;
  const auto& addrs = rule_set(st.range(0)).addrs;
  std::size_t i = 0;
  // The index wraps round the list, so the rule set must hold at least one address.
  for (auto _ : st) benchmark::DoNotOptimize(cidr_rule_lookup(*rules, addrs[i++ % addrs.size()]));
}
BENCHMARK(BM_CidrLookup)->Apply(sweep);

void BM_MatchServiceRules(benchmark::State& st) {
  auto rules = world(st.range(0)).applied.load()->rules;
  const auto& names = rule_set(st.range(0)).names;
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(match_service_rules(*rules, names[i++ % names.size()]));
}
BENCHMARK(BM_MatchServiceRules)->Apply(sweep);

void BM_RouteNameRulesUncached(benchmark::State& st) {
  // Works on its own copy of the routing state: clearing the cache pointer in the shared one would
  // also turn off caching for BM_RouteNameRulesCached.
  auto state = std::make_shared<RoutingState>(*world(st.range(0)).ctx->routing_state.load());
  state->domain_cache = nullptr;
  const auto& names = rule_set(st.range(0)).names;
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(route_name_rules(*state, names[i++ % names.size()]));
}
BENCHMARK(BM_RouteNameRulesUncached)->Apply(sweep);

void BM_RouteNameRulesCached(benchmark::State& st) {
  auto state = world(st.range(0)).ctx->routing_state.load();
  const auto& names = rule_set(st.range(0)).names;
  const std::size_t n = std::min<std::size_t>(names.size(), 2048);  // within the cache's capacity
  // This untimed pass fills the cache. The timed loop then cycles through the same n names; with
  // 5000 names in the set, n is 2048.
  for (std::size_t k = 0; k < n; ++k) route_name_rules(*state, names[k]);
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(route_name_rules(*state, names[i++ % n]));
}
BENCHMARK(BM_RouteNameRulesCached)->Apply(sweep);

}  // namespace
}  // namespace corvel::rules
