/*
 * Declares the preference keys with their value types and roles, and answers type lookups against
 * that one table. The host-facing list is built from every row, while declared_pref_type reads
 * just the leading rows, so row order matters as much as content. find_pref is separate and
 * searches a caller's list of entries.
 */
#include "core/ffi/domain.hpp"

namespace tavo::ffi {
namespace {

// Columns are key, value type (1 to 4, as pref_type_name spells them) and role. Rows with role 0
// must stay together at the front.
constexpr PrefSpecRow kRows[] = {
    {"mode", 2, 0},
    {"global.usable", 1, 0},
    {"localUsable", 1, 0},
    {"acrossUsable", 1, 0},
    {"appLimit", 2, 0},
    {"global.select.code", 3, 0},
    {"global.select.name", 3, 0},
    {"local.select.code", 3, 0},
    {"local.select.name", 3, 0},
    {"foreign.select.code", 3, 0},
    {"foreign.select.name", 3, 0},
    {"app.select.code", 4, 0},
    {"app.select.name", 4, 0},
    {"cache.region.global", 4, 0},
    {"cache.region.local", 4, 0},
    {"cache.region.foreign", 4, 0},
    {"cache.app", 4, 0},
    {"cache.recent.global", 4, 0},
    {"cache.recent.foreign", 4, 0},
    {"com.tavo.cc/autoOptimizeNode", 1, 0},
    {"com.tavo.cc/autoOptimizePausedUntil", 2, 0},
    {"com.tavo.cc/appLearnMode", 2, 0},
    {"com.tavo.cc/appDiscovery", 1, 0},
    {"com.tavo.cc/appAutoApply", 1, 0},
    {"com.tavo.cc/appUsable", 1, 0},
    {"com.tavo.cc/appPartialUsable", 1, 0},
    {"com.tavo.cc/haveConnectedVpnSuccess", 1, 0},
    {"com.tavo.cc/routingFeaturesServer", 3, 0},
    {"com.tavo.cc/routingFeatures", 3, 0},
    {"com.tavo.cc/token", 3, 1},
    {"com.tavo.cc/deviceId", 3, 1},
    {"com.tavo.cc/userId", 2, 1},
    {"user.email", 3, 1},
    {"com.tavo.cc/networkLockChecked", 1, 1},
    {"com.tavo.cc/socks5Enabled", 1, 1},
    {"com.tavo.cc/meshEnabled", 1, 1},
};
// Length of the role 0 prefix. A new role 0 row goes inside it and raises this number, and the row
// total asserted below.
constexpr size_t kOwnedRows = 29;
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 36);

}  // namespace

const char* pref_type_name(uint8_t type) {
    switch (type) {
        case 1: return "bool";
        case 2: return "int";
        case 3: return "string";
        case 4: return "string_list";
        default: return "none";
    }
}

// Returns 0 for a key past the prefix: "com.tavo.cc/token" has type 3 in the table but yields 0
// here.
uint8_t declared_pref_type(std::string_view key) {
    for (size_t i = 0; i < kOwnedRows; ++i) {
        if (key == kRows[i].key) return static_cast<uint8_t>(kRows[i].type);
    }
    return 0;
}

PrefSpecList* pref_specs_impl() { return build_pref_spec_list(kRows, sizeof(kRows) / sizeof(kRows[0])); }

// The first match wins if a key occurs twice.
std::optional<PrefValue> find_pref(const std::vector<PrefEntry>& list, std::string_view key) {
    for (const auto& e : list) {
        if (e.key == key) return e.value;
    }
    return std::nullopt;
}

}  // namespace tavo::ffi
