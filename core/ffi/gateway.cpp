#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <cstring>

#include "core/ffi/domain.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/text.hpp"
#include "core/ffi/transport_hooks.hpp"

namespace tavo::ffi {
namespace {

// ---- standard method-call codec (the subset the gateway speaks) -----------------------

void put_size(std::string& out, uint64_t n) {
    if (n < 254) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(254));
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
    } else {
        out.push_back(static_cast<char>(255));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
}

void put_le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void align(std::string& out, size_t a) {
    while (out.size() % a != 0) out.push_back('\0');
}

void put_value(std::string& out, const CodecValue& v) {
    switch (v.type) {
        case CodecValue::Null: out.push_back(0); break;
        case CodecValue::Bool: out.push_back(v.b ? 1 : 2); break;
        case CodecValue::Int:
            if (v.i >= INT32_MIN && v.i <= INT32_MAX) {
                out.push_back(3);
                put_le(out, static_cast<uint32_t>(static_cast<int32_t>(v.i)), 4);
            } else {
                out.push_back(4);
                put_le(out, static_cast<uint64_t>(v.i), 8);
            }
            break;
        case CodecValue::Double: {
            out.push_back(6);
            align(out, 8);
            uint64_t bits;
            std::memcpy(&bits, &v.d, 8);
            put_le(out, bits, 8);
            break;
        }
        case CodecValue::String:
            out.push_back(7);
            put_size(out, v.s.size());
            out += v.s;
            break;
        case CodecValue::Bytes:
            out.push_back(8);
            put_size(out, v.s.size());
            out += v.s;
            break;
        case CodecValue::List:
            out.push_back(12);
            put_size(out, v.list.size());
            for (const auto& e : v.list) put_value(out, e);
            break;
        case CodecValue::Map:
            out.push_back(13);
            put_size(out, v.map.size());
            for (const auto& [k, e] : v.map) {
                put_value(out, k);
                put_value(out, e);
            }
            break;
    }
}

struct Reader {
    const std::string& b;
    size_t pos = 0;
    int depth = 0;
    bool ok = true;

    bool need(size_t n) {
        if (b.size() - pos < n) ok = false;
        return ok;
    }
    uint64_t le(int n) {
        if (!need(n)) return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[pos + i])) << (8 * i);
        pos += n;
        return v;
    }
    uint64_t size() {
        uint64_t first = le(1);
        if (first < 254) return first;
        if (first == 254) return le(2);
        return le(4);
    }
    void skip_align(size_t a) {
        while (ok && pos % a != 0) {
            if (!need(1)) return;
            ++pos;
        }
    }
    CodecValue value() {
        CodecValue v;
        if (!need(1) || ++depth > 64) {
            ok = false;
            return v;
        }
        uint8_t t = static_cast<uint8_t>(b[pos++]);
        switch (t) {
            case 0: break;
            case 1: v.type = CodecValue::Bool; v.b = true; break;
            case 2: v.type = CodecValue::Bool; v.b = false; break;
            case 3: v.type = CodecValue::Int; v.i = static_cast<int32_t>(le(4)); break;
            case 4: v.type = CodecValue::Int; v.i = static_cast<int64_t>(le(8)); break;
            case 6: {
                skip_align(8);
                uint64_t bits = le(8);
                v.type = CodecValue::Double;
                std::memcpy(&v.d, &bits, 8);
                break;
            }
            case 5:
            case 7:
            case 8: {
                uint64_t n = size();
                if (!need(n)) break;
                v.type = t == 8 ? CodecValue::Bytes : CodecValue::String;
                v.s = b.substr(pos, n);
                pos += n;
                break;
            }
            case 9: case 10: case 11: case 14: {
                uint64_t n = size();
                size_t w = t == 9 || t == 14 ? 4 : 8;
                skip_align(w);
                if (n > b.size() || !need(n * w)) break;
                v.type = CodecValue::Bytes;
                v.s = b.substr(pos, n * w);
                pos += n * w;
                break;
            }
            case 12: {
                uint64_t n = size();
                v.type = CodecValue::List;
                for (uint64_t i = 0; ok && i < n; ++i) v.list.push_back(value());
                break;
            }
            case 13: {
                uint64_t n = size();
                v.type = CodecValue::Map;
                for (uint64_t i = 0; ok && i < n; ++i) {
                    CodecValue k = value();
                    CodecValue e = value();
                    v.map.emplace_back(std::move(k), std::move(e));
                }
                break;
            }
            default: ok = false; break;
        }
        --depth;
        return v;
    }
};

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

std::string encode_method_call(const std::string& method, const CodecValue& args) {
    std::string out;
    put_value(out, CodecValue::text(method));
    put_value(out, args);
    return out;
}

