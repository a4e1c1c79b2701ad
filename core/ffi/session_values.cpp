#include "core/ffi/session_values.hpp"

#include "core/ffi/text.hpp"

namespace tavo::ffi {

std::string accept_language_value(const VpnInputs& in) {
    std::string out = in.locale[4] + "," + in.locale[5];
    for (auto& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

std::string client_region_header(const VpnInputs& in) {
    static const char* kLabels[4] = {"Store", "MCC", "Locale", "Timezone"};
    std::string out;
    for (int i = 0; i < 4; ++i) {
        std::string v = ascii_upper(trim(in.locale[i]));
        bool keep;
        if (i == 1) {
            keep = !v.empty();
        } else {
            keep = v.size() == 2 && v[0] >= 'A' && v[0] <= 'Z' && v[1] >= 'A' && v[1] <= 'Z';
        }
        if (!keep) continue;
        if (!out.empty()) out += ";";
        out += std::string(kLabels[i]) + "/" + v;
    }
    return out;
}

asio::awaitable<std::optional<std::string>> resolve_user_agent(std::shared_ptr<DomainContext> ctx) {
    {
        std::lock_guard<std::mutex> lk(ctx->ua_m);
        if (ctx->user_agent) co_return ctx->user_agent;
    }
    GatewayAnswer a = co_await native_gateway_call(ctx, ReplyTarget{}, "userAgent", CodecValue());
    if (a.status != 0 || a.s.empty()) co_return std::nullopt;
    std::lock_guard<std::mutex> lk(ctx->ua_m);
    ctx->user_agent = a.s;
    co_return a.s;
}

bool post_ui_event(bool only_this_client, uint64_t client, UiEventMsg event) {
    if (only_this_client) return send_to_client(client, std::move(event));
    return broadcast(ReplyTarget{false, client, 0}, std::move(event)).first;
}

void clear_pending_value(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.rules_m);
    ctx.pending_rules.reset();
    ctx.rules_consumed = true;
}

}  // namespace tavo::ffi
