// What the interface layer needs of the core's transport (endpoint state, connection pools,
// raw requests, endpoint selection and probes). The transport installs its implementation
// once at load time; until then every call answers as a transport that has nothing to do.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ffi/tavo_ffi.h"

namespace tavo::ffi {

struct TransportConfig {
    std::vector<std::string> hosts;
    std::optional<std::string> custom_base_url;
    std::optional<std::string> resolved_base_url;
    std::optional<std::string> wildcard_label;
    std::optional<std::string> resolved_endpoint;
    bool ignore_storage_host = false;
};

class TransportHooks {
public:
    virtual ~TransportHooks() = default;
    // Replaces the whole endpoint state, built from the configuration at this generation.
    virtual void apply_configuration(const TransportConfig& config, uint64_t generation) {}
    // Empties a pool (kind 0 or 2); with_log writes the pool's log line.
    virtual void clear_pool(uint32_t client_kind, bool with_log) {}
    // Table slots served by the transport; 0 / null means refused.
    virtual uint64_t http_request(uint64_t client, const HttpRequestRecord* r, const SessionHeadersRecord* h) {
        return 0;
    }
    virtual uint64_t select_endpoint(uint64_t client, int32_t force, const SessionHeadersRecord* h) { return 0; }
    virtual uint64_t switch_endpoint(uint64_t client, const SwitchEndpointRecord* e, const SessionHeadersRecord* h) {
        return 0;
    }
    // Null means "no entries" (the caller answers an empty, unsuccessful list).
    virtual EndpointListRecord* parse_endpoints(int32_t format, const uint8_t* bytes, uint64_t len) { return nullptr; }
    virtual uint64_t probe_start(uint64_t client, const ProbeRequestRecord* r) { return 0; }
    virtual void probe_cancel(uint64_t session) {}
    virtual BytesRecord* probe_stage(uint64_t session) { return nullptr; }
};

void install_transport_hooks(std::shared_ptr<TransportHooks> hooks);
std::shared_ptr<TransportHooks> transport_hooks();

// transport_init's text rule for base URLs: the text unchanged, or none.
std::optional<std::string> valid_base_url(const std::string& text);

uint8_t transport_init_impl(uint64_t client, const TransportConfigRecord* config);
void clear_connection_pool_impl(uint32_t client_kind);

}  // namespace tavo::ffi
