/*
 * Turns the stored VPN state into what clients are shown, and cuts that state into the parts sent
 * to them. derive_view_state recomputes the sign-in, feature and usability values in place, then
 * the application order and the quick lists, and returns a mask of the parts whose values moved.
 * Callers queue those parts, and build_part makes the copy for each one. Nothing here takes a
 * lock, so a caller working on shared state must hold its mutex across both steps.
 */
#include <unordered_map>
#include <algorithm>
#include <set>

#include "core/ffi/domain.hpp"
#include "core/ffi/text.hpp"

namespace tavo::ffi {

// Every scope starts on the pseudo region "intelligent", shown under the caller's label. Stored
// preferences are laid over this at first start, and a reset takes most of its values from here.
VpnState build_default_vpn_state(const std::string& auto_label) {
    VpnState s;
    s.global_code = s.local_code = s.foreign_code = "intelligent";
    s.global_name = s.local_name = s.foreign_name = auto_label;
    return s;
}

namespace {
// The pseudo regions are always usable; a code that differs from one only in letter case is a
// region code like any other and is looked up.
bool is_reserved_code(std::string_view code) { return code == "direct" || code == "intelligent" || code == "ready"; }
}  // namespace

// Pseudo regions pass before `search` is looked at, so they stay usable even where lookups are
// switched off. Otherwise the first entry whose code matches without regard to letter case
// decides, and an unknown code is unusable.
bool is_region_code_usable(const std::vector<RegionEntry>& list, bool search, std::string_view code) {
    if (is_reserved_code(code)) return true;
    if (!search) return false;
    std::string want = unicode_upper(code);
    for (const auto& r : list) {
        if (unicode_upper(r.code) == want) return r.usable;
    }
    return false;
}

// Sort order for favourites: ranked regions come before unranked ones, lower rank first, and
// unranked ones go by code. Two equal ranks count as equivalent, so a stable sort keeps their list
// order.
static bool region_before(const RegionEntry* a, const RegionEntry* b) {
    if (a->distance_rank.has_value() != b->distance_rank.has_value()) return a->distance_rank.has_value();
    if (a->distance_rank && *a->distance_rank != *b->distance_rank) return *a->distance_rank < *b->distance_rank;
    if (a->distance_rank) return false;
    return a->code < b->code;
}

// Returns positions in `apps`, most recently used first, with unused applications last. Last uses
// of none, 5 and 9 give 2, 1, 0. Ties keep list order through the stable sort, which stops equal
// entries from swapping and looking like a change.
std::vector<uint32_t> app_display_order(const std::vector<AppEntry>& apps) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < apps.size() && i <= 0xFFFFFFFFu; ++i) idx.push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        const auto& x = apps[a].last_used_at;
        const auto& y = apps[b].last_used_at;
        if (x.has_value() != y.has_value()) return x.has_value();
        if (x && *x != *y) return *x > *y;
        return false;
    });
    return std::vector<uint32_t>(idx.begin(), idx.end());
}

// Joins the selected region, the sorted favourites and, when signed in, the recent codes, then
// drops repeats. With g5 selected, favourites g2 (rank 1) and g5 (rank 2), and recents g9 and g2,
// the result is g5, g2, g9. A code missing from `list` adds nothing.
static std::vector<std::string> quick_list(const std::vector<RegionEntry>& list, const std::string& selection,
                                           const std::vector<std::string>& recent, bool signed_in) {
    std::vector<const RegionEntry*> candidates;
    for (const auto& r : list) {
        if (r.code == selection) candidates.push_back(&r);
    }
    std::vector<const RegionEntry*> favs;
    for (const auto& r : list) {
        if (r.is_favorite) favs.push_back(&r);
    }
    std::stable_sort(favs.begin(), favs.end(), region_before);
    candidates.insert(candidates.end(), favs.begin(), favs.end());
    if (signed_in) {
        for (const auto& code : recent) {
            for (const auto& r : list) {
                if (r.code == code) candidates.push_back(&r);
            }
        }
    }
    // Seeding the set with these two codes keeps them out of the result even if the list holds
    // them as regions.
    std::set<std::string> seen{"intelligent", "fastest"};
    std::vector<std::string> out;
    for (const auto* c : candidates) {
        if (seen.insert(c->code).second) out.push_back(c->code);
    }
    return out;
}

