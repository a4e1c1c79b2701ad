/*
 * Supplies both ends of a direct connection with what their QUIC handshake needs: a self-signed
 * identity, and server and client configurations that agree on ALPN and transport settings and
 * each pin the other side's certificate fingerprint.
 */
#include "engine/mesh/p2p_quic.hpp"

namespace corvel::mesh {

std::string P2pSetupError::text() const {
  switch (kind) {
    case Kind::TlsConfig:
      return "tls config: " + detail;
    case Kind::Endpoint:
      return "endpoint: " + detail;
    case Kind::Connect:
      return "connect: " + detail;
  }
  // Reached only by a value outside the three kinds.
  return detail;
}

std::variant<tavo::quic::Identity, std::string> build_mesh_identity() {
  tavo::quic::Identity id;
  const auto e = tavo::quic::make_self_signed(std::string(kMeshServerName), id);
  if (e != tavo::quic::IdentityError::None) return std::string(tavo::quic::identity_error_text(e));
  return id;
}

tavo::quic::ServerConfig mesh_server_config(const tavo::quic::Identity& self,
                                            const tavo::quic::Fingerprint& peer) {
  tavo::quic::ServerConfig s;
  s.alpn = {std::string(kMeshAlpn)};
  s.identity = self;
  s.client_check = tavo::quic::PeerCheck{peer, nullptr};
  s.transport = tavo::quic::peer_transport();
  return s;
}

tavo::quic::ClientConfig mesh_client_config(const tavo::quic::Identity& self,
                                            const tavo::quic::Fingerprint& peer) {
  tavo::quic::ClientConfig c;
  c.server_name = std::string(kMeshServerName);
  c.alpn = {std::string(kMeshAlpn)};
  c.peer.pinned = peer;
  // The accepting side checks the client's certificate too, so the connecting side has to present
  // one.
  c.identity = self;
  c.transport = tavo::quic::peer_transport();
  return c;
}

}  // namespace corvel::mesh
