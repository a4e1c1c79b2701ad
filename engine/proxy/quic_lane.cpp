/*
 * Carries TCP, mesh, UDP and DNS flows to a node over shared QUIC connections, called lanes. An
 * opener takes a lane from the client's list or connects a new one, sends a stream header on it,
 * and gives back a piped stream, a pair of datagram channels or a DNS reply. Connection work runs
 * on the lane's own strand; lanes_mu guards the list and table_mu the UDP slots. The closed flag
 * ties these together: closers and the lane's own coroutines set it, and list visits drop lanes
 * that carry it. The kind of an error decides whether its lane is closed and replaced or kept.
 */
#include "engine/proxy/quic_lane.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/infra/base/log.hpp"
#include "engine/infra/base/socket_hook.hpp"
#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/health.hpp"
#include "engine/proxy/errors.hpp"
#include "engine/proxy/settings.hpp"
#include "engine/proxy/strand_stream.hpp"
#include "engine/proxy/timed.hpp"
#include "lib/async/owned_tasks.hpp"
#include "lib/quic/quic.hpp"
#include "lib/quic/trust_check.hpp"

namespace corvel::proxy {

namespace reg = corvel::infra::registry;
namespace mem = corvel::infra::memory;
using namespace std::chrono_literals;
using Kind = QuicLaneError::Kind;

namespace {

constexpr std::string_view kQuicTarget = "corvel_proxy::protocol::quic";
// The largest value of a QUIC variable-length integer, which gives two of its 64 bits to the
// length.
constexpr std::uint64_t kMaxVarint = (1ull << 62) - 1;
constexpr std::uint64_t kLaneWindowMax = 64ull << 20;

// Quotes text for the debug form. Only quotes and backslashes are escaped, so a"b becomes "a\"b",
// and control characters pass through unchanged.
std::string dq(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

QuicLaneError io_error(Kind k, const std::error_code& ec) { return {k, io_error_text(ec), ec}; }
// Only a system_error brings a code along. Any other exception leaves the code empty, which
// is_lane_failure reads as "not the lane's fault" for the kinds that it judges by code.
QuicLaneError io_error(Kind k, const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return {k, io_error_text(se->code()), se->code()};
  return {k, e.what(), {}};
}

// Reads and writes of a "tcp" or "mesh" lane stream counted in the lane's
// registry entry: reads as transmitted, writes as received.
class MeteredLaneStream final : public tavo::io::ByteStream {
 public:
  MeteredLaneStream(std::unique_ptr<tavo::io::ByteStream> inner, std::shared_ptr<QuicLane> lane)
      : inner_(std::move(inner)), lane_(std::move(lane)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    const auto n = co_await inner_->read_some(buf);
    // A read of 0 bytes is the end of the stream and adds nothing; the counters may be null.
    if (n > 0 && lane_->counters) reg::add_tx_bytes(*lane_->counters, n);
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    co_await inner_->write_all(buf);
    // Counted after the whole write has succeeded, so a write that throws adds nothing, even if
    // part of it went out.
    if (!buf.empty() && lane_->counters) reg::add_rx_bytes(*lane_->counters, buf.size());
  }
  asio::awaitable<void> shutdown_write() override { return inner_->shutdown_write(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::unique_ptr<tavo::io::ByteStream> inner_;
  // Keeps the lane and its counters alive while the stream exists, also after the lane has left
  // the client's list.
  std::shared_ptr<QuicLane> lane_;
};

// The node's certificate: a leaf pinned in the settings, or a chain to the
// trusted roots for the lane server name.
tavo::quic::PeerCheck lane_peer_check(const ProxySettings& s) {
  auto pins = s.node_pins;
  auto chain_check = tavo::quic::trust_peer_check();
  tavo::quic::PeerCheck check;
  // The pins and the chain check are held by value, so the verifier does not depend on the
  // settings object staying alive.
  check.verifier = [pins, chain = std::move(chain_check.verifier)](const std::vector<tavo::quic::Bytes>& c,
                                                                   const std::string& name) {
    if (c.empty()) return false;
    const auto fp = tavo::quic::certificate_fingerprint(c.front());
    // Only the first certificate is compared with the pins. A match decides alone, without the
    // chain and name check; with no match the chain check decides, and without a chain check the
    // answer is no.
    if (std::find(pins.begin(), pins.end(), fp) != pins.end()) return true;
    return chain && chain(c, name);
  };
  return check;
}

// Runs on the lane's strand.
void size_lane_window(QuicLane& lane) {
  const auto figure = mem::model_budget_for(kLaneBaseWindow, kLaneWindowMax);
  // Only the part above the base window is accounted. A figure at or below the base gives 0
  // instead of a difference below zero.
  const auto above = figure > kLaneBaseWindow ? figure - kLaneBaseWindow : 0;
  const auto accounted = mem::counter_rebase(2, 0, above, lane.accounted.load());
  // Kept as the starting point of the next rebase and as the amount that the datagram pump gives
  // back at the end. The window follows what the rebase returned, not what was asked for.
  lane.accounted = accounted;
  lane.conn->set_receive_window(std::min<std::uint64_t>(kLaneBaseWindow + accounted, kMaxVarint));
}

// Datagrams from the node: byte 0 names the UDP lane. Ends with the
// connection; the lane's table, window account and registry entry go then.
asio::awaitable<void> lane_datagram_pump(std::shared_ptr<QuicLane> lane) {
  for (;;) {
    auto d = co_await lane->conn->receive_datagram();
    // An empty result means that the connection has ended, and is the way out of this loop.
    if (!d) break;
    // An empty datagram has no slot byte, so reading byte 0 below would be out of range.
    if (d->empty()) continue;
    if (lane->counters) reg::add_tx_bytes(*lane->counters, d->size());
    const std::uint8_t id = (*d)[0];
    // Held to the end of this iteration. Nothing below suspends, so the mutex is not carried
    // across a co_await.
    std::lock_guard lock(lane->table_mu);
    auto& slot = lane->table[id];
    if (!slot) continue;
    // The flow gets the payload without its slot byte. Only a closed channel frees the slot; on
    // any other result the slot stays and the datagram is not tried again.
    if (slot->try_send(Bytes(d->begin() + 1, d->end())) == tavo::async::TrySend::closed) slot.reset();
  }
  // Nothing suspends from here to the end and the ticker shares this strand, so it cannot account
  // more window after the amount has been given back.
  lane->closed = true;
  {
    std::lock_guard lock(lane->table_mu);
    for (auto& slot : lane->table)
      if (slot) {
        slot->close();
        slot.reset();
      }
  }
  // The exchange with 0 takes the amount out in one step, so it is given back once.
  mem::counter_sub(2, lane->accounted.exchange(0));
  reg::untrack_proxy_stream(lane->registry_id);
}

// Resizes the window once a second to follow the memory budget. The weak pointer lets the lane go
// while the ticker sleeps, so the ticker may outlast a closed lane by up to a second.
asio::awaitable<void> lane_window_ticker(std::weak_ptr<QuicLane> weak) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(1s);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The strong reference lasts for one resize and is dropped before the next wait.
    auto lane = weak.lock();
    if (!lane || lane->closed) co_return;
    size_lane_window(*lane);
  }
}

// When the connection has ended: the endpoint and its socket close.
asio::awaitable<void> lane_watch(std::shared_ptr<tavo::quic::Connection> conn,
                                 std::shared_ptr<tavo::quic::Endpoint> ep,
                                 std::shared_ptr<tavo::quic::UdpDatagramSocket> sock,
                                 std::weak_ptr<QuicLane> weak) {
  co_await conn->wait_closed();
  // The connection, endpoint and socket are held directly and the lane weakly, so both closes
  // below happen even if the lane object is already gone.
  if (auto lane = weak.lock()) lane->closed = true;
  ep->close();
  sock->close();
}

using ConnectOutcome = std::variant<std::shared_ptr<QuicLane>, QuicLaneError>;

// The QUIC connect of a new lane, on its strand.
asio::awaitable<ConnectOutcome> connect_quic_lane(Endpoint address, std::uint64_t registry_id) {
  // This is the strand made by connect_lane. The socket, the endpoint and the lane's three
  // coroutines all use it, which is why they need no lock among themselves.
  auto strand = co_await asio::this_coro::executor;
  const auto settings = proxy_settings();
  asio::ip::udp::socket sock(strand);
  std::error_code ec;
  const auto proto = address.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
  sock.open(proto, ec);
  if (!ec) {
    // Needs the native handle, so it comes after the open, and it runs before the bind so that
    // what it sets is in place by then. Port 0 in the bind lets the system choose the port.
    infra::prepare_socket(sock.native_handle(), address.address().is_v4() ? AF_INET : AF_INET6);
    sock.bind(asio::ip::udp::endpoint(proto, 0), ec);
  }
  if (ec) co_return ConnectOutcome(io_error(Kind::CreateEndpoint, ec));
  auto socket = std::make_shared<tavo::quic::UdpDatagramSocket>(std::move(sock));
  // Every received datagram is counted in the process-wide lane total before QUIC sees it.
  socket->set_receive_observer([](std::size_t n) { add_quic_rx_bytes(n); });
  auto ep = tavo::quic::Endpoint::create(strand, socket);
  // Started once the endpoint exists, since the socket hands it the datagrams that arrive.
  socket->start_receiving(ep);
  tavo::quic::ClientConfig cfg;
  cfg.server_name = settings->lane_server_name;
  cfg.alpn = {settings->lane_alpn};
  cfg.peer = lane_peer_check(*settings);
  cfg.transport = tavo::quic::lane_transport(kLaneBaseWindow);
  // Two levels of failure: an empty r is the 3 s time-out, while a result without a connection
  // carries the QUIC error.
  auto r = co_await timed(ep->connect(asio::ip::udp::endpoint(address.address(), address.port()), cfg), 3s);
  if (!r || !r->connection) {
    // No lane_watch runs yet for this attempt, so the endpoint and socket have to be closed here.
    ep->close();
    socket->close();
    if (!r) co_return ConnectOutcome(QuicLaneError::timeout("connect"));
    const std::string detail = r->detail.empty() ? tavo::quic::quic_error_text(r->error) : r->detail;
    const auto code = tavo::quic::make_error_code(r->error);
    // Errors other than the two named ones become Connection and keep their code, by which
    // lane_error_class splits them again: Handshake gives class 2, IdleTimeout class 1.
    switch (r->error) {
      case tavo::quic::QuicError::Config:
        co_return ConnectOutcome(QuicLaneError{Kind::ConfigureTls, detail, code});
      case tavo::quic::QuicError::Connecting:
        co_return ConnectOutcome(QuicLaneError{Kind::Connecting, detail, code});
      default:
        co_return ConnectOutcome(QuicLaneError{Kind::Connection, detail, code});
    }
  }
  auto lane = std::make_shared<QuicLane>();
  lane->endpoint = ep;
  lane->conn = r->connection;
  lane->strand = strand;
  lane->registry_id = registry_id;
  // From here on the registry entry belongs to the lane, and the datagram pump untracks it when
  // the connection ends. After a failure above, connect_lane does that.
  lane->counters = reg::attach_stream_counters(registry_id, strand);
  reg::mark_stream_established(registry_id);
  size_lane_window(*lane);
  asio::co_spawn(strand, lane_watch(lane->conn, ep, socket, lane), asio::detached);
  // The pump holds the lane strongly, so the lane lives until its connection ends even when no
  // client lists it. The watch and the ticker hold it weakly.
  asio::co_spawn(strand, lane_datagram_pump(lane), asio::detached);
  asio::co_spawn(strand, lane_window_ticker(lane), asio::detached);
  co_return ConnectOutcome(std::move(lane));
}

// The first caller to set the flag posts the close; later calls, or a call after the connection
// ended by itself, do nothing. The posted work owns the connection, so the lane may be destroyed
// before it runs, as after the client's destructor.
void close_on_strand(const std::shared_ptr<QuicLane>& lane, std::string reason) {
  if (lane->closed.exchange(true)) return;
  asio::post(lane->strand, [conn = lane->conn, reason = std::move(reason)] { conn->close(0, reason); });
}

asio::awaitable<std::variant<std::unique_ptr<tavo::io::ByteStream>, QuicLaneError>> open_on_strand(
    std::shared_ptr<tavo::quic::Connection> conn, Bytes header, asio::any_io_executor strand) {
  using R = std::variant<std::unique_ptr<tavo::io::ByteStream>, QuicLaneError>;
  auto opened = co_await conn->open_bidi();
  if (!opened.stream) {
    // The connection's own detail says more than the error's general text, so it is preferred when
    // there is one.
    const auto detail = conn->error_detail();
    co_return R(QuicLaneError{Kind::OpenBi,
                              detail.empty() ? tavo::quic::quic_error_text(opened.error) : detail,
                              tavo::quic::make_error_code(opened.error)});
  }
  auto& s = *opened.stream;
  // The header goes out in two writes so that each failure gets its own kind: SendControl is
  // judged by its code, WriteControl always counts as a lane failure. The header must have at
  // least two bytes for this split.
  try {
    co_await s.write_all(std::span(header).first(2));
  } catch (const std::exception& e) {
    co_return R(io_error(Kind::SendControl, e));
  }
  try {
    co_await s.write_all(std::span(header).subspan(2));
  } catch (const std::exception& e) {
    co_return R(io_error(Kind::WriteControl, e));
  }
  // Wrapped with the strand because callers may use the stream from another executor, as the DNS
  // exchange does.
  co_return R(std::make_unique<StrandStream<tavo::quic::Stream>>(std::move(opened.stream), strand));
}

// Fills the whole span across short reads. False means that the stream ended first, with the span
// perhaps partly filled. An empty span gives true without a read.
asio::awaitable<bool> read_exact(tavo::io::ByteStream& s, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto n = co_await s.read_some(out);
    if (n == 0) co_return false;
    out = out.subspan(n);
  }
  co_return true;
}

// Stands for a stream that ended too early, which read_exact reports by false and not by an
// exception.
const std::error_code kEof = asio::error::make_error_code(asio::error::eof);

// The failover over the client's lanes: the first open lane, then a new one.
template <class T, class Step>
asio::awaitable<std::variant<T, QuicLaneError>> lane_failover(QuicTransport& t, Step step, std::string reason) {
  using R = std::variant<T, QuicLaneError>;
  // The step runs at most twice, once on the oldest open lane and once on a new one, so it must
  // bear being called again.
  auto snap = co_await lanes_snapshot(t);
  if (!snap.empty()) {
    auto r = co_await step(snap.front());
    if (std::holds_alternative<T>(r)) co_return r;
    // An error that is the flow's own ends the open here, as the lane still serves others. If the
    // lane closed during the step, a new lane is tried whatever the kind of error.
    if (!is_lane_failure(std::get<QuicLaneError>(r)) && !snap.front()->closed) co_return r;
    // Closed before the new connect, so that other openers do not pick this lane in the meantime.
    co_await close_lane(t, snap.front(), reason);
  }
  auto c = co_await connect_lane(t);
  if (auto* e = std::get_if<QuicLaneError>(&c)) co_return R(std::move(*e));
  auto lane = std::get<std::shared_ptr<QuicLane>>(std::move(c));
  auto r = co_await step(lane);
  // A new lane that fails is closed too, but its error is returned without a further attempt.
  if (auto* e = std::get_if<QuicLaneError>(&r); e && (is_lane_failure(*e) || lane->closed))
    co_await close_lane(t, lane, reason);
  co_return r;
}

}  // namespace

// Three kinds have a fixed text; the others carry the detail. For Timeout the detail is the
// operation and comes first, as in "connect timeout".
std::string QuicLaneError::text() const {
  switch (kind) {
    case Kind::CreateEndpoint:
      return "create endpoint: " + detail;
    case Kind::ConfigureTls:
      return "configure tls: " + detail;
    case Kind::NoInitialCipherSuite:
      return "configure quic tls: " + detail;
    case Kind::ConfigureIdleTimeout:
      return "configure idle timeout: " + detail;
    case Kind::Connecting:
      return "connecting: " + detail;
    case Kind::Connection:
      return "connection: " + detail;
    case Kind::Timeout:
      return detail + " timeout";
    case Kind::SerializeHeader:
      return "serialize header: " + detail;
    case Kind::OpenBi:
      return "open bi: " + detail;
    case Kind::SendControl:
      return "send control data: " + detail;
    case Kind::WriteControl:
      return "write control data: " + detail;
    case Kind::ReadControl:
      return "read control data: " + detail;
    case Kind::ControlError:
      return "control data transfer error";
    case Kind::DnsClientPoisoned:
      return "dns client is poisoned, reopen stream to retry";
    case Kind::SendDnsLength:
      return "send dns query length: " + detail;
    case Kind::SendDnsBody:
      return "send dns query body: " + detail;
    case Kind::FlushDnsQuery:
      return "flush dns query: " + detail;
    case Kind::ReadDnsLength:
      return "read dns response length: " + detail;
    case Kind::ReadDnsBody:
      return "read dns response body: " + detail;
    case Kind::NoAvailableLane:
      return "all quic connections are out of lane ids";
  }
  return {};
}

std::string QuicLaneError::debug() const {
  // Indexed by the value of Kind, so the names must stay in the order of its enumerators; a kind
  // added in the middle needs its name at the same place.
  static constexpr const char* names[] = {
      "CreateEndpoint", "ConfigureTls",  "NoInitialCipherSuite", "ConfigureIdleTimeout", "Connecting",
      "Connection",     "Timeout",       "SerializeHeader",      "OpenBi",               "SendControl",
      "WriteControl",   "ReadControl",   "ControlError",         "DnsClientPoisoned",    "SendDnsLength",
      "SendDnsBody",    "FlushDnsQuery", "ReadDnsLength",        "ReadDnsBody",          "NoAvailableLane"};
  const std::string name = names[static_cast<int>(kind)];
  switch (kind) {
    case Kind::ControlError:
    case Kind::DnsClientPoisoned:
    case Kind::NoAvailableLane:
      return name;
    case Kind::Timeout:
      return "Timeout { operation: " + dq(detail) + ", source: Elapsed(()) }";
    default:
      return name + "(" + dq(detail) + ")";
  }
}

ProxyClientError ProxyClientError::of(const QuicLaneError& e) { return {Transport::Quic, e.text(), e.debug()}; }

// Decides whether openers close and replace the lane. The first group always counts against it,
// the second only if the code shows a lost connection, and the rest, such as ControlError or
// SerializeHeader, leaves it in use.
bool is_lane_failure(const QuicLaneError& e) {
  switch (e.kind) {
    case Kind::Connection:
    case Kind::Timeout:
    case Kind::OpenBi:
    case Kind::WriteControl:
    case Kind::ReadControl:
    case Kind::DnsClientPoisoned:
    case Kind::SendDnsBody:
    case Kind::ReadDnsBody:
      return true;
    case Kind::SendControl:
    case Kind::SendDnsLength:
    case Kind::FlushDnsQuery:
    case Kind::ReadDnsLength: {
      const auto& ec = e.io;
      // Without a code nothing points at the connection, so the lane is kept.
      if (!ec) return false;
      if (ec == kEof) return true;
      // The number is read as a QuicError only in the QUIC category; in another category the same
      // number means something else.
      if (ec.category() == tavo::quic::quic_category()) {
        using Q = tavo::quic::QuicError;
        const auto q = static_cast<Q>(ec.value());
        return q == Q::PeerClosed || q == Q::IdleTimeout || q == Q::Closed || q == Q::Transport ||
               q == Q::StreamReset;
      }
      // Other codes must match one of these conditions. An oversized DNS query reports
      // message_size, matches none of them and so leaves the lane open.
      return ec == std::errc::connection_reset || ec == std::errc::not_connected ||
             ec == std::errc::broken_pipe || ec == std::errc::timed_out;
    }
    default:
      return false;
  }
}

// connect_lane casts this number to the registry's AttemptOutcome, so the values must agree with
// that enum. Kinds that arise after the connect fall to 3.
std::uint8_t lane_error_class(const QuicLaneError& e) {
  switch (e.kind) {
    case Kind::Timeout:
      return 0;
    case Kind::CreateEndpoint:
      return 1;
    case Kind::ConfigureTls:
    case Kind::NoInitialCipherSuite:
    case Kind::ConfigureIdleTimeout:
    case Kind::Connecting:
      return 2;
    case Kind::Connection: {
      // By the kind of the connection error: a refused handshake or a
      // protocol failure is the node's answer, the rest is the path.
      using Q = tavo::quic::QuicError;
      // The cast below is meaningful only for QUIC codes; any other code is put down to the path.
      if (e.io.category() != tavo::quic::quic_category()) return 1;
      const auto q = static_cast<Q>(e.io.value());
      return (q == Q::Handshake || q == Q::Transport || q == Q::Config) ? 2 : 1;
    }
    default:
      return 3;
  }
}

// A destructor cannot wait for lanes_mu, so the list is read without it. No coroutine may still be
// using this transport.
QuicTransport::~QuicTransport() {
  for (auto& lane : lanes) close_on_strand(lane, "client dropped");
}

// The flag is set before the wait for the lock, so other openers already pass the lane over. If
// the lock is not obtained, the lane stays listed until the next visit erases it.
asio::awaitable<void> close_lane(QuicTransport& t, std::shared_ptr<QuicLane> lane, std::string reason) {
  close_on_strand(lane, std::move(reason));
  auto guard = co_await t.lanes_mu.lock();
  if (!guard) co_return;
  std::erase_if(t.lanes, [&](const auto& l) { return l == lane || l->closed; });
}

// Returns a copy, so callers can await without holding the lock. A lane may close after the copy
// was made, hence their later checks of closed. Without the lock the result is empty, which sends
// callers to a new lane.
asio::awaitable<std::vector<std::shared_ptr<QuicLane>>> lanes_snapshot(QuicTransport& t) {
  auto guard = co_await t.lanes_mu.lock();
  if (!guard) co_return std::vector<std::shared_ptr<QuicLane>>{};
  std::erase_if(t.lanes, [](const auto& l) { return l->closed.load(); });
  co_return t.lanes;
}

// Registers the lane, connects it on a strand of its own and lists it. The attempt begun here is
// finished on both paths, as a success or with its error class.
asio::awaitable<ConnectOutcome> connect_lane(QuicTransport& t) {
  const auto id = reg::register_proxy_stream(kQuicRegistryKind, t.address, t.host);
  auto stage0 = reg::begin_tunnel_connect(t.host);
  const auto t0 = std::chrono::steady_clock::now();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto r = co_await asio::co_spawn(strand, connect_quic_lane(t.address, id), asio::use_awaitable);
  if (auto* e = std::get_if<QuicLaneError>(&r)) {
    reg::finish_tunnel_attempt(stage0, std::chrono::steady_clock::now() - t0,
                               static_cast<reg::AttemptOutcome>(lane_error_class(*e)));
    // The lane was never built, so no datagram pump will remove this entry.
    reg::untrack_proxy_stream(id);
    CORVEL_DEBUG(kQuicTarget, "quic lane to {} failed: {}", endpoint_text(t.address), e->text());
    co_return r;
  }
  reg::succeed_tunnel_attempt(stage0, std::chrono::steady_clock::now() - t0);
  auto lane = std::get<std::shared_ptr<QuicLane>>(r);
  auto guard = co_await t.lanes_mu.lock();
  if (guard) {
    std::erase_if(t.lanes, [](const auto& l) { return l->closed.load(); });
    // Added at the end, while the failover and DNS paths take the front, so an older open lane
    // stays preferred. Without the lock the new lane is still returned to this caller, just not
    // shared.
    t.lanes.push_back(lane);
  }
  co_return r;
}

// Builds the header first, so a header that cannot be built ends the call before a stream is
// opened. The writes then run on the lane's strand while the caller waits on its own executor.
asio::awaitable<std::variant<std::unique_ptr<tavo::io::ByteStream>, QuicLaneError>> send_stream_header(
    const QuicLane& lane, std::string command, const std::string& token, std::optional<Endpoint> addr,
    std::optional<std::string> host, std::optional<std::uint8_t> lane_id) {
  using R = std::variant<std::unique_ptr<tavo::io::ByteStream>, QuicLaneError>;
  auto header = build_stream_header(std::move(command), token, addr, std::move(host), lane_id);
  if (auto* err = std::get_if<std::string>(&header)) co_return R(QuicLaneError{Kind::SerializeHeader, *err, {}});
  co_return co_await asio::co_spawn(lane.strand,
                                    open_on_strand(lane.conn, std::get<Bytes>(std::move(header)), lane.strand),
                                    asio::use_awaitable);
}

// Sends one query and reads one reply, each led by its length in two bytes, high byte first. The
// exchanges on a stream must not overlap, since replies are matched to queries by order alone.
asio::awaitable<std::variant<Bytes, QuicLaneError>> exchange_dns_on_lane(DnsLaneStream& s, const Bytes& query) {
  using R = std::variant<Bytes, QuicLaneError>;
  if (s.poisoned->load()) co_return R(QuicLaneError{Kind::DnsClientPoisoned, {}, {}});
  // The largest length that two bytes can hold. Checked before any write, so the stream stays
  // usable and is not poisoned.
  if (query.size() > 65535)
    co_return R(io_error(Kind::SendDnsLength, std::make_error_code(std::errc::message_size)));
  // A query of 300 bytes sends 1 and 44, as 300 = 1 * 256 + 44.
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(query.size() >> 8),
                               static_cast<std::uint8_t>(query.size())};
  // After a failed step the stream may stand in the middle of a message, and the next exchange
  // would take leftover bytes for a length. The flag makes later exchanges refuse it.
  auto fail = [&](QuicLaneError e) {
    s.poisoned->store(true);
    return R(std::move(e));
  };
  try {
    co_await s.stream->write_all(len);
  } catch (const std::exception& e) {
    co_return fail(io_error(Kind::SendDnsLength, e));
  }
  try {
    co_await s.stream->write_all(query);
  } catch (const std::exception& e) {
    co_return fail(io_error(Kind::SendDnsBody, e));
  }
  if (s.lane && s.lane->counters) reg::add_rx_bytes(*s.lane->counters, query.size() + 2);
  std::uint8_t rlen[2];
  try {
    if (!co_await read_exact(*s.stream, rlen)) co_return fail(io_error(Kind::ReadDnsLength, kEof));
  } catch (const std::exception& e) {
    co_return fail(io_error(Kind::ReadDnsLength, e));
  }
  // The bytes 1 and 44 give 300. Two bytes limit the buffer to 65535, and a length of 0 gives an
  // empty reply without a read.
  Bytes reply((static_cast<std::size_t>(rlen[0]) << 8) | rlen[1]);
  try {
    if (!co_await read_exact(*s.stream, reply)) co_return fail(io_error(Kind::ReadDnsBody, kEof));
  } catch (const std::exception& e) {
    co_return fail(io_error(Kind::ReadDnsBody, e));
  }
  if (s.lane && s.lane->counters) reg::add_tx_bytes(*s.lane->counters, reply.size() + 2);
  co_return R(std::move(reply));
}

