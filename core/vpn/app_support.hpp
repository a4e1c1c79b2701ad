// The application support list: the background exchange that learns which applications the
// service routes per application (`getAppSupportList`) and offers it the applications the host
// learned (`submitAppTrainList`), with the small list routines the application commands share.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// One run: the support list, the settings and selections it carries, visit times, learn
// settings, the direct candidates and (when `training`) the training submission with one
// re-run. True exactly when a service call of the run could not be formed (invalid request);
// every other end, a stale run or a changed user included, yields false.
asio::awaitable<bool> sync_app_support(std::shared_ptr<DomainContext> ctx, ReplyTarget target, bool training);

// Merges visit times (the entries' own, the host's and the latest recorded) into the entries
// and the usage store; queues visits the service does not know yet. True when an entry changed.
bool merge_app_visit_times(DomainContext& ctx, std::vector<AppEntry>& apps,
                           const std::vector<std::pair<std::string, int64_t>>& host_visits, bool use_entry_times);

// Makes every support-list run under way stale.
void bump_support_list_generation(DomainContext& ctx);

// Replaces the value of the first pair named `name`, or appends the pair.
void upsert_pair(OrderedPairs& list, const std::string& name, std::string value);

// The (application name, route value) pairs for rule building: the explicit pairs, and while
// connected with applications listed, every application left to automatic handling (its
// selected code "intelligent" or "ready", in any case and surrounding white space).
OrderedPairs read_route_label(DomainContext& ctx);

// Iterator steps over applications or (name, value) pairs: past every element named `name`,
// a copy of the next other one (nothing at the end), and the iterator moved beyond it. Names
// compare byte for byte; `names` is one name or a set of them.
inline bool is_named(const std::string& name, const std::string& wanted) { return name == wanted; }
inline bool is_named(const std::string& name, const std::set<std::string>& wanted) { return wanted.count(name) != 0; }
template <class It, class Names>
std::optional<typename std::iterator_traits<It>::value_type> next_app_not_named(It& it, It end, const Names& name) {
    while (it != end && is_named(it->name, name)) ++it;
    if (it == end) return std::nullopt;
    return *it++;
}
template <class It, class Names>
std::optional<typename std::iterator_traits<It>::value_type> next_pair_not_named(It& it, It end, const Names& name) {
    while (it != end && is_named(it->first, name)) ++it;
    if (it == end) return std::nullopt;
    return *it++;
}

// The IP literal an address names ("1.2.3.4", "vless://id@[::1]:443?x", " 10.0.0.1:80 "), or
// nothing: host names, URLs without a literal and zone-scoped addresses never qualify.
std::optional<std::string> address_ip_text(std::string_view address);
// The sorted, distinct IP literals of every node of every region of the list.
std::vector<std::string> collect_direct_candidates(const std::vector<RegionEntry>& regions);
// The sorted, distinct IP literals of every node of every region of the applications.
std::vector<std::string> app_direct_candidates(const std::vector<AppEntry>& apps);

// The name shown for an application's selected code.
std::string app_code_display_name(const VpnInputs& inputs, const AppEntry& app, const VpnState& state,
                                  const std::string& code);

}  // namespace tavo::ffi
