// yamux-peer [port]: yamux echo node on 127.0.0.1; prints the bound port.
#include <cstdio>
#include <cstdlib>

#include "testing/yamux_peer/echo_peer.hpp"

// Port 0, the default, lets the system pick a free one, so the bound port is read back, then
// printed and flushed before run() blocks.
int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), port});
  std::printf("%u\n", static_cast<unsigned>(acc.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, tavo::testing::yamux_echo_listener(acc), asio::detached);
  io.run();
}
