// DNS through systemd-resolved, per link: the tunnel's servers on the tunnel's interface,
// the routing domain "~." (every name) and the default route there, over D-Bus (the
// project's own client, lib/dbus; no helper program runs). The configuration belongs to the link and goes with it; stop
// reverts it at once. The servers in use before are resolved's own uplinks, read from the
// file resolved keeps of them.
#pragma once

#include <string>
#include <vector>

#include "platform/netlink/settings.hpp"

namespace tavo::platform {

class ResolvedLinkDns final : public ResolverConfigurator {
 public:
  // `bus_address` empty: the system bus. `uplinks_path`: resolved's list of its upstream
  // servers.
  explicit ResolvedLinkDns(std::string bus_address = "",
                           std::string uplinks_path = "/run/systemd/resolve/resolv.conf");
  ~ResolvedLinkDns() override;
  // True when org.freedesktop.resolve1 has an owner on that bus.
  static bool available(const std::string& bus_address = "");

  std::optional<std::string> apply(const DNSSettings& dns, const std::string& ifname) override;
  void restore() override;
  std::vector<std::string> physical_resolvers() override;

 private:
  std::string bus_;
  std::string uplinks_path_;
  int ifindex_ = 0;
};

}  // namespace tavo::platform
