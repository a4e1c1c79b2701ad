// The mesh's shared state in the engine (`MeshDataplane`) and what runs on it:
//   - the routing record (mesh network, mask, own address), the home-channel
//     slot with its up flag, the node name and the per-peer signal states;
//   - the channel manager of each established channel (signals, inbound
//     opens, the channel's end and the 90-second grace period after a lost
//     home channel);
//   - inbound streams served toward local services (TCP on 127.0.0.1, [::1]
//     or the engine's own address; UDP on 127.0.0.1), never toward the
//     engine's own listeners (console, local SOCKS5 proxy) and, when the
//     allow-list is set, only toward its ports; a refusal is OpenErr 4;
//   - the mesh routes the flows take: TCP and UDP over the home channel (or a
//     peer channel the route search opened);
//   - `MeshAccess` for the route decision;
//   - one task set that every task of the mesh runs in (channel tasks,
//     channel managers, inbound streams, relay pumps, the grace timer, the
//     driver's carrier attempts): `shut_down` closes it, cancels what waits,
//     and waits for the set to empty, so no task outlives a stopped mesh.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/dataplane/outbound.hpp"
#include "engine/infra/base/hook.hpp"
#include "engine/mesh/channel.hpp"
#include "engine/mesh/control.hpp"
#include "engine/mesh/punch_state.hpp"
#include "engine/mesh/settings.hpp"
#include "engine/rules/mesh_route.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/clock.hpp"
#include "lib/async/tracker.hpp"

namespace corvel::mesh {

class PunchManager;

inline constexpr auto kGracePeriod = std::chrono::seconds(90);
inline constexpr auto kOpenAckWait = std::chrono::seconds(10);
inline constexpr auto kLocalConnectWait = std::chrono::seconds(2);
inline constexpr auto kUdpIdle = std::chrono::seconds(30);
// How long a stopping mesh waits for its tasks.
inline constexpr auto kTaskDrain = std::chrono::seconds(3);

// The mesh control plane as the engine's service client reaches it.
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  // POSTs a MessagePack body to a path of the API base.
  virtual asio::awaitable<ControlResult> post(std::string path, Bytes body) = 0;
};

// Streams to the mesh service of another node, through a proxy client of one
// of that node's entries (a peer behind another node is reached over a channel
// on such a stream).
struct EntryStreamResult {
  std::unique_ptr<ByteStream> stream;
  bool build_failed = false;  // no client could be built for the entry
  std::string error;          // why the stream did not open
};
class EntryStreams {
 public:
  virtual ~EntryStreams() = default;
  // Whether there is a client factory to build entry clients from.
  virtual bool available() = 0;
  // `protocol` is the entry client's protocol code: 0 HTTP/2, 1 VLESS (or
  // yamux, when the node is in the yamux list), anything else QUIC lanes.
  virtual asio::awaitable<EntryStreamResult> open(const rules::SocketAddr& address,
                                                  const std::vector<std::string>& domains,
                                                  std::uint8_t protocol) = 0;
};

// The local-address setting and the engine's own listener ports, read per use.
struct LocalFacts {
  corvel::infra::Hook<std::optional<asio::ip::address_v4>()> local_ipv4;  // none when unset
  corvel::infra::Hook<std::vector<std::uint16_t>()> own_ports;
};

// Whether a peer may reach this local port.
bool port_served(std::uint16_t port, const MeshSettings& settings,
                 const std::vector<std::uint16_t>& own_ports);
// The first of 127.0.0.1, [::1] and the local IPv4 address that accepts within 2 s each.
asio::awaitable<std::optional<asio::ip::tcp::socket>> connect_local_tcp(
    std::uint16_t port, std::optional<asio::ip::address_v4> local, tavo::async::Clock& clock);
