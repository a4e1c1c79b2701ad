/*
 * Runs one hole-punching attempt per peer as a coroutine on its own strand. A routed flow or a
 * peer's signal creates the attempt and its table entry; later signals only go into that attempt's
 * queue. The attempt probes, signals, nominates and connects in sequence, and any step may simply
 * return: a scope guard releases the network objects, and the wrapping coroutine then withdraws
 * the path, resets the peer's state and waits out the cool-down. Socket, endpoint and connection
 * are used on the strand, while the path object handed to other code posts its work there.
 */
#include "engine/mesh/punch_manager.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/infra/base/log.hpp"
#include "engine/infra/base/socket_hook.hpp"
#include "engine/mesh/p2p_quic.hpp"
#include "engine/mesh/punch.hpp"
#include "engine/mesh/punch_runtime.hpp"
#include "engine/mesh/punch_socket.hpp"
#include "engine/proxy/strand_stream.hpp"
#include "lib/async/select.hpp"

namespace corvel::mesh {

namespace {
constexpr const char* kPunchTarget = "corvel_core::mesh::punch_mgr";

using tavo::async::Clock;
using tavo::async::select_random;

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  // The brackets keep the port apart from the address's own colons, as in [::1]:80.
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// True when the deadline passed, false when the token was cancelled first.
asio::awaitable<bool> deadline_or_stop(Clock& clock, Clock::steady_time deadline, tavo::async::CancelToken token) {
  auto r = co_await select_random(clock.sleep_until(deadline), until_cancelled(token));
  co_return r.index() == 0;
}

// The next value of `q` before the deadline and the token; none otherwise, or once it closed.
template <class T>
asio::awaitable<std::optional<T>> receive_before(std::shared_ptr<tavo::async::Channel<T>> q, Clock& clock,
                                                 Clock::steady_time deadline, tavo::async::CancelToken token) {
  struct Got {
    std::optional<T> v;
  };
  auto take = [](std::shared_ptr<tavo::async::Channel<T>> q) -> asio::awaitable<Got> {
    auto v = co_await q->receive();
    co_return Got{std::move(v)};
  };
  auto r = co_await select_random(take(q), deadline_or_stop(clock, deadline, token));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r).v);
}

// The connection is taken by value so that the coroutine frame keeps it alive during the wait.
asio::awaitable<bool> closed(std::shared_ptr<tavo::quic::Connection> conn) {
  co_await conn->wait_closed();
  co_return true;
}

// 0 when `a` is cancelled first, 1 for `b`.
asio::awaitable<int> first_cancelled(tavo::async::CancelToken a, tavo::async::CancelToken b) {
  auto r = co_await select_random(until_cancelled(a), until_cancelled(b));
  co_return static_cast<int>(r.index());
}

// A direct path over one QUIC connection that lives on its attempt's strand;
// every use from elsewhere goes through that strand.
class QuicDirectPath final : public DirectPath {
 public:
  QuicDirectPath(std::shared_ptr<tavo::quic::Connection> conn, asio::any_io_executor strand)
      : conn_(std::move(conn)), strand_(std::move(strand)) {}
  bool is_open() const override { return open_.load(); }
  void close(std::uint64_t code, std::string_view reason) override {
    // The flag drops at once, so new streams are refused before the posted close has run. The
    // reason is copied because the view may be gone by then.
    open_.store(false);
    asio::post(strand_, [conn = conn_, code, reason = std::string(reason)] { conn->close(code, reason); });
  }
  // For the attempt itself, which already runs on the strand and closes the connection directly.
  void mark_closed() { open_.store(false); }
  asio::awaitable<std::unique_ptr<tavo::io::ByteStream>> open_stream() override {
    // Only an early way out: the connection can still end before the open runs on the strand,
    // which is why the returned stream is tested again.
    if (!open_.load()) co_return nullptr;
    struct Opened {
      std::unique_ptr<tavo::quic::Stream> stream;
    };
    auto open = [](std::shared_ptr<tavo::quic::Connection> c) -> asio::awaitable<Opened> {
      auto r = co_await c->open_bidi();
      co_return Opened{std::move(r.stream)};
    };
    auto opened = co_await asio::co_spawn(strand_, open(conn_), asio::use_awaitable);
    if (!opened.stream) co_return nullptr;
    co_return std::make_unique<proxy::StrandStream<tavo::quic::Stream>>(std::move(opened.stream), strand_);
  }

