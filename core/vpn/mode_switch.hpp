// The mode switch with rule sync (table slot 27).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// `requested` 0 global, 1 advance. Ends NotAllowed when the mode's routing feature is off,
// Done when it is in effect already or a newer mode or selection change overtook this one,
// Failed (the earlier mode restored, except when nothing could be sent) when the service or
// the tunnel refused it.
asio::awaitable<CommandResultMsg> switch_mode_with_rule_sync(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                             uint8_t requested, bool notify_failure,
                                                             bool show_top_tip);
// Under the state lock: stores the flag; answers the status part's bit when it changed, else 0.
uint64_t store_rules_dirty(VpnState& s, bool dirty);
// Stores the flag and publishes the status part when it changed.
void set_rules_dirty(DomainContext& ctx, bool dirty);
bool rules_dirty(DomainContext& ctx);

}  // namespace tavo::ffi
