#include "engine/infra/registry/closed_ids.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using corvel::infra::registry::ClosedIds;

namespace {

// Runs of ids that share home slots (every id whose hash lands near another), evicted in
// the order they came: each eviction moves later entries of a probe run back, and every id
// still held must stay findable while every evicted one is gone.
TEST(ClosedIds, KeepsTheLastIdsAndForgetsTheOldest) {
  struct Case {
    const char* name;
    std::uint64_t first, step, count;
  };
  const Case cases[] = {
      {"sequential ids", 1, 1, 3 * ClosedIds::kKeep + 17},
      {"ids a power of two apart", 1, 8192, 2 * ClosedIds::kKeep + 5},
      {"large ids", 0xFFFF'FFFF'0000'0000ull, 3, ClosedIds::kKeep + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosedIds ids;
    for (std::uint64_t n = 0; n < c.count; ++n) {
      ids.add(c.first + n * c.step);
      ids.add(c.first + n * c.step);  // a second close of the same id keeps one entry
    }
    ASSERT_EQ(ids.size(), ClosedIds::kKeep);
    for (std::uint64_t n = 0; n < c.count; ++n) {
      const bool kept = n >= c.count - ClosedIds::kKeep;
      ASSERT_EQ(ids.contains(c.first + n * c.step), kept) << "id number " << n;
    }
    ids.clear();
    EXPECT_EQ(ids.size(), 0u);
    EXPECT_FALSE(ids.contains(c.first + (c.count - 1) * c.step));
    ids.add(c.first);
    EXPECT_TRUE(ids.contains(c.first));
  }
}

TEST(ClosedIds, ZeroIsNeverHeld) {
  ClosedIds ids;
  ids.add(0);
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_FALSE(ids.contains(0));
}

}  // namespace
