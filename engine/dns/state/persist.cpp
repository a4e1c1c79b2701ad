/*
 * Turns DNS state into MessagePack and back for three files: the DNS cache, the fake IP entries
 * and the fake IP allocator pools. Decoding runs from bytes through mp_decode to a value tree,
 * then through Fields and the as_* readers, and the first error ends that file's decode. Encoding
 * streams through the pack_* helpers, so each layout written must stay in step with its reader.
 * restore_dns_state builds the state, going on without whatever fails to load, and
 * save_fake_ip_state writes all three files under the maintenance lock. Last-use times are
 * steady-clock values in memory and wall-clock seconds on disk.
 */
#include "engine/dns/state/persist.hpp"

#include <cstring>
#include <msgpack.hpp>
#include <set>

#include "lib/dns/text.hpp"
#include "lib/msgpack/tree.hpp"

namespace corvel::dns {

namespace dns = tavo::dns;

// ---------------------------------------------------------------- reader

namespace {

// Nesting limit handed to the tree reader; input nested deeper comes back from mp_decode as
// "recursion limit exceeded".
constexpr int kDepthBudget = 1024;

// Gives every decoding failure the same InvalidData kind. Result converts from DnsError, so
// readers can return derr(...) directly.
DnsError derr(std::string t) {
  return DnsError{ErrorKind::InvalidData, std::move(t)};
}

// Field access for a record given as an array in field order or as a map keyed
// by field name (or field index).
class Fields {
 public:
  // Resolves each name to a slot, so callers index fields by their position in names whichever
  // form the input took. On success each slot is non-null; any missing, doubled or miscounted
  // field is an error instead.
  static Result<Fields> of(const MpValue& v, std::string_view record, std::vector<std::string_view> names) {
    Fields f;
    f.slots_.assign(names.size(), nullptr);
    if (v.kind == MpValue::Kind::Array) {
      // The array form carries no names, so position is the only link to a field and the count
      // must match exactly: five items for a six-field record are refused rather than shifted.
      if (v.items.size() != names.size())
        return derr("invalid length " + std::to_string(v.items.size()) + ", expected struct " +
                    std::string(record) + " with " + std::to_string(names.size()) + " elements");
      for (size_t i = 0; i < names.size(); ++i) f.slots_[i] = &v.items[i];
      return f;
    }
    if (v.kind != MpValue::Kind::Map) return derr("invalid type, expected struct " + std::string(record));
    for (const auto& [k, val] : v.entries) {
      std::optional<size_t> idx;
      if (k.kind == MpValue::Kind::Str) {
        for (size_t i = 0; i < names.size(); ++i)
          if (names[i] == k.bytes) idx = i;
      } else if (k.kind == MpValue::Kind::UInt && k.u < names.size()) {
        // An integer key counts as a position only below names.size(). With two fields, key 1
        // selects the second and key 2 is treated as unknown.
        idx = k.u;
      }
      if (!idx) continue;  // unknown keys are skipped
      // Catches a field given twice, also when one key is its name and the other its index.
      if (f.slots_[*idx]) return derr("duplicate field `" + std::string(names[*idx]) + "`");
      f.slots_[*idx] = &val;
    }
    // No field is optional here. An absent value has to be written as an explicit nil, which fills
    // its slot and is left for the caller to interpret.
    for (size_t i = 0; i < names.size(); ++i)
      if (!f.slots_[i]) return derr("missing field `" + std::string(names[i]) + "`");
    return f;
  }
  // Needs a Fields from a successful of() and an index below the number of names; there is no
  // bounds check.
  const MpValue& operator[](size_t i) const { return *slots_[i]; }

