/*
 * Converts between virtio-net frames and plain IP packets. Splitting checks one frame, then either
 * copies its packet and completes the checksum or cuts a TCP super-packet into segments with their
 * own headers. Coalescing walks a batch in order: each packet is offered to the open run, and when
 * it does not fit, the run is sealed and the packet starts a new frame. The run state describes
 * the last frame in the list, so nothing else may be appended while a run is open.
 */
#include "platform/tun/offload.hpp"

#include "lib/io/inet_checksum.hpp"

#include <cstring>

namespace tavo::platform {
namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;

VnetHeader read_hdr(const std::uint8_t* p) {
  VnetHeader h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

void write_hdr(std::uint8_t* p, const VnetHeader& h) { std::memcpy(p, &h, sizeof h); }

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// The partial sum of the TCP pseudo header (addresses, protocol, TCP length).
std::uint64_t pseudo_sum(std::span<const std::uint8_t> pkt, bool v6, std::size_t tcp_len) {
  // Source and destination address lie together, at bytes 8 to 39 in IPv6 and 12 to 19 in IPv4.
  // The result stays unfolded in 64 bits, so no carry is lost.
  const auto addrs = v6 ? pkt.subspan(8, 32) : pkt.subspan(12, 8);
  return checksum_fold(addrs) + kProtoTcp + tcp_len;
}

void set_ip4_checksum(std::uint8_t* ip, std::size_t ihl) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<std::uint16_t>(~checksum_fold({ip, ihl})));
}

// Where the TCP header of an IP packet starts; 0 when it is no unfragmented TCP packet
// with a whole header.
std::size_t tcp_offset(std::span<const std::uint8_t> pkt, bool& v6) {
  if (pkt.empty()) return 0;
  std::size_t l4;
  if (pkt[0] >> 4 == 4) {
    v6 = false;
    l4 = std::size_t{pkt[0] & 0x0Fu} * 4;
    // The length field must equal the span exactly, so callers can take everything after the
    // headers as payload.
    if (l4 < 20 || pkt.size() < l4 || get16(&pkt[2]) != pkt.size() || pkt[9] != kProtoTcp) return 0;
    // The mask covers the more-fragments bit and the offset but not don't-fragment (0x4000).
    if ((get16(&pkt[6]) & 0x3FFF) != 0) return 0;  // a fragment
  } else if (pkt[0] >> 4 == 6) {
    v6 = true;
    l4 = 40;
    // TCP must follow the fixed header directly; a packet with extension headers yields 0.
    if (pkt.size() < l4 || get16(&pkt[4]) + 40u != pkt.size() || pkt[6] != kProtoTcp) return 0;
  } else {
    return 0;
  }
  if (pkt.size() < l4 + 20) return 0;
  const std::size_t tcp_hl = static_cast<std::size_t>(pkt[l4 + 12] >> 4) * 4;
  if (tcp_hl < 20 || pkt.size() < l4 + tcp_hl) return 0;
  return l4;
}

// Completes the checksum the kernel left partial: the sum from `start` to the end, with the
// pseudo-header part already in the field at `start + offset`.
bool complete_checksum(std::span<std::uint8_t> pkt, std::size_t start, std::size_t offset) {
  if (start + offset + 2 > pkt.size()) return false;
  auto v = static_cast<std::uint16_t>(~checksum_fold(pkt.subspan(start)));
  // Both values mean zero in ones' complement, but a UDP checksum field of 0 would say that no
  // checksum was computed.
  if (v == 0) v = 0xFFFF;
  put16(&pkt[start + offset], v);
  return true;
}

}  // namespace

std::uint16_t checksum_fold(std::span<const std::uint8_t> data, std::uint64_t initial) {
  return io::ones_sum(data, initial);
}

