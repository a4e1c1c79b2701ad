/*
 * Runs one side of ICE connectivity checking as a state machine with no sockets or clock of its
 * own. The caller passes in candidates, parsed STUN messages and the current time, and drains
 * poll_transmit, poll_event and poll_timeout after each call. Candidates form pairs kept sorted by
 * priority; handle_timeout sends checks on them, handle_receive matches the answers, and
 * update_nomination picks the pair to announce. Pairs refer to candidates by index into locals_
 * and remotes_, so entries there are flagged as discarded or overwritten in place, not erased.
 */
#include "engine/mesh/ice.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "engine/infra/base/log.hpp"

namespace corvel::mesh::ice {

namespace {

constexpr std::string_view kIceTarget = "corvel_mesh::ice";
// The letter w is absent in both cases, which leaves 25 + 25 letters and 10 digits. The size must
// agree with the factor 60.0 in random_text, or the index there could miss characters or run past
// the end.
constexpr std::string_view kCharset = "abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMNOPQRSTUVXYZ0123456789";
static_assert(kCharset.size() == 60);

void fill_random(void* out, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    // The CSPRNG never fails once seeded; should it, nothing predictable goes out.
    CORVEL_ERROR(kIceTarget, "random generator failed");
    std::abort();
  }
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  fill_random(&v, sizeof v);
  return v;
}

// floor(u x 60) for a uniform u in [0, 1) of 53 bits.
std::string random_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Dropping 11 bits leaves 53, exactly what a double holds, and the divisor is 2^53, so u stays
    // below 1. Even the largest u times 60 rounds to just under 60, so the index ends at 59.
    const double u = static_cast<double>(random_u64() >> 11) / 9007199254740992.0;
    s.push_back(kCharset[static_cast<std::size_t>(u * 60.0)]);
  }
  return s;
}

stun::TransactionId random_tid() {
  stun::TransactionId t{};
  fill_random(t.data(), t.size());
  return t;
}

// The top byte of a candidate's priority, so it outweighs everything else: over UDP, host 126
// beats peer-reflexive 110, server-reflexive 100 and relayed 2.
std::uint32_t type_preference(CandidateKind kind, Protocol protocol) {
  const bool udp = protocol == Protocol::Udp;
  switch (kind) {
    case CandidateKind::Host:
      return udp ? 126 : 90;
    case CandidateKind::ServerReflexive:
      return 100;
    case CandidateKind::Relayed:
      return udp ? 2 : protocol == Protocol::Tcp ? 1 : 0;
    case CandidateKind::PeerReflexive:
      return udp ? 110 : 80;
  }
  return 0;
}

std::uint32_t local_pref_of(const Candidate& c) {
  if (c.local_preference) return *c.local_preference;
  // Without an assigned preference, IPv6 ranks one step above IPv4.
  return c.addr.address().is_v4() ? 65534 : 65535;
}

std::uint32_t priority_with(std::uint32_t type_pref, const Candidate& c) {
  // Three fields packed into 32 bits: type, local preference, component. A UDP host on IPv4 with
  // preference 65534 and component 1 gives 126 * 2^24 + 65534 * 256 + 255 = 2130706175.
  return (type_pref << 24) + (local_pref_of(c) << 8) + (256u - c.component);
}

std::size_t trailing_unanswered(const CandidatePair& p) {
  std::size_t n = 0;
  // Counts back from the newest attempt and stops at the first answered one, so a single answer
  // ends the run however many older attempts went unanswered.
  for (auto it = p.attempts.rbegin(); it != p.attempts.rend() && !it->response; ++it) ++n;
  return n;
}

bool same_candidate(const Candidate& a, const Candidate& b) {
  // Priority, foundation and ufrag are left out, so a candidate signalled again with another
  // priority still counts as the same one.
  return a.addr == b.addr && a.base == b.base && a.protocol == b.protocol && a.kind == b.kind &&
         a.related == b.related;
}

}  // namespace

IceCredentials new_ice_credentials() {
  // With 60 possible characters each carries about 5.9 bits, so the 22-character password holds
  // roughly 130 bits.
  return {random_text(16), random_text(22)};
}

