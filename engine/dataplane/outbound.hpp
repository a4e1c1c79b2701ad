// What the flows use of the proxy clients and the mesh, as small interfaces
// their subsystems implement, and the client side of a TCP flow.
//
// A proxy-client group of the routing (`rules::ClientGroup`) carries flows
// when it also implements `ProxyOutbound`; a mesh route (`rules::MeshRoute`)
// when it also implements `MeshTarget`. Groups and routes that do not refuse
// the flows (a TCP flow gets `NetworkUnreachable`, a datagram is dropped).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/dataplane/reclaim.hpp"
#include "engine/rules/clients.hpp"
#include "engine/rules/route_decision.hpp"
#include "lib/async/channel.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::dataplane {

using Bytes = std::vector<std::uint8_t>;
using SocketAddr = asio::ip::tcp::endpoint;
using ByteStream = tavo::io::ByteStream;

enum class RejectReason : std::uint8_t { NetworkUnreachable = 0, HostUnreachable = 1, ConnectionReset = 2 };
const char* reject_reason_name(RejectReason r);

// The client side of one TCP flow: a held netstack connection, a SOCKS5
// client whose request is not answered yet, or a console probe. Exactly one
// of accept and reject is called.
class TcpIngress {
 public:
  virtual ~TcpIngress() = default;
  // Completes the connection; the stream to relay, or null when it is gone.
  virtual asio::awaitable<std::unique_ptr<ByteStream>> accept() = 0;
  virtual asio::awaitable<void> reject(RejectReason reason) = 0;
  // Whether a direct route may take this client to an address of this machine other
  // than loopback (loopback is refused for every client).
  // Only the tunnel's own applications may (the kernel never sends a local
  // target through the tunnel, only a name can stand for one); a SOCKS5 client
  // or a probe would reach this machine's services as the engine's user.
  virtual bool may_reach_this_machine() const { return false; }
};

// ---- proxy clients ----

// Byte counters of a proxy stream: the stream adds, the traffic reporter takes.
struct ProxyTraffic {
  std::atomic<std::uint64_t> first{0};   // bytes sent toward the node
  std::atomic<std::uint64_t> second{0};  // bytes received from the node
  std::uint64_t take_first() { return first.exchange(0); }
  std::uint64_t take_second() { return second.exchange(0); }
};

class ProxyStream : public ByteStream {
 public:
  virtual std::string carrier_description() const = 0;
  virtual std::optional<std::uint64_t> carrier() const = 0;
  virtual std::shared_ptr<ProxyTraffic> traffic() = 0;
  // Bytes held in the stream's two buffer halves (toward the client, toward the node).
  virtual std::uint64_t buffered_inbound() const { return 0; }
  virtual std::uint64_t buffered_outbound() const { return 0; }
  virtual ReclaimDescriptor reclaim_descriptor() const { return {}; }
  virtual std::shared_ptr<ReclaimHook> reclaim_hook() { return nullptr; }
};

// A UDP lane through a proxy client.
struct ProxyLane {
  std::shared_ptr<tavo::async::Channel<std::shared_ptr<const Bytes>>> sender;
  std::shared_ptr<tavo::async::Channel<Bytes>> receiver;
  std::string carrier_description;
  std::optional<std::uint64_t> carrier;
  ReclaimDescriptor descriptor;
  std::shared_ptr<ReclaimHook> hook;
};

class ProxyOutbound {
 public:
  virtual ~ProxyOutbound() = default;
  virtual std::vector<std::string> clients_snapshot() const = 0;
  // The error is the proxy error's display text.
  virtual asio::awaitable<std::variant<std::unique_ptr<ProxyStream>, std::string>> start_proxy_stream(
      SocketAddr target, std::optional<std::string> domain, bool resolve_at_node) = 0;
  virtual asio::awaitable<std::variant<ProxyLane, std::string>> start_proxy_datagram(
      SocketAddr target, std::optional<std::string> domain, bool resolve_at_node) = 0;
};

// The group as a carrier of flows, or null.
inline std::shared_ptr<ProxyOutbound> proxy_outbound(const std::shared_ptr<rules::ClientGroup>& group) {
  return std::dynamic_pointer_cast<ProxyOutbound>(group);
}

// ---- mesh ----

// Datagram queues of a mesh UDP path (512 each way).
struct MeshDatagramPath {
  std::shared_ptr<tavo::async::Channel<std::shared_ptr<const Bytes>>> sender;
  std::shared_ptr<tavo::async::Channel<Bytes>> receiver;
};

class MeshTarget {
 public:
  virtual ~MeshTarget() = default;
  // 2: a direct peer-to-peer path is up (values above 3 read as 0).
  virtual std::uint8_t path_state() const = 0;
  // A bidirectional stream on the direct QUIC connection; null when there is none.
  virtual asio::awaitable<std::unique_ptr<ByteStream>> open_p2p_stream() = 0;
  // Opens a TCP stream over the home channel and itself accepts or rejects the
  // ingress, registers the connection and relays; returns when the flow ends.
  virtual asio::awaitable<void> open_mesh_tcp(SocketAddr source, SocketAddr target,
                                              std::unique_ptr<TcpIngress> ingress) = 0;
  // Datagram path over the relay channel (protocol 2) with its pump; none on failure.
  virtual asio::awaitable<std::optional<MeshDatagramPath>> open_relay_datagrams(std::uint16_t src_port,
                                                                                std::uint16_t dst_port) = 0;
};

inline std::shared_ptr<MeshTarget> mesh_target(const std::shared_ptr<rules::MeshRoute>& route) {
  return std::dynamic_pointer_cast<MeshTarget>(route);
}

// The stream-open header of a peer-to-peer stream: a MessagePack map
// {"proto", "src_port", "dst_port"} behind its 2-byte big-endian length.
Bytes encode_stream_open(std::uint8_t proto, std::uint16_t src_port, std::uint16_t dst_port);
asio::awaitable<void> write_stream_open(ByteStream& stream, std::uint8_t proto, std::uint16_t src_port,
                                        std::uint16_t dst_port);

// Datagrams on a mesh byte stream: each one as a 2-byte big-endian length
// (at most 1500) and its bytes.
inline constexpr std::size_t kMaxRelayDatagram = 1500;
// One framed datagram; none when the stream ended, failed or announced more
// than 1500 bytes (the stream is then out of step).
asio::awaitable<std::optional<Bytes>> read_relay_datagram(ByteStream& stream);
// Writes one framed datagram; a datagram over 1500 bytes is dropped unwritten
// and counts as written. False on a write error.
asio::awaitable<bool> write_relay_datagram(ByteStream& stream, std::span<const std::uint8_t> datagram);
// The relay datagram pump: datagrams from `outgoing` go onto the stream,
// datagrams from the stream into `incoming` (dropped while it is full), until
// either side ends; the stream and both queues are then closed. The two
// directions run side by side, so neither a datagram nor the stream's framing
// is ever lost to the other direction's wait.
asio::awaitable<void> run_relay_pump(
    std::shared_ptr<ByteStream> stream,
    std::shared_ptr<tavo::async::Channel<std::shared_ptr<const Bytes>>> outgoing,
    std::shared_ptr<tavo::async::Channel<Bytes>> incoming);

}  // namespace corvel::dataplane