 private:
  std::shared_ptr<tavo::quic::Connection> conn_;
  asio::any_io_executor strand_;
  std::atomic<bool> open_{true};
};

}  // namespace

// State shared by the coroutines of one attempt. The id tells it apart from a later attempt for
// the same peer, and `path` stays null until a connection is up, so the cleanup knows whether
// there is one to withdraw.
struct PunchManager::Attempt {
  std::uint64_t id = 0;
  std::uint32_t peer = 0;
  std::uint32_t own = 0;
  std::optional<PunchInfo> credential;
  PunchState::Overrides overrides;
  std::shared_ptr<rules::PeerRecord> cell;
  std::shared_ptr<MeshChannel> channel;
  // Filled by `handle_peer_signal`; read first by the wait for the peer's offer or answer, then by
  // the trickle forwarder.
  std::shared_ptr<SignalQueue> signals;
  tavo::async::CancelToken token;
  std::shared_ptr<DirectPath> path;  // once the direct path is up
};

void PunchManager::start_punch(std::uint32_t peer, std::shared_ptr<rules::PeerRecord> cell,
                               std::shared_ptr<MeshChannel> channel, std::optional<SignalPayload> first) {
  auto& state = *env_.state;
  auto credential = state.punch_info();
  auto overrides = state.punch_overrides();
  // Injected addresses are enough without a credential; the attempt then skips probing the punch
  // servers.
  if (!credential && overrides.srflx.empty()) {
    CORVEL_DEBUG(kPunchTarget, "mesh punch credential not ready, skip punching {}", peer);
    return;
  }
  if (!cell) return;
  auto a = std::make_shared<Attempt>();
  a->id = next_id_.fetch_add(1);
  a->peer = peer;
  a->own = state.own_address();
  a->credential = std::move(credential);
  a->overrides = std::move(overrides);
  a->cell = std::move(cell);
  a->channel = std::move(channel);
  a->signals = std::make_shared<SignalQueue>(kSignalQueue);
  a->token = env_.stop.child();
  // This is the gate that keeps attempts to one per peer. A refusal must come before the cell is
  // touched or a task is spawned, so the attempt already in the table, running or cooling down, is
  // not disturbed.
  if (!state.insert_attempt(peer, PunchAttempt{a->id, a->token, a->signals})) return;
  if (first) a->signals->try_send(std::move(*first));
  // Moves the cell to punching from none or relay only. With the cell at 3, the first exchange
  // fails and loads 3 into `expected`, and the second then swaps 3 for 1. A cell at 2 (direct) is
  // left alone.
  std::uint8_t expected = path_state::kNone;
  if (!a->cell->state.compare_exchange_strong(expected, path_state::kPunching) &&
      expected == path_state::kRelay)
    a->cell->state.compare_exchange_strong(expected, path_state::kPunching);
  auto strand = asio::make_strand(env_.executor);
  if (!env_.tasks || !env_.tasks->spawn(strand, run_punch_manager(a))) {
    // The mesh is stopping: no attempt runs.
    state.remove_attempt(peer, a->id);
  }
}

