/*
 * Converts endpoint descriptions between their wire forms and the targets the transport connects
 * to. MessagePack or JSON input is first reduced to a small generic value tree, from which
 * endpoints are read leniently; each endpoint can then be given a key that stays the same when a
 * random host label changes. The address to dial keeps the concrete host, while the key and domain
 * pattern hold the wildcard form. Other functions write endpoints back as text or MessagePack and
 * mask hosts for descriptions. Apart from a per-thread random generator, the functions keep no
 * state between calls.
 */
#include "core/transport/targets.hpp"

#include "core/transport/url.hpp"

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <asio/ip/address.hpp>

#include <cmath>
#include <random>

namespace tavo::transport {

int message_kind(const TransportMessage& m) {
  // The variant's position selects the number, so this table must follow the order of the
  // alternatives: index 4 gives 4, but index 5 gives 11.
  static constexpr int kinds[] = {0, 1, 2, 3, 4, 11, 12};
  return kinds[m.index()];
}

// ---------------------------------------------------------------- masking

namespace {
std::string strip_brackets(std::string_view h) {
  // Each end is stripped on its own and of every bracket it has, so "[[::1]" also becomes "::1".
  std::size_t b = 0, e = h.size();
  while (b < e && h[b] == '[') ++b;
  while (e > b && h[e - 1] == ']') --e;
  return std::string(h.substr(b, e - b));
}

// Splits UTF-8 text into scalar values (invalid bytes count as one each).
std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone decides the length; the bytes after it are not checked.
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    // A sequence cut off by the end of the text is taken one byte at a time, which keeps substr
    // from returning fewer bytes than `i` advances.
    if (i + n > s.size()) n = 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}
}  // namespace

// Keeps just enough of a host to recognise it. An IPv4 address shows two of its four bytes, an
// IPv6 address its first 16 bits (2001:db8::1 gives "2001:*"), and a name shows a few characters
// at both ends and in the middle.
std::string mask_host(std::string_view host) {
  std::string h = strip_brackets(host);
  std::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (!ec && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + ".*.*";
  }
  if (!ec && addr.is_v6()) {
    auto b = addr.to_v6().to_bytes();
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", (b[0] << 8) | b[1]);
    return std::string(buf) + ":*";
  }
  // Counting characters instead of bytes keeps a multi-byte character from being cut in half.
  auto cs = chars_of(h);
  std::size_t n = cs.size();
  if (n == 0) return "";
  if (n < 3) return std::string(n, '*');
  // For "example.com", n is 11, so edge is 2, middle is 1 and mid_start is (11 - 1) / 2 = 5.
  // Positions 0, 1, 5, 9 and 10 survive, giving "ex***l***om".
  std::size_t edge = n < 8 ? 1 : 2, middle = n < 12 ? 1 : 2;
  // Three characters are the one length that ends here: 2 * 1 + 1 would reveal the whole name.
  if (2 * edge + middle >= n) return std::string(n, '*');
  std::size_t mid_start = (n - middle) / 2;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    bool keep = i < edge || i >= n - edge || (i >= mid_start && i < mid_start + middle);
    out += keep ? cs[i] : std::string("*");
  }
  return out;
}

std::string describe_address(const ConnectAddress& a) {
  std::string s = mask_host(a.host) + ":" + std::to_string(a.port);
  // The server name is added only when it differs from the host, as it does for an endpoint
  // dialled by IP address.
  if (a.server_name != a.host) s += " sni=" + mask_host(a.server_name);
  if (a.via_vless) s += " vless";
  return s;
}

std::string describe_addresses(const std::vector<ApiTarget>& targets) {
  std::string s = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) s += ", ";
    s += describe_address(targets[i].address);
  }
  return s + "]";
}

ConnectAddress address_from_host(std::string_view host, std::uint16_t port) {
  return ConnectAddress{std::string(host), std::string(host), port, false};
}

// ---------------------------------------------------------------- generic values

const GenericValue* GenericValue::get(std::string_view key) const {
  auto* m = std::get_if<Map>(&v);
  if (!m) return nullptr;
  for (auto& [k, val] : *m)
    if (k == key) return &val;
  return nullptr;
}

