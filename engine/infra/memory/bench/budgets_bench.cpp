/*
 * Times a class charge paired with its release on one to four threads, and a heap reservation made
 * and dropped on one thread.
 */
#include <benchmark/benchmark.h>

#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/memory_model.hpp"

using namespace corvel::infra::memory;

static void BM_ChargeRelease(benchmark::State& s) {
  for (auto _ : s) {
    if (charge_class(kForwarding, 4096, UINT64_MAX)) release_class(kForwarding, 4096);
  }
}
BENCHMARK(BM_ChargeRelease)->ThreadRange(1, 4);

static void BM_ReserveBudget(benchmark::State& s) {
  // With kNone here, reserve_budget would return early and the headroom accounting would not be
  // timed.
  memory_model().heap_headroom = UINT64_MAX - 1;
  for (auto _ : s) {
    auto r = reserve_budget(4096);
    benchmark::DoNotOptimize(r);
  }
  memory_model().heap_headroom = kNone;
}
BENCHMARK(BM_ReserveBudget);
