// Minimal TUN device access: an IFF_TUN|IFF_NO_PI interface, one packet per read/write, or,
// with offload, one virtio-net header and packet per read/write (see offload.hpp).
#pragma once

#include <string>

namespace tavo::platform {

struct TunDevice {
  int fd = -1;
  std::string name;
  // Reads and writes carry a virtio-net header; the kernel may send TCP super-packets and
  // partial checksums, and takes them.
  bool vnet_hdr = false;
};

struct TunOptions {
  // Asks for segmentation and checksum offload; a kernel without it gives a plain interface.
  bool offload = false;
};

// Opens /dev/net/tun and attaches a non-persistent TUN interface named `want` (or a kernel
// chosen name when empty). Returns false with a reason in `error` on failure.
bool tun_open(const std::string& want, TunDevice& out, std::string& error, TunOptions options = {});
void tun_close(TunDevice& dev);

}  // namespace tavo::platform
