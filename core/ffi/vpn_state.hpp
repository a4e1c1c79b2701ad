// The domain's in-memory VPN state, its inputs and the five published state parts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavo::ffi {

// Four feature bytes: safe, fast, international, apps (each 0 or 1).
struct RoutingFeatures {
    // The default is all on, so RoutingFeatures{} and all_on() are the same value.
    std::array<uint8_t, 4> f{1, 1, 1, 1};
    bool safe() const { return f[0] != 0; }
    bool fast() const { return f[1] != 0; }
    bool international() const { return f[2] != 0; }
    bool apps() const { return f[3] != 0; }
    // Packs the bytes with f[0] lowest: {1, 0, 1, 1} gives 0x01010001. The cast on the last byte
    // keeps a shift by 24 out of the sign bit of int.
    uint32_t word() const { return f[0] | (f[1] << 8) | (f[2] << 16) | (uint32_t(f[3]) << 24); }
    static RoutingFeatures all_on() { return {}; }
    // Compares raw bytes, so 1 and 2 differ here although the accessors read both as on.
    bool operator==(const RoutingFeatures&) const = default;
};

// Keeps "nothing given" apart from "given and cleared", which a plain optional could not do.
enum class FeatureState : uint32_t { Absent = 0, Cleared = 1, Value = 2 };

struct OptionalFeatures {
    FeatureState state = FeatureState::Absent;
    // Starts as all on even while state is Absent, so read state before trusting this value.
    RoutingFeatures value{};
    bool operator==(const OptionalFeatures&) const = default;
};

// An absent list and an empty list are different values here, and the comparison treats two such
// nodes as unequal.
struct Node {
    std::string type;
    // Address text that may carry a scheme, user part, port or path; node_address_texts reduces it
    // to the host.
    std::string addr;
    std::optional<std::vector<std::string>> domains;
    std::optional<std::vector<uint64_t>> short_ids;
    std::optional<std::string> pub_key;
    bool operator==(const Node&) const = default;
};

struct NodeGroup {
    std::string name;
    std::vector<Node> nodes;
    bool operator==(const NodeGroup&) const = default;
};

struct RegionEntry {
    // None means no rank is known, which is not the same as rank 0.
    std::optional<int64_t> distance_rank;
    std::string code;
    std::string name;
    std::string trans_name;
    std::vector<NodeGroup> groups;
    bool usable = false;
    bool selectable = false;
    bool is_select = false;
    bool is_favorite = false;
    // Derived (never persisted): selectable now, locked, usable now.
    std::array<uint8_t, 3> derived{0, 0, 0};
    // Covers the derived bytes too, so two entries with the same stored data are unequal while
    // their computed flags differ. Compare the stored fields one by one where that must not count.
    bool operator==(const RegionEntry&) const = default;
};

struct AppEntry {
    std::string name;
    std::string favicon_url;
    bool selectable = false;
    std::optional<std::string> select;
    bool usable = false;
    bool direct = false;
    std::vector<RegionEntry> regions;
    std::vector<std::string> favorites;
    std::optional<std::string> restore;
    std::vector<std::string> recent;
    std::optional<int64_t> last_used_at;
    std::optional<int64_t> classify;
    std::optional<std::string> classify_name;
    std::optional<bool> display;
    // Part of the comparison below, like the derived bytes of a region.
    std::array<uint8_t, 4> derived{0, 0, 0, 0};
    // An application with no display setting counts as displayed; only an explicit false hides it.
    bool displayed() const { return display.value_or(true); }
    bool operator==(const AppEntry&) const = default;
};

using PairList = std::vector<std::pair<std::string, std::string>>;
// An ordered map that keeps insertion order (application name -> value).
using OrderedPairs = PairList;

// Default-constructed inputs count as signed out, because token and email are empty and user_id is
// 0.
struct VpnInputs {
    std::string token;
    std::string device_id;
    int64_t user_id = 0;
    std::string email;
    std::array<std::string, 6> locale;  // store, mcc, locale country, time-zone country, app locale tag, device locale
    bool is_pad = false;
    std::string platform;
    bool app_in_background = false;
    std::string label_auto, label_direct, label_fastest, label_not_accelerated;
    bool routing_override_available = false;
    bool network_lock_checked = false;
    bool socks5_enabled = false;
    bool mesh_enabled = false;

    // Needs all three together: a token without an email, or with a user_id of 0 or below, is not
    // a signed-in account.
    bool signed_in() const { return !token.empty() && !email.empty() && user_id > 0; }
};

struct ConnectionPresence {
    uint8_t status = 0;  // 0 disconnected, 1 connecting, 2 connected
    // None when no start time is held, so 0 need not serve as a marker.
    std::optional<int64_t> connected_since;
    uint64_t revision = 0;
    std::array<uint8_t, 3> flags{0, 0, 0};  // [0] ready, [1] start pending, [2] spare
    // Includes revision, so two presences with the same status and flags still differ once the
    // revision moves.
    bool operator==(const ConnectionPresence&) const = default;
};

