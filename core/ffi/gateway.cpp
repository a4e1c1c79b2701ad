/*
 * Carries method calls to the host application and brings its answers back to waiting coroutines.
 * A HostMethod built by one of the host_ functions goes to native_gateway_call, which records a
 * pending entry in ctx->calls, sends the encoded call and waits on the entry's channel.
 * host_reply_impl finds that entry by call id and client, removes it and feeds the channel;
 * judge_host_reply then reads the answer by the rules of the method named. The map is guarded by
 * calls_m, and an entry must be in it before the call is sent. The remaining functions build on
 * this to synchronise state and react to host notifications.
 */
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <span>

#include "core/ffi/domain.hpp"
#include "core/ffi/ops.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/text.hpp"
#include "core/ffi/transport_hooks.hpp"
#include "core/ffi/vpn_flow.hpp"
#include "lib/async/select.hpp"

namespace tavo::ffi {
namespace {

using namespace tavo::async::awaitable_operators;

// Wall-clock time, because judge_host_reply uses it in place of a connect time the host does not
// give.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// native_gateway_call takes an empty result to mean that the arguments could not be encoded, and
// then sends nothing.
std::string encode_host_call(std::string_view method, const CodecValue& args) {
    methodcodec::Bytes bytes = methodcodec::encode_method_call(method, args);
    return std::string(bytes.begin(), bytes.end());
}

// Gives the level and text for the log line only. "Ok" here means a success envelope, even one
// holding false; whether the call achieved anything is decided separately in judge_host_reply.
std::pair<uint8_t, std::string> host_reply_outcome(const HostReply& reply) {
    if (reply.status == 1) return {3, "NotImplemented"};
    if (reply.status != 0) return {3, "Unavailable"};
    auto env = methodcodec::read_reply_envelope(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.bytes.data()), reply.bytes.size()));
    switch (env.kind) {
        case methodcodec::ReplyKind::success: return {1, "Ok"};
        case methodcodec::ReplyKind::error: return {3, "Error"};
        case methodcodec::ReplyKind::malformed: break;
    }
    return {3, "Malformed"};
}

// The upper bound is tied to the table's eleven entries, so both must change together. Code 3
// gives "logout"; -1 and 11 give "unknown".
const char* stop_reason_text(int64_t code) {
    static const char* kReasons[] = {"user_disconnect", "tv_disconnect",     "tray_disconnect", "logout",
                                     "delete_account",  "unauthorized_401",  "reserved",        "app_exit",
                                     "cancelled_attempt", "vpn_setup_failed", "start_failed_cleanup"};
    if (code >= 0 && code <= 10) return kReasons[code];
    return "unknown";
}

const char* host_call_status_text(HostCallStatus s) {
    switch (s) {
        case HostCallStatus::Ok: return "Ok";
        case HostCallStatus::False: return "False";
        case HostCallStatus::Error: return "Error";
        case HostCallStatus::Unavailable: break;
    }
    return "Unavailable";
}

// The label is copied before the name is moved away. The name selects the rules for limits and
// answers, while the label is for log lines and may be made more detailed.
HostMethod host_method(std::string name) {
    HostMethod m;
    m.label = name;
    m.name = std::move(name);
    return m;
}

namespace {
CodecValue bytes_value(const std::string& b) { return CodecValue(methodcodec::Bytes(b.begin(), b.end())); }
}  // namespace

// The three switches are stored twice: in the arguments for the host, and in the fields from which
// native_gateway_call writes its log line.
HostMethod host_tunnel_start(std::string authz, std::string vip, bool network_lock, bool socks5, bool mesh) {
    HostMethod m = host_method("tunnel.start");
    m.args = methodcodec::method_args_map({{"authz", bytes_value(authz)},
                                           {"vip", CodecValue(std::move(vip))},
                                           {"networkLockChecked", CodecValue(network_lock)},
                                           {"socks5Enabled", CodecValue(socks5)},
                                           {"meshEnabled", CodecValue(mesh)}});
    m.lock = network_lock;
    m.socks5 = socks5;
    m.mesh = mesh;
    return m;
}

