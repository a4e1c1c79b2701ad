/*
 * Encodes and decodes method calls and their replies in a compact tagged binary form, and renders
 * values as text. A value is a tag byte followed by its payload, with lists and maps recursing
 * into further values. Encoding goes through a visitor that reports counts too large to write, and
 * the public functions then discard the partial output. Decoding goes through Reader, whose
 * failure flag is sticky, so callers may read several values and check once. Both sides pad
 * numeric data relative to the start of the message, so a message must be encoded and decoded from
 * its first byte.
 */
#include "lib/methodcodec/codec.hpp"

#include "lib/msgpack/msgpack.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tavo::methodcodec {

namespace {

// Containers nest at most this deep; a deeper value is refused, so decoding stays well
// inside a 2 MiB stack.
constexpr int kMaxDepth = 512;
// Entries reserved before they arrive, whatever the declared count.
constexpr std::uint64_t kMaxReserve = 1024;
// The largest count a size can carry.
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFu;

bool valid_utf8(const std::uint8_t* p, std::size_t n) { return tavo::msgpack::valid_utf8({p, n}); }

template <class T>
void put_le(Bytes& buf, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the targets are little-endian
  buf.insert(buf.end(), b, b + sizeof(T));
}

// Padding is counted from the start of the buffer, as Reader::align counts from position 0. In a
// success envelope holding a double, the kind and tag take 2 bytes, so 6 zeros follow and the
// number starts at offset 8.
void align(Bytes& buf, std::size_t a) {
  while (buf.size() % a) buf.push_back(0);
}

// The padding sits between the count and the elements, and is written even for an empty array
// because the reader skips it in that case too. An int32 array of 3 at offset 0 has its tag at 0,
// count at 1, zeros at 2 and 3, and elements from 4.
template <class T>
void put_array(Bytes& buf, Tag tag, const std::vector<T>& v) {
  buf.push_back(static_cast<std::uint8_t>(tag));
  encode_method_size(buf, v.size());
  align(buf, sizeof(T));
  for (T x : v) put_le(buf, x);
}

// A cursor over the message that never moves past its end. After the first failure further reads
// return zeros or empty values, so results mean nothing until failed has been checked. Running out
// of bytes leaves err at its initial value, truncated.
struct Reader {
  std::span<const std::uint8_t> d;
  std::size_t pos = 0;
  bool failed = false;
  DecodeError err = DecodeError::truncated;

