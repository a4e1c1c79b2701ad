/*
 * Exercises the low layers of the stack directly: the Internet checksum, packet buffers, the typed
 * memory pools and the timer queue. Checksum and buffer cases need no instance, while pool and
 * timer cases build a Harness and work on its context. Time moves only when a case sets the
 * harness clock, and due timers then run inside sys_check_timeouts.
 */
#include <gtest/gtest.h>

#include "engine/dataplane/netstack/tests/test_util.hpp"

namespace corvel::lwip::test {
namespace {

TEST(Checksum, MatchesRfc1071ExampleAndOddLengths) {
  // RFC 1071 section 3: the sum of these bytes is 0xddf2
  const uint8_t v[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(lwip_chksum_sum(v, sizeof v), 0xddf2u);
  // The finished checksum is the complement of the folded sum: 0xffff - 0xddf2 = 0x220d.
  EXPECT_EQ(inet_chksum(v, sizeof v), 0x220d);
  // a partial sum given in is added with end-around carry
  EXPECT_EQ(lwip_chksum_sum(v, sizeof v, 0x1234), 0xf026u);
  // 0xddf2 + 0x3000 = 0x10df2, and the carry added back at the bottom gives 0x0df3.
  EXPECT_EQ(lwip_chksum_sum(v, sizeof v, 0x3000), 0x0df3u);
  // the word-wise sum and the byte-wise one agree at every length and offset
  uint8_t buf[64];
  for (int i = 0; i < 64; ++i) buf[i] = uint8_t(i * 37 + 11);
  for (size_t off = 0; off < 8; ++off)
    for (size_t len = 0; off + len <= 64; ++len) {
      uint32_t slow = 0;
      for (size_t i = 0; i + 1 < len; i += 2) slow += (uint32_t(buf[off + i]) << 8) | buf[off + i + 1];
      // An odd last byte counts as the high half of a word padded with zero.
      if (len & 1) slow += uint32_t(buf[off + len - 1]) << 8;
      while (slow >> 16) slow = (slow & 0xFFFF) + (slow >> 16);
      ASSERT_EQ(lwip_chksum_sum(buf + off, len), slow) << off << " " << len;
      uint32_t with = slow + 0xfedc;
      while (with >> 16) with = (with & 0xFFFF) + (with >> 16);
      ASSERT_EQ(lwip_chksum_sum(buf + off, len, 0xfedc), with) << off << " " << len;
    }
}

TEST(Pbuf, TakeCopyAndBounds) {
  pbuf* p = pbuf_alloc(nullptr, 14, 60, PBUF_RAM);
  ASSERT_NE(p, nullptr);
  uint8_t data[100] = {1, 2, 3};
  EXPECT_EQ(pbuf_take(p, data, 100), ERR_MEM);
  EXPECT_EQ(pbuf_take(p, data, 60), ERR_OK);
  EXPECT_EQ(pbuf_get_at(p, 1), 2);
  // Reading past the end gives 0, which looks like a real zero byte; only the try variant tells
  // them apart with -1.
  EXPECT_EQ(pbuf_get_at(p, 60), 0);
  EXPECT_EQ(pbuf_try_get_at(p, 60), -1);
  EXPECT_EQ(pbuf_add_header(p, 16), 0);  // 14 rounded up to 16 bytes of room
  EXPECT_EQ(p->len(), 76u);
  // One byte more than the 76 held, so the removal is refused.
  EXPECT_EQ(pbuf_remove_header(p, 77), 1);
  EXPECT_EQ(pbuf_alloc(nullptr, 0, 10, 0x1234), nullptr);
  pbuf_free(nullptr, p);
}

TEST(Pools, TypeChecks) {
  Harness h;
  std::string said;
  h.ctx->diag = [&](const char* t) { said += t; };
  EXPECT_EQ(memp_malloc(h.ctx, MEMP_MAX), nullptr);
  EXPECT_EQ(said, "memp_malloc: type < MEMP_MAX");
  said.clear();
  memp_free(h.ctx, MEMP_MAX, nullptr);
  EXPECT_EQ(said, "memp_free: type < MEMP_MAX");
  void* p = memp_malloc(h.ctx, MEMP_TCP_PCB);
  ASSERT_NE(p, nullptr);
  memp_free(h.ctx, MEMP_TCP_PCB, p);
}

// Expects ctx->instance to point at the vector of runs, so a case must set it before a timer
// fires.
void record(LwipContext* ctx, void* arg) {
  auto* v = static_cast<std::vector<std::pair<uintptr_t, uint32_t>>*>(ctx->instance);
  v->push_back({reinterpret_cast<uintptr_t>(arg), sys_now(ctx)});
}

TEST(Timeouts, OrderEqualDueTimesAndWrap) {
  // The second start lies 256 ms before the 32-bit clock wraps, so the timer at +300 is due at 44.
  for (uint32_t start : {1000u, 0xFFFFFF00u}) {
    Harness h;
    std::vector<std::pair<uintptr_t, uint32_t>> runs;
    h.ctx->instance = &runs;
    // Drops the stack's own timers, which would otherwise affect the sleep time checked below.
    h.ctx->next_timeout.clear();
    h.now = start;
    sys_timeout(h.ctx, 300, record, reinterpret_cast<void*>(3));
    sys_timeout(h.ctx, 100, record, reinterpret_cast<void*>(1));
    sys_timeout(h.ctx, 100, record, reinterpret_cast<void*>(2));
    sys_timeout(h.ctx, 500, record, reinterpret_cast<void*>(4));
    h.now = start + 400;
    sys_check_timeouts(h.ctx);
    ASSERT_EQ(runs.size(), 3u) << start;
    EXPECT_EQ(runs[0].first, 1u);
    EXPECT_EQ(runs[1].first, 2u);
    EXPECT_EQ(runs[2].first, 3u);
    EXPECT_EQ(sys_timeouts_sleeptime(h.ctx), 100u);
    // runs is destroyed before h, so the pointer to it is cleared first.
    h.ctx->instance = nullptr;
  }
}

int g_cyclic_runs = 0;
TEST(Timeouts, CyclicTimerKeepsRhythmUnlessFarBehind) {
  Harness h;  // reassembly and ND timers are cyclic at 1000 ms, first due at 1000
  // 200 ms late: next due 800 ms later
  h.now = 1200;
  sys_check_timeouts(h.ctx);
  EXPECT_EQ(sys_timeouts_sleeptime(h.ctx), 800u);
  // 1300 ms late: next due 1000 ms after that run
  h.now = 2000 + 1300;
  // Keeping the rhythm would make the next run due at 3000, already past at 3300, so the period
  // restarts from now.
  sys_check_timeouts(h.ctx);
  EXPECT_EQ(sys_timeouts_sleeptime(h.ctx), 1000u);
}

}  // namespace
}  // namespace corvel::lwip::test