 private:
  // Borrowed pointers into the tree passed to of(). That tree must outlive this object and stay
  // unmodified.
  std::vector<const MpValue*> slots_;
};

// The bound is inclusive: with max 255, 255 passes and 256 fails. Callers narrow the result with a
// static_cast, which loses nothing as long as max fits the target type. Negative numbers, floats
// and nil are refused, not converted.
Result<uint64_t> as_uint(const MpValue& v, uint64_t max, std::string_view what) {
  if (v.kind != MpValue::Kind::UInt || v.u > max) return derr("invalid value for " + std::string(what));
  return v.u;
}

// Copies the text, so the result doesn't depend on the tree's lifetime. Unlike as_bytes, it
// refuses the binary kind.
Result<std::string> as_str(const MpValue& v, std::string_view what) {
  if (v.kind != MpValue::Kind::Str)
    return derr("invalid type for " + std::string(what) + ", expected a string");
  return std::string(v.bytes);
}

template <size_t N>
Result<std::array<uint8_t, N>> as_addr(const MpValue& v) {
  if (v.kind != MpValue::Kind::Array || v.items.size() != N)
    return derr("invalid address, expected an array of " + std::to_string(N) + " bytes");
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) {
    auto b = as_uint(v.items[i], 255, "address byte");
    if (!b) return b.error();
    a[i] = static_cast<uint8_t>(*b);
  }
  return a;
}

// Accepts both forms pack_rtype writes: a mnemonic string, or a one-entry map such as {"Unknown":
// 65280} for a code without a mnemonic.
Result<uint16_t> as_rtype(const MpValue& v) {
  if (v.kind == MpValue::Kind::Str) {
    auto t = dns::type_from_mnemonic(v.bytes);
    if (!t) return derr("unknown record type `" + std::string(v.bytes) + "`");
    return *t;
  }
  if (v.kind == MpValue::Kind::Map && v.entries.size() == 1 &&
      v.entries[0].first.kind == MpValue::Kind::Str && v.entries[0].first.bytes == "Unknown") {
    auto c = as_uint(v.entries[0].second, 0xFFFF, "record type code");
    if (!c) return c.error();
    return static_cast<uint16_t>(*c);
  }
  return derr("invalid record type");
}

// Same two forms as as_rtype, but the map key may also be "OPT". pack_rclass writes only
// "Unknown", so a class read under "OPT" keeps its number but not that key when saved again.
Result<uint16_t> as_rclass(const MpValue& v) {
  if (v.kind == MpValue::Kind::Str) {
    auto c = dns::class_from_mnemonic(v.bytes);
    if (!c) return derr("unknown class `" + std::string(v.bytes) + "`");
    return *c;
  }
  if (v.kind == MpValue::Kind::Map && v.entries.size() == 1 &&
      v.entries[0].first.kind == MpValue::Kind::Str &&
      (v.entries[0].first.bytes == "Unknown" || v.entries[0].first.bytes == "OPT")) {
    auto c = as_uint(v.entries[0].second, 0xFFFF, "class code");
    if (!c) return c.error();
    return static_cast<uint16_t>(*c);
  }
  return derr("invalid class");
}

// Names are stored as text and parsed again on load, so text that from_text refuses fails the
// whole decode.
Result<dns::Name> as_name(const MpValue& v) {
  auto s = as_str(v, "name");
  if (!s) return s.error();
  auto n = dns::Name::from_text(*s);
  if (!n) return derr("invalid name `" + *s + "`");
  return *n;
}

using Packer = msgpack::packer<msgpack::sbuffer>;

// Prefers the mnemonic and falls back to a map holding the number, so a type without a mnemonic
// still survives a save and load.
void pack_rtype(Packer& pk, uint16_t t) {
  if (auto m = dns::type_mnemonic(t)) {
    pk.pack(std::string(*m));
  } else {
    // pack_map and pack_array write only a header with a count. Exactly that many values (for a
    // map, key and value pairs) must follow, or everything after them is read out of place.
    pk.pack_map(1);
    pk.pack(std::string("Unknown"));
    pk.pack(static_cast<uint64_t>(t));
  }
}

void pack_rclass(Packer& pk, uint16_t c) {
  if (auto m = dns::class_mnemonic(c)) {
    pk.pack(std::string(*m));
  } else {
    pk.pack_map(1);
    pk.pack(std::string("Unknown"));
    pk.pack(static_cast<uint64_t>(c));
  }
}

// Writes one integer per byte rather than a binary blob, because as_addr accepts nothing but an
// array.
template <size_t N>
void pack_addr(Packer& pk, const std::array<uint8_t, N>& a) {
  pk.pack_array(N);
  for (uint8_t b : a) pk.pack(static_cast<uint64_t>(b));
}

void pack_bin(Packer& pk, const std::vector<uint8_t>& b) {
  // The header announces the length and the body adds the raw bytes, so both calls need the same
  // size.
  pk.pack_bin(static_cast<uint32_t>(b.size()));
  pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
}

// Record data as a one-entry map from its kind to its content.
void pack_rdata(Packer& pk, uint16_t type, const dns::RData& d) {
  // The key picks the branch in as_rdata, so each string below must be one that reader knows, with
  // the same number and order of items.
  pk.pack_map(1);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dns::Ipv4>) {
          pk.pack(std::string("A"));
          pack_addr(pk, v.b);
        } else if constexpr (std::is_same_v<T, dns::Ipv6>) {
          pk.pack(std::string("AAAA"));
          pack_addr(pk, v.b);
        } else if constexpr (std::is_same_v<T, dns::NameData>) {
          // NameData serves several record types, so the variant alone can't tell them apart and
          // the key comes from type. as_rdata reads a bare name for CNAME, NS, PTR, ANAME and
          // DNAME only; a further name type has to be added there too.
          pk.pack(dns::type_text(type));
          pk.pack(v.name.to_text());
        } else if constexpr (std::is_same_v<T, dns::MxData>) {
          pk.pack(std::string("MX"));
          pk.pack_array(2);
          pk.pack(static_cast<uint64_t>(v.preference));
          pk.pack(v.exchange.to_text());
        } else if constexpr (std::is_same_v<T, dns::SrvData>) {
          pk.pack(std::string("SRV"));
          pk.pack_array(4);
          pk.pack(static_cast<uint64_t>(v.priority));
          pk.pack(static_cast<uint64_t>(v.weight));
          pk.pack(static_cast<uint64_t>(v.port));
          pk.pack(v.target.to_text());
        } else if constexpr (std::is_same_v<T, dns::SoaData>) {
          pk.pack(std::string("SOA"));
          pk.pack_array(7);
          pk.pack(v.mname.to_text());
          pk.pack(v.rname.to_text());
          // This order must match the pointer array in as_rdata. All five are 32-bit integers, so
          // a swap would load without an error but with the values exchanged.
          for (uint32_t x : {v.serial, v.refresh, v.retry, v.expire, v.minimum})
            pk.pack(static_cast<uint64_t>(x));
        } else if constexpr (std::is_same_v<T, dns::TxtData>) {
          pk.pack(std::string("TXT"));
          pk.pack_array(static_cast<uint32_t>(v.strings.size()));
          // Written as binary because TXT strings are arbitrary bytes and need not be valid UTF-8,
          // which a MessagePack string is meant to hold.
          for (const auto& s : v.strings) pack_bin(pk, std::vector<uint8_t>(s.begin(), s.end()));
        } else if constexpr (std::is_same_v<T, dns::SvcbData>) {
          // HTTPS and SVCB share one data layout; only the key keeps the type for the way back.
          pk.pack(std::string(type == dns::rtype::HTTPS ? "HTTPS" : "SVCB"));
          pk.pack_array(3);
          pk.pack(static_cast<uint64_t>(v.priority));
          pk.pack(v.target.to_text());
          pk.pack_array(static_cast<uint32_t>(v.params.size()));
          for (const auto& p : v.params) {
            pk.pack_array(2);
            pk.pack(static_cast<uint64_t>(p.key));
            pack_bin(pk, p.value);
          }
        } else {
          // Takes the remaining raw data and stores the numeric type beside it: type 65280 with
          // two bytes becomes {"Unknown": [65280, <2 bytes>]}. Since this is the final else, a new
          // variant alternative without a bytes member stops compiling here.
          pk.pack(std::string("Unknown"));
          pk.pack_array(2);
          pk.pack(static_cast<uint64_t>(type));
          pack_bin(pk, v.bytes);
        }
      },
      d);
}

