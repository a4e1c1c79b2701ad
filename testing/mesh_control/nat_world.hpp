// Two engines through corvel.h, each behind its own masquerading NAT
// (two_nats.hpp), joined in one mesh, for tests and the demo. The service,
// node and mesh stand-ins (MeshWorld) and a punch server live on the public
// side; each private host reaches the stand-ins' loopback ports through socat
// forwarders (private loopback → public address → public loopback), so the
// engines find them where they would on one machine, while their punch
// sockets bind the private addresses and go through the NATs. B's web server
// listens on B's own loopback. Needs root, nft and socat.
#pragma once

#include <asio/thread_pool.hpp>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/mesh_control/mesh_world.hpp"
#include "testing/mesh_control/two_nats.hpp"
#include "testing/punch_server/punch_server.hpp"

namespace tavo::testing {

// A process started inside a namespace in a process group of its own, ended with that group.
class Spawned {
 public:
  Spawned(const std::string& ns, std::vector<std::string> args);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

 private:
  pid_t pid_ = -1;
};

class NatMeshWorld {
 public:
  NatMeshWorld() = default;
  ~NatMeshWorld();
  NatMeshWorld(const NatMeshWorld&) = delete;
  NatMeshWorld& operator=(const NatMeshWorld&) = delete;

  // Builds the network (UDP between the two NATs dropped when asked) and the
  // stand-ins; the reason when it cannot, empty otherwise.
  std::string up(bool block_udp_between = false);
  // Both engines on their private hosts (10.1.0.2 and 10.2.0.2 as their
  // physical addresses), in the mesh one after the other, and A's local SOCKS5
  // proxy; the error text, empty when done.
  std::string join_both();
  // Destroys both engines (again a no-op); a test whose engine feeds something it owns stops
  // them before that goes away.
  void stop_engines();
  // A fetches B's blob from B's web server at B's mesh address; true when it arrived intact.
  bool fetch(const std::string& name);
  // One more web server on B's loopback, answering every request with `blob`; its port.
  std::uint16_t serve_on_b(Bytes blob);
  // A fetches from B's loopback port `port` at B's mesh address; true when `blob` arrived intact.
  bool fetch_from(std::uint16_t port, const Bytes& blob, const std::string& name, int max_seconds = 20);
  // Why the last fetch failed (curl's error text, or that the bytes differed), with mesh_report().
  std::string fetch_error() const { return fetch_error_; }
  // Each engine's mesh listing and the warnings it logged, for a failure message.
  std::string mesh_report();
  // The engine's console lists a direct path to the peer.
  bool direct(MeshEngine& e, std::uint32_t peer);
  // Open frames engine A sent over the relay so far.
  std::size_t relayed_opens_from_a();
  // Runs `fn` inside A's or B's private host.
  void in_a(const std::function<void()>& fn) { TwoNats::in(net_.priv1, fn); }
  void in_b(const std::function<void()>& fn) { TwoNats::in(net_.priv2, fn); }

  MeshEngine a, b;
  MeshWorld& world() { return *world_; }
  PunchServer& punch() { return *punch_; }
  TwoNats& net() { return net_; }
  std::uint16_t socks() const { return socks_; }
  // The port of B's web server (on B's loopback), which serves world().blob().
  std::uint16_t web_port() const { return web_->port(); }

 private:
  TwoNats net_;
  asio::thread_pool pool_{1};
  std::unique_ptr<MeshWorld> world_;
  std::unique_ptr<PunchServer> punch_;
  std::vector<std::unique_ptr<Spawned>> forwarders_;
  std::unique_ptr<BlobServer> web_;
  std::vector<std::unique_ptr<BlobServer>> more_web_;
  std::uint16_t socks_ = 0;
  std::string fetch_error_;
};

}  // namespace tavo::testing
