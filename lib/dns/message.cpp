/*
 * Converts DNS messages between wire bytes and a Message, and names between wire form and escaped
 * text. Parsing runs one Reader over the whole buffer, because a compressed name may point back
 * anywhere in it; parse takes the header, the questions and then three record sections, handing
 * each record's data to parse_rdata and moving an additional OPT record into Message::edns.
 * Encoding goes the other way through one Writer, whose table of name offsets counts from the
 * start of the message, so the header has to be written first. Errors come back as values, and a
 * failed call returns no partial message.
 */
#include "lib/dns/message.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <unordered_map>

namespace tavo::dns {

// ---------------------------------------------------------------- names

std::optional<Name> Name::from_text(std::string_view text) {
  // An empty text is no name. The root needs its own case because the loop below would refuse "."
  // as an empty label.
  if (text.empty()) return std::nullopt;
  if (text == ".") return Name{};
  std::string wire;
  std::string label;
  // Ends the label collected so far: writes its length byte, then its bytes. Refusing an empty
  // label is what rejects ".a" and "a..b".
  auto flush = [&]() -> bool {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    wire.push_back(static_cast<char>(label.size()));
    wire += label;
    label.clear();
    return true;
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '.') {
      if (!flush()) return std::nullopt;
      ++i;
      continue;
    }
    // An escaped byte goes straight into the label, so an escaped dot does not split it: both
    // "a\.b" and "a\046b" give one three-byte label.
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      char n = text[i + 1];
      if (std::isdigit(static_cast<unsigned char>(n))) {
        // The three digits sit at i+1 to i+3, so i+3 must still be an index within the text.
        if (i + 3 >= text.size()) return std::nullopt;
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          char d = text[i + k];
          if (!std::isdigit(static_cast<unsigned char>(d))) return std::nullopt;
          v = v * 10 + (d - '0');
        }
        if (v > 255) return std::nullopt;
        label.push_back(static_cast<char>(v));
        i += 4;
      } else {
        label.push_back(n);
        i += 2;
      }
      continue;
    }
    label.push_back(c);
    ++i;
  }
  // The last dot is optional: "a.b" leaves "b" pending and writes it here, while "a.b." has
  // already written it, and both give the same wire form.
  if (!label.empty() && !flush()) return std::nullopt;
  wire.push_back('\0');
  // The limit counts the length bytes and the final zero, not just the visible characters. It has
  // to be tested here, as from_wire_unchecked is given the bytes as they are.
  if (wire.size() > kMaxNameLength) return std::nullopt;
  return Name::from_wire_unchecked(std::move(wire));
}

// Steps from length byte to length byte until the zero that ends the name; the root has 0 labels.
size_t Name::label_count() const {
  size_t n = 0;
  for (size_t i = 0; i < wire_.size() && wire_[i] != '\0'; i += 1 + static_cast<uint8_t>(wire_[i])) ++n;
  return n;
}

// The views point into this name's own storage, so they must not outlive it or a change to it.
// Bytes are raw, without escapes.
std::vector<std::string_view> Name::labels() const {
  std::vector<std::string_view> out;
  std::string_view w(wire_);
  size_t i = 0;
  while (i < w.size() && w[i] != '\0') {
    size_t len = static_cast<uint8_t>(w[i]);
    out.push_back(w.substr(i + 1, len));
    i += 1 + len;
  }
  return out;
}

namespace {
// How a label byte is written: 0 as it is, 1 after a backslash, 2 as a
// backslash and three decimal digits.
constexpr std::array<uint8_t, 256> kLabelEscape = [] {
  // The range rule goes first and the listed characters then override it, so a space, which is
  // below 0x21, ends up as 1 and is written as a backslash and a space. Digits stay 0, so a
  // backslash followed by a digit is always the three-digit form that from_text expects.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c < 0x21 || c > 0x7e) ? 2 : 0;
  for (unsigned char c : std::string_view(".\\\"();@$ ")) t[c] = 1;
  return t;
}();
}  // namespace

