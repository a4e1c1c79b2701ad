// tavo-tun-pump: runs an engine against the service stand-in and moves the
// packets of a TUN device (made in the client namespace) to and from it
// through corvel.h. The engine's own sockets live in the engine namespace.
//   tavo-tun-pump <client-netns> <engine-netns> [fproxy-port] [--node ADDR=LOCAL ...] [--zone NAME=IPV4 ...]
//                 [--kind h2|vless|yamux|quic] [--rules]
// With --node it also runs a node stand-in in the engine namespace, names it
// as the service's only node and applies the sample rules with split
// routing, so that flows to outside addresses and names under "test" take the
// proxy route; the node reaches ADDR
// ("203.0.113.9:5201") at LOCAL ("10.99.0.2:5201") and nothing else outside;
// --zone adds a name the node resolves. --kind chooses the node: the HTTP/2
// one (the default), the REALITY node ("vless@"), the same in the yamux list,
// or the QUIC lane node ("quic@", its certificate pinned in the engine's
// settings); all but the HTTP/2 one reach LOCAL on 127.0.0.1 at its port. It
// prints the outcome of corvel_probe ("probe 127.0.0.1:port: 0"). Without --node, --rules
// applies the stand-in's sample rules (what the daemon applies), so the engine runs its
// memory loop and report task as it does under the daemon; every flow stays direct.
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
#include "engine/lifecycle/params.hpp"
#include "engine/proxy/settings.hpp"
#include "lib/dns/message.hpp"
#include "lib/quic/quic.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "lib/trust/test_seam.hpp"
#include "platform/tun/tun.hpp"
#include "testing/dns/zone_answer.hpp"
#include "testing/h2_node/node.hpp"
#include "testing/quic_peer/lane_server.hpp"
#include "testing/reality_node/node.hpp"
#include "testing/service/standin.hpp"
#include "testing/yamux_peer/echo_peer.hpp"
#include "testing/service/standin_c.h"
#include "testing/tun_pump/pump.hpp"

namespace {

std::atomic<bool> g_stop{false};

int open_netns(const std::string& name) { return ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC); }

// The node stand-ins other than the HTTP/2 one, with the routes and zone of
// the command line (their targets on loopback at the route's port).
struct OtherNodes {
  asio::io_context lane_io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lane_work{lane_io.get_executor()};
  std::unique_ptr<tavo::testing::LaneServer> lanes;
  std::thread lane_thread;
  std::unique_ptr<tavo::testing::RealityNode> reality;
  std::unique_ptr<asio::ip::tcp::acceptor> yamux_acceptor;
  std::unique_ptr<asio::ip::tcp::acceptor> probe_acceptor;

