// Values the engine needs that are not part of the C interface: the service
// paths, the proxy pseudo-host of the vless transport and the VLESS user id.
// They come from one JSON configuration file (path in TAVO_ENGINE_CONFIG,
// default /etc/tavo/engine.json); missing keys keep the defaults, which match
// the service stand-in in testing/. No credential has a built-in value.
#pragma once

#include <memory>
#include <string>

#include "engine/mesh/settings.hpp"
#include "engine/proxy/settings.hpp"

namespace corvel::lifecycle {

struct EngineParams {
  std::string route_path = "/api/route/check";       // route request
  std::string traffic_path = "/api/traffic/push";    // traffic report
  std::string health_path = "/api/node/health/v3";   // health report
  std::string proxy_pseudo_host = "api.tavo.local";  // vless destination (port 0)
  std::string vless_user_id;                         // 32 hex digits; empty: vless endpoints cannot connect
  // Login the local SOCKS5 proxy asks of its clients; both empty: none (clients
  // authenticate with "no authentication").
  std::string fproxy_username;
  std::string fproxy_password;
  // The proxy nodes' deployment values: "node_tcp_path", "node_udp_path",
  // "node_dns_path", "probe_host", and trust for node certificates beyond
  // the built-in roots: "node_trust_anchors" (PEM texts) and "node_pins"
  // (SHA-256 of a node's certificate, 64 hex digits each).
  corvel::proxy::ProxySettings proxy;
  // The mesh control plane's paths ("mesh_register_path", "mesh_heartbeat_path",
  // "mesh_unregister_path", "mesh_resolve_path"), the greeting's pseudo-host
  // ("mesh_alias") and the local ports peers may reach ("mesh_served_ports";
  // empty: all but the engine's own listeners).
  corvel::mesh::MeshSettings mesh;
};

// Loaded once from the configuration file on first use.
std::shared_ptr<const EngineParams> engine_params();
// Replaces the values (tests, demo).
void set_engine_params(EngineParams params);
// Parses a configuration file's text; unknown keys are ignored.
bool parse_engine_params(const std::string& json_text, EngineParams& out, std::string* error);

}  // namespace corvel::lifecycle
