#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sockets/socket_peer.hpp"
#include "platform/sockets/tcp_metrics.hpp"

using namespace tavo::platform;

namespace {
struct Pair {
    int listener = -1, client = -1, server = -1;
    Pair() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        // The bind left the port at 0, so the kernel picked a free one; it has to be read back
        // before the client can connect.
        socklen_t l = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
        // One thread can connect first and accept afterwards, because the kernel finishes the
        // handshake into the listener's backlog.
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = ::accept(listener, nullptr, nullptr);
    }
    ~Pair() {
        for (int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
};
}  // namespace

TEST(TcpMetrics, ReadsLoopbackConnection) {
    Pair p;
    ASSERT_GE(p.server, 0);
    ASSERT_EQ(::send(p.client, "hello", 5, 0), 5);
    TcpMetrics m = read_tcp_metrics(p.server);
    ASSERT_TRUE(m.state);
    EXPECT_EQ(tcp_state_name(*m.state), "established");
    ASSERT_TRUE(m.ca_state);
    EXPECT_EQ(ca_state_name(*m.ca_state), "open");
    EXPECT_TRUE(m.cwnd);
    EXPECT_TRUE(m.limit);
}

TEST(TcpMetrics, NonSocketGivesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe end is an open descriptor but no socket, whereas -1 below is no descriptor at all;
    // neither may produce a value.
    TcpMetrics m = read_tcp_metrics(fds[0]);
    EXPECT_FALSE(m.state);
    EXPECT_FALSE(m.rtt_us);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(read_tcp_metrics(-1).empty());
}

TEST(TcpMetrics, Names) {
    EXPECT_EQ(tcp_state_name(11), "unknown");
    EXPECT_EQ(ca_state_name(9), "unknown");
    EXPECT_EQ(limit_name(3), "congestion");
    TcpMetrics m;
    auto list = printed_metrics(m);
    EXPECT_EQ(list.front().first, "rtt_us");
    EXPECT_EQ(list.back().first, "sndbuf_limited_us");
}

TEST(SocketPeer, FindsOwnUidOnLoopback) {
    Pair p;
    ASSERT_GE(p.server, 0);
    auto peer = loopback_peer(p.server);
    // The lookup depends on a kernel facility that may be missing, so its absence skips the test
    // instead of failing it.
    if (!peer) GTEST_SKIP() << "socket diagnostics (NETLINK_SOCK_DIAG) unavailable here";
    EXPECT_EQ(peer->uid, ::geteuid());
    // The client end is a socket of this process; an inode number far past it is none of ours.
    EXPECT_TRUE(socket_of_this_process(peer->inode));
    EXPECT_FALSE(socket_of_this_process(peer->inode + 1000000000ULL));
}
