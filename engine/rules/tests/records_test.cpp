/*
 * Pins the msgpack wire format of the rule, catalog, seed and node selection records, in both
 * directions. Encoders are compared with exact bytes, while decoders are fed hand-written hex or
 * maps put together by map_of, including broken input whose error text is checked. Several records
 * can be written either as an array of fields in declaration order or as a map keyed by field
 * name, and one decoder takes both forms. Filled samples go through round trips to catch a field
 * lost on the way.
 */
#include "engine/rules/records.hpp"

#include <gtest/gtest.h>

#include "engine/rules/tests/test_util.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::rules {
namespace {

using test::hex;

// Fills every field with something other than its default, so that a field lost by one of the
// layouts breaks the round-trip comparison. The second local name has to be long: the sharing
// check needs a text that does not fit inline.
RawRouteConfig sample_config() {
  RawRouteConfig c;
  c.local = {"jp-a@1.2.3.4:443", "a-very-long-node-name-beyond-inline@5.6.7.8:80"};
  c.across = {"us@[2001:db8::1]:8443"};
  c.service = {ServiceEntry{"Netflix", {"domain:netflix.com", "cidr:10.0.0.0/8"}, {"n1", "n2"}}};
  c.vless.uuid = {0x0102030405060708ull, 0x1112131415161718ull};
  c.vless.instance = {VlessEndpoint{SocketAddr::v4({9, 9, 9, 9}, 443), VlessInstance{"k", {"d1", "d2"}, 77}}};
  c.yamux.instance = {SocketAddr::v4({1, 1, 1, 1}, 1)};
  c.pdns = "8.8.8.8\n1.1.1.1:853";
  c.geoip = "1,2";
  c.bypass = "cidr:1.0.0.0/8";
  c.direct = "moc.udiab.";
  c.proxy = "moc.elgoog.";
  c.zone = {ZoneEntry{"self.host", {NamedList{"A", {"10.0.0.1"}}}}};
  c.perhaps = {NamedList{"maybe", {"full:x.y"}}};
  c.auto_ = AutoNodes{{"a1"}, {"b1"}, {NamedList{"Netflix", {"n2"}}}};
  c.serial = {SerialEntry{"n1", SocketAddr::v4({2, 2, 2, 2}, 22)}};
  c.direct_mode = DirectMode::Local;
  c.public_domains = {"example.com"};
  return c;
}

// Sixteen fields are one too many for the short array header, which ends at 15, so the record
// opens with DC and a two-byte count. Empty strings are A0 and empty lists 90. Nested records keep
// their own shape, such as 92 92 00 00 90 for vless: two zero uuid numbers and an empty instance
// list. The mode is written as the text trust.
TEST(RouteConfigCodec, EmptyConfigArrayLayoutBytes) {
  const auto bytes = encode_route_config(RawRouteConfig{}, Layout::Array);
  EXPECT_EQ(
      bytes,
      hex("DC 00 10 90 90 90 92 92 00 00 90 91 90 A0 A0 A0 A0 A0 90 90 93 90 90 90 90 A5 74 72 75 73 74 90"));
}

TEST(RouteConfigCodec, VlessInstanceBothLayouts) {
  VlessInstance v{"", {"a.b"}, 255};
  // 255 is above 127, the largest number that fits in a single msgpack byte, so it takes the CC
  // prefix in both layouts.
  EXPECT_EQ(encode_vless_instance(v, Layout::Map),
            hex("83 A3 6B 65 79 A0 A6 64 6F 6D 61 69 6E 91 A3 61 2E 62 A8 73 68 6F 72 74 5F 69 64 CC FF"));
  EXPECT_EQ(encode_vless_instance(v, Layout::Array), hex("93 A0 91 A3 61 2E 62 CC FF"));
}

TEST(RouteConfigCodec, SocketAddressForms) {
  EXPECT_EQ(encode_socket_addr(SocketAddr::v4({10, 0, 0, 1}, 443)),
            hex("81 A2 56 34 92 94 0A 00 00 01 CD 01 BB"));
  std::array<std::uint8_t, 16> lo{};
  lo[15] = 1;
  const auto v6 = encode_socket_addr(SocketAddr::v6addr(lo, 53));
  auto back = decode_socket_addr(v6);
  ASSERT_TRUE(back) << back.error;
  EXPECT_TRUE(back.value->v6);
  EXPECT_EQ(back.value->port, 53);
  EXPECT_EQ(back.value->flowinfo, 0u);
  // Variant as integer index and octets as bin read the same.
  auto alt = decode_socket_addr(hex("81 00 92 C4 04 0A 00 00 01 CD 01 BB"));
  ASSERT_TRUE(alt) << alt.error;
  EXPECT_EQ(*alt.value, SocketAddr::v4({10, 0, 0, 1}, 443));
  auto bad = decode_socket_addr(hex("81 A2 56 35 92 94 0A 00 00 01 CD 01 BB"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error.find("unknown variant `V5`, expected `V4` or `V6`"), std::string::npos);
  auto short_addr = decode_socket_addr(hex("81 A2 56 34 92 93 0A 00 00 CD 01 BB"));
  ASSERT_FALSE(short_addr);
  EXPECT_NE(short_addr.error.find("array of length 4"), std::string::npos);
}

TEST(RouteConfigCodec, RoundTripBothLayoutsAgree) {
  const auto c = sample_config();
  auto a = decode_route_config(encode_route_config(c, Layout::Array));
  auto m = decode_route_config(encode_route_config(c, Layout::Map));
  ASSERT_TRUE(a) << a.error;
  ASSERT_TRUE(m) << m.error;
  EXPECT_EQ(*a.value, c);
  EXPECT_EQ(*m.value, c);
  // Copies share long texts instead of copying them.
  RawRouteConfig copy = *a.value;
  EXPECT_TRUE(copy.local[1].shares_with(a.value->local[1]));
}

// Builds a map-layout record from key/value pairs given as raw msgpack.
std::vector<std::uint8_t> map_of(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& kv) {
  // The pairs come as a vector, not a map, so that a key can repeat and the order is the caller's.
  // The header count comes from the number of pairs and the values are appended unchecked, so each
  // must be exactly one msgpack value or the record goes out of step.
  tavo::msgpack::Writer w;
  w.map_header(kv.size());
  auto out = w.take();
  for (const auto& [k, v] : kv) {
    tavo::msgpack::Writer kw;
    kw.str(k);
    auto kb = kw.take();
    out.insert(out.end(), kb.begin(), kb.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

TEST(RouteConfigCodec, MapLayoutDefaultsAndErrors) {
  const auto arr = hex("90");
  const auto str = hex("A0");
  // With these six keys the record is complete, and the other ten fields take their defaults.
  // Dropping geoip, index 4, is an error.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> kv = {
      {"local", arr}, {"across", arr}, {"service", arr}, {"pdns", str}, {"geoip", str}, {"bypass", str}};
  auto ok = decode_route_config(map_of(kv));
  ASSERT_TRUE(ok) << ok.error;
  EXPECT_EQ(*ok.value, RawRouteConfig{});
  EXPECT_EQ(ok.value->direct_mode, DirectMode::Trust);

  auto extra = kv;
  // An unknown key is skipped with its whole value, here a map of two entries that holds an array
  // of three nils.
  extra.push_back({"extra", hex("82 01 02 03 93 C0 C0 C0")});
  EXPECT_TRUE(decode_route_config(map_of(extra)));

  auto missing = kv;
  missing.erase(missing.begin() + 4);
  auto m = decode_route_config(map_of(missing));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error.find("missing field `geoip`"), std::string::npos);

  auto dup = kv;
  dup.push_back({"across", arr});
  auto d = decode_route_config(map_of(dup));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error.find("duplicate field `across`"), std::string::npos);
}

TEST(RouteConfigCodec, MapLayoutErrorPrecedence) {
  // Duplicate and missing fields come before a value of the wrong type; of several such
  // values the first field's in declaration order is reported, wherever it stands.
  using KV = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
  const KV valid = {{"local", hex("90")}, {"across", hex("90")}, {"service", hex("90")},
                    {"pdns", hex("A0")},  {"geoip", hex("A0")},  {"bypass", hex("A0")}};
  // Extra pairs go in front of the valid ones, so a wrong value is read before the duplicate or
  // the end of the record shows up; a decoder that stopped at the first bad value would report a
  // different error. drop leaves out one valid pair by index, and its default matches none.
  const auto with = [&](KV extra, std::size_t drop = SIZE_MAX) {
    KV kv;
    for (std::size_t k = 0; k < valid.size(); ++k) {
      if (k != drop) kv.push_back(valid[k]);
    }
    kv.insert(kv.begin(), extra.begin(), extra.end());
    return decode_route_config(map_of(kv)).error;
  };
  // proxy stands first in the bytes, but direct is declared before it, so the boolean is reported
  // and the integer 5 is not.
  EXPECT_EQ(with({{"proxy", hex("05")}, {"direct", hex("C3")}}),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(with({{"proxy", hex("05")}, {"pdns", hex("A0")}}), "duplicate field `pdns`");
  EXPECT_EQ(with({{"proxy", hex("05")}}, 4), "missing field `geoip`");
  EXPECT_EQ(with({{"vless", hex("81 A4 75 75 69 64 05")}}),
            "invalid type: integer `5`, expected a tuple of size 2");
}

TEST(RouteConfigCodec, IntegerKeysReadLikeNames) {
  // {0:[], 1:[], 2:[], 5:"", 6:"", 7:"", 14:"local"}
  auto r = decode_route_config(hex("87 00 90 01 90 02 90 05 A0 06 A0 07 A0 0E A5 6C 6F 63 61 6C"));
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value->direct_mode, DirectMode::Local);
}

TEST(RouteConfigCodec, ArrayLengths) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string fragment;
  };
  // An array may stop after bypass, its eighth element, and the rest take defaults; seven elements
  // are too few and 17 too many. vless and yamux are given as empty maps (80) inside the array, so
  // a nested record may use another layout than the outer one.
  const Case cases[] = {
      {"97 90 90 90 80 80 A0 A0", false, "invalid length 7"},
      {"98 90 90 90 80 80 A0 A0 A0", true, ""},
      {"DC 00 11 90 90 90 92 92 00 00 90 91 90 A0 A0 A0 A0 A0 90 90 93 90 90 90 90 A5 74 72 75 73 74 90 C0",
       false, "invalid length 17"},
  };
  for (const auto& c : cases) {
    auto r = decode_route_config(hex(c.bytes));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.bytes << " " << r.error;
    if (!c.ok) {
      EXPECT_NE(r.error.find(c.fragment), std::string::npos) << r.error;
    }
  }
}

