// The routing part of the engine services on the rules library: route and
// catalogue caches in the data directory (private atomic file store), rule
// application, and the node choice behind optimise, route_next and the
// auto-selected nodes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/infra/base/hook.hpp"
#include "engine/lifecycle/services.hpp"
#include "engine/rules/caches.hpp"
#include "engine/rules/rebuild.hpp"
#include "engine/rules/route_decision.hpp"

namespace corvel::lifecycle {

class EngineDnsPipeline;

// Each hook and service is required (null services are refused).
struct RulesRoutingOptions {
  // Messages of the proxy groups (kind "auto").
  corvel::infra::Hook<void(std::string_view message)> auto_notify;
  // Synthetic destinations of the DNS side, for the route decision.
  std::shared_ptr<corvel::rules::FakeIpLookup> fake_ips;
  // The DNS pipeline: routes names over the published routing state; each
  // rebuild refreshes its upstreams.
  std::shared_ptr<EngineDnsPipeline> dns;
  // The configured "authorization" request header, handed to the proxy
  // clients (as the empty text unless it is visible ASCII).
  std::optional<std::string> authorization_header;
  // The runtime the proxy clients' background work runs on (probe sweeps,
  // carrier maintenance).
  asio::any_io_executor executor;
};

// The engine's side of every rebuild: the DNS pipeline's hooks (reading the
// applied rules of `applied`), the memory pressure level, the engine's timer
// lines and the system clock.
corvel::rules::RebuildHooks engine_rebuild_hooks(EngineDnsPipeline& dns, const corvel::rules::AppliedRulesCell& applied);

// The catalogue store of the data directory (catalog.bin and catalog.etag, loaded
// now, and the handle of catalog.seed), opened first when the engine is created.
std::shared_ptr<corvel::rules::CatalogStore> open_catalog_store(const std::string& data_dir);

// `catalog` is the store open_catalog_store opened for the same directory (its
// seed already taken over). `request_partial_rebuild` queues the partial rebuild
// after a node change made outside the runtime (the C interface's optimize and
// route_next).
std::shared_ptr<RoutingRules> make_rules_routing(const std::string& data_dir,
                                                 std::shared_ptr<corvel::rules::CatalogStore> catalog,
                                                 corvel::infra::Hook<void()> request_partial_rebuild,
                                                 RulesRoutingOptions options);

// The engine's default services (`make_default_services`) as a factory.
ServicesFactory engine_services_factory();

}  // namespace corvel::lifecycle
