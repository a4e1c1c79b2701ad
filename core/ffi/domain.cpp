/*
 * Owns the process-wide domain context and every step that changes its VPN state on behalf of
 * clients. The first init builds the state from stored preferences; later changes follow one path:
 * alter the state under state_m, derive the view, queue the parts that moved, release the lock,
 * send the queue, then write the preference back. list_writer and scalar_writer carry that path
 * for most setters. Other data of the context has its own mutex, taken in short blocks, and
 * state_m is released before anything is sent or written. The *_impl functions at the end are the
 * entry points, which hop to the core runtime before touching the context.
 */
#include "core/ffi/domain.hpp"
#include "core/ffi/vpn_flow.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>

#include "core/ffi/runtime.hpp"
#include "core/ffi/secrets.hpp"
#include "core/ffi/text.hpp"

namespace tavo::ffi {
namespace {

// Guards the g_domain pointer alone; the contents of the context have their own mutexes.
std::mutex g_domain_m;
std::shared_ptr<DomainContext>* g_domain = nullptr;  // never destroyed
// Set while this thread is sending the queue in flush_ui_events, so that a nested call can return
// instead of locking flush_m a second time.
thread_local bool t_draining = false;

const std::vector<PrefEntry> kNoPrefs;

// Copies foreign records into owned entries. A null array counts as an empty list and succeeds. A
// type above 4 fails the whole read, and `out` may then already hold the entries before it, so
// callers must discard it.
bool read_pref_list(const PrefValueRecord* records, uint64_t count, std::vector<PrefEntry>& out) {
    if (records == nullptr) return true;
    for (uint64_t i = 0; i < count; ++i) {
        const PrefValueRecord& r = records[i];
        if (r.type > 4) return false;
        PrefEntry e;
        e.key = read_text(r.key);
        e.value.type = r.type;
        switch (r.type) {
            case 1: e.value.b = r.bool_value != 0; break;
            case 2: e.value.i = r.int_value; break;
            case 3: e.value.s = read_text(r.text_value); break;
            case 4:
                e.value.list = read_text_list(static_cast<const TavoText*>(r.list_value.ptr), r.list_value.count);
                break;
            // Type 0 carries no value, so just the key and the type are kept.
            default: break;
        }
        out.push_back(std::move(e));
    }
    return true;
}

// Gives a value only when the key is present and was stored with the requested type: 1 bool, 2
// integer, 3 text, 4 list. A value of another type reads as absent, so the caller's default
// stands.
template <typename T>
std::optional<T> typed(const std::vector<PrefEntry>& list, std::string_view key);
template <>
std::optional<bool> typed<bool>(const std::vector<PrefEntry>& l, std::string_view k) {
    auto v = find_pref(l, k);
    if (v && v->type == 1) return v->b;
    return std::nullopt;
}
template <>
std::optional<int64_t> typed<int64_t>(const std::vector<PrefEntry>& l, std::string_view k) {
    auto v = find_pref(l, k);
    if (v && v->type == 2) return v->i;
    return std::nullopt;
}
template <>
std::optional<std::string> typed<std::string>(const std::vector<PrefEntry>& l, std::string_view k) {
    auto v = find_pref(l, k);
    if (v && v->type == 3) return v->s;
    return std::nullopt;
}
template <>
std::optional<std::vector<std::string>> typed<std::vector<std::string>>(const std::vector<PrefEntry>& l,
                                                                        std::string_view k) {
    auto v = find_pref(l, k);
    if (v && v->type == 4) return v->list;
    return std::nullopt;
}

// An absent key gives nullopt and not an empty list, which lets the caller keep what the state
// already has.
std::optional<std::vector<RegionEntry>> load_regions(const std::vector<PrefEntry>& owned, const char* key) {
    auto texts = typed<std::vector<std::string>>(owned, key);
    if (!texts) return std::nullopt;
    return read_cached_regions(*texts);
}

// What one init call returns, copied while state_m is held so that the five parts belong to the
// same moment. The token, user and email fields are filled from the caller's input values and keep
// their defaults when none were given.
struct InitSnapshot {
    ViewPart view;
    PresencePart presence;
    CataloguePart catalogue;
    DetailsPart details;
    RoutingPart routing;
    bool token_present = false;
    int64_t user_id = 0;
    std::string email;
};

// Starts from the defaults and overwrites a field only where a usable stored value exists. The
// keys and types read here must match those the persist methods below write, or a setting would be
// lost at the next start.
VpnState load_first_state(const std::vector<PrefEntry>& owned, const VpnInputs& inputs) {
    VpnState s = build_default_vpn_state(inputs.label_auto);
    RoutingFeatures server = parse_routing_features(typed<std::string>(owned, "com.tavo.cc/routingFeaturesServer"));
    RoutingFeatures local = parse_routing_features(typed<std::string>(owned, "com.tavo.cc/routingFeatures"));
    s.server_features = {FeatureState::Value, server};
    s.local_features = {FeatureState::Value, local};
    s.effective_features = merge_routing_features(server, local, inputs.routing_override_available);
    auto mode = typed<int64_t>(owned, "mode");
    // Only 0 and 1 are stored modes; a missing key or any other number means 2. sync_mode_state
    // relies on this when it removes the key for mode 2.
    s.mode = (mode && (*mode == 0 || *mode == 1)) ? static_cast<uint8_t>(*mode) : 2;
    if (auto v = typed<bool>(owned, "global.usable")) s.global_usable = *v;
    if (auto v = typed<bool>(owned, "localUsable")) s.local_usable = *v;
    if (auto v = typed<bool>(owned, "acrossUsable")) s.across_usable = *v;
    if (auto v = typed<int64_t>(owned, "appLimit")) s.app_limit = *v;
    if (auto v = typed<std::string>(owned, "global.select.code")) s.global_code = *v;
    if (auto v = typed<std::string>(owned, "global.select.name")) s.global_name = *v;
    if (auto v = typed<std::string>(owned, "local.select.code")) s.local_code = *v;
    if (auto v = typed<std::string>(owned, "local.select.name")) s.local_name = *v;
    if (auto v = typed<std::string>(owned, "foreign.select.code")) s.foreign_code = *v;
    if (auto v = typed<std::string>(owned, "foreign.select.name")) s.foreign_name = *v;
    if (auto v = typed<std::vector<std::string>>(owned, "app.select.code")) s.app_select_codes = pairs_to_map(*v);
    if (auto v = typed<std::vector<std::string>>(owned, "app.select.name")) s.app_select_names = pairs_to_map(*v);
    if (auto v = typed<std::vector<std::string>>(owned, "cache.recent.global")) s.recent_global = *v;
    if (auto v = typed<std::vector<std::string>>(owned, "cache.recent.foreign")) s.recent_foreign = *v;
    if (auto v = typed<bool>(owned, "com.tavo.cc/autoOptimizeNode")) s.auto_optimize_node = *v;
    s.paused_until = typed<int64_t>(owned, "com.tavo.cc/autoOptimizePausedUntil");
    auto learn = typed<int64_t>(owned, "com.tavo.cc/appLearnMode");
    // A missing or unknown number falls back to 0, so a stored 7 loads as 0.
    s.app_learn_mode = (learn && (*learn == 1 || *learn == 2)) ? static_cast<uint8_t>(*learn) : 0;
    auto disc = typed<bool>(owned, "com.tavo.cc/appDiscovery");
    // Without a stored choice, discovery follows the learn mode: on for mode 0, off for 1 and 2.
    // The learn mode must therefore be loaded first.
    s.app_discovery = disc ? *disc : (s.app_learn_mode == 0);
    s.app_auto_apply = typed<bool>(owned, "com.tavo.cc/appAutoApply").value_or(false);
    if (auto v = typed<bool>(owned, "com.tavo.cc/appUsable")) s.app_usable = *v;
    if (auto v = typed<bool>(owned, "com.tavo.cc/appPartialUsable")) s.app_partial_usable = *v;
    if (auto v = typed<bool>(owned, "com.tavo.cc/haveConnectedVpnSuccess")) s.have_connected = *v;
    if (auto v = load_regions(owned, "cache.region.global")) s.global_regions = std::move(*v);
    if (auto v = load_regions(owned, "cache.region.local")) s.local_regions = std::move(*v);
    if (auto v = load_regions(owned, "cache.region.foreign")) s.foreign_regions = std::move(*v);
    if (auto texts = typed<std::vector<std::string>>(owned, "cache.app"))
        if (auto apps = read_app_json(*texts)) s.apps = std::move(*apps);
    // Must come last, since it reads the fields loaded above. Its mask is dropped because the init
    // snapshot carries the complete parts anyway.
    derive_view_state(s, inputs);
    return s;
}

// Creates the context on the first start. On a later one the stored values in `owned` are ignored
// and just the inputs are applied, because the live state is newer than what the client read from
// storage. In both cases the client is subscribed and given a snapshot.
std::optional<InitSnapshot> load_persisted_state(std::vector<PrefEntry> owned, VpnInputs inputs,
                                                 std::optional<std::vector<PrefEntry>> input_values,
                                                 uint64_t client) {
    // Input values, when given, replace these seven fields completely. A key missing from them
    // resets its field, so a list without the token key leaves an empty token even if the config's
    // inputs carried one.
    if (input_values) {
        const auto& iv = *input_values;
        inputs.token = typed<std::string>(iv, "com.tavo.cc/token").value_or("");
        inputs.device_id = typed<std::string>(iv, "com.tavo.cc/deviceId").value_or("");
        inputs.user_id = typed<int64_t>(iv, "com.tavo.cc/userId").value_or(0);
        inputs.email = typed<std::string>(iv, "user.email").value_or("");
        inputs.network_lock_checked = typed<bool>(iv, "com.tavo.cc/networkLockChecked").value_or(false);
        inputs.socks5_enabled = typed<bool>(iv, "com.tavo.cc/socks5Enabled").value_or(false);
        inputs.mesh_enabled = typed<bool>(iv, "com.tavo.cc/meshEnabled").value_or(false);
    }
    InitSnapshot snap;
    if (input_values) {
        auto tok = typed<std::string>(*input_values, "com.tavo.cc/token");
        snap.token_present = tok && !tok->empty();
        snap.user_id = typed<int64_t>(*input_values, "com.tavo.cc/userId").value_or(0);
        snap.email = typed<std::string>(*input_values, "user.email").value_or("");
    }
    std::shared_ptr<DomainContext> ctx = domain();
    if (!ctx) {
        // The state is built before g_domain_m is taken, so that lock covers no more than the
        // check and the publication of the pointer.
        VpnState state = load_first_state(owned, inputs);
        set_session_token(inputs.token);
        auto fresh = std::make_shared<DomainContext>();
        // Kept so that code holding a plain reference can obtain a shared pointer for work that
        // outlives the call. It is read back through lock(), so it does not keep the context alive
        // by itself.
        fresh->self = fresh;
        fresh->state = std::move(state);
        fresh->inputs = inputs;
        std::lock_guard<std::mutex> lk(g_domain_m);
        if (g_domain == nullptr) {
            g_domain = new std::shared_ptr<DomainContext>(fresh);
            ctx = fresh;
        } else {
            ctx = *g_domain;  // another start won; keep its inputs
        }
    } else {
        apply_vpn_inputs(*ctx, inputs);
    }
    // Subscribing and copying happen under one lock. Otherwise a change made between the two would
    // be either missing from the snapshot and never queued for this client, or queued ahead of it.
    std::lock_guard<std::mutex> lk(ctx->state_m);
    ctx->state.subscribers.insert(client);
    snap.view = clone_view_part(ctx->state);
    snap.presence = PresencePart{ctx->state.presence};
    snap.catalogue = build_catalogue_part(ctx->state);
    snap.details = std::get<DetailsPart>(build_part(ctx->state, 3));
    snap.routing = std::get<RoutingPart>(build_part(ctx->state, 4));
    return snap;
}

// Gives the list form in which a key is stored, taken from the live state. It is used to seed and
// compare the memo, so it must produce the same texts as the writers do. An unknown key gives an
// empty list. The caller holds state_m.
std::vector<std::string> current_list_value(const VpnState& s, const std::string& key) {
    if (key == "cache.app") return write_app_cache_json(s.apps);
    if (key == "app.select.code") return flatten_pairs(s.app_select_codes);
    if (key == "app.select.name") return flatten_pairs(s.app_select_names);
    auto regions = [&](const std::vector<RegionEntry>& l) {
        std::vector<std::string> out;
        for (const auto& r : l) out.push_back(write_region_cache_json(r));
        return out;
    };
    if (key == "cache.region.global") return regions(s.global_regions);
    if (key == "cache.region.local") return regions(s.local_regions);
    if (key == "cache.region.foreign") return regions(s.foreign_regions);
    if (key == "cache.recent.global") return s.recent_global;
    if (key == "cache.recent.foreign") return s.recent_foreign;
    return {};
}

// Runs one list writer: memo check, state update, parts, write-back.
template <typename Apply>
void list_writer(DomainContext& ctx, const ReplyTarget& t, const std::string& key, std::vector<std::string> texts,
                 uint64_t base_mask, Apply apply) {
    // Seeding has to precede the state change: the memo then holds the old value, and a first
    // write equal to what is already in the state is recognised as no change.
    seed_cache_memo(ctx, key);
    {
        std::lock_guard<std::mutex> lk(ctx.memo_m);
        auto it = ctx.memo.find(key);
        // An unchanged list ends here, before `apply`, so there is no event and no write-back.
        if (it != ctx.memo.end() && it->second == texts) return;
    }
    // Taken before state_m so that the two mutexes are not nested.
    VpnInputs inputs = snapshot_inputs(ctx);
    {
        // Change, derivation and queueing share one lock, so parts enter the queue in the order in
        // which the state changed.
        std::lock_guard<std::mutex> lk(ctx.state_m);
        apply(ctx.state);
        uint64_t mask = base_mask | derive_view_state(ctx.state, inputs);
        queue_state_parts(ctx, ctx.state, mask);
    }
    // Runs after state_m is released, because sending should not hold up other users of the state.
    flush_ui_events(ctx);
    {
        std::lock_guard<std::mutex> lk(ctx.memo_m);
        // The memo takes a copy since `texts` is moved into the write-back just below.
        ctx.memo[key] = texts;
    }
    write_pref(ctx, t, key, PrefValue::texts(std::move(texts)));
}

// Runs a scalar writer: apply returns (changed, extra mask); write-back when changed.
template <typename Apply>
bool scalar_writer(DomainContext& ctx, Apply apply) {
    // Unlike list_writer this has no memo: `apply` itself reports whether the stored value
    // changed. The view is derived even when it reports no change, so a pending difference in
    // derived values still goes out. The caller does the write-back if the result is true.
    VpnInputs inputs = snapshot_inputs(ctx);
    bool changed;
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        auto [c, extra] = apply(ctx.state);
        changed = c;
        uint64_t mask = extra | derive_view_state(ctx.state, inputs);
        queue_state_parts(ctx, ctx.state, mask);
    }
    flush_ui_events(ctx);
    return changed;
}

}  // namespace

