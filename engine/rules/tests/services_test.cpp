/*
 * These tests check the reply decoder, the cross-table domain match and the per-name questions
 * asked of compiled rules. The matching tests fill a raw config by hand, compile it through
 * applied_with and query the result, so they cover compilation as well as lookup. Null rules are
 * passed too, since the helpers must answer before any rules exist.
 */
#include "engine/rules/services.hpp"

#include <gtest/gtest.h>

namespace corvel::rules {
namespace {

std::shared_ptr<const AppliedRules> applied_with(RawRouteConfig c) {
  // Compilation reads c, so it has to come before the move on the next statement hands c to the
  // shared config.
  auto rules = compile_rule_set(c);
  return std::make_shared<const AppliedRules>(
      AppliedRules{std::make_shared<const RawRouteConfig>(std::move(c)), std::move(rules), nullptr});
}

TEST(RoutingServices, DecodeRouteReplyByProtocol) {
  const auto cfg = encode_route_config(RawRouteConfig{}, Layout::Array);
  EXPECT_TRUE(std::holds_alternative<RawRouteConfig>(decode_route_reply(cfg, false)));
  // The same bytes are read under the other protocol flag; either sections or a decode error is
  // accepted, but never a RawRouteConfig.
  auto as_sections = decode_route_reply(cfg, true);
  EXPECT_TRUE(std::holds_alternative<CatalogSections>(as_sections) ||
              std::holds_alternative<RouteReplyDecodeError>(as_sections));
  const auto sec = encode_catalog_sections(CatalogSections{}, Layout::Map);
  EXPECT_TRUE(std::holds_alternative<CatalogSections>(decode_route_reply(sec, true)));
  auto bad = decode_route_reply(sec, false);
  ASSERT_TRUE(std::holds_alternative<RouteReplyDecodeError>(bad));
  EXPECT_FALSE(std::get<RouteReplyDecodeError>(bad).text.empty());
}

TEST(RoutingServices, BestMatchAcrossTables) {
  RawRouteConfig c;
  c.service = {ServiceEntry{"S", {"domain:example.com", "regexp:shop"}, {}}};
  c.perhaps = {NamedList{"P", {"domain:a.example.com", "full:shop.example.org"}}};
  auto a = applied_with(c);
  // Both domain:example.com (S) and domain:a.example.com (P) cover this name, and the longer one
  // decides although it sits in the other table.
  EXPECT_EQ(best_domain_match(*a->rules, "x.a.example.com").target, Text("P"));  // longer suffix
  EXPECT_EQ(best_domain_match(*a->rules, "b.example.com").target, Text("S"));
  EXPECT_EQ(best_domain_match(*a->rules, "shop.example.org").target, Text("P"));  // full beats regexp
}

TEST(RoutingServices, ExclusionAndSanitising) {
  RawRouteConfig c;
  c.service = {ServiceEntry{"Tavo", {"domain:tavo.io", "full:api.tavo.net"}, {}}};
  c.public_domains = {"public.org"};
  c.direct = "moc.udiab.";
  auto a = applied_with(c);
  EXPECT_FALSE(name_not_excluded(a.get(), "tavo.io"));  // ".tavo.io" without its first character
  EXPECT_FALSE(name_not_excluded(a.get(), "x.tavo.io"));
  // The name ends in "tavo.io" but has no dot before it, so a suffix counts only at a label
  // boundary.
  EXPECT_TRUE(name_not_excluded(a.get(), "xtavo.io"));
  EXPECT_FALSE(name_not_excluded(a.get(), "www.public.org"));
  EXPECT_TRUE(name_not_excluded(nullptr, "tavo.io"));
  EXPECT_FALSE(needs_sanitize(a.get(), "api.tavo.net"));
  EXPECT_FALSE(needs_sanitize(a.get(), "www.baidu.com"));
  EXPECT_TRUE(needs_sanitize(a.get(), "example.net"));
  EXPECT_TRUE(needs_sanitize(nullptr, "api.tavo.net"));
  EXPECT_FALSE(addr_in_cidr_rules(nullptr, IpAddr::v4(1, 1, 1, 1)));
}

}  // namespace
}  // namespace corvel::rules
