/*
 * Turns the mode and selections in the domain state into one MessagePack payload and pushes it to
 * the tunnel from a single loop. A request is answered at once, joins a job that is already there,
 * or queues a new one; if no loop is running it also receives the first job and has to start the
 * loop before it waits. The loop resolves each job it pushes and takes the next until the queue is
 * empty. The cell's mutex guards the queue slots, the last applied payload and the successor
 * links, and is released before each suspension.
 */
#include "core/vpn/rule_push.hpp"

#include "core/ffi/transport_hooks.hpp"
#include "core/ffi/vpn_flow.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::ffi {

// A job is shared by its requesters. Its outcome is set once: 0 or 1; or 2 when a newer job
// replaced it before it was pushed (its requesters then follow `successor`).
struct RulePushJob {
    VpnRules rules;
    std::string payload;
    uint64_t generation = 0;
    bool forced = false;
    tavo::async::Watch<int> done{-1};
    std::shared_ptr<RulePushJob> successor;  // under the cell's mutex
};

namespace {

constexpr int kPending = -1;
constexpr int kReplaced = 2;

void resolve(RulePushJob& job, int value) {
    job.done.modify([value](int& v) {
        if (v == kPending) v = value;
    });
}

// Under the cell's lock: the requesters of `old` wait for `by` from now on.
void forward(RulePushJob& old, std::shared_ptr<RulePushJob> by) {
    old.successor = std::move(by);
    resolve(old, kReplaced);
}

// Under the cell's lock: the next queued job worth pushing; jobs with nothing to do are
// completed on the way. No job left: the pusher stops.
std::shared_ptr<RulePushJob> take_next_locked(RulePushCell& cell, uint64_t generation) {
    for (;;) {
        std::shared_ptr<RulePushJob> job = std::move(cell.queued);
        cell.queued.reset();
        if (!job) {
            // Cleared under the same lock that saw the empty slot, so a request arriving next
            // starts a new pusher instead of leaving its job behind one that has stopped.
            cell.running = false;
            cell.in_flight.reset();
            return nullptr;
        }
        cell.in_flight = job;
        bool current = job->generation == generation;
        // Skipping needs a payload equal to the last applied one. With P applied, a queued
        // unforced P ends as 0 when its generation is still the current one and as 1 when it is
        // not; a forced P is pushed while current.
        if ((current && job->forced) || !cell.last_payload || job->payload != *cell.last_payload) return job;
        resolve(*job, current ? 0 : 1);
        cell.in_flight.reset();
    }
}

// After an applied push: the view learns that rules are in force (while App is in the
// foreground) and the business connections are renewed.
void note_rules_applied(DomainContext& ctx) {
    VpnInputs inputs = snapshot_inputs(ctx);
    if (!inputs.app_in_background) {
        {
            std::lock_guard<std::mutex> lk(ctx.state_m);
            bool newly = ctx.state.presence.flags[2] == 0;
            ctx.state.presence.flags[2] = 1;
            uint64_t mask = derive_view_state(ctx.state, inputs) & (kPartView | kPartPresence | kPartCatalogue);
            // The flag's change from 0 to 1 has to reach the view even when deriving the view
            // state reports no presence change.
            if (newly) mask |= kPartPresence;
            queue_state_parts(ctx, ctx.state, mask);
        }
        flush_ui_events(ctx);
    }
    transport_hooks()->clear_pool(0, true);
}

asio::awaitable<void> push_rules(std::shared_ptr<DomainContext> ctx, std::shared_ptr<RulePushJob> job) {
    auto services = vpn_flow_services();
    while (job) {
        log_to(ReplyTarget{}, 1,
               "[VpnRuleBuilder] setVpnRules: " + describe_vpn_rules(job->rules) + ", shouldProbeAfterApply:false");
        HostCallResult answer = co_await native_gateway_call(ctx, ReplyTarget{}, host_rules_set(job->payload));
        bool applied = answer.ok();
        if (applied) note_rules_applied(*ctx);
        log_to(ReplyTarget{}, 1, std::string("[VpnRuleBuilder] setVpnRules result: ") + (applied ? "true" : "false"));
        // Compared after the host call, which suspends: rules applied for an earlier connection
        // must not be remembered as held by the new one, and the job then ends as 1.
        bool current = job->generation == connection_generation(*ctx);
        if (applied && current) {
            {
                std::lock_guard<std::mutex> lk(ctx->rule_push.m);
                ctx->rule_push.last_payload = job->payload;
                ctx->rule_push.last_rules = job->rules;
            }
            if (read_state_flag(*ctx) == 2) services->record_connection(ctx, job->rules);
            co_await services->sync_optimize_selection(ctx, ReplyTarget{});
            if (!ctx->services.spawn(services->auto_node_refresh(ctx, ReplyTarget{}))) {
                co_await services->auto_node_refresh(ctx, ReplyTarget{});
            }
        }
        resolve(*job, applied && current ? 0 : 1);
        uint64_t generation = connection_generation(*ctx);
        std::lock_guard<std::mutex> lk(ctx->rule_push.m);
        if (ctx->rule_push.in_flight == job) ctx->rule_push.in_flight.reset();
        job = take_next_locked(ctx->rule_push, generation);
    }
}

}  // namespace

