#include "engine/infra/memory/counting_alloc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

using namespace corvel::infra::memory;

TEST(CountingAlloc, AllocFreeBalances) {
  auto [a0, f0] = heap_counters();
  void* p = counted_alloc(100, 8);
  ASSERT_NE(p, nullptr);
  counted_dealloc(p, 100, 8);
  auto [a1, f1] = heap_counters();
  EXPECT_EQ(a1 - a0, 100u);
  EXPECT_EQ(f1 - f0, 100u);
}

TEST(CountingAlloc, ReallocCountsNewAndOld) {
  void* p = counted_alloc(100, 8);
  std::memset(p, 7, 100);
  auto [a0, f0] = heap_counters();
  void* q = counted_realloc(p, 8, 100, 300);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(q)[99], 7);
  auto [a1, f1] = heap_counters();
  EXPECT_EQ(a1 - a0, 300u);
  EXPECT_EQ(f1 - f0, 100u);
  counted_dealloc(q, 300, 8);
}

TEST(CountingAlloc, AlignmentPaths) {
  struct Case {
    std::size_t size, align;
  } cases[] = {{8, 8}, {8, 16}, {64, 32}, {2, 4}, {8, 4}, {4096, 4096}};
  for (auto c : cases) {
    void* p = counted_alloc(c.size, c.align);
    ASSERT_NE(p, nullptr) << c.size << "/" << c.align;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
    counted_dealloc(p, c.size, c.align);
    void* z = counted_alloc_zeroed(c.size, c.align);
    ASSERT_NE(z, nullptr);
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(static_cast<unsigned char*>(z)[i], 0);
    counted_dealloc(z, c.size, c.align);
  }
  // Realloc into a large alignment copies the old bytes.
  void* p = counted_alloc(16, 8);
  std::memset(p, 0x5a, 16);
  void* q = counted_realloc(p, 64, 16, 128);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 64, 0u);
  EXPECT_EQ(static_cast<unsigned char*>(q)[15], 0x5a);
  counted_dealloc(q, 128, 64);
}

TEST(CountingAlloc, HugeAlignmentFailsButCounts) {
  auto [a0, f0] = heap_counters();
  EXPECT_EQ(counted_alloc(8, std::size_t{1} << 32), nullptr);
  EXPECT_EQ(counted_alloc_zeroed(8, std::size_t{1} << 32), nullptr);
  auto [a1, f1] = heap_counters();
  EXPECT_EQ(a1 - a0, 16u);
  EXPECT_EQ(f1, f0);
}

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
          void* p = counted_alloc(size, 8);
          counted_dealloc(p, size, 8);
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
