// DNS message codec (RFC 1035 wire format with name compression, EDNS(0) of
// RFC 6891, SVCB/HTTPS records of RFC 9460).
//
// The reader never reads past the end of the given bytes, follows compression
// pointers only backwards (so it always terminates), and sizes its containers
// from what the remaining bytes can hold, never from the counts in the header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo::dns {

// Record types used by name in the code (any 16-bit value is a valid type).
namespace rtype {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t NS = 2;
inline constexpr uint16_t CNAME = 5;
inline constexpr uint16_t SOA = 6;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t MX = 15;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t DNAME = 39;
inline constexpr uint16_t OPT = 41;
inline constexpr uint16_t SVCB = 64;
inline constexpr uint16_t HTTPS = 65;
inline constexpr uint16_t ANAME = 65305;
inline constexpr uint16_t ANY = 255;
}  // namespace rtype

namespace rclass {
inline constexpr uint16_t IN = 1;
inline constexpr uint16_t CH = 3;
inline constexpr uint16_t HS = 4;
inline constexpr uint16_t NONE = 254;
inline constexpr uint16_t ANY = 255;
}  // namespace rclass

namespace rcode {
inline constexpr uint16_t NOERROR = 0;
inline constexpr uint16_t FORMERR = 1;
inline constexpr uint16_t SERVFAIL = 2;
inline constexpr uint16_t NXDOMAIN = 3;
inline constexpr uint16_t NOTIMP = 4;
inline constexpr uint16_t REFUSED = 5;
}  // namespace rcode

// SVCB parameter keys (RFC 9460 section 14.3.2).
namespace svckey {
inline constexpr uint16_t MANDATORY = 0;
inline constexpr uint16_t ALPN = 1;
inline constexpr uint16_t NO_DEFAULT_ALPN = 2;
inline constexpr uint16_t PORT = 3;
inline constexpr uint16_t IPV4HINT = 4;
inline constexpr uint16_t ECH = 5;
inline constexpr uint16_t IPV6HINT = 6;
}  // namespace svckey

inline constexpr size_t kMaxNameLength = 255;  // wire length, root byte included
inline constexpr size_t kMaxLabelLength = 63;

// A domain name, always absolute, held as its uncompressed wire form
// (length-prefixed labels ending with the zero root byte).
class Name {
 public:
  Name() : wire_(1, '\0') {}  // the root
  // Presentation text ("example.com", "example.com.", "." for the root; "\." and
  // "\DDD" escapes). Nothing on an empty label, a label over 63 bytes or a name
  // over 255 bytes.
  static std::optional<Name> from_text(std::string_view text);
  static Name from_wire_unchecked(std::string wire) {
    Name n;
    n.wire_ = std::move(wire);
    return n;
  }

  const std::string& wire() const { return wire_; }
  bool is_root() const { return wire_.size() == 1; }
  size_t label_count() const;
  std::vector<std::string_view> labels() const;
  // Presentation form with the trailing "." ("." for the root).
  std::string to_text() const;
  // Presentation form without trailing dots ("" for the root).
  std::string to_text_no_dot() const;
  bool equals_ignore_case(const Name& other) const;

  friend bool operator==(const Name& a, const Name& b) { return a.wire_ == b.wire_; }
  friend auto operator<=>(const Name& a, const Name& b) { return a.wire_ <=> b.wire_; }

 private:
  std::string wire_;
};

struct Ipv4 {
  std::array<uint8_t, 4> b{};
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};
struct Ipv6 {
  std::array<uint8_t, 16> b{};
  friend bool operator==(const Ipv6&, const Ipv6&) = default;
};

struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};

// SVCB and HTTPS record data.
struct SvcbData {
  uint16_t priority = 0;
  Name target;
  std::vector<SvcParam> params;
  friend bool operator==(const SvcbData&, const SvcbData&) = default;
};

// CNAME, NS, PTR, DNAME, ANAME.
struct NameData {
  Name name;
  friend bool operator==(const NameData&, const NameData&) = default;
};

struct MxData {
  uint16_t preference = 0;
  Name exchange;
  friend bool operator==(const MxData&, const MxData&) = default;
};

struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};

struct SoaData {
  Name mname;
  Name rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  friend bool operator==(const SoaData&, const SoaData&) = default;
};

struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  friend bool operator==(const TxtData&, const TxtData&) = default;
};

// Record data of any other type, kept as its bytes.
struct RawData {
  std::vector<uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};

using RData = std::variant<RawData, Ipv4, Ipv6, NameData, MxData, SrvData, SoaData, TxtData, SvcbData>;

// Record data together with its type (the zone keeps these).
struct TypedData {
  uint16_t type = 0;
  RData data;
  friend bool operator==(const TypedData&, const TypedData&) = default;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t cls = rclass::IN;
  uint32_t ttl = 0;
  RData data;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Question {
  Name name;
  uint16_t type = rtype::A;
  uint16_t cls = rclass::IN;
  friend bool operator==(const Question&, const Question&) = default;
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

struct Edns {
  uint16_t udp_size = 1232;
  uint8_t ext_rcode = 0;  // upper 8 bits of the 12-bit response code
  uint8_t version = 0;
  uint16_t flags = 0;  // DO is 0x8000
  std::vector<EdnsOption> options;
  friend bool operator==(const Edns&, const Edns&) = default;
};

struct Header {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;
  bool aa = false, tc = false, rd = false, ra = false, z = false, ad = false, cd = false;
  uint8_t rcode = 0;  // low 4 bits
  friend bool operator==(const Header&, const Header&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // without the OPT record
  std::optional<Edns> edns;

  // The full 12-bit response code (EDNS extended bits included).
  uint16_t response_code() const {
    return static_cast<uint16_t>(header.rcode | (edns ? (uint16_t(edns->ext_rcode) << 4) : 0));
  }
  friend bool operator==(const Message&, const Message&) = default;
};

enum class ParseError {
  Truncated,
  BadLabelType,
  BadPointer,
  NameTooLong,
  BadRdata,
  DuplicateOpt,
};
std::string_view to_text(ParseError e);

enum class EncodeError {
  TooLong,
  BadField,
};
std::string_view to_text(EncodeError e);

template <class T, class E>
class Result {
 public:
  Result() : v_(std::in_place_index<1>) {}
  Result(T v) : v_(std::move(v)) {}
  Result(E e) : v_(e) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  E error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Parses one DNS message. Bytes after the message are ignored.
Result<Message, ParseError> parse(std::span<const uint8_t> bytes);

// Encodes a message, compressing names. Fails when the result would exceed
// 65535 bytes or a field cannot be represented.
Result<std::vector<uint8_t>, EncodeError> encode(const Message& msg);

// Helpers over records.
uint16_t rdata_type_hint(const RData& d);  // 0 for RawData
// The address hints of an SVCB/HTTPS parameter list, in order.
std::vector<Ipv4> svcb_ipv4_hints(const SvcbData& d);
std::vector<Ipv6> svcb_ipv6_hints(const SvcbData& d);

// A new query message: random-free (the caller picks the id), RD set.
Message make_query(uint16_t id, const Name& name, uint16_t type, uint16_t cls = rclass::IN);

}  // namespace tavo::dns
