/*
 * Turns a raw route configuration into one published snapshot. apply_rules compiles the rules,
 * derives the client group inputs from the same shared configuration, builds or rebuilds the
 * client factory, and stores all three in the cell with a single swap, so a reader gets the old
 * set or the new one and no mixture.
 */
#include "engine/rules/applied_rules.hpp"

namespace corvel::rules {

Lane make_lane(const TextList& configured, const TextList& automatic,
               const std::vector<SerialEntry>& serial) {
  Lane lane;
  lane.serial = serial;
  // With configured {a} and automatic {b} the lane gets nodes {b} and manual {a}; with automatic
  // empty it gets nodes {a} and manual stays unset.
  if (!automatic.empty()) {
    lane.nodes = automatic;
    lane.manual = configured;
  } else {
    lane.nodes = configured;
  }
  return lane;
}

ClientGroupInputs build_client_group_inputs(const RawRouteConfig& c, std::string authorization) {
  ClientGroupInputs in;
  in.authorization = std::move(authorization);
  in.vless = c.vless;
  in.yamux = c.yamux;
  in.local = make_lane(c.local, c.auto_.local, c.serial);
  in.across = make_lane(c.across, c.auto_.across, c.serial);
  static const TextList kNone;
  for (const auto& s : c.service) {
    const TextList* automatic = &kNone;
    // The first automatic entry with the service's name wins. Without one the empty list stays
    // selected, so make_lane falls back to the configured nodes.
    for (const auto& a : c.auto_.service) {
      if (a.name == s.name) {
        automatic = &a.items;
        break;
      }
    }
    in.services.emplace_back(s.name, make_lane(s.nodes, *automatic, c.serial));
  }
  return in;
}

std::string authorization_text(std::optional<std::string_view> v) {
  if (!v) return {};
  // One unacceptable byte rejects the whole value instead of being stripped: "a\nb" yields the
  // empty text.
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return {};
  return std::string(*v);
}

void apply_rules(AppliedRulesCell& cell, RawRouteConfig config, std::string authorization, bool reuse,
                 ClientFactoryBuilder& builder, AutoSelectionNotifier notifier,
                 std::optional<std::chrono::seconds> stored_client_duration) {
  auto shared_config = std::make_shared<const RawRouteConfig>(std::move(config));
  auto rules = compile_rule_set(*shared_config);
  const auto inputs = build_client_group_inputs(*shared_config, std::move(authorization));
  const auto duration = stored_client_duration.value_or(kDefaultClientDuration);
  auto previous = cell.load();
  std::shared_ptr<ClientFactory> clients;
  if (reuse && previous && previous->clients)
    clients = builder.rebuild(previous->clients, inputs, notifier, duration);
  else
    clients = builder.build_fresh(inputs, notifier, duration);
  // Storing comes last, so an exception while compiling or building leaves the previous snapshot
  // published.
  cell.store(std::make_shared<const AppliedRules>(
      AppliedRules{std::move(shared_config), std::move(rules), std::move(clients)}));
}

}  // namespace corvel::rules
