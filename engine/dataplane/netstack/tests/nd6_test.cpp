/*
 * Checks how the stack's IPv6 neighbour discovery tables react to ICMPv6 messages and to time.
 * Tests write the messages byte by byte, feed them in through the harness, move its clock forward
 * and then look at the neighbour, router and destination tables or at the packets sent. Entry
 * pointers refer into the context's own table, so a test that has looked up an entry sees later
 * state changes through the same pointer. Output piles up until it is taken, so tests that count
 * packets empty it first.
 */
#include <gtest/gtest.h>

#include "engine/dataplane/netstack/tests/test_util.hpp"

namespace corvel::lwip::test {
namespace {

class Nd6Test : public ::testing::Test {
 protected:
  Harness h;
  Addr all = Addr::parse6("ff02::1");

  // ICMPv6 message of `type` with `body` after the 4-byte type/code/checksum head
  static Bytes icmp6(uint8_t type, const Bytes& body) {
    Bytes m = {type, 0, 0, 0};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  }
  // Copies the 16 address bytes in place; the buffer must already be long enough.
  static void put(Bytes& b, size_t at, const Addr& a) { std::copy(a.b, a.b + 16, b.begin() + at); }
  static void put32(Bytes& b, size_t at, uint32_t v) {
    // Most significant byte first, as on the wire: 1400 becomes 00 00 05 78.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  const nd6_neighbor_cache_entry* neighbour(const Addr& a) const {
    // Free slots are skipped, since their address field does not describe a live neighbour.
    for (auto& e : h.ctx->nd6.neighbors)
      if (e.state != ND6_NO_ENTRY && std::equal(a.b, a.b + 16, e.next_hop_address.addr.begin())) return &e;
    return nullptr;
  }
  // Packet Too Big quoting a packet from us to `dst`
  Bytes ptb(const Addr& dst, uint32_t mtu) {
    // Head, MTU field and a quoted IPv6 header make 48 bytes. The quoted header starts at 8, which
    // puts its source at 16 and its destination at 32.
    Bytes m(4 + 4 + 40, 0);
    m[0] = 2;
    put32(m, 4, mtu);
    m[8] = 0x60;
    put(m, 8 + 8, Addr::parse6("fd00::1"));
    put(m, 8 + 24, dst);
    return m;
  }
  void neighbour_solicitation(const Addr& from) {
    // Fixed part of 24 bytes plus one 8-byte option. The target occupies bytes 8 to 23, so setting
    // byte 23 gives ::1, and the option's length of 1 counts units of 8 bytes.
    Bytes ns(32, 0);
    ns[0] = 135;
    ns[23] = 1;  // target ::1
    ns[24] = 1;  // source link-layer option
    ns[25] = 1;
    ns[26] = 0xAA;
    // Sent to the solicited-node group of ::1 with hop limit 255, which neighbour discovery
    // requires as proof that the sender is on the link.
    h.input(ip6_packet(from, Addr::parse6("ff02::1:ff00:1"), 58, ns, 255));
  }
};

TEST_F(Nd6Test, PacketTooBigLowersTheMtuOfAKnownDestinationOnly) {
  Addr peer = Addr::parse6("2001:db8::9");
  netif* n = h.ctx->netif_list;
  h.input(ip6_packet(Addr::parse6("2001:db8::1"), Addr::parse6("fd00::1"), 58, ptb(peer, 1400), 255));
  EXPECT_EQ(nd6_get_destination_mtu(h.ctx, peer.ip(), n), 1500) << "no destination entry: nothing changes";

  ASSERT_GE(nd6_new_destination_cache_entry(h.ctx, peer.ip(), peer.ip()), 0);
  struct Case {
    uint32_t reported;
    uint8_t hop;
    uint16_t want;
  } cases[] = {
      {1400, 255, 1400}, {1400, 64, 1500},  // hop limit other than 255: dropped
      {1000, 255, 1280},                    // never below the IPv6 minimum
      {0, 255, 1280},    {100000, 255, 65535},
  };
  for (const auto& c : cases) {
    // Forgetting the learned value lets each case start from the interface's 1500. Without this
    // the dropped message in the second case would still show the 1400 of the first.
    h.ctx->nd6.destinations[nd6_find_destination_cache_entry(h.ctx, peer.ip())].pmtu = 0;
    h.input(
        ip6_packet(Addr::parse6("2001:db8::1"), Addr::parse6("fd00::1"), 58, ptb(peer, c.reported), c.hop));
    EXPECT_EQ(nd6_get_destination_mtu(h.ctx, peer.ip(), n), c.want) << c.reported << " hop " << int(c.hop);
  }
  // a truncated message is dropped
  Bytes shortm = ptb(peer, 1300);
  // Cuts the last 8 of the 48 bytes, and with them half of the quoted destination. The 65535
  // checked below is what the last loop case left behind.
  shortm.resize(40);
  h.input(ip6_packet(Addr::parse6("2001:db8::1"), Addr::parse6("fd00::1"), 58, shortm, 255));
  EXPECT_EQ(nd6_get_destination_mtu(h.ctx, peer.ip(), n), 65535);

  // output follows the path MTU: 1400 bytes per packet to the peer, 1500 elsewhere
  h.input(ip6_packet(Addr::parse6("2001:db8::1"), Addr::parse6("fd00::1"), 58, ptb(peer, 1400), 255));
  udp_pcb* pcb = udp_new(h.ctx);
  ip_addr_t any = ip_addr_t::any_type();
  ASSERT_EQ(udp_bind(h.ctx, pcb, &any, 0), ERR_OK);
  // With 8 bytes of UDP and 40 of IPv6 header this makes 1468 bytes: too long for 1400, short
  // enough for 1500.
  Bytes payload(1420, 7);
  pbuf* p = pbuf_from(payload.data(), payload.size());
  ip_addr_t src = Addr::parse6("fd00::1").ip(), dst = peer.ip(), other = Addr::parse6("2001:db8::10").ip();
  h.take();
  ASSERT_EQ(udp_sendto(h.ctx, pcb, p, &dst, 53, &src, 5353), ERR_OK);
  auto out = h.take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_LE(out[0].size(), 1400u);
  // The same buffer is sent again, because sending leaves it with the caller, who frees it once at
  // the end.
  ASSERT_EQ(udp_sendto(h.ctx, pcb, p, &other, 53, &src, 5353), ERR_OK);
  EXPECT_EQ(h.take().size(), 1u);
  pbuf_free(h.ctx, p);
  udp_remove(h.ctx, pcb);
}

TEST_F(Nd6Test, NeighbourEntryGoesFromDelayThroughProbesToFree) {
  Addr peer = Addr::parse6("fe80::2");
  neighbour_solicitation(peer);
  const auto* e = neighbour(peer);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, ND6_DELAY);
  // In this state the counter runs in seconds: 5 here, used up by the 5000 ms below.
  EXPECT_EQ(e->counter, 5u);
  EXPECT_EQ(e->lladdr[0], 0xAA);
  // Discards what the solicitation triggered, so the loop counts probes alone.
  h.take();
  h.advance(5000);
  EXPECT_EQ(e->state, ND6_PROBE);
  // three unicast solicitations to the neighbour, then the entry goes
  int probes = 0;
  // Five seconds leave room for more than three probes, so the count also proves that probing
  // stops.
  for (int i = 0; i < 5; ++i) {
    h.advance(1000);
    for (auto& o : h.take()) {
      auto r = parse(o);
      if (r.icmp_type == 135) {
        ++probes;
        EXPECT_TRUE(std::equal(peer.b, peer.b + 16, r.dst.b));
      }
    }
  }
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(neighbour(peer), nullptr);
}

TEST_F(Nd6Test, AdvertisementAndTcpHintKeepANeighbourReachable) {
  Addr peer = Addr::parse6("fe80::2");
  neighbour_solicitation(peer);
  Bytes na(24, 0);
  na[0] = 136;
  // The solicited flag marks an answer to our own question, which is what confirms reachability.
  // No address option is needed, as the earlier solicitation already supplied it.
  na[4] = 0x40;  // solicited
  put(na, 8, peer);
  h.input(ip6_packet(peer, Addr::parse6("::1"), 58, na, 255));
  const auto* e = neighbour(peer);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, ND6_REACHABLE);
  // In the reachable state the counter is in milliseconds, so the 30000 ms step below uses it up
  // exactly.
  EXPECT_EQ(e->counter, 30000u);
  h.advance(30000);
  EXPECT_EQ(e->state, ND6_STALE);
  // Progress reported by an upper layer restores the full time without a packet being exchanged.
  nd6_reachability_hint(h.ctx, e->next_hop_address);
  EXPECT_EQ(e->state, ND6_REACHABLE);
  EXPECT_EQ(e->counter, 30000u);
}

