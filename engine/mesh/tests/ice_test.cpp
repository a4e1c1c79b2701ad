/*
 * Runs ICE agents against each other in memory, on a clock the tests set by hand, so seconds of
 * checks and retransmissions pass without sockets or sleeping. In each step handle_timeout lets an
 * agent queue messages, poll_transmit takes them out, and the parsed message goes to the peer's
 * handle_receive; poll_event then yields what the agent reports. Pair wraps that loop for two
 * agents, while tests that need an unusual order of calls drive the agents themselves. The
 * remaining tests check plain functions for priorities, timeouts, address filtering and
 * credentials.
 */
#include "engine/mesh/ice.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace corvel::mesh::ice {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

Addr at(const char* ip, std::uint16_t port) {
  return Addr(make_address(ip), port);
}

// An hour past the default Time(), so no instant used here equals a default-constructed one.
const Time kT0 = Time() + std::chrono::hours(1);

// Two agents whose datagrams reach each other (or are lost), driven on one clock.
struct Pair {
  IceAgent a{new_ice_credentials()};
  IceAgent b{new_ice_credentials()};
  Addr addr_a = at("10.0.0.1", 4000), addr_b = at("10.0.0.2", 5000);
  Time now = kT0;
  bool deliver = true;
  std::vector<IceAgentEvent> events_a, events_b;
  std::vector<Time> sent_by_a;

  void setup(bool a_controlling, bool b_controlling) {
    a.set_controlling(a_controlling);
    b.set_controlling(b_controlling);
    a.set_remote_credentials(b.local_credentials());
    b.set_remote_credentials(a.local_credentials());
    a.add_local_candidate(Candidate::host(addr_a));
    b.add_local_candidate(Candidate::host(addr_b));
    a.add_remote_candidate(Candidate::host(addr_b));
    b.add_remote_candidate(Candidate::host(addr_a));
  }
  // Empties the sender's queue even when datagrams are lost. The send time is recorded before the
  // deliver check, so sent_by_a also lists checks that never arrive.
  void flush(IceAgent& from, IceAgent& to, std::vector<Time>* sent) {
    while (auto t = from.poll_transmit()) {
      if (sent) sent->push_back(now);
      if (!deliver) continue;
      auto parsed = stun::parse_stun_message(t->contents);
      // ASSERT_TRUE leaves only this function, which must therefore return void; the calling test
      // carries on.
      ASSERT_TRUE(std::holds_alternative<stun::StunMessage>(parsed));
      // Addresses pass through unchanged, as on a path without a NAT, so the receiver sees the
      // sender's own host address as the source.
      to.handle_receive(now, std::get<stun::StunMessage>(parsed), t->protocol, t->source, t->destination);
    }
  }
  void drain() {
    while (auto e = a.poll_event()) events_a.push_back(*e);
    while (auto e = b.poll_event()) events_b.push_back(*e);
  }
  // Drives both agents until `until`, each at its own wanted time.
  void run(Time until) {
    while (now <= until) {
      a.handle_timeout(now);
      b.handle_timeout(now);
      // Several rounds at one instant let a whole exchange finish without time passing. b is
      // flushed after a, so b's answer arrives in the same round, and whatever a queues in
      // reaction leaves in the next one.
      for (int i = 0; i < 4; ++i) {
        flush(a, b, &sent_by_a);
        flush(b, a, nullptr);
      }
      drain();
      // An agent with no deadline gets a 50 ms step. The 1 ms minimum below keeps the loop moving
      // when a deadline is already due.
      auto next = std::min(a.poll_timeout().value_or(now + 50ms), b.poll_timeout().value_or(now + 50ms));
      now = std::max(next, now + 1ms);
    }
  }
};

