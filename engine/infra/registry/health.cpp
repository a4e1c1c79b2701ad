#include "engine/infra/registry/health.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "engine/infra/registry/closed_ids.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::infra::registry {

namespace {

std::atomic<NetTypeReader> g_net_reader{nullptr};

std::uint8_t current_net_type() {
  auto r = g_net_reader.load();
  std::uint8_t code = r ? r() : 4;
  return code <= 4 ? code : 4;
}

const char* net_type_text(std::uint8_t code) {
  static const char* names[] = {"wifi", "cellular", "ethernet", "other"};
  return code < 4 ? names[code] : nullptr;
}

void add(std::uint64_t& a, std::uint64_t v) {
  a = a + v < a ? UINT64_MAX : a + v;
}
void add(u128& a, u128 v) {
  a = a + v < a ? ~u128{0} : a + v;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

struct HealthKey {
  std::string node;
  std::uint8_t net = 4;
  bool operator==(const HealthKey&) const = default;
};
struct HealthKeyHash {
  std::size_t operator()(const HealthKey& k) const noexcept {
    return std::hash<std::string>{}(k.node) * 31 + k.net;
  }
};

struct AttemptBlock {
  std::array<std::uint64_t, 4> failures{};
  u128 ms_sum = 0;
  std::uint64_t attempts = 0, successes = 0, canceled = 0;
  std::array<std::uint64_t, 5> ms_buckets{};

  void merge(const AttemptBlock& o) {
    for (int i = 0; i < 4; ++i) add(failures[i], o.failures[i]);
    add(ms_sum, o.ms_sum);
    add(attempts, o.attempts);
    add(successes, o.successes);
    add(canceled, o.canceled);
    for (int i = 0; i < 5; ++i) add(ms_buckets[i], o.ms_buckets[i]);
  }
};

struct CloseFigures {
  u128 lifetime_ms_sum = 0, tx_bytes_sum = 0, rx_bytes_sum = 0, upload_sum = 0, download_sum = 0;
  std::uint64_t samples = 0, upload_samples = 0, download_samples = 0;
  void merge(const CloseFigures& o) {
    add(lifetime_ms_sum, o.lifetime_ms_sum);
    add(tx_bytes_sum, o.tx_bytes_sum);
    add(rx_bytes_sum, o.rx_bytes_sum);
    add(upload_sum, o.upload_sum);
    add(download_sum, o.download_sum);
    add(samples, o.samples);
    add(upload_samples, o.upload_samples);
    add(download_samples, o.download_samples);
  }
};

struct NodeHealthAggregate {
  CloseFigures tunnel;
  std::uint64_t idle_over_threshold = 0, low_total_bytes_disconnects = 0;
  std::array<std::uint64_t, 5> download_buckets{};
  u128 probe_ms_sum = 0;
  std::uint64_t probe_attempts = 0, probe_successes = 0;
  AttemptBlock connect, handshake;
  CloseFigures proxy;
  std::uint64_t zero_transfer = 0, zero_download = 0, low_total_bytes = 0, abnormal = 0;
  std::uint64_t dns_attempts = 0, dns_successes = 0;
  std::uint64_t proxy_attempts = 0, proxy_successes = 0, proxy_canceled = 0;

  void merge(const NodeHealthAggregate& o) {
    tunnel.merge(o.tunnel);
    add(idle_over_threshold, o.idle_over_threshold);
    add(low_total_bytes_disconnects, o.low_total_bytes_disconnects);
    for (int i = 0; i < 5; ++i) add(download_buckets[i], o.download_buckets[i]);
    add(probe_ms_sum, o.probe_ms_sum);
    add(probe_attempts, o.probe_attempts);
    add(probe_successes, o.probe_successes);
    connect.merge(o.connect);
    handshake.merge(o.handshake);
    proxy.merge(o.proxy);
    add(zero_transfer, o.zero_transfer);
    add(zero_download, o.zero_download);
    add(low_total_bytes, o.low_total_bytes);
    add(abnormal, o.abnormal);
    add(dns_attempts, o.dns_attempts);
    add(dns_successes, o.dns_successes);
    add(proxy_attempts, o.proxy_attempts);
    add(proxy_successes, o.proxy_successes);
    add(proxy_canceled, o.proxy_canceled);
  }
};

struct ActiveTunnel {
  WallTime created;
  u128 upload_sum = 0, download_sum = 0;
  std::uint64_t upload_samples = 0, download_samples = 0;
  std::uint64_t last_tx = 0, last_rx = 0;
  std::uint64_t idle_ticks = 0;
  bool idle_reported = false;
};

struct ActiveProxy {
  WallTime created;
  u128 upload_sum = 0, download_sum = 0;
  std::uint64_t upload_samples = 0, download_samples = 0;
};

using AggregateMap = std::unordered_map<HealthKey, NodeHealthAggregate, HealthKeyHash>;

struct HealthState {
  std::mutex mu;
  ClosedIds closed_tunnels, closed_proxies;
  AggregateMap aggregates;
  std::unordered_map<std::uint64_t, ActiveTunnel> tunnels;
  std::unordered_map<std::uint64_t, ActiveProxy> proxies;
  std::optional<AggregateMap> pending;
};

HealthState& state() {
  static HealthState* s = new HealthState();
  return *s;
}

NodeHealthAggregate& aggregate_locked(HealthState& s, const std::string& node) {
  return s.aggregates[HealthKey{node, current_net_type()}];
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1000000;
}

std::size_t bucket_index(std::uint64_t v, const std::array<std::uint64_t, 4>& bounds) {
  for (std::size_t i = 0; i < 4; ++i)
    if (v <= bounds[i]) return i;
  return 4;
}

void record_attempt(const std::string& node, std::uint8_t kind, AttemptOutcome outcome,
                    std::optional<std::chrono::nanoseconds> duration) {
  if (node.empty()) return;
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  NodeHealthAggregate& agg = aggregate_locked(s, node);
  AttemptBlock& b = kind == 0 ? agg.connect : agg.handshake;
  add(b.attempts, 1);
  switch (outcome) {
    case AttemptOutcome::Success: {
      add(b.successes, 1);
      std::uint64_t ms = duration ? whole_ms(*duration) : 0;
      add(b.ms_sum, ms);
      add(b.ms_buckets[bucket_index(ms, {100, 300, 1000, 3000})], 1);
      break;
    }
    case AttemptOutcome::Canceled:
      add(b.canceled, 1);
      break;
    default: {
      auto i = static_cast<std::uint8_t>(outcome);
      if (i < 4) add(b.failures[i], 1);
    }
  }
}

void record_proxy_connect(const std::string& node, AttemptOutcome outcome) {
  if (node.empty()) return;
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  NodeHealthAggregate& agg = aggregate_locked(s, node);
  add(agg.proxy_attempts, 1);
  if (outcome == AttemptOutcome::Success) add(agg.proxy_successes, 1);
  if (outcome == AttemptOutcome::Canceled) add(agg.proxy_canceled, 1);
}

std::uint64_t lifetime_ms(WallTime created) {
  auto now = std::chrono::system_clock::now();
  if (created > now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - created).count());
}

std::optional<double> average(u128 sum, std::uint64_t count) {
  if (count == 0) return std::nullopt;
  return static_cast<double>(sum) / static_cast<double>(count);
}

NodeHealthReport to_report(const HealthKey& key, const NodeHealthAggregate& a) {
  NodeHealthReport r;
  r.node = key.node;
  r.dns_request_attempts = a.dns_attempts;
  r.dns_request_successes = a.dns_successes;
  r.tunnel_connect_attempts = a.connect.attempts;
  r.tunnel_connect_successes = a.connect.successes;
  r.tunnel_connect_average_ms = average(a.connect.ms_sum, a.connect.successes);
  r.tunnel_handshake_attempts = a.handshake.attempts;
  r.tunnel_handshake_successes = a.handshake.successes;
  r.tunnel_handshake_average_ms = average(a.handshake.ms_sum, a.handshake.successes);
  r.tunnel_connection_samples = a.tunnel.samples;
  r.tunnel_average_lifetime_ms = average(a.tunnel.lifetime_ms_sum, a.tunnel.samples);
  r.tunnel_average_tx_bytes = average(a.tunnel.tx_bytes_sum, a.tunnel.samples);
  r.tunnel_average_rx_bytes = average(a.tunnel.rx_bytes_sum, a.tunnel.samples);
  r.tunnel_average_upload_bps_when_active = average(a.tunnel.upload_sum, a.tunnel.upload_samples);
  r.tunnel_average_download_bps_when_active = average(a.tunnel.download_sum, a.tunnel.download_samples);
  r.tunnel_idle_over_threshold_count = a.idle_over_threshold;
  r.tunnel_low_total_bytes_disconnect_count = a.low_total_bytes_disconnects;
  r.proxy_connect_attempts = a.proxy_attempts;
  r.proxy_connect_successes = a.proxy_successes;
  r.proxy_connection_samples = a.proxy.samples;
  r.proxy_average_lifetime_ms = average(a.proxy.lifetime_ms_sum, a.proxy.samples);
  r.proxy_average_tx_bytes = average(a.proxy.tx_bytes_sum, a.proxy.samples);
  r.proxy_average_rx_bytes = average(a.proxy.rx_bytes_sum, a.proxy.samples);
  r.proxy_average_upload_bps_when_active = average(a.proxy.upload_sum, a.proxy.upload_samples);
  r.proxy_average_download_bps_when_active = average(a.proxy.download_sum, a.proxy.download_samples);
  r.proxy_zero_transfer_disconnect_count = a.zero_transfer;
  r.proxy_zero_download_disconnect_count = a.zero_download;
  r.proxy_low_total_bytes_disconnect_count = a.low_total_bytes;
  r.tunnel_connect_canceled_count = a.connect.canceled;
  r.tunnel_handshake_canceled_count = a.handshake.canceled;
  r.proxy_connect_canceled_count = a.proxy_canceled;
  r.tunnel_connect_ms = a.connect.ms_buckets;
  r.tunnel_handshake_ms = a.handshake.ms_buckets;
  r.tunnel_active_download_bps = a.download_buckets;
  r.tunnel_connect_failure = a.connect.failures;
  r.tunnel_handshake_failure = a.handshake.failures;
  r.probe_attempts = a.probe_attempts;
  r.probe_successes = a.probe_successes;
  r.probe_average_ms = average(a.probe_ms_sum, a.probe_successes);
  r.tunnel_upload_speed_samples = a.tunnel.upload_samples;
  r.tunnel_download_speed_samples = a.tunnel.download_samples;
  r.proxy_upload_speed_samples = a.proxy.upload_samples;
  r.proxy_download_speed_samples = a.proxy.download_samples;
  r.proxy_abnormal_disconnect_count = a.abnormal;
  if (const char* t = net_type_text(key.net)) r.net_type = t;
  return r;
}

template <class Map>
std::uint64_t map_capacity(const Map& m) {
  auto cap = static_cast<std::uint64_t>(static_cast<double>(m.bucket_count()) * m.max_load_factor());
  return std::max<std::uint64_t>(cap, m.size());
}

// ---- MessagePack fields of the report ----
void put_field(tavo::msgpack::Writer& w, std::string_view k, std::uint64_t v) {
  w.str(k);
  w.uint(v);
}
void put_field(tavo::msgpack::Writer& w, std::string_view k, const std::optional<double>& v) {
  w.str(k);
  if (v)
    w.f64(*v);
  else
    w.nil();
}

}  // namespace

