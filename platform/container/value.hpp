// A property-list value: what the shared defaults suite stores and what the control socket
// carries as start options and provider configuration. Texts and bytes stay distinct, as
// do booleans and integers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavo::platform {

struct Value;
using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;

struct Value {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Array, Dict> v;

  Value() = default;
  Value(bool b) : v(b) {}                              // NOLINT
  Value(int i) : v(std::int64_t{i}) {}                 // NOLINT
  Value(std::int64_t i) : v(i) {}                      // NOLINT
  Value(double d) : v(d) {}                            // NOLINT
  Value(std::string s) : v(std::move(s)) {}            // NOLINT
  Value(const char* s) : v(std::string(s)) {}          // NOLINT
  Value(Bytes b) : v(std::move(b)) {}                  // NOLINT
  Value(Array a) : v(std::move(a)) {}                  // NOLINT
  Value(Dict d) : v(std::move(d)) {}                   // NOLINT

  bool is_nil() const { return v.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v); }
  const double* as_real() const { return std::get_if<double>(&v); }
  const std::string* as_text() const { return std::get_if<std::string>(&v); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  const Dict* as_dict() const { return std::get_if<Dict>(&v); }
  bool operator==(const Value& o) const { return v == o.v; }
};

// Binary property list (format 1.0). Nil values cannot be stored and are left out.
std::optional<Bytes> to_binary_plist(const Value& value);
// Any property-list format libplist reads (binary, XML). Nothing for input that does
// not parse, is larger than 32 MiB or nests deeper than 64 arrays and dictionaries
// (binary: also a reference out of range or an object inside itself).
std::optional<Value> from_plist(const std::uint8_t* data, std::size_t len);

}  // namespace tavo::platform
