// The generic service call and the application-list operations with their local steps.
#include "core/ffi/api_ops.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <set>

#include "core/ffi/domain.hpp"
#include "core/ffi/session_values.hpp"
#include "core/ffi/text.hpp"
#include "core/vpn/app_support.hpp"
#include "core/ffi/vpn_flow.hpp"
#include "core/vpn/rule_push.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::ffi {
namespace {

// Passed as the third argument of post_domain_job by each op_ function here that posts a job.
constexpr uint32_t kNoSource = 7;

// Rows are looked up by the numeric value of ApiOp, so their order must match the enumerators: two
// swapped rows still compile but send calls to the wrong path. The last column is 0 for the rows
// used with api_get and 1 for those used with api_request, yet both builders pass their own
// literal and do not read it.
constexpr ApiOpRow kOps[] = {
    {"addApp", "/api/proxy/app/add", 1},
    {"getVpnInfo", "/api/proxy/vpn_info", 1},
    {"blockApp", "/api/proxy/app/block", 1},
    {"clearApps", "/api/proxy/app/clear", 1},
    {"setAppPrefs", "/api/proxy/app/prefs", 1},
    {"submitAppTrainList", "/api/proxy/app/train", 1},
    {"reportAppVisits", "/api/proxy/app/visit", 1},
    {"deleteApp", "/api/proxy/app/delete", 1},
    {"unblockApp", "/api/proxy/app/unblock", 1},
    {"getNodeRegions", "/api/proxy/node/regions", 0},
    {"blockAllApps", "/api/proxy/app/block_all", 1},
    {"prefetchRouteCatalog", "/api/proxy/route", 1},
    {"batchAutoApps", "/api/proxy/app/batch_auto", 1},
    {"getBlockList", "/api/proxy/app/block_list", 0},
    {"batchDeleteApps", "/api/proxy/app/batch_delete", 1},
    {"getAppSupportList", "/api/proxy/app/support_list", 0},
    {"modeRegion", "/api/regions/action/mode", 1},
    {"selectRegion", "/api/regions/action/select", 1},
    {"favoriteRegion", "/api/regions/action/favorite", 1},
    {"reportConnected", "/api/regions/action/connected", 1},
};
// Compares counts, not order: 20 rows need reportConnected to have the value 19. It must stay the
// last enumerator, so a new operation goes before it, with its row at the same place in the table.
static_assert(sizeof(kOps) / sizeof(kOps[0]) == static_cast<size_t>(ApiOp::reportConnected) + 1);

// A message that is empty or only white space and U+FEFF counts as none.
std::string non_blank_message(const std::string& m) {
    // The helper's result is tested for presence and then dropped, so a message with real text
    // keeps its surrounding spaces.
    return api::non_blank_text(m).has_value() ? m : std::string();
}

// The longest text, binary, array or map the encoder writes: what a MessagePack length can
// carry, lowered only by tests so that a refusal is reachable without a 4 GiB value.
std::atomic<uint64_t> g_body_length_limit{std::numeric_limits<uint32_t>::max()};

// The limit is inclusive and counts bytes for text and binary, elements for arrays and pairs for
// maps. It must be checked before a size is cast to uint32_t: a size of 2^32 + 1 would otherwise
// be written as 1 and the rest of the body misread.
bool fits_length(size_t n) {
    return n <= std::numeric_limits<uint32_t>::max() && n <= g_body_length_limit.load(std::memory_order_relaxed);
}

}  // namespace

// Order and duplicates are kept. An empty vector gives an array of length zero, not nil.
BodyValue string_array_value(std::vector<std::string> texts) {
    BodyArray a;
    a.reserve(texts.size());
    for (auto& s : texts) a.emplace_back(std::move(s));
    return BodyValue(std::move(a));
}

// Indexes without a range check, so op must be a declared enumerator. The reference points into a
// constant table and stays valid for the whole run.
const ApiOpRow& api_op_row(ApiOp op) { return kOps[static_cast<size_t>(op)]; }

namespace test_seam {
// Applies to the whole process until set again. Larger values are cut to the 32-bit maximum, and 0
// lets through nothing but empty values. Relaxed order is enough because no other data is
// published along with the number.
void set_body_length_limit(uint64_t limit) {
    g_body_length_limit.store(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()),
                              std::memory_order_relaxed);
}
}  // namespace test_seam

