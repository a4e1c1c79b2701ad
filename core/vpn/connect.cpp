// The connect command: VPN information, endpoints, tunnel start, rules, confirmation.
#include <chrono>

#include "core/ffi/session_values.hpp"
#include "core/ffi/vpn_flow.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/rule_push.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::ffi {
namespace {

// Wall-clock milliseconds since the epoch. The value follows clock changes, so it suits a
// displayed start time but not the measuring of intervals.
int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Leaves r.stage alone: run() derives it from the outcome and text1 for results of start(), while
// prepare() sets it itself on the failures it returns.
CommandResultMsg result_of(uint32_t outcome, std::string stage, bool reported) {
    CommandResultMsg r;
    r.outcome = outcome;
    r.text1 = std::move(stage);
    r.flag = reported;
    return r;
}

// One connect command, used for a single run(). prepare() takes a generation and makes sure VPN
// information and the routing right are there; start() then takes an attempt, settles the
// endpoints, starts the tunnel and pushes the rules. Both numbers are counters in the shared
// tracker, so after a suspension the flow compares its own copy with the tracker's to learn
// whether it was overtaken, and if so it ends as Cancelled.
class ConnectFlow {
public:
    ConnectFlow(std::shared_ptr<DomainContext> ctx, ReplyTarget target, ConnectRequest request)
        : ctx_(std::move(ctx)), t_(target), req_(request) {}

    asio::awaitable<CommandResultMsg> run() {
        // A value here is already complete, including its stage and the restored status, so it
        // skips the finishing steps below.
        auto early = co_await prepare();
        if (early) co_return std::move(*early);
        CommandResultMsg r = co_await start();
        // Results from the endpoint step on are finished here.
        r.stage = connect_phase_for(r.outcome, r.text1);
        // A cancelled connect is left out because the status may by now belong to a newer connect;
        // stop_cancelled_start() has already reset what was its own to reset.
        if (r.outcome != kOutcomeDone && r.outcome != kOutcomeCancelled) restore_after_failed_start();
        // Policy 0 replaces the connect time that start() read from the host with the present
        // moment; with another value the host's time stays.
        if (r.outcome == kOutcomeDone && req_.connect_time_policy == 0) {
            set_connect_status_value(*ctx_, kConnected);
            apply_tunnel_presence(*ctx_, true, now_millis());
        }
        co_return r;
    }

private:
    // Valid once prepare() has taken its generation. The lock covers just the comparison, so the
    // answer can be outdated right after it and has to be asked again after the next suspension.
    bool current_generation() {
        std::lock_guard<std::mutex> lk(ctx_->coord_m);
        return ctx_->tracker.generation == generation_;
    }
    // The same test for the part after prepare(). It needs the attempt that start() takes first;
    // before that attempt_ is still 0.
    bool current_attempt() {
        std::lock_guard<std::mutex> lk(ctx_->coord_m);
        return ctx_->tracker.attempt == attempt_;
    }

    void restore_after_failed_start() {
        sync_connect_status_state(*ctx_);
        apply_connect_status(*ctx_, kDisconnected);
        if (req_.zero_connect_time) apply_tunnel_presence(*ctx_, false, 0);
    }

    void post_connection_failed() {
        UiEventMsg event;
        event.kind = 0;  // connectionFailed, empty texts
        broadcast(t_, std::move(event));
    }

    asio::awaitable<HostCallResult> host(HostMethod m) { co_return co_await native_gateway_call(ctx_, t_, std::move(m)); }

    // Ends an overtaken connect; stops the tunnel it started only when no newer connect owns it.
    asio::awaitable<CommandResultMsg> stop_cancelled_start(const std::string& stage, bool started) {
        set_start_pending(*ctx_, false);
        uint64_t cancelled, attempt;
        {
            std::lock_guard<std::mutex> lk(ctx_->coord_m);
            ctx_->tracker.start_pending = false;
            cancelled = ctx_->tracker.cancelled_attempt;
            attempt = ctx_->tracker.attempt;
        }
        bool clean = false;
        // Only a cancelled attempt may clean up. Attempt 4 with cancelled 4 and a tracker attempt
        // of 5 is clean, as nothing beyond the step after the cancelled one was taken. With a
        // tracker attempt of 6, a further one exists, so the status must be disconnected with no
        // start pending. With cancelled 3, attempt 4 was merely overtaken and leaves tunnel and
        // status to its successor.
        if (attempt_ <= cancelled) {
            clean = attempt == cancelled + 1 ||
                    (read_state_flag(*ctx_) == kDisconnected && !is_start_pending(*ctx_));
        }
        if (clean) {
            if (started) {
                // A False answer counts as an acceptable stop; only statuses above it are logged.
                // The status becomes disconnected either way.
                HostCallResult stop = co_await host(host_tunnel_stop(8));
                if (stop.status > HostCallStatus::False) log_to(t_, 3, "[ConnectionFlow] stop cancelled VPN start failed");
            }
            apply_connect_status(*ctx_, kDisconnected);
        }
        co_return result_of(kOutcomeCancelled, "cancelled: " + stage, true);
    }

