/*
 * Pins down exact bytes and strings: the MessagePack stream headers, the forms derived from a flow
 * target, the traffic map codec and the error texts. The tests share no state and open no
 * connection; each builds its values in place and compares the result. Header checks go through a
 * hex dump and search for a byte run, so they fix how a field is encoded but not where it stands
 * in the map.
 */
#include "engine/proxy/records.hpp"

#include <gtest/gtest.h>

#include "engine/proxy/errors.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::proxy {
namespace {

Endpoint ep(const char* ip, std::uint16_t port) {
  return Endpoint(asio::ip::make_address(ip), port);
}

// Two digits and one space per byte, so a searched run can only match on byte boundaries: 0xCB
// 0x00 gives "CB 00".
std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (auto c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(StreamHeader, AddressAndLaneEncodingsAreExact) {
  StreamHeader h{"tcp", "t", ep("192.0.2.1", 443), std::nullopt, std::nullopt};
  // Read as MessagePack: 81 is a one-entry map, A2 56 34 the key "V4", 92 the address and port
  // pair, 94 four octets. 192 is above 127 and so takes the CC prefix; 443 is CD 01 BB.
  auto bytes = encode_stream_header(h);
  // The addr value of 192.0.2.1:443.
  EXPECT_NE(hex(bytes).find("81 A2 56 34 92 94 CC C0 00 02 01 CD 01 BB"), std::string::npos) << hex(bytes);
  EXPECT_EQ(bytes[0], 0x84);

  // The optional last field adds a fifth map entry, hence 0x85 instead of 0x84.
  StreamHeader t{"tcp", "tok", ep("203.0.113.7", 443), std::nullopt, std::string("a.example:443")};
  auto b2 = encode_stream_header(t);
  EXPECT_EQ(b2[0], 0x85);
  EXPECT_NE(hex(b2).find("81 A2 56 34 92 94 CC CB 00 71 07 CD 01 BB"), std::string::npos) << hex(b2);

  // Sixteen octets no longer fit the short array form, so the header is DC 00 10. Lane 200 is
  // written as CC C8 after the key "lane_id".
  StreamHeader u{"udp", "t", ep("2001:db8::1", 53), std::uint8_t{200}, std::nullopt};
  auto b3 = encode_stream_header(u);
  EXPECT_NE(hex(b3).find("A2 56 36 92 DC 00 10 20 01 0D CC B8"), std::string::npos) << hex(b3);
  EXPECT_NE(hex(b3).find("A7 6C 61 6E 65 5F 69 64 CC C8"), std::string::npos);

  // A missing address is still written, as nil (C0), so the map keeps its four entries.
  StreamHeader d{"dns", "t", std::nullopt, std::nullopt, std::nullopt};
  auto b4 = encode_stream_header(d);
  EXPECT_EQ(b4[0], 0x84);
  EXPECT_NE(hex(b4).find("A4 61 64 64 72 C0"), std::string::npos);
}

TEST(StreamHeader, OverlongHeaderIsRefusedNotWrapped) {
  auto ok = build_stream_header("dns", std::string(100, 'x'), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Bytes>(ok));
  const auto& b = std::get<Bytes>(ok);
  // The two-byte big-endian prefix counts the bytes after itself.
  EXPECT_EQ((b[0] << 8 | b[1]) + 2u, b.size());
  // 70,000 does not fit the 16-bit prefix; wrapped, it would announce 4,464 bytes.
  auto bad = build_stream_header("dns", std::string(70000, 'x'), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::string>(bad));
}

TEST(FlowTarget, DerivedForms) {
  struct Case {
    FlowTarget t;
    std::string text, key;
    bool domain_target;
  };
  // The name becomes the destination only if the flag is set and the name is valid and no
  // pseudo-host; otherwise the address does. The spread key is the name whenever there is one,
  // even then, and else the address without port or brackets.
  const Case cases[] = {
      {{ep("198.18.0.5", 443), "Video.Example", true}, "Video.Example:443", "Video.Example", true},
      {{ep("198.18.0.5", 443), "Video.Example", false}, "198.18.0.5:443", "Video.Example", false},
      {{ep("2001:db8::1", 80), std::nullopt, false}, "[2001:db8::1]:80", "2001:db8::1", false},
      {{ep("198.18.0.5", 443), "API.TAVO.LOCAL", true}, "198.18.0.5:443", "API.TAVO.LOCAL", false},
      {{ep("198.18.0.5", 443), "bad name", true}, "198.18.0.5:443", "bad name", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_text(c.t), c.text);
    EXPECT_EQ(spread_key(c.t), c.key);
    EXPECT_EQ(std::holds_alternative<StreamTarget::Domain>(flow_stream_target(c.t).destination),
              c.domain_target);
  }
}

TEST(FlowTarget, PseudoHostTest) {
  EXPECT_FALSE(is_dns_name_not_pseudo(""));
  EXPECT_FALSE(is_dns_name_not_pseudo(std::string(254, 'a')));
  EXPECT_TRUE(is_dns_name_not_pseudo(std::string(253, 'a')));
  EXPECT_TRUE(is_dns_name_not_pseudo("a_b.example"));
  // Pseudo-hosts are matched without regard to case.
  EXPECT_FALSE(is_dns_name_not_pseudo("DNS.RESOLVE.TAVO.LO"));
  EXPECT_FALSE(is_dns_name_not_pseudo("Mesh.Tavo.Loc"));
}

TEST(TrafficMap, RoundTripAndDecoderForms) {
  // 70000 needs more than 16 bits, so a wider integer form makes the round trip too.
  TrafficMap m{{"a@1.2.3.4:443", {1, 2, 3}}, {"b", {0, 70000, 5}}};
  auto dec = decode_traffic_map(encode_traffic_map(m));
  ASSERT_TRUE(std::holds_alternative<TrafficMap>(dec));
  EXPECT_EQ(std::get<TrafficMap>(dec), m);

  // Keyed form: fields are matched by name in whatever order they come, and the unknown "zz" is
  // skipped. The expected {1, 2, 3} is dns, tx, rx.
  tavo::msgpack::Writer w;
  w.map_header(1);
  w.str("h");
  w.map_header(4);
  w.str("tx");
  w.uint(2);
  w.str("rx");
  w.uint(3);
  w.str("dns");
  w.uint(1);
  w.str("zz");
  w.uint(9);
  auto r = decode_traffic_map(w.take());
  ASSERT_TRUE(std::holds_alternative<TrafficMap>(r));
  EXPECT_EQ(std::get<TrafficMap>(r)[0].second, (Traffic{1, 2, 3}));

  // The positional form must have all three elements.
  tavo::msgpack::Writer a;
  a.map_header(1);
  a.str("h");
  a.array_header(2);
  a.uint(1);
  a.uint(2);
  auto bad = decode_traffic_map(a.take());
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad), "invalid length 2, expected struct Traffic with 3 elements");

