/*
 * Combines the service's routing switches with the user's override and brings the state, the host
 * and the tunnel rules into line with the result. Both commands take routing_lock and then run the
 * same adoption, which relies on its caller holding that lock. State is copied under state_m, and
 * the mutex is released before each co_await, so values are read again after a wait. The last
 * adopted service value is kept apart from the stored one, so that a value which was stored but
 * not yet acted on still counts as a change.
 */
#include "core/vpn/routing.hpp"

#include <mutex>

#include "core/vpn/flow.hpp"
#include "core/vpn/rule_push.hpp"

namespace tavo::ffi {
namespace {

constexpr uint8_t kInfo = 1;

// Any state but Value, Cleared included, reads as all four on.
RoutingFeatures stored_or_all_on(const OptionalFeatures& f) {
    return f.state == FeatureState::Value ? f.value : RoutingFeatures::all_on();
}

// A flag of the group (0: safe and fast, 1: international and apps) that both values have on.
bool shares_group(const RoutingFeatures& a, const RoutingFeatures& b, int group) {
    // Group 0 covers f[0] and f[1], group 1 covers f[2] and f[3]. If one side has only safe on and
    // the other only fast, the group is not shared, though each has a flag on.
    const int i = group * 2;
    return (a.f[i] && b.f[i]) || (a.f[i + 1] && b.f[i + 1]);
}

}  // namespace

std::string routing_features_text(const RoutingFeatures& f) {
    auto b = [](uint8_t v) { return v ? "true" : "false"; };
    return std::string("{safe: ") + b(f.f[0]) + ", fast: " + b(f.f[1]) + ", international: " + b(f.f[2]) +
           ", apps: " + b(f.f[3]) + "}";
}

// The commands pass either `server` or `override_value`; the one left out is taken from the state.
asio::awaitable<void> adopt_routing_features(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                             std::optional<RoutingFeatures> server,
                                             std::optional<RoutingFeatures> override_value) {
    RoutingFeatures old, stored_server, stored_override;
    bool discovery;
    uint8_t requested_mode, mode_before;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        const VpnState& s = ctx->state;
        old = s.effective_features;
        stored_server = stored_or_all_on(s.server_features);
        stored_override = stored_or_all_on(s.local_features);
        discovery = s.app_discovery;
        requested_mode = s.mode;
        mode_before = s.effective_mode;
    }
    const bool enabled = snapshot_inputs(*ctx).routing_override_available;
    const RoutingFeatures server_now = server.value_or(stored_server);
    const RoutingFeatures override_now = override_value.value_or(stored_override);
    const RoutingFeatures merged = merge_routing_features(server_now, override_now, enabled);
    RoutingFeatures last_adopted;
    {
        std::lock_guard<std::mutex> lk(ctx->adopted_m);
        // The first adoption starts from the stored value, so being first doesn't count as a
        // change.
        if (!ctx->last_adopted_server) ctx->last_adopted_server = stored_server;
        last_adopted = *ctx->last_adopted_server;
    }
    // Both comparisons are needed: if the state already holds a new value while the last adopted
    // one is older, the second holds but the first fails, and the adoption runs in full.
    const bool server_unchanged = server_now == last_adopted && server_now == stored_server;
    if (merged == old && server_unchanged) {
        // An override can change without altering the merged result, so it is saved even when
        // there is nothing else to do.
        if (override_value) persist_routing_features(*ctx, target, *override_value, enabled);
        co_return;
    }
    log_to(target, kInfo,
           "[RoutingFeatures] adopt " + routing_features_text(old) + " -> " + routing_features_text(merged));
    // Only a switch of apps from off to on gets here. The list is emptied before the learn mode is
    // sent to the host further down.
    if (!old.apps() && merged.apps() && discovery) {
        // Discovery comes back into effect: the host starts learning from an empty list.
        co_await native_gateway_call(ctx, target, host_set_apps_learn_list({}));
    }
    if (override_value) {
        persist_routing_features(*ctx, target, *override_value, enabled);
    } else if (server) {
        VpnInputs inputs = snapshot_inputs(*ctx);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            VpnState& s = ctx->state;
            s.server_features = OptionalFeatures{FeatureState::Value, *server};
            // Merges with the override now in the state and not with the copy taken at the start,
            // which may have aged during the host call.
            s.effective_features = merge_routing_features(*server, stored_or_all_on(s.local_features), enabled);
            queue_state_parts(*ctx, s, kPartRouting | derive_view_state(s, inputs));
        }
        flush_ui_events(*ctx);
    }
    RoutingFeatures now_effective;
    uint8_t learn_mode;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        now_effective = ctx->state.effective_features;
        learn_mode = ctx->state.app_learn_mode;
    }
    // Compares what the state really holds after storing, not the `merged` value computed earlier.
    if (old.apps() != now_effective.apps()) co_await sync_app_learn_mode_to_host(ctx, target, learn_mode, true);
    {
        // The inputs are read before state_m is taken, and the view is derived anew because the
        // host calls above may have let the state move on.
        VpnInputs inputs = snapshot_inputs(*ctx);
        std::lock_guard<std::mutex> lk(ctx->state_m);
        VpnState& s = ctx->state;
        uint64_t mask = derive_view_state(s, inputs);
        // The labels of the automatic nodes of the mode that was left go.
        if (s.effective_mode != mode_before && s.presence.status == kConnected) mask |= clear_left_mode_labels(s);
        // Reads the mode again, so a switch made during the waits decides whether rules are sent.
        requested_mode = s.mode;
        queue_state_parts(*ctx, s, mask);
    }
    flush_ui_events(*ctx);
    // With no mode chosen (2) no rules are sent.
    if (requested_mode == 0 || requested_mode == 1) {
        // The result is only logged; an undelivered push doesn't stop the service value from being
        // recorded below.
        const bool delivered = co_await rules_resync_job(ctx, target);
        log_to(target, kInfo, std::string("[RoutingFeatures] rules resync delivered=") + (delivered ? "true" : "false"));
    }
    // Skipped for a pure override change, where the service value is the one already recorded.
    if (server || !server_unchanged) {
        RoutingFeatures stored;
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            stored = ctx->state.server_features.state == FeatureState::Value ? ctx->state.server_features.value
                                                                             : server_now;
        }
        write_pref(*ctx, target, "com.tavo.cc/routingFeaturesServer", PrefValue::text(routing_features_json(stored)));
        std::lock_guard<std::mutex> lk(ctx->adopted_m);
        // Set last, so an adoption that ends early by an exception leaves the old mark, and a
        // changed service value is then taken up in full next time.
        ctx->last_adopted_server = stored;
    }
}

