/*
 * Turns D-Bus messages into bytes and back, and runs the client side of a bus connection without
 * touching the socket itself. Received bytes and descriptors enter through ClientCore::feed, which
 * first works through the authentication lines, then cuts the stream with frame_size, decodes each
 * frame with decode_message and queues the result for next_message. In the other direction send
 * numbers a message, encodes it with encode_message and leaves the bytes for take_output. Messages
 * sent before authentication is over wait in pending_ and go out right after BEGIN. Once the
 * connection has failed it stays failed. The remaining functions build common calls and find the
 * bus socket.
 */
#include "lib/dbus/wire.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavo::dbus {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this check, assigning an object to itself would close the very descriptor it should
  // keep.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// A negative fd_ means no descriptor is held, so calling this twice closes the descriptor once.
void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Fields are themselves Args, so the comparison recurses through nested structs and arrays.
bool operator==(const Struct& a, const Struct& b) { return a.fields == b.fields; }
// The element type takes part, so an empty array of strings differs from an empty array of
// integers.
bool operator==(const Array& a, const Array& b) { return a.element == b.element && a.items == b.items; }

// Gives only the first character of the type: 'a' for both a byte vector and an Array, '(' for a
// Struct. signature_of builds the whole signature.
char type_code(const Arg& a) {
  // Indexed by the position of the alternative in the Arg variant, so the order must match its
  // declaration. The assertion below catches a changed count but not a changed order.
  static constexpr char codes[] = {'s', 'o', 'g', 'b', 'y', 'u', 'i', 'h', 'a', '(', 'a'};
  static_assert(sizeof codes == std::variant_size_v<Arg>);
  return codes[a.index()];
}

// Builds the signature recursively: a Struct with a string and a uint32 gives "(su)". An Array
// reports its declared element type, so an empty one still has a signature; put_arg checks that
// the items agree with it.
std::string signature_of(const Arg& a) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(a)) return "ay";
  if (auto* st = std::get_if<Struct>(&a)) {
    std::string sig = "(";
    for (const auto& f : st->fields) sig += signature_of(f);
    return sig + ")";
  }
  if (auto* ar = std::get_if<Array>(&a)) return "a" + ar->element;
  return std::string(1, type_code(a));
}

