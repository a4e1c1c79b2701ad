/*
 * Turns client commands for the VPN domain into coroutine jobs on the core runtime and reports how
 * each one ended. An entry point checks its arguments, copies what it needs into a job body and
 * hands that over for posting; a return of 0 means the command was refused and no job was queued,
 * otherwise the id returned is the one its result will carry. A shared wrapper awaits the body,
 * turns an exception into a failed outcome, logs one summary line and broadcasts the result. The
 * work itself sits in the flow and task functions that the bodies await, and all of them act on
 * the one shared domain context.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/ffi/api_ops.hpp"
#include "core/ffi/domain.hpp"
#include "core/ffi/ops.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/text.hpp"
#include "core/ffi/vpn_flow.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/app_support.hpp"
#include "core/vpn/app_usage.hpp"
#include "core/vpn/auto_node.hpp"
#include "core/vpn/region_catalog.hpp"
#include "core/vpn/mode_switch.hpp"
#include "core/vpn/optimize.hpp"
#include "core/vpn/routing.hpp"
#include "core/vpn/rule_push.hpp"
#include "core/vpn/select.hpp"
#include "lib/async/select.hpp"

namespace tavo::ffi {
namespace {

// First value past the real sources 0 to 6. Entry points that take a source refuse it, so it marks
// commands that have none, and it prints as "-" in the log.
constexpr uint32_t kNoSource = 7;

// Wraps plain synchronous work as a job body. The default result has outcome 0, so such a job ends
// as Done unless the work throws, which the job wrapper turns into outcome 6. The body holds ctx
// by value, which keeps the context alive while the work runs.
JobBody done_job(std::function<void(DomainContext&, const ReplyTarget&)> work) {
    return [work](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        work(*ctx, t);
        co_return CommandResultMsg{};
    };
}

// Gives nullopt for input to be refused, which is different from an accepted value whose tag is 0
// or 1: those carry no feature values, so the array is not read for them.
std::optional<OptionalFeatures> read_features_arg(const RoutingFeaturesArg* arg) {
    if (arg == nullptr || arg->tag > 2) return std::nullopt;
    OptionalFeatures f;
    f.state = static_cast<FeatureState>(arg->tag);
    if (arg->tag == 2) {
        // With tag 2, a first feature of 4 refuses the whole argument, although any other nonzero
        // value there simply counts as on.
        if (arg->features[0] == 4) return std::nullopt;
        // Normalises each slot to 0 or 1: features {2, 0, 1, 9} are stored as {1, 0, 1, 1}.
        for (int i = 0; i < 4; ++i) f.value.f[i] = arg->features[i] != 0 ? 1 : 0;
    }
    return f;
}

}  // namespace

// The bound must match the table length. kNoSource and anything above it falls through to "-", so
// logging never reads past the table.
const char* source_text(uint32_t source) {
    static const char* kTexts[] = {"home_a", "home_b", "tv", "tray", "widget", "system", "debug"};
    return source < 7 ? kTexts[source] : "-";
}

// The table index is the numeric outcome of a CommandResultMsg, so the order here must follow
// those codes; 0 reads as Done and 6 as Failed. Codes of 8 and above also read as Failed.
const char* outcome_text(uint32_t outcome) {
    static const char* kTexts[] = {"Done",      "NotSignedIn", "ModeNotSelected", "Busy",
                                   "Unavailable", "Cancelled", "Failed",          "NotAllowed"};
    return outcome < 8 ? kTexts[outcome] : "Failed";
}

// True means only that the job was queued; how it ended is told by the broadcast result. False
// means the runtime is absent, stopped or shutting down, and then the body never runs and no
// result is sent.
bool spawn_domain_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target, std::string name, uint32_t source,
                      JobBody body) {
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running() || library_shutting_down()) return false;
    // The closure owns the body and the context. co_spawn keeps the closure until the coroutine
    // finishes, which matters because a coroutine lambda reads its captures from the closure
    // object and not from its own frame.
    auto job = [ctx, target, name = std::move(name), source,
                body = std::move(body)]() -> asio::awaitable<void> {
        CommandResultMsg result;
        try {
            result = co_await body(ctx, target);
        } catch (...) {
            // Starts again from an empty record, so a failed job reports no texts, flags or
            // follow-up work from the body.
            result = CommandResultMsg{};
            result.outcome = 6;
        }
        // Set here for all bodies, so none of them has to fill in the id; a value that a body did
        // set is overwritten.
        result.request_id = target.request_id;
        // Copied before the result is moved away below. The first text doubles as the stage in the
        // log line, with "-" when it is empty.
        std::string stage = result.text1.empty() ? "-" : result.text1;
        log_to(target, 1,
               "[VpnCommand] " + name + " source=" + source_text(source) + " outcome=" + outcome_text(result.outcome) +
                   " stage=" + stage);
        // Taken out before the result is moved into the broadcast, then run after it, so follow-up
        // work starts only once the result has been handed over. It is empty for most bodies here
        // and is then skipped.
        std::function<void()> after = std::move(result.after);
        broadcast(target, std::move(result));
        if (after) after();
    };
    // Posted first: a job started from a callback on the runtime thread must not run inside it.
    asio::post(rt->io(), [&io = rt->io(), job = std::move(job)]() mutable {
        asio::co_spawn(io, std::move(job), asio::detached);
    });
    return true;
}

// Returns the request id, or 0 when there is no domain or the job could not be queued. The id is
// drawn before the queueing attempt, so a refused job leaves a gap in the numbering; ids are
// unique per context but not necessarily consecutive.
uint64_t post_domain_job(uint64_t client, std::string name, uint32_t source, JobBody body) {
    auto ctx = domain();
    if (!ctx) return 0;
    uint64_t id = ctx->request_counter.fetch_add(1);
    if (!spawn_domain_job(ctx, ReplyTarget{true, client, id}, std::move(name), source, std::move(body))) return 0;
    return id;
}

// ---- slots 25-50 ---------------------------------------------------------------------------

uint64_t op_connect(uint64_t client, const ConnectArgs* a) {
    // Source must be 0 to 6 and kind 0 or 1; the kind is passed on unchanged as the connect time
    // policy.
    if (a == nullptr || a->source >= 7 || a->kind >= 2) return 0;
    ConnectRequest req;
    req.source = a->source;
    req.notify_start_failure = a->options[0] != 0;
    req.wait_for_preload = a->options[2] != 0;
    req.notify_info_failure = a->options[3] != 0;
    req.zero_connect_time = a->options[5] != 0;
    req.connect_time_policy = a->kind;
    // The request is captured by value, so the body no longer needs the caller's argument struct
    // once this function has returned.
    JobBody body = [req](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await run_connect_flow(std::move(ctx), t, req);
    };
    return post_domain_job(client, "connect", a->source, std::move(body));
}

uint64_t op_disconnect(uint64_t client, const DisconnectArgs* a) {
    // Accepted ranges: source 0 to 6, reason 0 to 7, network lock 0 to 3, further mode 0 to 3. The
    // last three go on as plain numbers, so this is where out-of-range values are stopped.
    if (a == nullptr || a->source >= 7 || a->reason > 7 || a->network_lock >= 4 || a->further_mode > 3) return 0;
    DisconnectRequest req;
    req.source = a->source;
    req.reason = a->reason;
    req.cancel_pending_start = a->flag8 != 0;
    req.network_lock_policy = a->network_lock;
    req.status_writeback = a->further_mode;
    req.ignore_stop_failure = a->flag20 != 0;
    JobBody body = [req](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await disconnect_task(std::move(ctx), t, req);
    };
    return post_domain_job(client, "disconnect", a->source, std::move(body));
}

uint64_t op_preload_info(uint64_t client) {
    JobBody body = [](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await preload_info_task(std::move(ctx), t);
    };
    return post_domain_job(client, "preload_info", kNoSource, std::move(body));
}

uint64_t op_switch_mode(uint64_t client, const SwitchModeArgs* a) {
    if (a == nullptr || a->source >= 7 || (a->mode != 1 && a->mode != 2)) return 0;
    // The caller counts modes from 1 and the switch task from 0: mode 1 becomes 0 and mode 2
    // becomes 1. The check above has ruled out other values.
    uint8_t requested = a->mode == 1 ? 0 : 1;
    bool notify = a->flag8 != 0, top_tip = a->flag9 != 0;
    JobBody body = [requested, notify, top_tip](std::shared_ptr<DomainContext> ctx,
                                                ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await switch_mode_with_rule_sync(std::move(ctx), t, requested, notify, top_tip);
    };
    return post_domain_job(client, "switch_mode", a->source, std::move(body));
}

uint64_t op_select(uint64_t client, const SelectArgs* a) {
    if (a == nullptr || a->source >= 7 || a->scope > 3) return 0;
    SelectRequest req;
    req.scope = a->scope;
    // The texts are read here, on the calling thread, before the job is queued, not later when the
    // body runs.
    req.app = read_text(a->app_name);
    req.code = read_text(a->region_code);
    req.name = read_text(a->region_name);
    req.notify_failure = a->flag56 != 0;
    req.in_background = a->flag57 != 0;
    JobBody body = [req = std::move(req)](std::shared_ptr<DomainContext> ctx,
                                          ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await select_task(std::move(ctx), t, req);
    };
    return post_domain_job(client, "select", a->source, std::move(body));
}

uint64_t op_set_app_acceleration(uint64_t client, std::string app, bool on) {
    JobBody body = [app = std::move(app), on](std::shared_ptr<DomainContext> ctx,
                                              ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await set_app_acceleration_task(std::move(ctx), t, app, on);
    };
    return post_domain_job(client, "set_app_acceleration", kNoSource, std::move(body));
}

uint64_t op_set_app_prefs(uint64_t client, const AppPrefsArgs* a) {
    if (a == nullptr) return 0;
    // Each preference has a presence byte, so "not given" stays distinct from "off". With
    // stopped_present = 1 and stopped = 0 the optional holds false; with stopped_present = 0 it
    // stays empty whatever stopped says.
    std::optional<bool> stopped, discovery;
    if (a->stopped_present != 0) stopped = a->stopped != 0;
    if (a->discovery_present != 0) discovery = a->discovery != 0;
    // Goes to the overload that takes optionals; the argument count tells the two apart, so this
    // is not recursion.
    return op_set_app_prefs(client, stopped, discovery);
}

uint64_t op_select_optimize_node(uint64_t client, uint32_t scope, std::string code, std::string node, std::string app) {
    if (scope > 3) return 0;
    JobBody body = [scope, code, node, app](std::shared_ptr<DomainContext> ctx,
                                            ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await select_optimize_node_task(std::move(ctx), t, scope, code, node, app);
    };
    return post_domain_job(client, "select_optimize_node", kNoSource, std::move(body));
}

uint64_t op_clear_optimize_node(uint64_t client, uint32_t scope, std::string code, std::string app) {
    if (scope > 3) return 0;
    JobBody body = [scope, code, app](std::shared_ptr<DomainContext> ctx,
                                      ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await clear_optimize_node_task(std::move(ctx), t, scope, code, app);
    };
    return post_domain_job(client, "clear_optimize_node", kNoSource, std::move(body));
}

uint64_t op_set_auto_optimize(uint64_t client, bool on) {
    JobBody body = [on](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await set_auto_optimize_task(std::move(ctx), t, on);
    };
    return post_domain_job(client, "set_auto_optimize", kNoSource, std::move(body));
}

uint64_t op_clear_skeins_local(uint64_t client) {
    JobBody body = [](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_return co_await clear_skeins_local_task(std::move(ctx), t);
    };
    return post_domain_job(client, "clear_skeins_local", kNoSource, std::move(body));
}

// Names follow the kind numbers that refresh_body branches on, so a new kind needs an entry here,
// a branch there and a higher limit in op_refresh.
const char* refresh_name(uint32_t kind) {
    static const char* kNames[] = {"refresh:mode_node",   "refresh:node_regions",   "refresh:apps",
                                   "refresh:auto_node",   "refresh:app_visits",     "refresh:direct_addrs",
                                   "refresh:connect_status", "refresh:tunnel_data", "refresh:init_tunnel_data"};
    return kind <= 8 ? kNames[kind] : "";
}

// Picks the body for one refresh kind. Only kind 2 looks at the flag; the others ignore it.
JobBody refresh_body(uint32_t kind, uint8_t flag) {
    if (kind == 7 || kind == 8) {
        // Both kinds run the same host sync; 8 asks for the initial form and 7 for the ordinary
        // one.
        bool initial = kind == 8;
        return [initial](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
            bool applied = co_await sync_host_state_task(ctx, t, initial);
            CommandResultMsg r;
            r.outcome = applied ? 0 : 6;
            r.flag = applied;
            co_return r;
        };
    }
    if (kind <= 2) {
        // 0: the region lists; 1: the region lists and the support list (training allowed) at
        // once; 2: the support list, training as the flag says. The support list succeeds when
        // every call of it could be formed.
        return [kind, flag](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
            using namespace tavo::async::awaitable_operators;
            bool ok;
            if (kind == 0) {
                ok = co_await refresh_node_regions(ctx, t);
            } else if (kind == 1) {
                // The results come back in operand order. The second one is inverted: true means
                // that some support call could not be formed, so success needs regions true and
                // support_unformed false.
                auto [regions, support_unformed] =
                    co_await (refresh_node_regions(ctx, t) && sync_app_support(ctx, t, true));
                ok = regions && !support_unformed;
            } else {
                // Only a flag of exactly 1 allows training; 2, for example, counts as no. The
                // negation turns "unformed" into "ok".
                ok = !co_await sync_app_support(ctx, t, flag == 1);
            }
            CommandResultMsg r;
            r.outcome = ok ? kOutcomeDone : kOutcomeFailed;
            co_return r;
        };
    }
    if (kind == 4) {
        // Starts the usage sync and ends at once; a newer refresh within its first second
        // makes it stale.
        return [](std::shared_ptr<DomainContext> ctx, ReplyTarget) -> asio::awaitable<CommandResultMsg> {
            // Bumped before the task is created, so the task carries the newest number and one
            // started by an earlier refresh can tell that it has been overtaken.
            const uint64_t generation = bump_app_visit_generation(*ctx);
            // Spawned rather than awaited, so the Done result says that the sync was started, not
            // that it succeeded.
            ctx->services.spawn(app_usage_sync_task(ctx, generation));
            co_return CommandResultMsg{};
        };
    }
    if (kind == 3 || kind == 5) {
        return [kind](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
            bool ok;
            if (kind == 3) {
                ok = co_await perform_get_auto_node(ctx, t);
            } else {
                ok = co_await sync_direct_addrs(ctx, t);
            }
            CommandResultMsg r;
            r.outcome = ok ? kOutcomeDone : kOutcomeFailed;
            co_return r;
        };
    }
    // 6: the coordinator's connect-status update; always Done.
    return [](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        // This last branch has no test of its own, so any kind not handled above would end here;
        // op_refresh keeps values over 8 out.
        co_await update_connect_status(std::move(ctx), t);
        co_return CommandResultMsg{};
    };
}

uint64_t op_refresh(uint64_t client, uint32_t kind, uint8_t flag) {
    if (kind > 8) return 0;
    return post_domain_job(client, refresh_name(kind), kNoSource, refresh_body(kind, flag));
}

uint64_t op_routing(uint64_t client, const RoutingFeaturesArg* arg, bool server) {
    auto f = read_features_arg(arg);
    if (!f) return 0;
    OptionalFeatures features = *f;
    JobBody body = [features, server](std::shared_ptr<DomainContext> ctx,
                                      ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        // One entry point serves two commands: server picks the server-supplied features,
        // otherwise the same argument is set as an override. The job name below follows the same
        // choice.
        if (server) co_return co_await routing_apply_server_task(std::move(ctx), t, features);
        co_return co_await routing_set_override_task(std::move(ctx), t, features);
    };
    return post_domain_job(client, server ? "routing_apply_server" : "routing_set_override", kNoSource,
                           std::move(body));
}

uint64_t op_clear_connection_history(uint64_t client) {
    JobBody body = [](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        // Local state is reset before the host is asked, so it is already cleared while the host
        // call is pending.
        reset_history_state(*ctx, t);
        reset_usage_tracking(*ctx);
        // The host's visit times go too; its answer does not change the outcome.
        co_await clear_app_visit_times_job(ctx, t);
        co_return CommandResultMsg{};
    };
    return post_domain_job(client, "clear_connection_history", kNoSource, std::move(body));
}

uint64_t op_reset_to_defaults(uint64_t client) {
    return post_domain_job(client, "reset_to_defaults", kNoSource,
                           done_job([](DomainContext& ctx, const ReplyTarget&) { reset_to_defaults_state(ctx); }));
}

uint64_t op_route_next(uint64_t client) {
    JobBody body = [](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        log_to(t, 1, "[VpnActions] routeNext request");
        HostCallResult a = co_await native_gateway_call(ctx, t, host_method("vpn.route.next"));
        log_to(t, 1, std::string("[VpnActions] routeNext response: ") + (a.ok() ? "true" : "false"));
        // The tunnel switched: its automatic nodes changed (skipped when the runtime is gone).
        if (a.ok()) ctx->services.spawn(vpn_flow_services()->auto_node_refresh(ctx, t));
        CommandResultMsg r;
        r.outcome = a.ok() ? 0 : 6;
        co_return r;
    };
    return post_domain_job(client, "route_next", kNoSource, std::move(body));
}

uint64_t op_sync_changed_vpn_rules(uint64_t client) {
    JobBody body = [](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        bool dirty;
        {
            // The lock lives only in this block. The flag is copied out so that the mutex is not
            // held across the co_await below, where the coroutine may be suspended for long.
            std::lock_guard<std::mutex> lk(ctx->state_m);
            dirty = ctx->state.rules_dirty;
        }
        // Only a connected tunnel needs the changed rules; the push's answer is not used.
        if (dirty && read_state_flag(*ctx) == kConnected) co_await set_vpn_rules(ctx, t);
        // Read after the push has ended, so the view is derived from inputs as they stand then,
        // and before state_m is taken again.
        VpnInputs inputs = snapshot_inputs(*ctx);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // The flag is dropped whether or not a push took place. This comes before
            // derive_view_state, so the view is computed from the updated state, and the two masks
            // are joined so that one call queues all the changed parts.
            const uint64_t mask = store_rules_dirty(ctx->state, false);
            queue_state_parts(*ctx, ctx->state, mask | derive_view_state(ctx->state, inputs));
        }
        // Called once the block above has released state_m.
        flush_ui_events(*ctx);
        co_return CommandResultMsg{};
    };
    return post_domain_job(client, "sync_changed_vpn_rules", kNoSource, std::move(body));
}

}  // namespace tavo::ffi
