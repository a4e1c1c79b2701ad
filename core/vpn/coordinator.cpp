// The disconnect command and the connect-status check with the host.
#include "core/vpn/flow.hpp"

namespace tavo::ffi {

const char* connect_status_text(uint8_t status) {
    switch (status) {
        case kDisconnected: return "ConnectStatus.disconnected";
        case kConnecting: return "ConnectStatus.connecting";
        case kConnected: return "ConnectStatus.connected";
        default: return "ConnectStatus.unknown";
    }
}

// An error and a "not up" answer both lead to disconnected, but only when no start is pending. An
// "up" answer leads to connected even during a start.
asio::awaitable<void> update_connect_status(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    HostCallResult answer = co_await native_gateway_call(ctx, target, host_method("tunnel.status"));
    if (answer.status >= HostCallStatus::Error) {
        log_to(target, 3, "[VpnConnectionCoordinator] updateConnectStatus failed");
        if (!is_start_pending(*ctx)) apply_connect_status(*ctx, kDisconnected);
        co_return;
    }
    uint8_t wanted = kConnected;
    if (!(answer.ok() && answer.flag)) {
        if (is_start_pending(*ctx)) {
            log_to(target, 1, "[VpnConnectionCoordinator] Skip disconnect sync while VPN start is still pending.");
            co_return;
        }
        wanted = kDisconnected;
    }
    uint8_t current = read_state_flag(*ctx);
    // Equal states end here, so repeated checks neither log nor apply the status again.
    if (current == wanted) co_return;
    log_to(target, 1,
           std::string("[VpnConnectionCoordinator] updateConnectStatus: ") + connect_status_text(current) + " -> " +
               connect_status_text(wanted));
    apply_connect_status(*ctx, wanted);
}

// Runs in a fixed order: cancel the pending start, release the network lock, stop the tunnel, then
// write the status. The last step depends on how the stop went.
asio::awaitable<CommandResultMsg> disconnect_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                  DisconnectRequest request) {
    // Done before the first suspension, so a connect in progress is not left running on while this
    // command waits for the host.
    if (request.cancel_pending_start) sync_connect_status_state(*ctx);
    switch (request.network_lock_policy) {
        case 1: spawn_host_call(ctx, target, host_set_network_lock(false)); break;
        case 3:
            // Policy 3 with the lock unchecked sends nothing; when checked, it continues as policy
            // 2 and waits for the answer.
            if (!snapshot_inputs(*ctx).network_lock_checked) break;
            [[fallthrough]];
        case 2: co_await native_gateway_call(ctx, target, host_set_network_lock(false)); break;
        default: break;
    }
    HostCallResult stop = co_await native_gateway_call(ctx, target, host_tunnel_stop(request.reason));
    CommandResultMsg r;
    // False counts as stopped. With ignore_stop_failure a real failure also writes the status and
    // reports Done.
    if (stop.status <= HostCallStatus::False || request.ignore_stop_failure) {
        switch (request.status_writeback) {
            case 1:
            case 2:
                sync_connect_status_state(*ctx);
                apply_connect_status(*ctx, kDisconnected);
                // Only policy 2 also clears the presence and sets the connect time to 0.
                if (request.status_writeback == 2) apply_tunnel_presence(*ctx, false, 0);
                break;
            case 3: co_await update_connect_status(ctx, target); break;
            default: break;
        }
        r.outcome = kOutcomeDone;
    } else {
        log_to(target, 3, std::string("[VpnCommand] disconnect source=") + source_text(request.source) + " stop failed");
        r.outcome = kOutcomeFailed;
    }
    co_return r;
}

}  // namespace tavo::ffi