bool VnetSplitter::split(std::span<const std::uint8_t> frame, PacketSink& out) {
  if (frame.size() <= kVnetHdrLen) return false;
  const VnetHeader h = read_hdr(frame.data());
  const auto pkt = frame.subspan(kVnetHdrLen);
  const std::uint8_t gso = h.gso_type & ~kVnetGsoEcn;
  if (gso == kVnetGsoNone) {
    auto copy = out.append(pkt.size());
    std::copy(pkt.begin(), pkt.end(), copy.begin());
    // The packet is already in the sink here, so a failure takes it back to leave the output as it
    // was.
    if ((h.flags & kVnetNeedsCsum) && !complete_checksum(copy, h.csum_start, h.csum_offset)) {
      out.pop_back();
      return false;
    }
    return true;
  }
  if (gso != kVnetGsoTcp4 && gso != kVnetGsoTcp6) return false;
  bool v6 = false;
  const std::size_t l4 = tcp_offset(pkt, v6);
  // A zero segment size would never advance the loop below while payload is left.
  if (l4 == 0 || v6 != (gso == kVnetGsoTcp6) || h.gso_size == 0) return false;
  const std::size_t tcp_hl = static_cast<std::size_t>(pkt[l4 + 12] >> 4) * 4;
  const std::size_t headers = l4 + tcp_hl;
  const std::size_t payload = pkt.size() - headers;
  const std::uint32_t seq0 = get32(&pkt[l4 + 4]);
  const std::uint16_t id0 = v6 ? 0 : get16(&pkt[4]);
  const std::uint8_t flags0 = pkt[l4 + 13];
  std::size_t off = 0;
  std::size_t i = 0;
  // The body runs at least once, so a super-packet without payload still gives one packet.
  do {
    // With a segment size of 1448 and 3000 payload bytes, the lengths are 1448, 1448 and 104, at
    // sequence offsets 0, 1448 and 2896.
    const std::size_t len = std::min<std::size_t>(h.gso_size, payload - off);
    const bool first = off == 0, last = off + len == payload;
    auto seg = out.append(headers + len);
    std::memcpy(seg.data(), pkt.data(), headers);
    std::memcpy(seg.data() + headers, pkt.data() + headers + off, len);
    if (v6) {
      put16(&seg[4], static_cast<std::uint16_t>(seg.size() - 40));
    } else {
      put16(&seg[2], static_cast<std::uint16_t>(seg.size()));
      put16(&seg[4], static_cast<std::uint16_t>(id0 + i));
      // Has to follow the length and identification writes, which it covers.
      set_ip4_checksum(seg.data(), l4);
    }
    std::uint8_t* tcp = seg.data() + l4;
    put32(tcp + 4, seq0 + static_cast<std::uint32_t>(off));
    std::uint8_t fl = flags0;
    // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR stays on
    // the first alone.
    if (!last) fl &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (!first) fl &= static_cast<std::uint8_t>(~kTcpCwr);
    tcp[13] = fl;
    put16(tcp + 16, 0);
    const std::size_t tcp_len = seg.size() - l4;
    put16(tcp + 16, static_cast<std::uint16_t>(~checksum_fold({tcp, tcp_len}, pseudo_sum(seg, v6, tcp_len))));
    off += len;
    ++i;
  } while (off < payload);
  return true;
}

void VnetCoalescer::build(std::span<const std::span<const std::uint8_t>> packets) {
  frames_.clear();
  run_ = {};
  for (const auto& pkt : packets) {
    if (pkt.empty()) continue;
    if (!extend(pkt)) {
      finish();
      start(pkt);
    }
  }
  finish();
}

void VnetCoalescer::start(std::span<const std::uint8_t> pkt) {
  auto frame = frames_.append(kVnetHdrLen + pkt.size());
  // An all-zero header means no offload and a complete checksum, which is right for a packet that
  // stays alone.
  std::memset(frame.data(), 0, kVnetHdrLen);
  std::memcpy(frame.data() + kVnetHdrLen, pkt.data(), pkt.size());
  run_ = {};
  run_.frame = frames_.size() - 1;
  bool v6 = false;
  const std::size_t l4 = tcp_offset(pkt, v6);
  if (l4 == 0) return;
  const std::size_t headers = l4 + static_cast<std::size_t>(pkt[l4 + 12] >> 4) * 4;
  const std::uint8_t fl = pkt[l4 + 13];
  // Returning here leaves the run closed, so a SYN, FIN, RST or bare ACK keeps its own frame and
  // the next packet starts another.
  if ((fl & ~kTcpPsh) != kTcpAck || pkt.size() == headers) return;  // only data segments merge
  run_.l4 = l4;
  run_.headers = headers;
  run_.v6 = v6;
  run_.gso_size = static_cast<std::uint16_t>(pkt.size() - headers);
  run_.next_seq = get32(&pkt[l4 + 4]) + run_.gso_size;
  run_.count = 1;
  run_.open = (fl & kTcpPsh) == 0;
}

