// Who is on the other end of a local TCP connection.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace tavo::platform {

struct LoopbackPeer {
    uid_t uid = 0;             // the user that owns the peer's socket
    std::uint64_t inode = 0;   // the peer socket's inode
};

// For an accepted TCP connection whose peer lives on this host (loopback), the peer's
// socket as the kernel's socket diagnostics (NETLINK_SOCK_DIAG) report it. None when
// the peer socket cannot be found or the query fails.
std::optional<LoopbackPeer> loopback_peer(int fd);

// Whether a socket of that inode is open in this very process (/proc/self/fd).
bool socket_of_this_process(std::uint64_t inode);

}  // namespace tavo::platform
