// The connection history: which regions the tunnel ran with, per scope and per application,
// newest first, the recent codes shown in front, and the report of each connection to the
// service (`reportConnected`). The region catalogue merges entries the service has not
// confirmed yet with the service's own recent lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// One region the tunnel ran with: a scope (0 global, 2 foreign) or an application (scope 3).
struct ConnectedItem {
    std::optional<std::string> app;
    std::string code;
    uint32_t scope = 0;
    bool operator==(const ConnectedItem&) const = default;
};

// Exactly two ASCII letters.
bool is_region_code(std::string_view text);
// "mode:global", "mode:local", "mode:foreign", or "app:" and the application's name.
std::string history_key(const ConnectedItem& item);
// The key's list in the store, appended empty when the key is new.
std::vector<HistoryEntry>& history_entries_for(ConnectionHistoryStore& store, const std::string& key);
// The code first, then the earlier codes in order except those equal to it in upper case;
// at most 10 in all.
std::vector<std::string> prepend_recent_code(const std::vector<std::string>& list, const std::string& code);
// The names of the listed applications marked usable; none while learning is stopped.
std::vector<std::string> eligible_history_apps(DomainContext& ctx);

// The items of the rules the tunnel last applied, at most 64: the global code in global
// mode, else the foreign code and every eligible application's code (region codes only).
std::vector<ConnectedItem> connected_items(DomainContext& ctx);
// Records the items in the history and the recent lists, then reports them as a task.
void record_connection_history(DomainContext& ctx, const ReplyTarget& target, std::vector<ConnectedItem> items);
// The history counter, read before a region list request to tell confirmed entries apart.
uint64_t read_history_mark(DomainContext& ctx);
// The recent codes of a scope's key: the entries the service had not confirmed at `mark`
// (and every later one) in front of the service's list, without repeats, at most 10.
std::vector<std::string> merge_history_recent(DomainContext& ctx, const std::string& key, uint64_t mark,
                                              const std::vector<std::string>& reply_recent);

}  // namespace tavo::ffi
