/*
 * Answers the engine's routing questions from the rule tables: it picks the decoder for a route
 * reply, combines several table lookups into one verdict for a name or address, and builds the
 * engine context at start. The tests that take an AppliedRules pointer accept a null pointer or a
 * null rule set and then fall back to a fixed answer.
 */
#include "engine/rules/services.hpp"

namespace corvel::rules {

DecodedRouteReply decode_route_reply(ByteView body, bool protocol_current) {
  if (protocol_current) {
    auto s = decode_catalog_sections(body);
    if (!s) return RouteReplyDecodeError{s.error};
    // The type moved out here selects the variant alternative, so a caller can tell the two
    // protocols apart from the result alone.
    return std::move(*s.value);
  }
  auto c = decode_route_config(body);
  if (!c) return RouteReplyDecodeError{c.error};
  return std::move(*c.value);
}

DomainMatch best_domain_match(const CompiledRules& rules, std::string_view name) {
  auto service = match_service_rules(rules, name);
  auto perhaps = match_perhaps_rules(rules, name);
  // Asking the question this way round leaves a tie with the service table.
  return perhaps.better_than(service) ? perhaps : service;
}

bool matches_product_words(const CompiledRules& rules, std::string_view name) {
  for (const auto& w : rules.product_words) {
    if (name.ends_with(w)) return true;
    // With the word ".corp.example", the suffix test takes "a.corp.example" and this one takes the
    // bare "corp.example".
    if (!w.empty() && std::string_view(w).substr(1) == name) return true;
  }
  return false;
}

bool needs_sanitize(const AppliedRules* applied, std::string_view name) {
  if (!applied || !applied->rules) return true;
  if (matches_product_words(*applied->rules, name)) return false;
  return !direct_list_contains(*applied->rules, name);
}

bool name_not_excluded(const AppliedRules* applied, std::string_view name) {
  if (!applied || !applied->rules) return true;
  if (matches_product_words(*applied->rules, name)) return false;
  return !domain_set_contains(*applied->rules, name);
}

bool addr_in_cidr_rules(const AppliedRules* applied, const IpAddr& addr) {
  return applied && applied->rules && cidr_rule_lookup(*applied->rules, addr).kind != CidrHit::Kind::None;
}

bool in_geoip_ranges(const AppliedRules* applied, const IpAddr& addr) {
  return applied && applied->rules && cidr_set_contains(*applied->rules, addr);
}

std::shared_ptr<EngineContext> restore_routing_state(std::shared_ptr<FakeIpLookup> fake_ips,
                                                     std::vector<std::string> pseudo_hosts,
                                                     std::shared_ptr<RouteHandles> handles) {
  auto ctx = build_engine_context(std::move(fake_ips), std::move(handles));
  ctx->pseudo_hosts = std::move(pseudo_hosts);
  return ctx;
}

}  // namespace corvel::rules
