/*
 * Keeps the nodes a user has pinned by hand, sends them to the host's optimiser and pauses
 * automatic choice for a while after a pin. A selection is checked against the region lists,
 * stored in ctx.manual and, when connected, sent by sync_optimize_selection, which prunes stale
 * pins, builds a plan from one snapshot and marks the pins synced once the host accepts. While
 * disconnected, pins wait for a later sync. When the pause ends, synced pins are dropped and the
 * host is told again. manual_m guards the pins, state_m the settings and pause_m the timer epoch.
 */
#include "core/vpn/optimize.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/ffi/text.hpp"
#include "core/ffi/vpn_flow.hpp"
#include "core/vpn/flow.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::ffi {
namespace {

constexpr uint8_t kDebug = 0, kInfo = 1, kWarning = 2, kError = 3;

// Codes are compared without regard to case or outer spaces, so " JP" and "jp" are the same
// region.
std::string norm(std::string_view s) { return unicode_lower(trim(s)); }
bool same_code(std::string_view a, std::string_view b) { return norm(a) == norm(b); }

std::string bool_text(bool b) { return b ? "true" : "false"; }
std::string app_text(const std::string& app) { return app.empty() ? "null" : app; }
std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

std::string debug_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// The result points into the list, so it is good only while manual_m is held and the list is
// unchanged. Application names are compared exactly, unlike region codes.
const ManualSelection* find_manual(const std::vector<ManualSelection>& list, uint32_t scope, const std::string& app) {
    for (const auto& m : list) {
        if (m.scope == scope && m.app == app) return &m;
    }
    return nullptr;
}

// The key of a scope: the application only counts for the app scope, which needs one.
std::optional<std::pair<uint32_t, std::string>> selection_key(uint32_t scope, const std::string& app) {
    if (scope == kScopeApp) {
        if (app.empty()) return std::nullopt;
        return std::make_pair(scope, app);
    }
    // A stray application name is dropped for the other scopes, so selecting and clearing reach
    // the same pin whatever name the caller passed.
    return std::make_pair(scope, std::string());
}

// A pin counts only while its region is still the selected one. A pin JP/tokyo-1 gives "tokyo-1"
// when the current code is "jp", and nothing when it is "US" or blank.
std::optional<std::string> matching_manual_node(const std::string& current, const ManualSelection* sel) {
    if (sel == nullptr || trim(current).empty()) return std::nullopt;
    if (same_code(sel->region_code, current)) return sel->node;
    return std::nullopt;
}

bool has_manual_selections(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.manual_m);
    return !ctx.manual.empty();
}

// Pins the host has not accepted yet are kept, because they still have to be sent.
void drop_synced_selections(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.manual_m);
    std::erase_if(ctx.manual, [](const ManualSelection& m) { return m.synced; });
}

// The sequence must match as well as the key. If a pin sent with sequence 5 is chosen again during
// the host call, it now carries 6 and stays unsynced, so the newer choice is not taken for
// delivered.
void mark_selections_synced(DomainContext& ctx, const std::vector<std::tuple<uint32_t, std::string, uint64_t>>& keys) {
    std::lock_guard<std::mutex> lk(ctx.manual_m);
    for (auto& m : ctx.manual) {
        for (const auto& [scope, app, sequence] : keys) {
            if (m.scope == scope && m.app == app && m.sequence == sequence) m.synced = true;
        }
    }
}

// A timer holds the epoch it was started with, and end_auto_optimize_pause does nothing once the
// two differ.
void bump_pause_epoch(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.pause_m);
    ++ctx.pause_generation;
}

// Being connected is not enough: the generation tells the tunnel a sync began with from one
// brought up during a wait.
bool sync_still_current(DomainContext& ctx, uint64_t generation) {
    return read_state_flag(ctx) == kConnected && connection_generation(ctx) == generation;
}

std::optional<int64_t> read_pause(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    return ctx.state.paused_until;
}

bool read_auto_optimize(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    return ctx.state.auto_optimize_node;
}

}  // namespace

// The scope number is the index into the names, and a number past the table falls back to
// "global".
std::string optimize_scope_short(uint32_t scope) {
    static const char* const kNames[] = {"global", "local", "foreign", "app"};
    return scope < 4 ? kNames[scope] : "global";
}

std::string optimize_scope_text(uint32_t scope) { return "OptimizeNodeSelectionScope." + optimize_scope_short(scope); }

