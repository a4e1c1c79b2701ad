#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/memory/footprint.hpp"
#include "platform/memory/socket_peer.hpp"
#include "platform/memory/tcp_metrics.hpp"

using namespace tavo::platform;

TEST(Footprint, ParsesSmapsRollup) {
    const char* text =
        "55d0c0000000-7ffd00000000 ---p 00000000 00:00 0                          [rollup]\n"
        "Rss:               12800 kB\n"
        "Pss:                9000 kB\n"
        "Anonymous:          4096 kB\n"
        "Swap:                  2 kB\n";
    auto r = parse_smaps_rollup(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->footprint, 12800u * 1024);
    EXPECT_EQ(r->internal, 4096u * 1024);
    EXPECT_EQ(r->compressed, 2048u);
}

TEST(Footprint, MissingOrBadRssIsUnavailable) {
    EXPECT_FALSE(parse_smaps_rollup(""));
    EXPECT_FALSE(parse_smaps_rollup("Pss: 10 kB\n"));
    EXPECT_FALSE(parse_smaps_rollup("Rss: junk kB\n"));
    EXPECT_FALSE(parse_smaps_rollup("RssX: 10 kB\n"));
}

TEST(Footprint, ReadsOwnProcess) {
    auto r = read_process_footprint();
    if (!r) GTEST_SKIP() << "/proc/self/smaps_rollup is not readable here";
    EXPECT_GT(r->footprint, 0u);
    (void)relieve_allocator();
}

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
        socklen_t l = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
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
    auto uid = loopback_peer_uid(p.server);
    if (!uid) GTEST_SKIP() << "socket diagnostics (NETLINK_SOCK_DIAG) unavailable here";
    EXPECT_EQ(*uid, ::geteuid());
}
