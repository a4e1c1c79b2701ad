// VLESS/REALITY connections of a proxy client to its node: one attempt (the
// node's TCP connect, then the REALITY handshake and the VLESS request for the
// stream's target), and the race over the client's REALITY server names that
// remembers the name that last worked.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "engine/proxy/client.hpp"
#include "engine/proxy/errors.hpp"
#include "engine/proxy/records.hpp"
#include "lib/io/byte_stream.hpp"
#include "lib/reality/vless.hpp"

namespace corvel::proxy {

struct VlessConnection {
  std::unique_ptr<tavo::io::ByteStream> stream;  // the payload to and from the target
  std::chrono::nanoseconds connect_time{0};
  std::uint64_t registry_id = 0;  // the connection's registry entry, ended with the stream
};

// The target as a VLESS request names it.
tavo::reality::VlessTarget to_vless_target(const StreamTarget& t);

// Registry kinds of the connections (the VLESS per-stream connections, the
// connections under yamux carriers).
inline constexpr std::uint8_t kVlessRegistryKind = 1;
inline constexpr std::uint8_t kYamuxRegistryKind = 3;

// TCP within 3 s, then the handshake within 10 s of its own. The request is
// a TCP stream or a UDP lane (datagrams framed by udp_message_pump).
asio::awaitable<std::variant<VlessConnection, VlessError>> vless_connect_attempt(
    const VlessClient& client, std::string server_name, StreamTarget target, std::uint8_t kind,
    tavo::reality::VlessCommand command = tavo::reality::VlessCommand::Tcp);
// The remembered server name at once, then every server name (after 1 s when
// one was remembered); the first success wins and is remembered, else the
// error of the attempt that failed last.
asio::awaitable<std::variant<VlessConnection, VlessError>> race_vless_connect(
    const VlessClient& client, StreamTarget target, std::uint8_t kind,
    std::chrono::milliseconds stagger = std::chrono::seconds(1),
    tavo::reality::VlessCommand command = tavo::reality::VlessCommand::Tcp);

}  // namespace corvel::proxy
