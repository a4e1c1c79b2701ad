/*
 * Turns MessagePack bytes into a Node tree and writes values back in their shortest form. On the
 * reading side, parse runs a Parser whose value method picks a branch from the tag byte, and
 * container calls value again for each element. They share one cursor that only moves forward, and
 * the first failure sets the error text and unwinds the whole recursion. On the writing side,
 * Writer appends to one buffer and keeps no count of open containers, so callers must follow a
 * header with the right number of values.
 */
#include "engine/rules/msgpack_value.hpp"

#include <algorithm>
#include <cstring>

namespace corvel::rules::mp {
namespace {

// Element storage reserved up front for a declared count never exceeds this.
constexpr std::size_t kMaxReserveBytes = 1u << 20;

// Unread input is [p, end). Code that moves p must first pass need() for those bytes, because rd()
// and the bare p++ steps do no check of their own.
struct Parser {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::string err;

  // Compares with the bytes left instead of computing p + n, so a huge declared length cannot
  // overflow the pointer.
  bool need(std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n) {
      err = "unexpected end of data";
      return false;
    }
    return true;
  }
  // Big-endian: bytes 0x01 0x2c give (1 << 8) | 0x2c = 300.
  std::uint64_t rd(int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | *p++;
    return v;
  }
  bool payload(Node& n, std::size_t len) {
    if (!need(len)) return false;
    n.bytes = std::string_view(reinterpret_cast<const char*>(p), len);
    p += len;
    return true;
  }
  // The budget falls by one per level. The root starts at 1024, so level 1023 enters with 2 and
  // passes, while level 1024 enters with 1 and fails, even if it is empty. This bounds the
  // recursion depth.
  bool container(Node& n, std::size_t count, bool is_map, int budget) {
    if (budget <= 1) {
      err = "recursion limit exceeded";
      return false;
    }
    n.type = is_map ? Type::Map : Type::Array;
    const std::size_t elems = is_map ? count * 2 : count;
    std::size_t reserve = std::min(elems, kMaxReserveBytes / sizeof(Node));
    // Each element needs at least one byte, so a forged count cannot reserve
    // more than the input could hold.
    reserve = std::min<std::size_t>(reserve, static_cast<std::size_t>(end - p));
    n.items.reserve(reserve);
    for (std::size_t k = 0; k < elems; ++k) {
      // The reference to the new element stays valid during the call, since the recursion grows
      // only the child's own items and not this vector.
      n.items.emplace_back();
      if (!value(n.items.back(), budget - 1)) return false;
    }
    return true;
  }
  bool value(Node& n, int budget) {
    if (!need(1)) return false;
    const std::uint8_t t = *p++;
    if (t <= 0x7f) { n.type = Type::UInt; n.u = t; return true; }
    // The tag is itself the signed value: 0xff reads as -1 and 0xe0 as -32.
    if (t >= 0xe0) { n.type = Type::Int; n.i = static_cast<std::int8_t>(t); return true; }
    if ((t & 0xf0) == 0x80) return container(n, t & 0x0f, true, budget);
    if ((t & 0xf0) == 0x90) return container(n, t & 0x0f, false, budget);
    // The low five bits are the length, so 0xa5 is followed by 5 bytes. The text is not checked as
    // UTF-8 here; that is left to valid_utf8.
    if ((t & 0xe0) == 0xa0) { n.type = Type::Str; return payload(n, t & 0x1f); }
    switch (t) {
      case 0xc0: n.type = Type::Nil; return true;
      case 0xc2: n.type = Type::Bool; n.b = false; return true;
      case 0xc3: n.type = Type::Bool; n.b = true; return true;
      case 0xc4: case 0xc5: case 0xc6: {
        const int w = t == 0xc4 ? 1 : t == 0xc5 ? 2 : 4;
        if (!need(w)) return false;
        n.type = Type::Bin;
        return payload(n, rd(w));
      }
      case 0xc7: case 0xc8: case 0xc9: {
        const int w = t == 0xc7 ? 1 : t == 0xc8 ? 2 : 4;
        // Covers the length field and the type byte together, so the skip below stays inside the
        // input.
        if (!need(w + 1)) return false;
        const std::size_t len = rd(w);
        p++;  // ext type
        n.type = Type::Ext;
        return payload(n, len);
      }
      case 0xca: {
        if (!need(4)) return false;
        std::uint32_t v = static_cast<std::uint32_t>(rd(4));
        float fl;
        std::memcpy(&fl, &v, 4);
        n.type = Type::Float; n.f = fl;
        return true;
      }
      case 0xcb: {
        if (!need(8)) return false;
        std::uint64_t v = rd(8);
        std::memcpy(&n.f, &v, 8);
        n.type = Type::Float;
        return true;
      }
      case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        // The tag's offset gives the width: 0xcc to 0xcf read 1, 2, 4 and 8 bytes.
        const int w = 1 << (t - 0xcc);
        if (!need(w)) return false;
        n.type = Type::UInt; n.u = rd(w);
        return true;
      }
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const int w = 1 << (t - 0xd0);
        if (!need(w)) return false;
        std::uint64_t v = rd(w);
        // Sign extension: 0xd0 0xfe reads v = 254, moves it up 56 bits and shifts back to -2.
        // Eight-byte values need no shift. A positive value in a signed form, such as 0xd0 0x05,
        // still becomes Int, so readers of integers must look at both Int and UInt.
        const int shift = 64 - 8 * w;
        n.type = Type::Int;
        n.i = shift ? static_cast<std::int64_t>(v << shift) >> shift : static_cast<std::int64_t>(v);
        return true;
      }
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
        const std::size_t len = std::size_t{1} << (t - 0xd4);
        if (!need(1)) return false;
        p++;
        n.type = Type::Ext;
        return payload(n, len);
      }
      case 0xd9: case 0xda: case 0xdb: {
        const int w = t == 0xd9 ? 1 : t == 0xda ? 2 : 4;
        if (!need(w)) return false;
        n.type = Type::Str;
        return payload(n, rd(w));
      }
      case 0xdc: case 0xdd: {
        const int w = t == 0xdc ? 2 : 4;
        if (!need(w)) return false;
        return container(n, rd(w), false, budget);
      }
      case 0xde: case 0xdf: {
        const int w = t == 0xde ? 2 : 4;
        if (!need(w)) return false;
        return container(n, rd(w), true, budget);
      }
      default:
        err = "reserved type byte 0xc1";
        return false;
    }
  }
};

}  // namespace

