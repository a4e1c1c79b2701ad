/*
 * Tells the service about mode switches, chosen regions and favourites, and decides what its
 * answer may still change locally. Selection changes are ordered by a counter per key: the caller
 * takes a new generation, passes it in, and the calls compare it again after the network wait, so
 * a late answer can't undo a newer change. The counters and the in-flight count share sync_m,
 * which is held just for the read or write. Favourites use no generation: the list is changed
 * first, the request follows, and the cache is written after an accepted answer.
 */
#include "core/vpn/region_actions.hpp"

#include "core/ffi/session_values.hpp"
#include "core/ffi/text.hpp"

namespace tavo::ffi {
namespace {

constexpr uint32_t kAppScope = 3;
constexpr uint32_t kSelectNodeFailed = 3;

const char* cache_key_of(uint32_t scope) {
    if (scope == 0) return "cache.region.global";
    if (scope == kAppScope) return "cache.app";
    return "cache.region.foreign";  // the local scope's favourites live in the foreign list
}

// Holds the in-flight count of region actions for the life of one call.
struct InFlight {
    // The reference stays valid because the coroutine that owns this object also holds the
    // context's shared_ptr as a parameter, and parameters outlive locals.
    DomainContext& ctx;
    // The count is raised before the request goes out and stays up across the wait, since the
    // object lives in the coroutine frame. A catalogue refresh that reads a count above zero
    // ignores the mode in its reply.
    explicit InFlight(DomainContext& c) : ctx(c) {
        std::lock_guard<std::mutex> lk(ctx.sync_m);
        ++ctx.region_actions_in_flight;
    }
    ~InFlight() {
        std::lock_guard<std::mutex> lk(ctx.sync_m);
        if (ctx.region_actions_in_flight > 0) --ctx.region_actions_in_flight;
    }
};

}  // namespace

void post_select_node_failed(const ReplyTarget& target) {
    UiEventMsg event;
    event.kind = kSelectNodeFailed;
    broadcast(target, std::move(event));
}

// "app" follows from t.app being set and not from the scope, so an app target without a name sends
// no "app" field, while favorite_region_body sends an empty one.
std::vector<BodyField> region_action_body(const RegionActionTarget& t) {
    std::vector<BodyField> fields;
    fields.emplace_back("code", t.code);
    if (t.scope != kAppScope) fields.emplace_back("mode", region_scope_text(t.scope));
    if (t.app) fields.emplace_back("app", *t.app);
    return fields;
}

std::vector<BodyField> favorite_region_body(const RegionActionTarget& t, bool favorite) {
    std::vector<BodyField> fields;
    fields.emplace_back("code", string_array_value({t.code}));
    fields.emplace_back("favorite", favorite);
    if (t.scope != kAppScope) fields.emplace_back("mode", region_scope_text(t.scope));
    if (t.scope == kAppScope) fields.emplace_back("app", t.app.value_or(std::string()));
    return fields;
}

// A key that was never bumped has no entry and matches no generation, not even the 0 that
// latest_sync_generation reports for it. Callers must pass a value obtained from
// bump_sync_generation.
bool lookup_catalog_entry(DomainContext& ctx, const std::string& key, uint64_t generation) {
    std::lock_guard<std::mutex> lk(ctx.sync_m);
    auto it = ctx.sync_generations.find(key);
    return it != ctx.sync_generations.end() && it->second == generation;
}

// A missing key starts at 0 and is raised at once, so the first change gets 1 and 0 keeps meaning
// "not changed yet".
uint64_t bump_sync_generation(DomainContext& ctx, const std::string& key) {
    std::lock_guard<std::mutex> lk(ctx.sync_m);
    return ++ctx.sync_generations[key];
}

uint64_t latest_sync_generation(DomainContext& ctx, const std::string& key) {
    std::lock_guard<std::mutex> lk(ctx.sync_m);
    auto it = ctx.sync_generations.find(key);
    return it == ctx.sync_generations.end() ? 0 : it->second;
}

uint64_t region_actions_in_flight(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.sync_m);
    return ctx.region_actions_in_flight;
}

// Changes neither state nor generations; the caller acts on the outcome. A request judged invalid
// is not_applicable and posts no event even with `notify` set.
asio::awaitable<SyncOutcome> select_region_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                RegionActionTarget region, bool notify) {
    auto result = co_await api_call(ctx, target, api_request(ApiOp::selectRegion, region_action_body(region)),
                                    api::read_ack);
    if (result.outcome.failure == ApiFailure::invalid_request) co_return SyncOutcome::not_applicable;
    if (result.outcome.succeeded()) co_return SyncOutcome::accepted;
    if (notify) post_select_node_failed(target);
    co_return SyncOutcome::failed;
}

