// Feeds arbitrary bytes to a stack instance as a sequence of packets:
// each packet is a 2-byte big-endian length followed by that many bytes; a length with the
// top bit set also advances the clock by one second before the packet.
// The instance has the catch-all TCP listener (accepting every held handshake) and UDP record.
#include <cstddef>
#include <cstdint>

#include "engine/dataplane/netstack/tests/test_util.hpp"

using namespace corvel::lwip;

namespace {
err_t on_recv(LwipContext* ctx, void*, tcp_pcb* pcb, pbuf* p, err_t) {
  if (p) {
    tcp_recved(ctx, pcb, static_cast<uint32_t>(p->tot_len()));
    // echo a little, to exercise the sending side
    uint8_t head[64];
    size_t n = pbuf_copy_partial(p, head, sizeof head, 0);
    if (n && tcp_write(ctx, pcb, head, static_cast<uint16_t>(n), TCP_WRITE_FLAG_COPY) == ERR_OK)
      tcp_output(ctx, pcb);
    pbuf_free(ctx, p);
  } else {
    tcp_close(ctx, pcb);
  }
  return ERR_OK;
}
err_t on_probe(LwipContext* ctx, void*, tcp_pcb* pcb) {
  tcp_recv(pcb, on_recv);
  tcp_nagle_disable(pcb);
  return ERR_OK;
}
void on_udp(void*, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t, const ip_addr_t*, uint16_t) {
  pbuf_free(nullptr, p);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  test::Harness h;
  // a small buffer pool, so that exhaustion and its relief are exercised too
  h.ctx->pools[MEMP_PBUF_POOL].limit = 8;
  tcp_pcb* pcb = tcp_new(h.ctx);
  ip_addr_t any = ip_addr_t::any_type();
  tcp_bind(h.ctx, pcb, &any, 0);
  err_t e;
  tcp_pcb* l = tcp_listen_with_backlog_and_err(h.ctx, pcb, 255, &e);
  tcp_set_probe(l, on_probe);
  udp_pcb* u = udp_new(h.ctx);
  udp_bind(h.ctx, u, &any, 0);
  udp_recv(u, on_udp, nullptr);
  std::vector<tcp_pcb*> held;
  size_t off = 0;
  while (off + 2 <= size) {
    uint16_t len = static_cast<uint16_t>((data[off] << 8) | data[off + 1]);
    off += 2;
    if (len & 0x8000) h.advance(1000);
    len &= 0x7FFF;
    if (len > size - off) len = static_cast<uint16_t>(size - off);
    h.input(test::Bytes(data + off, data + off + len));
    off += len;
    // complete every held handshake
    while (h.ctx->pending_pcbs) tcp_pending_accept(h.ctx, h.ctx->pending_pcbs);
    h.out.clear();
  }
  h.advance(130000);
  return 0;
}