// Wall time is used because the end of a pause is stored as an absolute time in milliseconds. A
// clock set before 1970 gives 0.
int64_t optimize_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  vpn_flow_services()->clock().wall_now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

// All fields are copied under one lock, so they agree with each other and can be used after it is
// released. A feature that is off shows as "DIRECT" for foreign and as no application selections.
OptimizeView snapshot_optimize_view(DomainContext& ctx) {
    OptimizeView v;
    std::lock_guard<std::mutex> lk(ctx.state_m);
    const VpnState& s = ctx.state;
    v.paused_until = s.paused_until;
    v.global_code = s.global_code;
    v.local_code = s.local_code;
    v.foreign_code = s.effective_features.international() ? s.foreign_code : "DIRECT";
    if (s.effective_features.apps()) v.app_selections = s.app_select_codes;
    v.global_regions = s.global_regions;
    v.local_regions = s.local_regions;
    v.foreign_regions = s.foreign_regions;
    v.apps = s.apps;
    v.auto_optimize = s.auto_optimize_node;
    v.mode = s.effective_mode;
    return v;
}

// Answers an empty string for a scope that the mode does not use: in mode 0 only the global scope
// has a selection. Since a stored pin always has a region, such an answer matches no pin, and
// clear_auto_optimize_pause then prunes pins of scopes outside the mode.
std::string current_scope_selection(const OptimizeView& view, uint32_t scope, const std::string& app) {
    switch (scope) {
        case kScopeGlobal:
            return view.mode == 0 ? view.global_code : std::string();
        case kScopeLocal:
            return view.mode == 1 ? view.local_code : std::string();
        case kScopeForeign:
            return view.mode == 1 ? view.foreign_code : std::string();
        case kScopeApp:
            if (view.mode != 1 || app.empty()) return {};
            for (const auto& [name, code] : view.app_selections) {
                if (name == app) return code;
            }
            return {};
        default:
            return {};
    }
}

// The result refers into `view` or to the static empty list, so `view` must outlive it. An empty
// local list is replaced by the foreign one here, which pruning deliberately avoids.
const std::vector<RegionEntry>& scope_regions(const OptimizeView& view, uint32_t scope, const std::string& app) {
    static const std::vector<RegionEntry> kNone;
    switch (scope) {
        case kScopeGlobal:
            return view.global_regions;
        case kScopeLocal:
            return view.local_regions.empty() ? view.foreign_regions : view.local_regions;
        case kScopeForeign:
            return view.foreign_regions;
        case kScopeApp:
            if (app.empty()) return kNone;
            for (const auto& a : view.apps) {
                if (a.name == app) return a.regions;
            }
            return kNone;
        default:
            return kNone;
    }
}

// The nodes of a region are the names of its groups. The search goes on after a matching region
// that lacks the node, so a code listed twice has both entries examined.
bool is_child_node(std::string_view region, std::string_view node, const std::vector<RegionEntry>& regions) {
    const std::string r = norm(region), n = norm(node);
    if (r.empty() || n.empty()) return false;
    for (const auto& entry : regions) {
        if (norm(entry.code) != r) continue;
        for (const auto& group : entry.groups) {
            if (norm(group.name) == n) return true;
        }
    }
    return false;
}

// Turns the view and the pins into what the host is sent. The caller takes the view first, so
// state_m is not held together with manual_m. In mode 0 with global region JP and a pin
// JP/tokyo-1, `across` is "tokyo-1", `local` is empty and the service lists stay empty.
OptimizePlan build_optimize_plan(DomainContext& ctx, const OptimizeView& view, int64_t now) {
    OptimizePlan plan;
    std::lock_guard<std::mutex> lk(ctx.manual_m);
    const auto& manual = ctx.manual;
    // The engine may choose by itself unless optimisation is off, or a pin of this scope is
    // protected by a running pause.
    auto may_choose = [&](const ManualSelection* sel) {
        if (!view.auto_optimize) return false;
        // With a pause until 1000, a pinned scope answers false at 999 and true at 1000. A scope
        // without a pin stays automatic throughout the pause.
        if (sel != nullptr && view.paused_until) return now >= *view.paused_until;
        return true;
    };
    OptimizePayload& p = plan.payload;
    if (view.mode == 1) {
        for (const auto& [app, code] : view.app_selections) {
            const ManualSelection* sel = find_manual(manual, kScopeApp, app);
            p.service.emplace_back(app, matching_manual_node(current_scope_selection(view, kScopeApp, app), sel));
            p.auto_service.emplace_back(app, may_choose(sel));
        }
    }
    // Pins outside the app scope are stored with an empty application name, so they must be looked
    // up with one.
    const ManualSelection* local = find_manual(manual, kScopeLocal, "");
    p.local = matching_manual_node(current_scope_selection(view, kScopeLocal, ""), local);
    // The payload has no field for the global scope; its pin travels as `across`, which carries
    // the foreign scope in other modes.
    const uint32_t across_scope = view.mode == 0 ? kScopeGlobal : kScopeForeign;
    const ManualSelection* across = find_manual(manual, across_scope, "");
    p.across = matching_manual_node(current_scope_selection(view, across_scope, ""), across);
    p.auto_local = may_choose(local);
    p.auto_across = may_choose(across);
    // The sequences are recorded under the same lock as the payload, so mark_selections_synced can
    // later tell which pins this plan covered.
    for (const auto& m : manual) plan.keys.emplace_back(m.scope, m.app, m.sequence);
    return plan;
}

