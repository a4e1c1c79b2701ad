// The engine's hot paths as a running engine takes them, on one thread and
// inside one running coroutine (no coroutine spawned per call):
//
//  * the route decision of a flow to a synthetic address: the synthetic-address
//    lookup of the engine's DNS state, the name behind it, the domain rules;
//  * the route decision of a flow to a real address;
//  * synthetic DNS answers (0-RTT) through the real DNS router over the rules,
//    both through the pipeline and through the shared intake every client
//    query passes, and without 0-RTT from the answer cache.
//
// Rule sets of 1k, 10k and 100k suffix rules come from bench/gen_rules.py.
// Decisions report their p50 and p99 per call (counters "p50_ns", "p99_ns");
// BM_TimedDecisionOverhead and BM_TimedLoopOverhead give what the timing adds
// to each; BM_PlainHashMapSuffixLookup is the decisions' peer: a plain hash-map
// lookup of the same names over the same suffix rules, timed the same way.
// The engine logger is installed as the engine installs it (INFO lines are
// written only inside a console capture), so disabled lines cost what they
// cost in the engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "engine/dns/dns.hpp"
#include "engine/dns/intake.hpp"
#include "engine/dns/state/persist.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/lifecycle/dns_wiring.hpp"
#include "engine/lifecycle/rules_routing.hpp"
#include "engine/rules/bench/rule_set.hpp"
#include "engine/rules/tests/idle_rebuild_hooks.hpp"
#include "engine/rules/rebuild.hpp"
#include "engine/rules/route_decision.hpp"
#include "lib/dns/message.hpp"
#include "lib/dns/text.hpp"

namespace {

namespace r = corvel::rules;
namespace d = corvel::dns;
namespace lc = corvel::lifecycle;
using r::bench::percentile;
using r::bench::rule_set;

// The engine's own resolutions of real names answer at once with a fixed
// address (no network): only the first decision of a name asks it.
class FixedResolver final : public r::NameResolver {
 public:
  asio::awaitable<r::ResolveOutcome> resolve_name(std::string_view name, std::uint16_t qtype) override {
    r::ResolveOutcome out;
    const auto h = std::hash<std::string_view>{}(name);
    if (qtype == tavo::dns::rtype::AAAA) {
      std::array<std::uint8_t, 16> b{0x24, 0x08};
      b[15] = static_cast<std::uint8_t>(h);
      out.addrs.push_back(r::IpAddr::from_v6(b));
    } else {
      out.addrs.push_back(
          r::IpAddr::v4(203, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), 7));
    }
    co_return out;
  }
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.run();
  io.restart();
  return std::move(*out);
}

struct Engine {
  std::filesystem::path dir;
  lc::EngineDns dns;
  std::shared_ptr<r::EngineContext> ctx;
  r::AppliedRulesCell applied;
  std::shared_ptr<FixedResolver> resolver = std::make_shared<FixedResolver>();
  std::vector<d::Bytes> queries;  // one A query per name of the set
  std::vector<r::IpAddr> fakes;   // the synthetic address each name got

