// The region catalogue and its refresh from the service's region lists.
#include "core/vpn/region_catalog.hpp"

#include <algorithm>
#include <set>

#include "core/ffi/api_ops.hpp"
#include "core/ffi/text.hpp"
#include "core/vpn/app_support.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/history.hpp"
#include "core/vpn/mode_switch.hpp"
#include "core/vpn/region_actions.hpp"
#include "lib/async/select.hpp"

namespace tavo::ffi {
namespace {

constexpr const char* kRulesKey = kRulesSyncKey;
constexpr size_t kRecentLimit = 10;

// The match is exact; any other text, an empty one included, means 2 (none).
uint8_t mode_of_reply(const std::string& text) {
    if (text == "advance") return 1;
    if (text == "global") return 0;
    return 2;
}

// What a refresh read before its request went out.
struct Before {
    int64_t user = 0;
    uint64_t rules_generation = 0;
    bool region_action_in_flight = false;
    uint64_t history_mark = 0;
};

// Takes the reply's mode, unless a mode or selection change started since the request went
// out. A mode in effect that the reply contradicts is replaced while signed in; otherwise the
// reply's mode is taken once until a refresh fully succeeds. While signed in, a reply never
// takes a chosen mode back to none (connecting would then fail for want of a mode).
void adopt_reply_mode(DomainContext& ctx, const ReplyTarget& t, const Before& before, const std::string& text) {
    // An action already in flight when the request left may or may not be reflected in the reply,
    // so the reply's mode can't be relied on then.
    if (before.region_action_in_flight || latest_sync_generation(ctx, kRulesKey) != before.rules_generation) return;
    const uint8_t reply = mode_of_reply(text);
    uint8_t effective, chosen;
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        effective = ctx.state.effective_mode;
        chosen = ctx.state.mode;
    }
    const VpnInputs inputs = snapshot_inputs(ctx);
    // For example, with mode 0 in effect and a reply of "advance" (1), the rules are marked out of
    // date and, with a token, mode 1 is set at once without touching the latch. Without a token
    // the latch below decides.
    if ((effective == 0 || effective == 1) && reply != 2 && reply != effective) {
        set_rules_dirty(ctx, true);
        if (!inputs.token.empty()) {
            sync_mode_state(ctx, t, reply);
            return;
        }
    }
    // Returns before the latch is taken, so a later reply that names a mode can still be adopted.
    if (reply == 2 && chosen != 2 && inputs.signed_in()) return;
    {
        // The three scopes refresh at once and each brings a mode. The first to get here sets the
        // latch and the others leave; testing and setting under one lock keeps two from both
        // passing.
        std::lock_guard<std::mutex> lk(ctx.catalog_m);
        if (ctx.mode_adoption_latch) return;
        ctx.mode_adoption_latch = true;
    }
    sync_mode_state(ctx, t, reply);
}

// Fetches one scope's list and applies it. Everything in `before` must be read ahead of the
// request, because the checks afterwards look for what changed during the wait. False means that
// nothing of the reply was applied.
asio::awaitable<bool> refresh_scope(std::shared_ptr<DomainContext> ctx, ReplyTarget t, uint32_t scope) {
    Before before;
    before.user = snapshot_inputs(*ctx).user_id;
    before.rules_generation = latest_sync_generation(*ctx, kRulesKey);
    before.region_action_in_flight = region_actions_in_flight(*ctx) > 0;
    before.history_mark = read_history_mark(*ctx);
    auto reply = co_await get_node_regions(ctx, t, scope);
    if (!reply.outcome.succeeded() || reply.outcome.failure == ApiFailure::invalid_request || !reply.record)
        co_return false;
    const VpnInputs inputs = snapshot_inputs(*ctx);
    // Another user signed in or out during the request, so this list belongs to the previous
    // account and is dropped.
    if (inputs.user_id != before.user) co_return false;
    api::NodeRegionsWire w = std::move(*reply.record);
    const bool connected = read_state_flag(*ctx) == kConnected;

    // The selection differs from the one the rules were built with (each scope compares its
    // own code; the local and foreign scopes mark it before anything else changes, the global
    // scope once its list and usability are applied).
    bool dirty = read_region_text(*ctx, scope) != w.select;
    if (dirty && scope != 0) set_rules_dirty(*ctx, true);
    // The direct candidates and the selected region's name are taken here because w.regions is
    // moved away by apply_scope_regions below.
    std::vector<std::string> direct = collect_direct_candidates(w.regions);
    const auto selected = std::find_if(w.regions.begin(), w.regions.end(),
                                       [&](const RegionEntry& r) { return r.code == w.select; });
    std::optional<std::string> region_name;
    if (selected != w.regions.end()) region_name = selected->trans_name.empty() ? selected->name : selected->trans_name;
    apply_scope_regions(*ctx, t, scope, std::move(w.regions));
    const bool usable_changed = set_scope_usable(*ctx, t, scope, w.usable);
    if (dirty && scope == 0) set_rules_dirty(*ctx, true);
    // Only for the foreign scope does a change of usability alone make the rules out of date.
    if (scope == 2 && usable_changed) set_rules_dirty(*ctx, true);
    apply_select_code(*ctx, t, scope, w.select);
    // Gives pseudo codes their label; a code that is neither pseudo nor in the list shows the auto
    // label. A name found in the list replaces this text further down.
    apply_select_name(*ctx, t, scope,
                      selection_display_text(w.select, inputs.label_auto, scope == 2 ? false : connected, inputs));
    adopt_reply_mode(*ctx, t, before, w.mode);
    if (region_name) apply_select_name(*ctx, t, scope, *region_name);
    // The local scope keeps no recent codes.
    if (scope != 1) {
        const std::string key = std::string("mode:") + region_scope_text(scope);
        persist_recent_cache(*ctx, t, scope == 2, merge_history_recent(*ctx, key, before.history_mark, w.recent));
    }
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        ctx->scope_direct_candidates[scope] = std::move(direct);
    }
    co_return true;
}

}  // namespace

