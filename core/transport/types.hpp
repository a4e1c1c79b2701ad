// Records of the core's transport to the service API: endpoints and addresses,
// calls and their options, session headers, exchange replies, request timings,
// and the messages the transport sends to clients.
#pragma once

#include <array>
#include <chrono>
#include <tuple>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavo::transport {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

enum class FailureKind : std::uint8_t {
  none = 0, timed_out = 1, connection_failed = 2, not_addressable = 3, other = 4,
};

struct TransportFailure {
  std::string message;
  FailureKind kind = FailureKind::other;
};

enum class EndpointType : std::uint8_t { https = 0, vless = 1, no_dns = 2 };

struct Endpoint {
  std::string base_url;
  std::string ip;
  std::string domain;
  std::uint16_t port = 0;
  EndpointType type = EndpointType::https;
  bool operator==(const Endpoint&) const = default;
};

struct ConnectAddress {
  std::string host;
  std::string server_name;
  std::uint16_t port = 443;
  bool via_vless = false;
  bool operator==(const ConnectAddress&) const = default;
  bool operator<(const ConnectAddress& o) const {
    return std::tie(host, server_name, port, via_vless) <
           std::tie(o.host, o.server_name, o.port, o.via_vless);
  }
};

struct ApiTarget {
  Endpoint endpoint;
  ConnectAddress address;
  std::string key;
  std::optional<std::string> url;
  std::optional<std::string> domain_pattern;
  bool wildcard = false;
  bool operator==(const ApiTarget&) const = default;
};

// A base host: (scheme, host, port).
struct BaseHost {
  std::string scheme;
  std::string host;
  std::uint16_t port = 443;
  bool operator==(const BaseHost&) const = default;
};

// One logical service call.
struct HttpCall {
  std::string name;
  std::string path;
  Pairs headers;
  Pairs query;
  std::optional<std::string> host;
  std::optional<std::uint32_t> retries;
  std::optional<Millis> connect_timeout;
  std::optional<Millis> retry_interval;
  std::optional<Millis> request_timeout;
  SharedBytes body;
  std::optional<std::uint16_t> port;
  std::uint8_t method = 0;  // 0 GET, 1 POST
  bool raw = false;
  bool download_fallback = false;
  bool idempotent = true;
  bool never_unauthorised = false;
  bool passive = false;
  std::uint8_t client_kind = 0;  // 0 or 2
};

struct CallOptions {
  std::string name;
  Millis connect_timeout{5000};
  Millis retry_interval{1000};
  Millis request_timeout{2000};
  std::uint32_t retries = 3;
  bool raw = false;
  bool follow_redirects = true;
  bool quiet = false;
  bool idempotent = true;
  bool suppress_unauthorised = false;
  bool passive = false;
  std::uint8_t client_kind = 0;
  std::uint8_t origin = 0;
};

// The request of one hop.
struct HttpRequest {
  std::string path;
  Pairs query;
  Pairs headers;
  std::optional<std::string> host;
  std::optional<std::string> server_name;
  SharedBytes body;
  std::optional<std::uint16_t> port;
  std::uint8_t method = 0;
};

struct SessionHeaders {
  std::string platform;
  std::string accept_language;
  std::string user_token;
  std::string user_agent;
  std::string device_id;
  std::string client_region;
  bool is_pad = false;
};

// The six locale texts from which accept-language and x-clientregion are made.
struct LocaleTexts {
  std::string store_region, mcc_region, locale_country, timezone_country, app_locale_tag,
      device_locale;
};

struct Envelope {
  std::string msg;
  SharedBytes data;
  std::int32_t code = 0;
};

struct ExchangeReply {
  std::string name;
  std::string target;
  std::string failure_message;
  Pairs headers;
  std::string api_host;
  std::string timings;
  std::optional<Envelope> envelope;
  SharedBytes body;
  std::uint64_t request_id = 0;
  std::uint16_t status = 0;
  std::uint32_t duration_ms = 0;
  std::uint8_t method = 0;
  bool unauthorised = false;
  std::uint8_t client_kind = 0;
  std::uint8_t origin = 0;
  FailureKind failure_kind = FailureKind::none;
};

