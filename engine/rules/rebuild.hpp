// Routing rebuild: applies a configuration, re-applies the node selection and
// publishes a new routing state for the route decision.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/async/clock.hpp"

#include "engine/infra/base/hook.hpp"
#include "engine/rules/applied_rules.hpp"
#include "engine/rules/node_select.hpp"
#include "engine/rules/route_decision.hpp"

namespace corvel::rules {

// Entries per routing cache for a memory pressure level (0 Normal, 1
// Elevated, 2 High, 3 Critical; other values read as Normal).
std::size_t routing_cache_capacity(int pressure_level);

RouteTarget make_route_target(const std::shared_ptr<ClientGroup>& group,
                              const std::shared_ptr<DirectPath>& direct, RouteHandles& handles);

// What every rebuild needs of the engine's other subsystems, for the engine's
// life. Each hook is required.
struct RebuildHooks {
  // The memory pressure level, which sets the routing caches' capacity.
  corvel::infra::Hook<int()> pressure_level;
  // Refreshes the DNS upstream configuration; runs also without rules.
  corvel::infra::Hook<void()> refresh_dns_upstreams;
  // Copies the system DNS servers into the routing object.
  corvel::infra::Hook<void()> copy_system_dns_servers;
  corvel::infra::Hook<void()> reset_dns_answer_cache;
  // Starts a named timer whose end logs the cost.
  corvel::infra::Hook<std::shared_ptr<void>(const std::string& name)> start_timer;
  // The routing caches' clock.
  const tavo::async::Clock& clock;
};

// What one full rebuild asks of its caller around the rules' own steps. Each
// step is required.
struct RebuildCallerSteps {
  // Replaces the API client when it has no endpoints (or always, with true).
  corvel::infra::Hook<void(bool always)> refresh_api_client;
  corvel::infra::Hook<asio::awaitable<void>()> restart_runtime_report;
  // Starts the background save of the route, DNS and synthetic-address files.
  corvel::infra::Hook<void()> spawn_persist_state_task;
};

// Builds and publishes a new routing state from the applied rules; the state
// it replaces is retired. Without applied rules only the DNS upstreams are
// refreshed.
void rebuild_cache(EngineContext& ctx, const AppliedRulesCell& applied, bool keep_names,
                   const RebuildHooks& hooks);

// What a routing rebuild applies the rules with. The builder and the notifier
// are required: every rebuild applies the rules through them.
struct RebuildInputs {
  std::optional<std::string> authorization_header;
  ClientFactoryBuilder& builder;
  corvel::infra::Hook<void(std::string_view message)> notifier;
  std::optional<std::chrono::seconds> client_duration;
  bool override_command = false;  // the console's override: always a new API client
};

asio::awaitable<void> rebuild_routing(EngineContext& ctx, AppliedRulesCell& applied, NodeSelector& selector,
                                      RawRouteConfig config, bool keep_names, bool reuse,
                                      const RebuildInputs& in, const RebuildHooks& hooks,
                                      const RebuildCallerSteps& steps);

}  // namespace corvel::rules