// Hands out a shared pointer, so the context stays alive for the caller after the lock is gone. It
// is null until the first init has finished.
std::shared_ptr<DomainContext> domain() {
    std::lock_guard<std::mutex> lk(g_domain_m);
    return g_domain ? *g_domain : nullptr;
}

bool domain_started() { return domain() != nullptr; }

// ---- messages --------------------------------------------------------------------------

bool send_to_client(uint64_t client, CoreMessage&& message) {
    // Returns false without trying when there is no transport or the runtime is not running.
    // Callers that need the message kept must handle that themselves, as write_pref does for
    // broadcast.
    TransportContext* t = transport_context();
    CoreRuntime* rt = core_runtime();
    if (t == nullptr || rt == nullptr || !rt->running()) return false;
    return emit_to_client(*t, client, std::move(message));
}

// Returns whether the message was delivered and to which client. Without a transport it reports
// failure and the client of the target.
std::pair<bool, uint64_t> broadcast(const ReplyTarget& target, CoreMessage&& message,
                                    const std::function<void(uint64_t)>& before_each) {
    TransportContext* t = transport_context();
    if (t == nullptr) return {false, target.client};
    return route_transport_message(*t, target.prefer, target.client, std::move(message), before_each);
}

void log_to(const ReplyTarget& target, uint8_t level, std::string text) {
    broadcast(target, LogMsg{target.request_id, level, 7, std::move(text)});
}

