// A stand-in of the service's mesh, on loopback, for tests and the demo.
//   Control plane: `handle(path, body)` answers register, heartbeat,
//   unregister and resolve with the MessagePack records the engine reads
//   (a registration gets the next address of the mesh network; resolve names
//   the registering node, so peers meet on the home channel, unless a test
//   placed the peer behind another node with its entries).
//   Mesh server: a TCP listener speaking mesh frames. A Hello is answered with
//   HelloOk carrying the address of the oldest registration without a channel
//   (engines register and greet one after the other), or, with none waiting
//   (a peer channel through another node's entry), an address of its own;
//   Ping with Pong; Open,
//   OpenOk, OpenErr, Data, WindowUpdate, Close and the credit frames are
//   relayed between the two engines with stream ids of each channel's own
//   (even ids on the accepting side); an Open to an address without a channel
//   is answered OpenErr 1; Signal is relayed with the sender's address.
// Register and heartbeat replies carry the punch credential once one is set.
// Scriptable: control-plane statuses and business codes, a HelloErr code, a
// greeting delay, dropped channels, frames sent to an engine as the server
// (an Open to any port, Data that ignores the window), and a record of every
// frame each engine sent.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/mesh/dataplane.hpp"
#include "engine/mesh/frame.hpp"
#include "lib/async/runtime.hpp"

namespace tavo::testing {

using Bytes = std::vector<std::uint8_t>;

// An entry node of a resolve answer.
struct ResolveEntryNode {
  std::string ip;
  std::uint16_t port = 0;
  std::uint8_t protocol = 0;  // on the wire: the entry client's protocol code plus one
  std::vector<std::string> vless_domains;
};

struct MeshControlConfig {
  std::string mesh_cidr = "10.88.0.0/16";
  std::uint32_t first_address = (10u << 24) | (88u << 16) | 1;  // 10.88.0.1
  std::uint32_t heartbeat_interval = 30;
  corvel::mesh::MeshSettings paths;  // control-plane paths
};

class MeshControl {
 public:
  explicit MeshControl(MeshControlConfig config = {});
  ~MeshControl();
  MeshControl(const MeshControl&) = delete;
  MeshControl& operator=(const MeshControl&) = delete;

  std::uint16_t server_port() const;
  // One control-plane request: (status, body).
  std::pair<int, Bytes> handle(const std::string& path, const Bytes& body);
  // The same as the engine's control plane, answering at once.
  std::shared_ptr<corvel::mesh::ControlPlane> control_plane();

  // Scripting.
  std::atomic<int> register_status{200};
  std::atomic<int> register_code{0};
  std::atomic<int> heartbeat_status{200};
  std::atomic<int> heartbeat_code{0};
  std::atomic<int> hello_error{0};  // HelloErr with this code when not 0
  std::atomic<int> hello_delay_ms{0};
  std::atomic<bool> answer_hello{true};  // false: never answer the greeting
  std::atomic<bool> answer_ping{true};   // false: Pings go unanswered
  std::atomic<bool> credit{false};       // HelloOk offers the credit scheme
  void drop_channels();
  // The punch credential every register and heartbeat reply carries from now on (none: left out).
  void set_punch(std::optional<corvel::mesh::PunchInfo> punch);
  // Resolve answers for `ip` name `node_serial` and these entries from now on
  // (the peer sits behind another node).
  void place_behind(std::uint32_t ip, std::string node_serial, std::vector<ResolveEntryNode> entries);
  // Sends a frame to the channel of `ip` as the server; false when it has none.
  bool send_to(std::uint32_t ip, corvel::mesh::Frame f);

  // Observations.
  std::atomic<int> registers{0};
  std::atomic<int> heartbeats{0};
  std::atomic<int> unregisters{0};
  std::atomic<int> resolves{0};
  std::atomic<int> hellos{0};
  std::vector<corvel::mesh::Frame> frames_from(std::uint32_t ip) const;
  std::vector<std::uint32_t> channel_addresses() const;
  std::vector<corvel::mesh::RegisterRequest> registrations() const;

 private:
  struct Impl;
  // Declared first, destroyed last: the tasks that hold the state end with it.
  std::unique_ptr<tavo::async::Runtime> runtime_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavo::testing