namespace {

asio::awaitable<std::variant<ProxiedStream, QuicLaneError>> open_piped(std::shared_ptr<QuicLane> lane,
                                                                       std::string command, std::string token,
                                                                       std::optional<Endpoint> addr,
                                                                       std::optional<std::string> host,
                                                                       std::string client_host) {
  using R = std::variant<ProxiedStream, QuicLaneError>;
  auto opened = co_await send_stream_header(*lane, std::move(command), token, addr, std::move(host), std::nullopt);
  if (auto* e = std::get_if<QuicLaneError>(&opened)) co_return R(std::move(*e));
  auto metered =
      std::make_unique<MeteredLaneStream>(std::get<std::unique_ptr<tavo::io::ByteStream>>(std::move(opened)), lane);
  auto ex = co_await asio::this_coro::executor;
  // The caller keeps the near end on its own executor; the relay moves bytes between the far end
  // and the lane's stream, so the caller does not touch the connection itself.
  auto [near, far] = make_stream_pipe(ex);
  // On the lane's strand the relay calls its lane stream directly.
  tavo::async::OwnedTasks::spawn(lane->strand, relay_streams(std::move(metered), std::move(far)));
  auto counted = attach_traffic_counter(std::move(client_host), std::move(near));
  // Ties the flow's traffic to the lane that carries it, by the lane's registry id.
  counted.carrier = lane->registry_id;
  co_return R(std::move(counted));
}

// The sender of one UDP lane: [slot | payload] datagrams on the lane.
// Ends when the flow's channel closes, the connection is lost or the node
// takes no datagrams; the slot is freed then.
asio::awaitable<void> lane_sender(std::shared_ptr<QuicLane> lane, std::uint8_t slot,
                                  std::shared_ptr<DatagramChannel> to_node,
                                  std::shared_ptr<DatagramChannel> from_node) {
  Bytes datagram;
  for (;;) {
    auto d = co_await to_node->receive();
    if (!d) break;
    // The buffer is reused between datagrams and starts again with the slot byte: slot 5 and a
    // payload of 3 bytes make a datagram of 4.
    datagram.assign(1, slot);
    datagram.insert(datagram.end(), d->begin(), d->end());
    const auto e = lane->conn->send_datagram(datagram);
    if (e == tavo::quic::QuicError::None) {
      if (lane->counters) reg::add_rx_bytes(*lane->counters, datagram.size());
      continue;
    }
    // Just this datagram is dropped, a loss that UDP flows must bear anyway. Other errors end the
    // sender.
    if (e == tavo::quic::QuicError::DatagramTooLarge || e == tavo::quic::QuicError::QueueFull) continue;
    CORVEL_DEBUG(kQuicTarget, "udp lane {} ends: {}", slot, tavo::quic::quic_error_text(e));
    break;
  }
  {
    std::lock_guard lock(lane->table_mu);
    // The pump may have emptied the slot already and another flow may have taken it, so it is
    // freed only while it still holds this flow's channel.
    if (lane->table[slot] == from_node) lane->table[slot].reset();
  }
  // Both directions are closed, so the flow sees the end whether it is sending or receiving.
  to_node->close();
  from_node->close();
}

// Tells a full slot table apart from an error, so the caller can try another lane and leave this
// one open.
struct NoFreeSlot {};
using UdpPair = std::pair<std::shared_ptr<DatagramChannel>, std::shared_ptr<DatagramChannel>>;

asio::awaitable<std::variant<UdpPair, NoFreeSlot, QuicLaneError>> open_quic_udp_lane(std::shared_ptr<QuicLane> lane,
                                                                                    std::string token,
                                                                                    FlowTarget target) {
  using R = std::variant<UdpPair, NoFreeSlot, QuicLaneError>;
  auto to_node = std::make_shared<DatagramChannel>(kDatagramQueue);
  auto from_node = std::make_shared<DatagramChannel>(kDatagramQueue);
  std::optional<std::uint8_t> slot;
  {
    // The lowest free slot is taken before the header is sent: the header names the slot, and the
    // node's datagrams need a channel to land in. Finding and filling it under one lock keeps two
    // flows from getting the same slot.
    std::lock_guard lock(lane->table_mu);
    for (std::size_t i = 0; i < lane->table.size(); ++i)
      if (!lane->table[i]) {
        lane->table[i] = from_node;
        slot = static_cast<std::uint8_t>(i);
        break;
      }
  }
  if (!slot) co_return R(NoFreeSlot{});
  // Everything comes in as parameters and not as captures, so the coroutine's frame owns the
  // values it uses.
  auto command = [](std::shared_ptr<QuicLane> lane, std::string token, FlowTarget target,
                    std::uint8_t slot) -> asio::awaitable<std::optional<QuicLaneError>> {
    auto opened = co_await send_stream_header(*lane, "udp", token, target.destination, header_host(target), slot);
    if (auto* e = std::get_if<QuicLaneError>(&opened)) co_return std::move(*e);
    auto stream = std::get<std::unique_ptr<tavo::io::ByteStream>>(std::move(opened));
    std::uint8_t answer[2];
    try {
      if (!co_await read_exact(*stream, answer)) co_return io_error(Kind::ReadControl, kEof);
    } catch (const std::exception& e) {
      co_return io_error(Kind::ReadControl, e);
    }
    // Any other answer is the node refusing this flow. It does not count as a lane failure, so the
    // lane stays in use.
    if (answer[0] != 0x4F || answer[1] != 0x4B) co_return QuicLaneError{Kind::ControlError, {}, {}};
    co_return std::nullopt;
  };
  // The 3 s cover the stream, its header and the answer together. An empty done is the time-out;
  // an empty optional inside it is success.
  auto done = co_await timed(command(lane, token, target, *slot), 3s);
  std::optional<QuicLaneError> failure;
  if (!done)
    failure = QuicLaneError::timeout("open udp lane");
  else if (*done)
    failure = std::move(**done);
  if (failure) {
    std::lock_guard lock(lane->table_mu);
    // The sender has not been started, so the slot has to be freed here, under the same check that
    // it is still this flow's.
    if (lane->table[*slot] == from_node) lane->table[*slot].reset();
    co_return R(std::move(*failure));
  }
  asio::co_spawn(lane->strand, lane_sender(lane, *slot, to_node, from_node), asio::detached);
  co_return R(UdpPair{to_node, from_node});
}

}  // namespace

