// The domain side of the core: context, persisted state, state parts, write-backs, host calls.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ffi/domain_services.hpp"
#include "core/ffi/messages.hpp"
#include "lib/async/sync.hpp"
#include "lib/async/watch.hpp"
#include "lib/methodcodec/codec.hpp"
#include "core/ffi/vpn_state.hpp"

namespace tavo::ffi {

// ---- preference schema ----------------------------------------------------------------
const char* pref_type_name(uint8_t type);
// The declared type of an owned key, or 0 ("none") for any other key.
uint8_t declared_pref_type(std::string_view key);
PrefSpecList* pref_specs_impl();
std::optional<PrefValue> find_pref(const std::vector<PrefEntry>& list, std::string_view key);

// ---- cached JSON forms and routing features -------------------------------------------
std::optional<RegionEntry> parse_region_cache_entry(std::string_view text);
std::string write_region_cache_json(const RegionEntry& region);
std::optional<AppEntry> parse_app_cache_entry(std::string_view text);
std::vector<std::string> write_app_cache_json(const std::vector<AppEntry>& apps);
// The stored texts of "cache.app" and of a "cache.region.<scope>" key, each read and
// normalised in order; one text that does not read fails the whole list.
std::optional<std::vector<AppEntry>> read_app_json(const std::vector<std::string>& texts);
std::optional<std::vector<RegionEntry>> read_cached_regions(const std::vector<std::string>& texts);
RoutingFeatures parse_routing_features(const std::optional<std::string>& text);
RoutingFeatures normalise_routing_features(RoutingFeatures f);
RoutingFeatures merge_routing_features(RoutingFeatures server, RoutingFeatures local, bool override_on);
std::string routing_features_json(const RoutingFeatures& f);
OrderedPairs pairs_to_map(const std::vector<std::string>& list);
std::vector<std::string> flatten_pairs(const OrderedPairs& pairs);

// ---- view derivation and parts --------------------------------------------------------
inline constexpr uint64_t kPartView = 0x1;
inline constexpr uint64_t kPartPresence = 0x100;
inline constexpr uint64_t kPartCatalogue = 0x10000;
inline constexpr uint64_t kPartDetails = 0x1000000;
inline constexpr uint64_t kPartRouting = 0xff00000000ULL;

uint64_t derive_view_state(VpnState& state, const VpnInputs& inputs);
bool is_region_code_usable(const std::vector<RegionEntry>& list, bool search, std::string_view code);
std::vector<uint32_t> app_display_order(const std::vector<AppEntry>& apps);
ViewPart clone_view_part(const VpnState& s);
CataloguePart build_catalogue_part(const VpnState& s);
StatePart build_part(const VpnState& s, int tag);
VpnState build_default_vpn_state(const std::string& auto_label);

// ---- host calls -------------------------------------------------------------------------
struct HostReply {
    uint32_t status = 2;  // 0 ok with bytes, 1 not implemented, 2 unavailable
    std::string bytes;
};

using HostReplyChannel = asio::experimental::concurrent_channel<void(asio::error_code, HostReply)>;

struct ReplyTarget {
    bool prefer = false;
    uint64_t client = 0;
    uint64_t request_id = 0;
};

struct PendingHostCall {
    ReplyTarget target;
    std::string label;
    std::optional<uint64_t> delivered_to;
    std::shared_ptr<HostReplyChannel> waiter;
    // The client the record was last handed to: only that client's reply completes the call.
    std::optional<uint64_t> handed_to;
};

// Host calls are values of the shared method-call codec.
using CodecValue = methodcodec::MethodValue;
// The encoded call (method name, then arguments) as the bytes of a host-call record.
std::string encode_host_call(std::string_view method, const CodecValue& args);

// One request to the host: the method name, its argument value and the label of its log lines.
struct HostMethod {
    std::string name;
    CodecValue args;
    std::string label;
    int64_t stop_reason = -1;  // "tunnel.stop" only
    bool lock = false, socks5 = false, mesh = false;  // "tunnel.start" only
};
HostMethod host_method(std::string name);
HostMethod host_tunnel_start(std::string authz, std::string vip, bool network_lock, bool socks5, bool mesh);
HostMethod host_tunnel_stop(int64_t reason);
HostMethod host_rules_set(std::string payload);
HostMethod host_vpn_optimize(std::string payload, bool auto_optimize);
HostMethod host_vpn_direct(std::string payload);
HostMethod host_set_network_lock(bool on);
HostMethod host_set_app_learn_mode(uint8_t mode);  // 0 active, 1 pause, 2 stopped
HostMethod host_set_apps_learn_list(std::vector<std::string> names);
HostMethod host_catalog_seed_set(std::string seed);
const char* stop_reason_text(int64_t reason);

enum class HostCallStatus : uint8_t { Ok = 0, False = 1, Error = 2, Unavailable = 3 };
const char* host_call_status_text(HostCallStatus s);

// The judged answer of a host call; fields a method does not fill stay empty.
struct HostCallResult {
    HostCallStatus status = HostCallStatus::Unavailable;
    bool flag = false;
    std::string text;
    std::string payload;
    std::vector<std::string> strings;
    std::vector<std::pair<std::string, int64_t>> visits;
    int64_t connect_time = 0;
    bool timed_out = false;  // no answer within the method's time limit
    bool answered = false;   // the host gave a well-formed envelope (its value or its error)
    bool ok() const { return status == HostCallStatus::Ok; }
};

// ---- context --------------------------------------------------------------------------
// The routing rules the tunnel applies: in global mode everything through the global region;
// in advance mode local traffic direct and foreign traffic through the foreign region (or
// direct while international routing is off); selected applications through their own
// region while per-application routing is on.
struct VpnRules {
    std::string local, across, global;
    OrderedPairs apps;
    bool operator==(const VpnRules&) const = default;
};

// One VPN information load: pending (0) until it ends succeeded (1) or failed (2). Tagged with
// the account it loaded for.
struct InfoLoadCell {
    explicit InfoLoadCell(int64_t user) : user_id(user) {}
    const int64_t user_id;
    tavo::async::Watch<uint8_t> value{0};
};

// Which connect is current and what the last successful VPN information load gave. `vip` and
// `token` belong to the account `info_user_id`; they are never used for another account.
struct ConnectTracker {
    uint64_t generation = 0;         // bumped by every connect and every cancellation
    uint64_t attempt = 0;            // bumped by a connect that has its VPN information
    uint64_t cancelled_attempt = 0;  // the attempt the last cancellation superseded
    bool start_pending = false;      // a started tunnel is being confirmed
    bool has_info = false;
    int64_t info_user_id = 0;
    std::string vip, token;
    std::shared_ptr<InfoLoadCell> info_load;
};

// The rule pusher's cell: what the tunnel holds, the job being pushed, at most one waiting.
struct RulePushJob;
struct RulePushCell {
    std::mutex m;
    std::optional<std::string> last_payload;
    std::optional<VpnRules> last_rules;
    std::shared_ptr<RulePushJob> in_flight, queued;
    bool running = false;
    bool force_next = false;
};

// Application visits gathered for the usage report: visits waiting to be reported (one per
// name, the latest time kept), the latest visit per application and the times the service
// already knows. Times are in the unit of the service's `last_used_at`.
struct AppUsageStore {
    std::vector<std::pair<std::string, int64_t>> pending;
    std::map<std::string, int64_t> latest, known;
    bool report_in_flight = false;
    uint64_t generation = 0;  // moves on at every reset; a report of an older one is stale
    int64_t reset_at = 0;     // seconds since the epoch of the last reset
};

// The connection history: per key ("mode:<scope>" or "app:<name>", keys in first-use
// order) the codes connected with, newest first, at most 10, one per code. `time` is the
// counter value of the recording that made an entry, `mark` that of the report that
// confirmed it. The counter moves on at every recording and every confirmed report.
struct HistoryEntry {
    std::string code;
    uint64_t time = 0;
    std::optional<uint64_t> mark;
    bool operator==(const HistoryEntry&) const = default;
};
struct ConnectionHistoryStore {
    std::vector<std::pair<std::string, std::vector<HistoryEntry>>> lists;
    uint64_t counter = 0;
};

struct ManualSelection {
    uint32_t scope = 0;
    std::string app;
    std::string region_code;
    std::string node;
    uint64_t sequence = 0;
    bool synced = false;  // a payload holding this selection (same sequence) was accepted
};

struct DomainContext {
    std::weak_ptr<DomainContext> self;
    // How the domain reaches the transport side.
    DomainServices services;

