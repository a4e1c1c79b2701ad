// The VLESS/REALITY connect step backed by the project's REALITY client.
#pragma once

#include "core/transport/connect.hpp"

namespace tavo::transport {

VlessHandshake reality_vless_handshake();

}  // namespace tavo::transport
