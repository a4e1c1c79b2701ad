// The engine's mesh service: the mesh subsystem's driver and data plane behind
// the frame's `Mesh` interface. A started mesh
//   - sends its control-plane requests through a service client of its own
//     over the engine's endpoints and request headers;
//   - races the proxy clients of the routing's current preferred (else
//     fallback) group for its carrier, reading the groups afresh each round;
//   - publishes every state change to the engine's status cells and, once per
//     change, as the "mesh" notification;
//   - offers its routes to the route decision while it runs, and serves peers'
//     streams toward local services but never toward the engine's own
//     listeners (the console and the local SOCKS5 proxy).
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/infra/base/hook.hpp"
#include "engine/lifecycle/services.hpp"
#include "engine/mesh/dataplane.hpp"
#include "lib/async/clock.hpp"

namespace corvel::lifecycle {

// Each hook, the clock and the transports are required.
struct MeshWiringOptions {
  asio::any_io_executor executor;
  tavo::async::Clock& clock;
  corvel::infra::Hook<void(std::string_view kind, std::string_view message)> notify;
  // The routing whose current client manager the driver races (read per round).
  std::weak_ptr<RoutingRules> routing;
  // Its `mesh` slot holds the running mesh's routes.
  std::shared_ptr<corvel::rules::EngineContext> engine_context;
  // Builds the service client's endpoint transports.
  std::shared_ptr<api::TransportFactory> transports;
  // Ports of the engine's own listeners, read per inbound stream.
  corvel::infra::Hook<std::vector<std::uint16_t>()> own_ports;
  corvel::mesh::MeshSettings settings;
  // This engine's physical address (local connects of peers' streams may go there).
  std::shared_ptr<const AddressCell> address;
};

std::shared_ptr<Mesh> make_engine_mesh(MeshWiringOptions options);

// The mesh data plane of a context `new_mesh_context` gave (tests, console).
std::shared_ptr<corvel::mesh::MeshDataplane> mesh_dataplane_of(const std::shared_ptr<const void>& context);

// The console's port (the one of its listener's configured address).
std::uint16_t console_port();

}  // namespace corvel::lifecycle