// Takes strings as well as binary, so data written with either MessagePack kind loads.
Result<std::vector<uint8_t>> as_bytes(const MpValue& v) {
  if (v.kind != MpValue::Kind::Bin && v.kind != MpValue::Kind::Str)
    return derr("invalid type, expected bytes");
  return std::vector<uint8_t>(v.bytes.begin(), v.bytes.end());
}

// Returns the record type and data.
Result<std::pair<uint16_t, dns::RData>> as_rdata(const MpValue& v) {
  // The mirror of pack_rdata: exactly one entry, whose string key names the kind.
  if (v.kind != MpValue::Kind::Map || v.entries.size() != 1 || v.entries[0].first.kind != MpValue::Kind::Str)
    return derr("invalid record data");
  std::string_view kind = v.entries[0].first.bytes;
  const MpValue& c = v.entries[0].second;
  if (kind == "A") {
    auto a = as_addr<4>(c);
    if (!a) return a.error();
    return std::make_pair(dns::rtype::A, dns::RData{dns::Ipv4{*a}});
  }
  if (kind == "AAAA") {
    auto a = as_addr<16>(c);
    if (!a) return a.error();
    return std::make_pair(dns::rtype::AAAA, dns::RData{dns::Ipv6{*a}});
  }
  // Kinds whose content is not an array of items must be handled before the array check below. The
  // dereference of type_from_mnemonic relies on it knowing all five names, so a name added here
  // must be known there as well.
  if (kind == "CNAME" || kind == "NS" || kind == "PTR" || kind == "ANAME" || kind == "DNAME") {
    auto n = as_name(c);
    if (!n) return n.error();
    return std::make_pair(*dns::type_from_mnemonic(kind), dns::RData{dns::NameData{*n}});
  }
  // From here on the content is a list. A known kind with the wrong number of items matches no
  // branch and ends at the "unsupported record data" error.
  if (c.kind != MpValue::Kind::Array) return derr("invalid record data for " + std::string(kind));
  const auto& it = c.items;
  if (kind == "MX" && it.size() == 2) {
    auto p = as_uint(it[0], 0xFFFF, "preference");
    auto n = as_name(it[1]);
    if (!p || !n) return derr("invalid MX data");
    return std::make_pair(dns::rtype::MX, dns::RData{dns::MxData{static_cast<uint16_t>(*p), *n}});
  }
  if (kind == "SRV" && it.size() == 4) {
    auto a = as_uint(it[0], 0xFFFF, "priority"), b = as_uint(it[1], 0xFFFF, "weight"),
         c2 = as_uint(it[2], 0xFFFF, "port");
    auto n = as_name(it[3]);
    if (!a || !b || !c2 || !n) return derr("invalid SRV data");
    return std::make_pair(dns::rtype::SRV,
                          dns::RData{dns::SrvData{static_cast<uint16_t>(*a), static_cast<uint16_t>(*b),
                                                  static_cast<uint16_t>(*c2), *n}});
  }
  if (kind == "SOA" && it.size() == 7) {
    auto m = as_name(it[0]), r = as_name(it[1]);
    if (!m || !r) return derr("invalid SOA data");
    dns::SoaData d{*m, *r};
    // Targets in the order pack_rdata writes them; item 2 + k goes to f[k], so item 2 is the
    // serial and item 6 the minimum.
    uint32_t* f[] = {&d.serial, &d.refresh, &d.retry, &d.expire, &d.minimum};
    for (int k = 0; k < 5; ++k) {
      auto x = as_uint(it[2 + k], 0xFFFFFFFFu, "SOA field");
      if (!x) return x.error();
      *f[k] = static_cast<uint32_t>(*x);
    }
    return std::make_pair(dns::rtype::SOA, dns::RData{d});
  }
  if (kind == "TXT") {
    dns::TxtData d;
    for (const auto& s : it) {
      auto b = as_bytes(s);
      // A DNS character string has a one-byte length, so 255 bytes is the most that could be sent
      // on the wire.
      if (!b || b->size() > 255) return derr("invalid TXT data");
      d.strings.emplace_back(b->begin(), b->end());
    }
    return std::make_pair(dns::rtype::TXT, dns::RData{d});
  }
  if ((kind == "HTTPS" || kind == "SVCB") && it.size() == 3) {
    auto p = as_uint(it[0], 0xFFFF, "priority");
    auto n = as_name(it[1]);
    if (!p || !n || it[2].kind != MpValue::Kind::Array) return derr("invalid SVCB data");
    dns::SvcbData d{static_cast<uint16_t>(*p), *n, {}};
    for (const auto& pv : it[2].items) {
      if (pv.kind != MpValue::Kind::Array || pv.items.size() != 2) return derr("invalid SVCB parameter");
      auto k = as_uint(pv.items[0], 0xFFFF, "parameter key");
      auto b = as_bytes(pv.items[1]);
      if (!k || !b) return derr("invalid SVCB parameter");
      d.params.push_back({static_cast<uint16_t>(*k), std::move(*b)});
    }
    return std::make_pair(kind == "HTTPS" ? dns::rtype::HTTPS : dns::rtype::SVCB, dns::RData{d});
  }
  // The stored number becomes the record type as it is, even if that type has a kind of its own
  // above; the data stays raw bytes.
  if (kind == "Unknown" && it.size() == 2) {
    auto t = as_uint(it[0], 0xFFFF, "record type code");
    auto b = as_bytes(it[1]);
    if (!t || !b) return derr("invalid record data");
    return std::make_pair(static_cast<uint16_t>(*t), dns::RData{dns::RawData{std::move(*b)}});
  }
  return derr("unsupported record data `" + std::string(kind) + "`");
}

