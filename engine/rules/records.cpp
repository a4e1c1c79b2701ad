#include "engine/rules/records.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "engine/rules/msgpack_value.hpp"

namespace corvel::rules {

using mp::Node;
using mp::Type;

// ---------------------------------------------------------------- SocketAddr

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddr s;
  std::copy(a.begin(), a.end(), s.addr.begin());
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6addr(const std::array<std::uint8_t, 16>& a, std::uint16_t port) {
  SocketAddr s;
  s.v6 = true;
  s.addr = a;
  s.port = port;
  return s;
}

namespace {
std::optional<std::uint16_t> parse_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}
}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    std::array<std::uint8_t, 16> a{};
    if (!port || inet_pton(AF_INET6, host.c_str(), a.data()) != 1) return std::nullopt;
    return v6addr(a, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  const std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  std::array<std::uint8_t, 4> a{};
  if (!port || inet_pton(AF_INET, host.c_str(), a.data()) != 1) return std::nullopt;
  return v4(a, *port);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  inet_ntop(AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

std::strong_ordering SocketAddr::operator<=>(const SocketAddr& o) const {
  if (v6 != o.v6) return v6 ? std::strong_ordering::greater : std::strong_ordering::less;
  const int n = v6 ? 16 : 4;
  const int c = std::memcmp(addr.data(), o.addr.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (port != o.port) return port <=> o.port;
  if (flowinfo != o.flowinfo) return flowinfo <=> o.flowinfo;
  return scope <=> o.scope;
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  std::size_t h = a.v6 ? 0x9e3779b97f4a7c15ull : 0;
  for (auto b : a.addr) h = h * 131 + b;
  return h * 65599 + a.port;
}

std::optional<SocketAddr> node_name_address(std::string_view name) {
  const auto at = name.rfind('@');
  if (at != std::string_view::npos) name = name.substr(at + 1);
  return SocketAddr::parse(name);
}

// ---------------------------------------------------------------- decoding

namespace {

struct Fail {
  std::string msg;
};
[[noreturn]] void fail(std::string m) { throw Fail{std::move(m)}; }

bool is_text_node(const Node& n) { return n.type == Type::Str || n.type == Type::Bin; }

Text rd_text(const Node& n) {
  if (!is_text_node(n)) fail("invalid type: " + mp::describe(n) + ", expected a string");
  if (!mp::valid_utf8(n.bytes)) fail("invalid utf-8 sequence in string");
  return Text(n.bytes);
}

std::uint64_t rd_u64(const Node& n, std::string_view what = "u64") {
  if (n.type == Type::UInt) return n.u;
  if (n.type == Type::Int && n.i >= 0) return static_cast<std::uint64_t>(n.i);
  fail("invalid type: " + mp::describe(n) + ", expected " + std::string(what));
}

std::uint64_t rd_uint_max(const Node& n, std::uint64_t max, std::string_view what) {
  const std::uint64_t v = rd_u64(n, what);
  if (v > max) fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(what));
  return v;
}

bool rd_bool(const Node& n) {
  if (n.type != Type::Bool) fail("invalid type: " + mp::describe(n) + ", expected a boolean");
  return n.b;
}

template <typename F>
auto rd_list(const Node& n, F&& f) {
  using T = decltype(f(n));
  if (n.type != Type::Array) fail("invalid type: " + mp::describe(n) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(std::min<std::size_t>(n.items.size(), (1u << 20) / sizeof(T) + 1));
  for (const auto& it : n.items) out.push_back(f(it));
  return out;
}

TextList rd_texts(const Node& n) { return rd_list(n, rd_text); }

const std::vector<Node>& rd_tuple(const Node& n, std::size_t size) {
  if (n.type != Type::Array) fail("invalid type: " + mp::describe(n) + ", expected a tuple of size " + std::to_string(size));
  if (n.items.size() != size)
    fail("invalid length " + std::to_string(n.items.size()) + ", expected a tuple of size " + std::to_string(size));
  return n.items;
}

// Matches the fields of a record in either layout. `required` flags the
// fields whose absence is an error. Returns one pointer per field (null when
// the field is absent).
template <std::size_t N>
std::array<const Node*, N> rd_record(const Node& n, std::string_view rec, const std::array<std::string_view, N>& names,
                                     const std::array<bool, N>& required) {
  std::array<const Node*, N> out{};
  const auto rec_text = [&] { return "struct " + std::string(rec) + " with " + std::to_string(N) + " elements"; };
  if (n.type == Type::Map) {
    for (std::size_t k = 0; k + 1 < n.items.size(); k += 2) {
      const Node& key = n.items[k];
      std::size_t idx = N;
      if (is_text_node(key)) {
        for (std::size_t f = 0; f < N; ++f)
          if (key.bytes == names[f]) { idx = f; break; }
      } else if (key.type == Type::UInt && key.u < N) {
        idx = static_cast<std::size_t>(key.u);
      } else if (key.type == Type::Int && key.i >= 0 && static_cast<std::uint64_t>(key.i) < N) {
        idx = static_cast<std::size_t>(key.i);
      }
      if (idx == N) continue;  // unknown key: skipped with its value
      if (out[idx]) fail("duplicate field `" + std::string(names[idx]) + "`");
      out[idx] = &n.items[k + 1];
    }
    for (std::size_t f = 0; f < N; ++f)
      if (required[f] && !out[f]) fail("missing field `" + std::string(names[f]) + "`");
    return out;
  }
  if (n.type == Type::Array) {
    const std::size_t m = n.items.size();
    if (m > N) fail("invalid length " + std::to_string(m) + ", expected " + rec_text() + " (took " + std::to_string(N) + ")");
    for (std::size_t f = 0; f < N; ++f) {
      if (f < m) out[f] = &n.items[f];
      else if (required[f]) fail("invalid length " + std::to_string(m) + ", expected " + rec_text());
    }
    return out;
  }
  fail("invalid type: " + mp::describe(n) + ", expected struct " + std::string(rec));
}

SocketAddr rd_socket_addr(const Node& n) {
  if (n.type != Type::Map) fail("invalid type: " + mp::describe(n) + ", expected enum SocketAddr");
  if (n.map_size() != 1) fail("invalid length " + std::to_string(n.map_size()) + ", expected map with a single key");
  const Node& key = n.items[0];
  bool v6;
  if (is_text_node(key) && key.bytes == "V4") v6 = false;
  else if (is_text_node(key) && key.bytes == "V6") v6 = true;
  else if (key.type == Type::UInt && key.u <= 1) v6 = key.u == 1;
  else if (is_text_node(key)) fail("unknown variant `" + std::string(key.bytes) + "`, expected `V4` or `V6`");
  else fail("unknown variant " + mp::describe(key) + ", expected `V4` or `V6`");
  const auto& t = rd_tuple(n.items[1], 2);
  const std::size_t len = v6 ? 16 : 4;
  SocketAddr s;
  s.v6 = v6;
  const Node& a = t[0];
  if (a.type == Type::Bin) {
    if (a.bytes.size() != len)
      fail("invalid length " + std::to_string(a.bytes.size()) + ", expected an array of length " + std::to_string(len));
    std::memcpy(s.addr.data(), a.bytes.data(), len);
  } else if (a.type == Type::Array) {
    if (a.items.size() != len)
      fail("invalid length " + std::to_string(a.items.size()) + ", expected an array of length " + std::to_string(len));
    for (std::size_t k = 0; k < len; ++k) s.addr[k] = static_cast<std::uint8_t>(rd_uint_max(a.items[k], 255, "u8"));
  } else {
    fail("invalid type: " + mp::describe(a) + ", expected an array of length " + std::to_string(len));
  }
  s.port = static_cast<std::uint16_t>(rd_uint_max(t[1], 65535, "u16"));
  return s;
}

DirectMode rd_direct_mode(const Node& n) {
  if (is_text_node(n)) return n.bytes == "local" ? DirectMode::Local : DirectMode::Trust;
  if (n.type == Type::UInt) return n.u == 0 ? DirectMode::Local : DirectMode::Trust;
  if (n.type == Type::Int && n.i >= 0) return n.i == 0 ? DirectMode::Local : DirectMode::Trust;
  fail("invalid type: " + mp::describe(n) + ", expected enum DirectMode");
}

UuidPair rd_uuid(const Node& n) {
  const auto& t = rd_tuple(n, 2);
  return UuidPair{rd_u64(t[0]), rd_u64(t[1])};
}

ServiceEntry rd_service_entry(const Node& n) {
  const auto& t = rd_tuple(n, 3);
  return ServiceEntry{rd_text(t[0]), rd_texts(t[1]), rd_texts(t[2])};
}

NamedList rd_named_list(const Node& n) {
  const auto& t = rd_tuple(n, 2);
  return NamedList{rd_text(t[0]), rd_texts(t[1])};
}

ZoneEntry rd_zone_entry(const Node& n) {
  const auto& t = rd_tuple(n, 2);
  return ZoneEntry{rd_text(t[0]), rd_list(t[1], rd_named_list)};
}

SerialEntry rd_serial_entry(const Node& n) {
  const auto& t = rd_tuple(n, 2);
  return SerialEntry{rd_text(t[0]), rd_socket_addr(t[1])};
}

TextPair rd_text_pair(const Node& n) {
  const auto& t = rd_tuple(n, 2);
  return {rd_text(t[0]), rd_text(t[1])};
}

VlessInstance rd_vless_instance(const Node& n) {
  static constexpr std::array<std::string_view, 3> names{"key", "domain", "short_id"};
  const auto f = rd_record(n, "VlessInstance", names, {false, false, false});
  VlessInstance v;
  if (f[0]) v.key = rd_text(*f[0]);
  if (f[1]) v.domain = rd_texts(*f[1]);
  if (f[2]) v.short_id = rd_u64(*f[2]);
  return v;
}

VlessEndpoint rd_vless_endpoint(const Node& n) {
  const auto& t = rd_tuple(n, 2);
  return VlessEndpoint{rd_socket_addr(t[0]), rd_vless_instance(t[1])};
}

VlessParams rd_vless_params(const Node& n) {
  static constexpr std::array<std::string_view, 2> names{"uuid", "instance"};
  const auto f = rd_record(n, "VlessParams", names, {false, false});
  VlessParams v;
  if (f[0]) v.uuid = rd_uuid(*f[0]);
  if (f[1]) v.instance = rd_list(*f[1], rd_vless_endpoint);
  return v;
}

YamuxParams rd_yamux_params(const Node& n) {
  static constexpr std::array<std::string_view, 1> names{"instance"};
  const auto f = rd_record(n, "YamuxParams", names, {false});
  YamuxParams y;
  if (f[0]) y.instance = rd_list(*f[0], rd_socket_addr);
  return y;
}

AutoNodes rd_auto_nodes(const Node& n) {
  static constexpr std::array<std::string_view, 3> names{"local", "across", "service"};
  const auto f = rd_record(n, "AutoNodes", names, {true, true, true});
  return AutoNodes{rd_texts(*f[0]), rd_texts(*f[1]), rd_list(*f[2], rd_named_list)};
}

RawRouteConfig rd_route_config(const Node& n) {
  static constexpr std::array<std::string_view, 16> names{
      "local", "across", "service", "vless", "yamux", "pdns", "geoip", "bypass",
      "direct", "proxy", "zone", "perhaps", "auto", "serial", "direct_mode", "public_domains"};
  static constexpr std::array<bool, 16> req{true, true, true, false, false, true, true, true,
                                            false, false, false, false, false, false, false, false};
  const auto f = rd_record(n, "RawRouteConfig", names, req);
  RawRouteConfig c;
  c.local = rd_texts(*f[0]);
  c.across = rd_texts(*f[1]);
  c.service = rd_list(*f[2], rd_service_entry);
  if (f[3]) c.vless = rd_vless_params(*f[3]);
  if (f[4]) c.yamux = rd_yamux_params(*f[4]);
  c.pdns = rd_text(*f[5]);
  c.geoip = rd_text(*f[6]);
  c.bypass = rd_text(*f[7]);
  if (f[8]) c.direct = rd_text(*f[8]);
  if (f[9]) c.proxy = rd_text(*f[9]);
  if (f[10]) c.zone = rd_list(*f[10], rd_zone_entry);
  if (f[11]) c.perhaps = rd_list(*f[11], rd_named_list);
  if (f[12]) c.auto_ = rd_auto_nodes(*f[12]);
  if (f[13]) c.serial = rd_list(*f[13], rd_serial_entry);
  if (f[14]) c.direct_mode = rd_direct_mode(*f[14]);
  if (f[15]) c.public_domains = rd_texts(*f[15]);
  return c;
}

SelectionItem rd_selection_item(const Node& n) {
  const char* no_match = "data did not match any variant of untagged enum SelectionItem";
  if (is_text_node(n)) {
    if (!mp::valid_utf8(n.bytes)) fail(no_match);
    return Text(n.bytes);
  }
  if (n.type == Type::Map) {
    SelectionMap m;
    for (std::size_t k = 0; k + 1 < n.items.size(); k += 2) {
      const Node& key = n.items[k];
      const Node& val = n.items[k + 1];
      if (!is_text_node(key) || !is_text_node(val) || !mp::valid_utf8(key.bytes) || !mp::valid_utf8(val.bytes))
        fail(no_match);
      auto it = std::lower_bound(m.begin(), m.end(), key.bytes,
                                 [](const auto& e, std::string_view k2) { return e.first.view() < k2; });
      if (it != m.end() && it->first.view() == key.bytes) it->second = Text(val.bytes);
      else m.insert(it, {Text(key.bytes), Text(val.bytes)});
    }
    return m;
  }
  fail(no_match);
}

// ---- catalogue ----

LaneOption rd_lane_option(const Node& n) {
  static constexpr std::array<std::string_view, 3> names{"key", "nodes", "auto"};
  const auto f = rd_record(n, "LaneOption", names, {false, false, false});
  LaneOption o;
  if (f[0]) o.key = rd_text(*f[0]);
  if (f[1]) o.nodes = rd_texts(*f[1]);
  if (f[2]) o.auto_ = rd_texts(*f[2]);
  return o;
}

CatalogNodes rd_catalog_nodes(const Node& n) {
  static constexpr std::array<std::string_view, 8> names{"global_usable", "across_usable", "uuid", "vless",
                                                         "yamux", "serial", "global", "across"};
  const auto f = rd_record(n, "CatalogNodes", names, {});
  CatalogNodes c;
  if (f[0]) c.global_usable = rd_bool(*f[0]);
  if (f[1]) c.across_usable = rd_bool(*f[1]);
  if (f[2]) c.uuid = rd_uuid(*f[2]);
  if (f[3]) c.vless = rd_list(*f[3], rd_vless_endpoint);
  if (f[4]) c.yamux = rd_list(*f[4], rd_socket_addr);
  if (f[5]) c.serial = rd_list(*f[5], rd_serial_entry);
  if (f[6]) c.global = rd_list(*f[6], rd_lane_option);
  if (f[7]) c.across = rd_list(*f[7], rd_lane_option);
  return c;
}

CatalogApps rd_catalog_apps(const Node& n) {
  static constexpr std::array<std::string_view, 9> names{"apps_key", "service", "auto",   "perhaps",       "biz",
                                                         "vless",    "yamux",   "serial", "public_domains"};
  const auto f = rd_record(n, "CatalogApps", names, {});
  CatalogApps a;
  if (f[0]) a.apps_key = rd_list(*f[0], rd_text_pair);
  if (f[1]) a.service = rd_list(*f[1], rd_service_entry);
  if (f[2]) a.auto_ = rd_list(*f[2], rd_named_list);
  if (f[3]) a.perhaps = rd_list(*f[3], rd_named_list);
  if (f[4]) a.biz = rd_service_entry(*f[4]);
  if (f[5]) a.vless = rd_list(*f[5], rd_vless_endpoint);
  if (f[6]) a.yamux = rd_list(*f[6], rd_socket_addr);
  if (f[7]) a.serial = rd_list(*f[7], rd_serial_entry);
  if (f[8]) a.public_domains = rd_texts(*f[8]);
  return a;
}

CatalogDns rd_catalog_dns(const Node& n) {
  static constexpr std::array<std::string_view, 2> names{"pdns", "direct_mode"};
  const auto f = rd_record(n, "CatalogDns", names, {false, false});
  CatalogDns d;
  if (f[0]) d.pdns = rd_text(*f[0]);
  if (f[1]) d.direct_mode = rd_direct_mode(*f[1]);
  return d;
}

template <typename T, typename F>
std::optional<T> rd_opt(const Node* n, F&& f) {
  if (!n || n->type == Type::Nil) return std::nullopt;
  return f(*n);
}

CatalogSections rd_catalog_sections(const Node& n) {
  static constexpr std::array<std::string_view, 7> names{"nodes", "apps", "dns", "geoip", "bypass", "direct", "proxy"};
  const auto f = rd_record(n, "CatalogSections", names, {});
  CatalogSections s;
  s.nodes = rd_opt<CatalogNodes>(f[0], rd_catalog_nodes);
  s.apps = rd_opt<CatalogApps>(f[1], rd_catalog_apps);
  s.dns = rd_opt<CatalogDns>(f[2], rd_catalog_dns);
  s.geoip = rd_opt<Text>(f[3], rd_text);
  s.bypass = rd_opt<Text>(f[4], rd_text);
  s.direct = rd_opt<Text>(f[5], rd_text);
  s.proxy = rd_opt<Text>(f[6], rd_text);
  return s;
}

Catalog rd_catalog(const Node& n) {
  static constexpr std::array<std::string_view, 4> names{"v", "etags", "sections", "applied_rule_text"};
  const auto f = rd_record(n, "Catalog", names, {true, true, true, false});
  Catalog c;
  c.v = static_cast<std::uint32_t>(rd_uint_max(*f[0], 0xffffffffu, "u32"));
  const Node& e = *f[1];
  if (e.type != Type::Array) fail("invalid type: " + mp::describe(e) + ", expected an array of length 7");
  if (e.items.size() != kSectionCount)
    fail("invalid length " + std::to_string(e.items.size()) + ", expected an array of length 7");
  for (std::size_t k = 0; k < kSectionCount; ++k) c.etags[k] = rd_text(e.items[k]);
  c.sections = rd_catalog_sections(*f[2]);
  if (f[3]) c.applied_rule_text = rd_text(*f[3]);
  return c;
}

std::string rd_byte_body(const Node& n) {
  if (n.type == Type::Bin || n.type == Type::Str) return std::string(n.bytes);
  if (n.type == Type::Array) {
    std::string out;
    out.reserve(n.items.size());
    for (const auto& it : n.items) out.push_back(static_cast<char>(rd_uint_max(it, 255, "u8")));
    return out;
  }
  fail("invalid type: " + mp::describe(n) + ", expected a byte array");
}

Seed rd_seed(const Node& n) {
  static constexpr std::array<std::string_view, 4> names{"v", "base", "etag", "body"};
  const auto f = rd_record(n, "Seed", names, {true, true, true, true});
  Seed s;
  s.v = static_cast<std::uint32_t>(rd_uint_max(*f[0], 0xffffffffu, "u32"));
  s.base = rd_text(*f[1]);
  s.etag = rd_text(*f[2]);
  s.body = rd_byte_body(*f[3]);
  return s;
}

std::optional<Text> rd_opt_text(const Node* n) { return rd_opt<Text>(n, rd_text); }

OptimizeNodeSelect rd_optimize(const Node& n) {
  static constexpr std::array<std::string_view, 6> names{"local", "across", "service",
                                                         "auto_local", "auto_across", "auto_service"};
  const auto f = rd_record(n, "OptimizeNodeSelect", names, {false, false, true, false, false, false});
  OptimizeNodeSelect s;
  s.local = rd_opt_text(f[0]);
  s.across = rd_opt_text(f[1]);
  s.service = rd_list(*f[2], [](const Node& p) {
    const auto& t = rd_tuple(p, 2);
    return std::pair<Text, std::optional<Text>>{rd_text(t[0]), rd_opt_text(&t[1])};
  });
  s.auto_local = rd_opt<bool>(f[3], rd_bool);
  s.auto_across = rd_opt<bool>(f[4], rd_bool);
  if (f[5]) {
    s.auto_service = rd_list(*f[5], [](const Node& p) {
      const auto& t = rd_tuple(p, 2);
      return std::pair<Text, bool>{rd_text(t[0]), rd_bool(t[1])};
    });
  }
  return s;
}

template <typename T, typename F>
Decoded<T> run_decode(ByteView bytes, F&& f) {
  Decoded<T> out;
  Node root;
  std::string err = mp::parse(bytes, root);
  if (!err.empty()) {
    out.error = std::move(err);
    return out;
  }
  try {
    out.value = f(root);
  } catch (const Fail& e) {
    out.error = e.msg;
  } catch (const std::bad_alloc&) {
    out.error = "out of memory";
  }
  return out;
}

// ---------------------------------------------------------------- encoding

struct Enc {
  mp::Writer& w;
  Layout l;
  void rec(std::size_t n) { l == Layout::Array ? w.array(n) : w.map(n); }
  void key(std::string_view k) {
    if (l == Layout::Map) w.str(k);
  }
  void texts(const TextList& v) {
    w.array(v.size());
    for (const auto& t : v) w.str(t);
  }
};

void wr_socket_addr(mp::Writer& w, const SocketAddr& a) {
  w.map(1);
  w.str(a.v6 ? "V6" : "V4");
  w.array(2);
  const std::size_t len = a.v6 ? 16 : 4;
  w.array(len);
  for (std::size_t k = 0; k < len; ++k) w.uint(a.addr[k]);
  w.uint(a.port);
}

void wr_uuid(mp::Writer& w, const UuidPair& u) {
  w.array(2);
  w.uint(u.first);
  w.uint(u.second);
}

void wr_direct_mode(mp::Writer& w, DirectMode m) { w.str(m == DirectMode::Local ? "local" : "trust"); }

void wr_service_entry(Enc& e, const ServiceEntry& s) {
  e.w.array(3);
  e.w.str(s.name);
  e.texts(s.rules);
  e.texts(s.nodes);
}

void wr_named_list(Enc& e, const NamedList& n) {
  e.w.array(2);
  e.w.str(n.name);
  e.texts(n.items);
}

void wr_vless_instance(Enc& e, const VlessInstance& v) {
  e.rec(3);
  e.key("key");
  e.w.str(v.key);
  e.key("domain");
  e.texts(v.domain);
  e.key("short_id");
  e.w.uint(v.short_id);
}

void wr_vless_endpoints(Enc& e, const std::vector<VlessEndpoint>& v) {
  e.w.array(v.size());
  for (const auto& ep : v) {
    e.w.array(2);
    wr_socket_addr(e.w, ep.address);
    wr_vless_instance(e, ep.instance);
  }
}

void wr_addrs(Enc& e, const std::vector<SocketAddr>& v) {
  e.w.array(v.size());
  for (const auto& a : v) wr_socket_addr(e.w, a);
}

void wr_serials(Enc& e, const std::vector<SerialEntry>& v) {
  e.w.array(v.size());
  for (const auto& s : v) {
    e.w.array(2);
    e.w.str(s.name);
    wr_socket_addr(e.w, s.address);
  }
}

template <typename T, typename F>
void wr_list(Enc& e, const std::vector<T>& v, F&& f) {
  e.w.array(v.size());
  for (const auto& x : v) f(e, x);
}

void wr_route_config(Enc& e, const RawRouteConfig& c) {
  e.rec(16);
  e.key("local");
  e.texts(c.local);
  e.key("across");
  e.texts(c.across);
  e.key("service");
  wr_list(e, c.service, wr_service_entry);
  e.key("vless");
  e.rec(2);
  e.key("uuid");
  wr_uuid(e.w, c.vless.uuid);
  e.key("instance");
  wr_vless_endpoints(e, c.vless.instance);
  e.key("yamux");
  e.rec(1);
  e.key("instance");
  wr_addrs(e, c.yamux.instance);
  e.key("pdns");
  e.w.str(c.pdns);
  e.key("geoip");
  e.w.str(c.geoip);
  e.key("bypass");
  e.w.str(c.bypass);
  e.key("direct");
  e.w.str(c.direct);
  e.key("proxy");
  e.w.str(c.proxy);
  e.key("zone");
  wr_list(e, c.zone, [](Enc& e2, const ZoneEntry& z) {
    e2.w.array(2);
    e2.w.str(z.name);
    wr_list(e2, z.lists, wr_named_list);
  });
  e.key("perhaps");
  wr_list(e, c.perhaps, wr_named_list);
  e.key("auto");
  e.rec(3);
  e.key("local");
  e.texts(c.auto_.local);
  e.key("across");
  e.texts(c.auto_.across);
  e.key("service");
  wr_list(e, c.auto_.service, wr_named_list);
  e.key("serial");
  wr_serials(e, c.serial);
  e.key("direct_mode");
  wr_direct_mode(e.w, c.direct_mode);
  e.key("public_domains");
  e.texts(c.public_domains);
}

void wr_lane_option(Enc& e, const LaneOption& o) {
  e.rec(3);
  e.key("key");
  e.w.str(o.key);
  e.key("nodes");
  e.texts(o.nodes);
  e.key("auto");
  e.texts(o.auto_);
}

void wr_sections(Enc& e, const CatalogSections& s) {
  e.rec(7);
  e.key("nodes");
  if (!s.nodes) e.w.nil();
  else {
    const auto& n = *s.nodes;
    e.rec(8);
    e.key("global_usable");
    e.w.boolean(n.global_usable);
    e.key("across_usable");
    e.w.boolean(n.across_usable);
    e.key("uuid");
    wr_uuid(e.w, n.uuid);
    e.key("vless");
    wr_vless_endpoints(e, n.vless);
    e.key("yamux");
    wr_addrs(e, n.yamux);
    e.key("serial");
    wr_serials(e, n.serial);
    e.key("global");
    wr_list(e, n.global, wr_lane_option);
    e.key("across");
    wr_list(e, n.across, wr_lane_option);
  }
  e.key("apps");
  if (!s.apps) e.w.nil();
  else {
    const auto& a = *s.apps;
    e.rec(9);
    e.key("apps_key");
    wr_list(e, a.apps_key, [](Enc& e2, const TextPair& p) {
      e2.w.array(2);
      e2.w.str(p.first);
      e2.w.str(p.second);
    });
    e.key("service");
    wr_list(e, a.service, wr_service_entry);
    e.key("auto");
    wr_list(e, a.auto_, wr_named_list);
    e.key("perhaps");
    wr_list(e, a.perhaps, wr_named_list);
    e.key("biz");
    wr_service_entry(e, a.biz);
    e.key("vless");
    wr_vless_endpoints(e, a.vless);
    e.key("yamux");
    wr_addrs(e, a.yamux);
    e.key("serial");
    wr_serials(e, a.serial);
    e.key("public_domains");
    e.texts(a.public_domains);
  }
  e.key("dns");
  if (!s.dns) e.w.nil();
  else {
    e.rec(2);
    e.key("pdns");
    e.w.str(s.dns->pdns);
    e.key("direct_mode");
    wr_direct_mode(e.w, s.dns->direct_mode);
  }
  const std::optional<Text>* texts[] = {&s.geoip, &s.bypass, &s.direct, &s.proxy};
  for (std::size_t k = 0; k < 4; ++k) {
    e.key(kSectionNames[3 + k]);
    if (*texts[k]) e.w.str(**texts[k]);
    else e.w.nil();
  }
}

}  // namespace

Bytes encode_route_config(const RawRouteConfig& c, Layout layout) {
  mp::Writer w;
  Enc e{w, layout};
  wr_route_config(e, c);
  return w.take();
}

Decoded<RawRouteConfig> decode_route_config(ByteView bytes) {
  return run_decode<RawRouteConfig>(bytes, rd_route_config);
}

Bytes encode_vless_instance(const VlessInstance& v, Layout layout) {
  mp::Writer w;
  Enc e{w, layout};
  wr_vless_instance(e, v);
  return w.take();
}

Decoded<VlessInstance> decode_vless_instance(ByteView bytes) {
  return run_decode<VlessInstance>(bytes, rd_vless_instance);
}

Bytes encode_socket_addr(const SocketAddr& a) {
  mp::Writer w;
  wr_socket_addr(w, a);
  return w.take();
}

Decoded<SocketAddr> decode_socket_addr(ByteView bytes) { return run_decode<SocketAddr>(bytes, rd_socket_addr); }

Decoded<SelectionItem> decode_selection_item(ByteView bytes) {
  return run_decode<SelectionItem>(bytes, rd_selection_item);
}

Decoded<std::vector<SelectionItem>> decode_selection_items(ByteView bytes) {
  return run_decode<std::vector<SelectionItem>>(bytes, [](const Node& n) { return rd_list(n, rd_selection_item); });
}

Bytes encode_catalog(const Catalog& c, Layout layout) {
  mp::Writer w;
  Enc e{w, layout};
  e.rec(4);
  e.key("v");
  w.uint(c.v);
  e.key("etags");
  w.array(kSectionCount);
  for (const auto& t : c.etags) w.str(t);
  e.key("sections");
  wr_sections(e, c.sections);
  e.key("applied_rule_text");
  w.str(c.applied_rule_text);
  return w.take();
}

Decoded<Catalog> decode_stored_catalog(ByteView bytes) { return run_decode<Catalog>(bytes, rd_catalog); }

Bytes encode_catalog_sections(const CatalogSections& s, Layout layout) {
  mp::Writer w;
  Enc e{w, layout};
  wr_sections(e, s);
  return w.take();
}

Decoded<CatalogSections> decode_catalog_sections(ByteView bytes) {
  return run_decode<CatalogSections>(bytes, rd_catalog_sections);
}

Bytes encode_seed(const Seed& s, Layout layout) {
  mp::Writer w;
  Enc e{w, layout};
  e.rec(4);
  e.key("v");
  w.uint(s.v);
  e.key("base");
  w.str(s.base);
  e.key("etag");
  w.str(s.etag);
  e.key("body");
  w.bin(s.body);
  return w.take();
}

Decoded<Seed> decode_seed(ByteView bytes) { return run_decode<Seed>(bytes, rd_seed); }

Decoded<OptimizeNodeSelect> decode_optimize_node_select(ByteView bytes) {
  return run_decode<OptimizeNodeSelect>(bytes, rd_optimize);
}

Bytes encode_optimize_node_select(const OptimizeNodeSelect& s) {
  mp::Writer w;
  const auto opt = [&](const std::optional<Text>& t) { t ? w.str(*t) : w.nil(); };
  const auto optb = [&](const std::optional<bool>& b) { b ? w.boolean(*b) : w.nil(); };
  w.map(6);
  w.str("local");
  opt(s.local);
  w.str("across");
  opt(s.across);
  w.str("service");
  w.array(s.service.size());
  for (const auto& [name, node] : s.service) {
    w.array(2);
    w.str(name);
    opt(node);
  }
  w.str("auto_local");
  optb(s.auto_local);
  w.str("auto_across");
  optb(s.auto_across);
  w.str("auto_service");
  w.array(s.auto_service.size());
  for (const auto& [name, b] : s.auto_service) {
    w.array(2);
    w.str(name);
    w.boolean(b);
  }
  return w.take();
}

Bytes encode_auto_selected_nodes(const AutoSelectedNodes& n) {
  mp::Writer w;
  const auto opt = [&](const std::optional<Text>& t) { t ? w.str(*t) : w.nil(); };
  w.map(3);
  w.str("local");
  opt(n.local);
  w.str("across");
  opt(n.across);
  w.str("service");
  w.array(n.service.size());
  for (const auto& [name, node] : n.service) {
    w.array(2);
    w.str(name);
    opt(node);
  }
  return w.take();
}

}  // namespace corvel::rules
