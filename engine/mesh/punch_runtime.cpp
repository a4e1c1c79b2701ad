/*
 * Runs one ICE agent as a single coroutine loop. Each turn gives the agent the time, sends what it
 * wants sent, drains its events and then sleeps until a cancellation, a trickled candidate, a STUN
 * datagram or a timer wakes it. What arrived is fed in before the next turn. Only that loop
 * touches the agent, so the agent needs no lock here. The forwarder is a separate coroutine that
 * converts signalled candidates and reaches the loop only through the trickle queue.
 */
#include "engine/mesh/punch_runtime.hpp"

#include <algorithm>

#include "engine/infra/base/log.hpp"
#include "lib/async/select.hpp"

namespace corvel::mesh {

namespace {
constexpr const char* kRuntimeTarget = "corvel_mesh::punch_rt";

// Gives the token's wait a result, so it can be one alternative of the forwarder's select; the
// value itself is never read.
asio::awaitable<bool> cancelled(tavo::async::CancelToken token) {
  co_await token.cancelled();
  co_return true;
}

// What ended one wait of the runtime.
struct Woken {
  // Timer is the default, so an empty Woken means the wait ran out. A candidate is set only with
  // Trickle and a datagram only with Stun, which is why the loop dereferences them unchecked.
  enum class Kind { Cancelled, Trickle, TrickleClosed, Stun, StunClosed, Timer } kind = Kind::Timer;
  std::optional<ice::Candidate> candidate;
  std::optional<ReceivedDatagram> datagram;
};

asio::awaitable<Woken> from_trickle(std::shared_ptr<CandidateQueue> q) {
  auto c = co_await q->receive();
  if (!c) co_return Woken{Woken::Kind::TrickleClosed, std::nullopt, std::nullopt};
  co_return Woken{Woken::Kind::Trickle, std::move(c), std::nullopt};
}

asio::awaitable<Woken> from_stun(std::shared_ptr<DatagramQueue> q) {
  auto d = co_await q->receive();
  if (!d) co_return Woken{Woken::Kind::StunClosed, std::nullopt, std::nullopt};
  co_return Woken{Woken::Kind::Stun, std::nullopt, std::move(d)};
}

asio::awaitable<Woken> after(tavo::async::Clock& clock, tavo::async::Clock::duration d) {
  co_await clock.sleep_for(d);
  co_return Woken{};
}

asio::awaitable<Woken> until(tavo::async::CancelToken token) {
  co_await token.cancelled();
  co_return Woken{Woken::Kind::Cancelled, std::nullopt, std::nullopt};
}

// Both waits must yield a Woken, so the two-way variant folds back into one and calls can be
// nested to wait on more sources.
template <class A, class B>
asio::awaitable<Woken> first(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto r = co_await tavo::async::select_random(std::move(a), std::move(b));
  co_return r.index() == 0 ? std::move(std::get<0>(r)) : std::move(std::get<1>(r));
}

// The first of the token, the trickle queue (while open), the STUN queue and the timer.
asio::awaitable<Woken> wait_once(const IceSessionInputs& in, bool trickle_open,
                                 tavo::async::Clock::duration d) {
  auto token = in.token;
  // Without an open trickle queue its branch is left out, because from_trickle would dereference a
  // null queue or return at once on a closed one.
  if (trickle_open)
    co_return co_await first(first(until(token), from_trickle(in.trickle)),
                             first(from_stun(in.stun), after(*in.clock, d)));
  co_return co_await first(until(token), first(from_stun(in.stun), after(*in.clock, d)));
}
}  // namespace

// With now at 1000 ms, a next time of 1030 gives 30 ms, 1500 gives 200 and 990 gives 0. The cap
// also bounds how late the loop notices its time limit.
tavo::async::Clock::duration drive_wait(std::optional<ice::Time> next, ice::Time now) {
  if (!next) return kNoTimerWait;
  if (*next <= now) return tavo::async::Clock::duration::zero();
  return std::min<tavo::async::Clock::duration>(*next - now, kLongestDriveWait);
}

asio::awaitable<void> run_ice_session(IceSessionInputs in) {
  ice::IceAgent agent(in.local);
  agent.set_controlling(in.controlling);
  agent.set_remote_credentials(in.remote);
  for (auto& c : in.local_candidates) agent.add_local_candidate(std::move(c));
  for (auto& c : in.remote_candidates) agent.add_remote_candidate(std::move(c));
  auto& clock = *in.clock;
  const auto start = clock.now();
  const auto local_address = in.socket->local_endpoint();
  bool nominated = false;
  bool trickle_open = in.trickle != nullptr;
  for (;;) {
    if (in.token.is_cancelled()) co_return;
    // Timers run before the polls, so checks that have just come due go out in this same turn.
    agent.handle_timeout(clock.now());
    while (auto t = agent.poll_transmit()) in.socket->send_to(t->contents, t->destination);
    while (auto e = agent.poll_event()) {
      if (auto* n = std::get_if<ice::PairNominated>(&*e)) {
        // Later nominations are skipped, so the result queue is offered one report at most.
        if (nominated) continue;
        nominated = true;
        if (in.result) in.result->try_send(*n);  // full or closed: the report is lost
      } else if (auto* s = std::get_if<ice::StateChanged>(&*e)) {
        // Before a nomination a disconnection does not end the session; candidates may still
        // arrive until the limit.
        if (s->state == ice::IceConnectionState::Disconnected && nominated) {
          CORVEL_WARN(kRuntimeTarget, "mesh ice disconnected after nomination");
          co_return;
        }
      }
    }
    const auto now = clock.now();
    // Tested after the events are drained, so a nomination found in this turn still counts. Once
    // nominated, the session has no time limit.
    if (!nominated && now - start >= in.limit) co_return;
    const auto wait = drive_wait(agent.poll_timeout(), now);
    auto woken = co_await wait_once(in, trickle_open, wait);
    switch (woken.kind) {
      case Woken::Kind::Cancelled:
      case Woken::Kind::StunClosed:
        co_return;
      case Woken::Kind::TrickleClosed:
        trickle_open = false;  // no longer waited on: a closed queue never spins the loop
        break;
      case Woken::Kind::Trickle:
        agent.add_remote_candidate(std::move(*woken.candidate));
        break;
      case Woken::Kind::Stun: {
        // A datagram that does not parse as STUN is dropped and the loop goes on.
        auto parsed = stun::parse_stun_message(woken.datagram->bytes);
        if (auto* m = std::get_if<stun::StunMessage>(&parsed))
          agent.handle_receive(clock.now(), *m, ice::Protocol::Udp, woken.datagram->source, local_address);
        break;
      }
      // Nothing to feed in: handle_timeout at the top of the next turn does the work.
      case Woken::Kind::Timer:
        break;
    }
  }
}

std::optional<ice::Candidate> candidate_from_signal(const IceCandidate& c, bool own_list) {
  const auto addresses = candidate_addresses(c);
  if (!addresses) return std::nullopt;
  const auto& [addr, base] = *addresses;
  if (!ice::is_usable_candidate_address(addr.address())) return std::nullopt;  // "invalid ip {}"
  // Only the attempt's own list reaches this branch; a peer's "srflx" falls through to host and
  // its base goes unused.
  if (own_list && c.kind == "srflx") {
    // "addr and base are different IP versions"
    if (addr.address().is_v4() != base.address().is_v4()) return std::nullopt;
    return ice::Candidate::server_reflexive(addr, base);
  }
  return ice::Candidate::host(addr);
}

asio::awaitable<void> forward_trickled_candidates(tavo::async::CancelToken token,
                                                  std::shared_ptr<SignalQueue> signals,
                                                  std::shared_ptr<CandidateQueue> trickle) {
  // The queue is a parameter and not a capture, so the coroutine frame holds its own reference and
  // does not depend on the lambda object.
  auto next_signal = [](std::shared_ptr<SignalQueue> q) -> asio::awaitable<std::optional<SignalPayload>> {
    co_return co_await q->receive();
  };
  for (;;) {
    auto r = co_await tavo::async::select_random(cancelled(token), next_signal(signals));
    if (r.index() == 0) co_return;
    auto& signal = std::get<1>(r);
    if (!signal) co_return;
    if (signal->kind != SignalPayload::Kind::Trickle) continue;
    for (const auto& c : signal->candidates) {
      auto candidate = candidate_from_signal(c, false);
      if (!candidate) continue;
      if (!co_await trickle->send(std::move(*candidate))) co_return;  // the runtime has ended
    }
  }
}

}  // namespace corvel::mesh
