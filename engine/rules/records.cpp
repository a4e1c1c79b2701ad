#include "engine/rules/records.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/rules/record_reader.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::rules {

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
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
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

using rd::fail;
using rd::fail_type;
using rd::Kind;
using rd::Reader;
using rd::take;

Text rd_text(Reader& r) {
  if (!rd::is_text(r)) fail_type(r, "a string");
  const auto t = rd::raw_text(r);
  if (!tavo::msgpack::valid_utf8(as_bytes(t))) fail("invalid utf-8 sequence in string");
  return Text(t);
}

std::uint64_t rd_uint_max(Reader& r, std::uint64_t max, std::string_view what) {
  const std::uint64_t v = rd::u64(r, what);
  if (v > max) fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(what));
  return v;
}

// A list: an array whose elements `f` reads in turn.
template <typename F>
auto rd_list(Reader& r, F&& f) {
  using T = std::invoke_result_t<F&, Reader&>;
  if (r.peek() != Kind::array) fail_type(r, "a sequence");
  const std::uint32_t n = take(r.enter_array(""));
  std::vector<T> out;
  out.reserve(std::min<std::size_t>(n, (1u << 20) / sizeof(T) + 1));
  for (std::uint32_t k = 0; k < n; ++k) out.push_back(f(r));
  r.leave();
  return out;
}

TextList rd_texts(Reader& r) {
  return rd_list(r, rd_text);
}

// A fixed tuple: an array of exactly `size` elements, which `f` reads in order.
template <typename F>
auto rd_tuple(Reader& r, std::uint32_t size, F&& f) {
  const auto expected = [&] { return "a tuple of size " + std::to_string(size); };
  if (r.peek() != Kind::array) fail_type(r, expected());
  const std::uint32_t n = take(r.enter_array(""));
  if (n != size) fail("invalid length " + std::to_string(n) + ", expected " + expected());
  auto out = f();
  r.leave();
  return out;
}

// Reads a record named `rec` whose field names are `names`; `required` flags the
// fields whose absence is an error (empty: none).
template <std::size_t N, typename F>
void rd_record(Reader& r, std::string_view rec, const std::array<std::string_view, N>& names,
               const std::array<bool, N>& required, F&& read_field) {
  static_assert(N <= rd::kMaxRecordFields);
  rd::read_record(r, rd::RecordForm{rec, names, required}, std::forward<F>(read_field));
}

SocketAddr rd_socket_addr(Reader& r) {
  if (r.peek() != Kind::map) fail_type(r, "enum SocketAddr");
  const std::uint32_t entries = take(r.enter_map(""));
  if (entries != 1) fail("invalid length " + std::to_string(entries) + ", expected map with a single key");
  bool v6 = false;
  if (rd::is_text(r)) {
    const auto name = rd::raw_text(r);
    if (name != "V4" && name != "V6")
      fail("unknown variant `" + std::string(name) + "`, expected `V4` or `V6`");
    v6 = name == "V6";
  } else {
    Reader probe = r;
    if (r.peek() != Kind::uint || take(probe.read_uint("")) > 1) {
      fail("unknown variant " + rd::describe(r) + ", expected `V4` or `V6`");
    }
    v6 = take(r.read_uint("")) == 1;
  }
  const std::size_t len = v6 ? 16 : 4;
  const auto octets_expected = "an array of length " + std::to_string(len);
  SocketAddr s;
  s.v6 = v6;
  rd_tuple(r, 2, [&] {
    if (r.peek() == Kind::bin) {
      const auto a = rd::raw_text(r);
      if (a.size() != len)
        fail("invalid length " + std::to_string(a.size()) + ", expected " + octets_expected);
      std::memcpy(s.addr.data(), a.data(), len);
    } else if (r.peek() == Kind::array) {
      const std::uint32_t n = take(r.enter_array(""));
      if (n != len) fail("invalid length " + std::to_string(n) + ", expected " + octets_expected);
      for (std::size_t k = 0; k < len; ++k) s.addr[k] = static_cast<std::uint8_t>(rd_uint_max(r, 255, "u8"));
      r.leave();
    } else {
      fail_type(r, octets_expected);
    }
    s.port = static_cast<std::uint16_t>(rd_uint_max(r, 65535, "u16"));
    return 0;
  });
  r.leave();
  return s;
}

