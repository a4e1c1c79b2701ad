// The region catalogue: per scope (0 global, 1 local, 2 foreign) the regions offered, the
// region selected and its display name, whether the scope is usable, the recent codes and the
// node addresses that bypass the tunnel, filled from the service's region lists.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// A copy of the select code of a scope (0 global, 1 local, 2 foreign), taken under the
// state lock; a region list whose select code differs marks the rules as out of date.
std::string read_region_text(DomainContext& ctx, uint32_t scope);

// The text shown for a selection code: the labels of the pseudo codes ("ready", "direct",
// "fastest"), for "intelligent" the given display text while connected (else the auto label),
// any other code's display text unchanged.
std::string selection_display_text(const std::string& code, const std::string& display, bool connected,
                                   const VpnInputs& labels);

// The label of a node the engine chose by itself: the auto label, U+30FB and the display text
// of the node code without its digits, looked up in the region lists in order.
std::string auto_node_label(const std::string& node_code, bool connected, const VpnInputs& labels,
                            const std::vector<const std::vector<RegionEntry>*>& lists);

// The recent codes of a scope: the service's list without repeats, at most 10.
std::vector<std::string> merge_recent_codes(const std::vector<std::string>& reply_recent);

// Fetches the three scopes' region lists at once and applies each accepted one; true only
// when all three were applied (the applied ones stay when another fails).
asio::awaitable<bool> refresh_node_regions(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

}  // namespace tavo::ffi
