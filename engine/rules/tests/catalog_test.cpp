/*
 * Pins down how selection words are parsed, how selection messages are decoded, how a catalogue
 * and a selection become a route configuration, and how reply sections are merged. One hand-built
 * catalogue serves the projection tests; its lists are deliberately out of order and contain
 * unused or repeated entries, so sorting, filtering and joining show in the results. The refusal
 * cases often break two rules at once, which fixes the order of the checks and not just their
 * outcome.
 */
#include "engine/rules/catalog.hpp"

#include <gtest/gtest.h>

#include "lib/msgpack/msgpack.hpp"

namespace corvel::rules {
namespace {

// Encodes a selection message: the words, then the app map. With map_last false a string takes the
// map's place, for the malformed case.
Bytes message(std::vector<std::string> words, std::vector<std::pair<std::string, std::string>> apps,
              bool map_last = true) {
  tavo::msgpack::Writer w;
  w.array_header(words.size() + 1);
  for (const auto& x : words) w.str(x);
  if (map_last) {
    w.map_header(apps.size());
    for (const auto& [k, v] : apps) {
      w.str(k);
      w.str(v);
    }
  } else {
    w.str("x");
  }
  return w.take();
}

TEST(SelectionWords, Parse) {
  using O = ParsedWord::Outcome;
  EXPECT_EQ(parse_selection_word("ready").word.kind, SelectionWord::Kind::Ready);
  // Keywords ignore case, but surrounding space is not trimmed.
  EXPECT_EQ(parse_selection_word("READY ").outcome, O::Invalid);
  EXPECT_EQ(parse_selection_word("").outcome, O::Empty);
  // A code is two characters long and need not be letters; one or three characters are refused
  // below.
  EXPECT_EQ(parse_selection_word("1!").word, SelectionWord::make_code("1!"));
  EXPECT_EQ(parse_selection_word("j").outcome, O::Invalid);
  EXPECT_EQ(parse_selection_word("jpn").outcome, O::Invalid);
  EXPECT_EQ(parse_selection_word("dIrEcT").word.kind, SelectionWord::Kind::Direct);
  // Parsed codes keep their case and compare by it. selections_match in the next test is the place
  // where case is ignored.
  EXPECT_FALSE(parse_selection_word("jp").word == parse_selection_word("JP").word);
}

TEST(SelectionWords, MatchAndResolve) {
  SelectionApps stored = {{"app", SelectionWord::make_code("jp")}};
  EXPECT_TRUE(selections_match(stored, {{"app", "JP"}}));
  EXPECT_FALSE(selections_match(stored, {{"app", "DIRECT"}}));
  EXPECT_FALSE(selections_match(stored, {}));
  EXPECT_TRUE(selections_match({}, {}));
  std::vector<LaneOption> opts = {LaneOption{"intelligent", {"n"}, {}}};
  // A hit yields a pointer to the matching option, a miss the text of the word that was looked
  // for.
  auto r = resolve_selection(SelectionWord::intelligent(), opts);
  ASSERT_TRUE(std::holds_alternative<const LaneOption*>(r));
  auto miss = resolve_selection(SelectionWord::direct(), opts);
  EXPECT_EQ(std::get<Text>(miss).view(), "DIRECT");
  // The result keeps one entry per item: an empty text gives no word, and an item that is not a
  // text gives an invalid one.
  auto words = selection_item_words({Text("jp"), Text(""), SelectionMap{}});
  ASSERT_EQ(words.size(), 3u);
  EXPECT_FALSE(words[1]);
  EXPECT_EQ(words[2]->outcome, ParsedWord::Outcome::Invalid);
}

TEST(SelectionMessage, Forms) {
  // One word plus the map is too short and four plus the map too long; two or three words are
  // accepted.
  EXPECT_FALSE(decode_catalog(message({"a"}, {})));
  EXPECT_FALSE(decode_catalog(message({"a", "b", "c", "d"}, {})));
  EXPECT_FALSE(decode_catalog(message({"DIRECT", "JP"}, {}, false)));
  // An app must name a word, while the lane words may be empty, as the later cases show.
  EXPECT_FALSE(decode_catalog(message({"DIRECT", "JP"}, {{"app", ""}})));
  EXPECT_FALSE(decode_catalog(message({"DIRECT", "JP"}, {{"app", "bad word"}})));
  EXPECT_FALSE(decode_catalog(message({"DIRECT", "bad word"}, {})));

  // Two equal words mean one choice for all traffic, so service is set and the lanes stay unset.
  auto global = decode_catalog(message({"JP", "JP"}, {}));
  ASSERT_TRUE(global);
  EXPECT_EQ(global->service, SelectionWord::make_code("JP"));
  EXPECT_FALSE(global->local);

  // The words are compared with their case here, so "jp" and "JP" count as two lanes.
  auto split = decode_catalog(message({"jp", "JP"}, {}));
  ASSERT_TRUE(split);
  EXPECT_FALSE(split->service);
  EXPECT_EQ(split->across, SelectionWord::make_code("JP"));

  auto d = decode_catalog(message({"direct", "US"}, {{"b", "us"}, {"a", "DIRECT"}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->local, SelectionWord::direct());
  ASSERT_EQ(d->apps.size(), 2u);
  // The apps were sent as "b", "a" and come back sorted by key.
  EXPECT_EQ(d->apps[0].first.view(), "a");

  // Two empty words are equal as well, but they must not select the single-choice mode.
  auto empty = decode_catalog(message({"", ""}, {}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->local || empty->across || empty->service);

  auto four = decode_catalog(message({"DIRECT", "JP", ""}, {}));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->across, SelectionWord::make_code("JP"));
}

Catalog catalog() {
  Catalog c;
  // One etag per section in the order nodes, apps, dns, geoip, bypass, direct, proxy.
  c.etags = {"n", "a", "d", "g", "b", "di", "p"};
  CatalogNodes n;
  // The first number, 99, is the session the claim has to equal in the projection tests.
  n.uuid = {99, 1};
  n.global_usable = true;
  n.across_usable = true;
  // "bad-name" has no address, so it can stay in a lane's list but leads to no endpoint.
  n.across = {LaneOption{"JP", {"z@1.1.1.1:443", "bad-name", "a@2.2.2.2:443"}, {"auto@3.3.3.3:443"}},
              LaneOption{"DIRECT", {}, {}}};
  n.global = {LaneOption{"US", {"us@4.4.4.4:443"}, {"usa@5.5.5.5:443"}}};
  n.vless = {VlessEndpoint{SocketAddr::v4({2, 2, 2, 2}, 443), VlessInstance{"k1", {"d1"}, 1}},
             VlessEndpoint{SocketAddr::v4({1, 1, 1, 1}, 443), VlessInstance{"k0", {}, 0}},
             VlessEndpoint{SocketAddr::v4({8, 8, 8, 8}, 443), VlessInstance{"unused", {}, 0}}};
  n.yamux = {SocketAddr::v4({2, 2, 2, 2}, 443), SocketAddr::v4({9, 9, 9, 9}, 1)};
  n.serial = {SerialEntry{"s2", SocketAddr::v4({2, 2, 2, 2}, 443)},
              SerialEntry{"s9", SocketAddr::v4({9, 9, 9, 9}, 1)}};
  c.sections.nodes = n;
  CatalogApps a;
  a.apps_key = {{"app", "JP"}};
  a.service = {ServiceEntry{"zeta", {"full:z"}, {"svc@6.6.6.6:1"}}, ServiceEntry{"alpha", {}, {}}};
  a.biz = ServiceEntry{"middle", {}, {}};
  a.perhaps = {NamedList{"p", {}}};
  a.auto_ = {NamedList{"zeta", {"x@7.7.7.7:1"}}};
  // The same address as in the nodes section but with another key and domain, to show which side
  // wins when the two are joined.
  a.vless = {VlessEndpoint{SocketAddr::v4({2, 2, 2, 2}, 443), VlessInstance{"other", {"d2"}, 5}}};
  a.yamux = {SocketAddr::v4({2, 2, 2, 2}, 443)};
  a.serial = {SerialEntry{"s2", SocketAddr::v4({2, 2, 2, 2}, 443)}};
  a.public_domains = {"pub"};
  c.sections.apps = a;
  c.sections.dns = CatalogDns{"8.8.8.8", DirectMode::Local};
  c.sections.geoip = Text("g");
  c.sections.bypass = Text("b");
  c.sections.direct = Text("d");
  c.sections.proxy = Text("p");
  return c;
}

// The default app word "jp" matches the catalogue's "JP", so a case fails on apps only when it
// passes its own.
NodeSelection split(std::string across, SelectionApps apps = {{"app", SelectionWord::make_code("jp")}}) {
  NodeSelection s;
  s.local = SelectionWord::direct();
  s.across = parse_selection_word(across).word;
  s.apps = std::move(apps);
  return s;
}

TEST(CatalogProjection, RefusalsInOrder) {
  using K = AutoNodesError::Kind;
  const auto error_of = [](const Catalog& c, const NodeSelection& s,
                           std::optional<std::uint64_t> session = 99) {
    auto p = apply_catalog(c, s, session);
    return std::holds_alternative<AutoNodesError>(p) ? std::get<AutoNodesError>(p).debug_text()
                                                     : std::string("ok");
  };
  auto c = catalog();
  EXPECT_EQ(error_of(c, split("JP")), "ok");
  EXPECT_EQ(error_of(c, split("JP"), std::nullopt), "OtherSession");
  EXPECT_EQ(error_of(c, split("JP"), 98), "OtherSession");
  auto no_dns = c;
  no_dns.sections.dns.reset();
  // The claim is missing as well, so this proves that the dns section is checked before the
  // session.
  EXPECT_EQ(error_of(no_dns, split("JP"), std::nullopt), "MissingSection(\"dns\")");
  auto unusable = c;
  unusable.sections.nodes->across_usable = false;
  // The lane is unusable too, but the "ready" word is reported first.
  EXPECT_EQ(error_of(unusable, split("READY")), "Ready");
  EXPECT_EQ(error_of(unusable, split("JP")), "LaneUnusable(Across)");
  // A direct lane needs no nodes, so an unusable lane does not matter.
  EXPECT_EQ(error_of(unusable, split("DIRECT")), "ok");
  NodeSelection not_direct = split("JP");
  not_direct.local = SelectionWord::make_code("jp");
  EXPECT_EQ(error_of(c, not_direct), "LocalNotDirect");
  NodeSelection missing;
  // The apps are missing here as well; the unset lane is reported before them.
  EXPECT_EQ(error_of(c, missing), "MissingLane");
  EXPECT_EQ(error_of(c, split("JP", {})), "AppsMismatch");
  EXPECT_EQ(error_of(c, split("KR")), "MissingOption(\"KR\")");
  auto no_geoip = c;
  no_geoip.sections.geoip.reset();
  EXPECT_EQ(error_of(no_geoip, split("JP")), "MissingSection(\"geoip\")");
  // geoip is required only when the across lane goes through nodes.
  EXPECT_EQ(error_of(no_geoip, split("DIRECT")), "ok");
  NodeSelection global;
  global.service = SelectionWord::make_code("US");
  global.apps = {{"app", SelectionWord::make_code("JP")}};
  EXPECT_EQ(error_of(c, global), "ok");
  // Setting service together with a lane word contradicts itself and is refused.
  global.across = SelectionWord::make_code("US");
  EXPECT_EQ(error_of(c, global), "MixedModes");
  const AutoNodesError quoted{K::MissingOption, "a\"b", NodeScope::Global};
  EXPECT_EQ(quoted.debug_text(), "MissingOption(\"a\\\"b\")");
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  const AutoNodesError control{K::MissingOption, std::string("\0\x01", 2), NodeScope::Global};
  EXPECT_EQ(control.debug_text(), "MissingOption(\"\\0\\u{1}\")");
}

TEST(CatalogProjection, SplitModeProjection) {
  auto p = apply_catalog(catalog(), split("JP"), 99);
  ASSERT_TRUE(std::holds_alternative<RawRouteConfig>(p));
  const auto& c = std::get<RawRouteConfig>(p);
  EXPECT_TRUE(c.local.empty());
  // Sorted by bytes, with the name that does not parse left in.
  EXPECT_EQ(c.across, (TextList{"a@2.2.2.2:443", "bad-name", "z@1.1.1.1:443"}));
  // The two service entries plus the biz entry, merged into one list sorted by name.
  ASSERT_EQ(c.service.size(), 3u);
  EXPECT_EQ(c.service[0].name.view(), "alpha");
  EXPECT_EQ(c.service[1].name.view(), "middle");
  EXPECT_EQ(c.service[2].name.view(), "zeta");
  // VLESS endpoints: only named nodes, ascending by address, domains appended
  ASSERT_EQ(c.vless.instance.size(), 2u);
  EXPECT_EQ(c.vless.instance[0].instance.key.view(), "k0");
  EXPECT_EQ(c.vless.instance[1].instance.key.view(), "k1");
  EXPECT_EQ(c.vless.instance[1].instance.domain, (TextList{"d1", "d2"}));
  const std::vector<SocketAddr> yamux{SocketAddr::v4({2, 2, 2, 2}, 443)};
  EXPECT_EQ(c.yamux.instance, yamux);
  ASSERT_EQ(c.serial.size(), 1u);
  EXPECT_EQ(c.geoip.view(), "g");
  EXPECT_EQ(c.direct_mode, DirectMode::Local);
  EXPECT_EQ(c.vless.uuid.first, 99u);
  EXPECT_EQ(c.auto_.service.size(), 1u);
  // The etag parts from dns to proxy, joined by dots; nodes and apps do not enter.
  EXPECT_EQ(catalog_pdns_text(catalog(), split("JP")), "d.g.b.di.p");

  auto direct = std::get<RawRouteConfig>(apply_catalog(catalog(), split("DIRECT"), 99));
  EXPECT_TRUE(direct.geoip.empty());
  // The catalogue says Local, but with both lanes direct that setting is not taken over.
  EXPECT_EQ(direct.direct_mode, DirectMode::Trust);
  EXPECT_TRUE(direct.vless.instance.empty());  // no node name parses
  EXPECT_EQ(catalog_pdns_text(catalog(), split("DIRECT")), "pdns:d");
}

TEST(CatalogProjection, GlobalModeProjection) {
  NodeSelection g;
  g.service = SelectionWord::make_code("us");
  g.apps = {{"app", SelectionWord::make_code("JP")}};
  auto c = std::get<RawRouteConfig>(apply_catalog(catalog(), g, 99));
  EXPECT_EQ(c.local, (TextList{"us@4.4.4.4:443"}));
  // One choice serves both lanes, so they hold the same nodes.
  EXPECT_EQ(c.across, c.local);
  // Of the service entries only the biz one remains in this mode.
  ASSERT_EQ(c.service.size(), 1u);
  EXPECT_EQ(c.service[0].name.view(), "middle");
  EXPECT_TRUE(c.perhaps.empty() && c.auto_.service.empty() && c.geoip.empty());
  EXPECT_EQ(c.auto_.local, (TextList{"usa@5.5.5.5:443"}));
  EXPECT_EQ(catalog_pdns_text(catalog(), g), "pdns:d");
  EXPECT_TRUE(catalog_projection_eq(c, std::get<RawRouteConfig>(apply_catalog(catalog(), g, 99))));
}

TEST(CatalogMerge, EtagText) {
  Catalog c;
  EXPECT_EQ(catalog_etag_text(c), "");
  c.sections.dns = CatalogDns{};
  // Index 2 is dns, the one section present, so its part appears amid the zero parts.
  c.etags[2] = "dnsv1";
  EXPECT_EQ(catalog_etag_text(c),
            "0000000000000000.0000000000000000.dnsv1.0000000000000000.0000000000000000.0000000000000000."
            "0000000000000000");
}

TEST(CatalogMerge, SectionRules) {
  Catalog c;
  CatalogSections reply;
  reply.apps = CatalogApps{};
  reply.geoip = Text("g1");
  // Six parts, eight parts, an empty part and an empty text are each refused, and the catalogue
  // stays untouched.
  for (const char* bad : {"a.b.c.d.e.f", "a.b.c.d.e.f.g.h", "a..c.d.e.f.g", ""})
    EXPECT_FALSE(merge_catalog_sections(c, reply, "", bad)) << bad;
  EXPECT_TRUE(catalog_is_empty(c));

  // Nothing is stored yet, so a base etag that cannot match does not hold the sections back.
  auto flags = merge_catalog_sections(c, reply, "whatever", "n1.a1.d1.g1.b1.di1.p1");
  ASSERT_TRUE(flags);
  EXPECT_EQ(section_names(*flags), (std::vector<std::string_view>{"apps", "geoip"}));
  EXPECT_EQ(c.etags[1].view(), "a1");
  const auto before = catalog_etag_text(c);

  // stored apps etag differs from base part 1: apps is kept, geoip taken
  CatalogSections second;
  second.apps = CatalogApps{};
  second.apps->public_domains = {"new"};
  second.geoip = Text("g2");
  auto f2 = merge_catalog_sections(c, second, "n.OTHER.d.g1.b.di.p", "n2.a2.d2.g2.b2.di2.p2");
  ASSERT_TRUE(f2);
  EXPECT_EQ(section_names(*f2), (std::vector<std::string_view>{"geoip"}));
  EXPECT_TRUE(c.sections.apps->public_domains.empty());
  // A section that is kept also keeps its etag; storing "a2" would claim content that was never
  // merged.
  EXPECT_EQ(c.etags[1].view(), "a1");
  const auto after = catalog_etag_text(c);
  EXPECT_NE(before, after);
  // The text before the geoip part is unchanged, so the merge moved no earlier part.
  EXPECT_EQ(before.substr(0, before.find("g1")), after.substr(0, after.find("g2")));

  auto none = merge_catalog_sections(c, CatalogSections{}, "", "a.b.c.d.e.f.g");
  // A reply without sections is valid and differs from a refused one: flags are returned, but none
  // is set.
  ASSERT_TRUE(none);
  EXPECT_FALSE(any_section_present(*none));
}

}  // namespace
}  // namespace corvel::rules