Candidate Candidate::host(const Addr& addr) {
  Candidate c;
  c.addr = addr;
  c.base = addr;
  c.kind = CandidateKind::Host;
  return c;
}

Candidate Candidate::server_reflexive(const Addr& addr, const Addr& base) {
  Candidate c;
  c.addr = addr;
  c.base = base;
  // The related address is the wildcard of the same family with port 0, not the base, so the local
  // address stays out of this field.
  c.related =
      addr.address().is_v4() ? Addr(asio::ip::address_v4::any(), 0) : Addr(asio::ip::address_v6::any(), 0);
  c.kind = CandidateKind::ServerReflexive;
  return c;
}

std::uint32_t candidate_priority(const Candidate& c) {
  // An explicit priority wins over the formula. Peer-reflexive candidates depend on this: they
  // carry the value from the peer's request or from prflx_priority.
  if (c.priority) return *c.priority;
  return priority_with(type_preference(c.kind, c.protocol), c);
}

// Ranks the candidate as if it were peer-reflexive, whatever its kind. Checks send this value, and
// a peer that does not know the source address adopts it as that candidate's priority.
std::uint32_t prflx_priority(const Candidate& c) {
  return priority_with(type_preference(CandidateKind::PeerReflexive, c.protocol), c);
}

std::uint32_t default_local_preference(const Candidate& c, const std::vector<Candidate>& existing) {
  std::uint32_t base = 65535;
  switch (c.kind) {
    case CandidateKind::Host:
      base = 65535;
      break;
    case CandidateKind::PeerReflexive:
      base = 49151;
      break;
    case CandidateKind::ServerReflexive:
      base = 32767;
      break;
    case CandidateKind::Relayed:
      base = c.base && c.base->address().is_v4() != c.addr.address().is_v4() ? 15383 : 16383;
      break;
  }
  const bool v4 = c.addr.address().is_v4();
  std::uint32_t same = 0;
  for (const auto& e : existing)
    if (e.kind == c.kind && e.addr.address().is_v4() == v4) ++same;
  // Steps of two per existing candidate of the same kind and family, with IPv4 one lower, keep the
  // families from colliding: IPv6 hosts get 65535, 65533 and so on, IPv4 hosts 65534, 65532.
  // Discarded entries in the list count too.
  const std::uint32_t minus = 2 * same + (v4 ? 1 : 0);
  return base > minus ? base - minus : 0;
}

// g belongs to the controlling side and d to the controlled side, so both peers reach the same
// number. The weaker candidate dominates: g = 5, d = 3 gives 3 * 2^32 + 10 + 1, and swapping them
// loses only the final 1.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  const std::uint64_t lo = std::min(g, d), hi = std::max(g, d);
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

Duration retransmit_timeout(std::size_t n) {
  if (n == 0) return Duration::zero();
  // Doubles per attempt: n = 1 waits kInitialRto, n = 4 eight times that, up to kMaxRto. Capping
  // the shift at 9 keeps a large n from overflowing the multiplier.
  const auto shift = std::min<std::size_t>(9, n - 1);
  return std::min<Duration>(kInitialRto * (1u << shift), kMaxRto);
}

// Rejects IPv4 unspecified, broadcast, multicast and link-local addresses, but only unspecified
// and multicast ones for IPv6. Loopback passes in both families.
bool is_usable_candidate_address(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    if (ip.to_v4().to_uint() == 0 || ip.to_v4().to_uint() == 0xFFFFFFFFu) return false;
    if ((b[0] & 0xF0) == 0xE0) return false;       // 224.0.0.0/4
    if (b[0] == 169 && b[1] == 254) return false;  // 169.254.0.0/16
    return true;
  }
  const auto v6 = ip.to_v6();
  return !v6.is_unspecified() && !v6.is_multicast();
}

// A provider passed in is kept as a bare pointer and must outlive the agent. With null, hmac_
// points at the agent's own default_hmac_, which a member-wise copy or move would leave aimed at
// the old object.
IceAgent::IceAgent(IceCredentials local, stun::Sha1HmacProvider* hmac)
    : local_(std::move(local)),
      hmac_(hmac ? hmac : &default_hmac_),
      tie_breaker_(random_u64()),
      local_preference_(default_local_preference) {}