    // Steps up to the routing check; a value ends the command as it is.
    asio::awaitable<std::optional<CommandResultMsg>> prepare() {
        apply_connect_status(*ctx_, kConnecting);
        if (req_.zero_connect_time) apply_tunnel_presence(*ctx_, false, 0);
        // The account is read once up front, to be compared with the account the preload was
        // started for.
        int64_t user = snapshot_inputs(*ctx_).user_id;
        std::shared_ptr<InfoLoadCell> cell;
        {
            std::lock_guard<std::mutex> lk(ctx_->coord_m);
            // Taking the generation makes earlier connects fail current_generation(). The cell is
            // copied under the same lock, and the shared pointer keeps it alive through the wait
            // even if the tracker gets another one.
            generation_ = ++ctx_->tracker.generation;
            cell = ctx_->tracker.info_load;
        }
        bool have_info = false;
        // A load for another account is no preload of this one.
        if (req_.wait_for_preload && cell && cell->user_id == user) {
            // The version is read before the value, so the wait below never starts from a version
            // newer than the value that was tested.
            uint64_t seen = cell->value.version();
            uint8_t v = cell->value.get();
            // 0 means the load is still running and 1 that it succeeded. Another value, or a wait
            // that ends with version 0, leaves have_info false, and this connect loads the
            // information itself.
            while (v == 0) {
                seen = co_await cell->value.changed(seen);
                if (seen == 0) break;
                v = cell->value.get();
            }
            // Checked before the load, so an overtaken connect does not start one. The status is
            // not touched, since a newer command may have set it.
            if (!current_generation()) co_return result_of(kOutcomeCancelled, "cancelled: preload", true);
            have_info = v == 1;
        }
        if (!have_info) {
            VpnInfoLoad load = co_await load_vpn_info(ctx_, t_, req_.notify_info_failure);
            if (!current_generation()) co_return result_of(kOutcomeCancelled, "cancelled: load vpn info", true);
            if (!load.ok) {
                restore_after_failed_start();
                // A missing mode takes precedence over a missing token. The token is read afresh
                // here, so a sign-out during the load is reported as not signed in rather than as
                // a plain failure.
                uint32_t outcome = load.no_mode ? kOutcomeModeNotSelected
                                   : snapshot_inputs(*ctx_).token.empty() ? kOutcomeNotSignedIn
                                                                          : kOutcomeFailed;
                CommandResultMsg r = result_of(outcome, load.message_text, load.reported);
                r.text2 = load.message;
                r.text3 = load.error_code;
                r.code = load.code;
                r.stage = kPhaseVpnInfo;
                co_return r;
            }
        }
        bool allowed;
        {
            std::lock_guard<std::mutex> lk(ctx_->state_m);
            const auto& f = ctx_->state.effective_features;
            // Mode 0 needs the safe() capability and other modes need fast(). Both values are read
            // under one lock so that they belong to the same state.
            allowed = ctx_->state.effective_mode == 0 ? f.safe() : f.fast();
        }
        if (!allowed) {
            restore_after_failed_start();
            CommandResultMsg r = result_of(kOutcomeNotAllowed, "routing capability", false);
            r.stage = kPhaseStart;
            co_return r;
        }
        co_return std::nullopt;
    }

    // True when there are endpoint bytes that were not already addressed to the client of this
    // command. With prefer set and client 2, a snapshot for client 1 gives true and one for client
    // 2 gives false. Without prefer, non-empty bytes give true, but start() then sends nothing.
    bool addressed_elsewhere(const EndpointSnapshot& s) const {
        return !s.bytes.empty() && !(t_.prefer && s.client == t_.client);
    }