namespace {
// Copies a decoded MessagePack object into a value of its own, so the result does not depend on
// the unpacker's memory. It recurses once per map level, and the nesting limit given to the
// unpacker bounds that depth. Booleans, arrays and binary data become Other.
GenericValue from_object(const msgpack::object& o) {
  GenericValue g;
  switch (o.type) {
    case msgpack::type::NIL: break;
    case msgpack::type::STR:
      g.v = sanitize_utf8(std::string_view(o.via.str.ptr, o.via.str.size));
      break;
    case msgpack::type::POSITIVE_INTEGER:
      // Values above INT64_MAX would turn negative in the signed field, so they are stored as
      // Other.
      if (o.via.u64 > static_cast<std::uint64_t>(INT64_MAX)) g.v = GenericValue::Other{};
      else g.v = static_cast<std::int64_t>(o.via.u64);
      break;
    case msgpack::type::NEGATIVE_INTEGER: g.v = o.via.i64; break;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: g.v = o.via.f64; break;
    case msgpack::type::MAP: {
      GenericValue::Map m;
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        auto& kv = o.via.map.ptr[i];
        // Entries whose key is not text or not valid UTF-8 are dropped without failing the whole
        // map, since lookups go by text key.
        if (kv.key.type != msgpack::type::STR) continue;
        std::string_view k(kv.key.via.str.ptr, kv.key.via.str.size);
        if (!valid_utf8(k)) continue;
        m.emplace_back(std::string(k), from_object(kv.val));
      }
      g.v = std::move(m);
      break;
    }
    default: g.v = GenericValue::Other{};
  }
  return g;
}

// The JSON counterpart of from_object. It recurses once per object level, so its caller checks the
// nesting of the text first. Arrays and booleans become Other.
GenericValue from_json(const nlohmann::ordered_json& j) {
  GenericValue g;
  if (j.is_null()) return g;
  if (j.is_string()) g.v = j.get<std::string>();
  else if (j.is_number_integer()) g.v = j.get<std::int64_t>();
  else if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) g.v = static_cast<std::int64_t>(u);
    else g.v = static_cast<double>(u);
  } else if (j.is_number_float()) g.v = j.get<double>();
  else if (j.is_object()) {
    GenericValue::Map m;
    for (auto it = j.begin(); it != j.end(); ++it) m.emplace_back(it.key(), from_json(it.value()));
    g.v = std::move(m);
  } else g.v = GenericValue::Other{};
  return g;
}

// Declared sizes can never exceed the input: each element takes at least one byte.
msgpack::unpack_limit limits(std::size_t n) {
  auto m = n > 0xffffffffu ? std::size_t(0xffffffffu) : n;
  // The five size limits cover arrays, maps, strings, binary data and extensions; the last
  // argument limits depth.
  return msgpack::unpack_limit(m, m, m, m, m, kGenericNestingLimit);
}
}  // namespace

// Decodes the first value in the data; bytes after it are ignored. An array comes back as Other,
// so callers that want its elements must pass `items`, to which they are appended. Truncated data
// or an exceeded limit makes the unpacker throw, which ends as nullopt.
std::optional<GenericValue> generic_from_msgpack(std::span<const std::uint8_t> data,
                                                 std::vector<GenericValue>* items, bool* is_array) {
  try {
    std::size_t off = 0;
    auto oh = msgpack::unpack(reinterpret_cast<const char*>(data.data()), data.size(), off, nullptr,
                              nullptr, limits(data.size()));
    const auto& o = oh.get();
    if (is_array) *is_array = o.type == msgpack::type::ARRAY;
    if (o.type == msgpack::type::ARRAY && items) {
      for (std::uint32_t i = 0; i < o.via.array.size; ++i) items->push_back(from_object(o.via.array.ptr[i]));
    }
    return from_object(o);
  } catch (...) {
    return std::nullopt;
  }
}

// Measures bracket depth without parsing, so that overly deep text is refused before anything
// recursive sees it. With a limit of 2, "[[1]]" passes and "[[[" fails at its third bracket.
// Unbalanced or mismatched brackets are left for the JSON parser to reject.
bool json_nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string, which would make brackets
      // inside the text count as nesting.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

std::optional<GenericValue> generic_from_json(std::string_view text, bool* is_array) {
  if (!json_nesting_within(text, kGenericNestingLimit)) return std::nullopt;
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (is_array) *is_array = j.is_array();
  return from_json(j);
}

// ---------------------------------------------------------------- endpoints