  // The probe's target behind the node: "HTTP/1.1 204" to every request.
  static asio::awaitable<void> answer_probes(asio::ip::tcp::acceptor& acc) {
    for (;;) {
      std::error_code ec;
      auto s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string head;
      char buf[512];
      while (head.find("\n\n") == std::string::npos && head.find("\r\n\r\n") == std::string::npos) {
        const auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        head.append(buf, n);
      }
      if (ec) continue;
      static const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // The node entry, or empty when the node cannot start.
  std::string start(const std::string& kind, const tavo::testing::H2NodeConfig& cfg, asio::thread_pool& pool,
                    TavoStandin* standin) {
    std::map<std::string, std::uint16_t> routes;
    for (const auto& [addr, local] : cfg.routes) routes[addr] = local.port();
    auto zone = cfg.zone;
    probe_acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        pool, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(pool, answer_probes(*probe_acceptor), asio::detached);
    zone[corvel::proxy::ProxySettings{}.probe_host] = "203.0.113.80";
    routes["203.0.113.80:80"] = probe_acceptor->local_endpoint().port();
    auto& service = tavo::testing::standin_of(standin);
    if (kind == "quic") {
      tavo::quic::Identity identity;
      if (tavo::quic::make_self_signed("node.tavo.test", identity) != tavo::quic::IdentityError::None) return {};
      tavo::testing::LaneServerConfig c;
      c.token = tavo_standin_authorization();
      c.identity = identity;
      c.hosts = routes;
      c.resolver = [zone](const tavo::quic::Bytes& q) -> tavo::quic::Bytes {
        auto m = tavo::dns::parse(q);
        if (!m || m->questions.empty()) return {};
        auto enc = tavo::dns::encode(tavo::testing::answer_from_zone(*m, zone));
        return enc ? *enc : tavo::quic::Bytes{};
      };
      lanes = std::make_unique<tavo::testing::LaneServer>(lane_io, c);
      lane_thread = std::thread([this] { lane_io.run(); });
      auto params = *corvel::lifecycle::engine_params();
      params.proxy.node_pins.push_back(identity.fingerprint);
      corvel::lifecycle::set_engine_params(params);
      const std::string entry = "quic@127.0.0.1:" + std::to_string(lanes->endpoint().port());
      service.set_nodes({entry}, {}, "2");
      return entry;
    }
    const bool yamux = kind == "yamux";
    tavo::testing::RealityNodeConfig c;
    tavo::reality::crypto::random_bytes(c.private_key);
    const std::uint64_t short_id = 0x0102030405060708ULL;
    c.accept_short_id(short_id);
    c.max_time_diff_s = 60;
    c.zone = zone;
    c.address_routes = routes;
    if (yamux) {
      tavo::testing::VlessServiceConfig ys;
      ys.zone = zone;
      ys.address_routes = routes;
      yamux_acceptor = std::make_unique<asio::ip::tcp::acceptor>(
          pool, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      c.domain_targets[corvel::proxy::ProxySettings{}.yamux_host] = yamux_acceptor->local_endpoint().port();
      asio::co_spawn(pool, tavo::testing::yamux_vless_listener(*yamux_acceptor, ys), asio::detached);
    }
    reality = std::make_unique<tavo::testing::RealityNode>(c);
    const std::string address = "127.0.0.1:" + std::to_string(reality->port());
    service.set_nodes({"vless@" + address},
                      {tavo::testing::VlessNode{address, tavo::reality::encode_public_key(reality->public_key()),
                                                {"www.imitated.test"}, short_id, yamux}},
                      "2");
    return "vless@" + address;
  }

  void stop() {
    reality.reset();
    lanes.reset();
    lane_work.reset();
    if (lane_thread.joinable()) {
      lane_io.stop();
      lane_thread.join();
    }
    for (auto* acc : {yamux_acceptor.get(), probe_acceptor.get()})
      if (acc) {
        std::error_code ec;
        acc->close(ec);
      }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <client-netns> <engine-netns> [fproxy-port] [--node ADDR=LOCAL ...]\n", argv[0]);
    return 2;
  }
  std::optional<std::uint16_t> fproxy_port;
  tavo::testing::H2NodeConfig node_cfg;
  bool with_node = false;
  bool with_rules = false;
  std::string kind = "h2";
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
    } else if (a == "--kind" && i + 1 < argc) {
      kind = argv[++i];
      if (kind != "h2" && kind != "vless" && kind != "yamux" && kind != "quic") {
        std::fprintf(stderr, "--kind wants h2, vless, yamux or quic\n");
        return 2;
      }
    } else if (a == "--rules") {
      with_rules = true;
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
  OtherNodes others;
  if (with_node && kind != "h2") {
    node_entry = others.start(kind, node_cfg, node_pool, standin);
    if (node_entry.empty()) {
      std::fprintf(stderr, "the %s node did not start\n", kind.c_str());
      return 1;
    }
  } else if (with_node) {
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
  } else if (with_rules) {
    std::uint8_t selection[512];
    const auto n = tavo_standin_selection(selection, sizeof selection);
    if (n == 0 || corvel_update_rules(h, selection, n) != 0)
      std::fprintf(stderr, "rules: %s\n", n == 0 ? "the sample selection does not fit" : corvel_last_error(h));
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
  others.stop();
  node_pool.stop();
  node_pool.join();
  tavo::platform::tun_close(tun);
  return 0;
}