// Writes the value depth first, straight into w, and returns false at the first length that does
// not fit. By then w may hold an array header and some of its elements, so the caller must throw
// the writer's content away on false. Recursion goes as deep as the value is nested.
bool encode_body_value(msgpack::Writer& w, const BodyValue& value) {
    struct Visit {
        msgpack::Writer& w;
        // The comma runs the write and then yields true. Scalars have no length to check, so they
        // cannot be refused.
        bool operator()(std::monostate) const { return w.nil(), true; }
        bool operator()(bool b) const { return w.boolean(b), true; }
        bool operator()(int64_t i) const { return w.sint(i), true; }
        // Unsigned values have their own case, so those above the int64_t maximum are not turned
        // negative on the way.
        bool operator()(uint64_t u) const { return w.uint(u), true; }
        bool operator()(float f) const {
            // float 32: marker 0xca and the big-endian bits.
            uint32_t bits;
            // Copying the bytes reads the bit pattern without breaking the aliasing rules, and the
            // shifts give the same order on any host. 1.0f has the bits 0x3f800000 and goes out as
            // ca 3f 80 00 00.
            std::memcpy(&bits, &f, 4);
            uint8_t b[5] = {0xca, uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
            w.raw(b);
            return true;
        }
        bool operator()(double d) const { return w.f64(d), true; }
        bool operator()(const std::string& s) const {
            if (!fits_length(s.size())) return false;
            w.str(s);
            return true;
        }
        bool operator()(const BodyBinary& b) const {
            if (!fits_length(b.bytes.size())) return false;
            w.bin({reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size()});
            return true;
        }
        bool operator()(const BodyArray& a) const {
            if (!fits_length(a.size())) return false;
            // The header promises a fixed number of elements, so exactly that many must follow. An
            // element refused further down makes the whole array fail.
            w.array_header(static_cast<uint32_t>(a.size()));
            for (const auto& e : a)
                if (!encode_body_value(w, e)) return false;
            return true;
        }
        // The header counts pairs: a map of two entries is a header of 2 followed by four values,
        // key before value. Keys pass through the same encoder, so an overlong key is refused as
        // well.
        bool operator()(const BodyMap& m) const {
            if (!fits_length(m.size())) return false;
            w.map_header(static_cast<uint32_t>(m.size()));
            for (const auto& [k, e] : m)
                if (!encode_body_value(w, k) || !encode_body_value(w, e)) return false;
            return true;
        }
    };
    return std::visit(Visit{w}, value.v);
}

// Encodes the fields as one map in the order given: a single field app gives a header of 1, the
// text app, then its value. Without fields the body stays zero bytes long. The caller must look at
// formed, since a refused body still yields a call object.
ApiRequest api_request(ApiOp op, const std::vector<BodyField>& fields) {
    const ApiOpRow& row = api_op_row(op);
    ApiRequest req;
    std::string body;
    if (!fields.empty()) {
        msgpack::Writer w;
        // The field count is checked before anything is written. With a limit of 2, three fields
        // are refused at once, and the loop below does not start because ok is already false.
        bool ok = fits_length(fields.size());
        if (ok) w.map_header(static_cast<uint32_t>(fields.size()));
        for (size_t i = 0; ok && i < fields.size(); ++i) {
            // The name is wrapped as a BodyValue so that it meets the same length check as the
            // value.
            ok = encode_body_value(w, BodyValue(fields[i].first)) && encode_body_value(w, fields[i].second);
        }
        // Nothing of a body that could not be written goes out.
        if (!ok) {
            // The call is still built, with an empty body, so it carries the operation's name and
            // path. The cleared flag is what tells it from an operation that has no fields.
            req.formed = false;
            req.call = build_api_call(row.name, row.path, 1, {});
            return req;
        }
        body = w.take_string();
    }
    req.call = build_api_call(row.name, row.path, 1, std::move(body));
    return req;
}

// Counterpart of api_request for operations without a body: parameters travel in the query,
// nothing is encoded, and formed keeps its default.
ApiRequest api_get(ApiOp op, transport::Pairs query) {
    const ApiOpRow& row = api_op_row(op);
    ApiRequest req;
    req.call = build_api_call(row.name, row.path, 0, {}, std::move(query));
    return req;
}

// Status 0 marks that no HTTP answer stands behind this outcome. No code is assigned, and
// user_error_code adds no fallback text for invalid_request.
ApiOutcome unformed_outcome() {
    ApiOutcome o;
    o.http_status = 0;
    o.failure = ApiFailure::invalid_request;
    return o;
}

// Turns transport failures into HTTP-like numbers so that later steps handle one form: 408 for a
// timeout, 503 for a failed connection, 500 for a missing reply or another failure. In these cases
// a status or envelope in the reply is not read.
ApiOutcome classify_reply(const std::optional<transport::ExchangeReply>& reply) {
    ApiOutcome o;
    if (!reply) {
        o.code = 500;
        o.http_status = 500;
        o.failure = ApiFailure::other;
        return o;
    }
    switch (reply->failure_kind) {
        case transport::FailureKind::none: break;
        case transport::FailureKind::timed_out:
            o.code = 408;
            o.http_status = 408;
            o.failure = ApiFailure::timeout;
            return o;
        case transport::FailureKind::connection_failed:
            o.code = 503;
            o.http_status = 503;
            o.failure = ApiFailure::connect;
            return o;
        case transport::FailureKind::not_addressable: return unformed_outcome();
        case transport::FailureKind::other:
            o.code = 500;
            o.http_status = 500;
            o.failure = ApiFailure::other;
            return o;
    }
    // Reached when the exchange itself completed, even with a 4xx or 5xx status. No failure is set
    // for such a status here; user_error_code looks at the number later.
    o.http_status = reply->status;
    // A blank message becomes empty, which is what user_error_code tests before it picks a
    // fallback text.
    if (reply->envelope) o.message = non_blank_message(reply->envelope->msg);
    return o;
}

// Writes the log line and changes no outcome; the caller has to turn the decode error into a
// failure itself.
void api_decode_failed(const ReplyTarget& target, std::string_view operation, std::string_view error) {
    log_to(target, 2,
           "[Api] " + std::string(operation) + " response decode failed: " + std::string(error) +
               "; treated as request failure");
}

// On success the result carries just the request id. Otherwise text2 holds the service's own
// message and text3 a key for a general text. A timeout from classify_reply gives code 408 and
// network_unstable_retry; an outcome without a code gives -1.
CommandResultMsg user_error_code(const ApiOutcome& o, uint64_t request_id) {
    CommandResultMsg r;
    r.request_id = request_id;
    if (o.succeeded()) return r;
    r.outcome = 6;
    r.text2 = o.message;
    r.code = o.code ? *o.code : -1;
    switch (o.failure) {
        case ApiFailure::connect: r.text3 = "network_connect_failed_check_settings"; break;
        case ApiFailure::timeout:
        case ApiFailure::other: r.text3 = "network_unstable_retry"; break;
        case ApiFailure::invalid_request: break;
        case ApiFailure::none:
            // The service's message takes precedence. A 502 with a blank message gets the retry
            // key, a 502 with a message does not, and a refusal sent with status 200 leaves text3
            // unset even when its message is blank.
            if (o.message.empty() && o.http_status > 399) r.text3 = "network_unstable_retry";
            break;
    }
    return r;
}

const char* region_scope_text(uint32_t scope) {
    static const char* kScopes[] = {"global", "local", "foreign"};
    // A scope of 3 or more falls back to global instead of reading past the table. The strings are
    // static, so callers may keep the pointer.
    return scope < 3 ? kScopes[scope] : "global";
}

asio::awaitable<ApiResult<api::NodeRegionsWire>> get_node_regions(std::shared_ptr<DomainContext> ctx,
                                                                 ReplyTarget target, uint32_t scope) {
    transport::Pairs query;
    query.emplace_back("mode", region_scope_text(scope));
    ApiRequest request = api_get(ApiOp::getNodeRegions, std::move(query));
    auto result = co_await api_call(ctx, target, std::move(request), api::decode_node_regions);
    // Cleaning happens in place and depends on a decoded record being present. Without one the
    // result goes back unchanged, with its outcome for the caller to judge.
    if (result.record) {
        auto& w = *result.record;
        w.regions = api::normalize_region_list(std::move(w.regions));
        // A cleaner that returns nothing leaves an empty list, so no stale or uncleaned entries
        // remain.
        w.favorite = api::clean_text_list(w.favorite).value_or(std::vector<std::string>{});
        w.recent = api::clean_text_list(w.recent).value_or(std::vector<std::string>{});
    }
    co_return result;
}

namespace {

// Reads the flag at the moment of the call. The jobs ask after their earlier awaits, right before
// pushing rules, because the state may have changed while they waited.
bool connecting_or_connected(DomainContext& ctx) {
    uint8_t status = read_state_flag(ctx);
    return status == 1 || status == 2;
}

// Removes the named applications from the host's learned list, whatever their letter case.
asio::awaitable<void> forget_learned_apps(std::shared_ptr<DomainContext> ctx, ReplyTarget t,
                                         std::vector<std::string> names) {
    HostCallResult learned = co_await native_gateway_call(ctx, t, host_method("getAppsLearnList"));
    // A failed read must end here. Going on with an empty list would treat it as a real answer.
    if (!learned.ok()) co_return;
    // Both sides are lowered for the comparison, but kept entries retain their own spelling.
    // Removing Notes from NOTES and Mail leaves Mail.
    std::set<std::string> lowered;
    for (const auto& n : names) lowered.insert(unicode_lower(n));
    std::vector<std::string> kept;
    for (auto& entry : learned.strings)
        if (lowered.count(unicode_lower(entry)) == 0) kept.push_back(entry);
    // Entries can only drop out, so equal sizes mean nothing matched and the write to the host is
    // spared.
    if (kept.size() == learned.strings.size()) co_return;
    co_await native_gateway_call(ctx, t, host_set_apps_learn_list(std::move(kept)));
}

// The local side of a removal the service accepted: a support list under way is made stale
// first, so it cannot bring the applications back.
asio::awaitable<void> drop_removed_apps(std::shared_ptr<DomainContext> ctx, ReplyTarget t,
                                       std::vector<std::string> names) {
    bump_support_list_generation(*ctx);
    // Holds the names exactly as given, not lowered as in forget_learned_apps.
    std::set<std::string> gone(names.begin(), names.end());
    std::vector<AppEntry> apps;
    OrderedPairs codes;
    {
        // The lock covers the copying alone and is released before the co_await below. A
        // std::mutex must be unlocked by the thread that locked it, and a coroutine may resume on
        // another.
        std::lock_guard<std::mutex> lk(ctx->state_m);
        const auto& st = ctx->state;
        // The loop has no step of its own: the helper moves the iterator on and gives an empty
        // result at the end.
        for (auto it = st.apps.begin(); auto a = next_app_not_named(it, st.apps.end(), gone);)
            apps.push_back(std::move(*a));
        for (auto it = st.app_select_codes.begin(); auto p = next_pair_not_named(it, st.app_select_codes.end(), gone);)
            codes.push_back(std::move(*p));
    }
    persist_app_cache(*ctx, t, std::move(apps));
    persist_app_select_code(*ctx, t, std::move(codes));
    if (connecting_or_connected(*ctx)) co_await set_vpn_rules(ctx, t);
}

// add_app and batch_auto_apps: the call, then (same user) the support list without training,
// then the rules while a connection is up or being made.
JobBody add_apps_job(ApiOp op, std::vector<BodyField> fields) {
    // The captures live in the closure, not in the coroutine's frame, so the JobBody must stay
    // alive until the coroutine has finished.
    return [op, fields = std::move(fields)](std::shared_ptr<DomainContext> ctx,
                                            ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        // Remembered before the first wait and compared after the later ones. If the account
        // changes meanwhile, the job stops before it syncs or pushes rules for a different user.
        const int64_t user = snapshot_inputs(*ctx).user_id;
        auto result = co_await api_call(ctx, t, api_request(op, fields), api::read_ack);
        // Fixed here, so the command reports how the service call went whatever the later sync and
        // rule push do.
        CommandResultMsg r = user_error_code(result.outcome, t.request_id);
        if (!result.outcome.succeeded() || snapshot_inputs(*ctx).user_id != user) co_return r;
        bool unformed = co_await sync_app_support(ctx, t, false);
        if (unformed || snapshot_inputs(*ctx).user_id != user) co_return r;
        if (connecting_or_connected(*ctx)) co_await set_vpn_rules(ctx, t);
        co_return r;
    };
}

// remove_app and batch_delete_apps: the learned list first (kept whatever the call gives),
// then the call, then the local removal.
JobBody remove_apps_job(ApiOp op, std::vector<std::string> names, std::vector<BodyField> fields) {
    return [op, names = std::move(names), fields = std::move(fields)](
               std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        co_await forget_learned_apps(ctx, t, names);
        auto result = co_await api_call(ctx, t, api_request(op, fields), api::read_ack);
        // A failed call leaves the cached applications and select codes as they were, although the
        // learned list has already been shortened.
        if (result.outcome.succeeded()) co_await drop_removed_apps(ctx, t, names);
        co_return user_error_code(result.outcome, t.request_id);
    };
}

}  // namespace

uint64_t op_add_app(uint64_t client, std::string name) {
    return post_domain_job(client, "add_app", kNoSource, add_apps_job(ApiOp::addApp, {{"app", std::move(name)}}));
}

uint64_t op_remove_app(uint64_t client, std::string name, uint8_t mode) {
    // The name is copied into the fields in a statement of its own, before it is moved into the
    // names below. Merging the two could read a name already moved from.
    std::vector<BodyField> fields{{"app", name}};
    // Mode 0 deletes; any other value blocks. Both share the same local removal.
    return post_domain_job(client, "remove_app", kNoSource,
                           remove_apps_job(mode == 0 ? ApiOp::deleteApp : ApiOp::blockApp, {std::move(name)},
                                           std::move(fields)));
}

uint64_t op_unblock_app(uint64_t client, std::string name) {
    std::vector<BodyField> fields{{"app", name}};
    std::vector<std::string> names{std::move(name)};
    JobBody body = [fields = std::move(fields), names = std::move(names)](
                       std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        auto result = co_await api_call(ctx, t, api_request(ApiOp::unblockApp, fields), api::read_ack);
        // Unlike a removal, the learned list is changed after the call and on success alone, so a
        // refused unblock leaves it whole.
        if (result.outcome.succeeded()) co_await forget_learned_apps(ctx, t, names);
        co_return user_error_code(result.outcome, t.request_id);
    };
    return post_domain_job(client, "unblock_app", kNoSource, std::move(body));
}

uint64_t op_clear_apps(uint64_t client, uint8_t mode) {
    JobBody body = [mode](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        // The learned list goes first and stays empty whatever the call gives.
        co_await native_gateway_call(ctx, t, host_set_apps_learn_list(std::vector<std::string>()));
        // No fields: a zero-length body, not an empty map.
        auto result = co_await api_call(
            ctx, t, api_request(mode == 0 ? ApiOp::clearApps : ApiOp::blockAllApps, std::vector<BodyField>()), api::read_ack);
        if (result.outcome.succeeded()) {
            // Must come before the empty lists are stored, or a support list still under way could
            // fill them again.
            bump_support_list_generation(*ctx);
            persist_app_cache(*ctx, t, std::vector<AppEntry>());
            persist_app_select_code(*ctx, t, OrderedPairs());
            {
                // The applications' connection history ("app:<name>"), not the scopes'.
                std::lock_guard<std::mutex> lk(ctx->history_m);
                auto& h = ctx->history.lists;
                // rfind with position 0 is a prefix test: app:mail is erased, while my app:mail
                // stays.
                h.erase(std::remove_if(h.begin(), h.end(), [](const auto& l) { return l.first.rfind("app:", 0) == 0; }),
                        h.end());
            }
            refresh_app_cache(*ctx, t);
            reset_usage_tracking(*ctx);
            co_await native_gateway_call(ctx, t, host_method("clearAppsVisitTimes"));
            // Rules are pushed last, when the stored lists and the history have been emptied.
            if (connecting_or_connected(*ctx)) co_await set_vpn_rules(ctx, t);
        }
        co_return user_error_code(result.outcome, t.request_id);
    };
    return post_domain_job(client, "clear_apps", kNoSource, std::move(body));
}

// An empty list is still sent, as the field apps with a zero-length array, so the body is not
// empty.
uint64_t op_batch_auto_apps(uint64_t client, std::vector<std::string> names) {
    return post_domain_job(client, "batch_auto_apps", kNoSource,
                           add_apps_job(ApiOp::batchAutoApps, {{"apps", string_array_value(std::move(names))}}));
}

uint64_t op_batch_delete_apps(uint64_t client, std::vector<std::string> names) {
    // names is copied here because the job needs it again for the learned list and the local
    // removal.
    std::vector<BodyField> fields{{"apps", string_array_value(names)}};
    return post_domain_job(client, "batch_delete_apps", kNoSource,
                           remove_apps_job(ApiOp::batchDeleteApps, std::move(names), std::move(fields)));
}

uint64_t op_block_list(uint64_t client) {
    JobBody body = [](std::shared_ptr<DomainContext> ctx, ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        auto result = co_await api_call(ctx, t, api_get(ApiOp::getBlockList), api::read_block_list_response);
        CommandResultMsg r = user_error_code(result.outcome, t.request_id);
        // Needs both a successful outcome and a decoded record. Otherwise values stays empty and
        // the error fields tell why.
        if (result.outcome.succeeded() && result.record) {
            for (const auto& item : result.record->items)
                r.values.emplace_back(item.name, static_cast<uint64_t>(item.added_at));
        }
        co_return r;
    };
    return post_domain_job(client, "block_list", kNoSource, std::move(body));
}

// A reply that leaves out auto apply counts as false.
AppPrefsValues app_prefs_values(const api::AppPrefsWire& wire) {
    return AppPrefsValues{api::learn_mode_of(wire.app_learn_mode), wire.app_discovery,
                          wire.app_auto_apply.value_or(false)};
}

// Several changes may overlap, and the newest wins. If one run takes generation 5 and a second
// takes 6 while the first waits for the host, the first finds 6 after its wait and stops.
asio::awaitable<void> apply_app_prefs_change(std::shared_ptr<DomainContext> ctx, ReplyTarget t, AppPrefsValues v) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        generation = ++ctx->app_pref_generation;
        // Also makes a support list requested under the former preferences stale.
        ++ctx->support_list_generation;
    }
    bool apps_on, discovery_in_effect;
    {
        // Must be read before the persist calls, so that the test below compares with the state
        // before this change. The two mutexes are held one after the other, not nested.
        std::lock_guard<std::mutex> lk(ctx->state_m);
        apps_on = ctx->state.effective_features.apps();
        discovery_in_effect = ctx->state.effective_discovery;
    }
    auto stale = [&] {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        return ctx->app_pref_generation != generation;
    };
    // The learned list is emptied just when discovery goes from off to on with apps enabled. If it
    // was already in effect, what has been learned is kept.
    if (apps_on && v.discovery && !discovery_in_effect) {
        co_await native_gateway_call(ctx, t, host_set_apps_learn_list(std::vector<std::string>()));
        if (stale()) co_return;
    }
    // No co_await separates the three persist calls, so this coroutine does not suspend with part
    // of the preferences handed over.
    persist_app_learn_mode(*ctx, t, v.learn_mode);
    persist_app_discovery(*ctx, t, v.discovery);
    persist_app_auto_apply(*ctx, t, v.auto_apply);
    co_await sync_app_learn_mode_to_host(ctx, t, v.learn_mode, true);
    if (stale()) co_return;
    // The command's result has already been sent, so a failed resync can only be logged.
    if (!co_await rules_resync_job(ctx, t)) log_to(t, 2, "[VpnActions] applyAppPrefsChange rules resync failed");
}

