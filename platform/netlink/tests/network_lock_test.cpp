// The network lock in a namespace of the test's own: what leaves the host while
// it is engaged, and that it stays in the kernel until released.
#include "platform/netlink/network_lock.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/netlink/tests/netns.hpp"
#include "platform/tun/tun.hpp"

namespace tavo::platform {
namespace {

using tavo::testing::run;

// Sends one UDP datagram to `ip`:9, optionally from a marked socket; 0 when
// the host let it out, else the errno.
int send_udp(const char* ip, std::uint32_t mark = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  if (mark && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  const char byte = 'x';
  int rc = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
  ::close(fd);
  return rc;
}

struct NetworkLockNetns : ::testing::Test {
  void SetUp() override {
    if (auto why = tavo::testing::enter_netns(); !why.empty()) GTEST_SKIP() << why;
    if (!NetworkLock("tavol%d", 0x7476).engaged()) GTEST_SKIP() << "nftables cannot be used here";
    run("ip link add lk0 type veth peer name lk1; ip link set lk0 up; ip link set lk1 up; "
        "ip addr add 192.0.2.1/24 dev lk0");
  }
};

TEST_F(NetworkLockNetns, LetsOutOnlyTunnelMarkedAndLoopbackTraffic) {
  TunDevice tun;
  std::string err;
  ASSERT_TRUE(tun_open("tavol%d", tun, err)) << err;
  run("ip link set " + tun.name + " up; ip addr add 10.66.0.1/24 dev " + tun.name);

  NetworkLock lock("tavol%d", 0x7476);
  ASSERT_EQ(lock.engaged(), false);
  ASSERT_EQ(lock.engage(), std::nullopt);
  EXPECT_EQ(lock.engaged(), true);
  EXPECT_EQ(send_udp("192.0.2.2"), EPERM);          // the physical link: dropped
  EXPECT_EQ(send_udp("192.0.2.2", 0x7476), 0);      // the tunnel's own marked socket
  EXPECT_EQ(send_udp("192.0.2.2", 0x1234), EPERM);  // another mark is no pass
  EXPECT_EQ(send_udp("10.66.0.2"), 0);              // into the tunnel
  EXPECT_EQ(send_udp("127.0.0.1"), 0);              // loopback
  // Engaging again replaces the table; it is there once.
  ASSERT_EQ(lock.engage(), std::nullopt);
  EXPECT_EQ(run("nft list tables inet"), "table inet tavo_lock\n");

  ASSERT_EQ(lock.release(), std::nullopt);
  EXPECT_EQ(lock.engaged(), false);
  EXPECT_EQ(send_udp("192.0.2.2"), 0);
  EXPECT_EQ(lock.release(), std::nullopt);  // releasing an absent lock is fine
  tun_close(tun);
}

TEST_F(NetworkLockNetns, OutlivesItsOwnerAndRefusesABadInterfaceName) {
  {
    NetworkLock lock("tavol%d", 0x7476);
    ASSERT_EQ(lock.engage(), std::nullopt);
  }
  EXPECT_EQ(send_udp("192.0.2.2"), EPERM);
  NetworkLock again("tavol%d", 0x7476);
  EXPECT_EQ(again.engaged(), true);
  ASSERT_EQ(again.release(), std::nullopt);

  // A name that is not an interface name never reaches a ruleset.
  for (const char* bad : {"ta\"vo", "tavo;flush ruleset", "tavo\n0", ""}) {
    SCOPED_TRACE(bad);
    NetworkLock lock(bad, 0x7476);
    EXPECT_TRUE(lock.engage());
    EXPECT_EQ(lock.engaged(), false);
  }
}

}  // namespace
}  // namespace tavo::platform
