// Two engines through corvel.h in one mesh, for tests, the demo and the
// benchmark: the mesh stand-in, one HTTP/2 node stand-in whose mesh path
// leads to it, the service stand-in (its catalogue names that node as "us1";
// it answers the mesh control plane's paths through the mesh stand-in), a
// web server on loopback that serves a blob and a UDP echo on loopback.
// Everything stays on loopback.
#pragma once

#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lifecycle/corvel.h"
#include "testing/ports/free_port.hpp"
#include "testing/h2_node/node.hpp"
#include "testing/mesh_control/mesh_control.hpp"
#include "testing/service/standin.hpp"

namespace tavo::testing {

// Answers every HTTP request with the blob.
class BlobServer {
 public:
  BlobServer(asio::any_io_executor ex, Bytes blob);
  ~BlobServer();
  std::uint16_t port() const;
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Sends every datagram back to its sender.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(asio::any_io_executor ex);
  ~UdpEchoServer();
  std::uint16_t port() const;
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One engine through the C interface, with the notifications it sent.
struct MeshEngine {
  CorvelHandle* handle = nullptr;
  std::string dir;
  mutable std::mutex mu;
  std::vector<std::string> notes;
  bool verbose = false;
  // Where the engine's outgoing packets go (a TUN pump's receive callback);
  // set before the engine starts. Dropped when unset.
  CorvelCallbacks packets{};

  // The messages of one notification kind, oldest first.
  std::vector<std::string> notifications(std::string_view kind) const;
  CorvelMeshStatus status() const;
  std::vector<std::string> command(const char* text);
};

// An entry node of another kind than HTTP/2 (MeshWorld::add_entry).
enum class EntryKind { Vless, Yamux, Quic };

class MeshWorld {
 public:
  // A blob of `blob_size` pseudo-random bytes.
  explicit MeshWorld(std::size_t blob_size = 256 << 10);
  ~MeshWorld();
  MeshWorld(const MeshWorld&) = delete;
  MeshWorld& operator=(const MeshWorld&) = delete;

  // Creates the engine and applies the sample selection; the error text otherwise.
  std::string start(MeshEngine& e);
  // Starts its mesh and waits until it is established; false after `limit`.
  bool join(MeshEngine& e, std::chrono::seconds limit = std::chrono::seconds(30));
  void stop(MeshEngine& e);
  // The catalogue names no node from now on (engines started later get no proxy group to carry the mesh).
  void drop_nodes();

  MeshControl& mesh() { return mesh_; }
  H2Node& node() { return *node_; }
  // A second HTTP/2 node whose mesh path leads to the same mesh stand-in; the
  // catalogue does not name it (peers placed behind it are reached through
  // it as their entry). Made on first use.
  H2Node& entry_node();
  // A node of this kind whose mesh service leads to the same mesh stand-in:
  // a REALITY node (named in the catalogue after "us1", with its VLESS
  // instance, as the engine keeps only the instances of nodes its routes
  // name), the same with its yamux service (in the yamux list too), or a QUIC
  // lane node (not in the catalogue; its certificate pinned in the engine's
  // settings). Add it before the engines start. Its port on
  // 127.0.0.1; `entry_streams` counts the mesh streams it carried so far.
  std::uint16_t add_entry(EntryKind kind);
  int entry_streams(EntryKind kind) const;
  // The entry's protocol on the mesh control plane's wire (the entry client's
  // protocol code plus one).
  static std::uint8_t wire_protocol(EntryKind kind) { return kind == EntryKind::Quic ? 3 : 2; }
  const Bytes& blob() const { return blob_; }
  std::uint16_t web_port() const { return web_->port(); }
  std::uint16_t echo_port() const { return echo_->port(); }
  // The service stand-in's TLS port on 127.0.0.1.
  std::uint16_t service_port() const;

 private:
  asio::thread_pool pool_{2};
  MeshControl mesh_;
  Bytes blob_;
  std::unique_ptr<BlobServer> web_;
  std::unique_ptr<UdpEchoServer> echo_;
  std::unique_ptr<H2Node> node_;
  std::unique_ptr<H2Node> entry_node_;
  std::unique_ptr<ServiceStandin> standin_;
  struct OtherEntries;
  std::unique_ptr<OtherEntries> others_;
};

// Runs curl through the SOCKS5 proxy on 127.0.0.1:socks for http://host:port/
// into `out` (curl's error text into `out`.err); true when it succeeded.
bool curl_via_socks(std::uint16_t socks, const std::string& host, std::uint16_t port, const std::string& out,
                    int max_seconds = 20);

}  // namespace tavo::testing
