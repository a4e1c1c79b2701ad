// The allocation entry points as a program hosting the engine has them
// (malloc and operator new replaced by the counting layer), beside the C
// library's own malloc in the same run: the ratio is the cost of counting.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine/infra/memory/counting_alloc.hpp"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
}

namespace {

constexpr std::size_t kSize = 64;

void BM_LibcMalloc(benchmark::State& s) {
  for (auto _ : s) {
    void* p = __libc_malloc(kSize);
    benchmark::DoNotOptimize(p);
    __libc_free(p);
  }
}
BENCHMARK(BM_LibcMalloc)->Threads(1)->Threads(4)->UseRealTime();

void BM_CountedMalloc(benchmark::State& s) {
  for (auto _ : s) {
    void* p = std::malloc(kSize);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_CountedMalloc)->Threads(1)->Threads(4)->UseRealTime();

void BM_CountedNew(benchmark::State& s) {
  for (auto _ : s) {
    auto* p = new char[kSize];
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
    delete[] p;
  }
}
BENCHMARK(BM_CountedNew)->Threads(1)->Threads(4)->UseRealTime();

void BM_HeapLive(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(corvel::infra::memory::heap_live());
}
BENCHMARK(BM_HeapLive);

}  // namespace
