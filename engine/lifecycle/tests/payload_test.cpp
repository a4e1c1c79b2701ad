/*
 * Tests how lifecycle payloads are read from and written to MessagePack: route endpoints, node
 * selection, direct addresses, header maps and the auto-selected nodes. Most tests build the input
 * by hand with a Writer, pass its bytes to a decoder and look at the result, which holds either a
 * value or an error text. The error tables pair one malformed payload with the message it must
 * give, so a change of wording in a decoder shows up here. Encoders are checked against fixed
 * bytes or by a round trip.
 */
#include "engine/lifecycle/payload.hpp"

#include <gtest/gtest.h>

#include "lib/msgpack/msgpack.hpp"

using namespace corvel::lifecycle;
using tavo::msgpack::Writer;

namespace {
// Takes ints and narrows each one, so an entry must lie in 0..255: a larger one would wrap
// silently in the cast.
std::vector<std::uint8_t> hex(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A vless map with the entries in the given order; "type" placed at `type_at`.
std::vector<std::uint8_t> vless_map(std::size_t type_at, bool extra_key = false) {
  Writer w;
  w.array_header(1);
  // The header promises the entry count up front: the tag plus five fields, and one more for the
  // extra key. Adding a field below means raising both numbers, or the bytes no longer form one
  // whole map.
  w.map_header(extra_key ? 7 : 6);
  auto fields = [&](std::size_t i) {
    switch (i) {
      case 0:
        w.str("ip"), w.str("10.0.0.1");
        break;
      case 1:
        w.str("port"), w.uint(443);
        break;
      case 2:
        w.str("key"), w.str("k");
        break;
      case 3:
        w.str("short_id"), w.array_header(8);
        // Each element equals its index, so a reader that shifts or reverses the array is caught
        // by looking at one end of it.
        for (int k = 0; k < 8; ++k) w.uint(k);
        break;
      case 4:
        w.str("domain"), w.str("node.test");
        break;
    }
  };
  // `i` is the slot in the map and `f` the next ordinary field, which advances only in slots the
  // tag does not take. With type_at 5, fields 0 to 4 fill slots 0 to 4 and the tag comes last.
  // type_at must stay in 0..5, as otherwise the tag is never written and the map is an entry
  // short.
  for (std::size_t i = 0, f = 0; i < 6; ++i) {
    if (i == type_at) {
      w.str("type"), w.str("vless");
    } else {
      fields(f++);
    }
  }
  // The unknown key carries a nested value, so the decoder has to skip the array together with its
  // two elements to find the end of the map.
  if (extra_key) w.str("zzz"), w.array_header(2), w.nil(), w.nil();
  return w.take();
}
}  // namespace

// A tag that comes last forces the decoder to cope with fields seen before it knows the variant.
// Comparing the two results shows that neither the tag's place nor the unknown key alters the
// endpoint.
TEST(Payload, EndpointMapFormsAndTagPosition) {
  auto first = decode_api_route(vless_map(0));
  auto last = decode_api_route(vless_map(5, true));
  ASSERT_TRUE(first.value) << first.error;
  ASSERT_TRUE(last.value) << last.error;
  EXPECT_EQ(*first.value, *last.value);
  auto& v = std::get<VlessEndpoint>(first.value->front());
  EXPECT_EQ(v.ip.to_string(), "10.0.0.1");
  EXPECT_EQ(v.port, 443);
  EXPECT_EQ(v.short_id[7], 7);
}

// Each row breaks one thing in an otherwise plausible route list, so the message can be tied to
// that one defect.
TEST(Payload, EndpointErrorsTable) {
  struct Case {
    const char* label;
    std::function<void(Writer&)> build;
    const char* want;  // exact error, or prefix when ending with '*'
  };
  auto short_id = [](Writer& w) {
    w.array_header(8);
    for (int k = 0; k < 8; ++k) w.uint(1);
  };
  std::vector<Case> cases = {
      {"map not array", [](Writer& w) { w.map_header(0); }, "invalid type: map, expected a sequence"},
      {"missing type", [](Writer& w) { w.array_header(1), w.map_header(1), w.str("base_url"), w.str("x"); },
       "missing field `type`"},
      {"empty array entry", [](Writer& w) { w.array_header(1), w.array_header(0); }, "missing field `type`"},
      {"duplicate type",
       [](Writer& w) {
         // Both tags carry the same value, so it is the repetition that is refused and not a
         // conflict between them. The comma operator runs the calls left to right, so the bytes
         // follow the reading order.
         w.array_header(1), w.map_header(3), w.str("type"), w.str("https"), w.str("type"), w.str("https"),
             w.str("base_url"), w.str("u");
       },
       "duplicate field `type`"},
      {"unknown variant", [](Writer& w) { w.array_header(1), w.map_header(1), w.str("type"), w.str("ftp"); },
       "unknown variant `ftp`, expected one of `https`, `vless`, `no_dns`"},
      {"index 3", [](Writer& w) { w.array_header(1), w.array_header(2), w.uint(3), w.str("x"); },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"https missing url",
       [](Writer& w) { w.array_header(1), w.map_header(1), w.str("type"), w.str("https"); },
       "missing field `base_url`"},
      {"https short array", [](Writer& w) { w.array_header(1), w.array_header(1), w.uint(0); },
       "invalid length 0, expected struct variant Endpoint::Https with 1 element"},
      {"nodns long array",
       [](Writer& w) {
         // Five elements are written but the error says 4, because the leading variant index is
         // not counted among the fields.
         w.array_header(1), w.array_header(5), w.uint(2), w.str("1.2.3.4"), w.uint(1), w.str("d"), w.str("x");
       },
       "invalid length 4, expected struct variant Endpoint::NoDns with 3 elements"},
      {"port too big",
       [](Writer& w) {
         // 65536 is one above the largest u16, the smallest port that must be refused.
         w.array_header(1), w.array_header(4), w.str("no_dns"), w.str("1.2.3.4"), w.uint(65536), w.str("d");
       },
       "invalid value: integer `65536`, expected u16"},
      {"ip as bin",
       [](Writer& w) {
         w.array_header(1), w.array_header(4), w.str("no_dns");
         std::uint8_t b[] = {'1', '.', '2', '.', '3', '.', '4'};
         w.bin(b), w.uint(1), w.str("d");
       },
       "invalid type: byte array, expected IP address"},
      {"ip with prefix",
       [](Writer& w) {
         w.array_header(1), w.array_header(4), w.str("no_dns"), w.str("1.2.3.4/8"), w.uint(1), w.str("d");
       },
       "invalid IP address syntax"},
      {"vless domain and short_id swapped",
       [](Writer& w) {
         // In array form the fields go by position: ip, port, key, short_id, domain. The string
         // therefore lands in the short_id slot, and the error names that mismatch before the
         // array behind it matters.
         w.array_header(1), w.array_header(6), w.str("vless"), w.str("1.2.3.4"), w.uint(1), w.str("k"),
             w.str("dom");
         w.array_header(8);
         for (int k = 0; k < 8; ++k) w.uint(1);
       },
       "invalid type: string \"dom\", expected an array of length 8"},
      {"short_id as bin",
       [](Writer& w) {
         w.array_header(1), w.array_header(6), w.str("vless"), w.str("1.2.3.4"), w.uint(1), w.str("k");
         // Eight bytes is the right length, so only the binary type can be the cause of the
         // refusal.
         std::uint8_t b[8] = {};
         w.bin(b), w.str("d");
       },
       "invalid type: byte array, expected an array of length 8"},
      {"short_id element 256",
       [&](Writer& w) {
         w.array_header(1), w.array_header(6), w.str("vless"), w.str("1.2.3.4"), w.uint(1), w.str("k");
         w.array_header(8);
         // Seven valid elements and then 256 keep the length at eight, which leaves the range of
         // the last element as the only fault.
         for (int k = 0; k < 7; ++k) w.uint(1);
         w.uint(256);
         w.str("d");
       },
       "invalid value: integer `256`, expected u8"},
      {"vless missing in declaration order",
       [&](Writer& w) {
         // ip, port and key are all absent, and the error names ip, the first in declaration
         // order, although the map itself begins with domain.
         w.array_header(1), w.map_header(3), w.str("type"), w.str("vless"), w.str("domain"), w.str("d"),
             w.str("short_id");
         short_id(w);
       },
       "missing field `ip`"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.build(w);
    auto r = decode_api_route(w.bytes());
    // A payload that decodes by mistake ends the whole test here, since there is no error to
    // compare; a wrong message below only marks its row and the loop goes on.
    ASSERT_FALSE(r.value) << c.label;
    EXPECT_EQ(r.error, c.want) << c.label;
  }
}

TEST(Payload, PortInWideFormAndTrailingBytes) {
  Writer w;
  w.array_header(1), w.array_header(4), w.str("no_dns"), w.str("::1");
  // The port's value counts and not the width it was encoded in: 0x01bb is 443 and fits a u16 even
  // when sent as eight bytes.
  const std::uint8_t port_u64[] = {0xcf, 0, 0, 0, 0, 0, 0, 0x01, 0xbb};  // 443 as u64
  w.raw(port_u64);
  w.str("d");
  auto bytes = w.take();
  // The decoder reads one value and leaves what follows alone, so a byte MessagePack never assigns
  // does no harm here.
  bytes.push_back(0xc1);  // garbage after the value
  auto r = decode_api_route(bytes);
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_EQ(std::get<NoDnsEndpoint>(r.value->front()).port, 443);
}

TEST(Payload, OptimizeFormsAndErrors) {
  {
    Writer w;
    // Only service is required in map form; the absent keys take the values of a
    // default-constructed selection.
    w.map_header(1), w.str("service"), w.array_header(0);
    auto r = decode_optimize(w.bytes());
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_EQ(*r.value, OptimizeNodeSelect{});
  }
  {
    Writer w;
    // Three elements are enough for a struct of six, since service is the third and the rest may
    // be left off. The table below shows that two are too few. The nil in the pair becomes an
    // empty optional.
    w.array_header(3), w.nil(), w.nil(), w.array_header(1), w.array_header(2), w.str("video"), w.nil();
    auto r = decode_optimize(w.bytes());
    ASSERT_TRUE(r.value) << r.error;
    ASSERT_EQ(r.value->service.size(), 1u);
    EXPECT_FALSE(r.value->service[0].second);
  }
  struct Case {
    std::function<void(Writer&)> build;
    const char* want;
  } cases[] = {
      {[](Writer& w) { w.map_header(1), w.str("local"), w.str("n1"); }, "missing field `service`"},
      {[](Writer& w) { w.array_header(2), w.nil(), w.nil(); },
       "invalid length 2, expected struct OptimizeNodeSelect with 6 elements"},
      {[](Writer& w) {
         // One element too many gives a different message from one too few, and it is the length
         // that is reported even though service is nil here.
         w.array_header(7);
         for (int i = 0; i < 7; ++i) w.nil();
       },
       "array had incorrect length, expected 6"},
      {[](Writer& w) {
         w.array_header(3), w.nil(), w.nil(), w.array_header(1), w.array_header(1), w.str("a");
       },
       "invalid length 1, expected a tuple of size 2"},
      {[](Writer& w) {
         w.array_header(3), w.nil(), w.nil(), w.array_header(1), w.array_header(3), w.str("a"), w.nil(),
             w.nil();
       },
       "invalid length 3, expected a tuple of size 2"},
      {[](Writer& w) { w.array_header(3), w.nil(), w.nil(), w.array_header(1), w.map_header(0); },
       "invalid type: map, expected a tuple of size 2"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.build(w);
    auto r = decode_optimize(w.bytes());
    // Rows have no label, so the expected text identifies the failing one.
    ASSERT_FALSE(r.value) << c.want;
    EXPECT_EQ(r.error, c.want);
  }
}

TEST(Payload, DirectAddrs) {
  Writer w;
  w.array_header(2), w.str("10.0.0.1"), w.str("2001:db8::1");
  auto ok = decode_direct_addrs(w.bytes());
  ASSERT_TRUE(ok.value);
  EXPECT_EQ(ok.value->size(), 2u);
  Writer bad;
  // Two valid addresses before the bad one do not rescue the list: the call reports the error of
  // the third.
  bad.array_header(3), bad.str("10.0.0.1"), bad.str("10.0.0.2"), bad.str("10.0.0.0/8");
  EXPECT_EQ(decode_direct_addrs(bad.bytes()).error, "invalid ip: invalid IP address syntax");
  Writer map;
  map.map_header(0);
  // rfind from position 0 returns 0 only when the text starts with the prefix, so the detail after
  // it is left open.
  EXPECT_EQ(decode_direct_addrs(map.bytes()).error.rfind("malformed payload: ", 0), 0u);
}

// Compares raw bytes instead of decoding them again, so a new key order or header form fails even
// if a decoder would still accept it.
TEST(Payload, AutoSelectedNodesBytes) {
  using corvel::rules::encode_auto_selected_nodes;
  EXPECT_EQ(encode_auto_selected_nodes(AutoSelectedNodes{}),
            hex({0x83, 0xa5, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0xc0, 0xa6, 0x61, 0x63, 0x72, 0x6f,
                 0x73, 0x73, 0xc0, 0xa7, 0x73, 0x65, 0x72, 0x76, 0x69, 0x63, 0x65, 0x90}));
  AutoSelectedNodes n;
  n.local = corvel::rules::Text("n1");
  n.service = {{corvel::rules::Text("video"), std::nullopt}};
  EXPECT_EQ(encode_auto_selected_nodes(n),
            hex({0x83, 0xa5, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0xa2, 0x6e, 0x31, 0xa6, 0x61,
                 0x63, 0x72, 0x6f, 0x73, 0x73, 0xc0, 0xa7, 0x73, 0x65, 0x72, 0x76, 0x69,
                 0x63, 0x65, 0x91, 0x92, 0xa5, 0x76, 0x69, 0x64, 0x65, 0x6f, 0xc0}));
}

TEST(Payload, HeaderMapAndRouteListRoundTrip) {
  // Two variants in one list make the equality below cover the tags and the order as well as the
  // fields.
  std::vector<Endpoint> eps = {HttpsEndpoint{"https://api.example.test/x"},
                               NoDnsEndpoint{*IpAddr::parse("127.0.0.1"), 8443, "localhost"}};
  auto r = decode_api_route(encode_api_route(eps));
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_EQ(*r.value, eps);
  auto h = decode_header_map(encode_header_map({{"authorization", "Bearer x"}}));
  ASSERT_TRUE(h.value);
  EXPECT_EQ(h.value->at("authorization"), "Bearer x");
  // No bytes at all is a failure, not an empty map.
  EXPECT_FALSE(decode_header_map({}).value);
}
