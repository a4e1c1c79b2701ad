// QUIC lane node for tests. Commands on a stream (after the length-prefixed
// MessagePack header {command, token, addr, lane_id[, host]}):
//   "tcp"  connect to addr (loopback, or mapped) or to a mapped host, relay bytes
//   "udp"  answer "OK"; datagrams whose first byte is lane_id go to addr
//          (loopback, or mapped) and replies come back with the same first byte
//   "dns"  length-prefixed exchanges answered by the configured resolver
//   "mesh" echo
// A header with another token is refused by resetting the stream.
#pragma once

#include <asio.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/quic/quic.hpp"

namespace tavo::testing {

struct StreamHeaderFields {
  std::string command;
  std::optional<std::string> token;
  std::optional<asio::ip::udp::endpoint> addr;  // address and port (the protocol is irrelevant)
  std::optional<std::uint8_t> lane_id;
  std::optional<std::string> host;
};

// Encodes the header as the clients write it, and reads it back.
quic::Bytes encode_stream_header(const StreamHeaderFields& h);
std::optional<StreamHeaderFields> decode_stream_header(std::span<const std::uint8_t> bytes);

struct LaneServerConfig {
  std::string alpn = "tavo-lane";  // empty: no ALPN (clients that offer none)
  asio::ip::address bind_address = asio::ip::make_address("127.0.0.1");
  std::string token = "test-token";
  quic::Identity identity;
  // "name:port" (a header's host) or "203.0.113.80:80" (an address that is
  // not loopback) -> loopback port (TCP for "tcp", UDP for "udp")
  std::map<std::string, std::uint16_t> hosts;
  std::function<quic::Bytes(const quic::Bytes& query)> resolver;
  // "mesh" streams lead to this loopback TCP port (a mesh server); without
  // one they are echoed.
  std::optional<std::uint16_t> mesh_port;
  quic::TransportConfig transport;
};

// The server's tasks share its state, so the server object may be destroyed
// while its io_context still runs them: destruction closes the endpoint and
// the lanes on the io_context and the tasks then end on their own.
class LaneServer {
 public:
  // Binds bind_address (127.0.0.1 unless set) port 0 on the io_context and starts accepting.
  LaneServer(asio::io_context& io, LaneServerConfig config);
  ~LaneServer();
  LaneServer(const LaneServer&) = delete;
  LaneServer& operator=(const LaneServer&) = delete;
  asio::ip::udp::endpoint endpoint() const { return local_; }
  int refused() const;
  // "tcp" and "udp" commands whose target was connected.
  int served() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  asio::ip::udp::endpoint local_;
};

}  // namespace tavo::testing
