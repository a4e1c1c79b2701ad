/*
 * Adapts the certificate verifier to the callback a QUIC connection uses to judge its peer: the
 * first certificate is the leaf, the others are intermediates, and an empty chain is refused.
 */
#include "lib/quic/trust_check.hpp"

#include <ctime>

namespace tavo::quic {

PeerCheck trust_peer_check(std::shared_ptr<const trust::BothVerifier> verifier) {
  PeerCheck check;
  check.verifier = [verifier](const std::vector<Bytes>& chain, const std::string& server_name) {
    if (chain.empty()) return false;
    std::vector<trust::DerView> rest;
    for (std::size_t i = 1; i < chain.size(); ++i) rest.emplace_back(chain[i]);
    trust::ChainInput in;
    in.end_entity = chain.front();
    in.intermediates = rest;
    in.server_name = server_name;
    in.now_unix = static_cast<std::int64_t>(std::time(nullptr));
    auto v = verifier ? verifier : trust::shared_trust_verifier();
    // The verifier returns a value on failure, so an empty result means accepted; having no
    // verifier at all means refused.
    return v && !v->verify_server_certificate(in).has_value();
  };
  return check;
}

}  // namespace tavo::quic
