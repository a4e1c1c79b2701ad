// What the VPN flow needs of the region catalogues: the automatic-optimisation scheduler's
// pause hand-off and the follow-ups of an applied rule push. The library runs the
// implementation below; a test may install another.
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
    // whatever was armed before. When the armed end is reached and no newer arming or clear
    // came since, the pause ends (end_auto_optimize_pause).
    virtual void schedule_pause_end(std::shared_ptr<DomainContext> ctx, bool present, int64_t end_ms);

    // Follow-ups of a push the tunnel applied for the current connection, in this order: the
    // connection is recorded in the history (only while connected), the optimisation
    // selection is synchronised (awaited), then the automatic nodes are refreshed (a task of
    // its own). By default the first records the rules last applied in the connection history
    // and reports them, the optimisation payload goes to the tunnel, and the automatic nodes
    // are asked of the host.
    virtual void record_connection(std::shared_ptr<DomainContext> ctx, const VpnRules& rules);
    // A connect confirmed its tunnel: the connection history records and reports it.
    virtual void connection_established(std::shared_ptr<DomainContext> ctx, ReplyTarget target);
    virtual asio::awaitable<void> sync_optimize_selection(std::shared_ptr<DomainContext> ctx, ReplyTarget target);
    virtual asio::awaitable<void> auto_node_refresh(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

    tavo::async::Clock& clock() { return clock_; }

private:
    tavo::async::Clock& clock_;
};


void install_vpn_flow_services(std::shared_ptr<VpnFlowServices> services);
std::shared_ptr<VpnFlowServices> vpn_flow_services();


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
