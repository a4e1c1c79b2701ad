/*
 * Runs the node's side of the mesh: it serves streams that peers open towards local ports, carries
 * local flows out to peers, and keeps the address record that tells which destinations belong to
 * the mesh. A channel manager task reads the events of one channel and starts further tasks for
 * them. These share one task set and a stop token, so shut_down can refuse new work, end the
 * running work and wait for it. Routes are found through the object access() returns, which refers
 * to the dataplane weakly; flows then open their streams on the MeshPeerRoute it gives them.
 */
#include "engine/mesh/dataplane.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <map>

#include "engine/infra/base/log.hpp"
#include "engine/infra/registry/registry.hpp"
#include "engine/mesh/punch_manager.hpp"
#include "lib/async/select.hpp"

namespace corvel::mesh {

namespace {
constexpr const char* kDataplaneTarget = "corvel_core::mesh::dataplane";
constexpr const char* kManagerTarget = "corvel_core::mesh::channel_mgr";
constexpr const char* kOutboundTarget = "corvel_core::mesh::outbound";
constexpr const char* kInboundTarget = "corvel_core::mesh::inbound";

namespace reg = corvel::infra::registry;

std::string addr_text(const dataplane::SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

// Local to mesh: reads up to 16 KiB at a time and sends it; the local end of
// file finishes the stream (Close 0), a read error resets it (Close 14).
asio::awaitable<void> local_to_mesh_pump(std::shared_ptr<StreamHandle> h, std::shared_ptr<ByteStream> local,
                                         std::shared_ptr<std::atomic<bool>> aborted, bool log_errors) {
  Bytes buf(kMaxChunk);
  for (;;) {
    std::size_t n = 0;
    // co_await is not allowed inside a catch handler, so the handler only notes the text and the
    // stream is closed after it.
    std::optional<std::string> failure;
    try {
      n = co_await local->read_some(buf);
    } catch (const std::system_error& e) {
      failure = e.code().message();
    }
    if (failure) {
      if (aborted->load()) co_return;
      if (log_errors) CORVEL_ERROR(kOutboundTarget, "mesh tcp local read: {}", *failure);
      co_await h->close(close_code::kLocalGone);
      co_return;
    }
    if (aborted->load()) co_return;
    if (n == 0) {
      co_await h->close(close_code::kOrderly);
      co_return;
    }
    if (!co_await h->send(std::span<const std::uint8_t>(buf.data(), n))) co_return;
  }
}

// Mesh to local until the stream ends; then the local write side is shut
// down, the stream closed (14 after a failed local write, else 0) and the
// pump stopped. The pump runs in the mesh's task set; a closed set (the mesh
// is stopping) resets the stream at once.
asio::awaitable<void> relay_tcp(std::shared_ptr<StreamHandle> h, std::shared_ptr<ByteStream> local,
                                bool log_errors, tavo::async::TaskTracker& tasks) {
  // Shared ownership, because the pump may still be inside a read when this coroutine has
  // returned.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  if (!tasks.spawn(co_await asio::this_coro::executor, local_to_mesh_pump(h, local, aborted, log_errors))) {
    co_await h->close(close_code::kLocalGone);
    local->close();
    co_return;
  }
  bool write_failed = false;
  for (;;) {
    auto chunk = co_await h->read_chunk();
    if (!chunk) break;
    try {
      co_await local->write_all(*chunk);
    } catch (const std::system_error&) {
      write_failed = true;
      break;
    }
    // Credit goes back only after the local write has finished, so a slow local reader slows the
    // peer down instead of letting it run ahead.
    co_await h->return_credit(static_cast<std::uint32_t>(chunk->size()));
  }
  try {
    co_await local->shutdown_write();
  } catch (const std::system_error&) {
  }
  co_await h->close(write_failed ? close_code::kLocalGone : close_code::kOrderly);
  // The flag must be raised before the local stream is closed: the close can end the pump's
  // pending read, and the pump then has to leave without logging or closing the mesh stream again.
  aborted->store(true);
  local->close();
}
}  // namespace

// ---- local side ----

bool port_served(std::uint16_t port, const MeshSettings& settings,
                 const std::vector<std::uint16_t>& own_ports) {
  // The node's own ports are refused before the configured list is looked at, so naming one there
  // does not open it. An empty list serves the remaining ports except 0; with 80 and 443 listed,
  // 22 is refused.
  if (port == 0) return false;
  if (std::find(own_ports.begin(), own_ports.end(), port) != own_ports.end()) return false;
  if (settings.served_ports.empty()) return true;
  return std::find(settings.served_ports.begin(), settings.served_ports.end(), port) !=
         settings.served_ports.end();
}

asio::awaitable<std::optional<asio::ip::tcp::socket>> connect_local_tcp(
    std::uint16_t port, std::optional<asio::ip::address_v4> local, tavo::async::Clock& clock) {
  // Tried in this order: IPv4 loopback, IPv6 loopback, then the given local address, for services
  // that listen only there. Each attempt has its own socket and its own kLocalConnectWait, so
  // three silent candidates take up to three waits.
  std::vector<asio::ip::address> candidates{asio::ip::address_v4::loopback(),
                                            asio::ip::address_v6::loopback()};
  if (local && !local->is_unspecified() && !local->is_loopback()) candidates.emplace_back(*local);
  auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : candidates) {
    asio::ip::tcp::socket sock(ex);
    auto connect = [&]() -> asio::awaitable<std::error_code> {
      std::error_code ec;
      co_await sock.async_connect({addr, port}, asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    };
    auto r = co_await tavo::async::select_random(connect(), clock.sleep_for(kLocalConnectWait));
    // Index 0 means the connect finished before the wait did, and a clear error code means it
    // succeeded. A refusal arrives as a value, not an exception, so the loop goes on to the next
    // address.
    if (r.index() == 0 && !std::get<0>(r)) co_return std::optional<asio::ip::tcp::socket>(std::move(sock));
  }
  co_return std::nullopt;
}

std::optional<asio::ip::udp::socket> bind_local_udp(asio::any_io_executor ex, std::uint16_t port) {
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the system pick a free local port. Connecting a UDP socket fixes its target and
  // makes it receive only from that address and port. Each step runs only while ec is clear, so
  // the first failure yields no socket.
  if (!ec) sock.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) sock.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  return sock;
}

