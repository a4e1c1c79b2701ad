/*
 * Turns core messages and state snapshots into flat C records that the host can read through plain
 * pointers. Each record is one zeroed block, and what its pointers lead to is held by an
 * ArenaOwner whose address is stored in the record's arena words. An ArenaBuilder collects that
 * storage while the fill functions write the fields, and seal then hands it to the record as the
 * last step. Freeing goes the other way: the arena is found at a fixed offset, its owner is
 * deleted, then the block itself is freed.
 */
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/ffi/messages.hpp"

namespace tavo::ffi {
namespace {

// Written by seal and checked by release_arena, so that the first arena word is treated as a
// pointer only in a record that was sealed.
constexpr uint64_t kArenaMagic = 0x7461766f6172656eULL;

// Everything a record's pointers lead to; the arena's first word points at it.
struct ArenaOwner {
    // Each string sits behind its own pointer because a short std::string keeps its bytes inside
    // the object. If the vector held the strings directly, growing it would move them and leave
    // earlier TavoText pointers dangling.
    std::vector<std::unique_ptr<std::string>> strings;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> shared;
    // Blocks from calloc, released with free. They hold plain C records, so no destructors need to
    // run for their elements.
    std::vector<void*> blocks;
    ~ArenaOwner() {
        for (void* b : blocks) std::free(b);
    }
};

// Owns the arena until seal. If a conversion throws before that, the destructor releases the
// strings and blocks gathered so far. It is not copyable because two builders would delete the
// same owner.
class ArenaBuilder {
public:
    ArenaBuilder() : owner_(new ArenaOwner) {}
    ~ArenaBuilder() { delete owner_; }
    ArenaBuilder(const ArenaBuilder&) = delete;
    ArenaBuilder& operator=(const ArenaBuilder&) = delete;

    // Keeps the string's buffer alive in the arena; no copy of the bytes.
    TavoText text(std::string&& s) {
        // Empty text becomes a null pointer with length 0, so readers must go by the length and
        // not expect a valid pointer.
        if (s.empty()) return {nullptr, 0};
        auto holder = std::make_unique<std::string>(std::move(s));
        // The pointer is taken after the string has moved into its holder, since moving a short
        // string changes the address of its bytes. Moving the holder into the vector afterwards
        // leaves the string where it is.
        TavoText t{reinterpret_cast<const uint8_t*>(holder->data()), holder->size()};
        owner_->strings.push_back(std::move(holder));
        return t;
    }
    // Copies first, then hands the copy to the move overload. The const inputs of the fill
    // functions come through here, so the record does not depend on the source staying alive.
    TavoText text(const std::string& s) { return text(std::string(s)); }
    // Keeps a share of the bytes in the arena; no copy.
    TavoText text(std::shared_ptr<const std::vector<uint8_t>> b) {
        if (!b || b->empty()) return {nullptr, 0};
        // The view is read before b is moved into the arena, because b is empty after that move.
        // The bytes stay put, as only the shared pointer moves.
        TavoText t{b->data(), b->size()};
        owner_->shared.push_back(std::move(b));
        return t;
    }