void log_newest(uint8_t level, std::string text) { log_to(ReplyTarget{}, level, std::move(text)); }

// ---- inputs ----------------------------------------------------------------------------

VpnInputs parse_vpn_inputs(const VpnInputsRecord& r) {
    VpnInputs in;
    in.token = read_text(r.token);
    in.device_id = read_text(r.device_id);
    in.user_id = r.user_id;
    in.email = read_text(r.user_email);
    // The position in this array is the index in in.locale, so the order is part of the contract
    // with the readers of that field.
    const TavoText* locale[6] = {&r.store_region, &r.mcc_region, &r.locale_country,
                                 &r.timezone_country, &r.app_locale_tag, &r.device_locale};
    for (int i = 0; i < 6; ++i) in.locale[i] = read_text(*locale[i]);
    in.is_pad = r.is_pad != 0;
    in.platform = read_text(r.platform);
    in.app_in_background = r.app_in_background != 0;
    in.label_auto = read_text(r.label_auto);
    in.label_direct = read_text(r.label_direct);
    in.label_fastest = read_text(r.label_fastest);
    in.label_not_accelerated = read_text(r.label_not_accelerated);
    in.routing_override_available = r.routing_override_available != 0;
    in.network_lock_checked = r.network_lock_checked != 0;
    in.socks5_enabled = r.socks5_enabled != 0;
    in.mesh_enabled = r.mesh_enabled != 0;
    return in;
}

VpnInputs snapshot_inputs(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.inputs_m);
    return ctx.inputs;
}

// Stores new inputs and, if the user id differs, drops what belonged to the previous account
// before deriving the view. A new token for user 7 keeps the pins and history; going from 7 to 0
// or to 8 clears them. Each block takes one mutex at a time because the helpers called in between
// lock for themselves.
void apply_vpn_inputs(DomainContext& ctx, VpnInputs inputs) {
    int64_t previous_user;
    {
        // The old user is read and replaced under the same lock, so two concurrent calls cannot
        // both take the same account as the one being left.
        std::lock_guard<std::mutex> lk(ctx.inputs_m);
        previous_user = ctx.inputs.user_id;
        ctx.inputs = inputs;
    }
    // Set before the follow-ups below, so that later requests are made with the new session.
    set_session_token(inputs.token);
    if (previous_user != inputs.user_id) {
        bool had_manual;
        {
            std::lock_guard<std::mutex> lk(ctx.manual_m);
            had_manual = !ctx.manual.empty();
            ctx.manual.clear();
        }
        if (had_manual) log_newest(1, "[AutoOptimizeService] clear all manual selections");
        // Nothing of the previous account's tunnel carries over: its pause, the nodes its
        // tunnel chose and its tunnel credentials go with its pins.
        bool paused;
        {
            // Chosen nodes, their labels and the pause are looked at together. The pause is just
            // noted here, because persist_auto_optimize_pause locks state_m itself and would
            // deadlock inside this block.
            std::lock_guard<std::mutex> lk(ctx.state_m);
            VpnState& s = ctx.state;
            paused = s.paused_until.has_value();
            const bool had_nodes = !s.display1.empty() || !s.display2.empty() || !s.display3.empty() ||
                                   !s.text_pairs.empty() || s.details_text1 || s.details_text2 || s.details_text3 ||
                                   !s.details_pairs.empty();
            s.display1.clear();
            s.display2.clear();
            s.display3.clear();
            s.text_pairs.clear();
            s.details_text1.reset();
            s.details_text2.reset();
            s.details_text3.reset();
            s.details_pairs.clear();
            // Queued but not sent yet; a flush in one of the following steps, at the latest the
            // one at the end, delivers it.
            if (had_nodes) queue_state_parts(ctx, s, kPartDetails | kPartView);
        }
        // Goes through the regular setter so that the stored key is removed and the scheduled end
        // is cancelled along with the state value.
        if (paused) persist_auto_optimize_pause(ctx, ReplyTarget{}, std::nullopt);
        {
            std::lock_guard<std::mutex> lk(ctx.coord_m);
            ctx.tracker.has_info = false;
            ctx.tracker.info_user_id = 0;
            ctx.tracker.vip.clear();
            ctx.tracker.token.clear();
        }
        // The previous account's history goes with its recent regions and applications' recents.
        reset_history_state(ctx, ReplyTarget{});
        reset_usage_tracking(ctx);
        if (auto self = ctx.self.lock()) {
            CoreRuntime* rt = core_runtime();
            if (rt != nullptr && rt->running()) {
                // The job is posted, so it does not start inside this call. The captured `self`
                // keeps the context alive until it runs.
                asio::post(rt->io(), [&io = rt->io(), self] {
                    asio::co_spawn(io, clear_app_visit_times_job(self, ReplyTarget{}), asio::detached);
                });
            }
        }
    }
    {
        // Derived once the account data is gone, so that sign-in flags, order and quick lists are
        // computed from the cleaned state. It also runs for an unchanged user, since other inputs
        // may have changed.
        std::lock_guard<std::mutex> lk(ctx.state_m);
        uint64_t mask = derive_view_state(ctx.state, inputs);
        queue_state_parts(ctx, ctx.state, mask);
    }
    flush_ui_events(ctx);
}

