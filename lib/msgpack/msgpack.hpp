#pragma once
// MessagePack record reading and writing.
//
// `Reader` is a zero-copy pull reader over one buffer. It never reads past the end, keeps
// a nesting budget (1024 by default: entering a container with one unit left fails, so at
// most 1023 levels nest) and reports failures with the decoder texts the wire peers
// expect ("missing field `x`", "invalid type: string \"a\", expected u16", ...).
// `Writer` writes every value in its shortest form.
// `read_record` decodes a record given either as a map keyed by field name (or index) or
// as an array of its fields in declaration order.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo::msgpack {

// What a failure says about the data: well-formed but not the value asked for, or not
// MessagePack that can be read at all (cut short, nested deeper than the budget, or
// holding the reserved marker 0xc1).
enum class Fault : std::uint8_t { value, truncated, too_deep, reserved_marker };

// A decode failure: one message in the decoder's words.
struct Error {
  std::string message;
  Fault fault = Fault::value;
  // For `truncated`: the data ended where the next value's marker byte was due (rather
  // than inside a value).
  bool at_marker = false;
};

// Result of a read: a value or the failure.
template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}  // NOLINT
  Result(Error e) : v_(std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok() { return Unit{}; }

// Decoder message builders.
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_variant(std::string_view tag, std::span<const std::string_view> expected);
Error invalid_length(std::uint64_t len, std::string_view expected);
Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error incorrect_length(std::uint64_t expected_count);
Error custom(std::string_view message);

enum class Kind { nil, boolean, uint, sint, f32, f64, str, bin, array, map, ext, eof, invalid };

class Reader {
 public:
  static constexpr int kDefaultDepth = 1024;
  explicit Reader(std::span<const std::uint8_t> data, int depth_budget = kDefaultDepth);
  explicit Reader(std::string_view data, int depth_budget = kDefaultDepth);
  // The reader borrows its buffer: refuse temporaries that would dangle.
  Reader(std::vector<std::uint8_t>&&, int = kDefaultDepth) = delete;
  Reader(std::string&&, int = kDefaultDepth) = delete;

  // Kind of the next value without consuming it.
  Kind peek() const;
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  // Nesting units left.
  int depth_budget() const { return budget_; }

  // Consumes a nil and returns true; leaves anything else and returns false.
  bool try_nil();
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // Any integer form whose value fits in [min, max].
  Result<std::uint64_t> read_uint(std::string_view expected, std::uint64_t max = UINT64_MAX);
  Result<std::int64_t> read_int(std::string_view expected, std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
  Result<double> read_f64(std::string_view expected = "f64");
  // A text: str, or bin holding valid UTF-8.
  Result<std::string_view> read_text(std::string_view expected = "a string");
  // Only str (bin is refused).
  Result<std::string_view> read_str_only(std::string_view expected = "a string");
  // Bytes: bin, or str.
  Result<std::span<const std::uint8_t>> read_bytes(std::string_view expected = "a byte array");

  // Container headers take one unit of the nesting budget; call `leave()` after the
  // container's elements were read.
  Result<std::uint32_t> enter_array(std::string_view expected);
  Result<std::uint32_t> enter_map(std::string_view expected);
  void leave();

  // Skips one complete value of any kind (containers count against the budget).
  Status skip();
  // The serde-style description of the next value ("integer `5`", "string \"a\"",
  // "sequence", "map", "unit value", ...), used in invalid-type messages.
  std::string describe_next() const;
  // Raw bytes of the next complete value (and consumes it).
  Result<std::span<const std::uint8_t>> take_raw();

 private:
  Error truncated() const;
  Error depth_exceeded() const;
  Status skip_scalar(Kind k);
  Status enter();
  Result<std::uint32_t> enter_container(std::uint8_t fix_base, std::uint8_t marker16, std::string_view expected);
  bool need(std::size_t n) const { return data_.size() - pos_ >= n; }
  std::uint64_t be(std::size_t at, std::size_t n) const;

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int budget_;
};

bool valid_utf8(std::span<const std::uint8_t> s);

// A text in double quotes as the messages show it: \" \\ \n \r \t and \0 escaped, other
// control bytes as \u{hex}, everything else as it is.
std::string debug_quote(std::string_view s);

class Writer {
 public:
  void nil();
  void boolean(bool b);
  void uint(std::uint64_t v);  // shortest unsigned form
  void sint(std::int64_t v);   // non-negative values in the unsigned forms, else the shortest signed form
  void f64(double v);
  void str(std::string_view s);
  void bin(std::span<const std::uint8_t> b);
  void array_header(std::uint32_t n);
  void map_header(std::uint32_t n);
  void raw(std::span<const std::uint8_t> b);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }
  std::string take_string() { return std::string(out_.begin(), out_.end()); }

 private:
  void put(std::uint8_t b) { out_.push_back(b); }
  void put_be(std::uint64_t v, int n);
  void header(std::uint64_t n, std::uint8_t fix_base, std::uint64_t fix_count, std::uint8_t marker, int width,
              int max_width = 4);
  std::vector<std::uint8_t> out_;
};

// Declares one field of a record for `read_record`.
struct FieldSpec {
  std::string_view name;
  // What happens when the field is absent: required fails with "missing field `name`";
  // otherwise the field keeps whatever the caller set before the read.
  bool required = true;
};

struct RecordSpec {
  // Expectation text naming the record, e.g. "struct Catalog with 3 elements".
  std::string_view expected;
  std::span<const FieldSpec> fields;
  // Map keys may also be unsigned integers giving the field's index.
  bool integer_keys = false;
  // Map keys may be bin holding the name.
  bool bin_keys = true;
  // For the array form: how an array longer than the field count fails. When set, with
  // "array had incorrect length, expected N" naming this count.
  std::optional<std::uint64_t> incorrect_length_count = std::nullopt;
  // Map keys other than texts, binaries and unsigned integers (signed integers, floats,
  // booleans, nil, containers, extensions) fail with "invalid type: ..., expected field
  // identifier" instead of being skipped; the reserved marker fails as such.
  bool strict_keys = false;
  // A binary value in place of the record is read as an array of its bytes (each an
  // unsigned integer), so an empty binary gives a record of defaults.
  bool bin_as_sequence = false;
};

// Reads a record as a map or an array. `read_field(index, reader)` reads the value of the
// field with that index. Unknown map keys are skipped with their values; a repeated field
// fails with "duplicate field"; missing required fields fail in declaration order. An array
// shorter than the required fields fails with "invalid length <count>, expected <spec>".
Status read_record(Reader& r, const RecordSpec& spec,
                   const std::function<Status(std::size_t, Reader&)>& read_field);

}  // namespace tavo::msgpack
