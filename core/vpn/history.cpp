// The connection history and its report to the service.
#include "core/vpn/history.hpp"

#include <algorithm>
#include <set>

#include "core/ffi/api_ops.hpp"
#include "core/ffi/text.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/region_catalog.hpp"
#include "core/vpn/region_actions.hpp"

namespace tavo::ffi {
namespace {

constexpr size_t kHistoryLimit = 10;
constexpr size_t kRecentLimit = 10;
constexpr size_t kItemLimit = 64;
constexpr uint32_t kGlobalScope = 0, kForeignScope = 2, kAppScope = 3;

// Changes only a to z, independent of the locale; other bytes stay as they are.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Builds one field, "items", holding an array with one map per item. The map's keys come from
// region_action_body(), so a report describes a region the same way as a region action does.
std::vector<BodyField> report_body(const std::vector<ConnectedItem>& items) {
    BodyArray list;
    list.reserve(items.size());
    for (const auto& item : items) {
        BodyMap m;
        for (auto& [k, v] : region_action_body(RegionActionTarget{item.code, item.app, item.scope}))
            m.emplace_back(BodyValue(k), std::move(v));
        BodyValue entry;
        entry.v = std::move(m);
        list.push_back(std::move(entry));
    }
    std::vector<BodyField> fields;
    fields.emplace_back("items", BodyValue(std::move(list)));
    return fields;
}

// Sends nothing without a token. Only a decoded, successful reply marks the entries; after a
// failure they stay unconfirmed, and merge_history_recent() keeps putting them in front.
asio::awaitable<void> report_connected(ReplyTarget t, std::vector<ConnectedItem> items, uint64_t recorded,
                                       std::shared_ptr<DomainContext> ctx) {
    if (snapshot_inputs(*ctx).token.empty()) co_return;
    auto result = co_await api_call(ctx, t, api_request(ApiOp::reportConnected, report_body(items)), api::read_ack);
    if (result.outcome.failure == ApiFailure::invalid_request) {
        log_to(t, 2, "[ConnectionHistory] report connected threw");
        co_return;
    }
    if (!result.outcome.decoded || !result.outcome.succeeded()) {
        const auto& o = result.outcome;
        log_to(t, 2,
               "[ConnectionHistory] report connected failed: code=" + (o.code ? std::to_string(*o.code) : "null") +
                   " msg=" + o.message + " count=" + std::to_string(items.size()));
        co_return;
    }
    std::lock_guard<std::mutex> lk(ctx->history_m);
    // Drawn from the same counter as the entry times, so it is greater than `recorded` and can be
    // compared with marks from read_history_mark().
    const uint64_t mark = ++ctx->history.counter;
    for (const auto& item : items) {
        // Matching the time as well as the code matters: if the same region was recorded again
        // while the report was under way, the newer entry has another time and stays unconfirmed.
        for (auto& e : history_entries_for(ctx->history, history_key(item)))
            if (e.code == item.code && e.time == recorded) e.mark = mark;
    }
}

}  // namespace

bool is_region_code(std::string_view text) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return text.size() == 2 && letter(text[0]) && letter(text[1]);
}

std::string history_key(const ConnectedItem& item) {
    if (item.scope == kAppScope) return "app:" + item.app.value_or(std::string());
    return std::string("mode:") + region_scope_text(item.scope);
}

// The caller must hold history_m for as long as it uses the reference. Adding a key can move the
// lists, so a reference from an earlier call must not be kept across another one.
std::vector<HistoryEntry>& history_entries_for(ConnectionHistoryStore& store, const std::string& key) {
    for (auto& [k, list] : store.lists)
        if (k == key) return list;
    store.lists.emplace_back(key, std::vector<HistoryEntry>());
    return store.lists.back().second;
}

// The list {"DE", "us", "FR"} with "US" becomes {"US", "DE", "FR"}: the comparison ignores case,
// while the codes that are kept retain their spelling.
std::vector<std::string> prepend_recent_code(const std::vector<std::string>& list, const std::string& code) {
    std::vector<std::string> out{code};
    const std::string wanted = upper_ascii(code);
    for (const auto& c : list) {
        if (out.size() == kRecentLimit) break;
        if (upper_ascii(c) != wanted) out.push_back(c);
    }
    return out;
}

// Takes state_m itself, so the caller must not already hold it.
std::vector<std::string> eligible_history_apps(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    std::vector<std::string> out;
    if (ctx.state.effective_learn_mode == 2) return out;
    for (const auto& app : ctx.state.apps)
        if (app.usable) out.push_back(app.name);
    return out;
}