DirectMode rd_direct_mode(Reader& r) {
  if (rd::is_text(r)) return rd::raw_text(r) == "local" ? DirectMode::Local : DirectMode::Trust;
  if (r.peek() == Kind::uint || r.peek() == Kind::sint) {
    Reader probe = r;
    if (r.peek() == Kind::uint || take(probe.read_int("")) >= 0) {
      return rd::u64(r, "enum DirectMode") == 0 ? DirectMode::Local : DirectMode::Trust;
    }
  }
  fail_type(r, "enum DirectMode");
}

UuidPair rd_uuid(Reader& r) {
  return rd_tuple(r, 2, [&] { return UuidPair{rd::u64(r), rd::u64(r)}; });
}

ServiceEntry rd_service_entry(Reader& r) {
  return rd_tuple(r, 3, [&] { return ServiceEntry{rd_text(r), rd_texts(r), rd_texts(r)}; });
}

NamedList rd_named_list(Reader& r) {
  return rd_tuple(r, 2, [&] { return NamedList{rd_text(r), rd_texts(r)}; });
}

ZoneEntry rd_zone_entry(Reader& r) {
  return rd_tuple(r, 2, [&] { return ZoneEntry{rd_text(r), rd_list(r, rd_named_list)}; });
}

SerialEntry rd_serial_entry(Reader& r) {
  return rd_tuple(r, 2, [&] { return SerialEntry{rd_text(r), rd_socket_addr(r)}; });
}

TextPair rd_text_pair(Reader& r) {
  return rd_tuple(r, 2, [&] { return TextPair{rd_text(r), rd_text(r)}; });
}

VlessInstance rd_vless_instance(Reader& r) {
  static constexpr std::array<std::string_view, 3> names{"key", "domain", "short_id"};
  VlessInstance v;
  rd_record(r, "VlessInstance", names, {false, false, false}, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        v.key = rd_text(in);
        break;
      case 1:
        v.domain = rd_texts(in);
        break;
      default:
        v.short_id = rd::u64(in);
        break;
    }
  });
  return v;
}

VlessEndpoint rd_vless_endpoint(Reader& r) {
  return rd_tuple(r, 2, [&] { return VlessEndpoint{rd_socket_addr(r), rd_vless_instance(r)}; });
}

VlessParams rd_vless_params(Reader& r) {
  static constexpr std::array<std::string_view, 2> names{"uuid", "instance"};
  VlessParams v;
  rd_record(r, "VlessParams", names, {false, false}, [&](std::size_t f, Reader& in) {
    if (f == 0)
      v.uuid = rd_uuid(in);
    else
      v.instance = rd_list(in, rd_vless_endpoint);
  });
  return v;
}

YamuxParams rd_yamux_params(Reader& r) {
  static constexpr std::array<std::string_view, 1> names{"instance"};
  YamuxParams y;
  rd_record(r, "YamuxParams", names, {false},
            [&](std::size_t, Reader& in) { y.instance = rd_list(in, rd_socket_addr); });
  return y;
}

AutoNodes rd_auto_nodes(Reader& r) {
  static constexpr std::array<std::string_view, 3> names{"local", "across", "service"};
  AutoNodes a;
  rd_record(r, "AutoNodes", names, {true, true, true}, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        a.local = rd_texts(in);
        break;
      case 1:
        a.across = rd_texts(in);
        break;
      default:
        a.service = rd_list(in, rd_named_list);
        break;
    }
  });
  return a;
}

