/*
 * Turns the engine's JSON configuration into one immutable EngineParams snapshot shared by the
 * process. The first engine_params() call reads the file through parse_engine_params and publishes
 * the result in an atomic shared pointer; set_engine_params swaps in another snapshot. Readers
 * keep the snapshot they were handed, so values read through one pointer stay consistent across a
 * replacement.
 */
#include "engine/lifecycle/params.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/infra/base/log.hpp"
#include "lib/encoding/hex.hpp"

namespace corvel::lifecycle {

namespace {
// Null until the first load or set. The pointee is const, so a change means storing a new object.
std::atomic<std::shared_ptr<const EngineParams>> g_params;

// An unset or empty variable selects the default path. A file that cannot be opened yields the
// defaults silently, one that fails to parse yields them with a warning.
std::shared_ptr<const EngineParams> load_from_file() {
  EngineParams p;
  const char* path = std::getenv("TAVO_ENGINE_CONFIG");
  std::string file = path && *path ? path : "/etc/tavo/engine.json";
  std::ifstream in(file);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string error;
    if (!parse_engine_params(ss.str(), p, &error)) {
      CORVEL_WARN("corvel_core::lifecycle", "config: ignoring {}: {}", file, error);
      // The parser writes into p as it goes, so a late error such as a bad pin would leave a mix
      // of file values and defaults without this reset.
      p = EngineParams{};
    }
  }
  return std::make_shared<const EngineParams>(std::move(p));
}
}  // namespace

bool parse_engine_params(const std::string& json_text, EngineParams& out, std::string* error) {
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    if (error) *error = "not a JSON object";
    return false;
  }
  const nlohmann::json* engine = &j;
  if (j.contains("engine") && j["engine"].is_object()) engine = &j["engine"];
  auto take = [&](const char* key, std::string& field) {
    // A key with a non-string value counts as absent and leaves the field as it was.
    if (engine->contains(key) && (*engine)[key].is_string()) field = (*engine)[key].get<std::string>();
  };
  take("route_path", out.route_path);
  take("traffic_path", out.traffic_path);
  take("health_path", out.health_path);
  take("proxy_pseudo_host", out.proxy_pseudo_host);
  take("vless_user_id", out.vless_user_id);
  take("fproxy_username", out.fproxy_username);
  take("fproxy_password", out.fproxy_password);
  take("node_tcp_path", out.proxy.tcp_path);
  take("node_udp_path", out.proxy.udp_path);
  take("node_dns_path", out.proxy.dns_path);
  take("probe_host", out.proxy.probe_host);
  // The QUIC lanes' server name and protocol: a name the handshake can carry,
  // and one protocol identifier of 1 to 255 bytes.
  std::string lane_server_name = out.proxy.lane_server_name, lane_alpn = out.proxy.lane_alpn;
  take("lane_server_name", lane_server_name);
  take("lane_alpn", lane_alpn);
  if (lane_server_name.empty() || lane_server_name.size() > 253) {
    if (error) *error = "lane_server_name: not 1 to 253 bytes";
    return false;
  }
  if (lane_alpn.empty() || lane_alpn.size() > 255) {
    if (error) *error = "lane_alpn: not 1 to 255 bytes";
    return false;
  }
  out.proxy.lane_server_name = std::move(lane_server_name);
  out.proxy.lane_alpn = std::move(lane_alpn);
  auto texts = [&](const char* key) {
    std::vector<std::string> v;
    if (engine->contains(key) && (*engine)[key].is_array())
      for (const auto& e : (*engine)[key])
        if (e.is_string()) v.push_back(e.get<std::string>());
    return v;
  };
  // Both trust lists are replaced, not merged: an absent key empties them instead of keeping what
  // out held.
  out.proxy.node_trust_anchors_pem = texts("node_trust_anchors");
  out.proxy.node_pins.clear();
  for (const auto& hex : texts("node_pins")) {
    std::array<std::uint8_t, 32> pin{};
    const bool ok = tavo::encoding::hex_decode_into(hex, pin);
    if (!ok) {
      if (error) *error = "node_pins: not 64 hex digits: " + hex;
      return false;
    }
    out.proxy.node_pins.push_back(pin);
  }
  take("mesh_register_path", out.mesh.register_path);
  take("mesh_heartbeat_path", out.mesh.heartbeat_path);
  take("mesh_unregister_path", out.mesh.unregister_path);
  take("mesh_resolve_path", out.mesh.resolve_path);
  take("mesh_alias", out.mesh.alias);
  if (engine->contains("mesh_served_ports")) {
    const auto& ports = (*engine)["mesh_served_ports"];
    std::vector<std::uint16_t> served;
    bool ok = ports.is_array();
    for (std::size_t i = 0; ok && i < ports.size(); ++i) {
      // Negatives, fractions and strings fail the type test before get runs; 0 and 65536 fail the
      // range test, so the cast to 16 bits loses nothing.
      ok = ports[i].is_number_unsigned() && ports[i].get<std::uint64_t>() >= 1 &&
           ports[i].get<std::uint64_t>() <= 65535;
      if (ok) served.push_back(static_cast<std::uint16_t>(ports[i].get<std::uint64_t>()));
    }
    if (!ok) {
      if (error) *error = "mesh_served_ports: not a list of port numbers";
      return false;
    }
    out.mesh.served_ports = std::move(served);
  }
  return true;
}

std::shared_ptr<const EngineParams> engine_params() {
  auto p = g_params.load();
  if (!p) {
    auto loaded = load_from_file();
    std::shared_ptr<const EngineParams> expected;
    // Two threads may both load the file. The exchange succeeds only while the slot is still null;
    // otherwise expected receives the pointer already stored, so file values do not overwrite an
    // earlier set_engine_params.
    if (g_params.compare_exchange_strong(expected, loaded)) return loaded;
    return expected;
  }
  return p;
}

void set_engine_params(EngineParams params) {
  g_params.store(std::make_shared<const EngineParams>(std::move(params)));
}

}  // namespace corvel::lifecycle
