// The TUN offload codec on the sizes the dataplane sees: one 64 KiB TCP super-packet from
// the kernel split into 1448-byte segments, and a batch of 44 such segments merged back.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/tun/offload.hpp"

namespace {

using tavo::platform::PacketList;
using Bytes = std::vector<std::uint8_t>;
// The super-packet is 40 + 44 * 1448 = 63752 bytes, which fits the 16-bit IPv4 total length.
constexpr std::size_t kSeg = 1448, kSegs = 44;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// An IPv4 TCP packet with `payload` bytes at sequence `seq`.
Bytes tcp4(std::uint32_t seq, std::size_t payload, std::uint16_t id) {
  // The fill also stays in the type-of-service byte and the urgent pointer, which are not set
  // below; they are equal in every packet, so they never stop a merge.
  Bytes p(40 + payload, 0x5a);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  put16(&p[4], id);
  put16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = 6;
  put32(&p[12], 0x0a000001);
  put32(&p[16], 0x0a000002);
  put16(&p[10], 0);
  put16(&p[10], static_cast<std::uint16_t>(~tavo::platform::checksum_fold({p.data(), 20})));
  put16(&p[20], 40000);
  put16(&p[22], 5201);
  put32(&p[24], seq);
  put32(&p[28], 1);
  // A 20-byte TCP header with ACK alone: the coalescer merges only such data segments, and a PSH
  // would end the run.
  p[32] = 0x50;
  p[33] = 0x10;
  put16(&p[34], 46720);
  // The TCP checksum stays zero, since the splitter recomputes it and the coalescer overwrites it
  // in a merged frame, neither checking it first.
  put16(&p[36], 0);
  return p;
}

void BM_SplitSuperPacket(benchmark::State& state) {
  Bytes frame(tavo::platform::kVnetHdrLen);
  tavo::platform::VnetHeader h;
  h.flags = tavo::platform::kVnetNeedsCsum;
  h.gso_type = tavo::platform::kVnetGsoTcp4;
  h.hdr_len = 40;
  h.gso_size = kSeg;
  h.csum_start = 20;
  h.csum_offset = 16;
  std::memcpy(frame.data(), &h, sizeof h);
  const Bytes pkt = tcp4(1, kSeg * kSegs, 1);
  frame.insert(frame.end(), pkt.begin(), pkt.end());
  PacketList out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first iteration the loop measures splitting and
    // not buffer growth.
    out.clear();
    benchmark::DoNotOptimize(tavo::platform::VnetSplitter::split(frame, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkt.size()));
}
BENCHMARK(BM_SplitSuperPacket);

void BM_CoalesceSegments(benchmark::State& state) {
  std::vector<Bytes> segs;
  // Sequence numbers run 1, 1449, 2897 and so on, each continuing the one before, so the whole
  // batch can merge into one frame.
  for (std::size_t i = 0; i < kSegs; ++i)
    segs.push_back(tcp4(static_cast<std::uint32_t>(1 + i * kSeg), kSeg, static_cast<std::uint16_t>(i)));
  const std::vector<std::span<const std::uint8_t>> spans(segs.begin(), segs.end());
  tavo::platform::VnetCoalescer c;
  for (auto _ : state) {
    c.build(spans);
    benchmark::DoNotOptimize(c.frames().size());
  }
  // Each segment counts with its own 40 header bytes, 44 * 1488 = 65472 per iteration, against
  // 63752 in the split benchmark.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegs * (kSeg + 40)));
}
BENCHMARK(BM_CoalesceSegments);

}  // namespace