const char* wire_error_text(WireError e) {
  switch (e) {
    case WireError::None: return "no error";
    case WireError::Truncated: return "message truncated";
    case WireError::BadEndianness: return "unknown byte order mark";
    case WireError::BadType: return "unknown message type";
    case WireError::BadVersion: return "unsupported protocol version";
    case WireError::TooLarge: return "message too large";
    case WireError::BadPadding: return "non-zero padding";
    case WireError::BadString: return "invalid string";
    case WireError::BadObjectPath: return "invalid object path";
    case WireError::BadSignature: return "invalid signature";
    case WireError::BadBoolean: return "boolean neither 0 nor 1";
    case WireError::BadHeaderField: return "invalid header field";
    case WireError::MissingHeaderField: return "required header field missing";
    case WireError::BodyMismatch: return "body does not match its length or signature";
    case WireError::BadFdIndex: return "descriptor index out of range";
    case WireError::MissingFds: return "descriptors missing";
    case WireError::TooDeep: return "nesting too deep";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "unknown error";
}

namespace {

// 67108864 bytes. Comparisons use '>', so an array of exactly this length is accepted.
constexpr std::uint32_t kMaxArrayLength = 1u << 26;
constexpr int kMaxArrayDepth = 32;
constexpr int kMaxStructDepth = 32;
// Bounds the recursion of Reader::skip and put_arg, whereas the two limits above bound nesting
// inside one signature in complete_type.
constexpr int kMaxTotalDepth = 64;

// strchr also finds the terminating zero of its string, so a zero character has to be excluded
// separately.
bool is_basic(char c) { return std::strchr("ybnqiuxtdsogh", c) != nullptr && c != '\0'; }

// Alignment of a value's first byte. Strings, object paths and arrays fall under the default
// because they begin with a 32-bit length; 'g' and 'v' begin with a single length byte and need
// none.
std::size_t alignment_of(char c) {
  switch (c) {
    case 'y': case 'g': case 'v': return 1;
    case 'n': case 'q': return 2;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 4;
  }
}

// End of the complete type starting at `i`, or npos.
std::size_t complete_type(std::string_view s, std::size_t i, int arrays, int structs) {
  // An empty string fails here too, so callers that compare the result with the size also reject
  // an empty signature.
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (is_basic(c) || c == 'v') return i + 1;
  if (c == 'a') {
    if (arrays + 1 > kMaxArrayDepth) return std::string_view::npos;
    // A dict entry is accepted only directly after 'a'; a '{' anywhere else reaches the final
    // npos. For "a{sv}" the key is at 2, the value type runs from 3 to 4, the '}' is at 4 and the
    // result is 5. The entry counts as one array level and one struct level.
    if (i + 1 < s.size() && s[i + 1] == '{') {
      if (structs + 1 > kMaxStructDepth) return std::string_view::npos;
      std::size_t k = i + 2;
      if (k >= s.size() || !is_basic(s[k])) return std::string_view::npos;
      std::size_t v = complete_type(s, k + 1, arrays + 1, structs + 1);
      if (v == std::string_view::npos || v >= s.size() || s[v] != '}') return std::string_view::npos;
      return v + 1;
    }
    return complete_type(s, i + 1, arrays + 1, structs);
  }
  if (c == '(') {
    if (structs + 1 > kMaxStructDepth) return std::string_view::npos;
    std::size_t k = i + 1;
    if (k < s.size() && s[k] == ')') return std::string_view::npos;  // empty struct
    // Each round steps over one member: in "(su)" k goes 1, 2, 3, finds ')' and the result is 4.
    while (k < s.size() && s[k] != ')') {
      k = complete_type(s, k, arrays, structs + 1);
      if (k == std::string_view::npos) return k;
    }
    if (k >= s.size()) return std::string_view::npos;
    return k + 1;
  }
  return std::string_view::npos;
}

// Accepts well-formed UTF-8 without zero bytes. n is the number of continuation bytes and cp
// gathers the code point: e2 82 ac gives 0x2, 0x82 and finally 0x20ac.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Smallest code point that needs n continuation bytes. It rejects overlong forms: c0 af
    // decodes to 0x2f, which is below 0x80. The same test excludes surrogates and values above
    // 0x10ffff.
    static constexpr std::uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Cursor over a message in either byte order. Methods return false on failure and leave the reason
// in err; the caller must then stop, because pos and the output values no longer mean anything.
// pos counts from the start of the span, which alignment depends on, and must never exceed its
// size.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> d, bool big) : d_(d), big_(big) {}
  std::size_t pos = 0;
  WireError err = WireError::None;

  bool fail(WireError e) {
    // The first error wins, so a later failure cannot hide the cause.
    if (err == WireError::None) err = e;
    return false;
  }
  bool align(std::size_t a) {
    // Rounds pos up to a multiple of a: from 13 with a = 8 it becomes 16, and bytes 13 to 15 must
    // be zero.
    std::size_t to = (pos + a - 1) / a * a;
    if (to > d_.size()) return fail(WireError::Truncated);
    for (; pos < to; ++pos)
      if (d_[pos] != 0) return fail(WireError::BadPadding);
    return true;
  }
  bool bytes(std::size_t n, const std::uint8_t** out) {
    // Written as a subtraction so that a huge n cannot overflow pos + n; it relies on pos being
    // within the span.
    if (n > d_.size() - pos) return fail(WireError::Truncated);
    *out = d_.data() + pos;
    pos += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    const std::uint8_t* p;
    if (!bytes(1, &p)) return false;
    v = *p;
    return true;
  }
  // Reads an n-byte integer aligned to its own size. Bytes are taken from the most significant
  // down, so little-endian 01 02 00 00 is read from index 3 to 0 and gives 0x201, or 513.
  bool uint(std::size_t n, std::uint64_t& v) {
    if (!align(n)) return false;
    const std::uint8_t* p;
    if (!bytes(n, &p)) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t idx = big_ ? k : n - 1 - k;
      v = (v << 8) | p[idx];
    }
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint64_t x;
    if (!uint(4, x)) return false;
    v = static_cast<std::uint32_t>(x);
    return true;
  }
  bool string(std::string& out) {
    std::uint32_t n;
    if (!u32(n)) return false;
    const std::uint8_t* p;
    // The length on the wire leaves out the closing zero byte, hence the extra one. The length is
    // widened first so that the addition is not done in 32 bits.
    if (!bytes(std::size_t(n) + 1, &p)) return false;
    if (p[n] != 0) return fail(WireError::BadString);
    out.assign(reinterpret_cast<const char*>(p), n);
    if (!valid_utf8(out)) return fail(WireError::BadString);
    return true;
  }
  // Unlike a string, a signature has a one-byte length and therefore needs no alignment.
  bool signature(std::string& out) {
    std::uint8_t n;
    if (!u8(n)) return false;
    const std::uint8_t* p;
    if (!bytes(std::size_t(n) + 1, &p)) return false;
    if (p[n] != 0) return fail(WireError::BadSignature);
    out.assign(reinterpret_cast<const char*>(p), n);
    if (!valid_signature(out)) return fail(WireError::BadSignature);
    return true;
  }

  // Checks and steps over one value of the complete type at sig[i]; i moves past it.
  bool skip(std::string_view sig, std::size_t& i, int depth) {
    // The signature must already have been validated, because sig[i] and the search for ')' below
    // are not bounds-checked. Only the depth is limited here, as the data itself can nest variants
    // inside variants.
    if (depth > kMaxTotalDepth) return fail(WireError::TooDeep);
    char c = sig[i];
    std::uint64_t x;
    std::string s;
    switch (c) {
      case 'y': { std::uint8_t b; ++i; return u8(b); }
      case 'n': case 'q': ++i; return uint(2, x);
      case 'i': case 'u': case 'h': ++i; return uint(4, x);
      case 'x': case 't': case 'd': ++i; return uint(8, x);
      case 'b':
        ++i;
        if (!uint(4, x)) return false;
        // fail returns false, so the expression both records the error and gives the result.
        return x <= 1 || fail(WireError::BadBoolean);
      case 's': ++i; return string(s);
      case 'o':
        ++i;
        if (!string(s)) return false;
        return valid_object_path(s) || fail(WireError::BadObjectPath);
      case 'g': ++i; return signature(s);
      case 'v': {
        ++i;
        if (!signature(s)) return false;
        std::size_t end = complete_type(s, 0, 0, 0);
        // A variant holds exactly one complete type, so both "" and "uu" are rejected.
        if (end != s.size()) return fail(WireError::BadSignature);
        std::size_t k = 0;
        // The variant's signature starts counting its own array and struct levels from zero, but
        // depth carries on, which is what stops endless nesting.
        return skip(s, k, depth + 1);
      }
      case 'a': {
        std::uint32_t n;
        if (!u32(n)) return false;
        if (n > kMaxArrayLength) return fail(WireError::TooLarge);
        std::size_t elem = i + 1;
        // The position after the array type comes from the signature, not from the elements, so an
        // empty array still moves i forward.
        std::size_t after = complete_type(sig, i, 0, 0);
        // The padding before the first element is present even when the array is empty, and it is
        // not part of n.
        if (!align(alignment_of(sig[elem]))) return false;
        if (n > d_.size() - pos) return fail(WireError::Truncated);
        std::size_t end = pos + n;
        // The element type is walked again from its start for each element. Each element takes at
        // least one byte, as empty structs are not valid types, so the loop ends.
        while (pos < end) {
          std::size_t k = elem;
          if (sig[elem] == '{') {
            if (!align(8)) return false;
            k = elem + 1;
            // Both calls share k: the first steps over the key type and leaves k at the value
            // type.
            if (!skip(sig, k, depth + 1) || !skip(sig, k, depth + 1)) return false;
          } else if (!skip(sig, k, depth + 1)) {
            return false;
          }
        }
        // The last element ran past the length the array declared.
        if (pos != end) return fail(WireError::BodyMismatch);
        i = after;
        return true;
      }
      case '(': {
        if (!align(8)) return false;
        ++i;
        while (sig[i] != ')')
          if (!skip(sig, i, depth + 1)) return false;
        ++i;
        return true;
      }
    }
    return fail(WireError::BadSignature);
  }

  // Reads one value into an Arg, for the eight single-character types that decode_message can hand
  // over. Any other code is an error here; skip deals with those.
  bool arg(char c, Arg& out) {
    std::uint64_t x;
    switch (c) {
      case 's': { std::string s; if (!string(s)) return false; out = std::move(s); return true; }
      case 'o': {
        std::string s;
        if (!string(s)) return false;
        if (!valid_object_path(s)) return fail(WireError::BadObjectPath);
        out = ObjectPath{std::move(s)};
        return true;
      }
      case 'g': { std::string s; if (!signature(s)) return false; out = Signature{std::move(s)}; return true; }
      case 'b':
        if (!uint(4, x)) return false;
        if (x > 1) return fail(WireError::BadBoolean);
        out = x == 1;
        return true;
      case 'y': { std::uint8_t b; if (!u8(b)) return false; out = b; return true; }
      case 'u': if (!uint(4, x)) return false; out = static_cast<std::uint32_t>(x); return true;
      // Going through uint32 keeps the bit pattern: 0xffffffff becomes -1.
      case 'i': if (!uint(4, x)) return false; out = static_cast<std::int32_t>(static_cast<std::uint32_t>(x)); return true;
      case 'h': if (!uint(4, x)) return false; out = FdIndex{static_cast<std::uint32_t>(x)}; return true;
    }
    return fail(WireError::BadSignature);
  }

 private:
  std::span<const std::uint8_t> d_;
  bool big_;
};