asio::awaitable<std::variant<ProxiedStream, QuicLaneError>> quic_open_tcp(QuicTransport& t,
                                                                           const FlowTarget& target) {
  // The target is copied because the step may run again on a new lane. Each step has its own 3 s
  // and so has the connect, so an open can take about 9 s plus any wait for the list.
  auto step = [&t, target](std::shared_ptr<QuicLane> lane) -> asio::awaitable<std::variant<ProxiedStream, QuicLaneError>> {
    using R = std::variant<ProxiedStream, QuicLaneError>;
    auto r = co_await timed(open_piped(lane, "tcp", t.token, target.destination, header_host(target), t.host), 3s);
    if (!r) co_return R(QuicLaneError::timeout("open tcp stream"));
    co_return std::move(*r);
  };
  co_return co_await lane_failover<ProxiedStream>(t, std::move(step), "tcp stream failed");
}

asio::awaitable<std::variant<ProxiedStream, QuicLaneError>> quic_open_mesh(QuicTransport& t) {
  // The header carries neither address nor host, and this step sets no time limit of its own.
  auto step = [&t](std::shared_ptr<QuicLane> lane) {
    return open_piped(lane, "mesh", t.token, std::nullopt, std::nullopt, t.host);
  };
  co_return co_await lane_failover<ProxiedStream>(t, std::move(step), "mesh stream failed");
}

