/*
 * Converts between MessagePack bytes and the records the engine exchanges. Each decoder hands its
 * bytes to run, which builds a value tree and passes it to a lambda; the helpers walk that tree
 * and throw Fail at the first problem, which run turns into the error text of a Decoded. Endpoints
 * and the node selection are accepted either as a map keyed by field name or as an array in
 * declaration order. The order of checks decides which of several errors is reported, so moving a
 * check can change the message.
 */
#include "engine/lifecycle/payload.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "lib/msgpack/msgpack.hpp"
#include "lib/msgpack/tree.hpp"

namespace corvel::lifecycle {

namespace mp = tavo::msgpack;
using Value = mp::TreeValue;
using Kind = mp::TreeValue::Kind;

namespace {

// Carries a finished message from a nested helper up to run, the one place that catches it, so the
// helpers must be called from inside run.
struct Fail {
  std::string msg;
};

std::string invalid_type(const Value& v, std::string_view exp) {
  return fmt::format("invalid type: {}, expected {}", v.unexpected(), exp);
}
std::string invalid_value(const Value& v, std::string_view exp) {
  return fmt::format("invalid value: {}, expected {}", v.unexpected(), exp);
}
std::string invalid_length(std::size_t n, std::string_view exp) {
  return fmt::format("invalid length {}, expected {}", n, exp);
}
std::string missing(std::string_view f) {
  return fmt::format("missing field `{}`", f);
}
std::string duplicate(std::string_view f) {
  return fmt::format("duplicate field `{}`", f);
}

std::string as_text(const Value& v) {
  if (auto t = v.text()) return std::string(*t);
  throw Fail{invalid_type(v, "a string")};
}
std::optional<std::string> as_opt_text(const Value& v) {
  if (v.kind == Kind::Nil) return std::nullopt;
  return as_text(v);
}
// Kind::Int is refused whatever its number, with a value error rather than a type error. With max
// 65535, an unsigned 65535 passes and 65536 fails.
std::uint64_t as_uint(const Value& v, std::uint64_t max, std::string_view exp) {
  if (v.kind == Kind::UInt) {
    if (v.u > max) throw Fail{invalid_value(v, exp)};
    return v.u;
  }
  if (v.kind == Kind::Int) throw Fail{invalid_value(v, exp)};
  throw Fail{invalid_type(v, exp)};
}
bool as_bool(const Value& v) {
  if (v.kind == Kind::Bool) return v.b;
  throw Fail{invalid_type(v, "a boolean")};
}
std::optional<bool> as_opt_bool(const Value& v) {
  if (v.kind == Kind::Nil) return std::nullopt;
  return as_bool(v);
}
IpAddr as_ip(const Value& v) {
  // The UTF-8 test comes before parsing so that bad bytes give a type error instead of a syntax
  // error.
  if (v.kind != Kind::Str || !mp::valid_utf8(v.bytes)) throw Fail{invalid_type(v, "IP address")};
  auto ip = IpAddr::parse(v.bytes);
  if (!ip) throw Fail{"invalid IP address syntax"};
  return *ip;
}
std::array<std::uint8_t, 8> as_short_id(const Value& v) {
  if (v.kind != Kind::Array) throw Fail{invalid_type(v, "an array of length 8")};
  if (v.items.size() != 8) throw Fail{invalid_length(v.items.size(), "an array of length 8")};
  std::array<std::uint8_t, 8> out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = static_cast<std::uint8_t>(as_uint(v.items[k], 255, "u8"));
  return out;
}
// Returns its argument unchanged; callers may index items[0] and items[1] after it without further
// checks.
const Value& pair_of(const Value& v) {
  if (v.kind != Kind::Array) throw Fail{invalid_type(v, "a tuple of size 2")};
  if (v.items.size() != 2) throw Fail{invalid_length(v.items.size(), "a tuple of size 2")};
  return v;
}
const std::vector<Value>& seq(const Value& v) {
  if (v.kind != Kind::Array) throw Fail{invalid_type(v, "a sequence")};
  return v.items;
}

// Field-wise decoding from map or array form.
struct FieldSet {
  // Parallel to got: got[i] points at the value of names[i] inside the decoded tree, or is empty
  // if the field was absent. names must stay declared before got, because the constructor sizes
  // got from the already initialized names.
  std::vector<std::string_view> names;
  std::vector<std::optional<const Value*>> got;
  explicit FieldSet(std::vector<std::string_view> n) : names(std::move(n)), got(names.size()) {}
  void from_map(const std::vector<std::pair<const Value*, const Value*>>& entries) {
    for (auto [k, v] : entries) {
      auto key = k->text();
      if (!key) continue;  // a key naming no field is skipped
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (*key == names[i]) {
          if (got[i]) throw Fail{duplicate(names[i])};
          got[i] = v;
        }
      }
    }
  }
  const Value* need(std::size_t i) const {
    if (!got[i]) throw Fail{missing(names[i])};
    return *got[i];
  }
};

// The indices passed to need follow the field order in kVariantFields, so reordering that table
// means changing them here and in check_in_order.
Endpoint decode_endpoint_fields(std::size_t variant, FieldSet& fs) {
  switch (variant) {
    case 0: {
      HttpsEndpoint e;
      e.base_url = as_text(*fs.need(0));
      return e;
    }
    case 1: {
      // Decode in order of appearance happens inside the accessors below; the
      // missing checks run in declaration order.
      for (std::size_t i = 0; i < fs.names.size(); ++i) fs.need(i);
      VlessEndpoint e;
      e.ip = as_ip(*fs.need(0));
      e.port = static_cast<std::uint16_t>(as_uint(*fs.need(1), 65535, "u16"));
      e.key = as_text(*fs.need(2));
      e.short_id = as_short_id(*fs.need(3));
      e.domain = as_text(*fs.need(4));
      return e;
    }
    default: {
      for (std::size_t i = 0; i < fs.names.size(); ++i) fs.need(i);
      NoDnsEndpoint e;
      e.ip = as_ip(*fs.need(0));
      e.port = static_cast<std::uint16_t>(as_uint(*fs.need(1), 65535, "u16"));
      e.domain = as_text(*fs.need(2));
      return e;
    }
  }
}

// Indexed by the result of variant_of. The order of names within a row is also the element order
// of the array form after the tag.
const std::vector<std::string_view> kVariantFields[3] = {
    {"base_url"}, {"ip", "port", "key", "short_id", "domain"}, {"ip", "port", "domain"}};
const char* kVariantExpect[3] = {"struct variant Endpoint::Https with 1 element",
                                 "struct variant Endpoint::Vless with 5 elements",
                                 "struct variant Endpoint::NoDns with 3 elements"};

// Accepts the tag as a number or a name: 1 and "vless" both give 1, while the number 3 is a value
// error and an unknown name gets a message listing the valid ones.
std::size_t variant_of(const Value& tag) {
  if (tag.is_int()) {
    if (tag.kind == Kind::UInt && tag.u < 3) return static_cast<std::size_t>(tag.u);
    throw Fail{invalid_value(tag, "variant index 0 <= i < 3")};
  }
  if (auto t = tag.text()) {
    if (*t == "https") return 0;
    if (*t == "vless") return 1;
    if (*t == "no_dns") return 2;
    throw Fail{fmt::format("unknown variant `{}`, expected one of `https`, `vless`, `no_dns`", *t)};
  }
  throw Fail{invalid_type(tag, "variant identifier")};
}

// Decodes fields in the order they stand so that the first bad one is reported,
// after which missing fields are reported in declaration order.
void check_in_order(std::size_t variant, const std::vector<std::pair<const Value*, std::size_t>>& order) {
  for (auto [v, idx] : order) {
    // Packs both indices into one case label. A variant has at most 5 fields, so a stride of 8
    // keeps the labels apart: short_id of vless is 1 * 8 + 3 = 11. The decoded results are
    // dropped, as this pass only serves to throw.
    switch (variant * 8 + idx) {
      case 0 * 8 + 0:
        as_text(*v);
        break;
      case 1 * 8 + 0:
        as_ip(*v);
        break;
      case 1 * 8 + 1:
        as_uint(*v, 65535, "u16");
        break;
      case 1 * 8 + 2:
        as_text(*v);
        break;
      case 1 * 8 + 3:
        as_short_id(*v);
        break;
      case 1 * 8 + 4:
        as_text(*v);
        break;
      case 2 * 8 + 0:
        as_ip(*v);
        break;
      case 2 * 8 + 1:
        as_uint(*v, 65535, "u16");
        break;
      case 2 * 8 + 2:
        as_text(*v);
        break;
    }
  }
}

Endpoint decode_endpoint(const Value& v) {
  if (v.kind == Kind::Map) {
    const Value* tag = nullptr;
    // Fields are held back because the tag may stand anywhere in the map and the valid field names
    // depend on it.
    std::vector<std::pair<const Value*, const Value*>> rest;
    for (const auto& [k, val] : v.entries) {
      auto key = k.text();
      if (key && *key == "type") {
        if (tag) throw Fail{duplicate("type")};
        tag = &val;
      } else {
        rest.emplace_back(&k, &val);
      }
    }
    if (!tag) throw Fail{missing("type")};
    const std::size_t variant = variant_of(*tag);
    FieldSet fs(kVariantFields[variant]);
    std::vector<std::pair<const Value*, std::size_t>> order;
    for (auto [k, val] : rest) {
      auto key = k->text();
      // Keys that are not text, and names the variant does not have, are ignored: an https
      // endpoint carrying a port still decodes.
      if (!key) continue;
      for (std::size_t i = 0; i < fs.names.size(); ++i) {
        if (*key == fs.names[i]) {
          // Thrown while collecting, so a repeated field is reported ahead of a bad value in an
          // earlier one.
          if (fs.got[i]) throw Fail{duplicate(fs.names[i])};
          fs.got[i] = val;
          order.emplace_back(val, i);
        }
      }
    }
    check_in_order(variant, order);
    return decode_endpoint_fields(variant, fs);
  }
  if (v.kind == Kind::Array) {
    if (v.items.empty()) throw Fail{missing("type")};
    const std::size_t variant = variant_of(v.items[0]);
    FieldSet fs(kVariantFields[variant]);
    // The tag takes the first element; the empty check above keeps this subtraction from wrapping.
    const std::size_t given = v.items.size() - 1;
    std::vector<std::pair<const Value*, std::size_t>> order;
    for (std::size_t i = 0; i < given && i < fs.names.size(); ++i) {
      fs.got[i] = &v.items[i + 1];
      order.emplace_back(&v.items[i + 1], i);
    }
    check_in_order(variant, order);
    // Checked after the elements present, so a bad one is reported before the length. For example,
    // tag 2 with two valid fields has given = 2 against 3 names and fails here.
    if (given != fs.names.size()) throw Fail{invalid_length(given, kVariantExpect[variant])};
    return decode_endpoint_fields(variant, fs);
  }
  throw Fail{invalid_type(v, "internally tagged enum Endpoint")};
}

// The tree r lives until f has returned, which lets f use pointers into it, but the result of f
// must own its data. A reading error and a Fail both become an empty value with a message.
template <class T, class F>
Decoded<T> run(std::span<const std::uint8_t> bytes, F&& f) {
  auto r = mp::read_tree(bytes);
  if (!r) return {std::nullopt, r.error().message};
  try {
    return {f(*r), {}};
  } catch (const Fail& e) {
    return {std::nullopt, e.msg};
  }
}

decltype(OptimizeNodeSelect::service) service_pairs(const Value& v) {
  decltype(OptimizeNodeSelect::service) out;
  for (const auto& item : seq(v)) {
    const auto& p = pair_of(item);
    std::string name = as_text(p.items[0]);
    out.emplace_back(std::move(name), as_opt_text(p.items[1]));
  }
  return out;
}

decltype(OptimizeNodeSelect::auto_service) auto_pairs(const Value& v) {
  decltype(OptimizeNodeSelect::auto_service) out;
  for (const auto& item : seq(v)) {
    const auto& p = pair_of(item);
    std::string name = as_text(p.items[0]);
    out.emplace_back(std::move(name), as_bool(p.items[1]));
  }
  return out;
}

}  // namespace