TEST(RouteConfigCodec, DirectModeForms) {
  const auto with_mode = [](std::vector<std::uint8_t> mode) {
    auto b = hex("8F 00 90 01 90 02 90 05 A0 06 A0 07 A0 0E");
    // The head byte is set to 87 for the seven pairs, the last of which is key 14 waiting for the
    // mode bytes appended below.
    b[0] = 0x87;
    b.insert(b.end(), mode.begin(), mode.end());
    return decode_route_config(b);
  };
  // Names are compared with case, and a name or index that is not known reads as Trust instead of
  // failing; index 0 is Local.
  EXPECT_EQ(with_mode(hex("A5 4C 6F 63 61 6C")).value->direct_mode, DirectMode::Trust);  // "Local"
  EXPECT_EQ(with_mode(hex("A5 6C 6F 63 61 6C")).value->direct_mode, DirectMode::Local);
  EXPECT_EQ(with_mode(hex("00")).value->direct_mode, DirectMode::Local);
  EXPECT_EQ(with_mode(hex("07")).value->direct_mode, DirectMode::Trust);
}

TEST(RouteConfigCodec, TextRules) {
  // bin holding valid UTF-8 is a text; invalid UTF-8 is an error
  auto ok = decode_route_config(hex("98 90 90 90 80 80 C4 01 61 A0 A0"));
  ASSERT_TRUE(ok) << ok.error;
  EXPECT_EQ(ok.value->pdns.view(), "a");
  EXPECT_FALSE(decode_route_config(hex("98 90 90 90 80 80 C4 01 FF A0 A0")));
  EXPECT_FALSE(decode_route_config(hex("98 90 90 90 80 80 A1 FF A0 A0")));
}

