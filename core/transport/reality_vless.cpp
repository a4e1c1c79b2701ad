/*
 * Adapts the REALITY client to the VlessHandshake callable: it turns the VlessParams and key into
 * a client config, asks for a TCP tunnel to the destination over the given stream, and reports
 * failure by throwing.
 */
#include "core/transport/reality_vless.hpp"

#include "lib/reality/stream.hpp"

namespace tavo::transport {

namespace {

asio::awaitable<std::unique_ptr<io::ByteStream>> handshake(std::unique_ptr<io::ByteStream> tcp, VlessParams p,
                                                          Bytes key) {
  reality::RealityConfig cfg;
  cfg.server_name = p.server_name;
  std::copy(key.begin(), key.end(), cfg.public_key.begin());
  cfg.short_id = p.short_id;
  auto r = co_await reality::reality_connect(std::move(tcp), std::move(cfg), p.user_id,
                                             reality::VlessCommand::Tcp,
                                             reality::VlessTarget::domain(p.destination, p.destination_port));
  // The client's own detail text wins; the generic text for the error code is used when detail is
  // empty.
  if (!r.stream)
    throw std::runtime_error(r.detail.empty() ? reality::reality_error_text(r.error) : r.detail);
  co_return std::move(r.stream);
}

}  // namespace

VlessHandshake reality_vless_handshake() {
  return [](std::unique_ptr<io::ByteStream> s, VlessParams p, Bytes k) { return handshake(std::move(s), std::move(p), std::move(k)); };
}

}  // namespace tavo::transport