std::string encode_optimize_payload(const OptimizePayload& p) {
    msgpack::Writer w;
    auto opt = [&](const std::optional<std::string>& v) {
        if (v) w.str(*v);
        else w.nil();
    };
    // The count must equal the number of keys written below, or a reader will misjudge where the
    // map ends. A scope without a matching pin is written as nil and its key is kept.
    w.map_header(6);
    w.str("local");
    opt(p.local);
    w.str("across");
    opt(p.across);
    w.str("service");
    w.array_header(static_cast<uint32_t>(p.service.size()));
    for (const auto& [app, node] : p.service) {
        w.array_header(2);
        w.str(app);
        opt(node);
    }
    w.str("auto_local");
    w.boolean(p.auto_local);
    w.str("auto_across");
    w.boolean(p.auto_across);
    w.str("auto_service");
    w.array_header(static_cast<uint32_t>(p.auto_service.size()));
    for (const auto& [app, flag] : p.auto_service) {
        w.array_header(2);
        w.str(app);
        w.boolean(flag);
    }
    return w.take_string();
}

// Log text only; the host gets the packed form. An application without a pinned node appears as
// ("name", None).
std::string optimize_payload_text(const OptimizePayload& p) {
    std::string out = "OptimizeNodeSelect { local: " + debug_text(p.local) + ", across: " + debug_text(p.across) +
                      ", service: [";
    for (size_t i = 0; i < p.service.size(); ++i) {
        if (i) out += ", ";
        out += "(\"" + p.service[i].first + "\", " + debug_text(p.service[i].second) + ")";
    }
    out += "], auto_local: " + bool_text(p.auto_local) + ", auto_across: " + bool_text(p.auto_across) +
           ", auto_service: [";
    for (size_t i = 0; i < p.auto_service.size(); ++i) {
        if (i) out += ", ";
        out += "(\"" + p.auto_service[i].first + "\", " + bool_text(p.auto_service[i].second) + ")";
    }
    return out + "] }";
}

// With automatic choice off there is nothing to hold back, so no pause is started. Otherwise the
// end is counted from now, so every new selection starts a full pause again.
void pause_auto_optimize(DomainContext& ctx, const ReplyTarget& target) {
    if (!read_auto_optimize(ctx)) return;
    const int64_t end = optimize_now() + kAutoOptimizePauseMs;
    log_to(target, kInfo, "[AutoOptimizeService] pause auto optimize after manual selection until " + std::to_string(end));
    persist_auto_optimize_pause(ctx, target, end);
}