TEST_F(Nd6Test, RouterLifetimeEndsRouterAndItsDestinations) {
  Addr router = Addr::parse6("fe80::1"), far = Addr::parse6("2001:db8::77");
  // Fixed part of 16 bytes plus one 8-byte option. The lifetime is a 16-bit field at bytes 6 and
  // 7, so byte 7 alone sets 3 seconds.
  Bytes ra(16 + 8, 0);
  ra[0] = 134;
  ra[7] = 3;   // lifetime 3 s
  ra[16] = 1;  // source link-layer option
  ra[17] = 1;
  ra[18] = 0x52;
  h.input(ip6_packet(router, all, 58, ra, 255));
  const auto* e = neighbour(router);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->isrouter, 1);
  EXPECT_EQ(e->state, ND6_REACHABLE);
  EXPECT_EQ(e->lladdr[0], 0x52);
  ASSERT_EQ(h.ctx->nd6.routers[0].neighbor_entry, e);
  ASSERT_GE(nd6_new_destination_cache_entry(h.ctx, far.ip(), e->next_hop_address), 0);

  // a redirect moves the destination to another next hop and learns that neighbour
  Addr better = Addr::parse6("fe80::9");
  // A head of 8 bytes, the target and the destination of 16 each, then one 8-byte option.
  Bytes rd(40 + 8, 0);
  rd[0] = 137;
  put(rd, 8, better);
  put(rd, 24, far);
  rd[40] = 2;  // target link-layer option
  rd[41] = 1;
  h.input(ip6_packet(router, Addr::parse6("fe80::5"), 58, rd, 255));
  int d = nd6_find_destination_cache_entry(h.ctx, far.ip());
  ASSERT_GE(d, 0);
  EXPECT_TRUE(std::equal(better.b, better.b + 16, h.ctx->nd6.destinations[d].next_hop_addr.addr.begin()));
  ASSERT_NE(neighbour(better), nullptr);
  EXPECT_EQ(neighbour(better)->state, ND6_DELAY);
  // back to the router, whose lifetime then runs out
  h.ctx->nd6.destinations[d].next_hop_addr = e->next_hop_address;
  h.advance(3000);
  EXPECT_EQ(h.ctx->nd6.routers[0].neighbor_entry, nullptr);
  EXPECT_EQ(nd6_find_destination_cache_entry(h.ctx, far.ip()), -1);
  // Losing the router role clears the flag but keeps the neighbour entry.
  ASSERT_NE(neighbour(router), nullptr);
  EXPECT_EQ(neighbour(router)->isrouter, 0);
}