TEST(SelectionItemCodec, Forms) {
  EXPECT_FALSE(decode_selection_item(hex("05")));
  // The pairs are b=1, a=2, b=3, and the result lists a before b.
  auto m = decode_selection_item(hex("83 A1 62 A1 31 A1 61 A1 32 A1 62 A1 33"));
  ASSERT_TRUE(m) << m.error;
  const auto& map = std::get<SelectionMap>(*m.value);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].first.view(), "a");
  EXPECT_EQ(map[1].first.view(), "b");
  EXPECT_EQ(map[1].second.view(), "3");  // a repeated key keeps its last value
  EXPECT_FALSE(decode_selection_item(hex("81 A1 61 01")));
}

TEST(RouteConfigCodec, NestingBudgetAndMalformedData) {
  // The value of an unknown key may nest as deep as the budget allows: the record's
  // map takes one level, so 1022 arrays more fit and 1023 do not.
  const auto with_nested = [](std::size_t levels) {
    // 0x91 is an array of one element, so each byte opens one more level, and the nil ends the
    // innermost.
    std::vector<std::uint8_t> deep(levels, 0x91);
    deep.push_back(0xc0);
    return decode_route_config(map_of({{"local", hex("90")},
                                       {"across", hex("90")},
                                       {"service", hex("90")},
                                       {"pdns", hex("A0")},
                                       {"geoip", hex("A0")},
                                       {"bypass", hex("A0")},
                                       {"extra", deep}}));
  };
  const auto fits = with_nested(1022);
  EXPECT_TRUE(fits) << fits.error;
  EXPECT_EQ(with_nested(1023).error, "recursion limit exceeded");

  // Broken data is reported as such, also behind a value of the wrong type; a value of
  // the wrong type in well-formed data is named in the error.
  struct Case {
    std::string bytes;
    std::string error;
  };
  // 98 promises eight elements. Where seven follow, the short data is reported although the first
  // element already has the wrong type; with the eighth in place the type error shows. Those two
  // records differ only in the last A0.
  const Case cases[] = {
      {"", "unexpected end of data"},
      {"DD FF FF FF FF 90", "unexpected end of data"},  // a forged count allocates nothing
      {"98 05 90 90 80 80 A0 A0", "unexpected end of data"},
      {"98 05 90 90 80 80 A0 A0 C1", "reserved type byte 0xc1"},
      {"98 05 90 90 80 80 A0 A0 A0", "invalid type: integer `5`, expected a sequence"},
      {"98 A1 61 90 90 80 80 A0 A0 A0", "invalid type: string, expected a sequence"},
      {"98 CB 3F F8 00 00 00 00 00 00 90 90 80 80 A0 A0 A0",
       "invalid type: floating point `1.500000`, expected a sequence"},
      {"98 D4 01 02 90 90 80 80 A0 A0 A0", "invalid type: extension, expected a sequence"},
      {"98 90 90 90 80 80 A0 A0 C2", "invalid type: boolean `false`, expected a string"},
      {"05", "invalid type: integer `5`, expected struct RawRouteConfig"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_route_config(hex(c.bytes)).error, c.error) << c.bytes;
  }
}