std::uint64_t IceAgent::priority_of(const CandidatePair& p) const {
  const auto l = candidate_priority(locals_[p.local]);
  const auto r = candidate_priority(remotes_[p.remote]);
  return controlling_ ? pair_priority(l, r) : pair_priority(r, l);
}

// Highest priority first, with equal pairs keeping their order. Sorting moves pairs, so an index,
// pointer or reference into pairs_ taken earlier may then name another pair; what has to last is
// the pair's id.
void IceAgent::sort_pairs() {
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [](const CandidatePair& a, const CandidatePair& b) { return a.priority > b.priority; });
}

void IceAgent::set_controlling(bool controlling) {
  if (controlling == controlling_) return;
  controlling_ = controlling;
  // The role decides which priority goes in as g, so each pair's value can change by one and the
  // order has to be rebuilt.
  for (auto& p : pairs_) p.priority = priority_of(p);
  sort_pairs();
}

void IceAgent::set_remote_credentials(IceCredentials remote) {
  if (remote_ && *remote_ == remote) return;
  remote_ = std::move(remote);
}

CandidatePair* IceAgent::find_pair(std::size_t local, std::size_t remote) {
  for (auto& p : pairs_)
    if (p.local == local && p.remote == remote) return &p;
  return nullptr;
}

void IceAgent::form_pairs(std::size_t local, std::size_t remote, bool apply_limit) {
  const auto& l = locals_[local];
  const auto& r = remotes_[remote];
  if (l.protocol != r.protocol) return;
  CandidatePair pair;
  pair.local = local;
  pair.remote = remote;
  pair.priority = priority_of(pair);
  pair.id = random_text(20);
  for (auto& existing : pairs_) {
    const auto& el = locals_[existing.local];
    const auto& er = remotes_[existing.remote];
    // Pairs are redundant when they send from the same base to the same address. A host candidate
    // and a server-reflexive one based on it share a socket, so only the higher-priority pair, the
    // host's, is kept.
    if (el.base_or_addr() != l.base_or_addr() || er.addr != r.addr || el.protocol != l.protocol) continue;
    if (pair.priority <= existing.priority) return;
    // The replacement starts with no attempts. A nomination that was in flight therefore goes back
    // to ToNominate, so that a new check carries it; other nomination states are taken over as
    // they are.
    pair.nomination =
        existing.nomination == Nomination::Nominating ? Nomination::ToNominate : existing.nomination;
    if (lite_) {
      pair.peer_requests = existing.peer_requests;
      pair.last_peer_request = existing.last_peer_request;
    }
    existing = std::move(pair);
    sort_pairs();
    return;
  }
  pairs_.push_back(std::move(pair));
  sort_pairs();
  // The list is sorted by now, so the cut takes the lowest priorities, which may include the pair
  // just added.
  if (apply_limit && pairs_.size() > pair_limit_) pairs_.resize(pair_limit_);
}

std::optional<Candidate> IceAgent::add_local_candidate(Candidate c) {
  if (lite_ && c.kind != CandidateKind::Host) return std::nullopt;
  // Computed before the candidate is stored, so an identical one already in the list lowers the
  // result. Adding the same IPv4 host twice gives 65534 and then 65532, and the second is refused
  // below for its lower priority.
  c.local_preference = local_preference_(c, locals_);
  c.ufrag = local_.ufrag;
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    auto& e = locals_[i];
    if (e.addr != c.addr || e.base_or_addr() != c.base_or_addr() || e.protocol != c.protocol) continue;
    // A discarded twin is revived in its old slot with its old preference. Otherwise the lower
    // priority loses; on a tie or better the old entry is discarded and its pairs removed before
    // the new one is appended.
    if (e.discarded && e.kind == c.kind && e.related == c.related) {
      e.discarded = false;
      index = i;
    } else if (candidate_priority(c) < candidate_priority(e)) {
      return std::nullopt;
    } else {
      e.discarded = true;
      std::erase_if(pairs_, [i](const CandidatePair& p) { return p.local == i; });
    }
    break;
  }
  if (!index) {
    locals_.push_back(std::move(c));
    index = locals_.size() - 1;
  }
  const bool v4 = locals_[*index].addr.address().is_v4();
  for (std::size_t r = 0; r < remotes_.size(); ++r)
    if (!remotes_[r].discarded && remotes_[r].addr.address().is_v4() == v4) form_pairs(*index, r, true);
  return locals_[*index];
}

