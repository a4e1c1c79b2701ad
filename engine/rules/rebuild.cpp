/*
 * Rebuilds what route decisions read after a configuration change. rebuild_routing applies the
 * configuration, puts the node selection back and then calls rebuild_cache, which fills a fresh
 * RoutingState and swaps it into the context in one step. Readers therefore get either the old
 * state or the finished new one.
 */
#include "engine/rules/rebuild.hpp"

#include "engine/rules/log.hpp"

namespace corvel::rules {

std::size_t routing_cache_capacity(int level) {
  switch (level) {
    case 1:
      return 1024;
    case 2:
      return 256;
    case 3:
      return 64;
    default:
      return 4096;
  }
}

// A missing group falls back to the direct path, so a service without a client group still gets a
// target.
RouteTarget make_route_target(const std::shared_ptr<ClientGroup>& group,
                              const std::shared_ptr<DirectPath>& direct, RouteHandles& handles) {
  if (group) return RouteTarget::to_proxy(handles.new_proxy_target(group));
  return RouteTarget::to_direct(direct);
}

void rebuild_cache(EngineContext& ctx, const AppliedRulesCell& applied, bool keep_names,
                   const RebuildHooks& hooks) {
  auto timer = hooks.start_timer("network rebuild");
  auto snapshot = applied.load();
  if (!snapshot) {
    log(LogLevel::Warn, log_target::kRouting, "rebuild_cache: rules not applied yet");
  } else {
    auto rules = snapshot->rules;
    auto clients = snapshot->clients;
    auto& handles = *ctx.handles;
    auto state = std::make_shared<RoutingState>();
    // Made first because every target without a group shares this one path.
    state->direct = handles.new_direct_path();
    state->local = make_route_target(clients ? clients->fallback_group() : nullptr, state->direct, handles);
    state->gateway =
        make_route_target(clients ? clients->preferred_group() : nullptr, state->direct, handles);
    for (const auto& [name, nodes] : clone_service_nodes(*rules))
      state->targets.insert_or_assign(
          name, make_route_target(clients ? clients->find_group(name) : nullptr, state->direct, handles));
    const std::size_t capacity = routing_cache_capacity(hooks.pressure_level());
    state->name2ip_cache = new_routing_cache(capacity, &hooks.clock);
    if (keep_names) {
      // The first build finds no earlier state and starts with an empty cache.
      if (auto old = ctx.routing_state.load(); old && old->name2ip_cache) {
        auto entries = old->name2ip_cache->entries();
        // least recently used first, so the most recent stay under a smaller capacity
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
          state->name2ip_cache->insert(it->first, it->second);
      }
    }
    // Starts empty even with keep_names, because it holds routes worked out from the rules being
    // replaced.
    state->domain_cache = new_routing_cache_plain(capacity, &hooks.clock);
    state->rules = std::move(rules);
    // The old state is retired only after the swap, when new loads can no longer pick it up.
    auto old = ctx.routing_state.exchange(std::shared_ptr<const RoutingState>(std::move(state)));
    if (old) handles.retire_routing_state(*old);
  }
  hooks.refresh_dns_upstreams();
}

// The reference arguments must outlive the coroutine, which may suspend at the report restart and
// uses steps again afterwards.
asio::awaitable<void> rebuild_routing(EngineContext& ctx, AppliedRulesCell& applied, NodeSelector& selector,
                                      RawRouteConfig config, bool keep_names, bool reuse,
                                      const RebuildInputs& in, const RebuildHooks& hooks,
                                      const RebuildCallerSteps& steps) {
  auto timer = hooks.start_timer("rebuild");
  hooks.copy_system_dns_servers();
  steps.refresh_api_client(in.override_command);
  apply_rules(applied, std::move(config), authorization_text(in.authorization_header), reuse, in.builder,
              in.notifier, in.client_duration);
  // Must follow apply_rules, as it acts on the factory then current, and precedes rebuild_cache so
  // that the new state is published with the chosen nodes already set.
  selector.refresh_node_selection();
  if (!keep_names) hooks.reset_dns_answer_cache();
  rebuild_cache(ctx, applied, keep_names, hooks);
  co_await steps.restart_runtime_report();
  steps.spawn_persist_state_task();
}

}  // namespace corvel::rules
