// TCP: connection records, held handshakes, segment input, data transfer,
// retransmission, congestion control and the TCP timers.
#include <algorithm>
#include <optional>

#include "engine/dataplane/netstack/stack.hpp"

namespace corvel::lwip {

namespace {

// Last port that tcp_bind handed out when asked for port 0. It is shared by every context in the
// process, so tcp_bind moves it on with compare-exchange rather than a plain store.
std::atomic<uint16_t> g_tcp_port{0};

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

// Sequence numbers wrap at 2^32, so order is the sign of the difference. For a = 0xFFFFFFF0 and b
// = 0x10, a - b is 0xFFFFFFE0, which is -32 as a signed number, so a comes before b. This holds
// while the two lie less than 2^31 apart; a plain < would fail at the wrap.
inline bool seq_lt(uint32_t a, uint32_t b) {
  return int32_t(a - b) < 0;
}
inline bool seq_leq(uint32_t a, uint32_t b) {
  return int32_t(a - b) <= 0;
}
inline bool seq_gt(uint32_t a, uint32_t b) {
  return int32_t(a - b) > 0;
}
inline bool seq_geq(uint32_t a, uint32_t b) {
  return int32_t(a - b) >= 0;
}
// Both ends are included, so callers testing a window pass its last byte, start + size - 1, and
// must first rule out a size of 0.
inline bool seq_between(uint32_t a, uint32_t b, uint32_t c) {
  return seq_geq(a, b) && seq_leq(a, c);
}

// Left shifts applied to the retransmission timeout in tcp_slowtmr, indexed by nrtx capped at 12.
// A base of 6 ticks becomes 12 on the first timeout (shift 1), 96 at nrtx 3 (shift 4) and stays at
// 768 from nrtx 6 on (shift 7).
constexpr uint8_t kBackoff[13] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};
// Slow ticks to wait between zero-window probes. It is indexed by persist_backoff - 1, so
// persist_backoff must stay within 1 to 7 while the persist timer runs; 0 means the timer is off.
constexpr uint8_t kPersistBackoff[7] = {3, 6, 12, 24, 48, 96, 120};

// Walks the links rather than the records, so the head needs no special case. A record that is not
// on the list leaves the list unchanged. Because next is cleared on removal, a loop that removes
// the current record has to save its successor first.
void list_remove(tcp_pcb** head, tcp_pcb* pcb) {
  for (tcp_pcb** pp = head; *pp; pp = &(*pp)->next)
    if (*pp == pcb) {
      *pp = pcb->next;
      pcb->next = nullptr;
      return;
    }
}
void list_push(tcp_pcb** head, tcp_pcb* pcb) {
  pcb->next = *head;
  *head = pcb;
}
// Compares addresses and does not read through pcb, so it can be asked about a record that a
// callback may already have deleted.
bool list_has(tcp_pcb* head, const tcp_pcb* pcb) {
  for (; head; head = head->next)
    if (head == pcb) return true;
  return false;
}

// Frees a record, or defers it to the end of input when input is working on it.
void tcp_free(LwipContext* ctx, tcp_pcb* pcb) {
  // Unlinking is the caller's job; no list is touched here. In the deferred case CLOSED makes
  // tcp_output ignore the record, while input_pcb_freed tells tcp_process and tcp_input to stop
  // using it and lets the closing step of tcp_input delete it, together with refused data that is
  // still attached.
  if (pcb == ctx->tcp_input_pcb) {
    pcb->state = CLOSED;
    ctx->in.input_pcb_freed = true;
    return;
  }
  if (pcb->refused_data) pbuf_free(ctx, pcb->refused_data);
  delete pcb;
}

// Drops what the record has queued and stops the retransmission timer (rtime -1). It does nothing
// in the three states tested first, so it must run before the state changes: to_time_wait purges
// first and sets TIME_WAIT afterwards, otherwise the queues would survive.
void tcp_pcb_purge(LwipContext* ctx, tcp_pcb* pcb) {
  if (pcb->state == CLOSED || pcb->state == LISTEN || pcb->state == TIME_WAIT) return;
  if (pcb->refused_data) {
    pbuf_free(ctx, pcb->refused_data);
    pcb->refused_data = nullptr;
  }
  pcb->ooseq.clear();
  pcb->unsent.clear();
  pcb->unacked.clear();
  pcb->rtime = -1;
  pcb->snd_queuelen = 0;
  pcb->unsent_oversize = 0;
}

// Limits a segment size to what fits one packet: 40 bytes of IPv6 header plus 20 of TCP, or 20
// plus 20 for IPv4. An MTU of 1500 gives 1440 and 1460. An MTU too small to hold the headers
// leaves mss as it came, which keeps the subtraction from wrapping.
uint16_t effective_mss(LwipContext* ctx, const tcp_pcb* pcb, uint16_t mss) {
  netif* n = ctx->netif_list;
  if (pcb->remote_ip.is_v6()) {
    uint16_t mtu = nd6_get_destination_mtu(ctx, pcb->remote_ip, n);
    return mtu > 60 ? std::min<uint16_t>(mss, static_cast<uint16_t>(mtu - 60)) : mss;
  }
  if (n && n->mtu > 40) return std::min<uint16_t>(mss, static_cast<uint16_t>(n->mtu - 40));
  return mss;
}

uint32_t tcp_next_iss(LwipContext* ctx) {
  ctx->iss += ctx->tcp_ticks;
  return ctx->iss;
}

tcp_pcb* tcp_alloc(LwipContext* ctx, uint8_t prio);

tcp_pcb* tcp_alloc_record(LwipContext* ctx, uint8_t prio) {
  // The pool element is what limits the number of records; the record itself comes from new and
  // carries the element in its slot. Null means the pool is exhausted, which tcp_alloc answers by
  // reclaiming other records.
  void* elem = memp_malloc(ctx, MEMP_TCP_PCB);
  if (!elem) return nullptr;
  auto* pcb = new tcp_pcb;
  pcb->slot.ctx = ctx;
  pcb->slot.type = MEMP_TCP_PCB;
  pcb->slot.elem = elem;
  pcb->prio = prio;
  pcb->snd_buf = TCP_SND_BUF;
  pcb->rcv_wnd = pcb->rcv_ann_wnd = TCP_WND;
  pcb->ttl = 64;
  // Holds until parse_options reads an MSS option from the peer; a SYN without one leaves this
  // value in place.
  pcb->mss = 536;
  pcb->rto = 6;
  // Equal to rto, because later timeouts are computed as (sa >> 3) + sv: with sa at 0 that again
  // gives 6 slow ticks.
  pcb->sv = 6;
  pcb->rtime = -1;
  // One byte lets the SYN pass the window test in tcp_output, since its payload length is 0, but
  // holds back data written before the handshake ends: its first byte already lies one past
  // lastack. tcp_process sets the real starting window on establishment.
  pcb->cwnd = 1;
  pcb->ssthresh = TCP_SND_BUF;
  pcb->tmr = ctx->tcp_ticks;
  // Marks the record as already handled in the current timer pass, so one created by a callback
  // during the pass is first visited in the next.
  pcb->last_timer = ctx->tcp_timer_ctr;
  pcb->recv = nullptr;  // tcp_recv_null
  pcb->keep_idle = TCP_KEEPIDLE_DEFAULT;
  return pcb;
}

// Stands in when no receive callback is set. Data is counted as consumed, which reopens the
// window, and thrown away; a null buffer with ERR_OK means the peer sent its FIN and is answered
// by closing this side too.
err_t tcp_recv_null(LwipContext* ctx, void*, tcp_pcb* pcb, pbuf* p, err_t err) {
  if (!pcb) {
    lwip_diag(ctx, "tcp_recv_null: invalid pcb");
    return ERR_ARG;
  }
  if (p) {
    tcp_recved(ctx, pcb, static_cast<uint32_t>(p->tot_len()));
    pbuf_free(ctx, p);
  } else if (err == ERR_OK) {
    return tcp_close(ctx, pcb);
  }
  return ERR_OK;
}

// The result decides who owns p. After ERR_OK the receiver has it, after ERR_ABRT the record is
// gone and callers leave p alone, and after another error the callers keep p as refused_data and
// offer it again later.
err_t call_recv(LwipContext* ctx, tcp_pcb* pcb, pbuf* p) {
  if (pcb->recv) return pcb->recv(ctx, pcb->callback_arg, pcb, p, ERR_OK);
  return tcp_recv_null(ctx, pcb->callback_arg, pcb, p, ERR_OK);
}

// ---------------------------------------------------------------- output
err_t send_raw(LwipContext* ctx, const tcp_pcb* pcb, std::vector<uint8_t>& seg, const ip_addr_t& src,
               const ip_addr_t& dst, uint8_t ttl, uint8_t tos) {
  netif* n = (pcb && pcb->netif_idx) ? netif_get_by_index(ctx, pcb->netif_idx) : ctx->netif_list;
  if (!n) return ERR_RTE;
  // The checksum field is part of the summed bytes and has to be 0 while the sum is taken.
  wr16(seg.data() + 16, 0);
  wr16(seg.data() + 16, ip_chksum_pseudo(seg.data(), seg.size(), 6, src, dst));
  pbuf* p = pbuf_from(seg.data(), seg.size(), 40);
  err_t e = ip_output_if_src(ctx, p, &src, &dst, ttl, tos, 6, n);
  pbuf_free(ctx, p);
  return e;
}

// Returns a zeroed block of header, options and data. The checksum is left at 0 for send_raw, and
// a caller that asked for data writes it from byte 20 on. The header length is stored in 4-byte
// words in the upper half of byte 12: 20 bytes give 0x50, and 4 option bytes more give 0x60, so
// optlen must be a multiple of 4.
std::vector<uint8_t> build_header(const tcp_pcb* pcb, uint32_t seqno, uint32_t ackno, uint8_t flags,
                                  uint16_t wnd, size_t optlen, size_t datalen) {
  std::vector<uint8_t> h(20 + optlen + datalen, 0);
  wr16(h.data(), pcb->local_port);
  wr16(h.data() + 2, pcb->remote_port);
  wr32(h.data() + 4, seqno);
  wr32(h.data() + 8, ackno);
  h[12] = static_cast<uint8_t>(((20 + optlen) / 4) << 4);
  h[13] = flags;
  wr16(h.data() + 14, wnd);
  return h;
}

// Records the highest sequence number the peer has been told it may send up to.
// tcp_update_rcv_ann_wnd measures window growth from this edge, so it moves where a window is
// really sent, not where one is merely computed.
void advance_ann_edge(tcp_pcb* pcb) {
  pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
}

err_t tcp_send_empty_ack(LwipContext* ctx, tcp_pcb* pcb) {
  auto h =
      build_header(pcb, pcb->snd_nxt, pcb->rcv_nxt, TCP_ACK, static_cast<uint16_t>(pcb->rcv_ann_wnd), 0, 0);
  advance_ann_edge(pcb);
  err_t e = send_raw(ctx, pcb, h, pcb->local_ip, pcb->remote_ip, pcb->ttl, pcb->tos);
  // After a failure both flags are raised: tcp_fasttmr looks at TF_ACK_DELAY and tcp_output at
  // TF_ACK_NOW, so whichever runs first tries the acknowledgement again.
  if (e != ERR_OK)
    pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
  else
    pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
  return e;
}

// ---------------------------------------------------------------- segment checksums
uint16_t fold16(uint32_t v) {
  while (v >> 16) v = (v & 0xFFFF) + (v >> 16);
  // One round is not always enough: 0x1FFFF folds to 0x10000 and then to 1, which is why the carry
  // is added back in a loop.
  return static_cast<uint16_t>(v);
}
uint16_t swap16(uint16_t v) {
  return static_cast<uint16_t>((v << 8) | (v >> 8));
}

// Adds the sum of `len` further payload bytes (summed as if they started on an even byte)
// to a segment's running sum. The running sum is kept byte-swapped while an odd number of
// bytes has been summed, so that the next piece can again be summed from an even start.
void seg_add_chksum(uint16_t chksum, size_t len, uint16_t* seg_chksum, uint8_t* swapped) {
  uint16_t helper = fold16(uint32_t(chksum) + *seg_chksum);
  // Take the bytes AA, then BB CC. The first piece sums to 0xAA00 and, being odd, is swapped to
  // 0x00AA. Adding 0xBBCC gives 0xBC76, and swapping back at the end gives 0x76BC. Summing AABB
  // and CC00 directly gives 0x176BB, folded to the same 0x76BC.
  if (len & 1) {
    *swapped = static_cast<uint8_t>(1 - *swapped);
    helper = swap16(helper);
  }
  *seg_chksum = helper;
}

// Sum of `len` bytes of a chain from `offset`, with the lanes of each buffer kept right.
void chain_chksum(const pbuf* p, size_t offset, size_t len, uint16_t* sum, uint8_t* swapped) {
  *sum = 0;
  *swapped = 0;
  for (; p && len; p = p->next) {
    // Buffers that lie wholly before the offset are skipped and shorten it. Once the first counted
    // buffer is found the offset is 0 for the rest. With 24 bytes of headers in a buffer of their
    // own and an offset of 24, counting starts at the first byte of the second buffer.
    if (offset >= p->len()) {
      offset -= p->len();
      continue;
    }
    size_t n = std::min(len, p->len() - offset);
    seg_add_chksum(static_cast<uint16_t>(lwip_chksum_sum(p->payload() + offset, n)), n, sum, swapped);
    len -= n;
    offset = 0;
  }
}

// The offset is counted from the payload pointer of the first buffer, so that pointer must stand
// at the TCP header, with no IP header in front of it.
void set_seg_chksum_from_chain(tcp_seg& seg) {
  chain_chksum(seg.p.get(), seg.hdrlen(), seg.len, &seg.chksum, &seg.chksum_swapped);
  seg.flags |= TF_SEG_DATA_CHECKSUMMED;
}

// Grows the last buffer of a chain by `n` bytes (its payload must continue there) and the
// totals of every buffer before it.
void chain_extend_last(pbuf* p, size_t n) {
  for (; p; p = p->next) {
    p->tot_len_ += static_cast<uint32_t>(n);
    if (!p->next) p->len_ += static_cast<uint32_t>(n);
  }
}

pbuf* chain_last(pbuf* p) {
  while (p && p->next) p = p->next;
  return p;
}

// Bytes free behind the payload of a buffer that carries its own data.
size_t buffer_spare(const pbuf* p) {
  if (!p || !p->base || !(p->type_internal & PBUF_TYPE_FLAG_DATA_FOLLOWS)) return 0;
  return size_t(p->base + p->cap - (p->payload() + p->len()));
}

// Puts the TCP header in front of a buffer chain that holds `optlen` option bytes and then
// the payload, and wraps it in a segment record. Fails (freeing the chain) when no record
// or no header room can be had.
std::optional<tcp_seg> tcp_create_segment(LwipContext* ctx, const tcp_pcb* pcb, pbuf* p, uint8_t hdrflags,
                                          uint32_t seqno, uint8_t optflags) {
  size_t optlen = (optflags & TF_SEG_OPTS_MSS) ? 4 : 0;
  tcp_seg seg;
  // Ownership passes to the segment before anything can fail, so each early return below also
  // frees the buffer chain and callers must not free it again.
  seg.p.reset(p);
  if (!seg.slot.take(ctx, MEMP_TCP_SEG)) return std::nullopt;
  seg.flags = optflags;
  seg.seqno = seqno;
  seg.len = static_cast<uint16_t>(p->tot_len() - optlen);
  if (pbuf_add_header(p, 20)) return std::nullopt;
  uint8_t* h = p->payload();
  seg.tcphdr = h;
  wr16(h, pcb->local_port);
  wr16(h + 2, pcb->remote_port);
  wr32(h + 4, seqno);
  // Acknowledgement number, window and checksum stay 0 here. tcp_output_segment fills them at each
  // sending, because rcv_nxt and the announced window may have moved since the data was queued.
  wr32(h + 8, 0);
  h[12] = static_cast<uint8_t>(((20 + optlen) / 4) << 4);
  h[13] = hdrflags;
  wr16(h + 14, 0);
  wr16(h + 16, 0);
  wr16(h + 18, 0);
  return seg;
}

// The segment's buffer is still held by someone else (a packet not yet sent on): it is
// neither sent again nor moved.
bool seg_busy(const tcp_seg& seg) {
  return seg.p && seg.p->ref > 1;
}

err_t tcp_output_segment(LwipContext* ctx, tcp_pcb* pcb, tcp_seg& seg, netif* n) {
  // Reported as success, so tcp_output goes on and files the segment under unacked as if it had
  // been sent now. Writing to the header below while another holder still has the buffer would
  // change a packet that is on its way.
  if (seg_busy(seg)) return ERR_OK;
  pbuf* p = seg.p.get();
  // an earlier sending left the IP header in front: start again at the TCP header
  if (p->payload() != seg.tcphdr) pbuf_remove_header(p, size_t(seg.tcphdr - p->payload()));
  uint8_t* h = seg.tcphdr;
  // ACK is added to whatever was queued, which turns the SYN from tcp_pending_accept into a
  // SYN-ACK.
  h[13] = static_cast<uint8_t>(h[13] | TCP_ACK);
  wr32(h + 8, pcb->rcv_nxt);
  wr16(h + 14, static_cast<uint16_t>(pcb->rcv_ann_wnd));
  advance_ann_edge(pcb);
  if (seg.flags & TF_SEG_OPTS_MSS) {
    // Option kind 2 with a length of 4 announces our own segment size. These bytes lie directly
    // behind the 20-byte header, in the 4 bytes tcp_enqueue_flags reserved for them.
    h[20] = 2;
    h[21] = 4;
    wr16(h + 22, effective_mss(ctx, pcb, TCP_MSS_MAX));
  }
  // A running timer is left alone; -1 means stopped. Restarting it for each segment would let a
  // steady stream of new data postpone the timeout of the oldest one.
  if (pcb->rtime < 0) pcb->rtime = 0;
  // One round trip is measured at a time, and 0 means none is running. tcp_receive ends the
  // measurement once an acknowledgement passes rtseq.
  if (pcb->rttest == 0) {
    pcb->rttest = ctx->tcp_ticks;
    pcb->rtseq = seg.seqno;
  }
  // checksum: pseudo header, TCP header, and the payload sum kept since the data was queued
  if (!(seg.flags & TF_SEG_DATA_CHECKSUMMED)) set_seg_chksum_from_chain(seg);
  size_t hlen = seg.hdrlen();
  size_t total = p->tot_len();
  const ip_addr_t& src = pcb->local_ip;
  const ip_addr_t& dst = pcb->remote_ip;
  size_t alen = src.is_v6() ? 16 : 4;
  wr16(h + 16, 0);
  uint32_t acc = lwip_chksum_sum(src.addr.data(), alen);
  acc = lwip_chksum_sum(dst.addr.data(), alen, acc);
  // Protocol number 6 and the TCP length complete the pseudo header; the addresses were summed
  // just before.
  acc += 6u + static_cast<uint32_t>(total & 0xFFFF) + static_cast<uint32_t>(total >> 16);
  acc = lwip_chksum_sum(h, hlen, acc);
  // A payload with an odd number of bytes left its sum byte-swapped, so it is turned back before
  // joining the others. Using the stored sum means a retransmission need not read the payload
  // again.
  acc += seg.chksum_swapped ? swap16(seg.chksum) : seg.chksum;
  wr16(h + 16, static_cast<uint16_t>(~fold16(acc)));
  err_t e = ip_output_if_src(ctx, p, &src, &dst, pcb->ttl, pcb->tos, 6, n);
  // Sending put an IP header in front. Removing it brings the payload pointer back to the TCP
  // header, from which tcp_split_unsent_seg and the checksum helpers count their offsets.
  if (p->payload() != seg.tcphdr) pbuf_remove_header(p, size_t(seg.tcphdr - p->payload()));
  return e;
}

// Keeps the queue in sequence order. A retransmitted segment goes out again after newer ones were
// already filed here, so appending would break the front-to-back release in tcp_receive.
void insert_unacked(tcp_pcb* pcb, tcp_seg&& seg) {
  auto& U = pcb->unacked;
  auto pos = std::find_if(U.begin(), U.end(), [&](const tcp_seg& s) { return seq_gt(s.seqno, seg.seqno); });
  U.insert(pos, std::move(seg));
}

// Puts a segment that must be sent again ahead of newer data still waiting, so tcp_output sends
// the missing part first.
void insert_unsent_ordered(tcp_pcb* pcb, tcp_seg&& seg) {
  auto& U = pcb->unsent;
  auto pos = std::find_if(U.begin(), U.end(), [&](const tcp_seg& s) { return seq_gt(s.seqno, seg.seqno); });
  U.insert(pos, std::move(seg));
}

// Queues a SYN or FIN without payload. Such a flag occupies one sequence number, hence the step of
// snd_lbb. ERR_MEM leaves the queue and snd_lbb unchanged, so the call can be repeated;
// tcp_close_shutdown_fin relies on that.
err_t tcp_enqueue_flags(LwipContext* ctx, tcp_pcb* pcb, uint8_t flags) {
  uint8_t optflags = (flags & TCP_SYN) ? TF_SEG_OPTS_MSS : 0;
  size_t optlen = optflags ? 4 : 0;
  pbuf* p = pbuf_alloc(ctx, 74, optlen, PBUF_RAM);
  if (!p) {
    // Makes tcp_output bypass the Nagle rule, so that queued segments leave sooner and their
    // memory can come back once they are acknowledged.
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  auto seg = tcp_create_segment(ctx, pcb, p, flags, pcb->snd_lbb, optflags);
  if (!seg) {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  seg->flags |= TF_SEG_DATA_CHECKSUMMED;  // no payload: its sum is 0
  pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen + pbuf_clen(seg->p.get()));
  pcb->unsent.push_back(std::move(*seg));
  // The last segment now carries SYN or FIN, which tcp_write does not extend, so room remembered
  // from an earlier tail no longer counts.
  pcb->unsent_oversize = 0;
  pcb->snd_lbb++;
  if (flags & TCP_FIN) pcb->flags |= TF_FIN;
  return ERR_OK;
}

// Saves a packet by setting FIN on the last unsent data segment. That is allowed when the segment
// ends at snd_lbb: with seqno 1000, len 100 and snd_lbb 1100, the FIN takes number 1100. A segment
// put back for retransmission can sit last in the queue and end earlier; then the FIN gets a
// segment of its own.
err_t tcp_send_fin(LwipContext* ctx, tcp_pcb* pcb) {
  if (!pcb->unsent.empty()) {
    auto& last = pcb->unsent.back();
    if (!(last.hdr_flags() & (TCP_SYN | TCP_FIN | TCP_RST)) && last.seqno + last.len == pcb->snd_lbb) {
      last.tcphdr[13] = static_cast<uint8_t>(last.tcphdr[13] | TCP_FIN);
      pcb->snd_lbb++;
      pcb->flags |= TF_FIN;
      return ERR_OK;
    }
  }
  return tcp_enqueue_flags(ctx, pcb, TCP_FIN);
}

// Moves the oldest unacknowledged segment back to the unsent queue without sending it; the next
// tcp_output does that. The count in nrtx feeds the limit in tcp_slowtmr and returns to 0 when new
// data is acknowledged.
void tcp_rexmit(tcp_pcb* pcb) {
  if (pcb->unacked.empty() || seg_busy(pcb->unacked.front())) return;
  tcp_seg s = std::move(pcb->unacked.front());
  pcb->unacked.pop_front();
  insert_unsent_ordered(pcb, std::move(s));
  if (pcb->nrtx < 255) ++pcb->nrtx;
  pcb->rttest = 0;
}

// Reacts to repeated acknowledgements before the timer does. With mss 1460, cwnd 14600 and a
// larger peer window, ssthresh becomes 7300 and cwnd 7300 + 4380 = 11680, the extra 3 segments
// standing for those the peer has already received. TF_INFR keeps this from happening again until
// an acknowledgement covers new data.
void tcp_rexmit_fast(tcp_pcb* pcb) {
  if (pcb->unacked.empty() || (pcb->flags & TF_INFR)) return;
  tcp_rexmit(pcb);
  pcb->ssthresh = std::max<uint32_t>(std::min(pcb->cwnd, pcb->snd_wnd) / 2, 2u * pcb->mss);
  pcb->cwnd = std::min<uint32_t>(pcb->ssthresh + 3u * pcb->mss, 0xFFFF);
  pcb->flags |= TF_INFR;
  pcb->rtime = 0;
}

void tcp_rexmit_rto(LwipContext* ctx, tcp_pcb* pcb) {
  if (pcb->unacked.empty()) return;
  // If a single segment is still held elsewhere, nothing is moved, so the queue is not torn apart;
  // a later timeout tries again.
  for (const auto& s : pcb->unacked)
    if (seg_busy(s)) return;
  // Remembers where the data outstanding at the timeout ends. tcp_receive ends the recovery, by
  // clearing TF_RTO, once nothing before this point is left in the queues.
  pcb->rto_end = pcb->unacked.back().seqno + pcb->unacked.back().tcplen();
  // Taken from back to front because each one is pushed to the front: segments 100, 200, 300 go in
  // as 300, 200, 100 and end up in their old order before the unsent data.
  for (auto it = pcb->unacked.rbegin(); it != pcb->unacked.rend(); ++it)
    pcb->unsent.push_front(std::move(*it));
  pcb->unacked.clear();
  pcb->flags |= TF_RTO;
  pcb->rttest = 0;
  if (pcb->nrtx < 255) ++pcb->nrtx;
  tcp_output(ctx, pcb);
}

}  // namespace

// Cuts the first unsent segment after `split` payload bytes; the rest goes to a new segment
// in a new heap buffer, which takes over the PSH and FIN flags.
err_t tcp_split_unsent_seg(LwipContext* ctx, tcp_pcb* pcb, uint16_t split) {
  if (!pcb || pcb->unsent.empty()) return ERR_MEM;
  if (split == 0) return ERR_VAL;
  tcp_seg& s = pcb->unsent.front();
  // Nothing to cut when the segment already fits, which counts as success. Otherwise, for len 1460
  // and split 500, the new segment gets 960 bytes and starts 500 sequence numbers later.
  if (s.len <= split) return ERR_OK;
  if (seg_busy(s)) return ERR_MEM;
  size_t hlen = s.hdrlen();
  uint16_t remainder = static_cast<uint16_t>(s.len - split);
  uint8_t moved = static_cast<uint8_t>(s.hdr_flags() & (TCP_PSH | TCP_FIN));
  pbuf* p = pbuf_alloc(ctx, 74, remainder, PBUF_RAM);
  if (!p) return ERR_MEM;
  pbuf_copy_partial(s.p.get(), p->payload(), remainder, hlen + split);
  uint16_t sum = static_cast<uint16_t>(lwip_chksum_sum(p->payload(), remainder));
  auto rest = tcp_create_segment(ctx, pcb, p, moved, s.seqno + split, 0);
  // Everything that can fail is done by now. The original segment is changed only below, so an
  // error leaves the queue as it was.
  if (!rest) return ERR_MEM;
  seg_add_chksum(sum, remainder, &rest->chksum, &rest->chksum_swapped);
  rest->flags |= TF_SEG_DATA_CHECKSUMMED;
  // The buffer count is taken before the chain is shortened, so snd_queuelen can be corrected by
  // the difference.
  uint16_t old_clen = pbuf_clen(s.p.get());
  s.tcphdr[13] = static_cast<uint8_t>(s.tcphdr[13] & ~(TCP_PSH | TCP_FIN));
  pbuf_realloc(ctx, s.p.get(), hlen + split);
  s.len = split;
  s.oversize_left = 0;
  // A running sum cannot give up its tail, so the shortened payload is summed afresh.
  set_seg_chksum_from_chain(s);
  pcb->snd_queuelen =
      static_cast<uint16_t>(pcb->snd_queuelen - old_clen + pbuf_clen(s.p.get()) + pbuf_clen(rest->p.get()));
  pcb->unsent.insert(pcb->unsent.begin() + 1, std::move(*rest));
  // With two segments the new one has become the tail, and its buffer was sized exactly. With
  // more, the tail is the same as before and its spare room still counts.
  if (pcb->unsent.size() == 2) pcb->unsent_oversize = 0;
  return ERR_OK;
}

namespace {

// Sends the first unsent byte, or the bare FIN, to draw a window announcement from a peer whose
// window is 0. The segment itself stays queued and is sent in full later. tcp_process clears the
// probe count when the peer answers, so the limit in tcp_slowtmr applies to unanswered probes.
err_t tcp_zero_window_probe(LwipContext* ctx, tcp_pcb* pcb) {
  if (pcb->unsent.empty()) return ERR_OK;
  if (pcb->persist_probe < 255) ++pcb->persist_probe;
  const tcp_seg& s = pcb->unsent.front();
  bool fin_only = s.len == 0 && (s.hdr_flags() & TCP_FIN);
  size_t datalen = fin_only || s.len == 0 ? 0 : 1;
  auto h = build_header(pcb, s.seqno, pcb->rcv_nxt, fin_only ? (TCP_FIN | TCP_ACK) : TCP_ACK,
                        static_cast<uint16_t>(pcb->rcv_ann_wnd), 0, datalen);
  if (datalen) h[20] = pbuf_get_at(s.p.get(), size_t(s.tcphdr - s.p->payload()) + s.hdrlen());
  uint32_t end = s.seqno + 1;
  // The peer may accept the probe byte and acknowledge it. If snd_nxt stayed behind, tcp_receive
  // would treat that as an acknowledgement of something not yet sent.
  if (seq_lt(pcb->snd_nxt, end)) pcb->snd_nxt = end;
  return send_raw(ctx, pcb, h, pcb->local_ip, pcb->remote_ip, pcb->ttl, pcb->tos);
}

// Uses the sequence number before snd_nxt, which the peer has normally received already. The
// segment therefore falls outside its window and makes it reply with an acknowledgement, without
// any new data being sent.
err_t tcp_keepalive(LwipContext* ctx, tcp_pcb* pcb) {
  auto h = build_header(pcb, pcb->snd_nxt - 1, pcb->rcv_nxt, TCP_ACK, static_cast<uint16_t>(pcb->rcv_ann_wnd),
                        0, 0);
  return send_raw(ctx, pcb, h, pcb->local_ip, pcb->remote_ip, pcb->ttl, pcb->tos);
}

// ---------------------------------------------------------------- window announcement
uint32_t tcp_update_rcv_ann_wnd(tcp_pcb* pcb) {
  uint32_t new_edge = pcb->rcv_nxt + pcb->rcv_wnd;
  uint32_t thr = std::min<uint32_t>(TCP_WND / 2, pcb->mss);
  if (seq_geq(new_edge, pcb->rcv_ann_right_edge + thr)) {
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    return new_edge - pcb->rcv_ann_right_edge;
  }
  // The peer has sent beyond the announced edge. The subtraction in the other branch would wrap to
  // a huge window, so 0 is announced.
  if (seq_gt(pcb->rcv_nxt, pcb->rcv_ann_right_edge))
    pcb->rcv_ann_wnd = 0;
  else
    pcb->rcv_ann_wnd = pcb->rcv_ann_right_edge - pcb->rcv_nxt;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- public helpers
const char* tcp_state_str(tcp_state s) {
  // Indexed by the enum value, so the order must match tcp_state and TIME_WAIT must remain the
  // highest. Other functions compare states by order as well, for instance with state >=
  // ESTABLISHED.
  static const char* names[] = {"CLOSED",     "LISTEN",      "SYN_SENT",   "SYN_PENDING",
                                "SYN_RCVD",   "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2",
                                "CLOSE_WAIT", "CLOSING",     "LAST_ACK",   "TIME_WAIT"};
  return s <= TIME_WAIT ? names[s] : "?";
}

void tcp_init() {
  // Setting the two top bits puts the start between 49152 and 65535: a random 0x1234 becomes
  // 0xD234, which is port 53812.
  g_tcp_port.store(static_cast<uint16_t>(lwip_rand() | 0xC000));
}

tcp_pcb* tcp_new(LwipContext* ctx) {
  return tcp_alloc(ctx, 64);
}

void tcp_arg(tcp_pcb* pcb, void* arg) {
  if (pcb) pcb->callback_arg = arg;
}
void tcp_recv(tcp_pcb* pcb, tcp_recv_fn f) {
  if (pcb) pcb->recv = f;
}
void tcp_sent(tcp_pcb* pcb, tcp_sent_fn f) {
  if (pcb) pcb->sent = f;
}
void tcp_err(tcp_pcb* pcb, tcp_err_fn f) {
  if (pcb) pcb->errf = f;
}
// The interval is counted in slow timer ticks; 0 turns polling off.
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn f, uint8_t interval) {
  if (!pcb) {
    lwip_diag(nullptr, "tcp_poll: invalid pcb");
    return;
  }
  pcb->poll = f;
  pcb->pollinterval = interval;
}
// Ignored unless the record is listening, so it has to be called on the record returned by
// tcp_listen_with_backlog_and_err. The same goes for tcp_set_probe.
void tcp_accept(tcp_pcb* pcb, tcp_accept_fn f) {
  if (pcb && pcb->state == LISTEN) pcb->accept = f;
}
void tcp_set_probe(tcp_pcb* pcb, tcp_probe_fn f) {
  if (pcb && pcb->state == LISTEN) pcb->probe = f;
}
void tcp_set_establish(tcp_pcb* pcb, tcp_establish_fn f) {
  if (pcb) pcb->establish = f;
}
void tcp_nagle_disable(tcp_pcb* pcb) {
  if (pcb) pcb->flags |= TF_NODELAY;
}
uint32_t tcp_sndbuf(const tcp_pcb* pcb) {
  return pcb ? pcb->snd_buf : 0;
}

// A timer that finds no timeout record stays idle; the timeout service arms it again on its
// next run (`tcp_timer_needed`), so the TCP timer is never lost.
static void tcp_timer_handler(LwipContext* ctx, void*) {
  // The work runs first, and the lists are looked at afterwards: records that went away during
  // this run no longer keep the timer alive.
  tcp_tmr(ctx);
  if (ctx->active_pcbs || ctx->tw_pcbs || ctx->pending_pcbs)
    ctx->tcp_timer_active = sys_timeout(ctx, TCP_TMR_INTERVAL, tcp_timer_handler, nullptr);
  else
    ctx->tcp_timer_active = false;
}

// Called after a record joins a list and can be repeated freely, as the flag prevents a second
// timeout. Bound or listening records alone do not start the timer.
void tcp_timer_needed(LwipContext* ctx) {
  // held handshakes arm the timer too, so that their time limit can run
  if (!ctx->tcp_timer_active && (ctx->active_pcbs || ctx->tw_pcbs || ctx->pending_pcbs))
    ctx->tcp_timer_active = sys_timeout(ctx, TCP_TMR_INTERVAL, tcp_timer_handler, nullptr);
}

// ---------------------------------------------------------------- control segments
void tcp_rst(LwipContext* ctx, const tcp_pcb* pcb, uint32_t seqno, uint32_t ackno, const ip_addr_t& local,
             const ip_addr_t& remote, uint16_t local_port, uint16_t remote_port) {
  // Built without build_header because a refused segment often belongs to no record. When pcb is
  // given it supplies the interface, ttl and tos; addresses and ports come from the arguments. The
  // result of sending is ignored, so a lost reset is not repeated.
  std::vector<uint8_t> h(20, 0);
  wr16(h.data(), local_port);
  wr16(h.data() + 2, remote_port);
  wr32(h.data() + 4, seqno);
  wr32(h.data() + 8, ackno);
  h[12] = 5 << 4;
  h[13] = TCP_RST | TCP_ACK;
  wr16(h.data() + 14, static_cast<uint16_t>(TCP_WND));
  send_raw(ctx, pcb, h, local, remote, pcb ? pcb->ttl : 64, pcb ? pcb->tos : 0);
}

// ---------------------------------------------------------------- binding and listening
static bool port_used(LwipContext* ctx, uint16_t port) {
  tcp_pcb* lists[] = {ctx->listen_pcbs, ctx->bound_pcbs, ctx->active_pcbs, ctx->tw_pcbs};
  for (tcp_pcb* l : lists)
    for (tcp_pcb* p = l; p; p = p->next)
      if (p->local_port == port) return true;
  return false;
}

err_t tcp_bind(LwipContext* ctx, tcp_pcb* pcb, const ip_addr_t* ip, uint16_t port) {
  if (!pcb) {
    lwip_diag(ctx, "tcp_bind: invalid pcb");
    return ERR_ARG;
  }
  if (pcb->state != CLOSED) {
    lwip_diag(ctx, "tcp_bind: can only bind in state CLOSED");
    return ERR_VAL;
  }
  ip_addr_t addr = ip ? *ip : ip_addr_t::v4(0, 0, 0, 0);
  // A link-local IPv6 address is meaningful only on one link, so a missing zone is filled in with
  // the context's own interface.
  if (addr.is_linklocal6() && !addr.zone) addr.zone = netif_get_index(&ctx->nif);
  if (port == 0) {
    bool found = false;
    // 16384 is the number of ports from 49152 to 65535, so the search ends even when they are
    // taken. A lost compare-exchange means another caller moved the counter; that round is not
    // counted.
    for (int i = 0; i < 16384 && !found; ++i) {
      uint16_t cur = g_tcp_port.load();
      // The wrap happens from both 0xFFFE and 0xFFFF, so port 65535 is not offered. tcp_init must
      // have run before: counting from the initial 0 would offer port 1.
      uint16_t cand = (cur == 0xFFFF || cur == 0xFFFE) ? 49152 : static_cast<uint16_t>(cur + 1);
      if (!g_tcp_port.compare_exchange_strong(cur, cand)) {
        --i;
        continue;
      }
      if (!port_used(ctx, cand)) {
        port = cand;
        found = true;
      }
    }
    if (!found) return ERR_BUF;
  } else {
    tcp_pcb* lists[] = {ctx->listen_pcbs, ctx->bound_pcbs, ctx->active_pcbs, ctx->tw_pcbs};
    for (tcp_pcb* l : lists)
      for (tcp_pcb* p = l; p; p = p->next) {
        // A conflict needs the same port and the same address family. A wildcard address on either
        // side then clashes with any address; two specific addresses clash only when equal.
        if (p->local_port != port || p->local_ip.is_v6() != addr.is_v6()) continue;
        if (p->local_ip.is_any() || addr.is_any() || (p->local_ip.type == addr.type && p->local_ip == addr))
          return ERR_USE;
      }
  }
  if (!(addr.is_any() && addr.type == pcb->local_ip.type)) pcb->local_ip = addr;
  pcb->local_port = port;
  list_push(&ctx->bound_pcbs, pcb);
  tcp_timer_needed(ctx);
  return ERR_OK;
}

// A fresh listener refuses its connections until tcp_accept installs a real callback. ERR_ABRT
// tells tcp_process that the record has already been given up.
static err_t tcp_accept_null(LwipContext* ctx, void*, tcp_pcb* pcb, err_t) {
  if (pcb) tcp_abort(ctx, pcb);
  return ERR_ABRT;
}

// On success pcb is deleted and the caller must continue with the returned record; on failure the
// result is null and pcb still belongs to the caller. The backlog argument is ignored:
// TCP_PENDING_MAX bounds the waiting handshakes instead.
tcp_pcb* tcp_listen_with_backlog_and_err(LwipContext* ctx, tcp_pcb* pcb, uint8_t, err_t* err) {
  err_t e = ERR_OK;
  tcp_pcb* lpcb = nullptr;
  if (!pcb) {
    lwip_diag(ctx, "tcp_listen_with_backlog_and_err: invalid pcb");
    e = ERR_ARG;
  } else if (pcb->state != CLOSED) {
    lwip_diag(ctx, "tcp_listen_with_backlog_and_err: pcb already connected");
    e = ERR_CLSD;
  } else if (PoolSlot slot; !slot.take(ctx, MEMP_TCP_PCB_LISTEN)) {
    e = ERR_MEM;  // the connection record stays as it is
  } else {
    lpcb = new tcp_pcb;
    lpcb->slot = std::move(slot);
    lpcb->callback_arg = pcb->callback_arg;
    lpcb->local_port = pcb->local_port;
    lpcb->prio = pcb->prio;
    lpcb->netif_idx = pcb->netif_idx;
    lpcb->so_options = pcb->so_options;
    lpcb->tos = pcb->tos;
    lpcb->ttl = pcb->ttl;
    lpcb->state = LISTEN;
    lpcb->local_ip = pcb->local_ip;
    lpcb->remote_ip.type = pcb->local_ip.type;
    // Records without a port were never bound and are on no list.
    if (pcb->local_port) list_remove(&ctx->bound_pcbs, pcb);
    delete pcb;
    lpcb->accept = tcp_accept_null;
    list_push(&ctx->listen_pcbs, lpcb);
    tcp_timer_needed(ctx);
  }
  if (err) *err = e;
  return lpcb;
}

// ---------------------------------------------------------------- held handshakes
err_t tcp_pending_accept(LwipContext* ctx, tcp_pcb* pcb) {
  // A null listener means the listening record was closed while the handshake waited. It can then
  // no longer be accepted or rejected by its owner, and the pending timeout removes it.
  if (!pcb || pcb->state != SYN_PENDING || !pcb->listener || !list_has(ctx->pending_pcbs, pcb))
    return ERR_VAL;
  // The record must be on the active list and in SYN_RCVD before the SYN-ACK leaves, because
  // tcp_input looks for the peer's answer among active records.
  list_remove(&ctx->pending_pcbs, pcb);
  ctx->pending_count--;
  pcb->state = SYN_RCVD;
  list_push(&ctx->active_pcbs, pcb);
  tcp_timer_needed(ctx);
  ctx->tcp_active_pcbs_changed = 1;
  if (tcp_enqueue_flags(ctx, pcb, TCP_SYN) != ERR_OK) {
    // Dropped without a reset, so the peer repeats its SYN and gets another chance. The error
    // callback has run by the time ERR_ABRT is returned, and pcb must not be used again.
    tcp_abandon(ctx, pcb, 0);
    return ERR_ABRT;
  }
  tcp_output(ctx, pcb);
  return ERR_OK;
}

err_t tcp_pending_reject(LwipContext* ctx, tcp_pcb* pcb, uint8_t reason) {
  if (!pcb || pcb->state != SYN_PENDING || !pcb->listener || !list_has(ctx->pending_pcbs, pcb))
    return ERR_VAL;
  // Reasons 0, 1 and 2 are answered with a reset. A larger one drops the handshake silently, and
  // the peer finds out through its own timeout.
  tcp_abandon(ctx, pcb, reason <= 2 ? 1 : 0);
  return ERR_OK;
}

// ---------------------------------------------------------------- removal
static void tcp_pcb_remove(LwipContext* ctx, tcp_pcb** list, tcp_pcb* pcb) {
  list_remove(list, pcb);
  tcp_pcb_purge(ctx, pcb);
  // An acknowledgement still being delayed would be lost with the record, so it goes out now,
  // while addresses and ports are still set. The caller deletes the record afterwards.
  if (pcb->state != TIME_WAIT && pcb->state != LISTEN && (pcb->flags & TF_ACK_DELAY)) {
    pcb->flags |= TF_ACK_NOW;
    tcp_send_empty_ack(ctx, pcb);
  }
  pcb->state = CLOSED;
  pcb->local_port = 0;
}

// Ends a connection without a FIN. The list to unlink from follows from the state. Records in
// LISTEN are handed to tcp_close, and those in TIME_WAIT vanish without a callback. In the other
// cases the owner's error callback reports ERR_ABRT, and the pointer is dead from then on.
void tcp_abandon(LwipContext* ctx, tcp_pcb* pcb, int reset) {
  if (!pcb) {
    lwip_diag(ctx, "tcp_abandon: invalid pcb");
    return;
  }
  if (pcb->state == LISTEN) {
    tcp_close(ctx, pcb);
    return;
  }
  if (pcb->state == TIME_WAIT) {
    list_remove(&ctx->tw_pcbs, pcb);
    tcp_free(ctx, pcb);
    return;
  }
  // Copied out first because the record may be deleted before the error callback runs. The
  // callback gets the argument but no record, which leaves it free to open or close other
  // connections.
  uint32_t seqno = pcb->snd_nxt, ackno = pcb->rcv_nxt;
  tcp_err_fn errf = pcb->errf;
  void* arg = pcb->callback_arg;
  uint16_t local_port = pcb->local_port;
  bool send_rst = false;
  if (pcb->state == SYN_PENDING) {
    // The count drops only together with a list entry, so pending_count stays equal to the length
    // of the pending list, which tcp_listen_input checks against its limit.
    if (list_has(ctx->pending_pcbs, pcb)) {
      list_remove(&ctx->pending_pcbs, pcb);
      ctx->pending_count--;
    }
    send_rst = reset;
  } else if (pcb->state == CLOSED) {
    if (pcb->local_port) list_remove(&ctx->bound_pcbs, pcb);
  } else {
    send_rst = reset;
    list_remove(&ctx->active_pcbs, pcb);
    ctx->tcp_active_pcbs_changed = 1;
  }
  pcb->unacked.clear();
  pcb->unsent.clear();
  pcb->ooseq.clear();
  // Sent before tcp_free, since the addresses are read from the record itself.
  if (send_rst) tcp_rst(ctx, pcb, seqno, ackno, pcb->local_ip, pcb->remote_ip, local_port, pcb->remote_port);
  tcp_free(ctx, pcb);
  if (errf) errf(arg, ERR_ABRT);
}

void tcp_abort(LwipContext* ctx, tcp_pcb* pcb) {
  tcp_abandon(ctx, pcb, 1);
}

// ---------------------------------------------------------------- closing
static err_t tcp_close_shutdown_fin(LwipContext* ctx, tcp_pcb* pcb) {
  err_t e;
  switch (pcb->state) {
    case SYN_RCVD:
    case ESTABLISHED:
      e = tcp_send_fin(ctx, pcb);
      if (e == ERR_OK) pcb->state = FIN_WAIT_1;
      break;
    case CLOSE_WAIT:
      e = tcp_send_fin(ctx, pcb);
      if (e == ERR_OK) pcb->state = LAST_ACK;
      break;
    default:
      return ERR_OK;
  }
  if (e == ERR_OK) {
    tcp_output(ctx, pcb);
  } else if (e == ERR_MEM) {
    // Without memory for the FIN the caller still sees success. tcp_fasttmr, or tcp_alloc when the
    // pool runs dry, comes back here while the flag is set.
    pcb->flags |= TF_CLOSEPEND;
    return ERR_OK;
  }
  return e;
}

namespace {
// The oldest record of a list (largest time since its last segment; the later one on ties)
// that passes `pick`.
template <class F>
tcp_pcb* oldest_of(LwipContext* ctx, tcp_pcb* list, F&& pick) {
  tcp_pcb* found = nullptr;
  uint32_t age = 0;
  for (tcp_pcb* p = list; p; p = p->next) {
    if (!pick(p)) continue;
    // Unsigned subtraction gives the right age even after tcp_ticks has wrapped.
    uint32_t a = ctx->tcp_ticks - p->tmr;
    if (!found || a >= age) {
      found = p;
      age = a;
    }
  }
  return found;
}

// Takes a connection record; when the pool is exhausted, frees records that are closing or
// least important, trying again after each step. Held handshakes are never taken.
tcp_pcb* tcp_alloc(LwipContext* ctx, uint8_t prio) {
  if (tcp_pcb* pcb = tcp_alloc_record(ctx, prio)) return pcb;
  // 1. FINs that waited for memory
  for (tcp_pcb* p = ctx->active_pcbs; p; p = p->next)
    if (p->flags & TF_CLOSEPEND) {
      // Cleared before the attempt, because tcp_close_shutdown_fin sets the flag again if memory
      // is still short.
      p->flags = static_cast<uint16_t>(p->flags & ~TF_CLOSEPEND);
      tcp_close_shutdown_fin(ctx, p);
    }
  // 2. the oldest TIME-WAIT record
  if (tcp_pcb* tw = oldest_of(ctx, ctx->tw_pcbs, [](tcp_pcb*) { return true; })) tcp_abandon(ctx, tw, 0);
  if (tcp_pcb* pcb = tcp_alloc_record(ctx, prio)) return pcb;
  // 3. and 4. the oldest LAST-ACK, then CLOSING record, without a reset
  for (tcp_state st : {LAST_ACK, CLOSING}) {
    if (tcp_pcb* victim = oldest_of(ctx, ctx->active_pcbs, [st](tcp_pcb* p) { return p->state == st; }))
      tcp_abandon(ctx, victim, 0);
    if (tcp_pcb* pcb = tcp_alloc_record(ctx, prio)) return pcb;
  }
  // 5. the active record of lowest priority (at most one below the new one's), oldest among equals
  uint8_t mprio = std::min<uint8_t>(prio, 127);
  // A request of priority 0 can displace nobody. Otherwise a request of 64 may take records up to
  // priority 63, so connections of equal rank do not push each other out.
  if (mprio == 0) return nullptr;
  --mprio;
  tcp_pcb* victim = nullptr;
  uint32_t age = 0;
  for (tcp_pcb* p = ctx->active_pcbs; p; p = p->next) {
    // The record tcp_input is working on is passed over: its deletion would be deferred, so no
    // pool element would come free here.
    if (p->prio > mprio || p == ctx->tcp_input_pcb) continue;
    uint32_t a = ctx->tcp_ticks - p->tmr;
    if (!victim || p->prio < victim->prio || (p->prio == victim->prio && a >= age)) {
      victim = p;
      age = a;
    }
  }
  if (victim) tcp_abort(ctx, victim);
  return tcp_alloc_record(ctx, prio);
}
}  // namespace

static err_t tcp_close_shutdown(LwipContext* ctx, tcp_pcb* pcb, bool rst_on_unacked) {
  // A full receive window proves that the application has consumed everything it was given. If
  // data was refused or not yet confirmed through tcp_recved, closing would lose it, so the peer
  // gets a reset instead of a FIN that would suggest proper delivery.
  if (rst_on_unacked && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT) &&
      (pcb->refused_data || pcb->rcv_wnd != TCP_WND)) {
    tcp_rst(ctx, pcb, pcb->snd_nxt, pcb->rcv_nxt, pcb->local_ip, pcb->remote_ip, pcb->local_port,
            pcb->remote_port);
    tcp_pcb_purge(ctx, pcb);
    list_remove(&ctx->active_pcbs, pcb);
    ctx->tcp_active_pcbs_changed = 1;
    // tcp_input still holds the pointer, so the record is unlinked but kept; TF_CLOSED makes
    // tcp_input delete it on the way out.
    if (pcb == ctx->tcp_input_pcb)
      ctx->in.recv_flags |= TF_CLOSED;
    else
      tcp_free(ctx, pcb);
    return ERR_OK;
  }
  switch (pcb->state) {
    case CLOSED:
      if (pcb->local_port) list_remove(&ctx->bound_pcbs, pcb);
      tcp_free(ctx, pcb);
      return ERR_OK;
    case LISTEN: {
      // Connections and handshakes outlive their listener, so their pointers to it are cleared
      // before it is deleted. tcp_pending_accept then returns ERR_VAL, and tcp_process aborts a
      // handshake that completes later.
      tcp_pcb* lists[] = {ctx->bound_pcbs, ctx->active_pcbs, ctx->tw_pcbs, ctx->pending_pcbs};
      for (tcp_pcb* l : lists)
        for (tcp_pcb* p = l; p; p = p->next)
          if (p->listener == pcb) p->listener = nullptr;
      list_remove(&ctx->listen_pcbs, pcb);
      delete pcb;
      return ERR_OK;
    }
    default:
      return tcp_close_shutdown_fin(ctx, pcb);
  }
}

err_t tcp_close(LwipContext* ctx, tcp_pcb* pcb) {
  if (!pcb) {
    lwip_diag(ctx, "tcp_close: invalid pcb");
    return ERR_ARG;
  }
  // The owner gives up the record here. The flag makes tcp_input reset the connection if more data
  // arrives, and keeps the error callback quiet when the close completes.
  if (pcb->state != LISTEN) pcb->flags |= TF_RXCLOSED;
  return tcp_close_shutdown(ctx, pcb, true);
}

err_t tcp_shutdown(LwipContext* ctx, tcp_pcb* pcb, int shut_rx, int shut_tx) {
  if (!pcb) {
    lwip_diag(ctx, "tcp_shutdown: invalid pcb");
    return ERR_ARG;
  }
  if (pcb->state == LISTEN) return ERR_CONN;
  if (shut_rx) {
    pcb->flags |= TF_RXCLOSED;
    // Shutting both directions is a full close, including the reset for unread data.
    if (shut_tx) return tcp_close_shutdown(ctx, pcb, true);
    if (pcb->refused_data) {
      pbuf_free(ctx, pcb->refused_data);
      pcb->refused_data = nullptr;
    }
  }
  if (shut_tx) {
    switch (pcb->state) {
      case SYN_RCVD:
      case ESTABLISHED:
      case CLOSE_WAIT:
        // Closing only the sending side must not reset the connection over unread data, because
        // the application goes on reading; hence false.
        return tcp_close_shutdown(ctx, pcb, false);
      default:
        return ERR_CONN;
    }
  }
  return ERR_OK;
}

// ---------------------------------------------------------------- receive window
void tcp_recved(LwipContext* ctx, tcp_pcb* pcb, uint32_t len) {
  if (!pcb) {
    lwip_diag(ctx, "tcp_recved: invalid pcb");
    return;
  }
  uint64_t w = uint64_t(pcb->rcv_wnd) + len;
  pcb->rcv_wnd = w > TCP_WND ? TCP_WND : static_cast<uint32_t>(w);
  // Growth is measured from the edge last sent, so several small calls add up until an update is
  // worth a packet of its own. Below the threshold the new window travels with the next segment.
  uint32_t inflation = tcp_update_rcv_ann_wnd(pcb);
  if (inflation >= TCP_WND_UPDATE_THRESHOLD) {
    pcb->flags |= TF_ACK_NOW;
    tcp_output(ctx, pcb);
  }
}

// ---------------------------------------------------------------- writing
namespace {
// Size of the heap buffer for a piece of copied data: room for more data to follow when
// more is announced, or when Nagle will hold the piece back anyway.
size_t tcp_prealloc_len(const tcp_pcb* pcb, size_t length, size_t max_length, uint8_t apiflags,
                        bool first_seg) {
  if (length < max_length &&
      ((apiflags & TCP_WRITE_FLAG_MORE) ||
       (!(pcb->flags & TF_NODELAY) && (!first_seg || !pcb->unsent.empty() || !pcb->unacked.empty())))) {
    // Adds a segment's worth of room, rounds up to a multiple of 8 and stops at what the segment
    // may still hold. Later tcp_write calls then fill the same buffer instead of chaining small
    // ones.
    size_t alloc = (length + TCP_MSS_MAX + 7) & ~size_t(7);
    return std::min(alloc, max_length);
  }
  return length;
}
}  // namespace

// Works in three steps so that it queues all of len or none of it: buffers are gathered in locals
// first, and the record's queue changes only once nothing can fail. Without TCP_WRITE_FLAG_COPY
// the segments refer to the caller's memory, which must stay unchanged until the data is
// acknowledged, as it may be sent again.
err_t tcp_write(LwipContext* ctx, tcp_pcb* pcb, const void* data, uint16_t len, uint8_t apiflags) {
  if (!pcb) {
    lwip_diag(ctx, "tcp_write: invalid pcb");
    return ERR_ARG;
  }
  if (!data) {
    lwip_diag(ctx, "tcp_write: arg == NULL (programmer violates API)");
    return ERR_ARG;
  }
  if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_SENT &&
      pcb->state != SYN_RCVD)
    return ERR_CONN;
  if (len == 0) return ERR_OK;
  auto memerr = [&] {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  };
  if (len > pcb->snd_buf || pcb->snd_queuelen >= TCP_SND_QUEUELEN) return memerr();
  const bool copy = apiflags & TCP_WRITE_FLAG_COPY;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  // Keeps a segment to half the largest window the peer has announced, so that a small window does
  // not stall each one: 1000 with mss 1460 gives 500. If no usable window is known yet the plain
  // mss is used, since a size of 0 would loop forever below.
  uint32_t mss_local = std::min<uint32_t>(pcb->mss, pcb->snd_wnd_max / 2);
  if (mss_local == 0) mss_local = pcb->mss;
  uint32_t queuelen = pcb->snd_queuelen;
  size_t pos = 0;

