/*
 * Finds which user and which socket sit at the far end of a local TCP connection, and whether that
 * socket belongs to this process. The first step asks the kernel over netlink for the socket whose
 * source is our peer and whose destination is us, and yields its uid and inode. The inode can then
 * be looked up among this process's open descriptors. The two steps share no state, and each opens
 * and closes its own descriptor.
 */
#include "platform/sockets/socket_peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavo::platform {
namespace {

// The port (network order) and address bytes of an IPv4 or IPv6 socket address.
struct SocketEnd {
    std::uint16_t port = 0;
    // Points into the sockaddr_storage given to socket_end, so that storage must outlive this
    // struct.
    const void* address = nullptr;
    std::size_t length = 0;
};

std::optional<SocketEnd> socket_end(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        return SocketEnd{a.sin_port, &a.sin_addr, 4};
    }
    if (s.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
        return SocketEnd{a.sin6_port, &a.sin6_addr, 16};
    }
    return std::nullopt;
}

}  // namespace

// Each failure, from an unconnected descriptor to a query without a match, ends in nullopt; the
// caller cannot tell them apart.
std::optional<LoopbackPeer> loopback_peer(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return std::nullopt;
    if (local.ss_family != peer.ss_family) return std::nullopt;

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg;
    std::memset(&msg, 0, sizeof msg);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for one exact socket, not a listing.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = static_cast<__u8>(local.ss_family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0U;
    // The peer's socket: its source is our peer, its destination is us.
    auto us = socket_end(local), them = socket_end(peer);
    if (!us || !them) return std::nullopt;
    msg.req.id.idiag_sport = them->port;
    msg.req.id.idiag_dport = us->port;
    // Ports and addresses stay in network order, as the kernel expects them here. An IPv4 address
    // fills the first 4 of the 16 bytes; the memset above left the rest zero.
    std::memcpy(msg.req.id.idiag_src, them->address, them->length);
    std::memcpy(msg.req.id.idiag_dst, us->address, us->length);
    // We know the socket by its addresses only, so the cookie check is switched off.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    // Each recv waits at most two seconds; a timeout ends the loop with no result.
    timeval tv{2, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(nl);
        return std::nullopt;
    }
    alignas(nlmsghdr) char buf[8192];
    std::optional<LoopbackPeer> uid;
    for (int rounds = 0; rounds < 8 && !uid; ++rounds) {
        ssize_t n = ::recv(nl, buf, sizeof buf, 0);
        if (n <= 0) break;
        bool done = false;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            // An error message is also how the kernel says that no such socket exists.
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            // The ports must match the request before an entry's uid is believed.
            if (d->id.idiag_sport == msg.req.id.idiag_sport && d->id.idiag_dport == msg.req.id.idiag_dport) {
                uid = LoopbackPeer{d->idiag_uid, d->idiag_inode};
                break;
            }
        }
        if (done) break;
    }
    ::close(nl);
    return uid;
}

// Each descriptor in /proc/self/fd is a link, and a socket's link reads like "socket:[12345]", so
// the inode is compared as text.
bool socket_of_this_process(std::uint64_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = ::opendir("/proc/self/fd");
    // Without the list nobody can be told apart from us: count as ours.
    if (!dir) return true;
    bool found = false;
    char target[64];
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
        // readlinkat adds no terminating zero, hence the view with an explicit length. The longest
        // wanted text is 29 characters, so a target cut off at 64 cannot match by accident.
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace tavo::platform
