// Client groups: the clients of one routing scope with their candidate order
// (probe ranking, node selection with its hold, per-client back-off), the
// three group operations that race the clients with hedged attempts (remote
// DNS, TCP streams, UDP lanes), and the probe sweeps that rank the clients.
// A group is what the routing rules, the DNS pipeline and the dataplane hold.
#pragma once

#include <asio/any_io_executor.hpp>

#include "lib/async/cancel.hpp"
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/dataplane/outbound.hpp"
#include "engine/dns/services.hpp"
#include "engine/proxy/client.hpp"
#include "engine/proxy/streams.hpp"
#include "engine/rules/clients.hpp"
#include "lib/async/clock.hpp"

namespace corvel::proxy {

struct NodeSelection {
  std::uint64_t index = 0;       // all ones: no serial
  std::uint64_t hold_until = 0;  // ms since the group's creation; 0 none, all ones without end
};

struct ProbeState {
  std::atomic<std::shared_ptr<const std::vector<std::size_t>>> ranking;
  std::atomic<std::shared_ptr<const std::chrono::steady_clock::time_point>> last_sweep;
  std::atomic<bool> running{false};
};

struct BackoffState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::atomic<std::uint32_t> failures{0};
};
void note_client_failure(BackoffState& s, std::chrono::steady_clock::time_point now);
void note_client_success(BackoffState& s);
bool cooldown_passed(BackoffState& s, std::chrono::steady_clock::time_point now);

// The failure of a group operation.
struct GroupFailure {
  std::optional<std::vector<ProxyClientError>> failures;  // none: no candidate
  std::string text() const;  // "no proxy support route" / "all client failed: [...]"
};

template <class T>
struct GroupSuccess {
  T value;
  std::size_t index = 0;
  ProxyClient client;
};
template <class T>
using GroupResult = std::variant<GroupSuccess<T>, GroupFailure>;

// Called with a node serial when a success went to a serial other than the
// held one.
using SelectionObserver = corvel::infra::Hook<void(const std::string& serial)>;

class Group final : public rules::ClientGroup,
                    public dataplane::ProxyOutbound,
                    public std::enable_shared_from_this<Group> {
 public:
  static std::shared_ptr<Group> assemble(ClientList list, std::chrono::seconds probe_interval,
                                         SelectionObserver observer, asio::any_io_executor ex);
  ~Group() override;

  // rules::ClientGroup (node serials).
  void optimize_client(const std::optional<rules::Text>& serial, bool auto_flag) override;
  bool advance_node() override { return next_client(); }
  std::optional<rules::Text> current_node() const override;
  std::vector<rules::Text> node_names() const override;
  // DNS through the group (the clients' hosts name them in DNS traces).
  asio::awaitable<rules::GroupDnsResult> remote_query_dns(std::vector<std::uint8_t> query,
                                                          std::uint16_t record_type) override;
  bool group_supports_family(int family) const override;
  // One forced probe sweep: true when some client reached the probe target.
  asio::awaitable<bool> probe_connectivity() override { co_return !co_await probe_clients(true); }
  std::vector<std::string> client_names() const override;

  // dataplane::ProxyOutbound: the flows' way through the group (TCP streams
  // and UDP lanes by the destination's family); errors are the group
  // failure's text.
  std::vector<std::string> clients_snapshot() const override;
  asio::awaitable<std::variant<std::unique_ptr<dataplane::ProxyStream>, std::string>> start_proxy_stream(
      Endpoint target, std::optional<std::string> domain, bool resolve_at_node) override;
  asio::awaitable<std::variant<dataplane::ProxyLane, std::string>> start_proxy_datagram(
      Endpoint target, std::optional<std::string> domain, bool resolve_at_node) override;

  // The group operations.
  asio::awaitable<GroupResult<Bytes>> query_dns(Bytes query, int family, bool label);
  asio::awaitable<GroupResult<ProxiedStream>> start_proxy_stream(FlowTarget target, int family, bool label);
  asio::awaitable<GroupResult<UdpLane>> start_proxy_datagram(FlowTarget target, int family, bool label);

  // Selection and candidates.
  std::vector<std::size_t> select_query_clients(int family);
  std::uint64_t follow_client(std::uint64_t serial_index);
  bool next_client();
  std::optional<std::string> selected_serial() const;
  std::vector<ProxyClient> clients() const { return clients_; }
  const std::vector<std::string>& node_serials() const { return serials_; }
  std::uint64_t serial_index_of(std::size_t client) const { return serial_index_[client]; }
  NodeSelection selection() const { return *selection_.load(); }
  BackoffState& backoff(std::size_t i) { return *backoff_[i]; }
  std::shared_ptr<const std::vector<std::size_t>> ranking() const { return probe_->ranking.load(); }

  // Probe sweeps: a forced one completes with true when every client failed.
  asio::awaitable<bool> probe_clients(bool force);
  void schedule_probe_sweep();
  // Replaces the attempt work (tests: scripted attempts instead of real clients).
  using Attempt =
      std::function<asio::awaitable<std::variant<std::monostate, ProxyClientError>>(const ProxyClient&)>;
  // Time before a further attempt starts without an outcome.
  void set_hedge_delay(std::chrono::milliseconds d) { hedge_delay_ = d; }
  // The clock of hedging, back-off and the selection hold (tests: a virtual
  // one); set before the group is used.
  void set_clock(tavo::async::Clock& c) {
    clock_ = &c;
    created_ = c.now();
  }
  template <class T>
  asio::awaitable<GroupResult<T>> run_task(
      int family, bool label,
      std::function<asio::awaitable<std::variant<T, ProxyClientError>>(const ProxyClient&)> work);

 private:
  explicit Group(SelectionObserver observer) : observer_(std::move(observer)) {}
  std::uint64_t elapsed_ms() const;
  void note_label(const std::string& host, bool success);

  std::vector<std::unique_ptr<BackoffState>> backoff_;
  std::vector<std::string> serials_;
  std::vector<std::uint64_t> serial_index_;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::atomic<std::shared_ptr<const NodeSelection>> selection_;
  std::chrono::seconds probe_interval_{300};
  std::vector<ProxyClient> clients_;
  std::vector<std::string> client_serials_;
  std::shared_ptr<ProbeState> probe_ = std::make_shared<ProbeState>();
  // Cancelled when the group goes: a sweep still running is abandoned.
  tavo::async::CancelToken sweep_stop_;
  SelectionObserver observer_;
  asio::any_io_executor ex_;
  std::chrono::milliseconds hedge_delay_{250};
  tavo::async::Clock* clock_ = &tavo::async::system_clock();
};

// The group's proxy operations, or null for a group that is not a proxy group.
std::shared_ptr<Group> proxy_group_of(const std::shared_ptr<rules::ClientGroup>& group);

}  // namespace corvel::proxy
