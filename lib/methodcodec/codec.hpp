// The standard method-call codec of the UI toolkit's platform channels:
// values, method calls and reply envelopes, encoded and decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavo::methodcodec {

struct MethodValue;
using MethodList = std::vector<MethodValue>;
using MethodMap = std::vector<std::pair<MethodValue, MethodValue>>;
using Bytes = std::vector<std::uint8_t>;

struct MethodValue {
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                               std::vector<std::int32_t>, std::vector<std::int64_t>,
                               std::vector<float>, std::vector<double>, MethodList, MethodMap>;
  Variant v;

  MethodValue() = default;
  MethodValue(std::nullptr_t) {}
  MethodValue(bool b) : v(b) {}
  MethodValue(int i) : v(static_cast<std::int64_t>(i)) {}
  MethodValue(std::int64_t i) : v(i) {}
  MethodValue(double d) : v(d) {}
  MethodValue(const char* s) : v(std::string(s)) {}
  MethodValue(std::string s) : v(std::move(s)) {}
  MethodValue(std::string_view s) : v(std::string(s)) {}
  MethodValue(Bytes b) : v(std::move(b)) {}
  MethodValue(std::vector<std::int32_t> l) : v(std::move(l)) {}
  MethodValue(std::vector<std::int64_t> l) : v(std::move(l)) {}
  MethodValue(std::vector<float> l) : v(std::move(l)) {}
  MethodValue(std::vector<double> l) : v(std::move(l)) {}
  MethodValue(MethodList l) : v(std::move(l)) {}
  MethodValue(MethodMap m) : v(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const MethodMap* as_map() const { return std::get_if<MethodMap>(&v); }
  const MethodList* as_list() const { return std::get_if<MethodList>(&v); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v); }
  // Map lookup by string key; null when absent or not a map.
  const MethodValue* find(std::string_view key) const;

  friend bool operator==(const MethodValue&, const MethodValue&) = default;
};

// Value tags of the codec.
enum class Tag : std::uint8_t {
  null = 0, true_ = 1, false_ = 2, int32 = 3, int64 = 4, float64 = 6, string = 7, bytes = 8,
  int32_list = 9, int64_list = 10, float64_list = 11, list = 12, map = 13, float32_list = 14,
};

void encode_method_size(Bytes& buf, std::uint64_t size);
void encode_method_value(Bytes& buf, const MethodValue& value);
// The method name as a string value, then the arguments value.
Bytes encode_method_call(std::string_view method, const MethodValue& args);
// A map value with each key as a string value, in the given order.
MethodValue method_args_map(std::vector<std::pair<std::string, MethodValue>> pairs);

// Reply envelopes: success is byte 0 then the value; error is byte 1 then
// code (string), message (string or null) and details.
Bytes encode_success_envelope(const MethodValue& result);
Bytes encode_error_envelope(std::string_view code, std::optional<std::string_view> message,
                            const MethodValue& details);

enum class DecodeError : std::uint8_t {
  truncated, unknown_tag, too_deep, trailing_bytes, bad_envelope, not_a_method_call, bad_text,
};
// Fixed display text of each error.
std::string_view to_text(DecodeError e);

template <class T>
struct Decoded {
  std::optional<T> value;
  DecodeError error = DecodeError::truncated;
  explicit operator bool() const { return value.has_value(); }
};

// Decodes exactly one value filling the whole input. Containers nest at most 512 deep;
// tag 5 (large integer as hexadecimal text) decodes to an integer; texts must be UTF-8.
Decoded<MethodValue> decode_method_value(std::span<const std::uint8_t> data);

struct MethodCall {
  std::string method;
  MethodValue args;
};
Decoded<MethodCall> decode_method_call(std::span<const std::uint8_t> data);

struct Envelope {
  bool success = true;
  MethodValue result;          // success
  std::string error_code;      // failure
  std::optional<std::string> error_message;
  MethodValue error_details;
};
// A reply envelope: first byte 0 is a success with one value (bytes after it are not
// looked at); any other first byte is an error of code, message, details and an optional
// stack trace, with nothing after them.
Decoded<Envelope> decode_envelope(std::span<const std::uint8_t> data);

// A judged reply: success with its value, error with its code and (when the details are a
// text) its detail, or malformed.
enum class ReplyKind : std::uint8_t { success, error, malformed };
struct ReplyEnvelope {
  ReplyKind kind = ReplyKind::malformed;
  MethodValue value;
  std::string code;
  std::optional<std::string> detail;
};
ReplyEnvelope read_reply_envelope(std::span<const std::uint8_t> data);

// Tag-5 text ("-" and hexadecimal digits of either case) as a signed 64-bit integer.
std::optional<std::int64_t> parse_large_int(std::string_view text);
// The printed form of log lines: {a: 1, b: [true, null]}, reals as 1.0, 2.5e-5, 1e16.
std::string format_method_value(const MethodValue& value);

}  // namespace tavo::methodcodec
