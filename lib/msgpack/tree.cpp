/*
 * Turns one MessagePack value into a TreeValue by recursive descent: read_tree makes a builder,
 * whose value() peeks at the next kind, then reads a scalar or calls itself for the elements of a
 * container. A false return unwinds the recursion at once, with the text and the fault left in the
 * builder for read_tree to turn into an Error. Str, Bin and Ext values hold views, so the input
 * buffer must outlive the tree. The TreeValue methods further down work on a finished tree and
 * touch no reader.
 */
#include "lib/msgpack/tree.hpp"

#include <charconv>

namespace tavo::msgpack {

namespace {

// The reader's failures in the tree's texts.
std::string error_text(const Error& e) {
  switch (e.fault) {
    case Fault::truncated: return "unexpected end of input";
    case Fault::too_deep: return "depth limit exceeded";
    case Fault::reserved_marker: return "invalid marker 0xc1";
    case Fault::value: break;
  }
  // Fault::value ends here: its text depends on what was being read, so the reader's own message
  // is passed on.
  return e.message;
}

// Builds the value tree over the shared reader, which checks bounds and
// nesting; the tree's strings point into the input.
class TreeBuilder {
 public:
  TreeBuilder(std::span<const std::uint8_t> in, int depth) : r_(in, depth) {}

  bool value(TreeValue& out) {
    switch (r_.peek()) {
      case Kind::eof: return fail_truncated();
      case Kind::invalid:
        fault = Fault::reserved_marker;
        return fail("invalid marker 0xc1");
      case Kind::nil:
        r_.try_nil();
        out.kind = TreeValue::Kind::Nil;
        return true;
      case Kind::boolean: {
        auto b = r_.read_bool();
        if (!b) return fail(b.error());
        out.kind = TreeValue::Kind::Bool;
        out.b = *b;
        return true;
      }
      case Kind::uint: {
        auto u = r_.read_uint("u64");
        if (!u) return fail(u.error());
        out.kind = TreeValue::Kind::UInt;
        out.u = *u;
        return true;
      }
      case Kind::sint: {
        auto i = r_.read_int("i64");
        if (!i) return fail(i.error());
        // One number gets one form whatever its encoding: if a signed encoding holds 5, the kind
        // is UInt with u = 5. Int is left for -1 and below.
        if (*i >= 0) {
          out.kind = TreeValue::Kind::UInt;
          out.u = static_cast<std::uint64_t>(*i);
        } else {
          out.kind = TreeValue::Kind::Int;
          out.i = *i;
        }
        return true;
      }
      case Kind::f32:
      case Kind::f64: {
        auto f = r_.read_f64();
        if (!f) return fail(f.error());
        out.kind = TreeValue::Kind::Float;
        out.f = *f;
        return true;
      }
      case Kind::str:
      case Kind::bin: {
        // Noted before the read, because read_bytes moves the reader past the marker that tells
        // the two kinds apart.
        const bool str = r_.peek() == Kind::str;
        auto b = r_.read_bytes();
        if (!b) return fail(b.error());
        out.kind = str ? TreeValue::Kind::Str : TreeValue::Kind::Bin;
        out.bytes = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
        return true;
      }
      case Kind::ext: {
        auto raw = r_.take_raw();
        if (!raw) return fail(raw.error());
        // Marker, length (ext 8/16/32 only) and type byte precede the payload.
        const std::uint8_t m = (*raw)[0];
        // 0xd4 to 0xd8 imply their payload size, so marker and type make 2 bytes. 0xc7, 0xc8 and
        // 0xc9 add a length of 1, 2 or 4 bytes: 3, 4 and 6. The type byte is skipped and not kept
        // in the tree.
        const std::size_t header = m >= 0xd4 && m <= 0xd8 ? 2 : m == 0xc7 ? 3 : m == 0xc8 ? 4 : 6;
        out.kind = TreeValue::Kind::Ext;
        out.bytes = std::string_view(reinterpret_cast<const char*>(raw->data()) + header, raw->size() - header);
        return true;
      }
      case Kind::array: {
        auto n = r_.enter_array("a sequence");
        if (!n) return fail(n.error());
        // Every element takes at least one byte; refuse counts the input cannot hold.
        if (*n > r_.remaining()) return fail_truncated();
        out.kind = TreeValue::Kind::Array;
        // The check above bounds this allocation: a five-byte header claiming four billion
        // elements is refused before any memory is asked for.
        out.items.resize(*n);
        for (auto& item : out.items) {
          if (!value(item)) return false;
        }
        // Gives back the nesting level taken by enter_array. The failing paths skip it, since the
        // whole read is abandoned then.
        r_.leave();
        return true;
      }
      case Kind::map: {
        auto n = r_.enter_map("a map");
        if (!n) return fail(n.error());
        // An entry takes at least two bytes, one for the key and one for the value. With 7 bytes
        // left, 3 entries pass and 4 are refused; halving the rest avoids doubling n, which could
        // overflow.
        if (*n > r_.remaining() / 2) return fail_truncated();
        out.kind = TreeValue::Kind::Map;
        out.entries.resize(*n);
        for (auto& [k, v] : out.entries) {
          // Repeated keys are not merged: each pair stays its own entry, in input order.
          if (!value(k) || !value(v)) return false;
        }
        r_.leave();
        return true;
      }
    }
    return fail_truncated();
  }

  std::size_t offset() const { return r_.offset(); }

  std::string error;
  Fault fault = Fault::value;

 private:
  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
  bool fail(const Error& e) {
    fault = e.fault;
    return fail(error_text(e));
  }
  bool fail_truncated() {
    fault = Fault::truncated;
    return fail("unexpected end of input");
  }

  Reader r_;
};

}  // namespace

bool valid_utf8(std::string_view s) {
  return valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::optional<std::string_view> TreeValue::text() const {
  // A str marker does not prove that its bytes are UTF-8, so both kinds are tested before the text
  // is handed out.
  if (kind == Kind::Str && valid_utf8(bytes)) return bytes;
  if (kind == Kind::Bin && valid_utf8(bytes)) return bytes;
  return std::nullopt;
}

std::string TreeValue::unexpected() const {
  switch (kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return std::string("boolean `") + (b ? "true" : "false") + "`";
    case Kind::Int: return "integer `" + std::to_string(i) + "`";
    case Kind::UInt: return "integer `" + std::to_string(u) + "`";
    case Kind::Float: {
      char buf[64];
      // Writes the shortest digits that read back as the same double, whatever the locale. If the
      // conversion fails, the backquotes enclose nothing.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
      return "floating point `" + std::string(buf, ec == std::errc{} ? end : buf) + "`";
    }
    case Kind::Str: return valid_utf8(bytes) ? "string " + debug_quote(bytes) : "byte array";
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "newtype struct";
  }
  return "value";
}



Result<TreeValue> read_tree(std::span<const std::uint8_t> bytes, int depth_budget, std::size_t* consumed) {
  TreeBuilder b(bytes, depth_budget);
  TreeValue v;
  // On failure the partly built tree is dropped and consumed is left as it was.
  if (!b.value(v)) return Error{b.error, b.fault};
  if (consumed) *consumed = b.offset();
  return v;
}

}  // namespace tavo::msgpack