uint64_t op_set_app_prefs(uint64_t client, std::optional<bool> stopped, std::optional<bool> discovery) {
    // With nothing to change no job is posted, and the caller gets 0 in place of a posted job's
    // value.
    if (!stopped && !discovery) return 0;
    std::vector<BodyField> fields;
    // An absent option is left out of the map instead of being sent as nil or false. stopped set
    // to false alone gives a map of one entry.
    if (stopped) fields.emplace_back("stopped", *stopped);
    if (discovery) fields.emplace_back("discovery", *discovery);
    JobBody body = [fields = std::move(fields)](std::shared_ptr<DomainContext> ctx,
                                                ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        auto result = co_await api_call(ctx, t, api_request(ApiOp::setAppPrefs, fields), api::read_app_prefs_wire);
        CommandResultMsg r = user_error_code(result.outcome, t.request_id);
        if (result.outcome.succeeded() && result.record) {
            // Runs after this command's result went out; nobody waits for it.
            AppPrefsValues values = app_prefs_values(*result.record);
            // Captured by value because it runs when the coroutine's locals may be gone; the
            // shared pointer keeps the context alive until then.
            r.after = [ctx, t, values] {
                ctx->services.spawn(apply_app_prefs_change(ctx, t, values));
            };
        }
        co_return r;
    };
    return post_domain_job(client, "set_app_prefs", kNoSource, std::move(body));
}

}  // namespace tavo::ffi