// ---- state parts -----------------------------------------------------------------------

void queue_state_parts(DomainContext& ctx, const VpnState& state, uint64_t mask) {
    // Builds each requested part once and queues a copy per subscriber. The caller must hold
    // state_m, as both the state and its subscribers are read; queue_m is taken inside it, so no
    // code may take the two in reverse. With no subscribers nothing is queued.
    if (mask == 0) return;
    std::vector<std::pair<int, StatePart>> parts;
    if (mask & kPartView) parts.emplace_back(0, build_part(state, 0));
    if (mask & kPartPresence) parts.emplace_back(1, build_part(state, 1));
    if (mask & kPartCatalogue) parts.emplace_back(2, build_part(state, 2));
    if (mask & kPartDetails) parts.emplace_back(3, build_part(state, 3));
    if (mask & kPartRouting) parts.emplace_back(4, build_part(state, 4));
    if (parts.empty()) return;
    // Locked after the parts are built, because copying a large catalogue would otherwise block
    // threads that are draining the queue.
    std::lock_guard<std::mutex> lk(ctx.queue_m);
    for (const auto& [tag, part] : parts) {
        for (uint64_t client : state.subscribers) ctx.queue.emplace_back(client, part);
    }
}

// Sends the queue until it is empty. If sending leads back here on the same thread, the inner call
// returns and the outer loop picks up whatever was added. flush_m admits one sender at a time,
// which keeps the parts in queue order.
void flush_ui_events(DomainContext& ctx) {
    if (t_draining) return;
    std::lock_guard<std::mutex> flush(ctx.flush_m);
    t_draining = true;
    for (;;) {
        std::pair<uint64_t, StatePart> entry;
        {
            // queue_m is held just long enough to take one entry, so others can queue while it is
            // being sent.
            std::lock_guard<std::mutex> lk(ctx.queue_m);
            if (ctx.queue.empty()) break;
            entry = std::move(ctx.queue.front());
            ctx.queue.pop_front();
        }
        send_to_client(entry.first, StatePartMsg{std::move(entry.second)});
    }
    t_draining = false;
}

// ---- write-back ------------------------------------------------------------------------

void write_pref(DomainContext& ctx, const ReplyTarget& target, const std::string& key, const PrefValue& value) {
    uint8_t declared = declared_pref_type(key);
    // Type 0 means removal and is allowed for any declared key. An undeclared key is refused
    // whatever the value, so a new preference has to be declared before it can be written.
    bool accepted = (value.type == 0 && declared != 0) || (declared != 0 && declared == value.type);
    if (!accepted) {
        // The log names the key and both types but not the value, which may be private.
        log_to(target, 3,
               std::string("[VpnPersist] pref type mismatch") + ": " + key + "\n" + " declared=" +
                   pref_type_name(declared) + "\t" + " written=" + pref_type_name(value.type));
        return;
    }
    auto [delivered, to] = broadcast(target, PrefWriteBackMsg{key, value});
    if (delivered) return;
    // Undelivered writes keep one entry per key, the latest, at the end of the list. Mode 1
    // followed by a removal of the mode leaves just the removal, so an outdated value is not
    // replayed over a newer one.
    std::lock_guard<std::mutex> lk(ctx.pending_m);
    auto& p = ctx.pending_writebacks;
    p.erase(std::remove_if(p.begin(), p.end(), [&](const PrefEntry& e) { return e.key == key; }), p.end());
    p.push_back(PrefEntry{key, value});
}

// Hands the writes that found no taker to the given client. They are swapped out under the lock
// and sent without it, so two clients arriving together do not both receive them.
void send_pending_writebacks_async(uint64_t client) {
    auto ctx = domain();
    if (!ctx) return;
    run_or_post_on_core_runtime([ctx, client] {
        std::vector<PrefEntry> pending;
        {
            std::lock_guard<std::mutex> lk(ctx->pending_m);
            pending.swap(ctx->pending_writebacks);
        }
        for (auto& e : pending) send_to_client(client, PrefWriteBackMsg{std::move(e.key), std::move(e.value)});
    });
}

// Records the present value of a list as the last written one, unless the key already has a memo.
// Call it before changing the state: seeded afterwards, the memo would equal the new value and the
// write would be skipped.
void seed_cache_memo(DomainContext& ctx, const std::string& key) {
    std::vector<std::string> value;
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        value = current_list_value(ctx.state, key);
    }
    std::lock_guard<std::mutex> lk(ctx.memo_m);
    ctx.memo.emplace(key, std::move(value));
}

// Writes back a list that was changed directly in the state, if it differs from the memo. The
// caller must have seeded the memo before its change, and must queue and flush the parts itself.
void persist_cache_key(DomainContext& ctx, const ReplyTarget& t, const std::string& key) {
    seed_cache_memo(ctx, key);
    std::vector<std::string> value;
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        value = current_list_value(ctx.state, key);
    }
    {
        std::lock_guard<std::mutex> lk(ctx.memo_m);
        auto& last = ctx.memo[key];
        if (last == value) return;
        last = value;
    }
    write_pref(ctx, t, key, PrefValue::texts(std::move(value)));
}

// Clears the visit history together with the lists made from it: the recent regions of both scopes
// and the applications' recents.
void reset_history_state(DomainContext& ctx, const ReplyTarget& t) {
    {
        std::lock_guard<std::mutex> lk(ctx.history_m);
        ctx.history.lists.clear();
    }
    bool global_recent, foreign_recent;
    {
        // The flags are read first and the lock released, since persist_recent_cache takes state_m
        // again.
        std::lock_guard<std::mutex> lk(ctx.state_m);
        global_recent = !ctx.state.recent_global.empty();
        foreign_recent = !ctx.state.recent_foreign.empty();
    }
    // An empty list is left alone and its key not written.
    if (global_recent) persist_recent_cache(ctx, t, false, {});
    if (foreign_recent) persist_recent_cache(ctx, t, true, {});
    refresh_app_cache(ctx, t);
}

// Empties the usage records and moves the generation on, so that a report begun before the reset
// can be told from one begun after it.
void reset_usage_tracking(DomainContext& ctx) {
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::lock_guard<std::mutex> lk(ctx.usage_m);
    auto& u = ctx.usage;
    u.pending.clear();
    u.latest.clear();
    u.known.clear();
    u.report_in_flight = false;
    ++u.generation;
    // Kept in whole seconds, rounded down: 1700000123456 ms becomes 1700000123.
    u.reset_at = now_ms / 1000;
}