// Builds little-endian output. Padding is computed from the start of out, so a buffer may only be
// appended to another at a multiple of 8. Nothing is validated here; put_arg and encode_message
// check values before writing them.
class Writer {
 public:
  std::vector<std::uint8_t> out;
  void align(std::size_t a) {
    while (out.size() % a) out.push_back(0);
  }
  void u8(std::uint8_t v) { out.push_back(v); }
  void u32(std::uint32_t v) {
    align(4);
    // Lowest byte first: 0x0102 is written as 02 01 00 00.
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  void signature(std::string_view s) {
    u8(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
};

// The numbers are the wire codes of the header fields. decode_message also uses them as bit
// positions in seen and as indexes into expected.
enum Field : std::uint8_t {
  kPath = 1, kInterface, kMember, kErrorName, kReplySerial, kDestination, kSender, kSignature, kUnixFds
};

bool name_char(char c, bool dash) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         (dash && c == '-');
}

// Dotted names: interfaces and error names (no dash), bus names (dash allowed; a unique
// name starts with ':' and its elements may start with a digit).
bool valid_dotted(std::string_view n, bool dash, bool digit_first) {
  if (n.empty() || n.size() > 255) return false;
  int elements = 0;
  std::size_t start = 0;
  // Runs one step past the end so that the last element is closed like the others; the size test
  // must come first to keep n[i] in range. Empty elements, as in "a..b", fail because i equals
  // start.
  for (std::size_t i = 0; i <= n.size(); ++i) {
    if (i == n.size() || n[i] == '.') {
      if (i == start) return false;
      ++elements;
      start = i + 1;
    } else if (!name_char(n[i], dash) || (i == start && !digit_first && n[i] >= '0' && n[i] <= '9')) {
      return false;
    }
  }
  // A single element such as "foo" is not enough.
  return elements >= 2;
}

bool valid_member(std::string_view n) {
  if (n.empty() || n.size() > 255 || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return name_char(c, false); });
}

bool valid_bus_name(std::string_view n) {
  // The length is checked with the colon included, then the rest is checked without it: ":1.42" is
  // tested as "1.42".
  if (!n.empty() && n[0] == ':') return n.size() <= 255 && valid_dotted(n.substr(1), true, true);
  return valid_dotted(n, true, false);
}

// Checks the names of the header; empty means absent.
bool valid_names(const Message& m) {
  return (m.interface.empty() || valid_dotted(m.interface, false, false)) &&
         (m.error_name.empty() || valid_dotted(m.error_name, false, false)) &&
         (m.member.empty() || valid_member(m.member)) &&
         (m.destination.empty() || valid_bus_name(m.destination)) && (m.sender.empty() || valid_bus_name(m.sender));
}

}  // namespace

