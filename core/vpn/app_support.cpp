// The application support list exchange and the list routines the application commands share.
#include "core/vpn/app_support.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "core/ffi/api_ops.hpp"
#include "core/ffi/text.hpp"
#include "core/vpn/app_usage.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/mode_switch.hpp"
#include "core/vpn/region_catalog.hpp"
#include "core/vpn/rule_push.hpp"

namespace tavo::ffi {
namespace {

// The buffer fits the 16 bytes of an IPv6 address, the larger of the two results. Only the return
// value matters; the parsed bytes are thrown away.
bool is_ip_literal(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool connecting_or_connected(DomainContext& ctx) {
    uint8_t status = read_state_flag(ctx);
    return status == 1 || status == 2;
}

// Tells a sync_app_support run whether it is still the latest. The answer holds only for the
// moment of the check, so a write that depends on it must compare under catalog_m itself, as the
// direct candidates do.
bool run_current(DomainContext& ctx, uint64_t generation) {
    std::lock_guard<std::mutex> lk(ctx.catalog_m);
    return ctx.support_list_generation == generation;
}

// Takes both arguments by value so that the coroutine frame owns them; spawn_rules_push returns
// while the task may still be running, and references would dangle.
asio::awaitable<void> push_rules_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    co_await set_vpn_rules(ctx, target);
}

void spawn_rules_push(const std::shared_ptr<DomainContext>& ctx, const ReplyTarget& target) {
    ctx->services.spawn(push_rules_task(ctx, target));
}

// Writes one scalar of the support list: the view is derived either way, the preference only
// when the value changed.
template <class T>
void apply_support_scalar(DomainContext& ctx, const ReplyTarget& t, T VpnState::*field, T value, const char* key,
                          PrefValue pref) {
    // The comparison and the store happen under one lock, so the decision to write the preference
    // matches what was put into the state. The preference and the event flush wait until the lock
    // is released.
    bool changed = false;
    VpnInputs inputs = snapshot_inputs(ctx);
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        changed = ctx.state.*field != value;
        if (changed) ctx.state.*field = value;
        uint64_t mask = derive_view_state(ctx.state, inputs) | (changed ? kPartView : 0);
        queue_state_parts(ctx, ctx.state, mask);
    }
    if (changed) write_pref(ctx, t, key, pref);
    flush_ui_events(ctx);
}

}  // namespace

// Makes a running sync_app_support stop at its next run_current check, and keeps it from storing
// its direct candidates, without starting a new run.
void bump_support_list_generation(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.catalog_m);
    ++ctx.support_list_generation;
}

// Replaces the value in place, so the order of existing names does not change; new names go to the
// end.
void upsert_pair(OrderedPairs& list, const std::string& name, std::string value) {
    for (auto& [k, v] : list) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    list.emplace_back(name, std::move(value));
}

// Returns the stored route values, completed while connected by the applications whose code is a
// pseudo code. Without a connection or applications the stored values come back unchanged.
OrderedPairs read_route_label(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    const VpnState& st = ctx.state;
    OrderedPairs out = st.route_values;
    if (st.presence.status != kConnected || st.apps.empty()) return out;
    for (const auto& app : st.apps) {
        auto stored = std::find_if(st.app_select_codes.begin(), st.app_select_codes.end(),
                                   [&](const auto& p) { return p.first == app.name; });
        // The stored choice wins over the one in the application entry, and "ready" stands in when
        // there is neither.
        std::string code = stored != st.app_select_codes.end() ? stored->second : app.select.value_or("ready");
        const std::string kind = unicode_lower(trim(code));
        // Trimming and lower-casing serve the comparison only; the code is passed on in its own
        // spelling. An application with any other code keeps whatever route_values holds for it.
        if (kind == "intelligent" || kind == "ready") upsert_pair(out, app.name, std::move(code));
    }
    return out;
}

