/*
 * Exercises the packet buffer functions directly, and once through ip_input, against the stack
 * context of a harness. The tests allocate or adopt buffers, then chain, copy, trim or free them
 * and compare return values and pool counters. Because pbuf_free returns the number of buffers it
 * released and a pool knows how many of its records are in use, a leaked segment or reference
 * shows up as a wrong number. Misuse is checked by capturing what the stack prints.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>

#include "engine/dataplane/netstack/tests/test_util.hpp"

namespace corvel::lwip::test {
namespace {

std::string g_said;
void say(const char* t) {
  g_said += t;
}

// Argument checks of buffer operations print to standard output.
template <typename F>
std::string printed(F&& f) {
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

class PbufTest : public ::testing::Test {
 protected:
  Harness h;
  void SetUp() override {
    g_said.clear();
    h.ctx->diag = say;
  }
  size_t pool_used() const { return h.ctx->pools[MEMP_PBUF_POOL].used; }
};

TEST_F(PbufTest, PoolChainSegmentSizes) {
  struct Case {
    uint16_t layer;
    size_t length;
    // Expected data length of each segment. Header room is taken from the first segment only: with
    // 14 requested, 1536 - 16 = 1520 bytes fit there and the other 16 go to a second one.
    std::vector<size_t> lens;
  } cases[] = {
      {0, 1536, {1536}},
      {0, 1537, {1536, 1}},
      {14, 1536, {1520, 16}},  // 14 bytes of room take 16 (8-byte alignment)
      {0, 4000, {1536, 1536, 928}},
      {0, 0, {0}},
  };
  for (const auto& c : cases) {
    pbuf* p = pbuf_alloc(h.ctx, c.layer, c.length, PBUF_POOL);
    ASSERT_NE(p, nullptr);
    std::vector<size_t> lens;
    size_t remaining = c.length;
    for (pbuf* q = p; q; q = q->next) {
      lens.push_back(q->len());
      EXPECT_EQ(q->tot_len(), remaining);
      EXPECT_EQ(q->type_internal, 0x82);
      remaining -= q->len();
    }
    EXPECT_EQ(lens, c.lens) << c.layer << " " << c.length;
    EXPECT_EQ(pbuf_clen(p), c.lens.size());
    EXPECT_EQ(pool_used(), c.lens.size());
    EXPECT_EQ(pbuf_free(h.ctx, p), c.lens.size());
    EXPECT_EQ(pool_used(), 0u);
  }
}

TEST_F(PbufTest, ExhaustedPoolFailsCleanlyAndAsksForRelief) {
  // 1537 bytes need two segments. The first is granted and the second hits the limit, so one
  // failure is counted and the whole allocation returns null.
  h.ctx->pools[MEMP_PBUF_POOL].limit = 1;
  EXPECT_EQ(pbuf_alloc(h.ctx, 0, 1537, PBUF_POOL), nullptr);
  EXPECT_TRUE(h.ctx->pbuf_free_ooseq_pending);
  EXPECT_EQ(pool_used(), 0u) << "the first segment is released again";
  EXPECT_EQ(h.ctx->pools[MEMP_PBUF_POOL].failed, 1u);
  pbuf* one = pbuf_alloc(h.ctx, 0, 1536, PBUF_POOL);
  ASSERT_NE(one, nullptr);
  pbuf_free(h.ctx, one);
  // the timeout service clears the request on its next run
  h.advance(250);
  EXPECT_FALSE(h.ctx->pbuf_free_ooseq_pending);
  // reference buffers come from their own pool
  h.ctx->pools[MEMP_PBUF].limit = 1;
  uint8_t data[4] = {1, 2, 3, 4};
  // The single permitted record goes to this buffer, so the next request returns null. The payload
  // is the caller's array itself, not a copy, so the array must outlive the buffer.
  pbuf* r = pbuf_alloc_reference(h.ctx, data, 4, PBUF_REF);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(pbuf_alloc_reference(h.ctx, data, 4, PBUF_REF), nullptr);
  EXPECT_EQ(r->payload(), data);
  EXPECT_EQ(pbuf_add_header(r, 2), 1) << "a reference buffer has no room of its own";
  pbuf_free(h.ctx, r);
  EXPECT_EQ(h.ctx->pools[MEMP_PBUF].used, 0u);
}

TEST_F(PbufTest, FreeStopsAtAReferencedBufferAndChainTakesAReference) {
  pbuf* a = pbuf_alloc(h.ctx, 0, 10, PBUF_RAM);
  pbuf* b = pbuf_alloc(h.ctx, 0, 20, PBUF_POOL);
  pbuf_chain(a, b);  // b now has two references: ours and the chain's
  EXPECT_EQ(a->tot_len(), 30u);
  EXPECT_EQ(b->ref, 2);
  EXPECT_EQ(pbuf_clen(a), 2);
  EXPECT_EQ(pbuf_free(h.ctx, a), 1) << "only the first buffer goes";
  EXPECT_EQ(b->ref, 1);
  EXPECT_EQ(pbuf_free(h.ctx, b), 1);
  EXPECT_EQ(pool_used(), 0u);
  EXPECT_EQ(printed([] { pbuf_cat(nullptr, nullptr); }),
            "(h != NULL) && (t != NULL) (programmer violates API)");
}

// A lone heap buffer holding exactly its data hands its storage over; a chain, a buffer with
// header room and a buffer referenced twice are copied, and stay as they were.
TEST_F(PbufTest, ReleasedBytesTakeALoneBuffersStorageAndCopyTheRest) {
  std::vector<uint8_t> data{1, 2, 3, 4, 5};
  // Moving a vector keeps its heap block, so an equal address afterwards shows that the bytes were
  // never copied.
  const uint8_t* storage = data.data();
  pbuf* lone = pbuf_adopt(std::move(data));
  std::vector<uint8_t> got = pbuf_release_bytes(lone);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(got.data(), storage);
  EXPECT_EQ(lone->tot_len(), 0u);
  EXPECT_EQ(pbuf_free(h.ctx, lone), 1);

  pbuf* a = pbuf_adopt({1, 2});
  pbuf* b = pbuf_adopt({3});
  // pbuf_cat hands b's reference to the chain, unlike pbuf_chain, which adds one, so freeing a
  // releases both buffers.
  pbuf_cat(a, b);
  EXPECT_EQ(pbuf_release_bytes(a), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(a->tot_len(), 3u);
  EXPECT_EQ(pbuf_free(h.ctx, a), 2);

  // The storage includes the header room in front of the three bytes, so it cannot be handed over
  // as a vector of exactly those bytes.
  pbuf* room = pbuf_alloc(h.ctx, 14, 3, PBUF_RAM);
  const uint8_t three[3] = {7, 8, 9};
  pbuf_take(room, three, 3);
  EXPECT_EQ(pbuf_release_bytes(room), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(room->len(), 3u);
  EXPECT_EQ(pbuf_free(h.ctx, room), 1);

  pbuf* shared = pbuf_adopt({4, 4});
  pbuf_ref(shared);
  EXPECT_EQ(pbuf_release_bytes(shared), (std::vector<uint8_t>{4, 4}));
  EXPECT_EQ(shared->len(), 2u);
  EXPECT_EQ(pbuf_free(h.ctx, shared), 0);
  EXPECT_EQ(pbuf_free(h.ctx, shared), 1);
  EXPECT_EQ(pool_used(), 0u);
}

TEST_F(PbufTest, CopiesAcrossSegmentBoundaries) {
  std::vector<uint8_t> src(4000);
  // The counter wraps when stored in a byte, so the byte at offset n is n modulo 256: 255 at 1535,
  // 0 at 1536, 159 at 3999.
  std::iota(src.begin(), src.end(), 0);
  pbuf* p = pbuf_alloc(h.ctx, 0, src.size(), PBUF_POOL);
  ASSERT_EQ(pbuf_take(p, src.data(), src.size()), ERR_OK);
  for (size_t off : {0u, 1535u, 1536u, 3071u, 3999u}) {
    EXPECT_EQ(pbuf_get_at(p, off), uint8_t(off)) << off;
  }
  EXPECT_EQ(pbuf_try_get_at(p, 4000), -1);
  EXPECT_EQ(pbuf_get_at(p, 4000), 0);
  std::vector<uint8_t> back(100);
  // Bytes 1500 to 1599 straddle the boundary: 36 come from the first segment and 64 from the
  // second.
  EXPECT_EQ(pbuf_copy_partial(p, back.data(), 100, 1500), 100u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), src.begin() + 1500));
  EXPECT_EQ(pbuf_copy_partial(p, back.data(), 100, 3950), 50u);
  // copy into a differently split target
  pbuf* t = pbuf_alloc(h.ctx, 14, 4000, PBUF_POOL);
  ASSERT_EQ(pbuf_copy(t, p), ERR_OK);
  pbuf* flat = pbuf_linearize(h.ctx, t);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(flat->payload(), flat->payload() + flat->len()), src);
  // errors
  pbuf* small = pbuf_alloc(h.ctx, 0, 60, PBUF_RAM);
  err_t e = ERR_OK;
  EXPECT_EQ(printed([&] { e = pbuf_take(small, src.data(), 100); }), "pbuf_take: buf not large enough");
  EXPECT_EQ(e, ERR_MEM);
  EXPECT_EQ(printed([&] { e = pbuf_copy(small, p); }), "pbuf_copy_partial_pbuf: target not big enough");
  EXPECT_EQ(e, ERR_ARG);
  EXPECT_EQ(printed([&] { e = pbuf_copy(small, nullptr); }), "pbuf_copy: invalid source");
  EXPECT_EQ(e, ERR_ARG);
  for (pbuf* x : {p, t, flat, small}) pbuf_free(h.ctx, x);
  EXPECT_EQ(pool_used(), 0u);
}

// The checksum adds 16-bit words, so after a buffer of odd length the bytes of the next one swap
// their high and low places. Summing over a chain has to account for that to equal the flat
// result.
TEST_F(PbufTest, ChainChecksumMatchesFlatChecksumForOddSplits) {
  std::vector<uint8_t> src(301);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 131 + 7);
  uint16_t flat = inet_chksum(src.data(), src.size());
  for (size_t cut1 : {1u, 2u, 7u, 150u})
    for (size_t cut2 : {cut1 + 1, cut1 + 3, size_t(300)}) {
      pbuf* a = pbuf_from(src.data(), cut1);
      pbuf_cat(a, pbuf_from(src.data() + cut1, cut2 - cut1));
      pbuf_cat(a, pbuf_from(src.data() + cut2, src.size() - cut2));
      EXPECT_EQ(inet_chksum_pbuf(a), flat) << cut1 << " " << cut2;
      pbuf_free(h.ctx, a);
    }
  std::vector<uint8_t> dst(src.size());
  // inet_chksum returns the inverted sum and lwip_chksum_copy the plain one, hence the complement.
  EXPECT_EQ(lwip_chksum_copy(dst.data(), src.data(), src.size()), uint16_t(~flat));
  EXPECT_EQ(dst, src);
}

TEST_F(PbufTest, ReallocShrinksAChainAndFreesItsTail) {
  pbuf* p = pbuf_alloc(h.ctx, 0, 4000, PBUF_POOL);
  // 1600 bytes keep the full first segment and 1600 - 1536 = 64 of the second; the third goes back
  // to the pool.
  pbuf_realloc(h.ctx, p, 1600);
  EXPECT_EQ(p->tot_len(), 1600u);
  EXPECT_EQ(pbuf_clen(p), 2);
  EXPECT_EQ(p->next->len(), 64u);
  EXPECT_EQ(pool_used(), 2u);
  pbuf_realloc(h.ctx, p, 5000);  // growing is ignored
  EXPECT_EQ(p->tot_len(), 1600u);
  pbuf_free(h.ctx, p);
  EXPECT_EQ(pool_used(), 0u);
}

// The pbuf must stay the first member: free_custom gets a pbuf pointer and casts it to the
// enclosing object.
struct Custom {
  pbuf p;
  uint8_t mem[128];
  int* freed;
};
void free_custom(LwipContext*, pbuf* p) {
  ++*reinterpret_cast<Custom*>(p)->freed;
}

TEST_F(PbufTest, CustomBufferUsesItsOwnFreeFunction) {
  int freed = 0;
  Custom c;
  c.freed = &freed;
  EXPECT_EQ(pbuf_alloced_custom(40, 100, PBUF_RAM, &c.p, free_custom, c.mem, sizeof c.mem), nullptr)
      << "100 bytes after 40 of room do not fit in 128";
  pbuf* p = pbuf_alloced_custom(16, 100, PBUF_RAM, &c.p, free_custom, c.mem, sizeof c.mem);
  ASSERT_EQ(p, &c.p);
  EXPECT_EQ(p->flags, PBUF_FLAG_IS_CUSTOM);
  EXPECT_EQ(p->payload(), c.mem + 16);
  // Moving the payload back by 16 uses up all the room, so one more byte is refused with 1 and the
  // payload cannot leave mem.
  EXPECT_EQ(pbuf_add_header(p, 16), 0);
  EXPECT_EQ(pbuf_add_header(p, 1), 1);
  EXPECT_EQ(pbuf_free(h.ctx, p), 1);
  EXPECT_EQ(freed, 1);
}

TEST_F(PbufTest, ChainedInputPacketIsParsed) {
  // an ICMP echo request split over three buffers is answered like a whole one
  Addr peer = Addr::v4(10, 0, 0, 2), self = Addr::v4(127, 0, 0, 1);
  Bytes echo = {8, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};
  uint16_t c = inet_chksum(echo.data(), echo.size());
  echo[2] = uint8_t(c >> 8);
  echo[3] = uint8_t(c);
  Bytes pkt = ip4_packet(peer, self, 1, echo);
  // With a 20-byte IPv4 header, the cuts at 7 and 27 fall inside the IP header and inside the ICMP
  // header, so neither is contiguous.
  pbuf* a = pbuf_from(pkt.data(), 7);
  pbuf* b = pbuf_from(pkt.data() + 7, 20);
  pbuf* d = pbuf_from(pkt.data() + 27, pkt.size() - 27);
  pbuf_cat(a, b);
  pbuf_cat(a, d);
  ASSERT_EQ(a->tot_len(), pkt.size());
  h.take();
  EXPECT_EQ(ip_input(h.ctx, a, h.ctx->netif_list), ERR_OK);
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto r = parse(out[0]);
  EXPECT_EQ(r.icmp_type, 0);
  EXPECT_EQ(r.payload, Bytes({'p', 'i', 'n', 'g'}));
}

}  // namespace
}  // namespace corvel::lwip::test
