// QUIC lanes to a node: a client of the Quic transport keeps a list of QUIC
// connections (lanes); every proxied stream is one bidirectional stream of a
// lane that begins with the stream header, UDP lanes ride on the lane's
// datagrams with their slot number as the first byte, DNS goes on "dns"
// streams. The node is verified before anything is sent: its leaf pinned by
// SHA-256 in the engine's settings, or a chain to the trusted roots for the
// lane server name.
//
// Each lane runs on a strand of its own; its streams are handed out bound to
// that strand.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "engine/infra/registry/registry.hpp"
#include "engine/proxy/records.hpp"
#include "engine/proxy/streams.hpp"
#include "lib/async/sync.hpp"
#include "lib/io/byte_stream.hpp"

namespace tavo::quic {
class Connection;
class Endpoint;
}  // namespace tavo::quic

namespace corvel::proxy {

struct QuicLaneError {
  enum class Kind : std::uint8_t {
    CreateEndpoint,
    ConfigureTls,
    NoInitialCipherSuite,
    ConfigureIdleTimeout,
    Connecting,
    Connection,
    Timeout,
    SerializeHeader,
    OpenBi,
    SendControl,
    WriteControl,
    ReadControl,
    ControlError,
    DnsClientPoisoned,
    SendDnsLength,
    SendDnsBody,
    FlushDnsQuery,
    ReadDnsLength,
    ReadDnsBody,
    NoAvailableLane
  };
  Kind kind = Kind::Connection;
  std::string detail;  // the carried error's text; the operation for Timeout
  std::error_code io;  // the I/O error of the kinds that carry one
  std::string text() const;
  std::string debug() const;
  static QuicLaneError timeout(std::string operation) { return {Kind::Timeout, std::move(operation), {}}; }
};
// The error shows that the lane itself is broken.
bool is_lane_failure(const QuicLaneError& e);
// The outcome class of a failed lane set-up for the node's stage records:
// 0 time-out, 1 I/O, 2 protocol, 3 other.
std::uint8_t lane_error_class(const QuicLaneError& e);

inline constexpr std::uint8_t kQuicRegistryKind = 4;
inline constexpr std::uint64_t kLaneBaseWindow = 5242880;

// One QUIC connection of a client.
struct QuicLane {
  std::shared_ptr<tavo::quic::Endpoint> endpoint;
  std::shared_ptr<tavo::quic::Connection> conn;
  asio::any_io_executor strand;
  std::uint64_t registry_id = 0;
  // The registry entry's counters: bytes towards the node count as received,
  // bytes from the node as transmitted.
  std::shared_ptr<infra::registry::CounterPair> counters;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> accounted{0};
  std::mutex table_mu;
  std::array<std::shared_ptr<DatagramChannel>, 256> table;
};

// The lanes of one Quic client.
struct QuicTransport {
  Endpoint address;
  std::string token;
  std::string host;
  tavo::async::AsyncMutex lanes_mu;
  std::vector<std::shared_ptr<QuicLane>> lanes;
  // Lanes not yet closed are closed with "client dropped".
  ~QuicTransport();
};

// Closes the lane (code 0, the reason) when it is open, then drops it and
// every closed lane from the list.
asio::awaitable<void> close_lane(QuicTransport& t, std::shared_ptr<QuicLane> lane, std::string reason);
// The open lanes, in order (closed ones leave the list).
asio::awaitable<std::vector<std::shared_ptr<QuicLane>>> lanes_snapshot(QuicTransport& t);
// A new lane, appended to the list: connect within 3 s ("connect").
asio::awaitable<std::variant<std::shared_ptr<QuicLane>, QuicLaneError>> connect_lane(QuicTransport& t);

// A new stream on the lane with its header written: [u16 length | header].
asio::awaitable<std::variant<std::unique_ptr<tavo::io::ByteStream>, QuicLaneError>> send_stream_header(
    const QuicLane& lane, std::string command, const std::string& token, std::optional<Endpoint> addr,
    std::optional<std::string> host, std::optional<std::uint8_t> lane_id);

// One exchange on a "dns" lane stream; a failure poisons the stream.
struct DnsLaneStream {
  std::unique_ptr<tavo::io::ByteStream> stream;
  std::shared_ptr<std::atomic<bool>> poisoned = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<QuicLane> lane;
};
asio::awaitable<std::variant<Bytes, QuicLaneError>> exchange_dns_on_lane(DnsLaneStream& s, const Bytes& query);

// Openers through the client's lanes (the failover over the lane list).
asio::awaitable<std::variant<ProxiedStream, QuicLaneError>> quic_open_tcp(QuicTransport& t,
                                                                           const FlowTarget& target);
asio::awaitable<std::variant<ProxiedStream, QuicLaneError>> quic_open_mesh(QuicTransport& t);
// The lane side of a UDP lane: (towards the node, from the node).
asio::awaitable<std::variant<std::pair<std::shared_ptr<DatagramChannel>, std::shared_ptr<DatagramChannel>>,
                             QuicLaneError>>
quic_open_udp(QuicTransport& t, const FlowTarget& target);
asio::awaitable<std::variant<Bytes, QuicLaneError>> quic_dns_query(QuicTransport& t, Bytes query);

}  // namespace corvel::proxy
