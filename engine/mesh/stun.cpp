/*
 * Converts between UDP datagrams and StunMessage values. parse_stun_message checks the header
 * first, then walks the attributes and hands each to read_attribute, which fills the
 * StunAttributes or stops the parse with an error. write_stun_message goes the other way: it
 * collects attribute values, writes them through the bounded Out buffer, then adds the HMAC and
 * the checksum, each computed over bytes already in place. The parser records where
 * MESSAGE-INTEGRITY stood and which length belongs to it, and check_message_integrity later
 * rebuilds the HMAC input from that and the borrowed datagram, so the datagram must outlive the
 * message.
 */
#include "engine/mesh/stun.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cassert>

#include "engine/infra/base/log.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::mesh::stun {

namespace {

constexpr const char* kStunTarget = "corvel_core::mesh::stun";

enum : std::uint16_t {
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kChannelNumber = 0x000C,
  kLifetime = 0x000D,
  kXorPeerAddress = 0x0012,
  kData = 0x0013,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kXorMappedAddress = 0x0020,
  kText0022 = 0x0022,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
  kNetworkCost = 0xC057,
};

// Limits are in bytes, not characters. The write limit is far below the read limits, so a text
// that was accepted on receipt can still be refused when the same attributes are written.
constexpr std::size_t kMaxUsernameRead = 513;
constexpr std::size_t kMaxTextRead = 763;
constexpr std::size_t kMaxTextWrite = 128;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) {
  return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}