Bytes to_bytes(const msgpack::sbuffer& b) {
  return Bytes(reinterpret_cast<const uint8_t*>(b.data()),
               reinterpret_cast<const uint8_t*>(b.data()) + b.size());
}

}  // namespace

// Decodes exactly one value that must fill the whole input. The reader's fault codes are mapped to
// this module's messages, and a fault of kind value keeps the reader's own text.
Result<MpValue> mp_decode(std::span<const uint8_t> bytes) {
  std::size_t used = 0;
  auto tree = tavo::msgpack::read_tree(bytes, kDepthBudget, &used);
  if (!tree) {
    switch (tree.error().fault) {
      case tavo::msgpack::Fault::truncated:
        return derr("unexpected end of MessagePack data");
      case tavo::msgpack::Fault::too_deep:
        return derr("recursion limit exceeded");
      case tavo::msgpack::Fault::reserved_marker:
        return derr("invalid type marker 0xc1");
      case tavo::msgpack::Fault::value:
        break;
    }
    return derr(tree.error().message);
  }
  // The tree reader stops after the first value, so leftovers show up only in this comparison: 10
  // bytes used out of 12 is an error.
  if (used != bytes.size()) return derr("trailing bytes after MessagePack value");
  return std::move(*tree);
}

// ---------------------------------------------------------------- fakeip.bin

