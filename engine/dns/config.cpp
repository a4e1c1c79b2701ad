/*
 * Turns configuration text into upstream servers and a self-host zone, and answers lookups from
 * that zone. Server text goes line by line through parse_upstream_line into socket addresses,
 * which build_upstreams then splits into plain DNS and HTTPS upstreams by port. Zone entries are
 * parsed once in dns_upstream_config, so wildcard_name only searches typed data. Input that does
 * not parse is skipped without an error.
 */
#include "engine/dns/config.hpp"

#include <charconv>

#include "lib/dns/text.hpp"

namespace corvel::dns {

namespace {
std::optional<uint16_t> parse_port(std::string_view s) {
  uint16_t p;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  // The whole text must be digits: "53x" stops early and "65536" overflows, so both give nothing.
  // Empty text also sets ec, so p is not read uninitialized.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return p;
}
std::optional<asio::ip::address> parse_ip(std::string_view s) {
  if (auto a = dns::parse_ipv4(s)) return asio::ip::address_v4(a->b);
  if (auto a = dns::parse_ipv6(s)) return asio::ip::address_v6(a->b);
  return std::nullopt;
}
}  // namespace

std::optional<SocketAddr> parse_upstream_line(std::string_view line) {
  if (line.find('@') != std::string_view::npos) return std::nullopt;
  if (auto p = line.find("]:"); p != std::string_view::npos) {
    if (line.empty() || line.front() != '[') return std::nullopt;
    // For "[2001:db8::3]:443" the match is at 12, so the address is the 11 characters after the
    // bracket and the port starts at 14.
    auto a = dns::parse_ipv6(line.substr(1, p - 1));
    auto port = parse_port(line.substr(p + 2));
    if (!a || !port) return std::nullopt;
    return SocketAddr(asio::ip::address_v6(a->b), *port);
  }
  // An IPv6 address has at least two colons, so exactly one means IPv4 with a port, and a bare
  // IPv6 address falls through to the last case.
  if (std::count(line.begin(), line.end(), ':') == 1) {
    auto c = line.find(':');
    auto a = dns::parse_ipv4(line.substr(0, c));
    auto port = parse_port(line.substr(c + 1));
    if (!a || !port) return std::nullopt;
    return SocketAddr(asio::ip::address_v4(a->b), *port);
  }
  auto ip = parse_ip(line);
  if (!ip) return std::nullopt;
  return SocketAddr(*ip, 53);
}

std::vector<SocketAddr> parse_pdns_text(std::string_view text) {
  std::vector<SocketAddr> out;
  if (text.empty()) return out;
  size_t s = 0;
  // The bound is inclusive so that a last line without a line feed is read; text ending in a line
  // feed just gives one more empty line. Stepping to e + 1 past the end stops the loop.
  while (s <= text.size()) {
    size_t e = text.find('\n', s);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(s, e - s);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto a = parse_upstream_line(line)) out.push_back(*a);
    s = e + 1;
  }
  return out;
}

std::string socket_addr_text(const SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

bool is_ipv6_upstream(const DnsUpstream& u) {
  if (u.kind == DnsUpstream::Kind::Udp) return u.address.address().is_v6();
  return u.url.find('.') == std::string::npos;
}

DnsUpstreamConfig dns_upstream_config(const RouteDnsSettings* applied,
                                      const std::vector<SocketAddr>* system_servers) {
  DnsUpstreamConfig out;
  // Without applied rules the result is empty, even if the system reported servers.
  if (!applied) {
    log(LogLevel::Warn, target::kDnsPolicy, "dns upstream config: rules not applied yet");
    return out;
  }
  // Servers from the system replace the configured text entirely; the two are not merged.
  if (system_servers && !system_servers->empty())
    out.servers = *system_servers;
  else
    out.servers = parse_pdns_text(applied->pdns);
  out.zone.reserve(applied->zone.size());
  for (const auto& entry : applied->zone) {
    // Unknown types and unparsable items are dropped, yet the domain is still stored. With an
    // empty list it remains a hit for wildcard_name, with no records.
    std::vector<dns::TypedData> list;
    for (const auto& nl : entry.lists) {
      auto type = dns::type_from_mnemonic(nl.name);
      if (!type) continue;
      for (const auto& v : nl.items)
        if (auto d = dns::parse_rdata_text(*type, v)) list.push_back(dns::TypedData{*type, std::move(*d)});
    }
    out.zone[entry.domain] = std::move(list);  // a later entry for the domain wins
  }
  return out;
}

std::vector<DnsUpstream> build_upstreams(const std::vector<SocketAddr>& servers,
                                         std::shared_ptr<DohClients> clients) {
  std::vector<DnsUpstream> out;
  for (const auto& s : servers) {
    DnsUpstream u;
    if (s.port() == 53) {
      u.kind = DnsUpstream::Kind::Udp;
      u.address = s;
    } else {
      u.kind = DnsUpstream::Kind::Doh;
      u.address = s;
      u.url = "https://" + socket_addr_text(s) + "/dns-query";
      // All HTTPS upstreams share one DohClients object, and so one request counter.
      u.clients = clients;
    }
    out.push_back(std::move(u));
  }
  return out;
}

// A CNAME matches every question type because an alias applies to the name as a whole.
bool zone_record_matches(const dns::TypedData& item, uint16_t type) {
  return item.type == dns::rtype::CNAME || item.type == type || type == dns::rtype::ANY;
}

std::optional<std::vector<dns::Record>> wildcard_name(const DnsConfig& cfg, const dns::Name& owner,
                                                      uint16_t type) {
  if (cfg.zone.empty()) return std::nullopt;
  std::string name = owner.to_text_no_dot();
  const std::vector<dns::TypedData>* hit = nullptr;
  if (auto it = cfg.zone.find(name); it != cfg.zone.end()) hit = &it->second;
  // For "a.b.example" this tries "*.b.example" and then "*.example", stopping at the first hit.
  // "*.a.b.example" is not tried, so a wildcard does not cover its own base domain.
  for (size_t dot = name.find('.'); !hit && dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (auto it = cfg.zone.find("*." + name.substr(dot + 1)); it != cfg.zone.end()) hit = &it->second;
  }
  if (!hit) return std::nullopt;
  std::vector<dns::Record> out;
  // An entry without a matching type gives an empty vector, not nullopt, and no broader wildcard
  // is consulted. Records carry the name asked for, not the wildcard.
  for (const auto& item : *hit)
    if (zone_record_matches(item, type))
      out.push_back(dns::Record{owner, item.type, dns::rclass::IN, 60, item.data});
  return out;
}

}  // namespace corvel::dns
