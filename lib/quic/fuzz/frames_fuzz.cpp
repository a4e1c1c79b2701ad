// Feeds outside frames to both ends of an established QUIC connection.
//
// Built against the copy of the QUIC code whose packets carry their frames in
// the clear, so what the fuzzer varies are the frames themselves (stream data,
// flow control, connection ids, acknowledgements, datagrams, close) and the
// handshake's CRYPTO frames, not ciphertext that would fail authentication.
// Each input first runs a real handshake between a client and a server in
// memory, then plays its records.
//
// Input: records of [flags][length, 2 bytes big-endian][bytes]; a short last
// record takes what is left.
//   flags bit 0: to the client, else to the server
//   flags bit 1: the bytes are a whole datagram, sent as they are (with the
//                connection's id written over the destination id); else they
//                are the frames of one short-header packet built here
//   flags bit 2: before this record, deliver what the two ends sent each other
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <system_error>

#include "lib/quic/fuzz/endpoints.hpp"
#include "lib/quic/quic.hpp"

namespace {

using namespace tavo::quic;
using tavo::quic::fuzz::aim_at;
using tavo::quic::fuzz::identity;
using tavo::quic::fuzz::source_id;

class QueueSocket final : public DatagramSocket {
 public:
  explicit QueueSocket(Udp local) : local_(local) {}
  void send_to(std::span<const std::uint8_t> bytes, const Udp&) override {
    if (sent.size() < 4096) sent.emplace_back(bytes.begin(), bytes.end());
  }
  Udp local_endpoint() const override { return local_; }
  std::deque<Bytes> sent;

 private:
  Udp local_;
};

// One short-header packet to `cid` holding `frames`, with a four-byte packet
// number and a zero tag (16 bytes, the suites' tag length).
Bytes short_packet(const Bytes& cid, std::uint32_t pn, std::span<const std::uint8_t> frames) {
  Bytes pkt;
  pkt.push_back(0x43);
  pkt.insert(pkt.end(), cid.begin(), cid.end());
  for (int shift = 24; shift >= 0; shift -= 8) pkt.push_back(static_cast<std::uint8_t>(pn >> shift));
  pkt.insert(pkt.end(), frames.begin(), frames.end());
  pkt.insert(pkt.end(), 16, 0);
  return pkt;
}

// Reads every stream a connection is given and echoes it, ending its own side when the peer
// ends, as a user would: so the peer's acknowledgements of what this end sent, its
// STOP_SENDING and the stream's full close are what later frames reach too.
asio::awaitable<void> drain_stream(std::unique_ptr<Stream> s) {
  std::uint8_t buf[4096];
  try {
    for (int i = 0; i < 64; ++i) {
      const std::size_t n = co_await s->read_some(buf);
      if (n == 0) {
        co_await s->shutdown_write();
        break;
      }
      co_await s->write_all(std::span<const std::uint8_t>(buf, n));
    }
  } catch (const std::system_error&) {
    // A reset stream or a closed connection: what the peer may do.
  }
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
  for (int i = 0; i < 16; ++i) {
    auto s = co_await c->accept_bidi();
    if (!s) break;
    asio::co_spawn(c->get_executor(), drain_stream(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> take_datagrams(std::shared_ptr<Connection> c) {
  for (int i = 0; i < 64; ++i) {
    if (!co_await c->receive_datagram()) break;
  }
}

struct World {
  asio::io_context io;
  Udp server_addr{asio::ip::make_address("10.0.0.1"), 4433};
  Udp client_addr{asio::ip::make_address("10.0.0.2"), 50000};
  std::shared_ptr<QueueSocket> server_socket = std::make_shared<QueueSocket>(server_addr);
  std::shared_ptr<QueueSocket> client_socket = std::make_shared<QueueSocket>(client_addr);
  std::shared_ptr<Endpoint> server = Endpoint::create(io.get_executor(), server_socket);
  std::shared_ptr<Endpoint> client = Endpoint::create(io.get_executor(), client_socket);
  std::shared_ptr<Connection> client_conn;
  std::shared_ptr<Connection> server_conn;
  Bytes client_id;  // the client's own connection id (servers write to it)
  Bytes server_id;  // the server's

  // Delivers what each end sent to the other until nothing more is sent.
  void shuttle(int rounds) {
    for (int r = 0; r < rounds; ++r) {
      io.poll();
      if (server_socket->sent.empty() && client_socket->sent.empty()) return;
      while (!client_socket->sent.empty()) {
        Bytes pkt = std::move(client_socket->sent.front());
        client_socket->sent.pop_front();
        if (client_id.empty()) client_id = source_id(pkt);
        server->on_packet(pkt, client_addr);
      }
      while (!server_socket->sent.empty()) {
        Bytes pkt = std::move(server_socket->sent.front());
        server_socket->sent.pop_front();
        if (server_id.empty()) server_id = source_id(pkt);
        client->on_packet(pkt, server_addr);
      }
    }
    io.poll();
  }

  bool establish() {
    ServerConfig sc;
    sc.alpn = {"tavo-fuzz"};
    sc.identity = identity();
    server->set_server_config(sc);
    ClientConfig cc;
    cc.server_name = "fuzz.internal";
    cc.alpn = {"tavo-fuzz"};
    cc.peer.pinned = identity().fingerprint;
    asio::co_spawn(
        io,
        [this, cc]() -> asio::awaitable<void> {
          auto r = co_await client->connect(server_addr, cc);
          client_conn = r.connection;
        },
        asio::detached);
    asio::co_spawn(
        io, [this]() -> asio::awaitable<void> { server_conn = co_await server->accept(); }, asio::detached);
    shuttle(32);
    if (!client_conn || !server_conn) return false;
    asio::co_spawn(io, serve(client_conn), asio::detached);
    asio::co_spawn(io, serve(server_conn), asio::detached);
    asio::co_spawn(io, take_datagrams(client_conn), asio::detached);
    asio::co_spawn(io, take_datagrams(server_conn), asio::detached);
    io.poll();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World w;
  if (!w.establish()) std::abort();  // the harness itself is broken: say so loudly

  std::uint32_t pn = 1u << 20;  // above any number the real ends reached
  std::size_t off = 0;
  while (off < size) {
    const std::uint8_t flags = data[off++];
    std::size_t len = size - off;
    if (len >= 2) {
      len = std::min<std::size_t>(static_cast<std::size_t>(data[off] << 8 | data[off + 1]), len - 2);
      off += 2;
    }
    const std::span<const std::uint8_t> bytes(data + off, len);
    off += len;
    if (flags & 4) w.shuttle(4);
    const bool to_client = flags & 1;
    const Bytes& cid = to_client ? w.client_id : w.server_id;
    Bytes pkt;
    if (flags & 2) {
      pkt.assign(bytes.begin(), bytes.end());
      aim_at(pkt, cid);
    } else {
      pkt = short_packet(cid, pn++, bytes);
    }
    if (to_client) {
      w.client->on_packet(pkt, w.server_addr);
    } else {
      w.server->on_packet(pkt, w.client_addr);
    }
    w.io.poll();
  }
  w.shuttle(4);
  w.server->close();
  w.client->close();
  w.io.poll();
  return 0;
}
