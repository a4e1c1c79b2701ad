/*
 * Checks both directions of the offload code: splitting virtio-net frames into plain IP packets,
 * and merging TCP segments into such frames. Packets are built byte by byte: tcp_segment makes a
 * complete one from a Seg, and kernel_super_packet turns that into a frame with a partial checksum
 * and segmentation fields. One coalescer test also runs its merged frame back through the
 * splitter. Builders and checker alike rest on checksum_fold.
 */
#include "platform/tun/offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavo::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

struct Seg {
  bool v6 = false;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t window = 4000;
  std::uint16_t id = 5;
  std::uint16_t sport = 40000;
  std::size_t payload = 100;
  std::uint8_t fill = 1;
};

// Adds both addresses (32 bytes from offset 8 in IPv6, 8 bytes from offset 12 in IPv4), the
// protocol and the transport length. The result may exceed 16 bits; callers hand it to
// checksum_fold as the starting sum.
std::uint64_t pseudo(std::span<const std::uint8_t> pkt, bool v6, std::size_t l4_len, std::uint8_t proto) {
  return checksum_fold(v6 ? pkt.subspan(8, 32) : pkt.subspan(12, 8)) + proto + l4_len;
}

// A TCP segment as a stack emits it: complete checksums.
Bytes tcp_segment(const Seg& s) {
  const std::size_t l4 = s.v6 ? 40 : 20;
  Bytes p(l4 + 20 + s.payload);
  if (s.v6) {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(20 + s.payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, s.id);
    put16(p, 6, 0x4000);
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, 0x0a000001);
    put32(p, 16, 0x0a000002);
    // Must follow the other header fields: the sum covers them, with its own field at offset 10
    // still zero.
    put16(p, 10, static_cast<std::uint16_t>(~checksum_fold({p.data(), 20})));
  }
  put16(p, l4, s.sport);
  put16(p, l4 + 2, 80);
  put32(p, l4 + 4, s.seq);
  put32(p, l4 + 8, s.ack);
  p[l4 + 12] = 0x50;
  p[l4 + 13] = s.flags;
  put16(p, l4 + 14, s.window);
  for (std::size_t i = 0; i < s.payload; ++i) p[l4 + 20 + i] = static_cast<std::uint8_t>(s.fill + i * 7);
  const std::size_t tcp_len = p.size() - l4;
  // Header and payload are final here and the checksum field is still zero, so storing the
  // complement makes a later sum over the whole segment come to 0xFFFF.
  put16(p, l4 + 16, static_cast<std::uint16_t>(~checksum_fold({p.data() + l4, tcp_len}, pseudo(p, s.v6, tcp_len, 6))));
  return p;
}

// Checks the IPv4 header sum and the TCP or UDP sum of a packet.
void expect_valid_checksums(std::span<const std::uint8_t> p) {
  const bool v6 = p[0] >> 4 == 6;
  const std::size_t l4 = v6 ? 40 : std::size_t{p[0] & 0x0Fu} * 4;
  if (!v6) {
    EXPECT_EQ(checksum_fold(p.subspan(0, l4)), 0xFFFF);
  }
  const std::uint8_t proto = v6 ? p[6] : p[9];
  EXPECT_EQ(checksum_fold(p.subspan(l4), pseudo(p, v6, p.size() - l4, proto)), 0xFFFF);
}

Bytes frame_of(const VnetHeader& h, const Bytes& pkt) {
  Bytes f(kVnetHdrLen + pkt.size());
  std::memcpy(f.data(), &h, sizeof h);
  std::memcpy(f.data() + kVnetHdrLen, pkt.data(), pkt.size());
  return f;
}

// A super-packet as the kernel hands it over: one header, the pseudo-header sum in the field.
Bytes kernel_super_packet(Seg s, std::uint16_t gso_size) {
  Bytes p = tcp_segment(s);
  const std::size_t l4 = s.v6 ? 40 : 20;
  // Replaces the complete checksum with the folded pseudo-header sum, not complemented. It counts
  // the length of the whole super-packet, so a splitter has to allow for the shorter length of
  // each segment it cuts.
  put16(p, l4 + 16, checksum_fold({}, pseudo(p, s.v6, p.size() - l4, 6)));
  VnetHeader h{};
  h.flags = kVnetNeedsCsum;
  h.gso_type = s.v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
  h.hdr_len = static_cast<std::uint16_t>(l4 + 20);
  h.gso_size = gso_size;
  h.csum_start = static_cast<std::uint16_t>(l4);
  h.csum_offset = 16;
  return frame_of(h, p);
}