void persist_recent_cache(DomainContext& ctx, const ReplyTarget& t, bool foreign, std::vector<std::string> codes) {
    std::string key = foreign ? "cache.recent.foreign" : "cache.recent.global";
    // Two copies are needed: one becomes the memo and the stored value, the other is moved into
    // the state.
    auto copy = codes;
    list_writer(ctx, t, key, std::move(copy), kPartView, [&](VpnState& s) {
        (foreign ? s.recent_foreign : s.recent_global) = std::move(codes);
    });
}

void persist_app_cache(DomainContext& ctx, const ReplyTarget& t, std::vector<AppEntry> apps) {
    // The texts must be made before the lambda moves `apps` into the state.
    auto texts = write_app_cache_json(apps);
    list_writer(ctx, t, "cache.app", std::move(texts), kPartCatalogue, [&](VpnState& s) { s.apps = std::move(apps); });
}

// Removes the recent codes and the last use from every application and saves the list if there was
// anything to remove. Without last uses the display order falls back to list order.
void refresh_app_cache(DomainContext& ctx, const ReplyTarget& t) {
    std::vector<AppEntry> apps;
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        apps = ctx.state.apps;
    }
    if (apps.empty()) return;
    bool any = false;
    for (auto& a : apps) {
        if (!a.recent.empty() || a.last_used_at) any = true;
        a.recent.clear();
        a.last_used_at.reset();
    }
    if (any) persist_app_cache(ctx, t, std::move(apps));
}

void persist_app_select_name(DomainContext& ctx, const ReplyTarget& t, OrderedPairs map) {
    auto texts = flatten_pairs(map);
    list_writer(ctx, t, "app.select.name", std::move(texts), kPartView,
                [&](VpnState& s) { s.app_select_names = std::move(map); });
}

void persist_app_select_code(DomainContext& ctx, const ReplyTarget& t, OrderedPairs map) {
    auto texts = flatten_pairs(map);
    list_writer(ctx, t, "app.select.code", std::move(texts), kPartView,
                [&](VpnState& s) { s.app_select_codes = std::move(map); });
    // Written or not, the labels of the nodes the tunnel chose per application are forgotten:
    // they belong to the selections before this one and come back with the next report.
    scalar_writer(ctx, [](VpnState& s) -> std::pair<bool, uint64_t> {
        // The result is false since these labels have no stored key; the mask alone publishes the
        // details part, and just when labels were dropped.
        const bool had_labels = !s.details_pairs.empty();
        s.details_pairs.clear();
        return {false, had_labels ? kPartDetails : 0};
    });
}

void persist_app_learn_mode(DomainContext& ctx, const ReplyTarget& t, uint8_t mode) {
    // Stores the chosen mode and the one in effect, which is 2 while the application feature is
    // off. With the feature off, a change from 0 to 1 is written back, yet the effective mode
    // stays 2 and no view part is requested here.
    bool stored_changed = scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        uint8_t effective = s.effective_features.apps() ? mode : 2;
        if (mode == s.app_learn_mode && effective == s.effective_learn_mode) return {false, 0};
        bool changed = mode != s.app_learn_mode;
        // Has to be reported explicitly: the effective value is stored below, so derive_view_state
        // will find it already equal and leave it out of its mask.
        uint64_t extra = effective != s.effective_learn_mode ? kPartView : 0;
        s.app_learn_mode = mode;
        s.effective_learn_mode = effective;
        return {changed, extra};
    });
    if (stored_changed) write_pref(ctx, t, "com.tavo.cc/appLearnMode", PrefValue::integer(mode));
}

void persist_app_discovery(DomainContext& ctx, const ReplyTarget& t, bool on) {
    // Works like the learn mode above: the stored wish and the effective value are kept apart, and
    // the write-back follows the stored one. Switching it on with the feature off is remembered
    // but has no visible effect.
    bool stored_changed = scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        bool effective = on && s.effective_features.apps();
        if (on == s.app_discovery && effective == s.effective_discovery) return {false, 0};
        bool changed = on != s.app_discovery;
        uint64_t extra = effective != s.effective_discovery ? kPartView : 0;
        s.app_discovery = on;
        s.effective_discovery = effective;
        return {changed, extra};
    });
    if (stored_changed) write_pref(ctx, t, "com.tavo.cc/appDiscovery", PrefValue::boolean(on));
}

void persist_app_auto_apply(DomainContext& ctx, const ReplyTarget& t, bool on) {
    // Written back on an actual change only, so repeating the same setting costs no message.
    bool changed = scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        if (s.app_auto_apply == on) return {false, 0};
        s.app_auto_apply = on;
        return {true, kPartView};
    });
    if (changed) write_pref(ctx, t, "com.tavo.cc/appAutoApply", PrefValue::boolean(on));
}

namespace {
// Gives null for a scope above 2; the caller must check the range before it uses the pointer.
std::string* scope_code(VpnState& s, uint32_t scope) {
    return scope == 0 ? &s.global_code : scope == 1 ? &s.local_code : scope == 2 ? &s.foreign_code : nullptr;
}
std::string* scope_name(VpnState& s, uint32_t scope) {
    return scope == 0 ? &s.global_name : scope == 1 ? &s.local_name : scope == 2 ? &s.foreign_name : nullptr;
}
// Indexed by scope. The words are part of stored keys, such as "global.select.code" and
// "cache.region.global", so changing one would orphan saved settings.
const char* const kScopeKeys[3] = {"global", "local", "foreign"};
}  // namespace

namespace {
void apply_scope_text(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, const std::string& value,
                      std::string* (*field)(VpnState&, uint32_t), const char* key_suffix) {
    // Checked up front because both the field lookup and the key table below depend on a scope of
    // 0 to 2.
    if (scope > 2) return;
    bool changed = scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        std::string* stored = field(s, scope);
        if (*stored == value) return {false, 0};
        *stored = value;
        return {true, kPartView};
    });
    if (changed) write_pref(ctx, t, std::string(kScopeKeys[scope]) + key_suffix, PrefValue::text(value));
}
}  // namespace

void apply_select_code(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, const std::string& code) {
    apply_scope_text(ctx, t, scope, code, scope_code, ".select.code");
    // The comparison ignores letter case, so "Intelligent" also keeps the label. For any other
    // code the label is cleared even when the selection itself did not change.
    if (scope > 2 || unicode_lower(code) == "intelligent") return;
    // Only an automatic selection shows the node the tunnel chose for the scope.
    scalar_writer(ctx, [scope](VpnState& s) -> std::pair<bool, uint64_t> {
        std::optional<std::string>& label = scope == 0 ? s.details_text1 : scope == 1 ? s.details_text2 : s.details_text3;
        const bool had = label.has_value();
        label.reset();
        return {had, had ? kPartDetails : 0};
    });
}

// Drops the node labels that do not belong to the mode now in effect, and returns the details mask
// if there were any. It reads the new effective mode, so derive first: entering mode 1 clears the
// first label, entering 0 or 2 clears the second, the third and the per-application ones. The
// caller holds state_m.
uint64_t clear_left_mode_labels(VpnState& s) {
    bool changed;
    if (s.effective_mode == 1) {
        changed = s.details_text1.has_value();
        s.details_text1.reset();
    } else {
        changed = s.details_text2 || s.details_text3 || !s.details_pairs.empty();
        s.details_text2.reset();
        s.details_text3.reset();
        s.details_pairs.clear();
    }
    return changed ? kPartDetails : 0;
}

