// The VPN information load, its preload command and the route-catalogue prefetch.
#include <cstring>

#include "core/ffi/api_ops.hpp"
#include "core/ffi/session_values.hpp"
#include "core/ffi/text.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/rule_push.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::ffi {
namespace {

// The getVpnInfo fields of the mode in effect; none without a mode.
std::optional<std::vector<BodyField>> vpn_info_fields(DomainContext& ctx) {
    // The fields are copied under state_m, so load_vpn_info can wait on the network without
    // holding the lock. Mode 0 gives one field and mode 1 gives three; with another mode the
    // nullopt becomes `no_mode` and no request is sent.
    std::lock_guard<std::mutex> lk(ctx.state_m);
    const VpnState& st = ctx.state;
    std::vector<BodyField> fields;
    if (st.effective_mode == 0) {
        fields.emplace_back("global", st.global_code);
    } else if (st.effective_mode == 1) {
        fields.emplace_back("local", st.local_code);
        // With the international feature off the stored foreign code is held back and "DIRECT"
        // goes in its place; the "app" field likewise stays present but empty when the apps
        // feature is off.
        fields.emplace_back("across", st.effective_features.international() ? st.foreign_code : std::string("DIRECT"));
        BodyMap apps;
        if (st.effective_features.apps()) {
            for (const auto& [app, code] : st.app_select_codes) apps.emplace_back(BodyValue(app), BodyValue(code));
        }
        BodyValue map;
        map.v = std::move(apps);
        fields.emplace_back("app", std::move(map));
    } else {
        return std::nullopt;
    }
    return fields;
}

// Only the header's own name is lowered, so `name` must be given in lower case: "X-Etag" is found
// by "x-etag". The first match wins, and `value` is left untouched when there is none.
bool header_is(const transport::Pairs& headers, std::string_view name, std::string* value) {
    for (const auto& [k, v] : headers) {
        if (ascii_lower(k) == name) {
            *value = v;
            return true;
        }
    }
    return false;
}

}  // namespace

// A task the runtime refuses is dropped with a warning and the caller is not told, so only work
// that may be lost belongs here.
void spawn_background(DomainContext& ctx, const ReplyTarget& target, asio::awaitable<void> task) {
    if (!ctx.services.spawn(std::move(task))) {
        log_to(target, 2, "[VpnCommand] background task skipped: runtime unavailable");
    }
}

// Answers two empty strings when the stored pair belongs to a different user, which keeps an
// earlier account's token out of requests made after a user change.
std::pair<std::string, std::string> tunnel_credentials(DomainContext& ctx, int64_t user_id) {
    std::lock_guard<std::mutex> lk(ctx.coord_m);
    if (!ctx.tracker.has_info || ctx.tracker.info_user_id != user_id) return {};
    return {ctx.tracker.vip, ctx.tracker.token};
}

asio::awaitable<VpnInfoLoad> load_vpn_info(std::shared_ptr<DomainContext> ctx, ReplyTarget target, bool notify) {
    VpnInfoLoad load;
    auto fields = vpn_info_fields(*ctx);
    if (!fields) {
        load.no_mode = true;
        co_return load;
    }
    // Read before the wait, so the credentials are filed under the user who was current when the
    // request was built, even if the account changes meanwhile.
    int64_t user = snapshot_inputs(*ctx).user_id;
    auto result =
        co_await api_call(ctx, target, api_request(ApiOp::getVpnInfo, *fields), api::read_vpn_info_wire);
    const ApiOutcome& o = result.outcome;
    if (o.failure == ApiFailure::invalid_request) {
        log_to(target, 3, "[VpnConnectionCoordinator] loadVpnInfo failed");
        co_return load;
    }
    // A success without a record falls through: `ok` stays false, but no event is raised because
    // the test below asks for a failed outcome.
    if (o.succeeded() && result.record) {
        {
            // All four values change under one lock, so tunnel_credentials cannot pair a new token
            // with an old user id.
            std::lock_guard<std::mutex> lk(ctx->coord_m);
            ctx->tracker.vip = result.record->ip;
            ctx->tracker.token = result.record->token;
            ctx->tracker.info_user_id = user;
            ctx->tracker.has_info = true;
        }
        load.ok = true;
        load.message_text.clear();
        co_return load;
    }
    CommandResultMsg keyed = user_error_code(o, target.request_id);
    load.message = o.message;
    load.code = o.code.value_or(0);
    load.error_code = keyed.text3;
    if (notify && !o.succeeded()) {
        UiEventMsg event;
        event.kind = 0;  // connectionFailed
        event.text1 = load.message;
        event.text2 = load.error_code;
        event.flag = true;
        broadcast(target, std::move(event));
        load.reported = true;
    }
    co_return load;
}

