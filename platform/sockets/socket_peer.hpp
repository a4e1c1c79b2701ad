// Who is on the other end of a local TCP connection.
#pragma once

#include <optional>
#include <sys/types.h>

namespace tavo::platform {

// For an accepted TCP connection whose peer lives on this host (loopback), the user id
// that owns the peer's socket, found through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG). None when the peer socket cannot be found or the query fails.
std::optional<uid_t> loopback_peer_uid(int fd);

}  // namespace tavo::platform
