// Tunnel network settings and the Linux way of putting them in force.
//
// The settings describe the tunnel interface as the provider builds them: IPv4 address and
// mask, included (and excluded) routes, DNS servers and match domains, MTU, an optional
// IPv6 part, proxy settings. `RtnetlinkSettings` applies them to a TUN interface:
//  - MTU and up; IPv4 address /32; IPv6 address /<prefix> without duplicate detection;
//  - included default routes in a table of our own, excluded routes as "throw" there;
//  - policy rules per family: `lookup main suppress_prefixlength 0` (routes more specific
//    than a default keep winning), then `not fwmark M lookup T` (everything else, except
//    the tunnel's own marked sockets, into the tunnel);
//  - DNS through the resolver configurator.
// `cleanup_stale` removes rules, routes and DNS left by a process that died; `revert`
// undoes a successful apply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavo::platform {

struct IPv4Route {
  std::string destination;
  std::string subnet_mask;
};
struct IPv6Route {
  std::string destination;
  int prefix_length = 0;
};
struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnet_masks;
  std::vector<IPv4Route> included_routes;
  std::vector<IPv4Route> excluded_routes;
};
struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> network_prefix_lengths;
  std::vector<IPv6Route> included_routes;
  std::vector<IPv6Route> excluded_routes;
};
struct DNSSettings {
  std::vector<std::string> servers;
  std::vector<std::string> match_domains;
  bool match_domains_no_search = false;
};
struct ProxySettings {
  bool http_enabled = false;
  bool https_enabled = false;
  bool auto_proxy_enabled = false;
  bool empty() const { return !http_enabled && !https_enabled && !auto_proxy_enabled; }
};
struct TunnelNetworkSettings {
  std::string tunnel_remote_address;
  std::optional<IPv4Settings> ipv4;
  std::optional<IPv6Settings> ipv6;
  std::optional<DNSSettings> dns;
  std::optional<int> mtu;
  std::optional<ProxySettings> proxy;
};

// Where DNS settings go. `apply` keeps what it needs to restore; `restore` is idempotent.
class ResolverConfigurator {
 public:
  virtual ~ResolverConfigurator() = default;
  virtual std::optional<std::string> apply(const DNSSettings& dns, const std::string& ifname) = 0;
  virtual void restore() = 0;
  // The name servers in use before the tunnel's DNS was put in place (for the tunnel's
  // own lookups, which must not go into the tunnel).
  virtual std::vector<std::string> physical_resolvers() = 0;
};

// /etc/resolv.conf (or another path) replaced atomically; the original is kept in
// `saved_path` until it is put back, at stop or at the next start after a crash.
class ResolvConfFile final : public ResolverConfigurator {
 public:
  ResolvConfFile(std::string path, std::string saved_path);
  std::optional<std::string> apply(const DNSSettings& dns, const std::string& ifname) override;
  void restore() override;
  std::vector<std::string> physical_resolvers() override;

 private:
  std::string path_;
  std::string saved_path_;
};

std::vector<std::string> parse_nameservers(const std::string& resolv_conf);

class NetworkSettingsApplier {
 public:
  virtual ~NetworkSettingsApplier() = default;
  // Nothing on success, else the reason.
  virtual std::optional<std::string> apply(const TunnelNetworkSettings& settings) = 0;
  virtual void revert() = 0;
};

struct RtnetlinkConfig {
  std::string ifname;
  std::uint32_t table = 0x7476;
  std::uint32_t fwmark = 0x7476;
  std::uint32_t rule_priority = 5207;  // this and the next one
};

class RtnetlinkSettings final : public NetworkSettingsApplier {
 public:
  RtnetlinkSettings(RtnetlinkConfig config, std::shared_ptr<ResolverConfigurator> resolver);
  std::optional<std::string> apply(const TunnelNetworkSettings& settings) override;
  void revert() override;
  // Rules of our priorities and table, routes of our table, and a saved resolv.conf left
  // behind by an earlier run.
  static void cleanup_stale(const RtnetlinkConfig& config, ResolverConfigurator* resolver);

 private:
  RtnetlinkConfig config_;
  std::shared_ptr<ResolverConfigurator> resolver_;
  bool applied_ = false;
};

}  // namespace tavo::platform
