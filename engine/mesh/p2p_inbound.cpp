/*
 * Accepts streams opened by a peer and connects each to a local TCP or UDP port named in the
 * stream's header. An accept loop reads one length-prefixed header at a time, then spawns a
 * separate task that checks the port and moves the data. A TCP stream is served by two coroutines,
 * one per direction, which share ownership of both ends; UDP runs both directions inside a single
 * task. The cancel token ends the accept loop and the header wait, but it is not handed to the
 * spawned tasks.
 */
#include "engine/mesh/p2p_inbound.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/infra/base/log.hpp"
#include "lib/async/select.hpp"

namespace corvel::mesh {

namespace {
constexpr const char* kP2pTarget = "corvel_core::mesh::p2p_inbound";
// Allocated once per direction, so a TCP stream holds 2 x 8192 = 16384 bytes of copy buffer.
constexpr std::size_t kTcpCopyBuffer = 8192;

// Loops because one read may return fewer bytes than asked for. On false, `error` is set and `buf`
// may be partly filled; an empty `buf` succeeds without reading.
asio::awaitable<bool> read_exactly(ByteStream& s, std::span<std::uint8_t> buf, std::string& error) {
  std::size_t got = 0;
  try {
    while (got < buf.size()) {
      const auto n = co_await s.read_some(buf.subspan(got));
      if (n == 0) {
        error = "unexpected end of stream";
        co_return false;
      }
      got += n;
    }
  } catch (const std::system_error& e) {
    error = e.code().message();
    co_return false;
  }
  co_return true;
}

// Swallows the system error of a failed shutdown so that callers can still go on to close the
// stream.
asio::awaitable<void> finish(ByteStream& s) {
  try {
    co_await s.shutdown_write();
  } catch (const std::system_error&) {
  }
}

// Copies the peer's bytes into the local connection until either side ends.
asio::awaitable<void> peer_to_local(std::shared_ptr<ByteStream> stream, std::shared_ptr<ByteStream> local) {
  Bytes buf(kTcpCopyBuffer);
  try {
    for (;;) {
      const auto n = co_await stream->read_some(buf);
      if (n == 0) break;
      co_await local->write_all(std::span<const std::uint8_t>(buf.data(), n));
    }
  } catch (const std::system_error&) {
  }
  // Reached after an end of stream and after an error alike. It ends only the write side, so the
  // local service can still send its remaining answer through the other direction.
  co_await finish(*local);
}

// Datagrams both ways until either side fails or the stream ends; a quiet flow stays.
asio::awaitable<void> relay_p2p_udp(std::shared_ptr<ByteStream> stream, asio::ip::udp::socket& sock) {
  using namespace tavo::async::awaitable_operators;
  auto from_peer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await dataplane::read_relay_datagram(*stream);
      if (!d || !co_await send_local_datagram(sock, *d)) co_return;
    }
  };
  auto from_local = [&]() -> asio::awaitable<void> {
    Bytes buf(kMaxDatagram);
    for (;;) {
      std::error_code ec;
      const auto n =
          co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      bool written = false;
      try {
        written =
            co_await dataplane::write_relay_datagram(*stream, std::span<const std::uint8_t>(buf.data(), n));
      } catch (const std::system_error&) {
      }
      if (!written) co_return;
    }
  };
  // The first direction to return cancels the other. Both lambdas capture by reference, which
  // holds because this frame stays suspended until the two are done.
  co_await (from_peer() || from_local());
}
}  // namespace

asio::awaitable<std::variant<StreamOpen, std::string>> read_stream_header(ByteStream& stream) {
  using R = std::variant<StreamOpen, std::string>;
  std::uint8_t len_bytes[2];
  std::string error;
  if (!co_await read_exactly(stream, len_bytes, error)) co_return R(error);
  // Big-endian length: bytes 0x01 0x2C give 1 x 256 + 44 = 300. It counts the body only, not these
  // two bytes.
  const std::size_t len = (std::size_t(len_bytes[0]) << 8) | len_bytes[1];
  // Checked before the body is allocated, so the peer's length cannot size the buffer beyond the
  // limit.
  if (len > kMaxStreamHeader) co_return R("stream header too long");
  Bytes body(len);
  if (!co_await read_exactly(stream, body, error)) co_return R(error);
  auto decoded = decode_stream_open(body);
  if (auto* e = std::get_if<std::string>(&decoded)) co_return R(*e);
  co_return R(std::get<StreamOpen>(decoded));
}