void set_net_type_reader(NetTypeReader reader) {
  g_net_reader.store(reader);
}

IoErrorKind io_error_kind(const std::error_code& ec) {
  if (ec == asio::error::eof) return IoErrorKind::UnexpectedEof;
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return IoErrorKind::Other;
  switch (ec.value()) {
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EBADMSG:
    case EPROTO:
      return IoErrorKind::InvalidData;
    default:
      return IoErrorKind::Unknown;
  }
}

AttemptOutcome classify_connect_error(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::TimedOut:
      return AttemptOutcome::Timeout;
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::AddrNotAvailable:
    case IoErrorKind::NetworkDown:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof:
      return AttemptOutcome::Io;
    default:
      return AttemptOutcome::Other;
  }
}

AttemptOutcome classify_handshake_error(IoErrorKind k) {
  if (k == IoErrorKind::InvalidInput || k == IoErrorKind::InvalidData || k == IoErrorKind::Other)
    return AttemptOutcome::Protocol;
  return classify_connect_error(k);
}

// ---- guards ----

TunnelAttempt::TunnelAttempt(TunnelAttempt&& o) noexcept
    : node_(std::move(o.node_)), kind_(o.kind_), finished_(o.finished_) {
  o.finished_ = true;
}

TunnelAttempt& TunnelAttempt::operator=(TunnelAttempt&& o) noexcept {
  if (this != &o) {
    if (!finished_) record_attempt(node_, kind_, AttemptOutcome::Canceled, std::nullopt);
    node_ = std::move(o.node_);
    kind_ = o.kind_;
    finished_ = o.finished_;
    o.finished_ = true;
  }
  return *this;
}

