// A route-netlink request socket over libmnl: one request at a time, acknowledged, and
// dumps with a callback per message.
#pragma once

#include <linux/netlink.h>

#include <cstddef>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct mnl_socket;

namespace tavo::platform::netlink {

class Rtnl {
 public:
  Rtnl();
  ~Rtnl();
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;
  bool ok() const { return sock_ != nullptr; }

  // A fresh message buffer with the header filled in (type, flags | NLM_F_REQUEST | ACK).
  nlmsghdr* begin(std::uint16_t type, std::uint16_t flags);
  // Sends the message built in the buffer and waits for its acknowledgement: 0 or -errno.
  int request(nlmsghdr* msg);
  // Sends a dump request and calls `each` for every message of the answer: 0 or -errno.
  int dump(nlmsghdr* msg, const std::function<void(const nlmsghdr*)>& each);

 private:
  mnl_socket* sock_ = nullptr;
  std::uint32_t port_ = 0;
  std::uint32_t seq_ = 0;
  std::vector<char> buf_;
};

int if_index(const std::string& name);

// Calls `each` for every attribute of `msg` after a family header of `offset` bytes.
void for_each_attr(const nlmsghdr* msg, std::size_t offset, const std::function<void(const nlattr*)>& each);

}  // namespace tavo::platform::netlink
