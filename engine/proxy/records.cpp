/*
 * Turns a flow target into the forms a node is given (text, stream target, header host) and writes
 * and reads the MessagePack records that go with them. host_rule decides for these forms whether
 * the name or the address is sent, so they agree for one flow. encode_stream_header gives the bare
 * map and build_stream_header puts the length before it. The traffic map is written with an array
 * of three counts per host, while its decoder takes bytes, an array or a map.
 */
#include "engine/proxy/records.hpp"

#include <algorithm>

#include "engine/proxy/settings.hpp"
#include "engine/rules/route_decision.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::proxy {

namespace mp = tavo::msgpack;


std::vector<std::string> pseudo_host_names() {
  auto s = proxy_settings();
  return {s->dns_resolve_host, s->yamux_host, s->mux_host, s->proxy_host, s->mesh_host};
}

bool is_dns_name_not_pseudo(std::string_view text) {
  return rules::is_dns_name_not_pseudo(text, pseudo_host_names());
}

// The domain is used only when the node is to resolve it and it passes the name check; a flow for
// "yamux.tavo.loc" therefore goes out by address.
bool host_rule(const FlowTarget& t) {
  return t.resolve_at_node && t.domain && is_dns_name_not_pseudo(*t.domain);
}

std::string endpoint_text(const Endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string target_text(const FlowTarget& t) {
  if (host_rule(t)) return *t.domain + ":" + std::to_string(t.destination.port());
  return endpoint_text(t.destination);
}

// Works without host_rule and leaves the port out: a flow keeps its domain as key even when the
// node is given its address, and ports 80 and 443 of a host share one key.
std::string spread_key(const FlowTarget& t) {
  if (t.domain) return *t.domain;
  return t.destination.address().to_string();
}

StreamTarget flow_stream_target(const FlowTarget& t) {
  if (host_rule(t)) return StreamTarget{StreamTarget::Domain{*t.domain, t.destination.port()}};
  return StreamTarget{t.destination};
}

StreamTarget dns_resolve_target() {
  return StreamTarget{StreamTarget::Domain{proxy_settings()->dns_resolve_host, 53}};
}

std::optional<std::string> header_host(const FlowTarget& t) {
  if (!host_rule(t)) return std::nullopt;
  return *t.domain + ":" + std::to_string(t.destination.port());
}

Bytes encode_stream_header(const StreamHeader& h) {
  mp::Writer w;
  // The count must match the entries written below: host is left out when absent, whereas an
  // absent token, addr or lane_id still takes its place as nil.
  w.map_header(h.host ? 5 : 4);
  w.str("command");
  w.str(h.command);
  w.str("token");
  if (h.token)
    w.str(*h.token);
  else
    w.nil();
  w.str("addr");
  if (!h.addr) {
    w.nil();
  } else {
    w.map_header(1);
    const auto a = h.addr->address();
    w.str(a.is_v6() ? "V6" : "V4");
    w.array_header(2);
    if (a.is_v6()) {
      const auto b = a.to_v6().to_bytes();
      w.array_header(16);
      for (auto o : b) w.uint(o);
    } else {
      const auto b = a.to_v4().to_bytes();
      w.array_header(4);
      for (auto o : b) w.uint(o);
    }
    w.uint(h.addr->port());
  }
  w.str("lane_id");
  if (h.lane_id)
    w.uint(*h.lane_id);
  else
    w.nil();
  if (h.host) {
    w.str("host");
    w.str(*h.host);
  }
  return w.take();
}

std::variant<Bytes, std::string> build_stream_header(std::string command, std::string token,
                                                     std::optional<Endpoint> addr,
                                                     std::optional<std::string> host,
                                                     std::optional<std::uint8_t> lane_id) {
  StreamHeader h{std::move(command), std::move(token), addr, lane_id, std::move(host)};
  Bytes body = encode_stream_header(h);
  // Checked before the casts below, which keep only 16 bits: 65,536 would be written as 00 00. A
  // body of 300 bytes gets the prefix 01 2C.
  if (body.size() > 0xFFFF)
    return std::string("header of " + std::to_string(body.size()) + " bytes exceeds 65535");
  Bytes out;
  out.reserve(body.size() + 2);
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes encode_traffic_map(const TrafficMap& map) {
  mp::Writer w;
  w.map_header(static_cast<std::uint32_t>(map.size()));
  for (const auto& [host, t] : map) {
    w.str(host);
    w.array_header(3);
    w.uint(t.dns);
    w.uint(t.tx);
    w.uint(t.rx);
  }
  return w.take();
}

namespace {

// A value of the signed kind is read only so that the error can name it, then refused.
mp::Result<std::uint64_t> read_count(mp::Reader& r) {
  if (r.peek() == mp::Kind::sint) {
    auto v = r.read_int("u64");
    if (!v) return v.error();
    return mp::invalid_value("integer `" + std::to_string(*v) + "`", "u64");
  }
  return r.read_uint("u64");
}

mp::Result<Traffic> read_traffic(mp::Reader& r) {
  Traffic t;
  const auto kind = r.peek();
  if (kind == mp::Kind::bin) {
    auto b = r.read_bytes("struct Traffic");
    if (!b) return b.error();
    if (b->size() < 3) return mp::invalid_length(b->size(), "struct Traffic with 3 elements");
    t.dns = (*b)[0];
    t.tx = (*b)[1];
    t.rx = (*b)[2];
    return t;
  }
  if (kind == mp::Kind::array) {
    auto n = r.enter_array("struct Traffic");
    if (!n) return n.error();
    if (*n != 3) return mp::invalid_length(*n, "struct Traffic with 3 elements");
    std::uint64_t* fields[] = {&t.dns, &t.tx, &t.rx};
    for (auto* f : fields) {
      auto v = read_count(r);
      if (!v) return v.error();
      *f = *v;
    }
    r.leave();
    return t;
  }
  auto n = r.enter_map("struct Traffic");
  if (!n) return n.error();
  bool seen[3] = {false, false, false};
  static constexpr std::string_view names[3] = {"dns", "tx", "rx"};
  std::uint64_t* fields[] = {&t.dns, &t.tx, &t.rx};
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto key = r.read_text("a field identifier");
    if (!key) return key.error();
    auto it = std::find(std::begin(names), std::end(names), *key);
    // The value of an unknown key has to be skipped too, or the next read would take it for a key.
    if (it == std::end(names)) {
      if (auto s = r.skip(); !s) return s.error();
      continue;
    }
    const auto idx = static_cast<std::size_t>(it - std::begin(names));
    if (seen[idx]) return mp::duplicate_field(names[idx]);
    seen[idx] = true;
    auto v = read_count(r);
    if (!v) return v.error();
    *fields[idx] = *v;
  }
  r.leave();
  for (std::size_t i = 0; i < 3; ++i)
    if (!seen[i]) return mp::missing_field(names[i]);
  return t;
}

}  // namespace

std::variant<TrafficMap, std::string> decode_traffic_map(std::span<const std::uint8_t> bytes) {
  mp::Reader r(bytes);
  auto n = r.enter_map("a map");
  if (!n) return n.error().message;
  TrafficMap out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto key = r.read_str_only("a string");
    if (!key) return key.error().message;
    std::string host(*key);
    auto t = read_traffic(r);
    if (!t) return t.error().message;
    // A repeated host keeps its first position: a, b, a gives a with the later counts, then b. The
    // search is linear, so the work grows with the square of the number of hosts.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == host; });
    if (it != out.end())
      it->second = *t;
    else
      out.emplace_back(std::move(host), *t);
  }
  r.leave();
  return out;
}

}  // namespace corvel::proxy