static void append_label_text(std::string& out, std::string_view label) {
  size_t plain = 0;
  while (plain < label.size() && kLabelEscape[static_cast<unsigned char>(label[plain])] == 0) ++plain;
  out.append(label.data(), plain);  // the usual label needs no escape at all
  for (unsigned char c : label.substr(plain)) {
    switch (kLabelEscape[c]) {
      case 1:
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      case 2: {
        // Room for the backslash, three digits and the terminating NUL; byte 7 becomes "\007".
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\%03u", c);
        out += buf;
        break;
      }
      default:
        out.push_back(static_cast<char>(c));
    }
  }
}

std::string Name::to_text() const {
  if (is_root()) return ".";
  std::string out;
  out.reserve(wire_.size());
  std::string_view w(wire_);
  size_t i = 0;
  while (i < w.size() && w[i] != '\0') {
    size_t len = static_cast<uint8_t>(w[i]);
    append_label_text(out, w.substr(i + 1, len));
    out.push_back('.');
    i += 1 + len;
  }
  return out;
}

std::string Name::to_text_no_dot() const {
  std::string t = to_text();
  while (!t.empty() && t.back() == '.' && !(t.size() >= 2 && t[t.size() - 2] == '\\')) t.pop_back();
  return t;
}

// Compares the wire forms byte by byte, length bytes included. Lengths that Reader::name accepts
// are below 64 and so below 'A', which means lowercasing leaves them alone and differently split
// labels stay different.
bool Name::equals_ignore_case(const Name& o) const {
  if (wire_.size() != o.wire_.size()) return false;
  for (size_t i = 0; i < wire_.size(); ++i) {
    unsigned char a = wire_[i], b = o.wire_[i];
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- errors

std::string_view to_text(ParseError e) {
  // There is no default case: a value outside the enumerators reaches the return after the switch.
  switch (e) {
    case ParseError::Truncated: return "message truncated";
    case ParseError::BadLabelType: return "unsupported label type";
    case ParseError::BadPointer: return "invalid compression pointer";
    case ParseError::NameTooLong: return "name too long";
    case ParseError::BadRdata: return "invalid record data";
    case ParseError::DuplicateOpt: return "more than one OPT record";
  }
  return "unknown parse error";
}

std::string_view to_text(EncodeError e) {
  switch (e) {
    case EncodeError::TooLong: return "message longer than 65535 bytes";
    case EncodeError::BadField: return "field cannot be encoded";
  }
  return "unknown encode error";
}

// ---------------------------------------------------------------- reader

namespace {

// A bounds-checked cursor over the whole message, with numbers in big-endian order. A failed read
// returns false and leaves the position where it was. Spans from bytes() refer to the input
// buffer, so callers copy what they keep.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : buf_(b) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return buf_.size() - pos_; }
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = buf_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = static_cast<uint16_t>((buf_[pos_] << 8) | buf_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = (uint32_t(buf_[pos_]) << 24) | (uint32_t(buf_[pos_ + 1]) << 16) | (uint32_t(buf_[pos_ + 2]) << 8) |
        buf_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (remaining() < n) return false;
    out = buf_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Reads a name at the current position; `limit` bounds where the name's own
  // bytes may lie (record data end); pointers may point anywhere before.
  std::optional<ParseError> name(Name& out, size_t limit, bool allow_pointers = true) {
    // The name is gathered with its pointers already followed, so the resulting Name holds no
    // compression. The position and `out` change only on success.
    std::string wire;
    size_t p = pos_;
    size_t end_of_name = 0;  // position after the name in the stream
    bool jumped = false;
    size_t lowest = p;  // pointers must go strictly below every position seen
    for (;;) {
      // Until the first jump the name must stay within `limit`, so it cannot run out of its record
      // data. After a jump it is read from earlier in the message, where only the buffer's end
      // applies.
      size_t bound = jumped ? buf_.size() : limit;
      if (p >= bound) return ParseError::Truncated;
      uint8_t len = buf_[p];
      if ((len & 0xC0) == 0xC0) {
        if (!allow_pointers) return ParseError::BadPointer;
        if (p + 1 >= bound) return ParseError::Truncated;
        // A pointer is two bytes: two marker bits and a 14-bit offset from the start of the
        // message. 0xC0 0x0C points to offset 12, just after the header.
        size_t target = (size_t(len & 0x3F) << 8) | buf_[p + 1];
        // Each target must be lower than the one before, which makes loops impossible. A name at
        // 50 may point to 30, and a pointer met from there must go below 30, even if labels were
        // read in between.
        if (target >= lowest) return ParseError::BadPointer;
        // The stream goes on after the first pointer, so later jumps must not move this.
        if (!jumped) end_of_name = p + 2;
        jumped = true;
        lowest = target;
        p = target;
        continue;
      }
      // The two remaining values of the top bits, 01 and 10, are neither a length nor a pointer.
      if ((len & 0xC0) != 0) return ParseError::BadLabelType;
      if (len == 0) {
        wire.push_back('\0');
        if (!jumped) end_of_name = p + 1;
        break;
      }
      if (p + 1 + len > bound) return ParseError::Truncated;
      // Counts the length byte, the label and the final zero still to come, so the terminator
      // always fits.
      if (wire.size() + 1 + len + 1 > kMaxNameLength) return ParseError::NameTooLong;
      wire.push_back(static_cast<char>(len));
      wire.append(reinterpret_cast<const char*>(buf_.data() + p + 1), len);
      p += 1 + len;
    }
    pos_ = end_of_name;
    out = Name::from_wire_unchecked(std::move(wire));
    return std::nullopt;
  }
  void seek(size_t p) { pos_ = p; }

 private:
  std::span<const uint8_t> buf_;
  size_t pos_ = 0;
};

std::optional<ParseError> parse_svc_params(Reader& r, size_t end, std::vector<SvcParam>& out) {
  while (r.pos() < end) {
    uint16_t key, len;
    // `end` lies within the buffer, as parse_rdata has checked, so the two reads after this test
    // cannot fail and their results are not looked at.
    if (end - r.pos() < 4) return ParseError::BadRdata;
    r.u16(key);
    r.u16(len);
    std::span<const uint8_t> v;
    // The test against `end` keeps a value inside its own record; bytes() alone would let it run
    // on into the next one.
    if (end - r.pos() < len || !r.bytes(len, v)) return ParseError::BadRdata;
    out.push_back(SvcParam{key, std::vector<uint8_t>(v.begin(), v.end())});
  }
  return std::nullopt;
}

// Decodes `len` bytes of record data into the alternative that fits `type`. On success the whole
// length has been consumed in every case.
std::optional<ParseError> parse_rdata(Reader& r, uint16_t type, size_t len, RData& out) {
  size_t start = r.pos();
  size_t end = start + len;
  // Once the full length is known to be present, the cases below need only compare against `end`,
  // and ignore the results of reads they have already measured.
  if (r.remaining() < len) return ParseError::Truncated;
  auto fail_if_not_at_end = [&]() -> std::optional<ParseError> {
    if (r.pos() != end) return ParseError::BadRdata;
    return std::nullopt;
  };
  switch (type) {
    case rtype::A: {
      if (len != 4) return ParseError::BadRdata;
      Ipv4 a;
      std::span<const uint8_t> b;
      r.bytes(4, b);
      std::copy(b.begin(), b.end(), a.b.begin());
      out = a;
      return std::nullopt;
    }
    case rtype::AAAA: {
      if (len != 16) return ParseError::BadRdata;
      Ipv6 a;
      std::span<const uint8_t> b;
      r.bytes(16, b);
      std::copy(b.begin(), b.end(), a.b.begin());
      out = a;
      return std::nullopt;
    }
    case rtype::CNAME:
    case rtype::NS:
    case rtype::PTR:
    case rtype::DNAME:
    case rtype::ANAME: {
      NameData d;
      // Running out of bytes inside the data is reported as BadRdata, because the message does
      // hold all `len` bytes and it is the content that does not fit them.
      if (auto e = r.name(d.name, end)) return e == ParseError::Truncated ? ParseError::BadRdata : *e;
      // The name must fill the data exactly: a two-byte pointer in data of length 3 is an error.
      if (auto e = fail_if_not_at_end()) return e;
      out = std::move(d);
      return std::nullopt;
    }
    case rtype::MX: {
      MxData d;
      // Two bytes of preference and at least one byte of name.
      if (len < 3) return ParseError::BadRdata;
      r.u16(d.preference);
      if (auto e = r.name(d.exchange, end)) return e == ParseError::Truncated ? ParseError::BadRdata : *e;
      if (auto e = fail_if_not_at_end()) return e;
      out = std::move(d);
      return std::nullopt;
    }
    case rtype::SRV: {
      SrvData d;
      // Three 16-bit numbers and at least one byte of name.
      if (len < 7) return ParseError::BadRdata;
      r.u16(d.priority);
      r.u16(d.weight);
      r.u16(d.port);
      if (auto e = r.name(d.target, end)) return e == ParseError::Truncated ? ParseError::BadRdata : *e;
      if (auto e = fail_if_not_at_end()) return e;
      out = std::move(d);
      return std::nullopt;
    }
    case rtype::SOA: {
      SoaData d;
      if (auto e = r.name(d.mname, end)) return e == ParseError::Truncated ? ParseError::BadRdata : *e;
      if (auto e = r.name(d.rname, end)) return e == ParseError::Truncated ? ParseError::BadRdata : *e;
      // The five 32-bit numbers must be all that is left. Neither name can end past `end`, so the
      // subtraction does not wrap.
      if (end - r.pos() != 20) return ParseError::BadRdata;
      r.u32(d.serial);
      r.u32(d.refresh);
      r.u32(d.retry);
      r.u32(d.expire);
      r.u32(d.minimum);
      out = std::move(d);
      return std::nullopt;
    }
    case rtype::TXT: {
      TxtData d;
      // Each string is a length byte and that many bytes. Empty data gives no strings, which
      // differs from one empty string, a single zero byte.
      while (r.pos() < end) {
        uint8_t l;
        r.u8(l);
        std::span<const uint8_t> b;
        if (end - r.pos() < l) return ParseError::BadRdata;
        r.bytes(l, b);
        d.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      out = std::move(d);
      return std::nullopt;
    }
    case rtype::SVCB:
    case rtype::HTTPS: {
      SvcbData d;
      if (len < 3) return ParseError::BadRdata;
      r.u16(d.priority);
      // The target must be written out in full here, and write_rdata likewise never compresses it.
      if (auto e = r.name(d.target, end, /*allow_pointers=*/false))
        return e == ParseError::Truncated ? ParseError::BadRdata : *e;
      if (auto e = parse_svc_params(r, end, d.params)) return e;
      out = std::move(d);
      return std::nullopt;
    }
    // Any other type keeps its data as raw bytes. An OPT record outside the additional section
    // ends up here too.
    default: {
      std::span<const uint8_t> b;
      r.bytes(len, b);
      out = RawData{std::vector<uint8_t>(b.begin(), b.end())};
      return std::nullopt;
    }
  }
}

// Smallest possible sizes, used to bound reservations by the bytes present.
constexpr size_t kMinQuestion = 5;
// A root name (1), type (2), class (2), TTL (4) and data length (2); a question has just the first
// three, hence 5.
constexpr size_t kMinRecord = 11;

}  // namespace

Result<Message, ParseError> parse(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  uint16_t id, flags, qd, an, ns, ar;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return ParseError::Truncated;
  m.header.id = id;
  // Each flag is one bit of the second header word; opcode and rcode are four bits each. For
  // example, 0x8180 sets qr, rd and ra and leaves both numbers 0.
  m.header.qr = flags & 0x8000;
  m.header.opcode = (flags >> 11) & 0xF;
  m.header.aa = flags & 0x0400;
  m.header.tc = flags & 0x0200;
  m.header.rd = flags & 0x0100;
  m.header.ra = flags & 0x0080;
  m.header.z = flags & 0x0040;
  m.header.ad = flags & 0x0020;
  m.header.cd = flags & 0x0010;
  m.header.rcode = flags & 0xF;

  // The count is the sender's claim, so the reservation is capped by what the remaining bytes
  // could hold: 65535 questions announced with 50 bytes left reserve 10.
  m.questions.reserve(std::min<size_t>(qd, r.remaining() / kMinQuestion));
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (auto e = r.name(q.name, bytes.size())) return *e;
    if (!r.u16(q.type) || !r.u16(q.cls)) return ParseError::Truncated;
    m.questions.push_back(std::move(q));
  }
  // Reads one section. `additional` turns on the OPT handling, so that record goes to m.edns and
  // not to `out`, which then holds one record fewer than the header counts.
  auto read_section = [&](uint16_t count, std::vector<Record>& out, bool additional) -> std::optional<ParseError> {
    out.reserve(std::min<size_t>(count, r.remaining() / kMinRecord));
    for (uint16_t i = 0; i < count; ++i) {
      Record rec;
      if (auto e = r.name(rec.name, bytes.size())) return e;
      uint16_t rdlen;
      if (!r.u16(rec.type) || !r.u16(rec.cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) return ParseError::Truncated;
      // Ensures that the data's end lies in the buffer before the option loop or parse_rdata
      // relies on it.
      if (r.remaining() < rdlen) return ParseError::Truncated;
      if (additional && rec.type == rtype::OPT) {
        if (m.edns) return ParseError::DuplicateOpt;
        Edns e;
        // OPT reuses the fixed fields: the class carries the UDP size and the TTL packs three
        // values. A TTL of 0x01008000 gives ext_rcode 1, version 0 and flags 0x8000.
        e.udp_size = rec.cls;
        e.ext_rcode = static_cast<uint8_t>(rec.ttl >> 24);
        e.version = static_cast<uint8_t>(rec.ttl >> 16);
        e.flags = static_cast<uint16_t>(rec.ttl);
        size_t end = r.pos() + rdlen;
        while (r.pos() < end) {
          uint16_t code, olen;
          if (end - r.pos() < 4) return ParseError::BadRdata;
          r.u16(code);
          r.u16(olen);
          std::span<const uint8_t> d;
          if (end - r.pos() < olen) return ParseError::BadRdata;
          r.bytes(olen, d);
          e.options.push_back(EdnsOption{code, std::vector<uint8_t>(d.begin(), d.end())});
        }
        m.edns = std::move(e);
        continue;
      }
      size_t start = r.pos();
      if (auto e = parse_rdata(r, rec.type, rdlen, rec.data)) return e;
      r.seek(start + rdlen);
      out.push_back(std::move(rec));
    }
    return std::nullopt;
  };
  // The sections follow one another without separators, so they must be read in this order.
  if (auto e = read_section(an, m.answers, false)) return *e;
  if (auto e = read_section(ns, m.authorities, false)) return *e;
  if (auto e = read_section(ar, m.additionals, true)) return *e;
  return m;
}

// ---------------------------------------------------------------- writer

namespace {

// Appends to the message in big-endian order and remembers where names were written. Use one per
// message, since the offsets are positions in `out`.
class Writer {
 public:
  std::vector<uint8_t> out;
  // Tells encode to report TooLong and not BadField when write_record fails.
  bool overflow = false;

  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  void name(const Name& n, bool compress) {
    const std::string& w = n.wire();
    size_t i = 0;
    while (i < w.size() && w[i] != '\0') {
      std::string suffix(std::string_view(w).substr(i));  // exact case: 0x20 stays intact
      if (compress) {
        auto it = offsets_.find(suffix);
        if (it != offsets_.end()) {
          u16(static_cast<uint16_t>(0xC000 | it->second));
          return;
        }
      }
      // A pointer has 14 bits for the offset, so names further on are not remembered. The table is
      // filled even when `compress` is false, so later names may point at this one; emplace keeps
      // the earlier offset of a known suffix.
      if (out.size() < 0x3FFF) offsets_.emplace(std::move(suffix), static_cast<uint16_t>(out.size()));
      size_t len = static_cast<uint8_t>(w[i]);
      raw(w.data() + i, 1 + len);
      i += 1 + len;
    }
    u8(0);
  }

 private:
  std::unordered_map<std::string, uint16_t> offsets_;
};

// The alternative held in `d` decides the layout; `type` only decides whether names may be
// compressed. False means a string or parameter value too long for its length field.
bool write_rdata(Writer& w, uint16_t type, const RData& d) {
  // Names inside the data of the types of RFC 1035 may be compressed.
  bool compressible = type == rtype::CNAME || type == rtype::NS || type == rtype::PTR || type == rtype::MX ||
                      type == rtype::SOA;
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RawData>) {
          w.raw(v.bytes.data(), v.bytes.size());
        } else if constexpr (std::is_same_v<T, Ipv4> || std::is_same_v<T, Ipv6>) {
          w.raw(v.b.data(), v.b.size());
        } else if constexpr (std::is_same_v<T, NameData>) {
          w.name(v.name, compressible);
        } else if constexpr (std::is_same_v<T, MxData>) {
          w.u16(v.preference);
          w.name(v.exchange, compressible);
        } else if constexpr (std::is_same_v<T, SrvData>) {
          w.u16(v.priority);
          w.u16(v.weight);
          w.u16(v.port);
          w.name(v.target, false);
        } else if constexpr (std::is_same_v<T, SoaData>) {
          w.name(v.mname, compressible);
          w.name(v.rname, compressible);
          w.u32(v.serial);
          w.u32(v.refresh);
          w.u32(v.retry);
          w.u32(v.expire);
          w.u32(v.minimum);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          for (const auto& s : v.strings) {
            // The length in front of a TXT string is a single byte.
            if (s.size() > 255) return false;
            w.u8(static_cast<uint8_t>(s.size()));
            w.raw(s.data(), s.size());
          }
        } else if constexpr (std::is_same_v<T, SvcbData>) {
          w.u16(v.priority);
          w.name(v.target, false);
          for (const auto& p : v.params) {
            if (p.value.size() > 0xFFFF) return false;
            w.u16(p.key);
            w.u16(static_cast<uint16_t>(p.value.size()));
            w.raw(p.value.data(), p.value.size());
          }
        }
        return true;
      },
      d);
}

bool write_record(Writer& w, const Record& r) {
  w.name(r.name, true);
  w.u16(r.type);
  w.u16(r.cls);
  w.u32(r.ttl);
  // The data length depends on how far names compress, so a zero holds its place and is
  // overwritten once the data is written. A length of 300 becomes the bytes 0x01 and 0x2C.
  size_t len_at = w.out.size();
  w.u16(0);
  size_t start = w.out.size();
  if (!write_rdata(w, r.type, r.data)) return false;
  size_t len = w.out.size() - start;
  if (len > 0xFFFF) {
    w.overflow = true;
    return false;
  }
  w.out[len_at] = static_cast<uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<uint8_t>(len);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>, EncodeError> encode(const Message& m) {
  // Header counts are 16 bits wide, and EDNS takes one place among the additional records.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() + (m.edns ? 1 : 0) > 0xFFFF)
    return EncodeError::TooLong;
  // Each has four bits in the flags word; a larger value would spill into its neighbours.
  if (m.header.opcode > 15 || m.header.rcode > 15) return EncodeError::BadField;
  Writer w;
  w.out.reserve(512);
  const Header& h = m.header;
  uint16_t flags = static_cast<uint16_t>((h.qr ? 0x8000 : 0) | (h.opcode << 11) | (h.aa ? 0x0400 : 0) |
                                         (h.tc ? 0x0200 : 0) | (h.rd ? 0x0100 : 0) | (h.ra ? 0x0080 : 0) |
                                         (h.z ? 0x0040 : 0) | (h.ad ? 0x0020 : 0) | (h.cd ? 0x0010 : 0) | h.rcode);
  w.u16(h.id);
  w.u16(flags);
  w.u16(static_cast<uint16_t>(m.questions.size()));
  w.u16(static_cast<uint16_t>(m.answers.size()));
  w.u16(static_cast<uint16_t>(m.authorities.size()));
  w.u16(static_cast<uint16_t>(m.additionals.size() + (m.edns ? 1 : 0)));
  for (const auto& q : m.questions) {
    w.name(q.name, true);
    w.u16(q.type);
    w.u16(q.cls);
  }
  for (const auto* sec : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *sec)
      if (!write_record(w, r)) return w.overflow ? EncodeError::TooLong : EncodeError::BadField;
  // The OPT record is written after all other additional records, with the root as its owner name
  // and its fixed fields packed as parse unpacks them.
  if (m.edns) {
    const Edns& e = *m.edns;
    w.u8(0);
    w.u16(rtype::OPT);
    w.u16(e.udp_size);
    w.u32((uint32_t(e.ext_rcode) << 24) | (uint32_t(e.version) << 16) | e.flags);
    size_t total = 0;
    // Each option adds a two-byte code and a two-byte length. Limiting the sum also guarantees
    // that each option's own length fits the 16-bit cast below.
    for (const auto& o : e.options) total += 4 + o.data.size();
    if (total > 0xFFFF) return EncodeError::TooLong;
    w.u16(static_cast<uint16_t>(total));
    for (const auto& o : e.options) {
      w.u16(o.code);
      w.u16(static_cast<uint16_t>(o.data.size()));
      w.raw(o.data.data(), o.data.size());
    }
  }
  // Compression makes the size unknown until everything is written, so the total is checked last.
  if (w.out.size() > 0xFFFF) return EncodeError::TooLong;
  return std::move(w.out);
}

// ---------------------------------------------------------------- helpers

uint16_t rdata_type_hint(const RData& d) {
  // Gives a type only where the alternative belongs to a single one. Names, SVCB data and raw data
  // each serve several types, so they give 0.
  return std::visit(
      [](const auto& v) -> uint16_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Ipv4>) return rtype::A;
        if constexpr (std::is_same_v<T, Ipv6>) return rtype::AAAA;
        if constexpr (std::is_same_v<T, MxData>) return rtype::MX;
        if constexpr (std::is_same_v<T, SrvData>) return rtype::SRV;
        if constexpr (std::is_same_v<T, SoaData>) return rtype::SOA;
        if constexpr (std::is_same_v<T, TxtData>) return rtype::TXT;
        return 0;
      },
      d);
}

