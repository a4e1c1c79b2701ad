#pragma once
// The tunnel methods of the host: tunnel.start/stop/status/connectTime, the rules and the
// other VPN-flow messages of the core, relayed to the tunnel daemon over its control socket,
// or kept in memory by a stand-in (tests and the demo).
#include <memory>
#include <string>

#include "host/host_methods.hpp"

namespace tavo::host {

// The methods the tunnel relay answers.
bool isTunnelMethod(const std::string& method);

// The daemon behind `socketPath`: "tunnel.start" starts it with "authz", "ip" and the SOCKS5
// and mesh switches; "tunnel.stop" stops it; "tunnel.status" is its running flag;
// "tunnel.connectTime" the start time in seconds (as a real); "rules.set", "vpn.optimize",
// "vpn.route.next", "vpn.auto.selected.get" and "vpn.direct" become the app messages
// "rules:", "optimize:", "route_next", "auto_selected_nodes" and "direct:". "vpn.catalog.etag.get" and
// "vpn.catalog.seed.set" read the version of the engine's stored catalogue and write the seed
// the engine takes over at its next start. "setNetworkLock" and "isNetworkLock" switch and read
// the daemon's network lock. "requestVpnPermission" is granted when the daemon lets this user
// in on its socket (its peer check: root, allowed users, the "tavo" group). No frame bytes are logged and
// nothing but the configured socket is ever connected.
std::unique_ptr<TunnelRelay> makeDaemonTunnel(std::string socketPath);

}  // namespace tavo::host
