// Kernel TCP statistics of a socket in the engine's portable record (read
// through the platform layer; on Linux from TCP_INFO).
#pragma once

#include "platform/sockets/tcp_metrics.hpp"

namespace corvel::lifecycle {
using TcpMetrics = tavo::platform::TcpMetrics;
// Never fails: what cannot be read stays absent.
inline TcpMetrics read_tcp_metrics(int fd) {
  return tavo::platform::read_tcp_metrics(fd);
}
}  // namespace corvel::lifecycle
