// What the interface layer needs of the VPN flow: the automatic-optimisation scheduler's
// pause hand-off and the routing-rule push to the host. The VPN flow installs its own
// implementation; until then the small built-in one below serves.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ffi/domain.hpp"
#include "lib/async/clock.hpp"

namespace tavo::ffi {

class VpnFlowServices {
public:
    // `clock` must outlive the services.
    explicit VpnFlowServices(tavo::async::Clock& clock) : clock_(clock) {}
    virtual ~VpnFlowServices() = default;

    // Arms the end of an automatic-optimisation pause when one is present and its end (ms
    // since the epoch) lies in the future; otherwise nothing is armed. Arming supersedes
    // whatever was armed before. When the armed end is reached and the stored pause still
    // ends then, the pause is cleared through the write path.
    virtual void schedule_pause_end(std::shared_ptr<DomainContext> ctx, bool present, int64_t end_ms);

    // Clears the pending rules value and marks it consumed.
    virtual void clear_pending_value(DomainContext& ctx);

    // The "rules.set" payload for the current state; none without a mode in effect.
    virtual std::optional<std::string> build_rules(DomainContext& ctx);

    // Builds the routing rules, sends them with "rules.set" and waits; true when the host
    // answered true. Without a mode in effect nothing is sent and the push fails.
    virtual asio::awaitable<bool> set_vpn_rules(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

    tavo::async::Clock& clock() { return clock_; }

private:
    tavo::async::Clock& clock_;
};

// The routing rules the tunnel applies: in global mode everything through the global region;
// in advance mode local traffic direct and foreign traffic through the foreign region (or
// direct while international routing is off); selected applications through their own
// region while per-application routing is on.
struct VpnRules {
    std::string local, across, global;
    OrderedPairs apps;
    bool operator==(const VpnRules&) const = default;
};
std::optional<VpnRules> build_vpn_rules(DomainContext& ctx);
// [local, across, global, {app: code}] as MessagePack in the shortest forms.
std::string encode_vpn_rules(const VpnRules& rules);
// "[local, across, global, {app: code, ...}]" for log lines.
std::string describe_vpn_rules(const VpnRules& rules);

void install_vpn_flow_services(std::shared_ptr<VpnFlowServices> services);
std::shared_ptr<VpnFlowServices> vpn_flow_services();

// Marks the pending rules consumed, then pushes the rules; true when they reached the host.
asio::awaitable<bool> rules_resync_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

// The host part of an address text ("host", "host:port", "[v6]:port", "scheme://host:port/..."),
// trimmed; none when nothing is left.
std::optional<std::string> response_text_field(std::string_view address);

// A service ingress entry: its nodes, each with the address the service gave.
struct IngressEntry {
    std::vector<Node> nodes;
};

// For every node of every entry, in order, the host part of its address; nodes without a
// usable address are skipped.
std::vector<std::string> node_address_texts(const std::vector<IngressEntry>& entries);

}  // namespace tavo::ffi