RawRouteConfig rd_route_config(Reader& r) {
  static constexpr std::array<std::string_view, 16> names{
      "local",  "across", "service", "vless",   "yamux", "pdns",   "geoip",       "bypass",
      "direct", "proxy",  "zone",    "perhaps", "auto",  "serial", "direct_mode", "public_domains"};
  static constexpr std::array<bool, 16> req{true,  true,  true,  false, false, true,  true,  true,
                                            false, false, false, false, false, false, false, false};
  RawRouteConfig c;
  rd_record(r, "RawRouteConfig", names, req, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        c.local = rd_texts(in);
        break;
      case 1:
        c.across = rd_texts(in);
        break;
      case 2:
        c.service = rd_list(in, rd_service_entry);
        break;
      case 3:
        c.vless = rd_vless_params(in);
        break;
      case 4:
        c.yamux = rd_yamux_params(in);
        break;
      case 5:
        c.pdns = rd_text(in);
        break;
      case 6:
        c.geoip = rd_text(in);
        break;
      case 7:
        c.bypass = rd_text(in);
        break;
      case 8:
        c.direct = rd_text(in);
        break;
      case 9:
        c.proxy = rd_text(in);
        break;
      case 10:
        c.zone = rd_list(in, rd_zone_entry);
        break;
      case 11:
        c.perhaps = rd_list(in, rd_named_list);
        break;
      case 12:
        c.auto_ = rd_auto_nodes(in);
        break;
      case 13:
        c.serial = rd_list(in, rd_serial_entry);
        break;
      case 14:
        c.direct_mode = rd_direct_mode(in);
        break;
      default:
        c.public_domains = rd_texts(in);
        break;
    }
  });
  return c;
}

SelectionItem rd_selection_item(Reader& r) {
  const char* no_match = "data did not match any variant of untagged enum SelectionItem";
  const auto text = [&]() -> std::string_view {
    if (!rd::is_text(r)) fail(no_match);
    const auto t = rd::raw_text(r);
    if (!tavo::msgpack::valid_utf8(as_bytes(t))) fail(no_match);
    return t;
  };
  if (rd::is_text(r)) return Text(text());
  if (r.peek() != Kind::map) fail(no_match);
  const std::uint32_t entries = take(r.enter_map(""));
  SelectionMap m;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const auto key = text();
    const auto val = text();
    auto it = std::lower_bound(m.begin(), m.end(), key, [](const auto& entry, std::string_view k2) {
      return entry.first.view() < k2;
    });
    if (it != m.end() && it->first.view() == key)
      it->second = Text(val);
    else
      m.insert(it, {Text(key), Text(val)});
  }
  r.leave();
  return m;
}

// ---- catalogue ----

LaneOption rd_lane_option(Reader& r) {
  static constexpr std::array<std::string_view, 3> names{"key", "nodes", "auto"};
  LaneOption o;
  rd_record(r, "LaneOption", names, {false, false, false}, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        o.key = rd_text(in);
        break;
      case 1:
        o.nodes = rd_texts(in);
        break;
      default:
        o.auto_ = rd_texts(in);
        break;
    }
  });
  return o;
}

CatalogNodes rd_catalog_nodes(Reader& r) {
  static constexpr std::array<std::string_view, 8> names{
      "global_usable", "across_usable", "uuid", "vless", "yamux", "serial", "global", "across"};
  CatalogNodes c;
  rd_record(r, "CatalogNodes", names, {}, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        c.global_usable = rd::boolean(in);
        break;
      case 1:
        c.across_usable = rd::boolean(in);
        break;
      case 2:
        c.uuid = rd_uuid(in);
        break;
      case 3:
        c.vless = rd_list(in, rd_vless_endpoint);
        break;
      case 4:
        c.yamux = rd_list(in, rd_socket_addr);
        break;
      case 5:
        c.serial = rd_list(in, rd_serial_entry);
        break;
      case 6:
        c.global = rd_list(in, rd_lane_option);
        break;
      default:
        c.across = rd_list(in, rd_lane_option);
        break;
    }
  });
  return c;
}

CatalogApps rd_catalog_apps(Reader& r) {
  static constexpr std::array<std::string_view, 9> names{
      "apps_key", "service", "auto", "perhaps", "biz", "vless", "yamux", "serial", "public_domains"};
  CatalogApps a;
  rd_record(r, "CatalogApps", names, {}, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        a.apps_key = rd_list(in, rd_text_pair);
        break;
      case 1:
        a.service = rd_list(in, rd_service_entry);
        break;
      case 2:
        a.auto_ = rd_list(in, rd_named_list);
        break;
      case 3:
        a.perhaps = rd_list(in, rd_named_list);
        break;
      case 4:
        a.biz = rd_service_entry(in);
        break;
      case 5:
        a.vless = rd_list(in, rd_vless_endpoint);
        break;
      case 6:
        a.yamux = rd_list(in, rd_socket_addr);
        break;
      case 7:
        a.serial = rd_list(in, rd_serial_entry);
        break;
      default:
        a.public_domains = rd_texts(in);
        break;
    }
  });
  return a;
}

