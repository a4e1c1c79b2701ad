// UDP: one catch-all record receives every datagram with its destination; sends take an
// explicit source address and port.
#include "engine/dataplane/netstack/stack.hpp"

namespace corvel::lwip {

namespace {
// Last automatic port tried, shared by all contexts, so it is advanced by compare-and-swap.
std::atomic<uint16_t> g_udp_port{0};

inline void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Compares the port alone, whatever the address, so automatic allocation is stricter than an
// explicit bind, which lets two specific addresses share a port.
bool port_in_use(LwipContext* ctx, const udp_pcb* self, uint16_t port) {
  for (udp_pcb* u = ctx->udp_pcbs; u; u = u->next)
    if (u != self && u->local_port == port) return true;
  return false;
}

uint16_t next_candidate(uint16_t c) {
  return c == 0xFFFF ? 49152 : static_cast<uint16_t>(c + 1);
}
}  // namespace

// Forcing the top two bits puts the seed in 49152 to 65535: low bits 0x0001 give 0xC001. Must run
// before the first automatic bind, because from its initial 0 the counter would hand out port 1
// next.
void udp_init() {
  g_udp_port.store(static_cast<uint16_t>(lwip_rand() | 0xC000));
}

// Returns null when no pool slot can be taken. The pcb owns its slot from here on, and it joins
// the context's list only in udp_bind.
udp_pcb* udp_new(LwipContext* ctx) {
  PoolSlot slot;
  if (!slot.take(ctx, MEMP_UDP_PCB)) return nullptr;
  auto* u = new udp_pcb;
  u->slot = std::move(slot);
  u->ttl = 64;
  return u;
}

// A null ip binds the IPv4 wildcard and port 0 asks for an automatic port. The pcb is written only
// once the port is settled, so ERR_USE leaves an earlier binding as it was.
err_t udp_bind(LwipContext* ctx, udp_pcb* pcb, const ip_addr_t* ip, uint16_t port) {
  if (!pcb) {
    lwip_diag(ctx, "udp_bind: invalid pcb");
    return ERR_ARG;
  }
  ip_addr_t addr = ip ? *ip : ip_addr_t::v4(0, 0, 0, 0);
  // link-local unicast and interface- or link-local multicast addresses need a zone
  bool scoped = addr.is_linklocal6() || (addr.is_v6() && addr.addr[0] == 0xFF &&
                                         ((addr.addr[1] & 0x0F) == 1 || (addr.addr[1] & 0x0F) == 2));
  if (scoped && !addr.zone) addr.zone = netif_get_index(&ctx->nif);
  if (port == 0) {
    bool found = false;
    // 16384 turns cover 49152 to 65535 exactly once when no one else moves the counter.
    for (int i = 0; i < 16384 && !found; ++i) {
      uint16_t cur = g_udp_port.load();
      uint16_t cand = next_candidate(cur);
      // advance the shared counter as one step; a lost race just tries the next candidate
      if (!g_udp_port.compare_exchange_strong(cur, cand)) {
        // No port was tested in this turn, so it is given back.
        --i;
        continue;
      }
      if (!port_in_use(ctx, pcb, cand)) {
        port = cand;
        found = true;
      }
    }
    if (!found) return ERR_USE;
  } else {
    for (udp_pcb* u = ctx->udp_pcbs; u; u = u->next) {
      if (u == pcb || u->local_port != port) continue;
      bool any_family = u->local_ip.type == IPADDR_TYPE_ANY || addr.type == IPADDR_TYPE_ANY;
      bool clash = any_family || (u->local_ip.type == addr.type &&
                                  (u->local_ip == addr || u->local_ip.is_any() || addr.is_any()));
      if (clash) return ERR_USE;
    }
  }
  pcb->local_ip = addr;
  pcb->local_port = port;
  bool listed = false;
  for (udp_pcb* u = ctx->udp_pcbs; u; u = u->next)
    if (u == pcb) listed = true;
  // A rebind must not push the pcb again: if it were already the head, its next would point to
  // itself and each list walk would spin forever.
  if (!listed) {
    pcb->next = ctx->udp_pcbs;
    ctx->udp_pcbs = pcb;
  }
  return ERR_OK;
}

void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* arg) {
  if (!pcb) {
    lwip_diag(nullptr, "udp_recv: invalid pcb");
    return;
  }
  pcb->recv = recv;
  pcb->recv_arg = arg;
}