void apply_select_name(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, const std::string& name) {
    apply_scope_text(ctx, t, scope, name, scope_name, ".select.name");
}

void apply_scope_regions(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, std::vector<RegionEntry> regions) {
    if (scope > 2) return;
    // The stored form is produced before the regions are moved into the state, and serves as the
    // memo too.
    std::vector<std::string> texts;
    texts.reserve(regions.size());
    for (const auto& r : regions) texts.push_back(write_region_cache_json(r));
    list_writer(ctx, t, std::string("cache.region.") + kScopeKeys[scope], std::move(texts), kPartCatalogue,
                [&](VpnState& s) {
                    (scope == 0 ? s.global_regions : scope == 1 ? s.local_regions : s.foreign_regions) =
                        std::move(regions);
                });
}

// Returns whether the flag changed; an unknown scope gives false and touches nothing.
bool set_scope_usable(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, bool usable) {
    if (scope > 2) return false;
    bool changed = scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        bool& stored = scope == 0 ? s.global_usable : scope == 1 ? s.local_usable : s.across_usable;
        if (stored == usable) return {false, 0};
        stored = usable;
        return {true, kPartView};
    });
    // These keys follow no common pattern, so they are listed in scope order and must match the
    // ones load_first_state reads.
    static const char* const kKeys[3] = {"global.usable", "localUsable", "acrossUsable"};
    if (changed) write_pref(ctx, t, kKeys[scope], PrefValue::boolean(usable));
    return changed;
}

void persist_auto_optimize_pause(DomainContext& ctx, const ReplyTarget& t, std::optional<int64_t> end) {
    // Comparing the optionals covers each case: setting, moving and removing the end are changes,
    // while repeating the same end or clearing an absent one is not.
    bool changed = scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        if (s.paused_until == end) return {false, 0};
        s.paused_until = end;
        return {true, kPartView};
    });
    if (changed) {
        write_pref(ctx, t, "com.tavo.cc/autoOptimizePausedUntil",
                   end ? PrefValue::integer(*end) : PrefValue::remove());
    }
    // Called even when the end did not change, so the schedule is renewed to match the state each
    // time. An absent end is passed as false with 0.
    vpn_flow_services()->schedule_pause_end(ctx.self.lock(), end.has_value(), end.value_or(0));
}

void persist_routing_features(DomainContext& ctx, const ReplyTarget& t, RoutingFeatures local, bool override_on) {
    // The effective features are merged inside the writer, so the derivation that follows already
    // uses them and the mode and availability move in the same step. There is no comparison: every
    // call publishes the routing part and writes the key.
    scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        s.local_features = {FeatureState::Value, local};
        // Until the server's features are known, all of them count as on, so the merge is not
        // narrowed by missing data.
        RoutingFeatures server = s.server_features.state == FeatureState::Value ? s.server_features.value
                                                                                : RoutingFeatures::all_on();
        s.effective_features = merge_routing_features(server, local, override_on);
        return {true, kPartRouting};
    });
    write_pref(ctx, t, "com.tavo.cc/routingFeatures", PrefValue::text(routing_features_json(local)));
}

void persist_have_connected(DomainContext& ctx, const ReplyTarget& t) {
    // Goes from false to true once; later calls change and write nothing.
    bool newly = scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        if (s.have_connected) return {false, 0};
        s.have_connected = true;
        return {true, kPartView};
    });
    if (newly) write_pref(ctx, t, "com.tavo.cc/haveConnectedVpnSuccess", PrefValue::boolean(true));
}

// Changes the stored mode and drops labels of a mode that was left. It does not use scalar_writer
// because the labels depend on the effective mode before and after the derivation, and
// scalar_writer derives after its callback has returned.
void sync_mode_state(DomainContext& ctx, const ReplyTarget& t, uint8_t mode) {
    VpnInputs inputs = snapshot_inputs(ctx);
    bool changed;
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        VpnState& s = ctx.state;
        changed = s.mode != mode;
        s.mode = mode;
        // The effective mode is what counts here. With safe() on and fast() off it stays 0, so a
        // stored change from 2 to 1 clears no labels.
        const uint8_t before = s.effective_mode;
        uint64_t mask = derive_view_state(s, inputs);
        // The tunnel's automatic nodes of the mode that was left are no longer shown.
        if (s.effective_mode != before && s.presence.status == 2 /* connected */) mask |= clear_left_mode_labels(s);
        queue_state_parts(ctx, s, mask);
    }
    flush_ui_events(ctx);
    // Mode 2 is stored as a missing key, which load_first_state reads back as 2.
    if (changed) write_pref(ctx, t, "mode", mode == 2 ? PrefValue::remove() : PrefValue::integer(mode));
}

// Sets the status and returns the one before. The revision rises and the presence part is queued
// on every call, even for an equal status.
uint8_t set_connect_status_value(DomainContext& ctx, uint8_t status) {
    uint8_t previous = 0;
    scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        previous = s.presence.status;
        s.presence.status = status;
        ++s.presence.revision;
        return {true, kPartPresence};
    });
    return previous;
}

// Moves the generation on and drops the cached selection under one lock, so a selection kept from
// the earlier connection is not found under the new number. Work that spans an await can compare
// connection_generation before and after.
void bump_connection_generation(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.optimise_m);
    ++ctx.optimise_generation;
    ctx.cached_selection.reset();
}

uint64_t connection_generation(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.optimise_m);
    return ctx.optimise_generation;
}

void clear_last_rules(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.rule_push.m);
    ctx.rule_push.last_payload.reset();
    ctx.rule_push.last_rules.reset();
}

// A start counts as pending if any of three places says so: the presence flag, status 1, or the
// tracker. The tracker is read in its own block so that coord_m and state_m are not held together.
bool is_start_pending(DomainContext& ctx) {
    bool tracker_pending;
    {
        std::lock_guard<std::mutex> lk(ctx.coord_m);
        tracker_pending = ctx.tracker.start_pending;
    }
    std::lock_guard<std::mutex> lk(ctx.state_m);
    return ctx.state.presence.flags[1] != 0 || ctx.state.presence.status == 1 || tracker_pending;
}

// Returns the connect status, not one of the presence flags: 0 after a disconnect, 1 while
// starting, 2 when connected.
uint8_t read_state_flag(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.state_m);
    return ctx.state.presence.status;
}

// Sets the status and, when it leaves 2, clears what the tunnel had reported. From 2 to 0 cleans
// up; from 1 to 0 or from 2 to 2 does not. The previous status is returned either way.
uint8_t apply_connect_status(DomainContext& ctx, uint8_t status) {
    uint8_t previous = set_connect_status_value(ctx, status);
    if (status == 2 || previous != 2) return previous;
    // Leaving connected ends the automatic-node data and the rules the tunnel held.
    bump_connection_generation(ctx);
    clear_last_rules(ctx);
    scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        // Only what held something is published again: the labels (part 3), the values (part 0).
        uint64_t mask = 0;
        // The masks are worked out before the fields are cleared, since afterwards it could not be
        // told what had been shown.
        if (!s.details_pairs.empty() || s.details_text1 || s.details_text2 || s.details_text3) mask |= kPartDetails;
        if (!s.display1.empty() || !s.display2.empty() || !s.display3.empty() || !s.text_pairs.empty())
            mask |= kPartView;
        s.details_pairs.clear();
        s.details_text1.reset();
        s.details_text2.reset();
        s.details_text3.reset();
        s.display1.clear();
        s.display2.clear();
        s.display3.clear();
        s.text_pairs.clear();
        return {mask != 0, mask};
    });
    {
        std::lock_guard<std::mutex> lk(ctx.catalog_m);
        ctx.last_direct_text.reset();
    }
    return previous;
}

