// tavo-tun-pump: runs an engine against the service stand-in and moves the
// packets of a TUN device (made in the client namespace) to and from it
// through corvel.h. The engine's own sockets live in the engine namespace.
//   tavo-tun-pump <client-netns> <engine-netns> [fproxy-port]
// Prints "ready" once packets flow; runs until SIGINT or SIGTERM.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "engine/lifecycle/corvel.h"
#include "platform/tun/tun.hpp"
#include "testing/service/standin_c.h"
#include "testing/tun_pump/pump.hpp"

namespace {

std::atomic<bool> g_stop{false};

int open_netns(const std::string& name) { return ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <client-netns> <engine-netns> [fproxy-port]\n", argv[0]);
    return 2;
  }
  const int client = open_netns(argv[1]);
  const int engine_ns = open_netns(argv[2]);
  if (client < 0 || engine_ns < 0) {
    std::fprintf(stderr, "cannot open the namespaces\n");
    return 1;
  }
  tavo::platform::TunDevice tun;
  std::string err;
  bool opened = false;
  std::thread([&] { opened = setns(client, CLONE_NEWNET) == 0 && tavo::platform::tun_open("tun0", tun, err); }).join();
  if (!opened) {
    std::fprintf(stderr, "TUN: %s\n", err.c_str());
    return 1;
  }
  fcntl(tun.fd, F_SETFL, fcntl(tun.fd, F_GETFL) | O_NONBLOCK);
  // Everything the engine opens from here on is in the engine namespace.
  if (setns(engine_ns, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter the engine namespace\n");
    return 1;
  }
  signal(SIGINT, [](int) { g_stop = true; });
  signal(SIGTERM, [](int) { g_stop = true; });
  char dir[] = "/tmp/tavo_pump_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  TavoStandin* standin = tavo_standin_start();
  if (!standin) return 1;
  std::uint8_t route[256];
  const auto route_len = tavo_standin_api_route(standin, route, sizeof route);
  std::uint8_t headers[512];
  std::size_t hl = 0;
  headers[hl++] = 0x81;
  for (const char* t : {"authorization", tavo_standin_authorization()}) {
    const auto n = std::strlen(t);
    headers[hl++] = 0xd9;
    headers[hl++] = static_cast<std::uint8_t>(n);
    std::memcpy(headers + hl, t, n);
    hl += n;
  }
  auto pump = std::make_unique<tavo::testing::TunPump>(tun.fd);
  CorvelCallbacks cb = pump->callbacks();
  CorvelConfig cfg{route, route_len, dir, headers, hl};
  CorvelHandle* h = nullptr;
  if (corvel_new(&cfg, &cb, &h) != 0) {
    std::fprintf(stderr, "corvel_new failed\n");
    return 1;
  }
  pump->start(h);
  if (argc > 3) {
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    if (corvel_fproxy_start(h, &port) != 0) std::fprintf(stderr, "fproxy: %s\n", corvel_last_error(h));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop) ::usleep(100000);
  pump->stop();
  corvel_destroy(h);
  pump.reset();
  tavo_standin_stop(standin);
  tavo::platform::tun_close(tun);
  return 0;
}