asio::awaitable<std::variant<UdpPair, QuicLaneError>> quic_open_udp(QuicTransport& t, const FlowTarget& target) {
  using R = std::variant<UdpPair, QuicLaneError>;
  const std::string reason = "udp datagram failed";
  auto snap = co_await lanes_snapshot(t);
  // Goes through all listed lanes, unlike the TCP and mesh opens, because a healthy lane can still
  // be out of slots.
  for (auto& lane : snap) {
    auto r = co_await open_quic_udp_lane(lane, t.token, target);
    if (auto* p = std::get_if<UdpPair>(&r)) co_return R(std::move(*p));
    if (std::holds_alternative<NoFreeSlot>(r)) continue;
    auto& e = std::get<QuicLaneError>(r);
    if (!is_lane_failure(e) && !lane->closed) co_return R(std::move(e));
    co_await close_lane(t, lane, reason);
    // After a lane failure the remaining lanes are not tried; the open goes straight to a new one.
    break;
  }
  auto c = co_await connect_lane(t);
  if (auto* e = std::get_if<QuicLaneError>(&c)) co_return R(std::move(*e));
  auto lane = std::get<std::shared_ptr<QuicLane>>(std::move(c));
  auto r = co_await open_quic_udp_lane(lane, t.token, target);
  if (auto* p = std::get_if<UdpPair>(&r)) co_return R(std::move(*p));
  // Even the new lane had no slot left, and no further lane is connected for this flow.
  if (std::holds_alternative<NoFreeSlot>(r)) co_return R(QuicLaneError{Kind::NoAvailableLane, {}, {}});
  auto& e = std::get<QuicLaneError>(r);
  if (is_lane_failure(e) || lane->closed) co_await close_lane(t, lane, reason);
  co_return R(std::move(e));
}