TEST(CatalogCodec, EmptyCatalogMapBytes) {
  // Sections that are not set are written as nil under their key, not left out, so the sections
  // map has seven keys even here; v is written as 1 for a default catalog.
  EXPECT_EQ(encode_catalog(Catalog{}, Layout::Map),
            hex("84 A1 76 01 A5 65 74 61 67 73 97 A0 A0 A0 A0 A0 A0 A0 A8 73 65 63 74 69 6F 6E 73 87 A5 6E "
                "6F 64 65 73 "
                "C0 A4 61 70 70 73 C0 A3 64 6E 73 C0 A5 67 65 6F 69 70 C0 A6 62 79 70 61 73 73 C0 A6 64 69 "
                "72 65 63 74 "
                "C0 A5 70 72 6F 78 79 C0 B1 61 70 70 6C 69 65 64 5F 72 75 6C 65 5F 74 65 78 74 A0"));
}

// Leaves bypass, direct and proxy unset, so the round trip covers sections with a value and
// sections without.
Catalog full_catalog() {
  Catalog c;
  c.etags = {"e0", "e1", "e2", "e3", "e4", "e5", "e6"};
  CatalogNodes n;
  n.global_usable = true;
  n.uuid = {42, 7};
  n.global = {LaneOption{"JP", {"jp@1.1.1.1:1"}, {"jp-auto@1.1.1.2:1"}}};
  n.vless = {VlessEndpoint{SocketAddr::v4({1, 1, 1, 1}, 1), VlessInstance{"key", {"d"}, 3}}};
  c.sections.nodes = n;
  CatalogApps a;
  a.apps_key = {{"app", "JP"}};
  a.biz = ServiceEntry{"biz", {"full:b.c"}, {}};
  c.sections.apps = a;
  c.sections.dns = CatalogDns{"8.8.8.8", DirectMode::Local};
  c.sections.geoip = Text("1,2");
  c.applied_rule_text = "x";
  return c;
}

TEST(CatalogCodec, RoundTripAndPartialSections) {
  const auto c = full_catalog();
  for (auto layout : {Layout::Map, Layout::Array}) {
    auto back = decode_stored_catalog(encode_catalog(c, layout));
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back.value, c);
  }
  // sections map with only "apps"
  auto s = decode_catalog_sections(hex("81 A4 61 70 70 73 80"));
  ASSERT_TRUE(s) << s.error;
  EXPECT_TRUE(s.value->apps.has_value());
  EXPECT_FALSE(s.value->nodes || s.value->dns || s.value->geoip);
}

