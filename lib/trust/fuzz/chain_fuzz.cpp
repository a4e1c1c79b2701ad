// Feeds outside bytes to the certificate checks as a server's chain: the input
// is cut into certificates, each behind a two-byte big-endian length (the last
// one takes what is left). Every chain is checked against the built-in roots
// and, as roots, through the pinned offline verifier.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/trust/verifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo::trust;
  std::span<const std::uint8_t> in(data, size);
  std::vector<DerView> chain;
  while (!in.empty() && chain.size() < 8) {
    std::size_t len = in.size();
    if (in.size() >= 2) {
      len = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
      in = in.subspan(2);
    }
    chain.push_back(in.first(len));
    in = in.subspan(len);
  }
  if (chain.empty()) return 0;
  // 2026-01-01, so the outcome does not depend on the day the fuzzer runs.
  constexpr std::int64_t kNow = 1767225600;
  (void)verify_chain(chain, "example.com", kNow);
  (void)verify_chain(chain, "192.0.2.1", kNow, chain.back());
  auto pinned = pinned_offline_verifier(chain);
  if (pinned.verifier) {
    ChainInput input;
    input.end_entity = chain.front();
    input.intermediates = std::span<const DerView>(chain).subspan(1);
    input.server_name = "example.com";
    input.now_unix = kNow;
    (void)pinned.verifier->verify_server_certificate(input);
  }
  return 0;
}
