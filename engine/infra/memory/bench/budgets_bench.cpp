#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/counting_alloc.hpp"
#include "engine/infra/memory/memory_model.hpp"

using namespace corvel::infra::memory;

static void BM_PlainMalloc(benchmark::State& s) {
  for (auto _ : s) {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_PlainMalloc)->ThreadRange(1, 4);

static void BM_CountedAlloc(benchmark::State& s) {
  for (auto _ : s) {
    void* p = counted_alloc(64, 8);
    benchmark::DoNotOptimize(p);
    counted_dealloc(p, 64, 8);
  }
}
BENCHMARK(BM_CountedAlloc)->ThreadRange(1, 4);

static void BM_ChargeRelease(benchmark::State& s) {
  for (auto _ : s) {
    if (charge_class(kForwarding, 4096, UINT64_MAX)) release_class(kForwarding, 4096);
  }
}
BENCHMARK(BM_ChargeRelease)->ThreadRange(1, 4);

static void BM_ReserveBudget(benchmark::State& s) {
  memory_model().heap_headroom = UINT64_MAX - 1;
  for (auto _ : s) {
    auto r = reserve_budget(4096);
    benchmark::DoNotOptimize(r);
  }
  memory_model().heap_headroom = kNone;
}
BENCHMARK(BM_ReserveBudget);
