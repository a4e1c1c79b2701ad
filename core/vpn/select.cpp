// Region choices with rule sync.
#include "core/vpn/select.hpp"

#include <algorithm>

#include "core/ffi/text.hpp"
#include "core/vpn/app_support.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/region_actions.hpp"
#include "core/vpn/region_catalog.hpp"
#include "core/vpn/rule_push.hpp"

namespace tavo::ffi {
namespace {

constexpr uint32_t kGlobal = 0, kLocal = 1, kForeign = 2, kApp = 3;

CommandResultMsg ended(uint32_t outcome) {
    CommandResultMsg r;
    r.outcome = outcome;
    return r;
}

std::string scope_key(uint32_t scope) { return scope == kGlobal ? "global" : scope == kLocal ? "local" : "foreign"; }
// Kept apart from the scope keys and the rules key whatever the application is called.
std::string app_key(const std::string& app) { return "app:" + app; }

// Filled under one lock, so status, mode and features belong to the same moment.
struct Snapshot {
    uint8_t status = kDisconnected;
    uint8_t mode = 2;
    RoutingFeatures features;
};

Snapshot snapshot(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    return {ctx.state.presence.status, ctx.state.effective_mode, ctx.state.effective_features};
}

// The name a scope shows now: the automatic node's label while connected, else its select name.
std::string scope_name(DomainContext& ctx, uint32_t scope) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    const auto& s = ctx.state;
    const auto& label = scope == kGlobal ? s.details_text1 : scope == kLocal ? s.details_text2 : s.details_text3;
    if (s.presence.status == kConnected && label) return *label;
    return scope == kGlobal ? s.global_name : scope == kLocal ? s.local_name : s.foreign_name;
}

uint32_t outcome_of_mode_sync(RuleSyncOutcome o) {
    switch (o) {
        case RuleSyncOutcome::accepted: return kOutcomeDone;
        // A stale sync means a newer change has taken over, which ends this choice without an
        // error.
        case RuleSyncOutcome::stale: return kOutcomeDone;
        default: return kOutcomeFailed;
    }
}

// `generation` is the number bump_sync_generation gave for `key`; false is taken to mean that a
// newer change of that key has begun.
bool current(DomainContext& ctx, const std::string& key, uint64_t generation) {
    return lookup_catalog_entry(ctx, key, generation);
}

// After an accepted choice while the tunnel is up: the rules follow unless a newer change of
// the same key or of the rules came in between.
asio::awaitable<CommandResultMsg> rule_sync(std::shared_ptr<DomainContext> ctx, ReplyTarget t, std::string key,
                                            uint64_t generation, uint64_t rules_generation) {
    if (!current(*ctx, key, generation)) co_return ended(kOutcomeDone);
    const int pushed = co_await set_vpn_rules(ctx, t);
    // Checked again after the push, which suspends: an overtaken choice ends as Done even when the
    // push failed, since the newer change reports its own outcome.
    if (!current(*ctx, key, generation) || !current(*ctx, kRulesSyncKey, rules_generation))
        co_return ended(kOutcomeDone);
    co_return ended(pushed == 0 ? kOutcomeDone : kOutcomeFailed);
}

// Global, local and foreign scopes in the foreground.
asio::awaitable<CommandResultMsg> select_scope(std::shared_ptr<DomainContext> ctx, ReplyTarget t, uint32_t scope,
                                               std::string code, std::string name, bool notify) {
    // The local scope needs neither a rule push nor a certain mode: build_vpn_rules takes no local
    // region from the state and writes DIRECT in that slot in mode 1.
    const bool ruled = scope != kLocal;
    const std::string key = scope_key(scope);
    // Both numbers are taken before anything suspends, so older choices still waiting see
    // themselves overtaken. A global and a foreign choice have different keys but share the rules
    // key.
    const uint64_t gr = ruled ? bump_sync_generation(*ctx, kRulesSyncKey) : 0;
    const uint64_t gs = bump_sync_generation(*ctx, key);
    const Snapshot before = snapshot(*ctx);
    const bool disconnected = before.status == kDisconnected;
    // Kept for the rollback, before the mode switch or the service call can suspend.
    const std::string previous_code = read_region_text(*ctx, scope);
    const std::string previous_name = scope_name(*ctx, scope);

    if (ruled) {
        const uint8_t needed = scope == kGlobal ? 0 : 1;
        // The mode is switched only while disconnected. Example: a global choice in mode 1 needs
        // 0, so region_rule_sync is asked to go from 1 to 0 before the region changes.
        if (disconnected && before.mode != needed) {
            RuleSyncOutcome synced =
                co_await region_rule_sync(ctx, t, needed, before.mode, key, gs, gr, notify);
            if (synced != RuleSyncOutcome::accepted) co_return ended(outcome_of_mode_sync(synced));
        }
        if (!current(*ctx, kRulesSyncKey, gr)) co_return ended(kOutcomeDone);
    }
    const VpnInputs labels = snapshot_inputs(*ctx);
    // A foreign name is turned into its display text before it is stored, on the way back as well;
    // the other scopes store the name as given.
    auto stored_name = [&](const std::string& c, const std::string& n) {
        return scope == kForeign ? selection_display_text(c, n, false, labels) : n;
    };
    apply_select_code(*ctx, t, scope, code);
    apply_select_name(*ctx, t, scope, stored_name(code, name));

    // Named, not a temporary: GCC 12 copies a braced temporary into the callee's frame bitwise.
    RegionActionTarget chosen{code, std::nullopt, scope};
    SyncOutcome told = co_await select_region_call(ctx, t, chosen, false);
    // Ends as Failed with the new choice left in place; the rollback below belongs to a refusal.
    if (told == SyncOutcome::not_applicable) co_return ended(kOutcomeFailed);
    // A newer choice owns the state from here, and restoring the previous values would overwrite
    // it.
    if (!current(*ctx, key, gs)) co_return ended(kOutcomeDone);
    if (told == SyncOutcome::accepted) {
        if (!ruled || disconnected) co_return ended(kOutcomeDone);
        co_return co_await rule_sync(ctx, t, key, gs, gr);
    }
    apply_select_code(*ctx, t, scope, previous_code);
    apply_select_name(*ctx, t, scope, scope == kForeign ? stored_name(previous_code, previous_name) : previous_name);
    if (notify) post_select_node_failed(t);
    co_return ended(kOutcomeFailed);
}

bool request_cancelled(DomainContext& ctx, uint64_t request) {
    std::lock_guard<std::mutex> lk(ctx.sync_m);
    return ctx.cancelled_requests.count(request) != 0;
}

// The background form (global and foreign scopes): the service first, the local choice only
// once it accepted and nothing changed meanwhile; otherwise everything goes back.
asio::awaitable<CommandResultMsg> select_in_background(std::shared_ptr<DomainContext> ctx, ReplyTarget t,
                                                       uint32_t scope, std::string code, std::string name) {
    const uint8_t scope_mode = scope == kGlobal ? 0 : 1;
    const std::string key = scope_key(scope);
    const std::string token = snapshot_inputs(*ctx).token;
    const uint8_t status = read_state_flag(*ctx);
    // Whether the choice is still permitted and wanted: same token and status as at the start, not
    // cancelled, the mode that belongs to the scope, and its features on. The background form
    // switches no mode, so a global choice in mode 1 fails here before the service is asked.
    auto guard_a = [&] {
        const Snapshot now = snapshot(*ctx);
        const bool allowed = scope_mode == 0 ? now.features.safe() : now.features.fast();
        return snapshot_inputs(*ctx).token == token && !request_cancelled(*ctx, t.request_id) &&
               now.mode == scope_mode && now.status == status && allowed &&
               (scope != kForeign || now.features.international());
    };
    bool success = false;
    if (guard_a()) {
        const uint64_t gr = bump_sync_generation(*ctx, kRulesSyncKey);
        const uint64_t gs = bump_sync_generation(*ctx, key);
        // Whether this choice still owns the state. It leaves out cancellation, status and
        // features, so a cancelled choice can still be rolled back.
        auto guard_b = [&] {
            return snapshot_inputs(*ctx).token == token && snapshot(*ctx).mode == scope_mode &&
                   current(*ctx, kRulesSyncKey, gr) && current(*ctx, key, gs);
        };
        const std::string restore_code = read_region_text(*ctx, scope);
        const std::string restore_name = scope_name(*ctx, scope);
        RegionActionTarget chosen{code, std::nullopt, scope};
        SyncOutcome told = co_await select_region_call(ctx, t, chosen, false);
        if (told == SyncOutcome::accepted && guard_b() && guard_a()) {
            apply_select_code(*ctx, t, scope, code);
            apply_select_name(*ctx, t, scope, name);
            // Connected needs the rules pushed, disconnected does not; in any other status the
            // choice counts as failed and is taken back.
            const uint8_t now = read_state_flag(*ctx);
            if (now == kConnected) {
                const int pushed = co_await set_vpn_rules(ctx, t);
                success = pushed == 0 && guard_a() && guard_b();
            } else {
                success = now == kDisconnected && guard_a() && guard_b();
            }
        }
        // Example: a cancel arriving during the service call fails guard_a but not guard_b, so the
        // old code and name are restored and the service is told the old region. If a newer change
        // came in, guard_b fails and nothing is restored, since that would overwrite the newer
        // choice.
        if (!success && guard_b()) {
            apply_select_code(*ctx, t, scope, restore_code);
            apply_select_name(*ctx, t, scope, restore_name);
            RegionActionTarget restore{restore_code, std::nullopt, scope};
            SyncOutcome back = co_await select_region_call(ctx, t, restore, false);
            if (back != SyncOutcome::accepted) log_to(t, 2, "background region server rollback failed");
            // The tunnel may already carry the abandoned region; this push sends the rules of the
            // restored state.
            if (guard_b() && read_state_flag(*ctx) == kConnected) {
                const int pushed = co_await set_vpn_rules(ctx, t);
                if (pushed != 0) log_to(t, 2, "background region rule rollback unconfirmed");
            }
        }
    }
    // Read before the erase, and the erase comes after the last guard_a, which looks the request
    // up in the same set. A cancel that came too late to stop a success is not reported.
    const bool cancelled = request_cancelled(*ctx, t.request_id);
    {
        std::lock_guard<std::mutex> lk(ctx->sync_m);
        ctx->cancelled_requests.erase(t.request_id);
    }
    if (success) co_return ended(kOutcomeDone);
    co_return ended(cancelled ? kOutcomeCancelled : kOutcomeFailed);
}

}  // namespace