  explicit Engine(long domains) {
    char tmpl[] = "/tmp/tavo-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    corvel::log::set_max_level(corvel::log::Level::Info);  // as the engine sets it
    corvel::log::install_as_log_backend();
    dns = lc::make_engine_dns(dir.string(), lc::engine_dns_options([](std::string_view, std::string_view) {}));
    ctx = r::build_engine_context(dns.fake_ips);
    dns.pipeline->attach_routing(ctx);
    ctx->set_resolver(resolver);
    r::bench::NoopBuilder builder;
    r::apply_rules(applied, rule_set(domains).config, "", false, builder, [](std::string_view) {}, std::nullopt);
    r::rebuild_cache(*ctx, applied, false, r::bench::idle_rebuild_hooks());
    d::set_dns_zero_rtt_mode(2);  // every A/AAAA query of a client gets a synthetic answer

    asio::io_context io;
    std::uint16_t id = 1;
    for (const auto& name : rule_set(domains).names) {
      auto n = tavo::dns::Name::from_text(name + ".");
      if (!n) continue;
      auto q = tavo::dns::encode(tavo::dns::make_query(id++, *n, tavo::dns::rtype::A));
      if (!q) continue;
      auto answer = run(io, d::handle_dns_query_bytes(*q, dns.pipeline->context(), true));
      if (!answer) continue;
      auto m = tavo::dns::parse(*answer);
      if (!m || m->answers.empty()) continue;
      const auto* a = std::get_if<tavo::dns::Ipv4>(&m->answers.front().data);
      if (!a) continue;
      queries.push_back(*q);
      fakes.push_back(r::IpAddr::v4(a->b[0], a->b[1], a->b[2], a->b[3]));
    }
    if (fakes.empty()) throw std::runtime_error("no synthetic answers");
  }
  ~Engine() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Engine& engine(long domains) {
  return r::bench::per_rule_set<Engine>(domains);
}

void sweep(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000);
}

// Per-call times of one benchmark run, reported as its p50 and p99.
class Samples {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static Time now() { return std::chrono::steady_clock::now(); }
  void add(Time t0, Time t1) {
    if (taken_ < samples_.size())
      samples_[taken_++] = std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  void report(benchmark::State& st) {
    samples_.resize(taken_);
    st.counters["p50_ns"] = percentile(samples_, 0.50);
    st.counters["p99_ns"] = percentile(samples_, 0.99);
  }

 private:
  std::vector<double> samples_ = std::vector<double>(1 << 20, 0.0);  // touched now, not while timing
  std::size_t taken_ = 0;
};

// Times `call(i)` once per iteration inside one coroutine; reports p50/p99.
template <class Call>
void timed_loop(benchmark::State& st, std::size_t n, Call call) {
  asio::io_context io;
  Samples samples;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Warm the caches the way a running engine has them warm.
        for (std::size_t k = 0; k < n; ++k) co_await call(k);
        std::size_t i = 0;
        for (auto _ : st) {
          const auto t0 = Samples::now();
          co_await call(i++ % n);
          samples.add(t0, Samples::now());
        }
      },
      asio::detached);
  io.run();
  samples.report(st);
}

// What the timing itself costs: the same loop around a call that does
// nothing (two clock readings and one coroutine per call). The DNS figures
// below include it.
void BM_TimedLoopOverhead(benchmark::State& st) {
  timed_loop(st, 2048, [](std::size_t k) -> asio::awaitable<void> {
    benchmark::DoNotOptimize(k);
    co_return;
  });
}
BENCHMARK(BM_TimedLoopOverhead);

// Times one route decision per iteration as a flow takes it, inside one
// running coroutine: begun at once, awaited only when it has to wait (a
// warm engine never does), and dropped (its hold released) before the
// clock is read again. Reports p50/p99.
template <class Dest>
void timed_decisions(benchmark::State& st, const std::shared_ptr<r::EngineContext>& ctx, std::size_t n,
                     Dest dest) {
  const auto state = ctx->routing_state.load();
  asio::io_context io;
  Samples samples;
  std::size_t waited = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t k = 0; k < n; ++k) {
          auto s = r::begin_route_connection(ctx, state, std::nullopt, dest(k));
          if (!s.ready()) (void)co_await std::move(s).finish();
        }
        std::size_t i = 0;
        for (auto _ : st) {
          const auto t0 = Samples::now();
          {
            auto s = r::begin_route_connection(ctx, state, std::nullopt, dest(i++ % n));
            if (s.ready()) {
              benchmark::DoNotOptimize(s.decision());
            } else {
              ++waited;
              auto d = co_await std::move(s).finish();
              benchmark::DoNotOptimize(d);
            }
          }
          samples.add(t0, Samples::now());
        }
      },
      asio::detached);
  io.run();
  samples.report(st);
  st.counters["waited"] = static_cast<double>(waited);
}

