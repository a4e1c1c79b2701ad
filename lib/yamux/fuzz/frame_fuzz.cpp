// Feeds arbitrary bytes to a server session as if they came from the peer,
// accepting and draining streams as the application would.
#include <cstddef>
#include <cstdint>

#include "lib/yamux/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavo::yamux;
  Config cfg;
  cfg.max_streams = 8;
  cfg.max_connection_receive_window = 8 * kDefaultStreamWindow;
  cfg.max_pending_output = 4096;
  Session s(Mode::Server, cfg);
  std::span<const std::uint8_t> in(data, size);
  std::uint8_t buf[1024];
  int rounds = 0;
  while (!in.empty() && rounds++ < 100000) {
    std::size_t n = s.feed(in.first(std::min<std::size_t>(in.size(), 97)));
    in = in.subspan(n);
    s.take_output();
    while (auto id = s.accept()) {
      s.read(*id, buf);
      if (*id % 3 == 0) s.release(*id);
      s.write(*id, std::span<const std::uint8_t>(buf, 10));
    }
  }
  return 0;
}
