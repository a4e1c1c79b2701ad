/*
 * Feeds hand-built IPv4 and IPv6 packets into a stack instance and checks both what it sends back
 * and what reaches a UDP receiver. The fixture registers one catch-all UDP record whose callback
 * copies datagrams into a vector, so a case tells delivery from dropping by that vector's size.
 * Packets that the instance emits are collected with take() and decoded with parse(). Reassembly
 * cases also read the pool counters and the reassembly table, since a leaked record or buffer
 * would not show in the traffic. Timeouts are reached by advancing the harness clock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/dataplane/netstack/tests/test_util.hpp"

namespace corvel::lwip::test {
namespace {

// The receive callback is a plain function, so it finds the running fixture's vector through this
// pointer, which SetUp sets before registering it.
std::vector<Bytes>* g_udp;
// Takes over the buffer and must free it. It reads one buffer without walking a chain, so it
// relies on the datagram arriving in one piece.
void on_udp(void*, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t, const ip_addr_t*, uint16_t) {
  g_udp->emplace_back(p->payload(), p->payload() + p->len());
  pbuf_free(nullptr, p);
}

class IpTest : public ::testing::Test {
 protected:
  Harness h;
  std::vector<Bytes> udp;
  udp_pcb* pcb = nullptr;
  Addr a = Addr::v4(10, 0, 0, 2), b = Addr::v4(198, 51, 100, 9);
  void SetUp() override {
    g_udp = &udp;
    pcb = udp_new(h.ctx);
    ip_addr_t any = ip_addr_t::any_type();
    // Port 0 with the any-type address makes the record take datagrams for both IP versions and
    // for differing ports, such as 2, 5000 and 40000 in the cases below.
    udp_bind(h.ctx, pcb, &any, 0);
    udp_recv(pcb, on_udp, nullptr);
  }
  // Builds an echo message with identifier 0x1234 and sequence number 1. The checksum in bytes 2
  // and 3 stays zero, and the IPv4 case fills it in itself.
  static Bytes icmp_echo(uint8_t type, const Bytes& data) {
    Bytes m(8 + data.size());
    m[0] = type;
    m[4] = 0x12;
    m[5] = 0x34;
    m[7] = 1;
    std::copy(data.begin(), data.end(), m.begin() + 8);
    return m;
  }
  // fragment of a UDP datagram's IP payload
  Bytes frag4(const Bytes& l4, size_t off, size_t len, bool more, uint16_t id = 77) {
    Bytes part(l4.begin() + off, l4.begin() + off + len);
    // The offset field counts units of 8 bytes, so off must be a multiple of 8: offset 800 with
    // more to come is 0x2000 | 100 = 0x2064. Fragments with the same id belong to one datagram.
    return ip4_packet(a, b, 17, part, 64, id, uint16_t((more ? 0x2000 : 0) | (off / 8)));
  }
  // Builds a UDP header and n bytes of data, from port 0x9c40 (40000) to 0x1388 (5000). The length
  // covers the header too, so n = 2392 gives 2400. The checksum stays zero, which in IPv4 means
  // that none was computed.
  static Bytes udp_l4(size_t n) {
    Bytes u(8 + n);
    u[0] = 0x9c;
    u[1] = 0x40;
    u[2] = 0x13;
    u[3] = 0x88;
    u[4] = uint8_t((8 + n) >> 8);
    u[5] = uint8_t(8 + n);
    for (size_t i = 0; i < n; ++i) u[8 + i] = uint8_t(i);
    return u;
  }
};

TEST_F(IpTest, PingsToAnyUnicastAddressAreAnswered) {
  Bytes m = icmp_echo(8, {1, 2, 3, 4});
  // The checksum field must be zero while the sum over the message is taken.
  m[2] = 0;
  m[3] = 0;
  uint16_t c = inet_chksum(m.data(), m.size());
  m[2] = uint8_t(c >> 8);
  m[3] = uint8_t(c);
  // Sent with a TTL of 30, so the 64 expected in the reply shows that the reply starts with a TTL
  // of its own.
  h.input(ip4_packet(a, Addr::v4(192, 0, 2, 1), 1, m, 30));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto r = parse(out[0]);
  EXPECT_EQ(r.icmp_type, 0);
  EXPECT_EQ(r.src.ip(), Addr::v4(192, 0, 2, 1).ip());
  EXPECT_EQ(r.dst.ip(), a.ip());
  EXPECT_EQ(r.ttl, 64);
  EXPECT_TRUE(r.ip4_csum_ok);
  EXPECT_TRUE(r.l4_csum_ok);
  EXPECT_EQ(r.payload, (Bytes{1, 2, 3, 4}));
  // The same valid message to a multicast group gets no reply, so the destination alone causes the
  // silence.
  h.input(ip4_packet(a, Addr::v4(224, 0, 0, 1), 1, m));
  EXPECT_TRUE(h.take().empty());

  Addr s6 = Addr::parse6("fd00::2"), d6 = Addr::parse6("2001:db8::99");
  h.input(ip6_packet(s6, d6, 58, icmp_echo(128, {5, 6})));
  out = h.take();
  ASSERT_EQ(out.size(), 1u);
  r = parse(out[0]);
  EXPECT_EQ(r.icmp_type, 129);
  EXPECT_EQ(r.src.ip(), d6.ip());
  EXPECT_EQ(r.ttl, 255);
  EXPECT_TRUE(r.l4_csum_ok);
}

TEST_F(IpTest, UnknownProtocolsAndBadHeaders) {
  h.input(ip4_packet(a, b, 47, {1, 2, 3, 4, 5, 6, 7, 8}));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto r = parse(out[0]);
  // Type 3 code 2 is destination unreachable, protocol unreachable.
  EXPECT_EQ(r.icmp_type, 3);
  EXPECT_EQ(r.icmp_code, 2);
  // The error comes from the loopback address, whereas an echo reply keeps the address that was
  // pinged.
  EXPECT_EQ(r.src.ip(), Addr::v4(127, 0, 0, 1).ip());
  // A broadcast destination must not draw an error message, even for an unknown protocol.
  h.input(ip4_packet(a, Addr::v4(255, 255, 255, 255), 47, {1}));
  EXPECT_TRUE(h.take().empty());
  // a wrong header checksum is accepted
  Bytes pkt = udp_packet(a, b, 1, 2, {7});
  pkt[10] ^= 0xFF;
  h.input(pkt);
  EXPECT_EQ(udp.size(), 1u);
  // IPv6: unknown next header draws parameter problem pointing at that byte
  h.input(ip6_packet(Addr::parse6("fd00::2"), Addr::parse6("2001:db8::1"), 253, {0, 0, 0, 0, 0, 0, 0, 0}));
  out = h.take();
  ASSERT_EQ(out.size(), 1u);
  r = parse(out[0]);
  EXPECT_EQ(r.icmp_type, 4);
  EXPECT_EQ(r.icmp_code, 1);
  // The pointer counts from the start of the packet, and byte 6 of the base header is its next
  // header field.
  EXPECT_EQ(r.icmp_data, 6u);
  // IPv4-mapped destination dropped
  h.input(udp_packet(Addr::parse6("fd00::2"), Addr::parse6("::ffff:192.0.2.1"), 1, 2, {1}));
  // Still the one datagram delivered earlier.
  EXPECT_EQ(udp.size(), 1u);
}

TEST_F(IpTest, Ipv4FragmentsLeaveAtMtu) {
  Bytes payload(2972, 1);  // 3000-byte packet
  pbuf* p = pbuf_from(payload.data(), payload.size());
  ip_addr_t src = b.ip(), dst = a.ip();
  // The addresses are passed as destination, then source: the datagram leaves as if from port 53
  // of the remote host b to port 40000 of a.
  ASSERT_EQ(udp_sendto(h.ctx, pcb, p, &dst, 40000, &src, 53), ERR_OK);
  pbuf_free(nullptr, p);
  auto out = h.take();
  ASSERT_EQ(out.size(), 3u);
  std::vector<size_t> sizes;
  for (auto& o : out) {
    auto r = parse(o);
    // Without the 20-byte header, an MTU of 1500 leaves 1480 bytes per fragment. The UDP header
    // and data make 2980 bytes, hence 1480 + 1480 + 20.
    sizes.push_back(o.size() - 20);
    EXPECT_EQ(r.id, parse(out[0]).id);
    EXPECT_TRUE(r.ip4_csum_ok);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1480, 1480, 20}));
  EXPECT_TRUE(parse(out[0]).frag & 0x2000);
  EXPECT_TRUE(parse(out[1]).frag & 0x2000);
  EXPECT_FALSE(parse(out[2]).frag & 0x2000);
  // and they reassemble into the original datagram
  for (auto it = out.rbegin(); it != out.rend(); ++it) h.input(*it);
  // The fragments went in last one first, so completion cannot depend on arrival order.
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0], payload);
}

// While a fragment is being sent, its data is a reference into the packet being fragmented,
// which stays referenced until the fragment is released.
struct FragSeen {
  std::vector<uint16_t> chain_lengths;
  std::vector<size_t> frag_refs_held;
};
FragSeen* g_frag_seen;
// Stands in for the interface's output and samples the counters while the fragment is still held.
// It does not free p, which stays with the caller.
err_t frag_output(LwipContext* ctx, netif*, pbuf* p, const ip_addr_t*) {
  g_frag_seen->chain_lengths.push_back(pbuf_clen(p));
  g_frag_seen->frag_refs_held.push_back(ctx->pools[MEMP_FRAG_PBUF].used);
  return ERR_OK;
}

TEST_F(IpTest, FragmentsReferToThePacketInsteadOfCopyingIt) {
  struct Case {
    bool v6;
    // 2908 bytes with the UDP header: IPv4 splits them as 1480 + 1428, IPv6 as 1448 + 1448 + 12.
    size_t frags;
  };
  for (Case c : {Case{false, 2}, Case{true, 3}}) {
    SCOPED_TRACE(c.v6 ? "IPv6" : "IPv4");
    FragSeen seen;
    g_frag_seen = &seen;
    h.ctx->netif_list->output = frag_output;
    h.ctx->netif_list->output_ip6 = frag_output;
    Bytes payload(2900, 1);
    // the payload arrives as a chain of two buffers, so one fragment spans both
    pbuf* p = pbuf_from(payload.data(), 1000);
    // pbuf_cat hands the second buffer's reference to the chain, so the single pbuf_free at the
    // end releases both.
    pbuf_cat(p, pbuf_from(payload.data() + 1000, payload.size() - 1000));
    ip_addr_t src = c.v6 ? Addr::parse6("2001:db8::53").ip() : b.ip();
    ip_addr_t dst = c.v6 ? Addr::parse6("fd00::2").ip() : a.ip();
    ASSERT_EQ(udp_sendto(h.ctx, pcb, p, &dst, 40000, &src, 53), ERR_OK);
    ASSERT_EQ(seen.chain_lengths.size(), c.frags);
    EXPECT_GE(seen.chain_lengths[0], 2u) << "a header buffer followed by references";
    // A fragment that crosses the buffer boundary needs a header buffer and one reference into
    // each of the two data buffers.
    EXPECT_GE(*std::max_element(seen.chain_lengths.begin(), seen.chain_lengths.end()), 3u);
    for (size_t held : seen.frag_refs_held) EXPECT_GE(held, 1u);
    EXPECT_EQ(h.ctx->pools[MEMP_FRAG_PBUF].used, 0u) << "every reference is released after sending";
    // Only the caller's own reference is left on each buffer; a higher count would keep the packet
    // alive after its free.
    EXPECT_EQ(p->ref, 1);
    EXPECT_EQ(p->next->ref, 1);
    // no reference to be had: the fragmenting fails with ERR_MEM
    h.ctx->pools[MEMP_FRAG_PBUF].limit = 1;
    // The fragment across the boundary needs two references at once, so a limit of one fails it.
    // The references taken before the failure must be returned as well, which the counters below
    // check.
    EXPECT_EQ(udp_sendto(h.ctx, pcb, p, &dst, 40000, &src, 53), ERR_MEM);
    // A limit of 0 means no limit, so the next case can fragment again.
    h.ctx->pools[MEMP_FRAG_PBUF].limit = 0;
    EXPECT_EQ(h.ctx->pools[MEMP_FRAG_PBUF].used, 0u);
    EXPECT_EQ(p->ref, 1);
    pbuf_free(nullptr, p);
  }
}

TEST_F(IpTest, ReassemblyRecordsComeFromTheInstancePools) {
  Bytes l4 = udp_l4(2392);
  auto& rec4 = h.ctx->pools[MEMP_REASSDATA];
  h.input(frag4(l4, 0, 800, true, 1));
  // The same bytes under another id form a second datagram with its own record.
  h.input(frag4(l4, 0, 800, true, 2));
  EXPECT_EQ(rec4.used, 2u);
  // no record for a third datagram: the oldest one gives up its record
  rec4.limit = 2;
  // Datagram 1 is evicted here, which leaves 2 and 3.
  h.input(frag4(l4, 0, 800, true, 3));
  EXPECT_EQ(rec4.used, 2u);
  EXPECT_EQ(h.ctx->reass->datagrams(), 2u);
  rec4.limit = 0;
  h.input(frag4(l4, 800, 800, true, 3));
  h.input(frag4(l4, 1600, 800, false, 3));
  // Datagram 3 was complete with these two fragments, so it had survived the eviction, and only
  // datagram 2 still holds a record.
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(rec4.used, 1u) << "the completed datagram returned its record";

  // a table shared with an instance that goes away drops that instance's datagrams
  {
    Harness other;
    other.ctx->reass = h.ctx->reass;
    other.input(frag4(l4, 0, 800, true, 9));
    // The record comes from the pool of the instance that received the fragment, even though the
    // table is shared.
    EXPECT_EQ(other.ctx->pools[MEMP_REASSDATA].used, 1u);
    EXPECT_EQ(h.ctx->reass->datagrams(), 2u);
  }
  // Datagram 9 went away with its instance, and datagram 2 of h stays.
  EXPECT_EQ(h.ctx->reass->datagrams(), 1u);

  // IPv6: one record per datagram, and none to be had drops the fragment
  auto& rec6 = h.ctx->pools[MEMP_IP6_REASSDATA];
  Addr s6 = Addr::parse6("fd00::2"), d6 = Addr::parse6("2001:db8::53");
  auto frag6 = [&](uint32_t id, uint16_t off, bool more, size_t n) {
    Bytes fh(8 + n, 0x5a);
    fh[0] = 17;
    fh[2] = uint8_t(off >> 8);
    // The offset sits in the upper 13 bits in units of 8 bytes, so a byte offset that is a
    // multiple of 8 goes in unshifted. Bit 0 says that more follows: offset 16 with more is 0x11.
    fh[3] = uint8_t((off & 0xF8) | (more ? 1 : 0));
    fh[4] = uint8_t(id >> 24);
    fh[5] = uint8_t(id >> 16);
    fh[6] = uint8_t(id >> 8);
    fh[7] = uint8_t(id);
    return ip6_packet(s6, d6, 44, fh);
  };
  h.input(frag6(1, 0, true, 16));
  EXPECT_EQ(rec6.used, 1u);
  rec6.limit = 1;
  // Unlike IPv4, the new datagram is refused and the one already held stays.
  h.input(frag6(2, 0, true, 16));
  EXPECT_EQ(rec6.used, 1u);
  EXPECT_EQ(h.ctx->reassdatagrams6.size(), 1u);
  rec6.limit = 0;
  // 61 s is long enough for the incomplete datagram to expire.
  h.advance(61000);
  EXPECT_EQ(rec6.used, 0u) << "an expired datagram returns its record";
  EXPECT_EQ(h.ctx->ip6_reass_pbufcount, 0u);
}

TEST_F(IpTest, Ipv4ReassemblyOrdersOverlapsAndLimits) {
  Bytes l4 = udp_l4(2392);  // 2400 bytes: fragments at 0, 800, 1600
  h.input(frag4(l4, 1600, 800, false));
  h.input(frag4(l4, 800, 800, true));
  // Bytes 808 to 1599 are already held. Dropping the whole fragment keeps the first copy and
  // leaves the datagram able to complete.
  h.input(frag4(l4, 808, 800, true));  // overlap: dropped
  EXPECT_TRUE(udp.empty());
  h.input(frag4(l4, 0, 800, true));
  ASSERT_EQ(udp.size(), 1u);
  // The receiver gets the data without the 8-byte UDP header.
  EXPECT_EQ(udp[0], Bytes(l4.begin() + 8, l4.end()));
  EXPECT_EQ(h.ctx->reass->pbufs(), 0u);

  // ten fragments held: the eleventh evicts the oldest other datagram
  for (uint16_t id = 1; id <= 10; ++id) h.input(frag4(l4, 800, 800, true, id));
  EXPECT_EQ(h.ctx->reass->datagrams(), 10u);
  // One fragment goes out and one comes in, so the count stays at ten.
  h.input(frag4(l4, 800, 800, true, 11));
  EXPECT_EQ(h.ctx->reass->pbufs(), 10u);
  // With datagram 1 evicted, its middle part is gone. These two fragments start it afresh with a
  // gap at 800, so nothing more is delivered.
  h.input(frag4(l4, 0, 800, true, 1));
  h.input(frag4(l4, 1600, 800, false, 1));
  EXPECT_EQ(udp.size(), 1u) << "datagram 1 was evicted";

  // incomplete for 15 s: dropped with time exceeded when its first fragment had arrived
  Harness h2;
  // The fragment at offset 0 is sent because the time exceeded message is owed only when that one
  // has arrived.
  h2.input(frag4(l4, 0, 800, true, 99));
  h2.advance(14000);
  EXPECT_TRUE(h2.take().empty());
  // This brings the age to 16 s, past the limit that 14 s had not reached.
  h2.advance(2000);
  auto out = h2.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).icmp_type, 11);
  EXPECT_EQ(parse(out[0]).icmp_code, 1);
  EXPECT_EQ(h2.ctx->reass->datagrams(), 0u);
}

TEST_F(IpTest, FragmentsOfOneDatagramMeetAcrossInstances) {
  // two instances share one reassembly table and hand completed datagrams back to the owner
  Harness other;
  auto shared = std::make_shared<Ip4Reassembly>(40);
  std::vector<Bytes> whole;
  for (LwipContext* c : {h.ctx, other.ctx}) {
    c->reass = shared;
    // With a sink set, a completed datagram goes to it as raw bytes instead of to the local UDP
    // record. Both instances append to the same vector.
    c->reassembled_sink = [&](Bytes&& d) {
      whole.push_back(std::move(d));
      return true;
    };
  }
  Bytes l4 = udp_l4(2392);
  h.input(frag4(l4, 0, 800, true));
  other.input(frag4(l4, 1600, 800, false));
  // The middle fragment fills the last gap, so the datagram completes here although its end
  // arrived through the other instance.
  h.input(frag4(l4, 800, 800, true));
  ASSERT_EQ(whole.size(), 1u);
  auto r = parse(whole[0]);
  // The rebuilt header must carry no offset or more flag and needs a new checksum, or the datagram
  // could not be fed in again as a whole packet.
  EXPECT_EQ(r.frag, 0);
  EXPECT_TRUE(r.ip4_csum_ok);
  EXPECT_EQ(r.payload, Bytes(l4.begin() + 8, l4.end()));
  // the owner feeds the whole datagram to the instance its flow belongs to
  other.ctx->reassembled_sink = nullptr;
  other.input(whole[0]);
  ASSERT_EQ(udp.size(), 0u);  // the UDP record lives in h
  // h still has its sink, but an unfragmented packet skips reassembly and goes straight to UDP.
  h.input(whole[0]);
  ASSERT_EQ(udp.size(), 1u);
}

TEST_F(IpTest, Ipv6FragmentationAndReassembly) {
  // 48 is the 40-byte IPv6 header plus the 8-byte UDP header.
  Bytes payload(1600 - 48, 3);  // 1600-byte packet
  pbuf* p = pbuf_from(payload.data(), payload.size());
  ip_addr_t src = Addr::parse6("2001:db8::53").ip(), dst = Addr::parse6("fd00::2").ip();
  ASSERT_EQ(udp_sendto(h.ctx, pcb, p, &dst, 40000, &src, 53), ERR_OK);
  pbuf_free(nullptr, p);
  auto out = h.take();
  ASSERT_EQ(out.size(), 2u);
  // Here 48 is the IPv6 header plus the fragment header. 1500 - 48 = 1452 is rounded down to 1448,
  // a multiple of 8, and 112 of the 1560 bytes remain.
  EXPECT_EQ(out[0].size() - 48, 1448u);
  EXPECT_EQ(out[1].size() - 48, 112u);
  EXPECT_EQ(out[0][6], 44);
  // swap the addresses so the fragments come back in as input, reversed
  for (auto& o : out) std::swap_ranges(o.begin() + 8, o.begin() + 24, o.begin() + 24);
  h.input(out[1]);
  EXPECT_TRUE(udp.empty());
  h.input(out[0]);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0], payload);
  // an atomic fragment (offset 0, no M) is just skipped
  Bytes u = udp_l4(4);
  Bytes fh = {17, 0, 0, 0, 0, 0, 0, 9};
  fh.insert(fh.end(), u.begin(), u.end());
  h.input(ip6_packet(Addr::parse6("fd00::2"), Addr::parse6("2001:db8::1"), 44, fh));
  // One datagram from the reassembly above and one from the atomic fragment.
  EXPECT_EQ(udp.size(), 2u);
}

TEST_F(IpTest, Ipv6ExtensionHeaderErrors) {
  Addr src = Addr::parse6("fd00::2"), dst = Addr::parse6("2001:db8::1");
  Bytes u = udp_l4(4);
  // The extension header starts at byte 40, so pointer 42 names its third byte, the option type or
  // routing type, and 41 its length byte. The top two bits of an unknown option decide its fate:
  // 0x41 has 01 and drops silently, 0x81 has 10 and also reports.
  struct Case {
    const char* name;
    uint8_t first;  // next header of the base header
    Bytes ext;
    int icmp_code;  // -1: no message
    uint32_t pointer;
    bool delivered;
  } cases[] = {
      {"hop-by-hop PadN", 0, {17, 0, 1, 4, 0, 0, 0, 0}, -1, 0, true},
      {"option 01xxxxxx drops", 0, {17, 0, 0x41, 4, 0, 0, 0, 0}, -1, 0, false},
      {"option 10xxxxxx reports", 0, {17, 0, 0x81, 4, 0, 0, 0, 0}, 2, 42, false},
      {"routing, segments left 0", 43, {17, 0, 9, 0, 0, 0, 0, 0}, -1, 0, true},
      {"routing type 9 with segments left", 43, {17, 0, 9, 1, 0, 0, 0, 0}, 0, 42, false},
      {"routing odd length", 43, {17, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 41, false},
      {"no next header", 59, {}, -1, 0, false},
  };
  for (auto& c : cases) {
    udp.clear();
    Bytes body = c.ext;
    // Next header 59 means that nothing follows, so no datagram is appended.
    if (c.first != 59) body.insert(body.end(), u.begin(), u.end());
    h.input(ip6_packet(src, dst, c.first, body));
    auto out = h.take();
    EXPECT_EQ(udp.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.icmp_code < 0) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    auto r = parse(out[0]);
    EXPECT_EQ(r.icmp_type, 4) << c.name;
    EXPECT_EQ(r.icmp_code, c.icmp_code) << c.name;
    EXPECT_EQ(r.icmp_data, c.pointer) << c.name;
  }
}

TEST_F(IpTest, RouterAdvertisementMtuAndSolicitations) {
  Addr router = Addr::parse6("fe80::1"), all = Addr::parse6("ff02::1");
  // Builds a 16-byte router advertisement followed by one MTU option: type 5, length 1 in units of
  // 8 bytes, and the value in its last four bytes.
  auto ra = [&](uint32_t mtu) {
    Bytes m(16 + 8, 0);
    m[0] = 134;
    m[6] = 0x07;  // lifetime
    m[16] = 5;
    m[17] = 1;
    m[20] = uint8_t(mtu >> 24);
    m[21] = uint8_t(mtu >> 16);
    m[22] = uint8_t(mtu >> 8);
    m[23] = uint8_t(mtu);
    return m;
  };
  // 1200 is below 1280, the smallest MTU that IPv6 permits, so the advertised value is ignored.
  h.input(ip6_packet(router, all, 58, ra(1200), 255));
  EXPECT_EQ(h.ctx->netif_list->mtu6, 1500);
  // This and the next packet carry an acceptable MTU and break one rule each, so the unchanged
  // value can be put down to that rule.
  h.input(ip6_packet(Addr::parse6("2001:db8::1"), all, 58, ra(1400), 255));
  EXPECT_EQ(h.ctx->netif_list->mtu6, 1500) << "global source dropped";
  h.input(ip6_packet(router, all, 58, ra(1400), 64));
  EXPECT_EQ(h.ctx->netif_list->mtu6, 1500) << "hop limit 64 dropped";
  h.input(ip6_packet(router, all, 58, ra(1400), 255));
  EXPECT_EQ(h.ctx->netif_list->mtu6, 1400);

  Harness h2;
  h2.keep_router_solicitations = true;
  std::vector<uint32_t> at;
  // 80 steps of 250 ms cover 20 s. At one solicitation every 4 s there would be time for a fourth,
  // so exactly three shows that sending stops.
  for (int i = 0; i < 80; ++i) {
    h2.advance(250);
    for (auto& o : h2.take()) {
      const auto rs = parse(o);
      if (rs.icmp_type != 133) continue;
      at.push_back(h2.now);
      // Not from the loopback address: from the unspecified one, without an option.
      EXPECT_EQ(Bytes(rs.src.b, rs.src.b + 16), Bytes(16, 0));
      const auto all_routers = Addr::parse6("ff02::2");
      EXPECT_EQ(Bytes(rs.dst.b, rs.dst.b + 16), Bytes(all_routers.b, all_routers.b + 16));
      EXPECT_TRUE(rs.l4_csum_ok);
      EXPECT_EQ(rs.total, 40u + 8u);
    }
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1] - at[0], 4000u);
  EXPECT_EQ(at[2] - at[1], 4000u);
}

TEST_F(IpTest, NeighbourSolicitationForOwnAddressIsAnswered) {
  Bytes ns(24 + 8, 0);
  ns[0] = 135;
  ns[23] = 1;  // target ::1
  ns[24] = 1;
  ns[25] = 1;  // source link-layer option
  // The destination is the solicited-node group made from the last 24 bits of the target. The hop
  // limit of 255 shows that the packet was not forwarded by a router.
  h.input(ip6_packet(Addr::parse6("fe80::2"), Addr::parse6("ff02::1:ff00:1"), 58, ns, 255));
  auto out = h.take();
  ASSERT_EQ(out.size(), 1u);
  auto r = parse(out[0]);
  EXPECT_EQ(r.icmp_type, 136);
  // The top byte holds the flags: solicited (0x40) and override (0x20) are set, and router (0x80)
  // is clear.
  EXPECT_EQ(r.icmp_data >> 24, 0x60u);
}

}  // namespace
}  // namespace corvel::lwip::test