CatalogDns rd_catalog_dns(Reader& r) {
  static constexpr std::array<std::string_view, 2> names{"pdns", "direct_mode"};
  CatalogDns d;
  rd_record(r, "CatalogDns", names, {false, false}, [&](std::size_t f, Reader& in) {
    if (f == 0)
      d.pdns = rd_text(in);
    else
      d.direct_mode = rd_direct_mode(in);
  });
  return d;
}

// A value that nil leaves absent.
template <typename T, typename F>
std::optional<T> rd_opt(Reader& r, F&& f) {
  if (r.try_nil()) return std::nullopt;
  return f(r);
}

CatalogSections rd_catalog_sections(Reader& r) {
  static constexpr std::array<std::string_view, 7> names{"nodes",  "apps",   "dns",  "geoip",
                                                         "bypass", "direct", "proxy"};
  CatalogSections s;
  rd_record(r, "CatalogSections", names, {}, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        s.nodes = rd_opt<CatalogNodes>(in, rd_catalog_nodes);
        break;
      case 1:
        s.apps = rd_opt<CatalogApps>(in, rd_catalog_apps);
        break;
      case 2:
        s.dns = rd_opt<CatalogDns>(in, rd_catalog_dns);
        break;
      case 3:
        s.geoip = rd_opt<Text>(in, rd_text);
        break;
      case 4:
        s.bypass = rd_opt<Text>(in, rd_text);
        break;
      case 5:
        s.direct = rd_opt<Text>(in, rd_text);
        break;
      default:
        s.proxy = rd_opt<Text>(in, rd_text);
        break;
    }
  });
  return s;
}

Catalog rd_catalog(Reader& r) {
  static constexpr std::array<std::string_view, 4> names{"v", "etags", "sections", "applied_rule_text"};
  Catalog c;
  rd_record(r, "Catalog", names, {true, true, true, false}, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        c.v = static_cast<std::uint32_t>(rd_uint_max(in, 0xffffffffu, "u32"));
        break;
      case 1: {
        if (in.peek() != Kind::array) fail_type(in, "an array of length 7");
        const std::uint32_t n = take(in.enter_array(""));
        if (n != kSectionCount)
          fail("invalid length " + std::to_string(n) + ", expected an array of length 7");
        for (auto& etag : c.etags) etag = rd_text(in);
        in.leave();
        break;
      }
      case 2:
        c.sections = rd_catalog_sections(in);
        break;
      default:
        c.applied_rule_text = rd_text(in);
        break;
    }
  });
  return c;
}

std::string rd_byte_body(Reader& r) {
  if (rd::is_text(r)) return std::string(rd::raw_text(r));
  if (r.peek() != Kind::array) fail_type(r, "a byte array");
  const std::uint32_t n = take(r.enter_array(""));
  std::string out;
  out.reserve(std::min<std::size_t>(n, r.remaining()));  // each element takes a byte at least
  for (std::uint32_t k = 0; k < n; ++k) out.push_back(static_cast<char>(rd_uint_max(r, 255, "u8")));
  r.leave();
  return out;
}

Seed rd_seed(Reader& r) {
  static constexpr std::array<std::string_view, 4> names{"v", "base", "etag", "body"};
  Seed s;
  rd_record(r, "Seed", names, {true, true, true, true}, [&](std::size_t f, Reader& in) {
    switch (f) {
      case 0:
        s.v = static_cast<std::uint32_t>(rd_uint_max(in, 0xffffffffu, "u32"));
        break;
      case 1:
        s.base = rd_text(in);
        break;
      case 2:
        s.etag = rd_text(in);
        break;
      default:
        s.body = rd_byte_body(in);
        break;
    }
  });
  return s;
}

std::optional<Text> rd_opt_text(Reader& r) {
  return rd_opt<Text>(r, rd_text);
}