Result<Bytes> encode_ip_cache(const std::vector<IpCacheDisk>& list) {
  // Each entry is an array of six in the field order that decode_ip_cache lists: name, type, IPv4,
  // IPv6, real_ip, time. Order in the list is kept, and save_fake_ip_state depends on that.
  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_array(static_cast<uint32_t>(list.size()));
  for (const auto& e : list) {
    pk.pack_array(6);
    pk.pack(e.name);
    pack_rtype(pk, e.record_type);
    // A missing address is written as nil, not left out, since the array form needs all six
    // positions.
    if (e.fake_ipv4)
      pack_addr(pk, e.fake_ipv4->b);
    else
      pk.pack_nil();
    if (e.fake_ipv6)
      pack_addr(pk, e.fake_ipv6->b);
    else
      pk.pack_nil();
    // The real_ip position is always written empty; it holds the place so that time stays the
    // sixth item.
    pk.pack_array(0);
    pk.pack(e.time);
  }
  return to_bytes(buf);
}

// All or nothing: one malformed entry discards those already decoded and returns its error.
Result<std::vector<IpCacheDisk>> decode_ip_cache(std::span<const uint8_t> bytes) {
  auto v = mp_decode(bytes);
  if (!v) return v.error();
  if (v->kind != MpValue::Kind::Array) return derr("invalid type, expected a sequence");
  std::vector<IpCacheDisk> out;
  out.reserve(v->items.size());
  for (const auto& item : v->items) {
    auto f =
        Fields::of(item, "IpCacheDisk", {"name", "record_type", "fake_ipv4", "fake_ipv6", "real_ip", "time"});
    if (!f) return f.error();
    IpCacheDisk d;
    auto name = as_str((*f)[0], "name");
    if (!name) return name.error();
    d.name = std::move(*name);
    auto t = as_rtype((*f)[1]);
    if (!t) return t.error();
    d.record_type = *t;
    if ((*f)[2].kind != MpValue::Kind::Nil) {
      auto a = as_addr<4>((*f)[2]);
      if (!a) return a.error();
      d.fake_ipv4 = Ipv4{*a};
    }
    if ((*f)[3].kind != MpValue::Kind::Nil) {
      auto a = as_addr<16>((*f)[3]);
      if (!a) return a.error();
      d.fake_ipv6 = Ipv6{*a};
    }
    // Only the kind is checked. Items in this list are accepted and ignored, so they are gone
    // after the next save.
    if ((*f)[4].kind != MpValue::Kind::Array) return derr("invalid type for real_ip, expected a sequence");
    auto tm = as_uint((*f)[5], UINT64_MAX, "time");
    if (!tm) return tm.error();
    d.time = *tm;
    out.push_back(std::move(d));
  }
  return out;
}

// ---------------------------------------------------------------- fakeip_allocator.bin

Result<Bytes> encode_allocator(const AllocatorDisk& a) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_array(2);
  for (const auto* p : {&a.v4, &a.v6}) {
    pk.pack_array(2);
    pk.pack_array(static_cast<uint32_t>(p->free.size()));
    for (uint32_t i : p->free) pk.pack(static_cast<uint64_t>(i));
    pk.pack(static_cast<uint64_t>(p->next));
  }
  return to_bytes(buf);
}