void IceAgent::add_remote_candidate(Candidate c) {
  if (c.component != 1) return;
  // The ufrag ties a candidate to one set of credentials. It can be compared only once the peer's
  // are known, and is cleared afterwards because nothing later needs it.
  if (remote_ && c.ufrag && *c.ufrag != remote_->ufrag) return;
  c.ufrag.reset();
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < remotes_.size(); ++i) {
    if (!same_candidate(remotes_[i], c)) continue;
    if (remotes_[i].discarded) {
      remotes_[i].discarded = false;
      index = i;
      break;
    }
    // A repeat that still has a pair changes nothing. If its pairs have all been dropped, the
    // search goes on and the candidate is stored and paired again, which gives the address a new
    // round of checks.
    const bool used =
        std::any_of(pairs_.begin(), pairs_.end(), [i](const CandidatePair& p) { return p.remote == i; });
    if (used) return;
  }
  if (!index) {
    for (std::size_t i = 0; i < remotes_.size(); ++i) {
      auto& e = remotes_[i];
      // The peer's request can arrive before its signalling. Overwriting the temporary entry keeps
      // its index, so pairs made from that request stay valid; form_pairs then replaces such a
      // pair only if the signalled candidate yields a higher priority.
      if (e.kind == CandidateKind::PeerReflexive && e.foundation == "tmp_prflx" && e.addr == c.addr) {
        e = std::move(c);
        index = i;
        break;
      }
    }
  }
  if (!index) {
    remotes_.push_back(std::move(c));
    index = remotes_.size() - 1;
  }
  const bool v4 = remotes_[*index].addr.address().is_v4();
  for (std::size_t l = 0; l < locals_.size(); ++l)
    if (!locals_[l].discarded && locals_[l].addr.address().is_v4() == v4) form_pairs(l, *index, true);
}

std::optional<Time> IceAgent::next_attempt_time(CandidatePair& p, Time now) const {
  // The cached time holds until it is reset, so code that changes a pair's attempts or nomination
  // must clear cached_next or the pair keeps its old schedule.
  if (p.cached_next) return p.cached_next;
  Time t;
  if (p.nomination == Nomination::ToNominate) {
    // Dating the pair 60 seconds back makes it due at once and puts it ahead of pairs that are
    // merely fresh.
    t = now - std::chrono::seconds(60) < now ? now - std::chrono::seconds(60) : now;
  } else if (p.attempts.empty()) {
    t = now;
  } else {
    std::size_t k = p.attempts.size();
    const auto run = trailing_unanswered(p);
    // The wait normally grows with the number of stored attempts. Once the current unanswered run
    // is older than half of kMaxRto, only the run counts, so checks speed up: with four attempts,
    // the last two unanswered, the factor falls from 8 to 2 times kInitialRto.
    if (run > 0 && p.attempts[p.attempts.size() - run].sent + kMaxRto / 2 < now) k = run;
    t = p.attempts.back().sent + retransmit_timeout(k);
  }
  t = std::min(t, now + kMaxRto);
  p.cached_next = t;
  return t;
}

bool IceAgent::is_pair_viable(const CandidatePair& p, Time now) const {
  if (p.last_peer_request && now - *p.last_peer_request < kPeerRequestLife) return true;
  if (p.attempts.size() < kMaxAttempts) return true;
  // send_check keeps at most kMaxAttempts entries, so one answer among them is enough to keep the
  // pair. With none, it lives on until the last check has had its full timeout.
  if (trailing_unanswered(p) < kMaxAttempts) return true;
  return now - p.attempts.back().sent < retransmit_timeout(kMaxAttempts);
}

// The password depends on the direction: checks are signed with the peer's password, replies with
// the local one. The reason text in what is used only for logging.
void IceAgent::queue_transmit(const stun::StunMessage& m, const std::string& password, Protocol protocol,
                              const Addr& from, const Addr& to, const char* what) {
  Bytes buf(kStunBufferSize, 0);
  auto written = stun::write_stun_message(m, password, buf, *hmac_);
  if (auto* e = std::get_if<stun::StunError>(&written)) {
    // The fixed buffer holds every message the agent builds; a failure is a fault, dropped in release.
    CORVEL_ERROR(kIceTarget, "IO error writing STUN {}: {}", what, e->text);
    assert(false && "IO error writing STUN message");
    return;
  }
  buf.resize(std::get<std::size_t>(written));
  transmits_.push_back(Transmit{protocol, from, to, std::move(buf)});
}

