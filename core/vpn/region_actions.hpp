// The region actions told to the service: the mode, a region chosen for a scope, and a
// region marked or unmarked as favourite. Mode and selection calls are guarded by the
// selection-sync generations, so that an older change neither re-applies nor rolls back a
// newer one.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ffi/api_ops.hpp"

namespace tavo::ffi {

// A region of a scope (0 global, 1 local, 2 foreign, 3 app); `app` names the application.
struct RegionActionTarget {
    std::string code;
    std::optional<std::string> app;
    uint32_t scope = 0;
};

// The key under which the selection sync keeps the generation of everything the rules depend
// on: mode switches and the selections of the global, foreign and application scopes.
inline constexpr const char* kRulesSyncKey = "rules";
// A mode change is ordered with the rules.
inline constexpr const char* kModeSyncKey = kRulesSyncKey;

enum class SyncOutcome : uint8_t { accepted, failed, not_applicable };
enum class RuleSyncOutcome : uint8_t { accepted, not_applicable, rolled_back_with_event, rolled_back, stale };

// Posts `selectNodeFailed` to the interface.
void post_select_node_failed(const ReplyTarget& target);

// "code", "mode" (not for the app scope) and "app" (when the target has one).
std::vector<BodyField> region_action_body(const RegionActionTarget& target);
// "code" as a one-element list, "favorite", "mode" (not for the app scope), "app" (app scope only).
std::vector<BodyField> favorite_region_body(const RegionActionTarget& target, bool favorite);

// True when the selection sync holds exactly this generation for the key.
bool lookup_catalog_entry(DomainContext& ctx, const std::string& key, uint64_t generation);
// Records a local change of a key; returns its new generation.
uint64_t bump_sync_generation(DomainContext& ctx, const std::string& key);
uint64_t region_actions_in_flight(DomainContext& ctx);
// The key's latest generation (0 before its first change).
uint64_t latest_sync_generation(DomainContext& ctx, const std::string& key);

asio::awaitable<SyncOutcome> select_region_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                RegionActionTarget region, bool notify);
// `mode` 0 global, 1 advance. Signed out, nothing is sent and the call counts as accepted.
asio::awaitable<SyncOutcome> mode_region_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target, uint8_t mode,
                                              bool apply_on_success, bool guard, uint64_t mode_generation);
// The mode update that accompanies a region change, rolled back to `rollback_mode` when the
// service refuses it while both changes are still the newest.
asio::awaitable<RuleSyncOutcome> region_rule_sync(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                  uint8_t mode, uint8_t rollback_mode, std::string region_key,
                                                  uint64_t region_generation, uint64_t mode_generation, bool notify);

// Table slot 39.
uint64_t op_favorite_region(uint64_t client, uint32_t scope, std::string app, std::string code, bool favorite);

}  // namespace tavo::ffi
