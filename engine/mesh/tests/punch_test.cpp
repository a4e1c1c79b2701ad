#include "engine/mesh/punch.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <thread>

#include "lib/async/runtime.hpp"
#include "testing/punch_server/punch_server.hpp"
#include "testing/wait/eventually.hpp"

namespace corvel::mesh {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using tavo::testing::PunchServer;
using tavo::testing::eventually;

// 16 bytes is the one length the parser takes for a reply key; ReplyChecks tries 15.
const Bytes kKey(16, 0x4B);
const PunchNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(PunchDatagrams, Classification) {
  Bytes punch(kPunchMagic.begin(), kPunchMagic.end());
  const Bytes stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0};
  // The STUN cases differ just in the first byte. 0x00 and 0x01 have the top two bits clear and
  // count as STUN; 0x40 (01 in the top bits) and 0xC3 (11) go to QUIC although the STUN cookie in
  // bytes 4 to 7 is intact.
  const std::pair<Bytes, PunchDatagram> cases[] = {
      {punch, PunchDatagram::Punch},
      {Bytes(punch.begin(), punch.begin() + 7), PunchDatagram::Quic},  // 7 bytes stay with QUIC
      {stun, PunchDatagram::Stun},
      {[&] {
         auto s = stun;
         s[0] = 0x01;
         return s;
       }(),
       PunchDatagram::Stun},
      {[&] {
         auto s = stun;
         s[0] = 0x40;
         return s;
       }(),
       PunchDatagram::Quic},  // short header
      {[&] {
         auto s = stun;
         s[0] = 0xC3;
         return s;
       }(),
       PunchDatagram::Quic},  // long header
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(classify_punch_datagram(d), want);
}

TEST(PunchDatagrams, RequestLayout) {
  // The credential must be exactly 24 bytes: one less or one more yields no request.
  EXPECT_FALSE(build_punch_request(1, kNonce, Bytes(23, 0)));
  EXPECT_FALSE(build_punch_request(1, kNonce, Bytes(25, 0)));
  auto r = build_punch_request(0x0102030405060708, kNonce, Bytes(24, 0xC1));
  ASSERT_TRUE(r);
  // 9 header bytes, 8 of session id, 8 of nonce and 24 of credential make 49. The session id is
  // big-endian, so 0x01 comes first at offset 9.
  ASSERT_EQ(r->size(), 49u);
  EXPECT_EQ((*r)[8], 0x01);
  EXPECT_EQ(Bytes(r->begin() + 9, r->begin() + 17), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(r->begin() + 17, r->begin() + 25), Bytes(kNonce.begin(), kNonce.end()));
}

// The stand-in's HMAC-SHA256 against RFC 4231 (cases 1, 2 and 6: a key longer than a block),
// and the engine's tag against the same: the first 8 bytes of the MAC.
TEST(PunchDatagrams, ReplyTagsAgreeWithRfc4231) {
  const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  const auto hex = [](std::string_view h) {
    Bytes out;
    // Two digits make one byte, so "b034" gives 0xb0 and 0x34. An odd last digit would be dropped
    // by the i + 1 bound.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
  };
  struct Case {
    Bytes key, data, mac;
  } cases[] = {
      {Bytes(20, 0x0b), text("Hi There"), hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
      {text("Jefe"), text("what do ya want for nothing?"),
       hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
      {Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
  };
  for (const auto& c : cases) {
    const auto mac = PunchServer::hmac_sha256(c.key, c.data);
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), c.mac);
    const auto tag = punch_reply_tag(c.key, c.data);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), Bytes(c.mac.begin(), c.mac.begin() + 8));
  }
}

TEST(PunchDatagrams, ReplyChecks) {
  const udp::endpoint seen4(make_address("203.0.113.9"), 40001), seen6(make_address("2001:db8::9"), 40002);
  const auto r4 = PunchServer::reply(kNonce, seen4, kKey), r6 = PunchServer::reply(kNonce, seen6, kKey);
  // The two sizes differ by 12 bytes, the difference between a 16-byte IPv6 and a 4-byte IPv4
  // address.
  ASSERT_EQ(r4.size(), 32u);
  ASSERT_EQ(r6.size(), 44u);
  EXPECT_EQ(parse_punch_reply(r4, kNonce, kKey), seen4);
  EXPECT_EQ(parse_punch_reply(r6, kNonce, kKey), seen6);
  // Works on a copy, so each refused case is one change away from the valid r4.
  const auto flipped = [&](std::size_t at, std::uint8_t bit) {
    auto b = r4;
    b[at] ^= bit;
    return b;
  };
  const Bytes refused[] = {
      [&] {
        auto b = r4;
        b.push_back(0);
        return b;
      }(),                 // 33 bytes, family 4
      flipped(17, 4 ^ 5),  // family 5
      flipped(31, 0x01),   // one MAC bit
      flipped(9, 0x01),    // another nonce
  };
  for (const auto& b : refused) EXPECT_FALSE(parse_punch_reply(b, kNonce, kKey));
  EXPECT_FALSE(parse_punch_reply(r4, kNonce, Bytes(15, 0x4B)));  // the key must be 16 bytes
}

// A request to the stand-in and the reply it gets, or none within `limit` (a reply that is
// awaited gets a bound a loaded machine keeps; silence is awaited for 300 ms).
std::optional<udp::endpoint> ask(PunchServer& server, udp::socket& s, const PunchNonce& nonce,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(300)) {
  // The credential has the accepted length of 24, so the request exists and can be dereferenced
  // below.
  const auto req = build_punch_request(9, nonce, Bytes(24, 0xC1));
  s.send_to(asio::buffer(*req), server.endpoint());
  Bytes buf(128);
  udp::endpoint from;
  std::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The socket must be non-blocking: with nothing to read, ec is set and the loop goes on to its
    // deadline. A blocking receive would hang on a silent server.
    const auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
    // The first datagram decides. A wrong nonce or tag therefore returns at once with no value,
    // while silence uses up the whole limit.
    if (!ec) return parse_punch_reply(std::span(buf.data(), n), nonce, kKey);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(PunchServerStandIn, AnswersWithTheSeenAddress) {
  PunchServer server;
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.non_blocking(true);
  EXPECT_EQ(ask(server, s, kNonce, std::chrono::seconds(20)), s.local_endpoint());
  // (mode, a reply that counts): a wrong nonce or tag is ignored, silence gives none.
  for (auto mode : {PunchServer::Mode::WrongNonce, PunchServer::Mode::WrongTag, PunchServer::Mode::Silent}) {
    server.mode = mode;
    EXPECT_FALSE(ask(server, s, kNonce));
  }
  // One good request and one for each of the three modes make 4; a request the server leaves
  // unanswered is counted too.
  EXPECT_TRUE(eventually([&] { return server.requests.load() == 4; })) << server.requests.load();
  // Has the length of a request but not its contents, so the server counts it as ignored.
  const Bytes junk(49, 0);
  s.send_to(asio::buffer(junk), server.endpoint());
  EXPECT_TRUE(eventually([&] { return server.ignored.load() == 1; })) << server.ignored.load();
}

}  // namespace
}  // namespace corvel::mesh
