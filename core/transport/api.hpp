// What the operation table calls of the transport. One Transport per
// transport context, living on the core runtime; ProbeSessions once per
// process. Every start_* function only copies, numbers and posts: it never
// waits for the network, and answers 0 when it cannot start.
#pragma once

#include "core/transport/download.hpp"
#include "core/transport/exchange.hpp"
#include "core/transport/probe.hpp"
#include "core/transport/targets.hpp"
#include "core/transport/transport.hpp"

namespace tavo::transport {

// The host methods of the gateway's call kinds 0..19 ("tunnel.start" ...).
std::string_view host_method_name(std::uint32_t call_kind);

// Slot 3: a raw request or download; one kind-0 reply to `client` at the end.
std::uint64_t start_raw_request(const std::shared_ptr<Transport>& t, std::uint64_t client, HttpCall call,
                                SessionHeaders headers);
// Slot 10: select an endpoint; one kind-3 reply to `client`.
std::uint64_t start_select_endpoint(const std::shared_ptr<Transport>& t, std::uint64_t client, bool force,
                                    SessionHeaders headers);
// Slot 11: make a listed candidate current; type must be 0..2 (else 0 is answered).
std::uint64_t start_switch_endpoint(const std::shared_ptr<Transport>& t, std::uint64_t client,
                                    std::int32_t type, Endpoint endpoint, SessionHeaders headers);

// The request job behind the domain's named operations, once the caller has
// chosen the reply client and numbered the request: runs the driver (origin 4)
// and mirrors a copy of the reply to the reply client.
asio::awaitable<ExchangeReply> domain_call(std::shared_ptr<Transport> t, CallContext ctx, HttpCall call);

}  // namespace tavo::transport
