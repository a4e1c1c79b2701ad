// Outbound connections of the core: TCP with host lookup and staggered
// attempts, TLS with the shared certificate verifier, and the VLESS/REALITY
// connect step toward a node.
#pragma once

#include "core/transport/types.hpp"
#include "lib/io/byte_stream.hpp"

#include <asio.hpp>

#include <functional>
#include <memory>
#include <variant>

namespace tavo::transport {

template <class T>
using Result = std::variant<TransportFailure, T>;

template <class T>
bool failed(const Result<T>& r) {
  return std::holds_alternative<TransportFailure>(r);
}

// Connects to (host, port): literals directly, names through the system
// resolver; IPv4 addresses first, a new attempt every 250 ms or at once after
// a failure; the first success wins. No deadline of its own.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_tcp(std::string host, std::uint16_t port);

enum class TlsMode : std::uint8_t { h2 = 0, http1 = 1 };

// TLS client handshake over a connected socket with the shared verifier and
// the ALPN list of the mode.
asio::awaitable<Result<std::unique_ptr<io::TlsStream>>> tls_connect(asio::ip::tcp::socket sock,
                                                                    std::string server_name,
                                                                    TlsMode mode);

// Parameters of one VLESS/REALITY connection.
struct VlessParams {
  std::string server_name;
  std::string public_key;  // unpadded URL-safe base64 of 32 bytes
  std::array<std::uint8_t, 8> short_id{};
  std::array<std::uint8_t, 16> user_id{};
  std::string destination;  // inner destination (a domain name)
  std::uint16_t destination_port = 443;
};

// The handshake itself (provided by the REALITY client). Gets the TCP stream,
// the parameters and the decoded 32-byte key; throws std::exception whose
// what() is the failure text.
using VlessHandshake = std::function<asio::awaitable<std::unique_ptr<io::ByteStream>>(
    std::unique_ptr<io::ByteStream>, VlessParams, Bytes)>;

// A handshake that always fails (used until a REALITY client is installed).
VlessHandshake unavailable_vless_handshake();

// Checks the parameters, then runs the handshake; failures read
// "vless handshake: {}".
asio::awaitable<Result<std::unique_ptr<io::ByteStream>>> vless_connect(
    const VlessHandshake& handshake, std::unique_ptr<io::ByteStream> tcp, VlessParams params);

}  // namespace tavo::transport