void PunchManager::handle_peer_signal(std::uint32_t peer, std::span<const std::uint8_t> payload,
                                      std::shared_ptr<rules::PeerRecord> cell,
                                      std::shared_ptr<MeshChannel> channel) {
  auto decoded = decode_signal_payload(payload);
  // Points into `decoded`, so the signal is moved out of it below while it is still in scope.
  auto* signal = std::get_if<SignalPayload>(&decoded);
  if (!signal) {
    CORVEL_DEBUG(kPunchTarget, "mesh signal from {} undecodable, ignored", peer);
    return;
  }
  // An entry in its cool-down is found here as well; its queue is closed by then, so the signal
  // starts nothing.
  if (auto running = env_.state->attempt(peer)) {
    if (running->signals) running->signals->try_send(std::move(*signal));  // full or ended: dropped
    return;
  }
  start_punch(peer, std::move(cell), std::move(channel), std::move(*signal));
}

asio::awaitable<void> PunchManager::run_punch_manager(std::shared_ptr<Attempt> a) {
  // Keeps the manager alive through the cool-down; the coroutine itself holds only a plain `this`.
  auto self = shared_from_this();
  try {
    co_await run_attempt(a);
  } catch (const std::exception& e) {
    CORVEL_WARN(kPunchTarget, "mesh punch {}: {}", a->peer, e.what());
  }
  // The end of the attempt: the peer is back on the relay; the entry stays
  // for the cool-down, and signals arriving meanwhile are dropped. After a
  // revocation the entry is gone already and a newer attempt may run: its
  // path and its peer's state are left to it.
  if (a->path) env_.state->remove_direct_path(a->peer, a->path.get());
  if (!env_.state->attempt_replaced(a->peer, a->id)) a->cell->state.store(path_state::kRelay);
  a->signals->close();
  const auto entry = env_.state->attempt(a->peer);
  if (!entry || entry->id != a->id) co_return;
  // Waits on the mesh's stop and not on the attempt's token, so an attempt that was cancelled but
  // still has its entry serves the cool-down too.
  co_await select_random(env_.clock->sleep_for(kPunchCoolDown), until_cancelled(env_.stop));
  // The id is passed because the peer's entry may have been replaced during the wait.
  env_.state->remove_attempt(a->peer, a->id);
}