int decode_envelope(const std::string& bytes, CodecValue* value) {
    if (bytes.empty()) return 2;
    Reader r{bytes};
    uint8_t tag = static_cast<uint8_t>(bytes[0]);
    r.pos = 1;
    if (tag == 0) {
        CodecValue v = r.value();
        if (!r.ok || r.pos != bytes.size()) return 2;
        if (value) *value = std::move(v);
        return 0;
    }
    if (tag == 1) {
        CodecValue code = r.value();
        r.value();  // message
        r.value();  // details
        if (r.ok && r.pos < bytes.size()) r.value();  // optional stack trace
        if (!r.ok || r.pos != bytes.size() || code.type != CodecValue::String) return 2;
        return 1;
    }
    return 2;
}

std::pair<uint8_t, std::string> host_reply_outcome(const HostReply& reply) {
    if (reply.status == 1) return {3, "NotImplemented"};
    if (reply.status != 0) return {3, "Unavailable"};
    switch (decode_envelope(reply.bytes, nullptr)) {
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
    std::string call = encode_method_call(method, args);
    uint64_t call_id = ctx->call_counter.fetch_add(1);
    auto waiter = std::make_shared<HostReplyChannel>(rt->io(), 1);
    {
        std::lock_guard<std::mutex> lk(ctx->calls_m);
        if (ctx->left_clients.count(*client) != 0) co_return failed;
        ctx->calls[call_id] = PendingHostCall{*client, method, waiter};
    }
    if (method == "tunnel.stop") {
        log_to(target, 1, "[NativeGateway] tunnel.stop requested from core reason=" +
                              std::string(stop_reason_text(args.type == CodecValue::Int ? args.i : -1)));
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
    if (decode_envelope(reply.bytes, &value) != 0) co_return failed;
    GatewayAnswer answer;
    if (method == "tunnel.connectTime") {
        int64_t secs = 0;
        if (value.type == CodecValue::Int) secs = value.i;
        if (value.type == CodecValue::Double) secs = static_cast<int64_t>(value.d);
        answer.status = 0;
        answer.i = secs > 0 && secs < INT64_MAX / 1000 ? secs * 1000 : called_at;
        co_return answer;
    }
    if (value.type == CodecValue::Null) {
        answer.status = 2;
        co_return answer;
    }
    if (method == "tunnel.status") {
        if (value.type != CodecValue::Bool) co_return failed;
        answer.status = 0;
        answer.b = value.b;
        co_return answer;
    }
    if (method == "getAppLearnMode") {
        if (value.type != CodecValue::String) co_return failed;
        answer.status = 0;
        answer.s = value.s;
        co_return answer;
    }
    answer.status = 0;
    answer.b = value.type == CodecValue::Bool && value.b;
    answer.i = value.type == CodecValue::Int ? value.i : 0;
    if (value.type == CodecValue::String) answer.s = value.s;
    co_return answer;
}

void fire_host_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target, std::string method, CodecValue args) {
    std::optional<uint64_t> client = target_client(target);
    if (!client) return;
    if (method == "tunnel.stop") {
        log_to(target, 1, "[NativeGateway] tunnel.stop requested from core reason=" +
                              std::string(stop_reason_text(args.type == CodecValue::Int ? args.i : -1)));
    }
    uint64_t call_id = ctx->call_counter.fetch_add(1);
    send_to_client(*client, HostCallMsg{call_id, encode_method_call(method, args)});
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
        GatewayAnswer a = co_await native_gateway_call(ctx, target, "tunnel.status", CodecValue::null());
        if (a.status != 0) co_return false;
        if (!a.b) sync_connect_status_state(*ctx);
        apply_connect_status(*ctx, a.b ? 2 : 0);
        co_return true;
    }
    GatewayAnswer learn = co_await native_gateway_call(ctx, target, "getAppLearnMode", CodecValue::null());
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
    GatewayAnswer since = co_await native_gateway_call(ctx, target, "tunnel.connectTime", CodecValue::null());
    if (since.status != 0) co_return false;
    apply_tunnel_presence(*ctx, true, since.i);
    co_return true;
}

asio::awaitable<void> clear_app_visit_times_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    co_await native_gateway_call(ctx, target, "clearAppsVisitTimes", CodecValue::null());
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
        co_await native_gateway_call(ctx, target, "setAppLearnMode", CodecValue::integer(sent));
        co_return;
    }
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running()) co_return;
    asio::post(rt->io(), [&io = rt->io(), ctx, target, sent] {
        asio::co_spawn(io, native_gateway_call(ctx, target, "setAppLearnMode", CodecValue::integer(sent)),
                       asio::detached);
    });
}

std::vector<std::string> texts_not_in(const std::vector<std::string>& texts, const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        if (std::find(list.begin(), list.end(), t) == list.end()) out.push_back(t);
    }
    return out;
}

}  // namespace tavo::ffi