// The working copy behind the published parts, which repeat many of its fields. route_values,
// rules_dirty and subscribers have no counterpart in any part, so a change to them alone alters no
// published field.
struct VpnState {
    std::optional<int64_t> paused_until;
    std::string global_code, global_name, local_code, local_name, foreign_code, foreign_name;
    // A vector of pairs keeps order but does not reject a repeated name; keeping names unique is
    // up to the code that writes it, and a lookup is a linear scan.
    OrderedPairs app_select_codes, app_select_names;
    // Explicit (application name, route value) pairs for rule building.
    OrderedPairs route_values;
    std::vector<std::string> recent_global, recent_foreign;
    std::string display1, display2, display3;
    OrderedPairs text_pairs;
    std::vector<std::string> quick_global, quick_foreign;
    // Starts at -1 here and in ViewPart; keep the two defaults equal.
    int64_t app_limit = -1;
    uint64_t value64 = 0;  // the account the application list was loaded for
    std::array<uint8_t, 4> view_word1{0, 0, 0, 0}, view_word2{0, 0, 0, 0};
    bool global_usable = false, local_usable = false, across_usable = false;
    // Starts true here but false in ViewPart, as does effective_discovery, so a default ViewPart
    // is not the view of a default VpnState.
    bool auto_optimize_node = true;
    bool effective_discovery = true;
    bool app_discovery = true;
    bool app_auto_apply = false;
    bool app_usable = false, app_partial_usable = false;
    bool have_connected = false;
    // Selections or the mode changed while connected and the tunnel may hold older rules.
    bool rules_dirty = false;
    bool global_available = false, foreign_available = false;
    bool signed_in_first = false, signed_in_second = false;
    // Numbered differently from effective_mode_c in ViewPart: 0, 1, 2 here are 1, 2, 0 there. A
    // raw copy would publish global as none.
    uint8_t effective_mode = 2;  // 0 global, 1 advance, 2 none
    uint8_t mode = 2;
    uint8_t effective_learn_mode = 0;
    uint8_t app_learn_mode = 0;
    ConnectionPresence presence;
    std::vector<RegionEntry> global_regions, local_regions, foreign_regions;
    std::vector<AppEntry> apps;
    std::vector<uint32_t> display_order;
    // Connection details kept by the connection flow.
    PairList details_pairs;
    std::optional<std::string> details_text1, details_text2, details_text3;
    // A set, so adding the same subscriber twice keeps one entry, and iteration goes in ascending
    // order rather than order of arrival.
    std::set<uint64_t> subscribers;
    RoutingFeatures effective_features;
    // The two sources stay apart from effective_features, and both start Absent while the
    // effective value starts all on.
    OptionalFeatures server_features, local_features;
};

// The five published slices.
struct ViewPart {
    // Zero means none here, so a default ViewPart has no mode, in line with the default of 2 in
    // VpnState.
    uint32_t effective_mode_c = 0;  // 0 none, 1 global, 2 advance
    std::string global_code, global_name, local_code, local_name, foreign_code, foreign_name;
    PairList app_select_codes, app_select_names;
    bool global_usable = false, local_usable = false, across_usable = false;
    int64_t app_limit = -1;
    std::vector<std::string> recent_global, recent_foreign;
    bool auto_optimize_node = false;
    std::optional<int64_t> paused_until;
    std::string display1, display2, display3;
    PairList text_pairs;
    // Wider than the uint8_t it has in VpnState, so a copy cannot lose bits.
    uint32_t effective_learn_mode = 0;
    bool effective_discovery = false, app_usable = false, app_partial_usable = false, have_connected = false;
    bool signed_in_first = false, global_available = false, foreign_available = false, signed_in_second = false;
    std::array<uint8_t, 4> view_word1{}, view_word2{};
    std::vector<std::string> quick_global, quick_foreign;
    uint64_t value64 = 0;
};

// A type of its own, so that StatePart can tell the parts apart by type. A default StatePart holds
// a ViewPart, the first alternative.
struct PresencePart {
    ConnectionPresence presence;
};

// Uses the same entry types as VpnState, so entries carry their derived bytes along.
struct CataloguePart {
    std::vector<RegionEntry> global_regions, local_regions, foreign_regions;
    std::vector<AppEntry> apps;  // displayed applications, in display form
    std::vector<uint32_t> display_order;
};

struct DetailsPart {
    std::optional<std::string> text1, text2, text3;
    PairList pairs;
};

// Carries the effective features with both sources, so a reader can tell a server value from a
// local one.
struct RoutingPart {
    RoutingFeatures effective;
    OptionalFeatures server, local;
};

using StatePart = std::variant<ViewPart, PresencePart, CataloguePart, DetailsPart, RoutingPart>;

}  // namespace tavo::ffi