    // Returns n zeroed elements owned by the arena, or null for n = 0. Zeroing matters: the fill
    // functions write optional fields only when they have a value, and the matching present flags
    // must otherwise read 0.
    template <typename T>
    T* array(size_t n) {
        if (n == 0) return nullptr;
        void* p = std::calloc(n, sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        owner_->blocks.push_back(p);
        return static_cast<T*>(p);
    }

    // An empty input gives a null array with count 0. Otherwise the array and each item's bytes
    // are separate arena allocations, all released together with the record.
    TavoList text_list(const std::vector<std::string>& items) {
        TavoText* arr = array<TavoText>(items.size());
        for (size_t i = 0; i < items.size(); ++i) arr[i] = text(items[i]);
        return {arr, items.size()};
    }

    // Keeps the order and any repeated names of the source pairs, since it copies them one for one
    // and does not merge.
    TavoList pair_list(const PairList& pairs) {
        StringPairRecord* arr = array<StringPairRecord>(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            arr[i].name = text(pairs[i].first);
            arr[i].value = text(pairs[i].second);
        }
        return {arr, pairs.size()};
    }

    // Moves ownership into the record's arena words.
    void seal(RecordArena* arena) {
        // Must be the last use of the builder. Clearing owner_ stops the destructor from deleting
        // what the record now owns, and any later text or array call that stores something would
        // go through a null pointer.
        std::memset(arena, 0, sizeof(*arena));
        arena->words[0] = reinterpret_cast<uint64_t>(owner_);
        arena->words[1] = kArenaMagic;
        owner_ = nullptr;
    }

private:
    ArenaOwner* owner_;
};

// The record itself comes from calloc and is not listed in the arena, so it is released by the
// std::free in free_record. Fields that a converter leaves alone read as zero or null.
template <typename R>
R* alloc_record() {
    void* p = std::calloc(1, sizeof(R));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<R*>(p);
}

// Presence and content are separate: an empty string that is set gives present = 1 with a null
// pointer and length 0, while a missing one gives present = 0.
TavoOptionalText opt_text(ArenaBuilder& a, const std::optional<std::string>& t) {
    TavoOptionalText o{};
    if (t) {
        o.present = 1;
        o.text = a.text(*t);
    }
    return o;
}

// Only the field that matches the type is written. With type 2, for example, int_value is set
// while the text and list stay null and bool_value stays 0; an unlisted type leaves all four zero.
void fill_pref_value(ArenaBuilder& a, PrefValueRecord& r, const std::string& key, const PrefValue& v) {
    r.key = a.text(key);
    r.type = v.type;
    switch (v.type) {
        case 1: r.bool_value = v.b ? 1 : 0; break;
        case 2: r.int_value = v.i; break;
        case 3: r.text_value = a.text(v.s); break;
        case 4: r.list_value = a.text_list(v.list); break;
        default: break;
    }
}

// Reduces a byte to its lowest bit, so 3 becomes 1 but 2 becomes 0. This is not a test for
// non-zero.
uint8_t bit(uint8_t b) { return b & 1; }

// Declared ahead because region_list, defined before it, calls it for each element.
void fill_region(ArenaBuilder& a, RegionRecord& r, const RegionEntry& e);

void fill_node(ArenaBuilder& a, NodeRecord& r, const Node& n) {
    r.type = a.text(n.type);
    r.addr = a.text(n.addr);
    // A present but empty list differs from an absent one: the flag is 1 with count 0 instead of
    // flag 0. The same holds for short_ids below.
    if (n.domains) {
        r.domains_present = 1;
        r.domains = a.text_list(*n.domains);
    }
    if (n.short_ids) {
        r.short_ids_present = 1;
        uint64_t* ids = a.array<uint64_t>(n.short_ids->size());
        for (size_t i = 0; i < n.short_ids->size(); ++i) ids[i] = (*n.short_ids)[i];
        r.short_ids = {ids, n.short_ids->size()};
    }
    if (n.pub_key) {
        r.pub_key_present = 1;
        r.pub_key = a.text(*n.pub_key);
    }
}

// Shared by the catalogue's three region lists and by the regions of each app, so a change to the
// region layout reaches both places.
TavoList region_list(ArenaBuilder& a, const std::vector<RegionEntry>& list) {
    RegionRecord* arr = a.array<RegionRecord>(list.size());
    for (size_t i = 0; i < list.size(); ++i) fill_region(a, arr[i], list[i]);
    return {arr, list.size()};
}

void fill_region(ArenaBuilder& a, RegionRecord& r, const RegionEntry& e) {
    r.code = a.text(e.code);
    r.name = a.text(e.name);
    r.trans_name = a.text(e.trans_name);
    r.usable = e.usable;
    r.selectable = e.selectable;
    r.is_select = e.is_select;
    r.is_favorite = e.is_favorite;
    // Builds the tree from the outside in: one array of groups, then one array of nodes per group.
    // A group without nodes keeps its name and gets a null node array with count 0.
    NodeGroupRecord* groups = a.array<NodeGroupRecord>(e.groups.size());
    for (size_t g = 0; g < e.groups.size(); ++g) {
        groups[g].name = a.text(e.groups[g].name);
        const auto& nodes = e.groups[g].nodes;
        NodeRecord* nr = a.array<NodeRecord>(nodes.size());
        for (size_t k = 0; k < nodes.size(); ++k) fill_node(a, nr[k], nodes[k]);
        groups[g].nodes = {nr, nodes.size()};
    }
    r.node_groups = {groups, e.groups.size()};
    // The three derived values are matched by position, so the producer of e.derived and these
    // lines must agree on the order.
    r.selectable_now = e.derived[0];
    r.locked = e.derived[1];
    r.usable_now = e.derived[2];
    if (e.distance_rank) {
        r.distance_rank_present = 1;
        r.distance_rank = *e.distance_rank;
    }
}

void fill_app(ArenaBuilder& a, AppRecord& r, const AppEntry& e) {
    r.text1 = a.text(e.name);
    r.text2 = a.text(e.favicon_url);
    r.flag1 = e.selectable;
    // Each optional member sets its own present flag, because zero or empty text can be a real
    // value. A reader has to check the flag before the field beside it.
    if (e.select) {
        r.text3_present = 1;
        r.text3 = a.text(*e.select);
    }
    r.flag2 = e.usable;
    r.flag3 = e.direct;
    r.regions = region_list(a, e.regions);
    r.text_list1 = a.text_list(e.favorites);
    if (e.restore) {
        r.text4_present = 1;
        r.text4 = a.text(*e.restore);
    }
    r.text_list2 = a.text_list(e.recent);
    if (e.last_used_at) {
        r.value1_present = 1;
        r.value1 = *e.last_used_at;
    }
    if (e.classify) {
        r.value2_present = 1;
        r.value2 = *e.classify;
    }
    if (e.classify_name) {
        r.text5_present = 1;
        r.text5 = a.text(*e.classify_name);
    }
    for (int i = 0; i < 4; ++i) r.derived[i] = e.derived[i];
}

// Writes into a record that the caller has already zeroed; paused_until is the one member that may
// be left untouched. The same function serves a stand-alone view part and the view embedded in
// VpnInitRecord.
void fill_view(ArenaBuilder& a, ViewPartRecord& r, const ViewPart& v) {
    r.effective_mode = v.effective_mode_c;
    r.global_code = a.text(v.global_code);
    r.global_name = a.text(v.global_name);
    r.local_code = a.text(v.local_code);
    r.local_name = a.text(v.local_name);
    r.foreign_code = a.text(v.foreign_code);
    r.foreign_name = a.text(v.foreign_name);
    r.app_select_codes = a.pair_list(v.app_select_codes);
    r.app_select_names = a.pair_list(v.app_select_names);
    r.global_usable = v.global_usable;
    r.local_usable = v.local_usable;
    r.across_usable = v.across_usable;
    r.app_limit = v.app_limit;
    r.recent_global = a.text_list(v.recent_global);
    r.recent_foreign = a.text_list(v.recent_foreign);
    r.auto_optimize_node = v.auto_optimize_node;
    if (v.paused_until) {
        r.paused_until_present = 1;
        r.paused_until = *v.paused_until;
    }
    r.display1 = a.text(v.display1);
    r.display2 = a.text(v.display2);
    r.display3 = a.text(v.display3);
    r.text_pairs = a.pair_list(v.text_pairs);
    r.effective_learn_mode = v.effective_learn_mode;
    r.effective_discovery = v.effective_discovery;
    r.app_usable = v.app_usable;
    r.app_partial_usable = v.app_partial_usable;
    r.have_connected_vpn_success = v.have_connected;
    r.signed_in_first = v.signed_in_first;
    r.global_available = v.global_available;
    r.foreign_available = v.foreign_available;
    r.signed_in_second = v.signed_in_second;
    for (int i = 0; i < 4; ++i) {
        // Only the low bit of each view word element reaches the host, so an element of 2 arrives
        // as 0.
        r.view_word1[i] = bit(v.view_word1[i]);
        r.view_word2[i] = bit(v.view_word2[i]);
    }
    r.quick_global = a.text_list(v.quick_global);
    r.quick_foreign = a.text_list(v.quick_foreign);
    r.value64 = v.value64;
}

// Needs no ArenaBuilder, because it copies numbers and flags and no text.
void fill_presence(PresencePartRecord& r, const PresencePart& p) {
    r.connect_status = p.presence.status;
    if (p.presence.connected_since) {
        r.connected_since_present = 1;
        r.connected_since = *p.presence.connected_since;
    }
    for (int i = 0; i < 3; ++i) r.status_flags[i] = p.presence.flags[i];
    r.status_revision = p.presence.revision;
}

void fill_catalogue(ArenaBuilder& a, CataloguePartRecord& r, const CataloguePart& c) {
    r.global_regions = region_list(a, c.global_regions);
    r.local_regions = region_list(a, c.local_regions);
    r.foreign_regions = region_list(a, c.foreign_regions);
    AppRecord* apps = a.array<AppRecord>(c.apps.size());
    for (size_t i = 0; i < c.apps.size(); ++i) fill_app(a, apps[i], c.apps[i]);
    r.apps = {apps, c.apps.size()};
    // The order is copied as plain 32-bit numbers, without checking them against the number of
    // apps.
    uint32_t* order = a.array<uint32_t>(c.display_order.size());
    for (size_t i = 0; i < c.display_order.size(); ++i) order[i] = c.display_order[i];
    r.display_order = {order, c.display_order.size()};
}

void fill_details(ArenaBuilder& a, DetailsPartRecord& r, const DetailsPart& d) {
    r.text1 = opt_text(a, d.text1);
    r.text2 = opt_text(a, d.text2);
    r.text3 = opt_text(a, d.text3);
    r.pairs = a.pair_list(d.pairs);
}

void fill_features(uint8_t out[4], const RoutingFeatures& f) {
    for (int i = 0; i < 4; ++i) out[i] = bit(f.f[i]);
}

// The feature bytes are filled in only when the state is Value. In other states they stay zero, so
// a reader must look at the state first to tell "all off" from "no value".
void fill_routing(RoutingPartRecord& r, const RoutingPart& p) {
    fill_features(r.effective, p.effective);
    r.server_state = static_cast<uint32_t>(p.server.state);
    if (p.server.state == FeatureState::Value) fill_features(r.server, p.server.value);
    r.local_state = static_cast<uint32_t>(p.local.state);
    if (p.local.state == FeatureState::Value) fill_features(r.local, p.local.value);
}

// Converts seconds and nanoseconds to microseconds, rounding down and stopping at the maximum
// instead of wrapping. For example, 2 seconds and 1500 nanoseconds give 2000001.
uint64_t step_micros(const ProbeStep& s) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (s.seconds > kMax / 1000000ULL) return kMax;
    uint64_t us = s.seconds * 1000000ULL;
    uint64_t extra = s.nanos / 1000U;
    // The first check covers the multiplication, this one the addition. With 18446744073709
    // seconds the product still fits but leaves room for only 551615 microseconds, so 999999 extra
    // ones give kMax.
    if (kMax - us < extra) return kMax;
    return us + extra;
}

// Visitor with one overload per message type. Each allocates its record, fills it through the
// shared builder and seals it. Since seal gives the arena away, a Converter handles exactly one
// message. The overloads take non-const references so that they can move strings out, which leaves
// the message's text fields used up afterwards.
struct Converter {
    ArenaBuilder a;

