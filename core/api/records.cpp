/*
 * Decodes MessagePack bodies into typed records and, as a separate step, trims the text in them.
 * Each public reader hands `run` a function that fills one value; for all but the acknowledgement
 * that function calls `record` with a field table and a callback that switches on the field's
 * index. The callbacks use two layers of helpers: those ending in `_value` demand a value, those
 * ending in `_field` accept nil first. A failed Status is passed straight up to `run`, which drops
 * the half-filled value and keeps only the error text. The readers do not call the normalising
 * functions; a caller that wants trimmed text runs them on the decoded record.
 */
#include "core/api/records.hpp"

#include <algorithm>
#include <array>

namespace tavo::api {
namespace {

namespace mp = tavo::msgpack;
using mp::Error;
using mp::Kind;
using mp::Reader;
using mp::Status;

// Before its elements arrive a list reserves at most this much storage.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

// The fault kind, not this message, decides what the caller sees: `record_error_text` turns it
// into "wrong msgpack marker Reserved".
Error reserved_marker() { return Error{"invalid MessagePack marker 0xc1", mp::Fault::reserved_marker}; }
// The last argument sets `at_marker`, which makes the final text say "marker" instead of "data":
// the body ended where a new value should have begun, not inside one.
Error end_at_marker() { return Error{"unexpected end of MessagePack data", mp::Fault::truncated, true}; }

// Cut bodies and the reserved marker before anything else looks at the next value.
std::optional<Error> unreadable(const Reader& r) {
    // Peeking does not consume, so callers can look at the same value again afterwards. Testing
    // for the end first lets a cut body be reported as an I/O failure and not as a value of the
    // wrong type.
    Kind k = r.peek();
    if (k == Kind::eof) return end_at_marker();
    if (k == Kind::invalid) return reserved_marker();
    return std::nullopt;
}

// Reads text from either a string or a binary value. The bytes are copied into `out` only once
// they have passed the UTF-8 check, so a failure leaves `out` as it was.
Status text_value(Reader& r, std::string& out) {
    if (auto e = unreadable(r)) return *e;
    Kind k = r.peek();
    if (k == Kind::str) {
        auto bytes = r.read_bytes("a string");
        if (!bytes) return bytes.error();
        // The two branches differ only in this error: bad bytes in a string give the "invalid
        // utf8" text, while bad bytes in a binary value are reported as an invalid value of type
        // byte array.
        if (!mp::valid_utf8(*bytes)) return Error{"string found to be invalid utf8: invalid utf-8 sequence"};
        out.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return mp::ok();
    }
    if (k == Kind::bin) {
        auto bytes = r.read_bytes("a string");
        if (!bytes) return bytes.error();
        if (!mp::valid_utf8(*bytes)) return mp::invalid_value("byte array", "a string");
        out.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return mp::ok();
    }
    return mp::invalid_type(r.describe_next(), "a string");
}

// Takes only a MessagePack boolean. The integer 1 is not converted and fails with "expected a
// boolean".
Status flag_value(Reader& r, bool& out) {
    if (auto e = unreadable(r)) return *e;
    auto v = r.read_bool("a boolean");
    if (!v) return v.error();
    out = *v;
    return mp::ok();
}

// The value has to fit a signed 64-bit integer: 18446744073709551615 is refused as an invalid
// value and not wrapped, and 1.5 is refused as a wrong type.
Status int_value(Reader& r, int64_t& out) {
    if (auto e = unreadable(r)) return *e;
    auto v = r.read_int("i64");
    if (!v) return v.error();
    out = *v;
    return mp::ok();
}

// Defaulted fields: nil leaves the default in place.
Status text_field(Reader& r, std::string& out) {
    // Nil writes the default explicitly, so the result does not depend on what `out` held before.
    // The same holds for the flag, integer and list versions below.
    if (r.try_nil()) {
        out.clear();
        return mp::ok();
    }
    return text_value(r, out);
}

Status flag_field(Reader& r, bool& out) {
    if (r.try_nil()) {
        out = false;
        return mp::ok();
    }
    return flag_value(r, out);
}

Status int_field(Reader& r, int64_t& out) {
    if (r.try_nil()) {
        out = 0;
        return mp::ok();
    }
    return int_value(r, out);
}

// Optional fields: nil is absent.
template <class T, class F>
Status optional_field(Reader& r, std::optional<T>& out, F read) {
    // `out` distinguishes absent from empty: nil gives no value, while an empty list read by
    // `read` gives an optional that holds an empty vector.
    if (r.try_nil()) {
        out.reset();
        return mp::ok();
    }
    // Reading into a local first means `out` is replaced only after `read` has succeeded.
    T v{};
    if (auto s = read(r, v); !s) return s;
    out = std::move(v);
    return mp::ok();
}

// A list whose elements are read by `elem`; nil elements are values of the wrong kind.
template <class T, class F>
Status list_value(Reader& r, std::vector<T>& out, F elem) {
    // Nil is not accepted here. Callers that allow it go through `list_field` or `optional_field`,
    // which take the nil before this function is reached.
    if (auto e = unreadable(r)) return *e;
    auto n = r.enter_array("a sequence");
    if (!n) return n.error();
    out.clear();
    // The count comes from the input and may be far larger than the data behind it, so it only
    // sizes the reservation up to the cap. For uint64_t elements that is 1048576 / 8 = 131072
    // entries; a longer genuine list still decodes, growing through push_back.
    out.reserve(std::min<std::size_t>(*n, kReserveBytes / sizeof(T)));
    for (uint32_t i = 0; i < *n; ++i) {
        T v{};
        // Returning without `leave` is fine on failure, because the error travels up to `run`,
        // whose local reader is then discarded.
        if (auto s = elem(r, v); !s) return s;
        out.push_back(std::move(v));
    }
    // Balances `enter_array`; the reader goes on with the value after the list, so a successful
    // path that skipped this would leave the nesting unbalanced.
    r.leave();
    return mp::ok();
}

// A nil in place of the whole list gives an empty list, but each element is still read by `elem`,
// which decides for itself whether nil is acceptable.
template <class T, class F>
Status list_field(Reader& r, std::vector<T>& out, F elem) {
    if (r.try_nil()) {
        out.clear();
        return mp::ok();
    }
    return list_value(r, out, elem);
}

// Elements use `text_value` and not `text_field`, so a list holding "a" and nil fails instead of
// yielding an empty second entry.
Status text_list_field(Reader& r, std::vector<std::string>& out) { return list_field(r, out, text_value); }

// Goes through the signed reader, so the wire range is that of int64_t: -2 becomes
// 18446744073709551614, while an unsigned wire value above 9223372036854775807 fails.
Status short_id_value(Reader& r, uint64_t& out) {
    int64_t v = 0;
    if (auto s = int_value(r, v); !s) return s;
    out = static_cast<uint64_t>(v);  // the service's signed value, kept bit for bit
    return mp::ok();
}

// One record of the strict rules.
template <std::size_t N, class F>
Status record(Reader& r, std::string_view expected, const std::array<mp::FieldSpec, N>& fields, F read_field) {
    // The check comes before `read_record` so that an empty body or the reserved marker gets the
    // same error here as in the scalar helpers.
    if (auto e = unreadable(r)) return *e;
    // N is deduced from the table, so the limit passed on follows the table's size. With these
    // settings a field can be named by its index, and an empty binary value reads as a record with
    // no fields.
    mp::RecordSpec spec{expected, fields, /*integer_keys=*/true, /*bin_keys=*/true, N, /*strict_keys=*/true,
                        /*bin_as_sequence=*/true};
    return mp::read_record(r, spec, read_field);
}

// The position in a table is the field's index on the wire, its place in the array form and the
// case number in the matching switch. Reordering entries therefore changes the format. When
// appending a field, give the former last one its own case, because the switches send the last
// index to `default`.
constexpr std::array<mp::FieldSpec, 5> kNodeFields{{{"type", false},
                                                    {"addr", false},
                                                    {"domain", false},
                                                    {"short_id", false},
                                                    {"pub_key", false}}};
constexpr std::array<mp::FieldSpec, 2> kIngressFields{{{"name", false}, {"ingress", false}}};
// In the array form four elements fill code, name, trans_name and usable; the remaining five
// fields keep their defaults or stay absent.
constexpr std::array<mp::FieldSpec, 9> kRegionFields{{{"code", false},
                                                      {"name", false},
                                                      {"trans_name", false},
                                                      {"usable", false},
                                                      {"selectable", false},
                                                      {"is_select", false},
                                                      {"is_favorite", false},
                                                      {"nodes", false},
                                                      {"distance_rank", false}}};
constexpr std::array<mp::FieldSpec, 6> kNodeRegionsFields{{{"regions", false},
                                                           {"select", false},
                                                           {"favorite", false},
                                                           {"usable", false},
                                                           {"mode", false},
                                                           {"recent", false}}};
constexpr std::array<mp::FieldSpec, 8> kVpnInfoFields{{{"ip", false},
                                                       {"token", false},
                                                       {"node", false},
                                                       {"usable", false},
                                                       {"global_usable", false},
                                                       {"local_usable", false},
                                                       {"across_usable", false},
                                                       {"app_limit", false}}};
constexpr std::array<mp::FieldSpec, 9> kSupportFields{{{"app", false},
                                                       {"app_limit", false},
                                                       {"train", false},
                                                       {"app_learn_mode", false},
                                                       {"app_usable", false},
                                                       {"app_partial_usable", false},
                                                       {"blocked_apps", false},
                                                       {"app_discovery", false},
                                                       {"app_auto_apply", false}}};
// Fourteen entries make 13 the last valid index, and an array of 15 elements fails even if they
// are all nil.
constexpr std::array<mp::FieldSpec, 14> kAppFields{{{"name", false},
                                                    {"favicon_url", false},
                                                    {"selectable", false},
                                                    {"select", false},
                                                    {"usable", false},
                                                    {"direct", false},
                                                    {"regions", false},
                                                    {"favorites", false},
                                                    {"restore", false},
                                                    {"recent", false},
                                                    {"last_used_at", false},
                                                    {"classify", false},
                                                    {"classify_name", false},
                                                    {"display", false}}};
constexpr std::array<mp::FieldSpec, 3> kAppPrefsFields{
    {{"app_learn_mode", false}, {"app_discovery", false}, {"app_auto_apply", false}}};
constexpr std::array<mp::FieldSpec, 1> kBlockListFields{{{"items", false}}};
constexpr std::array<mp::FieldSpec, 2> kBlockedAppFields{{{"name", false}, {"added_at", false}}};

// The wire names are singular where the members are plural: "domain" fills `domains` and
// "short_id" fills `short_ids`, both of them lists.
Status node_record(Reader& r, Node& n) {
    return record(r, "struct NodeWire", kNodeFields, [&](std::size_t i, Reader& fr) -> Status {
        switch (i) {
            case 0: return text_field(fr, n.type);
            case 1: return text_field(fr, n.addr);
            // `optional_field` has already dealt with nil, so the lambda reads with the strict
            // `list_value`. A nil or missing list stays absent and an empty one is kept as
            // present.
            case 2: return optional_field(fr, n.domains, [](Reader& x, std::vector<std::string>& v) {
                    return list_value(x, v, text_value);
                });
            case 3: return optional_field(fr, n.short_ids, [](Reader& x, std::vector<uint64_t>& v) {
                    return list_value(x, v, short_id_value);
                });
            default: return optional_field(fr, n.pub_key, text_value);
        }
    });
}

// The names shift between wire and domain: a region's "nodes" are its groups, and a group's
// "ingress" is its list of nodes. The two indexes are told apart with an `if`, so a third field
// would need a case of its own.
Status ingress_record(Reader& r, NodeGroup& g) {
    return record(r, "struct IngressWire", kIngressFields, [&](std::size_t i, Reader& fr) -> Status {
        if (i == 0) return text_field(fr, g.name);
        return list_field(fr, g.nodes, node_record);
    });
}

// Nested records are read in place by the same reader, so an error in one node fails the whole
// region.
Status region_record(Reader& r, RegionEntry& g) {
    return record(r, "struct RegionWire", kRegionFields, [&](std::size_t i, Reader& fr) -> Status {
        switch (i) {
            case 0: return text_field(fr, g.code);
            case 1: return text_field(fr, g.name);
            case 2: return text_field(fr, g.trans_name);
            case 3: return flag_field(fr, g.usable);
            case 4: return flag_field(fr, g.selectable);
            case 5: return flag_field(fr, g.is_select);
            case 6: return flag_field(fr, g.is_favorite);
            case 7: return list_field(fr, g.groups, ingress_record);
            // Rank 0 is a real value and differs from an absent rank, which is why this is not an
            // `int_field` with default 0.
            default: return optional_field(fr, g.distance_rank, int_value);
        }
    });
}

// An application carries full regions of its own, read by `region_record` under the same rules as
// those in the region list.
Status app_record(Reader& r, AppEntry& a) {
    return record(r, "struct AppWire", kAppFields, [&](std::size_t i, Reader& fr) -> Status {
        switch (i) {
            case 0: return text_field(fr, a.name);
            case 1: return text_field(fr, a.favicon_url);
            case 2: return flag_field(fr, a.selectable);
            case 3: return optional_field(fr, a.select, text_value);
            case 4: return flag_field(fr, a.usable);
            case 5: return flag_field(fr, a.direct);
            case 6: return list_field(fr, a.regions, region_record);
            case 7: return text_list_field(fr, a.favorites);
            case 8: return optional_field(fr, a.restore, text_value);
            case 9: return text_list_field(fr, a.recent);
            case 10: return optional_field(fr, a.last_used_at, int_value);
            case 11: return optional_field(fr, a.classify, int_value);
            case 12: return optional_field(fr, a.classify_name, text_value);
            // Has three states: true, false, and absent when the field is nil or missing. A
            // `flag_field` would merge the last two.
            default: return optional_field(fr, a.display, flag_value);
        }
    });
}

// One list of applications at the current position; nil gives the empty list.
Status read_app_wire_list(Reader& r, std::vector<AppEntry>& out) { return list_field(r, out, app_record); }

// A missing or nil `added_at` gives 0, so the decoded record cannot tell it from a 0 that was
// sent.
Status blocked_app_record(Reader& r, BlockedAppWire& b) {
    return record(r, "struct BlockedAppWire", kBlockedAppFields, [&](std::size_t i, Reader& fr) -> Status {
        if (i == 0) return text_field(fr, b.name);
        return int_field(fr, b.added_at);
    });
}

// Gives a reader its outer frame. T must be default-constructible, and its initial state supplies
// the values of fields that the body leaves out.
template <class T, class F>
Decoded<T> run(std::string_view bytes, F read) {
    Reader r(bytes);
    T value{};
    Decoded<T> out;
    if (auto s = read(r, value); !s) {
        // Only the text is set here; `value` stays empty, so `ok()` is false and nothing of the
        // partly filled record gets out.
        out.error = record_error_text(s.error());
        return out;
    }
    // The reader is not asked whether input remains, so bytes after the first complete value are
    // ignored.
    out.value = std::move(value);
    return out;
}

// The set ends at U+200A in the 0x2000 block, so a zero-width space, U+200B, counts as text and is
// not trimmed, whereas U+FEFF is.
bool is_white(uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000 || c == 0xfeff;
}

// Decodes the code point starting at `i` of valid UTF-8; returns its length.
std::size_t code_point_at(std::string_view s, std::size_t i, uint32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, anything
    // else four.
    std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    // A sequence that would run past the end is taken as a single byte, which keeps the loop below
    // inside the view.
    if (i + n > s.size()) n = 1;
    // The mask removes the length bits of the lead byte, and each following byte adds six bits.
    // For E3 80 80 this starts at 3, becomes 0xC0, then 0x3000, the ideographic space.
    cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return n;
}

// For fields without an absent state: blank text becomes the empty string, and other text comes
// back trimmed.
std::string blank_to_empty(const std::string& s) { return non_blank_text(s).value_or(std::string()); }

// Absent and blank both end up absent, so a present result holds at least one character that is
// not white space.
std::optional<std::string> optional_non_blank(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return non_blank_text(*s);
}

}  // namespace

std::string record_error_text(const msgpack::Error& e) {
    switch (e.fault) {
        case msgpack::Fault::truncated:
            // A body that stops right after the key "select" ends at a marker; one that announces
            // four characters and supplies one ends in the data.
            return std::string("IO error while reading ") + (e.at_marker ? "marker" : "data") +
                   ": failed to fill whole buffer";
        case msgpack::Fault::reserved_marker: return "wrong msgpack marker Reserved";
        case msgpack::Fault::too_deep: return "depth limit exceeded";
        // Leaves the switch so that ordinary type, length and duplicate errors are reported with
        // the message they were created with.
        case msgpack::Fault::value: break;
    }
    return e.message;
}

Decoded<NodeRegionsWire> decode_node_regions(std::string_view bytes) {
    return run<NodeRegionsWire>(bytes, [](Reader& r, NodeRegionsWire& w) {
        return record(r, "struct NodeRegionsWire", kNodeRegionsFields, [&](std::size_t i, Reader& fr) -> Status {
            switch (i) {
                case 0: return list_field(fr, w.regions, region_record);
                case 1: return text_field(fr, w.select);
                case 2: return text_list_field(fr, w.favorite);
                case 3: return flag_field(fr, w.usable);
                case 4: return text_field(fr, w.mode);
                default: return text_list_field(fr, w.recent);
            }
        });
    });
}

Decoded<RegionEntry> decode_region_wire(std::string_view bytes) { return run<RegionEntry>(bytes, region_record); }

Decoded<VpnInfoWire> read_vpn_info_wire(std::string_view bytes) {
    return run<VpnInfoWire>(bytes, [](Reader& r, VpnInfoWire& w) {
        return record(r, "struct VpnInfoWire", kVpnInfoFields, [&](std::size_t i, Reader& fr) -> Status {
            switch (i) {
                case 0: return text_field(fr, w.ip);
                case 1: return text_field(fr, w.token);
                case 2: return text_list_field(fr, w.node);
                case 3: return flag_field(fr, w.usable);
                case 4: return flag_field(fr, w.global_usable);
                case 5: return flag_field(fr, w.local_usable);
                case 6: return flag_field(fr, w.across_usable);
                // Nil or missing means no limit was given; a number is passed on unchanged, even 0
                // or a negative one.
                default: return optional_field(fr, w.app_limit, int_value);
            }
        });
    });
}

Decoded<SupportListWire> read_support_list_wire(std::string_view bytes) {
    return run<SupportListWire>(bytes, [](Reader& r, SupportListWire& w) {
        return record(r, "struct SupportListWire", kSupportFields, [&](std::size_t i, Reader& fr) -> Status {
            switch (i) {
                // Applications are decoded in full here but not trimmed; `normalize_app_entry` has
                // to be run on each entry afterwards.
                case 0: return read_app_wire_list(fr, w.app);
                case 1: return optional_field(fr, w.app_limit, int_value);
                case 2: return flag_field(fr, w.train);
                case 3: return text_field(fr, w.app_learn_mode);
                case 4: return flag_field(fr, w.app_usable);
                case 5: return flag_field(fr, w.app_partial_usable);
                case 6: return text_list_field(fr, w.blocked_apps);
                case 7: return optional_field(fr, w.app_discovery, flag_value);
                default: return optional_field(fr, w.app_auto_apply, flag_value);
            }
        });
    });
}

Decoded<AppEntry> read_app_wire(std::string_view bytes) { return run<AppEntry>(bytes, app_record); }

Decoded<AppPrefsWire> read_app_prefs_wire(std::string_view bytes) {
    return run<AppPrefsWire>(bytes, [](Reader& r, AppPrefsWire& w) {
        return record(r, "struct AppPrefsWire", kAppPrefsFields, [&](std::size_t i, Reader& fr) -> Status {
            switch (i) {
                case 0: return text_field(fr, w.app_learn_mode);
                // Nil becomes false here, whereas the support list keeps the same field optional,
                // so there nil and false remain distinguishable.
                case 1: return flag_field(fr, w.app_discovery);
                default: return optional_field(fr, w.app_auto_apply, flag_value);
            }
        });
    });
}

Decoded<BlockListResponse> read_block_list_response(std::string_view bytes) {
    return run<BlockListResponse>(bytes, [](Reader& r, BlockListResponse& w) {
        // The table has a single field, so the index is ignored. If a second one is added, the
        // callback has to switch on it. A body without `items` never reaches the callback and
        // gives an empty list.
        return record(r, "struct BlockListResponse", kBlockListFields, [&](std::size_t, Reader& fr) -> Status {
            // A nil list is a value of the wrong kind here, not a default.
            return list_value(fr, w.items, blocked_app_record);
        });
    });
}

Decoded<Ack> read_ack(std::string_view bytes) {
    return run<Ack>(bytes, [](Reader& r, Ack&) -> Status {
        if (auto e = unreadable(r)) return *e;
        Kind k = r.peek();
        if (k == Kind::map) {
            auto n = r.enter_map("struct Ack");
            if (!n) return n.error();
            // Keys and values are skipped alike, so keys may be of any readable kind and may
            // repeat. A map header can announce 4294967295 pairs, which is 8589934590 items, hence
            // the 64-bit counter and product.
            for (uint64_t i = 0; i < 2ull * *n; ++i) {
                if (auto s = r.skip(); !s) return s;
            }
            r.leave();
            return mp::ok();
        }
        if (k == Kind::array) {
            auto n = r.enter_array("struct Ack");
            if (!n) return n.error();
            // An array is accepted only when empty, since the record has no fields an element
            // could fill; a map may hold entries because they count as unknown.
            if (*n != 0) return mp::invalid_length(*n, "struct Ack");
            r.leave();
            return mp::ok();
        }
        return mp::invalid_type(r.describe_next(), "struct Ack");
    });
}

// Trims whole code points, not bytes, because several of the white space characters take two or
// three bytes. For E3 80 80 "Tokyo" C2 A0, ten bytes in all, `begin` moves to 3 and `end` to 8,
// which leaves "Tokyo". White space between words is kept.
std::optional<std::string> non_blank_text(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        uint32_t cp;
        std::size_t n = code_point_at(text, begin, cp);
        if (!is_white(cp)) break;
        begin += n;
    }
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        uint32_t cp;
        code_point_at(text, start, cp);
        if (!is_white(cp)) break;
        end = start;
    }
    // Blank or empty input has driven `begin` up to `end`, and the second loop did not run.
    if (begin == end) return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

