// The engine's own node choices and the direct addresses.
#include "core/vpn/auto_node.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <set>

#include "core/ffi/text.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/region_catalog.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::ffi {
namespace {

namespace mp = tavo::msgpack;

// Asks the host for the engine's own node choices and stores them in the domain state, and
// separately hands the tunnel its direct addresses. perform_get_auto_node gathers a burst of
// requests behind one host call, decodes the answer with parse_auto_node_reply, stores it through
// apply_auto_nodes and only then wakes the waiters. sync_direct_addrs compares its list with the
// last accepted one before calling. catalog_m guards the waiters, the generation and the address
// lists, state_m the shown nodes; neither is held across a host call.
constexpr uint8_t kPending = 0, kSucceeded = 1, kFailed = 2;

std::optional<std::string> text_of(std::span<const uint8_t> raw) {
    mp::Reader r(raw);
    if (r.peek() != mp::Kind::str) return std::nullopt;
    auto t = r.read_str_only();
    if (!t) return std::nullopt;
    return std::string(*t);
}

PairList service_nodes(std::span<const uint8_t> raw) {
    PairList out;
    mp::Reader r(raw);
    if (r.peek() != mp::Kind::array) return out;
    auto n = r.enter_array("a sequence");
    if (!n) return out;
    for (uint32_t i = 0; i < *n; ++i) {
        // Each element is taken whole before it is looked into, so a malformed one is skipped
        // without losing the place of the next. [["a","x"],["b",nil],["a","y"],["c"]] gives a with
        // y and b with an empty node.
        auto element = r.take_raw();
        if (!element) return out;
        mp::Reader e(*element);
        if (e.peek() != mp::Kind::array) continue;
        auto len = e.enter_array("a sequence");
        if (!len || *len != 2 || e.peek() != mp::Kind::str) continue;
        auto name = e.read_str_only();
        auto node_raw = e.take_raw();
        if (!name || !node_raw) continue;
        std::string node = text_of(*node_raw).value_or(std::string());
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == *name; });
        if (it != out.end()) {
            it->second = std::move(node);
        } else {
            out.emplace_back(std::string(*name), std::move(node));
        }
    }
    return out;
}

bool is_intelligent(const std::string& code) { return unicode_lower(code) == "intelligent"; }

}  // namespace

std::optional<AutoNodeReport> parse_auto_node_reply(std::string_view bytes) {
    {
        mp::Reader check(bytes);
        // A dry run over the whole value refuses truncated bytes before any field is read. Bytes
        // after the first value are not looked at.
        if (check.at_end() || !check.skip()) return std::nullopt;
    }
    AutoNodeReport report;
    mp::Reader r(bytes);
    // Applying such an empty report clears the earlier nodes, whereas nullopt makes the caller
    // leave the state as it was.
    if (r.peek() != mp::Kind::map) return report;
    auto n = r.enter_map("a map");
    if (!n) return std::nullopt;
    std::vector<std::pair<std::string, std::span<const uint8_t>>> entries;
    for (uint32_t i = 0; i < *n; ++i) {
        auto key = r.take_raw();
        auto value = r.take_raw();
        if (!key || !value) return std::nullopt;
        // A key that is not text gets the empty name, which no lookup below asks for. Repeated
        // keys are all kept, and the search from the back picks the last.
        entries.emplace_back(text_of(*key).value_or(std::string()), *value);
    }
    auto last = [&](const char* name) -> std::optional<std::span<const uint8_t>> {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->first == name) return it->second;
        return std::nullopt;
    };
    if (auto v = last("service")) report.apps = service_nodes(*v);
    if (auto v = last("local")) report.local = text_of(*v).value_or(std::string());
    if (auto v = last("across")) report.across = text_of(*v).value_or(std::string());
    return report;
}

