// tavo-tun-pump: runs an engine against the service stand-in and moves the
// packets of a TUN device (made in the client namespace) to and from it
// through corvel.h. The engine's own sockets live in the engine namespace.
//   tavo-tun-pump <client-netns> <engine-netns> [fproxy-port] [--node ADDR=LOCAL ...] [--zone NAME=IPV4 ...]
// With --node it also runs the HTTP/2 node stand-in in the engine namespace,
// names it as the service's only node and applies the sample rules with split
// routing, so that flows to outside addresses and names under "test" take the
// proxy route; the node reaches ADDR
// ("203.0.113.9:5201") at LOCAL ("10.99.0.2:5201") and nothing else outside;
// --zone adds a name the node resolves. It prints the outcome of corvel_probe
// ("probe 127.0.0.1:port: 0").
// Prints "ready" once packets flow; runs until SIGINT or SIGTERM. The TUN is
// opened with segmentation offload unless TAVO_TUN_OFFLOAD=0.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/thread_pool.hpp>

#include "engine/lifecycle/corvel.h"
#include "lib/trust/test_seam.hpp"
#include "platform/tun/tun.hpp"
#include "testing/h2_node/node.hpp"
#include "testing/service/standin_c.h"
#include "testing/tun_pump/pump.hpp"

namespace {

std::atomic<bool> g_stop{false};

int open_netns(const std::string& name) { return ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <client-netns> <engine-netns> [fproxy-port] [--node ADDR=LOCAL ...]\n", argv[0]);
    return 2;
  }
  std::optional<std::uint16_t> fproxy_port;
  tavo::testing::H2NodeConfig node_cfg;
  bool with_node = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--node" && i + 1 < argc) {
      const std::string map = argv[++i];
      const auto eq = map.find('=');
      const auto colon = map.rfind(':');
      std::error_code ec;
      asio::ip::address local;
      if (eq != std::string::npos && colon != std::string::npos && colon > eq)
        local = asio::ip::make_address(map.substr(eq + 1, colon - eq - 1), ec);
      if (eq == std::string::npos || colon == std::string::npos || colon < eq || ec) {
        std::fprintf(stderr, "--node wants ADDR=LOCAL, e.g. 203.0.113.9:5201=10.99.0.2:5201\n");
        return 2;
      }
      node_cfg.routes[map.substr(0, eq)] = {local, static_cast<std::uint16_t>(std::stoi(map.substr(colon + 1)))};
      with_node = true;
    } else if (a == "--zone" && i + 1 < argc) {
      const std::string entry = argv[++i];
      const auto eq = entry.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--zone wants NAME=IPV4\n");
        return 2;
      }
      node_cfg.zone[entry.substr(0, eq)] = entry.substr(eq + 1);
    } else {
      fproxy_port = static_cast<std::uint16_t>(std::stoi(a));
    }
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
  // Segmentation offload unless TAVO_TUN_OFFLOAD=0 (the plain one-packet-per-call path).
  const char* offload_env = std::getenv("TAVO_TUN_OFFLOAD");
  const tavo::platform::TunOptions options{.offload = !(offload_env && std::string(offload_env) == "0")};
  std::thread([&] {
    opened = setns(client, CLONE_NEWNET) == 0 && tavo::platform::tun_open("tun0", tun, err, options);
  }).join();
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
  asio::thread_pool node_pool(2);
  std::unique_ptr<tavo::testing::H2Node> node;
  std::string node_entry;
  if (with_node) {
    node_cfg.token = tavo_standin_authorization();
    node = std::make_unique<tavo::testing::H2Node>(node_pool.get_executor(), node_cfg);
    tavo::trust::testing::add_test_root(node->root_der());
    node_entry = "127.0.0.1:" + std::to_string(node->port());
    const char* nodes[] = {node_entry.c_str()};
    tavo_standin_set_nodes(standin, nodes, 1, "2");
  }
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
  auto pump = std::make_unique<tavo::testing::TunPump>(tun.fd, tavo::testing::PumpImpairment{}, tun.vnet_hdr);
  CorvelCallbacks cb = pump->callbacks();
  CorvelConfig cfg{route, route_len, dir, headers, hl};
  CorvelHandle* h = nullptr;
  if (corvel_new(&cfg, &cb, &h) != 0) {
    std::fprintf(stderr, "corvel_new failed\n");
    return 1;
  }
  pump->start(h);
  if (with_node) {
    std::uint8_t selection[64];
    // Split routing: outside addresses and names under "test" take the across lane (the node).
    const auto n = tavo_standin_split_selection(selection, sizeof selection);
    if (corvel_update_rules(h, selection, n) != 0) std::fprintf(stderr, "rules: %s\n", corvel_last_error(h));
    const int probe = corvel_probe(h);
    std::printf("probe %s: %d%s%s\n", node_entry.c_str(), probe, probe ? " " : "", probe ? corvel_last_error(h) : "");
  }
  if (fproxy_port && corvel_fproxy_start(h, &*fproxy_port) != 0)
    std::fprintf(stderr, "fproxy: %s\n", corvel_last_error(h));
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop) ::usleep(100000);
  pump->stop();
  corvel_destroy(h);
  pump.reset();
  tavo_standin_stop(standin);
  if (node) node->stop();
  node_pool.stop();
  node_pool.join();
  tavo::platform::tun_close(tun);
  return 0;
}