// Rounds up to the next multiple of 4: 5 becomes 8, while 0 and 8 stay as they are.
std::size_t padded(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// Expects the message type with its class bits already cleared. A number outside this list gives
// nullopt, which the parser turns into StunMethod::Unknown instead of failing.
std::optional<StunMethod> method_of(std::uint16_t v) {
  switch (v) {
    case 0x001:
      return StunMethod::Binding;
    case 0x003:
      return StunMethod::Allocate;
    case 0x004:
      return StunMethod::Refresh;
    case 0x006:
      return StunMethod::Send;
    case 0x007:
      return StunMethod::Data;
    case 0x008:
      return StunMethod::CreatePermission;
    case 0x009:
      return StunMethod::ChannelBind;
    default:
      return std::nullopt;
  }
}

// The length is tested before the UTF-8 scan and the copy, so an oversized value costs neither.
// The result owns its bytes and does not depend on the datagram.
std::variant<std::string, StunError> read_text(std::uint16_t type, std::span<const std::uint8_t> v,
                                               std::size_t max) {
  if (v.size() > max)
    return StunError{StunError::Kind::Parse,
                     fmt::format("0x{:04x} too long str len: {} (max {})", type, v.size(), max)};
  if (!tavo::msgpack::valid_utf8(v))
    return StunError{StunError::Kind::Parse, fmt::format("0x{:04x} malformed utf-8", type)};
  return std::string(v.begin(), v.end());
}

StunError parse_error(std::string text) {
  return StunError{StunError::Kind::Parse, std::move(text)};
}

// Reads one attribute's value into the attributes; an error text otherwise.
std::optional<StunError> read_attribute(std::uint16_t type, std::span<const std::uint8_t> v,
                                        std::span<const std::uint8_t> rest, const TransactionId& tid,
                                        StunAttributes& a) {
  // The field is assigned only after the text passed its checks. When an attribute occurs twice,
  // the later value replaces the earlier one.
  const auto text = [&](std::optional<std::string>& field, std::size_t max) -> std::optional<StunError> {
    auto t = read_text(type, v, max);
    if (auto* e = std::get_if<StunError>(&t)) return *e;
    field = std::move(std::get<std::string>(t));
    return std::nullopt;
  };
  // decode_xor_address reports failure as a plain string, which is wrapped here as a Parse error
  // so that it ends the parse like the others.
  const auto address = [&](std::optional<asio::ip::udp::endpoint>& field) -> std::optional<StunError> {
    auto d = decode_xor_address(rest, tid);
    if (auto* e = std::get_if<std::string>(&d)) return parse_error(*e);
    field = std::get<asio::ip::udp::endpoint>(d);
    return std::nullopt;
  };
  switch (type) {
    case kUsername:
      return text(a.username, kMaxUsernameRead);
    case kMessageIntegrity: {
      if (v.size() != 20) return parse_error("Expected message integrity to have length 20");
      std::array<std::uint8_t, 20> mi{};
      std::copy(v.begin(), v.end(), mi.begin());
      a.message_integrity = mi;
      return std::nullopt;
    }
    case kErrorCode: {
      if (v.size() < 4) return parse_error("Error code length must be at least 4");
      // The class sits in the low three bits of the third byte, and the 21 bits before it must be
      // zero. A value of 8 or more means one of those bits is set.
      if (v[0] != 0 || v[1] != 0 || v[2] >= 8) return parse_error("Expected 0 at top of error code");
      if (v[2] < 3 || v[2] > 6)
        return parse_error(fmt::format("Error class is not in range: {}", v[2] * 100));
      auto reason = read_text(type, v.subspan(4), kMaxTextRead);
      if (auto* e = std::get_if<StunError>(&reason)) return *e;
      // The class gives the hundreds and the last byte the rest: bytes 4 and 38 make 438. The
      // modulo keeps the number from spilling into the next hundred.
      a.error_code = ErrorCodeAttr{static_cast<std::uint16_t>(v[2] * 100 + v[3] % 100),
                                   std::move(std::get<std::string>(reason))};
      return std::nullopt;
    }
    case kChannelNumber: {
      if (v.size() != 4)
        return parse_error(fmt::format("Channel number that isn't 4 in length, was {}", v.size()));
      const auto n = be16(v.data());
      if (n < 0x4000 || n > 0x7FFF)
        return parse_error(fmt::format("Channel number {} is not in valid range 0x4000-0x7FFF", n));
      a.channel_number = n;
      return std::nullopt;
    }
    case kLifetime:
      if (v.size() != 4) return parse_error("Lifetime that isn't 4 in length");
      a.lifetime = be32(v.data());
      return std::nullopt;
    case kXorPeerAddress:
      return address(a.xor_peer_address);
    case kData:
      a.data = Bytes(v.begin(), v.end());
      return std::nullopt;
    case kRealm:
      return text(a.realm, kMaxTextRead);
    case kNonce:
      return text(a.nonce, kMaxTextRead);
    case kXorRelayedAddress:
      return address(a.xor_relayed_address);
    case kXorMappedAddress:
      return address(a.xor_mapped_address);
    case kText0022:
      return text(a.text_0022, kMaxTextRead);
    case kPriority:
      if (v.size() != 4) return parse_error("Priority that isnt 4 in length");
      a.priority = be32(v.data());
      return std::nullopt;
    case kUseCandidate:
      // This attribute is a bare flag: its presence is the information, so it must carry no value.
      if (!v.empty()) return parse_error("UseCandidate that isnt 0 in length");
      a.use_candidate = true;
      return std::nullopt;
    case kFingerprint:
      if (v.size() != 4) return parse_error("Fingerprint length must be 4");
      a.fingerprint = be32(v.data());
      return std::nullopt;
    case kIceControlled:
      if (v.size() != 8) return parse_error("IceControlled that isnt 8 in length");
      a.ice_controlled = be64(v.data());
      return std::nullopt;
    case kIceControlling:
      if (v.size() != 8) return parse_error("IceControlling that isnt 8 in length");
      a.ice_controlling = be64(v.data());
      return std::nullopt;
    case kNetworkCost:
      // A value of another size is ignored, not reported, so it does not cost the whole message.
      if (v.size() == 4) a.network_cost = NetworkCost{be16(v.data()), be16(v.data() + 2)};
      return std::nullopt;
    default:
      // Attributes not listed above are skipped, and the message still parses.
      return std::nullopt;
  }
}

// Appends into a fixed buffer; `full` once something did not fit.
class Out {
 public:
  explicit Out(std::span<std::uint8_t> buf) : buf_(buf) {}
  void put(std::span<const std::uint8_t> b) {
    // Once a write did not fit, later ones are dropped too, even if they are small enough, so the
    // output never has a gap. pos_ never exceeds the buffer size, so the subtraction cannot wrap.
    if (full_ || b.size() > buf_.size() - pos_) {
      full_ = true;
      return;
    }
    std::copy(b.begin(), b.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ += b.size();
  }
  void u8(std::uint8_t v) { put(std::span<const std::uint8_t>(&v, 1)); }
  void u16(std::uint16_t v) {
    const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    put(b);
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  // Takes the length of the value just written, not the position. For n = 5 the loop runs at 5, 6
  // and 7 and adds three zero bytes. This aligns the output because the header and the attribute
  // heads are themselves multiples of 4.
  void pad(std::size_t n) {
    for (std::size_t i = n; i % 4 != 0; ++i) u8(0);
  }
  // The length field holds the size without padding; a reader has to round it up itself to find
  // the next attribute.
  void attr(std::uint16_t type, std::span<const std::uint8_t> value) {
    u16(type);
    u16(static_cast<std::uint16_t>(value.size()));
    put(value);
    pad(value.size());
  }
  // Patches two bytes that were already written and leaves pos_ alone. It does nothing if they lie
  // beyond the written part or the buffer overflowed.
  void set16(std::size_t at, std::uint16_t v) {
    if (full_ || at + 2 > pos_) return;
    buf_[at] = std::uint8_t(v >> 8);
    buf_[at + 1] = std::uint8_t(v);
  }
  // No bounds check here: the caller must first make sure through full() that the bytes it wants
  // were really written.
  std::uint8_t* at(std::size_t i) { return buf_.data() + i; }
  std::size_t pos() const { return pos_; }
  bool full() const { return full_; }

 private:
  std::span<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool full_ = false;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

StunError io_error(std::string text) {
  return StunError{StunError::Kind::Io, std::move(text)};
}

}  // namespace

// Joins the slices into one buffer and hashes that, so the result depends only on the joined bytes
// and not on where the slices are cut.
std::array<std::uint8_t, 20> DefaultSha1HmacProvider::hmac_sha1(
    std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts) {
  Bytes input;
  for (const auto& p : parts) input.insert(input.end(), p.begin(), p.end());
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  // An empty span or vector may have a null data pointer. This byte gives HMAC a valid address to
  // go with the zero length.
  static const std::uint8_t zero = 0;
  HMAC(EVP_sha1(), key.empty() ? &zero : key.data(), static_cast<int>(key.size()),
       input.empty() ? &zero : input.data(), input.size(), out.data(), &len);
  return out;
}

// Produces the attribute value: a zero byte, the family (1 for IPv4, 2 for IPv6), the port and the
// address, 8 or 20 bytes in all. The port is XORed with the upper half of the cookie, so port 80
// (0x0050) becomes 0x2142.
Bytes encode_xor_address(const asio::ip::udp::endpoint& address, const TransactionId& tid) {
  Bytes out;
  const auto port = static_cast<std::uint16_t>(address.port() ^ (kMagicCookie >> 16));
  const bool v6 = address.address().is_v6();
  out.push_back(0);
  out.push_back(v6 ? 2 : 1);
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(tid.begin(), tid.end(), mask.begin() + 4);
  if (v6) {
    const auto b = address.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) out.push_back(b[i] ^ mask[i]);
  } else {
    const auto b = address.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.push_back(b[i] ^ mask[i]);
  }
  return out;
}

// Reverses encode_xor_address with the same mask; XORing twice restores the original, provided the
// transaction id is the one used for encoding. Failure comes back as a text.
std::variant<asio::ip::udp::endpoint, std::string> decode_xor_address(std::span<const std::uint8_t> b,
                                                                      const TransactionId& tid) {
  if (b.size() < 4) return fmt::format("XOR buffer is too short: {} < 4", b.size());
  const auto family = b[1];
  // After the four leading bytes an IPv4 address needs 4 more and an IPv6 address 16. Longer input
  // is accepted and the surplus ignored.
  if (!((family == 1 && b.size() >= 8) || (family == 2 && b.size() >= 20)))
    return fmt::format("Unknown IP version ({}) or insufficient buffer length for it ({})", family,
                       b.size() - 4);
  const auto port = static_cast<std::uint16_t>(be16(b.data() + 2) ^ (kMagicCookie >> 16));
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(tid.begin(), tid.end(), mask.begin() + 4);
  if (family == 1) {
    asio::ip::address_v4::bytes_type a{};
    for (std::size_t i = 0; i < 4; ++i) a[i] = b[4 + i] ^ mask[i];
    return asio::ip::udp::endpoint(asio::ip::address_v4(a), port);
  }
  asio::ip::address_v6::bytes_type a{};
  for (std::size_t i = 0; i < 16; ++i) a[i] = b[4 + i] ^ mask[i];
  return asio::ip::udp::endpoint(asio::ip::address_v6(a), port);
}

// The views point into the argument, so its storage must outlive them. "a:b:c" gives "a" and
// "b:c", and an empty first part is allowed: ":b" gives "" and "b".
std::optional<std::pair<std::string_view, std::string_view>> split_username(std::string_view username) {
  const auto colon = username.find(':');
  if (colon == std::string_view::npos || colon + 1 == username.size()) return std::nullopt;
  return std::make_pair(username.substr(0, colon), username.substr(colon + 1));
}

std::variant<StunMessage, StunError> parse_stun_message(std::span<const std::uint8_t> d) {
  // Enough for the type and length fields read next; the rest of the header is covered by the size
  // comparison below.
  if (d.size() < 4) return parse_error("Buffer too short");
  if (d[3] & 3) return parse_error("len is not a multiple of 4");
  const std::size_t len = be16(d.data() + 2);
  // The length field excludes the 20-byte header. Equality also guarantees that the datagram holds
  // a full header, which the reads of the cookie and transaction id rely on.
  if (len + kHeaderSize != d.size()) return parse_error("STUN length vs UDP packet mismatch");
  if (be32(d.data() + 4) != kMagicCookie) return parse_error("magic cookie mismatch");
  StunMessage m;
  // Borrowed, not copied: check_message_integrity reads these bytes again.
  m.raw = d;
  const auto type = be16(d.data());
  // The two class bits lie inside the method number's range, so they are picked out here and
  // cleared by the 0x3EEF mask below. Type 0x0111 has both set and reads as a Binding error
  // response.
  const bool c1 = type & 0x0100, c0 = type & 0x0010;
  m.cls = c1 ? (c0 ? StunClass::ErrorResponse : StunClass::SuccessResponse)
             : (c0 ? StunClass::Indication : StunClass::Request);
  m.method = method_of(type & 0x3EEF).value_or(StunMethod::Unknown);
  std::copy(d.begin() + 8, d.begin() + 20, m.transaction_id.begin());
  bool after_integrity = false;
  std::size_t pos = kHeaderSize;
  // The attribute area is a multiple of 4 and pos advances in multiples of 4. A value that fits
  // therefore fits with its padding, and pos never passes the end.
  while (pos + 4 <= d.size()) {
    const auto attr_type = be16(d.data() + pos);
    const std::size_t attr_len = be16(d.data() + pos + 2);
    const std::size_t remaining = d.size() - pos - 4;
    if (attr_len > remaining)
      return parse_error(fmt::format("Bad STUN attribute length: {} > {}", attr_len, remaining));
    const auto value = d.subspan(pos + 4, attr_len);
    // Attributes after MESSAGE-INTEGRITY are not covered by the HMAC, so all but FINGERPRINT are
    // skipped, including a second MESSAGE-INTEGRITY.
    if (!after_integrity || attr_type == kFingerprint) {
      if (auto e = read_attribute(attr_type, value, d.subspan(pos + 4), m.transaction_id, m.attributes))
        return *e;
      if (attr_type == kMessageIntegrity) {
        after_integrity = true;
        m.integrity_covered = pos;
        // The HMAC is computed as if the message ended with MESSAGE-INTEGRITY, whose head and
        // value take 4 + 20 bytes. With the attribute at offset 60, 60 bytes are covered and the
        // length is 60 - 20 + 24 = 64.
        m.integrity_length = pos - kHeaderSize + 24;
      }
    }
    pos += 4 + padded(attr_len);
  }
  // Only Binding requests and success responses have mandatory attributes here. Other methods and
  // classes are returned with whatever they carried, so their callers must test the optionals.
  if (m.method == StunMethod::Binding) {
    const auto& a = m.attributes;
    if (m.cls == StunClass::Request) {
      if (!a.message_integrity) return parse_error("No message integrity in incoming STUN binding request");
      if (!a.username || !split_username(*a.username)) return parse_error("STUN packet missing username");
      if (!a.priority) return parse_error("STUN packet missing priority");
    } else if (m.cls == StunClass::SuccessResponse) {
      if (!a.message_integrity) return parse_error("No message integrity in incoming STUN binding reply");
      if (!a.xor_mapped_address) return parse_error("STUN packet missing mapped addr");
    }
  }
  return m;
}

std::variant<std::size_t, StunError> write_stun_message(const StunMessage& m,
                                                        std::optional<std::string_view> password,
                                                        std::span<std::uint8_t> buf, Sha1HmacProvider& hmac) {
  if (m.method == StunMethod::Unknown) {
    // Nothing in the engine builds such a message; a caller that does is at fault.
    CORVEL_ERROR(kStunTarget, "Unknown method");
    // With NDEBUG the assert compiles to nothing and the caller gets the Io error instead.
    assert(false && "Unknown method");
    return io_error("Unknown method");
  }
  const auto& a = m.attributes;
  const auto text_ok = [](std::uint16_t type,
                          const std::optional<std::string>& t) -> std::optional<StunError> {
    if (t && t->size() > kMaxTextWrite)
      return io_error(fmt::format("0x{:04x} too long str len: {}", type, t->size()));
    return std::nullopt;
  };
  // The pairs hold pointers to the optionals, so no text is copied just to be measured.
  for (auto [type, field] :
       {std::pair{kUsername, &a.username}, std::pair{kRealm, &a.realm}, std::pair{kNonce, &a.nonce}})
    if (auto e = text_ok(type, *field)) return *e;
  if (a.error_code)
    if (auto e = text_ok(kErrorCode, a.error_code->reason)) return *e;
  // The attribute's length field has 16 bits.
  if (a.data && a.data->size() > 65535) return io_error("Data attribute too long, max 65535 bytes");

  // Attribute values in their fixed order.
  std::vector<std::pair<std::uint16_t, Bytes>> attrs;
  // Gives the low n bytes of v, highest first: be(0x4001, 2) is 40 01.
  const auto be = [](std::uint64_t v, int n) {
    Bytes b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    return b;
  };
  if (a.username) attrs.emplace_back(kUsername, Bytes(a.username->begin(), a.username->end()));
  if (a.ice_controlled) attrs.emplace_back(kIceControlled, be(*a.ice_controlled, 8));
  if (a.ice_controlling) attrs.emplace_back(kIceControlling, be(*a.ice_controlling, 8));
  if (a.priority) attrs.emplace_back(kPriority, be(*a.priority, 4));
  if (a.xor_mapped_address)
    attrs.emplace_back(kXorMappedAddress, encode_xor_address(*a.xor_mapped_address, m.transaction_id));
  // An empty value still produces a four-byte attribute head, which is all the flag needs.
  if (a.use_candidate) attrs.emplace_back(kUseCandidate, Bytes{});
  if (a.data) attrs.emplace_back(kData, *a.data);
  if (a.xor_relayed_address)
    attrs.emplace_back(kXorRelayedAddress, encode_xor_address(*a.xor_relayed_address, m.transaction_id));
  if (a.xor_peer_address)
    attrs.emplace_back(kXorPeerAddress, encode_xor_address(*a.xor_peer_address, m.transaction_id));
  if (a.channel_number) {
    // Two zero bytes follow the number, making up the 4-byte value that read_attribute insists on.
    Bytes b = be(*a.channel_number, 2);
    b.push_back(0);
    b.push_back(0);
    attrs.emplace_back(kChannelNumber, std::move(b));
  }
  if (a.lifetime) attrs.emplace_back(kLifetime, be(*a.lifetime, 4));
  if (a.realm) attrs.emplace_back(kRealm, Bytes(a.realm->begin(), a.realm->end()));
  if (a.nonce) attrs.emplace_back(kNonce, Bytes(a.nonce->begin(), a.nonce->end()));
  if (a.error_code) {
    // Splits the code the way the reader joins it: 438 becomes 4 and 38.
    Bytes b{0, 0, static_cast<std::uint8_t>((a.error_code->code / 100) & 7),
            static_cast<std::uint8_t>(a.error_code->code % 100)};
    b.insert(b.end(), a.error_code->reason.begin(), a.error_code->reason.end());
    attrs.emplace_back(kErrorCode, std::move(b));
  }
  // Counts heads and padding as well, so a 5-byte username adds 4 + 8 = 12. The header needs this
  // sum before any attribute is written.
  std::size_t area = 0;
  for (const auto& [t, v] : attrs) area += 4 + padded(v.size());
  const std::size_t integrity = password ? 24 : 0;

  // Indexed by the numeric value of StunClass, so the order here must follow the order of that
  // enum.
  static constexpr std::uint16_t kClassBits[] = {0x0000, 0x0010, 0x0100, 0x0110};
  Out out(buf);
  out.u16(
      static_cast<std::uint16_t>(kClassBits[static_cast<int>(m.cls)] | static_cast<std::uint16_t>(m.method)));
  // Leaves out the 8 bytes of FINGERPRINT for now, because the HMAC must see a length that ends
  // with MESSAGE-INTEGRITY. It is the same value the parser stores as integrity_length.
  out.u16(static_cast<std::uint16_t>(area + integrity));
  out.u32(kMagicCookie);
  out.put(m.transaction_id);
  for (const auto& [t, v] : attrs) out.attr(t, v);
  if (password) {
    const std::size_t mi_at = out.pos();
    const std::uint8_t zeros[20] = {};
    // Zeros reserve the space; the HMAC covers only the bytes before mi_at, so the placeholder
    // never enters it.
    out.attr(kMessageIntegrity, zeros);
    // After an overflow mi_at + 4 may lie outside the buffer, so nothing is hashed or copied and
    // the check further down reports the error.
    if (!out.full()) {
      const std::span<const std::uint8_t> parts[] = {std::span<const std::uint8_t>(out.at(0), mi_at)};
      const auto mac = hmac.hmac_sha1(bytes_of(*password), parts);
      std::copy(mac.begin(), mac.end(), out.at(mi_at + 4));
    }
  }
  const std::size_t fp_at = out.pos();
  const std::uint8_t zeros[4] = {};
  out.attr(kFingerprint, zeros);
  if (out.full()) return io_error("failed to write whole buffer");
  // The final length, now with FINGERPRINT's 8 bytes. It has to be set after the HMAC, which used
  // the shorter length, and before the checksum, which covers the header as it is sent.
  out.set16(2, static_cast<std::uint16_t>(area + integrity + 8));
  // Covers all bytes before the FINGERPRINT attribute, including the MAC that was just filled in.
  const auto crc =
      static_cast<std::uint32_t>(crc32(0L, out.at(0), static_cast<uInt>(fp_at))) ^ kFingerprintXor;
  std::uint8_t* fp = out.at(fp_at + 4);
  fp[0] = std::uint8_t(crc >> 24);
  fp[1] = std::uint8_t(crc >> 16);
  fp[2] = std::uint8_t(crc >> 8);
  fp[3] = std::uint8_t(crc);
  return out.pos();
}

// Needs a message from parse_stun_message whose datagram is still alive. A message without the
// attribute, or one built by hand with integrity_covered left at 0, is refused before any hashing.
bool check_message_integrity(const StunMessage& m, std::string_view password, Sha1HmacProvider& hmac) {
  if (!m.attributes.message_integrity || m.integrity_covered < kHeaderSize ||
      m.integrity_covered > m.raw.size())
    return false;
  const std::uint8_t length[2] = {std::uint8_t(m.integrity_length >> 8), std::uint8_t(m.integrity_length)};
  // The datagram's own length field may already count a FINGERPRINT after the HMAC. Bytes 2 and 3
  // are therefore replaced by the recorded length, using three slices so that the borrowed
  // datagram stays untouched.
  const std::span<const std::uint8_t> parts[] = {m.raw.subspan(0, 2), length,
                                                 m.raw.subspan(4, m.integrity_covered - 4)};
  const auto mac = hmac.hmac_sha1(bytes_of(password), parts);
  return CRYPTO_memcmp(mac.data(), m.attributes.message_integrity->data(), mac.size()) == 0;
}

}  // namespace corvel::mesh::stun
