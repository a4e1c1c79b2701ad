// Deployment values of the mesh. The defaults match testing/mesh_control;
// the engine reads them from its configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvel::mesh {

struct MeshSettings {
  std::string register_path = "/api/mesh/register";
  std::string heartbeat_path = "/api/mesh/heartbeat";
  std::string unregister_path = "/api/mesh/unregister";
  std::string resolve_path = "/api/mesh/resolve";
  // The pseudo-host the greeting names (the proxy clients' mesh host).
  std::string alias = "mesh.tavo.loc";
  // Local ports peers may reach; empty: every port but the engine's own listeners.
  std::vector<std::uint16_t> served_ports;
};

}  // namespace corvel::mesh