// What the timing of a decision costs: two clock readings around nothing.
// Each decision figure includes it.
void BM_TimedDecisionOverhead(benchmark::State& st) {
  Samples samples;
  std::size_t i = 0;
  for (auto _ : st) {
    const auto t0 = Samples::now();
    benchmark::DoNotOptimize(i++);
    samples.add(t0, Samples::now());
  }
  samples.report(st);
}
BENCHMARK(BM_TimedDecisionOverhead);

// The peer of the decisions: the same set's "full:" and "domain:" rules in two
// plain hash maps (name to service index, looked up by view without a copy),
// and per name a lookup of the name and then of each parent domain in turn,
// as a suffix rule matches. The names are the 2,048 the synthetic-address
// decisions route.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PlainRules = std::unordered_map<std::string, std::uint32_t, ViewHash, std::equal_to<>>;

void BM_PlainHashMapSuffixLookup(benchmark::State& st) {
  const auto& set = rule_set(st.range(0));
  PlainRules full, domain;
  for (std::uint32_t k = 0; k < set.config.service.size(); ++k)
    for (const auto& rule : set.config.service[k].rules) {
      const std::string text = rule.str();
      if (text.rfind("full:", 0) == 0) full.emplace(text.substr(5), k);
      if (text.rfind("domain:", 0) == 0) domain.emplace(text.substr(7), k);
    }
  auto& e = engine(st.range(0));
  const std::size_t n = std::min<std::size_t>(e.fakes.size(), 2048);
  std::vector<std::string> names;
  for (std::size_t k = set.names.size() - n; k < set.names.size(); ++k) names.push_back(set.names[k]);
  const auto lookup = [&](std::string_view name) -> std::uint32_t {
    if (auto it = full.find(name); it != full.end()) return it->second;
    for (std::string_view cand = name;;) {
      if (auto it = domain.find(cand); it != domain.end()) return it->second;
      const auto dot = cand.find('.', 1);
      if (dot == std::string_view::npos) return UINT32_MAX;
      cand.remove_prefix(dot + 1);
    }
  };
  Samples samples;
  std::size_t i = 0, hits = 0;
  for (auto _ : st) {
    const auto t0 = Samples::now();
    const auto r = lookup(names[i++ % n]);
    benchmark::DoNotOptimize(r);
    samples.add(t0, Samples::now());
    hits += r != UINT32_MAX;
  }
  samples.report(st);
  st.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(i, 1));
}
BENCHMARK(BM_PlainHashMapSuffixLookup)->Apply(sweep);

// Flows to synthetic addresses: the 2,048 names most recently answered (what
// the routing caches hold), in turn.
void BM_RouteSyntheticAddress(benchmark::State& st) {
  auto& e = engine(st.range(0));
  const std::size_t n = std::min<std::size_t>(e.fakes.size(), 2048);
  const std::size_t base = e.fakes.size() - n;
  timed_decisions(st, e.ctx, n, [&](std::size_t k) { return e.fakes[base + k]; });
}
BENCHMARK(BM_RouteSyntheticAddress)->Apply(sweep);

// Flows to real addresses: half inside the set's network prefixes.
void BM_RouteRealAddress(benchmark::State& st) {
  auto& e = engine(st.range(0));
  const auto& addrs = rule_set(st.range(0)).addrs;
  timed_decisions(st, e.ctx, addrs.size(), [&](std::size_t k) { return addrs[k]; });
}
BENCHMARK(BM_RouteRealAddress)->Apply(sweep);