// Returns true when the message passed its checks, even if the request handler later drops it.
// Nothing changes in the agent before the integrity check has succeeded.
bool IceAgent::handle_receive(Time now, const stun::StunMessage& m, Protocol protocol, const Addr& source,
                              const Addr& destination) {
  if (m.method != stun::StunMethod::Binding) return false;
  std::optional<std::pair<std::size_t, std::size_t>> found;  // (pair, attempt) of a response
  switch (m.cls) {
    case stun::StunClass::Request: {
      if (!m.attributes.username) return false;
      const auto parts = stun::split_username(*m.attributes.username);
      // An incoming request names the receiver first, so the first half must be the local ufrag.
      // The second half can be compared only when the peer's credentials are known; for buffered
      // requests handle_binding_request does it later.
      if (!parts || parts->first != local_.ufrag) return false;
      if (remote_ && parts->second != remote_->ufrag) return false;
      if (!stun::check_message_integrity(m, local_.pass, *hmac_)) return false;
      break;
    }
    case stun::StunClass::SuccessResponse:
    case stun::StunClass::ErrorResponse: {
      for (std::size_t i = 0; i < pairs_.size() && !found; ++i)
        for (std::size_t a = 0; a < pairs_[i].attempts.size(); ++a)
          if (pairs_[i].attempts[a].transaction_id == m.transaction_id) {
            found = {i, a};
            break;
          }
      // A response must name a transaction still stored in some pair. One that answers an attempt
      // already trimmed away, or a pair already dropped, is refused.
      if (!found || !remote_) return false;
      if (!stun::check_message_integrity(m, remote_->pass, *hmac_)) return false;
      break;
    }
    case stun::StunClass::Indication:
      return false;
  }

  if (m.cls == stun::StunClass::Request) {
    if (!remote_) {
      // At the limit the oldest request makes room for the newest. The raw bytes are cleared below
      // because integrity has already been verified and the delayed handler does not read them.
      if (buffered_.size() >= kMaxBufferedRequests) buffered_.pop_front();
      BufferedRequest b{now, m, protocol, source, destination};
      b.message.raw = {};
      buffered_.push_back(std::move(b));
    } else {
      handle_binding_request(now, m, protocol, source, destination);
    }
  } else if (m.cls == stun::StunClass::SuccessResponse) {
    handle_response(now, m, found->first, found->second);
  } else if (m.attributes.error_code && m.attributes.error_code->code == 487) {
    // Switch only if the check was sent in the present role. When two checks sent as controlling
    // both draw a 487, the first flips the role and the second is ignored instead of flipping it
    // back.
    if (pairs_[found->first].attempts[found->second].controlling == controlling_)
      set_controlling(!controlling_);
  }
  if (seen_.insert({protocol, source}).second) events_.push_back(PeerAddressSeen{protocol, source});
  return true;
}

void IceAgent::handle_response(Time now, const stun::StunMessage& m, std::size_t pair_index,
                               std::size_t attempt) {
  if (!m.attributes.xor_mapped_address) {
    // The parser refuses a Binding success without it.
    CORVEL_ERROR(kIceTarget, "Mapped address in STUN response");
    assert(false && "Mapped address in STUN response");
    return;
  }
  const Addr mapped = *m.attributes.xor_mapped_address;
  const std::string pair_id = pairs_[pair_index].id;
  {
    auto& p = pairs_[pair_index];
    const auto& local = locals_[p.local];
    const bool known =
        std::any_of(locals_.begin(), locals_.end(), [&](const Candidate& c) { return c.addr == mapped; });
    // An unknown mapped address is recorded as a local candidate but forms no pairs. The push_back
    // may reallocate locals_, so the reference local must not be used after it, and its scope ends
    // here.
    if (!known) {
      Candidate prflx;
      prflx.addr = mapped;
      prflx.base = local.base_or_addr();
      prflx.priority = prflx_priority(local);
      prflx.component = 1;
      prflx.kind = CandidateKind::PeerReflexive;
      prflx.protocol = local.protocol;
      prflx.ufrag = local_.ufrag;
      locals_.push_back(std::move(prflx));
    }
  }
  auto& p = pairs_[pair_index];
  auto& a = p.attempts[attempt];
  a.response = now;
  p.cached_next.reset();
  if (p.check == CheckState::InProgress) p.check = CheckState::Succeeded;
  // Only an answer to a check that carried the nomination confirms it. Controlled agents send
  // none, so their pairs stay Nominating, which update_nomination and evaluate_state count as
  // nominated because they test only for None.
  if (p.nomination == Nomination::Nominating && a.use_candidate) p.nomination = Nomination::Nominated;
  if (controlling_) update_nomination();
  evaluate_state(now);
}

