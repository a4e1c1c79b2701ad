// The application-list operations that consist of one service call: the call through the
// domain services and its command result.
#include "core/ffi/api_ops.hpp"

#include "core/ffi/domain.hpp"
#include "core/ffi/session_values.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::ffi {
namespace {

constexpr uint32_t kNoSource = 7;

// A message that is empty or only white space and U+FEFF counts as none.
std::string non_blank_message(const std::string& m) {
    size_t i = 0;
    while (i < m.size()) {
        unsigned char c = static_cast<unsigned char>(m[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
        } else if (m.compare(i, 3, "\xEF\xBB\xBF") == 0) {
            i += 3;
        } else {
            return m;
        }
    }
    return {};
}

// The reply record of operations without data: any map, or an empty array.
std::optional<std::string> decode_ack(const transport::SharedBytes& data) {
    if (!data || data->empty()) return std::string("invalid type: unit value, expected struct Ack");
    uint8_t b = (*data)[0];
    if ((b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf || b == 0x90) return std::nullopt;
    return std::string("invalid type: expected struct Ack");
}

struct Operation {
    const char* name;
    const char* path;
};

constexpr Operation kAddApp{"addApp", "/api/proxy/app/add"};
constexpr Operation kBlockApp{"blockApp", "/api/proxy/app/block"};
constexpr Operation kClearApps{"clearApps", "/api/proxy/app/clear"};
constexpr Operation kDeleteApp{"deleteApp", "/api/proxy/app/delete"};
constexpr Operation kUnblockApp{"unblockApp", "/api/proxy/app/unblock"};
constexpr Operation kBlockAllApps{"blockAllApps", "/api/proxy/app/block_all"};
constexpr Operation kBatchAutoApps{"batchAutoApps", "/api/proxy/app/batch_auto"};
constexpr Operation kBatchDeleteApps{"batchDeleteApps", "/api/proxy/app/batch_delete"};

std::string app_body(const std::string& name) {
    msgpack::Writer w;
    w.map_header(1);
    w.str("app");
    w.str(name);
    return w.take_string();
}

std::string apps_body(const std::vector<std::string>& names) {
    msgpack::Writer w;
    w.map_header(1);
    w.str("apps");
    w.array_header(static_cast<uint32_t>(names.size()));
    for (const auto& n : names) w.str(n);
    return w.take_string();
}

// One POST with an Ack reply, ending as an API-backed command.
JobBody ack_job(Operation op, std::string body) {
    return [op, body = std::move(body)](std::shared_ptr<DomainContext> ctx,
                                        ReplyTarget t) -> asio::awaitable<CommandResultMsg> {
        ApiOutcome outcome = co_await api_call_ack(ctx, t, build_api_call(op.name, op.path, 1, body));
        co_return user_error_code(outcome, t.request_id);
    };
}

}  // namespace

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
        case transport::FailureKind::not_addressable:
            o.http_status = 0;
            o.failure = ApiFailure::invalid_request;
            return o;
        case transport::FailureKind::other:
            o.code = 500;
            o.http_status = 500;
            o.failure = ApiFailure::other;
            return o;
    }
    o.http_status = reply->status;
    if (reply->envelope) o.message = non_blank_message(reply->envelope->msg);
    return o;
}

asio::awaitable<ApiOutcome> api_call_ack(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                         transport::HttpCall call) {
    std::string name = call.name;
    std::optional<uint64_t> client;
    if (target.prefer) client = target.client;
    std::optional<transport::ExchangeReply> reply = co_await send_with_session_headers(ctx, client, std::move(call));
    ApiOutcome o = classify_reply(reply);
    if (reply && reply->failure_kind == transport::FailureKind::none && reply->envelope) {
        if (auto error = decode_ack(reply->envelope->data)) {
            log_to(target, 2, "[Api] " + name + " response decode failed: " + *error + "; treated as request failure");
        } else {
            o.code = reply->envelope->code;
            o.decoded = true;
        }
    }
    co_return o;
}

CommandResultMsg user_error_code(const ApiOutcome& o, uint64_t request_id) {
    CommandResultMsg r;
    r.request_id = request_id;
    if (o.code && *o.code == 0) return r;
    r.outcome = 6;
    r.text2 = o.message;
    r.code = o.code ? *o.code : -1;
    switch (o.failure) {
        case ApiFailure::connect: r.text3 = "network_connect_failed_check_settings"; break;
        case ApiFailure::timeout:
        case ApiFailure::other: r.text3 = "network_unstable_retry"; break;
        case ApiFailure::invalid_request: break;
        case ApiFailure::none:
            if (o.message.empty() && o.http_status > 399) r.text3 = "network_unstable_retry";
            break;
    }
    return r;
}

uint64_t op_add_app(uint64_t client, std::string name) {
    return post_domain_job(client, "add_app", kNoSource, ack_job(kAddApp, app_body(name)));
}

uint64_t op_remove_app(uint64_t client, std::string name, uint8_t mode) {
    return post_domain_job(client, "remove_app", kNoSource, ack_job(mode == 0 ? kDeleteApp : kBlockApp, app_body(name)));
}

uint64_t op_unblock_app(uint64_t client, std::string name) {
    return post_domain_job(client, "unblock_app", kNoSource, ack_job(kUnblockApp, app_body(name)));
}

uint64_t op_clear_apps(uint64_t client, uint8_t mode) {
    // No fields: a zero-length body, not an empty map.
    return post_domain_job(client, "clear_apps", kNoSource, ack_job(mode == 0 ? kClearApps : kBlockAllApps, ""));
}

uint64_t op_batch_auto_apps(uint64_t client, std::vector<std::string> names) {
    return post_domain_job(client, "batch_auto_apps", kNoSource, ack_job(kBatchAutoApps, apps_body(names)));
}

uint64_t op_batch_delete_apps(uint64_t client, std::vector<std::string> names) {
    return post_domain_job(client, "batch_delete_apps", kNoSource, ack_job(kBatchDeleteApps, apps_body(names)));
}

}  // namespace tavo::ffi
