// Two engines behind two masquerading NATs (testing/mesh_control's
// NatMeshWorld, as root).
//   corvel-mesh-punch-demo     A fetches from B's loopback web server at B's
//                              mesh address over the relay, both punch through
//                              the NATs, and the next fetch goes peer to peer.
//                              Shows the consoles' mesh lines.
//   corvel-mesh-punch-demo --bench P [--relay]
//                              runs iperf3 -s on B's loopback ports P and
//                              P + 1 (one for the forward run, one for the
//                              reverse run: a server is busy until the end of
//                              its last test's connections has reached it
//                              across the mesh), waits for the direct path
//                              (with --relay: UDP between the NATs is blocked,
//                              flows stay on the relay), forwards a port on
//                              A's loopback through A's SOCKS5 proxy to B's
//                              mesh address for each. Prints "bench <A's
//                              namespace> <port to P> <port to P + 1>", runs
//                              until stdin closes.
#include <asio/io_context.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/mesh/demo/socks_forward.hpp"
#include "testing/mesh_control/nat_world.hpp"

namespace {

using asio::ip::tcp;
using corvel::mesh::demo::ipv4_text;
using corvel::mesh::demo::serve_forwarder;

// A SIGTERM (the benchmark's clean-up) ends the bench mode like a closed stdin,
// so the namespaces and forwarders still go away.
std::atomic<bool> g_terminated{false};
void on_term(int) { g_terminated.store(true); }

bool wait_for(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

void show(const char* who, tavo::testing::MeshEngine& e) {
  for (const auto& line : e.command("mesh")) std::printf("%s console> %s\n", who, line.c_str());
}

}  // namespace

int bench(tavo::testing::NatMeshWorld& w, std::uint16_t target, bool relay) {
  const auto ip_a = w.a.status().ip, ip_b = w.b.status().ip;
  const std::uint16_t targets[2] = {target, static_cast<std::uint16_t>(target + 1)};
  tavo::testing::Spawned server(w.net().priv2, {"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(targets[0])});
  tavo::testing::Spawned server_r(w.net().priv2,
                                  {"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(targets[1])});
  if (!w.fetch("first.bin")) {
    std::fprintf(stderr, "no fetch across the mesh\n");
    return 1;
  }
  if (relay) {
    std::this_thread::sleep_for(std::chrono::seconds(10));  // the punch attempt runs out
    if (w.direct(w.a, ip_b)) {
      std::fprintf(stderr, "a direct path despite the blocked UDP\n");
      return 1;
    }
  } else if (!wait_for([&] { return w.direct(w.a, ip_b) && w.direct(w.b, ip_a); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "no direct path\n");
    return 1;
  }
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> acc[2];
  for (int i = 0; i < 2; ++i) {
    w.in_a([&] { acc[i] = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)); });
    asio::co_spawn(io, serve_forwarder(acc[i], w.socks(), asio::ip::address_v4(ip_b), targets[i]), asio::detached);
  }
  // The forwarder's sockets toward A's proxy are made inside A's host.
  std::thread runner([&] { w.in_a([&] { io.run(); }); });
  std::printf("bench %s %u %u\n", w.net().priv1.c_str(), acc[0]->local_endpoint().port(),
              acc[1]->local_endpoint().port());
  std::fflush(stdout);
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  while (!g_terminated.load()) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    if (read(0, buf, sizeof buf) <= 0) break;
  }
  io.stop();
  runner.join();
  return 0;
}

int main(int argc, char** argv) {
  const bool bench_mode = argc >= 3 && std::string(argv[1]) == "--bench";
  const bool relay = argc >= 4 && std::string(argv[3]) == "--relay";
  tavo::testing::NatMeshWorld w;
  if (auto why = w.up(relay); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return bench_mode ? 1 : 0;
  }
  // The benchmark's mesh server offers the credit scheme, as in the loopback benchmark.
  if (bench_mode) w.world().mesh().credit = true;
  if (auto error = w.join_both(); !error.empty()) {
    std::fprintf(stderr, "mesh: %s\n", error.c_str());
    return 1;
  }
  if (bench_mode) return bench(w, static_cast<std::uint16_t>(std::atoi(argv[2])), relay);
  const auto ip_a = w.a.status().ip, ip_b = w.b.status().ip;
  std::printf("engine A behind NAT 198.51.100.2 (host 10.1.0.2): mesh_ip %s\n", ipv4_text(ip_a).c_str());
  std::printf("engine B behind NAT 203.0.113.2 (host 10.2.0.2): mesh_ip %s\n", ipv4_text(ip_b).c_str());
  const bool relayed = w.fetch("relayed.bin");
  std::printf("fetch from B through A's SOCKS5 (over the relay): %s; relayed opens from A: %zu\n",
              relayed ? "intact" : "FAILED", w.relayed_opens_from_a());
  const bool direct = wait_for([&] { return w.direct(w.a, ip_b) && w.direct(w.b, ip_a); }, std::chrono::seconds(30));
  std::printf("punch through both NATs: %s (punch-server requests %d)\n", direct ? "direct path up" : "FAILED",
              w.punch().requests.load());
  show("A", w.a);
  show("B", w.b);
  const auto before = w.relayed_opens_from_a();
  const bool fetched = w.fetch("direct.bin");
  std::printf("fetch from B again: %s; relayed opens from A: %zu (peer to peer: %s)\n", fetched ? "intact" : "FAILED",
              w.relayed_opens_from_a(), w.relayed_opens_from_a() == before ? "yes" : "NO");
  return relayed && direct && fetched && w.relayed_opens_from_a() == before ? 0 : 1;
}