TEST(CatalogCodec, EtagsAndRequiredFields) {
  // The etags must be exactly seven: 96 and 98 announce six and eight, and both fail.
  auto six = decode_stored_catalog(
      hex("83 A1 76 01 A5 65 74 61 67 73 96 A0 A0 A0 A0 A0 A0 A8 73 65 63 74 69 6F 6E 73 80"));
  ASSERT_FALSE(six);
  EXPECT_NE(six.error.find("array of length 7"), std::string::npos);
  EXPECT_FALSE(decode_stored_catalog(
      hex("83 A1 76 01 A5 65 74 61 67 73 98 A0 A0 A0 A0 A0 A0 A0 A0 A8 73 65 63 74 69 6F 6E 73 80")));
  auto no_art = decode_stored_catalog(
      hex("83 A1 76 01 A5 65 74 61 67 73 97 A0 A0 A0 A0 A0 A0 A0 A8 73 65 63 74 69 6F 6E 73 80"));
  ASSERT_TRUE(no_art) << no_art.error;
  EXPECT_TRUE(no_art.value->applied_rule_text.empty());
  auto no_v = decode_stored_catalog(
      hex("82 A5 65 74 61 67 73 97 A0 A0 A0 A0 A0 A0 A0 A8 73 65 63 74 69 6F 6E 73 80"));
  ASSERT_FALSE(no_v);
  EXPECT_NE(no_v.error.find("missing field `v`"), std::string::npos);
  // CatalogNodes without global_usable reads as not usable
  auto nodes = decode_catalog_sections(hex("81 A5 6E 6F 64 65 73 80"));
  ASSERT_TRUE(nodes);
  EXPECT_FALSE(nodes.value->nodes->global_usable);
}

TEST(SeedCodec, BodyFormsAndVersion) {
  // The literal is split after a3 because d is a hex digit and would be taken into the escape. The
  // six bytes spell a map from dns to an empty map.
  Seed s{2, "b", "e",
         std::string("\x81\xa3"
                     "dns\x80",
                     6)};
  auto bin = decode_seed(encode_seed(s, Layout::Map));
  ASSERT_TRUE(bin) << bin.error;
  EXPECT_EQ(bin.value->v, 2u);
  // body as an array of small integers
  auto arr = decode_seed(hex("94 02 A1 62 A1 65 96 CC 81 CC A3 64 6E 73 CC 80"));
  ASSERT_TRUE(arr) << arr.error;
  EXPECT_EQ(arr.value->body, bin.value->body);
  auto short_seed = decode_seed(hex("93 01 A0 A0"));
  ASSERT_FALSE(short_seed);
  EXPECT_NE(short_seed.error.find("invalid length 3"), std::string::npos);
}

TEST(OptimizeNodeSelectCodec, MapFormAndErrors) {
  OptimizeNodeSelect s;
  s.local = Text("jp-1");
  s.service = {{"Netflix", std::nullopt}, {"Hulu", Text("us-1")}};
  s.auto_local = false;
  s.auto_service = {{"Hulu", true}};
  auto back = decode_optimize_node_select(encode_optimize_node_select(s));
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(*back.value, s);
  // Only local is given here; service is the field that must be present, and the next payload
  // shows that it is enough by itself.
  auto missing = decode_optimize_node_select(hex("81 A5 6C 6F 63 61 6C C0"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error.find("missing field `service`"), std::string::npos);
  auto only_service = decode_optimize_node_select(hex("81 A7 73 65 72 76 69 63 65 90"));
  ASSERT_TRUE(only_service);
  EXPECT_FALSE(only_service.value->local);
  auto wrong = decode_optimize_node_select(hex("05"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error.find("struct OptimizeNodeSelect"), std::string::npos);
}

TEST(AutoSelectedNodesCodec, MapKeysInOrder) {
  AutoSelectedNodes n;
  n.local = Text("a");
  n.service = {{"s", std::nullopt}};
  // A scope with no node keeps its key and gets nil, and a service becomes a pair of name and
  // node.
  EXPECT_EQ(encode_auto_selected_nodes(n),
            hex("83 A5 6C 6F 63 61 6C A1 61 A6 61 63 72 6F 73 73 C0 A7 73 65 72 76 69 63 65 91 92 A1 73 C0"));
}

}  // namespace
}  // namespace corvel::rules
