/*
 * Keeps two process-wide callbacks under one mutex. Setters swap in a new shared holder, or null
 * for an empty callable; callers copy the holder under the lock and invoke it after release.
 */
#include "engine/infra/base/socket_hook.hpp"

#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace corvel::infra {

namespace {
std::mutex g_mu;
std::shared_ptr<const PrepareSocketHook> g_hook;
std::shared_ptr<const ResolveHostHook> g_resolve;
}  // namespace

void set_resolve_host(ResolveHostHook hook) {
  std::lock_guard lock(g_mu);
  g_resolve = hook ? std::make_shared<const ResolveHostHook>(std::move(hook)) : nullptr;
}

bool has_resolve_host() {
  std::lock_guard lock(g_mu);
  return g_resolve != nullptr;
}

std::optional<std::vector<std::string>> resolve_host(const std::string& host) {
  std::shared_ptr<const ResolveHostHook> hook;
  {
    // The copy keeps the callable alive if another thread replaces it during the call. Invoking it
    // outside the lock lets a hook call a setter without deadlocking on this non-recursive mutex.
    std::lock_guard lock(g_mu);
    hook = g_resolve;
  }
  if (!hook) return std::nullopt;
  return (*hook)(host);
}

void set_prepare_socket(PrepareSocketHook hook) {
  std::lock_guard lock(g_mu);
  g_hook = hook ? std::make_shared<const PrepareSocketHook>(std::move(hook)) : nullptr;
}

void prepare_socket(int fd, int family) {
  std::shared_ptr<const PrepareSocketHook> hook;
  {
    std::lock_guard lock(g_mu);
    hook = g_hook;
  }
  if (hook) (*hook)(fd, family);
}

bool mark_socket(int fd, std::uint32_t mark) {
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

}  // namespace corvel::infra