TEST_F(Nd6Test, FullNeighbourCacheReplacesStaleEntriesButNeverRouters) {
  Bytes ra(16, 0);
  ra[0] = 134;
  ra[7] = 200;
  h.input(ip6_packet(Addr::parse6("fe80::1"), all, 58, ra, 255));
  char text[32];
  // With the router above, ten addresses are offered to the cache: fe80::1 and fe80::100 to
  // fe80::108.
  for (int i = 0; i < 9; ++i) {
    std::snprintf(text, sizeof text, "fe80::%x", 0x100 + i);
    neighbour_solicitation(Addr::parse6(text));
  }
  // make one of them stale
  auto& N = h.ctx->nd6.neighbors;
  // The slot is remembered so the test can show that the newcomer took exactly this one.
  int stale = -1;
  for (size_t i = 0; i < N.size(); ++i)
    if (!N[i].isrouter && stale < 0) {
      N[i].state = ND6_STALE;
      stale = int(i);
    }
  neighbour_solicitation(Addr::parse6("fe80::999"));
  ASSERT_NE(neighbour(Addr::parse6("fe80::999")), nullptr);
  EXPECT_EQ(neighbour(Addr::parse6("fe80::999")), &N[stale]);
  EXPECT_NE(neighbour(Addr::parse6("fe80::1")), nullptr) << "router entries stay";
}

}  // namespace
}  // namespace corvel::lwip::test
