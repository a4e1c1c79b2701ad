// Heap use of a warm TCP flow through the dataplane, with the counting allocator
// linked as the tunnel executable links it: packets in as the provider hands them
// (dispatch to the flow's shard, the stack, the flow's relay, the direct socket to a
// loopback echo) and the echoed data out through the packet sink. Each iteration is one
// round: a 512-byte data segment in, its echo out, the echo's acknowledgement in. The
// counter is the heap bytes taken per segment that came in, once the flow is warm (its
// relay buffers, queues and socket at their sizes); the aim is none.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/dataplane/dataplane.hpp"
#include "engine/dataplane/tests/loopback_echo.hpp"
#include "engine/infra/memory/counting_alloc.hpp"
#include "lib/async/runtime.hpp"

namespace corvel::dataplane {
namespace {

namespace mem = corvel::infra::memory;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kClientPort = 40001;

std::uint16_t csum_fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}
std::uint32_t csum_add(std::uint32_t sum, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  return sum;
}

// An IPv4 TCP segment from 10.0.0.2:kClientPort to 127.0.0.1:`dport`, checksums filled,
// written into `buf` (no heap).
using SegmentBuf = std::array<std::uint8_t, 40 + 512>;
std::span<const std::uint8_t> segment(SegmentBuf& buf, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                                      std::uint8_t flags, std::span<const std::uint8_t> payload) {
  const std::size_t total = 40 + payload.size();
  std::uint8_t* p = buf.data();
  const std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                               0,    0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 127, 0, 0, 1};
  std::memcpy(p, ip, 20);
  const std::uint16_t ipsum = csum_fold(csum_add(0, p, 20));
  p[10] = static_cast<std::uint8_t>(ipsum >> 8);
  p[11] = static_cast<std::uint8_t>(ipsum);
  std::uint8_t* t = p + 20;
  const std::uint8_t tcp[20] = {static_cast<std::uint8_t>(kClientPort >> 8), static_cast<std::uint8_t>(kClientPort),
                                static_cast<std::uint8_t>(dport >> 8),       static_cast<std::uint8_t>(dport),
                                static_cast<std::uint8_t>(seq >> 24),        static_cast<std::uint8_t>(seq >> 16),
                                static_cast<std::uint8_t>(seq >> 8),         static_cast<std::uint8_t>(seq),
                                static_cast<std::uint8_t>(ack >> 24),        static_cast<std::uint8_t>(ack >> 16),
                                static_cast<std::uint8_t>(ack >> 8),         static_cast<std::uint8_t>(ack),
                                0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  std::memcpy(t, tcp, 20);
  if (!payload.empty()) std::memcpy(t + 20, payload.data(), payload.size());
  std::uint32_t sum = csum_add(0, p + 12, 8);
  sum += 6 + static_cast<std::uint32_t>(20 + payload.size());
  const std::uint16_t tsum = csum_fold(csum_add(sum, t, 20 + payload.size()));
  t[16] = static_cast<std::uint8_t>(tsum >> 8);
  t[17] = static_cast<std::uint8_t>(tsum);
  return {p, total};
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// What the client side of the flow has seen come out of the engine: the server's
// next sequence number and the payload bytes in order. Filled from the packet sink
// without taking memory.
struct ClientView {
  std::mutex mu;
  bool syn_ack = false;
  bool reset = false;
  std::uint32_t next = 0;      // the engine's next sequence number expected
  std::uint64_t received = 0;  // payload bytes taken in order

  void take(std::span<const std::uint8_t> p) {
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return;
    const std::size_t hl = (p[0] & 0x0f) * 4;
    if (p.size() < hl + 20) return;
    const std::uint8_t* t = p.data() + hl;
    const std::size_t thl = (t[12] >> 4) * 4;
    const std::uint8_t flags = t[13];
    const std::uint32_t seq = be32(t + 4);
    const std::size_t len = p.size() - hl - thl;
    std::lock_guard lock(mu);
    if (flags & 0x04) reset = true;
    if ((flags & 0x12) == 0x12) {
      syn_ack = true;
      next = seq + 1;
      return;
    }
    if (len > 0 && seq == next) {
      next += static_cast<std::uint32_t>(len);
      received += len;
    }
  }
};

// Waits (10 s at most) until `done` holds under the view's lock; sleeping allocates nothing.
template <class F>
bool wait_for(ClientView& v, F done) {
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard lock(v.mu);
      if (done()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(v.mu);
  return done();
}

void BM_WarmDirectFlowHeap(benchmark::State& state) {
  Echo echo;
  tavo::async::Runtime runtime("segment-heap", 2);
  ClientView view;
  DataplaneOptions o{
      .this_machine =
          [](const asio::ip::address& a) { return a == asio::ip::make_address("127.0.0.9") || a.is_unspecified(); },
      .executor = runtime.executor(),
      .deliver_packets =
          [&](const std::vector<std::span<const std::uint8_t>>& packets) {
            for (auto p : packets) view.take(p);
          },
      .engine = rules::build_engine_context(nullptr),
      // The flow measured is a direct TCP one: no DNS here.
      .dns = [] { return std::optional<dns::DnsContext>(); },
      .shard_count = 1,
  };
  auto dataplane = std::make_unique<EngineDataplane>(std::move(o));
  const std::uint16_t dport = echo.port();
  SegmentBuf buf;

  std::uint32_t seq = 1000;
  dataplane->dispatch_packet(segment(buf, dport, seq, 0, 0x02, {}));
  if (!wait_for(view, [&] { return view.syn_ack; })) {
    state.SkipWithError("no SYN-ACK");
    return;
  }
  ++seq;
  std::uint32_t ack = 0;
  {
    std::lock_guard lock(view.mu);
    ack = view.next;
  }
  dataplane->dispatch_packet(segment(buf, dport, seq, ack, 0x10, {}));

  std::array<std::uint8_t, 512> chunk{};
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i);
  std::uint64_t echoed = 0;
  // One round; each waits until the whole echo is back before it acknowledges it.
  auto round = [&] {
    dataplane->dispatch_packet(segment(buf, dport, seq, ack, 0x18, chunk));
    seq += static_cast<std::uint32_t>(chunk.size());
    echoed += chunk.size();
    if (!wait_for(view, [&] { return view.received >= echoed || view.reset; })) return false;
    ack += static_cast<std::uint32_t>(chunk.size());
    dataplane->dispatch_packet(segment(buf, dport, seq, ack, 0x10, {}));
    return !view.reset;
  };
  for (int k = 0; k < 64; ++k) {
    if (!round()) {
      state.SkipWithError("the flow did not echo");
      return;
    }
  }
  const std::uint64_t before = mem::heap_counters().first;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("the flow stopped echoing");
      break;
    }
    ++rounds;
  }
  const std::uint64_t after = mem::heap_counters().first;
  state.counters["heap_bytes_per_segment"] =
      rounds ? static_cast<double>(after - before) / (2.0 * static_cast<double>(rounds)) : 0.0;
  dataplane->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dataplane.reset();
}
BENCHMARK(BM_WarmDirectFlowHeap)->Iterations(512)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvel::dataplane