// The reason stays on this side: it goes into the log line and the label, such as
// "tunnel.stop(logout)" for 3, but not into the arguments. The name must remain plain
// "tunnel.stop", since the time limit and the answer rules match on it.
HostMethod host_tunnel_stop(int64_t reason) {
    HostMethod m = host_method("tunnel.stop");
    m.stop_reason = reason;
    m.label = std::string("tunnel.stop(") + stop_reason_text(reason) + ")";
    return m;
}

// Here the bytes are the whole argument, not an entry under "data" in a map as in the calls below.
HostMethod host_rules_set(std::string payload) {
    HostMethod m = host_method("rules.set");
    m.args = bytes_value(payload);
    return m;
}

HostMethod host_vpn_optimize(std::string payload, bool auto_optimize) {
    HostMethod m = host_method("vpn.optimize");
    m.args = methodcodec::method_args_map({{"data", bytes_value(payload)}, {"autoOptimize", CodecValue(auto_optimize)}});
    return m;
}

HostMethod host_vpn_direct(std::string payload) {
    HostMethod m = host_method("vpn.direct");
    m.args = methodcodec::method_args_map({{"data", bytes_value(payload)}});
    return m;
}

HostMethod host_set_network_lock(bool on) {
    HostMethod m = host_method("setNetworkLock");
    m.args = methodcodec::method_args_map({{"networkLockChecked", CodecValue(on)}});
    return m;
}

// A mode above 2 is sent as "stopped", which also keeps the table index in range. The reverse
// direction differs: parse_learn_mode_answer turns unknown text into 0.
HostMethod host_set_app_learn_mode(uint8_t mode) {
    static const char* kModes[] = {"active", "pause", "stopped"};
    HostMethod m = host_method("setAppLearnMode");
    m.args = methodcodec::method_args_map({{"appLearnMode", CodecValue(kModes[mode <= 2 ? mode : 2])}});
    return m;
}

// Order and duplicates are kept; an empty vector sends an empty list.
HostMethod host_set_apps_learn_list(std::vector<std::string> names) {
    methodcodec::MethodList list;
    list.reserve(names.size());
    for (auto& n : names) list.emplace_back(std::move(n));
    HostMethod m = host_method("setAppsLearnList");
    m.args = methodcodec::method_args_map({{"appsLearnList", CodecValue(std::move(list))}});
    return m;
}

HostMethod host_catalog_seed_set(std::string seed) {
    HostMethod m = host_method("vpn.catalog.seed.set");
    m.args = methodcodec::method_args_map({{"data", bytes_value(seed)}});
    return m;
}