asio::awaitable<bool> send_local_datagram(asio::ip::udp::socket& socket,
                                          std::span<const std::uint8_t> datagram) {
  std::error_code ec;
  co_await socket.async_send(asio::buffer(datagram.data(), datagram.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// ---- routing record ----

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_mesh_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (!len.empty() && len.front() == '+') len.remove_prefix(1);
  if (len.empty()) return std::nullopt;
  unsigned prefix = 0;
  const auto [p, perr] = std::from_chars(len.data(), len.data() + len.size(), prefix);
  if (perr != std::errc{} || p != len.data() + len.size() || prefix > 32) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly; a prefix of 20
  // shifts by 12 and gives 0xFFFFF000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return std::make_pair(addr.to_uint() & mask, mask);
}

std::shared_ptr<MeshDataplane> MeshDataplane::create(Options options) {
  // The object has to exist first, because the punch manager is given its punch state, task set
  // and stop token.
  auto dp = std::shared_ptr<MeshDataplane>(new MeshDataplane(std::move(options)));
  PunchEnv env{
      .physical_ipv4 = dp->options_.local.local_ipv4,
      .inbound = P2pInboundOptions{dp->options_.settings, dp->options_.local, dp->options_.clock, dp->tasks_},
  };
  env.executor = dp->options_.executor;
  env.clock = dp->options_.clock;
  env.state = dp->punch_;
  env.tasks = dp->tasks_;
  env.stop = dp->stop_;
  dp->punch_manager_ = std::make_shared<PunchManager>(std::move(env));
  return dp;
}

void MeshDataplane::apply_mesh_cidr(std::string_view text, std::uint32_t own) {
  const auto parsed = parse_mesh_cidr(text);
  {
    // The three fields change under one lock, so a reader never pairs a new network with an old
    // mask. Text that does not parse clears the record, after which no address counts as a mesh
    // address; own_ is stored in either case.
    std::lock_guard lk(record_mu_);
    present_ = parsed.has_value();
    network_ = parsed ? parsed->first : 0;
    mask_ = parsed ? parsed->second : 0;
  }
  own_.store(own);
  if (!parsed)
    CORVEL_WARN(kDataplaneTarget, "mesh: server sent unparsable mesh_cidr {}, mesh routing disabled", text);
}

bool MeshDataplane::in_mesh_cidr(std::uint32_t address) const {
  std::lock_guard lk(record_mu_);
  // present_ is needed: a cleared record has network 0 and mask 0, which would match every
  // address.
  return present_ && (address & mask_) == network_;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> MeshDataplane::mesh_network() const {
  std::lock_guard lk(record_mu_);
  if (!present_) return std::nullopt;
  return std::make_pair(network_, mask_);
}

void MeshDataplane::publish_home(std::shared_ptr<MeshChannel> channel, std::string node) {
  // up_ is raised last, so channel_up cannot report a first channel before it and its node name
  // are stored.
  home_.store(std::move(channel));
  {
    std::lock_guard lk(node_mu_);
    node_ = std::move(node);
  }
  up_.store(true);
}

std::shared_ptr<MeshChannel> MeshDataplane::home_channel() const {
  return home_.load();
}

bool MeshDataplane::channel_up() const {
  if (!up_.load()) return false;
  auto ch = home_.load();
  // A raised flag is not enough: the channel can have closed before its manager task gets round to
  // lowering it.
  return ch && !ch->is_closed();
}

std::string MeshDataplane::node_name() const {
  std::lock_guard lk(node_mu_);
  return node_;
}

void MeshDataplane::set_driver_token(std::optional<tavo::async::CancelToken> token) {
  std::lock_guard lk(token_mu_);
  driver_token_ = std::move(token);
}

std::optional<tavo::async::CancelToken> MeshDataplane::driver_token() const {
  std::lock_guard lk(token_mu_);
  return driver_token_;
}

std::size_t MeshDataplane::peer_signal_states() const {
  std::lock_guard lk(signals_mu_);
  return signal_states_.size();
}

// ---- the task set ----

bool MeshDataplane::spawn(asio::awaitable<void> task) {
  return tasks_->spawn(options_.executor, std::move(task));
}

asio::awaitable<bool> MeshDataplane::shut_down(std::chrono::milliseconds bound) {
  // The order matters. Closing the task set first keeps new tasks out while the stop token and the
  // closed channel and paths end the running ones; only then is waiting of use. Tasks left after
  // the bound are logged and false is returned, but they are not ended by force.
  tasks_->close();
  stop_.cancel();
  if (auto home = home_channel()) home->close();
  revoke_direct_paths();
  const bool drained = co_await tasks_->async_wait_for(bound);
  if (!drained)
    CORVEL_ERROR(kDataplaneTarget, "mesh stop: {} task(s) still running after {} ms", tasks_->active(),
                 bound.count());
  co_return drained;
}

// ---- channel manager ----

void MeshDataplane::spawn_channel_manager(std::shared_ptr<MeshChannel> channel,
                                          std::shared_ptr<EventQueue> events,
                                          std::optional<std::string> node) {
  // With no manager task nobody would read the channel's events, so a refused spawn closes the
  // channel.
  if (!spawn(run_channel_manager(channel, std::move(events), std::move(node)))) channel->close();
}

asio::awaitable<void> MeshDataplane::run_channel_manager(std::shared_ptr<MeshChannel> channel,
                                                         std::shared_ptr<EventQueue> events,
                                                         std::optional<std::string> node) {
  // Keeps the dataplane alive while this loop runs, since it uses members after each wait.
  auto self = shared_from_this();
  for (;;) {
    auto ev = co_await events->receive();
    if (!ev) break;
    if (auto* s = std::get_if<ChannelEvent::Signal>(&ev->v)) {
      if (!driver_token()) continue;
      std::shared_ptr<rules::PeerRecord> cell;
      {
        // One record per peer address, created on its first signal and reused afterwards, so later
        // signals see the state the earlier ones left. The lock covers only the lookup, not the
        // punch manager's work.
        std::lock_guard lk(signals_mu_);
        auto& slot = signal_states_[s->peer_ip];
        if (!slot) slot = std::make_shared<rules::PeerRecord>();
        cell = slot;
      }
      punch_manager_->handle_peer_signal(s->peer_ip, s->payload, std::move(cell), channel);
      continue;
    }
    if (auto* o = std::get_if<ChannelEvent::InboundOpen>(&ev->v)) {
      // Each open gets a task of its own, so a slow local connect does not hold up later events.
      // The event is copied because ev is gone by the next round. A refused spawn means the mesh
      // is stopping.
      if (!spawn(serve_inbound_stream(channel, *o))) break;
      continue;
    }
    CORVEL_WARN(kManagerTarget, "mesh channel closed");
    break;
  }
  // No node name marks the home channel. Its loss starts the grace period for direct paths and, if
  // it is still the published one, clears the state tied to it: the flag, the cached addresses and
  // the signal records. When another home has already been published, that state stays. A peer
  // channel only drops its own entry from the route search.
  if (!node) {
    spawn(close_p2p_after_grace(weak_from_this(), stop_));
    auto current = home_.load();
    if (current == channel) {
      up_.store(false);
      // Clears home_ only if it still holds this channel, so one published since the load above
      // survives.
      home_.compare_exchange_strong(current, nullptr);
      forget_mesh_addresses();
      std::lock_guard lk(signals_mu_);
      signal_states_.clear();
    }
  } else {
    forget_peer_channel(*node, channel.get());
  }
}

asio::awaitable<void> MeshDataplane::close_p2p_after_grace(std::weak_ptr<MeshDataplane> weak,
                                                           tavo::async::CancelToken stop) {
  tavo::async::Clock* clock = nullptr;
  // The strong reference lasts for this statement only, so the wait does not keep the dataplane
  // alive. The clock is then used through a plain pointer and has to outlive the wait.
  if (auto dp = weak.lock()) clock = dp->options_.clock;
  if (!clock) co_return;
  // A stopping mesh closes its direct paths itself.
  auto waited = co_await tavo::async::select_random(clock->sleep_for(kGracePeriod), until_cancelled(stop));
  if (waited.index() == 1) co_return;
  auto dp = weak.lock();
  if (!dp) co_return;
  if (!dp->channel_up()) {
    CORVEL_WARN(kDataplaneTarget, "mesh channel not restored in grace period, closing p2p sessions");
    dp->revoke_direct_paths();
  }
}

// ---- inbound streams ----

asio::awaitable<void> MeshDataplane::serve_inbound_stream(std::shared_ptr<MeshChannel> channel,
                                                          ChannelEvent::InboundOpen open) {
  const auto own_ports = options_.local.own_ports();
  // Takes the stream out of the channel before telling the peer, which gets the same kLocalFailed
  // for a port that is not served and for a local service that cannot be reached.
  const auto refuse = [&]() -> asio::awaitable<void> {
    channel->remove_stream(open.sid);
    Frame err = frame::OpenErr{open.sid, open_error::kLocalFailed};
    co_await channel->queue_frame(std::move(err));
  };
  if (!port_served(open.dst_port, options_.settings, own_ports)) {
    CORVEL_WARN(kInboundTarget, "mesh inbound stream from {} to port {} refused", open.peer_ip,
                open.dst_port);
    co_await refuse();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // Protocol 1 is TCP; any other value is handled as UDP.
  if (open.proto == 1) {
    const auto local = options_.local.local_ipv4();
    // The local connection is made before the stream is accepted, so the peer hears of success
    // only once the service has taken the connection. If accepting then fails, leaving the
    // function closes the socket.
    auto sock = co_await connect_local_tcp(open.dst_port, local, *options_.clock);
    if (!sock) {
      co_await refuse();
      co_return;
    }
    auto handle = co_await channel->accept_stream(open.sid);
    if (!handle) co_return;
    auto stream = std::make_shared<tavo::io::TcpStream>(std::move(*sock));
    co_await relay_tcp(std::shared_ptr<StreamHandle>(std::move(handle)), stream, false, *tasks_);
    co_return;
  }
  auto sock = bind_local_udp(ex, open.dst_port);
  if (!sock) {
    co_await refuse();
    co_return;
  }
  auto handle = co_await channel->accept_stream(open.sid);
  if (!handle) co_return;
  co_await relay_inbound_udp(*handle, *sock, *options_.clock);
  co_await handle->close(close_code::kOrderly);
}

// Each direction is a loop of its own: a datagram one direction has taken is
// never dropped because the other direction completed first. The relay is over
// at the first error, the end of the stream or 30 s without a datagram either way.
asio::awaitable<void> relay_inbound_udp(StreamHandle& handle, asio::ip::udp::socket& sock,
                                        tavo::async::Clock& clock) {
  using namespace tavo::async::awaitable_operators;
  // Time of the last datagram in either direction, kept as a raw tick count so that an atomic can
  // hold it. The start of the relay counts as activity.
  auto last = std::make_shared<std::atomic<tavo::async::Clock::steady_time::rep>>(
      clock.now().time_since_epoch().count());
  const auto touch = [last, &clock] { last->store(clock.now().time_since_epoch().count()); };
  auto from_stream = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await handle.read_chunk();
      if (!d || !co_await send_local_datagram(sock, *d)) co_return;
      touch();
    }
  };
  auto from_local = [&]() -> asio::awaitable<void> {
    Bytes buf(kMaxDatagram);
    for (;;) {
      std::error_code ec;
      const auto n =
          co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !co_await handle.send(std::span<const std::uint8_t>(buf.data(), n))) co_return;
      touch();
    }
  };
  auto idle = [&]() -> asio::awaitable<void> {
    for (;;) {
      const auto since =
          tavo::async::Clock::steady_time(tavo::async::Clock::steady_time::duration(last->load()));
      // The deadline is worked out afresh after each sleep. With the last datagram at second 10
      // the loop sleeps until 40; if another passed at 25, it finds the deadline moved to 55 and
      // sleeps again.
      const auto deadline = since + kUdpIdle;
      if (clock.now() >= deadline) co_return;
      if (!co_await clock.sleep_until(deadline)) co_return;
    }
  };
  // The three loops use this function's locals and arguments by reference, so they are awaited
  // here rather than spawned.
  co_await (from_stream() || from_local() || idle());
}

// ---- routes for flows ----

std::uint8_t MeshPeerRoute::path_state() const {
  // 2 is reported only for a direct path that is open right now. Otherwise the peer record's state
  // is passed on, except that its own 2 becomes 3: record 2 without an open path gives 3, record 1
  // gives 1, no record gives 0.
  if (punch_)
    if (auto path = punch_->direct_path(peer_); path && path->is_open()) return 2;
  const std::uint8_t cell = record_ ? record_->state.load() : 0;
  return cell == 2 ? 3 : cell;
}

asio::awaitable<std::unique_ptr<ByteStream>> MeshPeerRoute::open_p2p_stream() {
  auto path = punch_ ? punch_->direct_path(peer_) : nullptr;
  if (!path || !path->is_open()) co_return nullptr;
  co_return co_await path->open_stream();
}

asio::awaitable<void> MeshPeerRoute::open_mesh_tcp(dataplane::SocketAddr source, dataplane::SocketAddr target,
                                                   std::unique_ptr<dataplane::TcpIngress> ingress) {
  const std::string dest = addr_text(target);
  auto opened = co_await channel_->open_stream(OpenRequest{peer_, 1, source.port(), target.port()});
  if (!opened) {
    CORVEL_WARN(kOutboundTarget, "mesh channel closed, tcp to {} failed", dest);
    co_await ingress->reject(dataplane::RejectReason::NetworkUnreachable);
    co_return;
  }
  std::shared_ptr<StreamHandle> handle(std::move(opened));
  auto ack = co_await tavo::async::select_random(handle->acknowledgement(), clock_.sleep_for(kOpenAckWait));
  // Stays empty both when the wait ran out and when the acknowledgement came back without a value.
  // The peer may still hold the stream in either case, so it is closed before the flow is
  // rejected.
  std::optional<OpenOutcome> outcome;
  if (ack.index() == 0) outcome = std::get<0>(ack);
  if (!outcome) {
    CORVEL_WARN(kOutboundTarget, "mesh tcp open {} no ack (channel closed or timeout)", dest);
    co_await handle->close(close_code::kOrderly);
    co_await ingress->reject(dataplane::RejectReason::NetworkUnreachable);
    co_return;
  }
  if (!outcome->ok) {
    CORVEL_WARN(kOutboundTarget, "mesh tcp open {} rejected: code={}", dest, outcome->code);
    // Code 1 also drops the peer from the route search, through the callback that find_mesh_route
    // passed in; this flow still ends with a reset.
    if (outcome->code == 1 && evict_) evict_(peer_);
    co_await ingress->reject(dataplane::RejectReason::ConnectionReset);
    co_return;
  }
  // Left in scope on purpose, so the flow's registry handle lives until the relay has ended.
  reg::FlowHandle flow(0, reg::FlowMode::mesh(false));
  reg::set_flow_local_addr(flow.id(), source);
  reg::set_flow_remote_addr(flow.id(), target);
  // The local connection is accepted only after the peer's acknowledgement, so an application does
  // not see a connect succeed that the far end then refuses.
  auto local = co_await ingress->accept();
  if (!local) {
    co_await handle->close(close_code::kOrderly);
    co_return;
  }
  // The ingress reports the success itself (the trace command's logs "connect success").
  co_await relay_tcp(handle, std::shared_ptr<ByteStream>(std::move(local)), true, *tasks_);
}

asio::awaitable<std::optional<dataplane::MeshDatagramPath>> MeshPeerRoute::open_relay_datagrams(
    std::uint16_t src_port, std::uint16_t dst_port) {
  auto opened = co_await channel_->open_stream(OpenRequest{peer_, 2, src_port, dst_port});
  if (!opened) co_return std::nullopt;
  std::shared_ptr<StreamHandle> handle(std::move(opened));
  // Two queues join the flow and the two tasks below. Whichever task ends closes both, so the
  // other task and the flow notice the end.
  dataplane::MeshDatagramPath path;
  path.sender = std::make_shared<tavo::async::Channel<std::shared_ptr<const Bytes>>>(kDatagramQueue);
  path.receiver = std::make_shared<tavo::async::Channel<Bytes>>(kDatagramQueue);
  // The lambdas below capture nothing and take what they need as parameters: those are kept in the
  // coroutine frame, while captures would die with the temporary lambda. The clock is passed by
  // reference and has to outlive the task.
  auto ex = co_await asio::this_coro::executor;
  // Flow to mesh: every datagram is one Data frame; the flow's end finishes the
  // stream. The first datagram waits (in the flow's queue) for the peer's
  // OpenOk: the peer ignores Data of a stream it has not accepted yet.
  const bool sending = tasks_->spawn(
      ex,
      [](std::shared_ptr<StreamHandle> h,
         std::shared_ptr<tavo::async::Channel<std::shared_ptr<const Bytes>>> in,
         std::shared_ptr<tavo::async::Channel<Bytes>> out,
         tavo::async::Clock& clock) -> asio::awaitable<void> {
        auto ack = co_await tavo::async::select_random(h->acknowledgement(), clock.sleep_for(kOpenAckWait));
        // The acknowledgement must have come before the wait ended, carry an outcome, and that
        // outcome must be ok. Otherwise the loop is skipped and both queues are closed straight
        // away.
        const bool opened = ack.index() == 0 && std::get<0>(ack) && std::get<0>(ack)->ok;
        for (; opened;) {
          auto d = co_await in->receive();
          if (!d) break;
          if (!*d) continue;
          if (!co_await h->send(**d)) break;
        }
        in->close();
        co_await h->close(close_code::kOrderly);
        out->close();
      }(handle, path.sender, path.receiver, clock_));
  // Mesh to flow: the peer's end closes the flow's queue.
  const bool receiving = tasks_->spawn(
      ex,
      [](std::shared_ptr<StreamHandle> h, std::shared_ptr<tavo::async::Channel<Bytes>> out,
         std::shared_ptr<tavo::async::Channel<std::shared_ptr<const Bytes>>> in) -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await h->read_chunk();
          if (!d) break;
          // Only a closed queue ends the loop. A datagram the queue does not take is dropped, so a
          // slow flow loses datagrams instead of stalling the stream.
          if (out->try_send(std::move(*d)) == tavo::async::TrySend::closed) break;
        }
        out->close();
        in->close();
      }(handle, path.receiver, path.sender));
  // One task may have started although the other was refused; closing the queues and the stream
  // ends it too.
  if (!sending || !receiving) {
    // The mesh is stopping: the flow gets no path.
    path.sender->close();
    path.receiver->close();
    co_await handle->close(close_code::kOrderly);
    co_return std::nullopt;
  }
  co_return path;
}

