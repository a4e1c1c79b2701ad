#include "lib/async/slot_slab.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

using tavo::async::reactor_state_slab;
using tavo::async::SlotSlab;

namespace {

TEST(SlotSlab, SlotsComeFromSharedBlocksAndAreReused) {
  SlotSlab slab(40, 16, 64);
  EXPECT_EQ(slab.slot_size(), 48u);  // rounded up to the alignment
  // A block is whole pages, as many slots as fit: at least the 64 asked for.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t per = slab.per_block();
  EXPECT_EQ(per, (64 * 48 + page - 1) / page * page / 48);
  const std::size_t count = 2 * per + 2;  // two blocks full, a third begun
  std::vector<void*> slots;
  for (std::size_t i = 0; i < count; ++i) slots.push_back(slab.take());
  EXPECT_EQ(slab.blocks(), 3u);
  EXPECT_EQ(slab.in_use(), count);
  std::set<void*> distinct(slots.begin(), slots.end());
  EXPECT_EQ(distinct.size(), slots.size());
  for (void* s : slots) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s) % 16, 0u);
  // A block's slots are handed out one after the other from its page-aligned start.
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slots[b * per]) % page, 0u);
    for (std::size_t i = b * per + 1; i < std::min(count, (b + 1) * per); ++i)
      EXPECT_EQ(static_cast<unsigned char*>(slots[i]) - static_cast<unsigned char*>(slots[i - 1]), 48);
  }
  for (void* s : slots) slab.give(s);
  EXPECT_EQ(slab.in_use(), 0u);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(distinct.count(slab.take()), 1u);
  EXPECT_EQ(slab.blocks(), 3u);  // given-back slots are handed out again before a new block
}

// The states asio's reactor keeps per socket are carved from the shared slab: opened
// sockets take slots, closed ones leave them with the reactor for its next socket, and
// the reactor's end gives them all back.
TEST(SlotSlab, TheReactorsSocketStatesLiveInTheSlab) {
  auto& slab = reactor_state_slab();
  const std::size_t before = slab.in_use();
  {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> sockets;
    sockets.reserve(300);
    for (int i = 0; i < 300; ++i) sockets.emplace_back(io).open(asio::ip::tcp::v4());
    const std::size_t open = slab.in_use();
    EXPECT_GE(open, before + 300);
    EXPECT_LE(open, before + 310);  // the reactor's own descriptors besides
    sockets.clear();
    for (int i = 0; i < 300; ++i) sockets.emplace_back(io).open(asio::ip::tcp::v4());
    EXPECT_EQ(slab.in_use(), open);
  }
  EXPECT_EQ(slab.in_use(), before);
}

}  // namespace
