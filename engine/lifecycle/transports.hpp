// Endpoint transports of the service client: "https" (resolve once, port 443,
// TLS with ALPN "h2"), "no_dns" (fixed address, TLS to "domain") and "vless"
// (REALITY + VLESS to the proxy pseudo-host, HTTP/2 directly on the tunnel).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "engine/lifecycle/api_client.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::api {

// The VLESS/REALITY client the vless transport hands its TCP stream to.
struct VlessSettings {
  std::string server_name;  // the endpoint's "domain"
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::string user_id;           // from the engine configuration
  std::string destination_host;  // the proxy pseudo-host; port 0
};
class VlessDialer {
 public:
  virtual ~VlessDialer() = default;
  // REALITY handshake then the VLESS request; gives the tunnelled stream.
  // Throws std::runtime_error with the client's error text.
  virtual asio::awaitable<std::unique_ptr<tavo::io::ByteStream>> connect(asio::ip::tcp::socket sock,
                                                                         const VlessSettings& settings) = 0;
};
// Replaces the process's VLESS/REALITY client (null: the built-in one).
void set_vless_dialer(std::shared_ptr<VlessDialer> dialer);

// Builds real transports; all waits run on `clock`.
class DefaultTransportFactory final : public TransportFactory {
 public:
  DefaultTransportFactory(asio::any_io_executor ex, tavo::async::Clock& clock)
      : ex_(std::move(ex)), clock_(clock) {}
  std::variant<Built, ClientBuildError> build(const lifecycle::Endpoint& endpoint) override;

 private:
  asio::any_io_executor ex_;
  tavo::async::Clock& clock_;
};

// Helpers exposed for tests.
// The host of a base URL, or the build error detail.
std::variant<std::string, std::string> base_url_host(std::string_view base_url);
// Whether `name` is usable as a TLS server identity (DNS name or IP literal).
bool valid_server_name(std::string_view name);

inline constexpr std::chrono::seconds kConnectBudget{3};

// Test hook: the port "https" endpoints connect to (0: 443).
void set_https_port(std::uint16_t port);

// A VLESS user id: 32 hex digits, dashes allowed.
std::optional<std::array<std::uint8_t, 16>> parse_user_id(std::string_view text);

}  // namespace corvel::api
