// Minimal MessagePack reader (zero-copy tree over the input bytes, nesting
// budget) and shortest-form writer used by the routing records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::rules::mp {

enum class Type : std::uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Array, Map, Ext };

// One decoded value. Str/Bin/Ext payloads point into the input buffer, which
// must outlive the tree. Maps hold key, value, key, value ... in `items`.
struct Node {
  Type type = Type::Nil;
  bool b = false;
  std::uint64_t u = 0;  // UInt
  std::int64_t i = 0;   // Int (negative or signed forms)
  double f = 0;
  std::string_view bytes;
  std::vector<Node> items;

  std::size_t map_size() const { return items.size() / 2; }
};

// A decoder of one value starts with this budget; entering an array or map
// takes one unit, so at most kNestingBudget - 1 levels can nest.
inline constexpr int kNestingBudget = 1024;

// Parses the first complete value of `in`. Bytes after it are not examined.
// Returns an empty text on success, else the error text.
std::string parse(std::span<const std::uint8_t> in, Node& out);
inline std::string parse(std::string_view in, Node& out) {
  return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
}

// Short description of a value's type for error texts ("integer `5`", "map").
std::string describe(const Node& n);

bool valid_utf8(std::string_view s);

class Writer {
 public:
  void nil() { buf_.push_back(0xc0); }
  void boolean(bool v) { buf_.push_back(v ? 0xc3 : 0xc2); }
  void uint(std::uint64_t v);
  void str(std::string_view s);
  void bin(std::string_view s);
  void array(std::size_t n);
  void map(std::size_t n);
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  void be(std::uint64_t v, int n);
  std::vector<std::uint8_t> buf_;
};

}  // namespace corvel::rules::mp