Decoded<std::vector<Endpoint>> decode_api_route(std::span<const std::uint8_t> bytes) {
  return run<std::vector<Endpoint>>(bytes, [](const Value& v) {
    std::vector<Endpoint> out;
    for (const auto& item : seq(v)) out.push_back(decode_endpoint(item));
    return out;
  });
}

Decoded<std::map<std::string, std::string>> decode_header_map(std::span<const std::uint8_t> bytes) {
  return run<std::map<std::string, std::string>>(bytes, [](const Value& v) {
    if (v.kind != Kind::Map) throw Fail{invalid_type(v, "a map")};
    std::map<std::string, std::string> out;
    for (const auto& [k, val] : v.entries) {
      // Key and value must both be text; one bad entry rejects the whole map.
      std::string key = as_text(k);
      out[key] = as_text(val);
    }
    return out;
  });
}

Decoded<std::vector<IpAddr>> decode_direct_addrs(std::span<const std::uint8_t> bytes) {
  // All elements are read as text before the first is parsed as an address. A list of "bad" and 5
  // therefore reports a malformed payload, not an invalid ip.
  auto texts = run<std::vector<std::string>>(bytes, [](const Value& v) {
    std::vector<std::string> out;
    for (const auto& item : seq(v)) out.push_back(as_text(item));
    return out;
  });
  if (!texts.value) return {std::nullopt, "malformed payload: " + texts.error};
  std::vector<IpAddr> out;
  for (const auto& t : *texts.value) {
    auto ip = IpAddr::parse(t);
    if (!ip) return {std::nullopt, "invalid ip: invalid IP address syntax"};
    out.push_back(*ip);
  }
  return {std::move(out), {}};
}

