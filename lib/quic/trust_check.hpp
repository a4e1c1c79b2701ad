// Judges a QUIC peer's certificate with the shared certificate verifier (its
// roots, validity at the current time, match with the server name).
#pragma once

#include <memory>

#include "lib/quic/quic.hpp"
#include "lib/trust/verifier.hpp"

namespace tavo::quic {

// With a null verifier the process-wide one over the built-in roots is used.
PeerCheck trust_peer_check(std::shared_ptr<const trust::BothVerifier> verifier = nullptr);

}  // namespace tavo::quic