void set_start_pending(DomainContext& ctx, bool flag) {
    // Presence is published on a real change only; the flag is stored as 0 or 1.
    scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        uint8_t v = flag ? 1 : 0;
        if (s.presence.flags[1] == v) return {false, 0};
        s.presence.flags[1] = v;
        return {true, kPartPresence};
    });
}

// Records since when the tunnel is up. A first start, a stop and a different start time are
// changes: 100 then 160 is published, 100 twice is not. When inactive, `since` is ignored.
void apply_tunnel_presence(DomainContext& ctx, bool active, int64_t since) {
    scalar_writer(ctx, [&](VpnState& s) -> std::pair<bool, uint64_t> {
        bool was_active = s.presence.connected_since.has_value();
        bool change = (!was_active && active) || (was_active && (!active || *s.presence.connected_since != since));
        if (!change) return {false, 0};
        if (active) {
            s.presence.connected_since = since;
        } else {
            s.presence.connected_since.reset();
        }
        return {true, kPartPresence};
    });
}

// Cancels a start that is under way. It leaves the connect status alone, so callers set that
// afterwards. The tracker's generation rises even when nothing is pending.
void sync_connect_status_state(DomainContext& ctx) {
    {
        std::lock_guard<std::mutex> lk(ctx.coord_m);
        ++ctx.tracker.generation;
    }
    if (!is_start_pending(ctx)) return;
    {
        std::lock_guard<std::mutex> lk(ctx.coord_m);
        // The running attempt is marked cancelled and the counter moves past it: attempt 4 becomes
        // the cancelled one and 5 the current. Both happen under one lock, so no reader sees one
        // without the other.
        ctx.tracker.cancelled_attempt = ctx.tracker.attempt;
        ++ctx.tracker.attempt;
        ctx.tracker.start_pending = false;
    }
    set_start_pending(ctx, false);
    // Needed here because apply_connect_status does this cleanup just when it leaves status 2,
    // which a start in progress has not reached.
    bump_connection_generation(ctx);
    clear_last_rules(ctx);
}

// ---- account reset ---------------------------------------------------------------------

void reset_account_keys(DomainContext& ctx, uint64_t client) {
    // Sends the account keys as one message, so the client receives them together. This path
    // bypasses write_pref, so the values are not checked against the declared types and are not
    // kept if no client takes them.
    PrefListMsg list;
    list.entries = {
        {"com.tavo.cc/token", PrefValue::text("")},
        {"com.tavo.cc/userId", PrefValue::integer(0)},
        {"user.email", PrefValue::text("")},
        {"com.tavo.cc/netToken", PrefValue::text("")},
        {"com.tavo.cc/vlessUserId", PrefValue::remove()},
        {"com.tavo.cc/inviteDeadline", PrefValue::integer(0)},
    };
    ReplyTarget target{true, client, 0};
    broadcast(target, std::move(list));
    // The stop is requested after the keys have been sent. The spawned call needs a shared owner,
    // so it is left out if the context is already going away.
    if (auto self = ctx.self.lock()) spawn_host_call(self, target, host_tunnel_stop(5));
}

void start_account_reset(uint64_t client) {
    auto ctx = domain();
    if (!ctx) return;
    run_on_core_runtime([ctx, client] {
        reset_account_keys(*ctx, client);
        return true;
    });
}

// Puts the state back to its defaults in memory and publishes the view, catalogue and routing
// parts. No preference is written here, and the subscribers are kept so that they receive the
// result.
void reset_to_defaults_state(DomainContext& ctx) {
    VpnInputs label_inputs = snapshot_inputs(ctx);
    VpnInputs inputs = snapshot_inputs(ctx);
    {
        std::lock_guard<std::mutex> lk(ctx.state_m);
        VpnState d = build_default_vpn_state(label_inputs.label_auto);
        VpnState& s = ctx.state;
        s.paused_until = d.paused_until;
        s.global_code = d.global_code;
        s.local_code = d.local_code;
        s.foreign_code = d.foreign_code;
        s.global_name = s.local_name = s.foreign_name = "Auto";
        s.app_select_codes.clear();
        s.app_select_names.clear();
        s.recent_global.clear();
        s.recent_foreign.clear();
        s.display1.clear();
        s.display2.clear();
        s.display3.clear();
        s.text_pairs.clear();
        s.quick_global.clear();
        s.quick_foreign.clear();
        s.app_limit = d.app_limit;
        s.value64 = d.value64;
        s.view_word1 = d.view_word1;
        s.view_word2 = d.view_word2;
        s.global_usable = d.global_usable;
        s.local_usable = d.local_usable;
        s.across_usable = d.across_usable;
        s.auto_optimize_node = d.auto_optimize_node;
        s.effective_discovery = d.effective_discovery;
        s.app_discovery = d.app_discovery;
        s.app_auto_apply = d.app_auto_apply;
        s.app_usable = d.app_usable;
        s.app_partial_usable = d.app_partial_usable;
        s.have_connected = d.have_connected;
        s.global_available = d.global_available;
        s.foreign_available = d.foreign_available;
        s.signed_in_first = d.signed_in_first;
        s.signed_in_second = d.signed_in_second;
        s.effective_mode = d.effective_mode;
        s.mode = d.mode;
        s.effective_learn_mode = d.effective_learn_mode;
        s.app_learn_mode = d.app_learn_mode;
        s.presence.connected_since.reset();
        s.presence.status = 0;
        s.global_regions.clear();
        s.local_regions.clear();
        s.foreign_regions.clear();
        s.apps.clear();
        s.display_order.clear();
        s.effective_features = RoutingFeatures::all_on();
        s.server_features = {FeatureState::Value, RoutingFeatures::all_on()};
        s.local_features = {FeatureState::Value, RoutingFeatures::all_on()};
        // The defaults are those of a signed-out user, so the derivation restores what the present
        // inputs imply. Its mask is not needed, because the three parts are queued regardless.
        derive_view_state(s, inputs);
        queue_state_parts(ctx, s, kPartView | kPartCatalogue | kPartRouting);
    }
    flush_ui_events(ctx);
    std::lock_guard<std::mutex> lk(ctx.memo_m);
    // The memos describe lists from before the reset. Once dropped, the next write of a key seeds
    // its memo from the emptied state.
    ctx.memo.clear();
}

// ---- client departure ------------------------------------------------------------------

