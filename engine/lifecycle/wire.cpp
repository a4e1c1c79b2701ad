#include "engine/lifecycle/wire.hpp"

#include <cstring>

#include <fmt/format.h>

namespace corvel::wire {

namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool value(Value& out, std::size_t depth) {
    if (pos_ >= in_.size()) return fail("unexpected end of input");
    const std::uint8_t t = in_[pos_++];
    if (t <= 0x7f) return set_uint(out, t);
    if (t >= 0xe0) {
      out.kind = Value::Kind::Int;
      out.i = static_cast<std::int8_t>(t);
      return true;
    }
    if ((t & 0xf0) == 0x80) return map(out, t & 0x0f, depth);
    if ((t & 0xf0) == 0x90) return array(out, t & 0x0f, depth);
    if ((t & 0xe0) == 0xa0) return raw(out, Value::Kind::Str, t & 0x1f);
    std::uint64_t n = 0;
    switch (t) {
      case 0xc0: out.kind = Value::Kind::Nil; return true;
      case 0xc2: out.kind = Value::Kind::Bool; out.b = false; return true;
      case 0xc3: out.kind = Value::Kind::Bool; out.b = true; return true;
      case 0xc4: return be(1, n) && raw(out, Value::Kind::Bin, n);
      case 0xc5: return be(2, n) && raw(out, Value::Kind::Bin, n);
      case 0xc6: return be(4, n) && raw(out, Value::Kind::Bin, n);
      case 0xc7: return be(1, n) && ext(out, n);
      case 0xc8: return be(2, n) && ext(out, n);
      case 0xc9: return be(4, n) && ext(out, n);
      case 0xca: {
        if (!be(4, n)) return false;
        std::uint32_t bits = static_cast<std::uint32_t>(n);
        float f;
        std::memcpy(&f, &bits, 4);
        out.kind = Value::Kind::Float;
        out.f = f;
        return true;
      }
      case 0xcb: {
        if (!be(8, n)) return false;
        double d;
        std::memcpy(&d, &n, 8);
        out.kind = Value::Kind::Float;
        out.f = d;
        return true;
      }
      case 0xcc: return be(1, n) && set_uint(out, n);
      case 0xcd: return be(2, n) && set_uint(out, n);
      case 0xce: return be(4, n) && set_uint(out, n);
      case 0xcf: return be(8, n) && set_uint(out, n);
      case 0xd0: return be(1, n) && set_int(out, static_cast<std::int8_t>(n));
      case 0xd1: return be(2, n) && set_int(out, static_cast<std::int16_t>(n));
      case 0xd2: return be(4, n) && set_int(out, static_cast<std::int32_t>(n));
      case 0xd3: return be(8, n) && set_int(out, static_cast<std::int64_t>(n));
      case 0xd4: return ext(out, 1);
      case 0xd5: return ext(out, 2);
      case 0xd6: return ext(out, 4);
      case 0xd7: return ext(out, 8);
      case 0xd8: return ext(out, 16);
      case 0xd9: return be(1, n) && raw(out, Value::Kind::Str, n);
      case 0xda: return be(2, n) && raw(out, Value::Kind::Str, n);
      case 0xdb: return be(4, n) && raw(out, Value::Kind::Str, n);
      case 0xdc: return be(2, n) && array(out, n, depth);
      case 0xdd: return be(4, n) && array(out, n, depth);
      case 0xde: return be(2, n) && map(out, n, depth);
      case 0xdf: return be(4, n) && map(out, n, depth);
      default: return fail(fmt::format("invalid marker 0x{:02x}", t));
    }
  }

  std::string error;