// Accepts "/" and paths such as "/a/b_1". A trailing slash is allowed only for the root, and prev
// catches empty elements as in "/a//b".
bool valid_object_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  char prev = '/';
  for (std::size_t i = 1; i < p.size(); ++i) {
    char c = p[i];
    if (c == '/') {
      if (prev == '/') return false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Accepts a sequence of complete types up to 255 characters, the most a one-byte length can
// express. The empty signature is valid.
bool valid_signature(std::string_view s) {
  if (s.size() > 255) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    i = complete_type(s, i, 0, 0);
    if (i == std::string_view::npos) return false;
  }
  return true;
}

// Finds the full length of the message at the start of d. A size of 0 without an error means that
// more bytes are needed. The byte order mark is checked as soon as one byte is there, the rest
// once the 16 fixed bytes have arrived.
FrameSize frame_size(std::span<const std::uint8_t> d) {
  if (d.empty()) return {};
  if (d[0] != 'l' && d[0] != 'B') return {0, WireError::BadEndianness};
  if (d.size() < 16) return {};
  const bool big = d[0] == 'B';
  auto u32_at = [&](std::size_t off) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | d[off + (big ? k : 3 - k)];
    return v;
  };
  if (d[3] != 1) return {0, WireError::BadVersion};
  std::uint64_t body = u32_at(4), fields = u32_at(12);
  // Header fields are padded to 8 before the body: 10 bytes of fields and a body of 8 give 33 / 8
  // * 8 + 8 = 40. The 64-bit sum cannot overflow with two 32-bit lengths.
  std::uint64_t total = (16 + fields + 7) / 8 * 8 + body;
  if (total > kMaxMessageSize) return {0, WireError::TooLarge};
  return {static_cast<std::size_t>(total), WireError::None};
}

