// Per-node health aggregates and the health statistics report sent to the service.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace corvel::infra::registry {

using WallTime = std::chrono::system_clock::time_point;
using u128 = unsigned __int128;

// Network type codes: 0 wifi, 1 cellular, 2 ethernet, 3 other, 4 none.
using NetTypeReader = std::uint8_t (*)();
// Installs the reader of the engine's network-type setting (default: always 4).
void set_net_type_reader(NetTypeReader reader);

// Timeout to Other (0 to 3) follow the slot order of the four-entry failure arrays in
// NodeHealthReport. Success (4) and Canceled (6) lie past the end of those arrays, so neither may
// be used as an index into them.
enum class AttemptOutcome : std::uint8_t {
  Timeout = 0,
  Io = 1,
  Protocol = 2,
  Other = 3,
  Success = 4,
  Canceled = 6
};

// Standard I/O error kinds, as far as connect and handshake classification needs them.
enum class IoErrorKind {
  TimedOut,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  UnexpectedEof,
  InvalidInput,
  InvalidData,
  Other,
  Unknown
};
IoErrorKind io_error_kind(const std::error_code& ec);
// Both classifiers take the portable kind rather than the error_code, so platform error values are
// translated in one place, io_error_kind. Connect and handshake are kept apart because the same
// kind may deserve a different outcome in each phase.
AttemptOutcome classify_connect_error(IoErrorKind kind);
AttemptOutcome classify_handshake_error(IoErrorKind kind);

// Counters start at zero, while averages are optional, so "no average" stays distinct from a
// measured average of 0.0.
struct NodeHealthReport {
  std::string node;
  std::uint64_t dns_request_attempts = 0, dns_request_successes = 0;
  std::uint64_t tunnel_connect_attempts = 0, tunnel_connect_successes = 0;
  std::optional<double> tunnel_connect_average_ms;
  std::uint64_t tunnel_handshake_attempts = 0, tunnel_handshake_successes = 0;
  std::optional<double> tunnel_handshake_average_ms;
  std::uint64_t tunnel_connection_samples = 0;
  std::optional<double> tunnel_average_lifetime_ms, tunnel_average_tx_bytes, tunnel_average_rx_bytes,
      tunnel_average_upload_bps_when_active, tunnel_average_download_bps_when_active;
  std::uint64_t tunnel_idle_over_threshold_count = 0, tunnel_low_total_bytes_disconnect_count = 0;
  std::uint64_t proxy_connect_attempts = 0, proxy_connect_successes = 0, proxy_connection_samples = 0;
  std::optional<double> proxy_average_lifetime_ms, proxy_average_tx_bytes, proxy_average_rx_bytes,
      proxy_average_upload_bps_when_active, proxy_average_download_bps_when_active;
  std::uint64_t proxy_zero_transfer_disconnect_count = 0, proxy_zero_download_disconnect_count = 0,
                proxy_low_total_bytes_disconnect_count = 0;
  // Cancellations have counters of their own because the failure arrays below hold no slot for
  // them.
  std::uint64_t tunnel_connect_canceled_count = 0, tunnel_handshake_canceled_count = 0,
                proxy_connect_canceled_count = 0;
  // Four upper bounds plus one overflow slot make five entries. A connect of 3001 ms is past the
  // last bound and belongs in slot 4; one of exactly 3000 ms still fits slot 3.
  std::array<std::uint64_t, 5> tunnel_connect_ms{};  // le_100, le_300, le_1000, le_3000, gt_3000
  std::array<std::uint64_t, 5> tunnel_handshake_ms{};
  std::array<std::uint64_t, 5> tunnel_active_download_bps{};  // le_128k, le_512k, le_2m, le_8m, gt_8m
  // Indexed by AttemptOutcome values 0 to 3, so a new failure outcome needs a new slot here and in
  // the handshake array.
  std::array<std::uint64_t, 4> tunnel_connect_failure{};      // timeout, io, protocol, other
  std::array<std::uint64_t, 4> tunnel_handshake_failure{};
  std::uint64_t probe_attempts = 0, probe_successes = 0;
  std::optional<double> probe_average_ms;
  // Counted per direction and apart from the connection samples, so a speed average need not rest
  // on as many samples as the lifetime average.
  std::uint64_t tunnel_upload_speed_samples = 0, tunnel_download_speed_samples = 0,
                proxy_upload_speed_samples = 0, proxy_download_speed_samples = 0;
  std::uint64_t proxy_abnormal_disconnect_count = 0;
  std::optional<std::string> net_type;
};

// The thresholds travel with the counts they qualify, so a reader can interpret the idle and
// low-byte counters without knowing the sender's settings. The idle default of 30000 ms is 30
// seconds.
struct HealthStatisticsReport {
  std::uint8_t version = 3;
  std::uint64_t tunnel_idle_threshold_ms = 30000;
  std::uint64_t tunnel_low_total_bytes_threshold = 1024;
  std::uint64_t proxy_low_total_bytes_threshold = 1024;
  std::vector<NodeHealthReport> nodes;
};

