#include "engine/rules/compiled_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace corvel::rules {
namespace {

IpAddr ip(std::string_view s) {
  return *IpAddr::parse(s);
}

std::string rev(std::string_view s) {
  return std::string(s.rbegin(), s.rend());
}

TEST(CompileRuleSet, NameRulePrecedence) {
  RawRouteConfig c;
  c.service = {
      ServiceEntry{"A", {"domain:example.com", "regexp:^api\\.", "full:www.example.com"}, {"a1"}},
      ServiceEntry{
          "B", {"full:www.example.com", "domain:sub.example.com", "regexp:example", "bogus:x"}, {"b1"}},
  };
  auto r = compile_rule_set(c);
  struct Case {
    const char* name;
    const char* target;
    RuleKind kind;
  };
  const Case cases[] = {
      {"www.example.com", "A", RuleKind::Full},      // earlier entry wins a duplicate full name
      {"example.com", "A", RuleKind::Domain},        // domain matches itself
      {"x.sub.example.com", "B", RuleKind::Domain},  // longest listed suffix wins
      {"notexample.com", "B", RuleKind::Regexp},     // no label boundary: only the regexp matches
      {"api.other.org", "A", RuleKind::Regexp},      // first compiled regexp wins
      {"Example.com", nullptr, RuleKind::NoMatch},   // byte-exact, no case folding
      {"example.com.", "B", RuleKind::Regexp},       // trailing dot is not removed
      {"nothing.org", nullptr, RuleKind::NoMatch},
  };
  for (const auto& cs : cases) {
    const auto m = match_service_rules(*r, cs.name);
    EXPECT_EQ(m.kind, cs.kind) << cs.name;
    if (cs.target) {
      ASSERT_TRUE(m.target) << cs.name;
      EXPECT_EQ(m.target->view(), cs.target) << cs.name;
    } else {
      EXPECT_FALSE(m.target) << cs.name;
    }
  }
  EXPECT_EQ(match_service_rules(*r, "x.sub.example.com").suffix,
            std::string_view("sub.example.com").size() + 1);
}

TEST(CompileRuleSet, RegexpSyntaxAndLimits) {
  std::string deep;
  for (int k = 0; k < 251; ++k) deep += "(";
  deep += "a";
  for (int k = 0; k < 251; ++k) deep += ")";
  RawRouteConfig c;
  c.service = {ServiceEntry{"S", {"regexp:(", "regexp:" + deep, "regexp:(?i)\\bFOO\\b", "regexp:\\d+$"}, {}}};
  auto r = compile_rule_set(c);
  EXPECT_EQ(r->service.regexp_targets.size(), 2u);  // unparsable and too-deep patterns take no rule number
  EXPECT_EQ(match_service_rules(*r, "x.foo.y").kind, RuleKind::Regexp);
  EXPECT_EQ(match_service_rules(*r, "host123").kind, RuleKind::Regexp);
  EXPECT_EQ(match_service_rules(*r, "host123x").kind, RuleKind::NoMatch);
  // patterns work on bytes, not UTF-8
  RawRouteConfig bytes;
  bytes.service = {ServiceEntry{"S", {"regexp:\\xff"}, {}}};
  EXPECT_EQ(match_service_rules(*compile_rule_set(bytes), std::string_view("a\xff", 2)).kind,
            RuleKind::Regexp);
}

// Exact names by binary search over entries sorted in unsigned byte order:
// a name and the longer names it begins, bytes above 0x7f, the empty name,
// and of equal names the first added.
TEST(NameTable, LooksUpExactNamesInByteOrder) {
  NameTable t;
  t.build({{"b.example", 0}, {"a", 1}, {"ab", 2}, {"\xff.x", 3}, {"a", 4}, {"", 5}, {"A", 6}});
  EXPECT_EQ(t.size(), 6u);
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> target;
  };
  const Case cases[] = {{"a", 1},         {"ab", 2},           {"abc", std::nullopt}, {"\xff.x", 3},
                        {"A", 6},         {"", 5},             {"b.example", 0},      {"b.exampl", std::nullopt},
                        {"\x7f", std::nullopt}, {"c", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(t.lookup(c.name), c.target) << c.name;
  NameTable empty;
  empty.build({});
  EXPECT_EQ(empty.lookup("a"), std::nullopt);
}

// A table's automaton is given room for its program plus a 1 MiB state
// cache: a few patterns get little more than the cache, and a table of
// thousands of patterns, whose program alone outgrows 1 MiB, still compiles
// and finds the first compiled pattern that matches.
TEST(PatternGroup, StateCacheOfOneMebibyteWithRoomForTheProgram) {
  PatternGroup small;
  ASSERT_TRUE(small.add("^api\\."));
  ASSERT_TRUE(small.add("\\d+$"));
  ASSERT_TRUE(small.compile());
  EXPECT_GE(small.memory_budget(), std::int64_t{1} << 20);
  EXPECT_LT(small.memory_budget(), std::int64_t{2} << 20);

  PatternGroup large;
  constexpr int kPatterns = 2000;
  for (int k = 0; k < kPatterns; ++k)
    ASSERT_TRUE(large.add("svc" + std::to_string(k) + "\\.[a-z]+[0-9]*\\.(test|example)"));
  ASSERT_TRUE(large.compile());
  EXPECT_GT(large.memory_budget(), std::int64_t{2} << 20);
  struct Case {
    std::string text;
    std::optional<std::uint32_t> rule;
  };
  const Case cases[] = {
      {"svc1999.abc12.test", 1999},
      {"x.svc7.q.example", 7},
      {"svc12.abc.test", 12},
      {"svc5.a.test.svc3.b.test", 3},  // both match: the one compiled first
      {"svc12.abc.nope", std::nullopt},
      {"svc.abc.test", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(large.first_match(c.text), c.rule) << c.text;
  // Many different names: the searches go on within the cache's bound.
  for (int k = 0; k < 20000; k += 7) {
    const std::string name = "svc" + std::to_string(k % kPatterns) + ".h" + std::to_string(k) + ".test";
    EXPECT_EQ(large.first_match(name), static_cast<std::uint32_t>(k % kPatterns)) << name;
  }
}

// Once sealed, the trie decides every address as its walk does and as the
// rule order says: by the first inserted prefix that covers it. Random sets
// of nested and overlapping prefixes of both families, probed at each
// prefix's edges (and one address beyond) and at random addresses.
TEST(CidrTrie, SealedRangesDecideByTheFirstCoveringPrefix) {
  std::mt19937_64 rng(7);
  const auto value = [](const IpAddr& a) { return a.as_u128(); };
  const auto addr_of = [](bool v6, u128 v) {
    IpAddr a;
    a.v6 = v6;
    const int n = v6 ? 16 : 4;
    for (int k = n - 1; k >= 0; --k, v >>= 8) a.b[k] = static_cast<std::uint8_t>(v);
    return a;
  };
  const auto covers = [&](const IpPrefix& p, const IpAddr& a) {
    if (p.addr.v6 != a.v6) return false;
    const unsigned bits = a.v6 ? 128 : 32;
    if (p.len == 0) return true;
    const unsigned shift = bits - p.len;
    return shift >= 128 || (value(p.addr) >> shift) == (value(a) >> shift);
  };
  for (int round = 0; round < 20; ++round) {
    CidrTrie walked, sealed;
    std::vector<IpPrefix> prefixes;
    const int n = 1 + static_cast<int>(rng() % 200);
    for (int k = 0; k < n; ++k) {
      IpPrefix p;
      p.addr.v6 = rng() % 3 == 0;
      const unsigned bits = p.addr.v6 ? 128 : 32;
      for (int b = 0; b < (p.addr.v6 ? 16 : 4); ++b) p.addr.b[b] = static_cast<std::uint8_t>(rng());
      p.addr.b[0] &= 3;  // few leading bytes, so prefixes nest and overlap
      p.len = static_cast<unsigned>(rng() % (bits + 1));
      prefixes.push_back(p);
      walked.insert(p, static_cast<std::uint32_t>(k));
      sealed.insert(p, static_cast<std::uint32_t>(k));
    }
    sealed.seal();
    std::vector<IpAddr> probes;
    for (const auto& p : prefixes) {
      const unsigned bits = p.addr.v6 ? 128 : 32;
      const u128 all = p.addr.v6 ? ~u128{0} : u128{0xffffffffu};
      const u128 host = bits - p.len >= 128 ? ~u128{0} : ((u128{1} << (bits - p.len)) - 1);
      const u128 first = value(p.addr) & ~host & all, last = (first | host) & all;
      for (u128 v : {first, last, first - 1, last + 1}) probes.push_back(addr_of(p.addr.v6, v & all));
    }
    for (int k = 0; k < 300; ++k) {
      const bool v6 = k % 3 == 0;
      u128 v = (u128{rng()} << 64) | rng();
      v = v6 ? v >> 6 : (v & 0x03ffffffu);
      probes.push_back(addr_of(v6, v));
    }
    for (const auto& a : probes) {
      std::optional<std::uint32_t> expected;
      for (std::size_t k = 0; k < prefixes.size() && !expected; ++k)
        if (covers(prefixes[k], a)) expected = static_cast<std::uint32_t>(k);
      EXPECT_EQ(walked.lookup(a), expected) << a.to_string();
      EXPECT_EQ(sealed.lookup(a), expected) << a.to_string();
    }
  }
}

TEST(CompileRuleSet, CidrFirstRuleWinsAndBypass) {
  RawRouteConfig c;
  c.across = {"node"};
  c.service = {
      ServiceEntry{"First", {"cidr:10.1.0.0/16", "cidr:bogus"}, {}},
      ServiceEntry{"Second", {"cidr:10.0.0.0/8", "cidr:2001:db8::1/32"}, {}},
  };
  c.bypass = "cidr:10.0.0.0/7\ncidr:11.0.0.0/8\r\nfull:x\ncidr:12.0.0.0/8";
  auto r = compile_rule_set(c);
  struct Case {
    const char* addr;
    CidrHit::Kind kind;
    const char* service;
  };
  const Case cases[] = {
      {"10.1.2.3", CidrHit::Kind::Service, "First"},
      {"10.2.0.1", CidrHit::Kind::Service, "Second"},  // first rule keeps its part, second gets the rest
      {"11.0.0.1", CidrHit::Kind::Bypass, ""},         // bypass covers what services leave
      {"12.0.0.1", CidrHit::Kind::Bypass, ""},
      {"2001:db8:ffff::5", CidrHit::Kind::Service, "Second"},  // host bits masked off
      {"13.0.0.1", CidrHit::Kind::None, ""},
      {"::ffff:10.1.2.3", CidrHit::Kind::None, ""},  // IPv4-mapped looked up among IPv6 prefixes only
  };
  for (const auto& cs : cases) {
    const auto h = cidr_rule_lookup(*r, ip(cs.addr));
    EXPECT_EQ(h.kind, cs.kind) << cs.addr;
    if (cs.kind == CidrHit::Kind::Service) {
      EXPECT_EQ(h.service.view(), cs.service) << cs.addr;
    }
  }
  // "\r\n" line ends keep "\r" in the payload: that line adds nothing
  RawRouteConfig crlf = c;
  crlf.service.clear();
  crlf.bypass = "cidr:11.0.0.0/8\r\ncidr:12.0.0.0/8";
  auto r2 = compile_rule_set(crlf);
  EXPECT_EQ(cidr_rule_lookup(*r2, ip("11.0.0.1")).kind, CidrHit::Kind::None);
  EXPECT_EQ(cidr_rule_lookup(*r2, ip("12.0.0.1")).kind, CidrHit::Kind::Bypass);
  // with `across` empty the bypass text has no effect
  crlf.across.clear();
  EXPECT_EQ(cidr_rule_lookup(*compile_rule_set(crlf), ip("12.0.0.1")).kind, CidrHit::Kind::None);
}

TEST(CompileRuleSet, PerhapsCidrDroppedAndProductWords) {
  RawRouteConfig c;
  c.perhaps = {NamedList{"P", {"cidr:1.0.0.0/8", "domain:maybe.org"}}};
  c.service = {ServiceEntry{"Tavo", {"domain:tavo.io", "full:api.tavo.io", "regexp:x"}, {}},
               ServiceEntry{"tavo", {"domain:other.io"}, {}}};
  auto r = compile_rule_set(c);
  EXPECT_EQ(cidr_rule_lookup(*r, ip("1.2.3.4")).kind, CidrHit::Kind::None);
  EXPECT_EQ(match_perhaps_rules(*r, "a.maybe.org").target->view(), "P");
  EXPECT_EQ(r->product_words, (std::vector<std::string>{".tavo.io", "api.tavo.io", "regexp:x"}));
}

TEST(CompileRuleSet, GeoipRanges) {
  EXPECT_TRUE(parse_geoip_line("+1,+2"));
  for (const char* bad :
       {"1, 2", "-1,2", "1,2,3", "3,2", "", "1", "340282366920938463463374607431768211456,1"})
    EXPECT_FALSE(parse_geoip_line(bad)) << bad;
  RawRouteConfig c;
  // 1.0.0.0-1.0.0.255 and 2001:db8::/32 (as 128-bit numbers)
  c.geoip =
      "16777216,16777471\r\nbad "
      "line\n42540766411282592856903984951653826560,42540766490510755371168322545197776895\n";
  auto r = compile_rule_set(c);
  EXPECT_EQ(r->geoip.size(), 2u);
  EXPECT_TRUE(cidr_set_contains(*r, ip("1.0.0.7")));
  EXPECT_FALSE(cidr_set_contains(*r, ip("1.0.1.0")));
  EXPECT_TRUE(cidr_set_contains(*r, ip("2001:db8::9")));
  EXPECT_FALSE(cidr_set_contains(*r, ip("::ffff:1.0.0.7")));  // full 128-bit value, not the IPv4 inside
}

TEST(CompileRuleSet, ReversedDirectAndProxyLists) {
  RawRouteConfig c;
  // entries are reversed names, sorted ascending
  std::vector<std::string> direct = {rev(".baidu.com"), rev("exact.cn"), rev(".qq.com"), rev("a.qq.com")};
  std::sort(direct.begin(), direct.end());
  std::string text;
  for (const auto& d : direct) text += d + "\n";
  c.direct = text;
  c.direct_mode = DirectMode::Local;
  c.proxy = rev(".google.com");
  auto r = compile_rule_set(c);
  EXPECT_TRUE(direct_list_contains(*r, "baidu.com"));
  EXPECT_TRUE(direct_list_contains(*r, "www.baidu.com"));
  EXPECT_FALSE(direct_list_contains(*r, "xbaidu.com"));
  EXPECT_TRUE(direct_list_contains(*r, "exact.cn"));
  EXPECT_FALSE(direct_list_contains(*r, "www.exact.cn"));
  // "moc.qq.a" sorts between "moc.qq." and "moc.qq.b": the with-subdomains
  // entry is hidden for names after it
  EXPECT_FALSE(direct_list_contains(*r, "b.qq.com"));
  EXPECT_TRUE(direct_list_contains_unless_trust(*r, "baidu.com"));
  EXPECT_TRUE(proxy_list_contains(*r, "mail.google.com"));
  c.direct_mode = DirectMode::Trust;
  EXPECT_FALSE(direct_list_contains_unless_trust(*compile_rule_set(c), "baidu.com"));
}

TEST(CompileRuleSet, PublicDomainsAndServiceNodes) {
  RawRouteConfig c;
  c.public_domains = {"example.org", "Upper.com"};
  c.service = {ServiceEntry{"S", {}, {"n1"}}, ServiceEntry{"S", {}, {"n2"}}};
  auto r = compile_rule_set(c);
  EXPECT_TRUE(domain_set_contains(*r, "WWW.Example.ORG"));
  EXPECT_FALSE(domain_set_contains(*r, "upper.com"));
  EXPECT_FALSE(domain_set_contains(*r, "notexample.org"));
  auto nodes = clone_service_nodes(*r);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(*nodes.at("S"), (TextList{"n2"}));  // the last entry with a name wins
  EXPECT_EQ(service_rule_target(*r, "x"), std::nullopt);
}

}  // namespace
}  // namespace corvel::rules