struct RequestTiming {
  std::optional<std::uint64_t> wait_connection_ms, connect_establish_ms, request_headers_sent_ms,
      request_body_sent_ms, request_finished_ms, first_response_headers_ms,
      first_response_data_ms, response_completed_ms;
  std::uint64_t total_ms = 0;
  std::uint64_t attempt_total_ms = 0;
  std::uint32_t attempt = 1;
  std::uint32_t max_attempts = 1;
  std::uint8_t reused_connection = 2;  // 0 new, 1 reused, 2 not known yet
};

// ---- Messages to clients ----

struct LogLine {
  std::uint64_t request_id = 0;
  std::uint8_t level = 1;  // 0 debug, 1 info, 2 warning, 3 error
  std::uint8_t category = 0;
  std::string text;
};

// Kind 2: an encoded host call that the client forwards unchanged.
struct HostCallBytes {
  Bytes bytes;
};

struct EndpointEntry {
  Endpoint endpoint;
  bool current = false;
  std::string host_text;
};

// Kind 3.
struct EndpointListReply {
  std::uint64_t request_id = 0;
  bool success = false;
  std::vector<EndpointEntry> entries;
};

// Kind 4: endpoint values for the client to persist.
struct PersistEndpoint {
  std::optional<std::string> resolved_base_url, wildcard_label, resolved_endpoint;
};

struct ApiSpeedTestEntry {
  std::string key;
  std::optional<std::string> domain;
  std::optional<std::string> error;
  bool has_latency = false;
  std::uint32_t latency_ms = 0;
  bool has_status = false;
  std::uint16_t status = 0;
  std::uint32_t elapsed_ms = 0;
  bool wildcard = false;
  bool from_base_list = false;
  bool reused = false;
  bool selected = false;
  EndpointType endpoint_type = EndpointType::https;
  std::uint8_t error_kind = 0;  // 0 none, 1 failed, 2 timed out
};

// Kind 12.
struct ApiSpeedTestReport {
  std::uint8_t trigger = 0;  // 0 startup, 1 reselect, 2 manual
  bool vpn_connected = false;
  std::vector<ApiSpeedTestEntry> entries;
};

struct ProbeStepReport {
  std::string stage;
  std::uint64_t micros = 0;
};

// Kind 11.
struct ProbeReply {
  std::uint64_t session_id = 0;
  std::uint8_t outcome = 0;  // 0 ok, 1 failed, 2 cancelled
  std::vector<ProbeStepReport> steps;
  std::string stage;
  std::string error;
};

// The variant index is not the reply kind; use message_kind().
using TransportMessage = std::variant<ExchangeReply, LogLine, HostCallBytes, EndpointListReply,
                                      PersistEndpoint, ProbeReply, ApiSpeedTestReport>;
int message_kind(const TransportMessage& m);

// Where the transport's messages go. Implemented by the operation table side.
class ClientSink {
 public:
  virtual ~ClientSink() = default;
  // To that client only (dropped when it is gone or no client is given).
  virtual bool send_to_client(std::optional<std::uint64_t> client, TransportMessage msg) = 0;
  // To that client while it is active, else to the newest active client.
  // Returns whether it was delivered and to which client.
  virtual std::pair<bool, std::uint64_t> route(std::optional<std::uint64_t> client,
                                               TransportMessage msg) = 0;
  // Whether the VPN is connected (for speed-test reports).
  virtual bool vpn_connected() { return false; }
};

// Values of the service and its nodes that are configuration, not code.
struct TransportSettings {
  // REALITY parameters of the API proxy (public key: 43 characters of
  // unpadded URL-safe base64) and the VLESS user id used toward it.
  std::string reality_public_key;
  std::array<std::uint8_t, 8> reality_short_id{};
  std::array<std::uint8_t, 16> vless_user_id{};
  std::string api_pseudo_host = "api.internal";
  std::uint16_t api_pseudo_port = 443;
  // Probe targets.
  std::string probe_domain = "probe.invalid";
  std::string probe_quic_server_name = "probe.invalid";
  std::string yamux_pseudo_host = "yamux.internal";
  std::string check_host = "connectivity-check.invalid";
  // Limits on what a response may make the core hold.
  std::size_t max_body_bytes = 64u << 20;
  std::size_t max_decoded_body_bytes = 64u << 20;
  // Time limit of a ping through a VLESS/REALITY node.
  Millis vless_ping_timeout{5000};
  // How long the domain waits for the host's answer to a tunnel, rules or VPN call.
  Millis host_call_timeout{45000};
};

}  // namespace tavo::transport