  tavo::msgpack::Writer miss;
  miss.map_header(1);
  miss.str("h");
  miss.map_header(2);
  miss.str("dns");
  miss.uint(1);
  miss.str("tx");
  miss.uint(2);
  auto missing = decode_traffic_map(miss.take());
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "missing field `rx`");
}

TEST(ProxyErrors, Texts) {
  using namespace std::chrono_literals;
  EXPECT_EQ(ProxyClientError::of(ProxyError::unknown_status(403)).text(),
            "proxy error: unknown server response: http_code=403 Forbidden");
  EXPECT_EQ(ProxyClientError::of(ProxyError::unauthorized()).text(),
            "proxy error: access denied from server");
  EXPECT_EQ(ProxyError::unknown_status(599).text(),
            "unknown server response: http_code=599 <unknown status code>");
  EXPECT_EQ(ProxyError::unknown_status(204).text(), "unknown server response: http_code=204 No Content");
  EXPECT_EQ(ProxyError::open_timeout().text(), "open stream timeout: deadline has elapsed");
  EXPECT_EQ(ProxyError::no_carrier().text(), "no h2 carrier available");
  // The duration is what the TCP connect took before the handshake timed out, not the handshake's
  // limit.
  ConnectError hs{ConnectError::Kind::HandshakeTimeout, {}, 1500ms};
  EXPECT_EQ(hs.text(), "handshake timeout: deadline has elapsed (tcp connect cost 1.5s)");
  EXPECT_EQ(duration_text(850ms), "850ms");
  // Fractions lose their trailing zeros, and seconds are the largest unit: 3600s stays as it is.
  EXPECT_EQ(duration_text(12250us), "12.25ms");
  EXPECT_EQ(duration_text(7ns), "7ns");
  EXPECT_EQ(duration_text(3600s), "3600s");
}

}  // namespace
}  // namespace corvel::proxy