std::optional<Endpoint> parse_endpoint_entry(const GenericValue& v) {
  auto https_from = [](std::string_view url) -> std::optional<Endpoint> {
    auto t = trim(url);
    if (t.empty()) return std::nullopt;
    Endpoint e;
    e.base_url = t;
    e.type = EndpointType::https;
    return e;
  };
  if (auto* s = v.text()) return https_from(*s);
  if (!std::holds_alternative<GenericValue::Map>(v.v)) return std::nullopt;
  auto* type = v.get("type");
  const std::string* tt = type ? type->text() : nullptr;
  auto node = [&](EndpointType t) -> std::optional<Endpoint> {
    auto* ip = v.get("ip");
    auto* domain = v.get("domain");
    auto* port = v.get("port");
    if (!ip || !ip->text() || !domain || !domain->text() || !port) return std::nullopt;
    std::int64_t p;
    // The port may be an integer or a floating-point number, whose fraction is cut off: 443.9
    // gives 443.
    if (auto* i = std::get_if<std::int64_t>(&port->v)) p = *i;
    else if (auto* f = std::get_if<double>(&port->v)) {
      if (!std::isfinite(*f)) return std::nullopt;
      double tr = std::trunc(*f);
      // The range must be tested before the cast, because converting a double that does not fit
      // the integer type is undefined.
      if (tr < 0 || tr > 65535) return std::nullopt;
      p = static_cast<std::int64_t>(tr);
    } else return std::nullopt;
    if (p < 0 || p > 65535) return std::nullopt;
    Endpoint e;
    e.ip = *ip->text();
    e.domain = *domain->text();
    e.port = static_cast<std::uint16_t>(p);
    e.type = t;
    return e;
  };
  auto https_map = [&]() -> std::optional<Endpoint> {
    // The type may be absent, null or "https"; any other value gives no entry, even beside a valid
    // base URL.
    if (type && !type->is_null() && !(tt && *tt == "https")) return std::nullopt;
    auto* url = v.get("base_url");
    // The second spelling is tried only when the first is missing or null. A base_url of another
    // type, such as a number, is not passed over.
    if (!url || url->is_null()) url = v.get("baseUrl");
    if (!url || !url->text()) return std::nullopt;
    return https_from(*url->text());
  };
  if (tt && *tt == "no_dns") return node(EndpointType::no_dns);
  if (tt && *tt == "vless") return node(EndpointType::vless);
  if (tt && *tt == "https") return https_map();
  // Unknown or missing type: an https entry when it holds a base URL text.
  auto* a = v.get("base_url");
  auto* b = v.get("baseUrl");
  if ((a && a->text()) || (b && b->text())) return https_map();
  return std::nullopt;
}

// Unusable items are skipped and the rest keep their order, so one bad entry does not cost the
// whole list.
std::vector<Endpoint> parse_endpoint_list(const std::vector<GenericValue>& items) {
  std::vector<Endpoint> out;
  for (auto& i : items)
    if (auto e = parse_endpoint_entry(i)) out.push_back(std::move(*e));
  return out;
}

// Format 0 is a MessagePack array of entries and format 1 is a text holding a single entry. In
// format 0, empty input and nil are successful empty lists, while in format 1 blank text is no
// success. Any other format returns the reply without entries and without setting success.
EndpointListReply parse_endpoints(std::int32_t format, std::span<const std::uint8_t> bytes,
                                  const TransportSettings& settings) {
  EndpointListReply r;
  auto add = [&](const Endpoint& e) { r.entries.push_back({e, false, endpoint_json(e, settings)}); };
  if (format == 0) {
    if (bytes.empty()) {
      r.success = true;
      return r;
    }
    std::vector<GenericValue> items;
    bool is_array = false;
    auto v = generic_from_msgpack(bytes, &items, &is_array);
    if (v && v->is_null()) {
      r.success = true;
      return r;
    }
    if (!v || !is_array) return r;
    for (auto& e : parse_endpoint_list(items)) add(e);
    r.success = true;
  } else if (format == 1) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!valid_utf8(text)) return r;
    auto t = trim(text);
    if (t.empty()) return r;
    std::optional<Endpoint> e;
    if (auto j = generic_from_json(t)) e = parse_endpoint_entry(*j);
    if (!e) {
      Endpoint h;
      h.base_url = t;
      e = h;
    }
    add(*e);
    r.success = true;
  }
  return r;
}