// Works in two steps: the envelope is reduced to an optional value, then the method name decides
// what that value means. Status 1 goes through the second step without a value, so the outcome
// depends on the method: tunnel.stop becomes Error, rules.set becomes False and setNetworkLock
// becomes Ok.
HostCallResult judge_host_reply(std::string_view method, const HostReply& reply, int64_t now) {
    HostCallResult r;
    if (reply.status != 0 && reply.status != 1) return r;  // unavailable
    std::optional<CodecValue> value;
    if (reply.status == 0) {
        auto env = methodcodec::read_reply_envelope(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.bytes.data()), reply.bytes.size()));
        // An error envelope still counts as answered; a malformed one or status 1 does not.
        r.answered = env.kind == methodcodec::ReplyKind::success || env.kind == methodcodec::ReplyKind::error;
        if (env.kind == methodcodec::ReplyKind::success) {
            value = std::move(env.value);
        } else if (env.kind == methodcodec::ReplyKind::error && method == "tunnel.start" && env.detail) {
            // Lets the caller tell a refused permission from other start failures: " Permission
            // Denied " sets the flag, and the status is still Error because there is no value.
            r.flag = ascii_lower(trim(*env.detail)) == "permission denied";
        }
    }
    auto is_true = [&] { return value && value->as_bool() && *value->as_bool(); };
    auto status_of = [](bool ok) { return ok ? HostCallStatus::Ok : HostCallStatus::False; };
    if (method == "tunnel.start" || method == "tunnel.stop") {
        // Three outcomes: no value is Error, true is Ok, and a value that is anything but true is
        // False.
        r.status = !value ? HostCallStatus::Error : status_of(is_true());
        if (value) r.flag = false;
    } else if (method == "tunnel.status") {
        if (!value) {
            r.status = HostCallStatus::Error;
        } else if (const bool* b = value->as_bool()) {
            r.status = HostCallStatus::Ok;
            // The status says that the host gave a boolean; the flag carries the boolean itself.
            // Callers need both, since a stopped tunnel is Ok with the flag false.
            r.flag = *b;
        } else {
            r.status = HostCallStatus::False;
        }
    } else if (method == "tunnel.connectTime") {
        if (!value) {
            r.status = HostCallStatus::Error;
        } else {
            r.status = HostCallStatus::Ok;
            const double* d = std::get_if<double>(&value->v);
            // Only a positive double is used, so zero, a negative number, NaN or another type
            // falls back to now.
            if (d != nullptr && *d > 0) {
                double ms = *d * 1000.0;
                // Scales to the milliseconds used by now: 1.5 becomes 1500. The limit is 2^63,
                // from which the cast to int64_t would be undefined, so larger values become
                // INT64_MAX.
                r.connect_time = ms >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(ms);
            } else {
                r.connect_time = now;
            }
        }
    } else if (method == "rules.set" || method == "vpn.optimize" || method == "vpn.route.next" ||
               method == "vpn.direct" || method == "clearAppsVisitTimes" || method == "vpn.catalog.seed.set") {
        // Unlike the tunnel calls, a missing value is False here and not Error.
        r.status = status_of(is_true());
    } else if (method == "vpn.auto.selected.get") {
        const auto* b = value ? value->as_bytes() : nullptr;
        // Only the type matters: an empty byte value is Ok with an empty payload.
        r.status = status_of(b != nullptr);
        if (b) r.payload.assign(b->begin(), b->end());
    } else if (method == "setNetworkLock" || method == "setAppLearnMode" || method == "setAppsLearnList") {
        // Ok even for an error envelope or status 1; only an unavailable host, which returned
        // earlier, gives another status.
        r.status = HostCallStatus::Ok;
    } else if (method == "getAppLearnMode" || method == "userAgent" || method == "vpn.catalog.etag.get") {
        const std::string* s = value ? value->as_string() : nullptr;
        r.status = status_of(s != nullptr);
        if (s) r.text = *s;
    } else if (method == "getAppsLearnList") {
        r.status = HostCallStatus::Ok;
        if (const auto* l = value ? value->as_list() : nullptr) {
            std::vector<std::string> out;
            bool all = true;
            for (const auto& item : *l) {
                if (const auto* s = item.as_string()) out.push_back(*s);
                else all = false;
            }
            // All or nothing: one item that is not a string leaves strings unset, so a partial
            // list is not mistaken for the host's full one. An empty list does set it, to an empty
            // vector.
            if (all) r.strings = std::move(out);
        }
    } else if (method == "getAppsVisitTimes") {
        r.status = HostCallStatus::Ok;
        if (const auto* m = value ? value->as_map() : nullptr) {
            for (const auto& [k, v] : *m) {
                // Here bad entries are skipped one by one and the good ones are kept.
                if (k.as_string() && v.as_int()) r.visits.emplace_back(*k.as_string(), *v.as_int());
            }
        }
    } else if (method == "vpn.baseUrl.get") {
        r.status = HostCallStatus::Ok;
        // The flag is true for bytes that are neither empty nor the single byte 0x90; the status
        // is Ok either way.
        if (const auto* b = value ? value->as_bytes() : nullptr) r.flag = !b->empty() && !(b->size() == 1 && (*b)[0] == 0x90);
    } else {
        r.status = value ? HostCallStatus::Ok : HostCallStatus::Error;
    }
    return r;
}

// "active", empty text and unknown text all give 0.
uint8_t parse_learn_mode_answer(std::string_view text) {
    if (text == "pause") return 1;
    if (text == "stopped") return 2;
    return 0;
}

namespace {

std::atomic<int64_t> g_host_call_timeout_ms{45000};

// Methods whose lost answer would hold a connect, a disconnect or the rule pusher for ever.
bool has_host_call_limit(std::string_view method) {
    // rfind with position 0 tests for a prefix. "vpn.direct" is therefore limited, while
    // "setAppLearnMode" and "userAgent" may wait without end.
    return method.rfind("tunnel.", 0) == 0 || method == "rules.set" || method.rfind("vpn.", 0) == 0;
}

std::string on_off(bool b) { return b ? "true" : "false"; }

}  // namespace