  // 1. what the last unsent segment can still take: the spare room of its last buffer,
  //    then one more buffer
  tcp_seg* last = nullptr;
  size_t oversize_used = 0, extendlen = 0;
  PbufPtr concat;
  uint16_t concat_sum = 0;
  uint16_t oversize = pcb->unsent_oversize;
  // Data may only continue the last unsent segment when that one ends where the new data
  // starts: a segment put back for retransmission ahead of later data may not grow.
  if (!pcb->unsent.empty() && !(pcb->unsent.back().hdr_flags() & (TCP_SYN | TCP_FIN | TCP_RST)) &&
      pcb->unsent.back().seqno + pcb->unsent.back().len == pcb->snd_lbb) {
    last = &pcb->unsent.back();
    size_t optlen = (last->flags & TF_SEG_OPTS_MSS) ? 4 : 0;
    size_t used = last->len + optlen;
    // Example with copying: mss 1460, a last segment of 1000 bytes with 200 spare, and 1000 new
    // bytes. Space is 460; 200 bytes go into the spare room, 260 into a chained buffer, and the
    // remaining 540 into a new segment.
    size_t space = mss_local > used ? mss_local - used : 0;
    if (copy && space > 0) {
      // The remembered room is checked against what the last buffer really has, since the tail may
      // have changed since it was noted.
      size_t spare = std::min<size_t>(oversize, buffer_spare(chain_last(last->p.get())));
      oversize_used = std::min<size_t>({spare, len, space});
      pos += oversize_used;
      oversize = static_cast<uint16_t>(spare - oversize_used);
      space -= oversize_used;
    }
    if (pos < len && space > 0 && last->len > 0) {
      size_t seglen = std::min<size_t>(space, len - pos);
      if (copy) {
        size_t alloc = tcp_prealloc_len(pcb, seglen, space, apiflags, true);
        // No header room is asked for, because this buffer follows one that already has the TCP
        // header.
        concat.reset(pbuf_alloc(ctx, 0, alloc, PBUF_RAM));
        if (!concat) return memerr();
        // The buffer may be larger than the data. Its length is cut to what is filled, and the
        // rest is remembered as oversize for the next write.
        concat->len_ = concat->tot_len_ = static_cast<uint32_t>(seglen);
        oversize = static_cast<uint16_t>(alloc - seglen);
        concat_sum = static_cast<uint16_t>(lwip_chksum_copy(concat->payload(), src + pos, seglen));
      } else {
        pbuf* tail = chain_last(last->p.get());
        if ((tail->type_internal & 0x0F) == PBUF_ALLOC_POOL_REF &&
            tail->payload() + tail->len() == src + pos) {
          extendlen = seglen;  // the data continues the memory the last buffer refers to
        } else {
          concat.reset(pbuf_alloc_reference(ctx, src + pos, seglen, PBUF_REF));
          if (!concat) return memerr();
        }
        concat_sum = static_cast<uint16_t>(lwip_chksum_sum(src + pos, seglen));
      }
      if (concat) queuelen += pbuf_clen(concat.get());
      pos += seglen;
    }
  } else {
    oversize = 0;
  }