TEST(VnetSplitter, SuperPacketBecomesSegmentsWithCompleteChecksums) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // The sequence number starts 4096 below the 32-bit limit, so the fourth segment, at offset 3 *
    // 1448 = 4344, wraps to 248. The flags are ACK, PSH, FIN and CWR.
    Seg s{.v6 = v6, .seq = 0xFFFFF000, .flags = 0x10 | 0x08 | 0x01 | 0x80, .payload = 5000};
    const Bytes whole = tcp_segment(s);
    PacketList out;
    ASSERT_TRUE(VnetSplitter::split(kernel_super_packet(s, 1448), out));
    ASSERT_EQ(out.size(), 4u);
    const std::size_t l4 = v6 ? 40 : 20, headers = l4 + 20;
    Bytes joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const auto seg = out[i];
      const bool last = i + 1 == out.size();
      EXPECT_EQ(seg.size(), headers + (last ? 5000 - 3 * 1448 : 1448));
      expect_valid_checksums(seg);
      EXPECT_EQ(get32(seg, l4 + 4), static_cast<std::uint32_t>(s.seq + 1448 * i));  // wraps
      // PSH and FIN belong to the end of the data and CWR to its start, so the flags come out as
      // 0x90, 0x10, 0x10, 0x19.
      EXPECT_EQ(seg[l4 + 13], (last ? 0x19 : 0x10) | (i == 0 ? 0x80 : 0));
      if (!v6) {
        EXPECT_EQ(get16(seg, 4), s.id + i);
      }
      joined.insert(joined.end(), seg.begin() + headers, seg.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), whole.begin() + headers, whole.end()));
  }
}

TEST(VnetSplitter, PartialChecksumIsCompletedAndPlainFramesPassUnchanged) {
  // A UDP datagram with the pseudo-header sum left in its checksum field.
  Bytes udp(20 + 8 + 33);
  udp[0] = 0x45;
  put16(udp, 2, static_cast<std::uint16_t>(udp.size()));
  udp[8] = 64;
  udp[9] = 17;
  put32(udp, 12, 0x0a000001);
  put32(udp, 16, 0x0a000002);
  put16(udp, 10, static_cast<std::uint16_t>(~checksum_fold({udp.data(), 20})));
  put16(udp, 20, 5000);
  put16(udp, 22, 53);
  put16(udp, 24, static_cast<std::uint16_t>(udp.size() - 20));
  for (std::size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<std::uint8_t>(i * 13);
  // The transport part is 8 + 33 = 41 bytes, an odd count, so completing the sum also has to cover
  // a last byte with no partner.
  put16(udp, 26, checksum_fold({}, pseudo(udp, false, udp.size() - 20, 17)));
  VnetHeader h{};
  h.flags = kVnetNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 6;
  PacketList out;
  ASSERT_TRUE(VnetSplitter::split(frame_of(h, udp), out));
  ASSERT_EQ(out.size(), 1u);
  expect_valid_checksums(out[0]);

  const Bytes plain = tcp_segment({});
  ASSERT_TRUE(VnetSplitter::split(frame_of(VnetHeader{}, plain), out));
  // The list still holds the UDP packet: split appends to it and does not clear it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::equal(out[1].begin(), out[1].end(), plain.begin(), plain.end()));
}

TEST(VnetSplitter, MalformedOrUnaskedFramesAreDroppedWhole) {
  const Bytes good = kernel_super_packet({.payload = 3000}, 1000);
  auto with = [&](auto edit) {
    Bytes f = good;
    edit(f);
    return f;
  };
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"header only", Bytes(kVnetHdrLen, 0)},
      {"shorter than its header", Bytes(4, 0)},
      {"UDP segmentation", with([](Bytes& f) { f[1] = kVnetGsoUdpL4; })},
      {"family differs from the type", with([](Bytes& f) { f[1] = kVnetGsoTcp6; })},
      {"segment size 0", with([](Bytes& f) { f[4] = f[5] = 0; })},
      {"truncated", Bytes(good.begin(), good.end() - 100)},
      {"TCP header length past the end", with([](Bytes& f) {
         // Cuts the packet to 20 + 20 bytes and sets the IP total length to match, so the lengths
         // agree and the TCP header length stands out: 0xF0 claims 15 * 4 = 60 bytes where 20
         // remain.
         f.resize(kVnetHdrLen + 40);
         put16(f, kVnetHdrLen + 2, 40);
         f[kVnetHdrLen + 32] = 0xF0;
       })},
      {"checksum field past the end",
       with([](Bytes& f) {
         // With no segmentation asked, the checksum request is what remains. The header field is
         // in host order while put16 stores the high byte first, but 0xFFF0 and its swapped form
         // 0xF0FF both lie far past the packet.
         f[1] = kVnetGsoNone;
         put16(f, 6, 0xFFF0);  // csum_start far past the end
       })},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    PacketList out;
    // A packet already in the list shows that a refused frame leaves earlier output in place and
    // adds nothing, not even its first few segments.
    out.append(Bytes{1, 2, 3});
    EXPECT_FALSE(VnetSplitter::split(frame, out));
    EXPECT_EQ(out.size(), 1u);
  }
}

// The spans point into `pkts`, which must outlive them and keep its buffers.
std::vector<std::span<const std::uint8_t>> spans_of(const std::vector<Bytes>& pkts) {
  return {pkts.begin(), pkts.end()};
}