// A socket on 127.0.0.1 (ephemeral port) connected to 127.0.0.1:port.
std::optional<asio::ip::udp::socket> bind_local_udp(asio::any_io_executor ex, std::uint16_t port);
asio::awaitable<bool> send_local_datagram(asio::ip::udp::socket& socket,
                                          std::span<const std::uint8_t> datagram);
// Relays between an accepted UDP stream and its local socket until an error,
// the end of the stream or 30 s without a datagram in either direction.
asio::awaitable<void> relay_inbound_udp(StreamHandle& handle, asio::ip::udp::socket& socket,
                                        tavo::async::Clock& clock);

class MeshDataplane : public std::enable_shared_from_this<MeshDataplane> {
 public:
  struct Options {
    asio::any_io_executor executor;
    tavo::async::Clock* clock = &tavo::async::system_clock();
    MeshSettings settings;
    LocalFacts local;
    std::shared_ptr<ControlPlane> control;
    // None: peers behind other nodes have no route.
    std::shared_ptr<EntryStreams> entries;
  };
  static std::shared_ptr<MeshDataplane> create(Options options);

  const MeshSettings& settings() const { return options_.settings; }
  asio::any_io_executor executor() const { return options_.executor; }
  tavo::async::Clock& clock() const { return *options_.clock; }
  ControlPlane& control() const { return *options_.control; }
  const std::shared_ptr<EntryStreams>& entry_streams() const { return options_.entries; }
  // The stream-buffer budgets every channel of this mesh draws from.
  const BudgetPair& budgets() const { return budgets_; }

  // Routing record. An unparsable text turns mesh routing off (warning); the
  // own address is stored in every case.
  void apply_mesh_cidr(std::string_view text, std::uint32_t own);
  bool in_mesh_cidr(std::uint32_t address) const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> mesh_network() const;
  std::uint32_t own_address() const { return own_.load(); }

  // Home channel.
  void publish_home(std::shared_ptr<MeshChannel> channel, std::string node);
  std::shared_ptr<MeshChannel> home_channel() const;
  bool channel_up() const;
  std::string node_name() const;

  // The driver's stop token (empty while no driver runs).
  void set_driver_token(std::optional<tavo::async::CancelToken> token);
  std::optional<tavo::async::CancelToken> driver_token() const;

  // Starts the channel manager; `node` names a peer channel, none the home channel.
  void spawn_channel_manager(std::shared_ptr<MeshChannel> channel, std::shared_ptr<EventQueue> events,
                             std::optional<std::string> node);
  // Serves one inbound open (TCP or UDP) toward the local side.
  asio::awaitable<void> serve_inbound_stream(std::shared_ptr<MeshChannel> channel,
                                             ChannelEvent::InboundOpen open);

  // The route decision's view; the route search resolves peers through the control plane.
  std::shared_ptr<rules::MeshAccess> access();
  // The punch manager's shared state: own address, direct paths, credential, overrides.
  const std::shared_ptr<PunchState>& punch() const { return punch_; }
  // Punch attempts toward peers (started by flows and by the peers' signals).
  const std::shared_ptr<PunchManager>& punch_manager() const { return punch_manager_; }
  // Cancels every punch task and closes every direct peer-to-peer path.
  void revoke_direct_paths() { punch_->revoke_direct_paths(); }

  std::size_t peer_signal_states() const;

  // The mesh's task set and its stop token (cancelled by `shut_down`).
  const std::shared_ptr<tavo::async::TaskTracker>& tasks() const { return tasks_; }
  const tavo::async::CancelToken& stop_token() const { return stop_; }
  // Runs a task of the mesh on a strand of its own; false (not run) once shut down.
  bool spawn(asio::awaitable<void> task);
  // Closes the task set, cancels the stop token, closes the home channel and
  // every direct path, then waits up to `bound` for the running tasks; true
  // when every one ended.
  asio::awaitable<bool> shut_down(std::chrono::milliseconds bound = kTaskDrain);

