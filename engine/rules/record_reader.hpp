// Reading the routing records with the shared MessagePack reader. A decode reads the
// value where it stands; when it fails, the whole value is checked, so that broken
// data (cut short, nested too deep, reserved marker) is reported as such before any
// well-formed value of the wrong type, which is reported in this library's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/rules/records.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::rules::rd {

using Reader = tavo::msgpack::Reader;
using Kind = tavo::msgpack::Kind;

// A read failure inside a decoder; its text, which may hold any bytes of the input, is
// the decode error.
struct ReadFailure {
  std::string message;
};
[[noreturn]] void fail(const std::string& message);

// The text of a reader failure: malformed data in this library's words, else the reader's.
std::string failure_text(const tavo::msgpack::Error& e);

// Unwraps a read; a failure ends the decode.
template <typename T>
T take(tavo::msgpack::Result<T> r) {
  if (!r) fail(failure_text(r.error()));
  return std::move(*r);
}

// The next value as named in invalid-type texts: "integer `5`", "string", "map", ...
std::string describe(const Reader& r);
[[noreturn]] void fail_type(const Reader& r, std::string_view expected);

inline bool is_text(const Reader& r) {
  const Kind k = r.peek();
  return k == Kind::str || k == Kind::bin;
}
// The payload of the next str or bin, unchecked.
std::string_view raw_text(Reader& r);
// Any integer form holding a non-negative value; anything else is an invalid type.
std::uint64_t u64(Reader& r, std::string_view expected = "u64");
bool boolean(Reader& r);

// How one record is matched.
struct RecordForm {
  std::string_view name;                     // e.g. "RawRouteConfig"
  std::span<const std::string_view> fields;  // in declaration order
  std::span<const bool> required = {};       // missing field fails; empty: none required
  bool integer_keys = true;                  // map keys may also be field indexes
  // Array form: extra elements are skipped and absent required fields are missing
  // fields, instead of both being length errors.
  bool lenient_array = false;
  std::string_view missing_text = {};  // replaces "missing field `x`" when set
};
inline constexpr std::size_t kMaxRecordFields = 16;

using FieldReader = void (*)(void* context, std::size_t index, Reader& value);
void read_record(Reader& r, const RecordForm& form, FieldReader read_field, void* context);

// Reads one record in either layout and hands every present field to
// `read_field(index, reader)`, which consumes exactly that value. The record's own
// failures (type, array length, duplicate and missing fields) come before any failure
// to read a field, and of those the first field's in declaration order is reported.
// Unknown map keys are skipped with their values.
template <typename F>
void read_record(Reader& r, const RecordForm& form, F&& read_field) {
  using Fn = std::remove_reference_t<F>;
  read_record(
      r, form, [](void* c, std::size_t i, Reader& v) { (*static_cast<Fn*>(c))(i, v); },
      const_cast<void*>(static_cast<const void*>(&read_field)));
}

// The error of a read that failed with `failure`: broken data is reported as such,
// whatever the read met first.
std::string read_error(ByteView bytes, std::string failure);

// Runs `read(reader)` over the bytes; a failure becomes the decode error.
template <typename T, typename F>
Decoded<T> run_decode(ByteView bytes, F&& read) {
  Decoded<T> out;
  Reader r(bytes);
  try {
    out.value = read(r);
  } catch (const ReadFailure& e) {
    out.error = read_error(bytes, e.message);
  } catch (const std::bad_alloc&) {
    out.error = "out of memory";
  }
  return out;
}

}  // namespace corvel::rules::rd