// The report's MessagePack body (maps with named fields, smallest integer forms).
std::vector<std::uint8_t> encode_health_report(const HealthStatisticsReport& report);

// ---- attempt recording (proxy clients) ------------------------------------------------
class TunnelAttempt {
 public:
  TunnelAttempt() = default;
  TunnelAttempt(std::string node, std::uint8_t kind) : node_(std::move(node)), kind_(kind) {}
  // Declaring the moves removes the implicit copies, so one attempt can't end up being reported by
  // two objects.
  TunnelAttempt(TunnelAttempt&& o) noexcept;
  TunnelAttempt& operator=(TunnelAttempt&& o) noexcept;
  ~TunnelAttempt();
  friend void succeed_tunnel_attempt(TunnelAttempt& g, std::chrono::nanoseconds duration);
  friend void finish_tunnel_attempt(TunnelAttempt& g, std::chrono::nanoseconds duration,
                                    AttemptOutcome outcome);

 private:
  std::string node_;
  std::uint8_t kind_ = 0;  // 0 connect, 1 handshake
  bool finished_ = true;
  friend TunnelAttempt begin_tunnel_connect(std::string node);
  friend TunnelAttempt begin_tunnel_handshake(std::string node);
};
TunnelAttempt begin_tunnel_connect(std::string node);
TunnelAttempt begin_tunnel_handshake(std::string node);
void succeed_tunnel_attempt(TunnelAttempt& g, std::chrono::nanoseconds duration);
void finish_tunnel_attempt(TunnelAttempt& g, std::chrono::nanoseconds duration, AttemptOutcome outcome);

class ProxyConnectAttempt {
 public:
  ProxyConnectAttempt() = default;
  // A named attempt starts open (done_ false), while a default-constructed one starts done because
  // it has no node to report on.
  explicit ProxyConnectAttempt(std::string node) : node_(std::move(node)), done_(false) {}
  ProxyConnectAttempt(ProxyConnectAttempt&& o) noexcept;
  ProxyConnectAttempt& operator=(ProxyConnectAttempt&& o) noexcept;
  ~ProxyConnectAttempt();
  friend void succeed_proxy_connect(ProxyConnectAttempt& g);
  // Takes neither duration nor outcome, in line with the report, which holds no connect latency or
  // failure breakdown for proxy connects.
  friend void fail_proxy_connect(ProxyConnectAttempt& g);

 private:
  std::string node_;
  bool done_ = true;
};
ProxyConnectAttempt begin_proxy_connect(std::string node);
void succeed_proxy_connect(ProxyConnectAttempt& g);
void fail_proxy_connect(ProxyConnectAttempt& g);

void record_dns_request(const std::string& node, bool success);
// There is no separate success flag: whether a duration is present is all that tells one probe of
// a node from another.
void record_probe(const std::string& node, std::optional<std::chrono::nanoseconds> duration);

// ---- tunnel and proxy-connection accounting (connection registry) ------------------------
void start_active_tunnel(std::uint64_t id, const std::string& node, WallTime created);
// Receives both the bytes since the previous sample and the running totals. The registry calls it
// for established tunnels only, after releasing its table lock.
void sample_active_tunnel(std::uint64_t id, const std::string& node, WallTime created, std::uint64_t tx_delta,
                          std::uint64_t rx_delta, std::uint64_t total_tx, std::uint64_t total_rx);
// The registry calls this for tunnels that never got established too, which is why the flag is
// passed along.
void close_tunnel_stats(std::uint64_t id, const std::string& node, bool established, WallTime created,
                        std::uint64_t total_tx, std::uint64_t total_rx);
// Called when a proxy flow gets its node. The time passed is the flow's creation, not the moment
// the node was chosen.
void start_active_proxy(std::uint64_t flow_id, const std::string& node, WallTime created);
void update_active_proxy(std::uint64_t flow_id, const std::string& node, WallTime created,
                         std::uint64_t tx_speed, std::uint64_t rx_speed, std::uint64_t total_tx,
                         std::uint64_t total_rx);
// Closing figures of a proxied flow. Only flows with a node whose status is not
// "connecting" count; the flow's active record is always removed.
void close_proxy_stats(std::uint64_t flow_id, const std::optional<std::string>& node, bool proxy_mode,
                       std::uint8_t status, WallTime created, std::uint64_t total_tx, std::uint64_t total_rx);

// ---- reporting (runtime report task) -------------------------------------------------
std::optional<HealthStatisticsReport> health_aggregates_snapshot();
// Neither this call nor the restore below takes a report, so both act on process-wide state and a
// caller can't say which snapshot it means.
void drop_pending_health();
void restore_health_aggregates();

// For the flow table, cap and usage are numbers of entries, not bytes.
struct UsageRow {
  std::string name;
  std::uint64_t cap = 0, usage = 0, unit = 0;
};
std::vector<UsageRow> health_usage();

// Clears every aggregate, active record and pending table (tests only).
void reset_health_for_tests();

}  // namespace corvel::infra::registry