// Prunes pins that no longer fit, then settles the pause. A running pause is kept and its timer
// set again if pins are left, and cleared if none are; an expired pause is cleared along with the
// synced pins. It must not be called with state_m or manual_m held, since it takes both.
void clear_auto_optimize_pause(DomainContext& ctx, const ReplyTarget& target) {
    OptimizeView view = snapshot_optimize_view(ctx);
    std::vector<std::string> pruned;
    bool any_left;
    {
        std::lock_guard<std::mutex> lk(ctx.manual_m);
        std::erase_if(ctx.manual, [&](const ManualSelection& m) {
            // A pin is stale once its scope has another region selected, or once a list that is
            // not empty no longer offers its node.
            bool valid = same_code(m.region_code, current_scope_selection(view, m.scope, m.app));
            if (valid) {
                // Pruning reads the local list alone: an empty one keeps the selection.
                const auto& list = m.scope == kScopeLocal ? view.local_regions : scope_regions(view, m.scope, m.app);
                valid = list.empty() || is_child_node(m.region_code, m.node, list);
            }
            if (!valid) {
                // Lines are only collected here and are logged after manual_m is released.
                pruned.push_back("[AutoOptimizeService] prune stale " + optimize_scope_short(m.scope) +
                                 " selection: " + (m.app.empty() ? "" : m.app + " ") + m.region_code + "/" + m.node);
            }
            return !valid;
        });
        any_left = !ctx.manual.empty();
    }
    for (auto& line : pruned) log_to(target, kInfo, std::move(line));
    std::optional<int64_t> pause = read_pause(ctx);
    if (!pause) {
        bump_pause_epoch(ctx);  // no timer may act any more
        return;
    }
    if (optimize_now() < *pause) {
        if (any_left) {
            vpn_flow_services()->schedule_pause_end(ctx.self.lock(), true, *pause);
        } else {
            log_to(target, kInfo, "[AutoOptimizeService] clear orphan auto optimize pause: " + std::to_string(*pause));
            persist_auto_optimize_pause(ctx, target, std::nullopt);
        }
        return;
    }
    log_to(target, kDebug, "[AutoOptimizeService] clear expired auto optimize pause: " + std::to_string(*pause));
    // The pause has run out, so pins the host already has give way to automatic choice; unsynced
    // ones stay for the next sync.
    drop_synced_selections(ctx);
    persist_auto_optimize_pause(ctx, target, std::nullopt);
}

asio::awaitable<bool> sync_optimize_selection(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    // Answers true when there is nothing to send or the connection changed meanwhile. False means
    // that the host turned the payload down while the same connection was still up.
    if (read_state_flag(*ctx) != kConnected) co_return true;
    const uint64_t generation = connection_generation(*ctx);
    clear_auto_optimize_pause(*ctx, target);
    if (!sync_still_current(*ctx, generation)) {
        log_to(target, kDebug, "[AutoOptimizeService] skip stale optimize sync before native call");
        co_return true;
    }
    OptimizeView first = snapshot_optimize_view(*ctx);
    // Pins made while disconnected have no pause yet, so it starts with the first sync after
    // connecting.
    if (has_manual_selections(*ctx) && first.auto_optimize && !first.paused_until) {
        pause_auto_optimize(*ctx, target);
        if (!sync_still_current(*ctx, generation)) {
            log_to(target, kDebug, "[AutoOptimizeService] skip stale optimize sync after pause start");
            co_return true;
        }
    }
    // Taken again because the pause may have changed since `first`, and both the plan and
    // `effective` depend on it.
    OptimizeView view = snapshot_optimize_view(*ctx);
    const int64_t now = optimize_now();
    OptimizePlan plan = build_optimize_plan(*ctx, view, now);
    // This flag covers the whole engine, unlike the flags for each scope. With a pause until 1000,
    // now 500 and only a local pin, auto_local is false and auto_across is true, but `effective`
    // is false.
    const bool effective = view.auto_optimize && (!view.paused_until || now >= *view.paused_until);
    log_to(target, kDebug,
           "[AutoOptimizeService] sync optimize payload: " + optimize_payload_text(plan.payload) +
               ", storedAutoOptimize: " + bool_text(view.auto_optimize) + ", pausedUntil: " +
               (view.paused_until ? "Some(" + std::to_string(*view.paused_until) + ")" : std::string("None")) +
               ", effectiveAutoOptimize: " + bool_text(effective));
    if (!sync_still_current(*ctx, generation)) {
        log_to(target, kDebug, "[AutoOptimizeService] skip stale optimize sync before dispatch");
        co_return true;
    }
    HostCallResult answer =
        co_await native_gateway_call(ctx, target, host_vpn_optimize(encode_optimize_payload(plan.payload), effective));
    // An answer for an earlier connection proves nothing about the present one, so the pins are
    // left unsynced.
    if (!sync_still_current(*ctx, generation)) {
        log_to(target, kDebug, "[AutoOptimizeService] ignore stale optimize sync response");
        co_return true;
    }
    if (answer.ok()) {
        mark_selections_synced(*ctx, plan.keys);
        co_return true;
    }
    log_to(target, answer.status == HostCallStatus::Unavailable ? kError : kWarning,
           "[AutoOptimizeService] sync optimize selection failed");
    co_return false;
}