    asio::awaitable<CommandResultMsg> start() {
        {
            // The attempt is taken only now, so a connect that failed in prepare() does not
            // overtake a running one by attempt.
            std::lock_guard<std::mutex> lk(ctx_->coord_m);
            attempt_ = ++ctx_->tracker.attempt;
        }
        bump_connection_generation(*ctx_);
        clear_last_rules(*ctx_);
        apply_connect_status(*ctx_, kConnecting);

        // Endpoints the host will use.
        std::optional<std::string> retained;
        // State 2 uses the latest snapshot without waiting. State 0 first asks the host whether it
        // has endpoints of its own. The remaining states, and a host without endpoints, wait for
        // the selection to end.
        uint8_t selection = ctx_->services.selection_state();
        if (selection == 2) {
            auto latest = ctx_->services.endpoint_snapshot();
            if (latest && addressed_elsewhere(*latest)) retained = latest->bytes;
        } else {
            bool native = false;
            if (selection == 0) {
                HostCallResult base = co_await host(host_method("vpn.baseUrl.get"));
                if (base.ok() && base.flag) {
                    ctx_->services.mark_tunnel_started();
                    log_to(t_, 1, "[ConnectionFlow] native endpoints present, start tunnel without waiting for selection");
                    native = true;
                }
            }
            if (!native) {
                log_to(t_, 1, "[ConnectionFlow] waiting for endpoint selection before starting tunnel");
                auto ended = co_await ctx_->services.wait_selection();
                // An ended selection without a snapshot does not fail the connect; the tunnel is
                // started with nothing to send.
                if (!ended) {
                    log_to(t_, 2,
                           "[ConnectionFlow] endpoint selection ended without endpoints for current generation, "
                           "starting tunnel anyway");
                } else if (addressed_elsewhere(*ended)) {
                    retained = ended->bytes;
                }
            }
        }
        // The waits above can be long. Nothing was started yet, hence false.
        if (!current_attempt()) co_return co_await stop_cancelled_start("wait selection", false);
        if (retained && t_.prefer) send_to_client(t_.client, BytesMsg{std::move(*retained)});

        bool have_agent;
        {
            std::lock_guard<std::mutex> lk(ctx_->ua_m);
            have_agent = ctx_->user_agent.has_value() && !ctx_->user_agent->empty();
        }
        if (!have_agent) {
            co_await resolve_user_agent(ctx_);
            if (!current_attempt()) co_return co_await stop_cancelled_start("user agent", false);
        }
        // Read again under the lock, because resolving may still have left no agent; an empty
        // string is then sent.
        std::string agent;
        {
            std::lock_guard<std::mutex> lk(ctx_->ua_m);
            agent = ctx_->user_agent.value_or(std::string());
        }
        VpnInputs inputs = snapshot_inputs(*ctx_);
        auto [vip, token] = tunnel_credentials(*ctx_, inputs.user_id);
        std::string authz = build_tunnel_authz(token, agent);

        // Set before the host is called: while a start is pending, update_connect_status() does
        // not turn connecting into disconnected, although the host may still report the tunnel as
        // down.
        set_start_pending(*ctx_, true);
        // Taken again so that the lock, SOCKS5 and mesh switches are those at the moment of the
        // start.
        inputs = snapshot_inputs(*ctx_);
        HostCallResult start = co_await host(host_tunnel_start(std::move(authz), std::move(vip),
                                                                inputs.network_lock_checked, inputs.socks5_enabled,
                                                                inputs.mesh_enabled));
        bool started = start.ok();
        if (start.status >= HostCallStatus::Error) log_to(t_, 3, "[VpnAssembly] start");
        if (start.status == HostCallStatus::Unavailable) {
            // The answer may have been lost after the host started the tunnel: make sure it is down.
            spawn_host_call(ctx_, t_, host_tunnel_stop(10));
        }
        if (started) {
            HostCallResult since = co_await host(host_method("tunnel.connectTime"));
            if (since.ok()) apply_tunnel_presence(*ctx_, true, since.connect_time);
        }
        set_start_pending(*ctx_, false);
        // Comes before the failure branches, so an overtaken connect posts no failure and does not
        // overwrite the status. Passing `started` lets the cleanup stop a tunnel that did come up.
        if (!current_attempt()) co_return co_await stop_cancelled_start("start tunnel", started);
        // The flag on an unsuccessful answer marks a refusal by the user, which posts no
        // connectionFailed. connect_phase_for() compares this exact text, so both must change
        // together.
        if (!started && start.flag) {
            log_to(t_, 1, "[ConnectionFlow] tunnel.start permission denied by user");
            apply_connect_status(*ctx_, kDisconnected);
            co_return result_of(kOutcomeFailed, "permission denied", false);
        }
        if (!started) {
            if (req_.notify_start_failure) post_connection_failed();
            apply_connect_status(*ctx_, kDisconnected);
            co_return result_of(kOutcomeFailed, "start tunnel failed: failed", req_.notify_start_failure);
        }

        int rules = co_await set_vpn_rules(ctx_, t_);
        if (!current_attempt()) co_return co_await stop_cancelled_start("set rules", true);
        if (rules != 0) {
            // A tunnel without its rules must not stay up. If this stop fails too,
            // start_failure_cleanup() tries once more.
            HostCallResult stop = co_await host(host_tunnel_stop(9));
            if (stop.status <= HostCallStatus::False) {
                // The tunnel is already down here, so the cancelled path must not stop it again: a
                // newer connect could own the one then running.
                if (!current_attempt()) co_return co_await stop_cancelled_start("stop tunnel", false);
                if (req_.notify_start_failure) post_connection_failed();
                apply_connect_status(*ctx_, kDisconnected);
                co_await update_connect_status(ctx_, t_);
                co_return result_of(kOutcomeFailed, "set rules", req_.notify_start_failure);
            }
            co_return co_await start_failure_cleanup();
        }
        if (!current_attempt()) co_return co_await stop_cancelled_start("complete start", true);

        {
            // The tracker shows a pending start from here until just before the Done result. An
            // exit through stop_cancelled_start() clears it as well.
            std::lock_guard<std::mutex> lk(ctx_->coord_m);
            ctx_->tracker.start_pending = true;
        }
        co_await update_connect_status(ctx_, t_);
        if (!current_attempt()) co_return co_await stop_cancelled_start("complete start", true);
        set_connect_status_value(*ctx_, kConnected);
        auto services = vpn_flow_services();
        services->connection_established(ctx_, t_);
        // Read again instead of assumed, because the status can change during
        // connection_established(). The optimisation runs in the background and does not delay the
        // result.
        if (read_state_flag(*ctx_) == kConnected) {
            spawn_background(*ctx_, t_, services->sync_optimize_selection(ctx_, t_));
        }
        persist_have_connected(*ctx_, t_);
        {
            std::lock_guard<std::mutex> lk(ctx_->coord_m);
            ctx_->tracker.start_pending = false;
        }
        co_return result_of(kOutcomeDone, "", false);
    }

