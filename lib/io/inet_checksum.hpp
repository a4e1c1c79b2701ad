// The internet checksum's ones' complement sum (RFC 1071), shared by the TUN's offload and the
// netstack. Native 64-bit words are summed with end-around carry, eight bytes per step: the
// ones' complement sum does not depend on byte order, so one swap of the folded total gives
// the network-order value (RFC 1071 section 2 (B) and (C)). Byte-swapping each word and
// splitting it into 16-bit parts first took about three times the instructions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tavo::io {

// Folds a 64-bit sum to 16 bits with end-around carries.
inline std::uint16_t fold_ones_sum(std::uint64_t s) {
  s = (s & 0xFFFFFFFFu) + (s >> 32);
  s = (s & 0xFFFFFFFFu) + (s >> 32);
  s = (s & 0xFFFFu) + (s >> 16);
  s = (s & 0xFFFFu) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

// The folded ones' complement sum of `data` read as big-endian 16-bit words (an odd last byte
// as the high byte of a word), plus `initial` (a sum in the same form, folded or not); not
// complemented.
inline std::uint16_t ones_sum(std::span<const std::uint8_t> data, std::uint64_t initial = 0) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t a = 0;
  // Eight bytes per step, the carry out of each addition folded back in (end-around carry).
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    a = __builtin_add_overflow(a, w, &a) ? a + 1 : a;
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    a = __builtin_add_overflow(a, std::uint64_t{w}, &a) ? a + 1 : a;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    a = __builtin_add_overflow(a, std::uint64_t{w}, &a) ? a + 1 : a;
    p += 2;
    n -= 2;
  }
  if (n) {
    std::uint16_t w = 0;
    std::memcpy(&w, p, 1);
    a = __builtin_add_overflow(a, std::uint64_t{w}, &a) ? a + 1 : a;
  }
  std::uint16_t native = fold_ones_sum(a);
  if constexpr (std::endian::native == std::endian::little)
    native = static_cast<std::uint16_t>(native >> 8 | native << 8);
  return fold_ones_sum(std::uint64_t{native} + fold_ones_sum(initial));
}

}  // namespace tavo::io
