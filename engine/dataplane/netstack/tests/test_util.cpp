/*
 * Builds raw IPv4 and IPv6 packets, decodes packets back into fields, and drives one stack
 * instance under a manual clock. The transport builders assemble a header plus payload, checksum
 * it, then wrap it in an IP header. Harness::input feeds such bytes into the stack, whose output
 * callback copies what it sends into the harness's queue. A test then drains that queue with take
 * and decodes each entry with parse. Time moves only through advance, which also runs the stack's
 * timeouts.
 */
#include "engine/dataplane/netstack/tests/test_util.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace corvel::lwip::test {

namespace {
// Stores big-endian, byte by byte, so the result does not depend on host byte order or on the
// alignment of p.
void w16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void w32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t r16(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}
uint32_t r32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

Addr Addr::v4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d) {
  Addr r;
  r.b[0] = a;
  r.b[1] = b1;
  r.b[2] = c;
  r.b[3] = d;
  return r;
}
Addr Addr::parse6(const char* text) {
  Addr r;
  r.v6 = true;
  inet_pton(AF_INET6, text, r.b);
  return r;
}
ip_addr_t Addr::ip() const {
  return v6 ? ip_addr_t::v6_bytes(b) : ip_addr_t::v4_bytes(b);
}

Bytes ip4_packet(const Addr& src, const Addr& dst, uint8_t proto, const Bytes& payload, uint8_t ttl,
                 uint16_t id, uint16_t frag) {
  Bytes p(20 + payload.size());
  p[0] = 0x45;
  // IPv4's total length counts the header, so a 3-byte payload gives 23. The field is 16 bits
  // wide, which limits the payload to 65515 bytes.
  w16(&p[2], uint16_t(p.size()));
  w16(&p[4], id);
  w16(&p[6], frag);
  p[8] = ttl;
  p[9] = proto;
  std::memcpy(&p[12], src.b, 4);
  std::memcpy(&p[16], dst.b, 4);
  // Must run after the other header fields are filled in and while bytes 10 and 11 are still zero,
  // because the sum covers all 20 header bytes, including the checksum field itself.
  w16(&p[10], inet_chksum(p.data(), 20));
  if (!payload.empty()) std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

Bytes ip6_packet(const Addr& src, const Addr& dst, uint8_t nexth, const Bytes& payload, uint8_t hop) {
  Bytes p(40 + payload.size());
  p[0] = 0x60;
  // Unlike IPv4, the length here leaves out the 40-byte fixed header.
  w16(&p[4], uint16_t(payload.size()));
  p[6] = nexth;
  p[7] = hop;
  std::memcpy(&p[8], src.b, 16);
  std::memcpy(&p[24], dst.b, 16);
  if (!payload.empty()) std::memcpy(&p[40], payload.data(), payload.size());
  return p;
}

// The family is chosen from src alone, so dst has to be of the same family.
Bytes ip_packet(const Addr& src, const Addr& dst, uint8_t proto, const Bytes& payload) {
  return src.v6 ? ip6_packet(src, dst, proto, payload) : ip4_packet(src, dst, proto, payload);
}

Bytes tcp_packet(const Addr& src, const Addr& dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                 uint8_t flags, const Bytes& payload, TcpOpts o) {
  size_t optlen = o.mss ? 4 : 0;
  Bytes t(20 + optlen + payload.size());
  w16(&t[0], sport);
  w16(&t[2], dport);
  w32(&t[4], seq);
  w32(&t[8], ack);
  // The upper four bits hold the header length in 32-bit words: 20 bytes gives 0x50, and 24 bytes
  // with the MSS option gives 0x60.
  t[12] = uint8_t(((20 + optlen) / 4) << 4);
  t[13] = flags;
  w16(&t[14], o.wnd);
  if (o.mss) {
    t[20] = 2;
    t[21] = 4;
    w16(&t[22], o.mss);
  }
  if (!payload.empty()) std::memcpy(&t[20 + optlen], payload.data(), payload.size());
  // Computed last because it covers ports, flags, options and payload, with its own field still
  // zero. The addresses enter through the pseudo header, so src and dst must be those passed to
  // ip_packet.
  w16(&t[16], ip_chksum_pseudo(t.data(), t.size(), 6, src.ip(), dst.ip()));
  return ip_packet(src, dst, 6, t);
}

Bytes udp_packet(const Addr& src, const Addr& dst, uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes u(8 + payload.size());
  w16(&u[0], sport);
  w16(&u[2], dport);
  w16(&u[4], uint16_t(u.size()));
  if (!payload.empty()) std::memcpy(&u[8], payload.data(), payload.size());
  w16(&u[6], ip_chksum_pseudo(u.data(), u.size(), 17, src.ip(), dst.ip()));
  return ip_packet(src, dst, 17, u);
}

// Sets ok once the IP version and minimum header size fit; checksum results are reported
// separately and do not affect it. Transport fields keep their defaults when the segment is too
// short or is a later IPv4 fragment, and payload then holds the raw bytes after the IP header.
Parsed parse(const Bytes& pkt) {
  Parsed r;
  r.total = pkt.size();
  if (pkt.empty()) return r;
  size_t off;
  const uint8_t* h = pkt.data();
  if ((h[0] >> 4) == 4) {
    if (pkt.size() < 20) return r;
    off = size_t(h[0] & 0xF) * 4;
    r.proto = h[9];
    r.ttl = h[8];
    r.id = r16(h + 4);
    r.frag = r16(h + 6);
    std::memcpy(r.src.b, h + 12, 4);
    std::memcpy(r.dst.b, h + 16, 4);
    r.ip4_csum_ok = inet_chksum(h, off) == 0;
  } else if ((h[0] >> 4) == 6) {
    if (pkt.size() < 40) return r;
    r.v6 = r.src.v6 = r.dst.v6 = true;
    off = 40;
    r.proto = h[6];
    r.ttl = h[7];
    std::memcpy(r.src.b, h + 8, 16);
    std::memcpy(r.dst.b, h + 24, 16);
  } else {
    return r;
  }
  r.ok = true;
  const uint8_t* t = h + off;
  size_t tl = pkt.size() - off;
  bool first_fragment = r.v6 || (r.frag & 0x1FFF) == 0;
  // The 0x3FFF mask takes in the more-fragments bit as well as the offset, but not don't-fragment.
  // With frag 0x2000 the ports are decoded yet the checksum is left unchecked, since it covers
  // data in other fragments; 0x4000 counts as whole.
  bool whole = r.v6 ? true : (r.frag & 0x3FFF) == 0;
  if (r.proto == 6 && tl >= 20 && first_fragment) {
    r.sport = r16(t);
    r.dport = r16(t + 2);
    r.seq = r32(t + 4);
    r.ack = r32(t + 8);
    r.flags = t[13];
    r.wnd = r16(t + 14);
    size_t hl = size_t(t[12] >> 4) * 4;
    for (size_t i = 20; i + 1 < hl && i < tl;) {
      if (t[i] == 0) break;
      if (t[i] == 1) {
        ++i;
        continue;
      }
      if (t[i] == 2 && i + 3 < tl) r.mss = r16(t + i + 2);
      // Other options are skipped by their length byte. A zero length still advances by one,
      // otherwise the loop would never end.
      i += t[i + 1] ? t[i + 1] : 1;
    }
    if (hl <= tl) r.payload.assign(t + hl, t + tl);
    // Summing a segment together with its stored checksum yields zero when the two agree.
    if (whole) r.l4_csum_ok = ip_chksum_pseudo(t, tl, 6, r.src.ip(), r.dst.ip()) == 0;
  } else if (r.proto == 17 && tl >= 8 && first_fragment) {
    r.sport = r16(t);
    r.dport = r16(t + 2);
    r.payload.assign(t + 8, t + tl);
    if (whole) r.l4_csum_ok = ip_chksum_pseudo(t, tl, 17, r.src.ip(), r.dst.ip()) == 0;
  } else if ((r.proto == 1 || r.proto == 58) && tl >= 8) {
    r.icmp_type = t[0];
    r.icmp_code = t[1];
    r.icmp_data = r32(t + 4);
    r.payload.assign(t + 8, t + tl);
    // ICMPv6 includes the pseudo header in its checksum, while ICMPv4 covers only the message.
    r.l4_csum_ok =
        r.proto == 1 ? inet_chksum(t, tl) == 0 : ip_chksum_pseudo(t, tl, 58, r.src.ip(), r.dst.ip()) == 0;
  } else {
    r.payload.assign(t, t + tl);
  }
  return r;
}

// Router solicitations (ICMPv6 type 133 right after the fixed header) are dropped by default, so
// the interface's own traffic does not upset packet counts. They still return ERR_OK, so the stack
// sees a successful send.
static err_t capture_output(LwipContext* ctx, netif*, pbuf* p, const ip_addr_t*) {
  auto* h = static_cast<Harness*>(ctx->instance);
  if (!h->keep_router_solicitations && p->len() > 40 && (p->payload()[0] >> 4) == 6 &&
      p->payload()[6] == 58 && p->payload()[40] == 133)
    return ERR_OK;
  // Sized by tot_len rather than len, so a packet spread over a pbuf chain becomes one contiguous
  // buffer.
  Bytes whole(p->tot_len());
  pbuf_copy_partial(p, whole.data(), whole.size(), 0);
  h->out.push_back(std::move(whole));
  return ERR_OK;
}

Harness::Harness() {
  lwip_init();
  ctx = lwip_ctx_new(this);
  // The clock reads now through this, and capture_output casts ctx->instance back to a Harness, so
  // the object must stay at the same address while ctx lives.
  ctx->clock = [this] { return now; };
  // re-create the cyclic timers against the manual clock
  ctx->next_timeout.clear();
  sys_timeouts_init(ctx);
  ctx->netif_list->output = capture_output;
  ctx->netif_list->output_ip6 = capture_output;
  ctx->netif_list->mtu = 1500;
  ctx->netif_list->mtu6 = 1500;
  ctx->diag = [](const char*) {};
}

Harness::~Harness() {
  lwip_ctx_free(ctx);
}

void Harness::input(const Bytes& pkt) {
  pbuf* p = pbuf_from(pkt.data(), pkt.size());
  ip_input(ctx, p, ctx->netif_list);
}

// Small steps let timers fire near their due time instead of all at the end: 600 ms runs as 250,
// 250 and 100. Passing 0 runs no timeouts.
void Harness::advance(uint32_t ms) {
  while (ms > 0) {
    uint32_t step = ms < 250 ? ms : 250;
    now += step;
    ms -= step;
    sys_check_timeouts(ctx);
  }
}

std::vector<Bytes> Harness::take() {
  std::vector<Bytes> r;
  // Swapping leaves out empty, so the next call returns only packets sent since this one.
  r.swap(out);
  return r;
}

}  // namespace corvel::lwip::test