static bool derive_regions(std::vector<RegionEntry>& regions, const std::vector<RegionEntry>& context, bool search,
                           bool signed_in) {
    bool changed = false;
    // One upper-cased code map per list (the first region of a code gives its flag), so a
    // derivation stays linear in the list's length.
    std::unordered_map<std::string, bool> usable_by_code;
    if (search) {
        usable_by_code.reserve(context.size());
        // emplace leaves an existing key alone, which is what makes the first of two equal codes
        // win, as in is_region_code_usable.
        for (const auto& r : context) usable_by_code.emplace(unicode_upper(r.code), r.usable);
    }
    auto usable = [&](const std::string& code) {
        if (is_reserved_code(code)) return true;
        if (!search) return false;
        auto it = usable_by_code.find(unicode_upper(code));
        return it != usable_by_code.end() && it->second;
    };
    // The context may be the list itself: compute every value before storing any.
    std::vector<std::array<uint8_t, 3>> values;
    values.reserve(regions.size());
    for (const auto& r : regions) {
        values.push_back({static_cast<uint8_t>(signed_in ? 1 : 0), 0, static_cast<uint8_t>(usable(r.code) ? 1 : 0)});
    }
    for (size_t i = 0; i < regions.size(); ++i) {
        if (regions[i].derived != values[i]) {
            regions[i].derived = values[i];
            changed = true;
        }
    }
    return changed;
}

uint64_t derive_view_state(VpnState& s, const VpnInputs& inputs) {
    uint64_t mask = 0;
    const RoutingFeatures& F = s.effective_features;
    bool signed_in = inputs.signed_in();

    // Without safe() the mode is 1 whatever is stored; with safe() but not fast() it is 0; with
    // both, the stored mode applies. The stored value is left untouched, so it takes effect again
    // when the features return.
    uint8_t eff_mode = F.safe() ? (F.fast() ? s.mode : 0) : 1;
    uint8_t eff_learn = F.apps() ? s.app_learn_mode : 2;
    bool eff_disc = s.app_discovery && F.apps();
    bool g_avail = F.safe() && signed_in;
    bool f_avail = F.fast() && (F.apps() || F.international()) && signed_in;
    std::array<uint8_t, 4> word = signed_in ? std::array<uint8_t, 4>{1, 0, 1, 0} : std::array<uint8_t, 4>{0, 0, 0, 0};
    // Comparing before storing keeps the view part out of the mask when nothing moved, so repeated
    // derivations send nothing.
    if (eff_mode != s.effective_mode || eff_learn != s.effective_learn_mode || eff_disc != s.effective_discovery ||
        g_avail != s.global_available || f_avail != s.foreign_available || signed_in != s.signed_in_first ||
        signed_in != s.signed_in_second || word != s.view_word1 || word != s.view_word2) {
        s.effective_mode = eff_mode;
        s.effective_learn_mode = eff_learn;
        s.effective_discovery = eff_disc;
        s.global_available = g_avail;
        s.foreign_available = f_avail;
        s.signed_in_first = s.signed_in_second = signed_in;
        s.view_word1 = s.view_word2 = word;
        mask |= kPartView;
    }

    bool cat = false;
    // The |= operator does not short-circuit, so later lists are still derived after an earlier
    // one has changed.
    cat |= derive_regions(s.global_regions, s.global_regions, true, signed_in);
    cat |= derive_regions(s.foreign_regions, s.foreign_regions, true, signed_in);
    for (auto& app : s.apps) {
        std::array<uint8_t, 4> d = signed_in ? std::array<uint8_t, 4>{1, 0, 1, 0} : std::array<uint8_t, 4>{0, 0, 0, 0};
        if (app.derived != d) {
            app.derived = d;
            cat = true;
        }
        // An application that is not selectable turns the lookup off, leaving just the pseudo
        // regions usable in its list.
        cat |= derive_regions(app.regions, app.regions, app.selectable, signed_in);
    }
    std::vector<uint32_t> order = app_display_order(s.apps);
    if (order != s.display_order) {
        s.display_order = std::move(order);
        cat = true;
    }
    if (cat) mask |= kPartCatalogue;

    auto qg = quick_list(s.global_regions, s.global_code, s.recent_global, signed_in);
    auto qf = quick_list(s.foreign_regions, s.foreign_code, s.recent_foreign, signed_in);
    if (qg != s.quick_global || qf != s.quick_foreign) {
        s.quick_global = std::move(qg);
        s.quick_foreign = std::move(qf);
        mask |= kPartView;
    }
    return mask;
}

