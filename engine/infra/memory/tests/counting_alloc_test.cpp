#include "engine/infra/memory/counting_alloc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

using namespace corvel::infra::memory;

TEST(CountingAlloc, HeapLiveClampsAtZero) {
  EXPECT_EQ(heap_live_of(10, 25), 0u);
  EXPECT_EQ(heap_live_of(25, 10), 15u);
}

// The counters are kept per thread and summed on read: the totals stay exact
// with more live threads than the counter slots (the rest count on the shared
// pair), and after threads end and later threads take their slots over.
TEST(CountingAlloc, TotalsStayExactAcrossManyThreadsAndTheirEnds) {
  auto [a0, f0] = heap_counters();
  std::uint64_t want_allocated = 0, want_freed = 0;
  for (int wave = 0; wave < 3; ++wave) {
    const int threads = wave == 0 ? 300 : 120;
    std::latch all_alive(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      const std::size_t size = 8 + static_cast<std::size_t>(t % 64);
      want_allocated += 100 * size + 3;
      want_freed += 100 * size;
      ts.emplace_back([size, &all_alive] {
        all_alive.arrive_and_wait();
        for (int k = 0; k < 100; ++k) {
          count_allocated(size);
          count_freed(size);
        }
        count_allocated(3);  // left live on purpose
      });
    }
    for (auto& t : ts) t.join();
  }
  auto [a1, f1] = heap_counters();
  EXPECT_EQ(a1 - a0, want_allocated);
  EXPECT_EQ(f1 - f0, want_freed);
  count_freed(3 * (300 + 2 * 120));
}
