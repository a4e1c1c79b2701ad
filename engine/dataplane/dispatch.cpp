/*
 * Picks a shard queue for each raw packet. dispatch_packet() calls packet_hash(), which has
 * flow_key_of() read the headers into a FlowKey, then flow_hash() lay that key out as bytes for
 * siphash13(); the result modulo the queue count is the shard. Nothing is remembered between
 * packets, so the choice rests on the headers alone. A transport header cut short leaves the ports
 * at zero and the packet is still queued.
 */
#include "engine/dataplane/dispatch.hpp"

#include <cstring>

namespace corvel::dataplane {
namespace {

// b has to stay within 1 to 63: b = 0 would shift right by 64, which is undefined for a 64-bit
// value.
inline std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // Later lines read words changed by earlier ones, so their order is part of the hash. The
  // additions wrap modulo 2^64.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// TCP and UDP both begin with the two ports, but these are read only when a whole minimum header
// is there. Otherwise the key keeps its zero ports; both callers ignore the result.
bool ports_of(std::uint8_t proto, std::span<const std::uint8_t> transport, FlowKey& key) {
  if ((proto == 6 && transport.size() >= 20) || (proto == 17 && transport.size() >= 8)) {
    key.src_port = be16(transport.data());
    key.dst_port = be16(transport.data() + 2);
    return true;
  }
  return false;
}

bool ipv6_key(std::span<const std::uint8_t> p, FlowKey& key) {
  if (p.size() < 40) return false;
  key.v6 = true;
  std::memcpy(key.src.data(), p.data() + 8, 16);
  std::memcpy(key.dst.data(), p.data() + 24, 16);
  // Bytes after the length the header declares do not count: a declared payload of 20 in an
  // 80-byte buffer gives end = 60. A declared length of 0 gives 40, so no ports are found.
  const std::size_t end = std::min<std::size_t>(p.size(), 40 + std::size_t{be16(p.data() + 4)});
  std::uint8_t next = p[6];
  std::size_t off = 40;
  bool fragment = false;
  // Hop-by-hop, routing, fragment and destination options come before the transport header.
  for (int hops = 0; hops < 8; ++hops) {
    if (next == 0 || next == 43 || next == 60) {
      if (off + 8 > end) break;
      const std::uint8_t nh = p[off];
      // The length byte counts 8-byte units beyond the first 8 bytes, so a value of 1 moves on by
      // 16.
      off += 8 + std::size_t{p[off + 1]} * 8;
      next = nh;
    } else if (next == 44) {
      if (off + 8 > end) break;
      fragment = true;
      next = p[off];
      off += 8;
    } else {
      break;
    }
  }
  // If the chain is cut short or has more than eight headers, this is the number of the extension
  // header reached, and the ports stay zero.
  key.protocol = next;
  // An extension header can claim more bytes than there are and push off past end; the test keeps
  // end - off from wrapping.
  if (!fragment && off <= end) ports_of(next, p.subspan(off, end - off), key);
  return true;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t n = data.size();
  // Rounds down to whole 8-byte words: 29 bytes give 24 here and leave a tail of 5.
  const std::size_t full = n & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= std::uint64_t{data[i + j]} << (8 * j);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The low byte of the length takes the top byte and the tail, at most 7 bytes, fills those
  // below, so they never overlap. This word is mixed in even when the tail is empty.
  std::uint64_t b = std::uint64_t{n & 0xff} << 56;
  for (std::size_t j = 0; j < n - full; ++j) b |= std::uint64_t{data[full + j]} << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool flow_key_of(std::span<const std::uint8_t> p, FlowKey& key) {
  key = FlowKey{};
  const std::size_t len = p.size();
  if (len < 20) return false;
  // Only an IPv6 packet under 40 bytes fails here; it is then keyed by the IPv4 offsets below,
  // like any other version number.
  if ((p[0] >> 4) == 6 && ipv6_key(p, key)) return true;
  key = FlowKey{};
  key.protocol = p[9];
  std::memcpy(key.src.data(), p.data() + 12, 4);
  std::memcpy(key.dst.data(), p.data() + 16, 4);
  const std::size_t hl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  const std::size_t tl = be16(p.data() + 2);
  const std::size_t t = std::max<std::size_t>(20, hl);
  // Either the more-fragments bit or a non-zero offset marks a fragment. The don't-fragment bit
  // (0x40) does not count.
  const bool fragment = (p[6] & 0x20) != 0 || (be16(p.data() + 6) & 0x1FFF) != 0;
  if (len > t && !fragment) {
    // With hl = 20, tl = 40 and 60 bytes given, e is 40 and the transport part is 20 bytes. A
    // total length no greater than the header gives e = t, hence no ports, instead of an unsigned
    // wrap.
    const std::size_t e = std::min(len, t + (tl > hl ? tl - hl : 0));
    if (e > t) ports_of(key.protocol, p.subspan(t, e - t), key);
  }
  return true;
}

// Lays out the same bytes as flow_hash() does in its own array, so a change to the layout has to
// be made in both.
std::vector<std::uint8_t> flow_hash_message(const FlowKey& key) {
  const std::size_t alen = key.v6 ? 16 : 4;
  std::vector<std::uint8_t> m;
  m.reserve(1 + 2 * (8 + alen) + 4);
  m.push_back(key.protocol);
  put_u64_le(m, alen);
  m.insert(m.end(), key.src.begin(), key.src.begin() + static_cast<std::ptrdiff_t>(alen));
  put_u64_le(m, alen);
  m.insert(m.end(), key.dst.begin(), key.dst.begin() + static_cast<std::ptrdiff_t>(alen));
  m.push_back(static_cast<std::uint8_t>(key.src_port));
  m.push_back(static_cast<std::uint8_t>(key.src_port >> 8));
  m.push_back(static_cast<std::uint8_t>(key.dst_port));
  m.push_back(static_cast<std::uint8_t>(key.dst_port >> 8));
  return m;
}

std::uint64_t flow_hash(const FlowKey& key) {
  // At most 1 + 2 * 24 + 4 bytes: built on the stack, no allocation per packet.
  std::array<std::uint8_t, 53> m{};
  const std::size_t alen = key.v6 ? 16 : 4;
  std::size_t n = 0;
  m[n++] = key.protocol;
  for (int i = 0; i < 8; ++i) m[n++] = static_cast<std::uint8_t>(std::uint64_t{alen} >> (8 * i));
  for (std::size_t i = 0; i < alen; ++i) m[n++] = key.src[i];
  for (int i = 0; i < 8; ++i) m[n++] = static_cast<std::uint8_t>(std::uint64_t{alen} >> (8 * i));
  for (std::size_t i = 0; i < alen; ++i) m[n++] = key.dst[i];
  m[n++] = static_cast<std::uint8_t>(key.src_port);
  m[n++] = static_cast<std::uint8_t>(key.src_port >> 8);
  m[n++] = static_cast<std::uint8_t>(key.dst_port);
  m[n++] = static_cast<std::uint8_t>(key.dst_port >> 8);
  // Only the n bytes written are hashed; the unused end of the array, 24 bytes for IPv4, would
  // change the result.
  return siphash13(0, 0, std::span<const std::uint8_t>(m.data(), n));
}

std::uint64_t packet_hash(std::span<const std::uint8_t> packet) {
  FlowKey key;
  if (!flow_key_of(packet, key)) return 0;
  return flow_hash(key);
}

InputQueueTable::~InputQueueTable() {
  for (auto& q : queues_) q->close();
}

void InputQueueTable::dispatch_packet(std::span<const std::uint8_t> packet) const {
  // Without queues the modulo below would divide by zero.
  if (queues_.empty()) return;
  const std::size_t shard = packet_hash(packet) % queues_.size();
  // The queue needs bytes of its own, since the span only borrows the caller's buffer.
  Bytes copy(packet.begin(), packet.end());
  queues_[shard]->try_send(copy);  // full or closed: dropped
}

}  // namespace corvel::dataplane