Decoded decode_message(std::span<const std::uint8_t> data) {
  Decoded r;
  auto fs = frame_size(data);
  if (fs.error != WireError::None) return r.error = fs.error, std::move(r);
  // The caller has to pass exactly one whole frame, neither less nor more.
  if (fs.size == 0 || fs.size != data.size()) return r.error = WireError::Truncated, std::move(r);
  Reader rd(data, data[0] == 'B');
  Message& m = r.message;
  auto fail = [&](WireError e) {
    r.error = e;
    return std::move(r);
  };
  std::uint8_t type = data[1];
  if (type < 1 || type > 4) return fail(WireError::BadType);
  m.type = static_cast<MessageType>(type);
  m.flags = data[2];
  rd.pos = 4;
  std::uint32_t body_len, fields_len;
  // The results of these reads can be ignored because frame_size has established that the 16 fixed
  // bytes exist.
  rd.u32(body_len);
  rd.u32(m.serial);
  rd.u32(fields_len);
  if (m.serial == 0) return fail(WireError::BadHeaderField);
  const std::size_t fields_end = 16 + std::size_t(fields_len);
  std::uint32_t seen = 0;
  bool has_sig = false;
  while (rd.pos < fields_end) {
    std::uint8_t code;
    std::string sig;
    if (!rd.align(8) || !rd.u8(code) || !rd.signature(sig)) return fail(rd.err);
    if (code >= 1 && code <= 9) {
      // A known field may appear only once. Codes are at most 9 here, so the shift stays within 32
      // bits.
      if (seen & (1u << code)) return fail(WireError::BadHeaderField);
      seen |= 1u << code;
    }
    // The type each field must have, indexed by its code. Entry 0 is a filler, since code 0 is
    // rejected.
    static constexpr char expected[] = {0, 'o', 's', 's', 's', 'u', 's', 's', 'g', 'u'};
    if (code == 0 || (code <= 9 && (sig.size() != 1 || sig[0] != expected[code])))
      return fail(WireError::BadHeaderField);
    // Unknown fields are checked for form and stepped over, so a message that carries them is
    // still accepted.
    if (code > 9) {
      if (complete_type(sig, 0, 0, 0) != sig.size()) return fail(WireError::BadSignature);
      std::size_t k = 0;
      if (!rd.skip(sig, k, 1)) return fail(rd.err);
      continue;
    }
    Arg v;
    if (!rd.arg(sig[0], v)) return fail(rd.err);
    switch (code) {
      case kPath: m.path = std::get<ObjectPath>(v).value; break;
      case kInterface: m.interface = std::get<std::string>(v); break;
      case kMember: m.member = std::get<std::string>(v); break;
      case kErrorName: m.error_name = std::get<std::string>(v); break;
      case kReplySerial: m.reply_serial = std::get<std::uint32_t>(v); break;
      case kDestination: m.destination = std::get<std::string>(v); break;
      case kSender: m.sender = std::get<std::string>(v); break;
      case kSignature: m.signature = std::get<Signature>(v).value; has_sig = true; break;
      case kUnixFds: r.fd_count = std::get<std::uint32_t>(v); break;
    }
    if (rd.pos > fields_end) return fail(WireError::BadHeaderField);
  }
  // Fields must end exactly at the declared length; this also catches an unknown field that ran
  // past it.
  if (rd.pos != fields_end) return fail(WireError::BadHeaderField);
  if (!rd.align(8)) return fail(rd.err);
  (void)has_sig;
  // Presence is read from seen and not from the strings, so a field sent with an empty name is
  // told apart from an absent one.
  auto has = [&](Field f) { return (seen & (1u << f)) != 0; };
  // A name that is present must be a valid one (empty ones included).
  if ((has(kInterface) && !valid_dotted(m.interface, false, false)) ||
      (has(kErrorName) && !valid_dotted(m.error_name, false, false)) || (has(kMember) && !valid_member(m.member)) ||
      (has(kDestination) && !valid_bus_name(m.destination)) || (has(kSender) && !valid_bus_name(m.sender)))
    return fail(WireError::BadHeaderField);
  switch (m.type) {
    case MessageType::MethodCall:
      if (!has(kPath) || !has(kMember)) return fail(WireError::MissingHeaderField);
      break;
    case MessageType::Signal:
      if (!has(kPath) || !has(kInterface) || !has(kMember)) return fail(WireError::MissingHeaderField);
      break;
    case MessageType::Error:
      if (!has(kErrorName) || !has(kReplySerial)) return fail(WireError::MissingHeaderField);
      break;
    case MessageType::MethodReturn:
      if (!has(kReplySerial)) return fail(WireError::MissingHeaderField);
      break;
  }
  // The body: positions stay relative to the message start, which the body's 8-byte
  // alignment makes equal to positions relative to the body.
  const std::size_t body_start = rd.pos;
  Reader body(data.first(data.size()), data[0] == 'B');
  body.pos = body_start;
  // Only bodies made up entirely of these types become args. With a signature such as "sas" the
  // whole body is merely checked by skip, args stays empty and body_decoded is false.
  const bool decodable = std::all_of(m.signature.begin(), m.signature.end(),
                                     [](char c) { return std::strchr("sogbyuih", c) != nullptr; });
  m.body_decoded = decodable;
  std::size_t i = 0;
  while (i < m.signature.size()) {
    if (decodable) {
      Arg a;
      // The frame is already known to be complete, so running out of bytes means that the
      // signature asks for more than the body holds.
      if (!body.arg(m.signature[i], a)) return fail(body.err == WireError::Truncated ? WireError::BodyMismatch : body.err);
      if (auto* fd = std::get_if<FdIndex>(&a); fd && fd->index >= r.fd_count) return fail(WireError::BadFdIndex);
      m.args.push_back(std::move(a));
      ++i;
    } else if (!body.skip(m.signature, i, 0)) {
      return fail(body.err == WireError::Truncated ? WireError::BodyMismatch : body.err);
    }
  }
  // Rejects bytes left over after the last value, including a body that came without a signature.
  if (body.pos != data.size()) return fail(WireError::BodyMismatch);
  if (!decodable) m.args.clear();
  return r;
}