// Runs either straight from handle_receive or later from handle_timeout for a buffered request, in
// which case now is the arrival time, so the pair's lifetime counts from when the peer really sent
// it.
void IceAgent::handle_binding_request(Time now, const stun::StunMessage& m, Protocol protocol,
                                      const Addr& source, const Addr& destination) {
  if (!remote_) {
    CORVEL_ERROR(kIceTarget, "Remote ICE creds");
    assert(false && "Remote ICE creds");
    return;
  }
  const auto parts = m.attributes.username ? stun::split_username(*m.attributes.username) : std::nullopt;
  if (!parts || parts->second != remote_->ufrag) return;
  std::optional<std::size_t> local;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    const auto& c = locals_[i];
    // Datagrams arrive at host or relayed addresses; reflexive ones exist only as seen from
    // outside, so they cannot match the destination.
    if ((c.kind == CandidateKind::Host || c.kind == CandidateKind::Relayed) && c.addr == destination &&
        c.protocol == protocol) {
      local = i;
      break;
    }
  }
  if (!local) return;

  // Role conflict; one comparison for both roles.
  const auto& a = m.attributes;
  const std::optional<std::uint64_t> theirs = controlling_ ? a.ice_controlling : a.ice_controlled;
  if (theirs) {
    // A value here means that the peer claims our own role. With tie-breaker 7 against 3 the agent
    // keeps its role, answers 487 and drops the request; with 3 against 7 it switches and goes on
    // handling the request.
    if (tie_breaker_ >= *theirs) {
      stun::StunMessage reply;
      reply.cls = stun::StunClass::ErrorResponse;
      reply.method = stun::StunMethod::Binding;
      reply.transaction_id = m.transaction_id;
      reply.attributes.error_code = stun::ErrorCodeAttr{487, "Role Conflict"};
      queue_transmit(reply, local_.pass, protocol, destination, source, "error reply");
      return;
    }
    set_controlling(!controlling_);
  }
  if (a.use_candidate && controlling_) return;

  std::optional<std::size_t> remote;
  bool discarded_match = false;
  for (std::size_t i = 0; i < remotes_.size(); ++i) {
    const auto& c = remotes_[i];
    if (c.addr != source || c.protocol != protocol) continue;
    if (c.discarded) {
      discarded_match = true;
      continue;
    }
    // Several entries may share the address. The highest priority is taken, and the later entry on
    // a tie.
    if (!remote || candidate_priority(c) >= candidate_priority(remotes_[*remote])) remote = i;
  }
  if (!remote) {
    if (discarded_match) return;
    if (!a.priority) {
      CORVEL_ERROR(kIceTarget, "STUN request prio");
      assert(false && "STUN request prio");
      return;
    }
    Candidate prflx;
    // This foundation is the marker add_remote_candidate looks for when the real candidate is
    // signalled.
    prflx.foundation = "tmp_prflx";
    prflx.priority = *a.priority;
    prflx.addr = source;
    prflx.base = source;
    prflx.component = 1;
    prflx.kind = CandidateKind::PeerReflexive;
    prflx.protocol = protocol;
    remotes_.push_back(std::move(prflx));
    remote = remotes_.size() - 1;
  }

  CandidatePair* pair = find_pair(*local, *remote);
  if (!pair) {
    if (locals_[*local].discarded) return;
    CandidatePair p;
    p.local = *local;
    p.remote = *remote;
    p.priority = priority_of(p);
    p.id = random_text(20);
    pairs_.push_back(std::move(p));
    sort_pairs();
    // Sorting has moved the new pair, so it is looked up again. Pairs made here are not subject to
    // pair_limit_.
    pair = find_pair(*local, *remote);
  }
  pair->peer_requests += 1;
  pair->last_peer_request = now;
  if (a.use_candidate && pair->nomination == Nomination::None) {
    // A lite agent sends no checks and accepts the nomination at once. A full agent first runs its
    // own check, and clearing the cached time makes that due immediately.
    pair->nomination = lite_ ? Nomination::Nominated : Nomination::ToNominate;
    pair->cached_next.reset();
  }
  const bool run_nomination = controlling_ && pair->check == CheckState::Succeeded;
  const Addr from = locals_[pair->local].base_or_addr();
  const Addr to = remotes_[pair->remote].addr;

  stun::StunMessage reply;
  reply.cls = stun::StunClass::SuccessResponse;
  reply.method = stun::StunMethod::Binding;
  reply.transaction_id = m.transaction_id;
  // Tells the peer the address its request came from, which its own handle_response may record as
  // a new candidate.
  reply.attributes.xor_mapped_address = source;
  if (run_nomination) update_nomination();
  queue_transmit(reply, local_.pass, protocol, from, to, "reply");
}