// Makes one attempt on one lane. A failure goes back to the caller, but a bad lane is closed
// first, so the next query does not meet it again.
asio::awaitable<std::variant<Bytes, QuicLaneError>> quic_dns_query(QuicTransport& t, Bytes query) {
  using R = std::variant<Bytes, QuicLaneError>;
  std::shared_ptr<QuicLane> lane;
  auto snap = co_await lanes_snapshot(t);
  if (!snap.empty()) {
    lane = snap.front();
  } else {
    auto c = co_await connect_lane(t);
    if (auto* e = std::get_if<QuicLaneError>(&c)) co_return R(std::move(*e));
    lane = std::get<std::shared_ptr<QuicLane>>(std::move(c));
  }
  auto work = [](std::shared_ptr<QuicLane> lane, std::string token,
                 Bytes query) -> asio::awaitable<std::variant<Bytes, QuicLaneError>> {
    auto opened = co_await send_stream_header(*lane, "dns", token, std::nullopt, std::nullopt, std::nullopt);
    if (auto* e = std::get_if<QuicLaneError>(&opened)) co_return std::move(*e);
    // Each query has a stream of its own, so queries running at once on one lane do not mix their
    // replies.
    DnsLaneStream s;
    s.stream = std::get<std::unique_ptr<tavo::io::ByteStream>>(std::move(opened));
    s.lane = lane;
    co_return co_await exchange_dns_on_lane(s, query);
  };
  // The limit covers the stream and the exchange; a connect made above had its own 3 s.
  auto r = co_await timed(work(lane, t.token, std::move(query)), 3s);
  std::variant<Bytes, QuicLaneError> out = r ? std::move(*r) : R(QuicLaneError::timeout("dns query"));
  // A time-out counts as a lane failure, so a query without a reply in time closes the lane for
  // its other flows as well.
  if (auto* e = std::get_if<QuicLaneError>(&out); e && (is_lane_failure(*e) || lane->closed))
    co_await close_lane(t, lane, "dns query failed");
  co_return out;
}

}  // namespace corvel::proxy
