// Choosing a region: the global, local, foreign and application scopes (table slot 28) and an
// application's acceleration (slot 30). A choice is applied at once, told to the service
// (`selectRegion`), followed by the rules while the tunnel runs, and rolled back when the
// service refuses it. A choice that needs another mode switches the mode first.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

struct SelectRequest {
    uint32_t scope = 0;  // 0 global, 1 local, 2 foreign, 3 app
    std::string app, code, name;
    bool notify_failure = false;
    bool in_background = false;
};

// The select command: NotAllowed when the scope's routing features are off, Done when the
// choice holds or a newer choice overtook it, Failed when the service or the tunnel refused
// it (the earlier choice restored where the service refused), Cancelled for a background
// choice whose request was cancelled.
asio::awaitable<CommandResultMsg> select_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                              SelectRequest request);

// An application's region choice (also behind the acceleration switch).
asio::awaitable<CommandResultMsg> select_app_region_with_rule_sync(std::shared_ptr<DomainContext> ctx,
                                                                   ReplyTarget target, std::string app,
                                                                   std::string code, std::string name,
                                                                   bool notify_failure);

// Acceleration on selects the application's restore value (else "intelligent"); off selects
// "ready" and keeps the region it had as the restore value.
asio::awaitable<CommandResultMsg> set_app_acceleration_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                            std::string app, bool on);

// The restore value an application keeps when its code becomes `code` after `previous`.
std::optional<std::string> next_restore_value(const std::string& code, const std::optional<std::string>& previous,
                                              const std::optional<std::string>& current_restore);

}  // namespace tavo::ffi
