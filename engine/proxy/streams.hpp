// What one client carries for a flow: a proxied TCP stream (the near end of
// a stream pipe whose far end a relay task joins to the carrier stream), a
// UDP lane (a pair of datagram channels served by small pump tasks), one DNS
// exchange, and the connectivity probe. Each call is one attempt on one
// client; the group tasks try the clients of a group.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/proxy/client.hpp"
#include "engine/proxy/errors.hpp"
#include "lib/async/channel.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::proxy {

using ByteStream = tavo::io::ByteStream;

// An in-memory two-way byte pipe, 4096 bytes of buffer per direction. After
// one end shut down its sending side the other end reads the rest and then
// the end of stream; writes towards an end that was dropped fail with a
// broken pipe.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_stream_pipe(
    asio::any_io_executor ex, std::size_t capacity = 4096);

// Copies both ways until both directions ended (each end's sending side shut
// down after its source ended) or one failed.
asio::awaitable<void> relay_streams(std::unique_ptr<ByteStream> carrier, std::unique_ptr<ByteStream> local);

// A proxied TCP stream: reads and writes are counted for the client and in
// the traffic record.
struct ProxiedStream {
  std::string client_host;
  std::unique_ptr<ByteStream> stream;
  std::shared_ptr<TrafficRecord> traffic;
  // The registry id of the carrier connection the stream rides on, where it has one.
  std::optional<std::uint64_t> carrier;
};
ProxiedStream attach_traffic_counter(std::string host, std::unique_ptr<ByteStream> stream);

using DatagramChannel = tavo::async::Channel<Bytes>;
// Datagrams a flow hands to a lane: shared, so the flow keeps no copy.
using OutboundDatagram = std::shared_ptr<const Bytes>;
using OutboundChannel = tavo::async::Channel<OutboundDatagram>;
inline constexpr std::size_t kDatagramQueue = 32;
// The flow's side of a UDP lane. Dropping it closes both channels, which ends
// the lane's tasks.
class UdpLane {
 public:
  UdpLane() = default;
  UdpLane(std::shared_ptr<OutboundChannel> to_node, std::shared_ptr<DatagramChannel> from_node)
      : to_node_(std::move(to_node)), from_node_(std::move(from_node)) {}
  UdpLane(UdpLane&&) noexcept = default;
  UdpLane& operator=(UdpLane&& o) noexcept;
  ~UdpLane();
  // Never waits: false when the datagram was dropped (full) or the lane closed.
  bool send(Bytes datagram);
  // The next datagram from the node; nothing once the lane ended.
  asio::awaitable<std::optional<Bytes>> receive();
  const std::shared_ptr<OutboundChannel>& to_node() const { return to_node_; }
  const std::shared_ptr<DatagramChannel>& from_node() const { return from_node_; }
  // Hands the channels over (the lane no longer closes them when dropped).
  std::pair<std::shared_ptr<OutboundChannel>, std::shared_ptr<DatagramChannel>> release();

 private:
  std::shared_ptr<OutboundChannel> to_node_;
  std::shared_ptr<DatagramChannel> from_node_;
};

// Frames of [u16 length ≤ 1500 | payload]: nothing while more bytes are
// needed, a datagram (taken off the buffer), or invalid.
struct InvalidFrame {};
std::variant<std::monostate, Bytes, InvalidFrame> read_h2_datagram(Bytes& buffer);

// Moves datagrams between a byte stream and the lane side of a channel pair.
asio::awaitable<void> h2_datagram_pump(std::unique_ptr<ByteStream> stream,
                                       std::shared_ptr<DatagramChannel> to_node,
                                       std::shared_ptr<DatagramChannel> from_node, Endpoint peer);

// Moves datagrams between a VLESS UDP stream ([u16 length | payload] frames,
// one datagram each) and the lane side of a channel pair. A datagram above
// 65,535 bytes cannot be framed and is dropped; one from the node is cut to
// 1,500 bytes; an empty one ends the lane. `label` names the carrier in logs.
asio::awaitable<void> udp_message_pump(std::unique_ptr<ByteStream> stream,
                                       std::shared_ptr<DatagramChannel> to_node,
                                       std::shared_ptr<DatagramChannel> from_node, std::string label);

// One DNS exchange on a carrier byte stream: [u16 length | message] each way.
// The error text of a failed write or read (the stream is then unusable); a
// query above 65,535 bytes is refused before anything is written.
asio::awaitable<std::variant<Bytes, std::string>> exchange_dns_over_stream(ByteStream& stream,
                                                                           const Bytes& query);
// One DNS exchange through a VLESS client: on its kept DNS stream, else (none,
// or the exchange failed) on a new connection to the DNS-resolve pseudo-host,
// port 53, which is kept when its exchange succeeds. 3 s per exchange.
asio::awaitable<std::variant<Bytes, VlessError>> vless_dns_exchange(const VlessClient& client, Bytes query);

// One DNS exchange through a yamux client: a stream from its carrier pool to
// the DNS-resolve pseudo-host, port 53, one exchange within `limit` (3 s on
// every engine path), then dropped.
asio::awaitable<std::variant<Bytes, YamuxError>> yamux_dns_exchange(
    const VlessClient& client, CarrierPool& pool, Bytes query,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(3));

asio::awaitable<std::variant<ProxiedStream, ProxyClientError>> open_tcp_stream(const ProxyClient& client,
                                                                               const FlowTarget& target);
asio::awaitable<std::variant<UdpLane, ProxyClientError>> open_udp_lane(const ProxyClient& client,
                                                                       const FlowTarget& target);
// A byte stream to the node's mesh service, on a carrier pool of its own, for
// a mesh channel; counted like a proxied TCP stream.
asio::awaitable<std::variant<ProxiedStream, ProxyClientError>> open_mesh_stream(const ProxyClient& client);
asio::awaitable<std::variant<Bytes, ProxyClientError>> connect_dns_client(const ProxyClient& client,
                                                                          Bytes query);

enum class ProbeFailureKind : std::uint8_t {
  ResolveFailed,
  DnsMessage,
  NoAddress,
  StreamFailed,
  Io,
  UnexpectedReply
};
struct ProbeFailure {
  ProbeFailureKind kind;
  std::string detail;
  std::string text() const;
};
// One end-to-end probe through the client's node: the elapsed time or why it failed.
asio::awaitable<std::variant<std::chrono::nanoseconds, ProbeFailure>> probe_connectivity(
    const ProxyClient& client);

}  // namespace corvel::proxy
