// Routing services the engine frame calls: route reply decoding, the
// combined name-rule match for DNS decisions, the exclusion and sanitising
// tests over the applied rules, and the engine-side restore of routing state.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <variant>

#include "engine/rules/applied_rules.hpp"
#include "engine/rules/caches.hpp"
#include "engine/rules/compiled_rules.hpp"
#include "engine/rules/records.hpp"
#include "engine/rules/route_decision.hpp"

namespace corvel::rules {

struct RouteReplyDecodeError {
  std::string text;  // callers log "failed to parse route config: " + text
};
using DecodedRouteReply = std::variant<CatalogSections, RawRouteConfig, RouteReplyDecodeError>;

// A current-protocol reply carries catalogue sections, a legacy one a whole
// route configuration.
DecodedRouteReply decode_route_reply(ByteView body, bool protocol_current);

// Matches a name against the service and the perhaps tables and keeps the
// better match (Full above Domain above Regexp; the longer Domain suffix;
// the service table on a tie).
DomainMatch best_domain_match(const CompiledRules& rules, std::string_view name);

// True when the name ends with one of the product-word names, or equals one
// of them without its first character.
bool matches_product_words(const CompiledRules& rules, std::string_view name);

// Whether a name still needs answer validation: true without applied rules;
// false for product-word names and names on the direct list.
bool needs_sanitize(const AppliedRules* applied, std::string_view name);
// False for product-word names and names in the public domain set; true
// without applied rules.
bool name_not_excluded(const AppliedRules* applied, std::string_view name);
// Whether a network-prefix rule covers the address; false without rules.
bool addr_in_cidr_rules(const AppliedRules* applied, const IpAddr& addr);
// Whether a geoip range contains the address; false without rules.
bool in_geoip_ranges(const AppliedRules* applied, const IpAddr& addr);

// Names under which the engine frame reads these operations.
inline SectionFlags catalog_sections_present(const Catalog& c) {
  return section_presence(c);
}
inline std::string derive_catalog_etag(const Catalog& c) {
  return catalog_etag_text(c);
}
inline Projection project_selection(const Catalog& c, const NodeSelection& s,
                                    std::optional<std::uint64_t> claim) {
  return apply_catalog(c, s, claim);
}
inline std::string catalog_cache_etag(CatalogStore& store) {
  return store.catalog_result_option();
}

// Routing part of the engine restore at start, once the catalogue seed was taken
// over and the DNS state restored: the engine context with its initial routing
// state and the proxy clients' pseudo-host names (never handed to a node as a
// name to resolve).
std::shared_ptr<EngineContext> restore_routing_state(std::shared_ptr<FakeIpLookup> fake_ips,
                                                     std::vector<std::string> pseudo_hosts,
                                                     std::shared_ptr<RouteHandles> handles = nullptr);

}  // namespace corvel::rules
