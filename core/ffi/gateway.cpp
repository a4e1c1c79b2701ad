#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <span>

#include "core/ffi/domain.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/text.hpp"
#include "core/ffi/transport_hooks.hpp"

namespace tavo::ffi {
namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<uint64_t> target_client(const ReplyTarget& target) {
    TransportContext* t = transport_context();
    if (t == nullptr) return std::nullopt;
    if (target.prefer && t->registry.client_active(target.client)) return target.client;
    return t->registry.newest_active_client();
}

const char* stop_reason_text(int64_t code) {
    static const char* kReasons[] = {"user_disconnect", "tv_disconnect",     "tray_disconnect", "logout",
                                     "delete_account",  "unauthorized_401",  "reserved",        "app_exit",
                                     "cancelled_attempt", "vpn_setup_failed", "start_failed_cleanup"};
    if (code >= 0 && code <= 10) return kReasons[code];
    return "unknown";
}

}  // namespace

std::string encode_host_call(std::string_view method, const CodecValue& args) {
    methodcodec::Bytes bytes = methodcodec::encode_method_call(method, args);
    return std::string(bytes.begin(), bytes.end());
}

int decode_host_envelope(const std::string& bytes, CodecValue* value) {
    auto decoded = methodcodec::decode_envelope(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) return 2;
    if (!decoded.value->success) return 1;
    if (value) *value = std::move(decoded.value->result);
    return 0;
}

std::pair<uint8_t, std::string> host_reply_outcome(const HostReply& reply) {
    if (reply.status == 1) return {3, "NotImplemented"};
    if (reply.status != 0) return {3, "Unavailable"};
    switch (decode_host_envelope(reply.bytes, nullptr)) {
        case 0: return {1, "Ok"};
        case 1: return {3, "Error"};
        default: return {3, "Malformed"};
    }
}

uint8_t parse_learn_mode_answer(std::string_view text) {
    if (text == "pause") return 1;
    if (text == "stopped") return 2;
    return 0;
}

asio::awaitable<GatewayAnswer> native_gateway_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                   std::string method, CodecValue args) {
    GatewayAnswer failed;
    std::optional<uint64_t> client = target_client(target);
    CoreRuntime* rt = core_runtime();
    if (!client || rt == nullptr) co_return failed;
    std::string call = encode_host_call(method, args);
    uint64_t call_id = ctx->call_counter.fetch_add(1);
    auto waiter = std::make_shared<HostReplyChannel>(rt->io(), 1);
    {
        std::lock_guard<std::mutex> lk(ctx->calls_m);
        if (ctx->left_clients.count(*client) != 0) co_return failed;
        ctx->calls[call_id] = PendingHostCall{*client, method, waiter};
    }
    if (method == "tunnel.stop") {
        log_to(target, 1, "[NativeGateway] tunnel.stop requested from core reason=" +
                              std::string(stop_reason_text(args.as_int() ? *args.as_int() : -1)));
    }
    int64_t called_at = now_ms();
    if (!send_to_client(*client, HostCallMsg{call_id, std::move(call)})) {
        std::lock_guard<std::mutex> lk(ctx->calls_m);
        ctx->calls.erase(call_id);
        co_return failed;
    }
    auto [ec, reply] = co_await waiter->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || reply.status != 0) co_return failed;
    CodecValue value;
    if (decode_host_envelope(reply.bytes, &value) != 0) co_return failed;
    GatewayAnswer answer;
    if (method == "tunnel.connectTime") {
        int64_t secs = 0;
        if (const int64_t* i = value.as_int()) secs = *i;
        if (const double* d = std::get_if<double>(&value.v)) {
            secs = std::isfinite(*d) && *d > 0 && *d < 9.2e18 ? static_cast<int64_t>(*d) : 0;
        }
        answer.status = 0;
        answer.i = secs > 0 && secs < INT64_MAX / 1000 ? secs * 1000 : called_at;
        co_return answer;
    }
    if (value.is_null()) {
        answer.status = 2;
        co_return answer;
    }
    if (method == "tunnel.status") {
        if (!value.as_bool()) co_return failed;
        answer.status = 0;
        answer.b = *value.as_bool();
        co_return answer;
    }
    if (method == "rules.set") {
        answer.status = 0;
        answer.b = !(value.as_bool() && !*value.as_bool());  // only an explicit false is a refusal
        co_return answer;
    }
    if (method == "getAppLearnMode") {
        if (!value.as_string()) co_return failed;
        answer.status = 0;
        answer.s = *value.as_string();
        co_return answer;
    }
    answer.status = 0;
    answer.b = value.as_bool() && *value.as_bool();
    answer.i = value.as_int() ? *value.as_int() : 0;
    if (value.as_string()) answer.s = *value.as_string();
    co_return answer;
}