asio::awaitable<CommandResultMsg> routing_apply_server_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                            OptionalFeatures features) {
    // Kind 1: the service's value could not be had; kind 0 (it sent none) means all four on.
    if (features.state == FeatureState::Cleared) {
        // Ends as a success without taking the lock or touching the state.
        log_to(target, kInfo, "[RoutingFeatures] server value unavailable, keep cached");
        co_return CommandResultMsg{};
    }
    const RoutingFeatures value = stored_or_all_on(features);
    // The guard is held across the whole adoption with its waits, so two adoptions don't
    // interleave.
    auto guard = co_await ctx->routing_lock.lock();
    if (!guard) co_return CommandResultMsg{};
    co_await adopt_routing_features(ctx, target, value, std::nullopt);
    co_return CommandResultMsg{};
}

// On failure code2 tells why: 0 the override isn't available, 1 no shared flag among safe and
// fast, 2 none among international and apps. For example, safe and international wanted against
// fast and international from the service gives 1. If both groups fail, 1 is reported.
asio::awaitable<CommandResultMsg> routing_set_override_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                            OptionalFeatures features) {
    CommandResultMsg failed;
    failed.outcome = kOutcomeFailed;
    if (!snapshot_inputs(*ctx).routing_override_available) {
        failed.code2 = 0;
        co_return failed;
    }
    const RoutingFeatures wanted = stored_or_all_on(features);
    auto guard = co_await ctx->routing_lock.lock();
    if (!guard) co_return failed;
    RoutingFeatures server;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Read after the lock is obtained, so the check sees the result of an adoption that was
        // running before.
        server = normalise_routing_features(stored_or_all_on(ctx->state.server_features));
    }
    const bool modes = shares_group(wanted, server, 0), scopes = shares_group(wanted, server, 1);
    if (!modes || !scopes) {
        failed.code2 = modes ? 2 : 1;
        co_return failed;
    }
    co_await adopt_routing_features(ctx, target, std::nullopt, wanted);
    co_return CommandResultMsg{};
}

}  // namespace tavo::ffi