OptimizeNodeSelect rd_optimize(Reader& r) {
  static constexpr std::array<std::string_view, 6> names{"local",      "across",      "service",
                                                         "auto_local", "auto_across", "auto_service"};
  OptimizeNodeSelect s;
  rd_record(r, "OptimizeNodeSelect", names, {false, false, true, false, false, false},
            [&](std::size_t f, Reader& in) {
              switch (f) {
                case 0:
                  s.local = rd_opt_text(in);
                  break;
                case 1:
                  s.across = rd_opt_text(in);
                  break;
                case 2:
                  s.service = rd_list(in, [](Reader& p) {
                    return rd_tuple(p, 2, [&] {
                      return std::pair<Text, std::optional<Text>>{rd_text(p), rd_opt_text(p)};
                    });
                  });
                  break;
                case 3:
                  s.auto_local = rd_opt<bool>(in, rd::boolean);
                  break;
                case 4:
                  s.auto_across = rd_opt<bool>(in, rd::boolean);
                  break;
                default:
                  s.auto_service = rd_list(in, [](Reader& p) {
                    return rd_tuple(p, 2, [&] { return std::pair<Text, bool>{rd_text(p), rd::boolean(p)}; });
                  });
                  break;
              }
            });
  return s;
}

// ---------------------------------------------------------------- encoding

using tavo::msgpack::Writer;

struct Enc {
  Writer& w;
  Layout l;
  void rec(std::size_t n) { l == Layout::Array ? w.array_header(n) : w.map_header(n); }
  void key(std::string_view k) {
    if (l == Layout::Map) w.str(k);
  }
  void texts(const TextList& v) {
    w.array_header(v.size());
    for (const auto& t : v) w.str(t);
  }
};

void wr_socket_addr(Writer& w, const SocketAddr& a) {
  w.map_header(1);
  w.str(a.v6 ? "V6" : "V4");
  w.array_header(2);
  const std::size_t len = a.v6 ? 16 : 4;
  w.array_header(len);
  for (std::size_t k = 0; k < len; ++k) w.uint(a.addr[k]);
  w.uint(a.port);
}

void wr_uuid(Writer& w, const UuidPair& u) {
  w.array_header(2);
  w.uint(u.first);
  w.uint(u.second);
}

void wr_direct_mode(Writer& w, DirectMode m) {
  w.str(m == DirectMode::Local ? "local" : "trust");
}

void wr_service_entry(Enc& e, const ServiceEntry& s) {
  e.w.array_header(3);
  e.w.str(s.name);
  e.texts(s.rules);
  e.texts(s.nodes);
}

void wr_named_list(Enc& e, const NamedList& n) {
  e.w.array_header(2);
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
  e.w.array_header(v.size());
  for (const auto& ep : v) {
    e.w.array_header(2);
    wr_socket_addr(e.w, ep.address);
    wr_vless_instance(e, ep.instance);
  }
}

void wr_addrs(Enc& e, const std::vector<SocketAddr>& v) {
  e.w.array_header(v.size());
  for (const auto& a : v) wr_socket_addr(e.w, a);
}

void wr_serials(Enc& e, const std::vector<SerialEntry>& v) {
  e.w.array_header(v.size());
  for (const auto& s : v) {
    e.w.array_header(2);
    e.w.str(s.name);
    wr_socket_addr(e.w, s.address);
  }
}