// Needs remote_ to be set, which handle_timeout ensures by returning early without it.
void IceAgent::send_check(Time now, CandidatePair& p) {
  if (p.nomination == Nomination::ToNominate) p.nomination = Nomination::Nominating;
  BindingAttempt attempt;
  attempt.transaction_id = random_tid();
  attempt.sent = now;
  attempt.use_candidate = controlling_ && p.nomination != Nomination::None;
  // The role is stored with the attempt so that a late 487 can be matched to the role the check
  // was sent in.
  attempt.controlling = controlling_;
  if (p.check == CheckState::Waiting) p.check = CheckState::InProgress;
  p.attempts.push_back(attempt);
  while (p.attempts.size() > kMaxAttempts) p.attempts.pop_front();
  p.cached_next.reset();

  const auto& local = locals_[p.local];
  stun::StunMessage req;
  req.cls = stun::StunClass::Request;
  req.method = stun::StunMethod::Binding;
  req.transaction_id = attempt.transaction_id;
  // The receiver's ufrag comes first, the mirror of the order handle_receive expects.
  req.attributes.username = remote_->ufrag + ":" + local_.ufrag;
  if (controlling_)
    req.attributes.ice_controlling = tie_breaker_;
  else
    req.attributes.ice_controlled = tie_breaker_;
  req.attributes.priority = prflx_priority(local);
  req.attributes.use_candidate = attempt.use_candidate;
  queue_transmit(req, remote_->pass, local.protocol, local.base_or_addr(), remotes_[p.remote].addr,
                 "request");
}

void IceAgent::handle_timeout(Time now) {
  if (state_ == IceConnectionState::New) events_.push_back(LocalCredentials{local_});
  evaluate_state(now);
  if (remote_) {
    // Requests are queued in arrival order, so expired ones sit at the front.
    while (!buffered_.empty() && now - buffered_.front().arrival >= kBufferedRequestLife)
      buffered_.pop_front();
    if (!buffered_.empty()) {
      auto b = std::move(buffered_.front());
      buffered_.pop_front();
      handle_binding_request(b.arrival, b.message, b.protocol, b.source, b.destination);
      // One buffered request is handled per call. Leaving before last_timer_ is updated makes
      // poll_timeout keep counting from the earlier call, so the caller is not held back from
      // returning for the rest.
      return;
    }
  }
  last_timer_ = now;
  update_nomination();
  const auto before = pairs_.size();
  if (lite_)
    std::erase_if(pairs_, [&](const CandidatePair& p) {
      return !p.last_peer_request || now - *p.last_peer_request >= kPeerRequestLife;
    });
  else
    std::erase_if(pairs_, [&](const CandidatePair& p) { return !is_pair_viable(p, now); });
  // The announced pair may be among those removed, so a successor is chosen before the state is
  // judged.
  if (pairs_.size() != before) {
    update_nomination();
    evaluate_state(now);
  }
  if (!remote_) return;
  if (lite_) {
    for (auto& p : pairs_)
      if (!p.last_peer_request) {
        p.last_peer_request = now;
        p.peer_requests += 1;
      }
    return;
  }
  CandidatePair* best = nullptr;
  Time best_time{};
  for (auto& p : pairs_) {
    const auto t = *next_attempt_time(p, now);
    // At most one check leaves per call, which paces the traffic. The strict comparison lets the
    // first pair win a tie, and that is the one with the higher priority.
    if (!best || t < best_time) {
      best = &p;
      best_time = t;
    }
  }
  if (best && best_time <= now) send_check(now, *best);
}