    std::mutex state_m;
    VpnState state;

    std::mutex queue_m;
    std::deque<std::pair<uint64_t, StatePart>> queue;
    std::mutex flush_m;

    std::mutex inputs_m;
    VpnInputs inputs;

    std::mutex calls_m;
    std::map<uint64_t, PendingHostCall> calls;
    std::set<uint64_t> left_clients;
    std::atomic<uint64_t> call_counter{1};

    std::mutex pending_m;
    std::vector<PrefEntry> pending_writebacks;

    std::mutex memo_m;
    std::map<std::string, std::vector<std::string>> memo;

    std::mutex manual_m;
    std::vector<ManualSelection> manual;
    uint64_t selection_sequence = 0;

    // The connect tracker (under coord_m).
    std::mutex coord_m;
    ConnectTracker tracker;

    std::mutex optimise_m;
    uint64_t optimise_generation = 0;
    std::optional<std::string> cached_selection;

    // Automatic-optimisation pause hand-off: arming bumps the generation.
    std::mutex pause_m;
    uint64_t pause_generation = 0;

    // Routing-feature adoptions run one at a time; the server value the last one handed on.
    tavo::async::AsyncMutex routing_lock;
    std::mutex adopted_m;
    std::optional<RoutingFeatures> last_adopted_server;

