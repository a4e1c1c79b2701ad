// Mesh route search: finds the channel that carries a flow to a mesh peer
// (home channel or a cached/opened peer channel) and starts hole punching.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/rules/records.hpp"
#include "engine/rules/route_decision.hpp"
#include "lib/async/sync.hpp"

namespace corvel::rules {

struct MeshEntry {
  std::string ip;
  std::uint16_t port = 0;
  // The entry's protocol code on the wire: 1 HTTP/2, 2 VLESS (yamux when the address is
  // a yamux one), 3 QUIC; any other code names no client this engine builds. The same
  // codes go out as the register request's `entry_protocol`. The mesh entry client
  // builder takes the code minus one (0 HTTP/2, 1 VLESS, else QUIC).
  std::uint8_t protocol = 0;
  std::vector<std::string> vless_domains;
};

struct ResolveResponse {
  std::int32_t code = 0;
  bool found = false;
  std::string node_serial;  // empty: none (absent or nil)
  std::vector<MeshEntry> entries;
  std::uint32_t ttl = 0;
};

Bytes encode_resolve_request(std::uint32_t mesh_ip);
// The two readings of a control-plane reply: first as `CodeOnly` (the error: the
// decoder's text), then, when the code is 0, as the resolve reply. Errors read
// "decode body: ..." or "business error code N".
std::optional<std::string> read_code_only(ByteView body, std::int32_t& code);
Decoded<ResolveResponse> decode_resolve_response(ByteView bytes);

class MeshChannel {
 public:
  virtual ~MeshChannel() = default;
  virtual bool is_closed() const = 0;
  virtual void close() = 0;
};
class MeshStream {
 public:
  virtual ~MeshStream() = default;
};
class DirectPeerConnection {
 public:
  virtual ~DirectPeerConnection() = default;
  virtual bool is_open() const = 0;
};
struct PeerRecord {
  std::atomic<std::uint8_t> state{0};
};

struct MeshHttpReply {
  int status = 0;
  std::string body;
  std::optional<std::string> error;  // transport error
};
struct MeshStreamResult {
  std::shared_ptr<MeshStream> stream;
  bool build_failed = false;  // the client for the entry could not be built
  std::string error;
};
struct MeshHandshakeResult {
  std::shared_ptr<MeshChannel> channel;
  std::string error;
};

// What the search needs of the mesh state, the proxy clients and the service
// API client. Implemented by the mesh subsystem.
class MeshServices {
 public:
  virtual ~MeshServices() = default;
  // Sends a MessagePack body to a path of the mesh control plane.
  virtual asio::awaitable<MeshHttpReply> post_msgpack(std::string_view path, Bytes body) = 0;
  virtual std::shared_ptr<MeshChannel> home_channel() const = 0;
  virtual std::string own_entry_serial() const = 0;
  virtual bool has_client_factory() const = 0;
  // Waits until the client-build lock is free (taken and released at once).
  virtual asio::awaitable<void> pass_client_build_lock() = 0;
  // Builds a client for the entry and opens a stream to the mesh endpoint.
  virtual asio::awaitable<MeshStreamResult> open_entry_stream(const SocketAddr& addr,
                                                              const std::vector<std::string>& domains,
                                                              std::uint8_t protocol) = 0;
  virtual bool has_channel_endpoint() const = 0;
  virtual asio::awaitable<MeshHandshakeResult> channel_handshake(std::shared_ptr<MeshStream> stream) = 0;
  // Runs the channel's manager; `node` names the peer channel in the search's table.
  virtual void drive_channel(std::shared_ptr<MeshChannel> channel, const std::string& node) = 0;
  virtual void start_punch(std::uint32_t peer, std::shared_ptr<MeshChannel> channel,
                           std::shared_ptr<PeerRecord> record) = 0;
  // An open direct connection to the peer; a closed one is removed.
  virtual std::shared_ptr<DirectPeerConnection> take_direct_connection(std::uint32_t peer) = 0;
  virtual std::int64_t now_unix() const = 0;
};

struct MeshRouteHandle : MeshRoute {
  std::shared_ptr<MeshChannel> channel;
  std::shared_ptr<PeerRecord> record;
  std::shared_ptr<MeshServices> services;
  std::shared_ptr<DirectPeerConnection> direct;
  std::uint32_t peer = 0;
};

inline constexpr std::string_view kDefaultMeshResolvePath = "/api/mesh/resolve";
inline constexpr std::size_t kMaxPeerChannels = 4;

class MeshRouteSearch {
 public:
  explicit MeshRouteSearch(std::shared_ptr<MeshServices> services,
                           std::string resolve_path = std::string(kDefaultMeshResolvePath),
                           const tavo::async::Clock* clock = nullptr);

  asio::awaitable<std::shared_ptr<MeshRoute>> find_mesh_route(std::uint32_t peer);
  std::size_t cached_channels();
  // Forgets the peer's resolve answer, so its next flow asks the control plane again.
  void forget_peer(std::uint32_t peer);
  // Forgets every peer: resolve answers and per-peer records (the home channel is gone).
  void forget_peers();
  // Forgets the node's peer channel while it is still `channel` (its manager has ended).
  void forget_channel(const std::string& node, const MeshChannel* channel);

 private:
  struct ResolveEntry {
    std::int64_t deadline = 0;
    std::optional<ResolveResponse> answer;  // none: negative entry
  };
  struct PeerChannel {
    std::shared_ptr<MeshChannel> channel;
    std::chrono::steady_clock::time_point last_use;
  };
  using LockMap = std::unordered_map<std::string, std::shared_ptr<tavo::async::AsyncMutex>>;

  std::optional<ResolveEntry> cached_answer(std::uint32_t peer);
  asio::awaitable<std::optional<ResolveResponse>> resolve(std::uint32_t peer);
  std::shared_ptr<MeshChannel> cached_channel(const std::string& node);
  asio::awaitable<std::shared_ptr<MeshChannel>> open_channel(const std::string& node,
                                                             const ResolveResponse& answer);
  std::shared_ptr<tavo::async::AsyncMutex> lock_for(LockMap& map, const std::string& key);

  std::shared_ptr<MeshServices> services_;
  std::string resolve_path_;
  const tavo::async::Clock* clock_;
  std::mutex resolve_mu_;
  std::unordered_map<std::uint32_t, ResolveEntry> resolve_cache_;
  std::mutex locks_mu_;
  LockMap address_locks_, node_locks_;
  std::mutex channels_mu_;
  std::map<std::string, PeerChannel> channels_;
  std::mutex records_mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<PeerRecord>> records_;
};

}  // namespace corvel::rules