 private:
  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
  bool be(int n, std::uint64_t& out) {
    if (in_.size() - pos_ < static_cast<std::size_t>(n)) return fail("unexpected end of input");
    out = 0;
    for (int k = 0; k < n; ++k) out = (out << 8) | in_[pos_++];
    return true;
  }
  static bool set_uint(Value& v, std::uint64_t n) {
    v.kind = Value::Kind::UInt;
    v.u = n;
    return true;
  }
  static bool set_int(Value& v, std::int64_t n) {
    if (n >= 0) return set_uint(v, static_cast<std::uint64_t>(n));
    v.kind = Value::Kind::Int;
    v.i = n;
    return true;
  }
  bool raw(Value& v, Value::Kind kind, std::uint64_t n) {
    if (in_.size() - pos_ < n) return fail("unexpected end of input");
    v.kind = kind;
    v.bytes = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool ext(Value& v, std::uint64_t n) {
    if (pos_ >= in_.size()) return fail("unexpected end of input");
    ++pos_;  // type byte
    return raw(v, Value::Kind::Ext, n);
  }
  bool array(Value& v, std::uint64_t n, std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return fail("depth limit exceeded");
    v.kind = Value::Kind::Array;
    // Every element takes at least one byte; refuse counts the input cannot hold.
    if (n > in_.size() - pos_) return fail("unexpected end of input");
    v.items.resize(n);
    for (auto& item : v.items) {
      if (!value(item, depth + 1)) return false;
    }
    return true;
  }
  bool map(Value& v, std::uint64_t n, std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return fail("depth limit exceeded");
    v.kind = Value::Kind::Map;
    if (n > (in_.size() - pos_) / 2) return fail("unexpected end of input");
    v.entries.resize(n);
    for (auto& [k, val] : v.entries) {
      if (!value(k, depth + 1) || !value(val, depth + 1)) return false;
    }
    return true;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string_view> Value::text() const {
  if (kind == Kind::Str && is_utf8(bytes)) return bytes;
  if (kind == Kind::Bin && is_utf8(bytes)) return bytes;
  return std::nullopt;
}

std::string Value::unexpected() const {
  switch (kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return fmt::format("boolean `{}`", b);
    case Kind::Int: return fmt::format("integer `{}`", i);
    case Kind::UInt: return fmt::format("integer `{}`", u);
    case Kind::Float: return fmt::format("floating point `{}`", f);
    case Kind::Str: return is_utf8(bytes) ? fmt::format("string {:?}", std::string(bytes)) : "byte array";
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "newtype struct";
  }
  return "value";
}

ReadResult read(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Value v;
  if (!r.value(v, 0)) return {std::nullopt, r.error};
  return {std::move(v), {}};
}

void Writer::be(std::uint64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) put(static_cast<std::uint8_t>(v >> (8 * k)));
}
void Writer::nil() { put(0xc0); }
void Writer::boolean(bool v) { put(v ? 0xc3 : 0xc2); }
void Writer::uint(std::uint64_t v) {
  if (v <= 0x7f) {
    put(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    put(0xcc), be(v, 1);
  } else if (v <= 0xffff) {
    put(0xcd), be(v, 2);
  } else if (v <= 0xffffffffu) {
    put(0xce), be(v, 4);
  } else {
    put(0xcf), be(v, 8);
  }
}
void Writer::sint(std::int64_t v) {
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  if (v >= -32) {
    put(static_cast<std::uint8_t>(v));
  } else if (v >= -128) {
    put(0xd0), be(static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768) {
    put(0xd1), be(static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    put(0xd2), be(static_cast<std::uint64_t>(v), 4);
  } else {
    put(0xd3), be(static_cast<std::uint64_t>(v), 8);
  }
}
void Writer::str(std::string_view s) {
  const auto n = s.size();
  if (n < 32) {
    put(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    put(0xd9), be(n, 1);
  } else if (n <= 0xffff) {
    put(0xda), be(n, 2);
  } else {
    put(0xdb), be(n, 4);
  }
  out_.insert(out_.end(), s.begin(), s.end());
}
void Writer::bin(std::span<const std::uint8_t> b) {
  const auto n = b.size();
  if (n <= 0xff) {
    put(0xc4), be(n, 1);
  } else if (n <= 0xffff) {
    put(0xc5), be(n, 2);
  } else {
    put(0xc6), be(n, 4);
  }
  out_.insert(out_.end(), b.begin(), b.end());
}
void Writer::array(std::uint32_t n) {
  if (n < 16) {
    put(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    put(0xdc), be(n, 2);
  } else {
    put(0xdd), be(n, 4);
  }
}
void Writer::map(std::uint32_t n) {
  if (n < 16) {
    put(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    put(0xde), be(n, 2);
  } else {
    put(0xdf), be(n, 4);
  }
}

}  // namespace corvel::wire

namespace corvel::wire {
void encode(const Value& v, Writer& w) {
  switch (v.kind) {
    case Value::Kind::Nil: w.nil(); break;
    case Value::Kind::Bool: w.boolean(v.b); break;
    case Value::Kind::Int: w.sint(v.i); break;
    case Value::Kind::UInt: w.uint(v.u); break;
    case Value::Kind::Float: {
      // Doubles keep their exact bits.
      std::uint64_t bits;
      std::memcpy(&bits, &v.f, 8);
      w.bytes().push_back(0xcb);
      for (int k = 7; k >= 0; --k) w.bytes().push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
      break;
    }
    case Value::Kind::Str: w.str(v.bytes); break;
    case Value::Kind::Bin:
    case Value::Kind::Ext:
      w.bin(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size()));
      break;
    case Value::Kind::Array:
      w.array(static_cast<std::uint32_t>(v.items.size()));
      for (const auto& i : v.items) encode(i, w);
      break;
    case Value::Kind::Map:
      w.map(static_cast<std::uint32_t>(v.entries.size()));
      for (const auto& [k, val] : v.entries) {
        encode(k, w);
        encode(val, w);
      }
      break;
  }
}
std::vector<std::uint8_t> encode(const Value& v) {
  Writer w;
  encode(v, w);
  return w.take();
}
const Value* find(const Value& map, std::string_view key) {
  if (map.kind != Value::Kind::Map) return nullptr;
  for (const auto& [k, v] : map.entries) {
    if (auto t = k.text(); t && *t == key) return &v;
  }
  return nullptr;
}
}  // namespace corvel::wire
