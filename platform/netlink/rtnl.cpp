/*
 * Builds, sends and reads route-netlink messages in one shared buffer. A caller takes a message
 * from begin(), appends a family header and attributes, and passes it to request() or dump(),
 * which overwrite the same buffer with the kernel's reply. So a message has to be sent before the
 * next begin(), and one handed to a dump callback has to be copied if it is to outlive the call.
 */
#include "platform/netlink/rtnl.hpp"

#include <libmnl/libmnl.h>
#include <net/if.h>

#include <cerrno>
#include <ctime>

namespace tavo::platform::netlink {

Rtnl::Rtnl() : buf_(MNL_SOCKET_BUFFER_SIZE * 4) {
  sock_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!sock_) return;
  if (mnl_socket_bind(sock_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(sock_);
    sock_ = nullptr;
    return;
  }
  port_ = mnl_socket_get_portid(sock_);
  seq_ = static_cast<std::uint32_t>(time(nullptr));
}

Rtnl::~Rtnl() {
  if (sock_) mnl_socket_close(sock_);
}

nlmsghdr* Rtnl::begin(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = ++seq_;
  return nlh;
}

int Rtnl::request(nlmsghdr* msg) {
  if (!sock_) return -ENOTSOCK;
  msg->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(sock_, msg, msg->nlmsg_len) < 0) return -errno;
  // Taken before receiving, because the reply lands in buf_, where the request itself was built.
  std::uint32_t seq = msg->nlmsg_seq;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf_.data(), buf_.size());
    if (n < 0) return -errno;
    int rc = mnl_cb_run(buf_.data(), static_cast<std::size_t>(n), seq, port_, nullptr, nullptr);
    if (rc == MNL_CB_ERROR) return -errno;
    // An acknowledgement is an error message with code 0, for which mnl_cb_run returns
    // MNL_CB_STOP; a nonzero code comes back as MNL_CB_ERROR with errno set.
    if (rc <= MNL_CB_STOP) return 0;
  }
}

namespace {
int dump_cb(const nlmsghdr* nlh, void* data) {
  (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(nlh);
  return MNL_CB_OK;
}
}  // namespace

int Rtnl::dump(nlmsghdr* msg, const std::function<void(const nlmsghdr*)>& each) {
  if (!sock_) return -ENOTSOCK;
  msg->nlmsg_flags |= NLM_F_DUMP;
  if (mnl_socket_sendto(sock_, msg, msg->nlmsg_len) < 0) return -errno;
  std::uint32_t seq = msg->nlmsg_seq;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf_.data(), buf_.size());
    if (n < 0) return -errno;
    int rc = mnl_cb_run(buf_.data(), static_cast<std::size_t>(n), seq, port_, dump_cb,
                        const_cast<std::function<void(const nlmsghdr*)>*>(&each));
    if (rc == MNL_CB_ERROR) return -errno;
    // The end-of-dump message gives MNL_CB_STOP; until then more datagrams of the same answer
    // follow.
    if (rc <= MNL_CB_STOP) return 0;
  }
}

namespace {
int attr_cb(const nlattr* attr, void* data) {
  (*static_cast<const std::function<void(const nlattr*)>*>(data))(attr);
  return MNL_CB_OK;
}
}  // namespace

void for_each_attr(const nlmsghdr* msg, std::size_t offset, const std::function<void(const nlattr*)>& each) {
  mnl_attr_parse(msg, static_cast<unsigned>(offset), attr_cb, const_cast<std::function<void(const nlattr*)>*>(&each));
}

int if_index(const std::string& name) { return static_cast<int>(if_nametoindex(name.c_str())); }

}  // namespace tavo::platform::netlink
