// MessagePack reading and writing for the records that cross the engine's C
// interface: a small tree reader with a nesting limit, and a writer that always
// uses the shortest form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::wire {

struct Value {
  enum class Kind { Nil, Bool, Int, UInt, Float, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool b = false;
  std::int64_t i = 0;   // Int (negative values)
  std::uint64_t u = 0;  // UInt
  double f = 0;
  std::string_view bytes;  // Str, Bin, Ext payload (points into the input)
  std::vector<Value> items;
  std::vector<std::pair<Value, Value>> entries;

  bool is_int() const { return kind == Kind::Int || kind == Kind::UInt; }
  // The text of a str value, or of a bin value holding valid UTF-8.
  std::optional<std::string_view> text() const;
  // How a mismatch names this value ("integer `5`", "string \"x\"", "map", ...).
  std::string unexpected() const;
};

inline constexpr std::size_t kMaxDepth = 1024;

struct ReadResult {
  std::optional<Value> value;
  std::string error;  // when value is empty
};
// Reads the first complete value; trailing bytes are ignored. Arrays and maps
// nested kMaxDepth deep are refused.
ReadResult read(std::span<const std::uint8_t> bytes);

bool is_utf8(std::string_view s);

// Shortest-form writer.
class Writer {
 public:
  void nil();
  void boolean(bool v);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void str(std::string_view s);
  void bin(std::span<const std::uint8_t> b);
  void array(std::uint32_t n);
  void map(std::uint32_t n);
  std::vector<std::uint8_t>& bytes() { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void put(std::uint8_t b) { out_.push_back(b); }
  void be(std::uint64_t v, int n);
  std::vector<std::uint8_t> out_;
};

}  // namespace corvel::wire

namespace corvel::wire {
// Writes a value back in shortest form.
void encode(const Value& v, Writer& w);
std::vector<std::uint8_t> encode(const Value& v);
// The entry of a map whose key is the text `key`, or null.
const Value* find(const Value& map, std::string_view key);
}  // namespace corvel::wire