Decoded<OptimizeNodeSelect> decode_optimize(std::span<const std::uint8_t> bytes) {
  return run<OptimizeNodeSelect>(bytes, [](const Value& v) {
    OptimizeNodeSelect out;
    if (v.kind == Kind::Map) {
      FieldSet fs({"local", "across", "service", "auto_local", "auto_across", "auto_service"});
      std::vector<std::pair<const Value*, const Value*>> entries;
      for (const auto& [k, val] : v.entries) entries.emplace_back(&k, &val);
      // Runs before the decoding loop so that duplicates are reported first and the loop assigns
      // each field at most once.
      fs.from_map(entries);
      // Decode in order of appearance.
      for (const auto& [k, val] : v.entries) {
        auto key = k.text();
        if (!key) continue;
        if (*key == "local")
          out.local = as_opt_text(val);
        else if (*key == "across")
          out.across = as_opt_text(val);
        else if (*key == "service")
          out.service = service_pairs(val);
        else if (*key == "auto_local")
          out.auto_local = as_opt_bool(val);
        else if (*key == "auto_across")
          out.auto_across = as_opt_bool(val);
        else if (*key == "auto_service")
          out.auto_service = auto_pairs(val);
      }
      // Index 2 is service, the one required field. Its absence is reported only after the fields
      // present have decoded without error.
      fs.need(2);
      return out;
    }
    if (v.kind == Kind::Array) {
      const auto& it = v.items;
      // Too long is refused before decoding, too short only after the elements present were
      // decoded. From 3 to 6 elements pass, and omitted trailing ones keep the record's defaults.
      if (it.size() > 6) throw Fail{"array had incorrect length, expected 6"};
      if (it.size() >= 1) out.local = as_opt_text(it[0]);
      if (it.size() >= 2) out.across = as_opt_text(it[1]);
      if (it.size() >= 3) out.service = service_pairs(it[2]);
      if (it.size() < 3) throw Fail{invalid_length(it.size(), "struct OptimizeNodeSelect with 6 elements")};
      if (it.size() >= 4) out.auto_local = as_opt_bool(it[3]);
      if (it.size() >= 5) out.auto_across = as_opt_bool(it[4]);
      if (it.size() >= 6) out.auto_service = auto_pairs(it[5]);
      return out;
    }
    throw Fail{invalid_type(v, "struct OptimizeNodeSelect")};
  });
}