// Unlinks the pcb if it is listed, then deletes it either way, so a pcb that was never bound can
// be passed too. The pointer is dead afterwards.
void udp_remove(LwipContext* ctx, udp_pcb* pcb) {
  if (!pcb) {
    lwip_diag(ctx, "udp_remove: invalid pcb");
    return;
  }
  for (udp_pcb** pp = &ctx->udp_pcbs; *pp; pp = &(*pp)->next)
    if (*pp == pcb) {
      *pp = pcb->next;
      break;
    }
  delete pcb;
}

// Consumes p on each path: it is freed here or handed to the recv callback, which then has to free
// it. With a pcb present, the list head gets the datagram whatever its destination port; only an
// empty list leads to an ICMP answer.
void udp_input(LwipContext* ctx, pbuf* p, netif* inp) {
  // len() covers the first buffer only, and the header is read straight from it, so all 8 bytes
  // must lie there.
  if (p->len() < 8) {
    pbuf_free(ctx, p);
    return;
  }
  const uint8_t* h = p->payload();
  uint16_t sport = static_cast<uint16_t>((h[0] << 8) | h[1]);
  uint16_t dport = static_cast<uint16_t>((h[2] << 8) | h[3]);
  if (ctx->udp_pcbs) {
    udp_pcb* u = ctx->udp_pcbs;
    if (pbuf_remove_header(p, 8) || !u->recv) {
      pbuf_free(ctx, p);
      return;
    }
    ip_addr_t src = ctx->ip_data.src, dst = ctx->ip_data.dst;
    u->recv(u->recv_arg, u, p, &src, sport, &dst, dport);
    return;
  }
  const ip_addr_t& dst = ctx->ip_data.dst;
  bool own = dst.is_v4() ? dst == inp->ip_addr : netif_get_ip6_addr_match(inp, dst) >= 0;
  // Only datagrams to the interface's own unicast address are answered, so a multicast or
  // broadcast never triggers an error reply.
  if (own && !dst.is_multicast() && !(dst.is_v4() && ip4_addr_isbroadcast(dst, inp))) {
    // quote the offending datagram: IP header plus the UDP part
    std::vector<uint8_t> pkt;
    const uint8_t* hdr = dst.is_v4() ? ctx->ip_data.hdr4 : ctx->ip_data.hdr6;
    pkt.assign(hdr, hdr + ctx->ip_data.hdr_len);
    pkt.insert(pkt.end(), p->payload(), p->payload() + p->len());
    if (dst.is_v4())
      icmp_dest_unreach(ctx, pkt.data(), pkt.size(), 3);
    else
      icmp6_dest_unreach(ctx, pkt.data(), pkt.size(), 4);
  }
  pbuf_free(ctx, p);
}

err_t udp_sendto(LwipContext* ctx, udp_pcb* pcb, pbuf* p, const ip_addr_t* dst, uint16_t dst_port,
                 const ip_addr_t* src, uint16_t src_port) {
  if (!pcb) return lwip_diag(ctx, "udp_sendto: invalid pcb"), ERR_ARG;
  if (!p) return lwip_diag(ctx, "udp_sendto: invalid pbuf"), ERR_ARG;
  if (!dst) return lwip_diag(ctx, "udp_sendto: invalid dst_ip"), ERR_ARG;
  if (!src) return lwip_diag(ctx, "udp_sendto: invalid src_ip"), ERR_ARG;
  if (pcb->local_ip.type != IPADDR_TYPE_ANY && pcb->local_ip.type != dst->type) return ERR_VAL;
  netif* n = pcb->netif_idx ? netif_get_by_index(ctx, pcb->netif_idx) : ctx->netif_list;
  if (!n) return ERR_RTE;
  // The header takes its source port from the pcb, so the port is stored there first. A src_port
  // of 0 makes udp_sendto_if_src bind an automatic one.
  pcb->local_port = src_port;
  return udp_sendto_if_src(ctx, pcb, p, dst, dst_port, n, false, 0, src);
}

