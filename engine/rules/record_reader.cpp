#include "engine/rules/record_reader.hpp"

#include <array>
#include <cassert>
#include <utility>

namespace corvel::rules::rd {

namespace mp = tavo::msgpack;

void fail(const std::string& message) {
  throw ReadFailure{message};
}

std::string failure_text(const mp::Error& e) {
  switch (e.fault) {
    case mp::Fault::truncated:
      return "unexpected end of data";
    case mp::Fault::too_deep:
      return "recursion limit exceeded";
    case mp::Fault::reserved_marker:
      return "reserved type byte 0xc1";
    case mp::Fault::value:
      break;
  }
  return e.message;
}

std::string read_error(ByteView bytes, std::string failure) {
  // Bytes after the first complete value are not examined.
  Reader r(bytes);
  if (auto s = r.skip(); !s) return failure_text(s.error());
  return failure;
}

std::string describe(const Reader& r) {
  switch (r.peek()) {
    case Kind::str:
      return "string";
    case Kind::f32:
    case Kind::f64: {
      Reader copy = r;
      return "floating point `" + std::to_string(take(copy.read_f64())) + "`";
    }
    case Kind::ext:
      return "extension";
    default:
      return r.describe_next();
  }
}

void fail_type(const Reader& r, std::string_view expected) {
  fail("invalid type: " + describe(r) + ", expected " + std::string(expected));
}

std::string_view raw_text(Reader& r) {
  const auto b = take(r.read_bytes(""));
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::uint64_t u64(Reader& r, std::string_view expected) {
  switch (r.peek()) {
    case Kind::uint:
      return take(r.read_uint(expected));
    case Kind::sint: {
      Reader probe = r;
      const std::int64_t v = take(probe.read_int(expected));
      if (v < 0) break;
      r = probe;
      return static_cast<std::uint64_t>(v);
    }
    default:
      break;
  }
  fail_type(r, expected);
}

bool boolean(Reader& r) {
  if (r.peek() != Kind::boolean) fail_type(r, "a boolean");
  return take(r.read_bool());
}

namespace {
std::string record_text(const RecordForm& form) {
  return "struct " + std::string(form.name) + " with " + std::to_string(form.fields.size()) + " elements";
}

bool is_required(const RecordForm& form, std::size_t f) {
  return f < form.required.size() && form.required[f];
}

[[noreturn]] void fail_missing(const RecordForm& form, std::size_t f) {
  if (!form.missing_text.empty()) fail(std::string(form.missing_text));
  fail("missing field `" + std::string(form.fields[f]) + "`");
}

// The field a map key names, or the field count when it names none; consumes the key.
std::size_t key_index(Reader& r, const RecordForm& form) {
  const std::size_t n = form.fields.size();
  switch (r.peek()) {
    case Kind::str:
    case Kind::bin: {
      const auto key = raw_text(r);
      for (std::size_t f = 0; f < n; ++f) {
        if (key == form.fields[f]) return f;
      }
      return n;
    }
    case Kind::uint:
      if (form.integer_keys) {
        const std::uint64_t v = take(r.read_uint(""));
        return v < n ? static_cast<std::size_t>(v) : n;
      }
      break;
    case Kind::sint:
      if (form.integer_keys) {
        const std::int64_t v = take(r.read_int(""));
        return v >= 0 && static_cast<std::uint64_t>(v) < n ? static_cast<std::size_t>(v) : n;
      }
      break;
    default:
      break;
  }
  take(r.skip());
  return n;
}
}  // namespace

void read_record(Reader& r, const RecordForm& form, FieldReader read_field, void* context) {
  const std::size_t n = form.fields.size();
  assert(n <= kMaxRecordFields);
  const Kind k = r.peek();
  if (k == Kind::map) {
    // Each value is read where it stands, but a failure to read it counts only after
    // every key was matched (duplicates) and every required field was found; then the
    // failure of the first field in declaration order is the record's.
    std::array<bool, kMaxRecordFields> seen{};
    std::size_t failed = n;
    std::string failure;
    const std::uint32_t entries = take(r.enter_map(""));
    for (std::uint32_t e = 0; e < entries; ++e) {
      const std::size_t f = key_index(r, form);
      if (f >= n) {
        take(r.skip());
        continue;
      }
      if (seen[f]) fail("duplicate field `" + std::string(form.fields[f]) + "`");
      seen[f] = true;
      const Reader value = r;
      try {
        read_field(context, f, r);
      } catch (ReadFailure& error) {
        if (f < failed) {
          failed = f;
          failure = std::move(error.message);
        }
        r = value;
        take(r.skip());
      }
    }
    r.leave();
    for (std::size_t f = 0; f < n; ++f) {
      if (!seen[f] && is_required(form, f)) fail_missing(form, f);
    }
    if (failed < n) fail(failure);
    return;
  }
  if (k == Kind::array) {
    const std::uint32_t count = take(r.enter_array(""));
    if (count > n && !form.lenient_array) {
      fail("invalid length " + std::to_string(count) + ", expected " + record_text(form) + " (took " +
           std::to_string(n) + ")");
    }
    for (std::size_t f = count; f < n; ++f) {
      if (!is_required(form, f)) continue;
      if (form.lenient_array) fail_missing(form, f);
      fail("invalid length " + std::to_string(count) + ", expected " + record_text(form));
    }
    std::uint32_t e = 0;
    for (; e < count && e < n; ++e) read_field(context, e, r);
    for (; e < count; ++e) take(r.skip());
    r.leave();
    return;
  }
  fail_type(r, "struct " + std::string(form.name));
}

}  // namespace corvel::rules::rd