template <typename T, typename F>
void wr_list(Enc& e, const std::vector<T>& v, F&& f) {
  e.w.array_header(v.size());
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
    e2.w.array_header(2);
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
  if (!s.nodes)
    e.w.nil();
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
  if (!s.apps)
    e.w.nil();
  else {
    const auto& a = *s.apps;
    e.rec(9);
    e.key("apps_key");
    wr_list(e, a.apps_key, [](Enc& e2, const TextPair& p) {
      e2.w.array_header(2);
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
  if (!s.dns)
    e.w.nil();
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
    if (*texts[k])
      e.w.str(**texts[k]);
    else
      e.w.nil();
  }
}

// The writer of one record value in the given layout.
template <typename F>
Bytes encode(Layout layout, F&& write) {
  Writer w;
  Enc e{w, layout};
  write(e);
  return w.take();
}

// The fields "local", "across" and "service" of a node choice; an absent node is nil.
void wr_node_choice(Enc& e, const std::optional<Text>& local, const std::optional<Text>& across,
                    const std::vector<std::pair<Text, std::optional<Text>>>& service) {
  const auto opt = [&](const std::optional<Text>& t) { t ? e.w.str(*t) : e.w.nil(); };
  e.key("local");
  opt(local);
  e.key("across");
  opt(across);
  e.key("service");
  e.w.array_header(service.size());
  for (const auto& [name, node] : service) {
    e.w.array_header(2);
    e.w.str(name);
    opt(node);
  }
}

}  // namespace

Bytes encode_route_config(const RawRouteConfig& c, Layout layout) {
  return encode(layout, [&](Enc& e) { wr_route_config(e, c); });
}

Decoded<RawRouteConfig> decode_route_config(ByteView bytes) {
  return rd::run_decode<RawRouteConfig>(bytes, rd_route_config);
}

Bytes encode_vless_instance(const VlessInstance& v, Layout layout) {
  return encode(layout, [&](Enc& e) { wr_vless_instance(e, v); });
}

Decoded<VlessInstance> decode_vless_instance(ByteView bytes) {
  return rd::run_decode<VlessInstance>(bytes, rd_vless_instance);
}

Bytes encode_socket_addr(const SocketAddr& a) {
  return encode(Layout::Array, [&](Enc& e) { wr_socket_addr(e.w, a); });
}

Decoded<SocketAddr> decode_socket_addr(ByteView bytes) {
  return rd::run_decode<SocketAddr>(bytes, rd_socket_addr);
}

Decoded<SelectionItem> decode_selection_item(ByteView bytes) {
  return rd::run_decode<SelectionItem>(bytes, rd_selection_item);
}

Decoded<std::vector<SelectionItem>> decode_selection_items(ByteView bytes) {
  return rd::run_decode<std::vector<SelectionItem>>(bytes,
                                                    [](Reader& r) { return rd_list(r, rd_selection_item); });
}

Bytes encode_catalog(const Catalog& c, Layout layout) {
  return encode(layout, [&](Enc& e) {
    e.rec(4);
    e.key("v");
    e.w.uint(c.v);
    e.key("etags");
    e.w.array_header(kSectionCount);
    for (const auto& t : c.etags) e.w.str(t);
    e.key("sections");
    wr_sections(e, c.sections);
    e.key("applied_rule_text");
    e.w.str(c.applied_rule_text);
  });
}

Decoded<Catalog> decode_stored_catalog(ByteView bytes) {
  return rd::run_decode<Catalog>(bytes, rd_catalog);
}

Bytes encode_catalog_sections(const CatalogSections& s, Layout layout) {
  return encode(layout, [&](Enc& e) { wr_sections(e, s); });
}

Decoded<CatalogSections> decode_catalog_sections(ByteView bytes) {
  return rd::run_decode<CatalogSections>(bytes, rd_catalog_sections);
}

Bytes encode_seed(const Seed& s, Layout layout) {
  return encode(layout, [&](Enc& e) {
    e.rec(4);
    e.key("v");
    e.w.uint(s.v);
    e.key("base");
    e.w.str(s.base);
    e.key("etag");
    e.w.str(s.etag);
    e.key("body");
    e.w.bin(as_bytes(s.body));
  });
}

Decoded<Seed> decode_seed(ByteView bytes) {
  return rd::run_decode<Seed>(bytes, rd_seed);
}

Decoded<OptimizeNodeSelect> decode_optimize_node_select(ByteView bytes) {
  return rd::run_decode<OptimizeNodeSelect>(bytes, rd_optimize);
}

Bytes encode_optimize_node_select(const OptimizeNodeSelect& s) {
  return encode(Layout::Map, [&](Enc& e) {
    const auto optb = [&](const std::optional<bool>& b) { b ? e.w.boolean(*b) : e.w.nil(); };
    e.rec(6);
    wr_node_choice(e, s.local, s.across, s.service);
    e.key("auto_local");
    optb(s.auto_local);
    e.key("auto_across");
    optb(s.auto_across);
    e.key("auto_service");
    e.w.array_header(s.auto_service.size());
    for (const auto& [name, b] : s.auto_service) {
      e.w.array_header(2);
      e.w.str(name);
      e.w.boolean(b);
    }
  });
}

Bytes encode_auto_selected_nodes(const AutoSelectedNodes& n) {
  return encode(Layout::Map, [&](Enc& e) {
    e.rec(3);
    wr_node_choice(e, n.local, n.across, n.service);
  });
}

}  // namespace corvel::rules
