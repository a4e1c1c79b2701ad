/*
 * Exercises the stack's UDP path from both ends: datagrams injected as raw packets must reach a
 * receive callback, and datagrams sent through the API must come out as correct packets. The
 * fixture binds one catch-all record whose callback appends to the running test's vector through a
 * global pointer. The other tests cover record limits and the ICMP reply when no record matches.
 */
#include <gtest/gtest.h>

#include "engine/dataplane/netstack/tests/test_util.hpp"

namespace corvel::lwip::test {
namespace {

struct Got {
  ip_addr_t src, dst;
  uint16_t sport, dport;
  Bytes payload;
};
// Points at the current fixture's vector; SetUp must set it before a datagram arrives, because
// on_udp dereferences it unconditionally.
std::vector<Got>* g_got;

void on_udp(void*, udp_pcb*, pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst,
            uint16_t dport) {
  g_got->push_back({*src, *dst, sport, dport, Bytes(p->payload(), p->payload() + p->len())});
  // The callback owns the pbuf and has to free it, which is why the payload and both addresses are
  // copied into Got first.
  pbuf_free(nullptr, p);
}

class UdpTest : public ::testing::Test {
 protected:
  Harness h;
  std::vector<Got> got;
  udp_pcb* pcb = nullptr;
  void SetUp() override {
    g_got = &got;
    pcb = udp_new(h.ctx);
    ip_addr_t any = ip_addr_t::any_type();
    // Binding the any-type address with port 0 makes this record a catch-all: the tests expect it
    // to receive both IPv4 and IPv6 on differing destination ports.
    ASSERT_EQ(udp_bind(h.ctx, pcb, &any, 0), ERR_OK);
    udp_recv(pcb, on_udp, nullptr);
  }
};

TEST_F(UdpTest, CatchAllDeliversEveryDestination) {
  struct Case {
    Addr src, dst;
    uint16_t dport;
  } cases[] = {{Addr::v4(10, 0, 0, 2), Addr::v4(192, 0, 2, 10), 5000},
               {Addr::parse6("fd00::2"), Addr::parse6("2001:db8::2"), 53}};
  for (auto& c : cases) {
    // Emptied for each case so that the size check counts only the datagram just injected.
    got.clear();
    h.input(udp_packet(c.src, c.dst, 40000, c.dport, {1, 2, 3}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dst, c.dst.ip());
    EXPECT_EQ(got[0].dport, c.dport);
    EXPECT_EQ(got[0].src, c.src.ip());
    EXPECT_EQ(got[0].sport, 40000);
    EXPECT_EQ(got[0].payload, (Bytes{1, 2, 3}));
  }
}

TEST_F(UdpTest, LengthFieldIsNotTrustedAndEmptyDatagramsArrive) {
  Bytes pkt = udp_packet(Addr::v4(10, 0, 0, 2), Addr::v4(192, 0, 2, 10), 1, 2, {9, 9, 9, 9});
  // Overwrites the UDP length, which follows the 20-byte IP header and the two ports. The true
  // value is 12 (8 header bytes plus 4 of data). The checksum is not recomputed, so delivery must
  // not depend on it matching either.
  pkt[20 + 4] = 0;
  pkt[20 + 5] = 200;  // claims 200 bytes
  h.input(pkt);
  h.input(udp_packet(Addr::v4(10, 0, 0, 2), Addr::v4(192, 0, 2, 10), 1, 2, {}));
  // too short for a UDP header: dropped
  h.input(ip4_packet(Addr::v4(10, 0, 0, 2), Addr::v4(192, 0, 2, 10), 17, {1, 2, 3}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, (Bytes{9, 9, 9, 9}));
  EXPECT_TRUE(got[1].payload.empty());
}

TEST_F(UdpTest, SendUsesTheExplicitSource) {
  pbuf* p = pbuf_from(reinterpret_cast<const uint8_t*>("hello"), 5);
  ip_addr_t src = Addr::v4(198, 18, 0, 5).ip(), dst = Addr::v4(10, 0, 0, 2).ip();
  ASSERT_EQ(udp_sendto(h.ctx, pcb, p, &dst, 51000, &src, 53), ERR_OK);
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto r = parse(out[0]);
  EXPECT_EQ(r.src.ip(), src);
  EXPECT_EQ(r.sport, 53);
  EXPECT_EQ(r.dport, 51000);
  EXPECT_TRUE(r.l4_csum_ok);
  EXPECT_TRUE(r.ip4_csum_ok);
  // The record was bound with port 0, so this shows that sending with an explicit source port also
  // updates the record's local port.
  EXPECT_EQ(pcb->local_port, 53);
  // source port 0: a fresh port from 49152-65535
  ASSERT_EQ(udp_sendto(h.ctx, pcb, p, &dst, 51000, &src, 0), ERR_OK);
  out = h.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GE(parse(out[0]).sport, 49152);
  // a record bound to IPv4 cannot send IPv6
  udp_pcb* v4 = udp_new(h.ctx);
  ip_addr_t a4 = Addr::v4(192, 0, 2, 1).ip();
  ASSERT_EQ(udp_bind(h.ctx, v4, &a4, 7777), ERR_OK);
  ip_addr_t d6 = Addr::parse6("2001:db8::1").ip(), s6 = Addr::parse6("2001:db8::2").ip();
  EXPECT_EQ(udp_sendto(h.ctx, v4, p, &d6, 1, &s6, 2), ERR_VAL);
  udp_pcb* other = udp_new(h.ctx);
  // The address and port are already held by v4, so the second bind must be refused.
  EXPECT_EQ(udp_bind(h.ctx, other, &a4, 7777), ERR_USE);
  udp_remove(h.ctx, other);
  // The same pbuf served every send above, so udp_sendto must leave ownership with the caller.
  pbuf_free(nullptr, p);
}

TEST_F(UdpTest, RecordsCountAgainstTheirPool) {
  auto& pool = h.ctx->pools[MEMP_UDP_PCB];
  // The one record in use is the fixture's own, created in SetUp.
  EXPECT_EQ(pool.used, 1u);
  pool.limit = 1;
  EXPECT_EQ(udp_new(h.ctx), nullptr);
  // A limit of 0 means no cap: the allocation below must succeed although one record is already in
  // use.
  pool.limit = 0;
  udp_pcb* other = udp_new(h.ctx);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(pool.used, 2u);
  udp_remove(h.ctx, other);
  EXPECT_EQ(pool.used, 1u);
}

TEST(UdpNoRecord, PortUnreachableOnlyForOwnAddress) {
  Harness h;
  h.input(udp_packet(Addr::v4(10, 0, 0, 2), Addr::v4(127, 0, 0, 1), 1000, 2000, {1}));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto r = parse(out[0]);
  EXPECT_EQ(r.icmp_type, 3);
  EXPECT_EQ(r.icmp_code, 3);
  h.input(udp_packet(Addr::v4(10, 0, 0, 2), Addr::v4(192, 0, 2, 1), 1000, 2000, {1}));
  EXPECT_TRUE(h.take().empty());
}

}  // namespace
}  // namespace corvel::lwip::test
