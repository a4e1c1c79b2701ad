// The engine's dataplane service on engine/dataplane: the netstack shards fed
// by corvel_input, the flows over the routing state and the DNS pipeline, the
// reclaim registry the memory loop steers, and the local SOCKS5 proxy.
#pragma once

#include <memory>

#include "engine/dataplane/dataplane.hpp"
#include "engine/lifecycle/services.hpp"

namespace corvel::lifecycle {

std::shared_ptr<Dataplane> make_engine_dataplane(corvel::dataplane::DataplaneOptions options);

// The flow context of a dataplane made by `make_engine_dataplane`, or null.
std::shared_ptr<corvel::dataplane::DataplaneContext> dataplane_context(
    const std::shared_ptr<Dataplane>& dataplane);

}  // namespace corvel::lifecycle