// Only "ready" keeps a restore value; another code clears it. Going to "ready" from "JP" keeps
// "JP", from "intelligent" keeps "INTELLIGENT", from "direct" keeps none, and from "ready" leaves
// the present value, so switching off twice loses nothing. Letter case is ignored when comparing.
std::optional<std::string> next_restore_value(const std::string& code, const std::optional<std::string>& previous,
                                              const std::optional<std::string>& current_restore) {
    if (unicode_lower(code) != "ready") return std::nullopt;
    if (!previous) return std::nullopt;
    const std::string before = unicode_lower(*previous);
    if (before == "ready") return current_restore;
    if (before == "intelligent") return std::string("INTELLIGENT");
    if (before == "direct") return std::nullopt;
    return previous;
}

asio::awaitable<CommandResultMsg> select_app_region_with_rule_sync(std::shared_ptr<DomainContext> ctx,
                                                                   ReplyTarget t, std::string app,
                                                                   std::string code, std::string name,
                                                                   bool notify) {
    Snapshot before = snapshot(*ctx);
    // Checked before the counters move, so a choice that is not allowed overtakes no other.
    if (!before.features.fast() || !before.features.apps()) co_return ended(kOutcomeNotAllowed);
    const std::string key = app_key(app);
    const uint64_t gr = bump_sync_generation(*ctx, kRulesSyncKey);
    const uint64_t ga = bump_sync_generation(*ctx, key);
    before = snapshot(*ctx);
    const bool disconnected = before.status == kDisconnected;
    OrderedPairs codes, names;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Copied as a pair before the change: the new lists are built from them, and a refusal by
        // the service puts them back.
        codes = ctx->state.app_select_codes;
        names = ctx->state.app_select_names;
    }
    // Application choices need mode 1; as with the scopes, the switch happens only while
    // disconnected.
    if (disconnected && before.mode != 1) {
        RuleSyncOutcome synced = co_await region_rule_sync(ctx, t, 1, before.mode, key, ga, gr, notify);
        if (synced != RuleSyncOutcome::accepted) co_return ended(outcome_of_mode_sync(synced));
    }
    if (!current(*ctx, kRulesSyncKey, gr)) co_return ended(kOutcomeDone);

    OrderedPairs new_codes = codes, new_names = names;
    upsert_pair(new_codes, app, code);
    upsert_pair(new_names, app, name);
    persist_app_select_code(*ctx, t, std::move(new_codes));
    persist_app_select_name(*ctx, t, std::move(new_names));
    std::optional<std::string> previous_code;
    // Searched in the old list, as the new one already holds the chosen code.
    for (const auto& [n, c] : codes)
        if (n == app) {
            previous_code = c;
            break;
        }

    // The restore value: the region to return to when acceleration is switched on again.
    std::optional<std::optional<std::string>> kept_restore;  // set when the application is listed
    std::vector<AppEntry> apps;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        apps = ctx->state.apps;
    }
    for (auto& entry : apps) {
        if (entry.name != app) continue;
        // Sets the outer optional even when the application has no restore value, so the rollback
        // can tell "none before" from "not listed".
        kept_restore.emplace(entry.restore);
        entry.restore = next_restore_value(code, previous_code, entry.restore);
        break;
    }
    if (kept_restore) persist_app_cache(*ctx, t, apps);

    RegionActionTarget chosen{code, app, kApp};
    SyncOutcome told = co_await select_region_call(ctx, t, chosen, false);
    if (told == SyncOutcome::not_applicable) co_return ended(kOutcomeFailed);
    if (!current(*ctx, key, ga)) co_return ended(kOutcomeDone);
    if (told == SyncOutcome::accepted) {
        if (disconnected) co_return ended(kOutcomeDone);
        co_return co_await rule_sync(ctx, t, key, ga, gr);
    }
    persist_app_select_code(*ctx, t, std::move(codes));
    persist_app_select_name(*ctx, t, std::move(names));
    if (kept_restore) {
        {
            // The list is read afresh because it may have changed during the service call; only
            // this application's restore value goes back.
            std::lock_guard<std::mutex> lk(ctx->state_m);
            apps = ctx->state.apps;
        }
        for (auto& entry : apps)
            if (entry.name == app) entry.restore = *kept_restore;
        persist_app_cache(*ctx, t, std::move(apps));
    }
    if (notify) post_select_node_failed(t);
    co_return ended(kOutcomeFailed);
}

