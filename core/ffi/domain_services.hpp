// The one handle through which the domain side uses the transport side: message delivery,
// service API calls, waiting for the transport, spawning jobs on the core runtime and the
// endpoint-selection queries. It holds no state; every operation acts on the process's
// transport context and answers as below while the transport has not been started.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "core/ffi/messages.hpp"
#include "core/transport/types.hpp"

namespace tavo::ffi {

// A copy of the last "vpn.baseUrl.set" host call handed on by an endpoint commit.
struct EndpointSnapshot {
    bool delivered = false;
    uint64_t client = 0;
    std::string bytes;
};

class DomainServices {
public:
    // To the given client when `prefer` and it is active, else to the newest active client.
    bool broadcast(bool prefer, uint64_t client, CoreMessage&& message) const;
    bool send_to_client(uint64_t client, CoreMessage&& message) const;
    // The request job: waits for the transport, picks the reply client, numbers the request
    // from the transport context's counter, runs the call and mirrors the reply to that
    // client. No reply when the transport never becomes ready.
    asio::awaitable<std::optional<transport::ExchangeReply>> call(std::optional<uint64_t> client,
                                                                  transport::HttpCall call,
                                                                  transport::SessionHeaders headers) const;
    // True once a transport configuration is in force; false at once without a transport.
    asio::awaitable<bool> wait_ready() const;
    // Starts the job detached on the core runtime; false (job dropped) when it is not running.
    bool spawn(asio::awaitable<void> job) const;
    // 2 when no endpoint selection runs, else its ignore_storage_host flag.
    uint8_t selection_state() const;
    bool mark_tunnel_started() const;
    asio::awaitable<std::optional<EndpointSnapshot>> wait_selection() const;
    std::optional<EndpointSnapshot> endpoint_snapshot() const;
};

}  // namespace tavo::ffi