    std::mutex history_m;
    ConnectionHistoryStore history;

    std::mutex usage_m;
    AppUsageStore usage;

    RulePushCell rule_push;

    std::mutex ua_m;
    std::optional<std::string> user_agent;

    // Region catalogue generations: application preference changes and support-list
    // refreshes (a newer value makes older work stale).
    std::mutex catalog_m;
    uint64_t app_pref_generation = 0;
    uint64_t support_list_generation = 0;
    // Application usage refreshes: only the newest one's task does the work.
    uint64_t app_visit_generation = 0;
    // The IP literals of the applications' nodes, from the latest support list, and of the
    // nodes of each scope's regions (0 global, 1 local, 2 foreign), from the latest region lists.
    std::vector<std::string> app_direct_candidates;
    std::array<std::vector<std::string>, 3> scope_direct_candidates;
    // Set when a region list's mode was adopted with no local reason; cleared by a refresh
    // whose three scopes all applied.
    bool mode_adoption_latch = false;
    // Automatic-node requests waiting for the host call of the latest one, and its generation.
    uint64_t auto_node_generation = 0;
    std::vector<std::shared_ptr<tavo::async::Watch<uint8_t>>> auto_node_waiters;
    // The direct addresses the tunnel last accepted, joined with ","; none after a disconnect.
    std::optional<std::string> last_direct_text;

    std::mutex net_m;
    std::optional<std::string> network_text;

    std::mutex events_m;
    std::set<uint64_t> event_clients;

    // Selection sync: the generation of the latest local change per key (the mode, or a
    // region selection) and the region-action service calls in flight.
    std::mutex sync_m;
    std::map<std::string, uint64_t> sync_generations;
    uint64_t region_actions_in_flight = 0;
    // Requests of background selections that were called off.
    std::set<uint64_t> cancelled_requests;

