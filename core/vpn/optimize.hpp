// The automatic node optimisation: the user's pinned nodes per scope (manual selections), the
// five-minute pause of the engine's own choice after a pin, and the payload that tells the
// tunnel which nodes to use ("vpn.optimize"). Also the optimisation commands of the table.
//
// Every decision works on an OptimizeView, a copy of the domain state taken under its lock;
// the manual selections have their own lock and the two are never held together.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

inline constexpr uint32_t kScopeGlobal = 0, kScopeLocal = 1, kScopeForeign = 2, kScopeApp = 3;
inline constexpr int64_t kAutoOptimizePauseMs = 300000;

// "OptimizeNodeSelectionScope.global" ... and the short names "global" ...
std::string optimize_scope_text(uint32_t scope);
std::string optimize_scope_short(uint32_t scope);

struct OptimizeView {
    std::optional<int64_t> paused_until;
    std::string global_code, local_code;
    std::string foreign_code;  // "DIRECT" while international routing is off
    PairList app_selections;   // empty while per-application routing is off
    std::vector<RegionEntry> global_regions, local_regions, foreign_regions;
    std::vector<AppEntry> apps;
    bool auto_optimize = true;
    uint8_t mode = 2;  // in effect: 0 global, 1 advance, 2 none
};
OptimizeView snapshot_optimize_view(DomainContext& ctx);

// The region in force for a scope (empty when the scope is not in use in the mode).
std::string current_scope_selection(const OptimizeView& view, uint32_t scope, const std::string& app);
// The scope's region list; the local scope falls back to the foreign list while its own is empty.
const std::vector<RegionEntry>& scope_regions(const OptimizeView& view, uint32_t scope, const std::string& app);
// True when a region of that code lists a node of that code (codes trimmed, case ignored).
bool is_child_node(std::string_view region, std::string_view node, const std::vector<RegionEntry>& regions);

struct OptimizePayload {
    std::optional<std::string> local, across;
    std::vector<std::pair<std::string, std::optional<std::string>>> service;
    bool auto_local = false, auto_across = false;
    std::vector<std::pair<std::string, bool>> auto_service;
    bool operator==(const OptimizePayload&) const = default;
};
struct OptimizePlan {
    OptimizePayload payload;
    std::vector<std::tuple<uint32_t, std::string, uint64_t>> keys;  // scope, app, sequence
};
OptimizePlan build_optimize_plan(DomainContext& ctx, const OptimizeView& view, int64_t now);
// A MessagePack map {local, across, service, auto_local, auto_across, auto_service}.
std::string encode_optimize_payload(const OptimizePayload& payload);
// The payload as the sync log shows it.
std::string optimize_payload_text(const OptimizePayload& payload);

// The wall clock of the VPN flow's services, in ms.
int64_t optimize_now();

// Sends the payload to the tunnel while connected. True when delivered, stale or nothing to do.
asio::awaitable<bool> sync_optimize_selection(std::shared_ptr<DomainContext> ctx, ReplyTarget target);
// Starts (or extends) the five-minute pause while automatic optimisation is on.
void pause_auto_optimize(DomainContext& ctx, const ReplyTarget& target);
// Drops selections that no longer fit the regions in force and tidies the pause.
void clear_auto_optimize_pause(DomainContext& ctx, const ReplyTarget& target);
// The pause timer's wake-up: acts only while `epoch` is still the current pause epoch.
asio::awaitable<void> end_auto_optimize_pause(std::shared_ptr<DomainContext> ctx, uint64_t epoch);

// The commands.
asio::awaitable<CommandResultMsg> select_optimize_node_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                            uint32_t scope, std::string region, std::string node,
                                                            std::string app);
asio::awaitable<CommandResultMsg> clear_optimize_node_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                           uint32_t scope, std::string region, std::string app);
asio::awaitable<CommandResultMsg> set_auto_optimize_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                         bool on);
asio::awaitable<CommandResultMsg> clear_skeins_local_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

}  // namespace tavo::ffi
