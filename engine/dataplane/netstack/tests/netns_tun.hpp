// The kernel-peer setting of the netstack's tests and benchmark: a private network
// namespace with a TUN device whose packets the test moves to and from a netstack itself;
// 198.18.0.0/15 and 2001:db8:8::/48 route into the device.
#pragma once

#include "testing/tun_pump/netns_tun.hpp"

namespace corvel::netstack::test {

using tavo::testing::NetnsTun;
using tavo::testing::sh;
using tavo::testing::thread_in_netns;

inline const tavo::testing::NetnsTunOptions kKernelPeerTun{
    .prefix = "t8k",
    .dev = "tun8",
    .addresses = {"10.8.0.1/32", "fd08::1/128"},
    .routes = {"198.18.0.0/15", "2001:db8:8::/48"},
};

}  // namespace corvel::netstack::test