 private:
  explicit MeshDataplane(Options options) : options_(std::move(options)) {}
  asio::awaitable<void> run_channel_manager(std::shared_ptr<MeshChannel> channel,
                                            std::shared_ptr<EventQueue> events,
                                            std::optional<std::string> node);
  static asio::awaitable<void> close_p2p_after_grace(std::weak_ptr<MeshDataplane> weak,
                                                     tavo::async::CancelToken stop);
  // Empties the mesh address table (resolve answers and per-peer records of the route search).
  void forget_mesh_addresses();
  // Removes the node's entry from the peer-channel table while it still holds `channel`.
  void forget_peer_channel(const std::string& node, const MeshChannel* channel);
  // The route decision's view once made; null before.
  std::shared_ptr<rules::MeshAccess> made_access();

  Options options_;
  std::shared_ptr<tavo::async::TaskTracker> tasks_ = std::make_shared<tavo::async::TaskTracker>();
  tavo::async::CancelToken stop_;
  BudgetPair budgets_ = BudgetPair::make();
  std::shared_ptr<PunchState> punch_ = std::make_shared<PunchState>();
  std::shared_ptr<PunchManager> punch_manager_;
  mutable std::mutex record_mu_;
  bool present_ = false;
  std::uint32_t network_ = 0;
  std::uint32_t mask_ = 0;
  std::atomic<std::uint32_t> own_{0};
  std::atomic<bool> up_{false};
  std::atomic<std::shared_ptr<MeshChannel>> home_;
  mutable std::mutex node_mu_;
  std::string node_;
  mutable std::mutex token_mu_;
  std::optional<tavo::async::CancelToken> driver_token_;
  mutable std::mutex signals_mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<rules::PeerRecord>> signal_states_;
  // Made on first use; its route search holds the mesh address table.
  std::mutex access_mu_;
  std::shared_ptr<rules::MeshAccess> access_;
};

// A flow's route to one mesh peer: over the peer's direct path while one is
// open, otherwise over a channel.
class MeshPeerRoute final : public rules::MeshRoute, public dataplane::MeshTarget {
 public:
  // The flow's relay tasks run in `tasks`; `punch` holds the direct paths.
  MeshPeerRoute(std::shared_ptr<MeshChannel> channel, std::uint32_t peer,
                std::function<void(std::uint32_t)> evict, tavo::async::Clock& clock,
                std::shared_ptr<tavo::async::TaskTracker> tasks, std::shared_ptr<PunchState> punch = nullptr,
                std::shared_ptr<rules::PeerRecord> record = nullptr)
      : channel_(std::move(channel)),
        peer_(peer),
        evict_(std::move(evict)),
        clock_(clock),
        tasks_(std::move(tasks)),
        punch_(std::move(punch)),
        record_(std::move(record)) {}
  // 2 while the peer's direct path is open; otherwise the peer's cell (never 2).
  std::uint8_t path_state() const override;
  asio::awaitable<std::unique_ptr<ByteStream>> open_p2p_stream() override;
  asio::awaitable<void> open_mesh_tcp(dataplane::SocketAddr source, dataplane::SocketAddr target,
                                      std::unique_ptr<dataplane::TcpIngress> ingress) override;
  asio::awaitable<std::optional<dataplane::MeshDatagramPath>> open_relay_datagrams(
      std::uint16_t src_port, std::uint16_t dst_port) override;
  std::uint32_t peer() const { return peer_; }

 private:
  std::shared_ptr<MeshChannel> channel_;
  std::uint32_t peer_;
  std::function<void(std::uint32_t)> evict_;
  tavo::async::Clock& clock_;
  std::shared_ptr<tavo::async::TaskTracker> tasks_;
  std::shared_ptr<PunchState> punch_;
  std::shared_ptr<rules::PeerRecord> record_;
};

// Parses "a.b.c.d/len" into (network, mask); none when invalid.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_mesh_cidr(std::string_view text);

}  // namespace corvel::mesh