std::optional<VpnRules> build_vpn_rules(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    const VpnState& st = ctx.state;
    VpnRules r;
    // Mode 0 fills only the global slot. Mode 1 sends DIRECT for local and the foreign code for
    // across, or DIRECT there too when international is off. Application codes are added in either
    // mode.
    if (st.effective_mode == 0) {
        r.global = st.global_code;
    } else if (st.effective_mode == 1) {
        r.local = "DIRECT";
        r.across = st.effective_features.international() ? st.foreign_code : "DIRECT";
    } else {
        return std::nullopt;  // no mode in effect, no rules
    }
    if (st.effective_features.apps()) r.apps = st.app_select_codes;
    return r;
}

// The bytes double as the identity of a rule set when requests are compared. Pairs are written in
// stored order, so the same applications in another order count as new rules.
std::string encode_vpn_rules(const VpnRules& r) {
    msgpack::Writer w;
    w.array_header(4);
    w.str(r.local);
    w.str(r.across);
    w.str(r.global);
    w.map_header(static_cast<uint32_t>(r.apps.size()));
    for (const auto& [app, code] : r.apps) {
        w.str(app);
        w.str(code);
    }
    return w.take_string();
}

std::string describe_vpn_rules(const VpnRules& r) {
    std::string apps;
    for (const auto& [app, code] : r.apps) {
        if (!apps.empty()) apps += ", ";
        apps += app + ": " + code;
    }
    return "[" + r.local + ", " + r.across + ", " + r.global + ", {" + apps + "}]";
}

RulePushTicket enqueue_rule_push(DomainContext& ctx) {
    std::optional<VpnRules> rules = build_vpn_rules(ctx);
    uint64_t generation = connection_generation(ctx);
    RulePushCell& cell = ctx.rule_push;
    std::lock_guard<std::mutex> lk(cell.m);
    bool forced = cell.force_next;
    cell.force_next = false;
    RulePushTicket ticket;
    if (!rules) return ticket;  // no mode in effect: fails at once
    std::string payload = encode_vpn_rules(*rules);
    if (!forced) {
        auto same = [&](const std::shared_ptr<RulePushJob>& j) {
            return j && j->generation == generation && j->payload == payload;
        };
        if (same(cell.in_flight)) {
            // The queued rules are older than what is being pushed now.
            if (cell.queued && cell.queued->generation == generation) {
                // With A in flight and B queued, a new request for A drops B, whose requesters
                // then follow A; pushing B afterwards would leave outdated rules in the tunnel.
                forward(*cell.queued, cell.in_flight);
                cell.queued.reset();
            }
            ticket.wait = cell.in_flight;
            return ticket;
        }
        if (same(cell.queued)) {
            ticket.wait = cell.queued;
            return ticket;
        }
        // Compared only while no pusher runs: a push in progress may be about to change what the
        // tunnel holds.
        if (!cell.running && cell.last_payload == payload) {
            ticket.immediate = 0;
            return ticket;
        }
    }
    auto job = std::make_shared<RulePushJob>();
    job->rules = std::move(*rules);
    job->payload = std::move(payload);
    job->generation = generation;
    job->forced = forced;
    if (cell.queued) forward(*cell.queued, job);
    cell.queued = job;
    ticket.wait = job;
    if (!cell.running) {
        // Claimed under the lock, so a second request arriving before the pusher starts only
        // waits. Whoever claimed it must start the job in `ticket.start`, or the waiters stay
        // pending.
        cell.running = true;
        ticket.start = take_next_locked(cell, generation);
    }
    return ticket;
}

asio::awaitable<void> start_rule_pusher(std::shared_ptr<DomainContext> ctx, std::shared_ptr<RulePushJob> job) {
    if (!job) co_return;
    if (ctx->services.spawn(push_rules(ctx, job))) co_return;
    co_await push_rules(ctx, std::move(job));  // no runtime: push in the caller's task
}

asio::awaitable<int> wait_rule_job(DomainContext& ctx, std::shared_ptr<RulePushJob> job) {
    while (job) {
        // The version is taken before the value, so a change between the two reads shows in the
        // value or is reported by the wait.
        uint64_t seen = job->done.version();
        int value = job->done.get();
        while (value == kPending) {
            seen = co_await job->done.changed(seen);
            if (seen == 0) co_return 1;
            value = job->done.get();
        }
        if (value != kReplaced) co_return value;
        // forward() runs under this lock while it sets the link and the outcome, so a waiter woken
        // by 2 finds the successor. If A was replaced by B and B by C, the wait ends at C.
        std::lock_guard<std::mutex> lk(ctx.rule_push.m);
        job = job->successor;
    }
    co_return 1;
}

asio::awaitable<int> set_vpn_rules(std::shared_ptr<DomainContext> ctx, ReplyTarget) {
    RulePushTicket ticket = enqueue_rule_push(*ctx);
    if (ticket.start) co_await start_rule_pusher(ctx, ticket.start);
    if (ticket.wait) co_return co_await wait_rule_job(*ctx, ticket.wait);
    co_return ticket.immediate;
}

void clear_pending_value(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.rule_push.m);
    // Both are needed: without the flag, a request for the rules now in flight would join that
    // push, and a push finishing in between would set the payload again and let the next request
    // skip.
    ctx.rule_push.last_payload.reset();
    ctx.rule_push.force_next = true;
}

asio::awaitable<bool> rules_resync_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    clear_pending_value(*ctx);
    co_return co_await set_vpn_rules(ctx, target) == 0;
}

}  // namespace tavo::ffi
