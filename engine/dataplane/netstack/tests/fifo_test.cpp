// The segment and data queues of the stack's connections: first in, first out, with
// insertions ahead of the head and in the middle, and an item's resources given back
// when it is taken rather than when its slot is reused.
#include "lib/async/fifo.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using tavo::async::Fifo;

std::vector<int> items(Fifo<int>& f) { return {f.begin(), f.end()}; }

TEST(Fifo, KeepsOrderThroughEveryWayOfFilling) {
  struct Case {
    const char* name;
    void (*fill)(Fifo<int>&);
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"push_back", [](Fifo<int>& f) { for (int i = 1; i <= 3; ++i) f.push_back(i); }, {1, 2, 3}},
      {"push_front on a fresh list",
       [](Fifo<int>& f) {
         f.push_back(2);
         f.push_front(1);
       },
       {1, 2}},
      {"push_front into a taken slot",
       [](Fifo<int>& f) {
         for (int i = 0; i <= 3; ++i) f.push_back(i);
         f.pop_front();
         f.pop_front();
         f.push_front(1);
       },
       {1, 2, 3}},
      {"insert in order",
       [](Fifo<int>& f) {
         f.push_back(1);
         f.push_back(3);
         f.insert(f.begin() + 1, 2);
         f.insert(f.end(), 4);
       },
       {1, 2, 3, 4}},
      {"erase_if",
       [](Fifo<int>& f) {
         for (int i = 1; i <= 6; ++i) f.push_back(i);
         f.pop_front();
         EXPECT_EQ(f.erase_if([](int v) { return v % 2 == 0; }), 3u);
       },
       {3, 5}},
      {"long stream through a short list",
       [](Fifo<int>& f) {
         // Far more items pass than the list holds at once, and taken slots are reclaimed
         // on the way: 0, 0, 1, 1, ... 999, 999 in, the first 1,000 out.
         for (int i = 0; i < 1000; ++i) {
           f.push_back(i);
           f.push_back(i);
           f.pop_front();
         }
         while (f.size() > 3) f.pop_front();
       },
       {998, 999, 999}},
  };
  for (const auto& c : cases) {
    Fifo<int> f;
    c.fill(f);
    EXPECT_EQ(items(f), c.expected) << c.name;
    EXPECT_EQ(f.size(), c.expected.size()) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(f.front(), c.expected.front()) << c.name;
      EXPECT_EQ(f.back(), c.expected.back()) << c.name;
      EXPECT_EQ(*f.rbegin(), c.expected.back()) << c.name;
    }
  }
}

TEST(Fifo, ATakenItemIsReleasedAtOnceAndAnEmptiedListIsReusable) {
  auto held = std::make_shared<int>(7);
  Fifo<std::shared_ptr<int>> f;
  EXPECT_TRUE(f.empty());
  for (int i = 0; i < 20; ++i) f.push_back(held);
  f.push_back(std::make_shared<int>(8));
  EXPECT_EQ(held.use_count(), 21);
  for (int i = 0; i < 20; ++i) f.pop_front();
  EXPECT_EQ(held.use_count(), 1);  // nothing of the taken items stays behind
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(*f.front(), 8);
  f.pop_front();
  EXPECT_TRUE(f.empty());
  f.push_back(held);
  EXPECT_EQ(f.size(), 1u);
  Fifo<std::shared_ptr<int>> moved = std::move(f);
  EXPECT_TRUE(f.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  EXPECT_EQ(moved.size(), 1u);
  moved.clear();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