namespace {

// Writes one argument into the body; the error when it is not valid on the wire.
WireError put_arg(Writer& body, const Arg& a, const Message& m, int depth) {
  if (depth > kMaxTotalDepth) return WireError::TooDeep;
  if (auto* s = std::get_if<std::string>(&a)) {
    if (!valid_utf8(*s)) return WireError::BadString;
    body.string(*s);
  } else if (auto* o = std::get_if<ObjectPath>(&a)) {
    if (!valid_object_path(o->value)) return WireError::BadObjectPath;
    body.string(o->value);
  } else if (auto* g = std::get_if<Signature>(&a)) {
    if (!valid_signature(g->value)) return WireError::BadSignature;
    body.signature(g->value);
  } else if (auto* b = std::get_if<bool>(&a)) {
    body.u32(*b ? 1 : 0);
  } else if (auto* y = std::get_if<std::uint8_t>(&a)) {
    body.u8(*y);
  } else if (auto* u = std::get_if<std::uint32_t>(&a)) {
    body.u32(*u);
  } else if (auto* i = std::get_if<std::int32_t>(&a)) {
    body.u32(static_cast<std::uint32_t>(*i));
  } else if (auto* h = std::get_if<FdIndex>(&a)) {
    // An index refers to the message's own descriptor list, so it must be below that list's size.
    if (h->index >= m.fds.size()) return WireError::BadFdIndex;
    body.u32(h->index);
  } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&a)) {
    if (bytes->size() > kMaxArrayLength) return WireError::TooLarge;
    body.u32(static_cast<std::uint32_t>(bytes->size()));
    body.out.insert(body.out.end(), bytes->begin(), bytes->end());
  } else if (auto* st = std::get_if<Struct>(&a)) {
    if (st->fields.empty()) return WireError::BadSignature;
    body.align(8);
    for (const auto& f : st->fields)
      if (auto e = put_arg(body, f, m, depth + 1); e != WireError::None) return e;
  } else if (auto* ar = std::get_if<Array>(&a)) {
    if (ar->element.empty() || complete_type(ar->element, 0, 0, 0) != ar->element.size())
      return WireError::BadSignature;
    // The length counts the elements' bytes, after the padding to the first element.
    body.u32(0);
    const std::size_t length_at = body.out.size() - 4;
    body.align(alignment_of(ar->element[0]));
    // For an empty array of structs at offset 0, the length takes bytes 0 to 3, padding fills 4 to
    // 7 and start is 8, so n is 0. Padding between later elements does count.
    const std::size_t start = body.out.size();
    for (const auto& item : ar->items) {
      // The signature carries one element type for the whole array, so a differing item would make
      // the body unreadable.
      if (signature_of(item) != ar->element) return WireError::BadSignature;
      if (auto e = put_arg(body, item, m, depth + 1); e != WireError::None) return e;
    }
    const std::size_t n = body.out.size() - start;
    if (n > kMaxArrayLength) return WireError::TooLarge;
    for (int k = 0; k < 4; ++k) body.out[length_at + k] = static_cast<std::uint8_t>(n >> (8 * k));
  }
  return WireError::None;
}

}  // namespace

Encoded encode_message(const Message& m) {
  Encoded r;
  std::string sig;
  // The body is built first because the header needs its length and signature. Its offsets start
  // at 0 and stay correctly aligned, as it is appended after the header has been padded to 8.
  Writer body;
  for (const auto& a : m.args) {
    sig += signature_of(a);
    if (auto e = put_arg(body, a, m, 0); e != WireError::None) return r.error = e, std::move(r);
  }
  // Each argument may be valid while the total is too long: 256 booleans give 256 characters. This
  // must be checked before the length is written as a single byte.
  if (!valid_signature(sig)) return r.error = WireError::BadSignature, std::move(r);
  if (!valid_names(m)) return r.error = WireError::BadHeaderField, std::move(r);
  if (!m.path.empty() && !valid_object_path(m.path)) return r.error = WireError::BadObjectPath, std::move(r);
  if (m.serial == 0) return r.error = WireError::BadHeaderField, std::move(r);

  Writer w;
  w.u8('l');
  w.u8(static_cast<std::uint8_t>(m.type));
  w.u8(m.flags);
  w.u8(1);
  w.u32(static_cast<std::uint32_t>(body.out.size()));
  w.u32(m.serial);
  w.u32(0);  // header fields length, set below
  auto field = [&](Field code, char type) {
    w.align(8);
    w.u8(code);
    w.signature(std::string_view(&type, 1));
  };
  if (!m.path.empty()) field(kPath, 'o'), w.string(m.path);
  if (!m.interface.empty()) field(kInterface, 's'), w.string(m.interface);
  if (!m.member.empty()) field(kMember, 's'), w.string(m.member);
  if (!m.error_name.empty()) field(kErrorName, 's'), w.string(m.error_name);
  if (m.reply_serial) field(kReplySerial, 'u'), w.u32(*m.reply_serial);
  if (!m.destination.empty()) field(kDestination, 's'), w.string(m.destination);
  if (!m.sender.empty()) field(kSender, 's'), w.string(m.sender);
  if (!sig.empty()) field(kSignature, 'g'), w.signature(sig);
  if (!m.fds.empty()) field(kUnixFds, 'u'), w.u32(static_cast<std::uint32_t>(m.fds.size()));
  // Measured before the final padding, which the length does not include. A path field holding "/"
  // takes 10 bytes, so the length is 10 and the header is padded from 26 to 32.
  const auto fields_len = static_cast<std::uint32_t>(w.out.size() - 16);
  for (int k = 0; k < 4; ++k) w.out[12 + k] = static_cast<std::uint8_t>(fields_len >> (8 * k));
  w.align(8);
  w.out.insert(w.out.end(), body.out.begin(), body.out.end());
  if (w.out.size() > kMaxMessageSize) return r.error = WireError::TooLarge, std::move(r);
  r.bytes = std::move(w.out);
  return r;
}