// Sends one call and suspends until it is answered, fails or runs out of time. Failures come back
// as a status in the result, so callers check ok() or the fields their method fills.
asio::awaitable<HostCallResult> native_gateway_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                    HostMethod m) {
    if (m.name == "setNetworkLock") {
        VpnInputs in = snapshot_inputs(*ctx);
        // Other platforms get Ok at once, without the host being asked.
        if (in.platform != "macOS" && in.platform != "iOS") co_return HostCallResult{HostCallStatus::Ok};
    }
    if (m.name == "tunnel.start") {
        log_to(target, 1,
               "[NativeGateway] tunnel.start requested from VpnHost, networkLockChecked=" + on_off(m.lock) +
                   ", socks5Enabled=" + on_off(m.socks5) + ", meshEnabled=" + on_off(m.mesh));
    } else if (m.name == "tunnel.stop") {
        log_to(target, 1,
               std::string("[NativeGateway] tunnel.stop requested from VpnHost reason=") + stop_reason_text(m.stop_reason));
    }
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr) {
        log_to(target, 3, "[VpnHost] " + m.label + " -> Unavailable");
        co_return HostCallResult{};
    }
    // All of the call or nothing: a call that cannot be encoded is never sent in part.
    std::string call_bytes = encode_host_call(m.name, m.args);
    if (call_bytes.empty()) {
        log_to(target, 3, "[NativeGateway] " + m.label + " not sent: its arguments cannot be encoded");
        log_to(target, 3, "[VpnHost] " + m.label + " -> Unavailable");
        co_return HostCallResult{};
    }
    uint64_t call_id = ctx->call_counter.fetch_add(1);
    // The channel has room for one reply, so an answer that arrives before the wait below begins
    // is kept and not lost.
    auto waiter = std::make_shared<HostReplyChannel>(rt->io(), 1);
    {
        // The entry goes in before the send because the host may answer at once. The lock must be
        // released again before broadcast, whose callback takes the same mutex. Until that
        // callback sets handed_to, no client's reply matches the entry.
        std::lock_guard<std::mutex> lk(ctx->calls_m);
        ctx->calls[call_id] = PendingHostCall{target, m.label, std::nullopt, waiter, std::nullopt};
    }
    // The client is noted before the record reaches it: its reply may come before broadcast returns.
    auto [delivered, to] = broadcast(target, HostCallMsg{call_id, std::move(call_bytes)}, [&](uint64_t client) {
        std::lock_guard<std::mutex> lk(ctx->calls_m);
        auto it = ctx->calls.find(call_id);
        if (it != ctx->calls.end()) it->second.handed_to = client;
    });
    bool failed_now = false;
    {
        std::lock_guard<std::mutex> lk(ctx->calls_m);
        auto it = ctx->calls.find(call_id);
        // A missing entry means the reply has already been taken in and is waiting in the channel,
        // so that is no failure. If the entry is still there but nothing was delivered, or the
        // receiving client has left since, no answer can be expected and the call ends now.
        if (it != ctx->calls.end()) {
            if (!delivered || ctx->left_clients.count(to) != 0) {
                ctx->calls.erase(it);
                failed_now = true;
            } else {
                it->second.delivered_to = to;
            }
        }
    }
    if (failed_now) {
        log_to(target, 3, "[VpnHost] " + m.label + " -> Unavailable");
        co_return HostCallResult{};
    }
    std::optional<std::chrono::milliseconds> limit;
    const bool visit_times = m.name == "clearAppsVisitTimes" || m.name == "getAppsVisitTimes";
    if (visit_times) {
        limit = std::chrono::milliseconds(2000);
    } else if (has_host_call_limit(m.name)) {
        limit = std::chrono::milliseconds(g_host_call_timeout_ms.load());
    }
    // Starts as unavailable, so a receive that ends in an error is judged that way too.
    HostReply reply{2, {}};
    bool timed_out = false;
    if (limit) {
        // The visit times' short limit belongs to the usage sync, whose waits run on the flow
        // services' clock; the other limits are real time.
        tavo::async::Clock& clock = visit_times ? vpn_flow_services()->clock() : tavo::async::system_clock();
        auto which = co_await (waiter->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                               clock.sleep_for(*limit));
        // Index 0 is the channel and the other branch is the timer. On a timeout the entry stays
        // in ctx->calls, which is how host_reply_impl can still log a late answer.
        if (which.index() == 0) {
            auto [ec, r] = std::get<0>(std::move(which));
            if (!ec) reply = std::move(r);
        } else {
            // A lost answer: the short wait of the visit times counts as not implemented
            // (their callers log it), the others as unavailable. A late answer is only logged.
            timed_out = true;
            // The choice changes the judged result: a timed-out getAppsVisitTimes ends as Ok
            // without visits and clearAppsVisitTimes as False, while tunnel.start ends as
            // Unavailable.
            reply = HostReply{visit_times ? 1u : 2u, {}};
            if (!visit_times) {
                log_to(target, 2, "[NativeGateway] " + m.label + " unanswered after " +
                                      std::to_string(limit->count()) + " ms");
            }
        }
    } else {
        auto [ec, r] = co_await waiter->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (!ec) reply = std::move(r);
    }
    if ((m.name == "tunnel.start" || m.name == "tunnel.stop") && reply.status == 0) {
        auto env = methodcodec::read_reply_envelope(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.bytes.data()), reply.bytes.size()));
        if (env.kind == methodcodec::ReplyKind::success) {
            log_to(target, 1, "[NativeGateway] " + m.name + " returned: " + methodcodec::format_method_value(env.value));
        }
    }
    HostCallResult result = judge_host_reply(m.name, reply, now_ms());
    // The judge sees only the substituted reply, so the timeout has to be noted here for callers
    // to tell it from a real answer.
    result.timed_out = timed_out;
    co_return result;
}