  // 2. new segments of at most the segment size each
  std::vector<tcp_seg> queue;
  while (pos < len) {
    size_t seglen = std::min<size_t>(mss_local, len - pos);
    pbuf* p = nullptr;
    uint16_t sum = 0;
    if (copy) {
      size_t alloc = tcp_prealloc_len(pcb, seglen, mss_local, apiflags, queue.empty());
      p = pbuf_alloc(ctx, 74, alloc, PBUF_RAM);
      if (!p) return memerr();
      p->len_ = p->tot_len_ = static_cast<uint32_t>(seglen);
      oversize = static_cast<uint16_t>(alloc - seglen);
      sum = static_cast<uint16_t>(lwip_chksum_copy(p->payload(), src + pos, seglen));
    } else {
      pbuf* ref = pbuf_alloc_reference(ctx, src + pos, seglen, PBUF_REF);
      if (!ref) return memerr();
      sum = static_cast<uint16_t>(lwip_chksum_sum(src + pos, seglen));
      // Referenced data has no space in front of it, so a separate empty buffer provides room for
      // the headers and the data is chained behind it.
      p = pbuf_alloc(ctx, 74, 0, PBUF_RAM);
      if (!p) {
        // The two buffers are not joined yet, so the reference has to be freed by hand.
        pbuf_free(ctx, ref);
        return memerr();
      }
      pbuf_cat(p, ref);
      oversize = 0;
    }
    queuelen += pbuf_clen(p);
    if (queuelen > TCP_SND_QUEUELEN) {
      pbuf_free(ctx, p);
      return memerr();
    }
    // pos already counts the bytes that go into the last segment, so numbers continue without a
    // gap: with snd_lbb 5000 and 460 bytes placed there, this segment starts at 5460.
    auto seg = tcp_create_segment(ctx, pcb, p, 0, pcb->snd_lbb + static_cast<uint32_t>(pos), 0);
    if (!seg) return memerr();
    seg_add_chksum(sum, seglen, &seg->chksum, &seg->chksum_swapped);
    seg->flags |= TF_SEG_DATA_CHECKSUMMED;
    seg->oversize_left = oversize;
    queue.push_back(std::move(*seg));
    pos += seglen;
  }
  // Covers the case where the loop did not run and the limit was passed by the chained buffer
  // alone.
  if (queuelen > TCP_SND_QUEUELEN) return memerr();

