// Streams a peer opens on a direct peer-to-peer connection (`serve_p2p_inbound`):
// each begins with its header, a 2-byte big-endian length (at most 1024) and a
// `StreamOpen`; a bad header drops that stream only ("mesh p2p inbound bad
// stream header: {}", debug) and accepting goes on. Each stream is then served
// toward the local side by the rules of streams over a channel: never the
// engine's own listeners, only the allowed ports (a refused stream is ended at
// once), TCP to 127.0.0.1, [::1] or the engine's own address, UDP on 127.0.0.1.
// TCP relays both ways, each direction a task of its own; UDP carries framed
// datagrams (2-byte length, at most 1500) until the first error, oversized
// frame or the end of the stream (no idle limit: a quiet flow stays).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "engine/mesh/dataplane.hpp"

namespace corvel::mesh {

inline constexpr std::size_t kMaxStreamHeader = 1024;

struct P2pInboundOptions {
  MeshSettings settings;
  LocalFacts local;
  tavo::async::Clock* clock = &tavo::async::system_clock();
  // The serving tasks run here.
  std::shared_ptr<tavo::async::TaskTracker> tasks;
};

// The next stream the peer opened; null once the connection has ended.
using AcceptStream = std::function<asio::awaitable<std::unique_ptr<ByteStream>>()>;

// Accepts streams until the connection or the token ends.
asio::awaitable<void> serve_p2p_inbound(AcceptStream accept, std::uint32_t peer,
                                        tavo::async::CancelToken token, P2pInboundOptions options);
// One stream's header; the error text otherwise.
asio::awaitable<std::variant<StreamOpen, std::string>> read_stream_header(ByteStream& stream);
// Serves one stream toward the local side until either end finishes.
asio::awaitable<void> serve_p2p_stream(std::shared_ptr<ByteStream> stream, std::uint32_t peer,
                                       StreamOpen open, P2pInboundOptions options);

}  // namespace corvel::mesh
