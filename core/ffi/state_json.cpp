#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/ffi/domain.hpp"
#include "core/ffi/text.hpp"

namespace tavo::ffi {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct Bad {};

std::string opt_str(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) throw Bad{};
    return it->get<std::string>();
}

std::optional<std::string> nullable_str(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Bad{};
    return it->get<std::string>();
}

bool opt_bool(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw Bad{};
    return it->get<bool>();
}

std::optional<int64_t> nullable_int(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
    throw Bad{};
}

std::vector<std::string> str_list(const json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) throw Bad{};
    for (const auto& v : *it) {
        if (!v.is_string()) throw Bad{};
        out.push_back(v.get<std::string>());
    }
    return out;
}

Node parse_node(const json& n) {
    if (!n.is_object()) throw Bad{};
    Node node;
    node.type = opt_str(n, "type");
    node.addr = opt_str(n, "addr");
    if (auto it = n.find("domain"); it != n.end() && !it->is_null()) {
        std::vector<std::string> d;
        if (it->is_string()) {
            d.push_back(it->get<std::string>());
        } else if (it->is_array()) {
            for (const auto& v : *it) {
                if (!v.is_string()) throw Bad{};
                d.push_back(v.get<std::string>());
            }
        } else {
            throw Bad{};
        }
        node.domains = std::move(d);
    }
    if (auto it = n.find("short_id"); it != n.end() && !it->is_null()) {
        std::vector<uint64_t> ids;
        auto one = [&](const json& v) {
            if (!v.is_number_integer()) throw Bad{};
            ids.push_back(v.get<uint64_t>());
        };
        if (it->is_array()) {
            for (const auto& v : *it) one(v);
        } else {
            one(*it);
        }
        node.short_ids = std::move(ids);
    }
    node.pub_key = nullable_str(n, "pub_key");
    return node;
}

std::vector<NodeGroup> parse_groups(const json& o) {
    std::vector<NodeGroup> groups;
    auto it = o.find("nodes");
    if (it == o.end() || it->is_null()) return groups;
    if (it->is_object()) {
        for (auto g = it->begin(); g != it->end(); ++g) {
            if (!g.value().is_array()) throw Bad{};
            NodeGroup group{g.key(), {}};
            for (const auto& n : g.value()) group.nodes.push_back(parse_node(n));
            groups.push_back(std::move(group));
        }
        return groups;
    }
    if (!it->is_array()) throw Bad{};
    NodeGroup loose;
    for (const auto& item : *it) {
        if (item.is_object() && item.contains("nodes")) {
            NodeGroup group{opt_str(item, "name"), {}};
            const auto& nodes = item["nodes"];
            if (!nodes.is_array()) throw Bad{};
            for (const auto& n : nodes) group.nodes.push_back(parse_node(n));
            groups.push_back(std::move(group));
        } else {
            loose.nodes.push_back(parse_node(item));
        }
    }
    if (!loose.nodes.empty()) groups.push_back(std::move(loose));
    return groups;
}

RegionEntry parse_region_object(const json& o) {
    if (!o.is_object()) throw Bad{};
    RegionEntry r;
    r.code = trim(opt_str(o, "code"));
    r.name = trim(opt_str(o, "name"));
    r.trans_name = trim(opt_str(o, "trans_name"));
    r.usable = opt_bool(o, "usable");
    r.selectable = opt_bool(o, "selectable");
    r.is_select = opt_bool(o, "is_select");
    r.is_favorite = opt_bool(o, "is_favorite");
    r.distance_rank = nullable_int(o, "distance_rank");
    r.groups = parse_groups(o);
    return r;
}

ojson node_json(const Node& n) {
    ojson o;
    o["type"] = n.type;
    o["addr"] = n.addr;
    o["domain"] = n.domains ? ojson(*n.domains) : ojson(nullptr);
    o["short_id"] = n.short_ids ? ojson(*n.short_ids) : ojson(nullptr);
    o["pub_key"] = n.pub_key ? ojson(*n.pub_key) : ojson(nullptr);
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
    o["distance_rank"] = r.distance_rank ? ojson(*r.distance_rank) : ojson(nullptr);
    ojson groups = ojson::array();
    for (const auto& g : r.groups) {
        ojson go;
        go["name"] = g.name;
        ojson nodes = ojson::array();
        for (const auto& n : g.nodes) nodes.push_back(node_json(n));
        go["nodes"] = std::move(nodes);
        groups.push_back(std::move(go));
    }
    o["nodes"] = std::move(groups);
    return o;
}

ojson opt_json(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

}  // namespace

std::optional<RegionEntry> parse_region_cache_entry(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    try {
        return parse_region_object(j);
    } catch (const Bad&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string write_region_cache_json(const RegionEntry& region) {
    try {
        std::string out;
        out.reserve(128);
        out += region_json(region).dump(-1, ' ', false, json::error_handler_t::replace);
        return out;
    } catch (...) {
        return {};
    }
}

std::optional<AppEntry> parse_app_cache_entry(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        AppEntry a;
        a.name = opt_str(j, "name");
        a.favicon_url = opt_str(j, "favicon_url");
        a.selectable = opt_bool(j, "selectable");
        a.select = nullable_str(j, "select");
        a.usable = opt_bool(j, "usable");
        a.direct = opt_bool(j, "direct");
        if (auto it = j.find("regions"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) return std::nullopt;
            for (const auto& r : *it) a.regions.push_back(parse_region_object(r));
        }
        a.favorites = str_list(j, "favorites");
        a.restore = nullable_str(j, "restore");
        a.recent = str_list(j, "recent");
        a.last_used_at = nullable_int(j, "last_used_at");
        a.classify = nullable_int(j, "classify");
        a.classify_name = nullable_str(j, "classify_name");
        if (auto it = j.find("display"); it != j.end() && !it->is_null()) {
            if (!it->is_boolean()) return std::nullopt;
            a.display = it->get<bool>();
        }
        return a;
    } catch (const Bad&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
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
    json j = json::parse(text ? *text : std::string("{}"), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return f;
    const char* keys[4] = {"safe", "fast", "international", "apps"};
    for (int i = 0; i < 4; ++i) {
        auto it = j.find(keys[i]);
        f.f[i] = (it != j.end() && it->is_boolean() && !it->get<bool>()) ? 0 : 1;
    }
    return f;
}

RoutingFeatures normalise_routing_features(RoutingFeatures f) {
    if (!f.f[0] && !f.f[1]) f.f[0] = f.f[1] = 1;
    if (!f.f[2] && !f.f[3]) f.f[2] = f.f[3] = 1;
    return f;
}

RoutingFeatures merge_routing_features(RoutingFeatures server, RoutingFeatures local, bool override_on) {
    RoutingFeatures s = normalise_routing_features(server);
    if (!override_on) return s;
    RoutingFeatures r;
    for (int pair = 0; pair < 2; ++pair) {
        int a = pair * 2, b = a + 1;
        uint8_t x = (local.f[a] & s.f[a]) & 1, y = (local.f[b] & s.f[b]) & 1;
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
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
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
