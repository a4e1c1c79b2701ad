/*
 * Converts cached regions and apps between JSON text and records, and handles routing switches and
 * key/value lists. Reading a cache entry turns the JSON into MessagePack, decodes that with the
 * service's record reader and normalises the result; a failure in conversion or decoding yields no
 * value. Writing builds ordered JSON, so keys appear in the order they are assigned. Routing
 * switches take a separate path: parsed leniently, merged in pairs, then written as a small fixed
 * object. The functions share no state.
 */
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/api/records.hpp"
#include "core/ffi/domain.hpp"
#include "core/ffi/text.hpp"

namespace tavo::ffi {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The cached JSON texts are read by the service records' own rules: the text becomes the
// MessagePack value it spells (keys kept in order, repeated keys kept, integers and reals as
// given) and goes through the record reader. The conversion keeps its own stack, so no
// nesting reaches the call stack; the record reader bounds the depth.
class JsonToMsgpack : public nlohmann::json_sax<json> {
public:
    std::string out;

    bool null() override { return value(), put(0xc0), true; }
    bool boolean(bool b) override { return value(), put(b ? 0xc3 : 0xc2), true; }
    bool number_integer(number_integer_t v) override {
        value();
        // Non-negative values take the same unsigned form as number_unsigned, so the sign alone
        // picks the marker; -1 is written as 0xd3 and eight 0xff bytes.
        if (v >= 0) return unsigned_int(static_cast<uint64_t>(v)), true;
        put(0xd3);
        be(static_cast<uint64_t>(v), 8);
        return true;
    }
    bool number_unsigned(number_unsigned_t v) override { return value(), unsigned_int(v), true; }
    bool number_float(number_float_t v, const string_t&) override {
        value();
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        put(0xcb);
        be(bits, 8);
        return true;
    }
    bool string(string_t& v) override { return value(), text(v), true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(0xdf), true; }
    bool key(string_t& k) override {
        // A member is counted at its key; value() skips maps, so the member's value does not count
        // a second time.
        ++stack_.back().count;
        text(k);
        return true;
    }
    bool end_object() override { return close(), true; }
    bool start_array(std::size_t) override { return open(0xdd), true; }
    bool end_array() override { return close(), true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Open {
        // Offset of the container's marker in out. An offset stays valid when out grows and
        // reallocates, which a pointer would not.
        std::size_t at;
        uint32_t count;
        bool map;
    };
    void put(uint8_t b) { out.push_back(static_cast<char>(b)); }
    void be(uint64_t v, int n) {
        // Most significant byte first, as MessagePack requires: be(258, 4) writes 00 00 01 02.
        for (int i = n - 1; i >= 0; --i) put(static_cast<uint8_t>(v >> (8 * i)));
    }
    void unsigned_int(uint64_t v) {
        put(0xcf);
        be(v, 8);
    }
    void text(const std::string& s) {
        put(0xdb);
        be(s.size(), 4);
        out += s;
    }
    // One more element of the array being written (map members count by their keys).
    void value() {
        if (!stack_.empty() && !stack_.back().map) ++stack_.back().count;
    }
    void open(uint8_t marker) {
        // Must run before the push, so that a nested container counts as an element of its parent
        // and not of itself.
        value();
        stack_.push_back({out.size(), 0, marker == 0xdf});
        put(marker);
        // The element count is not known yet; four zero bytes hold its place until close() fills
        // them in.
        be(0, 4);
    }
    void close() {
        Open o = stack_.back();
        stack_.pop_back();
        // Overwrites the placeholder behind the marker, high byte first. For [7,8] the array opens
        // at 0 with count 2, so bytes 1 to 4 become 00 00 00 02.
        for (int i = 0; i < 4; ++i) out[o.at + 1 + i] = static_cast<char>(o.count >> (8 * (3 - i)));
    }
    std::vector<Open> stack_;
};

// The MessagePack form of one JSON text that is an object or an array; none otherwise.
std::optional<std::string> json_to_msgpack(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    // Blank text and bare scalars such as 5 or "x" are turned away before parsing.
    if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return std::nullopt;
    JsonToMsgpack sax;
    try {
        if (!json::sax_parse(text, &sax)) return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return std::move(sax.out);
}

ojson node_json(const Node& n) {
    ojson o;
    o["type"] = n.type;
    o["addr"] = n.addr;
    // Absent optional keys are left out, never written as null.
    if (n.domains) o["domain"] = *n.domains;
    if (n.short_ids) {
        // Kept bit for bit as the service's signed values; written back signed.
        ojson ids = ojson::array();
        // The cast keeps the 64 bits: an id held as 18446744073709551615 is written as -1.
        for (uint64_t id : *n.short_ids) ids.push_back(static_cast<int64_t>(id));
        o["short_id"] = std::move(ids);
    }
    if (n.pub_key) o["pub_key"] = *n.pub_key;
    return o;
}

ojson region_json(const RegionEntry& r) {
    ojson o;
    o["code"] = r.code;
    o["name"] = r.name;
    o["trans_name"] = r.trans_name;
    o["usable"] = r.usable;
    o["selectable"] = r.selectable;
    o["is_select"] = r.is_select;
    o["is_favorite"] = r.is_favorite;
    ojson groups = ojson::array();
    for (const auto& g : r.groups) {
        ojson go;
        go["name"] = g.name;
        ojson nodes = ojson::array();
        for (const auto& n : g.nodes) nodes.push_back(node_json(n));
        go["ingress"] = std::move(nodes);
        groups.push_back(std::move(go));
    }
    o["nodes"] = std::move(groups);
    // Unlike a node's optional keys, a missing rank is written as null, so the key is present in
    // every region.
    o["distance_rank"] = r.distance_rank ? ojson(*r.distance_rank) : ojson(nullptr);
    return o;
}

ojson opt_json(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

}  // namespace

std::optional<RegionEntry> parse_region_cache_entry(std::string_view text) {
    auto bytes = json_to_msgpack(text);
    if (!bytes) return std::nullopt;
    auto region = api::decode_region_wire(*bytes);
    if (!region.ok()) return std::nullopt;
    return api::normalize_region(std::move(*region.value));
}

std::string write_region_cache_json(const RegionEntry& region) {
    try {
        std::string out;
        out.reserve(128);
        // With the replace handler, invalid UTF-8 becomes the replacement character; the default
        // handler would throw and lose the whole entry.
        out += region_json(region).dump(-1, ' ', false, json::error_handler_t::replace);
        return out;
    } catch (...) {
        // An empty text tells the caller that writing failed, since a written region is at least
        // an object with braces.
        return {};
    }
}

std::optional<AppEntry> parse_app_cache_entry(std::string_view text) {
    auto bytes = json_to_msgpack(text);
    if (!bytes) return std::nullopt;
    auto app = api::read_app_wire(*bytes);
    if (!app.ok()) return std::nullopt;
    return api::normalize_app_entry(std::move(*app.value));
}

namespace {
// Every text read by `parse`, in order; nothing as soon as one fails.
template <class T, class Parse>
std::optional<std::vector<T>> read_each(const std::vector<std::string>& texts, Parse parse) {
    std::vector<T> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
        auto one = parse(t);
        // One unreadable text discards the entries already read, so callers get the complete list
        // or none. An empty input is no failure and gives an empty list.
        if (!one) return std::nullopt;
        out.push_back(std::move(*one));
    }
    return out;
}
}  // namespace

std::optional<std::vector<AppEntry>> read_app_json(const std::vector<std::string>& texts) {
    return read_each<AppEntry>(texts, parse_app_cache_entry);
}

std::optional<std::vector<RegionEntry>> read_cached_regions(const std::vector<std::string>& texts) {
    return read_each<RegionEntry>(texts, parse_region_cache_entry);
}

std::vector<std::string> write_app_cache_json(const std::vector<AppEntry>& apps) {
    std::vector<std::string> out;
    out.reserve(apps.size());
    for (const auto& a : apps) {
        ojson o;
        o["name"] = a.name;
        o["favicon_url"] = a.favicon_url;
        o["selectable"] = a.selectable;
        o["select"] = opt_json(a.select);
        o["usable"] = a.usable;
        o["direct"] = a.direct;
        ojson regions = ojson::array();
        for (const auto& r : a.regions) regions.push_back(region_json(r));
        o["regions"] = std::move(regions);
        o["favorites"] = a.favorites;
        o["restore"] = opt_json(a.restore);
        o["recent"] = a.recent;
        o["last_used_at"] = a.last_used_at ? ojson(*a.last_used_at) : ojson(nullptr);
        o["classify"] = a.classify ? ojson(*a.classify) : ojson(nullptr);
        o["classify_name"] = opt_json(a.classify_name);
        o["display"] = a.display ? ojson(*a.display) : ojson(nullptr);
        out.push_back(o.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return out;
}

RoutingFeatures parse_routing_features(const std::optional<std::string>& text) {
    RoutingFeatures f = RoutingFeatures::all_on();
    // Missing text is read as an empty object. The false argument turns off exceptions, so
    // malformed text comes back as a discarded value and leaves all switches on.
    json j = json::parse(text ? *text : std::string("{}"), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return f;
    const char* keys[4] = {"safe", "fast", "international", "apps"};
    for (int i = 0; i < 4; ++i) {
        auto it = j.find(keys[i]);
        // Only a literal false switches a feature off; a missing key, null, 0 or the text "false"
        // leaves it on.
        f.f[i] = (it != j.end() && it->is_boolean() && !it->get<bool>()) ? 0 : 1;
    }
    return f;
}

RoutingFeatures normalise_routing_features(RoutingFeatures f) {
    // The switches form two pairs, 0 with 1 and 2 with 3, and neither pair may be wholly off:
    // {0,0,1,0} becomes {1,1,1,0}.
    if (!f.f[0] && !f.f[1]) f.f[0] = f.f[1] = 1;
    if (!f.f[2] && !f.f[3]) f.f[2] = f.f[3] = 1;
    return f;
}

RoutingFeatures merge_routing_features(RoutingFeatures server, RoutingFeatures local, bool override_on) {
    RoutingFeatures s = normalise_routing_features(server);
    // Without the override the local switches are ignored.
    if (!override_on) return s;
    RoutingFeatures r;
    for (int pair = 0; pair < 2; ++pair) {
        int a = pair * 2, b = a + 1;
        uint8_t x = (local.f[a] & s.f[a]) & 1, y = (local.f[b] & s.f[b]) & 1;
        // Local choices can narrow the server's but not empty a pair; then the server's pair
        // applies, which normalising left with at least one switch on. Server {1,0,1,1} with local
        // {0,1,0,1} gives {1,0} by this fallback and {0,1} by the plain overlap.
        if (!x && !y) {
            x = s.f[a];
            y = s.f[b];
        }
        r.f[a] = x;
        r.f[b] = y;
    }
    return r;
}

std::string routing_features_json(const RoutingFeatures& f) {
    auto b = [](uint8_t v) { return v ? "true" : "false"; };
    return std::string("{\"safe\":") + b(f.f[0]) + ",\"fast\":" + b(f.f[1]) + ",\"international\":" + b(f.f[2]) +
           ",\"apps\":" + b(f.f[3]) + "}";
}

OrderedPairs pairs_to_map(const std::vector<std::string>& list) {
    OrderedPairs out;
    // Items are taken two at a time; a last key without a value is dropped.
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        // A repeated key keeps its first position and takes the last value: a,1,b,2,a,3 gives a=3,
        // b=2. The linear search is what preserves the order of the list.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == list[i]; });
        if (it != out.end()) {
            it->second = list[i + 1];
        } else {
            out.emplace_back(list[i], list[i + 1]);
        }
    }
    return out;
}

std::vector<std::string> flatten_pairs(const OrderedPairs& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size() * 2);
    for (const auto& [k, v] : pairs) {
        out.push_back(k);
        out.push_back(v);
    }
    return out;
}

}  // namespace tavo::ffi
