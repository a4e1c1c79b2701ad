/*
 * Builds named service calls and their session headers, sends them, and passes UI events on to
 * clients. A send waits for the services, lets resolve_user_agent fill the cache in the context,
 * then takes a snapshot of the inputs and turns it into headers. The cached agent is shared
 * between calls and is read and written under ua_m.
 */
#include "core/ffi/session_values.hpp"

#include "core/api/records.hpp"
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
        // Store, mobile-network and time-zone regions must be two letters; the locale's
        // country is sent as it stands (upper-cased).
        std::string v = ascii_upper(api::non_blank_text(in.locale[i]).value_or(std::string()));
        bool strict = i != 2;
        // "us" becomes "US" and gives "Store/US", while a Store value of "310" is dropped with its
        // label. The locale entry needs only to be non-empty.
        bool keep = strict ? v.size() == 2 && v[0] >= 'A' && v[0] <= 'Z' && v[1] >= 'A' && v[1] <= 'Z' : !v.empty();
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
    // The lock above is released before this suspension point, since a mutex must not be held
    // across co_await. Two callers that both find the cache empty may therefore both ask the host.
    HostCallResult a = co_await native_gateway_call(ctx, ReplyTarget{}, host_method("userAgent"));
    // A failed or empty answer is not cached, so the next call asks the host again.
    if (!a.ok() || a.text.empty()) co_return std::nullopt;
    std::lock_guard<std::mutex> lk(ctx->ua_m);
    ctx->user_agent = a.text;
    co_return a.text;
}

transport::HttpCall build_api_call(std::string name, std::string path, uint8_t method, std::string body,
                                   transport::Pairs query) {
    transport::HttpCall c;
    c.name = std::move(name);
    c.path = std::move(path);
    c.query = std::move(query);
    c.method = method;
    // The body is attached for method 1 alone; otherwise c.body keeps its default.
    if (method == 1 && !body.empty())
        c.body = std::make_shared<const transport::Bytes>(body.begin(), body.end());
    c.idempotent = true;
    c.client_kind = 0;
    return c;
}

transport::SessionHeaders domain_session_headers(DomainContext& ctx) {
    VpnInputs in = snapshot_inputs(ctx);
    transport::SessionHeaders h;
    h.platform = in.platform;
    h.accept_language = accept_language_value(in);
    h.user_token = in.token;
    {
        std::lock_guard<std::mutex> lk(ctx.ua_m);
        h.user_agent = ctx.user_agent.value_or(std::string());
    }
    h.device_id = in.device_id;
    h.client_region = client_region_header(in);
    h.is_pad = in.is_pad;
    return h;
}

asio::awaitable<std::optional<transport::ExchangeReply>> send_with_session_headers(std::shared_ptr<DomainContext> ctx,
                                                                                   std::optional<uint64_t> client,
                                                                                   transport::HttpCall call) {
    bool ready = co_await ctx->services.wait_ready();
    if (!ready) co_return std::nullopt;
    // Only fills the cache; the value sent is read from it below.
    co_await resolve_user_agent(ctx);
    // An unresolved user agent does not stop the request: the header text is then empty.
    transport::SessionHeaders headers = domain_session_headers(*ctx);
    std::optional<transport::ExchangeReply> reply =
        co_await ctx->services.call(client, std::move(call), std::move(headers));
    co_return reply;
}

bool post_ui_event(bool only_this_client, uint64_t client, UiEventMsg event) {
    if (only_this_client) return send_to_client(client, std::move(event));
    return broadcast(ReplyTarget{false, client, 0}, std::move(event)).first;
}

}  // namespace tavo::ffi