// Collects the addresses of every matching parameter in order. Each takes 4 bytes and an
// incomplete tail is ignored: a 10-byte value gives two addresses.
std::vector<Ipv4> svcb_ipv4_hints(const SvcbData& d) {
  std::vector<Ipv4> out;
  for (const auto& p : d.params) {
    if (p.key != svckey::IPV4HINT) continue;
    for (size_t i = 0; i + 4 <= p.value.size(); i += 4) {
      Ipv4 a;
      std::memcpy(a.b.data(), p.value.data() + i, 4);
      out.push_back(a);
    }
  }
  return out;
}

// As for IPv4, but in steps of 16 bytes.
std::vector<Ipv6> svcb_ipv6_hints(const SvcbData& d) {
  std::vector<Ipv6> out;
  for (const auto& p : d.params) {
    if (p.key != svckey::IPV6HINT) continue;
    for (size_t i = 0; i + 16 <= p.value.size(); i += 16) {
      Ipv6 a;
      std::memcpy(a.b.data(), p.value.data() + i, 16);
      out.push_back(a);
    }
  }
  return out;
}

// Builds a query with one question and recursion desired; everything else keeps the defaults of
// Message.
Message make_query(uint16_t id, const Name& name, uint16_t type, uint16_t cls) {
  Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back(Question{name, type, cls});
  return m;
}

}  // namespace tavo::dns
