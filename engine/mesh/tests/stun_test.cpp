/*
 * Checks the STUN parser and writer against fixed byte strings and against each other. Small
 * builders put a header and padded attributes together, so a test can feed the parser one precise
 * defect and compare the error text it gives back. The writer tests go the other way: they fill in
 * a StunMessage, write it to a buffer, then parse the result or compare its bytes. Message
 * integrity is verified apart from parsing, with the HMAC provider and a password, so parse-only
 * cases can carry a dummy digest.
 */
#include "engine/mesh/stun.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace corvel::mesh::stun {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// The integrity attributes of the sample messages verify under this password. It is
// case-sensitive, and one test changes just its last letter to prove that.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// The same twelve bytes stand at offset 8 of the samples. The IPv6 address encoding also depends
// on them, so a different id would break the address comparisons.
const TransactionId kTid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769's sample request, IPv4 response and IPv6 response.
const Bytes kRequest = {0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                        0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e,
                        0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24,
                        0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1,
                        0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68,
                        0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c,
                        0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5,
                        0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
// The mapped address value starts at offset 40: 20 bytes of header, 16 of the first attribute with
// its padding, then 4 of attribute header. It is 8 bytes long here.
const Bytes kResponse4 = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                          0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                          0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                          0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
                          0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
                          0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// Laid out like the IPv4 response up to offset 40, but the address value takes 20 bytes, so it
// ends at offset 60.
const Bytes kResponse6 = {0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                          0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                          0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02,
                          0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5,
                          0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6,
                          0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,
                          0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// Takes CRC-32 over the first `upto` bytes and XORs it with the STUN constant. Callers pass the
// size less 8, because the fingerprint attribute comes last (4 bytes of header, 4 of value) and
// does not cover itself.
std::uint32_t fingerprint_of(const Bytes& m, std::size_t upto) {
  return static_cast<std::uint32_t>(crc32(0L, m.data(), static_cast<uInt>(upto))) ^ kFingerprintXor;
}

// ADD_FAILURE records the parser's text but does not stop the test. On an error the std::get below
// then throws, so a test never goes on with a message that did not parse.
StunMessage parsed(const Bytes& b) {
  auto r = parse_stun_message(b);
  if (auto* e = std::get_if<StunError>(&r)) ADD_FAILURE() << e->text;
  return std::get<StunMessage>(r);
}

// Gives "parsed" on success, so a case that wrongly parses shows up as a plain text mismatch.
std::string parse_failure(const Bytes& b) {
  auto r = parse_stun_message(b);
  auto* e = std::get_if<StunError>(&r);
  return e ? e->text : "parsed";
}

// A header for `attrs` (the length field counts them), then the attributes.
Bytes message(std::uint16_t type, const Bytes& attrs) {
  // Type and length go out high byte first, followed by the magic cookie. The length leaves out
  // the 20-byte header, so an empty `attrs` gives 0.
  Bytes m{static_cast<std::uint8_t>(type >> 8),
          static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(attrs.size() >> 8),
          static_cast<std::uint8_t>(attrs.size()),
          0x21,
          0x12,
          0xa4,
          0x42};
  m.insert(m.end(), kTid.begin(), kTid.end());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}
// The length field holds the size before padding. A 6-byte value gets length 6 and two zero bytes
// after it, 12 bytes in all, which keeps the next attribute on a 4-byte boundary.
Bytes attr(std::uint16_t type, const Bytes& value) {
  Bytes a{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  a.insert(a.end(), value.begin(), value.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Stun, RfcSampleMessages) {
  DefaultSha1HmacProvider hmac;
  // The request covers the fields that the responses lack: username, priority and the controlled
  // role with its 64-bit number.
  const auto req = parsed(kRequest);
  EXPECT_EQ(req.cls, StunClass::Request);
  EXPECT_EQ(req.method, StunMethod::Binding);
  EXPECT_EQ(req.transaction_id, kTid);
  EXPECT_EQ(req.attributes.username, "evtj:h6vY");
  EXPECT_EQ(req.attributes.priority, 0x6e0001ffu);
  EXPECT_EQ(req.attributes.ice_controlled, 0x932ff9b151263b36u);
  EXPECT_EQ(req.attributes.fingerprint, fingerprint_of(kRequest, kRequest.size() - 8));
  EXPECT_TRUE(check_message_integrity(req, kPassword, hmac));
  // Differs from the right password in the case of the final letter alone, so it must not verify.
  EXPECT_FALSE(check_message_integrity(req, "VOkJxbRl1RmTxUk/WvJxBT", hmac));

  const std::pair<const Bytes*, udp::endpoint> responses[] = {
      {&kResponse4, {make_address("192.0.2.1"), 32853}},
      {&kResponse6, {make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
  };
  for (const auto& [bytes, mapped] : responses) {
    const auto r = parsed(*bytes);
    EXPECT_EQ(r.cls, StunClass::SuccessResponse);
    EXPECT_EQ(r.attributes.xor_mapped_address, mapped);
    EXPECT_TRUE(check_message_integrity(r, kPassword, hmac));
    // Encoding the address must reproduce the sample's own value bytes: 40 to 48 for IPv4 and 40
    // to 60 for IPv6.
    EXPECT_EQ(encode_xor_address(mapped, kTid),
              Bytes(bytes->begin() + 40, bytes->begin() + (mapped.address().is_v6() ? 60 : 48)));
  }
}

TEST(Stun, ParseFailures) {
  // Twenty arbitrary bytes are enough here, since the parser is given no password and so can check
  // the length but not the digest.
  const Bytes mi = attr(0x0008, Bytes(20, 1));
  const Bytes prio = attr(0x0024, {0, 0, 0, 1});
  // Several cases sit just past a limit: channel 0x3FFF is one below 0x4000, and 514 is one above
  // 513. The first three show the order of the size checks: 3 bytes hold no length field, 4 bytes
  // with length 2 fail on the multiple of 4, and 19 zero bytes have a valid length but are one
  // short of a header. Type 0x0011 is an indication, which can reach the attribute checks without
  // integrity or a username.
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(3, 0), "Buffer too short"},
      {Bytes{0, 1, 0, 2}, "len is not a multiple of 4"},
      {Bytes(19, 0), "STUN length vs UDP packet mismatch"},
      {[] {
         auto m = message(0x0001, {});
         m[4] = 0;
         return m;
       }(),
       "magic cookie mismatch"},
      {message(0x0011, {0x00, 0x06, 0x00, 0x08, 'a', 'b', 'c', 'd'}), "Bad STUN attribute length: 8 > 4"},
      {message(0x0001, cat({prio})), "No message integrity in incoming STUN binding request"},
      {message(0x0001, cat({attr(0x0006, {'a', 'b', ':'}), prio, mi})), "STUN packet missing username"},
      {message(0x0001, cat({attr(0x0006, {'a', ':', 'b'}), mi})), "STUN packet missing priority"},
      {message(0x0101, cat({mi})), "STUN packet missing mapped addr"},
      // The address after the integrity attribute is not read.
      {message(0x0101, cat({mi, attr(0x0020, encode_xor_address({make_address("192.0.2.1"), 1}, kTid))})),
       "STUN packet missing mapped addr"},
      {message(0x0101, {}), "No message integrity in incoming STUN binding reply"},
      {message(0x0111, attr(0x0009, {0, 0, 7, 1})), "Error class is not in range: 700"},
      {message(0x0111, attr(0x0009, {0, 0, 8, 1})), "Expected 0 at top of error code"},
      {message(0x0111, attr(0x0009, {0, 0, 4})), "Error code length must be at least 4"},
      {message(0x0011, attr(0x000C, {0x3F, 0xFF, 0, 0})),
       "Channel number 16383 is not in valid range 0x4000-0x7FFF"},
      {message(0x0011, attr(0x0025, {1})), "UseCandidate that isnt 0 in length"},
      {message(0x0011, attr(0x0008, Bytes(16, 0))), "Expected message integrity to have length 20"},
      {message(0x0011, attr(0x0020, {0, 3, 0, 0, 1, 2, 3, 4})),
       "Unknown IP version (3) or insufficient buffer length for it (4)"},
      {message(0x0011, attr(0x0006, Bytes(514, 'u'))), "0x0006 too long str len: 514 (max 513)"},
      {message(0x0011, attr(0x0014, {0xC3, 0x28})), "0x0014 malformed utf-8"},
  };
  // The expected text is printed on failure to tell which row of the table broke.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(parse_failure(bytes), want) << want;
}

TEST(Stun, AttributesPassedOverOrRead) {
  // Type 0x0003 and a C057 value of 8 bytes are passed over without failing the message. The error
  // code is class times 100 plus number: 4 and 87 give 487, and the padding after "no" stays out
  // of the reason. The 513-byte username is the longest that parses.
  const auto m =
      parsed(message(0x0111, cat({attr(0x0003, {1, 2, 3, 4}), attr(0xC057, Bytes(8, 1)),
                                  attr(0x0009, {0, 0, 4, 87, 'n', 'o'}), attr(0x0006, Bytes(513, 'u'))})));
  EXPECT_EQ(m.cls, StunClass::ErrorResponse);
  EXPECT_EQ(m.attributes.error_code, (ErrorCodeAttr{487, "no"}));
  EXPECT_FALSE(m.attributes.network_cost);
  EXPECT_EQ(m.attributes.username->size(), 513u);
  // With 4 bytes the value is read as two big-endian 16-bit numbers, so 0, 1, 0, 9 becomes 1 and
  // 9.
  const auto cost = parsed(message(0x0011, attr(0xC057, {0, 1, 0, 9})));
  EXPECT_EQ(cost.attributes.network_cost, (NetworkCost{1, 9}));
  // An empty first part of the username parses.
  const auto r = parsed(message(
      0x0001, cat({attr(0x0006, {':', 'b'}), attr(0x0024, {0, 0, 0, 1}), attr(0x0008, Bytes(20, 0))})));
  EXPECT_EQ(split_username(*r.attributes.username),
            std::make_pair(std::string_view(), std::string_view("b")));
  // An unfamiliar method is not an error, and the message needs no integrity attribute to parse.
  EXPECT_EQ(parsed(message(0x0002, {})).method, StunMethod::Unknown);
}

TEST(Stun, WrittenRequestVerifies) {
  DefaultSha1HmacProvider hmac;
  StunMessage m;
  m.transaction_id = kTid;
  m.attributes.username = "remote:local";
  m.attributes.ice_controlling = 0x0102030405060708u;
  m.attributes.priority = 0x6e0001ff;
  m.attributes.use_candidate = true;
  std::array<std::uint8_t, 1150> buf{};
  auto n = write_stun_message(m, std::string_view("pass"), buf, hmac);
  ASSERT_TRUE(std::holds_alternative<std::size_t>(n));
  // The buffer is larger than the message, and the parser compares the length field with the size
  // it is given, so the unused tail has to be cut off first.
  const Bytes out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::get<std::size_t>(n)));
  // Username 16, role 12, priority 8 and the empty use-candidate flag 4 make 40. The writer then
  // adds 32: 24 for integrity and 8 for the fingerprint, giving 92 bytes with the header and 72 in
  // the length field.
  const std::size_t area = (4 + 12) + (4 + 8) + (4 + 4) + 4;
  EXPECT_EQ(out.size(), 20 + area + 32);
  EXPECT_EQ((std::size_t(out[2]) << 8 | out[3]), area + 32);
  const auto back = parsed(out);
  EXPECT_EQ(back.attributes.username, m.attributes.username);
  EXPECT_EQ(back.attributes.ice_controlling, m.attributes.ice_controlling);
  EXPECT_TRUE(back.attributes.use_candidate);
  EXPECT_TRUE(check_message_integrity(back, "pass", hmac));
  EXPECT_EQ(back.attributes.fingerprint, fingerprint_of(out, out.size() - 8));

  // A reply with the XOR address of both families, without a password.
  StunMessage reply;
  reply.cls = StunClass::SuccessResponse;
  reply.transaction_id = kTid;
  reply.attributes.xor_mapped_address = udp::endpoint(make_address("192.0.2.1"), 3478);
  // Without a password no integrity attribute is written, but the fingerprint still is: 20 + 12 +
  // 8 = 40 bytes.
  n = write_stun_message(reply, std::nullopt, buf, hmac);
  ASSERT_TRUE(std::holds_alternative<std::size_t>(n));
  EXPECT_EQ(std::get<std::size_t>(n), 20u + 12 + 8);
  // The value starts after the 20-byte header and 4 bytes of attribute header. Port 3478 is
  // 0x0D96, and XOR with 0x2112 gives 0x2C84; address bytes C0 00 02 01 XOR 21 12 A4 42 give E1 12
  // A6 43.
  EXPECT_EQ(Bytes(buf.begin() + 24, buf.begin() + 32),
            (Bytes{0x00, 0x01, 0x2C, 0x84, 0xE1, 0x12, 0xA6, 0x43}));
}

TEST(Stun, WriteFailures) {
  DefaultSha1HmacProvider hmac;
  std::array<std::uint8_t, 1150> buf{};
  StunMessage m;
  m.cls = StunClass::Indication;
  // The writer's username limit is stricter than the parser's: 128 bytes may be written, while 513
  // may be read.
  m.attributes.username = std::string(129, 'u');
  auto r = write_stun_message(m, std::nullopt, buf, hmac);
  ASSERT_TRUE(std::holds_alternative<StunError>(r));
  EXPECT_EQ(std::get<StunError>(r), (StunError{StunError::Kind::Io, "0x0006 too long str len: 129"}));
  m.attributes.username = std::string(128, 'u');
  EXPECT_TRUE(std::holds_alternative<std::size_t>(write_stun_message(m, std::nullopt, buf, hmac)));
  m.attributes.data = Bytes(65536, 0);
  // Large enough to hold the oversized data, so the error must come from the 65535 limit of the
  // 16-bit length field and not from lack of room.
  std::vector<std::uint8_t> big(70000);
  EXPECT_EQ(std::get<StunError>(write_stun_message(m, std::nullopt, big, hmac)).text,
            "Data attribute too long, max 65535 bytes");
  // Drops the data so that the username alone is left. Header, attribute header and 128 bytes of
  // text need 152 bytes, far more than the 40 offered next.
  m.attributes.data.reset();
  std::array<std::uint8_t, 40> small{};
  EXPECT_EQ(std::get<StunError>(write_stun_message(m, std::nullopt, small, hmac)).text,
            "failed to write whole buffer");
}

}  // namespace
}  // namespace corvel::mesh::stun