  // 3. everything could be had: commit
  if (oversize_used) {
    pbuf* tail = chain_last(last->p.get());
    uint8_t* at = tail->payload() + tail->len();
    // The spare room takes the start of the data, the chained buffer follows and the new segments
    // come last. Payload sums are added in the same order, which the odd-byte swapping depends on.
    uint16_t sum = static_cast<uint16_t>(lwip_chksum_copy(at, src, oversize_used));
    chain_extend_last(last->p.get(), oversize_used);
    seg_add_chksum(sum, oversize_used, &last->chksum, &last->chksum_swapped);
    last->len = static_cast<uint16_t>(last->len + oversize_used);
    last->oversize_left =
        static_cast<uint16_t>(last->oversize_left - std::min<size_t>(last->oversize_left, oversize_used));
  }
  if (concat) {
    size_t n = concat->tot_len();
    pbuf_cat(last->p.get(), concat.release());
    seg_add_chksum(concat_sum, n, &last->chksum, &last->chksum_swapped);
    last->len = static_cast<uint16_t>(last->len + n);
    last->oversize_left = oversize;
  } else if (extendlen) {
    chain_extend_last(last->p.get(), extendlen);
    seg_add_chksum(concat_sum, extendlen, &last->chksum, &last->chksum_swapped);
    last->len = static_cast<uint16_t>(last->len + extendlen);
  }
  // Adding to the queue may move its elements, so the pointer to the old last segment is used only
  // when nothing is added. Otherwise the tail is looked up afterwards.
  tcp_seg* tail_seg = queue.empty() ? last : nullptr;
  for (auto& q : queue) pcb->unsent.push_back(std::move(q));
  if (!tail_seg) tail_seg = &pcb->unsent.back();
  pcb->snd_lbb += len;
  pcb->snd_buf -= len;
  pcb->snd_queuelen = static_cast<uint16_t>(queuelen);
  pcb->unsent_oversize = oversize;
  if (tail_seg && !(apiflags & TCP_WRITE_FLAG_MORE))
    tail_seg->tcphdr[13] = static_cast<uint8_t>(tail_seg->tcphdr[13] | TCP_PSH);
  return ERR_OK;
}