asio::awaitable<CommandResultMsg> preload_info_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    // The cell is put in the tracker before the load starts, so the running load can be found
    // there; it is set to 1 on success and 2 on failure.
    auto cell = std::make_shared<InfoLoadCell>(snapshot_inputs(*ctx).user_id);
    {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        ctx->tracker.info_load = cell;
    }
    VpnInfoLoad load = co_await load_vpn_info(ctx, target, false);
    cell->value.set(load.ok ? 1 : 2);
    // This waits for success because the prefetch needs the token that load_vpn_info has just
    // stored. It runs in the background, so the reply does not wait for it.
    if (load.ok) spawn_background(*ctx, target, prefetch_route_catalog(ctx, target));
    CommandResultMsg r;
    r.outcome = load.ok ? kOutcomeDone : kOutcomeFailed;
    r.text1 = load.message_text;
    r.text2 = load.message;
    r.text3 = load.error_code;
    r.code = load.code;
    co_return r;
}

// ---- route catalogue -------------------------------------------------------------------

std::string encode_prefetch_rules(const VpnRules& r) {
    // The rules array with the global selection first: [global, local, across, apps].
    VpnRules reordered{r.global, r.local, r.across, r.apps};
    return encode_vpn_rules(reordered);
}

// Accepts a body only if it is one complete map with nothing after it and at least one known
// section that is not nil. {"nodes": nil} is refused, {"nodes": nil, "dns": {}} is accepted, and
// unknown or non-string keys are skipped without counting.
bool is_catalog_body(std::string_view body) {
    static constexpr std::string_view kSections[] = {"nodes", "apps", "dns", "geoip", "bypass", "direct", "proxy"};
    msgpack::Reader rd(body, 1024);
    auto n = rd.enter_map("a map");
    if (!n) return false;
    bool found = false;
    for (uint32_t i = 0; i < *n; ++i) {
        auto raw = rd.take_raw();
        if (!raw) return false;
        bool section = false;
        msgpack::Reader key_reader(*raw);
        if (auto key = key_reader.read_str_only(); key) {
            for (auto s : kSections) section = section || *key == s;
        }
        if (rd.try_nil()) continue;
        if (!rd.skip()) return false;
        found = found || section;
    }
    rd.leave();
    return found && rd.at_end();
}

// `base` is the tag the request was made with and `etag` the tag of the new body: asking with "a1"
// and receiving "b2" stores base "a1", etag "b2".
std::string encode_catalog_seed(const std::string& base, const std::string& etag, std::string_view body) {
    msgpack::Writer w;
    w.map_header(4);
    w.str("v");
    w.uint(1);
    w.str("base");
    w.str(base);
    w.str("etag");
    w.str(etag);
    w.str("body");
    w.bin({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    return w.take_string();
}

asio::awaitable<void> prefetch_route_catalog(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    uint8_t status = read_state_flag(*ctx);
    std::string token = tunnel_credentials(*ctx, snapshot_inputs(*ctx).user_id).second;
    std::optional<VpnRules> rules = build_vpn_rules(*ctx);
    // The prefetch runs only while disconnected, with rules to send and a token for the current
    // user; otherwise it ends silently.
    if (!rules || status != kDisconnected || token.empty()) co_return;
    HostCallResult etag = co_await native_gateway_call(ctx, target, host_method("vpn.catalog.etag.get"));
    if (!etag.ok()) co_return;
    transport::HttpCall call =
        build_api_call(api_op_row(ApiOp::prefetchRouteCatalog).name, api_op_row(ApiOp::prefetchRouteCatalog).path, 1,
                       encode_prefetch_rules(*rules));
    call.headers.emplace_back("authorization", token);
    call.headers.emplace_back("x-corvel-protocol-version", "5");
    call.headers.emplace_back("x-route-reason", "prefetch");
    // A server that still has this tag can answer 304, which is not 200 and so ends below as "no
    // delta".
    call.headers.emplace_back("if-none-match", etag.text);
    call.request_timeout = transport::Millis(6000);
    std::optional<uint64_t> client;
    if (target.prefer) client = target.client;
    auto reply = co_await send_with_session_headers(ctx, client, std::move(call));
    std::string version, new_tag;
    std::string_view body;
    // The order matters: `reply` is tested before it is dereferenced, and header_is fills
    // `version` and `new_tag` before they are examined.
    bool accepted = reply && reply->failure_kind == transport::FailureKind::none && reply->status == 200 &&
                    header_is(reply->headers, "x-corvel-protocol-version", &version) && version == "5" &&
                    header_is(reply->headers, "x-etag", &new_tag) && !new_tag.empty() && reply->body;
    if (accepted) {
        // `body` only points into the reply, which must therefore stay alive until
        // encode_catalog_seed has copied the bytes.
        body = std::string_view(reinterpret_cast<const char*>(reply->body->data()), reply->body->size());
        accepted = is_catalog_body(body);
    }
    if (!accepted) {
        log_to(target, 1, "[ConnectionFlow] route catalog prefetch: no delta");
        co_return;
    }
    HostCallResult seeded = co_await native_gateway_call(
        ctx, target, host_catalog_seed_set(encode_catalog_seed(etag.text, new_tag, body)));
    log_to(target, 1,
           std::string("[ConnectionFlow] route catalog prefetch: ") + (seeded.ok() ? "seeded" : "seed write failed"));
}

}  // namespace tavo::ffi