// Copies out the events of one type and keeps their order, so index 0 is the earliest.
template <class E>
std::vector<E> of(const std::vector<IceAgentEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

TEST(IceAgent, TwoAgentsNominateOnePair) {
  Pair p;
  p.setup(true, false);
  p.run(kT0 + 2s);
  const auto nominated_a = of<PairNominated>(p.events_a);
  const auto nominated_b = of<PairNominated>(p.events_b);
  ASSERT_EQ(nominated_a.size(), 1u);
  ASSERT_EQ(nominated_b.size(), 1u);
  // The fields are protocol, local address, remote address, so b's event is the mirror image of
  // a's.
  EXPECT_EQ(nominated_a[0], (PairNominated{Protocol::Udp, p.addr_a, p.addr_b}));
  EXPECT_EQ(nominated_b[0], (PairNominated{Protocol::Udp, p.addr_b, p.addr_a}));
  EXPECT_EQ(p.a.pairs().at(0).nomination, Nomination::Nominated);
  // One pair and nothing else viable: new, checking, completed.
  const auto states = of<StateChanged>(p.events_a);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].state, IceConnectionState::Checking);
  EXPECT_EQ(states[1].state, IceConnectionState::Completed);
  EXPECT_EQ(of<LocalCredentials>(p.events_a).size(), 1u);
  EXPECT_EQ(of<PeerAddressSeen>(p.events_a).size(), 1u);  // once per source
  // The answered pair keeps being checked: still nominated after the retransmission horizon.
  p.run(kT0 + 30s);
  EXPECT_EQ(p.a.state(), IceConnectionState::Completed);
  // a's check arrives from an address b already has as a remote candidate, so no second pair
  // appears.
  EXPECT_EQ(p.b.pairs().size(), 1u);
}

TEST(IceAgent, UnansweredChecksFollowTheScheduleThenThePairIsRemoved) {
  Pair p;
  p.setup(true, false);
  p.deliver = false;
  p.run(kT0 + 20s);
  std::vector<Duration> offsets;
  for (auto t : p.sent_by_a) offsets.push_back(t - kT0);
  // The gaps are the retransmit timeouts: 250, 500, 1000 and 2000 ms, then 3000 ms each. After the
  // ninth check at 15750 ms one more 3000 ms wait runs out, which gives the removal at 18750 ms.
  const std::vector<Duration> want = {0ms, 250ms, 750ms, 1750ms, 3750ms, 6750ms, 9750ms, 12750ms, 15750ms};
  EXPECT_EQ(offsets, want);
  EXPECT_TRUE(p.a.pairs().empty());
  EXPECT_EQ(p.a.state(), IceConnectionState::Disconnected);
  // Removed at 18.75 s, not before.
  Pair q;
  q.setup(true, false);
  q.deliver = false;
  // The last step is at or before 18700 ms, so the deadline at 18750 ms is never handled.
  q.run(kT0 + 18700ms);
  EXPECT_EQ(q.a.pairs().size(), 1u);
}

TEST(IceAgent, RoleConflicts) {
  struct Case {
    bool controlling;
    std::uint64_t a_tie, b_tie;
    bool a_after, b_after;
  };
  // Both controlling: the smaller tie-breaker gets 487 and yields. Both
  // controlled: the smaller tie-breaker becomes controlling.
  const Case cases[] = {{true, 10, 20, false, true},
                        {true, 20, 10, true, false},
                        {false, 10, 20, true, false},
                        {false, 20, 10, false, true}};
  for (const auto& c : cases) {
    Pair p;
    p.setup(c.controlling, c.controlling);
    // The tie-breakers are set before run, because the first checks go out at its first step.
    p.a.set_tie_breaker(c.a_tie);
    p.b.set_tie_breaker(c.b_tie);
    p.run(kT0 + 3s);
    EXPECT_EQ(p.a.controlling(), c.a_after) << c.controlling << " " << c.a_tie;
    EXPECT_EQ(p.b.controlling(), c.b_after) << c.controlling << " " << c.a_tie;
    // Settling the conflict must not stall the agents: a pair is still nominated within the 3 s.
    EXPECT_FALSE(of<PairNominated>(p.events_a).empty());
  }
}

