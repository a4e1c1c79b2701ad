#include "engine/infra/base/socket_hook.hpp"

#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace corvel::infra {

namespace {
std::mutex g_mu;
std::shared_ptr<const PrepareSocketHook> g_hook;
}  // namespace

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
