// The ICE agent of one punch attempt (connectivity checks with STUN Binding
// messages between local and remote candidates, RFC 8445 with this engine's
// own role-conflict rule), without I/O and without a clock of its own: it is
// given candidates, credentials, received STUN messages and the current time,
// and is asked for datagrams to send, for events and for when it wants to be
// called next. Nonces, credentials, pair ids and the tie-breaker come from
// the CSPRNG.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/mesh/stun.hpp"

namespace corvel::mesh::ice {

using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using Addr = asio::ip::udp::endpoint;
using stun::Bytes;

struct IceCredentials {
  std::string ufrag;
  std::string pass;
  bool operator==(const IceCredentials&) const = default;
};
// ufrag 16 and pass 22 characters of a-z, A-Z without w/W, and 0-9.
IceCredentials new_ice_credentials();

enum class CandidateKind : std::uint8_t { Host = 0, PeerReflexive = 1, ServerReflexive = 2, Relayed = 3 };
enum class Protocol : std::uint8_t { Udp = 0, Tcp = 1, SslTcp = 2, Tls = 3 };

struct Candidate {
  std::optional<std::string> foundation;  // "tmp_prflx" on remote candidates learned from a request
  std::optional<std::string> ufrag;
  std::optional<std::uint32_t> priority;  // explicit; computed when absent
  std::optional<std::uint32_t> local_preference;
  Addr addr;
  std::optional<Addr> base;
  std::optional<Addr> related;
  std::uint16_t component = 1;
  CandidateKind kind = CandidateKind::Host;
  Protocol protocol = Protocol::Udp;
  bool discarded = false;

  Addr base_or_addr() const { return base ? *base : addr; }
  static Candidate host(const Addr& addr);
  // Related address: the unspecified address of its family.
  static Candidate server_reflexive(const Addr& addr, const Addr& base);
};

std::uint32_t candidate_priority(const Candidate& c);
// The priority the candidate would have as peer-reflexive (sent in PRIORITY).
std::uint32_t prflx_priority(const Candidate& c);
// The default local preference of a candidate added after `existing`.
std::uint32_t default_local_preference(const Candidate& c, const std::vector<Candidate>& existing);
// 2^32 min(G, D) + 2 max(G, D) + (G > D), G the controlling side's candidate.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);
// 0 for n = 0, else min(250 ms x 2^min(9, n - 1), 3 s).
Duration retransmit_timeout(std::size_t n);
// Not unspecified, broadcast, multicast or IPv4 link-local.
bool is_usable_candidate_address(const asio::ip::address& ip);

struct BindingAttempt {
  stun::TransactionId transaction_id{};
  Time sent{};
  std::optional<Time> response;
  bool use_candidate = false;
  bool controlling = false;
};

enum class CheckState : std::uint8_t { Waiting, InProgress, Succeeded };
enum class Nomination : std::uint8_t { None, ToNominate, Nominating, Nominated };

struct CandidatePair {
  std::size_t local = 0;
  std::size_t remote = 0;
  std::uint64_t priority = 0;
  std::string id;
  std::deque<BindingAttempt> attempts;  // the newest 9
  CheckState check = CheckState::Waiting;
  Nomination nomination = Nomination::None;
  std::uint32_t peer_requests = 0;
  std::optional<Time> last_peer_request;
  std::optional<Time> cached_next;
};

enum class IceConnectionState : std::uint8_t { New, Checking, Connected, Completed, Disconnected };

struct PairNominated {
  Protocol protocol = Protocol::Udp;
  Addr local;
  Addr remote;
  bool operator==(const PairNominated&) const = default;
};
struct StateChanged {
  IceConnectionState state = IceConnectionState::New;
  bool operator==(const StateChanged&) const = default;
};
struct PeerAddressSeen {
  Protocol protocol = Protocol::Udp;
  Addr source;
  bool operator==(const PeerAddressSeen&) const = default;
};
struct LocalCredentials {
  IceCredentials credentials;
  bool operator==(const LocalCredentials&) const = default;
};
using IceAgentEvent = std::variant<PairNominated, StateChanged, PeerAddressSeen, LocalCredentials>;

struct Transmit {
  Protocol protocol = Protocol::Udp;
  Addr source;
  Addr destination;
  Bytes contents;  // one STUN message
};

inline constexpr std::size_t kStunBufferSize = 1150;
inline constexpr std::size_t kMaxAttempts = 9;
inline constexpr std::size_t kMaxBufferedRequests = 100;
inline constexpr std::size_t kDefaultPairLimit = 100;
inline constexpr auto kPacing = std::chrono::milliseconds(50);
inline constexpr auto kInitialRto = std::chrono::milliseconds(250);
inline constexpr auto kMaxRto = std::chrono::seconds(3);
inline constexpr auto kPeerRequestLife = std::chrono::seconds(15);
inline constexpr auto kBufferedRequestLife = std::chrono::milliseconds(21500);

class IceAgent {
 public:
  using LocalPreference = std::function<std::uint32_t(const Candidate&, const std::vector<Candidate>&)>;