void apply_auto_nodes(DomainContext& ctx, AutoNodeReport report) {
    const VpnInputs labels = snapshot_inputs(ctx);
    report.local = trim(report.local);
    report.across = trim(report.across);
    PairList apps;
    for (auto& [name, node] : report.apps) {
        std::string t = trim(node);
        if (!t.empty()) apps.emplace_back(name, std::move(t));
    }
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        VpnState& s = ctx.state;
        // Compared before the assignments below, which would otherwise hide the change. The across
        // node fills both display1 and display3.
        const bool values_changed = s.display1 != report.across || s.display2 != report.local ||
                                    s.display3 != report.across || s.text_pairs != apps;
        s.display1 = report.across;
        s.display2 = report.local;
        s.display3 = report.across;
        s.text_pairs = apps;
        const bool connected = s.presence.status == kConnected;
        auto label = [&](bool wanted, const std::string& node) -> std::optional<std::string> {
            if (!wanted || node.empty()) return std::nullopt;
            return auto_node_label(node, connected, labels, {});
        };
        // The global label needs mode 0, the other two mode 1. An unmet condition or an empty node
        // gives nullopt, which also clears a label left from before.
        std::optional<std::string> global = label(is_intelligent(s.global_code) && s.effective_mode == 0, s.display1);
        std::optional<std::string> local = label(is_intelligent(s.local_code) && s.effective_mode == 1, s.display2);
        std::optional<std::string> foreign = label(is_intelligent(s.foreign_code) && s.effective_mode == 1, s.display3);
        PairList app_labels;
        const std::vector<RegionEntry> none;
        for (const auto& [name, node] : apps) {
            // This pointer may lead into s.apps, so it is valid only while state_m is held. An
            // application missing from the catalogue keeps the empty list.
            const std::vector<RegionEntry>* own = &none;
            for (const auto& a : s.apps)
                if (a.name == name) {
                    own = &a.regions;
                    break;
                }
            app_labels.emplace_back(name,
                                    auto_node_label(node, connected, labels, {own, &s.foreign_regions, &s.global_regions}));
        }
        const bool view_changed = s.details_text1 != global || s.details_text2 != local ||
                                  s.details_text3 != foreign || s.details_pairs != app_labels;
        s.details_text1 = std::move(global);
        s.details_text2 = std::move(local);
        s.details_text3 = std::move(foreign);
        s.details_pairs = std::move(app_labels);
        uint64_t mask = derive_view_state(s, labels);
        if (view_changed) mask |= kPartDetails;
        if (values_changed) mask |= kPartView;
        queue_state_parts(ctx, s, mask);
    }
    flush_ui_events(ctx);
}

asio::awaitable<bool> perform_get_auto_node(std::shared_ptr<DomainContext> ctx, ReplyTarget t) {
    auto mine = std::make_shared<tavo::async::Watch<uint8_t>>(kPending);
    uint64_t generation;
    {
        // Number and waiter are recorded under one lock, so the holder of the newest number finds
        // the earlier unanswered waiters in the list.
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        generation = ++ctx->auto_node_generation;
        ctx->auto_node_waiters.push_back(mine);
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await wait.async_wait(asio::use_awaitable);
    std::vector<std::shared_ptr<tavo::async::Watch<uint8_t>>> waiters;
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        // With requests at 0 s and 0.4 s, the first wakes at 1.0 s with an old number and takes
        // nothing; the second wakes at 1.4 s and takes both waiters. The swap empties the list, so
        // a request arriving during the host call starts a round of its own.
        if (ctx->auto_node_generation == generation) waiters.swap(ctx->auto_node_waiters);
    }
    if (!waiters.empty()) {
        HostCallResult answer = co_await native_gateway_call(ctx, t, host_method("vpn.auto.selected.get"));
        std::optional<AutoNodeReport> report;
        if (answer.ok() && !answer.payload.empty()) report = parse_auto_node_reply(answer.payload);
        if (report) {
            apply_auto_nodes(*ctx, std::move(*report));
        } else {
            log_to(t, 3, "[RegionCatalog] _performGetAutoNode failed");
        }
        // Failure is passed on too, since the loop below waits as long as the value is pending.
        for (auto& w : waiters) w->set(report ? kSucceeded : kFailed);
    }
    // The version is read before the value, so an outcome set between the two is not missed.
    uint64_t seen = mine->version();
    while (mine->get() == kPending) {
        seen = co_await mine->changed(seen);
        if (seen == 0) co_return false;
    }
    co_return mine->get() == kSucceeded;
}

std::string encode_direct_addrs(const std::vector<std::string>& addresses) {
    msgpack::Writer w;
    w.array_header(static_cast<uint32_t>(addresses.size()));
    for (const auto& a : addresses) w.str(a);
    return w.take_string();
}

asio::awaitable<bool> sync_direct_addrs(std::shared_ptr<DomainContext> ctx, ReplyTarget t) {
    if (read_state_flag(*ctx) != kConnected) co_return true;
    std::vector<std::string> list;
    std::string joined;
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        std::set<std::string> seen;
        auto add = [&](const std::vector<std::string>& from) {
            for (const auto& a : from)
                if (seen.insert(a).second) list.push_back(a);
        };
        for (const auto& scope : ctx->scope_direct_candidates) add(scope);
        add(ctx->app_direct_candidates);
        std::sort(list.begin(), list.end());
        for (const auto& a : list) joined += (joined.empty() ? "" : ",") + a;
        // An absent last text differs from an empty one, so an empty list is still sent when no
        // accepted list is on record.
        if (ctx->last_direct_text && *ctx->last_direct_text == joined) co_return true;
    }
    HostCallResult answer = co_await native_gateway_call(ctx, t, host_vpn_direct(encode_direct_addrs(list)));
    if (answer.ok()) {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        // Stored only after acceptance, so a refused list is tried again at the next call.
        ctx->last_direct_text = joined;
        co_return true;
    }
    // The host's own refusal is a warning; a call that could not be made or understood an error.
    log_to(t, answer.answered ? 2 : 3, "[RegionCatalog] sync direct addrs failed");
    co_return false;
}

}  // namespace tavo::ffi
