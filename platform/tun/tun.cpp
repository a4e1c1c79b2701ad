/*
 * Attaches a TUN interface through /dev/net/tun and closes it again, settling on the virtio-net
 * header before the attach and filling the caller's TunDevice once that has succeeded.
 */
#include "platform/tun/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::platform {

bool tun_open(const std::string& want, TunDevice& out, std::string& error, TunOptions options) {
  if (want.size() >= IFNAMSIZ) {
    error = "interface name too long";
    return false;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return false;
  }
  unsigned features = 0;
  const bool vnet = options.offload && ::ioctl(fd, TUNGETFEATURES, &features) == 0 && (features & IFF_VNET_HDR);
  // Zeroed so that the copied name stays terminated (the length check leaves room for the null)
  // and an empty one lets the kernel choose.
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
  if (!want.empty()) std::memcpy(ifr.ifr_name, want.data(), want.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // The message is built before the close, which may change errno.
    error = std::string("TUNSETIFF: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // TCP segmentation (both families) needs checksum offload; UDP stays whole. Without it
  // the frames still carry their header, with nothing asked in it.
  if (vnet) (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  out.vnet_hdr = vnet;
  out.fd = fd;
  // TUNSETIFF writes the name actually given back into ifr.
  out.name = ifr.ifr_name;
  return true;
}

void tun_close(TunDevice& dev) {
  if (dev.fd >= 0) ::close(dev.fd);
  dev.fd = -1;
}

}  // namespace tavo::platform
