/*
 * Turns node descriptions into proxy clients and keeps the process-wide state around them. A node
 * entry is parsed into an address, families and a transport; the builders then create the H2,
 * QUIC, Vless or Yamux transport and cache the parts under a text key, so later lists reuse the
 * transport and probe. Beside that stand the yamux mode, the rules that mark hosts as exclusive,
 * and per-host traffic counters. The mode and rules are swapped atomically, while the counters
 * live in a map under a shared mutex that a snapshot empties.
 */
#include "engine/proxy/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "engine/infra/base/log.hpp"
#include "engine/proxy/h2.hpp"
#include "engine/proxy/quic_lane.hpp"
#include "lib/encoding/base64.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::proxy {

namespace {
constexpr std::string_view kClientTarget = "corvel_proxy::client";

// Strips spaces, tabs and line breaks from both ends. Text made of these alone becomes empty,
// which the list parsers here treat as no item.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Touches ASCII capitals alone, adding 32 ('A' 65 becomes 'a' 97), so the result does not depend
// on the locale and other bytes stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::optional<Endpoint> parse_socket_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed directly by a colon. The bound is tested first, so text ending
    // in ']' is refused before the next character is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    // A second colon means an IPv6 address without brackets. "::1:443" would be ambiguous, so it
    // is refused rather than split at the last colon.
    if (host.find(':') != std::string::npos) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
  // Leading zeros pass: "00080" is port 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (addr.is_v4() && text.front() == '[') return std::nullopt;
  if (addr.is_v6() && text.front() != '[') return std::nullopt;
  return Endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace

// The probe prints as None when there is no cell or it holds no record yet, and as Some(failed)
// when a record exists without a latency.
std::string ProxyClient::debug() const {
  std::string probe_text = "None";
  if (probe) {
    if (auto rec = probe->load()) {
      probe_text = rec->latency ? "Some(" + duration_text(*rec->latency) + ")" : "Some(failed)";
    }
  }
  return fmt::format(
      "ProxyClient {{ host: \"{}\", protocol: EndpointProtocol {{ support_v4: {}, support_v6: {} }}, probe: "
      "{} }}",
      host, families.support_v4, families.support_v6, probe_text);
}

std::string clients_debug(const std::vector<ProxyClient>& clients) {
  std::string out = "[";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i) out += ", ";
    out += clients[i].debug();
  }
  return out + "]";
}

// Family 0 is IPv4 and 1 is IPv6. Other numbers mean no preference and match whatever the client
// supports.
bool client_supports_family(const ProxyClient& c, int family) {
  if (family == 0) return c.families.support_v4;
  if (family == 1) return c.families.support_v6;
  return true;
}

