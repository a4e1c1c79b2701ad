// Named domain operations that are one service call each, and the generic pieces they share:
// the outcome of a call and the command result built from it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ffi/domain.hpp"
#include "core/transport/types.hpp"

namespace tavo::ffi {

enum class ApiFailure : uint8_t { none, timeout, connect, invalid_request, other };

struct ApiOutcome {
    std::string message;          // the service's message, empty when blank or absent
    std::optional<int32_t> code;  // the envelope's code once decoded, or a substitute status
    uint32_t http_status = 0;
    bool decoded = false;
    ApiFailure failure = ApiFailure::none;
};

// What came back, before the reply record is decoded: substitute statuses for transport
// failures (408, 503, 500; none for a request that cannot be formed), else the reply's status.
ApiOutcome classify_reply(const std::optional<transport::ExchangeReply>& reply);
// The generic call for operations whose reply record carries no data.
asio::awaitable<ApiOutcome> api_call_ack(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                         transport::HttpCall call);
// The command result of an API-backed command: Done on code 0, else Failed with the service's
// message, the numeric code (-1 when none) and the user-facing error key.
CommandResultMsg user_error_code(const ApiOutcome& outcome, uint64_t request_id);

// Table slots 31-36.
uint64_t op_remove_app(uint64_t client, std::string name, uint8_t mode);
uint64_t op_unblock_app(uint64_t client, std::string name);
uint64_t op_clear_apps(uint64_t client, uint8_t mode);
uint64_t op_add_app(uint64_t client, std::string name);
uint64_t op_batch_auto_apps(uint64_t client, std::vector<std::string> names);
uint64_t op_batch_delete_apps(uint64_t client, std::vector<std::string> names);

}  // namespace tavo::ffi