// ---- the route decision's view ----

namespace {

// A stream to another node's mesh service, until the greeting takes it.
struct EntryStream final : rules::MeshStream {
  explicit EntryStream(std::unique_ptr<ByteStream> s) : stream(std::move(s)) {}
  std::unique_ptr<ByteStream> stream;
};

// Gives the route search what it needs from the dataplane. The pointer is weak because the
// dataplane holds Access, which holds the search that is given this object; a strong one could
// close a cycle. Calls that need the dataplane lock it first and have an answer ready for one that
// is gone.
class SearchServices final : public rules::MeshServices {
 public:
  explicit SearchServices(std::weak_ptr<MeshDataplane> dp) : dp_(std::move(dp)) {}
  asio::awaitable<rules::MeshHttpReply> post_msgpack(std::string_view path, rules::Bytes body) override {
    rules::MeshHttpReply out;
    auto dp = dp_.lock();
    if (!dp) {
      out.error = "mesh stopped";
      co_return out;
    }
    std::string p(path);
    Bytes b(body.begin(), body.end());
    auto r = co_await dp->control().post(std::move(p), std::move(b));
    if (auto* e = std::get_if<ApiError>(&r)) {
      out.error = e->text();
    } else {
      auto& rep = std::get<ControlReply>(r);
      out.status = rep.status;
      out.body.assign(rep.body.begin(), rep.body.end());
    }
    co_return out;
  }
  std::shared_ptr<rules::MeshChannel> home_channel() const override {
    auto dp = dp_.lock();
    return dp && dp->channel_up() ? dp->home_channel() : nullptr;
  }
  std::string own_entry_serial() const override {
    auto dp = dp_.lock();
    return dp ? dp->node_name() : std::string();
  }
  bool has_client_factory() const override {
    auto dp = dp_.lock();
    return dp && dp->entry_streams() && dp->entry_streams()->available();
  }
  // The entry clients are added to the factory under its permit, which the
  // opener takes itself.
  asio::awaitable<void> pass_client_build_lock() override { co_return; }
  // The entry's protocol on the wire is the entry client's protocol code plus
  // one (as the driver registers its own entry), so 1 to 3 map to 0 to 2.
  asio::awaitable<rules::MeshStreamResult> open_entry_stream(const rules::SocketAddr& address,
                                                             const std::vector<std::string>& domains,
                                                             std::uint8_t protocol) override {
    rules::MeshStreamResult r;
    auto dp = dp_.lock();
    // Protocol 0 has no client code: subtracting one would wrap to 255, so it is reported as a
    // failed build.
    if (!dp || !dp->entry_streams() || protocol == 0) {
      r.build_failed = true;
      co_return r;
    }
    auto entries = dp->entry_streams();
    // Only the factory is held during the open, so a slow connect does not keep the dataplane
    // alive.
    dp.reset();
    auto opened = co_await entries->open(address, domains, static_cast<std::uint8_t>(protocol - 1));
    if (opened.build_failed || !opened.stream) {
      r.build_failed = opened.build_failed;
      r.error = opened.build_failed ? std::string() : (opened.error.empty() ? "no stream" : opened.error);
      co_return r;
    }
    r.stream = std::make_shared<EntryStream>(std::move(opened.stream));
    co_return r;
  }
  bool has_channel_endpoint() const override { return true; }
  // Greets the entry node's mesh server over the stream; the channel's events
  // wait for `drive_channel`.
  asio::awaitable<rules::MeshHandshakeResult> channel_handshake(std::shared_ptr<rules::MeshStream> s) override {
    auto entry = std::dynamic_pointer_cast<EntryStream>(s);
    if (!entry || !entry->stream) co_return rules::MeshHandshakeResult{nullptr, "no entry stream"};
    auto dp = dp_.lock();
    if (!dp) co_return rules::MeshHandshakeResult{nullptr, "mesh stopped"};
    // The stream is moved out of the entry, so a second handshake with the same entry ends with
    // the error "no entry stream".
    auto hello = co_await MeshChannel::handshake(dp->settings().alias, std::move(entry->stream),
                                                 dp->stop_token().child(), dp->executor(), dp->clock(),
                                                 dp->budgets(), dp->tasks());
    if (auto* e = std::get_if<ChannelError>(&hello)) co_return rules::MeshHandshakeResult{nullptr, e->text()};
    auto est = std::move(std::get<MeshChannel::Established>(hello));
    {
      std::lock_guard lk(pending_mu_);
      pending_[est.channel.get()] = est.events;
    }
    co_return rules::MeshHandshakeResult{est.channel, {}};
  }
  void drive_channel(std::shared_ptr<rules::MeshChannel> channel, const std::string& node) override {
    std::shared_ptr<EventQueue> events;
    {
      std::lock_guard lk(pending_mu_);
      // The queue that channel_handshake stored is removed as it is found, so a repeated call for
      // the same channel does nothing and cannot start a second manager.
      auto it = pending_.find(channel.get());
      if (it == pending_.end()) return;
      events = std::move(it->second);
      pending_.erase(it);
    }
    auto dp = dp_.lock();
    auto mesh_channel = std::dynamic_pointer_cast<MeshChannel>(channel);
    if (!dp || !mesh_channel) {
      channel->close();
      return;
    }
    // A peer channel: its end does not touch the home channel's state.
    dp->spawn_channel_manager(std::move(mesh_channel), std::move(events), node);
  }
  void start_punch(std::uint32_t peer, std::shared_ptr<rules::MeshChannel> channel,
                   std::shared_ptr<rules::PeerRecord> record) override {
    auto dp = dp_.lock();
    auto mesh_channel = std::dynamic_pointer_cast<MeshChannel>(channel);
    if (!dp || !mesh_channel) return;
    dp->punch_manager()->start_punch(peer, std::move(record), std::move(mesh_channel));
  }
  std::shared_ptr<rules::DirectPeerConnection> take_direct_connection(std::uint32_t peer) override {
    auto dp = dp_.lock();
    if (!dp) return nullptr;
    auto path = dp->punch()->direct_path(peer);
    if (!path) return nullptr;
    // A path that has closed is taken out of the punch state here, and the caller is told there is
    // none.
    if (!path->is_open()) {
      dp->punch()->remove_direct_path(peer, path.get());
      return nullptr;
    }
    return path;
  }
  std::int64_t now_unix() const override {
    auto dp = dp_.lock();
    const auto now = dp ? dp->clock().wall_now() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }

 private:
  std::weak_ptr<MeshDataplane> dp_;
  std::mutex pending_mu_;
  std::map<const rules::MeshChannel*, std::shared_ptr<EventQueue>> pending_;
};

// The view of the mesh handed to the route decision. It holds the search with its remembered peers
// and channels, and once the dataplane is gone it answers as an inactive mesh: no network, address
// 0, no route.
class Access final : public rules::MeshAccess {
 public:
  explicit Access(std::weak_ptr<MeshDataplane> dp)
      : dp_(dp),
        search_(std::make_shared<rules::MeshRouteSearch>(std::make_shared<SearchServices>(dp),
                                                         resolve_path(dp))) {}
  bool active() const override {
    auto dp = dp_.lock();
    return dp && dp->channel_up();
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> mesh_network() const override {
    auto dp = dp_.lock();
    return dp ? dp->mesh_network() : std::nullopt;
  }
  std::uint32_t own_address() const override {
    auto dp = dp_.lock();
    return dp ? dp->own_address() : 0;
  }
  asio::awaitable<std::shared_ptr<rules::MeshRoute>> find_mesh_route(std::uint32_t peer) override {
    auto dp = dp_.lock();
    if (!dp) co_return nullptr;
    auto found = co_await search_->find_mesh_route(peer);
    auto handle = std::dynamic_pointer_cast<rules::MeshRouteHandle>(found);
    if (!handle) co_return nullptr;
    auto channel = std::dynamic_pointer_cast<MeshChannel>(handle->channel);
    if (!channel) co_return nullptr;
    // Weak, so a route still held by a flow does not keep the search alive; eviction then does
    // nothing.
    std::weak_ptr<rules::MeshRouteSearch> search = search_;
    co_return std::make_shared<MeshPeerRoute>(
        std::move(channel), peer,
        [search](std::uint32_t p) {
          if (auto s = search.lock()) s->forget_peer(p);
        },
        dp->clock(), dp->tasks(), dp->punch(), handle->record);
  }

  void forget_peers() { search_->forget_peers(); }
  void forget_channel(const std::string& node, const MeshChannel* channel) { search_->forget_channel(node, channel); }

 private:
  static std::string resolve_path(const std::weak_ptr<MeshDataplane>& dp) {
    auto d = dp.lock();
    return d ? d->settings().resolve_path : std::string(rules::kDefaultMeshResolvePath);
  }
  std::weak_ptr<MeshDataplane> dp_;
  std::shared_ptr<rules::MeshRouteSearch> search_;
};

}  // namespace

std::shared_ptr<rules::MeshAccess> MeshDataplane::access() {
  std::lock_guard lk(access_mu_);
  // Made on first use and kept, so callers share one search. weak_from_this needs an object
  // already owned by a shared_ptr, as create() provides.
  if (!access_) access_ = std::make_shared<Access>(weak_from_this());
  return access_;
}

// Null when access() has not been called yet. The forget methods use this instead, since without a
// search there is nothing to forget and no reason to make one.
std::shared_ptr<rules::MeshAccess> MeshDataplane::made_access() {
  std::lock_guard lk(access_mu_);
  return access_;
}

void MeshDataplane::forget_peer_channel(const std::string& node, const MeshChannel* channel) {
  const auto made = made_access();
  if (auto* a = dynamic_cast<Access*>(made.get())) a->forget_channel(node, channel);
}

void MeshDataplane::forget_mesh_addresses() {
  const auto made = made_access();
  if (auto* a = dynamic_cast<Access*>(made.get())) a->forget_peers();
}

}  // namespace corvel::mesh