asio::awaitable<void> serve_p2p_inbound(AcceptStream accept, std::uint32_t peer,
                                        tavo::async::CancelToken token, P2pInboundOptions options) {
  // Captures nothing and takes the token by value, so each coroutine frame owns its copy.
  const auto ended = [](tavo::async::CancelToken t) -> asio::awaitable<bool> {
    co_await t.cancelled();
    co_return true;
  };
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = co_await tavo::async::select_random(ended(token), accept());
    if (r.index() == 0) co_return;
    // Shared from here on, since the header reader and the spawned task each keep their own
    // reference.
    std::shared_ptr<ByteStream> stream(std::move(std::get<1>(r)));
    if (!stream) co_return;
    // The header is read here, one stream at a time: a peer that never sends
    // it holds up only its own later streams, and the token still ends the wait.
    struct Header {
      std::variant<StreamOpen, std::string> v;
    };
    auto read = [](std::shared_ptr<ByteStream> s) -> asio::awaitable<Header> {
      auto read = co_await read_stream_header(*s);  // never inside the braces: GCC 12 frees it early
      co_return Header{std::move(read)};
    };
    auto header = co_await tavo::async::select_random(ended(token), read(stream));
    if (header.index() == 0) {
      stream->close();
      co_return;
    }
    auto& got = std::get<1>(header).v;
    if (auto* e = std::get_if<std::string>(&got)) {
      CORVEL_DEBUG(kP2pTarget, "mesh p2p inbound bad stream header: {}", *e);
      stream->close();
      // A bad header costs only this stream; the loop goes on accepting.
      continue;
    }
    const auto open = std::get<StreamOpen>(got);
    auto task = serve_p2p_stream(stream, peer, open, options);
    // The task has not started before it is spawned. A missing or refusing task group ends the
    // whole loop, not just this stream.
    if (!options.tasks || !options.tasks->spawn(ex, std::move(task))) {
      stream->close();
      co_return;
    }
  }
}

asio::awaitable<void> serve_p2p_stream(std::shared_ptr<ByteStream> stream, std::uint32_t peer,
                                       StreamOpen open, P2pInboundOptions options) {
  const auto own_ports = options.local.own_ports();
  if (!port_served(open.dst_port, options.settings, own_ports)) {
    CORVEL_WARN(kP2pTarget, "mesh inbound stream from {} to port {} refused", peer, open.dst_port);
    co_await finish(*stream);
    stream->close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // Protocol 1 is TCP; every other value takes the UDP path below.
  if (open.proto == 1) {
    const auto local_ip = options.local.local_ipv4();
    auto sock = co_await connect_local_tcp(open.dst_port, local_ip, *options.clock);
    if (!sock) {
      co_await finish(*stream);
      stream->close();
      co_return;
    }
    auto local = std::make_shared<tavo::io::TcpStream>(std::move(*sock));
    const bool other = options.tasks && options.tasks->spawn(ex, peer_to_local(stream, local));
    if (!other) {
      stream->close();
      local->close();
      co_return;
    }
    // Local to peer here; the other direction ends on its own.
    Bytes buf(kTcpCopyBuffer);
    try {
      for (;;) {
        const auto n = co_await local->read_some(buf);
        if (n == 0) break;
        co_await stream->write_all(std::span<const std::uint8_t>(buf.data(), n));
      }
    } catch (const std::system_error&) {
    }
    // Only the write side ends here, without a close, because peer_to_local may still be reading
    // from this stream. The shared pointers keep both ends alive until the later direction
    // finishes.
    co_await finish(*stream);
    co_return;
  }
  auto sock = bind_local_udp(ex, open.dst_port);
  if (!sock) {
    co_await finish(*stream);
    stream->close();
    co_return;
  }
  // Both directions are over when this returns, so unlike in the TCP branch the stream can be
  // closed outright.
  co_await relay_p2p_udp(stream, *sock);
  co_await finish(*stream);
  stream->close();
}

}  // namespace corvel::mesh
