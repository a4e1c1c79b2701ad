// What the two QUIC fuzz targets share: the server's identity, made once, and the
// connection ids of the packets they aim.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "lib/quic/quic.hpp"

namespace tavo::quic::fuzz {

inline const Identity& identity() {
  static const Identity& id = *[] {
    auto* out = new Identity;
    if (make_self_signed("fuzz.internal", *out) != IdentityError::None) std::abort();
    return out;
  }();
  return id;
}

// The source connection id of a long-header packet, if it is one.
inline Bytes source_id(const Bytes& pkt) {
  if (pkt.size() < 7 || !(pkt[0] & 0x80)) return {};
  const std::size_t dlen = pkt[5];
  if (pkt.size() < 7 + dlen) return {};
  const std::size_t slen = pkt[6 + dlen];
  if (pkt.size() < 7 + dlen + slen) return {};
  return Bytes(pkt.begin() + 7 + dlen, pkt.begin() + 7 + dlen + slen);
}

// Writes `cid` over the packet's destination id, so that it reaches that connection.
inline void aim_at(Bytes& pkt, const Bytes& cid) {
  if (cid.empty() || pkt.empty()) return;
  if (pkt[0] & 0x80) {
    if (pkt.size() >= 6 + cid.size() && pkt[5] == cid.size()) std::copy(cid.begin(), cid.end(), pkt.begin() + 6);
  } else if (pkt.size() >= 1 + cid.size()) {
    std::copy(cid.begin(), cid.end(), pkt.begin() + 1);
  }
}

}  // namespace tavo::quic::fuzz
