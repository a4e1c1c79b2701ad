// The name rules' route of a name read where the routing cache keeps it.
#pragma once

#include <optional>
#include <string_view>

#include "engine/rules/route_decision.hpp"

namespace corvel::rules {

// Calls `f` once with the route `route_name_rules` gives for `name` (null when
// no rule claims it), read in the cache without a copy of it. `f` may run
// under the cache's read lock: it must not use the cache. `name_hash` is the
// name's ShortStrHash.
template <class F>
void visit_name_route(const RoutingState& r, std::string_view name, std::size_t name_hash, F&& f) {
  if (r.domain_cache && r.domain_cache->visit_hashed(name, name_hash, [&](const std::optional<NameRoute>& v) {
        f(v ? &*v : static_cast<const NameRoute*>(nullptr));
      }))
    return;
  const auto route = route_name_rules(r, name, name_hash);
  f(route ? &*route : static_cast<const NameRoute*>(nullptr));
}

}  // namespace corvel::rules