TunnelAttempt::~TunnelAttempt() {
  if (!finished_) record_attempt(node_, kind_, AttemptOutcome::Canceled, std::nullopt);
}

TunnelAttempt begin_tunnel_connect(std::string node) {
  TunnelAttempt g(std::move(node), 0);
  g.finished_ = g.node_.empty();
  return g;
}

TunnelAttempt begin_tunnel_handshake(std::string node) {
  TunnelAttempt g(std::move(node), 1);
  g.finished_ = g.node_.empty();
  return g;
}

void succeed_tunnel_attempt(TunnelAttempt& g, std::chrono::nanoseconds duration) {
  if (g.finished_) return;
  g.finished_ = true;
  record_attempt(g.node_, g.kind_, AttemptOutcome::Success, duration);
}

void finish_tunnel_attempt(TunnelAttempt& g, std::chrono::nanoseconds duration, AttemptOutcome outcome) {
  if (g.finished_) return;
  g.finished_ = true;
  record_attempt(g.node_, g.kind_, outcome, duration);
}

ProxyConnectAttempt::ProxyConnectAttempt(ProxyConnectAttempt&& o) noexcept
    : node_(std::move(o.node_)), done_(o.done_) {
  o.done_ = true;
}

ProxyConnectAttempt& ProxyConnectAttempt::operator=(ProxyConnectAttempt&& o) noexcept {
  if (this != &o) {
    if (!done_) record_proxy_connect(node_, AttemptOutcome::Canceled);
    node_ = std::move(o.node_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

ProxyConnectAttempt::~ProxyConnectAttempt() {
  if (!done_) record_proxy_connect(node_, AttemptOutcome::Canceled);
}

ProxyConnectAttempt begin_proxy_connect(std::string node) {
  return ProxyConnectAttempt(std::move(node));
}

void succeed_proxy_connect(ProxyConnectAttempt& g) {
  if (g.done_) return;
  g.done_ = true;
  record_proxy_connect(g.node_, AttemptOutcome::Success);
}

void fail_proxy_connect(ProxyConnectAttempt& g) {
  if (g.done_) return;
  g.done_ = true;
  record_proxy_connect(g.node_, AttemptOutcome::Other);
}

void record_dns_request(const std::string& node, bool success) {
  if (node.empty()) return;
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  auto& a = aggregate_locked(s, node);
  add(a.dns_attempts, 1);
  if (success) add(a.dns_successes, 1);
}

void record_probe(const std::string& node, std::optional<std::chrono::nanoseconds> duration) {
  if (node.empty()) return;
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  auto& a = aggregate_locked(s, node);
  add(a.probe_attempts, 1);
  if (duration) {
    add(a.probe_successes, 1);
    add(a.probe_ms_sum, whole_ms(*duration));
  }
}

// ---- active records ----

void start_active_tunnel(std::uint64_t id, const std::string& node, WallTime created) {
  if (node.empty()) return;
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  if (s.closed_tunnels.contains(id)) return;
  s.tunnels.try_emplace(id, ActiveTunnel{created});
}

void sample_active_tunnel(std::uint64_t id, const std::string& node, WallTime created, std::uint64_t tx_delta,
                          std::uint64_t rx_delta, std::uint64_t total_tx, std::uint64_t total_rx) {
  if (node.empty()) return;
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  if (s.closed_tunnels.contains(id)) return;
  ActiveTunnel& t = s.tunnels.try_emplace(id, ActiveTunnel{created}).first->second;
  if (tx_delta > 0) {
    add(t.upload_sum, tx_delta);
    add(t.upload_samples, 1);
  }
  if (rx_delta > 0) {
    add(t.download_sum, rx_delta);
    add(t.download_samples, 1);
  }
  bool idle_event = false;
  if (total_tx == t.last_tx && total_rx == t.last_rx) {
    add(t.idle_ticks, 1);
    if (t.idle_ticks >= 30 && !t.idle_reported) {
      t.idle_reported = true;
      idle_event = true;
    }
  } else {
    t.idle_ticks = 0;
    t.idle_reported = false;
    t.last_tx = total_tx;
    t.last_rx = total_rx;
  }
  if (rx_delta > 0 || idle_event) {
    auto& a = aggregate_locked(s, node);
    if (rx_delta > 0) add(a.download_buckets[bucket_index(rx_delta, {131072, 524288, 2097152, 8388608})], 1);
    if (idle_event) add(a.idle_over_threshold, 1);
  }
}

void close_tunnel_stats(std::uint64_t id, const std::string& node, bool established, WallTime created,
                        std::uint64_t total_tx, std::uint64_t total_rx) {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  // The active record goes whether or not the close is counted, so nothing is left behind.
  std::optional<ActiveTunnel> rec;
  s.closed_tunnels.add(id);
  if (auto it = s.tunnels.find(id); it != s.tunnels.end()) {
    rec = it->second;
    s.tunnels.erase(it);
  }
  if (!established || node.empty()) return;
  auto& a = aggregate_locked(s, node);
  add(a.tunnel.samples, 1);
  add(a.tunnel.lifetime_ms_sum, lifetime_ms(rec ? rec->created : created));
  add(a.tunnel.tx_bytes_sum, total_tx);
  add(a.tunnel.rx_bytes_sum, total_rx);
  if (rec) {
    add(a.tunnel.upload_sum, rec->upload_sum);
    add(a.tunnel.upload_samples, rec->upload_samples);
    add(a.tunnel.download_sum, rec->download_sum);
    add(a.tunnel.download_samples, rec->download_samples);
  }
  if (sat_add(total_tx, total_rx) <= 1023) add(a.low_total_bytes_disconnects, 1);
}

void start_active_proxy(std::uint64_t flow_id, const std::string& node, WallTime created) {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  if (s.closed_proxies.contains(flow_id)) return;
  s.proxies.try_emplace(flow_id, ActiveProxy{created});
}

void update_active_proxy(std::uint64_t flow_id, const std::string&, WallTime created, std::uint64_t tx_speed,
                         std::uint64_t rx_speed, std::uint64_t, std::uint64_t) {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  if (s.closed_proxies.contains(flow_id)) return;
  ActiveProxy& p = s.proxies.try_emplace(flow_id, ActiveProxy{created}).first->second;
  if (tx_speed > 0) {
    add(p.upload_sum, tx_speed);
    add(p.upload_samples, 1);
  }
  if (rx_speed > 0) {
    add(p.download_sum, rx_speed);
    add(p.download_samples, 1);
  }
}

void close_proxy_stats(std::uint64_t flow_id, const std::optional<std::string>& node, bool proxy_mode,
                       std::uint8_t status, WallTime created, std::uint64_t tx, std::uint64_t rx) {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  std::optional<ActiveProxy> rec;
  s.closed_proxies.add(flow_id);
  if (auto it = s.proxies.find(flow_id); it != s.proxies.end()) {
    rec = it->second;
    s.proxies.erase(it);
  }
  if (!proxy_mode || !node || status == 1) return;
  auto& a = aggregate_locked(s, *node);
  add(a.proxy.samples, 1);
  add(a.proxy.lifetime_ms_sum, lifetime_ms(rec ? rec->created : created));
  add(a.proxy.tx_bytes_sum, tx);
  add(a.proxy.rx_bytes_sum, rx);
  if (rec) {
    add(a.proxy.upload_sum, rec->upload_sum);
    add(a.proxy.upload_samples, rec->upload_samples);
    add(a.proxy.download_sum, rec->download_sum);
    add(a.proxy.download_samples, rec->download_samples);
  }
  if (tx == 0 && rx == 0) add(a.zero_transfer, 1);
  if (rx == 0) {
    add(a.zero_download, 1);
    if (tx >= 1024) {
      add(a.abnormal, 1);
    } else {
      add(a.low_total_bytes, 1);
      add(a.abnormal, 1);
    }
  } else if (sat_add(tx, rx) <= 1023) {
    add(a.low_total_bytes, 1);
    add(a.abnormal, 1);
  }
}

// ---- reporting ----

std::optional<HealthStatisticsReport> health_aggregates_snapshot() {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  if (s.pending || s.aggregates.empty()) return std::nullopt;
  AggregateMap taken;
  taken.swap(s.aggregates);
  HealthStatisticsReport report;
  for (auto& [key, agg] : taken) report.nodes.push_back(to_report(key, agg));
  std::sort(report.nodes.begin(), report.nodes.end(),
            [](const NodeHealthReport& a, const NodeHealthReport& b) {
              if (a.node != b.node) return a.node < b.node;
              if (a.net_type.has_value() != b.net_type.has_value()) return !a.net_type.has_value();
              return a.net_type.value_or("") < b.net_type.value_or("");
            });
  s.pending = std::move(taken);
  return report;
}

void drop_pending_health() {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  s.pending.reset();
}

void restore_health_aggregates() {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.pending) return;
  for (auto& [key, agg] : *s.pending) s.aggregates[key].merge(agg);
  s.pending.reset();
}

std::vector<UsageRow> health_usage() {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  std::vector<UsageRow> rows;
  rows.push_back({"health.report", map_capacity(s.aggregates), s.aggregates.size(), 640});
  if (s.pending)
    rows.push_back({"health.pending", map_capacity(*s.pending), s.pending->size(), 640});
  else
    rows.push_back({"health.pending", 0, 0, 640});
  rows.push_back({"health.active_tunnels", map_capacity(s.tunnels), s.tunnels.size(), 128});
  rows.push_back({"health.active_proxy_connections", map_capacity(s.proxies), s.proxies.size(), 112});
  return rows;
}

void reset_health_for_tests() {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  s.aggregates.clear();
  s.tunnels.clear();
  s.proxies.clear();
  s.pending.reset();
  s.closed_tunnels.clear();
  s.closed_proxies.clear();
}

std::vector<std::uint8_t> encode_health_report(const HealthStatisticsReport& r) {
  tavo::msgpack::Writer w;
  w.map_header(5);
  put_field(w, "version", r.version);
  put_field(w, "tunnel_idle_threshold_ms", r.tunnel_idle_threshold_ms);
  put_field(w, "tunnel_low_total_bytes_threshold", r.tunnel_low_total_bytes_threshold);
  put_field(w, "proxy_low_total_bytes_threshold", r.proxy_low_total_bytes_threshold);
  w.str("nodes");
  w.array_header(static_cast<std::uint32_t>(r.nodes.size()));
  static const char* ms_names[2][5] = {
      {"tunnel_connect_ms_le_100", "tunnel_connect_ms_le_300", "tunnel_connect_ms_le_1000",
       "tunnel_connect_ms_le_3000", "tunnel_connect_ms_gt_3000"},
      {"tunnel_handshake_ms_le_100", "tunnel_handshake_ms_le_300", "tunnel_handshake_ms_le_1000",
       "tunnel_handshake_ms_le_3000", "tunnel_handshake_ms_gt_3000"}};
  static const char* dl_names[5] = {"tunnel_active_download_bps_le_128k",
                                    "tunnel_active_download_bps_le_512k", "tunnel_active_download_bps_le_2m",
                                    "tunnel_active_download_bps_le_8m", "tunnel_active_download_bps_gt_8m"};
  static const char* fail_names[2][4] = {
      {"tunnel_connect_failure_timeout_count", "tunnel_connect_failure_io_count",
       "tunnel_connect_failure_protocol_count", "tunnel_connect_failure_other_count"},
      {"tunnel_handshake_failure_timeout_count", "tunnel_handshake_failure_io_count",
       "tunnel_handshake_failure_protocol_count", "tunnel_handshake_failure_other_count"}};
  for (const NodeHealthReport& n : r.nodes) {
    w.map_header(63);
    w.str("node");
    w.str(n.node);
    put_field(w, "dns_request_attempts", n.dns_request_attempts);
    put_field(w, "dns_request_successes", n.dns_request_successes);
    put_field(w, "tunnel_connect_attempts", n.tunnel_connect_attempts);
    put_field(w, "tunnel_connect_successes", n.tunnel_connect_successes);
    put_field(w, "tunnel_connect_average_ms", n.tunnel_connect_average_ms);
    put_field(w, "tunnel_handshake_attempts", n.tunnel_handshake_attempts);
    put_field(w, "tunnel_handshake_successes", n.tunnel_handshake_successes);
    put_field(w, "tunnel_handshake_average_ms", n.tunnel_handshake_average_ms);
    put_field(w, "tunnel_connection_samples", n.tunnel_connection_samples);
    put_field(w, "tunnel_average_lifetime_ms", n.tunnel_average_lifetime_ms);
    put_field(w, "tunnel_average_tx_bytes", n.tunnel_average_tx_bytes);
    put_field(w, "tunnel_average_rx_bytes", n.tunnel_average_rx_bytes);
    put_field(w, "tunnel_average_upload_bps_when_active", n.tunnel_average_upload_bps_when_active);
    put_field(w, "tunnel_average_download_bps_when_active", n.tunnel_average_download_bps_when_active);
    put_field(w, "tunnel_idle_over_threshold_count", n.tunnel_idle_over_threshold_count);
    put_field(w, "tunnel_low_total_bytes_disconnect_count", n.tunnel_low_total_bytes_disconnect_count);
    put_field(w, "proxy_connect_attempts", n.proxy_connect_attempts);
    put_field(w, "proxy_connect_successes", n.proxy_connect_successes);
    put_field(w, "proxy_connection_samples", n.proxy_connection_samples);
    put_field(w, "proxy_average_lifetime_ms", n.proxy_average_lifetime_ms);
    put_field(w, "proxy_average_tx_bytes", n.proxy_average_tx_bytes);
    put_field(w, "proxy_average_rx_bytes", n.proxy_average_rx_bytes);
    put_field(w, "proxy_average_upload_bps_when_active", n.proxy_average_upload_bps_when_active);
    put_field(w, "proxy_average_download_bps_when_active", n.proxy_average_download_bps_when_active);
    put_field(w, "proxy_zero_transfer_disconnect_count", n.proxy_zero_transfer_disconnect_count);
    put_field(w, "proxy_zero_download_disconnect_count", n.proxy_zero_download_disconnect_count);
    put_field(w, "proxy_low_total_bytes_disconnect_count", n.proxy_low_total_bytes_disconnect_count);
    put_field(w, "tunnel_connect_canceled_count", n.tunnel_connect_canceled_count);
    put_field(w, "tunnel_handshake_canceled_count", n.tunnel_handshake_canceled_count);
    put_field(w, "proxy_connect_canceled_count", n.proxy_connect_canceled_count);
    for (int i = 0; i < 5; ++i) put_field(w, ms_names[0][i], n.tunnel_connect_ms[i]);
    for (int i = 0; i < 5; ++i) put_field(w, ms_names[1][i], n.tunnel_handshake_ms[i]);
    for (int i = 0; i < 5; ++i) put_field(w, dl_names[i], n.tunnel_active_download_bps[i]);
    for (int i = 0; i < 4; ++i) put_field(w, fail_names[0][i], n.tunnel_connect_failure[i]);
    for (int i = 0; i < 4; ++i) put_field(w, fail_names[1][i], n.tunnel_handshake_failure[i]);
    put_field(w, "probe_attempts", n.probe_attempts);
    put_field(w, "probe_successes", n.probe_successes);
    put_field(w, "probe_average_ms", n.probe_average_ms);
    put_field(w, "tunnel_upload_speed_samples", n.tunnel_upload_speed_samples);
    put_field(w, "tunnel_download_speed_samples", n.tunnel_download_speed_samples);
    put_field(w, "proxy_upload_speed_samples", n.proxy_upload_speed_samples);
    put_field(w, "proxy_download_speed_samples", n.proxy_download_speed_samples);
    put_field(w, "proxy_abnormal_disconnect_count", n.proxy_abnormal_disconnect_count);
    w.str("net_type");
    if (n.net_type)
      w.str(*n.net_type);
    else
      w.nil();
  }
  return w.take();
}

}  // namespace corvel::infra::registry