std::optional<std::string> address_ip_text(std::string_view address) {
    std::string text = trim(address);
    if (text.empty()) return std::nullopt;
    // Zone ids ("fe80::1%eth0") are never taken: inet_pton refuses them.
    if (is_ip_literal(text)) return text;
    std::string rest = text.substr(0, text.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    auto open = rest.find('[');
    auto close = open == std::string::npos ? std::string::npos : rest.find(']', open);
    if (close != std::string::npos) {
        rest = rest.substr(open + 1, close - open - 1);
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        rest = rest.substr(0, colon);
    }
    rest = ascii_lower(trim(rest));
    if (!rest.empty() && is_ip_literal(rest)) return rest;
    open = text.find('[');
    close = open == std::string::npos ? std::string::npos : text.find(']', open);
    if (close != std::string::npos) {
        std::string inner = trim(text.substr(open + 1, close - open - 1));
        unsigned char buf[16];
        if (!inner.empty() && inet_pton(AF_INET6, inner.c_str(), buf) == 1) return inner;
    }
    return std::nullopt;
}

namespace {
// Nodes addressed by host name add nothing. The set removes duplicates across regions and
// applications and gives the callers a sorted list.
void add_direct_candidates(std::set<std::string>& out, const std::vector<RegionEntry>& regions) {
    for (const auto& region : regions)
        for (const auto& group : region.groups)
            for (const auto& node : group.nodes)
                if (auto ip = address_ip_text(node.addr); ip && !ip->empty()) out.insert(std::move(*ip));
}
}  // namespace

std::vector<std::string> collect_direct_candidates(const std::vector<RegionEntry>& regions) {
    std::set<std::string> out;
    add_direct_candidates(out, regions);
    return {out.begin(), out.end()};
}

std::vector<std::string> app_direct_candidates(const std::vector<AppEntry>& apps) {
    std::set<std::string> out;
    for (const auto& app : apps) add_direct_candidates(out, app.regions);
    return {out.begin(), out.end()};
}

// The application's own regions are searched first, then the global, foreign and local ones, and
// the first region with the code decides. A code found nowhere is displayed as itself. Reads state
// without locking; sync_app_support calls it with state_m held.
std::string app_code_display_name(const VpnInputs& inputs, const AppEntry& app, const VpnState& state,
                                  const std::string& code) {
    std::string display = code;
    for (const auto* list : {&app.regions, &state.global_regions, &state.foreign_regions, &state.local_regions}) {
        auto it = std::find_if(list->begin(), list->end(), [&](const RegionEntry& r) { return r.code == code; });
        if (it != list->end()) {
            display = it->trans_name.empty() ? it->name : it->trans_name;
            break;
        }
    }
    // A pseudo code shows its label ("ready": not accelerated); the automatic choice the auto label.
    return selection_display_text(code, display, false, inputs);
}

// Raises each application's last use to the newest of its own time, the host's visit and the
// latest time kept in usage. With entry 100, host 150, latest 120 and known 100, the entry and
// latest become 150 and 150 is queued in pending. Returns whether any entry's time was raised.
bool merge_app_visit_times(DomainContext& ctx, std::vector<AppEntry>& apps,
                           const std::vector<std::pair<std::string, int64_t>>& host_visits, bool use_entry_times) {
    bool changed = false;
    std::lock_guard<std::mutex> lk(ctx.usage_m);
    auto& u = ctx.usage;
    for (auto& app : apps) {
        if (use_entry_times && app.last_used_at) {
            // Entry times count as known, so a time that came with the list is not queued again in
            // pending. An older entry time never lowers the known one.
            auto [it, fresh] = u.known.emplace(app.name, *app.last_used_at);
            if (!fresh) it->second = std::max(it->second, *app.last_used_at);
        }
        std::optional<int64_t> merged = app.last_used_at;
        auto raise = [&](int64_t v) { merged = merged ? std::max(*merged, v) : v; };
        for (const auto& [name, time] : host_visits) {
            if (name == app.name) {
                raise(time);
                break;
            }
        }
        if (auto it = u.latest.find(app.name); it != u.latest.end()) raise(it->second);
        // An application without a time from any source leaves usage untouched.
        if (!merged) continue;
        u.latest[app.name] = *merged;
        if (!app.last_used_at || *app.last_used_at < *merged) {
            app.last_used_at = *merged;
            changed = true;
        }
        auto known = u.known.find(app.name);
        // Only times newer than the known one are queued, with one pending pair per application
        // that holds the highest time.
        if (known == u.known.end() || *merged > known->second) {
            auto pending = std::find_if(u.pending.begin(), u.pending.end(),
                                        [&](const auto& p) { return p.first == app.name; });
            if (pending == u.pending.end()) u.pending.emplace_back(app.name, *merged);
            else pending->second = std::max(pending->second, *merged);
        }
    }
    return changed;
}

// Fetches the support list and carries it into state, preferences, cache and host settings, then
// optionally submits newly learned applications. Each start takes a new generation, which makes
// older runs stale. Since the account or generation can change during a co_await, both are
// compared again at several points. Returns true only when one of the two service calls failed as
// invalid_request; every other ending gives false.
asio::awaitable<bool> sync_app_support(std::shared_ptr<DomainContext> ctx, ReplyTarget t, bool training) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        generation = ++ctx->support_list_generation;
    }
    const int64_t user = snapshot_inputs(*ctx).user_id;
    auto same_user = [&] { return snapshot_inputs(*ctx).user_id == user; };

    auto reply = co_await api_call(ctx, t, api_get(ApiOp::getAppSupportList), api::read_support_list_wire);
    // A failed call, a reply without a record and a change of account all end the run here, before
    // anything has been stored.
    if (!reply.outcome.succeeded() || !reply.record || !same_user())
        co_return reply.outcome.failure == ApiFailure::invalid_request;
    api::SupportListWire wire = std::move(*reply.record);
    // Normalized before any use, so every later comparison by name works on the same form of the
    // entries.
    for (auto& app : wire.app) app = api::normalize_app_entry(std::move(app));

    // Settings of the list, each on its own.
    if (wire.app_limit)
        apply_support_scalar(*ctx, t, &VpnState::app_limit, *wire.app_limit, "appLimit",
                             PrefValue::integer(*wire.app_limit));
    apply_support_scalar(*ctx, t, &VpnState::app_usable, wire.app_usable, "com.tavo.cc/appUsable",
                         PrefValue::boolean(wire.app_usable));
    apply_support_scalar(*ctx, t, &VpnState::app_partial_usable, wire.app_partial_usable,
                         "com.tavo.cc/appPartialUsable", PrefValue::boolean(wire.app_partial_usable));

    auto visits = co_await fetch_native_visit_times(ctx, t);
    // The visit times came from an awaited call, so the account and generation are checked again
    // before the selections are touched.
    if (!same_user() || !run_current(*ctx, generation)) co_return false;

    // Each application's selection: its own code, "ready" without one.
    VpnInputs inputs = snapshot_inputs(*ctx);
    OrderedPairs codes, names;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        uint64_t dirty_mask = 0;
        // Both lists start as copies of the stored ones and are only added to or replaced, so
        // applications missing from the new list keep their pairs.
        codes = ctx->state.app_select_codes;
        names = ctx->state.app_select_names;
        for (const auto& app : wire.app) {
            std::string code = app.select.value_or("ready");
            auto stored = std::find_if(codes.begin(), codes.end(), [&](const auto& p) { return p.first == app.name; });
            // An application without a stored pair marks the rules dirty even when its code is
            // "ready"; an unchanged code does not.
            if (stored == codes.end() || stored->second != code) dirty_mask |= store_rules_dirty(ctx->state, true);
            // The display name has to be made first, because the next call moves code away.
            upsert_pair(names, app.name, app_code_display_name(inputs, app, ctx->state, code));
            upsert_pair(codes, app.name, std::move(code));
        }
        if (dirty_mask != 0) queue_state_parts(*ctx, ctx->state, dirty_mask);
    }
    // Must come before persist_app_cache, so that the cached list carries the raised times.
    merge_app_visit_times(*ctx, wire.app, visits, true);
    persist_app_select_code(*ctx, t, std::move(codes));
    persist_app_select_name(*ctx, t, std::move(names));
    persist_app_cache(*ctx, t, wire.app);
    {
        // The account the application list belongs to reaches App with the view part.
        VpnInputs inputs = snapshot_inputs(*ctx);
        std::lock_guard<std::mutex> lk(ctx->state_m);
        const uint64_t owner = static_cast<uint64_t>(user);
        // The view part is queued only when the owner changes; a repeated sync for the same
        // account queues nothing here.
        if (ctx->state.value64 != owner) {
            ctx->state.value64 = owner;
            queue_state_parts(*ctx, ctx->state, derive_view_state(ctx->state, inputs) | kPartView);
        }
    }
    flush_ui_events(*ctx);
    // Spawned rather than awaited, so the sync does not wait for the report.
    ctx->services.spawn(report_app_visits(ctx, t));

    // Learn settings, in effect only while per-application routing is on.
    bool apps_on = ((read_effective_features(*ctx) >> 24) & 1) != 0;
    uint8_t learn_mode = api::learn_mode_of(trim(wire.app_learn_mode));
    bool discovery = wire.app_discovery.value_or(false);
    bool auto_apply = wire.app_auto_apply.value_or(false);
    // With per-application routing off, the effective mode is 2 and effective discovery is off.
    // The service's own values are still the ones persisted below, so the settings are not lost.
    uint8_t effective_learn = apps_on ? learn_mode : 2;
    bool effective_discovery = apps_on && discovery;
    uint8_t old_learn;
    bool old_discovery, old_auto;
    {
        // Read before the host and persist calls below, so that the later comparison is against
        // the values this run found.
        std::lock_guard<std::mutex> lk(ctx->state_m);
        old_learn = ctx->state.effective_learn_mode;
        old_discovery = ctx->state.effective_discovery;
        old_auto = ctx->state.app_auto_apply;
    }
    // When discovery goes from off to on, the host's learn list is emptied first, so learning does
    // not begin with old names.
    if (!old_discovery && effective_discovery) {
        co_await native_gateway_call(ctx, t, host_set_apps_learn_list(std::vector<std::string>()));
        if (!run_current(*ctx, generation)) co_return false;
    }
    co_await sync_app_learn_mode_to_host(ctx, t, learn_mode, false);
    persist_app_learn_mode(*ctx, t, learn_mode);
    persist_app_discovery(*ctx, t, discovery);
    persist_app_auto_apply(*ctx, t, auto_apply);
    // Rules are pushed again only when a learn setting changed and read_state_flag gives 1 or 2.
    // Learn mode and discovery are compared by effective value: a change made while routing is off
    // does not count. Auto-apply is compared as received.
    if ((effective_learn != old_learn || effective_discovery != old_discovery || auto_apply != old_auto) &&
        connecting_or_connected(*ctx))
        spawn_rules_push(ctx, t);

    // Only IP literals of the applications' nodes may bypass the tunnel.
    std::vector<std::string> direct = app_direct_candidates(wire.app);
    {
        // The generation is compared under the same lock as the write, so no newer run can step in
        // between. Calling run_current here would lock catalog_m a second time.
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        if (ctx->support_list_generation == generation) ctx->app_direct_candidates = std::move(direct);
    }

    bool discovery_now;
    {
        // Read again from the state, because the calls above suspend and the value may have
        // changed since.
        std::lock_guard<std::mutex> lk(ctx->state_m);
        discovery_now = ctx->state.effective_discovery;
    }
    if (!training || !discovery_now) co_return false;

    // Training: what the host learned that the service does not know yet.
    HostCallResult learned = co_await native_gateway_call(ctx, t, host_method("getAppsLearnList"));
    // Removes duplicates but keeps the order in which the host learned the names. A failed host
    // call leaves the list empty, which ends the run at the empty offer below.
    std::vector<std::string> list;
    std::set<std::string> seen;
    if (learned.ok())
        for (auto& name : learned.strings)
            if (seen.insert(name).second) list.push_back(name);
    std::set<std::string> blocked;
    // Blocked and listed names are compared in lower case, while the names themselves keep the
    // host's spelling.
    for (const auto& b : wire.blocked_apps) blocked.insert(unicode_lower(b));
    std::vector<std::string> kept;
    for (auto& name : list)
        if (blocked.count(unicode_lower(name)) == 0) kept.push_back(name);
    // Compared with the list already freed of duplicates, so the host is written only when a
    // blocked name was dropped. Learned A, A, B with B blocked writes back A; without a blocked
    // name nothing is written.
    if (kept.size() != list.size()) co_await native_gateway_call(ctx, t, host_set_apps_learn_list(kept));
    std::set<std::string> listed;
    for (const auto& app : wire.app) listed.insert(unicode_lower(app.name));
    std::vector<std::string> offer;
    for (auto& name : kept)
        if (name != "Tavo" && listed.count(unicode_lower(name)) == 0) offer.push_back(name);
    if (offer.empty()) co_return false;
    std::vector<BodyField> fields;
    fields.emplace_back("list", string_array_value(std::move(offer)));
    auto submitted = co_await api_call(ctx, t, api_request(ApiOp::submitAppTrainList, fields), api::read_ack);
    if (submitted.outcome.failure == ApiFailure::invalid_request) co_return true;
    if (!submitted.outcome.succeeded()) co_return false;
    // Fetches the list anew after the accepted submission. Passing false for training keeps the
    // nested run from submitting again, so the recursion goes one level deep.
    co_return co_await sync_app_support(ctx, t, false);
}

}  // namespace tavo::ffi
