// Connects the operation table's transport slots to the core transport:
// converts the C records into transport calls and the transport's messages
// into reply records for the clients.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/ffi/messages.hpp"
#include "core/ffi/transport_hooks.hpp"
#include "core/transport/api.hpp"

namespace tavo::ffi {

// Converts one transport message into the reply the clients receive.
CoreMessage to_core_message(transport::TransportMessage&& msg);

class TransportBridge : public TransportHooks,
                        public transport::ClientSink,
                        public std::enable_shared_from_this<TransportBridge> {
public:
    // `settings_error` (empty when none) is logged to the clients once the transport starts.
    TransportBridge(transport::TransportSettings settings, std::string settings_error);

    void apply_configuration(const TransportConfig& config, uint64_t generation) override;
    void clear_pool(uint32_t client_kind, bool with_log) override;
    uint64_t http_request(uint64_t client, const HttpRequestRecord* r, const SessionHeadersRecord* h) override;
    uint64_t select_endpoint(uint64_t client, int32_t force, const SessionHeadersRecord* h) override;
    uint64_t switch_endpoint(uint64_t client, const SwitchEndpointRecord* e, const SessionHeadersRecord* h) override;
    uint64_t probe_start(uint64_t client, const ProbeRequestRecord* r) override;
    void probe_cancel(uint64_t session) override;
    BytesRecord* probe_stage(uint64_t session) override;
    EndpointListRecord* parse_endpoints(int32_t format, const uint8_t* bytes, uint64_t len) override;
    asio::awaitable<std::optional<transport::ExchangeReply>> send_call(std::optional<uint64_t> reply_client,
                                                                       uint64_t request_id, transport::HttpCall call,
                                                                       transport::SessionHeaders headers) override;
    uint8_t selection_state() override;
    bool mark_tunnel_started() override;
    asio::awaitable<void> wait_selection() override;
    std::optional<EndpointSnapshot> endpoint_snapshot() override;

    bool send_to_client(std::optional<uint64_t> client, transport::TransportMessage msg) override;
    std::pair<bool, uint64_t> route(std::optional<uint64_t> client, transport::TransportMessage msg) override;
    // The domain side exists and its VPN state says connected.
    bool vpn_connected() override;

private:
    using Job = std::function<asio::awaitable<void>(std::shared_ptr<transport::Transport>, transport::CallContext)>;
    // Numbers the request from the context's counter and posts the job; 0 when not started.
    uint64_t start_job(uint64_t client, const transport::SessionHeaders& headers, Job job);
    // The transport of the core runtime; null before the first attach.
    std::shared_ptr<transport::Transport> transport();
    transport::ProbeSessions* probes();

    transport::TransportSettings settings_;
    std::string settings_error_;
    std::mutex m_;
    std::shared_ptr<transport::Transport> transport_;
    std::unique_ptr<transport::ProbeSessions> probes_;
};

// Installs the bridge as the table's transport (once per process).
void install_transport_bridge();

}  // namespace tavo::ffi
