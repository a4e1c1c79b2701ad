// The network lock: while engaged, the machine sends IP traffic only into the
// tunnel's interfaces, from the tunnel's own marked sockets, over loopback and
// for link-local control (DHCP, IPv6 router and neighbour discovery).
// Everything else leaving the host is dropped, so nothing slips around the
// tunnel while it starts, reconnects or after its daemon died.
//
// The lock is one nftables table of its own ("inet tavo_lock"). It lives in
// the kernel, not in this object: it outlives the process that engaged it, and
// only release() removes it. Both calls replace the table in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavo::platform {

class NetworkLock {
 public:
  // `tunnel_name` is the tunnel interface's name or its kernel pattern
  // ("tavo%d" matches every "tavo…" interface); `mark` is the socket mark of
  // the tunnel's own traffic.
  NetworkLock(std::string tunnel_name, std::uint32_t mark);

  // Installs (or refreshes) the table. Empty on success, else nftables' error.
  std::optional<std::string> engage();
  // Removes the table; removing an absent one succeeds.
  std::optional<std::string> release();
  // Whether the kernel holds the table now; nullopt with `error` set when
  // nftables cannot be asked.
  std::optional<bool> engaged(std::string* error = nullptr);

  // The ruleset engage() loads, for logs and tests.
  std::string ruleset() const;

  static constexpr const char* kTable = "tavo_lock";

 private:
  std::string interface_match_;
  std::uint32_t mark_;
};

}  // namespace tavo::platform