Result<AllocatorDisk> decode_allocator(std::span<const uint8_t> bytes) {
  auto v = mp_decode(bytes);
  if (!v) return v.error();
  auto f = Fields::of(*v, "AllocatorDisk", {"v4", "v6"});
  if (!f) return f.error();
  AllocatorDisk out;
  // Same order as the names given to Fields, so k = 0 fills v4 and k = 1 fills v6.
  FakeIpAllocatorInner* dst[] = {&out.v4, &out.v6};
  for (int k = 0; k < 2; ++k) {
    auto g = Fields::of((*f)[k], "FakeIpAllocatorInner", {"free", "next"});
    if (!g) return g.error();
    if ((*g)[0].kind != MpValue::Kind::Array) return derr("invalid type for free, expected a sequence");
    for (const auto& x : (*g)[0].items) {
      auto i = as_uint(x, 0xFFFFFFFFu, "free index");
      if (!i) return i.error();
      dst[k]->free.push_back(static_cast<uint32_t>(*i));
    }
    auto n = as_uint((*g)[1], 0xFFFFFFFFu, "next");
    if (!n) return n.error();
    dst[k]->next = static_cast<uint32_t>(*n);
  }
  return out;
}

// ---------------------------------------------------------------- dnscache.bin

Result<Bytes> encode_dns_cache(const std::vector<std::pair<CacheKey, std::vector<dns::Record>>>& entries) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(static_cast<uint32_t>(entries.size()));
  for (const auto& [k, recs] : entries) {
    pk.pack_array(3);
    pk.pack(k.name.to_text());
    pack_rtype(pk, k.type);
    pack_rclass(pk, k.cls);
    pk.pack_array(2);
    pk.pack_array(static_cast<uint32_t>(recs.size()));
    for (const auto& r : recs) {
      pk.pack_array(4);
      pk.pack(r.name.to_text());
      pack_rclass(pk, r.cls);
      pk.pack(static_cast<uint64_t>(r.ttl));
      pack_rdata(pk, r.type, r.data);
    }
    // Fills the second position of the value pair; the decoder requires two items but never looks
    // at this one.
    pk.pack(static_cast<uint64_t>(0));
  }
  return to_bytes(buf);
}

Result<std::vector<std::pair<CacheKey, std::vector<dns::Record>>>> decode_dns_cache(
    std::span<const uint8_t> bytes) {
  auto v = mp_decode(bytes);
  if (!v) return v.error();
  if (v->kind != MpValue::Kind::Map) return derr("invalid type, expected a map");
  std::vector<std::pair<CacheKey, std::vector<dns::Record>>> out;
  // The result is a list, so entries keep their file order and a key that occurs twice is returned
  // twice.
  out.reserve(v->entries.size());
  for (const auto& [kv, vv] : v->entries) {
    auto kf = Fields::of(kv, "Query", {"name", "query_type", "query_class"});
    if (!kf) return kf.error();
    CacheKey key;
    auto n = as_name((*kf)[0]);
    if (!n) return n.error();
    key.name = *n;
    auto t = as_rtype((*kf)[1]);
    if (!t) return t.error();
    key.type = *t;
    auto c = as_rclass((*kf)[2]);
    if (!c) return c.error();
    key.cls = *c;
    if (vv.kind != MpValue::Kind::Array || vv.items.size() != 2 || vv.items[0].kind != MpValue::Kind::Array)
      return derr("invalid cache value, expected [records, 0]");
    std::vector<dns::Record> recs;
    for (const auto& rv : vv.items[0].items) {
      auto rf = Fields::of(rv, "Record", {"name_labels", "dns_class", "ttl", "rdata"});
      if (!rf) return rf.error();
      dns::Record r;
      auto rn = as_name((*rf)[0]);
      if (!rn) return rn.error();
      r.name = *rn;
      auto rc = as_rclass((*rf)[1]);
      if (!rc) return rc.error();
      r.cls = *rc;
      auto ttl = as_uint((*rf)[2], 0xFFFFFFFFu, "ttl");
      if (!ttl) return ttl.error();
      r.ttl = static_cast<uint32_t>(*ttl);
      auto rd = as_rdata((*rf)[3]);
      if (!rd) return rd.error();
      // The type comes from the record data's kind, not from the query type in the key, so a CNAME
      // record stored under an A query stays a CNAME.
      r.type = rd->first;
      r.data = std::move(rd->second);
      recs.push_back(std::move(r));
    }
    out.emplace_back(std::move(key), std::move(recs));
  }
  return out;
}