asio::awaitable<void> end_auto_optimize_pause(std::shared_ptr<DomainContext> ctx, uint64_t epoch) {
    {
        std::lock_guard<std::mutex> lk(ctx->pause_m);
        if (ctx->pause_generation != epoch) co_return;  // a newer timer or a clear took over
    }
    std::optional<int64_t> pause = read_pause(*ctx);
    if (!pause) co_return;
    // The stored end can lie later than the one this timer was set for; the timer is then set
    // again and the pins stay.
    if (optimize_now() < *pause) {
        vpn_flow_services()->schedule_pause_end(ctx, true, *pause);
        co_return;
    }
    const ReplyTarget none{};
    log_to(none, kInfo, "[AutoOptimizeService] auto optimize pause ended at " + std::to_string(*pause));
    // Pins are dropped and the pause cleared before the sync, so that its payload no longer
    // carries the dropped pins and the engine may choose again.
    drop_synced_selections(*ctx);
    persist_auto_optimize_pause(*ctx, none, std::nullopt);
    if (read_state_flag(*ctx) == kConnected && read_auto_optimize(*ctx)) co_await sync_optimize_selection(ctx, none);
}

// ---- commands --------------------------------------------------------------------------------

asio::awaitable<CommandResultMsg> select_optimize_node_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                            uint32_t scope, std::string region_in,
                                                            std::string node_in, std::string app) {
    // The request passes three checks before anything is stored: region and node are not blank,
    // the app scope has a name, and the node belongs to that region in the scope's list. A refusal
    // leaves pins and pause as they were.
    CommandResultMsg failed;
    failed.outcome = kOutcomeFailed;
    const std::string region = trim(region_in), node = trim(node_in);
    if (region.empty() || node.empty()) {
        log_to(target, kWarning,
               "[AutoOptimizeService] selectOptimizeNode skipped: scope=" + optimize_scope_text(scope) +
                   ", regionCode=" + in_quotes(region_in) + ", nodeCode=" + in_quotes(node_in));
        co_return failed;
    }
    if (scope == kScopeApp && app.empty()) {
        log_to(target, kWarning, "[AutoOptimizeService] selectOptimizeNode skipped: missing appName for app scope");
        co_return failed;
    }
    {
        OptimizeView view = snapshot_optimize_view(*ctx);
        const auto& list = scope_regions(view, scope, app);
        if (!is_child_node(region, node, list)) {
            log_to(target, kWarning,
                   "[AutoOptimizeService] selectOptimizeNode skipped: region=" + region + ", node=" + node +
                       ", scope=" + optimize_scope_text(scope) + ", appName=" + app_text(app));
            co_return failed;
        }
        const std::string lowered = unicode_lower(node);
        // Three reserved words and any name that equals a region code of the list are refused as
        // nodes, even if the list has a group so named.
        bool invalid = lowered == "direct" || lowered == "intelligent" || lowered == "ready";
        for (const auto& r : list) invalid = invalid || same_code(r.code, node);
        if (invalid) {
            log_to(target, kWarning,
                   "[AutoOptimizeService] selectOptimizeNode skipped invalid child node: region=" + region +
                       ", node=" + node);
            co_return failed;
        }
    }
    // Old pins and the old pause are settled before the new pin is added. When connected, the sync
    // below prunes once more, so the region must by then be the scope's current selection for the
    // pin to last.
    clear_auto_optimize_pause(*ctx, target);
    if (auto key = selection_key(scope, app)) {
        std::lock_guard<std::mutex> lk(ctx->manual_m);
        const uint64_t sequence = ++ctx->selection_sequence;
        auto it = std::find_if(ctx->manual.begin(), ctx->manual.end(), [&](const ManualSelection& m) {
            return m.scope == key->first && m.app == key->second;
        });
        // A scope, or an application within the app scope, holds one pin at most: a second choice
        // overwrites the first, takes a new sequence and must be synced again.
        if (it != ctx->manual.end()) {
            it->region_code = region;
            it->node = node;
            it->sequence = sequence;
            it->synced = false;
        } else {
            ctx->manual.push_back(ManualSelection{key->first, key->second, region, node, sequence, false});
        }
    }
    const bool connected = read_state_flag(*ctx) == kConnected;
    log_to(target, kInfo,
           "[AutoOptimizeService] select optimize node: scope=" + optimize_scope_text(scope) + ", region=" + region +
               ", node=" + node + ", appName=" + app_text(app) + ", connected=" + bool_text(connected));
    if (!connected) {
        log_to(target, kDebug, "[AutoOptimizeService] cached optimize node selection for next connect");
        co_return CommandResultMsg{};
    }
    // The pause comes before the sync, so that the payload already tells the engine to leave this
    // pin alone.
    pause_auto_optimize(*ctx, target);
    if (co_await sync_optimize_selection(ctx, target)) co_return CommandResultMsg{};
    co_return failed;
}

