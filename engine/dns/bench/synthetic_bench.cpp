// Queries per second of the synthetic-answer (0-RTT) path on one thread:
// parse, route, reuse or allocate a synthetic address, record it, build the answer.
#include <benchmark/benchmark.h>

#include "engine/dns/tests/fakes.hpp"

using namespace corvel::dns;
using namespace corvel::dns::testing;

namespace {

// Gives each benchmark its own harness with `names` proxy-routed host names and one ready A query
// per name. The query id is the index cut to 16 bits, so ids repeat beyond 65536 names.
struct Setup {
  Harness h;
  std::vector<Bytes> queries;
  explicit Setup(size_t names) {
    auto group = std::make_shared<FakeGroup>();
    for (size_t i = 0; i < names; ++i) {
      std::string n = "host" + std::to_string(i) + ".bench.example";
      h.router->routes[n] = DnsRoute{RouteKind::Proxy, group, std::nullopt};
      queries.push_back(query_bytes(static_cast<uint16_t>(i), n.c_str(), tavo::dns::rtype::A));
    }
    // fake_ip_response takes its single-buffer path only while Info logging is off, so the log
    // level affects what is measured.
    set_log_sink(nullptr, LogLevel::Error);
  }
};

// Cycles through the prepared queries, so once every name has been asked, later iterations repeat
// known names. Setup runs before the timed loop.
void BM_SyntheticAnswerPipeline(benchmark::State& state) {
  Setup s(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto r = run(s.h.io, handle_dns_query_bytes(s.queries[i++ % s.queries.size()], s.h.ctx, true));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyntheticAnswerPipeline)->Arg(1000)->Arg(100000);

// Sends the same kind of query set through resolve_shared instead of handle_dns_query_bytes.
void BM_SyntheticAnswerShared(benchmark::State& state) {
  Setup s(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto r = run(s.h.io, resolve_shared(s.h.ctx, s.queries[i++ % s.queries.size()]));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyntheticAnswerShared)->Arg(1000);

}  // namespace
