// The punch manager: upgrades the path to a mesh peer from the relay to a
// direct, mutually pinned QUIC connection by UDP hole punching.
//
// At most one attempt per peer. An attempt starts when a flow is routed to the
// peer (`start_punch`) or when the peer's first signal arrives
// (`handle_peer_signal`); both sides run the same attempt:
//   bind the punch socket on the engine's physical IPv4 (port 0); make a
//   certificate and a QUIC endpoint on that socket; gather candidates (host,
//   injected server-reflexive addresses, the addresses the punch servers saw
//   within 1 s of the last probe); send an Offer on the mesh channel; wait up
//   to 8 s for the peer's Offer or Answer; run the punch runtime until a pair
//   is nominated; then connect (the side with the smaller mesh address) or
//   accept (the other) over the nominated pair within 5 s, each pinning the
//   other's certificate fingerprint. While that connection lives it is the
//   peer's direct path and the peer's streams arriving on it are served.
// An attempt ends when any step fails, the connection closes, the punch
// runtime ends, or it is stopped (revocation, mesh stop); the peer's
// path-state cell then reads 3 (relay) and the attempt keeps its table entry
// for a 60 s cool-down, during which no new attempt for that peer starts.
//
// Every log line names the peer by its mesh address as an unsigned number.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/mesh/channel.hpp"
#include "engine/mesh/p2p_inbound.hpp"
#include "engine/mesh/punch_state.hpp"
#include "engine/rules/mesh_route.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/clock.hpp"
#include "lib/async/tracker.hpp"

namespace corvel::mesh {

inline constexpr auto kProbeReplyWait = std::chrono::seconds(1);
inline constexpr auto kPeerSignalWait = std::chrono::seconds(8);
inline constexpr auto kP2pHandshakeWait = std::chrono::seconds(5);
inline constexpr auto kPunchCoolDown = std::chrono::seconds(60);
inline constexpr std::string_view kP2pStopReason = "mesh stop";

// The path-state cell's values.
namespace path_state {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kPunching = 1;
inline constexpr std::uint8_t kDirect = 2;
inline constexpr std::uint8_t kRelay = 3;
}  // namespace path_state

struct PunchEnv {
  asio::any_io_executor executor;
  tavo::async::Clock* clock = &tavo::async::system_clock();
  std::shared_ptr<PunchState> state;
  // The engine's physical IPv4 address, read once per attempt.
  corvel::infra::Hook<std::optional<asio::ip::address_v4>()> physical_ipv4;
  // Every task of an attempt runs here; the token stops them all (the mesh's stop).
  std::shared_ptr<tavo::async::TaskTracker> tasks;
  tavo::async::CancelToken stop;
  // How the peer's streams on a direct path are served.
  P2pInboundOptions inbound;
};

class PunchManager : public std::enable_shared_from_this<PunchManager> {
 public:
  explicit PunchManager(PunchEnv env) : env_(std::move(env)) {}

  // Starts an attempt for the peer unless one exists; `first` is put into its
  // signal queue. Signals go to the peer on `channel` (none: the attempt ends
  // where it would send its offer).
  void start_punch(std::uint32_t peer, std::shared_ptr<rules::PeerRecord> cell,
                   std::shared_ptr<MeshChannel> channel, std::optional<SignalPayload> first = std::nullopt);
  // One Signal frame's payload from the peer: to its attempt's queue (never
  // waiting; dropped when the queue is full), or the first signal of a new attempt.
  void handle_peer_signal(std::uint32_t peer, std::span<const std::uint8_t> payload,
                          std::shared_ptr<rules::PeerRecord> cell, std::shared_ptr<MeshChannel> channel);

  const PunchEnv& env() const { return env_; }

 private:
  struct Attempt;
  asio::awaitable<void> run_punch_manager(std::shared_ptr<Attempt> a);
  asio::awaitable<void> run_attempt(std::shared_ptr<Attempt> a);

  PunchEnv env_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace corvel::mesh
