// MessagePack as a tree: the first complete value of a buffer read whole, for
// records whose fields must all be seen before any is decoded (a tag that may
// stand anywhere in a map, fields checked in the order they stand). Built on
// the pull reader, so bounds, the nesting budget and the texts are the same;
// strings point into the input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/msgpack/msgpack.hpp"

namespace tavo::msgpack {

struct TreeValue {
  enum class Kind { Nil, Bool, Int, UInt, Float, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool b = false;
  std::int64_t i = 0;   // Int (negative values)
  std::uint64_t u = 0;  // UInt (every non-negative integer)
  double f = 0;
  std::string_view bytes;  // Str, Bin, Ext payload
  std::vector<TreeValue> items;
  // A map's key and value pairs. Not std::pair: clang cannot instantiate a
  // pair of this still incomplete type.
  struct Entry;
  std::vector<Entry> entries;

  bool is_int() const { return kind == Kind::Int || kind == Kind::UInt; }
  // The text of a str value, or of a bin value holding valid UTF-8.
  std::optional<std::string_view> text() const;
  // How a mismatch names this value ("integer `5`", "string \"x\"", "map", ...).
  std::string unexpected() const;
};
struct TreeValue::Entry {
  TreeValue first;
  TreeValue second;
};

// Reads the first complete value; trailing bytes are ignored. Failures: "unexpected
// end of input", "depth limit exceeded" (containers nested as deep as the budget),
// "invalid marker 0xc1", or the reader's value text.
// `consumed`, when given, receives the length of the value read.
Result<TreeValue> read_tree(std::span<const std::uint8_t> bytes, int depth_budget = Reader::kDefaultDepth,
                            std::size_t* consumed = nullptr);

bool valid_utf8(std::string_view s);

}  // namespace tavo::msgpack
