/*
 * Turns MessagePack bytes into a tree of Value nodes and turns such trees back into bytes. Reading
 * recurses through TreeBuilder, which stops at the first failure and leaves its text in one error
 * string. Strings and binary data in the tree are views into the input, so the input buffer must
 * outlive the tree. Writing walks the tree through Writer, which picks each marker and length
 * width from the value itself.
 */
#include "engine/lifecycle/wire.hpp"

#include <cstring>

#include <fmt/format.h>

#include "lib/msgpack/msgpack.hpp"

namespace corvel::wire {

namespace {

namespace mp = tavo::msgpack;

// The reader's failures in the texts this module has always given.
std::string error_text(const mp::Error& e) {
  // Three faults get fixed texts; a value fault leaves the switch and passes on the reader's own
  // message.
  switch (e.fault) {
    case mp::Fault::truncated: return "unexpected end of input";
    case mp::Fault::too_deep: return "depth limit exceeded";
    case mp::Fault::reserved_marker: return "invalid marker 0xc1";
    case mp::Fault::value: break;
  }
  return e.message;
}

// Builds the value tree over the shared reader, which checks bounds and
// nesting; the tree's strings point into the input.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::span<const std::uint8_t> in) : r_(in) {}

  // Fills one node and calls itself for the children of arrays and maps. After a false return the
  // node may be half filled, so read() hands back the error and no tree.
  bool value(Value& out) {
    switch (r_.peek()) {
      case mp::Kind::eof: return fail("unexpected end of input");
      case mp::Kind::invalid: return fail("invalid marker 0xc1");
      case mp::Kind::nil:
        r_.try_nil();
        out.kind = Value::Kind::Nil;
        return true;
      case mp::Kind::boolean: {
        auto b = r_.read_bool();
        if (!b) return fail(b.error());
        out.kind = Value::Kind::Bool;
        out.b = *b;
        return true;
      }
      case mp::Kind::uint: {
        auto u = r_.read_uint("u64");
        if (!u) return fail(u.error());
        out.kind = Value::Kind::UInt;
        out.u = *u;
        return true;
      }
      case mp::Kind::sint: {
        auto i = r_.read_int("i64");
        if (!i) return fail(i.error());
        // A non-negative number in a signed encoding is stored as UInt, which keeps Int for
        // negative values. Bytes d0 05 and the single byte 05 therefore give the same node.
        if (*i >= 0) {
          out.kind = Value::Kind::UInt;
          out.u = static_cast<std::uint64_t>(*i);
        } else {
          out.kind = Value::Kind::Int;
          out.i = *i;
        }
        return true;
      }
      case mp::Kind::f32:
      case mp::Kind::f64: {
        auto f = r_.read_f64();
        if (!f) return fail(f.error());
        out.kind = Value::Kind::Float;
        out.f = *f;
        return true;
      }
      case mp::Kind::str:
      case mp::Kind::bin: {
        // The kind has to be noted before read_bytes() consumes the marker that tells the two
        // apart.
        const bool str = r_.peek() == mp::Kind::str;
        auto b = r_.read_bytes();
        if (!b) return fail(b.error());
        out.kind = str ? Value::Kind::Str : Value::Kind::Bin;
        out.bytes = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
        return true;
      }
      case mp::Kind::ext: {
        auto raw = r_.take_raw();
        if (!raw) return fail(raw.error());
        // Marker, length (ext 8/16/32 only) and type byte precede the payload.
        const std::uint8_t m = (*raw)[0];
        // The header is 2 bytes for the fixed sizes, otherwise 1 marker, 1, 2 or 4 length bytes
        // and 1 type byte. For c7 05 with a type byte and 5 data bytes, raw holds 8 bytes, header
        // is 3 and the payload is 5.
        const std::size_t header = m >= 0xd4 && m <= 0xd8 ? 2 : m == 0xc7 ? 3 : m == 0xc8 ? 4 : 6;
        out.kind = Value::Kind::Ext;
        out.bytes = std::string_view(reinterpret_cast<const char*>(raw->data()) + header, raw->size() - header);
        return true;
      }
      case mp::Kind::array: {
        auto n = r_.enter_array("a sequence");
        if (!n) return fail(n.error());
        // Every element takes at least one byte; refuse counts the input cannot hold.
        if (*n > r_.remaining()) return fail("unexpected end of input");
        out.kind = Value::Kind::Array;
        // Sizing the vector before the loop keeps the item references valid while the children are
        // read into them.
        out.items.resize(*n);
        for (auto& item : out.items) {
          if (!value(item)) return false;
        }
        // Pairs with enter_array() so that siblings are not counted as nested deeper. Failure
        // paths skip it because nothing more is read afterwards.
        r_.leave();
        return true;
      }
      case mp::Kind::map: {
        auto n = r_.enter_map("a map");
        if (!n) return fail(n.error());
        // An entry needs at least one byte for its key and one for its value. With 10 bytes left,
        // a count of 6 is refused before any memory is reserved for it.
        if (*n > r_.remaining() / 2) return fail("unexpected end of input");
        out.kind = Value::Kind::Map;
        out.entries.resize(*n);
        for (auto& [k, v] : out.entries) {
          if (!value(k) || !value(v)) return false;
        }
        r_.leave();
        return true;
      }
    }
    return fail("unexpected end of input");
  }