std::optional<BaseHost> parse_base_url(std::string_view text) {
  auto t = trim(text);
  if (t.empty()) return std::nullopt;
  // A bare host such as "api.example.com" gets a scheme first, since a result without one is
  // refused below.
  if (t.find("://") == std::string::npos) t = "https://" + t;
  auto u = parse_url(t);
  if (!u || u->scheme.empty() || u->host.empty()) return std::nullopt;
  std::optional<std::uint16_t> port = u->port;
  if (port && ((u->scheme == "http" && *port == 80) || (u->scheme == "https" && *port == 443)))
    port.reset();
  std::string host = u->host;
  return BaseHost{u->scheme, host, port.value_or(443)};
}

std::string normalize_host(std::string_view host) { return ascii_lower(strip_brackets(trim(host))); }

std::string format_target_url(std::string_view scheme, std::string_view host, std::uint16_t port) {
  std::string sc = scheme.empty() ? std::string("https") : ascii_lower(scheme);
  std::string h = ascii_lower(host);
  // A colon marks an IPv6 address. Stripping before wrapping gives exactly one pair of brackets
  // whether or not the host came with them.
  if (h.find(':') != std::string::npos) h = "[" + strip_brackets(h) + "]";
  if ((sc == "http" && port == 80) || (sc == "https" && port == 443)) return sc + "://" + h;
  return sc + "://" + h + ":" + std::to_string(port);
}

// Every star receives the same label, so a text with two stars repeats it.
std::string replace_wildcard(std::string_view text, std::string_view label) {
  std::string o;
  for (char c : text) {
    if (c == '*') o += label;
    else o += c;
  }
  return o;
}

std::string new_wildcard_label() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The bounds are inclusive: 0 to 35 covers the 36 letters and digits and leaves out the array's
  // closing zero byte.
  std::uniform_int_distribution<int> d(0, 35);
  std::string s;
  for (int i = 0; i < 10; ++i) s += alphabet[d(rng)];
  return s;
}

namespace {
// Recognises the shape that new_wildcard_label produces, so the length and alphabet of the two
// must change together.
bool label_chars(std::string_view m) {
  if (m.size() != 10) return false;
  for (char c : m)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}
}  // namespace

// Finds the wildcard form of a concrete host, looking only at its first label. The known label is
// tried first, then the patterns in order, and the first match wins. The flag tells whether a
// wildcard form was found; a host that already holds a star, or has no dot, comes back normalised
// with false.
std::pair<std::string, bool> wildcard_pattern(std::string_view host,
                                              const std::optional<std::string>& label,
                                              const std::vector<std::string>& patterns) {
  std::string h = normalize_host(host);
  if (h.find('*') != std::string::npos) return {h, false};
  auto dot = h.find('.');
  if (dot == std::string::npos) return {h, false};
  std::string first = h.substr(0, dot), rest = h.substr(dot + 1);
  if (label) {
    std::string l = ascii_lower(trim(*label));
    // The empty check matters: an empty label is found at every position, and the loop below would
    // then never advance.
    if (!l.empty() && first.find(l) != std::string::npos) {
      std::string out;
      std::size_t pos = 0;
      while (true) {
        // With label "abc123def4", the host "x-abc123def4.example.com" becomes "x-*.example.com".
        // The search resumes after each match, so every separate occurrence is replaced.
        auto f = first.find(l, pos);
        if (f == std::string::npos) {
          out += first.substr(pos);
          break;
        }
        out += first.substr(pos, f - pos) + "*";
        pos = f + l.size();
      }
      return {out + "." + rest, true};
    }
  }
  for (auto& p : patterns) {
    auto pd = p.find('.');
    if (pd == std::string::npos) continue;
    std::string pf = p.substr(0, pd), pr = p.substr(pd + 1);
    // The host is in lower case by now but the pattern is compared as given, so a pattern with
    // capitals after its first dot does not match.
    if (pr != rest) continue;
    if (pf == "*") {
      if (label_chars(first)) return {p, true};
      continue;
    }
    auto star = pf.find('*');
    // Exactly one star is required, because the text between one prefix and one suffix is what
    // gets tested as a label.
    if (star == std::string::npos || pf.find('*', star + 1) != std::string::npos) continue;
    std::string pre = pf.substr(0, star), post = pf.substr(star + 1);
    // Keeps prefix and suffix from overlapping: "ab*bc" must not match "abc", where 3 is less than
    // 2 + 2. It also keeps the length subtraction below from wrapping around.
    if (first.size() < pre.size() + post.size()) continue;
    if (first.compare(0, pre.size(), pre) != 0) continue;
    if (first.compare(first.size() - post.size(), post.size(), post) != 0) continue;
    if (label_chars(first.substr(pre.size(), first.size() - pre.size() - post.size())))
      return {p, true};
  }
  return {h, false};
}