TEST(IceAgent, RequestsBeforeTheRemoteCredentialsWaitAndExpire) {
  IceAgent a{new_ice_credentials()}, b{new_ice_credentials()};
  const Addr addr_a = at("10.0.0.1", 4000), addr_b = at("10.0.0.2", 5000);
  a.set_controlling(true);
  a.set_remote_credentials(b.local_credentials());
  a.add_local_candidate(Candidate::host(addr_a));
  a.add_remote_candidate(Candidate::host(addr_b));
  b.add_local_candidate(Candidate::host(addr_b));
  // Three checks from a reach b, which does not know a's credentials yet.
  std::vector<Bytes> held;
  for (auto t : {0ms, 250ms, 750ms}) {
    a.handle_timeout(kT0 + t);
    while (auto tx = a.poll_transmit()) held.push_back(tx->contents);
  }
  ASSERT_EQ(held.size(), 3u);
  // handle_receive returns true although b cannot answer yet: the request is held, with 1 s as its
  // arrival time.
  for (auto& d : held)
    EXPECT_TRUE(b.handle_receive(kT0 + 1s, std::get<stun::StunMessage>(stun::parse_stun_message(d)),
                                 Protocol::Udp, addr_a, addr_b));
  b.handle_timeout(kT0 + 1s);
  // Without the remote credentials the timer produces nothing, neither an answer nor a check.
  EXPECT_FALSE(b.poll_transmit());
  b.set_remote_credentials(a.local_credentials());
  // One answer per timer call, oldest first.
  for (int i = 0; i < 2; ++i) {
    b.handle_timeout(kT0 + 2s);
    auto tx = b.poll_transmit();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(b.poll_transmit());
    auto m = std::get<stun::StunMessage>(stun::parse_stun_message(tx->contents));
    EXPECT_EQ(m.cls, stun::StunClass::SuccessResponse);
    // The transaction id ties answer i to request i, which proves the order.
    EXPECT_EQ(m.transaction_id,
              std::get<stun::StunMessage>(stun::parse_stun_message(held[i])).transaction_id);
    EXPECT_EQ(*m.attributes.xor_mapped_address, addr_a);
  }
  // The third waited 21.5 s: dropped unanswered.
  b.handle_timeout(kT0 + 1s + 21500ms);
  // b may send checks of its own here, so only a success response counts as a failure.
  while (auto tx = b.poll_transmit())
    EXPECT_NE(std::get<stun::StunMessage>(stun::parse_stun_message(tx->contents)).cls,
              stun::StunClass::SuccessResponse);
}

TEST(IceAgent, PeerReflexiveRemoteIsReplacedInPlaceByATrickledCandidate) {
  Pair p;
  // Pair::setup is not used, since it would give b the remote candidate that has to be missing
  // here.
  p.a.set_controlling(true);
  p.a.set_remote_credentials(p.b.local_credentials());
  p.b.set_remote_credentials(p.a.local_credentials());
  p.a.add_local_candidate(Candidate::host(p.addr_a));
  p.b.add_local_candidate(Candidate::host(p.addr_b));
  p.a.add_remote_candidate(Candidate::host(p.addr_b));
  // b has no remote candidate: a's check creates a "tmp_prflx" one.
  p.a.handle_timeout(p.now);
  p.flush(p.a, p.b, nullptr);
  ASSERT_EQ(p.b.remote_candidates().size(), 1u);
  EXPECT_EQ(p.b.remote_candidates()[0].foundation, "tmp_prflx");
  EXPECT_EQ(p.b.remote_candidates()[0].kind, CandidateKind::PeerReflexive);
  ASSERT_EQ(p.b.pairs().size(), 1u);
  p.b.add_remote_candidate(Candidate::host(p.addr_a));
  ASSERT_EQ(p.b.remote_candidates().size(), 1u);
  EXPECT_EQ(p.b.remote_candidates()[0].kind, CandidateKind::Host);
  ASSERT_EQ(p.b.pairs().size(), 1u);
  // A pair refers to its remote candidate by index, so replacing the entry in place keeps the pair
  // valid.
  EXPECT_EQ(p.b.pairs()[0].remote, 0u);
  // A success response with an unknown mapped address adds one local peer-reflexive candidate.
  p.flush(p.b, p.a, nullptr);
  EXPECT_EQ(p.a.local_candidates().size(), 1u);  // mapped address is a's own
}