// With `apply_on_success` false the local mode is left to the caller, as region_rule_sync needs.
// With `guard` false an accepted answer is applied whatever the generation; the signed-out branch
// doesn't check it either, as it makes no network call.
asio::awaitable<SyncOutcome> mode_region_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target, uint8_t mode,
                                              bool apply_on_success, bool guard, uint64_t mode_generation) {
    InFlight in_flight(*ctx);
    if (snapshot_inputs(*ctx).token.empty()) {
        if (apply_on_success) sync_mode_state(*ctx, target, mode);
        co_return SyncOutcome::accepted;
    }
    std::vector<BodyField> fields;
    // Anything but 0 goes out as "advance", so mode 2 (none) must not be passed.
    fields.emplace_back("mode", mode == 0 ? "global" : "advance");
    auto result = co_await api_call(ctx, target, api_request(ApiOp::modeRegion, fields), api::read_ack);
    if (result.outcome.failure == ApiFailure::invalid_request) co_return SyncOutcome::not_applicable;
    if (!result.outcome.succeeded()) co_return SyncOutcome::failed;
    // The generation is compared after the wait because it can move meanwhile: a call made with 5
    // finds 6 after another switch and leaves the newer mode alone.
    if (apply_on_success && (!guard || lookup_catalog_entry(*ctx, kModeSyncKey, mode_generation))) {
        sync_mode_state(*ctx, target, mode);
    }
    co_return SyncOutcome::accepted;
}

asio::awaitable<RuleSyncOutcome> region_rule_sync(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                  uint8_t mode, uint8_t rollback_mode, std::string region_key,
                                                  uint64_t region_generation, uint64_t mode_generation, bool notify) {
    // The mode takes effect before the service answers, which is why a refusal needs
    // `rollback_mode`.
    sync_mode_state(*ctx, target, mode);
    SyncOutcome sent = co_await mode_region_call(ctx, target, mode, false, true, mode_generation);
    // This outcome comes before the generation checks and without a rollback, so the mode set
    // above stays.
    if (sent == SyncOutcome::not_applicable) co_return RuleSyncOutcome::not_applicable;
    // A newer change of the region makes the result stale even when the service accepted the mode.
    if (!lookup_catalog_entry(*ctx, region_key, region_generation)) co_return RuleSyncOutcome::stale;
    if (sent == SyncOutcome::accepted) co_return RuleSyncOutcome::accepted;
    // The region's key may differ from the mode's, so the region can still be newest while the
    // mode has moved on. Rolling back then would overwrite the newer mode.
    if (!lookup_catalog_entry(*ctx, kModeSyncKey, mode_generation)) co_return RuleSyncOutcome::stale;
    sync_mode_state(*ctx, target, rollback_mode);
    if (!notify) co_return RuleSyncOutcome::rolled_back;
    post_select_node_failed(target);
    co_return RuleSyncOutcome::rolled_back_with_event;
}

uint64_t op_favorite_region(uint64_t client, uint32_t scope, std::string app, std::string code, bool favorite) {
    if (scope > kAppScope) return 0;
    RegionActionTarget region{std::move(code), std::nullopt, scope};
    if (scope == kAppScope) region.app = std::move(app);
    // The coroutine reads `region` and `favorite` through the closure, so the closure must live
    // until the coroutine has finished.
    JobBody body = [region, favorite](std::shared_ptr<DomainContext> ctx,
                                      ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        std::string key = cache_key_of(region.scope);
        // The list as it stood before the change is what the cache holds.
        seed_cache_memo(*ctx, key);
        VpnInputs inputs = snapshot_inputs(*ctx);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            VpnState& s = ctx->state;
            std::vector<RegionEntry>* list = nullptr;
            if (region.scope == 0) {
                list = &s.global_regions;
            } else if (region.scope != kAppScope) {
                list = &s.foreign_regions;
            } else {
                // An unknown application leaves `list` null: nothing changes locally, yet the
                // request is still sent.
                for (auto& a : s.apps) {
                    if (a.name == *region.app) {
                        list = &a.regions;
                        break;
                    }
                }
            }
            bool changed = false;
            if (list != nullptr) {
                for (auto& r : *list) {
                    // Comparing the flag keeps a repeated request from announcing a catalogue
                    // change. There is no break, so repeated codes are all updated.
                    if (r.code == region.code && r.is_favorite != favorite) {
                        r.is_favorite = favorite;
                        changed = true;
                    }
                }
            }
            // The view is derived after the flags are set, so it reflects the new favourite.
            uint64_t mask = derive_view_state(s, inputs) | (changed ? kPartCatalogue : 0);
            queue_state_parts(*ctx, s, mask);
        }
        // Runs once state_m is released and before the request, so the interface doesn't wait for
        // the service.
        flush_ui_events(*ctx);
        auto result = co_await api_call(ctx, t, api_request(ApiOp::favoriteRegion, favorite_region_body(region, favorite)),
                                        api::read_ack);
        // Accepted: the cache follows the list (the flag stays also when refused).
        if (result.outcome.succeeded()) persist_cache_key(*ctx, t, key);
        co_return user_error_code(result.outcome, t.request_id);
    };
    return post_domain_job(client, "favorite_region", 7, std::move(body));
}

}  // namespace tavo::ffi
