// QUIC lane node for tests. Commands on a stream (after the length-prefixed
// MessagePack header {command, token, addr, lane_id[, host]}):
//   "tcp"  connect to addr (loopback only) or to a mapped host, relay bytes
//   "udp"  answer "OK"; datagrams whose first byte is lane_id go to addr and
//          replies come back with the same first byte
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
  std::map<std::string, std::uint16_t> hosts;  // "name:port" -> loopback TCP port
  std::function<quic::Bytes(const quic::Bytes& query)> resolver;
  quic::TransportConfig transport;
};

class LaneServer {
 public:
  // Binds bind_address (127.0.0.1 unless set) port 0 on the io_context and starts accepting.
  LaneServer(asio::io_context& io, LaneServerConfig config);
  ~LaneServer();
  asio::ip::udp::endpoint endpoint() const;
  int refused() const { return refused_; }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(std::shared_ptr<quic::Connection> c);
  asio::awaitable<void> serve_stream(std::shared_ptr<quic::Connection> c, std::unique_ptr<quic::Stream> s);

  asio::io_context& io_;
  LaneServerConfig cfg_;
  std::shared_ptr<quic::UdpDatagramSocket> sock_;
  std::shared_ptr<quic::Endpoint> ep_;
  int refused_ = 0;
  struct Lanes;
  std::map<quic::Connection*, std::shared_ptr<Lanes>> lanes_;
};

}  // namespace tavo::testing
