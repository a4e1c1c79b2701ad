// Feeds outside datagrams to QUIC endpoints: to one that accepts connections
// (any long-header packet may open one) and to one whose client connection is
// waiting for its handshake. A datagram for the client gets the client's
// connection id written over its destination id, so that it reaches the
// connection's own packet handling rather than only the endpoint's lookup.
//
// Input: records of [flags][length, 2 bytes big-endian][datagram]; flags bit 0
// sends the datagram to the client, else to the server; a short last record
// takes what is left.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/quic/fuzz/endpoints.hpp"
#include "lib/quic/quic.hpp"

namespace {

using namespace tavo::quic;
using tavo::quic::fuzz::aim_at;
using tavo::quic::fuzz::identity;
using tavo::quic::fuzz::source_id;

class NullSocket final : public DatagramSocket {
 public:
  explicit NullSocket(Udp local) : local_(local) {}
  void send_to(std::span<const std::uint8_t> bytes, const Udp&) override {
    if (first.empty()) first.assign(bytes.begin(), bytes.end());
  }
  Udp local_endpoint() const override { return local_; }
  Bytes first;  // the first datagram sent (the client's Initial)

 private:
  Udp local_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Udp server_addr(asio::ip::make_address("10.0.0.1"), 4433);
  const Udp client_addr(asio::ip::make_address("10.0.0.2"), 50000);
  asio::io_context io;
  auto server_socket = std::make_shared<NullSocket>(server_addr);
  auto server = Endpoint::create(io.get_executor(), server_socket);
  ServerConfig sc;
  sc.alpn = {"tavo-fuzz"};
  sc.identity = identity();
  server->set_server_config(sc);

  auto client_socket = std::make_shared<NullSocket>(client_addr);
  auto client = Endpoint::create(io.get_executor(), client_socket);
  ClientConfig cc;
  cc.server_name = "fuzz.internal";
  cc.alpn = {"tavo-fuzz"};
  cc.peer.pinned = identity().fingerprint;
  asio::co_spawn(io, client->connect(server_addr, cc), asio::detached);
  io.poll();
  const Bytes client_id = source_id(client_socket->first);

  std::size_t off = 0;
  while (off < size) {
    const std::uint8_t flags = data[off++];
    std::size_t len = size - off;
    if (len >= 2) {
      len = std::min<std::size_t>(static_cast<std::size_t>(data[off] << 8 | data[off + 1]), len - 2);
      off += 2;
    }
    Bytes pkt(data + off, data + off + len);
    off += len;
    if (flags & 1) {
      aim_at(pkt, client_id);
      client->on_packet(pkt, server_addr);
    } else {
      server->on_packet(pkt, client_addr);
    }
    io.poll();
  }
  server->close();
  client->close();
  io.poll();
  return 0;
}