// Zero or a negative value restores the default of 45000. Calls already waiting keep the limit
// they read.
void set_host_call_timeout_ms(int64_t ms) { g_host_call_timeout_ms.store(ms > 0 ? ms : 45000); }

// Sends without waiting for the result. The values are passed as parameters, not captured, because
// the lambda object is gone after this statement while the coroutine keeps its parameters in its
// own frame.
void spawn_host_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target, HostMethod m) {
    ctx->services.spawn([](std::shared_ptr<DomainContext> c, ReplyTarget t, HostMethod hm) -> asio::awaitable<void> {
        co_await native_gateway_call(c, t, std::move(hm));
    }(ctx, target, std::move(m)));
}

void host_reply_impl(uint64_t client, uint64_t call_id, const HostReplyRecord* record) {
    HostReply reply;
    // A null record or a status from 3 upwards becomes 2, unavailable; bytes are read for status 0
    // alone.
    if (record == nullptr || record->status >= 3) {
        reply.status = 2;
    } else {
        reply.status = record->status;
        if (record->status == 0) reply.bytes = read_bytes(record->bytes, record->bytes_len);
    }
    auto ctx = domain();
    if (!ctx) return;
    std::optional<PendingHostCall> entry;
    {
        std::lock_guard<std::mutex> lk(ctx->calls_m);
        auto it = ctx->calls.find(call_id);
        // A reply from any client but the one the call went to is dropped like an unknown id:
        // the call stays pending for its own client.
        if (it == ctx->calls.end() || it->second.handed_to != client) return;
        // Taking the entry out under the lock makes the first matching reply the only one: a
        // second with the same id finds nothing.
        entry = std::move(it->second);
        ctx->calls.erase(it);
    }
    auto [level, text] = host_reply_outcome(reply);
    ReplyTarget t = entry->target;
    std::string line = "[VpnHost] " + entry->label + " -> " + text;
    // The line is built here, but the logging itself runs on the core runtime and not inside the
    // host's call.
    spawn_on_core_runtime([t, level = level, line = std::move(line)]() mutable { log_to(t, level, std::move(line)); });
    entry->waiter->try_send(asio::error_code{}, std::move(reply));
}