// On failure the half-built tree is dropped and the result is a Nil node, so callers must check
// the returned text to tell an error from a real nil.
std::string parse(std::span<const std::uint8_t> in, Node& out) {
  out = Node{};
  Parser ps{in.data(), in.data() + in.size(), {}};
  if (!ps.value(out, kNestingBudget)) {
    out = Node{};
    return ps.err.empty() ? std::string("malformed data") : ps.err;
  }
  return {};
}

std::string describe(const Node& n) {
  switch (n.type) {
    case Type::Nil: return "unit value";
    case Type::Bool: return std::string("boolean `") + (n.b ? "true" : "false") + "`";
    case Type::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Type::Int: return "integer `" + std::to_string(n.i) + "`";
    case Type::Float: return "floating point `" + std::to_string(n.f) + "`";
    case Type::Str: return "string";
    case Type::Bin: return "byte array";
    case Type::Array: return "sequence";
    case Type::Map: return "map";
    case Type::Ext: return "extension";
  }
  return "value";
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    const unsigned c = *p;
    if (c < 0x80) { ++p; continue; }
    int n;
    std::uint32_t cp;
    // A payload below 2 would encode a code point under 0x80, which fits in one byte, so leads
    // 0xc0 and 0xc1 are refused as overlong.
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; if (cp < 2) return false; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    // The sequence takes n + 1 bytes. A two-byte lead in last position leaves e - p = 1, which is
    // not more than n = 1, and fails before any read past the end.
    if (e - p <= n) return false;
    for (int k = 1; k <= n; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    // The smallest code points allowed per length refuse overlong forms, and the other bounds
    // refuse surrogates and values above 0x10ffff.
    if (n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
    if (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) return false;
    p += n + 1;
  }
  return true;
}

// Writes the low n bytes, highest first: 300 with n = 2 gives 0x01 0x2c. Higher bytes are dropped,
// so the caller picks an n that fits.
void Writer::be(std::uint64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// 127 takes one byte, 128 becomes 0xcc 0x80, and 256 moves on to the 0xcd form.
void Writer::uint(std::uint64_t v) {
  if (v < 128) { buf_.push_back(static_cast<std::uint8_t>(v)); }
  else if (v <= 0xff) { buf_.push_back(0xcc); be(v, 1); }
  else if (v <= 0xffff) { buf_.push_back(0xcd); be(v, 2); }
  else if (v <= 0xffffffffu) { buf_.push_back(0xce); be(v, 4); }
  else { buf_.push_back(0xcf); be(v, 8); }
}

void Writer::str(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32) buf_.push_back(static_cast<std::uint8_t>(0xa0 | n));
  else if (n <= 0xff) { buf_.push_back(0xd9); be(n, 1); }
  else if (n <= 0xffff) { buf_.push_back(0xda); be(n, 2); }
  else { buf_.push_back(0xdb); be(n, 4); }
  buf_.insert(buf_.end(), s.begin(), s.end());
}

// Binary has no form with the length inside the tag, so even an empty value takes two bytes, 0xc4
// 0x00.
void Writer::bin(std::string_view s) {
  const std::size_t n = s.size();
  if (n <= 0xff) { buf_.push_back(0xc4); be(n, 1); }
  else if (n <= 0xffff) { buf_.push_back(0xc5); be(n, 2); }
  else { buf_.push_back(0xc6); be(n, 4); }
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Writer::array(std::size_t n) {
  if (n < 16) buf_.push_back(static_cast<std::uint8_t>(0x90 | n));
  else if (n <= 0xffff) { buf_.push_back(0xdc); be(n, 2); }
  else { buf_.push_back(0xdd); be(n, 4); }
}

// Counts pairs, so 2 * n values must follow, key before value.
void Writer::map(std::size_t n) {
  if (n < 16) buf_.push_back(static_cast<std::uint8_t>(0x80 | n));
  else if (n <= 0xffff) { buf_.push_back(0xde); be(n, 2); }
  else { buf_.push_back(0xdf); be(n, 4); }
}

}  // namespace corvel::rules::mp