// Gives the identity under which an endpoint is known. Endpoints that are not https are keyed by
// IP and port, with the domain pattern kept apart; https ones are keyed by host and port, with the
// wildcard inside the key. When `ref` is given, its wildcard is taken over and `label` and
// `patterns` are not consulted.
std::optional<EndpointKey> endpoint_key(const Endpoint& e, const Endpoint* ref,
                                        const std::optional<std::string>& label,
                                        const std::vector<std::string>& patterns) {
  EndpointKey k;
  if (e.type != EndpointType::https) {
    auto ip = trim(e.ip), domain = trim(e.domain);
    if (ip.empty() || domain.empty() || e.port == 0) return std::nullopt;
    std::string h = normalize_host(ip);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    k.key = h + ":" + std::to_string(e.port);
    if (ref) {
      auto rd = trim(ref->domain);
      if (rd.find('*') != std::string::npos) {
        k.domain_pattern = ascii_lower(rd);
        k.wildcard = true;
      } else {
        // Without a star in the reference, the endpoint's own domain is used as it is and does not
        // count as a wildcard.
        k.domain_pattern = ascii_lower(domain);
      }
    } else {
      auto [p, w] = wildcard_pattern(domain, label, patterns);
      k.domain_pattern = p;
      k.wildcard = w;
    }
    return k;
  }
  auto b = parse_base_url(e.base_url);
  if (!b) return std::nullopt;
  std::string host = b->host;
  std::uint16_t port = b->port;
  if (ref) {
    auto rb = parse_base_url(ref->base_url);
    if (rb && rb->host.find('*') != std::string::npos) {
      host = rb->host;
      // Host and port are taken together, so the key equals the one the reference itself would
      // get.
      port = rb->port;
      k.wildcard = true;
    }
  } else {
    auto [p, w] = wildcard_pattern(host, label, patterns);
    host = p;
    k.wildcard = w;
  }
  auto url = format_target_url("https", normalize_host(host), port);
  k.key = url.substr(8);
  return k;
}

// Joins the stable key with the concrete address. Two endpoints that differ only in their random
// label can share a key and still be dialled by their own host names.
std::optional<ApiTarget> endpoint_target(const Endpoint& e, const Endpoint* ref,
                                         const std::optional<std::string>& label,
                                         const std::vector<std::string>& patterns) {
  auto k = endpoint_key(e, ref, label, patterns);
  if (!k) return std::nullopt;
  ApiTarget t;
  t.endpoint = e;
  t.key = k->key;
  t.domain_pattern = k->domain_pattern;
  t.wildcard = k->wildcard;
  if (e.type != EndpointType::https) {
    t.address = ConnectAddress{trim(e.ip), trim(e.domain), e.port, e.type == EndpointType::vless};
  } else {
    auto b = parse_base_url(e.base_url);
    // No check is needed before dereferencing: endpoint_key parsed the same base URL above and
    // would have returned nullopt had it failed.
    t.address = ConnectAddress{b->host, b->host, b->port, false};
    t.url = format_target_url(b->scheme, b->host, b->port);
  }
  return t;
}

void add_base_host(std::vector<BaseHost>& list, std::string_view scheme, std::string_view host,
                   std::uint16_t port) {
  if (host.empty()) return;
  std::string sc = scheme.empty() ? std::string("https") : std::string(scheme);
  auto url = format_target_url(sc, host, port);
  // Entries are compared in canonical form, so "API.example.com" and "api.example.com" with the
  // same scheme and port count as one. The first one added stays.
  for (auto& b : list)
    if (format_target_url(b.scheme, b.host, b.port) == url) return;
  list.push_back({sc, ascii_lower(host), port});
}

// ---------------------------------------------------------------- text forms

std::string endpoint_type_name(EndpointType t) {
  switch (t) {
    case EndpointType::https: return "https";
    case EndpointType::vless: return "vless";
    case EndpointType::no_dns: return "no_dns";
  }
  return "https";
}