// ---------------------------------------------------------------- load and save

namespace {
// Inclusive limit: a last use exactly 24 hours ahead is still kept as a future time.
constexpr std::chrono::hours kMaxFutureUse{24};
}  // namespace

// False means that the file couldn't be read or decoded and that state was left untouched. True
// means that the list was decoded, even if it was empty or some entries were skipped.
bool load_fake_ip_cache(const StorageHandle& h, FakeIpState& state, Clock& clock) {
  auto bytes = h.load();
  if (!bytes) return false;
  auto list = decode_ip_cache(*bytes);
  if (!list) {
    log(LogLevel::Error, target::kStateFakeip, "load fakeip: " + list.error().display());
    return false;
  }
  // Both clocks are read once, before the loop, so all entries are converted against the same pair
  // of moments.
  auto now = clock.now();
  auto wall_now = clock.wall_now();
  using namespace std::chrono;
  for (auto& d : *list) {
    // The saved wall-clock time of last use; skipped when it cannot be represented.
    if (d.time > static_cast<uint64_t>(duration_cast<seconds>(system_clock::duration::max()).count()) / 2)
      continue;
    // Relies on the check above. With a nanosecond system_clock, seconds are multiplied by a
    // billion here and the limit is about 4.6 billion seconds; a larger value could overflow the
    // tick count.
    auto wall = system_clock::time_point(seconds(static_cast<int64_t>(d.time)));
    // A past time keeps its age, so idle times continue across restarts. A time
    // ahead counts from then, unless it is further ahead than a wall clock could
    // have been corrected by: that one is taken as now, otherwise the entry would
    // never count as idle and its address would never go back to its pool.
    steady_clock::time_point last_use = now;
    // For example, a time 10 minutes ago gives now - 10 min, one 2 hours ahead gives now + 2 h,
    // and one 30 hours ahead leaves last_use at now.
    if (wall > wall_now) {
      auto ahead = duration_cast<steady_clock::duration>(wall - wall_now);
      if (ahead <= kMaxFutureUse) last_use = now + ahead;
    } else {
      last_use = now - duration_cast<steady_clock::duration>(wall_now - wall);
    }
    // Entries go in by file order, which decides who ends up holding a name that occurs more than
    // once.
    state.insert_loaded_entry(std::make_shared<FakeIpEntry>(d.name, d.record_type, d.fake_ipv4, d.fake_ipv6),
                              last_use);
  }
  return true;
}

// Returns nullopt both when there is nothing to read and when decoding fails; only the second is
// logged. restore_dns_state then skips set_pools.
std::optional<AllocatorDisk> load_fake_ip_allocator(const StorageHandle& h) {
  auto bytes = h.load();
  if (!bytes) return std::nullopt;
  auto a = decode_allocator(*bytes);
  if (!a) {
    log(LogLevel::Error, target::kStateFakeip, "load fakeip allocator: " + a.error().display());
    return std::nullopt;
  }
  return std::move(*a);
}

