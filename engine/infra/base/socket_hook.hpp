// One process-wide hook applied to every socket the engine opens toward the
// network, before it connects or binds (on Linux the provider marks the socket
// so that the tunnel's own traffic bypasses the tunnel).
#pragma once

#include <cstdint>
#include <functional>

namespace corvel::infra {

using PrepareSocketHook = std::function<void(int fd, int family)>;

void set_prepare_socket(PrepareSocketHook hook);  // null: no hook
void prepare_socket(int fd, int family);

// Linux: sets SO_MARK; false when the kernel refused (needs CAP_NET_ADMIN).
bool mark_socket(int fd, std::uint32_t mark);

}  // namespace corvel::infra
