// Feeds arbitrary bytes to a session as if they came from the peer, accepting and draining
// streams as the application would. The first byte picks the side: a server session (the
// peer opens streams) or a client session that has opened streams of its own, so that the
// peer's answers to them (window updates, data, resets) are what the bytes vary.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/yamux/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavo::yamux;
  if (size < 1) return 0;
  const bool client = data[0] & 1;
  Config cfg;
  cfg.max_streams = 8;
  cfg.max_connection_receive_window = 8 * kDefaultStreamWindow;
  cfg.max_pending_output = 4096;
  Session s(client ? Mode::Client : Mode::Server, cfg);
  std::vector<std::uint32_t> own;
  if (client) {
    for (int i = 0; i < 3; ++i) {
      auto r = s.open_stream();
      if (r.error == OpenError::None) own.push_back(r.id);
    }
  }
  std::span<const std::uint8_t> in(data + 1, size - 1);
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
    for (auto id : own) {
      s.read(id, buf);
      s.write(id, std::span<const std::uint8_t>(buf, 64));
    }
  }
  return 0;
}
