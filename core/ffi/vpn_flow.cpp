#include "core/ffi/vpn_flow.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <mutex>

#include "core/ffi/runtime.hpp"
#include "core/ffi/text.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::ffi {
namespace {

std::mutex g_services_m;
std::shared_ptr<VpnFlowServices>* g_services = nullptr;  // never destroyed

int64_t wall_ms(const tavo::async::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

asio::awaitable<void> pause_end_task(std::shared_ptr<DomainContext> ctx, tavo::async::Clock& clock,
                                     uint64_t generation, int64_t end_ms, int64_t remaining_ms) {
    bool slept = co_await clock.sleep_for(std::chrono::milliseconds(remaining_ms));
    if (!slept) co_return;
    {
        std::lock_guard<std::mutex> lk(ctx->pause_m);
        if (ctx->pause_generation != generation) co_return;  // superseded
    }
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        if (ctx->state.paused_until != std::optional<int64_t>(end_ms)) co_return;
    }
    persist_auto_optimize_pause(*ctx, ReplyTarget{}, std::nullopt);
}

}  // namespace

void VpnFlowServices::schedule_pause_end(std::shared_ptr<DomainContext> ctx, bool present, int64_t end_ms) {
    if (!ctx) return;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lk(ctx->pause_m);
        generation = ++ctx->pause_generation;
    }
    if (!present) return;
    int64_t now = wall_ms(clock_);
    if (end_ms <= now) return;
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running()) return;
    int64_t remaining = end_ms - now;
    asio::co_spawn(rt->io(), pause_end_task(std::move(ctx), clock_, generation, end_ms, remaining), asio::detached);
}

void VpnFlowServices::clear_pending_value(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.rules_m);
    ctx.pending_rules.reset();
    ctx.rules_consumed = true;
}

std::optional<VpnRules> build_vpn_rules(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    const VpnState& st = ctx.state;
    VpnRules r;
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

std::optional<std::string> VpnFlowServices::build_rules(DomainContext& ctx) {
    auto rules = build_vpn_rules(ctx);
    if (!rules) return std::nullopt;
    return encode_vpn_rules(*rules);
}

asio::awaitable<bool> VpnFlowServices::set_vpn_rules(std::shared_ptr<DomainContext> ctx, ReplyTarget) {
    auto rules = build_vpn_rules(*ctx);
    if (!rules) co_return false;
    std::string payload = encode_vpn_rules(*rules);
    log_to(ReplyTarget{}, 1,
           "[VpnRuleBuilder] setVpnRules: " + describe_vpn_rules(*rules) + ", shouldProbeAfterApply:false");
    HostCallResult answer = co_await native_gateway_call(ctx, ReplyTarget{}, host_rules_set(payload));
    log_to(ReplyTarget{}, 1, std::string("[VpnRuleBuilder] setVpnRules result: ") + (answer.ok() ? "true" : "false"));
    if (answer.ok()) {
        std::lock_guard<std::mutex> lk(ctx->rules_m);
        ctx->pending_rules = std::move(payload);
        ctx->rules_consumed = false;
    }
    co_return answer.ok();
}

void install_vpn_flow_services(std::shared_ptr<VpnFlowServices> services) {
    std::lock_guard<std::mutex> lk(g_services_m);
    if (g_services == nullptr) {
        g_services = new std::shared_ptr<VpnFlowServices>(std::move(services));
    } else {
        *g_services = std::move(services);
    }
}

std::shared_ptr<VpnFlowServices> vpn_flow_services() {
    std::lock_guard<std::mutex> lk(g_services_m);
    if (g_services == nullptr) {
        g_services = new std::shared_ptr<VpnFlowServices>(
            std::make_shared<VpnFlowServices>(tavo::async::system_clock()));
    }
    return *g_services;
}

asio::awaitable<bool> rules_resync_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    auto services = vpn_flow_services();
    services->clear_pending_value(*ctx);
    co_return co_await services->set_vpn_rules(ctx, target);
}

std::optional<std::string> response_text_field(std::string_view address) {
    std::string text = trim(address);
    std::string_view s = text;
    if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    if (auto slash = s.find_first_of("/?#"); slash != std::string_view::npos) s = s.substr(0, slash);
    if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        s = close == std::string_view::npos ? s.substr(1) : s.substr(1, close - 1);
    } else if (s.find(':') == s.rfind(':') && s.find(':') != std::string_view::npos) {
        s = s.substr(0, s.find(':'));  // host:port; a bare IPv6 address keeps its colons
    }
    std::string host = trim(s);
    if (host.empty()) return std::nullopt;
    return host;
}

std::vector<std::string> node_address_texts(const std::vector<IngressEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        for (const auto& node : entry.nodes) {
            if (auto host = response_text_field(node.addr)) out.push_back(std::move(*host));
        }
    }
    return out;
}

}  // namespace tavo::ffi