    std::atomic<uint64_t> request_counter{1};
};

std::shared_ptr<DomainContext> domain();  // null until the first successful vpn_init
bool domain_started();

// Hooks used by attachment and delivery.
void forget_domain_client(uint64_t client);
void send_pending_writebacks_async(uint64_t client);
void start_account_reset(uint64_t client);

// Messages of the domain.
bool send_to_client(uint64_t client, CoreMessage&& message);
std::pair<bool, uint64_t> broadcast(const ReplyTarget& target, CoreMessage&& message,
                                    const std::function<void(uint64_t)>& before_each = {});
void log_to(const ReplyTarget& target, uint8_t level, std::string text);
void log_newest(uint8_t level, std::string text);

VpnInputs snapshot_inputs(DomainContext& ctx);
VpnInputs parse_vpn_inputs(const VpnInputsRecord& r);
void apply_vpn_inputs(DomainContext& ctx, VpnInputs inputs);

void queue_state_parts(DomainContext& ctx, const VpnState& state, uint64_t mask);
void flush_ui_events(DomainContext& ctx);

void write_pref(DomainContext& ctx, const ReplyTarget& target, const std::string& key, const PrefValue& value);
void seed_cache_memo(DomainContext& ctx, const std::string& key);
// Writes an owned list key's current value when it differs from the value last written.
void persist_cache_key(DomainContext& ctx, const ReplyTarget& t, const std::string& key);
// The region catalogue's writers for scope 0 global, 1 local, 2 foreign (others do nothing):
// each stores its value, publishes the state parts that changed and writes its key only when
// the value changed ("<scope>.select.code", "<scope>.select.name", "cache.region.<scope>";
// "global.usable", "localUsable", "acrossUsable", written after the parts are published).
void apply_select_code(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, const std::string& code);
void apply_select_name(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, const std::string& name);
void apply_scope_regions(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, std::vector<RegionEntry> regions);
// True when the flag changed.
bool set_scope_usable(DomainContext& ctx, const ReplyTarget& t, uint32_t scope, bool usable);
void persist_recent_cache(DomainContext& ctx, const ReplyTarget& t, bool foreign, std::vector<std::string> codes);
// Forgets the connection history, the recent region codes (writing only the caches that held
// some) and the applications' recent data.
void reset_history_state(DomainContext& ctx, const ReplyTarget& t);
// Forgets the application visits gathered for the usage report.
void reset_usage_tracking(DomainContext& ctx);
void persist_app_cache(DomainContext& ctx, const ReplyTarget& t, std::vector<AppEntry> apps);
void refresh_app_cache(DomainContext& ctx, const ReplyTarget& t);
void persist_app_select_name(DomainContext& ctx, const ReplyTarget& t, OrderedPairs map);
void persist_app_select_code(DomainContext& ctx, const ReplyTarget& t, OrderedPairs map);
void persist_app_learn_mode(DomainContext& ctx, const ReplyTarget& t, uint8_t mode);
void persist_app_discovery(DomainContext& ctx, const ReplyTarget& t, bool on);
void persist_app_auto_apply(DomainContext& ctx, const ReplyTarget& t, bool on);
void persist_auto_optimize_pause(DomainContext& ctx, const ReplyTarget& t, std::optional<int64_t> end);
void persist_routing_features(DomainContext& ctx, const ReplyTarget& t, RoutingFeatures local, bool override_on);
void persist_have_connected(DomainContext& ctx, const ReplyTarget& t);
void sync_mode_state(DomainContext& ctx, const ReplyTarget& t, uint8_t mode);
// Under the state lock, after the mode in effect changed while connected: clears the labels of
// the automatic nodes that belong to the mode that was left (the global label when advance is
// now in effect, else the local, foreign and per-application labels). Answers kPartDetails
// when a label went, else 0.
uint64_t clear_left_mode_labels(VpnState& s);
// Stores the connect status (the status generation moves on every store) and publishes it;
// returns the previous status.
uint8_t set_connect_status_value(DomainContext& ctx, uint8_t status);
// As above; leaving connected also moves the connection generation on and forgets the
// rules last applied and the connection details.
uint8_t apply_connect_status(DomainContext& ctx, uint8_t status);
// The connect status in force (0 disconnected, 1 connecting, 2 connected), read under the
// domain-state lock.
uint8_t read_state_flag(DomainContext& ctx);
// A start is pending: the start-pending flag, the connecting status or a start being confirmed.
bool is_start_pending(DomainContext& ctx);
void bump_connection_generation(DomainContext& ctx);
uint64_t connection_generation(DomainContext& ctx);
void clear_last_rules(DomainContext& ctx);
void apply_tunnel_presence(DomainContext& ctx, bool active, int64_t since);
void sync_connect_status_state(DomainContext& ctx);
void set_start_pending(DomainContext& ctx, bool flag);
void reset_account_keys(DomainContext& ctx, uint64_t client);
void reset_to_defaults_state(DomainContext& ctx);

// Gateway.
asio::awaitable<HostCallResult> native_gateway_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                    HostMethod method);
// How long a tunnel, rules or VPN host call may go unanswered before it counts as
// unavailable (the core's configuration, "host_call_timeout_ms", default 45 s).
void set_host_call_timeout_ms(int64_t ms);
// Runs one call as its own task and drops its result.
void spawn_host_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target, HostMethod method);
// The judged answer of one method (`now` in ms since the epoch, for the connect time).
HostCallResult judge_host_reply(std::string_view method, const HostReply& reply, int64_t now);
// Level and text of a reply's "[VpnHost]" line: Ok, Error, Malformed, NotImplemented, Unavailable.
std::pair<uint8_t, std::string> host_reply_outcome(const HostReply& reply);
uint8_t parse_learn_mode_answer(std::string_view text);
asio::awaitable<bool> sync_host_state_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target, bool initial);
asio::awaitable<void> clear_app_visit_times_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target);
// The effective routing features as one word (byte 0 safe ... byte 3 apps).
uint32_t read_effective_features(DomainContext& ctx);
// Sends the learning mode to the host (2 while per-application routing is off).
asio::awaitable<void> sync_app_learn_mode_to_host(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                  uint8_t mode, bool wait);
std::vector<std::string> texts_not_in(const std::vector<std::string>& texts, const std::vector<std::string>& list);

// Slots implemented by the domain.
VpnInitRecord* vpn_init_impl(uint64_t client, const VpnInitConfig* config);
void update_inputs_impl(const VpnInputsRecord* record);
void host_reply_impl(uint64_t client, uint64_t call_id, const HostReplyRecord* reply);
void host_notify_impl(uint64_t client, uint32_t kind, const uint8_t* text, uint64_t len);
void subscribe_events_impl(uint64_t client);
BytesRecord* selected_optimize_node_impl(uint32_t scope, const uint8_t* code, uint64_t code_len, const uint8_t* app,
                                         uint64_t app_len);
void sync_disconnected_impl();
void set_connect_status_impl(uint8_t running);
void reset_mode_state_impl();
void mark_state_ready_impl();

// Named domain operations.
using JobBody = std::function<asio::awaitable<CommandResultMsg>(std::shared_ptr<DomainContext>, ReplyTarget)>;
uint64_t post_domain_job(uint64_t client, std::string name, uint32_t source, JobBody body);
bool spawn_domain_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target, std::string name, uint32_t source,
                      JobBody body);
const char* source_text(uint32_t source);
const char* outcome_text(uint32_t outcome);

}  // namespace tavo::ffi
