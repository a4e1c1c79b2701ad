// The VPN flow of the domain: the VPN information load and its preload, the connect and
// disconnect commands, the connect-status check with the host, and the route-catalogue
// prefetch that runs while the tunnel is down.
//
// Connects are told apart by the connect tracker: every connect and every cancellation moves
// its generation on, and a connect that has its VPN information takes the next attempt. A
// connect that is no longer current ends Cancelled at its next check and stops a tunnel it
// started unless a newer connect owns it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

inline constexpr uint32_t kOutcomeDone = 0, kOutcomeNotSignedIn = 1, kOutcomeModeNotSelected = 2,
                          kOutcomeCancelled = 5, kOutcomeFailed = 6, kOutcomeNotAllowed = 7;
inline constexpr uint32_t kPhaseNone = 0, kPhaseVpnInfo = 1, kPhaseStart = 3, kPhasePermissionDenied = 4;
inline constexpr uint8_t kDisconnected = 0, kConnecting = 1, kConnected = 2;

// Starts work that outlives the command; with the runtime gone it logs that it was skipped.
void spawn_background(DomainContext& ctx, const ReplyTarget& target, asio::awaitable<void> task);

// ---- VPN information --------------------------------------------------------------------
struct VpnInfoLoad {
    bool ok = false;
    bool no_mode = false;
    std::string message_text = "load vpn info";
    std::string message, error_code;
    int32_t code = 0;
    bool reported = false;
};
// Loads the VPN information of the mode in effect and keeps its address and token in the
// tracker for the account that asked. With `notify`, a failure posts connectionFailed.
asio::awaitable<VpnInfoLoad> load_vpn_info(std::shared_ptr<DomainContext> ctx, ReplyTarget target, bool notify);
// The preload command: one load in a fresh in-flight cell, then the catalogue prefetch.
asio::awaitable<CommandResultMsg> preload_info_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target);
// The tracker's address and token when they belong to this account, else empty.
std::pair<std::string, std::string> tunnel_credentials(DomainContext& ctx, int64_t user_id);

// ---- route catalogue -------------------------------------------------------------------
asio::awaitable<void> prefetch_route_catalog(std::shared_ptr<DomainContext> ctx, ReplyTarget target);
// The prefetch body: [global, local, across, {app: code}].
std::string encode_prefetch_rules(const VpnRules& rules);
// True for a catalogue body: one MessagePack map (nesting at most 1024) with a non-nil
// "nodes", "apps", "dns", "geoip", "bypass", "direct" or "proxy".
bool is_catalog_body(std::string_view body);
// The seed for the host: {"v": 1, "base": base, "etag": etag, "body": bin}.
std::string encode_catalog_seed(const std::string& base, const std::string& etag, std::string_view body);

// ---- connect -----------------------------------------------------------------------------
struct ConnectRequest {
    uint32_t source = 7;
    bool notify_start_failure = false;
    bool wait_for_preload = false;
    bool notify_info_failure = false;
    bool zero_connect_time = false;
    uint32_t connect_time_policy = 0;  // 0 now, 1 keep the host's
};
asio::awaitable<CommandResultMsg> run_connect_flow(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                   ConnectRequest request);
// {"authorization": token, "user-agent": agent} as MessagePack.
std::string build_tunnel_authz(const std::string& token, const std::string& user_agent);
uint32_t connect_phase_for(uint32_t outcome, const std::string& stage);

// ---- disconnect and status ---------------------------------------------------------------
struct DisconnectRequest {
    uint32_t source = 7;
    uint32_t reason = 0;
    bool cancel_pending_start = false;
    uint32_t network_lock_policy = 0;  // 0 none, 1 fire, 2 wait, 3 wait if checked
    uint32_t status_writeback = 0;     // 0 none, 1 disconnected, 2 and time 0, 3 ask the host
    bool ignore_stop_failure = false;
};
asio::awaitable<CommandResultMsg> disconnect_task(std::shared_ptr<DomainContext> ctx, ReplyTarget target,
                                                  DisconnectRequest request);
// Asks the host whether the tunnel is up and moves the connect status to match; never away
// from connecting while a start is pending.
asio::awaitable<void> update_connect_status(std::shared_ptr<DomainContext> ctx, ReplyTarget target);
const char* connect_status_text(uint8_t status);

}  // namespace tavo::ffi