TEST(IceAgent, PrioritiesAndCandidates) {
  IceAgent agent{new_ice_credentials()};
  auto h1 = agent.add_local_candidate(Candidate::host(at("10.0.0.1", 1)));
  auto h2 = agent.add_local_candidate(Candidate::host(at("10.0.0.2", 1)));
  auto s1 = agent.add_local_candidate(Candidate::server_reflexive(at("198.51.100.1", 9), at("10.0.0.1", 1)));
  ASSERT_TRUE(h1 && h2 && s1);
  EXPECT_EQ(*h1->local_preference, 65534u);
  // Priority is type preference * 2^24 + local preference * 2^8 + 256 - component. For h1 that is
  // 126 * 2^24 + 65534 * 256 + 255 = 2130706175. The server-reflexive candidate uses 100 and the
  // peer-reflexive priority 110 in place of 126.
  EXPECT_EQ(candidate_priority(*h1), 2130706175u);
  EXPECT_EQ(*h2->local_preference, 65532u);
  EXPECT_EQ(candidate_priority(*h2), 2130705663u);
  EXPECT_EQ(*s1->local_preference, 32766u);
  EXPECT_EQ(candidate_priority(*s1), 1686109951u);
  EXPECT_EQ(prflx_priority(*h1), 1862270719u);
  // The value is 2^32 * min + 2 * max, plus 1 when the first argument is the larger. Swapping the
  // arguments therefore changes only the last unit, 847 against 846.
  EXPECT_EQ(pair_priority(2130706175u, 1686109951u), 7241787101266574847ull);
  EXPECT_EQ(pair_priority(1686109951u, 2130706175u), 7241787101266574846ull);

  const std::pair<Duration, std::size_t> rto[] = {{0ms, 0}, {250ms, 1}, {500ms, 2}, {1s, 3},
                                                  {2s, 4},  {3s, 5},    {3s, 50}};
  // The timeout stops growing at 3 s, as the entry for 50 shows.
  for (auto [want, n] : rto) EXPECT_EQ(retransmit_timeout(n), want) << n;

  const std::pair<const char*, bool> usable[] = {
      {"10.0.0.1", true},    {"0.0.0.0", false},   {"255.255.255.255", false},
      {"224.0.0.1", false},  {"239.1.1.1", false}, {"169.254.3.4", false},
      {"2001:db8::1", true}, {"::", false},        {"ff02::1", false}};
  for (auto [ip, want] : usable) EXPECT_EQ(is_usable_candidate_address(make_address(ip)), want) << ip;

  // A remote candidate of another component is refused.
  Candidate other = Candidate::host(at("10.0.0.9", 1));
  other.component = 2;
  agent.add_remote_candidate(other);
  // The agent had no remote candidates before, so an empty list means the refusal.
  EXPECT_TRUE(agent.remote_candidates().empty());
  // In lite mode a server-reflexive local candidate is refused.
  IceAgent lite{new_ice_credentials()};
  lite.set_lite(true);
  EXPECT_FALSE(
      lite.add_local_candidate(Candidate::server_reflexive(at("198.51.100.1", 9), at("10.0.0.1", 1))));
}

TEST(IceAgent, CredentialsUseTheSixtyCharacterSet) {
  for (int i = 0; i < 200; ++i) {
    const auto c = new_ice_credentials();
    ASSERT_EQ(c.ufrag.size(), 16u);
    ASSERT_EQ(c.pass.size(), 22u);
    // Letters and digits make 62 characters, and 60 without w and W. The 200 rounds draw 200 * 38
    // = 7600 characters, so a generator that used all 62 evenly would show about 245 of the
    // excluded ones.
    for (char ch : c.ufrag + c.pass) {
      EXPECT_NE(ch, 'w');
      EXPECT_NE(ch, 'W');
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
    }
  }
}

TEST(IceAgent, PollTimeoutKeepsThePacing) {
  Pair p;
  p.setup(true, false);
  // No deadline exists until the first handle_timeout, so a driver has to make that call
  // unprompted.
  EXPECT_FALSE(p.a.poll_timeout());
  p.a.handle_timeout(kT0);
  // A check went out: the next call is wanted 50 ms later at the earliest.
  EXPECT_EQ(*p.a.poll_timeout(), kT0 + 50ms);
  // Called for its effect: once the queued check is taken out, the wanted time moves from the 50
  // ms pacing to the first retransmission at 250 ms.
  p.a.poll_transmit();
  EXPECT_EQ(*p.a.poll_timeout(), kT0 + 250ms);
}

}  // namespace
}  // namespace corvel::mesh::ice
