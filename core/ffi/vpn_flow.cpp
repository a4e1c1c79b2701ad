/*
 * Supplies the default follow-ups of the VPN flow and the process-wide instance that serves them.
 * Pause ends are timed by a detached coroutine on the core runtime, and a generation counter in
 * the domain context tells a current timer from a superseded one. The other methods forward to the
 * history, optimisation and automatic-node code, and do nothing without a context. The address
 * helpers at the end are plain text functions and touch none of this state.
 */
#include "core/ffi/vpn_flow.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <mutex>

#include "core/ffi/runtime.hpp"
#include "core/ffi/text.hpp"
#include "core/vpn/auto_node.hpp"
#include "core/vpn/history.hpp"
#include "core/vpn/optimize.hpp"

namespace tavo::ffi {
namespace {

std::mutex g_services_m;
std::shared_ptr<VpnFlowServices>* g_services = nullptr;  // never destroyed

int64_t wall_ms(const tavo::async::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// Holds the context by shared_ptr so it survives the sleep, but the clock only by reference. The
// epoch is the generation this timer was armed with, handed on so that the ending can be matched
// to its arming.
asio::awaitable<void> pause_end_task(std::shared_ptr<DomainContext> ctx, tavo::async::Clock& clock, uint64_t epoch,
                                     int64_t remaining_ms) {
    bool slept = co_await clock.sleep_for(std::chrono::milliseconds(remaining_ms));
    // A sleep that reports false leaves the pause as it is.
    if (!slept) co_return;
    co_await end_auto_optimize_pause(std::move(ctx), epoch);
}

}  // namespace

void VpnFlowServices::schedule_pause_end(std::shared_ptr<DomainContext> ctx, bool present, int64_t end_ms) {
    if (!ctx) return;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lk(ctx->pause_m);
        // Raised before the checks below, so a call that arms nothing still supersedes a sleeping
        // timer. With a timer armed at 4, a call with present false moves the counter to 5.
        generation = ++ctx->pause_generation;
    }
    if (!present) return;
    int64_t now = wall_ms(clock_);
    if (end_ms <= now) return;
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running()) return;
    // The timer sleeps for a span, not until a date: with now at 1000 and end_ms at 4500 it sleeps
    // 3500 ms. An end equal to now has already returned above.
    int64_t remaining = end_ms - now;
    asio::co_spawn(rt->io(), pause_end_task(std::move(ctx), clock_, generation, remaining), asio::detached);
}

asio::awaitable<void> VpnFlowServices::sync_optimize_selection(std::shared_ptr<DomainContext> ctx,
                                                               ReplyTarget target) {
    // The tavo::ffi:: qualifier picks the free function; the bare name would find this member
    // instead.
    if (ctx) co_await tavo::ffi::sync_optimize_selection(ctx, target);
}

// Ignores the rules argument and takes the items from the context, with a default reply target.
void VpnFlowServices::record_connection(std::shared_ptr<DomainContext> ctx, const VpnRules&) {
    if (ctx) record_connection_history(*ctx, ReplyTarget{}, connected_items(*ctx));
}

void VpnFlowServices::connection_established(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    if (ctx) record_connection_history(*ctx, target, connected_items(*ctx));
}

asio::awaitable<void> VpnFlowServices::auto_node_refresh(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    if (ctx) co_await perform_get_auto_node(ctx, target);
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

std::optional<std::string> response_text_field(std::string_view address) {
    std::string text = trim(address);
    std::string_view s = text;
    if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    if (auto slash = s.find_first_of("/?#"); slash != std::string_view::npos) s = s.substr(0, slash);
    if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    // "[a::b]:80" gives "a::b"; without a closing bracket, everything after the opening one is
    // kept.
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

// Skipped nodes leave no gap and repeated hosts stay, so a position in the result need not match a
// node's position.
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
