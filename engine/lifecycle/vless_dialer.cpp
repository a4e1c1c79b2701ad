// The vless transport's client: REALITY handshake and VLESS request through
// lib/reality; the tunnelled stream carries the HTTP/2 client.
#include <stdexcept>

#include "engine/lifecycle/transports.hpp"
#include "lib/encoding/hex.hpp"
#include "lib/io/byte_stream.hpp"
#include "lib/reality/stream.hpp"

namespace corvel::api {

// 32 hex digits, dashes allowed (UUID form).
std::optional<std::array<std::uint8_t, 16>> parse_user_id(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  if (!tavo::encoding::hex_decode_into(text, out, "-")) return std::nullopt;
  return out;
}

class RealityDialer final : public VlessDialer {
 public:
  asio::awaitable<std::unique_ptr<tavo::io::ByteStream>> connect(asio::ip::tcp::socket sock,
                                                                 const VlessSettings& settings) override {
    // The id is checked before the socket is used, so a malformed one throws without a byte being
    // sent. A 36-character id with four dashes gives the required 16 bytes.
    auto user = parse_user_id(settings.user_id);
    if (!user) throw std::runtime_error("vless user id is not 16 bytes of hex");
    tavo::reality::RealityConfig cfg;
    cfg.server_name = settings.server_name;
    cfg.public_key = settings.public_key;
    cfg.short_id = settings.short_id;
    cfg.alpn = {"h2"};
    tavo::reality::VlessTarget target;
    target.address = settings.destination_host;
    target.port = 0;
    // The connection takes over the socket from here; if the handshake fails, the caller has no
    // socket left to retry on.
    auto transport = std::make_unique<tavo::io::TcpStream>(std::move(sock));
    auto result = co_await tavo::reality::reality_connect(std::move(transport), std::move(cfg), *user,
                                                          tavo::reality::VlessCommand::Tcp, target);
    // Failure arrives as a null stream rather than an exception. The specific detail is preferred,
    // and the general text for the error code stands in when it is empty.
    if (!result.stream) {
      throw std::runtime_error(result.detail.empty() ? tavo::reality::reality_error_text(result.error)
                                                     : result.detail);
    }
    co_return std::move(result.stream);
  }
};

// The function-local static is built once, on first use, even with concurrent callers. One
// instance can serve every connection because RealityDialer has no fields.
std::shared_ptr<VlessDialer> builtin_vless_dialer() {
  static auto dialer = std::make_shared<RealityDialer>();
  return dialer;
}

}  // namespace corvel::api