// ---------------------------------------------------------------------------------------

namespace {
constexpr std::size_t kMaxAuthLine = 4096;
constexpr std::size_t kMaxQueuedFds = 256;
}  // namespace

// Queues the opening line, so there is output to send before anything is received. For uid 1000
// the digits "1000" become "31303030". The protocol wants a zero byte first; it is built
// separately because a literal beginning with one would convert to an empty string.
ClientCore::ClientCore(std::uint32_t uid) {
  // The EXTERNAL mechanism's identity is the uid in decimal, hex-encoded.
  const std::string id = std::to_string(uid);
  std::string hex;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char c : id) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
  out_.assign(hello.begin(), hello.end());
}

// Keeps the first reason and drops unprocessed input and unsent pending messages. Messages already
// in ready_ can still be fetched. Returns false so that callers can return its result directly.
bool ClientCore::fail(std::string why) {
  if (state_ != State::Failed) {
    state_ = State::Failed;
    error_ = std::move(why);
  }
  in_.clear();
  in_fds_.clear();
  pending_.clear();
  return false;
}

// Handles one line without its line end. Step 0 expects the answer to AUTH and asks for descriptor
// passing; step 1 expects the agreement and sends BEGIN. A bus that cannot pass descriptors is
// treated as a failure.
bool ClientCore::auth_line(std::string_view line) {
  auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
  if (auth_step_ == 0) {
    if (starts("OK ")) {
      guid_ = std::string(line.substr(3));
      const std::string next = "NEGOTIATE_UNIX_FD\r\n";
      out_.insert(out_.end(), next.begin(), next.end());
      auth_step_ = 1;
      return true;
    }
    if (starts("REJECTED")) return fail("bus refused the EXTERNAL authentication");
    return fail("unexpected authentication reply");
  }
  if (line == "AGREE_UNIX_FD") {
    const std::string begin = "BEGIN\r\n";
    out_.insert(out_.end(), begin.begin(), begin.end());
    state_ = State::Running;
    // The waiting messages must follow BEGIN in out_, because the bus reads everything after that
    // line as messages.
    flush_pending();
    return true;
  }
  if (starts("ERROR")) return fail("bus does not pass file descriptors");
  return fail("unexpected authentication reply");
}

// Encodes again what send already encoded without error, with the same content and serial, so the
// result is not checked here.
void ClientCore::flush_pending() {
  for (auto& m : pending_) {
    auto e = encode_message(m);
    out_.insert(out_.end(), e.bytes.begin(), e.bytes.end());
    for (auto& fd : m.fds) out_fds_.push_back(std::move(fd));
  }
  pending_.clear();
}

// Takes input in pieces of any size; incomplete lines and messages stay in in_ until the next
// call. Returns false once the connection has failed.
bool ClientCore::feed(std::span<const std::uint8_t> bytes, std::vector<OwnedFd> fds) {
  if (state_ == State::Failed) return false;
  for (auto& fd : fds) in_fds_.push_back(std::move(fd));
  if (in_fds_.size() > kMaxQueuedFds) return fail("too many descriptors from the bus");
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  // One piece may hold the last authentication line and the first messages together. When
  // auth_line switches the state the loop ends, and the remaining bytes go to parse_messages.
  while (state_ == State::Authenticating) {
    auto it = std::search(in_.begin(), in_.end(), std::begin("\r\n"), std::begin("\r\n") + 2);
    if (it == in_.end()) {
      // Stops the buffer from growing without limit when no line end arrives.
      if (in_.size() > kMaxAuthLine) return fail("authentication line too long");
      return true;
    }
    std::string line(in_.begin(), it);
    in_.erase(in_.begin(), it + 2);
    if (!auth_line(line)) return false;
  }
  return parse_messages();
}