  std::string error;

 private:
  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
  bool fail(const mp::Error& e) { return fail(error_text(e)); }

  mp::Reader r_;
};

}  // namespace

bool is_utf8(std::string_view s) {
  return mp::valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::optional<std::string_view> Value::text() const {
  if (kind == Kind::Str && is_utf8(bytes)) return bytes;
  if (kind == Kind::Bin && is_utf8(bytes)) return bytes;
  return std::nullopt;
}

// A Str that is not valid UTF-8 is described as a byte array, so raw bytes never reach the
// message. Valid text is quoted and escaped by the debug format.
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
  TreeBuilder b(bytes);
  Value v;
  if (!b.value(v)) return {std::nullopt, b.error};
  return {std::move(v), {}};
}

// Writes the low n bytes of v, highest first: be(0x1234, 2) gives 12 34. Higher bytes are dropped,
// so the caller must pick an n that fits.
void Writer::be(std::uint64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) put(static_cast<std::uint8_t>(v >> (8 * k)));
}
void Writer::nil() { put(0xc0); }
void Writer::boolean(bool v) { put(v ? 0xc3 : 0xc2); }
// 127 takes the single byte 7f, 200 becomes cc c8 and 300 becomes cd 01 2c.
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
// Non-negative values go through uint(). The cast keeps the two's complement bits and be() takes
// the low bytes: -5 is the single byte fb, -100 is d0 9c and -200 is d1 ff 38.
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
// Binary data has no form with the length inside the marker, so even an empty span takes two
// bytes, c4 00.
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
// Writes the header alone; the caller must follow it with exactly n values, or whatever comes next
// is read as part of the array.
void Writer::array(std::uint32_t n) {
  if (n < 16) {
    put(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    put(0xdc), be(n, 2);
  } else {
    put(0xdd), be(n, 4);
  }
}
// Here n counts pairs, so 2n values must follow, each key directly before its value.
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
      // A value that was read as a 32-bit float is also written in the 9-byte form: 1.0 becomes cb
      // 3f f0 and six zero bytes.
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
// Scans in order, so the first of several equal keys wins, and keys that are not text are passed
// over. The pointer refers into the map and lasts only while the map is alive and unchanged.
const Value* find(const Value& map, std::string_view key) {
  if (map.kind != Value::Kind::Map) return nullptr;
  for (const auto& [k, v] : map.entries) {
    if (auto t = k.text(); t && *t == key) return &v;
  }
  return nullptr;
}
}  // namespace corvel::wire