// ---------------------------------------------------------------- sending
err_t tcp_output(LwipContext* ctx, tcp_pcb* pcb) {
  if (!pcb) return ERR_ARG;
  // While tcp_input works on this record, sending is put off. tcp_input calls here at its end, so
  // acknowledgement, window and new data can share one segment.
  if (ctx->tcp_input_pcb == pcb) return ERR_OK;
  if (pcb->state == TIME_WAIT || pcb->state == SYN_PENDING || pcb->state == LISTEN || pcb->state == CLOSED) {
    if (pcb->state == TIME_WAIT && (pcb->flags & TF_ACK_NOW)) return tcp_send_empty_ack(ctx, pcb);
    return ERR_OK;
  }
  uint32_t wnd = std::min(pcb->snd_wnd, pcb->cwnd);
  if (pcb->unsent.empty()) {
    if (pcb->flags & TF_ACK_NOW) return tcp_send_empty_ack(ctx, pcb);
    return ERR_OK;
  }
  netif* n = pcb->netif_idx ? netif_get_by_index(ctx, pcb->netif_idx) : ctx->netif_list;
  if (!n) return ERR_RTE;
  if (pcb->local_ip.is_any()) {
    // a record without a local address takes one from the interface
    if (pcb->remote_ip.is_v6()) {
      const ip_addr_t* a = ip6_select_source_address(n, pcb->remote_ip);
      if (!a) return ERR_RTE;
      pcb->local_ip = *a;
    } else {
      pcb->local_ip = n->ip_addr;
    }
  }
  auto fits = [&](const tcp_seg& s) {
    // The distance from lastack is signed, so a segment at or before it still fits. With lastack
    // 1000 and a window of 2000, seqno 2000 with len 1000 fits exactly, while seqno 2500 with len
    // 600 reaches 2100 and waits.
    return int64_t(int32_t(s.seqno - pcb->lastack)) + s.len <= int64_t(wnd);
  };
  if (!fits(pcb->unsent.front())) {
    // The persist timer starts when the peer's window, not congestion, is the limit and nothing is
    // in flight. In other cases an acknowledgement or the retransmission timer will bring the
    // sender back; here a lost window update would otherwise stall both sides for good.
    if (wnd == pcb->snd_wnd && pcb->unacked.empty() && pcb->persist_backoff == 0) {
      pcb->persist_cnt = 0;
      pcb->persist_backoff = 1;
      pcb->persist_probe = 0;
    }
    if (pcb->flags & TF_ACK_NOW) return tcp_send_empty_ack(ctx, pcb);
    return ERR_OK;
  }
  pcb->persist_backoff = 0;
  while (!pcb->unsent.empty() && fits(pcb->unsent.front())) {
    tcp_seg& s = pcb->unsent.front();
    // Nagle's rule: a lone segment below mss waits while earlier data is unacknowledged. It goes
    // anyway if the option is off, a loss is being repaired, more segments or a FIN are queued, or
    // buffers have run short.
    bool nagle_ok = pcb->unacked.empty() || (pcb->flags & (TF_NODELAY | TF_INFR)) || pcb->unsent.size() > 1 ||
                    s.len >= pcb->mss || pcb->snd_buf == 0 || pcb->snd_queuelen >= TCP_SND_QUEUELEN ||
                    (pcb->flags & (TF_NAGLEMEMERR | TF_FIN));
    if (!nagle_ok) break;
    err_t e = tcp_output_segment(ctx, pcb, s, n);
    if (e != ERR_OK) {
      // The segment stays at the front of the queue for the next call, which then skips the Nagle
      // rule.
      pcb->flags |= TF_NAGLEMEMERR;
      return e;
    }
    tcp_seg seg = std::move(pcb->unsent.front());
    pcb->unsent.pop_front();
    // The segment carried the current acknowledgement, so a separate one is no longer due.
    pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    uint32_t end = seg.seqno + seg.tcplen();
    // snd_nxt only moves forward; a retransmission ends below it and must not pull it back.
    if (seq_lt(pcb->snd_nxt, end)) pcb->snd_nxt = end;
    if (seg.tcplen() > 0) {
      insert_unacked(pcb, std::move(seg));
    } else {
      uint16_t c = pbuf_clen(seg.p.get());
      pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen > c ? pcb->snd_queuelen - c : 0);
    }
  }
  if (pcb->unsent.empty()) pcb->unsent_oversize = 0;
  pcb->flags &= static_cast<uint16_t>(~TF_NAGLEMEMERR);
  return ERR_OK;
}

// ---------------------------------------------------------------- out-of-sequence data
void tcp_free_ooseq(LwipContext*, tcp_pcb* pcb) {
  pcb->ooseq.clear();
}

// Keeps a segment that arrived ahead of a gap. The queue is ordered by sequence number, its
// entries do not overlap, and a FIN can only be the last entry. tcp_receive relies on this when
// the gap closes and it takes entries from the front.
static void ooseq_insert(LwipContext* ctx, tcp_pcb* pcb, uint32_t seqno, const uint8_t* data, size_t len,
                         bool fin) {
  uint32_t wnd_end = pcb->rcv_nxt + pcb->rcv_wnd;
  // trim to the receive window
  if (seq_gt(seqno + uint32_t(len), wnd_end)) {
    // With rcv_nxt 1000 and rcv_wnd 500, data from 1400 to 1700 is cut to 100 bytes. Its FIN lies
    // beyond the cut and is forgotten; the peer sends it again.
    len = wnd_end - seqno;
    fin = false;
  }
  auto& Q = pcb->ooseq;
  // never keep anything after a FIN
  if (!Q.empty() && Q.back().fin && seq_geq(seqno, Q.back().end() - 1)) return;
  // trim against a preceding segment
  for (auto& q : Q) {
    if (seq_lt(q.seqno, seqno) && seq_gt(q.end(), seqno)) {
      // An earlier entry wins where both overlap: if 1000 to 1100 is held and 1050 to 1150
      // arrives, the first 50 bytes are skipped. Nothing is kept when the entry covers it all.
      uint32_t cut = q.end() - seqno;
      if (q.fin || cut >= len) return;
      seqno += cut;
      data += cut;
      len -= cut;
    }
  }
  uint32_t end = seqno + uint32_t(len) + (fin ? 1 : 0);
  // drop segments this one covers
  Q.erase(
      std::remove_if(Q.begin(), Q.end(),
                     [&](const tcp_ooseg& q) { return seq_geq(q.seqno, seqno) && seq_leq(q.end(), end); }),
      Q.end());
  auto pos = std::find_if(Q.begin(), Q.end(), [&](const tcp_ooseg& q) { return seq_gt(q.seqno, seqno); });
  // The following entry is not replaced, so the new data is shortened to the gap: data from 1000
  // to 1200 before an entry at 1150 keeps 150 bytes.
  if (pos != Q.end() && seq_lt(pos->seqno, end)) {
    len = pos->seqno - seqno;
    fin = false;
    if (len == 0) return;
  }
  if (fin) Q.erase(pos, Q.end()), pos = Q.end();
  if (len == 0 && !fin) return;
  // pool exhaustion drops the segment (the peer sends it again); an exhausted buffer pool
  // also asks the timeout service for relief
  PoolSlot slot;
  if (!slot.take(ctx, MEMP_TCP_SEG)) return;
  PbufPtr held;
  if (len) {
    held.reset(pbuf_alloc(ctx, 0, len, PBUF_POOL));
    if (!held) return;
    pbuf_take(held.get(), data, len);
  }
  Q.insert(pos, tcp_ooseg{seqno, std::move(held), uint32_t(len), fin, std::move(slot)});
}

