// reality-node <private key, URL-safe base64> <short id, 16 hex digits> [fallback port]
// Serves REALITY/VLESS on 127.0.0.1 and prints "port public-key".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "lib/reality/reality.hpp"
#include "testing/reality_node/node.hpp"

// Checks the key and short id, starts the node on its own threads, prints its port and public key,
// then sleeps until a signal ends the process. The flush is needed because output to a pipe is
// buffered and the endless loop never reaches the flush at exit.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: reality-node <private-key-b64url> <short-id-hex> [fallback-port]\n");
    return 2;
  }
  auto key = tavo::reality::decode_public_key(argv[1]);
  std::string hex = argv[2];
  // Checked before std::stoull, which throws without a leading digit and stops quietly at a bad
  // later one.
  if (!key.key || hex.size() != 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    std::fprintf(stderr, "bad key or short id\n");
    return 2;
  }
  tavo::testing::RealityNodeConfig cfg;
  cfg.private_key = *key.key;
  cfg.accept_short_id(std::stoull(hex, nullptr, 16));
  if (argc > 3) cfg.fallback_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  tavo::testing::RealityNode node(cfg);
  std::printf("%u %s\n", static_cast<unsigned>(node.port()),
              tavo::reality::encode_public_key(node.public_key()).c_str());
  std::fflush(stdout);
  for (;;) pause();
}