  bool need(std::size_t n) {
    // Comparing with the bytes left, instead of computing pos + n, cannot overflow, because pos
    // never exceeds the size.
    if (failed || d.size() - pos < n) {
      failed = true;
      return false;
    }
    return true;
  }
  std::uint8_t byte() {
    if (!need(1)) return 0;
    return d[pos++];
  }
  template <class T>
  T le() {
    if (!need(sizeof(T))) return T{};
    T v;
    std::memcpy(&v, d.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  // Reverses encode_method_size: a first byte below 254 is the size itself, 254 announces 16 bits
  // and 255 announces 32. A failed read gives 0, so callers must look at failed and not only at
  // the count.
  std::uint64_t size() {
    std::uint8_t b = byte();
    if (b < 254) return b;
    if (b == 254) return le<std::uint16_t>();
    return le<std::uint32_t>();
  }
  void align(std::size_t a) {
    std::size_t m = pos % a;
    if (m) {
      if (!need(a - m)) return;
      pos += a - m;
    }
  }
  template <class T>
  std::vector<T> array() {
    auto n = size();
    align(sizeof(T));
    std::vector<T> out;
    // The count is checked against the bytes present before anything is allocated, so a huge
    // declared count costs no memory. Dividing avoids the overflow that n * sizeof(T) could have.
    if (failed || n > (d.size() - pos) / sizeof(T)) {
      failed = true;
      return out;
    }
    out.resize(n);
    if (n) std::memcpy(out.data(), d.data() + pos, n * sizeof(T));
    pos += n * sizeof(T);
    return out;
  }
  void fail(DecodeError e) {
    // The first error wins; later ones are only consequences of it.
    if (!failed) err = e;
    failed = true;
  }

  // Reads one value and, for containers, calls itself with a greater depth. A failure yields a
  // null or partly filled value, which the decode functions drop after checking failed.
  MethodValue value(int depth) {
    auto tag = byte();
    if (failed) return {};
    // Only lists and maps are refused here. The outermost value has depth 0, so containers at
    // depths 0 to 511 pass and one at depth 512 fails, while a scalar at that depth is still read.
    if ((tag == 12 || tag == 13) && depth >= kMaxDepth) {
      fail(DecodeError::too_deep);
      return {};
    }
    switch (tag) {
      case 0: return {};
      case 1: return MethodValue(true);
      case 2: return MethodValue(false);
      case 3: return MethodValue(static_cast<std::int64_t>(le<std::int32_t>()));
      case 4: return MethodValue(le<std::int64_t>());
      case 6: align(8); return MethodValue(le<double>());
      // Shares the text reading with tag 7, then converts the digits to a 64-bit integer. A number
      // outside that range is reported as bad_text.
      case 5:  // large integer as hexadecimal text
      case 7: {
        auto n = size();
        if (!need(n)) return {};
        if (!valid_utf8(d.data() + pos, n)) {
          fail(DecodeError::bad_text);
          return {};
        }
        std::string s(reinterpret_cast<const char*>(d.data() + pos), n);
        pos += n;
        if (tag == 7) return MethodValue(std::move(s));
        auto v = parse_large_int(s);
        if (!v) {
          fail(DecodeError::bad_text);
          return {};
        }
        return MethodValue(*v);
      }
      case 8: {
        auto n = size();
        if (!need(n)) return {};
        Bytes b(d.begin() + pos, d.begin() + pos + n);
        pos += n;
        return MethodValue(std::move(b));
      }
      case 9: return MethodValue(array<std::int32_t>());
      case 10: return MethodValue(array<std::int64_t>());
      case 11: return MethodValue(array<double>());
      case 14: return MethodValue(array<float>());
      case 12: {
        auto n = size();
        MethodList l;
        // The cap limits what a false count can reserve; a longer list that really arrives grows
        // as usual.
        if (!failed) l.reserve(std::min(n, kMaxReserve));
        for (std::uint64_t i = 0; i < n && !failed; ++i) {
          if (pos >= d.size()) fail(DecodeError::truncated);
          else l.push_back(value(depth + 1));
        }
        return MethodValue(std::move(l));
      }
      case 13: {
        auto n = size();
        MethodMap m;
        if (!failed) m.reserve(std::min(n, kMaxReserve));
        for (std::uint64_t i = 0; i < n && !failed; ++i) {
          if (pos >= d.size()) {
            fail(DecodeError::truncated);
            break;
          }
          // Key and value are read in separate statements because the order in which function
          // arguments are evaluated is not fixed, and the key comes first in the bytes.
          auto k = value(depth + 1);
          auto v = value(depth + 1);
          m.emplace_back(std::move(k), std::move(v));
        }
        return MethodValue(std::move(m));
      }
      default:
        fail(DecodeError::unknown_tag);
        return {};
    }
  }
};

}  // namespace

// Scans in stored order, so the first of several equal keys wins and keys that are not strings are
// passed over. Null means no match or not a map; otherwise the pointer leads into this value and
// lasts only as long as its map is unchanged.
const MethodValue* MethodValue::find(std::string_view key) const {
  auto* m = as_map();
  if (!m) return nullptr;
  for (auto& [k, v] : *m)
    if (auto* s = k.as_string(); s && *s == key) return &v;
  return nullptr;
}

// A count above 4294967295 cannot be expressed as a size. The encoders then write nothing of
// the value, never a part of it: encode_method_size and encode_method_value append nothing,
// encode_method_call and the envelope encoders return an empty buffer.
void encode_method_size(Bytes& buf, std::uint64_t size) {
  if (size > kMaxSize) return;
  // The bytes 254 and 255 are markers, so one byte carries at most 253. For example 253 becomes
  // FD, 254 becomes FE FE 00, and 65536 becomes FF 00 00 01 00.
  if (size < 254) {
    buf.push_back(static_cast<std::uint8_t>(size));
  } else if (size < 65536) {
    buf.push_back(254);
    put_le(buf, static_cast<std::uint16_t>(size));
  } else {
    buf.push_back(255);
    put_le(buf, static_cast<std::uint32_t>(size));
  }
}

namespace {

// Tests the count first, so a refused array adds not even its tag.
template <class T>
bool put_typed(Bytes& buf, Tag tag, const std::vector<T>& v) {
  if (v.size() > kMaxSize) return false;
  put_array(buf, tag, v);
  return true;
}

// Appends one value; false, with part of it possibly appended, when a count inside it is
// too large for a size.
bool encode_checked(Bytes& buf, const MethodValue& value) {
  struct V {
    Bytes& b;
    bool ok = true;
    bool size(std::uint64_t n) {
      if (n > kMaxSize) ok = false;
      else encode_method_size(b, n);
      return ok;
    }
    void tag(Tag t) { b.push_back(static_cast<std::uint8_t>(t)); }
    void operator()(std::monostate) { tag(Tag::null); }
    void operator()(bool x) { tag(x ? Tag::true_ : Tag::false_); }
    void operator()(std::int64_t x) {
      // The narrower form is used whenever it fits: 2147483647 takes 4 bytes after the tag,
      // 2147483648 takes 8. The reader widens both to int64, so the difference is lost on
      // decoding.
      if (x >= std::numeric_limits<std::int32_t>::min() &&
          x <= std::numeric_limits<std::int32_t>::max()) {
        tag(Tag::int32);
        put_le(b, static_cast<std::int32_t>(x));
      } else {
        tag(Tag::int64);
        put_le(b, x);
      }
    }
    void operator()(double x) {
      tag(Tag::float64);
      align(b, 8);
      put_le(b, x);
    }
    void operator()(const std::string& s) {
      tag(Tag::string);
      if (!size(s.size())) return;
      b.insert(b.end(), s.begin(), s.end());
    }
    void operator()(const Bytes& x) {
      tag(Tag::bytes);
      if (!size(x.size())) return;
      b.insert(b.end(), x.begin(), x.end());
    }
    void operator()(const std::vector<std::int32_t>& x) { ok = put_typed(b, Tag::int32_list, x); }
    void operator()(const std::vector<std::int64_t>& x) { ok = put_typed(b, Tag::int64_list, x); }
    void operator()(const std::vector<float>& x) { ok = put_typed(b, Tag::float32_list, x); }
    void operator()(const std::vector<double>& x) { ok = put_typed(b, Tag::float64_list, x); }
    void operator()(const MethodList& l) {
      tag(Tag::list);
      if (!size(l.size())) return;
      // Once an element fails, ok stays false and the remaining ones are skipped.
      for (auto& e : l) ok = ok && encode_checked(b, e);
    }
    void operator()(const MethodMap& m) {
      tag(Tag::map);
      if (!size(m.size())) return;
      for (auto& [k, v] : m) ok = ok && encode_checked(b, k) && encode_checked(b, v);
    }
  };
  // The visitor is a named object passed by reference, so ok can still be read after the visit.
  V v{buf};
  std::visit(v, value.v);
  return v.ok;
}

}  // namespace

void encode_method_value(Bytes& buf, const MethodValue& value) {
  const std::size_t start = buf.size();
  // Cuts off whatever part was appended and keeps what the caller already had in the buffer.
  if (!encode_checked(buf, value)) buf.resize(start);
}

Bytes encode_method_call(std::string_view method, const MethodValue& args) {
  Bytes buf;
  buf.reserve(64);
  // The name is written as an ordinary string value, followed by the arguments in the same buffer,
  // so the padding inside the arguments depends on the length of the name.
  if (!encode_checked(buf, MethodValue(std::string(method))) || !encode_checked(buf, args)) return {};
  return buf;
}

// Keeps the order of the pairs and any repeated keys.
MethodValue method_args_map(std::vector<std::pair<std::string, MethodValue>> pairs) {
  MethodMap m;
  m.reserve(pairs.size());
  for (auto& [k, v] : pairs) m.emplace_back(MethodValue(std::move(k)), std::move(v));
  return MethodValue(std::move(m));
}

Bytes encode_success_envelope(const MethodValue& result) {
  Bytes buf{0};
  if (!encode_checked(buf, result)) return {};
  return buf;
}

// After the kind byte 1 come code, message and details, in the order decode_envelope reads them. A
// missing message is written as null, so the details keep their place.
Bytes encode_error_envelope(std::string_view code, std::optional<std::string_view> message,
                            const MethodValue& details) {
  Bytes buf{1};
  if (!encode_checked(buf, MethodValue(std::string(code))) ||
      !encode_checked(buf, message ? MethodValue(std::string(*message)) : MethodValue()) ||
      !encode_checked(buf, details))
    return {};
  return buf;
}

std::string_view to_text(DecodeError e) {
  switch (e) {
    case DecodeError::truncated: return "message ended early";
    case DecodeError::unknown_tag: return "unknown value tag";
    case DecodeError::too_deep: return "values nested too deeply";
    case DecodeError::trailing_bytes: return "bytes after the message";
    case DecodeError::bad_envelope: return "invalid reply envelope";
    case DecodeError::not_a_method_call: return "invalid method call";
    case DecodeError::bad_text: return "invalid text or large integer";
  }
  return "invalid message";
}

// Accepts exactly one value that fills the whole input. In the decode functions, the truncated
// code returned beside a value is only a filler; it has meaning only when there is no value.
Decoded<MethodValue> decode_method_value(std::span<const std::uint8_t> data) {
  Reader r{data};
  auto v = r.value(0);
  if (r.failed) return {std::nullopt, r.err};
  if (r.pos != data.size()) return {std::nullopt, DecodeError::trailing_bytes};
  return {std::move(v), DecodeError::truncated};
}

Decoded<MethodCall> decode_method_call(std::span<const std::uint8_t> data) {
  Reader r{data};
  auto name = r.value(0);
  if (r.failed) return {std::nullopt, r.err};
  if (!name.as_string()) return {std::nullopt, DecodeError::not_a_method_call};
  // The same Reader goes on from the end of the name, so alignment is still counted from the start
  // of the call.
  auto args = r.value(0);
  if (r.failed) return {std::nullopt, r.err};
  if (r.pos != data.size()) return {std::nullopt, DecodeError::trailing_bytes};
  return {MethodCall{*name.as_string(), std::move(args)}, DecodeError::truncated};
}

Decoded<Envelope> decode_envelope(std::span<const std::uint8_t> data) {
  Reader r{data};
  auto kind = r.byte();
  if (r.failed) return {std::nullopt, DecodeError::truncated};
  Envelope e;
  if (kind == 0) {
    // Bytes after the value of a success are not looked at.
    e.result = r.value(0);
    if (r.failed) return {std::nullopt, r.err};
    return {std::move(e), DecodeError::truncated};
  }
  e.success = false;
  // Three reads can share one check because a failed Reader stays failed and keeps its first
  // error.
  auto code = r.value(0);
  auto msg = r.value(0);
  auto details = r.value(0);
  if (r.failed) return {std::nullopt, r.err};
  if (!code.as_string() || !(msg.is_null() || msg.as_string())) return {std::nullopt, DecodeError::bad_envelope};
  // A fourth value is optional. It must be null or text, and is then dropped.
  if (r.pos < data.size()) {
    auto trace = r.value(0);  // a stack trace
    if (r.failed) return {std::nullopt, r.err};
    if (!(trace.is_null() || trace.as_string())) return {std::nullopt, DecodeError::bad_envelope};
  }
  if (r.pos != data.size()) return {std::nullopt, DecodeError::trailing_bytes};
  e.error_code = *code.as_string();
  if (msg.as_string()) e.error_message = *msg.as_string();
  e.error_details = std::move(details);
  return {std::move(e), DecodeError::truncated};
}

// Reduces a decoded reply to what callers act on. Input that cannot be decoded gives the default
// ReplyEnvelope; for an error, the code is kept, details only when they are text, and the message
// is not passed on.
ReplyEnvelope read_reply_envelope(std::span<const std::uint8_t> data) {
  ReplyEnvelope out;
  auto d = decode_envelope(data);
  if (!d) return out;
  if (d.value->success) {
    out.kind = ReplyKind::success;
    out.value = std::move(d.value->result);
    return out;
  }
  out.kind = ReplyKind::error;
  out.code = std::move(d.value->error_code);
  if (auto* detail = d.value->error_details.as_string()) out.detail = *detail;
  return out;
}

// Reads an optional minus sign and hexadecimal digits of either case, so "-80" gives -128. Empty
// text, a lone "-", a foreign character or a value outside int64 gives nothing.
std::optional<std::int64_t> parse_large_int(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // The top four bits must be clear before the shift, or they would be lost. Counting bits and
    // not digits lets any number of leading zeros pass.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(digit);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (v > kMax) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (v > kMax + 1) return std::nullopt;
  // The lowest int64 has a magnitude one above the highest, so it cannot be made by negating a
  // positive int64 and is returned directly.
  return v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
}

namespace {

// Uses the shortest digits that read back as the same double. Magnitudes from 1e-4 up to but not
// including 1e16, and zero, are written out in full, and whole numbers gain ".0" so they differ
// from integers: 100 gives "100.0". Others use an exponent without plus sign or leading zeros, so
// 1e+16 becomes "1e16" and 2.5e-05 becomes "2.5e-5".
std::string format_real(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  double mag = std::fabs(d);
  bool exponent = mag >= 1e16 || (mag != 0 && mag < 1e-4);
  if (exponent) {
    // Shortest mantissa: std::to_chars in scientific form gives "2.5e-05".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <class T, class F>
std::string format_list(const std::vector<T>& items, F one) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += one(items[i]);
  }
  return out + "]";
}

// Going through text keeps the float's own short digits: 0.1f gives "0.1", where widening it
// directly to double would print 0.10000000149011612.
std::string format_float32(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  // The shortest text that reads back as this float, laid out like a double.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return format_real(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
}

}  // namespace

// Containers call back into this function for their members. Strings appear without quotes or
// escapes, so the string "1" and the integer 1 look alike and the text cannot be parsed back. A
// map from "a" to 1 gives "{a: 1}".
std::string format_method_value(const MethodValue& value) {
  struct V {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return format_real(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      return format_list(b, [](std::uint8_t x) { return std::to_string(x); });
    }
    std::string operator()(const std::vector<std::int32_t>& l) const {
      return format_list(l, [](std::int32_t x) { return std::to_string(x); });
    }
    std::string operator()(const std::vector<std::int64_t>& l) const {
      return format_list(l, [](std::int64_t x) { return std::to_string(x); });
    }
    std::string operator()(const std::vector<float>& l) const { return format_list(l, format_float32); }
    std::string operator()(const std::vector<double>& l) const { return format_list(l, format_real); }
    std::string operator()(const MethodList& l) const {
      return format_list(l, [](const MethodValue& x) { return format_method_value(x); });
    }
    std::string operator()(const MethodMap& m) const {
      std::string out = "{";
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        out += format_method_value(m[i].first) + ": " + format_method_value(m[i].second);
      }
      return out + "}";
    }
  };
  return std::visit(V{}, value.v);
}

}  // namespace tavo::methodcodec