void IceAgent::update_nomination() {
  const CandidatePair* best = nullptr;
  for (const auto& p : pairs_) {
    // A controlling agent chooses among pairs whose check succeeded; a controlled one follows
    // pairs the peer has nominated.
    const bool eligible = controlling_ ? p.check == CheckState::Succeeded : p.nomination != Nomination::None;
    if (eligible && (!best || p.priority >= best->priority)) best = &p;
  }
  if (!best) return;
  if (announced_) {
    auto it = std::find_if(pairs_.begin(), pairs_.end(),
                           [&](const CandidatePair& p) { return p.id == *announced_; });
    // Compared by priority, so an equally ranked pair does not displace the announced one. If the
    // announced id is gone, the best pair is announced even at the same priority.
    if (it != pairs_.end() && it->priority == best->priority) return;
  }
  auto& chosen = const_cast<CandidatePair&>(*best);
  if (chosen.nomination == Nomination::None && (controlling_ || lite_)) {
    chosen.nomination = controlling_ ? Nomination::ToNominate : Nomination::Nominated;
    chosen.cached_next.reset();
  }
  announced_ = chosen.id;
  const auto& l = locals_[chosen.local];
  // A controlling agent reports the pair here already, before the check carrying the nomination
  // has been answered.
  events_.push_back(PairNominated{l.protocol, l.base_or_addr(), remotes_[chosen.remote].addr});
}

void IceAgent::evaluate_state(Time now) {
  // n means that some pair is nominated, p that work is still open: another viable pair, or a side
  // without candidates. One nominated pair beside one still being checked gives Connected; when
  // the second is dropped, Completed; when no pair is left, Disconnected.
  bool n = false, p = locals_.empty() || remotes_.empty();
  for (const auto& pair : pairs_) {
    if (pair.nomination != Nomination::None)
      n = true;
    else if (is_pair_viable(pair, now))
      p = true;
  }
  using S = IceConnectionState;
  S next = state_;
  switch (state_) {
    case S::New:
      next = S::Checking;
      break;
    case S::Checking:
    case S::Disconnected:
      if (n)
        next = (lite_ || !p) ? S::Completed : S::Connected;
      else
        next = p ? S::Checking : S::Disconnected;
      break;
    case S::Connected:
      if (n)
        next = !p ? S::Completed : S::Connected;
      else
        next = p ? S::Checking : S::Disconnected;
      break;
    case S::Completed:
      if (n)
        next = (p && !lite_) ? S::Connected : S::Completed;
      else
        next = p ? S::Checking : S::Disconnected;
      break;
  }
  if (next != state_) {
    state_ = next;
    events_.push_back(StateChanged{next});
  }
}

std::optional<Time> IceAgent::poll_timeout() {
  if (!last_timer_) return std::nullopt;
  const Time last = *last_timer_;
  // Queued work asks for the shortest wait. Pair checks below are held to the same kPacing
  // minimum, even when their time has already passed.
  if (!transmits_.empty() || !buffered_.empty()) return last + kPacing;
  if (!lite_ && !pairs_.empty()) {
    std::optional<Time> earliest;
    for (auto& p : pairs_) {
      const auto t = *next_attempt_time(p, last);
      if (!earliest || t < *earliest) earliest = t;
    }
    return std::max(*earliest, last + kPacing);
  }
  // Lite agents and agents without pairs have no check to schedule, but still wake every kMaxRto
  // for expiry and state changes.
  return last + kMaxRto;
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<IceAgentEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace corvel::mesh::ice