VnetHeader hdr_of(std::span<const std::uint8_t> frame) {
  VnetHeader h;
  std::memcpy(&h, frame.data(), sizeof h);
  return h;
}

TEST(VnetCoalescer, RunOfSegmentsBecomesOneSuperPacketThatSplitsBackUnchanged) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::vector<Bytes> pkts;
    // Sequence numbers run 1000, 2400, 3800, 5200 and the last segment carries 600 bytes, so the
    // bare ACK at 5800 stays apart even though its number follows on.
    for (std::uint16_t i = 0; i < 4; ++i)
      pkts.push_back(tcp_segment({.v6 = v6,
                                  .seq = 1000 + 1400u * i,
                                  .flags = static_cast<std::uint8_t>(i == 3 ? 0x18 : 0x10),
                                  .id = static_cast<std::uint16_t>(5 + i),
                                  .payload = i == 3 ? 600u : 1400u,
                                  .fill = static_cast<std::uint8_t>(i)}));
    pkts.push_back(tcp_segment({.v6 = v6, .seq = 5800, .payload = 0}));  // a bare ACK stays apart
    VnetCoalescer c;
    c.build(spans_of(pkts));
    ASSERT_EQ(c.frames().size(), 2u);
    const auto merged = c.frames()[0];
    const auto h = hdr_of(merged);
    EXPECT_EQ(h.gso_type, v6 ? kVnetGsoTcp6 : kVnetGsoTcp4);
    EXPECT_EQ(h.gso_size, 1400);
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_EQ(merged.size(), kVnetHdrLen + (v6 ? 60 : 40) + 3 * 1400 + 600);
    PacketList back;
    ASSERT_TRUE(VnetSplitter::split(merged, back));
    ASSERT_EQ(back.size(), 4u);
    // Equality byte for byte means that the split restores lengths, rising IPv4 ids, checksums and
    // the PSH flag on the last segment alone.
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_TRUE(std::equal(back[i].begin(), back[i].end(), pkts[i].begin(), pkts[i].end())) << i;
    const auto bare = c.frames()[1];
    EXPECT_EQ(hdr_of(bare).gso_type, kVnetGsoNone);
    EXPECT_TRUE(std::equal(bare.begin() + kVnetHdrLen, bare.end(), pkts[4].begin(), pkts[4].end()));
  }
}

TEST(VnetCoalescer, SegmentsThatDoNotFollowStayApart) {
  const Seg first{.seq = 1000, .payload = 1000};
  // The first segment covers 1000 to 1999, so 2000 is the number that follows; the cases after the
  // gap keep it and change one other property. A larger segment cannot join because a super-packet
  // has a single segment size, which just its last segment may fall short of.
  const std::vector<std::pair<const char*, Seg>> cases = {
      {"sequence gap", {.seq = 2001, .payload = 1000}},
      {"other acknowledgement", {.seq = 2000, .ack = 78, .payload = 1000}},
      {"other window", {.seq = 2000, .window = 3000, .payload = 1000}},
      {"other connection", {.seq = 2000, .sport = 40001, .payload = 1000}},
      {"FIN", {.seq = 2000, .flags = 0x11, .payload = 1000}},
      {"larger than the first", {.seq = 2000, .payload = 1001}},
      {"IPv6 after IPv4", {.v6 = true, .seq = 2000, .payload = 1000}},
  };
  for (const auto& [name, second] : cases) {
    SCOPED_TRACE(name);
    const std::vector<Bytes> pkts = {tcp_segment(first), tcp_segment(second)};
    VnetCoalescer c;
    c.build(spans_of(pkts));
    ASSERT_EQ(c.frames().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(hdr_of(c.frames()[i]).gso_type, kVnetGsoNone);
      EXPECT_TRUE(std::equal(c.frames()[i].begin() + kVnetHdrLen, c.frames()[i].end(), pkts[i].begin(), pkts[i].end()));
    }
  }
  // A pushed or short segment ends its run; the next one starts a new one.
  const std::vector<Bytes> pkts = {tcp_segment({.seq = 0, .payload = 1000}), tcp_segment({.seq = 1000, .payload = 500}),
                                   tcp_segment({.seq = 1500, .payload = 1000}),
                                   tcp_segment({.seq = 2500, .flags = 0x18, .payload = 1000}),
                                   tcp_segment({.seq = 3500, .payload = 1000})};
  VnetCoalescer c;
  c.build(spans_of(pkts));
  // The numbers run on without a gap, so the breaks come from the segments themselves: 1000 + 500
  // ends at the short one, 1000 + 1000 at the PSH flag, and the last is left alone. All ids are 5
  // here, so merging does not depend on rising ids.
  ASSERT_EQ(c.frames().size(), 3u);
  EXPECT_EQ(c.frames()[0].size(), kVnetHdrLen + 40 + 1500);
  EXPECT_EQ(c.frames()[1].size(), kVnetHdrLen + 40 + 2000);
  EXPECT_EQ(c.frames()[2].size(), kVnetHdrLen + 40 + 1000);
}

}  // namespace
}  // namespace tavo::platform