    // Reached when the stop after failed rules failed as well, so the tunnel may still be up. The
    // connect ends as Failed whether or not this second stop works, and it posts no
    // connectionFailed.
    asio::awaitable<CommandResultMsg> start_failure_cleanup() {
        if (!current_attempt()) co_return co_await stop_cancelled_start("start failed", true);
        log_to(t_, 3, "[ConnectionFlow] startVpn failed");
        HostCallResult stop = co_await host(host_tunnel_stop(10));
        if (stop.status > HostCallStatus::False) log_to(t_, 3, "[ConnectionFlow] stop VPN after start failure failed");
        set_start_pending(*ctx_, false);
        apply_connect_status(*ctx_, kDisconnected);
        co_return result_of(kOutcomeFailed, "start tunnel and set rules", false);
    }

    std::shared_ptr<DomainContext> ctx_;
    ReplyTarget t_;
    ConnectRequest req_;
    // Both are copies of the tracker's counters after this flow's own increment, and are not
    // changed afterwards.
    uint64_t generation_ = 0;
    uint64_t attempt_ = 0;
};

}  // namespace

std::string build_tunnel_authz(const std::string& token, const std::string& user_agent) {
    msgpack::Writer w;
    // The header announces two pairs, so it has to change together with the entries written below.
    w.map_header(2);
    w.str("authorization");
    w.str(token);
    w.str("user-agent");
    w.str(user_agent);
    return w.take_string();
}

// Failed with "set rules" gives kPhaseStart, Failed with "permission denied" gives
// kPhasePermissionDenied, and Done or Cancelled gives kPhaseNone whatever the text.
uint32_t connect_phase_for(uint32_t outcome, const std::string& stage) {
    if (outcome == kOutcomeDone || outcome == kOutcomeCancelled) return kPhaseNone;
    return stage == "permission denied" ? kPhasePermissionDenied : kPhaseStart;
}

asio::awaitable<CommandResultMsg> run_connect_flow(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                   ConnectRequest request) {
    // The flow lives in this coroutine's frame. run() uses it through `this`, so it must be
    // awaited here; returning its awaitable directly would leave it pointing at a destroyed
    // object.
    ConnectFlow flow(std::move(ctx), target, request);
    co_return co_await flow.run();
}

}  // namespace tavo::ffi
