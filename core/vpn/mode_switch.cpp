// The mode switch with rule sync: the mode changes locally, the service is told, a connected
// tunnel gets the new rules, and everything is rolled back when the rules cannot be applied.
#include "core/vpn/flow.hpp"
#include "core/vpn/mode_switch.hpp"
#include "core/vpn/region_actions.hpp"
#include "core/vpn/rule_push.hpp"

namespace tavo::ffi {
namespace {

constexpr const char* kRulesKey = kRulesSyncKey;
constexpr uint32_t kSelectNodeFailed = 3, kTopTipOn = 4;

const char* mode_text(uint8_t mode) { return mode == 0 ? "VpnMode.global" : mode == 1 ? "VpnMode.advance" : "VpnMode.none"; }

void post_event(const ReplyTarget& target, uint32_t kind) {
    UiEventMsg event;
    event.kind = kind;
    broadcast(target, std::move(event));
}

CommandResultMsg ended(uint32_t outcome) {
    CommandResultMsg r;
    r.outcome = outcome;
    return r;
}

}  // namespace

uint64_t store_rules_dirty(VpnState& s, bool dirty) {
    if (s.rules_dirty == dirty) return 0;
    s.rules_dirty = dirty;
    return kPartPresence;
}

// The inputs are read before state_m is taken. The status bit is joined with whatever
// derive_view_state reports, so dependent parts are queued together with the flag, and the flush
// comes after the lock is released.
void set_rules_dirty(DomainContext& ctx, bool dirty) {
    VpnInputs inputs = snapshot_inputs(ctx);
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        const uint64_t mask = store_rules_dirty(ctx.state, dirty);
        queue_state_parts(ctx, ctx.state, mask | derive_view_state(ctx.state, inputs));
    }
    flush_ui_events(ctx);
}

bool rules_dirty(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    return ctx.state.rules_dirty;
}

asio::awaitable<CommandResultMsg> switch_mode_with_rule_sync(std::shared_ptr<DomainContext> ctx, ReplyTarget t,
                                                             uint8_t requested, bool notify_failure,
                                                             bool show_top_tip) {
    uint8_t previous;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        const auto& f = ctx->state.effective_features;
        // Mode 0 depends on the safe() feature and the other mode on fast(); a refusal here leaves
        // state and generation untouched.
        if (!(requested == 0 ? f.safe() : f.fast())) co_return ended(kOutcomeNotAllowed);
        previous = ctx->state.effective_mode;
    }
    if (previous == requested) co_return ended(kOutcomeDone);
    // Taking a new generation overtakes earlier operations on this key. After each wait, current()
    // tells whether this switch is still the latest; if not, the state belongs to a newer one and
    // must not be rolled back here.
    uint64_t generation = bump_sync_generation(*ctx, kRulesKey);
    auto current = [&] { return lookup_catalog_entry(*ctx, kRulesKey, generation); };
    // The mode changes locally before the service answers, so each later failure that restores it
    // needs `previous`.
    sync_mode_state(*ctx, t, requested);
    set_rules_dirty(*ctx, true);

    SyncOutcome told = co_await mode_region_call(ctx, t, requested, false, false, 0);
    if (told == SyncOutcome::not_applicable) co_return ended(kOutcomeFailed);
    if (told == SyncOutcome::failed) {
        if (!current()) co_return ended(kOutcomeDone);
        sync_mode_state(*ctx, t, previous);
        set_rules_dirty(*ctx, false);
        if (notify_failure) post_event(t, kSelectNodeFailed);
        co_return ended(kOutcomeFailed);
    }
    if (!current()) co_return ended(kOutcomeDone);
    // Without a connected tunnel there are no rules to push, so the service's consent is enough to
    // clear the flag.
    if (read_state_flag(*ctx) != kConnected) {
        set_rules_dirty(*ctx, false);
        co_return ended(kOutcomeDone);
    }
    if (show_top_tip) post_event(t, kTopTipOn);
    int pushed = co_await set_vpn_rules(ctx, t);
    // Zero means the tunnel took the rules. The flag is cleared only if no newer switch has since
    // set it for itself.
    if (pushed == 0) {
        if (current()) set_rules_dirty(*ctx, false);
        co_return ended(kOutcomeDone);
    }
    if (!current()) co_return ended(kOutcomeDone);
    // Roll back: every operation still holding an older generation is overtaken now.
    bump_sync_generation(*ctx, kRulesKey);
    sync_mode_state(*ctx, t, previous);
    // `previous` may be neither 0 nor 1, when no mode was in effect; then only the local state is
    // restored and the service is not called.
    if (previous == 0 || previous == 1) {
        SyncOutcome back = co_await mode_region_call(ctx, t, previous, false, false, 0);
        if (back == SyncOutcome::not_applicable) co_return ended(kOutcomeFailed);
        // A refused rollback is only logged: the local mode has already been restored, and the
        // switch still ends as failed.
        if (back == SyncOutcome::failed) {
            log_to(t, 2,
                   std::string("[VpnProvider] rollback mode after setVpnRules failed: ") + mode_text(requested) +
                       " -> " + mode_text(previous));
        }
    }
    set_rules_dirty(*ctx, false);
    if (notify_failure) post_event(t, kSelectNodeFailed);
    co_return ended(kOutcomeFailed);
}

}  // namespace tavo::ffi