void forget_domain_client(uint64_t client) {
    // Stops publishing to a client that left and ends the host calls it was to answer, so that
    // their waiters do not wait for a reply that cannot come.
    auto ctx = domain();
    if (!ctx) return;
    run_on_core_runtime([ctx, client] {
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state.subscribers.erase(client);
        }
        std::vector<PendingHostCall> taken;
        {
            std::lock_guard<std::mutex> lk(ctx->calls_m);
            // Recorded under the same lock as the removal below, so anyone holding calls_m sees
            // the client as gone together with its calls.
            ctx->left_clients.insert(client);
            for (auto it = ctx->calls.begin(); it != ctx->calls.end();) {
                if (it->second.delivered_to == client) {
                    taken.push_back(std::move(it->second));
                    // erase returns the next iterator; advancing the old one after the removal
                    // would be undefined.
                    it = ctx->calls.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Answered after calls_m is released, so a waiter that wakes up can use the call table.
        // Status 2 with no data is the reply logged as Unavailable.
        for (auto& call : taken) {
            log_to(call.target, 3, "[VpnHost] " + call.label + " -> Unavailable");
            call.waiter->try_send(asio::error_code{}, HostReply{2, {}});
        }
        return true;
    });
}

// ---- slots -----------------------------------------------------------------------------

VpnInitRecord* vpn_init_impl(uint64_t client, const VpnInitConfig* config) {
    // Reads the whole configuration before going to the runtime. The result is null for a null
    // config, a value of unknown type in either list, a runtime that is not running, or a load
    // that did not complete.
    if (config == nullptr) return nullptr;
    std::vector<PrefEntry> owned;
    if (!read_pref_list(config->owned_values, config->owned_count, owned)) return nullptr;
    VpnInputs inputs = parse_vpn_inputs(config->inputs);
    std::optional<std::vector<PrefEntry>> input_values;
    // The flag tells a missing list from an empty one. An empty list marked as present resets the
    // token, user and other listed inputs; without the flag the config's own inputs stand.
    if (config->input_values_present != 0) {
        std::vector<PrefEntry> iv;
        if (!read_pref_list(config->input_values, config->input_count, iv)) return nullptr;
        input_values = std::move(iv);
    }
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running()) return nullptr;
    // Capturing by reference is sound because the result is waited for, so the locals outlive the
    // call.
    auto snap = run_on_core_runtime([&]() {
        return load_persisted_state(std::move(owned), std::move(inputs), std::move(input_values), client);
    });
    if (!snap || !*snap) return nullptr;
    InitSnapshot& s = **snap;
    return build_init_record(s.view, s.presence, s.catalogue, s.details, s.routing, s.token_present, s.user_id,
                             std::move(s.email));
}

void update_inputs_impl(const VpnInputsRecord* record) {
    if (record == nullptr) return;
    VpnInputs inputs = parse_vpn_inputs(*record);
    auto ctx = domain();
    // Before the first init there is nothing to update, and the inputs are dropped; init brings
    // its own.
    if (!ctx) return;
    run_on_core_runtime([&] {
        apply_vpn_inputs(*ctx, std::move(inputs));
        return true;
    });
}

void subscribe_events_impl(uint64_t client) {
    auto ctx = domain();
    if (!ctx) return;
    run_or_post_on_core_runtime([ctx, client] {
        std::lock_guard<std::mutex> lk(ctx->events_m);
        ctx->event_clients.insert(client);
    });
}

// Returns the node pinned for a scope, or for one application when the scope is 3. The pin counts
// only while its region is also the current selection; otherwise the answer is null.
BytesRecord* selected_optimize_node_impl(uint32_t scope, const uint8_t* code, uint64_t code_len, const uint8_t* app,
                                         uint64_t app_len) {
    if (scope > 3) return nullptr;
    std::string region = read_text(code, code_len);
    std::string app_name = read_text(app, app_len);
    auto ctx = domain();
    if (!ctx) return nullptr;
    auto answer = run_on_core_runtime([&]() -> std::optional<std::string> {
        std::string key = trim(region);
        if (key.empty()) return std::nullopt;
        // Stays unset for scope 3 with an empty or unknown application name, which ends in no
        // answer below.
        std::optional<std::string> current;
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            const VpnState& s = ctx->state;
            if (scope == 0) current = s.global_code;
            if (scope == 1) current = s.local_code;
            if (scope == 2) current = s.foreign_code;
            if (scope == 3 && !app_name.empty()) {
                for (const auto& [name, c] : s.app_select_codes) {
                    if (name == app_name) {
                        current = c;
                        break;
                    }
                }
            }
        }
        std::string want = ascii_lower(key);
        // Both sides are trimmed and lower-cased, so " HK1 " matches a stored "hk1". The selection
        // is checked first because a pin may remain after the user has moved to another region.
        if (!current || ascii_lower(trim(*current)) != want) return std::nullopt;
        std::lock_guard<std::mutex> lk(ctx->manual_m);
        for (const auto& m : ctx->manual) {
            if (m.scope != scope) continue;
            if (scope == 3 && m.app != app_name) continue;
            // The first pin of the scope, or of the application, decides: if it names another
            // region the search ends instead of trying later entries.
            if (ascii_lower(trim(m.region_code)) != want) return std::nullopt;
            return m.node;
        }
        return std::nullopt;
    });
    if (!answer || !*answer) return nullptr;
    return build_bytes_record(std::move(**answer));
}

void sync_disconnected_impl() {
    auto ctx = domain();
    if (!ctx) return;
    run_on_core_runtime([&] {
        // This must precede the status change. It recognises a pending start partly by status 1,
        // and setting 0 first would hide that and leave the attempt uncancelled.
        sync_connect_status_state(*ctx);
        apply_connect_status(*ctx, 0);
        return true;
    });
}

void set_connect_status_impl(uint8_t running) {
    auto ctx = domain();
    if (!ctx) return;
    run_on_core_runtime([&] {
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // While a start is in progress the report is ignored, so a host that still sees no
            // tunnel cannot break off the attempt.
            if (ctx->state.presence.status == 1) return false;
        }
        if (running == 0) sync_connect_status_state(*ctx);
        // Any nonzero value counts as connected, so 1 becomes status 2 and not 1.
        apply_connect_status(*ctx, running != 0 ? 2 : 0);
        return true;
    });
}

void reset_mode_state_impl() {
    auto ctx = domain();
    if (!ctx) return;
    run_on_core_runtime([&] {
        // Mode 2 is the default, so the stored key is removed if the mode was different.
        sync_mode_state(*ctx, ReplyTarget{}, 2);
        return true;
    });
}

void mark_state_ready_impl() {
    auto ctx = domain();
    if (!ctx) return;
    run_on_core_runtime([&] {
        VpnInputs inputs = snapshot_inputs(*ctx);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            uint64_t mask = 0;
            // The ready flag is set and published once. Repeated calls still derive the view,
            // which queues parts just when something moved.
            if (ctx->state.presence.flags[0] == 0) {
                ctx->state.presence.flags[0] = 1;
                mask |= kPartPresence;
            }
            mask |= derive_view_state(ctx->state, inputs);
            queue_state_parts(*ctx, ctx->state, mask);
        }
        flush_ui_events(*ctx);
        return true;
    });
}

}  // namespace tavo::ffi
