/*
 * Prints the console's tables of connections, proxy carriers, carrier pools and mesh state. The
 * list commands check their words first, then take rows from the registry and write a header and
 * one line per row; a bad word goes to the log and leaves the reply empty. Pool figures come from
 * the engine and are joined with registry rows to find a node name. Apart from these,
 * MeshStateNotifier sends a JSON message when the mesh state changes.
 */
#include "engine/infra/console/listings.hpp"

#include "engine/infra/console/format.hpp"
#include "engine/infra/memory/infra_log.hpp"

namespace corvel::infra::console {

namespace {
constexpr const char* kReportTarget = "corvel_core::report";

// An absent address matches nothing, and the port is ignored.
bool same_ip(const std::optional<SocketAddr>& a, const asio::ip::address& ip) {
  return a && a->address() == ip;
}

// The highest byte comes first: 0x0A000001 prints as 10.0.0.1.
std::string ipv4_text(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}
}  // namespace

// Only the field that belongs to kind is read; the others keep their defaults. An address or
// socket matches at either end of the flow.
bool ConnPredicate::matches(const registry::TrackedFlow& f) const {
  switch (kind) {
    case Kind::Protocol:
      // Any non-zero protocol counts as 1, in line with format_connection, which prints it as udp.
      return (f.protocol == 0 ? 0 : 1) == protocol;
    case Kind::Ip:
      return same_ip(f.local, ip) || same_ip(f.remote, ip);
    case Kind::Socket:
      return (f.local && *f.local == socket) || (f.remote && *f.remote == socket);
  }
  return false;
}

std::optional<ConnPredicate> parse_conn_filter(std::string_view word) {
  if (auto s = parse_socket_addr(word)) {
    ConnPredicate p{ConnPredicate::Kind::Socket};
    p.socket = *s;
    return p;
  }
  if (auto ip = parse_ip(word)) {
    ConnPredicate p{ConnPredicate::Kind::Ip};
    p.ip = *ip;
    return p;
  }
  return std::nullopt;
}

void list_connections(TokenReader& args, CommandOutput& out) {
  std::vector<ConnPredicate> preds;
  auto word = args.next();
  if (word) {
    if (*word == "tcp" || *word == "udp") {
      ConnPredicate p{ConnPredicate::Kind::Protocol};
      p.protocol = *word == "tcp" ? 0 : 1;
      preds.push_back(p);
      word = args.next();
    }
    if (word) {
      auto filter = parse_conn_filter(*word);
      if (!filter) {
        log(LogLevel::Error, kReportTarget, "conn filter must be ip or socketaddr");
        return;
      }
      preds.push_back(*filter);
    }
    // Reached with the accepted words consumed, so whatever is left is surplus and the command is
    // refused before any output.
    if (args.next()) {
      log(LogLevel::Error, kReportTarget, "conn has too many arguments");
      return;
    }
  }
  format_connections(preds, out);
}

void list_slow_connections(CommandOutput& out) {
  auto rows = registry::connection_rows();
  // These point into rows, which must stay alive and unchanged until the last line is written.
  std::vector<const registry::TrackedFlow*> kept;
  for (auto& f : rows)
    if (f.backlog != 0) kept.push_back(&f);
  out.write_line(connection_listing_header(rows.size(), kept.size()));
  for (auto* f : kept) out.write_line(format_connection(*f));
}

// Keeps a flow only if it passes every predicate, so an empty list keeps all. Rows are filtered
// before anything is written because the header states the matched count.
void format_connections(const std::vector<ConnPredicate>& predicates, CommandOutput& out) {
  auto rows = registry::connection_rows();
  std::vector<const registry::TrackedFlow*> kept;
  for (auto& f : rows) {
    bool ok = true;
    for (auto& p : predicates)
      if (!p.matches(f)) {
        ok = false;
        break;
      }
    if (ok) kept.push_back(&f);
  }
  out.write_line(connection_listing_header(rows.size(), kept.size()));
  for (auto* f : kept) out.write_line(format_connection(*f));
}

std::string connection_listing_header(std::size_t total, std::size_t matched) {
  return "active connections: " + std::to_string(total) + " (matched " + std::to_string(matched) + ")";
}

std::string format_connection(const registry::TrackedFlow& f) {
  using Kind = registry::FlowMode::Kind;
  std::string mode;
  switch (f.mode.kind) {
    case Kind::Direct:
      mode = "direct";
      break;
    case Kind::Mesh:
      mode = f.mode.p2p ? "mesh(direct)" : "mesh(relay)";
      break;
    case Kind::Proxy:
      // A set node wins over the candidates. Without one the candidates are joined, as in
      // "proxy(a,b)", and with neither the word stands alone.
      if (f.mode.node) {
        mode = "proxy(" + *f.mode.node + ")";
      } else if (!f.mode.candidates.empty()) {
        mode = "proxy(";
        for (std::size_t i = 0; i < f.mode.candidates.size(); ++i) {
          if (i) mode += ",";
          mode += f.mode.candidates[i];
        }
        mode += ")";
      } else {
        mode = "proxy";
      }
      break;
  }
  static const char* statuses[] = {"init", "connecting", "connected", "communicating"};
  // The bound keeps the index inside the table; values of 4 and above print as the last name.
  std::string status = f.status < 4 ? statuses[f.status] : "communicating";
  // The domain is escaped by opt_quoted, so a line break inside it cannot split the row.
  return "protocol=" + std::string(f.protocol == 0 ? "tcp" : "udp") + " mode=" + mode + " status=" + status +
         " local=" + opt_socket_text(f.local) + " remote=" + opt_socket_text(f.remote) +
         " backlog=" + std::to_string(f.backlog) + " tx_speed=" + std::to_string(f.tx_speed) +
         " rx_speed=" + std::to_string(f.rx_speed) + " total_tx=" + std::to_string(f.total_tx) +
         " total_rx=" + std::to_string(f.total_rx) + " fakeip=" + opt_ip_text(f.fakeip) +
         " domain=" + opt_quoted(f.domain) + " carrier=" + opt_id_text(f.carrier) +
         " created=" + epoch_text(f.created) + " updated=" + epoch_text(f.updated);
}

std::string carrier_kind_name(std::uint8_t kind) {
  // The position in this table is the numeric kind. Adding a name means raising the bound below as
  // well.
  static const char* names[] = {"h2", "vless", "xtls", "yamux", "quic"};
  return kind < 5 ? names[kind] : "unknown";
}

void list_proxy_connections(TokenReader& args, CommandOutput& out) {
  if (args.next()) {
    log(LogLevel::Error, kReportTarget, "proxy has too many arguments");
    return;
  }
  auto rows = registry::tunnel_rows();
  out.write_line(proxy_listing_header(rows.size()));
  for (auto& r : rows) out.write_line(format_proxy_stream(r));
}

std::string proxy_listing_header(std::size_t count) {
  return "active proxy connections: " + std::to_string(count);
}

// Starts with fields that are present on every row and then appends the optional ones. An optional
// value that is missing drops its key altogether, so a reader of these lines must go by key and
// not by position.
std::string format_proxy_stream(const registry::TunnelRow& r) {
  std::string line = "id=" + std::to_string(r.id) + " protocol=" + carrier_kind_name(r.kind) +
                     " status=" + (r.established ? "connected" : "connecting") +
                     " local=" + opt_socket_text(r.local) +
                     " local_port=" + (r.local ? std::to_string(r.local->port()) : std::string("-")) +
                     " remote=" + socket_text(r.remote) + " backlog=" + std::to_string(r.backlog) +
                     " tx_speed=" + std::to_string(r.tx_speed) + " rx_speed=" + std::to_string(r.rx_speed) +
                     " total_tx=" + std::to_string(r.total_tx) + " total_rx=" + std::to_string(r.total_rx) +
                     " created=" + epoch_text(r.created) + " updated=" + epoch_text(r.updated);
  if (r.tcp) {
    const auto& m = *r.tcp;
    // Each entry pairs a name with a pointer to an optional, hence the double dereference; metrics
    // without a value are left out.
    for (auto& [name, value] : tavo::platform::printed_metrics(m))
      if (value->has_value()) line += " k_" + std::string(name) + "=" + std::to_string(**value);
    if (m.state) line += " k_state=" + std::string(tavo::platform::tcp_state_name(*m.state));
    if (m.ca_state) line += " k_ca_state=" + std::string(tavo::platform::ca_state_name(*m.ca_state));
    if (m.app_limited) line += " k_app_limited=" + std::to_string(*m.app_limited);
    if (m.limit) line += " k_limit=" + std::string(tavo::platform::limit_name(*m.limit));
  }
  // The pair is printed only when both numbers are known.
  if (r.streams && r.streams_max)
    line += " streams=" + std::to_string(*r.streams) + " streams_max=" + std::to_string(*r.streams_max);
  if (r.dns_streams) line += " dns_streams=" + std::to_string(*r.dns_streams);
  if (r.role) {
    static const char* roles[] = {"idle", "shared", "exclusive"};
    line += " role=" + std::string(*r.role < 3 ? roles[*r.role] : "idle");
  }
  // Has three outcomes: 1, 0, or no key when the value is unknown.
  if (r.pressured) line += " pressured=" + std::to_string(*r.pressured ? 1 : 0);
  if (r.idle_ms) line += " idle_ms=" + std::to_string(*r.idle_ms);
  return line;
}

// Writes one total line, unless the global count of pools is zero, then four lines for each pool:
// carriers, grow, saturate and pick.
void format_carrier_pool(ConsoleEngine& engine, CommandOutput& out) {
  auto g = engine.global_pool_stats();
  if (g.pools != 0) {
    // Avoids dividing by a zero cap. With 8388608 nominal bytes and a cap of 4194304 the line
    // shows 8.00M, 4.00M and (2.00x).
    double ratio =
        g.cap_bytes == 0 ? 0.0 : static_cast<double>(g.nominal_bytes) / static_cast<double>(g.cap_bytes);
    out.write_line("  total: pools=" + std::to_string(g.pools) + " carriers=" + std::to_string(g.carriers) +
                   " idle=" + std::to_string(g.idle) + " nominal=" + mib(g.nominal_bytes) +
                   "M (yamux + h2) / cap=" + mib(g.cap_bytes) + "M (" + fixed(ratio, 2) + "x) global_cap=" +
                   std::to_string(g.global_cap) + " global_idle_keep=" + std::to_string(g.global_idle_keep) +
                   " reclaimed=" + std::to_string(g.reclaimed) + " denied=" + std::to_string(g.denied) +
                   " over_budget=" + std::to_string(g.over_budget));
  }
  auto pools = engine.carrier_pool_stats();
  if (pools.empty()) return;
  // Fetched once, after the empty check, and searched again for each pool.
  auto streams = registry::tunnel_rows();
  for (auto& p : pools) {
    // The first carrier's row names the node for the whole pool. The "?" stays when the pool has
    // no carriers or when no row has that id, which can happen because the statistics and the rows
    // come from separate calls.
    std::string node = "?";
    if (!p.carrier_ids.empty()) {
      for (auto& s : streams)
        if (s.id == p.carrier_ids.front()) {
          node = s.node;
          break;
        }
    }
    // One number per carrier, in order: streams 3, 0 and 5 print as "3/0/5".
    std::string per_carrier;
    if (p.carrier_streams.empty()) {
      per_carrier = "-";
    } else {
      for (std::size_t i = 0; i < p.carrier_streams.size(); ++i) {
        if (i) per_carrier += "/";
        per_carrier += std::to_string(p.carrier_streams[i]);
      }
    }
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    out.write_line(p.label + " carriers: " + n(p.carrier_ids.size()) + " node=" + node + " streams=" +
                   per_carrier + " streams_max=" + n(p.streams_max) + " exclusive=" + n(p.exclusive) +
                   " idle=" + n(p.idle) + " pending=" + n(p.pending) + " waiters=" + n(p.waiters) +
                   " peak_pending=" + n(p.peak_pending) + " alert_exceeded=" + n(p.alert_exceeded));
    out.write_line(p.label + " grow: node=" + node + " target=" + n(p.grow.target) +
                   " full=" + n(p.grow.full) + " exclusive=" + n(p.grow.exclusive) +
                   " connect_failed=" + n(p.grow.connect_failed) + " idle_reaped=" + n(p.grow.idle_reaped) +
                   " session_error=" + n(p.grow.session_error));
    out.write_line(p.label + " saturate: node=" + node + " marked=" + n(p.saturate.marked) +
                   " removed=" + n(p.saturate.removed) + " idle_keep=" + n(p.saturate.idle_keep) +
                   " idle_over_keep=" + n(p.saturate.idle_over_keep));
    // Whole milliseconds, rounded down: 100 ms over 3 waits gives 33. Without waits it is 0, which
    // also avoids a division by zero.
    std::uint64_t avg = p.pick.waits == 0 ? 0 : p.pick.await_wait_ms / p.pick.waits;
    out.write_line(p.label + " pick: node=" + node + " candidates_empty=" + n(p.pick.candidates_empty) +
                   " fallback=" + n(p.pick.fallback) + " await_pending=" + n(p.pick.await_pending) +
                   " await_timeout=" + n(p.pick.await_timeout) + " await_wait_ms=" + n(p.pick.await_wait_ms) +
                   " await_wait_ms_avg=" + n(avg) + " hint_changed_choice=" + n(p.pick.hint_changed_choice) +
                   " exclusive_denied=" + n(p.pick.exclusive_denied) +
                   " acquire_failed=" + n(p.pick.acquire_failed));
  }
}

void format_mesh_status(const MeshStatus& s, CommandOutput& out) {
  static const char* states[] = {"Stopped", "Registering", "Ready", "Failed"};
  auto si = static_cast<std::uint8_t>(s.state);
  out.write_line("state: " + std::string(si < 4 ? states[si] : "Stopped") +
                 ", mesh_ip: " + ipv4_text(s.state == MeshState::Ready ? s.mesh_ip : 0));
  // The notice says that there is no direct connection: all traffic is relayed or punching has not
  // happened yet.
  if (s.p2p_paths.empty()) {
    out.write_line("p2p: 无直连（全部走中转或尚未打洞）");
  } else {
    for (auto& [ip, open] : s.p2p_paths)
      out.write_line("p2p " + ipv4_text(ip) + ": " + (open ? "direct" : "closed"));
  }
  // An override that is set but empty still counts and prints "[]"; only an absent one gives the
  // line saying that the servers sent by the service are used.
  if (s.punch_override)
    out.write_line("punch-server override: " + socket_list(*s.punch_override));
  else
    out.write_line("punch-server: 使用服务端下发");
  if (!s.injected_srflx.empty()) out.write_line("srflx injected: " + socket_list(s.injected_srflx));
}

void MeshStateNotifier::notify_mesh_state(MeshState state, std::uint32_t mesh_ip, const NotifyFn& notify) {
  auto v = static_cast<std::uint8_t>(state);
  // Storing and comparing in one atomic step lets just one of several concurrent callers with the
  // same new state go on. Only the state is compared, so a different mesh_ip under an unchanged
  // state sends nothing.
  if (last_.exchange(v) == v) return;
  std::string json = "{\"state\":" + std::to_string(v) +
                     ",\"mesh_ip\":" + std::to_string(state == MeshState::Ready ? mesh_ip : 0) +
                     ",\"message\":\"\"}";
  // The state was already recorded above, so with an empty callback this change is not reported
  // later.
  if (notify) notify("mesh", json);
}

}  // namespace corvel::infra::console
