// Routing features: the service's value and the user's override, merged into the effective
// value; an adoption brings the host's application learning, the mode in effect and the
// tunnel's rules in line with it. Adoptions run one at a time (the routing lock).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// {safe: true, fast: false, international: true, apps: true}
std::string routing_features_text(const RoutingFeatures& f);

// The shared step of both commands; the caller holds the routing lock.
asio::awaitable<void> adopt_routing_features(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                             std::optional<RoutingFeatures> server,
                                             std::optional<RoutingFeatures> override_value);

// Slot 46: the service's value (absent: keep the cached one). Always Done.
asio::awaitable<CommandResultMsg> routing_apply_server_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                            OptionalFeatures features);
// Slot 47: the user's override (absent or cleared: all on). Failed with code2 0 while overrides
// are not available, 1 (2) when override and service value share no mode (scope).
asio::awaitable<CommandResultMsg> routing_set_override_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                            OptionalFeatures features);

}  // namespace tavo::ffi