// The initial pass asks only whether the tunnel runs and sets the connect status to 2 or 0. Later
// passes fetch the learn mode and the connect time; a failed learn mode does not stop them, so
// false then means that the connect time failed.
asio::awaitable<bool> sync_host_state_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target, bool initial) {
    if (initial) {
        HostCallResult a = co_await native_gateway_call(ctx, target, host_method("tunnel.status"));
        if (!a.ok()) co_return false;
        if (!a.flag) sync_connect_status_state(*ctx);
        apply_connect_status(*ctx, a.flag ? 2 : 0);
        co_return true;
    }
    HostCallResult learn = co_await native_gateway_call(ctx, target, host_method("getAppLearnMode"));
    // A failed call tells nothing about the host's mode: the stored mode is kept as it is.
    if (learn.ok()) {
        uint8_t mode = parse_learn_mode_answer(learn.text);
        VpnInputs inputs = snapshot_inputs(*ctx);
        bool write = false;
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // Without the apps feature the answer is dropped. With it, the view is derived again
            // even if the mode is unchanged, while the preference is written only on a change.
            if (ctx->state.effective_features.apps()) {
                if (mode != ctx->state.app_learn_mode) {
                    ctx->state.app_learn_mode = mode;
                    write = true;
                }
                uint64_t mask = derive_view_state(ctx->state, inputs) & kPartView;
                queue_state_parts(*ctx, ctx->state, mask);
            }
        }
        // The flush and the preference write wait until state_m has been released.
        flush_ui_events(*ctx);
        if (write) write_pref(*ctx, target, "com.tavo.cc/appLearnMode", PrefValue::integer(mode));
    }
    HostCallResult since = co_await native_gateway_call(ctx, target, host_method("tunnel.connectTime"));
    if (!since.ok()) co_return false;
    apply_tunnel_presence(*ctx, true, since.connect_time);
    co_return true;
}

asio::awaitable<void> clear_app_visit_times_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    co_await native_gateway_call(ctx, target, host_method("clearAppsVisitTimes"));
}

void host_notify_impl(uint64_t client, uint32_t kind, const uint8_t* text, uint64_t len) {
    if (kind > 4) return;
    std::string copy = read_text(text, len);
    auto ctx = domain();
    if (!ctx) return;
    // The lambda refers to this function's locals, so it has to finish before run_on_core_runtime
    // returns.
    run_on_core_runtime([&] {
        if (kind <= 3) {
            // 0-2: the engine's automatic nodes changed; 3: an application was visited.
            const uint32_t refresh = kind == 3 ? 4 : 3;
            uint64_t id = ctx->request_counter.fetch_add(1);
            spawn_domain_job(ctx, ReplyTarget{true, client, id}, refresh_name(refresh), 7, refresh_body(refresh, 0));
            return true;
        }
        bool equal;
        {
            std::lock_guard<std::mutex> lk(ctx->net_m);
            // Empty text never counts as equal. Receiving "a" twice clears the pool once, for the
            // first; receiving "" twice clears it both times.
            equal = !copy.empty() && ctx->network_text && *ctx->network_text == copy;
            ctx->network_text = copy;
        }
        if (!equal) transport_hooks()->clear_pool(0, true);
        return true;
    });
}

}  // namespace tavo::ffi

namespace tavo::ffi {

uint32_t read_effective_features(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    return ctx.state.effective_features.word();
}

asio::awaitable<void> sync_app_learn_mode_to_host(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                  uint8_t mode, bool wait) {
    uint32_t features = read_effective_features(*ctx);
    bool known = (features & 0xFF) <= 1;
    // Mode 2 replaces the wanted mode if the low byte is 0 or 1 and bit 24 is clear. With mode 0,
    // the word 0x00000001 sends 2, 0x01000001 sends 0, and 0x00000002 also sends 0 because its low
    // byte is above 1.
    uint8_t sent = (known && ((features >> 24) & 1) == 0) ? 2 : mode;
    if (wait) {
        co_await native_gateway_call(ctx, target, host_set_app_learn_mode(sent));
        co_return;
    }
    spawn_host_call(ctx, target, host_set_app_learn_mode(sent));
}

// Both sides go through lossy_utf8 before they are compared, and the cleaned text is what is
// returned. Order and repeats in texts survive: {b, a, b} against {a} gives {b, b}.
std::vector<std::string> texts_not_in(const std::vector<std::string>& texts, const std::vector<std::string>& list) {
    auto clean = [](const std::string& t) { return lossy_utf8(reinterpret_cast<const uint8_t*>(t.data()), t.size()); };
    std::set<std::string> known;
    for (const auto& t : list) known.insert(clean(t));
    std::vector<std::string> out;
    for (const auto& t : texts) {
        std::string c = clean(t);
        if (known.count(c) == 0) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tavo::ffi