// The same decisions through the one-awaitable form (a coroutine frame per
// decision even when it is known at once), for comparison.
void BM_RouteSyntheticAddressAwaited(benchmark::State& st) {
  auto& e = engine(st.range(0));
  const auto state = e.ctx->routing_state.load();
  const std::size_t n = std::min<std::size_t>(e.fakes.size(), 2048);
  const std::size_t base = e.fakes.size() - n;
  timed_loop(st, n, [&](std::size_t k) -> asio::awaitable<void> {
    auto d = co_await r::route_connection(e.ctx, state, std::nullopt, e.fakes[base + k]);
    benchmark::DoNotOptimize(d);
  });
}
BENCHMARK(BM_RouteSyntheticAddressAwaited)->Apply(sweep);

// Synthetic answers through the pipeline (parse, route, reuse the address, answer).
void BM_SyntheticAnswerPipeline(benchmark::State& st) {
  auto& e = engine(st.range(0));
  const auto ctx = e.dns.pipeline->context();
  timed_loop(st, e.queries.size(), [&](std::size_t k) -> asio::awaitable<void> {
    auto a = co_await d::handle_dns_query_bytes(e.queries[k], ctx, true);
    benchmark::DoNotOptimize(a);
  });
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SyntheticAnswerPipeline)->Apply(sweep);

// The same through the shared intake of client queries (in-flight sharing).
void BM_SyntheticAnswerIntake(benchmark::State& st) {
  auto& e = engine(st.range(0));
  const auto ctx = e.dns.pipeline->context();
  timed_loop(st, e.queries.size(), [&](std::size_t k) -> asio::awaitable<void> {
    auto a = co_await d::resolve_shared(ctx, e.queries[k]);
    benchmark::DoNotOptimize(a);
  });
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SyntheticAnswerIntake)->Apply(sweep);

// Synthetic answers without 0-RTT: the name's real answer comes from the
// answer cache, and the synthetic address the name already has is looked up
// and its use recorded (the synthetic-address state's name lookup and record,
// each taking the maps lock and the recency order's lock).
void BM_SyntheticAnswerFromCache(benchmark::State& st) {
  auto& e = engine(st.range(0));
  const auto ctx = e.dns.pipeline->context();
  d::resize_dns_cache(*ctx.state, std::max<std::size_t>(e.queries.size(), 1000));  // room for every name
  auto cache = ctx.state->dns_cache.load();
  const auto expiry = ctx.env->clock->now() + std::chrono::hours(24);
  for (const auto& q : e.queries) {
    auto m = tavo::dns::parse(q);
    if (!m || m->questions.empty()) throw std::runtime_error("unreadable query");
    std::string wire = m->questions[0].name.wire();
    for (auto& c : wire)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto name = tavo::dns::Name::from_wire_unchecked(std::move(wire));
    tavo::dns::Record real{name, tavo::dns::rtype::A, tavo::dns::rclass::IN, 600,
                           tavo::dns::Ipv4{{198, 51, 100, 7}}};
    cache->insert(d::CacheKey{name, tavo::dns::rtype::A, tavo::dns::rclass::IN}, {real}, expiry);
  }
  d::set_dns_zero_rtt_mode(0);
  asio::io_context io;
  const auto first = run(io, d::handle_dns_query_bytes(e.queries.front(), ctx, true));
  const tavo::dns::Ipv4* a = nullptr;
  auto m = tavo::dns::parse(first ? *first : d::Bytes{});
  if (m && !m->answers.empty()) a = std::get_if<tavo::dns::Ipv4>(&m->answers.front().data);
  if (!a || !d::is_fake_ipv4(*a))
    throw std::runtime_error("no synthetic answer from the cache: " +
                             (!first ? first.error().display()
                                     : m ? tavo::dns::message_text(*m) : std::string("unreadable answer")));
  timed_loop(st, e.queries.size(), [&](std::size_t k) -> asio::awaitable<void> {
    auto r = co_await d::handle_dns_query_bytes(e.queries[k], ctx, true);
    benchmark::DoNotOptimize(r);
  });
  d::set_dns_zero_rtt_mode(2);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SyntheticAnswerFromCache)->Apply(sweep);

}  // namespace
