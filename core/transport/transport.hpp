// The core's HTTP client to the service API: the request driver with retries,
// redirects and failover, endpoint selection with ping and ranking, the
// endpoint switch, and the connection pools of the two client kinds.
#pragma once

#include "core/transport/connect.hpp"
#include "core/transport/pool.hpp"
#include "core/transport/reality_vless.hpp"
#include "core/transport/types.hpp"

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavo::transport {

// Who asked, and where log lines and replies go.
struct CallContext {
  SessionHeaders headers;
  std::optional<std::uint64_t> client;
  std::uint64_t request_id = 0;
};

struct SelectionHandle {
  std::atomic<bool> done{false};
  std::atomic<bool> tunnel_started{false};
};

struct LastBaseUrlCall {
  bool delivered = false;
  std::uint64_t client = 0;
  Bytes bytes;
};

struct EndpointState {
  std::optional<LastBaseUrlCall> last_base_url_call;
  std::vector<std::string> host_list;
  std::vector<Endpoint> endpoints;
  std::vector<ApiTarget> candidates;
  std::optional<ConnectAddress> custom_base_address;
  bool custom_base_overrides = false;
  std::optional<BaseHost> resolved_base_url;
  std::optional<ConnectAddress> current_address;
  std::optional<std::string> wildcard_label;
  std::optional<ApiTarget> current_target;
  std::uint64_t generation = 0;
  std::shared_ptr<SelectionHandle> running_selection;
  bool armed = false;
  bool committed_before = false;
  bool ignore_storage_host = false;
};

// The endpoint values of a transport configuration.
struct TransportConfig {
  std::vector<std::string> host_list;
  std::optional<std::string> custom_base_url;
  std::optional<std::string> resolved_base_url;   // stored "resolved_base_url_for_app"
  std::optional<std::string> wildcard_label;      // stored "api_client_wildcard_label"
  std::optional<std::string> resolved_endpoint;   // stored "resolved_endpoint_for_app" ("v1:{...}")
  bool ignore_storage_host = false;
};

struct SendResult {
  std::optional<std::uint64_t> response_ms;
  ExchangeReply reply;
  bool reused = false;
};

struct PingResult {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::size_t index = 0;
  std::optional<std::string> error;
  bool has_status = false;
  std::uint16_t status = 0;
  std::uint32_t elapsed_ms = 0;
  bool reused = false;
  std::uint8_t error_kind = 0;
};

struct SwitchResult {
  std::vector<TransportMessage> messages;
  std::string log_text;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // `ex` must run one handler at a time (the core runtime's single thread). `opener` makes the
  // pools' connections (make_default_opener for direct TLS and VLESS/REALITY nodes), `vless`
  // is the handshake the endpoint pings use.
  Transport(asio::any_io_executor ex, std::shared_ptr<ClientSink> sink, TransportSettings settings, Opener opener,
            VlessHandshake vless);

  asio::any_io_executor executor() const { return ex_; }
  const TransportSettings& settings() const { return settings_; }
  ClientSink& sink() { return *sink_; }

  // A new endpoint generation from the configuration; pools are emptied.
  void apply_config(const TransportConfig& cfg);
  std::uint64_t next_request_id() { return request_counter_.fetch_add(1); }

  // One logical call; always ends with a reply.
  asio::awaitable<SendResult> send(CallContext ctx, HttpRequest req, CallOptions opts);

  // Endpoint selection.
  asio::awaitable<bool> run_endpoint_selection(CallContext ctx, std::uint64_t generation,
                                               std::shared_ptr<SelectionHandle> handle,
                                               std::uint8_t client_kind, std::uint8_t trigger);
  // The job of "select endpoint": answers with the candidates.
  asio::awaitable<EndpointListReply> select_endpoint(CallContext ctx, bool force);
  // The job of "switch endpoint".
  asio::awaitable<std::optional<EndpointListReply>> switch_endpoint(CallContext ctx, Endpoint endpoint);
  asio::awaitable<std::vector<std::pair<Endpoint, Endpoint>>> fetch_endpoints(
      std::vector<BaseHost> base_hosts, CallContext ctx, std::uint64_t generation);
  asio::awaitable<PingResult> ping_endpoint(std::size_t index, ApiTarget target, CallContext ctx,
                                            std::uint8_t client_kind);
  // Waits until the running selection (if any) has finished.
  asio::awaitable<void> wait_selection();
  // Marks the running selection: the tunnel started while it ran.
  bool mark_tunnel_started();
  // 2 while no selection runs, else the state's ignore_storage_host flag (0 or 1).
  std::uint8_t selection_state();
  // The host call that the last commit of this generation handed on, if any.
  std::optional<LastBaseUrlCall> endpoint_snapshot();

  std::size_t clear_pool(std::uint8_t client_kind);
  ConnectionPool& pool(std::uint8_t client_kind) { return client_kind == 2 ? common_ : business_; }

  // A copy of the endpoint state (tests and diagnostics).
  EndpointState snapshot();
  // Switch under the caller's lock.
  SwitchResult switch_endpoint_target(EndpointState& st, const ApiTarget& target,
                                      const std::string& reason);
  void commit_endpoint_selection(std::vector<TransportMessage> messages,
                                 std::optional<std::uint64_t> client, std::uint64_t generation);
  void failover_to_next_candidate(const ConnectAddress& failed, std::uint64_t generation,
                                  const std::string& reason, const CallContext& ctx);
  std::optional<ConnectAddress> selected_address(std::uint64_t generation);
  asio::awaitable<void> wait_selection_finished(std::uint64_t generation);

  // Whether a host belongs to the service (configured hosts, candidates, the
  // custom and resolved base hosts): only those hear the session headers.
  bool is_service_host(const std::string& host);

 private:
  void log(const CallContext& ctx, bool quiet, std::uint8_t level, std::uint8_t category,
           std::string text);
  void notify_selection_finished();
  EndpointListReply candidates_reply(std::uint64_t request_id, bool success);

  asio::any_io_executor ex_;
  std::shared_ptr<ClientSink> sink_;
  TransportSettings settings_;
  Opener opener_;
  VlessHandshake vless_;
  std::atomic<std::uint64_t> request_counter_{1};
  ConnectionPool business_, common_;
  std::mutex state_m_;
  EndpointState state_;
  // Waiters for the selection-finished notification.
  std::mutex notify_m_;
  std::vector<std::weak_ptr<asio::steady_timer>> selection_waiters_;
};

}  // namespace tavo::transport
