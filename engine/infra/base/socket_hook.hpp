// One process-wide hook applied to every socket the engine opens toward the
// network, before it connects or binds (on Linux the provider marks the socket
// so that the tunnel's own traffic bypasses the tunnel).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvel::infra {

using PrepareSocketHook = std::function<void(int fd, int family)>;

void set_prepare_socket(PrepareSocketHook hook);  // null: no hook
void prepare_socket(int fd, int family);

// The engine's own name lookups while a tunnel may hold the system resolver: when a hook
// is set, its answer (address texts; empty when the name has none) replaces the system
// resolver. Nothing from the hook means "no answer" (the lookup fails).
using ResolveHostHook = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;
void set_resolve_host(ResolveHostHook hook);  // null: the system resolver
bool has_resolve_host();
std::optional<std::vector<std::string>> resolve_host(const std::string& host);

// Linux: sets SO_MARK; false when the kernel refused (needs CAP_NET_ADMIN).
bool mark_socket(int fd, std::uint32_t mark);

}  // namespace corvel::infra