ViewPart clone_view_part(const VpnState& s) {
    ViewPart v;
    // Clients get a different numbering of the mode: 2 becomes 0, 0 becomes 1, and 1 becomes 2.
    v.effective_mode_c = s.effective_mode == 2 ? 0 : (s.effective_mode == 0 ? 1 : 2);
    v.global_code = s.global_code;
    v.global_name = s.global_name;
    v.local_code = s.local_code;
    v.local_name = s.local_name;
    v.foreign_code = s.foreign_code;
    v.foreign_name = s.foreign_name;
    v.app_select_codes = s.app_select_codes;
    v.app_select_names = s.app_select_names;
    v.global_usable = s.global_usable;
    v.local_usable = s.local_usable;
    v.across_usable = s.across_usable;
    v.app_limit = s.app_limit;
    v.recent_global = s.recent_global;
    v.recent_foreign = s.recent_foreign;
    v.auto_optimize_node = s.auto_optimize_node;
    v.paused_until = s.paused_until;
    v.display1 = s.display1;
    v.display2 = s.display2;
    v.display3 = s.display3;
    v.text_pairs = s.text_pairs;
    v.effective_learn_mode = s.effective_learn_mode;
    v.effective_discovery = s.effective_discovery;
    v.app_usable = s.app_usable;
    v.app_partial_usable = s.app_partial_usable;
    v.have_connected = s.have_connected;
    v.signed_in_first = s.signed_in_first;
    v.global_available = s.global_available;
    v.foreign_available = s.foreign_available;
    v.signed_in_second = s.signed_in_second;
    for (int i = 0; i < 4; ++i) {
        v.view_word1[i] = s.view_word1[i] & 1;
        v.view_word2[i] = s.view_word2[i] & 1;
    }
    v.quick_global = s.quick_global;
    v.quick_foreign = s.quick_foreign;
    v.value64 = s.value64;
    return v;
}

CataloguePart build_catalogue_part(const VpnState& s) {
    CataloguePart c;
    c.global_regions = s.global_regions;
    c.local_regions = s.local_regions;
    c.foreign_regions = s.foreign_regions;
    for (const auto& a : s.apps) {
        if (a.displayed()) c.apps.push_back(a);
    }
    // The order is computed again on the filtered list because its numbers are positions. If the
    // first of two applications is hidden, the second is position 0 here but 1 in s.display_order.
    c.display_order = app_display_order(c.apps);
    return c;
}

// The tags match the part numbers queue_state_parts uses; any tag outside 0 to 3 yields the
// routing part.
StatePart build_part(const VpnState& s, int tag) {
    switch (tag) {
        case 0: return clone_view_part(s);
        case 1: return PresencePart{s.presence};
        case 2: return build_catalogue_part(s);
        case 3: return DetailsPart{s.details_text1, s.details_text2, s.details_text3, s.details_pairs};
        default: return RoutingPart{s.effective_features, s.server_features, s.local_features};
    }
}

}  // namespace tavo::ffi