// One blank entry discards the whole list instead of being dropped from it: "jp" followed by a tab
// gives no value. An empty input is different and gives a present, empty list.
std::optional<std::vector<std::string>> clean_text_list(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& t : list) {
        auto v = non_blank_text(t);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

// Works on its own copy, so a caller that passes an lvalue keeps the original. Flags, short ids
// and the distance rank are left as decoded.
RegionEntry normalize_region(RegionEntry r) {
    r.code = blank_to_empty(r.code);
    r.name = blank_to_empty(r.name);
    r.trans_name = blank_to_empty(r.trans_name);
    for (auto& g : r.groups) {
        g.name = blank_to_empty(g.name);
        for (auto& n : g.nodes) {
            n.type = blank_to_empty(n.type);
            n.addr = blank_to_empty(n.addr);
            // The assignment can turn a present list into an absent one when an entry is blank; an
            // absent list is left alone, and an empty one stays present.
            if (n.domains) n.domains = clean_text_list(*n.domains);
            n.pub_key = optional_non_blank(n.pub_key);
        }
    }
    // The region reader does not fill `derived`, so the reset only matters for a region that
    // arrives with values already in it.
    r.derived = {0, 0, 0};
    return r;
}

std::vector<RegionEntry> normalize_region_list(std::vector<RegionEntry> list) {
    // Each entry is moved out and its result moved back into the same slot, so order, count and
    // duplicates are kept.
    for (auto& r : list) r = normalize_region(std::move(r));
    return list;
}

AppEntry normalize_app_entry(AppEntry a) {
    a.name = blank_to_empty(a.name);
    a.favicon_url = blank_to_empty(a.favicon_url);
    a.select = optional_non_blank(a.select);
    a.restore = optional_non_blank(a.restore);
    a.classify_name = optional_non_blank(a.classify_name);
    // These members have no absent state, so a list spoiled by a blank entry becomes empty: one
    // bad entry costs all the favourites.
    a.favorites = clean_text_list(a.favorites).value_or(std::vector<std::string>{});
    a.recent = clean_text_list(a.recent).value_or(std::vector<std::string>{});
    a.regions = normalize_region_list(std::move(a.regions));
    a.derived = {0, 0, 0, 0};
    return a;
}

// The text is compared as it stands, without trimming or folding case: "Stopped" and " pause" both
// give 0, as does the empty text of a missing field.
uint8_t learn_mode_of(std::string_view text) {
    if (text == "stopped") return 2;
    if (text == "pause") return 1;
    return 0;
}

}  // namespace tavo::api
