// Two engines behind two masquerading NATs (testing/mesh_control's
// NatMeshWorld, as root): A fetches from B's loopback web server at B's mesh
// address over the relay, both punch through the NATs, and the next fetches
// go peer to peer. Shows the consoles' mesh lines before and after.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/mesh_control/nat_world.hpp"

namespace {

std::string ipv4_text(std::uint32_t ip) { return asio::ip::address_v4(ip).to_string(); }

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

int main() {
  tavo::testing::NatMeshWorld w;
  if (auto why = w.up(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  if (auto error = w.join_both(); !error.empty()) {
    std::fprintf(stderr, "mesh: %s\n", error.c_str());
    return 1;
  }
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
