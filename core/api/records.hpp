// Reply records of the service API and how they are read.
//
// Every record is read by one set of rules (lib/msgpack `read_record` in its strict form):
// a map keyed by field name or field index, or an array of the fields in order; unknown
// keys skipped with their values; a repeated field, an over-long array or a key of another
// kind fails; nil and missing fields take the field's default or stay absent. Any failure
// abandons the whole record and yields one error text. Nesting is bounded at 1023 levels
// and unknown values are skipped without recursion, so no body can exhaust the stack.
// The storage reserved for a list before its elements arrive is capped at 1 MiB.
//
// Regions, ingresses, nodes and applications are decoded straight into the domain's
// records (`RegionEntry`, `NodeGroup`, `Node`, `AppEntry`) and normalised before the
// domain keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ffi/vpn_state.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::api {

using ffi::AppEntry;
using ffi::Node;
using ffi::NodeGroup;
using ffi::RegionEntry;

// A decoded record or the decoder's error text.
template <class T>
struct Decoded {
    std::optional<T> value;
    std::string error;
    bool ok() const { return value.has_value(); }
};

// The data of a `getNodeRegions` reply.
struct NodeRegionsWire {
    std::vector<RegionEntry> regions;
    std::string select;
    std::vector<std::string> favorite;
    bool usable = false;
    std::string mode;
    std::vector<std::string> recent;
    bool operator==(const NodeRegionsWire&) const = default;
};

// The data of a `getVpnInfo` reply.
struct VpnInfoWire {
    std::string ip;
    std::string token;
    std::vector<std::string> node;
    bool usable = false;
    bool global_usable = false;
    bool local_usable = false;
    bool across_usable = false;
    std::optional<int64_t> app_limit;
    bool operator==(const VpnInfoWire&) const = default;
};

// The data of a `getAppSupportList` reply.
struct SupportListWire {
    std::vector<AppEntry> app;
    std::optional<int64_t> app_limit;
    bool train = false;
    std::string app_learn_mode;
    bool app_usable = false;
    bool app_partial_usable = false;
    std::vector<std::string> blocked_apps;
    std::optional<bool> app_discovery;
    std::optional<bool> app_auto_apply;
    bool operator==(const SupportListWire&) const = default;
};

// The data of a `setAppPrefs` reply.
struct AppPrefsWire {
    std::string app_learn_mode;
    bool app_discovery = false;
    std::optional<bool> app_auto_apply;
    bool operator==(const AppPrefsWire&) const = default;
};

struct BlockedAppWire {
    std::string name;
    int64_t added_at = 0;
    bool operator==(const BlockedAppWire&) const = default;
};

// The data of a `getBlockList` reply.
struct BlockListResponse {
    std::vector<BlockedAppWire> items;
    bool operator==(const BlockListResponse&) const = default;
};

// The reply of operations that return no data: any map (its values skipped) or an empty
// array.
struct Ack {
    bool operator==(const Ack&) const = default;
};

// Readers over the envelope's data.
Decoded<NodeRegionsWire> decode_node_regions(std::string_view bytes);
Decoded<RegionEntry> decode_region_wire(std::string_view bytes);
Decoded<VpnInfoWire> read_vpn_info_wire(std::string_view bytes);
Decoded<SupportListWire> read_support_list_wire(std::string_view bytes);
Decoded<AppEntry> read_app_wire(std::string_view bytes);
Decoded<AppPrefsWire> read_app_prefs_wire(std::string_view bytes);
Decoded<BlockListResponse> read_block_list_response(std::string_view bytes);
Decoded<Ack> read_ack(std::string_view bytes);

// The text a failure of the record rules is reported with (I/O texts for cut bodies, the
// reserved marker, the decoder's words otherwise).
std::string record_error_text(const msgpack::Error& e);

// The text without Unicode white space and U+FEFF at both ends; absent when nothing is left.
std::optional<std::string> non_blank_text(std::string_view text);
// Every entry trimmed; absent as soon as one entry is blank.
std::optional<std::vector<std::string>> clean_text_list(const std::vector<std::string>& list);

RegionEntry normalize_region(RegionEntry region);
std::vector<RegionEntry> normalize_region_list(std::vector<RegionEntry> list);
AppEntry normalize_app_entry(AppEntry app);

// Learn mode of the service's text: exactly "stopped" 2, exactly "pause" 1, anything else 0.
uint8_t learn_mode_of(std::string_view text);

}  // namespace tavo::api
