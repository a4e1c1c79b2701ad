// Deployment values of the proxy clients: the request paths the nodes serve,
// the probe host, the internal pseudo-host names and the extra trust the
// engine's settings file gives for node certificates. The engine replaces
// them from its configuration file; the defaults match the node stand-in in
// testing/h2_node.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvel::proxy {

struct ProxySettings {
  // Request paths on an HTTP/2 carrier (TCP streams, UDP lanes, DNS queries).
  std::string tcp_path = "/v2/tcp";
  std::string udp_path = "/v2/udp";
  std::string dns_path = "/v2/dns";
  // The mesh service's stream (the mesh channel's carrier).
  std::string mesh_path = "/mesh";
  // The host the connectivity probe resolves and asks for "/generate_204".
  std::string probe_host = "probe.tavo.test";
  // The five internal pseudo-host names; never sent to a node as a name.
  std::string dns_resolve_host = "dns.resolve.tavo.lo";
  std::string yamux_host = "yamux.tavo.loc";
  std::string mux_host = "v1.mux.cool";
  std::string proxy_host = "api.tavo.local";
  std::string mesh_host = "mesh.tavo.loc";
  // QUIC lanes: the server name every lane presents to the node (the pool
  // node host, whatever the node's address) and the protocol it offers.
  std::string lane_server_name = "node.tavo.test";
  std::string lane_alpn = "tavo-lane";
  // Further trust anchors for node certificates (PEM texts), beside the
  // built-in roots.
  std::vector<std::string> node_trust_anchors_pem;
  // SHA-256 digests of node leaf certificates (DER) accepted as they are.
  std::vector<std::array<std::uint8_t, 32>> node_pins;
};

std::shared_ptr<const ProxySettings> proxy_settings();
void set_proxy_settings(ProxySettings settings);

}  // namespace corvel::proxy