  explicit IceAgent(IceCredentials local, stun::Sha1HmacProvider* hmac = nullptr);

  void set_controlling(bool controlling);
  bool controlling() const { return controlling_; }
  void set_lite(bool lite) { lite_ = lite; }
  void set_remote_credentials(IceCredentials remote);
  void set_local_preference(LocalPreference f) { local_preference_ = std::move(f); }
  void set_tie_breaker(std::uint64_t t) { tie_breaker_ = t; }
  std::uint64_t tie_breaker() const { return tie_breaker_; }
  const IceCredentials& local_credentials() const { return local_; }

  std::optional<Candidate> add_local_candidate(Candidate c);
  void add_remote_candidate(Candidate c);

  // Whether the message was accepted.
  bool handle_receive(Time now, const stun::StunMessage& message, Protocol protocol, const Addr& source,
                      const Addr& destination);
  void handle_timeout(Time now);
  std::optional<Time> poll_timeout();
  std::optional<Transmit> poll_transmit();
  std::optional<IceAgentEvent> poll_event();

  IceConnectionState state() const { return state_; }
  const std::vector<Candidate>& local_candidates() const { return locals_; }
  const std::vector<Candidate>& remote_candidates() const { return remotes_; }
  const std::vector<CandidatePair>& pairs() const { return pairs_; }

  std::optional<Time> next_attempt_time(CandidatePair& pair, Time now) const;
  bool is_pair_viable(const CandidatePair& pair, Time now) const;

 private:
  struct BufferedRequest {
    Time arrival;
    stun::StunMessage message;  // owns its attributes; the raw bytes are gone
    Protocol protocol;
    Addr source;
    Addr destination;
  };

  std::uint64_t priority_of(const CandidatePair& p) const;
  void form_pairs(std::size_t local, std::size_t remote, bool apply_limit);
  void sort_pairs();
  CandidatePair* find_pair(std::size_t local, std::size_t remote);
  void handle_binding_request(Time now, const stun::StunMessage& m, Protocol protocol, const Addr& source,
                              const Addr& destination);
  void handle_response(Time now, const stun::StunMessage& m, std::size_t pair, std::size_t attempt);
  void send_check(Time now, CandidatePair& pair);
  void update_nomination();
  void evaluate_state(Time now);
  void queue_transmit(const stun::StunMessage& m, const std::string& password, Protocol protocol,
                      const Addr& from, const Addr& to, const char* what);

  IceCredentials local_;
  std::optional<IceCredentials> remote_;
  stun::DefaultSha1HmacProvider default_hmac_;
  stun::Sha1HmacProvider* hmac_;
  bool controlling_ = false;
  bool lite_ = false;
  std::uint64_t tie_breaker_ = 0;
  std::vector<Candidate> locals_;
  std::vector<Candidate> remotes_;
  std::vector<CandidatePair> pairs_;
  std::size_t pair_limit_ = kDefaultPairLimit;
  std::deque<Transmit> transmits_;
  std::deque<IceAgentEvent> events_;
  std::deque<BufferedRequest> buffered_;
  std::optional<Time> last_timer_;
  IceConnectionState state_ = IceConnectionState::New;
  std::optional<std::string> announced_;
  LocalPreference local_preference_;
  std::set<std::pair<Protocol, Addr>> seen_;
};

}  // namespace corvel::mesh::ice