void fire_host_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target, std::string method, CodecValue args) {
    std::optional<uint64_t> client = target_client(target);
    if (!client) return;
    if (method == "tunnel.stop") {
        log_to(target, 1, "[NativeGateway] tunnel.stop requested from core reason=" +
                              std::string(stop_reason_text(args.as_int() ? *args.as_int() : -1)));
    }
    uint64_t call_id = ctx->call_counter.fetch_add(1);
    send_to_client(*client, HostCallMsg{call_id, encode_host_call(method, args)});
}

void host_reply_impl(uint64_t call_id, const HostReplyRecord* record) {
    HostReply reply;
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
        if (it == ctx->calls.end()) return;
        entry = std::move(it->second);
        ctx->calls.erase(it);
    }
    auto [level, text] = host_reply_outcome(reply);
    ReplyTarget t{true, entry->client, 0};
    std::string line = "[VpnHost] " + entry->method + " -> " + text;
    spawn_on_core_runtime([t, level = level, line = std::move(line)]() mutable { log_to(t, level, std::move(line)); });
    entry->waiter->try_send(asio::error_code{}, std::move(reply));
}

asio::awaitable<bool> sync_host_state_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target, bool initial) {
    if (initial) {
        GatewayAnswer a = co_await native_gateway_call(ctx, target, "tunnel.status", CodecValue());
        if (a.status != 0) co_return false;
        if (!a.b) sync_connect_status_state(*ctx);
        apply_connect_status(*ctx, a.b ? 2 : 0);
        co_return true;
    }
    GatewayAnswer learn = co_await native_gateway_call(ctx, target, "getAppLearnMode", CodecValue());
    // A failed call tells nothing about the host's mode: the stored mode is kept as it is.
    if (learn.status == 0) {
        uint8_t mode = parse_learn_mode_answer(learn.s);
        VpnInputs inputs = snapshot_inputs(*ctx);
        bool write = false;
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            if (ctx->state.effective_features.apps()) {
                if (mode != ctx->state.app_learn_mode) {
                    ctx->state.app_learn_mode = mode;
                    write = true;
                }
                uint64_t mask = derive_view_state(ctx->state, inputs) & kPartView;
                queue_state_parts(*ctx, ctx->state, mask);
            }
        }
        flush_ui_events(*ctx);
        if (write) write_pref(*ctx, target, "com.tavo.cc/appLearnMode", PrefValue::integer(mode));
    }
    GatewayAnswer since = co_await native_gateway_call(ctx, target, "tunnel.connectTime", CodecValue());
    if (since.status != 0) co_return false;
    apply_tunnel_presence(*ctx, true, since.i);
    co_return true;
}

asio::awaitable<void> clear_app_visit_times_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    co_await native_gateway_call(ctx, target, "clearAppsVisitTimes", CodecValue());
}

void host_notify_impl(uint64_t client, uint32_t kind, const uint8_t* text, uint64_t len) {
    if (kind > 4) return;
    std::string copy = read_text(text, len);
    auto ctx = domain();
    if (!ctx) return;
    run_on_core_runtime([&] {
        if (kind <= 3) {
            bool visits = kind == 3;
            JobBody body = [](std::shared_ptr<DomainContext>, ReplyTarget) -> asio::awaitable<CommandResultMsg> {
                CommandResultMsg r;
                r.outcome = 4;  // the refresh work itself belongs to the VPN flow
                co_return r;
            };
            uint64_t id = ctx->request_counter.fetch_add(1);
            spawn_domain_job(ctx, ReplyTarget{true, client, id}, visits ? "refresh:app_visits" : "refresh:auto_node",
                             7, std::move(body));
            return true;
        }
        bool equal;
        {
            std::lock_guard<std::mutex> lk(ctx->net_m);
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
    uint8_t sent = (known && ((features >> 24) & 1) == 0) ? 2 : mode;
    if (wait) {
        co_await native_gateway_call(ctx, target, "setAppLearnMode", CodecValue(static_cast<int64_t>(sent)));
        co_return;
    }
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running()) co_return;
    asio::post(rt->io(), [&io = rt->io(), ctx, target, sent] {
        asio::co_spawn(io, native_gateway_call(ctx, target, "setAppLearnMode", CodecValue(static_cast<int64_t>(sent))),
                       asio::detached);
    });
}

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
