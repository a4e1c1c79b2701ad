/*
 * Reads and writes MessagePack in memory and maps encoded records onto a table of fields. A Reader
 * walks a buffer it does not own: peek classifies the next marker, and the typed reads move the
 * position only once marker, length and range have passed, so a refused value can still be
 * described or skipped. Containers are opened with enter_array or enter_map, which take a unit of
 * the nesting budget, and closed with leave, which gives it back. Text and byte results are views,
 * so the buffer must outlive them. The Writer appends values in their shortest form, and
 * read_record drives a Reader through a caller's callback.
 */
#include "lib/msgpack/msgpack.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tavo::msgpack {

Error missing_field(std::string_view f) { return {"missing field `" + std::string(f) + "`"}; }
Error duplicate_field(std::string_view f) { return {"duplicate field `" + std::string(f) + "`"}; }
// The wording follows the number of choices: none, a single name, two joined by "or", and from
// three on a list. With a and b expected, tag x gives "unknown variant `x`, expected `a` or `b`".
Error unknown_variant(std::string_view tag, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `" + std::string(tag) + "`, expected ";
  if (expected.empty()) return {m + "none"};
  if (expected.size() == 1) return {m + "`" + std::string(expected[0]) + "`"};
  if (expected.size() == 2) {
    return {m + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`"};
  }
  m += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) m += ", ";
    m += "`" + std::string(expected[i]) + "`";
  }
  return {m};
}
Error invalid_length(std::uint64_t len, std::string_view e) {
  return {"invalid length " + std::to_string(len) + ", expected " + std::string(e)};
}
Error invalid_type(std::string_view u, std::string_view e) {
  return {"invalid type: " + std::string(u) + ", expected " + std::string(e)};
}
Error invalid_value(std::string_view u, std::string_view e) {
  return {"invalid value: " + std::string(u) + ", expected " + std::string(e)};
}
Error incorrect_length(std::uint64_t n) { return {"array had incorrect length, expected " + std::to_string(n)}; }
Error custom(std::string_view m) { return {std::string(m)}; }

// Decodes every sequence to its code point and checks the result, because a well-formed bit
// pattern alone still admits values that UTF-8 forbids. An empty input is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The number of continuation bytes after the lead byte, not the length of the whole sequence.
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its n continuation bytes need n + 1 bytes. With a three-byte lead and two
    // bytes left, 2 <= 2 refuses it before the loop reads past the end.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 would decode to
    // 0, which belongs in one byte, and F4 90 80 80 gives 0x110000, one above the limit.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string debug_quote(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      case '\0': o += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

namespace {
std::string float_text(double d) {
  // NaN compares unequal to itself and would never pass the read-back test below, so it is handled
  // before the search.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Use the shortest form that reads back the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char t[64];
    std::snprintf(t, sizeof t, "%.*g", prec, d);
    if (std::strtod(t, nullptr) == d) {
      std::strcpy(buf, t);
      break;
    }
  }
  std::string s = buf;
  // A whole number such as 3 prints as "3"; the added ".0" keeps it distinguishable from an
  // integer in messages.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

Reader::Reader(std::span<const std::uint8_t> data, int depth_budget) : data_(data), budget_(depth_budget) {}
Reader::Reader(std::string_view data, int depth_budget)
    : data_(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), budget_(depth_budget) {}

// The last member records whether the data ended before the value began or in the middle of it.
// That holds because callers build this error before moving the position.
Error Reader::truncated() const { return {"unexpected end of MessagePack data", Fault::truncated, at_end()}; }
Error Reader::depth_exceeded() const { return {"depth limit exceeded", Fault::too_deep}; }

// Reads n bytes, at most 8, most significant first: 01 02 gives 258. There is no bounds check
// here, so callers must have established that the bytes are present.
std::uint64_t Reader::be(std::size_t at, std::size_t n) const {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[at + i];
  return v;
}

// The range tests run in ascending order and each relies on the earlier ones having failed. The
// kind names the encoding, not the sign: D0 05 is reported as sint although its value is 5.
Kind Reader::peek() const {
  if (at_end()) return Kind::eof;
  std::uint8_t b = data_[pos_];
  if (b <= 0x7f) return Kind::uint;
  if (b <= 0x8f) return Kind::map;
  if (b <= 0x9f) return Kind::array;
  if (b <= 0xbf) return Kind::str;
  if (b >= 0xe0) return Kind::sint;
  switch (b) {
    case 0xc0: return Kind::nil;
    case 0xc2: case 0xc3: return Kind::boolean;
    case 0xc4: case 0xc5: case 0xc6: return Kind::bin;
    case 0xc7: case 0xc8: case 0xc9: case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return Kind::ext;
    case 0xca: return Kind::f32;
    case 0xcb: return Kind::f64;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return Kind::uint;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Kind::sint;
    case 0xd9: case 0xda: case 0xdb: return Kind::str;
    case 0xdc: case 0xdd: return Kind::array;
    case 0xde: case 0xdf: return Kind::map;
    default: return Kind::invalid;  // 0xc1
  }
}

bool Reader::try_nil() {
  if (peek() == Kind::nil) {
    ++pos_;
    return true;
  }
  return false;
}

std::string Reader::describe_next() const {
  // Reading from a copy leaves the real position alone. Each read below matches the kind just
  // peeked, so it cannot fail on the type and call back into this function; a cut-off value falls
  // back to the bare word.
  Reader copy = *this;
  switch (peek()) {
    case Kind::nil: return "unit value";
    case Kind::boolean: return std::string("boolean `") + (data_[pos_] == 0xc3 ? "true" : "false") + "`";
    case Kind::uint: {
      auto v = copy.read_uint("");
      return v ? "integer `" + std::to_string(*v) + "`" : "integer";
    }
    case Kind::sint: {
      auto v = copy.read_int("");
      return v ? "integer `" + std::to_string(*v) + "`" : "integer";
    }
    case Kind::f32:
    case Kind::f64: {
      auto v = copy.read_f64();
      return v ? "floating point `" + float_text(*v) + "`" : "floating point";
    }
    case Kind::str: {
      auto v = copy.read_str_only();
      return v ? "string " + debug_quote(*v) : "string";
    }
    case Kind::bin: return "byte array";
    case Kind::array: return "sequence";
    case Kind::map: return "map";
    case Kind::ext: return "newtype struct";
    case Kind::eof: return "end of data";
    case Kind::invalid: return "reserved marker";
  }
  return "value";
}

Result<bool> Reader::read_bool(std::string_view expected) {
  // The end of data also has a kind other than boolean, so it has to be told apart here to be
  // reported as truncation.
  if (peek() != Kind::boolean) {
    if (at_end()) return truncated();
    return invalid_type(describe_next(), expected);
  }
  return data_[pos_++] == 0xc3;
}

// Accepts the signed encodings too, as long as the value is not negative, since a writer may
// choose them for small positive numbers. The length counts the marker byte.
Result<std::uint64_t> Reader::read_uint(std::string_view expected, std::uint64_t max) {
  if (at_end()) return truncated();
  std::uint8_t b = data_[pos_];
  std::uint64_t v;
  std::size_t len;
  bool negative = false;
  std::int64_t sv = 0;
  if (b <= 0x7f) {
    v = b;
    len = 1;
  } else if (b >= 0xe0) {
    negative = true;
    sv = static_cast<std::int8_t>(b);
    len = 1;
  } else {
    switch (b) {
      case 0xcc: len = 2; break;
      case 0xcd: len = 3; break;
      case 0xce: len = 5; break;
      case 0xcf: len = 9; break;
      case 0xd0: len = 2; break;
      case 0xd1: len = 3; break;
      case 0xd2: len = 5; break;
      case 0xd3: len = 9; break;
      default: return invalid_type(describe_next(), expected);
    }
    if (!need(len)) return truncated();
    std::uint64_t raw = be(pos_ + 1, len - 1);
    if (b >= 0xd0) {
      int bits = static_cast<int>((len - 1) * 8);
      // Sign extension: the payload is shifted to the top of 64 bits and back down arithmetically.
      // For D0 FF the raw 0xFF is shifted by 56 both ways and becomes -1.
      sv = bits == 64 ? static_cast<std::int64_t>(raw)
                      : static_cast<std::int64_t>(raw << (64 - bits)) >> (64 - bits);
      negative = sv < 0;
      v = static_cast<std::uint64_t>(sv);
    } else {
      v = raw;
    }
  }
  // Negative values are reported from the signed copy, so the message shows -1 and not
  // 18446744073709551615. Both range checks come before the position moves.
  if (negative) return invalid_value("integer `" + std::to_string(sv) + "`", expected);
  if (v > max) return invalid_value("integer `" + std::to_string(v) + "`", expected);
  pos_ += len;
  return v;
}

// Signed markers are decoded here; everything else goes through read_uint, which also supplies the
// errors for a wrong type.
Result<std::int64_t> Reader::read_int(std::string_view expected, std::int64_t min, std::int64_t max) {
  if (at_end()) return truncated();
  std::uint8_t b = data_[pos_];
  if (b >= 0xe0 || (b >= 0xd0 && b <= 0xd3)) {
    std::size_t len = b >= 0xe0 ? 1 : (b == 0xd0 ? 2 : b == 0xd1 ? 3 : b == 0xd2 ? 5 : 9);
    if (!need(len)) return truncated();
    std::int64_t sv;
    if (len == 1) {
      sv = static_cast<std::int8_t>(b);
    } else {
      int bits = static_cast<int>((len - 1) * 8);
      std::uint64_t raw = be(pos_ + 1, len - 1);
      sv = bits == 64 ? static_cast<std::int64_t>(raw)
                      : static_cast<std::int64_t>(raw << (64 - bits)) >> (64 - bits);
    }
    if (sv < min || sv > max) return invalid_value("integer `" + std::to_string(sv) + "`", expected);
    pos_ += len;
    return sv;
  }
  // read_uint may succeed on a value outside this method's range, so it runs on a copy that is
  // adopted only after the check below.
  Reader probe = *this;
  auto u = probe.read_uint(expected);
  if (!u) return u.error();
  // The comparison with INT64_MAX must come first: 2^63 cast to signed would turn negative and
  // slip under max.
  if (*u > static_cast<std::uint64_t>(INT64_MAX) || static_cast<std::int64_t>(*u) > max ||
      static_cast<std::int64_t>(*u) < min) {
    return invalid_value("integer `" + std::to_string(*u) + "`", expected);
  }
  *this = probe;
  return static_cast<std::int64_t>(*u);
}

// Integers are accepted as well, so a real written compactly as 5 reads as 5.0. Above 2^53 the
// conversion may round.
Result<double> Reader::read_f64(std::string_view expected) {
  Kind k = peek();
  if (k == Kind::f32) {
    if (!need(5)) return truncated();
    // The bytes are assembled into an integer first, so copying its bits gives the right float
    // whatever the machine's byte order.
    std::uint32_t bits = static_cast<std::uint32_t>(be(pos_ + 1, 4));
    float f;
    std::memcpy(&f, &bits, 4);
    pos_ += 5;
    return static_cast<double>(f);
  }
  if (k == Kind::f64) {
    if (!need(9)) return truncated();
    std::uint64_t bits = be(pos_ + 1, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    pos_ += 9;
    return d;
  }
  if (k == Kind::uint) {
    auto u = read_uint(expected);
    if (!u) return u.error();
    return static_cast<double>(*u);
  }
  if (k == Kind::sint) {
    auto s = read_int(expected);
    if (!s) return s.error();
    return static_cast<double>(*s);
  }
  if (k == Kind::eof) return truncated();
  return invalid_type(describe_next(), expected);
}

Result<std::string_view> Reader::read_str_only(std::string_view expected) {
  if (at_end()) return truncated();
  std::uint8_t b = data_[pos_];
  std::size_t hdr, len;
  if (b >= 0xa0 && b <= 0xbf) {
    hdr = 1;
    // The fix form carries its length in the low five bits: A3 is a string of three bytes.
    len = b & 0x1f;
  } else if (b == 0xd9 || b == 0xda || b == 0xdb) {
    std::size_t n = b == 0xd9 ? 1 : b == 0xda ? 2 : 4;
    if (!need(1 + n)) return truncated();
    hdr = 1 + n;
    len = be(pos_ + 1, n);
  } else {
    return invalid_type(describe_next(), expected);
  }
  // The header is known to be present, so the subtraction cannot wrap, whereas adding a large
  // length to the position could.
  if (data_.size() - pos_ - hdr < len) return truncated();
  auto bytes = data_.subspan(pos_ + hdr, len);
  // Invalid UTF-8 is reported as a byte array, and the position stays on the marker, which lets
  // read_record skip such a key.
  if (!valid_utf8(bytes)) return invalid_value("byte array", expected);
  pos_ += hdr + len;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Takes both binary and string encodings and does not look at the content, so it also serves to
// pass over strings that are not UTF-8.
Result<std::span<const std::uint8_t>> Reader::read_bytes(std::string_view expected) {
  if (at_end()) return truncated();
  std::uint8_t b = data_[pos_];
  std::size_t n;
  if (b == 0xc4 || b == 0xc5 || b == 0xc6) {
    n = b == 0xc4 ? 1 : b == 0xc5 ? 2 : 4;
  } else if (b >= 0xa0 && b <= 0xbf) {
    std::size_t len = b & 0x1f;
    if (data_.size() - pos_ - 1 < len) return truncated();
    auto s = data_.subspan(pos_ + 1, len);
    pos_ += 1 + len;
    return s;
  } else if (b == 0xd9 || b == 0xda || b == 0xdb) {
    n = b == 0xd9 ? 1 : b == 0xda ? 2 : 4;
  } else {
    return invalid_type(describe_next(), expected);
  }
  if (!need(1 + n)) return truncated();
  std::size_t len = be(pos_ + 1, n);
  if (data_.size() - pos_ - 1 - n < len) return truncated();
  auto s = data_.subspan(pos_ + 1 + n, len);
  pos_ += 1 + n + len;
  return s;
}

// Text stored as binary is accepted when it is valid UTF-8. The copy keeps the position on the
// marker when it is not.
Result<std::string_view> Reader::read_text(std::string_view expected) {
  Kind k = peek();
  if (k == Kind::bin) {
    Reader probe = *this;
    auto b = probe.read_bytes(expected);
    if (!b) return b.error();
    if (!valid_utf8(*b)) return invalid_type("byte array", expected);
    *this = probe;
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  return read_str_only(expected);
}

Status Reader::enter() {
  // The last unit is never handed out: a budget of 3 permits two open containers and refuses the
  // third.
  if (budget_ <= 1) return depth_exceeded();
  --budget_;
  return ok();
}

// Must be called once for each successful enter, after the elements are read; it does not check
// that they were.
void Reader::leave() { ++budget_; }

// Reads a container header: fix form `fix_base`..`fix_base + 15`, then the 16- and 32-bit
// forms `marker16` and `marker16 + 1`. Takes one unit of the nesting budget.
Result<std::uint32_t> Reader::enter_container(std::uint8_t fix_base, std::uint8_t marker16,
                                              std::string_view expected) {
  if (at_end()) return truncated();
  std::uint8_t b = data_[pos_];
  std::uint32_t n;
  std::size_t hdr;
  // For arrays, 93 means three elements in this form, while DC 00 10 takes the 16-bit form with a
  // header of 3 bytes and a count of 16.
  if (b >= fix_base && b <= fix_base + 0x0f) {
    n = b & 0x0f;
    hdr = 1;
  } else if (b == marker16 || b == marker16 + 1) {
    hdr = b == marker16 ? 3 : 5;
    if (!need(hdr)) return truncated();
    n = static_cast<std::uint32_t>(be(pos_ + 1, hdr - 1));
  } else {
    return invalid_type(describe_next(), expected);
  }
  // The budget is taken once the header is known to be whole and before the position moves, so a
  // failure costs neither. The count is as written in the data and not compared with the bytes
  // left.
  if (auto s = enter(); !s) return s.error();
  pos_ += hdr;
  return n;
}

Result<std::uint32_t> Reader::enter_array(std::string_view expected) { return enter_container(0x90, 0xdc, expected); }
// A map's count is in pairs, so twice as many values follow.
Result<std::uint32_t> Reader::enter_map(std::string_view expected) { return enter_container(0x80, 0xde, expected); }

// Skips one value that is not a container.
Status Reader::skip_scalar(Kind k) {
  if (at_end()) return truncated();
  const std::uint8_t b = data_[pos_];
  std::size_t len = 0;
  switch (k) {
    case Kind::nil:
    case Kind::boolean:
      len = 1;
      break;
    case Kind::uint:
    case Kind::sint:
      len = (b <= 0x7f || b >= 0xe0) ? 1
            : (b == 0xcc || b == 0xd0) ? 2
            : (b == 0xcd || b == 0xd1) ? 3
            : (b == 0xce || b == 0xd2) ? 5 : 9;
      break;
    case Kind::f32: len = 5; break;
    case Kind::f64: len = 9; break;
    case Kind::str:
    case Kind::bin: {
      // read_bytes covers both kinds and checks no UTF-8, so a string that read_str_only refuses
      // can still be skipped.
      auto r = read_bytes("");
      if (!r) return r.error();
      return ok();
    }
    case Kind::ext: {
      std::size_t hdr;
      // The fixed forms hold a marker and a type byte, then 1, 2, 4, 8 or 16 bytes. D6 gives 1 <<
      // 2 = 4 bytes of data, six in all.
      if (b >= 0xd4 && b <= 0xd8) {
        hdr = 2;
        len = std::size_t{1} << (b - 0xd4);
      } else {
        std::size_t n = b == 0xc7 ? 1 : b == 0xc8 ? 2 : 4;
        if (!need(1 + n)) return truncated();
        // Marker, n length bytes and the type byte. The earlier check covered only the length
        // bytes, so the type byte is checked below, before the subtraction that relies on it.
        hdr = 2 + n;
        len = be(pos_ + 1, n);
      }
      if (!need(hdr) || data_.size() - pos_ - hdr < len) return truncated();
      pos_ += hdr + len;
      return ok();
    }
    case Kind::invalid: return Error{"invalid MessagePack marker 0xc1", Fault::reserved_marker};
    case Kind::eof:
    case Kind::array:
    case Kind::map: return truncated();
  }
  if (!need(len)) return truncated();
  pos_ += len;
  return ok();
}

Status Reader::skip() {
  const Kind first = peek();
  // A plain value needs no stack, which spares the allocation below.
  if (first != Kind::array && first != Kind::map) return skip_scalar(first);
  // Iterative: a count of values still to skip per open container.
  std::vector<std::uint64_t> pending{1};
  int entered = 0;
  // A failure returns the budget of the containers still open, but the position stays where the
  // data went wrong.
  auto fail = [&](Error e) -> Status {
    budget_ += entered;
    return e;
  };
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      // The bottom entry counts the skipped value itself and is not a container, so popping it
      // returns no budget. For 92 01 91 02 the stack goes {1}, {0,2}, {0,1}, {0,0,1}, {0,0,0} and
      // then empties.
      if (!pending.empty()) {
        ++budget_;
        --entered;
      }
      continue;
    }
    --pending.back();
    const Kind k = peek();
    if (k == Kind::array || k == Kind::map) {
      auto n = k == Kind::array ? enter_array("") : enter_map("");
      if (!n) return fail(n.error());
      ++entered;
      // The doubling is done in 64 bits, since a map may claim 4294967295 pairs, which is
      // 8589934590 values.
      pending.push_back(k == Kind::map ? 2ull * *n : *n);
    } else if (auto s = skip_scalar(k); !s) {
      return fail(s.error());
    }
  }
  return ok();
}

// Gives the exact encoded bytes of the next value, marker included, as a view into the buffer.
// Writer::raw can put them into another message unchanged.
Result<std::span<const std::uint8_t>> Reader::take_raw() {
  std::size_t start = pos_;
  if (auto s = skip(); !s) return s.error();
  return data_.subspan(start, pos_ - start);
}

// Writes the low n bytes of v, most significant first. For a negative number these are its two's
// complement: -200 in two bytes is FF 38.
void Writer::put_be(std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Writer::nil() { put(0xc0); }
void Writer::boolean(bool b) { put(b ? 0xc3 : 0xc2); }
void Writer::uint(std::uint64_t v) { header(v, 0x00, 128, 0xcc, 1, 8); }
void Writer::sint(std::int64_t v) {
  // Values from zero up share the unsigned forms, so signed markers are written for negative
  // numbers only.
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  if (v >= -32) {
    // From -32 to -1 the byte is both marker and value: -1 is FF and -32 is E0.
    put(static_cast<std::uint8_t>(v));
  } else if (v >= INT8_MIN) {
    put(0xd0);
    put_be(static_cast<std::uint64_t>(v), 1);
  } else if (v >= INT16_MIN) {
    put(0xd1);
    put_be(static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    put(0xd2);
    put_be(static_cast<std::uint64_t>(v), 4);
  } else {
    put(0xd3);
    put_be(static_cast<std::uint64_t>(v), 8);
  }
}
void Writer::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  put(0xcb);
  put_be(bits, 8);
}
// A number or length in its shortest form: the fix form `fix_base | n` for n below
// `fix_count`, else the first of the forms starting at `marker` (payload width `width`,
// then twice as wide up to `max_width` bytes, each one marker further) that holds n.
void Writer::header(std::uint64_t n, std::uint8_t fix_base, std::uint64_t fix_count, std::uint8_t marker, int width,
                    int max_width) {
  if (n < fix_count) return put(static_cast<std::uint8_t>(fix_base | n));
  // For 300 as an integer, 300 >> 8 is not zero, so the width becomes 2 and the marker CD, giving
  // CD 01 2C. Testing the width first also stops the loop before it could shift by 64 bits. The
  // number must fit the widest form, as put_be keeps only the low bytes.
  for (; width < max_width && n >> (8 * width) != 0; width *= 2) ++marker;
  put(marker);
  put_be(n, width);
}
void Writer::str(std::string_view s) {
  header(s.size(), 0xa0, 32, 0xd9, 1);
  out_.insert(out_.end(), s.begin(), s.end());
}
void Writer::bin(std::span<const std::uint8_t> b) {
  // Binary has no fix form, and a fix count of 0 makes even an empty one take the marker C4 and a
  // length byte.
  header(b.size(), 0, 0, 0xc4, 1);
  out_.insert(out_.end(), b.begin(), b.end());
}
// Arrays and maps have no 8-bit form, so the widths start at 2: fifteen elements give 9F, sixteen
// give DC 00 10.
void Writer::array_header(std::uint32_t n) { header(n, 0x90, 16, 0xdc, 2); }
void Writer::map_header(std::uint32_t n) { header(n, 0x80, 16, 0xde, 2); }
// The bytes are appended unchecked and must be complete encoded values, or the counts in the
// surrounding headers no longer match.
void Writer::raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

// Accepts a record as an array in field order or as a map keyed by name or index. The callback
// gets the field's index and must consume exactly one value from the Reader passed to it, or
// everything after is read out of step. An error leaves the container open.
Status read_record(Reader& r, const RecordSpec& spec,
                   const std::function<Status(std::size_t, Reader&)>& read_field) {
  const std::size_t nfields = spec.fields.size();
  Kind k = r.peek();
  if (k == Kind::array) {
    auto n = r.enter_array(spec.expected);
    if (!n) return n.error();
    std::size_t count = *n;
    // With three fields of which only the first is required, an array of one element is complete,
    // while an empty one fails with length 0.
    for (std::size_t i = 0; i < nfields; ++i) {
      if (i >= count) {
        // Fields with a default may be cut off; the error names the position of the
        // first required one that is missing.
        if (spec.fields[i].required) return invalid_length(i, spec.expected);
        continue;
      }
      if (auto s = read_field(i, r); !s) return s;
    }
    // Surplus elements are refused, unlike unknown map keys, which are skipped. This is checked
    // after the fields are read, so an error inside a field is reported first.
    if (count > nfields) {
      if (spec.incorrect_length_count) return incorrect_length(*spec.incorrect_length_count);
      return invalid_length(count, "fewer elements in array");
    }
    r.leave();
    return ok();
  }
  if (k == Kind::map) {
    auto n = r.enter_map(spec.expected);
    if (!n) return n.error();
    std::vector<bool> seen(nfields, false);
    for (std::uint32_t e = 0; e < *n; ++e) {
      std::optional<std::size_t> idx;
      Kind kk = r.peek();
      if (kk == Kind::str || (kk == Kind::bin && spec.bin_keys)) {
        auto key = kk == Kind::str ? r.read_str_only("field identifier") : r.read_text("field identifier");
        // The failed read did not move the position, so the key can be skipped whole. A key cut
        // off by the end of data fails in skip too, so truncation is still reported.
        if (!key) {
          // A key that is not UTF-8 names no field.
          if (auto s = r.skip(); !s) return s;
        } else {
          for (std::size_t i = 0; i < nfields; ++i) {
            if (spec.fields[i].name == *key) {
              idx = i;
              break;
            }
          }
        }
      } else if (kk == Kind::uint && (spec.integer_keys || spec.strict_keys)) {
        auto v = r.read_uint("field index");
        if (!v) return v.error();
        // An index past the last field, or any integer when only strict_keys is set, names no
        // field, and its value is skipped below.
        if (spec.integer_keys && *v < nfields) idx = static_cast<std::size_t>(*v);
      } else if (spec.strict_keys) {
        if (kk == Kind::eof) return Error{"unexpected end of MessagePack data", Fault::truncated, true};
        if (kk == Kind::invalid) return Error{"invalid MessagePack marker 0xc1", Fault::reserved_marker};
        return invalid_type(r.describe_next(), "field identifier");
      } else {
        // This passes over the key alone; the value is skipped below, because no field was found.
        if (auto s = r.skip(); !s) return s;
      }
      if (!idx) {
        if (auto s = r.skip(); !s) return s;
        continue;
      }
      // Tested before the value is read, so the callback runs at most once per field. Repeated
      // unknown keys are not tracked.
      if (seen[*idx]) return duplicate_field(spec.fields[*idx].name);
      seen[*idx] = true;
      if (auto s = read_field(*idx, r); !s) return s;
    }
    for (std::size_t i = 0; i < nfields; ++i) {
      // Fields are checked in table order, so the error names the first missing one whatever the
      // order of the keys.
      if (!seen[i] && spec.fields[i].required) return missing_field(spec.fields[i].name);
    }
    r.leave();
    return ok();
  }
  if (k == Kind::eof) return Error{"unexpected end of MessagePack data", Fault::truncated, true};
  if (k == Kind::bin && spec.bin_as_sequence) {
    auto bytes = r.read_bytes(spec.expected);
    if (!bytes) return bytes.error();
    if (bytes->empty()) return ok();
    // The same bytes as an array of unsigned integers, read with the array rules.
    Writer w;
    w.array_header(static_cast<std::uint32_t>(bytes->size()));
    for (std::uint8_t b : *bytes) w.uint(b);
    // The second Reader only views these bytes, so the vector has to live until the recursive call
    // returns. The binary C4 02 05 C8 becomes the array 92 05 CC C8.
    const std::vector<std::uint8_t> as_array = w.take();
    // The copy starts with the budget left in r, so the detour grants no extra nesting. From here
    // the callback receives this Reader and not r, which already stands past the binary value.
    Reader sub(std::span<const std::uint8_t>(as_array), r.depth_budget());
    RecordSpec plain = spec;
    plain.bin_as_sequence = false;
    return read_record(sub, plain, read_field);
  }
  if (k == Kind::invalid && spec.strict_keys) return Error{"invalid MessagePack marker 0xc1", Fault::reserved_marker};
  return invalid_type(r.describe_next(), spec.expected);
}

}  // namespace tavo::msgpack
