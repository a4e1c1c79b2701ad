// The DNS configuration the pipeline reads: upstream servers (plain DNS for
// port 53, DNS over HTTPS otherwise) and the self-host zone.
#pragma once

#include <asio/ip/udp.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/dns/core.hpp"
#include "engine/dns/services.hpp"
#include "lib/dns/message.hpp"

namespace corvel::dns {

using SocketAddr = asio::ip::udp::endpoint;

// A socket address for one line of an upstream text, or nothing: a line with
// "@" gives nothing; "]:" means a bracketed IPv6 address and port; exactly one
// ":" an IPv4 address and port; otherwise a bare address with port 53.
std::optional<SocketAddr> parse_upstream_line(std::string_view line);
// Lines split at line feeds, one trailing carriage return dropped.
std::vector<SocketAddr> parse_pdns_text(std::string_view text);
// "192.0.2.1:443", "[2001:db8::3]:443"
std::string socket_addr_text(const SocketAddr& a);

// The two HTTPS clients of one configuration and their shared request counter.
struct DohClients {
  std::shared_ptr<HttpClient> clients[2];
  std::atomic<uint64_t> turn{0};
};

struct DnsUpstream {
  enum class Kind { Udp, Doh } kind = Kind::Udp;
  SocketAddr address;  // Udp
  std::string url;     // Doh
  std::shared_ptr<DohClients> clients;
};
bool is_ipv6_upstream(const DnsUpstream& u);

using Zone = std::unordered_map<std::string, std::vector<dns::TypedData>>;

struct DnsConfig {
  std::vector<DnsUpstream> upstreams;
  Zone zone;
};

// The DNS part of the applied route configuration.
struct NamedList {
  std::string name;  // record type text
  std::vector<std::string> items;
};
struct ZoneEntry {
  std::string domain;
  std::vector<NamedList> lists;
};
struct RouteDnsSettings {
  std::string pdns;
  std::vector<ZoneEntry> zone;
};

struct DnsUpstreamConfig {
  std::vector<SocketAddr> servers;
  Zone zone;
};

// `applied` is the applied route configuration's DNS part (nothing before
// rules are applied); `system_servers` the DNS servers the system reported.
DnsUpstreamConfig dns_upstream_config(const RouteDnsSettings* applied,
                                      const std::vector<SocketAddr>* system_servers);

std::vector<DnsUpstream> build_upstreams(const std::vector<SocketAddr>& servers,
                                         std::shared_ptr<DohClients> clients);

// The atomically replaced configuration of a DNS context.
class DnsConfigCell {
 public:
  DnsConfigCell() : cur_(std::make_shared<const DnsConfig>()) {}
  std::shared_ptr<const DnsConfig> load() const { return cur_.load(); }
  void store(std::shared_ptr<const DnsConfig> c) { cur_.store(std::move(c)); }

 private:
  std::atomic<std::shared_ptr<const DnsConfig>> cur_;
};

// Self-host lookup: the exact name, then "*." + each parent domain from the
// longest; records owned by `owner`, class IN, TTL 60 s, of the question's type
// or CNAME (all for ANY). Nothing when there is no hit.
std::optional<std::vector<dns::Record>> wildcard_name(const DnsConfig& cfg, const dns::Name& owner,
                                                      uint16_t type);
bool zone_record_matches(const dns::TypedData& item, uint16_t type);

}  // namespace corvel::dns
