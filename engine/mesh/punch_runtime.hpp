// The punch runtime of one punch attempt (`run_ice_session`): it owns the
// ICE agent's clock, drives the agent over the punch socket until a pair is
// nominated (reported once, on the result queue) and keeps driving it after
// that, answering the peer's checks, until its token is cancelled or the agent
// reports the disconnection. Without a nomination it ends after its time limit.
// Beside it the trickle forwarder (`forward_trickled_candidates`) hands the
// peer's trickled candidates from the attempt's signal queue to the runtime.
//
// Bounds: the trickle queue holds 16 candidates (the forwarder waits for room),
// the result queue one report; the STUN queue is the punch socket's.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "engine/mesh/frame.hpp"
#include "engine/mesh/ice.hpp"
#include "engine/mesh/punch_socket.hpp"
#include "engine/mesh/punch_state.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/clock.hpp"

namespace corvel::mesh {

inline constexpr auto kLongestDriveWait = std::chrono::milliseconds(200);
inline constexpr auto kNoTimerWait = std::chrono::milliseconds(50);
inline constexpr auto kNominationLimit = std::chrono::seconds(8);
inline constexpr std::size_t kTrickleQueue = 16;
inline constexpr std::size_t kSignalQueue = 16;

using CandidateQueue = tavo::async::Channel<ice::Candidate>;
using NominationQueue = tavo::async::Channel<ice::PairNominated>;

struct IceSessionInputs {
  bool controlling = false;
  ice::IceCredentials local;
  ice::IceCredentials remote;
  std::vector<ice::Candidate> local_candidates;
  std::vector<ice::Candidate> remote_candidates;
  // The punch socket: sends the checks from its own port; its local address
  // is the destination of every received check.
  std::shared_ptr<tavo::quic::DatagramSocket> socket;
  std::shared_ptr<DatagramQueue> stun;
  std::shared_ptr<CandidateQueue> trickle;
  std::shared_ptr<NominationQueue> result;
  tavo::async::Clock::duration limit = kNominationLimit;
  tavo::async::CancelToken token;
  tavo::async::Clock* clock = &tavo::async::system_clock();
};

asio::awaitable<void> run_ice_session(IceSessionInputs in);

// The wait before the next drive of the agent: until its next wanted time (0
// once passed), at most 200 ms; 50 ms when it wants none.
tavo::async::Clock::duration drive_wait(std::optional<ice::Time> next, ice::Time now);

// Moves the candidates of every Trickle message on `signals` to `trickle`
// (Offer and Answer are dropped); ends with the token, the signal queue, or a
// trickle queue that refuses a candidate.
asio::awaitable<void> forward_trickled_candidates(tavo::async::CancelToken token,
                                                  std::shared_ptr<SignalQueue> signals,
                                                  std::shared_ptr<CandidateQueue> trickle);

// A signalled candidate as the agent takes it. In the attempt's own list an
// "srflx" candidate is server-reflexive (address and base of one family);
// every other one, and every candidate of the peer's list, is a host
// candidate on its address. None when the addresses do not parse or the
// address is not a usable unicast address.
std::optional<ice::Candidate> candidate_from_signal(const IceCandidate& c, bool own_list);

}  // namespace corvel::mesh