asio::awaitable<CommandResultMsg> set_app_acceleration_task(std::shared_ptr<DomainContext> ctx, ReplyTarget t,
                                                            std::string app, bool on) {
    const VpnInputs labels = snapshot_inputs(*ctx);
    std::string code, name;
    if (on) {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        const auto entry = std::find_if(ctx->state.apps.begin(), ctx->state.apps.end(),
                                        [&](const AppEntry& a) { return a.name == app; });
        code = entry != ctx->state.apps.end() && entry->restore ? *entry->restore : std::string("intelligent");
        name = unicode_lower(code) == "intelligent" ? labels.label_auto : code;
        if (entry != ctx->state.apps.end()) {
            const std::string wanted = unicode_lower(code);
            // A listed region replaces the fallback name. With restore value "JP" and a region
            // "jp" shown as "Japan", the code stays "JP" and the name becomes "Japan"; without a
            // match the name is "JP".
            for (const auto& r : entry->regions) {
                if (unicode_lower(r.code) == wanted) {
                    name = r.trans_name;
                    break;
                }
            }
        }
    } else {
        // The code next_restore_value looks for: a listed application at "JP" goes to "ready"
        // keeping "JP", and switching on picks "JP" again and clears the restore value.
        code = "ready";
        name = labels.label_not_accelerated;
    }
    CommandResultMsg r = co_await select_app_region_with_rule_sync(ctx, t, app, code, name, true);
    // NotAllowed is folded into Failed here, so the switch reports only these two outcomes.
    co_return ended(r.outcome == kOutcomeDone ? kOutcomeDone : kOutcomeFailed);
}

asio::awaitable<CommandResultMsg> select_task(std::shared_ptr<DomainContext> ctx, ReplyTarget t, SelectRequest req) {
    if (req.in_background) {
        // The background form takes no local or application choice. Its feature checks sit in
        // guard_a, so a feature that is off ends as Failed there, not as NotAllowed.
        if (req.scope != kGlobal && req.scope != kForeign) co_return ended(kOutcomeFailed);
        co_return co_await select_in_background(ctx, t, req.scope, std::move(req.code), std::move(req.name));
    }
    if (req.scope == kApp) {
        co_return co_await select_app_region_with_rule_sync(ctx, t, std::move(req.app), std::move(req.code),
                                                            std::move(req.name), req.notify_failure);
    }
    // The local scope passes without a feature check; the application scope left above and checks
    // its features itself.
    const RoutingFeatures f = snapshot(*ctx).features;
    if (req.scope == kGlobal && !f.safe()) co_return ended(kOutcomeNotAllowed);
    if (req.scope == kForeign && !(f.fast() && f.international())) co_return ended(kOutcomeNotAllowed);
    co_return co_await select_scope(ctx, t, req.scope, std::move(req.code), std::move(req.name), req.notify_failure);
}

}  // namespace tavo::ffi
