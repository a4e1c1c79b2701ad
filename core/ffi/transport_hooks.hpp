// What the interface layer needs of the core's transport (endpoint state, connection pools,
// raw requests, endpoint selection and probes). The transport installs its implementation
// once at load time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/ffi/domain_services.hpp"
#include "core/ffi/tavo_ffi.h"
#include "core/transport/types.hpp"

namespace tavo::ffi {

struct TransportConfig {
    std::vector<std::string> hosts;
    std::optional<std::string> custom_base_url;
    std::optional<std::string> resolved_base_url;
    std::optional<std::string> wildcard_label;
    std::optional<std::string> resolved_endpoint;
    bool ignore_storage_host = false;
};

// Called by transport_init on the caller's thread, in this order: apply_configuration, then
// clear_pool(0, false) and clear_pool(2, false); then the initialised signal is set. A
// secondary client's transport_init after a configuration is in force calls none of them.
// The shared library installs its transport when it is loaded; every step is the
// implementation's own (there are no defaults to fall back on).
class TransportHooks {
public:
    virtual ~TransportHooks() = default;
    // Replaces the whole endpoint state with one built from the configuration at this
    // generation (host list trimmed with empty hosts dropped; custom and stored base URLs
    // already filtered by valid_base_url's text rule, the full URL parse is the transport's).
    // Work tagged with an older generation discards its results.
    virtual void apply_configuration(const TransportConfig& config, uint64_t generation) = 0;
    // Empties a pool (kind 0 or 2); with_log writes the pool's log line.
    virtual void clear_pool(uint32_t client_kind, bool with_log) = 0;
    // Table slots served by the transport; 0 / null means refused.
    virtual uint64_t http_request(uint64_t client, const HttpRequestRecord* r, const SessionHeadersRecord* h) = 0;
    virtual uint64_t select_endpoint(uint64_t client, int32_t force, const SessionHeadersRecord* h) = 0;
    virtual uint64_t switch_endpoint(uint64_t client, const SwitchEndpointRecord* e, const SessionHeadersRecord* h) = 0;
    // Null means "no entries" (the caller answers an empty, unsuccessful list).
    virtual EndpointListRecord* parse_endpoints(int32_t format, const uint8_t* bytes, uint64_t len) = 0;
    virtual uint64_t probe_start(uint64_t client, const ProbeRequestRecord* r) = 0;
    // The domain's service calls, already numbered and with their reply client chosen: runs
    // the call and mirrors a copy of the reply to that client. None when it could not run.
    virtual asio::awaitable<std::optional<transport::ExchangeReply>> send_call(
        std::optional<uint64_t> reply_client, uint64_t request_id, transport::HttpCall call,
        transport::SessionHeaders headers) = 0;
    // Endpoint-selection queries of the domain services: 2 none running.
    virtual uint8_t selection_state() = 0;
    virtual bool mark_tunnel_started() = 0;
    // Waits for the running selection (and one that started for a newer generation meanwhile).
    virtual asio::awaitable<void> wait_selection() = 0;
    virtual std::optional<EndpointSnapshot> endpoint_snapshot() = 0;
    virtual void probe_cancel(uint64_t session) = 0;
    virtual BytesRecord* probe_stage(uint64_t session) = 0;
};

// A transport that has not been started: refuses every slot, runs no call, has no selection
// and no pool. What transport_hooks() answers until a transport is installed.
class UnstartedTransport : public TransportHooks {
public:
    void apply_configuration(const TransportConfig& config, uint64_t generation) override;
    void clear_pool(uint32_t client_kind, bool with_log) override;
    uint64_t http_request(uint64_t client, const HttpRequestRecord* r, const SessionHeadersRecord* h) override;
    uint64_t select_endpoint(uint64_t client, int32_t force, const SessionHeadersRecord* h) override;
    uint64_t switch_endpoint(uint64_t client, const SwitchEndpointRecord* e, const SessionHeadersRecord* h) override;
    EndpointListRecord* parse_endpoints(int32_t format, const uint8_t* bytes, uint64_t len) override;
    uint64_t probe_start(uint64_t client, const ProbeRequestRecord* r) override;
    asio::awaitable<std::optional<transport::ExchangeReply>> send_call(std::optional<uint64_t> reply_client,
                                                                       uint64_t request_id, transport::HttpCall call,
                                                                       transport::SessionHeaders headers) override;
    uint8_t selection_state() override;
    bool mark_tunnel_started() override;
    asio::awaitable<void> wait_selection() override;
    std::optional<EndpointSnapshot> endpoint_snapshot() override;
    void probe_cancel(uint64_t session) override;
    BytesRecord* probe_stage(uint64_t session) override;
};

// The initialised signal: false until the first applied transport_init, then true for good.
bool transport_initialised();
// Runs `ready` once the signal is set: at once on the caller's thread when it already is,
// else on the thread of the transport_init that sets it. Requests waiting for the first
// configuration use this to resume (e.g. by posting to their executor).
void on_transport_initialised(std::function<void()> ready);
// The generation of the configuration in force (0 before the first).
uint64_t transport_generation();

void install_transport_hooks(std::shared_ptr<TransportHooks> hooks);
// The installed transport; until one is installed, a transport that has not been started:
// every slot refused, no call run, no selection, nothing to empty.
std::shared_ptr<TransportHooks> transport_hooks();

// transport_init's text rule for base URLs: the text unchanged, or none.
std::optional<std::string> valid_base_url(const std::string& text);

uint8_t transport_init_impl(uint64_t client, const TransportConfigRecord* config);
void clear_connection_pool_impl(uint32_t client_kind);

}  // namespace tavo::ffi