std::shared_ptr<DnsState> restore_dns_state(const std::string& data_dir, Clock& clock) {
  auto dnscache_file = StorageHandle::in_dir(data_dir, "dnscache.bin");
  auto fakeip_file = StorageHandle::in_dir(data_dir, "fakeip.bin");
  auto allocator_file = StorageHandle::in_dir(data_dir, "fakeip_allocator.bin");

  std::shared_ptr<DnsCache> cache;
  if (auto bytes = dnscache_file.load()) {
    if (auto entries = decode_dns_cache(*bytes)) {
      // The capacity grows to the number of saved entries if that exceeds the default, so a large
      // saved cache isn't cut down while it is being filled.
      cache = std::make_shared<DnsCache>(std::max(kDefaultDnsCacheCapacity, entries->size()), clock);
      auto now = clock.now();
      // The file holds no time for an entry, so the moment of loading is passed for both time
      // arguments.
      for (auto& [k, recs] : *entries) cache->insert_at(k, std::move(recs), now, now);
    }
  }
  // Reached with a null cache if the file was absent or did not decode; startup goes on with an
  // empty one.
  if (!cache) cache = std::make_shared<DnsCache>(kDefaultDnsCacheCapacity, clock);

  auto fake = std::make_shared<FakeIpState>(clock);
  bool loaded = load_fake_ip_cache(fakeip_file, *fake, clock);
  auto alloc = load_fake_ip_allocator(allocator_file);
  // The pools are set even when the entry file did not load, so allocator progress isn't tied to
  // that file.
  if (alloc) fake->set_pools(alloc->v4, alloc->v6);
  if (loaded) {
    // State written by an older scheme that used other address ranges is dropped whole.
    bool foreign = false;
    for (const auto& item : fake->snapshot_queue())
      if (item.entry->fake_ipv4 && (item.entry->fake_ipv4->b[0] == 172 || item.entry->fake_ipv4->b[0] == 240))
        foreign = true;
    // The replacement also drops the pools set above, since they belong to the same saved state.
    if (foreign) fake = std::make_shared<FakeIpState>(clock);
  }
  // Has to come after set_pools and after the possible replacement, so that it works on the
  // entries and pools that are really kept.
  fake->restore_pools_from_entries();

  auto st = std::make_shared<DnsState>(clock, std::move(fake), std::move(cache));
  // The handles travel with the state, so later saves go to the same files that were read here.
  st->dnscache_file = dnscache_file;
  st->fakeip_file = fakeip_file;
  st->allocator_file = allocator_file;
  return st;
}

// Encodes everything in memory before touching storage, so a failed encode leaves the saved file
// as it was.
void save_dns_cache(DnsCache& cache, const StorageHandle& h) {
  std::vector<std::pair<CacheKey, std::vector<dns::Record>>> entries;
  for (auto& [k, a] : cache.snapshot()) entries.emplace_back(k, std::move(a.records));
  auto bytes = encode_dns_cache(entries);
  if (!bytes) {
    log(LogLevel::Warn, target::kStateDnscache, "serialize dns cache failed: " + bytes.error().display());
    return;
  }
  h.save(*bytes);
}

void save_fake_ip_state(DnsState& st) {
  // Held to the end of the function, so two calls can't interleave their writes to the three
  // files.
  std::lock_guard maint(st.maintenance);
  // load() is called once, so the whole save works on a single cache object.
  save_dns_cache(*st.dns_cache.load(), st.dnscache_file);

  auto now = st.clock.now();
  auto wall_now = st.clock.wall_now();
  // A later record of a name wins it on load, whatever its time: a replaced
  // entry that is still queued (its address not yet freed) goes before every
  // entry that holds its name now, so it cannot take the name back even when
  // its address was used after the replacement.
  std::vector<IpCacheDisk> replaced, current;
  for (const auto& item : st.fake_ip->snapshot_queue()) {
    // A last use ahead of now, which loading can produce, counts as zero idle time and is saved as
    // the current wall time.
    auto idle = now > item.last_use ? now - item.last_use : std::chrono::steady_clock::duration{};
    // Turns the steady-clock age into a wall-clock time. Idle for 600 s at wall time 1700000000 is
    // saved as 1699999400; loaded 60 s later, the entry has an age of 660 s.
    auto wall = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(idle);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    // Compares the entry itself, not its contents. An entry counts as replaced if the lookup by
    // name and type finds another entry or none.
    const bool holds_name = st.fake_ip->find_by_name(item.entry->name, item.entry->record_type) == item.entry;
    (holds_name ? current : replaced)
        .push_back(IpCacheDisk{item.entry->name, item.entry->record_type, item.entry->fake_ipv4,
                               item.entry->fake_ipv6, secs > 0 ? static_cast<uint64_t>(secs) : 0});
  }
  std::vector<IpCacheDisk> list = std::move(replaced);
  // If a name moved from entry E1 to E2 while E1 is still queued, the file lists E1 first and E2
  // later, so E2 gets the name on load.
  list.insert(list.end(), current.begin(), current.end());
  if (auto bytes = encode_ip_cache(list))
    st.fakeip_file.save(*bytes);
  else
    log(LogLevel::Warn, target::kStateFakeip, "serialize fakeip cache failed: " + bytes.error().display());

  // Written independently of the entry list: a failed encode above doesn't keep the pools from
  // being saved.
  auto pools = st.fake_ip->snapshot_pools();
  if (auto bytes = encode_allocator(AllocatorDisk{pools.first, pools.second}))
    st.allocator_file.save(*bytes);
  else
    log(LogLevel::Warn, target::kStateFakeip,
        "serialize fakeip allocator failed: " + bytes.error().display());
}

}  // namespace corvel::dns
