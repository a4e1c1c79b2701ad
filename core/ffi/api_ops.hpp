// The domain's service API: the table of named operations, the request builder, the one
// generic call that sends with the session headers and reads any reply record, and the
// command result built from a call's outcome. The application-list operations live here
// too: their service call, then the learned list, catalogue, selections and rules.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/api/records.hpp"
#include "core/ffi/domain.hpp"
#include "core/ffi/session_values.hpp"
#include "core/transport/types.hpp"

namespace tavo::ffi {

// The named operations of the service, one row each: name, path, method.
enum class ApiOp : uint8_t {
    addApp, getVpnInfo, blockApp, clearApps, setAppPrefs, submitAppTrainList, reportAppVisits, deleteApp,
    unblockApp, getNodeRegions, blockAllApps, prefetchRouteCatalog, batchAutoApps, getBlockList,
    batchDeleteApps, getAppSupportList, modeRegion, selectRegion, favoriteRegion, reportConnected,
};
struct ApiOpRow {
    const char* name;
    const char* path;
    uint8_t method;  // 0 GET, 1 POST
};
const ApiOpRow& api_op_row(ApiOp op);

// A dynamic MessagePack value of a request body.
struct BodyValue;
using BodyArray = std::vector<BodyValue>;
using BodyMap = std::vector<std::pair<BodyValue, BodyValue>>;
struct BodyBinary {
    std::string bytes;
};
struct BodyValue {
    std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, BodyBinary, BodyArray, BodyMap> v;
    BodyValue() = default;
    BodyValue(bool b) : v(b) {}                           // NOLINT
    BodyValue(int64_t i) : v(i) {}                        // NOLINT
    BodyValue(uint64_t u) : v(u) {}                       // NOLINT
    BodyValue(double d) : v(d) {}                         // NOLINT
    BodyValue(std::string s) : v(std::move(s)) {}         // NOLINT
    BodyValue(const char* s) : v(std::string(s)) {}       // NOLINT
    BodyValue(BodyArray a) : v(std::move(a)) {}           // NOLINT
};
using BodyField = std::pair<std::string, BodyValue>;
// An array of texts, in order.
BodyValue string_array_value(std::vector<std::string> texts);

// Appends the shortest MessagePack form of the value; false for a value it cannot write
// (a text, binary, array or map longer than 2^32 - 1).
bool encode_body_value(msgpack::Writer& w, const BodyValue& value);

namespace test_seam {
// For tests only: lowers the longest length the encoder writes (never above 2^32 - 1), so
// that a refused value does not need gigabytes. Every request after the call sees it.
void set_body_length_limit(uint64_t limit);
}  // namespace test_seam

// A request ready for the transport, or one that could not be formed (sent as nothing).
struct ApiRequest {
    transport::HttpCall call;
    bool formed = true;
};
// POST with the fields as one map in order; no fields give a zero-length body.
ApiRequest api_request(ApiOp op, const std::vector<BodyField>& fields);
// GET with its query pairs, no body.
ApiRequest api_get(ApiOp op, transport::Pairs query = {});

enum class ApiFailure : uint8_t { none, timeout, connect, invalid_request, other };

struct ApiOutcome {
    std::string message;          // the service's message, empty when blank or absent
    std::optional<int32_t> code;  // the envelope's code once decoded, or a substitute status
    uint32_t http_status = 0;
    bool decoded = false;
    ApiFailure failure = ApiFailure::none;
    bool succeeded() const { return code && *code == 0; }
};

template <class T>
struct ApiResult {
    ApiOutcome outcome;
    std::optional<T> record;  // set exactly when outcome.decoded
};

// What came back, before the reply record is decoded: substitute statuses for transport
// failures (408, 503, 500; none for a request that cannot be formed), else the reply's status.
ApiOutcome classify_reply(const std::optional<transport::ExchangeReply>& reply);
// The outcome of a request that could not be formed.
ApiOutcome unformed_outcome();
// The "[Api]" warning of a reply whose data does not decode (the decoder's text, never body bytes).
void api_decode_failed(const ReplyTarget& target, std::string_view operation, std::string_view error);

// The generic call: sends with the session headers, classifies what came back and decodes
// the envelope's data with `decode`. Never retries.
template <class T>
asio::awaitable<ApiResult<T>> api_call(std::shared_ptr<DomainContext> ctx, ReplyTarget target, ApiRequest request,
                                       api::Decoded<T> (*decode)(std::string_view)) {
    ApiResult<T> result;
    if (!request.formed) {
        result.outcome = unformed_outcome();
        co_return result;
    }
    std::string name = request.call.name;
    std::optional<uint64_t> client;
    if (target.prefer) client = target.client;
    std::optional<transport::ExchangeReply> reply =
        co_await send_with_session_headers(ctx, client, std::move(request.call));
    result.outcome = classify_reply(reply);
    if (!reply || reply->failure_kind != transport::FailureKind::none || !reply->envelope) co_return result;
    const auto& data = reply->envelope->data;
    std::string_view bytes = data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                                  : std::string_view();
    api::Decoded<T> decoded = decode(bytes);
    if (!decoded.ok()) {
        api_decode_failed(target, name, decoded.error);
        co_return result;
    }
    result.outcome.code = reply->envelope->code;
    result.outcome.decoded = true;
    result.record = std::move(decoded.value);
    co_return result;
}

// The command result of an API-backed command: Done on code 0, else Failed with the service's
// message, the numeric code (-1 when none) and the user-facing error key.
CommandResultMsg user_error_code(const ApiOutcome& outcome, uint64_t request_id);

// The regions one scope offers (0 global, 1 local, 2 foreign; "mode" in the query) with the
// scope's selection, favourites, recent codes, usability and mode, normalised. The record is
// carried whatever the code; the caller uses it only when the call succeeded.
asio::awaitable<ApiResult<api::NodeRegionsWire>> get_node_regions(std::shared_ptr<DomainContext> ctx,
                                                                 ReplyTarget target, uint32_t scope);
const char* region_scope_text(uint32_t scope);

// Table slots 31-38.
uint64_t op_remove_app(uint64_t client, std::string name, uint8_t mode);
uint64_t op_unblock_app(uint64_t client, std::string name);
uint64_t op_clear_apps(uint64_t client, uint8_t mode);
uint64_t op_add_app(uint64_t client, std::string name);
uint64_t op_batch_auto_apps(uint64_t client, std::vector<std::string> names);
uint64_t op_batch_delete_apps(uint64_t client, std::vector<std::string> names);
uint64_t op_block_list(uint64_t client);
uint64_t op_set_app_prefs(uint64_t client, std::optional<bool> stopped, std::optional<bool> discovery);

// The three application preferences of a `setAppPrefs` reply.
struct AppPrefsValues {
    uint8_t learn_mode = 0;  // 0 active, 1 pause, 2 stopped
    bool discovery = false;
    bool auto_apply = false;
};
AppPrefsValues app_prefs_values(const api::AppPrefsWire& wire);
// The local follow-up of accepted application preferences: host learned list, the three
// preferences, the learn mode to the host, then the rules again unless a newer change started.
asio::awaitable<void> apply_app_prefs_change(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                             AppPrefsValues values);

}  // namespace tavo::ffi