// The text is sanitised first because the library's dump throws on invalid UTF-8.
std::string json_string(std::string_view s) { return nlohmann::json(sanitize_utf8(s)).dump(); }

// An https endpoint is returned as its plain base URL, not as JSON. For vless, the key and short
// ID come from the settings, not the endpoint, with the ID written as decimal bytes: 0x01 0xab
// begins "[1,171".
std::string endpoint_json(const Endpoint& e, const TransportSettings& s) {
  switch (e.type) {
    case EndpointType::https: return e.base_url;
    case EndpointType::vless: {
      std::string sid;
      for (std::size_t i = 0; i < s.reality_short_id.size(); ++i) {
        if (i) sid += ",";
        sid += std::to_string(s.reality_short_id[i]);
      }
      return "{\"type\":\"vless\",\"ip\":" + json_string(e.ip) + ",\"port\":" +
             std::to_string(e.port) + ",\"domain\":" + json_string(e.domain) +
             ",\"key\":" + json_string(s.reality_public_key) + ",\"short_id\":[" + sid + "]}";
    }
    case EndpointType::no_dns:
      return "{\"type\":\"no_dns\",\"ip\":" + json_string(e.ip) + ",\"port\":" +
             std::to_string(e.port) + ",\"domain\":" + json_string(e.domain) + "}";
  }
  return e.base_url;
}

std::string resolved_endpoint_text(const Endpoint& e) {
  return "v1:{\"type\":\"" + endpoint_type_name(e.type) + "\",\"ip\":" + json_string(e.ip) +
         ",\"port\":" + std::to_string(e.port) + ",\"domain\":" + json_string(e.domain) + "}";
}

namespace {
// The output sink for the MessagePack packer. It appends straight to the referenced vector, which
// must outlive it, so several packers can take turns on the same bytes.
struct VecBuf {
  Bytes& b;
  void write(const char* p, std::size_t n) { b.insert(b.end(), p, p + n); }
};
}  // namespace

// Writes four key and value pairs without a map header. The caller must first write a header whose
// count includes these four, or the output cannot be decoded properly.
void write_endpoint_msgpack(Bytes& out, const Endpoint& e) {
  VecBuf vb{out};
  msgpack::packer<VecBuf> pk(vb);
  pk.pack(std::string("type"));
  pk.pack(endpoint_type_name(e.type));
  pk.pack(std::string("ip"));
  pk.pack(e.ip);
  pk.pack(std::string("port"));
  pk.pack(static_cast<std::uint16_t>(e.port));
  pk.pack(std::string("domain"));
  pk.pack(e.domain);
}

// Writes the array form that parse_endpoints reads as format 0, with the same type names and field
// names.
Bytes endpoint_list_msgpack(const std::vector<Endpoint>& list, const TransportSettings& s) {
  Bytes out;
  VecBuf vb{out};
  msgpack::packer<VecBuf> pk(vb);
  pk.pack_array(static_cast<std::uint32_t>(list.size()));
  for (auto& e : list) {
    switch (e.type) {
      case EndpointType::https:
        pk.pack_map(2);
        pk.pack(std::string("type"));
        pk.pack(std::string("https"));
        pk.pack(std::string("base_url"));
        pk.pack(e.base_url);
        break;
      case EndpointType::vless:
        // Six pairs: the four shared ones plus "key" and "short_id". The count must change with
        // the pairs written below.
        pk.pack_map(6);
        write_endpoint_msgpack(out, e);
        pk.pack(std::string("key"));
        pk.pack(s.reality_public_key);
        pk.pack(std::string("short_id"));
        // The header promises 8 elements, matching the 16 hexadecimal digits the settings accept,
        // so the loop must write exactly that many.
        pk.pack_array(8);
        for (auto b : s.reality_short_id) pk.pack(static_cast<std::uint8_t>(b));
        break;
      case EndpointType::no_dns:
        pk.pack_map(4);
        write_endpoint_msgpack(out, e);
        break;
    }
  }
  return out;
}

// Checks lengths and characters of each label. Underscores are allowed, and so are hyphens at
// either end of a label; a star is not, so wildcards must be replaced first.
bool valid_dns_name(std::string_view name) {
  // The length is tested before the closing dot is removed, so that dot counts towards the 253.
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  // Reaching the end with `start` equal to the size is intended: "a.." loses one dot, and the
  // empty label after the other is then seen and refused.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_'))
        return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace tavo::transport
