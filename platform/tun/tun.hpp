// Minimal TUN device access: an IFF_TUN|IFF_NO_PI interface, one packet per read/write.
#pragma once

#include <string>

namespace tavo::platform {

struct TunDevice {
  int fd = -1;
  std::string name;
};

// Opens /dev/net/tun and attaches a non-persistent TUN interface named `want` (or a kernel
// chosen name when empty). Returns false with a reason in `error` on failure.
bool tun_open(const std::string& want, TunDevice& out, std::string& error);
void tun_close(TunDevice& dev);

}  // namespace tavo::platform