// ---------------------------------------------------------------- receiving
static void tcp_receive(LwipContext* ctx, tcp_pcb* pcb) {
  auto& in = ctx->in;
  if (in.flags & TCP_ACK) {
    // The right edge of the peer's window before this segment. If it is unchanged afterwards, an
    // acknowledgement that repeats the last number is a true duplicate and not a window update.
    uint32_t right_edge = pcb->snd_wnd + pcb->snd_wl2;
    // The window is taken from a segment with a newer sequence number, from an equal one with a
    // newer acknowledgement, or when it grows for the same acknowledgement. A delayed old segment
    // therefore cannot bring back an outdated window.
    if (seq_lt(pcb->snd_wl1, in.seqno) || (pcb->snd_wl1 == in.seqno && seq_lt(pcb->snd_wl2, in.ackno)) ||
        (pcb->snd_wl2 == in.ackno && in.wnd > pcb->snd_wnd)) {
      pcb->snd_wnd = in.wnd;
      if (pcb->snd_wnd_max < in.wnd) pcb->snd_wnd_max = in.wnd;
      pcb->snd_wl1 = in.seqno;
      pcb->snd_wl2 = in.ackno;
    }
    if (seq_leq(in.ackno, pcb->lastack)) {
      if (in.ackno == pcb->lastack && in.tcplen == 0 && pcb->snd_wl2 + pcb->snd_wnd == right_edge &&
          pcb->rtime >= 0) {
        if (pcb->dupacks < 255) ++pcb->dupacks;
        // The third duplicate triggers the retransmission. Each further one shows that another
        // segment has left the network, so the window opens by one mss for new data.
        if (pcb->dupacks > 3) pcb->cwnd = std::min<uint32_t>(pcb->cwnd + pcb->mss, 0xFFFF);
        if (pcb->dupacks >= 3) tcp_rexmit_fast(pcb);
      } else {
        pcb->dupacks = 0;
      }
    } else if (seq_between(in.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
      // The first acknowledgement of new data ends fast recovery and takes back the window added
      // during it.
      if (pcb->flags & TF_INFR) {
        pcb->flags &= static_cast<uint16_t>(~TF_INFR);
        pcb->cwnd = pcb->ssthresh;
        pcb->bytes_acked = 0;
      }
      pcb->nrtx = 0;
      // Computed afresh from the estimates, which undoes the backoff of earlier timeouts.
      pcb->rto = static_cast<int16_t>((pcb->sa >> 3) + pcb->sv);
      pcb->dupacks = 0;
      uint32_t acked = in.ackno - pcb->lastack;
      pcb->lastack = in.ackno;
      if (acked && pcb->remote_ip.is_v6()) nd6_reachability_hint(ctx, pcb->remote_ip);
      if (pcb->state >= ESTABLISHED) {
        if (pcb->cwnd < pcb->ssthresh) {
          // Slow start grows by the bytes acknowledged, at most two segments per acknowledgement,
          // or one while data is being resent after a timeout.
          uint32_t lim = (pcb->flags & TF_RTO) ? pcb->mss : 2u * pcb->mss;
          pcb->cwnd = std::min<uint32_t>(pcb->cwnd + std::min(acked, lim), 0xFFFF);
        } else {
          // Above ssthresh growth is one mss per window's worth of acknowledged bytes: with cwnd
          // 14600 and mss 1460, it takes 14600 bytes to reach 16060.
          pcb->bytes_acked += acked;
          if (pcb->bytes_acked >= pcb->cwnd) {
            pcb->bytes_acked -= pcb->cwnd;
            pcb->cwnd = std::min<uint32_t>(pcb->cwnd + pcb->mss, 0xFFFF);
          }
        }
      }
      auto free_covered = [&](tavo::async::Fifo<tcp_seg>& L) {
        while (!L.empty() && seq_leq(L.front().seqno + L.front().tcplen(), in.ackno)) {
          // Counts payload only, so SYN and FIN do not enlarge snd_buf or reach the sent callback.
          // A segment counts when it is covered completely.
          in.recv_acked += L.front().len;
          uint16_t c = pbuf_clen(L.front().p.get());
          pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen > c ? pcb->snd_queuelen - c : 0);
          L.pop_front();
        }
        if (pcb->unsent.empty()) pcb->unsent_oversize = 0;
      };
      free_covered(pcb->unacked);
      // A segment put back for retransmission can be acknowledged before it is sent again, so the
      // unsent queue is checked as well.
      free_covered(pcb->unsent);
      // The timer starts over for the oldest remaining segment, or stops when nothing is
      // outstanding.
      pcb->rtime = pcb->unacked.empty() ? -1 : 0;
      pcb->polltmr = 0;
      pcb->snd_buf = std::min<uint32_t>(pcb->snd_buf + in.recv_acked, TCP_SND_BUF);
      if (pcb->flags & TF_RTO) {
        const tcp_seg* first = !pcb->unacked.empty()  ? &pcb->unacked.front()
                               : !pcb->unsent.empty() ? &pcb->unsent.front()
                                                      : nullptr;
        if (!first || seq_geq(first->seqno, pcb->rto_end)) pcb->flags &= static_cast<uint16_t>(~TF_RTO);
      }
    } else {
      // acknowledges something not yet sent
      tcp_send_empty_ack(ctx, pcb);
    }
    if (pcb->rttest && seq_lt(pcb->rtseq, in.ackno)) {
      int32_t m = int32_t(ctx->tcp_ticks - pcb->rttest);
      // sa holds the smoothed round trip times 8 and sv the deviation times 4. Starting from sa 0
      // and sv 6, a measurement of 4 ticks gives sa 4, a difference of 4 - 1 = 3 for the
      // deviation, sv 9 and a timeout of 0 + 9 ticks.
      m -= pcb->sa >> 3;
      pcb->sa = static_cast<int16_t>(pcb->sa + m);
      if (m < 0) m = -m;
      m -= pcb->sv >> 2;
      pcb->sv = static_cast<int16_t>(pcb->sv + m);
      pcb->rto = static_cast<int16_t>((pcb->sa >> 3) + pcb->sv);
      pcb->rttest = 0;
    }
  }

  const uint8_t* data = in.payload;
  size_t len = in.payload_len;
  bool fin = in.flags & TCP_FIN;
  uint32_t seqno = in.seqno;
  uint32_t tcplen = uint32_t(len) + (fin ? 1 : 0);
  // Depends on the order of the states: from CLOSE_WAIT on the peer has sent its FIN, so no more
  // data is expected.
  if (tcplen > 0 && pcb->state < CLOSE_WAIT) {
    if (seq_lt(seqno, pcb->rcv_nxt)) {
      // Part of the segment was received before. With rcv_nxt 1100, data from 1000 to 1300 loses
      // its first 100 bytes and counts as 200 bytes starting at 1100.
      uint32_t off = pcb->rcv_nxt - seqno;
      if (off >= tcplen) {
        // entirely old: acknowledge again
        tcp_send_empty_ack(ctx, pcb);
        return;
      }
      if (off > len) off = uint32_t(len);
      data += off;
      len -= off;
      seqno += off;
      tcplen = uint32_t(len) + (fin ? 1 : 0);
    }
    if (pcb->rcv_wnd > 0 && seq_between(seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
      if (seqno == pcb->rcv_nxt) {
        if (tcplen > pcb->rcv_wnd) {
          // The part beyond the window is dropped, and the FIN behind it too, because it cannot
          // take effect before the bytes in front of it.
          fin = false;
          len = pcb->rcv_wnd;
          tcplen = uint32_t(len);
        }
        auto& Q = pcb->ooseq;
        if (fin) {
          // Nothing can follow a FIN, so whatever was held for later is meaningless.
          Q.clear();
        } else {
          uint32_t end = seqno + tcplen;
          Q.erase(
              std::remove_if(Q.begin(), Q.end(), [&](const tcp_ooseg& q) { return seq_leq(q.end(), end); }),
              Q.end());
          if (!Q.empty() && seq_lt(Q.front().seqno, end)) {
            // An entry already held overlaps the end of the new data. The new data stops where it
            // begins, and the loop below appends the entry itself.
            len = Q.front().seqno - seqno;
            tcplen = uint32_t(len);
          }
        }
        // A copy, because tcp_input frees the packet at its end while the data may stay with the
        // application; entries held earlier are appended to it as well.
        std::vector<uint8_t> out(data, data + len);
        pcb->rcv_nxt += tcplen;
        pcb->rcv_wnd -= tcplen;
        tcp_update_rcv_ann_wnd(pcb);
        if (fin) in.recv_flags |= TF_GOT_FIN;
        while (!(in.recv_flags & TF_GOT_FIN) && !Q.empty() && Q.front().seqno == pcb->rcv_nxt) {
          tcp_ooseg q = std::move(Q.front());
          Q.erase(Q.begin());
          uint32_t ql = q.len + (q.fin ? 1 : 0);
          if (ql > pcb->rcv_wnd) break;
          if (q.len) {
            size_t at = out.size();
            out.resize(at + q.len);
            pbuf_copy_partial(q.p.get(), out.data() + at, q.len, 0);
          }
          pcb->rcv_nxt += ql;
          pcb->rcv_wnd -= ql;
          tcp_update_rcv_ann_wnd(pcb);
          if (q.fin) {
            in.recv_flags |= TF_GOT_FIN;
            if (pcb->state == ESTABLISHED) pcb->state = CLOSE_WAIT;
          }
        }
        if (!out.empty()) {
          pbuf* more = pbuf_adopt(std::move(out));
          if (in.recv_data)
            pbuf_cat(in.recv_data, more);
          else
            in.recv_data = more;
          if (in.flags & TCP_PSH) in.recv_data->flags |= PBUF_FLAG_PUSH;
        }
        // Every second segment is acknowledged at once, the first of a pair waits. If no second
        // one follows, tcp_fasttmr sends the waiting acknowledgement.
        if (pcb->flags & TF_ACK_DELAY) {
          pcb->flags &= static_cast<uint16_t>(~TF_ACK_DELAY);
          pcb->flags |= TF_ACK_NOW;
        } else {
          pcb->flags |= TF_ACK_DELAY;
        }
      } else {
        // Sent at once, since these repeated acknowledgements are what lets the peer notice the
        // loss before its timer does.
        tcp_send_empty_ack(ctx, pcb);
        // Starts the age of the queue when it goes from empty to filled; tcp_slowtmr drops held
        // data when the gap stays open too long.
        if (pcb->ooseq.empty()) pcb->ooseq_tick = ctx->tcp_ticks;
        ooseq_insert(ctx, pcb, seqno, data, len, fin);
      }
    } else {
      tcp_send_empty_ack(ctx, pcb);
    }
  } else if (!seq_between(seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1) && pcb->rcv_wnd > 0) {
    // A segment without data outside the window asks for a sign of life. That is how a keepalive
    // numbered one below rcv_nxt gets its answer.
    pcb->flags |= TF_ACK_NOW;
  }
}

static void parse_options(LwipContext* ctx, tcp_pcb* pcb) {
  const uint8_t* o = ctx->in.hdr + 20;
  size_t n = ctx->in.hdrlen - 20;
  for (size_t i = 0; i < n;) {
    uint8_t kind = o[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    uint8_t ol = o[i + 1];
    // A length below 2 would not move past the option's own two bytes, and 0 would loop forever.
    // One that reaches past the header would read payload as options.
    if (ol < 2 || i + ol > n) break;
    if (kind == 2 && ol == 4) {
      uint16_t mss = rd16(o + i + 2);
      // Zero or anything larger than this stack handles becomes TCP_MSS_MAX, so mss can be used as
      // a divisor of work and as a minimum without further tests.
      pcb->mss = (mss == 0 || mss > TCP_MSS_MAX) ? TCP_MSS_MAX : mss;
    }
    i += ol;
  }
}

static void to_time_wait(LwipContext* ctx, tcp_pcb* pcb) {
  // Purging comes first, as tcp_pcb_purge does nothing once the state is TIME_WAIT.
  tcp_pcb_purge(ctx, pcb);
  list_remove(&ctx->active_pcbs, pcb);
  ctx->tcp_active_pcbs_changed = 1;
  pcb->state = TIME_WAIT;
  list_push(&ctx->tw_pcbs, pcb);
  tcp_timer_needed(ctx);
}

static err_t tcp_process(LwipContext* ctx, tcp_pcb* pcb) {
  auto& in = ctx->in;
  if (in.flags & TCP_RST) {
    // Only a reset that hits rcv_nxt exactly ends the connection. One elsewhere in the window is
    // answered with an acknowledgement, so a genuine peer can repeat it with the right number.
    if (in.seqno == pcb->rcv_nxt) {
      in.recv_flags |= TF_RESET;
      // tcp_pcb_remove would otherwise send the delayed acknowledgement to a peer that has just
      // reset the connection.
      pcb->flags &= static_cast<uint16_t>(~TF_ACK_DELAY);
      return ERR_RST;
    }
    if (pcb->rcv_wnd > 0 && seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1))
      pcb->flags |= TF_ACK_NOW;
    return ERR_OK;
  }
  // A SYN for an existing connection does not disturb it; the acknowledgement tells the peer where
  // things stand.
  if ((in.flags & TCP_SYN) && pcb->state != SYN_RCVD) {
    pcb->flags |= TF_ACK_NOW;
    return ERR_OK;
  }
  // Once the application has closed its receiving side, tmr stands still, so the FIN_WAIT_2 and
  // LAST_ACK limits count from then on even if the peer keeps sending.
  if (!(pcb->flags & TF_RXCLOSED)) pcb->tmr = ctx->tcp_ticks;
  pcb->keep_cnt_sent = 0;
  pcb->persist_probe = 0;
  parse_options(ctx, pcb);
  switch (pcb->state) {
    case SYN_RCVD:
      if ((in.flags & TCP_SYN) && in.seqno + 1 == pcb->rcv_nxt) {
        // The peer repeats its SYN, so our SYN-ACK was lost. It is queued again and leaves with
        // tcp_output at the end of tcp_input.
        tcp_rexmit(pcb);
      } else if (in.flags & TCP_ACK) {
        if (seq_between(in.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
          pcb->state = ESTABLISHED;
          // The listener was closed during the handshake, so there is nobody to accept the
          // connection.
          if (!pcb->listener) {
            tcp_abort(ctx, pcb);
            return ERR_ABRT;
          }
          tcp_pcb* lpcb = pcb->listener;
          err_t e = lpcb->accept ? lpcb->accept(ctx, pcb->callback_arg, pcb, ERR_OK) : ERR_ARG;
          // The callback may abort the very record being processed. tcp_free only marks it then,
          // so this flag must be tested after each callback before the record is used again.
          if (in.input_pcb_freed) return ERR_ABRT;
          if (e != ERR_OK) {
            if (e != ERR_ABRT) tcp_abort(ctx, pcb);
            return ERR_ABRT;
          }
          if (pcb->establish) pcb->establish(ctx, pcb->callback_arg, pcb);
          if (in.input_pcb_freed) return ERR_ABRT;
          // The acknowledgement that completes the handshake may already carry data or a FIN, so
          // it also takes the normal path.
          tcp_receive(ctx, pcb);
          if (in.recv_acked) in.recv_acked = 0;  // the SYN's acknowledgement is not reported
          // The starting window in bytes: mss 1460 gives min(5840, 4380) = 4380, and mss 536 gives
          // min(2144, 4380) = 2144. It is set after tcp_receive, replacing whatever growth
          // happened there from the initial 1.
          pcb->cwnd = std::min<uint32_t>(4u * pcb->mss, std::max<uint32_t>(2u * pcb->mss, 4380));
          if (in.recv_flags & TF_GOT_FIN) {
            pcb->flags |= TF_ACK_NOW;
            pcb->state = CLOSE_WAIT;
          }
        } else {
          tcp_rst(ctx, pcb, in.ackno, in.seqno + in.tcplen, ctx->ip_data.dst, ctx->ip_data.src, in.dst_port,
                  in.src_port);
        }
      }
      break;
    case ESTABLISHED:
    case CLOSE_WAIT:
      tcp_receive(ctx, pcb);
      if (in.recv_flags & TF_GOT_FIN) {
        pcb->flags |= TF_ACK_NOW;
        if (pcb->state == ESTABLISHED) pcb->state = CLOSE_WAIT;
      }
      break;
    case FIN_WAIT_1:
      tcp_receive(ctx, pcb);
      if (in.recv_flags & TF_GOT_FIN) {
        pcb->flags |= TF_ACK_NOW;
        // Our FIN is acknowledged when the number equals snd_nxt and nothing is waiting: with a
        // FIN still unsent, snd_nxt covers only the data before it. If the peer's FIN comes first,
        // both sides are closing at once and the record waits in CLOSING.
        if ((in.flags & TCP_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent.empty())
          to_time_wait(ctx, pcb);
        else
          pcb->state = CLOSING;
      } else if ((in.flags & TCP_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent.empty()) {
        pcb->state = FIN_WAIT_2;
      }
      break;
    case FIN_WAIT_2:
      tcp_receive(ctx, pcb);
      if (in.recv_flags & TF_GOT_FIN) {
        pcb->flags |= TF_ACK_NOW;
        to_time_wait(ctx, pcb);
      }
      break;
    case CLOSING:
      tcp_receive(ctx, pcb);
      if ((in.flags & TCP_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent.empty()) to_time_wait(ctx, pcb);
      break;
    case LAST_ACK:
      tcp_receive(ctx, pcb);
      // The last acknowledgement ends the connection. The flag lets tcp_input remove the record
      // after this segment is finished.
      if ((in.flags & TCP_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent.empty()) in.recv_flags |= TF_CLOSED;
      break;
    default:
      break;
  }
  return ERR_OK;
}

static void tcp_timewait_input(LwipContext* ctx, tcp_pcb* pcb) {
  auto& in = ctx->in;
  // Ignoring a reset keeps a stray one from ending the waiting time early.
  if (in.flags & TCP_RST) return;
  if (in.flags & TCP_SYN) {
    if (seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
      tcp_rst(ctx, pcb, in.ackno, in.seqno + in.tcplen, ctx->ip_data.dst, ctx->ip_data.src, in.dst_port,
              in.src_port);
      return;
    }
  } else if (in.flags & TCP_FIN) {
    // A repeated FIN means the peer missed our last acknowledgement, so the waiting time starts
    // over and the acknowledgement is sent again below.
    pcb->tmr = ctx->tcp_ticks;
  }
  if (in.tcplen > 0) {
    pcb->flags |= TF_ACK_NOW;
    tcp_output(ctx, pcb);
  }
}

static void tcp_listen_input(LwipContext* ctx, tcp_pcb* lpcb) {
  auto& in = ctx->in;
  if (in.flags & TCP_RST) return;
  if (in.flags & TCP_ACK) {
    // There is no connection this could acknowledge. The reset takes its number from the
    // acknowledgement, so the peer will accept it.
    tcp_rst(ctx, nullptr, in.ackno, in.seqno + in.tcplen, ctx->ip_data.dst, ctx->ip_data.src, in.dst_port,
            in.src_port);
    return;
  }
  if (!(in.flags & TCP_SYN)) return;
  if (ctx->pending_count >= TCP_PENDING_MAX) {
    // too many handshakes wait for a decision: refuse this one at once
    tcp_rst(ctx, nullptr, 0, in.seqno + in.tcplen, ctx->ip_data.dst, ctx->ip_data.src, in.dst_port,
            in.src_port);
    return;
  }
  tcp_pcb* npcb = tcp_alloc(ctx, lpcb->prio);
  if (!npcb) {
    // out of connection records: the owner is told and the peer's SYN is retried
    if (lpcb->accept) lpcb->accept(ctx, lpcb->callback_arg, nullptr, ERR_MEM);
    return;
  }
  // Address and port are those the peer tried to reach, not those the listener was bound to.
  npcb->local_ip = ctx->ip_data.dst;
  npcb->local_port = in.dst_port;
  npcb->remote_ip = ctx->ip_data.src;
  npcb->remote_port = in.src_port;
  npcb->state = SYN_PENDING;
  // The SYN takes one sequence number. No window has been announced yet, so the announced edge
  // starts at the same place.
  npcb->rcv_nxt = in.seqno + 1;
  npcb->rcv_ann_right_edge = npcb->rcv_nxt;
  uint32_t iss = tcp_next_iss(ctx);
  // All sending positions start at the initial number. The SYN takes it when tcp_pending_accept
  // queues it, and the first data byte follows one later.
  npcb->snd_wl2 = iss;
  npcb->snd_nxt = iss;
  npcb->lastack = iss;
  npcb->snd_lbb = iss;
  // One below the peer's SYN, so its next segment counts as newer and its window is taken.
  npcb->snd_wl1 = in.seqno - 1;
  npcb->callback_arg = lpcb->callback_arg;
  npcb->listener = lpcb;
  npcb->so_options = lpcb->so_options & (SOF_REUSEADDR | SOF_KEEPALIVE);
  npcb->netif_idx = lpcb->netif_idx;
  // Listed before the probe runs, because tcp_pending_accept and tcp_pending_reject, which the
  // probe may call, look for the record there.
  list_push(&ctx->pending_pcbs, npcb);
  ctx->pending_count++;
  tcp_timer_needed(ctx);
  parse_options(ctx, npcb);
  npcb->snd_wnd = in.wnd;
  npcb->snd_wnd_max = in.wnd;
  // The peer's MSS option has been read by now and is lowered to what our link can carry.
  npcb->mss = effective_mss(ctx, npcb, npcb->mss);
  // The probe may accept or reject right away or leave the handshake held. Without a decision no
  // SYN-ACK is sent, and tcp_slowtmr refuses it after TCP_PENDING_TIMEOUT_TICKS.
  err_t e = lpcb->probe ? lpcb->probe(ctx, lpcb->callback_arg, npcb) : ERR_OK;
  // ERR_RST asks for a refusal, but the probe may have settled and freed the record itself, so the
  // list is asked first.
  if (e == ERR_RST && list_has(ctx->pending_pcbs, npcb)) tcp_abandon(ctx, npcb, 1);
}

void tcp_input(LwipContext* ctx, pbuf* p, netif* inp) {
  const uint8_t* h = p->payload();
  size_t len = p->len();
  const ip_addr_t& dst = ctx->ip_data.dst;
  if (len < 20 || dst.is_multicast() || (dst.is_v4() && ip4_addr_isbroadcast(dst, inp))) {
    pbuf_free(ctx, p);
    return;
  }
  size_t hdrlen = size_t(h[12] >> 4) * 4;
  // parse_options reads up to hdrlen without looking at the buffer again, so both limits have to
  // be enforced here.
  if (hdrlen < 20 || hdrlen > len) {
    pbuf_free(ctx, p);
    return;
  }
  auto& in = ctx->in;
  in = tcp_input_state{};
  in.hdr = h;
  in.hdrlen = hdrlen;
  in.src_port = rd16(h);
  in.dst_port = rd16(h + 2);
  in.seqno = rd32(h + 4);
  in.ackno = rd32(h + 8);
  in.flags = h[13] & 0x3F;
  in.wnd = rd16(h + 14);
  in.payload = h + hdrlen;
  in.payload_len = len - hdrlen;
  // Length in sequence numbers: SYN and FIN each take one besides the payload, and 100 bytes with
  // FIN count as 101.
  in.tcplen = uint32_t(in.payload_len) + ((in.flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
  if (in.tcplen > 0xFFFF) {
    pbuf_free(ctx, p);
    return;
  }
  const ip_addr_t& src = ctx->ip_data.src;
  uint8_t inidx = netif_get_index(inp);
  auto matches = [&](const tcp_pcb* c, bool check_if) {
    // An index of 0 means the record is not tied to an interface. Ports are compared before the
    // longer addresses.
    return (!check_if || c->netif_idx == 0 || c->netif_idx == inidx) && c->remote_port == in.src_port &&
           c->local_port == in.dst_port && c->remote_ip == src && c->local_ip == dst;
  };
  tcp_pcb* pcb = nullptr;
  tcp_pcb* prev = nullptr;
  for (tcp_pcb* c = ctx->active_pcbs; c; prev = c, c = c->next) {
    if (matches(c, true)) {
      pcb = c;
      // Moves the record to the head, as the next segment probably belongs to the same connection
      // and is then found at once.
      if (prev) {
        prev->next = c->next;
        c->next = ctx->active_pcbs;
        ctx->active_pcbs = c;
      }
      break;
    }
  }
  if (!pcb) {
    for (tcp_pcb* c = ctx->tw_pcbs; c; c = c->next)
      if (matches(c, true)) {
        tcp_timewait_input(ctx, c);
        pbuf_free(ctx, p);
        return;
      }
    for (tcp_pcb* c = ctx->pending_pcbs; c; c = c->next)
      if (matches(c, false)) {
        // the handshake waits for the owner's decision
        pbuf_free(ctx, p);
        return;
      }
    if (ctx->listen_pcbs) {
      // The first listening record takes what no connection claimed, whatever address or port was
      // addressed; its local_port is rewritten to the port just contacted.
      tcp_pcb* l = ctx->listen_pcbs;
      l->local_port = in.dst_port;
      tcp_listen_input(ctx, l);
      pbuf_free(ctx, p);
      return;
    }
    // A reset is not answered with a reset, or two hosts could go on exchanging them.
    if (!(in.flags & TCP_RST))
      tcp_rst(ctx, nullptr, in.ackno, in.seqno + in.tcplen, dst, src, in.dst_port, in.src_port);
    pbuf_free(ctx, p);
    return;
  }

  // an active record
  if (pcb->refused_data) {
    // Data refused earlier is offered again before the new segment is looked at, so the
    // application receives the bytes in order.
    pbuf* rd = pcb->refused_data;
    pcb->refused_data = nullptr;
    bool had_fin = rd->flags & PBUF_FLAG_TCP_FIN;
    ctx->tcp_input_pcb = pcb;
    err_t e = call_recv(ctx, pcb, rd);
    ctx->tcp_input_pcb = nullptr;
    if (in.input_pcb_freed) {
      // tcp_input_pcb has been cleared just before, so this call really deletes the record instead
      // of deferring again.
      tcp_free(ctx, pcb);
      pbuf_free(ctx, p);
      return;
    }
    if (e == ERR_ABRT) {
      pbuf_free(ctx, p);
      return;
    }
    if (e != ERR_OK) {
      pcb->refused_data = rd;
      // Still refused, so new data is dropped unacknowledged and the peer will repeat it. Segments
      // without data continue, because their acknowledgements and window still matter.
      if (in.payload_len > 0) {
        if (pcb->rcv_ann_wnd == 0) tcp_send_empty_ack(ctx, pcb);
        pbuf_free(ctx, p);
        return;
      }
    } else if (had_fin) {
      // The FIN took one number out of the window, which the application never confirms with
      // tcp_recved. Without giving it back, a later tcp_close would see unread data and send a
      // reset.
      if (pcb->rcv_wnd != TCP_WND) pcb->rcv_wnd++;
      call_recv(ctx, pcb, nullptr);
    }
  }
  ctx->tcp_input_pcb = pcb;
  err_t e = tcp_process(ctx, pcb);
  // Common exit: releases undelivered data, deletes a record whose release was deferred, and frees
  // the packet. The packet goes last because the header and payload pointers in the input state
  // refer to it.
  auto finish = [&] {
    ctx->tcp_input_pcb = nullptr;
    if (in.recv_data) {
      pbuf_free(ctx, in.recv_data);
      in.recv_data = nullptr;
    }
    if (in.input_pcb_freed) {
      in.input_pcb_freed = false;
      if (pcb->refused_data) pbuf_free(ctx, pcb->refused_data);
      delete pcb;
    }
    pbuf_free(ctx, p);
  };
  if (e == ERR_ABRT || in.input_pcb_freed) return finish();
  if (in.recv_flags & TF_RESET) {
    // Saved because the record is deleted before the callback is told.
    tcp_err_fn errf = pcb->errf;
    void* arg = pcb->callback_arg;
    tcp_pcb_remove(ctx, &ctx->active_pcbs, pcb);
    ctx->tcp_active_pcbs_changed = 1;
    ctx->tcp_input_pcb = nullptr;
    if (in.recv_data) {
      pbuf_free(ctx, in.recv_data);
      in.recv_data = nullptr;
    }
    delete pcb;
    pbuf_free(ctx, p);
    if (errf) errf(arg, ERR_RST);
    return;
  }
  if (in.recv_acked > 0 && pcb->sent) {
    uint32_t acked = in.recv_acked;
    in.recv_acked = 0;
    while (acked > 0) {
      // The callback takes a 16-bit length, so a larger amount is reported in pieces.
      uint16_t part = static_cast<uint16_t>(std::min<uint32_t>(acked, 0xFFFF));
      acked -= part;
      err_t se = pcb->sent(pcb->callback_arg, pcb, part);
      if (se == ERR_ABRT || in.input_pcb_freed) return finish();
    }
  }
  // Finishes a close noted in recv_flags. It is tried before data is delivered, for a connection
  // that ended with this segment, and again after the receive callbacks, which may have closed it
  // themselves.
  auto delayed_close = [&]() -> bool {
    if (!(in.recv_flags & TF_CLOSED)) return false;
    if (!list_has(ctx->active_pcbs, pcb)) {
      // already unlinked by a reset close
      ctx->tcp_input_pcb = nullptr;
      in.input_pcb_freed = true;
      finish();
      return true;
    }
    tcp_err_fn errf = pcb->errf;
    void* arg = pcb->callback_arg;
    // An owner who has already closed the connection is not told; otherwise the error callback
    // reports ERR_CLSD.
    bool rxclosed = pcb->flags & TF_RXCLOSED;
    tcp_pcb_remove(ctx, &ctx->active_pcbs, pcb);
    ctx->tcp_active_pcbs_changed = 1;
    ctx->tcp_input_pcb = nullptr;
    in.input_pcb_freed = true;
    finish();
    if (!rxclosed && errf) errf(arg, ERR_CLSD);
    return true;
  };
  if (delayed_close()) return;
  if (in.recv_data) {
    pbuf* d = in.recv_data;
    in.recv_data = nullptr;
    if (pcb->flags & TF_RXCLOSED) {
      pbuf_free(ctx, d);
      // Cleared so that tcp_abort deletes the record immediately. The peer gets a reset because
      // nobody will read its data.
      ctx->tcp_input_pcb = nullptr;
      tcp_abort(ctx, pcb);
      return finish();
    }
    if (in.recv_flags & TF_GOT_FIN) d->flags |= 0;  // delivered before the FIN below
    err_t re = call_recv(ctx, pcb, d);
    if (re == ERR_ABRT || in.input_pcb_freed) return finish();
    if (re != ERR_OK) pcb->refused_data = d;
  }
  if (in.recv_flags & TF_GOT_FIN) {
    if (pcb->refused_data) {
      // The end of the stream must not overtake refused data. The mark travels with the buffer and
      // is acted on when the data is finally accepted.
      pcb->refused_data->flags |= PBUF_FLAG_TCP_FIN;
    } else {
      if (pcb->rcv_wnd != TCP_WND) pcb->rcv_wnd++;
      err_t re = pcb->recv ? pcb->recv(ctx, pcb->callback_arg, pcb, nullptr, ERR_OK)
                           : tcp_recv_null(ctx, pcb->callback_arg, pcb, nullptr, ERR_OK);
      if (re == ERR_ABRT || in.input_pcb_freed) return finish();
    }
  }
  // Has to be cleared before tcp_output, which returns without sending for the record under input.
  ctx->tcp_input_pcb = nullptr;
  if (delayed_close()) return;
  tcp_output(ctx, pcb);
  finish();
}

// ---------------------------------------------------------------- timers
static void tcp_fasttmr(LwipContext* ctx) {
  // Each pass has its own number, and a record stamped with it is skipped. A callback that changes
  // the list forces a restart from the head, and the stamp keeps records from being served twice.
  ++ctx->tcp_timer_ctr;
restart:
  for (tcp_pcb* pcb = ctx->active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->last_timer == ctx->tcp_timer_ctr) continue;
    pcb->last_timer = ctx->tcp_timer_ctr;
    if (pcb->flags & TF_ACK_DELAY) {
      pcb->flags |= TF_ACK_NOW;
      tcp_send_empty_ack(ctx, pcb);
    }
    if (pcb->flags & TF_CLOSEPEND) {
      pcb->flags &= static_cast<uint16_t>(~TF_CLOSEPEND);
      tcp_close_shutdown_fin(ctx, pcb);
    }
    if (pcb->refused_data) {
      // Cleared before the callback and tested after it: a change may have removed this record or
      // its successor, so the loop cannot go on from here.
      ctx->tcp_active_pcbs_changed = 0;
      pbuf* rd = pcb->refused_data;
      pcb->refused_data = nullptr;
      bool had_fin = rd->flags & PBUF_FLAG_TCP_FIN;
      err_t e = call_recv(ctx, pcb, rd);
      if (e == ERR_ABRT) goto restart;
      if (e != ERR_OK)
        pcb->refused_data = rd;
      else if (had_fin) {
        if (pcb->rcv_wnd != TCP_WND) pcb->rcv_wnd++;
        call_recv(ctx, pcb, nullptr);
      }
      if (ctx->tcp_active_pcbs_changed) goto restart;
    }
  }
}

static void tcp_slowtmr(LwipContext* ctx) {
  ++ctx->tcp_ticks;
  ++ctx->tcp_timer_ctr;
restart:
  for (tcp_pcb* pcb = ctx->active_pcbs; pcb;) {
    if (pcb->last_timer == ctx->tcp_timer_ctr) {
      pcb = pcb->next;
      continue;
    }
    pcb->last_timer = ctx->tcp_timer_ctr;
    bool remove = false, reset = false;
    err_t report = ERR_ABRT;
    // The persist and retransmission timers exclude each other. While the peer's window is shut,
    // waiting is not a sign of loss and does not shrink the congestion window.
    if (pcb->nrtx >= TCP_MAXRTX) {
      remove = true;
    } else if (pcb->persist_backoff > 0) {
      if (pcb->persist_probe >= TCP_MAXIDLE_PROBES) {
        remove = true;
      } else {
        uint8_t target = kPersistBackoff[pcb->persist_backoff - 1];
        if (pcb->persist_cnt < target) ++pcb->persist_cnt;
        if (pcb->persist_cnt >= target) {
          bool next_slot = true;
          // A closed window is probed. A window that is open but smaller than the first segment is
          // used by cutting that segment to fit; tcp_output then stops the persist timer itself.
          if (pcb->snd_wnd == 0) {
            if (tcp_zero_window_probe(ctx, pcb) != ERR_OK) next_slot = false;
          } else if (tcp_split_unsent_seg(ctx, pcb,
                                          static_cast<uint16_t>(std::min<uint32_t>(pcb->snd_wnd, 0xFFFF))) ==
                         ERR_OK &&
                     tcp_output(ctx, pcb) == ERR_OK) {
            next_slot = false;
          }
          // The next, longer wait begins only after a probe went out or the cut segment could not
          // be sent. If sending the probe failed, it is tried again on the next tick.
          if (next_slot && pcb->persist_backoff > 0) {
            pcb->persist_cnt = 0;
            if (pcb->persist_backoff < 7) ++pcb->persist_backoff;
          }
        }
      }
    } else {
      if (pcb->rtime >= 0 && pcb->rtime < 0x7FFF) ++pcb->rtime;
      if (pcb->rtime >= pcb->rto && (!pcb->unacked.empty() || !pcb->unsent.empty())) {
        int shift = kBackoff[std::min<int>(pcb->nrtx, 12)];
        int32_t rto = int32_t((pcb->sa >> 3) + pcb->sv) << shift;
        pcb->rto = static_cast<int16_t>(std::min<int32_t>(rto, 0x7FFF));
        pcb->rtime = 0;
        // Half of what was in use becomes the new threshold and sending starts again from one
        // segment. This comes before the retransmission, so tcp_output sends just the oldest
        // segment instead of the whole queue.
        pcb->ssthresh = std::max<uint32_t>(std::min(pcb->cwnd, pcb->snd_wnd) / 2, 2u * pcb->mss);
        pcb->cwnd = pcb->mss;
        pcb->bytes_acked = 0;
        if (!pcb->unacked.empty())
          tcp_rexmit_rto(ctx, pcb);
        else
          tcp_output(ctx, pcb);
      }
    }
    // Our side is closed and acknowledged, but the peer's FIN does not come. With no reader left
    // the record is dropped after a limit; a half-closed connection that is still read may stay.
    if (!remove && pcb->state == FIN_WAIT_2 && (pcb->flags & TF_RXCLOSED) &&
        ctx->tcp_ticks - pcb->tmr > TCP_FIN_WAIT_TIMEOUT_TICKS)
      remove = true;
    if (!remove && (pcb->so_options & SOF_KEEPALIVE) &&
        (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
      uint32_t idle = ctx->tcp_ticks - pcb->tmr;
      // Settings are divided by TCP_SLOW_INTERVAL to compare them with ticks. The connection is
      // given up after the idle time plus the full series of probe intervals; until then each
      // probe sent moves the next by one interval. Any accepted segment clears the count.
      if (idle > (pcb->keep_idle + TCP_KEEPCNT_DEFAULT * TCP_KEEPINTVL_DEFAULT) / TCP_SLOW_INTERVAL) {
        remove = true;
        reset = true;
      } else if (idle > (pcb->keep_idle + pcb->keep_cnt_sent * TCP_KEEPINTVL_DEFAULT) / TCP_SLOW_INTERVAL) {
        if (tcp_keepalive(ctx, pcb) == ERR_OK) ++pcb->keep_cnt_sent;
      }
    }
    // Held data is given back when the gap stays open for six timeouts. The peer still has it
    // unacknowledged and will send it again.
    if (!pcb->ooseq.empty() && ctx->tcp_ticks - pcb->ooseq_tick >= uint32_t(6 * std::max<int>(pcb->rto, 1)))
      pcb->ooseq.clear();
    if (!remove && pcb->state == SYN_RCVD && ctx->tcp_ticks - pcb->tmr > TCP_SYN_RCVD_TIMEOUT_TICKS) {
      // one report for a handshake that never completed
      remove = true;
      report = ERR_RST;
    }
    if (!remove && pcb->state == LAST_ACK && ctx->tcp_ticks - pcb->tmr > TCP_MSL2_TICKS) remove = true;
    if (remove) {
      // Read before list_remove clears the link. The owner's callback runs after the record is
      // gone, and if it changed the active list this pointer may be stale, so the pass starts
      // over.
      tcp_pcb* next = pcb->next;
      tcp_err_fn errf = pcb->errf;
      void* arg = pcb->callback_arg;
      tcp_pcb_purge(ctx, pcb);
      list_remove(&ctx->active_pcbs, pcb);
      if (reset)
        tcp_rst(ctx, pcb, pcb->snd_nxt, pcb->rcv_nxt, pcb->local_ip, pcb->remote_ip, pcb->local_port,
                pcb->remote_port);
      tcp_free(ctx, pcb);
      ctx->tcp_active_pcbs_changed = 0;
      if (errf) errf(arg, report);
      if (ctx->tcp_active_pcbs_changed) goto restart;
      pcb = next;
      continue;
    }
    ++pcb->polltmr;
    if (pcb->pollinterval && pcb->polltmr >= pcb->pollinterval) {
      pcb->polltmr = 0;
      ctx->tcp_active_pcbs_changed = 0;
      err_t pe = pcb->poll ? pcb->poll(pcb->callback_arg, pcb) : ERR_OK;
      if (ctx->tcp_active_pcbs_changed) goto restart;
      // Sends what the poll callback may have written. The callback reports an error to skip this,
      // for instance after giving up the record.
      if (pe == ERR_OK) tcp_output(ctx, pcb);
    }
    pcb = pcb->next;
  }
  for (tcp_pcb* pcb = ctx->tw_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    if (ctx->tcp_ticks - pcb->tmr > TCP_MSL2_TICKS) {
      tcp_err_fn errf = pcb->errf;
      void* arg = pcb->callback_arg;
      list_remove(&ctx->tw_pcbs, pcb);
      tcp_free(ctx, pcb);
      if (errf) errf(arg, ERR_ABRT);
      // Starting over from the head still comes to an end, because a record leaves the list each
      // time.
      next = ctx->tw_pcbs;  // the callback may have changed the list
    }
    pcb = next;
  }
  // held handshakes that waited too long for a decision are refused
  for (tcp_pcb* pcb = ctx->pending_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    if (ctx->tcp_ticks - pcb->tmr > TCP_PENDING_TIMEOUT_TICKS) {
      tcp_abandon(ctx, pcb, 1);
      next = ctx->pending_pcbs;
    }
    pcb = next;
  }
}

// The slow timer runs on every second call, so a tick of tcp_ticks lasts two timer intervals.
void tcp_tmr(LwipContext* ctx) {
  tcp_fasttmr(ctx);
  if ((ctx->tcp_timer++ & 1) == 0) tcp_slowtmr(ctx);
}

// Connections and bound records on the old address can no longer work and are aborted. Listeners
// move to the new address, unless it is unset. The walk returns to the head after each abort,
// because the error callback may have changed the list.
void tcp_netif_ip_addr_changed(LwipContext* ctx, const ip_addr_t& old_addr, const ip_addr_t& new_addr) {
  if (old_addr.is_any()) return;
  for (tcp_pcb* pcb = ctx->active_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    if (pcb->local_ip == old_addr) {
      tcp_abort(ctx, pcb);
      next = ctx->active_pcbs;
    }
    pcb = next;
  }
  for (tcp_pcb* pcb = ctx->bound_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    if (pcb->local_ip == old_addr) {
      tcp_abort(ctx, pcb);
      next = ctx->bound_pcbs;
    }
    pcb = next;
  }
  if (!new_addr.is_any())
    for (tcp_pcb* l = ctx->listen_pcbs; l; l = l->next)
      if (l->local_ip == old_addr) l->local_ip = new_addr;
}

// Tears down without resets or callbacks, so owners are not told. Each record is unlinked before
// its deletion, and the pending count is reset to match the emptied list.
void tcp_pcb_free_all(LwipContext* ctx) {
  tcp_pcb** lists[] = {&ctx->listen_pcbs, &ctx->bound_pcbs, &ctx->active_pcbs, &ctx->tw_pcbs,
                       &ctx->pending_pcbs};
  for (tcp_pcb** l : lists) {
    while (*l) {
      tcp_pcb* p = *l;
      *l = p->next;
      if (p->refused_data) pbuf_free(ctx, p->refused_data);
      delete p;
    }
  }
  ctx->pending_count = 0;
}
}  // namespace corvel::lwip
