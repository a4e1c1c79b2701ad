// Bulk TCP through the netstack on one core: packets in through the input sink, data out
// of the stream (and the reverse), with a synthetic peer that acknowledges everything.
#include <benchmark/benchmark.h>

#include "engine/dataplane/netstack/netstack.hpp"
#include "engine/dataplane/netstack/tests/test_util.hpp"

namespace corvel::netstack {
namespace {

using lwip::test::Addr;

struct Conn {
  Netstack ns = new_netstack();
  std::shared_ptr<NetstackTcpListener> listener;
  std::unique_ptr<NetstackInput> input;
  std::unique_ptr<NetstackTcpStream> s;
  Addr c = Addr::v4(10, 0, 0, 2), d = Addr::v4(198, 18, 0, 9);
  uint32_t cseq = 1000, sack = 0;
  Waker w = [] {};

  Conn() {
    IoError e;
    ns.shared->lock.lock_blocking();
    listener = netstack_tcp_listen(ns.shared, &e);
    ns.shared->lock.unlock();
    input = std::make_unique<NetstackInput>(ns.shared);
    feed(pkt(cseq, 0, lwip::TCP_SYN, {}));
    listener_poll_accept(*listener, w, s);
    s->poll_pending_accept(w);
    Bytes out;
    ns.poll_output(w, out);
    sack = lwip::test::parse(out).seq + 1;
    cseq++;
    feed(pkt(cseq, sack, lwip::TCP_ACK, {}));
  }
  ~Conn() {
    s.reset();
    input.reset();
    drop_listener(listener);
  }
  Bytes pkt(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& data) {
    return lwip::test::tcp_packet(c, d, 40000, 443, seq, ack, flags, data, {1460, 65535});
  }
  void feed(Bytes p) {
    input->start_send(std::move(p));
    input->poll_flush(w);
  }
  // returns the highest sequence end among data segments sent by the stack
  uint32_t drain() {
    Bytes out;
    uint32_t end = sack;
    while (ns.poll_output(w, out) == Netstack::OutPoll::Packet) {
      if (out.size() > 40) {
        uint32_t seq =
            (uint32_t(out[24]) << 24) | (uint32_t(out[25]) << 16) | (uint32_t(out[26]) << 8) | out[27];
        size_t hl = size_t(out[32] >> 4) * 4;
        uint32_t e = seq + uint32_t(out.size() - 20 - hl);
        if (int32_t(e - end) > 0) end = e;
      }
    }
    return end;
  }
};

// Segments into the stack, read out of the stream.
void BM_TcpReceive(benchmark::State& state) {
  Conn k;
  size_t payload = size_t(state.range(0));
  Bytes tmpl = k.pkt(k.cseq, k.sack, lwip::TCP_ACK | lwip::TCP_PSH, Bytes(payload, 0x42));
  uint8_t buf[65536];
  for (auto _ : state) {
    Bytes p = tmpl;  // the stack does not verify checksums: patching the sequence is enough
    p[24] = uint8_t(k.cseq >> 24);
    p[25] = uint8_t(k.cseq >> 16);
    p[26] = uint8_t(k.cseq >> 8);
    p[27] = uint8_t(k.cseq);
    k.feed(std::move(p));
    k.cseq += uint32_t(payload);
    IoResult r = k.s->read(k.w, buf, sizeof buf);
    benchmark::DoNotOptimize(r.n);
    k.drain();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TcpReceive)->Arg(1460)->Arg(64);

// Stream writes out of the stack, acknowledged by the peer as they leave.
void BM_TcpSend(benchmark::State& state) {
  Conn k;
  size_t chunk = size_t(state.range(0));
  Bytes data(chunk, 0x17);
  int64_t bytes = 0, packets = 0;
  for (auto _ : state) {
    IoResult r = k.s->write(k.w, data.data(), data.size());
    if (r.is_ready()) bytes += int64_t(r.n);
    uint32_t end = k.drain();
    if (end != k.sack) {
      packets += 1;
      k.sack = end;
      k.feed(k.pkt(k.cseq, k.sack, lwip::TCP_ACK, {}));
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(packets);
}
BENCHMARK(BM_TcpSend)->Arg(16384)->Arg(64);

}  // namespace
}  // namespace corvel::netstack