// Scopes other than 0 and 1 read the foreign code. The result is a copy, as the state may change
// once the lock is released.
std::string read_region_text(DomainContext& ctx, uint32_t scope) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    const auto& s = ctx.state;
    return scope == 0 ? s.global_code : scope == 1 ? s.local_code : s.foreign_code;
}

std::string selection_display_text(const std::string& code, const std::string& display, bool connected,
                                   const VpnInputs& labels) {
    const std::string c = unicode_lower(code);
    if (c == "ready") return labels.label_not_accelerated;
    if (c == "direct") return labels.label_direct;
    if (c == "fastest") return labels.label_fastest;
    // An empty display text falls back to the auto label even while connected.
    if (c == "intelligent") return !display.empty() && connected ? display : labels.label_auto;
    return display;
}

// For "jp12" the digits go, "jp" matches a region "JP" whatever its case, and the result is the
// auto label, the separator and that region's translated name, or its plain name if there is no
// translation. An empty node code reads as direct, and a code found in no list is shown without
// its digits.
std::string auto_node_label(const std::string& node_code, bool connected, const VpnInputs& labels,
                            const std::vector<const std::vector<RegionEntry>*>& lists) {
    const std::string trimmed = trim(node_code);
    std::string second;
    if (trimmed.empty()) {
        second = labels.label_direct;
    } else {
        std::string code;
        for (char ch : trimmed)
            if (ch < '0' || ch > '9') code.push_back(ch);
        const std::string wanted = unicode_lower(code);
        std::string display = code;
        bool found = false;
        // The order of the lists matters: the first match ends both loops.
        for (const auto* list : lists) {
            for (const auto& r : *list) {
                if (unicode_lower(r.code) == wanted) {
                    display = r.trans_name.empty() ? r.name : r.trans_name;
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
        // Passing the result on gives a pseudo code such as "fastest" its label here too.
        second = selection_display_text(code, display, connected, labels);
    }
    return labels.label_auto + "\u30FB" + second;
}

// The first occurrence keeps its place: A, B, A, C gives A, B, C. Codes that differ in case count
// as different.
std::vector<std::string> merge_recent_codes(const std::vector<std::string>& reply_recent) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& code : reply_recent) {
        if (out.size() == kRecentLimit) break;
        if (seen.insert(code).second) out.push_back(code);
    }
    return out;
}

asio::awaitable<bool> refresh_node_regions(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    using namespace tavo::async::awaitable_operators;
    auto [global, local, foreign] = co_await (refresh_scope(ctx, target, 0) && refresh_scope(ctx, target, 1) &&
                                              refresh_scope(ctx, target, 2));
    const bool all = global && local && foreign;
    // All three adoptions have run by now, so clearing the latch lets the next refresh adopt a
    // mode once more. After a partial failure it stays set, and the next refresh can replace only
    // a mode that its reply contradicts.
    if (all) {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        ctx->mode_adoption_latch = false;
    }
    co_return all;
}

}  // namespace tavo::ffi
