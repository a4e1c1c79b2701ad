// Linked with the replaced operator new/delete: every new is counted.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/infra/memory/counting_alloc.hpp"

using namespace corvel::infra::memory;

TEST(CountingNew, NewAndDeleteAreCounted) {
    auto [a0, f0] = heap_counters();
    auto* v = new std::vector<char>(1 << 20);
    auto [a1, f1] = heap_counters();
    EXPECT_GE(a1 - a0, std::uint64_t{1} << 20);
    std::uint64_t live_before = heap_live_of(a1, f1);
    delete v;
    auto [a2, f2] = heap_counters();
    EXPECT_GE(f2 - f1, std::uint64_t{1} << 20);
    EXPECT_LT(heap_live_of(a2, f2), live_before);
}

TEST(CountingNew, AlignedNewBalances) {
    struct alignas(128) Big {
        char data[256];
    };
    auto [a0, f0] = heap_counters();
    {
        auto p = std::make_unique<Big>();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % 128, 0u);
    }
    auto [a1, f1] = heap_counters();
    EXPECT_GE(a1 - a0, 256u);
    EXPECT_EQ(a1 - a0, f1 - f0);
}