bool ClientCore::parse_messages() {
  std::size_t off = 0;
  bool ok = true;
  while (off < in_.size()) {
    auto rest = std::span<const std::uint8_t>(in_).subspan(off);
    auto fs = frame_size(rest);
    if (fs.error != WireError::None) {
      ok = fail(std::string("bad message from the bus: ") + wire_error_text(fs.error));
      break;
    }
    // The message is incomplete; its bytes stay in in_ for the next call.
    if (fs.size == 0 || rest.size() < fs.size) break;
    auto d = decode_message(rest.first(fs.size));
    off += fs.size;
    // Descriptors are queued apart from the bytes, and each message takes its fd_count from the
    // front. With counts of 2 and 1, the first message gets the two oldest and the second gets the
    // third.
    if (d.fd_count > in_fds_.size()) {
      ok = fail(std::string("bad message from the bus: ") + wire_error_text(WireError::MissingFds));
      break;
    }
    std::vector<OwnedFd> fds;
    for (std::uint32_t k = 0; k < d.fd_count; ++k) {
      fds.push_back(std::move(in_fds_.front()));
      in_fds_.pop_front();
    }
    if (d.error == WireError::BadType) continue;  // unknown kinds of message are ignored
    if (d.error != WireError::None) {
      ok = fail(std::string("bad message from the bus: ") + wire_error_text(d.error));
      break;
    }
    d.message.fds = std::move(fds);
    ready_.push_back(std::move(d.message));
  }
  // Consumed bytes are removed once at the end and not after each message. After a failure in_ has
  // already been cleared, so erasing off bytes would run past its end.
  if (state_ != State::Failed) in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(off));
  return ok;
}

std::optional<Message> ClientCore::next_message() {
  if (ready_.empty()) return std::nullopt;
  Message m = std::move(ready_.front());
  ready_.pop_front();
  return m;
}

// Returns the serial that a reply will refer to, or 0 if the message was not accepted because the
// connection has failed or the message cannot be encoded.
std::uint32_t ClientCore::send(Message m) {
  if (state_ == State::Failed) return 0;
  // Set before encoding, since encode_message refuses serial 0. A message that fails to encode
  // still uses up its number.
  m.serial = next_serial_++;
  // After 4294967295 the counter wraps to 0, which is not a valid serial and doubles as the error
  // result, so it goes on at 1.
  if (next_serial_ == 0) next_serial_ = 1;
  auto e = encode_message(m);
  if (e.error != WireError::None) return 0;
  const std::uint32_t serial = m.serial;
  // Message bytes must not get in among the authentication lines. Encoding beforehand means the
  // caller learns of a bad message now and not at the flush.
  if (state_ == State::Authenticating) {
    pending_.push_back(std::move(m));
    return serial;
  }
  out_.insert(out_.end(), e.bytes.begin(), e.bytes.end());
  for (auto& fd : m.fds) out_fds_.push_back(std::move(fd));
  return serial;
}

// Hands over everything queued and leaves both queues empty, so the caller must keep whatever it
// could not send yet.
ClientCore::Output ClientCore::take_output() {
  Output o;
  o.bytes.swap(out_);
  o.fds.swap(out_fds_);
  return o;
}

// Leaves the serial alone; ClientCore::send assigns it.
Message method_call(std::string destination, std::string path, std::string interface, std::string member,
                    std::vector<Arg> args) {
  Message m;
  m.type = MessageType::MethodCall;
  m.destination = std::move(destination);
  m.path = std::move(path);
  m.interface = std::move(interface);
  m.member = std::move(member);
  m.args = std::move(args);
  return m;
}

// D-Bus requires this to be the first call on a new connection; until then the bus accepts no
// other messages from the client.
Message hello() {
  return method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
}

// Asks the bus to deliver messages that match the rule, which is passed as the single string
// argument.
Message add_match(std::string rule) {
  return method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                     {std::move(rule)});
}

// Returns the first usable unix socket in a ';'-separated address list. From
// "tcp:host=x;unix:path=/tmp/a%20b,guid=1" it skips the first entry and returns "/tmp/a b".
// Nothing is returned if no entry fits.
std::optional<std::string> unix_socket_path(std::string_view address) {
  auto unescape = [](std::string_view v) -> std::optional<std::string> {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '%') {
        out.push_back(v[i]);
        continue;
      }
      // An escape needs two characters after the '%', so "%4" at the end is malformed.
      if (i + 2 >= v.size()) return std::nullopt;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(v[i + 1]), lo = hex(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    return out;
  };
  while (!address.empty()) {
    auto semi = address.find(';');
    std::string_view entry = address.substr(0, semi);
    // The entry is cut off before it is examined, so every continue below moves on to the next
    // one.
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (entry.substr(0, 5) != "unix:") continue;
    entry.remove_prefix(5);
    while (!entry.empty()) {
      auto comma = entry.find(',');
      std::string_view kv = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = kv.substr(0, eq);
      auto value = unescape(kv.substr(eq + 1));
      // A malformed escape or an empty value discards only this key; later keys and entries are
      // still tried.
      if (!value || value->empty()) continue;
      if (key == "path") return *value;
      // A leading zero byte is how Linux marks a name in the abstract socket namespace, which has
      // no file behind it.
      if (key == "abstract") return std::string(1, '\0') + *value;
    }
  }
  return std::nullopt;
}

std::string system_bus_address() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset and leads to the default path.
  if (env && *env) return env;
  return "unix:path=/run/dbus/system_bus_socket";
}

}  // namespace tavo::dbus