err_t udp_sendto_if_src(LwipContext* ctx, udp_pcb* pcb, pbuf* p, const ip_addr_t* dst, uint16_t dst_port,
                        netif* n, bool have_chksum, uint16_t chksum, const ip_addr_t* src) {
  if (!pcb) return lwip_diag(ctx, "udp_sendto_if_src: invalid pcb"), ERR_ARG;
  if (!p) return lwip_diag(ctx, "udp_sendto_if_src: invalid pbuf"), ERR_ARG;
  if (!dst) return lwip_diag(ctx, "udp_sendto_if_src: invalid dst_ip"), ERR_ARG;
  if (!src) return lwip_diag(ctx, "udp_sendto_if_src: invalid src_ip"), ERR_ARG;
  if (!n) return lwip_diag(ctx, "udp_sendto_if_src: invalid netif"), ERR_ARG;
  if (pcb->local_ip.type != IPADDR_TYPE_ANY &&
      (pcb->local_ip.type != dst->type || pcb->local_ip.type != src->type))
    return ERR_VAL;
  if (src->type != dst->type) return ERR_VAL;
  if (pcb->local_port == 0) {
    err_t e = udp_bind(ctx, pcb, &pcb->local_ip, 0);
    if (e != ERR_OK) return e;
  }
  // 65527 plus the 8-byte header is 65535, the most the 16-bit length field can hold.
  if (p->tot_len() > 65527) return ERR_MEM;
  // the header goes in front of the payload when its buffer has room, else into a heap
  // buffer chained before it; the payload itself is never copied here
  uint8_t* const payload_at = p->payload();
  pbuf* q = p;
  if (pbuf_add_header(p, 8)) {
    q = pbuf_alloc(ctx, 54, 8, PBUF_RAM);
    if (!q) return ERR_MEM;
    if (p->tot_len()) pbuf_chain(q, p);
  }
  uint8_t* h = q->payload();
  size_t total = q->tot_len();
  wr16(h, pcb->local_port);
  wr16(h + 2, dst_port);
  wr16(h + 4, static_cast<uint16_t>(total));
  wr16(h + 6, 0);
  // Only IPv4 may go out with the checksum field left at 0, meaning none. The sum covers both
  // addresses, protocol 17, the UDP length and the datagram, and needs the field zeroed
  // beforehand.
  if (!(dst->is_v4() && (pcb->flags & 0x01))) {
    size_t alen = dst->is_v6() ? 16 : 4;
    uint32_t acc = lwip_chksum_sum(src->addr.data(), alen);
    acc = lwip_chksum_sum(dst->addr.data(), alen, acc);
    acc += 17 + static_cast<uint32_t>(total);
    // A given chksum is the complemented payload sum, so it is inverted back before the header is
    // added.
    if (have_chksum) {
      // the payload sum is known: add the header to it
      acc += static_cast<uint16_t>(~chksum);
      acc = lwip_chksum_sum(h, 8, acc);
    } else {
      acc += static_cast<uint16_t>(~inet_chksum_pbuf(q));
    }
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    uint16_t c = static_cast<uint16_t>(~acc);
    // A sum folding to 0xFFFF, such as 0x1FFFE, complements to 0, which would read as "no
    // checksum"; 0xFFFF is its equivalent.
    if (c == 0) c = 0xFFFF;
    wr16(h + 6, c);
  }
  err_t e = ip_output_if_src(ctx, q, src, dst, pcb->ttl, pcb->tos, 17, n);
  // In the in-place case the distance back to the saved payload start is measured, so headers that
  // lower layers left in front are stripped as well and the caller gets p back as passed.
  if (q != p)
    pbuf_free(ctx, q);  // the caller's payload keeps its own reference
  else
    pbuf_remove_header(p, size_t(payload_at - p->payload()));
  return e;
}

void udp_netif_ip_addr_changed(LwipContext* ctx, const ip_addr_t& old_addr, const ip_addr_t& new_addr) {
  // A wildcard old address would match and narrow the wildcard pcbs, and a wildcard new one would
  // widen a specific binding.
  if (old_addr.is_any() || new_addr.is_any()) return;
  for (udp_pcb* u = ctx->udp_pcbs; u; u = u->next)
    if (u->local_ip == old_addr) u->local_ip = new_addr;
}

}  // namespace corvel::lwip
