// IPv4 and IPv6 input and output, fragmentation, reassembly, ICMP, ICMPv6 and the
// reduced neighbour discovery of a tunnel interface (no link layer).
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/dataplane/netstack/stack.hpp"

namespace corvel::lwip {

namespace {

// Reads and writes go byte by byte in network order, so packet fields need neither alignment nor a
// particular host byte order: bytes 05 DC read as 0x05DC, 1500. The caller must have checked that
// the bytes exist.
inline uint16_t rd16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t rd32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Shared by every instance in the process, hence atomic. ip6_frag takes one value per packet, the
// first being 1, and the counter simply wraps.
std::atomic<uint32_t> g_ip6_frag_id{0};

// ip_data holds raw pointers into header copies local to the input functions, so it has to be
// reset before those copies go out of scope.
void clear_current(LwipContext* ctx) {
  ctx->ip_data = ip_current{};
}

// Matches ::ffff:a.b.c.d. ip6_input refuses such addresses on the wire, so an IPv6 packet cannot
// pass itself off as IPv4 traffic to the upper layers.
bool is_v4_mapped(const ip_addr_t& a) {
  static const uint8_t pre[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.addr.data(), pre, 12) == 0;
}

// Compares the 13 fixed bytes of ff02::1:ff00:0/104; the last three bytes carry the low end of the
// solicited address and are left to the caller.
bool is_solicited_node(const ip_addr_t& a) {
  static const uint8_t pre[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF};
  return std::memcmp(a.addr.data(), pre, 13) == 0;
}

// Keeps the last three bytes of the address behind the fixed prefix: fe80::1234:5678 gives
// ff02::1:ff34:5678.
ip_addr_t solicited_node_of(const ip_addr_t& a) {
  uint8_t b[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, a.addr[13], a.addr[14], a.addr[15]};
  return ip_addr_t::v6_bytes(b);
}

// A fragment's piece of the packet being fragmented: a custom buffer (pool FRAG_PBUF) that
// points into one buffer of the packet and holds a reference on it until it is released.
void frag_ref_free(LwipContext*, pbuf* q) {
  // Everything needed later is read out first, because q is gone after the delete. The reference
  // on the original buffer was taken in chain_refs and is given back here, along with the pool
  // element.
  auto* orig = static_cast<pbuf*>(q->custom_arg);
  LwipContext* owner = q->owner;
  void* elem = q->pool_elem;
  delete q;
  pbuf_free(owner, orig);
  memp_free(owner, MEMP_FRAG_PBUF, elem);
}

// Appends to `head` reference buffers covering `len` bytes of `src` from `offset`.
bool chain_refs(LwipContext* ctx, pbuf* head, pbuf* src, size_t offset, size_t len) {
  // No data is copied. With two buffers of 1000 bytes, offset 800 and len 400, the first yields a
  // 200-byte piece and the second another 200 from its start, so one fragment may need several
  // pool elements.
  for (pbuf* q = src; q && len; q = q->next) {
    // Buffers that lie wholly before the offset are skipped; the test also passes over empty
    // buffers, which would otherwise use up a pool element for nothing.
    if (offset >= q->len()) {
      offset -= q->len();
      continue;
    }
    size_t n = std::min(len, q->len() - offset);
    // The pool element is taken before anything is allocated, so a failure here has nothing to
    // undo. Pieces appended earlier stay on head and are released with it.
    void* elem = memp_malloc(ctx, MEMP_FRAG_PBUF);
    if (!elem) return false;
    auto* r = new pbuf;
    r->flags = PBUF_FLAG_IS_CUSTOM;
    r->type_internal = static_cast<uint8_t>(PBUF_REF);
    r->custom_free = frag_ref_free;
    r->len_ = r->tot_len_ = static_cast<uint32_t>(n);
    r->payload_ptr = q->payload() + offset;
    r->pool_elem = elem;
    r->owner = ctx;
    r->custom_arg = q;
    // This reference keeps the source buffer alive even if the caller frees the packet while a
    // fragment is still queued somewhere.
    pbuf_ref(q);
    pbuf_cat(head, r);
    len -= n;
    offset = 0;
  }
  // False when the packet ran out before len bytes were covered.
  return len == 0;
}

// sends a packet that already carries its IPv4 header
err_t ip4_send_built(LwipContext* ctx, pbuf* p, netif* n);
err_t ip4_frag(LwipContext* ctx, pbuf* p, netif* n, const ip_addr_t& dst);

}  // namespace

// ---------------------------------------------------------------- IPv4 reassembly table
Ip4Reassembly::~Ip4Reassembly() = default;

size_t Ip4Reassembly::datagrams() const {
  std::lock_guard<std::mutex> g(mu_);
  return list_.size();
}
size_t Ip4Reassembly::pbufs() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

// The caller must hold mu_. Erasing from a deque invalidates other iterators into it, so iterators
// kept across this call must be looked up again.
void Ip4Reassembly::drop_locked(std::deque<Datagram>::iterator it) {
  count_ -= it->pbufs;
  list_.erase(it);
}

// Drops the datagrams whose pool slot belongs to ctx. The table can hold datagrams started by
// several instances, and those of the others stay in place.
void Ip4Reassembly::release(LwipContext* ctx) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = list_.begin(); it != list_.end();) {
    if (it->slot.ctx == ctx) {
      count_ -= it->pbufs;
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
}

void ip_reass_release(LwipContext* ctx) {
  if (ctx->reass) ctx->reass->release(ctx);
}

// Takes ownership of the fragment on every path. Returns the complete packet once the last gap
// closes, and an empty vector both when more is needed and when the fragment is refused.
std::vector<uint8_t> Ip4Reassembly::add(LwipContext* ctx, pbuf* in, uint32_t now_ms) {
  PbufPtr p(in);
  const uint8_t* pkt = p->payload();
  size_t len = p->len();
  // Headers with options are refused: the rest of the method relies on the data starting at byte
  // 20.
  if (len < 20 || (pkt[0] & 0x0F) != 5) return {};
  uint16_t tot = rd16(pkt + 2);
  if (tot < 20 || tot > len) return {};
  uint16_t ff = rd16(pkt + 6);
  // The offset field counts units of 8 bytes: a value of 185 means that the data starts at byte
  // 1480 of the datagram.
  uint32_t start = uint32_t(ff & 0x1FFF) * 8;
  bool mf = ff & 0x2000;
  uint32_t dlen = tot - 20u;
  uint32_t end = start + dlen;
  // The finished packet is end plus a 20-byte header, and its length has to fit the 16-bit total
  // length field, so data may reach byte 65515 at most.
  if (end > 0xFFFFu - 20u) return {};
  // A fragment with more to follow must end on an 8-byte boundary, or the next offset could not be
  // expressed; an empty one would add nothing.
  if (mf && (dlen == 0 || dlen % 8 != 0)) return {};
  // The buffer is held until the datagram completes or expires, possibly by another
  // instance: keep only a plain heap buffer that belongs to no instance pool.
  if (p->next || (p->flags & PBUF_FLAG_IS_CUSTOM) || (p->type_internal & 0x0F) != PBUF_ALLOC_HEAP ||
      p->owner) {
    PbufPtr copy(pbuf_linearize(nullptr, p.get()));
    if (!copy) return {};
    p = std::move(copy);
    pkt = p->payload();
  }
  // The header is saved before it is stripped, since it serves both as the lookup key and as the
  // header of the result. The realloc to tot cuts off bytes that follow the packet in the buffer.
  std::array<uint8_t, 20> hdr;
  std::memcpy(hdr.data(), pkt, 20);
  pbuf_realloc(nullptr, p.get(), tot);
  pbuf_remove_header(p.get(), 20);
  const size_t clen = pbuf_clen(p.get());

  std::lock_guard<std::mutex> g(mu_);
  // Fragments belong together when source and destination (bytes 12 to 19) and identification
  // (bytes 4 and 5) agree.
  auto same = [&](const Datagram& d) {
    return std::memcmp(d.hdr.data() + 12, hdr.data() + 12, 8) == 0 &&
           std::memcmp(d.hdr.data() + 4, hdr.data() + 4, 2) == 0;
  };
  auto it = std::find_if(list_.begin(), list_.end(), same);
  // make room: at most max_pbufs_ buffers are held; evict the oldest other datagrams
  auto evict_other = [&]() -> bool {
    // The list is in arrival order, so the front is the oldest. The datagram this fragment belongs
    // to is passed over; false means that no other one is left to give up.
    auto victim = list_.begin();
    if (victim != list_.end() && it != list_.end() && victim == it) ++victim;
    if (victim == list_.end()) return false;
    bool had = it != list_.end();
    drop_locked(victim);  // invalidates `it`: find it again
    it = had ? std::find_if(list_.begin(), list_.end(), same) : list_.end();
    return true;
  };
  // Each round removes one datagram, so the loop ends. If the fragment's own datagram alone fills
  // the limit, the new fragment is dropped and the held ones stay.
  while (count_ + clen > max_pbufs_)
    if (!evict_other()) return {};
  if (it == list_.end()) {
    Datagram d;
    // an exhausted record pool gives up the oldest datagrams once more
    while (!d.slot.take(ctx, MEMP_REASSDATA))
      if (!evict_other()) return {};
    d.hdr = hdr;
    // The age counts from the first fragment to arrive and is not refreshed by later ones, so a
    // slow trickle cannot keep a datagram alive.
    d.born = now_ms;
    list_.push_back(std::move(d));
    it = std::prev(list_.end());
  }
  Datagram& d = *it;
  // The last fragment fixes the total length. A second last fragment must agree with it, and no
  // held or new fragment may reach beyond it.
  if (!mf) {
    if (d.have_last && d.total != end) return {};
    for (auto& f : d.frags)
      if (f.end > end) return {};
  } else if (d.have_last && end > d.total) {
    return {};
  }
  // insert by offset, dropping a fragment that overlaps what is held
  auto pos = std::find_if(d.frags.begin(), d.frags.end(), [&](const Frag& f) { return f.start >= start; });
  if (pos != d.frags.end() && pos->start < end) return {};
  if (pos != d.frags.begin() && std::prev(pos)->end > start) return {};
  if (dlen == 0 && !(start == 0 || !mf)) return {};
  d.frags.insert(pos, Frag{static_cast<uint16_t>(start), static_cast<uint16_t>(end), std::move(p)});
  // The two counters move together: count_ must stay the sum of pbufs over the list, as
  // drop_locked, release and expire subtract that number again.
  d.pbufs += clen;
  count_ += clen;
  // The header of the fragment at offset 0 replaces the one saved at creation, because fragments
  // can arrive in any order and the result carries the first one's header.
  if (start == 0) {
    d.have_first = true;
    d.hdr = hdr;
  }
  if (!mf) {
    d.have_last = true;
    d.total = end;
  }
  if (!d.have_first || !d.have_last) return {};
  // The fragments are sorted and do not overlap, so a gap shows up as a start that differs from
  // the end before it. With 0-1480 and 2960-4000 held, the walk stops at 1480.
  uint32_t at = 0;
  for (auto& fr : d.frags) {
    if (fr.start != at) return {};
    at = fr.end;
  }
  if (at != d.total) return {};
  std::vector<uint8_t> out(20 + d.total);
  std::memcpy(out.data(), d.hdr.data(), 20);
  for (auto& fr : d.frags)
    if (fr.end > fr.start) pbuf_copy_partial(fr.p.get(), out.data() + 20 + fr.start, fr.end - fr.start, 0);
  // The header now has to describe a whole packet: new total length, flags and offset cleared, and
  // a checksum computed over a zeroed checksum field.
  wr16(out.data() + 2, static_cast<uint16_t>(20 + d.total));
  wr16(out.data() + 6, 0);
  wr16(out.data() + 10, 0);
  wr16(out.data() + 10, inet_chksum(out.data(), 20));
  // The data has been copied into out by now; d and its fragments are gone after this call.
  drop_locked(it);
  return out;
}

// Removes every datagram that is too old, whichever instance started it, and returns the first
// fragment of each where offset 0 had arrived. Returning copies lets the caller send its errors
// after the lock is released.
std::vector<std::vector<uint8_t>> Ip4Reassembly::expire(uint32_t now_ms) {
  std::vector<std::vector<uint8_t>> firsts;
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = list_.begin(); it != list_.end();) {
    // The unsigned difference stays right when the millisecond clock wraps: born at 0xFFFFFF00 and
    // now at 0x100 gives an age of 512.
    if (uint32_t(now_ms - it->born) >= max_age_ms_) {
      if (it->have_first && !it->frags.empty() && it->frags.front().start == 0) {
        const auto& f0 = it->frags.front();
        size_t n = f0.end - f0.start;
        std::vector<uint8_t> q(20 + n);
        std::memcpy(q.data(), it->hdr.data(), 20);
        if (n) pbuf_copy_partial(f0.p.get(), q.data() + 20, n, 0);
        wr16(q.data() + 2, static_cast<uint16_t>(q.size()));
        firsts.push_back(std::move(q));
      }
      count_ -= it->pbufs;
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
  return firsts;
}

void ip_reass_tmr(LwipContext* ctx, void*) {
  if (!ctx->reass) return;
  // Code 1 reports that reassembly ran out of time. The errors leave through the instance whose
  // timer ran, even for datagrams that another instance sharing the table had started.
  for (auto& first : ctx->reass->expire(sys_now(ctx))) icmp_time_exceeded(ctx, first.data(), first.size(), 1);
}

// ---------------------------------------------------------------- IPv4
bool ip4_addr_isbroadcast(const ip_addr_t& a, const netif* n) {
  uint32_t v = a.v4_host();
  if (v == 0xFFFFFFFFu || v == 0) return true;
  if (!n || !(n->flags & NETIF_FLAG_BROADCAST)) return false;
  uint32_t ip = n->ip_addr.v4_host(), mask = n->netmask.v4_host();
  if (v == ip) return false;
  return (v & mask) == (ip & mask) && (v & ~mask) == (0xFFFFFFFFu & ~mask);
}

// The addresses play no part: the first interface carries everything, and the result is null when
// there is none.
netif* ip_route(LwipContext* ctx, const ip_addr_t*, const ip_addr_t*) {
  return ctx->netif_list;
}

// Answers an echo request and leaves p to the caller. It needs ip_data to be filled in, and takes
// the addresses and IP options from the header copy there.
static void icmp_input(LwipContext* ctx, pbuf* p, netif* inp) {
  // p starts at the ICMP header; the IP header sits right before it in the same buffer
  size_t hlen = ctx->ip_data.hdr_len;
  if (p->len() < 8 || hlen < 20) return;
  if (p->payload()[0] != 8) return;  // only echo requests
  const ip_addr_t& dst = ctx->ip_data.dst;
  // Requests to a group or broadcast address get no answer, so one packet cannot draw replies from
  // many hosts.
  if (dst.is_multicast() || ip4_addr_isbroadcast(dst, inp)) return;
  const uint8_t* ip = ctx->ip_data.hdr4;
  pbuf* r = pbuf_alloc(ctx, 14, hlen + p->len(), PBUF_RAM);
  if (!r) return;
  uint8_t* o = r->payload();
  // The request's header is reused with its options, then source and destination are swapped.
  // Changing the type alters the ICMP checksum, and the new length and TTL alter the header's, so
  // both are computed afresh with their fields zeroed first.
  std::memcpy(o, ip, hlen);
  std::memcpy(o + hlen, p->payload(), p->len());
  std::memcpy(o + 12, ip + 16, 4);
  std::memcpy(o + 16, ip + 12, 4);
  wr16(o + 2, static_cast<uint16_t>(hlen + p->len()));
  o[8] = 64;
  uint8_t* ic = o + hlen;
  ic[0] = 0;
  wr16(ic + 2, 0);
  wr16(ic + 2, inet_chksum(ic, p->len()));
  wr16(o + 10, 0);
  wr16(o + 10, inet_chksum(o, hlen));
  // Output functions do not consume the buffer, so the reply is freed here whether or not sending
  // succeeded.
  ip4_send_built(ctx, r, inp);
  pbuf_free(ctx, r);
}

// Quotes the offending packet's IP header and up to 8 bytes after it, enough to show the sender
// its ports. For a plain 20-byte header that is 28 bytes, 36 with the ICMP header. Without an
// interface nothing is sent.
static void icmp_error(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t type, uint8_t code) {
  if (len < 20) return;
  size_t ihl = size_t(pkt[0] & 0x0F) * 4;
  size_t q = std::min(len, ihl + 8);
  netif* n = ctx->netif_list;
  if (!n) return;
  // The headroom of 54 bytes leaves space for the IPv4 header that ip4_output_if_src puts in
  // front.
  pbuf* p = pbuf_alloc(ctx, 54, 8 + q, PBUF_RAM);
  if (!p) return;
  uint8_t* o = p->payload();
  std::memset(o, 0, 8);
  o[0] = type;
  o[1] = code;
  std::memcpy(o + 8, pkt, q);
  wr16(o + 2, inet_chksum(o, 8 + q));
  // The error goes back to the source address of the quoted packet, which is why at least 20 bytes
  // are required above.
  ip_addr_t dst = ip_addr_t::v4_bytes(pkt + 12);
  ip_addr_t src = n->ip_addr;
  ip4_output_if_src(ctx, p, &src, &dst, 64, 0, 1, n);
  pbuf_free(ctx, p);
}

void icmp_dest_unreach(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t code) {
  icmp_error(ctx, pkt, len, 3, code);
}
void icmp_time_exceeded(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t code) {
  icmp_error(ctx, pkt, len, 11, code);
}

static void ip4_deliver(LwipContext* ctx, pbuf* p, netif* inp);

// Consumes p on every path and reports ERR_OK even for packets it drops. The checks look at the
// first buffer, so a packet whose header length exceeds that buffer is discarded.
err_t ip4_input(LwipContext* ctx, pbuf* p, netif* inp) {
  if (!inp) inp = ctx->netif_list;
  const uint8_t* h = p->payload();
  size_t len = p->len();
  if (len < 20 || (h[0] >> 4) != 4) {
    pbuf_free(ctx, p);
    return ERR_OK;
  }
  size_t hlen = size_t(h[0] & 0x0F) * 4;
  size_t tot = rd16(h + 2);
  // Bytes after the IP length are padding and are cut off, so the transport does not take them for
  // data. A length larger than the buffer means a truncated packet, which the next test drops.
  if (tot < len) {
    pbuf_realloc(p, tot);
    len = p->len();
  }
  if (hlen < 20 || len < hlen || tot > len || tot < hlen) {
    pbuf_free(ctx, p);
    return ERR_OK;
  }
  ip_addr_t src = ip_addr_t::v4_bytes(h + 12), dst = ip_addr_t::v4_bytes(h + 16);
  // Multicast is taken in when the interface is up and has an address.
  if (dst.is_multicast() && (!(inp->flags & NETIF_FLAG_UP) || inp->ip_addr.is_any())) {
    pbuf_free(ctx, p);
    return ERR_OK;
  }
  if (ip4_addr_isbroadcast(src, inp) || src.is_multicast()) {
    pbuf_free(ctx, p);
    return ERR_OK;
  }
  // The mask covers the more-fragments bit and the 13 offset bits but leaves out don't-fragment
  // (0x4000), so an ordinary packet with that bit set goes straight to delivery.
  if (rd16(h + 6) & 0x3FFF) {
    if (!ctx->reass) {
      pbuf_free(ctx, p);
      return ERR_OK;
    }
    // add takes over p, so it must not be freed or read after this point.
    std::vector<uint8_t> whole = ctx->reass->add(ctx, p, sys_now(ctx));
    if (whole.empty()) return ERR_OK;
    if (ctx->reassembled_sink && ctx->reassembled_sink(std::move(whole))) return ERR_OK;
    // A sink may have moved the bytes out and still returned false; then nothing is left to
    // deliver.
    if (whole.empty()) return ERR_OK;
    // The rebuilt packet goes into a new buffer, and delivery continues as for a packet that
    // arrived whole.
    p = pbuf_from(whole.data(), whole.size(), 0);
  }
  ip4_deliver(ctx, p, inp);
  return ERR_OK;
}

static void ip4_deliver(LwipContext* ctx, pbuf* p, netif* inp) {
  const uint8_t* h = p->payload();
  size_t hlen = size_t(h[0] & 0x0F) * 4;
  // Checked again because reassembled packets also come through here.
  if (hlen < 20 || p->len() < hlen) {
    pbuf_free(ctx, p);
    return;
  }
  ctx->ip_data.current_netif = inp;
  ctx->ip_data.hdr4 = h;
  ctx->ip_data.hdr6 = nullptr;
  ctx->ip_data.hdr_len = static_cast<uint16_t>(hlen);
  ctx->ip_data.pkt_len = p->len();
  ctx->ip_data.src = ip_addr_t::v4_bytes(h + 12);
  ctx->ip_data.dst = ip_addr_t::v4_bytes(h + 16);
  ctx->ip_data.hop_limit = h[8];
  uint8_t proto = h[9];
  // keep the header bytes alive while the transport runs: they stay in front of the payload
  // (the longest header and 8 bytes after it, on the stack: no allocation per packet)
  std::array<uint8_t, 60 + 8> hdr_copy;
  std::memcpy(hdr_copy.data(), h, std::min(p->len(), hlen + 8));
  ctx->ip_data.hdr4 = hdr_copy.data();
  pbuf_remove_header(p, hlen);
  switch (proto) {
    // icmp_input leaves the buffer to this function, while tcp_input and udp_input take it over;
    // that is why the free appears in this case alone.
    case 1:
      icmp_input(ctx, p, inp);
      pbuf_free(ctx, p);
      break;
    case 6:
      tcp_input(ctx, p, inp);
      break;
    case 17:
      udp_input(ctx, p, inp);
      break;
    default: {
      const ip_addr_t& dst = ctx->ip_data.dst;
      if (!ip4_addr_isbroadcast(dst, inp) && !dst.is_multicast()) {
        // The header was stripped for the transports, but the error has to quote the packet from
        // its IP header on, so it is put back first.
        pbuf_add_header(p, hlen);
        icmp_dest_unreach(ctx, p->payload(), p->len(), 2);
      }
      pbuf_free(ctx, p);
    }
  }
  // hdr4 points at hdr_copy on this stack frame, so the context must be reset before returning.
  clear_current(ctx);
}

// Puts an IPv4 header in front of p and sends it. A null dst means that p already has its header.
// The caller keeps ownership, but p comes back with the header still attached.
err_t ip4_output_if_src(LwipContext* ctx, pbuf* p, const ip_addr_t* src, const ip_addr_t* dst, uint8_t ttl,
                        uint8_t tos, uint8_t proto, netif* n) {
  if (!n) return ERR_RTE;
  if (!dst) return ip4_send_built(ctx, p, n);
  // The 16-bit total length includes the header, so the payload may be at most 65515 bytes.
  if (p->tot_len() + 20 > 0xFFFF) return ERR_BUF;
  if (pbuf_add_header(p, 20)) return ERR_BUF;
  uint8_t* h = p->payload();
  h[0] = 0x45;
  h[1] = tos;
  wr16(h + 2, static_cast<uint16_t>(p->tot_len()));
  wr16(h + 4, ctx->ip_id);
  ctx->ip_id++;
  wr16(h + 6, 0);
  h[8] = ttl;
  h[9] = proto;
  wr16(h + 10, 0);
  // A missing source, or one that is not IPv4, goes out as 0.0.0.0.
  if (src && src->is_v4())
    std::memcpy(h + 12, src->addr.data(), 4);
  else
    std::memset(h + 12, 0, 4);
  std::memcpy(h + 16, dst->addr.data(), 4);
  wr16(h + 10, inet_chksum(h, 20));
  return ip4_send_built(ctx, p, n);
}

namespace {
// Common exit for packets with a complete header: those for the interface's own address loop back,
// those above the MTU are split, the rest go out as they are. An MTU of 0 means no limit.
err_t ip4_send_built(LwipContext* ctx, pbuf* p, netif* n) {
  if (p->len() < 20) return ERR_VAL;
  ip_addr_t dst = ip_addr_t::v4_bytes(p->payload() + 16);
  if (dst == n->ip_addr) return netif_loop_output(ctx, n, p);
  if (n->mtu && p->tot_len() > n->mtu) return ip4_frag(ctx, p, n, dst);
  return n->output(ctx, n, p, &dst);
}

// Sends p in pieces, each a fresh 20-byte header followed by references into p's data. An error in
// the middle stops the loop, but pieces already handed to the interface are not recalled.
err_t ip4_frag(LwipContext* ctx, pbuf* p, netif* n, const ip_addr_t& dst) {
  const uint8_t* h = p->payload();
  if ((h[0] & 0x0F) != 5) return ERR_VAL;
  if (p->len() < 20) {
    lwip_diag(ctx, "ip4_frag(): pbuf too short");
    return ERR_VAL;
  }
  size_t data_len = p->tot_len() - 20;
  if (data_len == 0) return ERR_OK;
  // Rounded down to a multiple of 8, as offsets are counted in 8-byte units: an MTU of 1500 gives
  // 1480 bytes of data per piece, 1400 gives 1376.
  size_t per = size_t((n->mtu - 20) / 8) * 8;
  if (per == 0) return ERR_VAL;
  uint16_t ff = rd16(h + 6);
  // The packet may itself be a fragment, so its offset is the base for the new ones and its
  // more-fragments bit survives on the final piece. With a base of 185 and 1480 bytes already
  // sent, the next offset field is 185 + 185 = 370.
  uint16_t base_off = ff & 0x1FFF;
  bool own_mf = ff & 0x2000;
  size_t done = 0;
  while (done < data_len) {
    size_t chunk_len = std::min(per, data_len - done);
    bool last = done + chunk_len == data_len;
    PbufPtr f(pbuf_alloc(ctx, 14, 20, PBUF_RAM));
    if (!f) return ERR_MEM;
    if (!chain_refs(ctx, f.get(), p, 20 + done, chunk_len)) return ERR_MEM;
    uint8_t* o = f->payload();
    std::memcpy(o, h, 20);
    uint16_t off = static_cast<uint16_t>(base_off + done / 8);
    if (!last || own_mf) off |= 0x2000;
    wr16(o + 6, off);
    wr16(o + 2, static_cast<uint16_t>(20 + chunk_len));
    wr16(o + 10, 0);
    wr16(o + 10, inet_chksum(o, 20));
    err_t e = n->output(ctx, n, f.get(), &dst);
    if (e != ERR_OK) return e;
    done += chunk_len;
  }
  return ERR_OK;
}
}  // namespace

// Chooses the family by the destination. A null dst takes the IPv4 path, so an IPv6 packet with a
// prebuilt header has to go through ip6_output_if_src directly.
err_t ip_output_if_src(LwipContext* ctx, pbuf* p, const ip_addr_t* src, const ip_addr_t* dst, uint8_t ttl,
                       uint8_t tos, uint8_t proto, netif* n) {
  if (dst && dst->is_v6()) return ip6_output_if_src(ctx, p, src, dst, ttl, tos, proto, n);
  return ip4_output_if_src(ctx, p, src, dst, ttl, tos, proto, n);
}

// ---------------------------------------------------------------- IPv6 helpers
static int ip6_scope(const ip_addr_t& a) {
  const auto& b = a.addr;
  if (b[0] == 0xFF) return b[1] & 0x0F;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return 2;
  bool loop = true;
  for (int i = 0; i < 15; ++i)
    if (b[i]) loop = false;
  if (loop && b[15] == 1) return 2;
  if ((b[0] & 0xFE) == 0xFC) return 8;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return 5;
  return 14;
}

// Returns a pointer into the interface's own address table, or null when it has no valid address.
// An address equal to the destination wins at once.
const ip_addr_t* ip6_select_source_address(const netif* n, const ip_addr_t& dst) {
  int dscope = ip6_scope(dst);
  const ip_addr_t* best = nullptr;
  int bscope = 0;
  bool bpref = false, bmatch = false;
  for (int i = 0; i < 3; ++i) {
    uint8_t st = n->ip6_addr_state[i];
    if (!(st & IP6_ADDR_VALID)) continue;
    const ip_addr_t& c = n->ip6_addr[i];
    if (c.addr == dst.addr) return &c;
    int cscope = ip6_scope(c);
    bool cpref = (st & IP6_ADDR_PREFERRED) == IP6_ADDR_PREFERRED;
    bool cmatch = std::memcmp(c.addr.data(), dst.addr.data(), 8) == 0;
    // The smallest scope that still covers the destination is wanted. For a global destination
    // (14), a global address displaces a link-local one (2); for a link-local destination the
    // link-local one displaces the global. At equal scope a preferred address wins, then one
    // sharing the first 64 bits.
    bool take = !best || (cscope < bscope && cscope >= dscope) || (cscope > bscope && bscope < dscope) ||
                (cscope == bscope && ((cpref && !bpref) || (cpref == bpref && cmatch && !bmatch)));
    if (take) {
      best = &c;
      bscope = cscope;
      bpref = cpref;
      bmatch = cmatch;
    }
  }
  return best;
}

// A learned path MTU comes first, then the interface's IPv6 MTU, then 1280, the least that every
// IPv6 link must carry. ctx may be null, which skips the cache.
uint16_t nd6_get_destination_mtu(LwipContext* ctx, const ip_addr_t& dst, const netif* n) {
  if (ctx) {
    int i = nd6_find_destination_cache_entry(ctx, dst);
    if (i >= 0 && ctx->nd6.destinations[i].pmtu > 0) return ctx->nd6.destinations[i].pmtu;
  }
  if (n && n->mtu6) return n->mtu6;
  return 1280;
}

// Each piece consists of the fixed header, a Fragment header and references into p. Everything
// after the 40-byte header, extension headers included, is treated as data to split.
static err_t ip6_frag(LwipContext* ctx, pbuf* p, netif* n, const ip_addr_t& dst, uint16_t mtu) {
  uint32_t id = g_ip6_frag_id.fetch_add(1) + 1;
  const uint8_t* h = p->payload();
  if (p->len() < 40) return ERR_VAL;
  size_t data_len = p->tot_len() - 40;
  // The 48 bytes are the fixed header and the Fragment header. An MTU of 1500 is rounded to 1496
  // and leaves 1448 bytes, a multiple of 8 as the offset field needs.
  size_t per = size_t(mtu & ~7u) - 48;
  size_t done = 0;
  while (done < data_len) {
    size_t chunk_len = std::min(per, data_len - done);
    bool last = done + chunk_len == data_len;
    PbufPtr f(pbuf_alloc(ctx, 14, 48, PBUF_RAM));
    if (!f) return ERR_MEM;
    if (!chain_refs(ctx, f.get(), p, 40 + done, chunk_len)) return ERR_MEM;
    uint8_t* o = f->payload();
    std::memcpy(o, h, 40);
    // The fixed header now names the Fragment header (44), and that header carries on the original
    // next-header value.
    o[6] = 44;
    wr16(o + 4, static_cast<uint16_t>(8 + chunk_len));
    o[40] = h[6];
    o[41] = 0;
    // The offset sits in the upper 13 bits in units of 8, which is the same as the byte offset
    // with its low three bits free for flags. At 1232 bytes with more to come the field is 0x04D0
    // | 1.
    wr16(o + 42, static_cast<uint16_t>((done & ~size_t(7)) | (last ? 0 : 1)));
    wr32(o + 44, id);
    err_t e = n->output_ip6(ctx, n, f.get(), &dst);
    if (e != ERR_OK) return e;
    done += chunk_len;
  }
  return ERR_OK;
}

// Loops packets for one of the interface's own addresses back to it. An interface MTU of 0 turns
// fragmentation off, even where a path MTU is known.
static err_t ip6_send_built(LwipContext* ctx, pbuf* p, netif* n, const ip_addr_t& dst) {
  if (netif_get_ip6_addr_match(n, dst) >= 0) return netif_loop_output(ctx, n, p);
  uint16_t mtu = nd6_get_destination_mtu(ctx, dst, n);
  if (n->mtu6 && p->tot_len() > mtu) return ip6_frag(ctx, p, n, dst, mtu);
  return n->output_ip6(ctx, n, p, &dst);
}

err_t ip6_output_if_src(LwipContext* ctx, pbuf* p, const ip_addr_t* src, const ip_addr_t* dst, uint8_t hl,
                        uint8_t tc, uint8_t nexth, netif* n) {
  if (!n) return ERR_RTE;
  if (!dst) {
    if (p->len() < 40) return ERR_VAL;
    return ip6_send_built(ctx, p, n, ip_addr_t::v6_bytes(p->payload() + 24));
  }
  size_t plen = p->tot_len();
  // Unlike in IPv4, the length field does not count the fixed header, so the payload itself may
  // use the full 65535 bytes.
  if (plen > 0xFFFF) return ERR_BUF;
  if (pbuf_add_header(p, 40)) return ERR_BUF;
  uint8_t* h = p->payload();
  // Version 6 and the traffic class; the flow label stays zero.
  wr32(h, (6u << 28) | (uint32_t(tc) << 20));
  wr16(h + 4, static_cast<uint16_t>(plen));
  h[6] = nexth;
  h[7] = hl;
  if (src && src->is_v6())
    std::memcpy(h + 8, src->addr.data(), 16);
  else
    std::memset(h + 8, 0, 16);
  std::memcpy(h + 24, dst->addr.data(), 16);
  return ip6_send_built(ctx, p, n, *dst);
}

// Body is a full ICMPv6 message of at least 4 bytes. Its checksum is filled in here over the
// pseudo header, so callers need not set it. The hop limit of 255 is what neighbour discovery
// receivers insist on, as nd6_input does.
static void icmp6_send(LwipContext* ctx, std::vector<uint8_t> body, const ip_addr_t& src,
                       const ip_addr_t& dst, netif* n) {
  wr16(body.data() + 2, 0);
  wr16(body.data() + 2, ip_chksum_pseudo(body.data(), body.size(), 58, src, dst));
  pbuf* p = pbuf_from(body.data(), body.size(), 54);
  ip6_output_if_src(ctx, p, &src, &dst, 255, 0, 58, n);
  pbuf_free(ctx, p);
}

// Sends an error to the source of the quoted packet. `from` sets the sender explicitly; without it
// one is selected, and nothing goes out if the interface has no valid address. data fills bytes 4
// to 7, the pointer in a parameter problem.
static void icmp6_error(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t type, uint8_t code,
                        uint32_t data, const ip_addr_t* from) {
  if (len < 40) return;
  netif* n = ctx->netif_list;
  if (!n) return;
  ip_addr_t osrc = ip_addr_t::v6_bytes(pkt + 8);
  ip_addr_t src;
  if (from) {
    src = *from;
  } else {
    const ip_addr_t* s = ip6_select_source_address(n, osrc);
    if (!s) return;
    src = *s;
  }
  // 1232 + 8 + 40 = 1280, so the error fits the minimum IPv6 MTU and needs no fragmentation.
  size_t q = std::min<size_t>(len, 1232);
  std::vector<uint8_t> b(8 + q);
  b[0] = type;
  b[1] = code;
  wr32(b.data() + 4, data);
  std::memcpy(b.data() + 8, pkt, q);
  icmp6_send(ctx, std::move(b), src, osrc, n);
}

void icmp6_dest_unreach(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t code) {
  icmp6_error(ctx, pkt, len, 1, code, 0, nullptr);
}
void icmp6_param_problem(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t code, uint32_t pointer) {
  icmp6_error(ctx, pkt, len, 4, code, pointer, nullptr);
}

// ---------------------------------------------------------------- IPv6 reassembly
static void ip6_reass_free(LwipContext* ctx, std::deque<Ip6ReassDatagram>::iterator it) {
  ctx->ip6_reass_pbufcount -= it->pbufs;
  ctx->reassdatagrams6.erase(it);
}

// The oldest datagram (smallest timer; on ties the one that arrived first, the list being
// kept in arrival order).
static std::deque<Ip6ReassDatagram>::iterator ip6_reass_oldest(LwipContext* ctx) {
  auto& L = ctx->reassdatagrams6;
  auto victim = L.end();
  for (auto j = L.begin(); j != L.end(); ++j)
    if (victim == L.end() || j->timer < victim->timer) victim = j;
  return victim;
}

// p: the whole packet (consumed; its buffer is held as the fragment's data); frag_off: offset
// of the Fragment header; nexth_pos: offset of the byte that names the Fragment header.
// Returns the reassembled packet or an empty vector.
static std::vector<uint8_t> ip6_reass(LwipContext* ctx, pbuf* in, size_t frag_off, size_t nexth_pos) {
  PbufPtr p(in);
  const uint8_t* pkt = p->payload();
  size_t len = p->len();
  const uint8_t* fh = pkt + frag_off;
  // Masking off the three low bits leaves the offset in bytes, with no multiplication by 8.
  uint32_t start = rd16(fh + 2) & 0xFFF8;
  bool more = fh[3] & 1;
  uint32_t id = rd32(fh + 4);
  // The caller has checked that the 8-byte Fragment header lies inside the packet, so this cannot
  // go below zero.
  size_t dlen = len - (frag_off + 8);
  uint32_t end = start + static_cast<uint32_t>(dlen);
  if (end > 0xFFFF) return {};
  if (dlen == 0 && more) return {};
  // ip6_input stores the addresses in ip_data before calling, and they form the key together with
  // the identification.
  ip_addr_t src = ctx->ip_data.src, dst = ctx->ip_data.dst;
  auto same = [&](const Ip6ReassDatagram& d) { return d.id == id && d.src == src && d.dst == dst; };
  auto& L = ctx->reassdatagrams6;
  auto it = std::find_if(L.begin(), L.end(), same);
  const size_t clen = pbuf_clen(p.get());
  if (it == L.end()) {
    PoolSlot slot;
    if (!slot.take(ctx, MEMP_IP6_REASSDATA)) {
      // give up the oldest datagrams until this fragment would fit, then try once more
      while (ctx->ip6_reass_pbufcount + clen > 10) {
        auto victim = ip6_reass_oldest(ctx);
        if (victim == L.end()) break;
        ip6_reass_free(ctx, victim);
      }
      if (!slot.take(ctx, MEMP_IP6_REASSDATA)) return {};
    }
    Ip6ReassDatagram d;
    d.id = id;
    d.src = src;
    d.dst = dst;
    d.slot = std::move(slot);
    L.push_back(std::move(d));
    it = std::prev(L.end());
  }
  // At most 10 buffers are held per instance. With 10 held, a new single-buffer fragment pushes
  // out the oldest datagram.
  while (ctx->ip6_reass_pbufcount + clen > 10) {
    // evict the oldest datagram; when that is this one, drop the fragment
    auto victim = ip6_reass_oldest(ctx);
    if (victim == it) {
      // A record created just above for this fragment holds nothing yet, so it is removed rather
      // than left to occupy a pool slot.
      if (it->frags.empty()) ip6_reass_free(ctx, it);
      return {};
    }
    ip6_reass_free(ctx, victim);
    // The erase invalidated `it`, so the datagram is looked up again by its key.
    it = std::find_if(L.begin(), L.end(), same);
  }
  auto& d = *it;
  // For a refused fragment: the record goes if it is empty, while fragments already held are left
  // untouched.
  auto discard = [&]() -> std::vector<uint8_t> {
    if (d.frags.empty()) ip6_reass_free(ctx, it);
    return {};
  };
  if (!more) {
    if (d.have_last && d.total != end) return discard();
    for (auto& f : d.frags)
      if (f.end > end) return discard();
  } else if (d.have_last && end > d.total) {
    return discard();
  }
  auto pos = std::find_if(d.frags.begin(), d.frags.end(), [&](const auto& f) { return f.start >= start; });
  if (pos != d.frags.end() && pos->start < end) return discard();
  if (pos != d.frags.begin() && std::prev(pos)->end > start) return discard();
  if (start == 0) {
    d.have_first = true;
    // The part in front of the Fragment header is kept, and the byte that named that header now
    // names what follows it. In a plain TCP fragment frag_off is 40 and byte 6 changes from 44 to
    // 6, so the result shows no trace of fragmentation.
    d.first_hdr.assign(pkt, pkt + frag_off);
    d.first_hdr[nexth_pos] = fh[0];
    d.nexth = fh[0];
  }
  pbuf_remove_header(p.get(), frag_off + 8);
  d.frags.insert(pos, Ip6ReassDatagram::Frag{start, end, std::move(p)});
  d.pbufs += clen;
  ctx->ip6_reass_pbufcount += clen;
  if (!more) {
    d.have_last = true;
    d.total = end;
  }
  if (!d.have_first || !d.have_last) return {};
  uint32_t at = 0;
  for (auto& f : d.frags) {
    if (f.start != at) return {};
    at = f.end;
  }
  if (at != d.total) return {};
  // The extension headers kept from the first fragment count towards the payload length as well.
  // With 8 such bytes and 65530 of data the sum is 65538, which the field cannot hold, so the
  // whole datagram is given up.
  if (d.first_hdr.size() - 40 + d.total > 0xFFFF) {
    ip6_reass_free(ctx, it);
    return {};
  }
  std::vector<uint8_t> out = d.first_hdr;
  out.resize(d.first_hdr.size() + d.total);
  for (auto& f : d.frags)
    if (f.end > f.start)
      pbuf_copy_partial(f.p.get(), out.data() + d.first_hdr.size() + f.start, f.end - f.start, 0);
  wr16(out.data() + 4, static_cast<uint16_t>(out.size() - 40));
  // out is a copy by now; d and its fragments end here.
  ip6_reass_free(ctx, it);
  return out;
}

// One call is one step of each datagram's timer. When it reaches zero the datagram is dropped, and
// its sender is told if the first fragment had arrived, since that part shows which packet was
// lost.
void ip6_reass_tmr(LwipContext* ctx, void*) {
  auto& L = ctx->reassdatagrams6;
  for (auto it = L.begin(); it != L.end();) {
    if (it->timer > 0) --it->timer;
    if (it->timer == 0) {
      if (it->have_first && !it->frags.empty() && it->frags.front().start == 0) {
        std::vector<uint8_t> q = it->first_hdr;
        const auto& f0 = it->frags.front();
        size_t at = q.size();
        q.resize(at + (f0.end - f0.start));
        if (f0.end > f0.start) pbuf_copy_partial(f0.p.get(), q.data() + at, f0.end - f0.start, 0);
        wr16(q.data() + 4, static_cast<uint16_t>(q.size() - 40));
        // The error is sent from the address the fragments were addressed to, not from a selected
        // one.
        ip_addr_t from = it->dst;
        icmp6_error(ctx, q.data(), q.size(), 3, 1, 0, &from);
      }
      ctx->ip6_reass_pbufcount -= it->pbufs;
      it = L.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------- ICMPv6 and IPv6 input
static void icmp6_input(LwipContext* ctx, pbuf* p, netif* inp) {
  if (p->len() < 8) {
    pbuf_free(ctx, p);
    return;
  }
  uint8_t type = p->payload()[0];
  switch (type) {
    case 2:
    case 134:
    case 135:
    case 136:
    case 137:
      nd6_input(ctx, p, inp);
      return;
    case 128: {
      if (ctx->ip_data.dst.is_multicast()) break;
      // The whole message is copied, so identifier, sequence number and data return unchanged;
      // only the type differs, and icmp6_send computes the new checksum.
      std::vector<uint8_t> b(p->payload(), p->payload() + p->len());
      b[0] = 129;
      ip_addr_t src = ctx->ip_data.dst, dst = ctx->ip_data.src;
      icmp6_send(ctx, std::move(b), src, dst, inp);
      break;
    }
    default:
      break;
  }
  pbuf_free(ctx, p);
}

// Consumes p on every path. Checks the fixed header, decides whether the destination is accepted,
// walks the extension headers, then hands over to a transport. A unicast destination is accepted
// whatever the address.
err_t ip6_input(LwipContext* ctx, pbuf* p, netif* inp) {
  if (!inp) inp = ctx->netif_list;
  const uint8_t* h = p->payload();
  size_t len = p->len();
  if (len < 40 || (h[0] >> 4) != 6) {
    pbuf_free(ctx, p);
    return ERR_OK;
  }
  size_t plen = rd16(h + 4);
  if (len < 40 + plen) {
    pbuf_free(ctx, p);
    return ERR_OK;
  }
  // Cuts off bytes beyond the stated payload. Pointer and length are read again afterwards, as the
  // buffer has just been changed.
  pbuf_realloc(p, 40 + plen);
  len = p->len();
  h = p->payload();
  uint8_t zone = netif_get_index(inp);
  ip_addr_t src = ip_addr_t::v6_bytes(h + 8), dst = ip_addr_t::v6_bytes(h + 24);
  if (is_v4_mapped(src) || is_v4_mapped(dst) || src.is_multicast()) {
    pbuf_free(ctx, p);
    return ERR_OK;
  }
  // Link-local addresses are ambiguous without an interface, so they get its zone; same6 compares
  // zones when the neighbour tables are searched.
  if (src.is_linklocal6()) src.zone = zone;
  if (dst.is_linklocal6() || (dst.is_multicast() && ((dst.addr[1] & 0x0F) == 1 || (dst.addr[1] & 0x0F) == 2)))
    dst.zone = zone;
  bool accepted = true;
  if (dst.is_multicast()) {
    static const uint8_t all1[16] = {0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t all2[16] = {0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    accepted = std::memcmp(dst.addr.data(), all1, 16) == 0 || std::memcmp(dst.addr.data(), all2, 16) == 0;
    if (!accepted && is_solicited_node(dst)) {
      // Tentative addresses count as well, or another node's probe for the same address would go
      // unseen while duplicate detection is running.
      for (int i = 0; i < 3; ++i)
        if ((inp->ip6_addr_state[i] & (IP6_ADDR_VALID | IP6_ADDR_TENTATIVE)) &&
            std::memcmp(inp->ip6_addr[i].addr.data() + 13, dst.addr.data() + 13, 3) == 0)
          accepted = true;
    }
  }
  // An unspecified source is allowed for solicited-node destinations, as a node checking an
  // address for duplicates has no source to use yet.
  if (!accepted || (src.is_any() && !is_solicited_node(dst))) {
    pbuf_free(ctx, p);
    return ERR_OK;
  }
  ctx->ip_data.current_netif = inp;
  ctx->ip_data.src = src;
  ctx->ip_data.dst = dst;
  ctx->ip_data.hop_limit = h[7];
  ctx->ip_data.pkt_len = len;
  uint8_t nexth = h[6];
  // Offset of the byte that names the header at off. It starts at the fixed header's next-header
  // field and moves along with the walk, for ip6_reass to patch and for the error pointer on an
  // unknown protocol.
  size_t nexth_pos = 6;
  size_t off = 40;
  auto drop = [&] {
    pbuf_free(ctx, p);
    clear_current(ctx);
    return ERR_OK;
  };
  for (bool more = true; more;) {
    switch (nexth) {
      case 0:
      case 60: {
        if (off + 2 > len) return drop();
        // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 1 means 16.
        size_t hl = (size_t(h[off + 1]) + 1) * 8;
        if (off + hl > len) return drop();
        size_t o = off + 2;
        while (o < off + hl) {
          uint8_t t = h[o];
          // This option is a single byte with no length field, so the general step below does not
          // apply to it.
          if (t == 0) {
            ++o;
            continue;
          }
          if (o + 2 > off + hl) return drop();
          size_t ol = size_t(h[o + 1]) + 2;
          bool skip = t == 1 || (t >= 1 && t <= 63) || t == 0xC2 || (nexth == 60 && t == 0xC9);
          if (!skip) {
            // The top two bits tell what to do with an option that is not understood: 01 drops
            // silently, 10 drops and reports, 11 reports only for a unicast destination. Each
            // report goes out before drop, because it quotes from the buffer that drop frees.
            switch (t >> 6) {
              case 0:
                break;
              case 1:
                return drop();
              case 2:
                icmp6_param_problem(ctx, h, len, 2, static_cast<uint32_t>(o));
                return drop();
              default:
                if (!dst.is_multicast()) icmp6_param_problem(ctx, h, len, 2, static_cast<uint32_t>(o));
                return drop();
            }
          }
          o += ol;
        }
        nexth_pos = off;
        nexth = h[off];
        off += hl;
        break;
      }
      case 43: {
        if (off + 4 > len) return drop();
        size_t hl = (size_t(h[off + 1]) + 1) * 8;
        if (off + hl > len) return drop();
        // With no segments left the header is simply stepped over. Otherwise an odd length, or a
        // type other than 2 or 3, is reported with a pointer to the offending byte.
        if (h[off + 3] != 0) {
          if (h[off + 1] & 1) {
            icmp6_param_problem(ctx, h, len, 0, static_cast<uint32_t>(off + 1));
            return drop();
          }
          if (h[off + 2] != 2 && h[off + 2] != 3) {
            icmp6_param_problem(ctx, h, len, 0, static_cast<uint32_t>(off + 2));
            return drop();
          }
        }
        nexth_pos = off;
        nexth = h[off];
        off += hl;
        break;
      }
      case 44: {
        if (off + 8 > len) return drop();
        bool m = h[off + 3] & 1;
        uint16_t foff = rd16(h + off + 2) & 0xFFF8;
        size_t dlen = len - (off + 8);
        // Pieces other than the last must be multiples of 8 bytes; the pointer 4 is the position
        // of the payload length field.
        if (m && dlen % 8 != 0) {
          icmp6_param_problem(ctx, h, len, 0, 4);
          return drop();
        }
        // Offset 0 with nothing to follow is a complete packet that merely carries a Fragment
        // header; it is read on without using the reassembly table.
        if (foff == 0 && !m) {
          nexth_pos = off;
          nexth = h[off];
          off += 8;
          break;
        }
        // This limits the recursion below to one level.
        if (ctx->ip6_reass_depth > 0) return drop();  // a fragment inside a reassembled packet
        // ip6_reass owns p from here on, so drop must not be used any more. The context is cleared
        // because the nested ip6_input fills in its own for the rebuilt packet.
        std::vector<uint8_t> whole = ip6_reass(ctx, p, off, nexth_pos);
        clear_current(ctx);
        if (whole.empty()) return ERR_OK;
        ctx->ip6_reass_depth++;
        err_t r = ip6_input(ctx, pbuf_from(whole.data(), whole.size()), inp);
        ctx->ip6_reass_depth--;
        return r;
      }
      case 59:
        return drop();
      default:
        more = false;
    }
  }
  // The transports get the packet without its headers; this copy keeps them, and up to 8 bytes
  // after them, readable through hdr6 until clear_current below.
  std::vector<uint8_t> hdr_copy(h, h + std::min(len, off + 8));
  ctx->ip_data.hdr6 = hdr_copy.data();
  ctx->ip_data.hdr4 = nullptr;
  ctx->ip_data.hdr_len = static_cast<uint16_t>(off);
  switch (nexth) {
    case 6:
      pbuf_remove_header(p, off);
      tcp_input(ctx, p, inp);
      break;
    case 17:
      pbuf_remove_header(p, off);
      udp_input(ctx, p, inp);
      break;
    case 58:
      pbuf_remove_header(p, off);
      icmp6_input(ctx, p, inp);
      break;
    default:
      if (!dst.is_multicast() && h[6] != 58)
        icmp6_param_problem(ctx, h, len, 1, static_cast<uint32_t>(nexth_pos));
      pbuf_free(ctx, p);
  }
  clear_current(ctx);
  return ERR_OK;
}

// ---------------------------------------------------------------- neighbour discovery
namespace {

const uint8_t kAllNodes[16] = {0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kAllRouters[16] = {0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// The zone is part of the identity: fe80::1 in zone 1 and fe80::1 in zone 0 are two different
// entries.
bool same6(const ip_addr_t& a, const ip_addr_t& b) {
  return a.addr == b.addr && a.zone == b.zone;
}
// The all-zero address marks a destination cache entry as free.
bool is_unset6(const ip_addr_t& a) {
  for (uint8_t v : a.addr)
    if (v) return false;
  return true;
}

// Router list entries point straight at neighbour entries, so a pointer to this one has to be
// cleared by the caller. Replacement and timeouts avoid the matter by leaving entries marked as
// routers alone.
void nd6_free_neighbor_cache_entry(LwipContext* ctx, int i) {
  // no packets are ever queued here, so there is nothing to drop
  ctx->nd6.neighbors[i] = nd6_neighbor_cache_entry{};
}

// Free, stale, probe, delay, reachable with least time, incomplete with most probes
// (no queue), incomplete with most probes; router entries are never replaced.
int nd6_new_neighbor_cache_entry(LwipContext* ctx) {
  auto& N = ctx->nd6.neighbors;
  for (size_t i = 0; i < N.size(); ++i)
    if (N[i].state == ND6_NO_ENTRY) return int(i);
  for (uint8_t want : {ND6_STALE, ND6_PROBE, ND6_DELAY})
    for (size_t i = 0; i < N.size(); ++i)
      if (N[i].state == want && !N[i].isrouter) {
        nd6_free_neighbor_cache_entry(ctx, int(i));
        return int(i);
      }
  // A low counter in a reachable entry means little time left; in an incomplete one a high counter
  // means many unanswered probes. Hence the opposite comparisons in the two loops.
  int pick = -1;
  for (size_t i = 0; i < N.size(); ++i)
    if (N[i].state == ND6_REACHABLE && !N[i].isrouter && (pick < 0 || N[i].counter < N[pick].counter))
      pick = int(i);
  if (pick < 0)
    for (size_t i = 0; i < N.size(); ++i)
      if (N[i].state == ND6_INCOMPLETE && !N[i].isrouter && (pick < 0 || N[i].counter > N[pick].counter))
        pick = int(i);
  if (pick < 0) return -1;
  nd6_free_neighbor_cache_entry(ctx, pick);
  return pick;
}

// Finds or creates the entry of a neighbour; -1 when the table holds only routers.
int nd6_neighbor_entry_for(LwipContext* ctx, const ip_addr_t& addr, netif* n) {
  // A new entry gets its address and interface but no state, so the caller has to set one; until
  // then the slot still counts as free and could be given out again.
  int i = nd6_find_neighbor_cache_entry(ctx, addr);
  if (i >= 0) return i;
  i = nd6_new_neighbor_cache_entry(ctx);
  if (i < 0) return -1;
  auto& e = ctx->nd6.neighbors[i];
  e.next_hop_address = addr;
  e.nif = n;
  return i;
}

// optlen must be at least 2. nd6_options guarantees 8 or more, and the smallest option yields 6
// address bytes.
void set_lladdr(nd6_neighbor_cache_entry& e, const uint8_t* opt, size_t optlen) {
  // option: type, length, address (padding included, up to 16 bytes kept)
  size_t l = std::min<size_t>(optlen - 2, e.lladdr.size());
  std::memcpy(e.lladdr.data(), opt + 2, l);
  e.lladdr_len = static_cast<uint8_t>(l);
}

// Walks the options after `fixed` bytes; returns false when the walk met a malformed option.
template <typename F>
bool nd6_options(const uint8_t* m, size_t len, size_t fixed, F&& f) {
  for (size_t o = fixed; o + 2 <= len;) {
    size_t ol = size_t(m[o + 1]) * 8;
    // A zero length would keep the loop on the same option for ever. Options before a malformed
    // one have already been passed to f by then.
    if (ol == 0 || o + ol > len) return false;
    f(m[o], m + o, ol);
    o += ol;
  }
  return true;
}

// Builds its message without icmp6_send because the caller wants the send result in *ok; ok may be
// null.
void nd6_send_rs(LwipContext* ctx, netif* n, bool* ok) {
  ip_addr_t dst = ip_addr_t::v6_bytes(kAllRouters);
  ip_addr_t src = n->ip6_addr[0];
  // The loopback address never leaves on an interface: a solicitation from it goes out
  // from the unspecified address, which carries no link-layer address option.
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool from_loopback = std::memcmp(src.addr.data(), kLoopback6, 16) == 0;
  if (from_loopback) src = ip_addr_t::v6_bytes(std::array<uint8_t, 16>{}.data());
  std::vector<uint8_t> b(from_loopback ? 8 : 16, 0);
  b[0] = 133;
  if (!from_loopback) {
    b[8] = 1;  // source link-layer address option; the tunnel has no link-layer address
    b[9] = 1;
  }
  wr16(b.data() + 2, ip_chksum_pseudo(b.data(), b.size(), 58, src, dst));
  pbuf* p = pbuf_from(b.data(), b.size(), 54);
  err_t e = ip6_output_if_src(ctx, p, &src, &dst, 255, 0, 58, n);
  pbuf_free(ctx, p);
  if (ok) *ok = e == ERR_OK;
}

void nd6_send_na(LwipContext* ctx, netif* n, const ip_addr_t& target, const ip_addr_t& to, uint8_t flags) {
  std::vector<uint8_t> b(24, 0);
  b[0] = 136;
  b[4] = flags;
  std::memcpy(b.data() + 8, target.addr.data(), 16);
  icmp6_send(ctx, std::move(b), target, to, n);
}

// Solicitation for `target`: to its solicited-node address, or to itself as a unicast probe.
void nd6_send_ns(LwipContext* ctx, netif* n, const ip_addr_t& target, bool unicast) {
  std::vector<uint8_t> b(24, 0);
  b[0] = 135;
  std::memcpy(b.data() + 8, target.addr.data(), 16);
  const ip_addr_t* src = ip6_select_source_address(n, target);
  // Without a valid address to send from, no solicitation goes out.
  if (!src) return;
  b.resize(32, 0);
  b[24] = 1;  // source link-layer address option
  b[25] = 1;
  icmp6_send(ctx, std::move(b), *src, unicast ? target : solicited_node_of(target), n);
}

}  // namespace

int nd6_find_neighbor_cache_entry(LwipContext* ctx, const ip_addr_t& addr) {
  auto& N = ctx->nd6.neighbors;
  for (size_t i = 0; i < N.size(); ++i)
    if (N[i].state != ND6_NO_ENTRY && same6(N[i].next_hop_address, addr)) return int(i);
  return -1;
}

int nd6_find_destination_cache_entry(LwipContext* ctx, const ip_addr_t& addr) {
  if (!addr.is_v6()) return -1;
  auto& D = ctx->nd6.destinations;
  // The index of the last hit is tried first, since successive packets often share a destination.
  // It is only a hint: the entry is compared in full before it is trusted.
  uint8_t c = ctx->nd6.cached_destination_index;
  if (c < D.size() && !is_unset6(D[c].destination_addr) && same6(D[c].destination_addr, addr)) return c;
  for (size_t i = 0; i < D.size(); ++i)
    if (!is_unset6(D[i].destination_addr) && same6(D[i].destination_addr, addr)) {
      ctx->nd6.cached_destination_index = static_cast<uint8_t>(i);
      return int(i);
    }
  return -1;
}

// Returns the entry's index, or -1 for an address that is not IPv6 or is all zeros, as that value
// marks free entries. An existing entry for dst is reused and loses its age and learned path MTU.
int nd6_new_destination_cache_entry(LwipContext* ctx, const ip_addr_t& dst, const ip_addr_t& next_hop) {
  if (!dst.is_v6() || is_unset6(dst)) return -1;
  int i = nd6_find_destination_cache_entry(ctx, dst);
  auto& D = ctx->nd6.destinations;
  if (i < 0) {
    // a free entry, else the oldest
    size_t pick = 0;
    for (size_t k = 0; k < D.size(); ++k) {
      if (is_unset6(D[k].destination_addr)) {
        pick = k;
        break;
      }
      // If the table is full, the highest age loses: ages 3, 9 and 5 select index 1. nd6_tmr
      // raises the ages.
      if (D[k].age > D[pick].age) pick = k;
    }
    i = int(pick);
  }
  D[i] = nd6_destination_cache_entry{};
  D[i].destination_addr = dst;
  D[i].next_hop_addr = next_hop;
  ctx->nd6.cached_destination_index = static_cast<uint8_t>(i);
  return i;
}

// Takes word from elsewhere that traffic to addr gets through and renews the neighbour behind it:
// the cached next hop, or addr itself if no destination entry exists.
void nd6_reachability_hint(LwipContext* ctx, const ip_addr_t& addr) {
  if (!addr.is_v6()) return;
  int d = nd6_find_destination_cache_entry(ctx, addr);
  const ip_addr_t& hop = d >= 0 ? ctx->nd6.destinations[d].next_hop_addr : addr;
  int i = nd6_find_neighbor_cache_entry(ctx, hop);
  if (i < 0) return;
  auto& e = ctx->nd6.neighbors[i];
  // Relies on the numeric order of the states: those up to ND6_REACHABLE are left as they are.
  if (e.state > ND6_REACHABLE) {
    e.state = ND6_REACHABLE;
    e.counter = ctx->nd6.reachable_time;
  }
}

void nd6_cleanup_netif(LwipContext* ctx, netif* n) {
  for (auto& pr : ctx->nd6.prefixes)
    if (pr.nif == n) pr = nd6_prefix_list_entry{};
  for (size_t i = 0; i < ctx->nd6.neighbors.size(); ++i)
    if (ctx->nd6.neighbors[i].nif == n) {
      // Routers that point at the entry are cleared before the entry itself, so no router refers
      // to an emptied neighbour.
      for (auto& r : ctx->nd6.routers)
        if (r.neighbor_entry == &ctx->nd6.neighbors[i]) r = nd6_router_list_entry{};
      nd6_free_neighbor_cache_entry(ctx, int(i));
    }
  // The whole destination cache is emptied, whichever interface an entry was used with.
  for (auto& d : ctx->nd6.destinations) d = nd6_destination_cache_entry{};
}

// Owns p and frees it through done on every path. It reads source, destination and hop limit from
// ip_data, so it has to run inside ip6_input.
void nd6_input(LwipContext* ctx, pbuf* p, netif* inp) {
  const uint8_t* m = p->payload();
  size_t len = p->len();
  auto done = [&] { pbuf_free(ctx, p); };
  // Routers lower the hop limit, so a value of 255 shows that the message was not forwarded on its
  // way here.
  if (len < 8 || ctx->ip_data.hop_limit != 255 || m[1] != 0) return done();
  const ip_addr_t& src = ctx->ip_data.src;
  auto& nd = ctx->nd6;
  switch (m[0]) {
    case 2: {  // packet too big: the quoted packet's destination
      // 8 bytes of ICMPv6 header and the quoted 40-byte IPv6 header, whose destination starts at
      // its byte 24.
      if (len < 48) return done();
      ip_addr_t dst = ip_addr_t::v6_bytes(m + 8 + 24);
      int i = nd6_find_destination_cache_entry(ctx, dst);
      if (i < 0) {
        // the destination may carry this interface's zone
        dst.zone = netif_get_index(inp);
        i = dst.is_linklocal6() ? nd6_find_destination_cache_entry(ctx, dst) : -1;
      }
      if (i >= 0) {
        // never below the smallest MTU every IPv6 link carries
        uint32_t mtu = std::clamp<uint32_t>(rd32(m + 4), 1280, 65535);
        nd.destinations[i].pmtu = static_cast<uint16_t>(mtu);
      }
      return done();
    }
    case 134: {  // router advertisement
      if (len < 16 || !src.is_linklocal6()) return done();
      // rs_count is the number of solicitations nd6_tmr still has to send. At 3 or more one is
      // sent at once; if that fails, 1 remains for the timer to try again. With a lower count the
      // advertisement ends the soliciting.
      if (inp->rs_count >= 3) {
        bool ok = false;
        nd6_send_rs(ctx, inp, &ok);
        inp->rs_count = ok ? 0 : 1;
      } else {
        inp->rs_count = 0;
      }
      uint16_t lifetime = rd16(m + 6);
      int ni = nd6_neighbor_entry_for(ctx, src, inp);
      if (ni >= 0) {
        auto& ne = nd.neighbors[ni];
        if (ne.state == ND6_NO_ENTRY) {
          ne.state = ND6_INCOMPLETE;
          ne.counter = 0;
        }
        ne.isrouter = 1;
        auto& R = nd.routers;
        // The router's existing record is refreshed, otherwise a free one is used. A lifetime of 0
        // is stored like any other, and nd6_tmr removes the router at its next run.
        auto r = std::find_if(R.begin(), R.end(), [&](auto& e) { return e.neighbor_entry == &ne; });
        if (r == R.end()) r = std::find_if(R.begin(), R.end(), [](auto& e) { return !e.neighbor_entry; });
        if (r != R.end()) {
          r->neighbor_entry = &ne;
          r->invalidation_timer = lifetime;
        }
      }
      // Zero means that the router leaves the value open, so the current one stays.
      if (uint32_t rt = rd32(m + 8)) nd.reachable_time = rt;
      if (uint32_t rt = rd32(m + 12)) nd.retrans_timer = rt;
      nd6_options(m, len, 16, [&](uint8_t t, const uint8_t* o, size_t ol) {
        if (t == 5) {
          uint32_t mtu = rd32(o + 4);
          if (mtu >= 1280 && mtu <= 65535) {
            // The result is the smallest of the interface MTU, the current IPv6 MTU and the
            // advertised one, so advertisements can lower the value but not raise it: after 1400,
            // a later 1500 still gives 1400. An interface MTU of 0 means no limit and is left out
            // on the next line.
            uint32_t v = std::min<uint32_t>({inp->mtu, inp->mtu6 ? inp->mtu6 : 65535u, mtu});
            if (inp->mtu == 0) v = std::min<uint32_t>(inp->mtu6 ? inp->mtu6 : 65535u, mtu);
            inp->mtu6 = static_cast<uint16_t>(v);
          }
        } else if (t == 3 && ol >= 32) {
          uint8_t plen = o[2];
          bool onlink = o[3] & 0x80;
          ip_addr_t pre = ip_addr_t::v6_bytes(o + 16);
          uint32_t valid = rd32(o + 4);
          // Prefixes are recorded when they are on-link, 64 bits long and not link-local; the
          // search below compares just those 8 bytes.
          if (onlink && plen == 64 && !pre.is_linklocal6()) {
            auto& P = nd.prefixes;
            auto e = std::find_if(P.begin(), P.end(), [&](auto& x) {
              return x.nif && std::memcmp(x.prefix.addr.data(), pre.addr.data(), 8) == 0;
            });
            if (e != P.end()) {
              // A known prefix takes over the new lifetime even if it is 0, which makes the next
              // timer run remove it. An unknown one with lifetime 0 is not added.
              e->invalidation_timer = valid;
            } else if (valid) {
              e = std::find_if(P.begin(), P.end(), [](auto& x) { return !x.nif; });
              if (e != P.end()) {
                e->nif = inp;
                e->prefix = pre;
                e->invalidation_timer = valid;
              }
            }
          }
        } else if (t == 1 && ni >= 0) {
          auto& ne = nd.neighbors[ni];
          set_lladdr(ne, o, ol);
          ne.state = ND6_REACHABLE;
          ne.counter = nd.reachable_time;
        }
      });
      return done();
    }
    case 135: {  // neighbour solicitation
      if (len < 24) return done();
      ip_addr_t target = ip_addr_t::v6_bytes(m + 8);
      if (target.is_multicast()) return done();
      int idx = -1;
      // A tentative address is matched only for a solicitation from the unspecified source, that
      // is, from another node checking the same address.
      for (int i = 0; i < 3; ++i)
        if (inp->ip6_addr[i].addr == target.addr &&
            ((inp->ip6_addr_state[i] & IP6_ADDR_VALID) ||
             ((inp->ip6_addr_state[i] & IP6_ADDR_TENTATIVE) && src.is_any())))
          idx = i;
      if (idx < 0) return done();
      ip_addr_t tgt = inp->ip6_addr[idx];
      if (src.is_any()) {
        nd6_send_na(ctx, inp, tgt, ip_addr_t::v6_bytes(kAllNodes), 0x20);
        // Two nodes are testing the same address at the same time, so this one gives it up.
        if (inp->ip6_addr_state[idx] & IP6_ADDR_TENTATIVE) inp->ip6_addr_state[idx] = IP6_ADDR_DUPLICATED;
        return done();
      }
      const uint8_t* lla = nullptr;
      size_t lla_len = 0;
      nd6_options(m, len, 24, [&](uint8_t t, const uint8_t* o, size_t ol) {
        if (t == 1) lla = o, lla_len = ol;
      });
      if (lla && !src.is_multicast()) {
        int ni = nd6_neighbor_entry_for(ctx, src, inp);
        if (ni >= 0) {
          auto& ne = nd.neighbors[ni];
          set_lladdr(ne, lla, lla_len);
          // The sender's address is now known, but not that it can hear us, so the entry goes
          // through the delay state towards a probe instead of counting as reachable.
          ne.state = ND6_DELAY;
          ne.counter = ND6_DELAY_FIRST_PROBE_TICKS;
        }
        nd6_send_na(ctx, inp, tgt, src, 0x60);
      }
      return done();
    }
    case 136: {  // neighbour advertisement
      if (len < 24) return done();
      ip_addr_t target = ip_addr_t::v6_bytes(m + 8);
      if (target.is_multicast()) return done();
      bool override_flag = m[4] & 0x20;
      const uint8_t* lla = nullptr;
      size_t lla_len = 0;
      nd6_options(m, len, 24, [&](uint8_t t, const uint8_t* o, size_t ol) {
        if (t == 2) lla = o, lla_len = ol;
      });
      if (target.is_linklocal6()) target.zone = netif_get_index(inp);
      int ni = nd6_find_neighbor_cache_entry(ctx, target);
      // The entry may have been stored without a zone, so a second lookup is made with zone 0.
      if (ni < 0 && target.zone) {
        target.zone = 0;
        ni = nd6_find_neighbor_cache_entry(ctx, target);
      }
      // Advertisements to a group can come from the holder of an address we use or are testing;
      // our copy is then marked as duplicated. Otherwise a known neighbour's link-layer address is
      // replaced if the override flag is set.
      if (ctx->ip_data.dst.is_multicast()) {
        bool ours = false;
        for (int i = 0; i < 3; ++i)
          if (inp->ip6_addr[i].addr == target.addr && inp->ip6_addr_state[i] != IP6_ADDR_INVALID) {
            inp->ip6_addr_state[i] = IP6_ADDR_DUPLICATED;
            ours = true;
          }
        if (!ours && override_flag && lla && ni >= 0) set_lladdr(nd.neighbors[ni], lla, lla_len);
      } else if (ni >= 0) {
        auto& ne = nd.neighbors[ni];
        // An address already known is kept unless override is set; an incomplete entry has none
        // yet and takes what is offered. Either way the answer shows that the neighbour is
        // reachable.
        if ((override_flag || ne.state == ND6_INCOMPLETE) && lla) set_lladdr(ne, lla, lla_len);
        ne.state = ND6_REACHABLE;
        ne.counter = nd.reachable_time;
      }
      return done();
    }
    case 137: {  // redirect
      if (len < 40 || !src.is_linklocal6()) return done();
      ip_addr_t target = ip_addr_t::v6_bytes(m + 8);
      ip_addr_t dest = ip_addr_t::v6_bytes(m + 24);
      if (dest.is_multicast()) return done();
      // A redirect changes an existing destination and does not create one, so it has no effect on
      // destinations that were not in use.
      int d = nd6_find_destination_cache_entry(ctx, dest);
      if (d < 0) return done();
      if (target.is_linklocal6()) target.zone = netif_get_index(inp);
      nd.destinations[d].next_hop_addr = target;
      const uint8_t* lla = nullptr;
      size_t lla_len = 0;
      nd6_options(m, len, 40, [&](uint8_t t, const uint8_t* o, size_t ol) {
        if (t == 2) lla = o, lla_len = ol;
      });
      if (lla) {
        int ni = nd6_find_neighbor_cache_entry(ctx, target);
        if (ni < 0) {
          ni = nd6_new_neighbor_cache_entry(ctx);
          if (ni >= 0) {
            auto& ne = nd.neighbors[ni];
            ne.next_hop_address = target;
            ne.nif = inp;
            set_lladdr(ne, lla, lla_len);
            ne.state = ND6_DELAY;
            ne.counter = ND6_DELAY_FIRST_PROBE_TICKS;
          }
        } else if (nd.neighbors[ni].state == ND6_INCOMPLETE) {
          auto& ne = nd.neighbors[ni];
          set_lladdr(ne, lla, lla_len);
          ne.state = ND6_DELAY;
          ne.counter = ND6_DELAY_FIRST_PROBE_TICKS;
        }
      }
      return done();
    }
    default:
      return done();
  }
}

// One run stands for one second: reachable times go down by 1000 ms, while router and prefix
// lifetimes go down by 1. It ages the caches, then handles address checks and router solicitations
// for the first interface.
void nd6_tmr(LwipContext* ctx, void*) {
  auto& nd = ctx->nd6;
  // neighbours
  for (size_t i = 0; i < nd.neighbors.size(); ++i) {
    auto& e = nd.neighbors[i];
    switch (e.state) {
      case ND6_INCOMPLETE:
        // Entries for routers are not freed here, because the router list points at them; they go
        // on being solicited.
        if (e.counter >= ND6_MAX_MULTICAST_SOLICIT && !e.isrouter) {
          nd6_free_neighbor_cache_entry(ctx, int(i));
        } else {
          ++e.counter;
          if (e.nif) nd6_send_ns(ctx, e.nif, e.next_hop_address, false);
        }
        break;
      case ND6_REACHABLE:
        // 30000 ms goes down by 1000 per run and turns stale on the thirtieth.
        if (e.counter <= 1000) {
          e.state = ND6_STALE;
          e.counter = 0;
        } else {
          e.counter -= 1000;
        }
        break;
      case ND6_STALE:
        ++e.counter;
        break;
      case ND6_DELAY:
        if (e.counter <= 1) {
          e.state = ND6_PROBE;
          e.counter = 0;
        } else {
          --e.counter;
        }
        break;
      case ND6_PROBE:
        if (e.counter >= ND6_MAX_UNICAST_SOLICIT && !e.isrouter) {
          nd6_free_neighbor_cache_entry(ctx, int(i));
        } else {
          ++e.counter;
          if (e.nif) nd6_send_ns(ctx, e.nif, e.next_hop_address, true);
        }
        break;
      default:
        break;
    }
  }
  // destinations
  for (auto& d : nd.destinations)
    if (!is_unset6(d.destination_addr)) ++d.age;
  // default routers
  for (auto& r : nd.routers) {
    if (!r.neighbor_entry) continue;
    // The decrement comes before the test, so lifetimes of 0 and 1 both end in this run.
    if (r.invalidation_timer > 0) --r.invalidation_timer;
    if (r.invalidation_timer == 0) {
      // Destinations that went through the router are forgotten, so a new next hop gets chosen for
      // them. Clearing isrouter makes the neighbour entry replaceable again, and has to come
      // before r is reset, as that loses the pointer.
      const ip_addr_t gone = r.neighbor_entry->next_hop_address;
      for (auto& d : nd.destinations)
        if (!is_unset6(d.destination_addr) && same6(d.next_hop_addr, gone)) d = nd6_destination_cache_entry{};
      r.neighbor_entry->isrouter = 0;
      r = nd6_router_list_entry{};
    }
  }
  // prefixes
  for (auto& pr : nd.prefixes) {
    if (!pr.nif) continue;
    if (pr.invalidation_timer > 0) --pr.invalidation_timer;
    if (pr.invalidation_timer == 0) pr = nd6_prefix_list_entry{};
  }
  netif* n = ctx->netif_list;
  if (!n) return;
  bool up = (n->flags & NETIF_FLAG_UP) && (n->flags & NETIF_FLAG_LINK_UP);
  for (int i = 0; i < 3; ++i) {
    uint8_t st = n->ip6_addr_state[i];
    if (!up || !(st & IP6_ADDR_TENTATIVE) || (st & IP6_ADDR_VALID)) continue;
    // Duplicate detection takes two runs: the first sends a solicitation for the address from the
    // unspecified source, and the next makes it preferred, unless nd6_input has marked it as
    // duplicated in between.
    if (!nd.dad_probed[i]) {
      std::vector<uint8_t> b(24, 0);
      b[0] = 135;
      std::memcpy(b.data() + 8, n->ip6_addr[i].addr.data(), 16);
      ip_addr_t any;
      any.type = IPADDR_TYPE_V6;
      icmp6_send(ctx, std::move(b), any, solicited_node_of(n->ip6_addr[i]), n);
      nd.dad_probed[i] = true;
    } else {
      n->ip6_addr_state[i] = IP6_ADDR_PREFERRED;
    }
  }
  // Counts 3, 2, 1, 0 between attempts, so a solicitation can go out on every fourth run.
  if (nd.rs_reduction == 0) {
    nd.rs_reduction = 3;
    if (n->rs_count > 0 && up && (n->ip6_addr_state[0] & IP6_ADDR_VALID) &&
        !(n->ip6_addr_state[0] & IP6_ADDR_DUPLICATED)) {
      bool ok = false;
      nd6_send_rs(ctx, n, &ok);
      // A failed send does not use up one of the remaining solicitations.
      if (ok) n->rs_count--;
    }
  } else {
    nd.rs_reduction--;
  }
}

}  // namespace corvel::lwip