std::vector<std::uint8_t> encode_api_route(const std::vector<Endpoint>& endpoints) {
  mp::Writer w;
  w.array_header(static_cast<std::uint32_t>(endpoints.size()));
  for (const auto& e : endpoints) {
    if (auto* h = std::get_if<HttpsEndpoint>(&e)) {
      // The header counts pairs, not strings, and has to match what follows: the tag plus base_url
      // makes 2, the tag plus five vless fields makes 6. A wrong count would make a reader
      // misplace the bytes after it.
      w.map_header(2);
      w.str("type"), w.str("https");
      w.str("base_url"), w.str(h->base_url);
    } else if (auto* v = std::get_if<VlessEndpoint>(&e)) {
      w.map_header(6);
      w.str("type"), w.str("vless");
      w.str("ip"), w.str(v->ip.to_string());
      w.str("port"), w.uint(v->port);
      w.str("key"), w.str(v->key);
      // Written as an array of integers, not as binary, since as_short_id takes only an array of
      // 8.
      w.str("short_id"), w.array_header(8);
      for (auto b : v->short_id) w.uint(b);
      w.str("domain"), w.str(v->domain);
    } else if (auto* n = std::get_if<NoDnsEndpoint>(&e)) {
      w.map_header(4);
      w.str("type"), w.str("no_dns");
      w.str("ip"), w.str(n->ip.to_string());
      w.str("port"), w.uint(n->port);
      w.str("domain"), w.str(n->domain);
    }
  }
  return w.take();
}

// std::map iterates in key order, so equal maps are written in the same order.
std::vector<std::uint8_t> encode_header_map(const std::map<std::string, std::string>& headers) {
  mp::Writer w;
  w.map_header(static_cast<std::uint32_t>(headers.size()));
  for (const auto& [k, v] : headers) {
    w.str(k);
    w.str(v);
  }
  return w.take();
}

}  // namespace corvel::lifecycle