// Carries an attempt from the first socket to the end of the direct connection. Returning early is
// the normal way to fail: the caller restores the relay state, so the steps here need not.
asio::awaitable<void> PunchManager::run_attempt(std::shared_ptr<Attempt> a) {
  auto& clock = *env_.clock;
  const auto peer = a->peer;
  std::optional<asio::ip::address> raw;
  if (auto v4 = env_.physical_ipv4()) raw = asio::ip::address(*v4);
  const auto phys = physical_ipv4(raw);
  if (!phys) {
    CORVEL_WARN(kPunchTarget, "mesh punch: no physical ipv4, skip");
    co_return;
  }
  // The strand made in `start_punch`; the socket, the endpoint and the tasks spawned below share
  // it and so never run at the same time.
  auto strand = co_await asio::this_coro::executor;
  asio::ip::udp::socket raw_socket(strand);
  std::error_code ec;
  raw_socket.open(asio::ip::udp::v4(), ec);
  // The hook needs an open descriptor and runs before the bind. `ec` carries a failure of either
  // open or bind to the one check below.
  if (!ec) {
    infra::prepare_socket(raw_socket.native_handle(), AF_INET);
    raw_socket.bind(asio::ip::udp::endpoint(*phys, 0), ec);
  }
  if (ec) {
    CORVEL_WARN(kPunchTarget, "mesh punch: bind socket failed");
    co_return;
  }
  auto created = PunchSocket::create(std::move(raw_socket));
  if (!std::holds_alternative<PunchSocket::Made>(created)) co_return;
  auto made = std::get<PunchSocket::Made>(std::move(created));
  auto socket = made.socket;
  auto identity_made = build_mesh_identity();
  if (!std::holds_alternative<tavo::quic::Identity>(identity_made)) {
    CORVEL_WARN(kPunchTarget, "mesh punch: self-signed cert failed");
    // The release guard does not exist yet, so the early returns up to it close things by hand.
    socket->close();
    co_return;
  }
  const auto identity = std::get<tavo::quic::Identity>(std::move(identity_made));
  auto endpoint = tavo::quic::Endpoint::create(strand, socket);
  // The endpoint was given this socket, so a strong reference inside the socket's read callback
  // could keep both alive in a circle. Once the endpoint is gone, batches are dropped.
  std::weak_ptr<tavo::quic::Endpoint> weak_ep = endpoint;
  // The connections answer once per batch the socket read, not after each datagram.
  if (!env_.tasks->spawn(strand, socket->run([weak_ep](std::span<const PunchSocket::QuicDatagram> batch) {
        auto ep = weak_ep.lock();
        if (!ep) return;
        tavo::quic::Endpoint::Burst burst(*ep);
        for (const auto& d : batch) ep->on_packet(d.bytes, d.source);
      }))) {
    endpoint->close();
    socket->close();
    co_return;
  }
  // Whatever happens below, the attempt's ICE task, endpoint and socket end with it.
  auto ice_token = a->token.child();
  struct Release {
    tavo::async::CancelToken ice;
    std::shared_ptr<tavo::quic::Endpoint> ep;
    std::shared_ptr<PunchSocket> socket;
    // The endpoint closes while its socket is still open; the socket goes last.
    ~Release() {
      ice.cancel();
      ep->close();
      socket->close();
    }
  } release{ice_token, endpoint, socket};

  // Local candidates: the host address, the injected server-reflexive addresses, then those the punch servers saw.
  const auto local = socket->local_endpoint();
  const auto local_text = endpoint_text(local);
  // A host candidate is its own base, so both texts are the same; the reflexive ones below pair
  // the outside address with this local one.
  std::vector<IceCandidate> candidates{IceCandidate{"host", local_text, local_text}};
  for (const auto& injected : a->overrides.srflx) {
    CORVEL_INFO(kPunchTarget, "mesh punch {}: injected srflx candidate {}", peer, endpoint_text(injected));
    candidates.push_back(IceCandidate{"srflx", endpoint_text(injected), local_text});
  }
  if (a->credential) {
    auto keys = decode_punch_keys(*a->credential);
    PunchNonce nonce{};
    const bool drawn = RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
    // Undecodable keys or a failed random draw only skip the probing; the attempt goes on with the
    // host and injected candidates.
    auto request = keys && drawn ? build_punch_request(a->credential->session_id, nonce, keys->credential)
                                 : std::nullopt;
    if (request) {
      std::vector<asio::ip::udp::endpoint> servers;
      // An override replaces the credential's list entirely. If it is empty nothing is sent, and
      // the reply loop ends without waiting.
      if (a->overrides.servers) {
        servers = *a->overrides.servers;
      } else {
        for (const auto& s : a->credential->servers) {
          std::error_code parse_ec;
          const auto ip = asio::ip::make_address(s.ip, parse_ec);
          if (!parse_ec) servers.emplace_back(ip, s.port);
        }
      }
      std::size_t sent = 0;
      for (const auto& server : servers) {
        socket->send_to(*request, server);
        ++sent;
      }
      // One deadline for all the servers together, not one for each.
      const auto deadline = clock.now() + kProbeReplyWait;
      std::vector<asio::ip::udp::endpoint> seen;
      // Counts distinct addresses, not replies. If three servers report the same address, `seen`
      // stays at 1 of 3 and the loop runs to the deadline; invalid replies do not extend it.
      while (seen.size() < sent) {
        auto reply = co_await receive_before(made.punch, clock, deadline, a->token);
        if (!reply) break;
        auto address = parse_punch_reply(reply->bytes, nonce, keys->reply_key);
        if (address && std::find(seen.begin(), seen.end(), *address) == seen.end()) seen.push_back(*address);
      }
      for (const auto& s : seen) candidates.push_back(IceCandidate{"srflx", endpoint_text(s), local_text});
    }
  }
  // A cancelled wait looks just like a timeout in the loop above, so the token is checked before
  // anything is sent to the peer.
  if (a->token.is_cancelled()) co_return;
  CORVEL_DEBUG(kPunchTarget, "mesh punch {}: {} candidates", peer, candidates.size());

  // The offer, then the peer's offer or answer.
  const auto credentials = ice::new_ice_credentials();
  SignalPayload offer;
  offer.kind = SignalPayload::Kind::Offer;
  offer.ufrag = credentials.ufrag;
  offer.pwd = credentials.pass;
  offer.cert_fp.assign(identity.fingerprint.begin(), identity.fingerprint.end());
  offer.candidates = candidates;
  Frame signal_frame = frame::Signal{peer, encode_signal_payload(offer)};
  if (!a->channel || !co_await a->channel->queue_frame(std::move(signal_frame))) co_return;
  // Set once before the loop, so skipped trickle signals cannot prolong the wait.
  const auto answer_deadline = clock.now() + kPeerSignalWait;
  std::optional<SignalPayload> answer;
  for (;;) {
    auto got = co_await receive_before(a->signals, clock, answer_deadline, a->token);
    if (!got) co_return;
    if (got->kind == SignalPayload::Kind::Trickle) continue;
    // The copy into the fixed-size array below has no bounds check of its own, so any other length
    // ends the attempt here.
    if (got->cert_fp.size() != std::tuple_size_v<tavo::quic::Fingerprint>) co_return;
    answer = std::move(got);
    break;
  }
  tavo::quic::Fingerprint peer_fp{};
  std::copy(answer->cert_fp.begin(), answer->cert_fp.end(), peer_fp.begin());
  // Both sides compare the same two addresses and reach opposite answers without negotiating: with
  // addresses 10 and 20, the side at 10 gets true and connects, the side at 20 gets false and
  // accepts.
  const bool controlling = a->own < peer;
  // The accepting side is ready before its own nomination: the connecting side may be first.
  if (!controlling) endpoint->set_server_config(mesh_server_config(identity, peer_fp));

  // The punch runtime and the trickle forwarder beside it.
  IceSessionInputs in;
  in.controlling = controlling;
  in.local = credentials;
  in.remote = ice::IceCredentials{answer->ufrag, answer->pwd};
  for (const auto& c : candidates)
    if (auto converted = candidate_from_signal(c, true)) in.local_candidates.push_back(std::move(*converted));
  for (const auto& c : answer->candidates)
    if (auto converted = candidate_from_signal(c, false)) in.remote_candidates.push_back(std::move(*converted));
  in.socket = socket;
  in.stun = made.stun;
  in.trickle = std::make_shared<CandidateQueue>(kTrickleQueue);
  in.result = std::make_shared<NominationQueue>(1);
  in.limit = kNominationLimit;
  in.token = ice_token;
  in.clock = env_.clock;
  // Copies of the queue pointers, taken before `in` is moved into the task.
  auto result = in.result;
  auto trickle = in.trickle;
  tavo::async::CancelToken ice_ended;
  const bool ice_running = env_.tasks->spawn(
      strand, [](IceSessionInputs in, tavo::async::CancelToken ended) -> asio::awaitable<void> {
        auto result = in.result;
        auto trickle = in.trickle;
        co_await run_ice_session(std::move(in));
        // Closing the queue wakes the nomination wait at once when the session ends without a
        // pair.
        result->close();
        trickle->close();
        ended.cancel();
      }(std::move(in), ice_ended));
  if (!ice_running) co_return;
  // Started only now because the answer loop above read the same queue, and two readers would take
  // signals from each other.
  env_.tasks->spawn(strand, forward_trickled_candidates(ice_token, a->signals, trickle));
  auto nominated =
      co_await receive_before(result, clock, clock.now() + kNominationLimit + std::chrono::seconds(1), a->token);
  if (!nominated) {
    CORVEL_INFO(kPunchTarget, "mesh punch to {} failed, staying on relay", peer);
    co_return;
  }

  // The direct connection over the nominated pair, pinned both ways.
  std::shared_ptr<tavo::quic::Connection> conn;
  std::string error;
  const auto handshake_deadline = clock.now() + kP2pHandshakeWait;
  if (controlling) {
    auto r = co_await select_random(endpoint->connect(nominated->remote, mesh_client_config(identity, peer_fp)),
                                    deadline_or_stop(clock, handshake_deadline, a->token));
    if (r.index() == 1) {
      // False means the attempt was stopped, which ends quietly; only a passed deadline is
      // reported as an error.
      if (!std::get<1>(r)) co_return;  // stopped
      error = P2pSetupError{P2pSetupError::Kind::Connect, "handshake timeout"}.text();
    } else {
      auto& c = std::get<0>(r);
      if (c.connection && c.error == tavo::quic::QuicError::None)
        conn = c.connection;
      else
        error = P2pSetupError{c.error == tavo::quic::QuicError::Config ? P2pSetupError::Kind::TlsConfig
                                                                         : P2pSetupError::Kind::Connect,
                              c.detail.empty() ? tavo::quic::quic_error_text(c.error) : c.detail}
                    .text();
    }
  } else {
    // The deadline was fixed before the loop, so connections turned away do not extend it.
    for (;;) {
      auto r = co_await select_random(endpoint->accept(), deadline_or_stop(clock, handshake_deadline, a->token));
      if (r.index() == 1) {
        if (!std::get<1>(r)) co_return;
        error = P2pSetupError{P2pSetupError::Kind::Connect, "accept timeout"}.text();
        break;
      }
      auto incoming = std::get<0>(r);
      if (!incoming) {
        error = P2pSetupError{P2pSetupError::Kind::Endpoint, "endpoint closed"}.text();
        break;
      }
      // Only the nominated address is taken as the peer; a connection from elsewhere is closed and
      // accepting goes on.
      if (incoming->remote() != nominated->remote) {
        incoming->close();
        continue;
      }
      conn = incoming;
      break;
    }
  }
  if (!conn) {
    CORVEL_WARN(kPunchTarget, "mesh p2p handshake with {}: {}", peer, error);
    co_return;
  }
  CORVEL_INFO(kPunchTarget, "mesh p2p direct established with {} via {}", peer, endpoint_text(conn->remote()));
  auto path = std::make_shared<QuicDirectPath>(conn, strand);
  // Recorded in the attempt first, so the cleanup can withdraw it. The path is registered before
  // the cell reads direct, so whoever sees that state can already find the path.
  a->path = path;
  env_.state->register_direct_path(peer, path);
  a->cell->state.store(path_state::kDirect);
  auto inbound_token = a->token.child();
  // Holds the connection and strand by value, because the serving task runs apart from this
  // coroutine. A null stream tells it that the connection has ended.
  AcceptStream accept = [conn, strand]() -> asio::awaitable<std::unique_ptr<ByteStream>> {
    auto s = co_await conn->accept_bidi();
    if (!s) co_return nullptr;
    co_return std::make_unique<proxy::StrandStream<tavo::quic::Stream>>(std::move(s), strand);
  };
  env_.tasks->spawn(strand, serve_p2p_inbound(std::move(accept), peer, inbound_token, env_.inbound));

  // Direct until the connection closes, the punch runtime ends or the attempt is stopped.
  auto waited = co_await select_random(closed(conn), first_cancelled(ice_ended, a->token));
  if (waited.index() == 0) {
    CORVEL_WARN(kPunchTarget, "mesh p2p to {} closed", peer);
  } else if (!a->token.is_cancelled()) {
    // Logged only when the ICE task ended by itself; a stopped attempt leaves without a warning.
    CORVEL_WARN(kPunchTarget, "mesh ice to {} ended, dropping direct path", peer);
  }
  // New streams are refused first, then the serving of inbound ones is cancelled, and the
  // connection closes last. The guard and the caller's cleanup follow on return.
  path->mark_closed();
  inbound_token.cancel();
  conn->close(0, std::string(kP2pStopReason));
}

}  // namespace corvel::mesh
