/*
 * Builds raw IPv4 and IPv6 packets by hand and checks how they are keyed, hashed and spread over
 * input queues. A packet is reduced to a FlowKey by flow_key_of, packet_hash gives the flow's
 * hash, and that hash modulo the queue count picks the shard. The hash tests pin exact values and
 * then show which header fields may or may not change them. The queue test reuses the two pinned
 * packets, so its expected shards hold only with four queues.
 */
#include "engine/dataplane/dispatch.hpp"

#include <gtest/gtest.h>

namespace corvel::dataplane {
namespace {

// Header checksums stay zero. The total length field is taken from the buffer size, so a test that
// needs the two to disagree must patch bytes 2 and 3 afterwards.
Bytes ipv4(std::uint8_t proto, std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
           std::uint16_t sport, std::uint16_t dport, std::size_t transport_len,
           std::uint16_t frag_field = 0) {
  Bytes p(20 + transport_len, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = static_cast<std::uint8_t>(frag_field >> 8);
  p[7] = static_cast<std::uint8_t>(frag_field);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Ports fill the first four transport bytes, so a shorter transport part has no room for them
  // and the arguments are ignored.
  if (transport_len >= 4) {
    p[20] = static_cast<std::uint8_t>(sport >> 8);
    p[21] = static_cast<std::uint8_t>(sport);
    p[22] = static_cast<std::uint8_t>(dport >> 8);
    p[23] = static_cast<std::uint8_t>(dport);
  }
  return p;
}

// The addresses are fd00::src_last and 2001::9, and the payload is 20 bytes, enough for a TCP
// header without options.
Bytes ipv6(std::uint8_t next, std::uint8_t tclass, std::uint32_t label, std::uint16_t sport,
           std::uint16_t dport, std::uint8_t src_last = 2) {
  Bytes p(40 + 20, 0);
  p[0] = static_cast<std::uint8_t>(0x60 | (tclass >> 4));
  // Traffic class and flow label share this byte: class 0x20 with label 0xfedcb gives 0x62, 0x0f,
  // 0xed, 0xcb as the first four bytes.
  p[1] = static_cast<std::uint8_t>((tclass << 4) | ((label >> 16) & 0x0F));
  p[2] = static_cast<std::uint8_t>(label >> 8);
  p[3] = static_cast<std::uint8_t>(label);
  p[5] = 20;
  p[6] = next;
  p[7] = 64;
  p[8] = 0xfd;
  p[23] = src_last;
  p[24] = 0x20;
  p[25] = 0x01;
  p[39] = 9;
  p[40] = static_cast<std::uint8_t>(sport >> 8);
  p[41] = static_cast<std::uint8_t>(sport);
  p[42] = static_cast<std::uint8_t>(dport >> 8);
  p[43] = static_cast<std::uint8_t>(dport);
  return p;
}

TEST(FlowHash, WorkedValues) {
  struct Case {
    const char* name;
    Bytes packet;
    std::uint64_t hash;
    std::size_t shard;
  };
  const Case cases[] = {
      {"tcp", ipv4(6, {10, 0, 0, 2}, {203, 0, 113, 5}, 50000, 443, 20), 0x217f0e3e5ef68f67ULL, 3},
      {"udp", ipv4(17, {10, 0, 0, 2}, {203, 0, 113, 5}, 5353, 53, 8), 0x166beedb2838ca9aULL, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packet_hash(c.packet), c.hash);
    // With four shards the low two bits decide: a hash ending in 7 gives 3, one ending in a gives
    // 2.
    EXPECT_EQ(packet_hash(c.packet) % 4, c.shard);
  }
  FlowKey key;
  ASSERT_TRUE(flow_key_of(cases[0].packet, key));
  // The hashed bytes are the protocol, then each address behind its length as 8 little-endian
  // bytes, then both ports little-endian: 50000 is 0xc350, stored as 50 c3. Changing this layout
  // changes every pinned hash.
  const Bytes message = {0x06, 0x04, 0, 0, 0, 0, 0,    0, 0,    0x0a, 0,    0,    0x02, 0x04, 0,
                         0,    0,    0, 0, 0, 0, 0xcb, 0, 0x71, 0x05, 0x50, 0xc3, 0xbb, 0x01};
  EXPECT_EQ(flow_hash_message(key), message);
}

TEST(FlowHash, PortsOnlyFromWholeTransportHeaders) {
  // Shorter than 20 bytes: no key, first shard.
  EXPECT_EQ(packet_hash(Bytes(19, 0x45)), 0u);
  FlowKey key;
  // Protocol 6 without transport bytes, a TCP header of 19 bytes and a UDP
  // datagram whose total length cuts its header: ports 0.
  auto bare = ipv4(6, {10, 0, 0, 2}, {1, 1, 1, 1}, 1, 2, 0);
  ASSERT_TRUE(flow_key_of(bare, key));
  EXPECT_EQ(key.src_port, 0);
  // The helper did write ports 1 and 2 here, so the zero comes from the keying rule, not from
  // empty bytes.
  auto short_tcp = ipv4(6, {10, 0, 0, 2}, {1, 1, 1, 1}, 1, 2, 19);
  ASSERT_TRUE(flow_key_of(short_tcp, key));
  EXPECT_EQ(key.dst_port, 0);
  auto cut_udp = ipv4(17, {10, 0, 0, 2}, {1, 1, 1, 1}, 1, 2, 8);
  // The buffer still holds 28 bytes; only the length field shrinks, so the header's length must be
  // honoured over the buffer's size.
  cut_udp[3] = 27;  // total length 27: 7 transport bytes
  ASSERT_TRUE(flow_key_of(cut_udp, key));
  EXPECT_EQ(key.src_port, 0);
}

TEST(FlowHash, FragmentsOfOneDatagramMeetInOneShard) {
  // First fragment (MF set) carries the ports, a later one (offset 185) carries payload
  // bytes where the ports would be: both are keyed with ports 0.
  auto first = ipv4(17, {10, 0, 0, 2}, {1, 1, 1, 1}, 4000, 7, 1480, 0x2000);
  // The offset counts units of 8 bytes: 185 * 8 = 1480, just where the first fragment's payload
  // ends.
  auto later = ipv4(17, {10, 0, 0, 2}, {1, 1, 1, 1}, 0xabcd, 0x1234, 1480, 185);
  // An unfragmented datagram with real ports 0 pins the shared hash to that key, beyond the two
  // fragments merely agreeing.
  auto whole = ipv4(17, {10, 0, 0, 2}, {1, 1, 1, 1}, 0, 0, 8);
  EXPECT_EQ(packet_hash(first), packet_hash(later));
  EXPECT_EQ(packet_hash(first), packet_hash(whole));
}

TEST(FlowHash, Ipv6KeyedByAddressesProtocolAndPorts) {
  const auto a = ipv6(6, 0, 0x12345, 40000, 443);
  // Class and label differ while addresses, protocol and ports stay, so the flow must keep its
  // hash.
  const auto relabelled = ipv6(6, 0x20, 0xfedcb, 40000, 443);
  EXPECT_EQ(packet_hash(a), packet_hash(relabelled));
  FlowKey key;
  ASSERT_TRUE(flow_key_of(a, key));
  EXPECT_TRUE(key.v6);
  EXPECT_EQ(key.protocol, 6);
  EXPECT_EQ(key.src_port, 40000);
  EXPECT_EQ(key.dst_port, 443);
  EXPECT_EQ(key.src[0], 0xfd);
  EXPECT_EQ(key.dst[15], 9);
  // Another port or another source is another flow.
  EXPECT_NE(packet_hash(a), packet_hash(ipv6(6, 0, 0x12345, 40001, 443)));
  EXPECT_NE(packet_hash(a), packet_hash(ipv6(6, 0, 0x12345, 40000, 443, 3)));
  // A fragment header: ports 0, protocol of the fragment's payload.
  Bytes frag = ipv6(44, 0, 0, 0, 0);
  frag[40] = 17;  // next header after the fragment header
  // 40 bytes of IPv6 header, 8 of fragment header and 8 of payload; the payload length below
  // counts the last two, 16.
  frag.resize(40 + 8 + 8);
  frag[5] = 16;
  ASSERT_TRUE(flow_key_of(frag, key));
  EXPECT_EQ(key.protocol, 17);
  EXPECT_EQ(key.src_port, 0);
}

TEST(InputQueueTable, FullQueueDropsOnlyItsOwnShard) {
  std::vector<std::shared_ptr<InputQueue>> queues;
  // The test keeps its own shared pointers, so it can inspect the queues the table fills.
  for (int i = 0; i < 4; ++i) queues.push_back(std::make_shared<InputQueue>(kInputQueueCapacity));
  InputQueueTable table(queues);
  const auto tcp = ipv4(6, {10, 0, 0, 2}, {203, 0, 113, 5}, 50000, 443, 20);  // shard 3
  const auto udp = ipv4(17, {10, 0, 0, 2}, {203, 0, 113, 5}, 5353, 53, 8);    // shard 2
  // One packet more than the 512 the queue is expected to hold: the last is dropped, and the call
  // still returns.
  for (int i = 0; i < 513; ++i) table.dispatch_packet(tcp);
  table.dispatch_packet(udp);
  table.dispatch_packet(Bytes(19, 0));  // shard 0
  EXPECT_EQ(queues[3]->size(), 512u);
  EXPECT_EQ(queues[2]->size(), 1u);
  EXPECT_EQ(queues[0]->size(), 1u);
  auto got = queues[2]->try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, udp);
}

}  // namespace
}  // namespace corvel::dataplane