std::vector<ConnectedItem> connected_items(DomainContext& ctx) {
    std::optional<VpnRules> rules;
    {
        std::lock_guard<std::mutex> lk(ctx.rule_push.m);
        // Copied so that rule_push.m is released before eligible_history_apps() takes state_m; the
        // two locks are never held together here.
        rules = ctx.rule_push.last_rules;
    }
    std::vector<ConnectedItem> items;
    if (!rules) return items;
    const auto apps = eligible_history_apps(ctx);
    const std::set<std::string> eligible(apps.begin(), apps.end());
    // A global code decides alone. Even if it is no region code, the foreign and application codes
    // are ignored and the result is empty.
    if (!rules->global.empty()) {
        if (is_region_code(rules->global)) items.push_back({std::nullopt, rules->global, kGlobalScope});
        return items;
    }
    if (is_region_code(rules->across)) items.push_back({std::nullopt, rules->across, kForeignScope});
    for (const auto& [name, code] : rules->apps) {
        // The foreign item counts towards the limit of 64, leaving room for 63 applications when
        // it is present.
        if (items.size() == kItemLimit) break;
        if (eligible.count(name) != 0 && is_region_code(code)) items.push_back({name, code, kAppScope});
    }
    return items;
}

void record_connection_history(DomainContext& ctx, const ReplyTarget& t, std::vector<ConnectedItem> items) {
    if (items.empty()) return;
    // The history compares codes exactly, so they are brought to one case before being stored and
    // later matched by the report.
    for (auto& item : items) item.code = upper_ascii(item.code);
    uint64_t recorded;
    {
        std::lock_guard<std::mutex> lk(ctx.history_m);
        // One number serves as the time for the whole batch, which lets report_connected() find
        // exactly these entries again.
        recorded = ++ctx.history.counter;
    }
    std::vector<AppEntry> apps;
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        apps = ctx.state.apps;
    }
    bool apps_changed = false;
    for (const auto& item : items) {
        {
            std::lock_guard<std::mutex> lk(ctx.history_m);
            auto& list = history_entries_for(ctx.history, history_key(item));
            // Removing the old entry first keeps a code unique in its list. The new one goes to
            // the front without a mark, so a region that was confirmed earlier counts as
            // unconfirmed again.
            std::erase_if(list, [&](const HistoryEntry& e) { return e.code == item.code; });
            list.insert(list.begin(), HistoryEntry{item.code, recorded, std::nullopt});
            if (list.size() > kHistoryLimit) list.resize(kHistoryLimit);
        }
        if (item.scope == kAppScope) {
            for (auto& app : apps) {
                if (item.app && app.name == *item.app) {
                    app.recent = prepend_recent_code(app.recent, item.code);
                    apps_changed = true;
                }
            }
        } else {
            const bool foreign = item.scope == kForeignScope;
            std::vector<std::string> recent;
            {
                std::lock_guard<std::mutex> lk(ctx.state_m);
                // Copied under the lock, which is released before the new list is handed to
                // persist_recent_cache().
                recent = foreign ? ctx.state.recent_foreign : ctx.state.recent_global;
            }
            persist_recent_cache(ctx, t, foreign, prepend_recent_code(recent, item.code));
        }
    }
    // The changes were gathered in a copy of the applications, so one write after the loop covers
    // them all.
    if (apps_changed) persist_app_cache(ctx, t, std::move(apps));
    // The task needs shared ownership to keep the context alive; if the context is already going
    // away, no report is sent.
    if (auto self = ctx.self.lock()) spawn_background(ctx, t, report_connected(t, std::move(items), recorded, self));
}

uint64_t read_history_mark(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.history_m);
    return ctx.history.counter;
}

std::vector<std::string> merge_history_recent(DomainContext& ctx, const std::string& key, uint64_t mark,
                                              const std::vector<std::string>& reply_recent) {
    std::vector<HistoryEntry> entries;
    {
        std::lock_guard<std::mutex> lk(ctx.history_m);
        // Searches without history_entries_for(), so that asking for an unknown key does not add
        // an empty list.
        for (const auto& [k, list] : ctx.history.lists)
            if (k == key) entries = list;
    }
    std::optional<uint64_t> oldest_pending;
    for (const auto& e : entries) {
        // An entry is pending if it has no mark or was confirmed only after `mark`, when the
        // service's list may already have been requested. With mark 5, an entry of time 4
        // confirmed at 6 is pending, and one of time 2 confirmed at 3 is not.
        if (!e.mark || *e.mark > mark) oldest_pending = std::min(oldest_pending.value_or(e.time), e.time);
    }
    std::vector<std::string> codes;
    if (oldest_pending) {
        std::vector<HistoryEntry> recent;
        for (const auto& e : entries)
            if (e.time >= *oldest_pending) recent.push_back(e);
        std::stable_sort(recent.begin(), recent.end(),
                         [](const HistoryEntry& a, const HistoryEntry& b) { return a.time > b.time; });
        for (const auto& e : recent) codes.push_back(e.code);
    }
    // Local codes go first, so they lead the merged list.
    codes.insert(codes.end(), reply_recent.begin(), reply_recent.end());
    return merge_recent_codes(codes);
}

}  // namespace tavo::ffi