asio::awaitable<CommandResultMsg> clear_optimize_node_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                           uint32_t scope, std::string region_in, std::string app) {
    CommandResultMsg failed;
    failed.outcome = kOutcomeFailed;
    const std::string region = trim(region_in);
    // The region must not be blank, but it is only logged after that; the pin to remove is found
    // by scope and application alone.
    if (region.empty()) {
        log_to(target, kWarning,
               "[AutoOptimizeService] clearOptimizeNode skipped: scope=" + optimize_scope_text(scope) +
                   ", regionCode=" + in_quotes(region_in));
        co_return failed;
    }
    if (scope == kScopeApp && app.empty()) {
        log_to(target, kWarning, "[AutoOptimizeService] clearOptimizeNode skipped: missing appName for app scope");
        co_return failed;
    }
    clear_auto_optimize_pause(*ctx, target);
    bool any_left;
    {
        std::lock_guard<std::mutex> lk(ctx->manual_m);
        if (auto key = selection_key(scope, app)) {
            std::erase_if(ctx->manual,
                          [&](const ManualSelection& m) { return m.scope == key->first && m.app == key->second; });
        }
        any_left = !ctx->manual.empty();
    }
    const bool connected = read_state_flag(*ctx) == kConnected;
    log_to(target, kInfo,
           "[AutoOptimizeService] clear optimize node: scope=" + optimize_scope_text(scope) + ", region=" + region +
               ", appName=" + app_text(app) + ", connected=" + bool_text(connected));
    // A pause without pins protects nothing. It is cleared before the sync, so the host learns at
    // once that automatic choice may resume.
    if (!any_left && read_pause(*ctx)) {
        log_to(target, kInfo, "[AutoOptimizeService] clear auto optimize pause: no manual selection left");
        persist_auto_optimize_pause(*ctx, target, std::nullopt);
    }
    if (!connected) co_return CommandResultMsg{};
    if (co_await sync_optimize_selection(ctx, target)) co_return CommandResultMsg{};
    co_return failed;
}

asio::awaitable<CommandResultMsg> set_auto_optimize_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                         bool on) {
    const bool old = read_auto_optimize(*ctx);
    VpnInputs inputs = snapshot_inputs(*ctx);
    bool changed;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // The comparison comes before the store, so setting the same value again writes no
        // preference and leaves the pause alone.
        changed = ctx->state.auto_optimize_node != on;
        ctx->state.auto_optimize_node = on;
        uint64_t mask = (changed ? kPartView : 0) | derive_view_state(ctx->state, inputs);
        queue_state_parts(*ctx, ctx->state, mask);
    }
    flush_ui_events(*ctx);
    if (changed) write_pref(*ctx, target, "com.tavo.cc/autoOptimizeNode", PrefValue::boolean(on));
    // Turning the option on hands the choice back to the engine and drops every pin, synced or
    // not. Turning it off keeps them.
    if (!old && on) {
        bool had;
        {
            std::lock_guard<std::mutex> lk(ctx->manual_m);
            had = !ctx->manual.empty();
            ctx->manual.clear();
        }
        if (had) log_to(target, kInfo, "[AutoOptimizeService] drop manual selections because auto optimize turned on");
    }
    if (changed && read_pause(*ctx)) {
        log_to(target, kInfo,
               "[AutoOptimizeService] clear manual auto optimize pause because setting changed: " + bool_text(on));
        persist_auto_optimize_pause(*ctx, target, std::nullopt);
    }
    // The sync's answer is not passed on: the setting is already stored, so the command succeeds
    // even if the host refuses the payload.
    co_await sync_optimize_selection(ctx, target);
    co_return CommandResultMsg{};
}

asio::awaitable<CommandResultMsg> clear_skeins_local_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    // The host's answer is not examined: the local catalogue goes either way.
    co_await native_gateway_call(ctx, target, host_set_apps_learn_list({}));
    persist_app_cache(*ctx, target, {});
    // The caller gets the same plain result that the other commands return on success, so a host
    // failure is not visible in it.
    co_return CommandResultMsg{};
}

}  // namespace tavo::ffi