std::optional<NodeEntry> parse_node_entry(std::string_view text) {
  NodeEntry e;
  auto at = text.find('@');
  std::string_view address = text;
  if (at == std::string_view::npos) {
    // An entry without options supports IPv4 alone, whatever the family of the node's own address.
    e.families = {true, false};
  } else {
    address = text.substr(at + 1);
    bool v4 = false, v6 = false;
    std::string_view opts = text.substr(0, at);
    std::size_t pos = 0;
    // `<=` lets the position reach the end after a trailing separator. The remainder is then an
    // empty word, which is skipped, and the loop leaves at npos.
    while (pos <= opts.size()) {
      auto next = opts.find_first_of("+,", pos);
      auto word =
          trim(opts.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
      if (!word.empty()) {
        if (word == "4" || word == "v4" || word == "ipv4")
          v4 = true;
        else if (word == "6" || word == "v6" || word == "ipv6")
          v6 = true;
        else if (word == "v46" || word == "v64" || word == "dual" || word == "both" || word == "v4v6" ||
                 word == "v6v4")
          v4 = v6 = true;
        else if (word == "quic")
          e.transport = EntryTransport::Quic;
        else if (word == "vless")
          e.transport = EntryTransport::Vless;
      }
      if (next == std::string_view::npos) break;
      pos = next + 1;
    }
    if (!v4 && !v6) v4 = v6 = true;
    e.families = {v4, v6};
  }
  auto ep = parse_socket_address(address);
  if (!ep) return std::nullopt;
  e.address = *ep;
  return e;
}

// For IPv4 the first four bytes hold the address and the rest are ignored. For IPv6 the scope is
// carried along, as same_address compares it.
Endpoint to_endpoint(const rules::SocketAddr& a) {
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b{a.addr[0], a.addr[1], a.addr[2], a.addr[3]};
    return Endpoint(asio::ip::address_v4(b), a.port);
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(a.addr.begin(), a.addr.end(), b.begin());
  return Endpoint(asio::ip::address_v6(b, a.scope), a.port);
}

// Compares port, family, bytes and, for IPv6, the scope. An IPv4-mapped IPv6 address is not equal
// to its IPv4 form.
bool same_address(const Endpoint& a, const Endpoint& b) {
  if (a.port() != b.port()) return false;
  if (a.address().is_v4() != b.address().is_v4()) return false;
  if (a.address().is_v4()) return a.address() == b.address();
  const auto x = a.address().to_v6(), y = b.address().to_v6();
  return x.to_bytes() == y.to_bytes() && x.scope_id() == y.scope_id();
}

// ---- yamux mode ----
namespace {
// Starts as Auto. Relaxed access is enough because no other data is published through this value.
std::atomic<std::uint8_t> g_yamux_mode{1};
}
YamuxMode yamux_mode() {
  // set_yamux_mode stores the enum's underlying number, so Auto must remain 1 and Force 2 for this
  // decoding to hold. Other values read as Off.
  auto v = g_yamux_mode.load(std::memory_order_relaxed);
  if (v == 1) return YamuxMode::Auto;
  if (v == 2) return YamuxMode::Force;
  return YamuxMode::Off;
}
std::optional<YamuxMode> parse_yamux_mode(std::string_view word) {
  if (word == "off") return YamuxMode::Off;
  if (word == "auto") return YamuxMode::Auto;
  if (word == "force") return YamuxMode::Force;
  return std::nullopt;
}
void set_yamux_mode(YamuxMode mode) {
  g_yamux_mode.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
}

// ---- exclusive rules ----
namespace {
// Contains matches anywhere in a label, Prefix at its start, and Edge at its start or its end.
enum class MatchMode : std::uint8_t { Contains = 0, Prefix = 1, Edge = 2 };
// The keyword must be lower case, because matching lowers the host but not the keyword.
struct ExclusiveRule {
  std::string keyword;
  MatchMode mode;
};
using RuleList = std::vector<ExclusiveRule>;
std::shared_ptr<const RuleList> default_rules() {
  return std::make_shared<const RuleList>(RuleList{{"cdn", MatchMode::Edge},
                                                   {"video", MatchMode::Contains},
                                                   {"download", MatchMode::Contains},
                                                   {"stream", MatchMode::Contains},
                                                   {"dl", MatchMode::Prefix},
                                                   {"s3", MatchMode::Prefix},
                                                   {"file", MatchMode::Prefix},
                                                   {"patch", MatchMode::Prefix}});
}
// Readers take a shared pointer to an immutable list and writers swap in a whole new one. A list
// that is being read stays alive until its last reader lets go, so no lock is held while matching.
std::atomic<std::shared_ptr<const RuleList>>& rules_cell() {
  static std::atomic<std::shared_ptr<const RuleList>> cell{default_rules()};
  return cell;
}
}  // namespace

std::string_view request_kind_name(RequestKind k) {
  switch (k) {
    case RequestKind::Normal:
      return "Normal";
    case RequestKind::Dns:
      return "Dns";
    case RequestKind::Exclusive:
      return "Exclusive";
  }
  return "Normal";
}

// Tests the host label by label, so a keyword cannot match across a dot. With the default rules
// "img-cdn.example.com" is exclusive, because its first label ends in "cdn", while
// "mydl.example.com" is not, since "dl" must start a label. A host that is absent or empty is
// Normal.
RequestKind host_is_exclusive(std::optional<std::string_view> host) {
  if (!host || host->empty()) return RequestKind::Normal;
  // Loaded once, so one host is judged by one list even if the rules are replaced meanwhile.
  const auto rules = rules_cell().load();
  const std::string lower = ascii_lower(*host);
  std::string_view rest = lower;
  for (;;) {
    // On the last label there is no dot; substr with npos then takes the whole rest, and the loop
    // ends after testing it.
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    for (const auto& r : *rules) {
      bool hit = false;
      switch (r.mode) {
        case MatchMode::Contains:
          hit = label.find(r.keyword) != std::string_view::npos;
          break;
        case MatchMode::Prefix:
          hit = label.starts_with(r.keyword);
          break;
        case MatchMode::Edge:
          hit = label.starts_with(r.keyword) || label.ends_with(r.keyword);
          break;
      }
      if (hit) return RequestKind::Exclusive;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return RequestKind::Normal;
}

// Reads "keyword:mode" items separated by commas, and returns their number or an error text. The
// list is built in full before it is stored, so an error leaves the current rules in force. Empty
// text stores an empty list and returns 0, after which no host is exclusive.
std::variant<std::size_t, std::string> set_exclusive_rules(std::string_view text) {
  RuleList list;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto item =
        trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!item.empty()) {
      auto colon = item.find(':');
      std::string keyword = item.substr(0, colon);
      // An item without a colon, such as "video", means Contains. With a colon the word must match
      // exactly, so "cdn: edge" fails because of the space.
      MatchMode mode = MatchMode::Contains;
      if (colon != std::string::npos) {
        std::string word = item.substr(colon + 1);
        if (word == "contains")
          mode = MatchMode::Contains;
        else if (word == "prefix")
          mode = MatchMode::Prefix;
        else if (word == "edge")
          mode = MatchMode::Edge;
        else
          return std::string("unknown match mode: " + word);
      }
      if (keyword.empty()) return std::string("empty keyword in: " + item);
      list.push_back({ascii_lower(keyword), mode});
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // The count must be read before the list is moved into the shared copy.
  const auto n = list.size();
  rules_cell().store(std::make_shared<const RuleList>(std::move(list)));
  return n;
}

void reset_exclusive_rules() {
  rules_cell().store(default_rules());
}

// Writes rules in the form that set_exclusive_rules reads, such as "cdn:edge", so the items joined
// with commas can be loaded again.
std::vector<std::string> list_exclusive_rules() {
  std::vector<std::string> out;
  for (const auto& r : *rules_cell().load()) {
    const char* m = r.mode == MatchMode::Contains ? ":contains"
                    : r.mode == MatchMode::Prefix ? ":prefix"
                                                  : ":edge";
    out.push_back(r.keyword + m);
  }
  return out;
}

// ---- traffic ----
namespace {
// Atomic because several threads may add to one host at once while holding just the shared lock.
struct Counters {
  std::atomic<std::uint64_t> dns{0}, tx{0}, rx{0};
};
// Looks hosts up without building a string per counted read or write.
struct HostHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// The mutex guards the map, while the counts inside it are atomic. The totals stand outside the
// map, so taking a snapshot does not change them.
struct TrafficRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Counters>, HostHash, std::equal_to<>> map;
  std::atomic<std::uint64_t> total_tx{0}, total_rx{0};
  std::atomic<std::uint64_t> quic_rx{0};
};
TrafficRegistry& traffic() {
  // Allocated once and never deleted, so code that still counts traffic during static destruction
  // finds a live registry.
  static TrafficRegistry* r = new TrafficRegistry;
  return *r;
}
template <class F>
void with_counters(std::string_view host, F&& f) {
  if (host.empty()) return;
  auto& t = traffic();
  {
    // The common path: a known host is looked up and counted under the shared lock. The callback
    // runs inside the lock, so a snapshot cannot take the map away halfway through an addition.
    std::shared_lock lock(t.mu);
    auto it = t.map.find(host);
    if (it != t.map.end()) {
      f(*it->second);
      return;
    }
  }
  // The shared lock was dropped, so another thread may have added the host meanwhile. The lookup
  // is therefore repeated under the exclusive lock, and counters are created only if the slot is
  // still empty.
  std::unique_lock lock(t.mu);
  auto& slot = t.map[std::string(host)];
  if (!slot) slot = std::make_unique<Counters>();
  f(*slot);
}
}  // namespace

// Bytes since the last reset, over all named hosts. Snapshots and merged maps do not alter these
// numbers.
std::pair<std::uint64_t, std::uint64_t> traffic_bytes() {
  return {traffic().total_tx.load(), traffic().total_rx.load()};
}
// Clears the two totals; per-host counters and the QUIC count keep their values.
void reset_traffic_bytes() {
  traffic().total_tx = 0;
  traffic().total_rx = 0;
}
// A count of its own: these bytes are not added to the received total, and the reset above does
// not clear them.
void add_quic_rx_bytes(std::uint64_t n) {
  traffic().quic_rx.fetch_add(n, std::memory_order_relaxed);
}
std::uint64_t quic_rx_bytes_total() {
  return traffic().quic_rx.load(std::memory_order_relaxed);
}
void add_rx(std::string_view host, std::uint64_t n) {
  // with_counters makes the same test, but the total is raised before it is reached, so traffic
  // without a host must be turned away here too.
  if (host.empty()) return;
  traffic().total_rx.fetch_add(n, std::memory_order_relaxed);
  with_counters(host, [n](Counters& c) { c.rx.fetch_add(n, std::memory_order_relaxed); });
}
void add_tx(std::string_view host, std::uint64_t n) {
  if (host.empty()) return;
  traffic().total_tx.fetch_add(n, std::memory_order_relaxed);
  with_counters(host, [n](Counters& c) { c.tx.fetch_add(n, std::memory_order_relaxed); });
}
void count_dns(std::string_view host) {
  with_counters(host, [](Counters& c) { c.dns.fetch_add(1, std::memory_order_relaxed); });
}

// Encodes the counts gathered since the last snapshot and empties the registry, so each count is
// reported once. With nothing counted it returns nullopt.
std::optional<Bytes> take_traffic_snapshot() {
  auto& t = traffic();
  decltype(t.map) taken;
  {
    // The swap keeps the exclusive lock short, and encoding runs without it. Counting happens
    // under the lock, so no thread can still be adding to the taken map afterwards.
    std::unique_lock lock(t.mu);
    taken.swap(t.map);
  }
  if (taken.empty()) return std::nullopt;
  TrafficMap map;
  map.reserve(taken.size());
  for (auto& [host, c] : taken) map.emplace_back(host, Traffic{c->dns.load(), c->tx.load(), c->rx.load()});
  try {
    return encode_traffic_map(map);
  } catch (const std::exception&) {
    // Keep the counts for the next report rather than losing them.
    std::unique_lock lock(t.mu);
    // Counts are added, not assigned, because hosts may have been counted again since the swap:
    // 100 taken bytes and 20 new ones must give 120.
    for (auto& [host, tr] : map) {
      auto& slot = t.map[host];
      if (!slot) slot = std::make_unique<Counters>();
      slot->dns += tr.dns;
      slot->tx += tr.tx;
      slot->rx += tr.rx;
    }
    return std::nullopt;
  }
}

// Adds the counts of an encoded map to the registry, creating hosts as needed. Decoding comes
// before locking, and bytes that do not decode return false with the registry unchanged. The
// overall totals are not raised.
bool merge_traffic_map(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_traffic_map(bytes);
  auto* map = std::get_if<TrafficMap>(&decoded);
  if (!map) return false;
  auto& t = traffic();
  std::unique_lock lock(t.mu);
  for (auto& [host, tr] : *map) {
    auto& slot = t.map[host];
    if (!slot) slot = std::make_unique<Counters>();
    slot->dns += tr.dns;
    slot->tx += tr.tx;
    slot->rx += tr.rx;
  }
  return true;
}

TrafficUsage traffic_registry_usage() {
  auto& t = traffic();
  std::shared_lock lock(t.mu);
  TrafficUsage u;
  u.entries = t.map.size();
  u.capacity = static_cast<std::uint64_t>(t.map.bucket_count());
  // A bucket count is not a limit on entries, so the reported capacity is lifted to at least the
  // number of entries.
  if (u.capacity < u.entries) u.capacity = u.entries;
  return u;
}

// Gives nullopt for a host not counted since the last snapshot. The values are loaded one after
// another while others may be counting, so they need not belong to one exact moment.
std::optional<Traffic> traffic_of(std::string_view host) {
  auto& t = traffic();
  std::shared_lock lock(t.mu);
  auto it = t.map.find(std::string(host));
  if (it == t.map.end()) return std::nullopt;
  return Traffic{it->second->dns.load(), it->second->tx.load(), it->second->rx.load()};
}

// ---- building ----
bool valid_header_value(std::string_view v) {
  // Control characters other than tab are refused, since a line break could end the header early.
  // Reading as unsigned keeps bytes from 128 up positive, so they pass. An empty value passes as
  // well.
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Converts an instance from the rules into a ready client, or returns an error text. It opens no
// connection. At least one domain and a key of exactly 32 bytes are needed.
std::variant<VlessClient, std::string> build_vless_client(const rules::VlessInstance& instance,
                                                          const Endpoint& address, std::string host,
                                                          const rules::UuidPair& user_id) {
  if (instance.domain.empty()) return std::string("empty domain list");
  using namespace tavo::encoding;
  // The key may use either base64 alphabet, with or without padding.
  auto decoded = base64_decode(instance.key.view(), {Base64Alphabet::Either, Base64Padding::Optional, false});
  auto* key = std::get_if<std::vector<std::uint8_t>>(&decoded);
  if (!key) return std::string("invalid public key: invalid base64");
  // Must come before the copy below, which takes as many bytes as were decoded and does no length
  // check of its own.
  if (key->size() != 32)
    return std::string("invalid public key: key must be 32 bytes, got " + std::to_string(key->size()));
  VlessClient v;
  for (const auto& d : instance.domain) v.server_names.emplace_back(d.view());
  v.address = address;
  v.host = std::move(host);
  std::copy(key->begin(), key->end(), v.public_key.begin());
  // Writes the number high byte first: i = 0 shifts by 56 and i = 7 by 0, so 0x0102030405060708
  // becomes 01 02 up to 08.
  for (int i = 0; i < 8; ++i) v.short_id[i] = static_cast<std::uint8_t>(instance.short_id >> (56 - 8 * i));
  // The two 64-bit halves fill bytes 0 to 7 and 8 to 15, both high byte first.
  for (int i = 0; i < 8; ++i) {
    v.user_id[i] = static_cast<std::uint8_t>(user_id.first >> (56 - 8 * i));
    v.user_id[8 + i] = static_cast<std::uint8_t>(user_id.second >> (56 - 8 * i));
  }
  return v;
}

// Off and Force decide without looking at the address. Auto says yes when the address is on the
// context's yamux list, with port and scope matching too.
bool uses_yamux(const BuildContext& ctx, const Endpoint& address) {
  switch (yamux_mode()) {
    case YamuxMode::Off:
      return false;
    case YamuxMode::Force:
      return true;
    case YamuxMode::Auto:
      for (const auto& a : ctx.yamux)
        if (same_address(to_endpoint(a), address)) return true;
      return false;
  }
  return false;
}

namespace {

// Only fills in the fields; no connection is opened here. The token is stored on the transport and
// again on its QUIC part, so a change to one must be made to the other.
std::shared_ptr<ClientTransport> new_quic_transport(const std::string& token, const Endpoint& address,
                                                    const std::string& host) {
  auto transport = std::make_shared<ClientTransport>();
  transport->kind = Transport::Quic;
  transport->quic_token = token;
  transport->quic = std::make_shared<QuicTransport>();
  transport->quic->address = address;
  transport->quic->token = token;
  transport->quic->host = host;
  return transport;
}

// Vless, or Yamux with a pool of its own when the address is a yamux one.
std::shared_ptr<ClientTransport> vless_transport(const BuildContext& ctx, VlessClient client,
                                                 const Endpoint& address) {
  auto transport = std::make_shared<ClientTransport>();
  transport->kind = uses_yamux(ctx, address) ? Transport::Yamux : Transport::Vless;
  transport->vless = std::make_shared<VlessClient>(std::move(client));
  // A plain Vless transport keeps its pool pointer empty, so code must look at the kind before
  // using the pool.
  if (transport->kind == Transport::Yamux) transport->yamux_pool = CarrierPool::create(PoolKind::Yamux, ctx.runtime);
  return transport;
}

}  // namespace

// Builds a client for a mesh address: protocol 0 is H2, 1 is Vless or Yamux, and other values are
// QUIC. Returns nullopt if the token or instance cannot be used, or if a builder fails.
std::optional<ClientParts> build_mesh_vless_client(BuildContext& ctx, const Endpoint& address,
                                                   std::uint8_t protocol, const std::vector<std::string>& domains) {
  const std::string key = "mesh@" + endpoint_text(address);
  if (auto it = ctx.cache.find(key); it != ctx.cache.end()) return it->second;
  std::shared_ptr<ClientTransport> transport;
  if (protocol == 0) {
    if (!valid_header_value(ctx.token)) return std::nullopt;
    auto h2 = build_h2_connector(ctx.token, address, key, ctx.runtime);
    if (auto* err = std::get_if<std::string>(&h2)) {
      CORVEL_WARN(kClientTarget, "build h2 client error: {}", *err);
      return std::nullopt;
    }
    transport = std::make_shared<ClientTransport>();
    transport->kind = Transport::H2;
    transport->h2 = std::get<std::shared_ptr<H2Transport>>(std::move(h2));
  } else if (protocol == 1) {
    rules::VlessInstance instance;
    if (!domains.empty()) {
      // The entry names its server names; the key and short id are the first instance's.
      if (ctx.vless.empty()) return std::nullopt;
      // Works on a copy, so replacing the domains leaves the instance in the context as it was.
      instance = ctx.vless.front().instance;
      instance.domain.clear();
      for (const auto& d : domains) instance.domain.emplace_back(d);
    } else {
      // Without domains of its own, the entry must match a known instance by address; otherwise
      // nothing is built.
      const auto it = std::find_if(ctx.vless.begin(), ctx.vless.end(),
                                   [&](const auto& v) { return same_address(to_endpoint(v.address), address); });
      if (it == ctx.vless.end()) return std::nullopt;
      instance = it->instance;
    }
    auto built = build_vless_client(instance, address, key, ctx.user_id);
    if (auto* err = std::get_if<std::string>(&built)) {
      CORVEL_WARN(kClientTarget, "build mesh vless client error: {}", *err);
      return std::nullopt;
    }
    transport = vless_transport(ctx, std::get<VlessClient>(std::move(built)), address);
  } else {
    transport = new_quic_transport(ctx.token, address, key);
  }
  // A mesh client supports the family of its own address alone, unlike a node entry, whose options
  // choose the families.
  const bool v4 = address.address().is_v4();
  ClientParts parts{address, key, std::move(transport), std::make_shared<ProbeCell>(), EndpointProtocol{v4, !v4}};
  // Reached only on success. A failed build leaves no cache entry, so the next call tries again.
  ctx.cache.insert_or_assign(key, parts);
  return parts;
}

// Builds clients in input order, with serials and configured flags in parallel lists under the
// same index. An empty input gives nullopt, while an input whose entries were all skipped gives an
// empty list.
std::optional<ClientList> build_client_list(BuildContext& ctx, const NodeListInput& input) {
  if (input.clients.empty()) return std::nullopt;
  ClientList out;
  for (const auto& text : input.clients) {
    std::optional<ClientParts> parts;
    // The entry text is the key. Parts already in the cache come first, then those carried over,
    // and only then is a new transport built. Reuse keeps the same transport and probe record for
    // an unchanged entry.
    if (auto it = ctx.cache.find(text); it != ctx.cache.end()) {
      parts = it->second;
    } else if (auto cit = ctx.carry.find(text); cit != ctx.carry.end()) {
      // The parts are copied before the erase destroys the element, then put in the cache, so the
      // entry moves from one map to the other.
      parts = cit->second;
      ctx.carry.erase(cit);
      ctx.cache.emplace(text, *parts);
    } else {
      auto entry = parse_node_entry(text);
      // A bad entry is skipped and the rest of the list is still built, so the output can be
      // shorter than the input.
      if (!entry) continue;
      std::shared_ptr<ClientTransport> transport;
      switch (entry->transport) {
        case EntryTransport::Quic:
          transport = new_quic_transport(ctx.token, entry->address, text);
          break;
        case EntryTransport::Vless: {
          const rules::VlessEndpoint* inst = nullptr;
          for (const auto& v : ctx.vless)
            if (same_address(to_endpoint(v.address), entry->address)) {
              inst = &v;
              break;
            }
          // Inside the switch, `continue` goes to the next entry of the outer loop. An entry
          // without a matching instance is thus dropped before anything is pushed.
          if (!inst) continue;
          auto built = build_vless_client(inst->instance, entry->address, text, ctx.user_id);
          if (auto* err = std::get_if<std::string>(&built)) {
            CORVEL_WARN(kClientTarget, "build vless client error: {}", *err);
            continue;
          }
          transport = vless_transport(ctx, std::get<VlessClient>(std::move(built)), entry->address);
          break;
        }
        case EntryTransport::H2: {
          if (!valid_header_value(ctx.token)) continue;
          auto h2 = build_h2_connector(ctx.token, entry->address, text, ctx.runtime);
          if (auto* err = std::get_if<std::string>(&h2)) {
            CORVEL_WARN(kClientTarget, "build h2 client error: {}", *err);
            continue;
          }
          transport = std::make_shared<ClientTransport>();
          transport->kind = Transport::H2;
          transport->h2 = std::get<std::shared_ptr<H2Transport>>(std::move(h2));
          break;
        }
      }
      parts = ClientParts{entry->address, text, std::move(transport), std::make_shared<ProbeCell>(),
                          entry->families};
      // Stored under the full text, options included, so the same address with other options gets
      // a transport of its own. The same text twice in one list yields two clients that share one
      // transport.
      ctx.cache.emplace(text, *parts);
    }
    // Stays empty when no serial has this address. It is pushed all the same, to keep the three
    // lists the same length.
    std::string serial;
    for (const auto& [name, addr] : input.serials)
      if (same_address(addr, parts->address)) {
        serial = name;
        break;
      }
    // Compares the exact entry text, whereas the serial above is matched by address. Another
    // spelling of the same node does not count as configured.
    const bool configured =
        std::find(input.configured.begin(), input.configured.end(), text) != input.configured.end();
    out.clients.push_back(
        ProxyClient{parts->address, parts->host, parts->transport, parts->probe, parts->families});
    out.serials.push_back(std::move(serial));
    out.configured.push_back(configured);
  }
  return out;
}

}  // namespace corvel::proxy
