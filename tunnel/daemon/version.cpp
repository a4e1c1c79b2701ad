// The build's own facts, given to this one file only: a new build number recompiles nothing else.
#include "tunnel/daemon/daemon.hpp"

namespace tavo::tunnel {

std::string built_app_version() { return std::string(TAVO_TUNNEL_VERSION) + " (" + TAVO_TUNNEL_BUILD + ")"; }

std::string built_api_host() { return TAVO_TUNNEL_API_HOST; }

}  // namespace tavo::tunnel
