// The QUIC side of a direct peer-to-peer path: a fresh self-signed identity per
// punch session, and the two configurations pinned to the peer's announced
// fingerprint (the accepting side requires and pins the client certificate,
// so pinning is mutual), with the peer transport settings and ALPN
// "tavo-mesh". Nothing but the SHA-256 of the certificate is judged.
//
// Of the transport settings of a peer connection, ngtcp2 0.12 cannot set the
// MTU discovery cadence (every 600 s, black-hole cool-down 60 s, minimum step
// 20 bytes), the loss-detection thresholds or the crypto buffer size; its own
// defaults stand in for them (see tavo::quic::peer_transport()).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "lib/quic/quic.hpp"

namespace corvel::mesh {

// The name in every mesh certificate and the name a connecting side dials.
inline constexpr std::string_view kMeshServerName = "p2p.mesh.tavo.loc";
inline constexpr std::string_view kMeshAlpn = "tavo-mesh";

struct P2pSetupError {
  enum class Kind : std::uint8_t { TlsConfig, Endpoint, Connect };
  Kind kind = Kind::TlsConfig;
  std::string detail;
  // "tls config: {}", "endpoint: {}", "connect: {}"
  std::string text() const;
};

// A fresh ECDSA P-256 identity for the mesh server name, or the generator's error text.
std::variant<tavo::quic::Identity, std::string> build_mesh_identity();
tavo::quic::ServerConfig mesh_server_config(const tavo::quic::Identity& self,
                                            const tavo::quic::Fingerprint& peer);
tavo::quic::ClientConfig mesh_client_config(const tavo::quic::Identity& self,
                                            const tavo::quic::Fingerprint& peer);

}  // namespace corvel::mesh