// Makes every check before touching the frame, so a refusal leaves the run intact for `finish`.
bool VnetCoalescer::extend(std::span<const std::uint8_t> pkt) {
  if (!run_.open) return false;
  bool v6 = false;
  const std::size_t l4 = tcp_offset(pkt, v6);
  if (l4 == 0 || v6 != run_.v6 || l4 != run_.l4) return false;
  const std::size_t headers = l4 + static_cast<std::size_t>(pkt[l4 + 12] >> 4) * 4;
  if (headers != run_.headers) return false;
  const std::size_t len = pkt.size() - headers;
  // A shorter segment may join but closes the run below, because all segments except the last must
  // have the same size.
  if (len == 0 || len > run_.gso_size) return false;
  auto frame = frames_.last();
  const std::uint8_t* head = frame.data() + kVnetHdrLen;
  // The IP length fields have 16 bits. With 40 header bytes and 1448-byte segments, 45 fit (65200
  // bytes) and a 46th is refused.
  if (frame.size() - kVnetHdrLen + len > 65535) return false;
  // Every header byte but lengths, identification and checksums must match.
  auto same = [&](std::size_t from, std::size_t to) { return std::memcmp(head + from, pkt.data() + from, to - from) == 0; };
  if (v6) {
    if (!same(0, 4) || !same(6, 40)) return false;
  } else {
    if (!same(0, 2) || !same(6, 10) || !same(12, l4)) return false;
  }
  const std::uint8_t* tcp = pkt.data() + l4;
  const std::uint8_t fl = tcp[13];
  if ((fl & ~kTcpPsh) != kTcpAck || get32(tcp + 4) != run_.next_seq) return false;
  // The merged frame has one header for all, so ports, acknowledgement, window and options must
  // agree. Sequence and flags were checked above.
  if (!same(l4, l4 + 4) || !same(l4 + 8, l4 + 13) || !same(l4 + 14, l4 + 16) || !same(l4 + 20, headers)) return false;
  // Growing may move the buffer, which leaves `frame` and `head` dangling; the PSH update
  // therefore asks for the last frame again.
  auto add = frames_.grow_last(len);
  std::memcpy(add.data(), pkt.data() + headers, len);
  if (fl & kTcpPsh) frames_.last()[kVnetHdrLen + l4 + 13] |= kTcpPsh;
  run_.next_seq += static_cast<std::uint32_t>(len);
  ++run_.count;
  if ((fl & kTcpPsh) || len < run_.gso_size) run_.open = false;
  return true;
}

void VnetCoalescer::finish() {
  // A lone packet keeps its zero header and its own checksum. The count is also 0 before the first
  // packet of a batch, which makes that call harmless.
  if (run_.count > 1) {
    auto frame = frames_.last();
    auto pkt = frame.subspan(kVnetHdrLen);
    VnetHeader h;
    h.flags = kVnetNeedsCsum;
    h.gso_type = run_.v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
    h.hdr_len = static_cast<std::uint16_t>(run_.headers);
    h.gso_size = run_.gso_size;
    h.csum_start = static_cast<std::uint16_t>(run_.l4);
    h.csum_offset = 16;
    write_hdr(frame.data(), h);
    if (run_.v6) {
      put16(&pkt[4], static_cast<std::uint16_t>(pkt.size() - 40));
    } else {
      put16(&pkt[2], static_cast<std::uint16_t>(pkt.size()));
      set_ip4_checksum(pkt.data(), run_.l4);
    }
    // The kernel adds the segments' own sums to the pseudo header's, left in the field.
    const std::size_t tcp_len = pkt.size() - run_.l4;
    put16(&pkt[run_.l4 + 16], checksum_fold({}, pseudo_sum(pkt, run_.v6, tcp_len)));
  }
  // Closes the run, so the next packet cannot be added to the sealed frame.
  run_ = {};
}

}  // namespace tavo::platform
