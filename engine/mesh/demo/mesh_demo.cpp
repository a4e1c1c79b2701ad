// Two engines joined in the mesh through the stand-ins (testing/mesh_control's
// MeshWorld), everything on loopback.
//   corvel-mesh-demo           joins both, fetches from B's web server at B's
//                              mesh address through A's local SOCKS5 proxy,
//                              shows status, console and notifications, stops.
//   corvel-mesh-demo --entry   the same fetch with B placed behind another
//                              node: A reaches B over a peer channel that it
//                              opens through that node's entry.
//   corvel-mesh-demo --bench P joins both and forwards two local ports through
//                              A's SOCKS5 proxy to port P on loopback: one
//                              across the mesh to B (relayed), one direct.
//                              Prints "ports <mesh> <direct>", runs until
//                              stdin closes.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "engine/mesh/demo/socks_forward.hpp"
#include "testing/mesh_control/mesh_world.hpp"

namespace {

using asio::ip::tcp;
using corvel::mesh::demo::ipv4_text;
using corvel::mesh::demo::serve_forwarder;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const bool bench = argc >= 3 && std::string(argv[1]) == "--bench";
  const bool entry = !bench && argc >= 2 && std::string(argv[1]) == "--entry";
  tavo::testing::MeshWorld world(bench ? 1 << 10 : 1 << 20);
  // The benchmark's mesh server offers the credit scheme: with the window scheme's
  // 64 KiB per stream a relayed stream moves one window per round trip.
  if (bench) world.mesh().credit = true;
  tavo::testing::MeshEngine a, b;
  for (auto* e : {&a, &b}) {
    if (auto err = world.start(*e); !err.empty()) {
      std::fprintf(stderr, "engine: %s\n", err.c_str());
      return 1;
    }
  }
  // One after the other: the stand-in greets channels in registration order.
  if (!world.join(a) || !world.join(b)) {
    std::fprintf(stderr, "mesh: not established (states %d, %d)\n", a.status().state, b.status().state);
    return 1;
  }
  const auto ip_b = b.status().ip;
  const auto socks = tavo::testing::free_tcp_port();
  if (corvel_fproxy_start(a.handle, &socks) != 0) {
    std::fprintf(stderr, "fproxy: %s\n", corvel_last_error(a.handle));
    return 1;
  }
  int rc = 0;
  if (bench) {
    const auto target = static_cast<std::uint16_t>(std::atoi(argv[2]));
    asio::io_context io;
    auto mesh_acc =
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto direct_acc =
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, serve_forwarder(mesh_acc, socks, asio::ip::address_v4(ip_b), target), asio::detached);
    asio::co_spawn(io, serve_forwarder(direct_acc, socks, asio::ip::address_v4::loopback(), target),
                   asio::detached);
    std::thread runner([&] { io.run(); });
    std::printf("ports %u %u\n", mesh_acc->local_endpoint().port(), direct_acc->local_endpoint().port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    io.stop();
    runner.join();
  } else {
    std::printf("engine A: mesh_ip %s; engine B: mesh_ip %s\n", ipv4_text(a.status().ip).c_str(),
                ipv4_text(ip_b).c_str());
    if (entry) {
      // The control plane now names another node for B, with that node's
      // HTTP/2 entry (protocol 1 on the wire).
      world.mesh().place_behind(ip_b, "eu1", {{"127.0.0.1", world.entry_node().port(), 1, {}}});
      std::printf("B placed behind node eu1 (entry 127.0.0.1:%u, HTTP/2)\n", world.entry_node().port());
    }
    for (const auto& line : a.command("mesh")) std::printf("A console> %s\n", line.c_str());
    const std::string out = a.dir + "/fetched.bin";
    const bool fetched = tavo::testing::curl_via_socks(socks, ipv4_text(ip_b), world.web_port(), out) &&
                         read_file(out) == world.blob();
    std::printf("curl via A's SOCKS5 to http://%s:%u/ (B's loopback web server): %s, %zu bytes\n",
                ipv4_text(ip_b).c_str(), world.web_port(), fetched ? "intact" : "FAILED",
                read_file(out).size());
    const bool refused = !tavo::testing::curl_via_socks(socks, ipv4_text(ip_b), 19238, out + ".console", 10);
    std::printf("B's console port across the mesh: %s\n", refused ? "refused" : "REACHED");
    corvel_mesh_stop(a.handle);
    for (const auto& n : a.notifications("mesh")) std::printf("A notify mesh: %s\n", n.c_str());
    std::printf("registrations %d, resolves %d, unregisters %d\n", world.mesh().registers.load(),
                world.mesh().resolves.load(), world.mesh().unregisters.load());
    rc = fetched && refused ? 0 : 1;
    if (entry) {
      const int greetings = world.mesh().hellos.load();
      const int carried = world.entry_node().requests.load();
      std::printf("mesh server greetings %d (two home channels and A's peer channel), entry node requests %d\n",
                  greetings, carried);
      if (greetings != 3 || carried < 1) rc = 1;
    }
  }
  world.stop(a);
  world.stop(b);
  return rc;
}