    void* operator()(ExchangeReplyMsg& m) {
        auto* r = alloc_record<ExchangeReplyRecord>();
        r->request_id = m.request_id;
        r->origin = m.origin;
        r->client_kind = m.client_kind;
        r->method = m.method;
        r->name = a.text(std::move(m.name));
        r->target = a.text(std::move(m.target));
        r->status = m.status;
        r->failure_kind = m.failure_kind;
        r->failure_message = a.text(std::move(m.failure_message));
        r->headers = a.pair_list(m.headers);
        // With no envelope the flag, code and message all stay zero, so a code of 0 means
        // something only when envelope_present is 1.
        if (m.envelope) {
            r->envelope_present = 1;
            r->envelope_code = m.envelope->first;
            r->envelope_message = a.text(std::move(m.envelope->second));
        }
        r->unauthorised = m.unauthorised;
        r->envelope_data = a.text(std::move(m.envelope_data));
        r->body = a.text(std::move(m.body));
        r->api_host = a.text(std::move(m.api_host));
        // Computed here and not carried in the message. Origin 4 with client_kind 0 gives 1, while
        // origin 4 with client_kind 1, or origin 3 with any kind, gives 0.
        r->speed_sample = ((m.origin == 2 || m.origin == 4) && m.client_kind == 0) ? 1 : 0;
        r->timings = a.text(std::move(m.timings));
        r->duration_ms = m.duration_ms;
        a.seal(&r->arena);
        return r;
    }
    void* operator()(LogMsg& m) {
        auto* r = alloc_record<LogRecord>();
        r->request_id = m.request_id;
        r->level = m.level;
        r->category = m.category;
        r->text = a.text(std::move(m.text));
        a.seal(&r->arena);
        return r;
    }
    void* operator()(BytesMsg& m) {
        auto* r = alloc_record<BytesRecord>();
        r->bytes = a.text(std::move(m.bytes));
        a.seal(&r->arena);
        return r;
    }
    void* operator()(EndpointListMsg& m) {
        auto* r = alloc_record<EndpointListRecord>();
        r->request_id = m.request_id;
        r->success = m.success;
        // The array belongs to the arena, so the entries and their text live exactly as long as
        // the list record.
        auto* arr = a.array<EndpointEntryRecord>(m.entries.size());
        for (size_t i = 0; i < m.entries.size(); ++i) {
            auto& e = m.entries[i];
            arr[i].type = e.type;
            arr[i].base_url = a.text(std::move(e.base_url));
            arr[i].ip = a.text(std::move(e.ip));
            arr[i].port = e.port;
            arr[i].domain = a.text(std::move(e.domain));
            arr[i].current = e.current;
            arr[i].host_text = a.text(std::move(e.host_text));
        }
        r->entries = {arr, m.entries.size()};
        a.seal(&r->arena);
        return r;
    }
    void* operator()(ResolvedEndpointMsg& m) {
        auto* r = alloc_record<ResolvedEndpointRecord>();
        r->resolved_base_url = opt_text(a, m.resolved_base_url);
        r->wildcard_label = opt_text(a, m.wildcard_label);
        r->resolved_endpoint = opt_text(a, m.resolved_endpoint);
        a.seal(&r->arena);
        return r;
    }
    void* operator()(CommandResultMsg& m) {
        auto* r = alloc_record<CommandResultRecord>();
        r->request_id = m.request_id;
        r->outcome = m.outcome;
        r->text1 = a.text(std::move(m.text1));
        r->text2 = a.text(std::move(m.text2));
        r->text3 = a.text(std::move(m.text3));
        r->code = m.code;
        r->flag = m.flag;
        // The names are moved out of the message and the numbers copied. The order of the values
        // is kept.
        auto* vals = a.array<CommandValueRecord>(m.values.size());
        for (size_t i = 0; i < m.values.size(); ++i) {
            vals[i].name = a.text(std::move(m.values[i].first));
            vals[i].value = m.values[i].second;
        }
        r->values = {vals, m.values.size()};
        r->code2 = m.code2;
        r->stage = m.stage;
        a.seal(&r->arena);
        return r;
    }
    void* operator()(HostCallMsg& m) {
        auto* r = alloc_record<HostCallRecord>();
        r->call_id = m.call_id;
        r->call = a.text(std::move(m.call));
        a.seal(&r->arena);
        return r;
    }
    void* operator()(StatePartMsg& m) {
        auto* r = alloc_record<StatePartRecord>();
        // The tag is the index of the variant's active alternative and tells the reader which one
        // of the five pointers is set; the others stay null. Reordering the variant therefore
        // changes what the host sees, and this switch must follow.
        r->tag = static_cast<uint32_t>(m.part.index());
        switch (m.part.index()) {
            case 0: {
                // A one-element arena array, so the part is released with its record and needs no
                // free call of its own.
                auto* p = a.array<ViewPartRecord>(1);
                fill_view(a, *p, std::get<0>(m.part));
                r->view = p;
                break;
            }
            case 1: {
                auto* p = a.array<PresencePartRecord>(1);
                fill_presence(*p, std::get<1>(m.part));
                r->presence = p;
                break;
            }
            case 2: {
                auto* p = a.array<CataloguePartRecord>(1);
                fill_catalogue(a, *p, std::get<2>(m.part));
                r->catalogue = p;
                break;
            }
            case 3: {
                auto* p = a.array<DetailsPartRecord>(1);
                fill_details(a, *p, std::get<3>(m.part));
                r->details = p;
                break;
            }
            // Handles index 4, the routing part. On another index std::get<4> would throw.
            default: {
                auto* p = a.array<RoutingPartRecord>(1);
                fill_routing(*p, std::get<4>(m.part));
                r->routing = p;
                break;
            }
        }
        a.seal(&r->arena);
        return r;
    }
    void* operator()(PrefWriteBackMsg& m) {
        auto* r = alloc_record<PrefWriteBackRecord>();
        // Key and value are copied, not moved, because fill_pref_value takes const references. It
        // is shared with the preference list below.
        fill_pref_value(a, r->value, m.key, m.value);
        a.seal(&r->arena);
        return r;
    }
    void* operator()(UiEventMsg& m) {
        auto* r = alloc_record<UiEventRecord>();
        r->kind = m.kind;
        r->flag = m.flag;
        r->text1 = a.text(std::move(m.text1));
        r->text2 = a.text(std::move(m.text2));
        a.seal(&r->arena);
        return r;
    }
    void* operator()(PrefListMsg& m) {
        auto* r = alloc_record<PrefListRecord>();
        auto* arr = a.array<PrefValueRecord>(m.entries.size());
        for (size_t i = 0; i < m.entries.size(); ++i) fill_pref_value(a, arr[i], m.entries[i].key, m.entries[i].value);
        r->values = {arr, m.entries.size()};
        a.seal(&r->arena);
        return r;
    }
    void* operator()(ProbeReplyMsg& m) {
        auto* r = alloc_record<ProbeReplyRecord>();
        r->session_id = m.session_id;
        r->outcome = m.outcome;
        auto* steps = a.array<ProbeStepRecord>(m.steps.size());
        for (size_t i = 0; i < m.steps.size(); ++i) {
            // Saturates for huge durations, as step_micros describes, so an elapsed time never
            // wraps round to a small number.
            steps[i].elapsed_us = step_micros(m.steps[i]);
            steps[i].stage = a.text(std::move(m.steps[i].stage));
        }
        r->steps = {steps, m.steps.size()};
        r->last_stage = a.text(std::move(m.last_stage));
        r->error = a.text(std::move(m.error));
        a.seal(&r->arena);
        return r;
    }
    void* operator()(ApiSpeedTestMsg& m) {
        auto* r = alloc_record<ApiSpeedTestRecord>();
        r->trigger = m.trigger;
        r->flag = m.flag;
        auto* arr = a.array<ApiSpeedTestEntryRecord>(m.entries.size());
        for (size_t i = 0; i < m.entries.size(); ++i) {
            auto& e = m.entries[i];
            auto& o = arr[i];
            o.endpoint_type = e.endpoint_type;
            o.key = a.text(std::move(e.key));
            if (e.domain) {
                o.domain_present = 1;
                o.domain = a.text(std::move(*e.domain));
            }
            o.wildcard = e.wildcard;
            o.from_base_list = e.from_base_list;
            o.reused = e.reused;
            o.selected = e.selected;
            o.result = e.result;
            // A latency of 0 with its flag set is a measured value; without the flag there was
            // none. The status and error text below follow the same pattern.
            if (e.latency_ms) {
                o.latency_present = 1;
                o.latency_ms = *e.latency_ms;
            }
            o.elapsed_ms = e.elapsed_ms;
            if (e.status) {
                o.status_present = 1;
                o.status = *e.status;
            }
            if (e.error) {
                o.error_present = 1;
                o.error = a.text(std::move(*e.error));
            }
        }
        r->entries = {arr, m.entries.size()};
        a.seal(&r->arena);
        return r;
    }
};

// Deletes the owner, and through it the strings, shared bytes and blocks. A record that was never
// sealed has zeroed words, fails the check and is left as it is.
void release_arena(RecordArena* arena) {
    if (arena->words[1] != kArenaMagic) return;
    delete reinterpret_cast<ArenaOwner*>(arena->words[0]);
    arena->words[0] = 0;
    arena->words[1] = 0;
}

}  // namespace

// Payload is the byte offset of the arena words, that is, the size of the fields in front of them.
// A record type whose fields grow needs another offset, or the magic word is looked for in the
// wrong place.
template <size_t Payload>
void free_record(void* record) {
    if (record == nullptr) return;
    // The arena goes first, because its words lie inside the block that the next line frees.
    release_arena(reinterpret_cast<RecordArena*>(static_cast<char*>(record) + Payload));
    std::free(record);
}

extern "C" {
// The number in each name is the arena's byte offset, so record types with equal payload sizes
// share one function. Passing null does nothing.
void tavo_free_p16(void* r) { free_record<16>(r); }
void tavo_free_p24(void* r) { free_record<24>(r); }
void tavo_free_p32(void* r) { free_record<32>(r); }
void tavo_free_p40(void* r) { free_record<40>(r); }
void tavo_free_p48(void* r) { free_record<48>(r); }
void tavo_free_p64(void* r) { free_record<64>(r); }
void tavo_free_p72(void* r) { free_record<72>(r); }
void tavo_free_p96(void* r) { free_record<96>(r); }
void tavo_free_p208(void* r) { free_record<208>(r); }
void tavo_free_p632(void* r) { free_record<632>(r); }
}

// Returns the message kind and a record that the caller now owns. The message's movable contents
// are used up.
std::pair<int32_t, void*> reply_to_c_record(CoreMessage&& message) {
    int32_t kind = message_kind(message);
    Converter conv;
    // The message is passed as an lvalue on purpose: the overloads take non-const references,
    // which would not bind to the alternatives of an rvalue variant.
    void* rec = std::visit(conv, message);
    return {kind, rec};
}

// Maps a kind to the offset of its record, so it has to stay in step with message_kind and the
// record layouts. Kinds 1 and 3, for example, both keep their arena at byte 32. An unlisted kind
// frees nothing.
void free_record_of_kind(int32_t kind, void* record) {
    switch (kind) {
        case 0: tavo_free_p208(record); break;
        case 1: case 3: tavo_free_p32(record); break;
        case 2: case 10: tavo_free_p16(record); break;
        case 4: tavo_free_p72(record); break;
        case 5: tavo_free_p96(record); break;
        case 6: case 12: tavo_free_p24(record); break;
        case 7: tavo_free_p48(record); break;
        case 8: case 11: tavo_free_p64(record); break;
        case 9: tavo_free_p40(record); break;
        default: break;
    }
}

// Embeds all five parts directly in one record, unlike a StatePartRecord, which points to a single
// part. One arena serves the whole snapshot, so one free call releases it.
VpnInitRecord* build_init_record(const ViewPart& view, const PresencePart& presence, const CataloguePart& cat,
                                 const DetailsPart& details, const RoutingPart& routing, bool token_present,
                                 int64_t user_id, std::string email) {
    ArenaBuilder a;
    auto* r = alloc_record<VpnInitRecord>();
    fill_view(a, r->view, view);
    fill_presence(r->presence, presence);
    fill_catalogue(a, r->catalogue, cat);
    fill_details(a, r->details, details);
    fill_routing(r->routing, routing);
    r->token_present = token_present;
    r->user_id = user_id;
    r->email = a.text(std::move(email));
    a.seal(&r->arena);
    return r;
}

BytesRecord* build_bytes_record(std::string bytes) {
    ArenaBuilder a;
    auto* r = alloc_record<BytesRecord>();
    r->bytes = a.text(std::move(bytes));
    a.seal(&r->arena);
    return r;
}

// Wraps the list in a CoreMessage to reuse the Converter overload. The kind is dropped because the
// return type already fixes the record type.
EndpointListRecord* build_endpoint_list_record(EndpointListMsg&& msg) {
    CoreMessage m{std::move(msg)};
    return static_cast<EndpointListRecord*>(reply_to_c_record(std::move(m)).second);
}

}  // namespace tavo::ffi

namespace tavo::ffi {
// Copies each key into the arena, so the returned list does not refer back to the caller's rows.
PrefSpecList* build_pref_spec_list(const PrefSpecRow* rows, size_t count) {
    ArenaBuilder a;
    auto* r = alloc_record<PrefSpecList>();
    auto* arr = a.array<PrefSpec>(count);
    for (size_t i = 0; i < count; ++i) {
        arr[i].key = a.text(std::string(rows[i].key));
        arr[i].value_type = rows[i].type;
        arr[i].role = rows[i].role;
    }
    r->entries = arr;
    r->count = count;
    a.seal(&r->arena);
    return r;
}
}  // namespace tavo::ffi
