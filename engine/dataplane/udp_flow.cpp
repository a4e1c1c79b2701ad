// UDP flows: one task per datagram routes it into a session of its route
// context's table; one task per session carries datagrams out and replies back.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "engine/dataplane/flows.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/infra/base/socket_hook.hpp"
#include "engine/infra/registry/data_collection.hpp"
#include "lib/async/detail/idle_wait.hpp"
#include "lib/async/select.hpp"

namespace corvel::dataplane {
namespace {

namespace reg = corvel::infra::registry;
using namespace tavo::async::awaitable_operators;
constexpr const char* kProxy = "corvel_dataplane::proxy";
constexpr const char* kSession = "corvel_dataplane::session";
constexpr std::size_t kRelayQueue = 87;

// Adds without wrapping: a sum past the maximum stays at UINT64_MAX, so a deadline near the end of
// the range cannot turn into one in the past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Refills the eviction candidates: up to 16 sessions idle for 2 s, least recently active last.
void refill_candidates(UdpSessionTable& t, std::uint64_t now) {
  // Runs with the table's lock held by place_datagram, as it walks the sessions and rewrites the
  // cached list.
  t.candidates.clear();
  std::uint64_t earliest = UINT64_MAX;
  bool more = false;
  for (const auto& [key, e] : t.sessions) {
    const std::uint64_t last = e.window->last_activity_ms();
    // The caller reads now before it waits for the lock, so a session may have been active later
    // than now; it then counts as idle for 0 ms and the subtraction does not wrap.
    const std::uint64_t idle = now > last ? now - last : 0;
    if (idle < kEvictIdleMs) {
      earliest = std::min(earliest, sat_add(last, kEvictIdleMs));
    } else if (t.candidates.size() < kEvictionCandidates) {
      // Takes the first idle sessions in map order until the list is full, so these need not be
      // the longest idle of the whole table.
      t.candidates.emplace_back(key, last);
    } else {
      more = true;
    }
  }
  // Newest first, so that pick_victim can take the longest idle candidate cheaply from the back.
  std::sort(t.candidates.begin(), t.candidates.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  // If idle sessions were left over, the next scan may run as soon as the list is used up.
  // Otherwise it waits until a session could first become idle: with now at 10000 and one session
  // last active at 9500, that is 11500, earlier than the general limit of 12000.
  t.next_scan = more ? 0 : std::min(sat_add(now, kEvictIdleMs), earliest);
}

// Works from the cached list, so a full table is not scanned for each new flow. Candidates may be
// stale and are checked again here. Without a victim the caller drops the datagram.
std::optional<UdpSessionKey> pick_victim(UdpSessionTable& t, std::uint64_t now) {
  if (t.candidates.empty() && now >= t.next_scan) refill_candidates(t, now);
  while (!t.candidates.empty()) {
    // Copies the key out, since pop_back destroys the element it came from.
    auto [key, when] = t.candidates.back();
    t.candidates.pop_back();
    auto it = t.sessions.find(key);
    if (it == t.sessions.end()) continue;
    const std::uint64_t last = it->second.window->last_activity_ms();
    // Skips a session that has been active since the scan and is no longer idle for the full
    // limit.
    if (now <= last || now - last <= kEvictIdleMs - 1) continue;
    return key;
  }
  return std::nullopt;
}

// Answers may be larger than one packet (fragmented datagrams): each is read
// whole into a per-thread buffer and copied out at its exact length. Not a
// coroutine, so the buffer is always the calling thread's.
std::pair<std::error_code, Bytes> receive_whole(asio::ip::udp::socket& sock) {
  // 65535 bytes hold the largest possible UDP payload, so a datagram is not cut short.
  thread_local std::vector<std::uint8_t> buf(65535);
  std::error_code e;
  const auto n = sock.receive(asio::buffer(buf), 0, e);
  if (e) return {e, Bytes{}};
  return {e, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
}

// What open_outbound hands to the session task. The flow handle in tracked does not travel that
// far: serve_proxied_udp moves it into the table entry, or drops it if the session was replaced.
struct SessionOutbound {
  std::shared_ptr<DatagramQueue> sender;
  std::shared_ptr<ReplyQueue> receiver;
  std::optional<reg::FlowHandle> tracked;
  std::function<void()> close;  // ends the outbound path (proxy lanes)
};

// The session task: moves datagrams out and replies back until 30 s of silence,
// a closed queue, the table's close-all or the session's reclaim.
asio::awaitable<void> udp_session_task(std::shared_ptr<UdpReplySink> sink, SignalReceiver close_all,
                                       SignalReceiver reclaim, std::shared_ptr<DatagramQueue> uplink,
                                       SessionOutbound out, std::shared_ptr<FlowWindow> window,
                                       std::weak_ptr<UdpSessionTable> table, UdpSessionKey key,
                                       std::uint64_t id, std::chrono::milliseconds idle) {
  // A new timer is started on each pass of the loop below, so traffic in either direction restarts
  // the silence.
  auto idle_timer = [idle]() -> asio::awaitable<void> { co_await dataplane_clock().sleep_for(idle); };
  auto signals = [&]() -> asio::awaitable<void> { co_await (close_all.fired() || reclaim.fired()); };
  // A table closed while this session's outbound was opening ends it before its first wait;
  // later closes reach the wait below. (Asked once: each ask takes the signals' locks.)
  const bool open = !close_all.raised() && !reclaim.raised();
  while (open) {
    // The index of the winner follows the order here: 0 for a signal, 1 for the idle timer, 2 for
    // a datagram from the client, 3 for a reply.
    auto ev = co_await (signals() || idle_timer() || uplink->receive() || out.receiver->receive());
    if (ev.index() == 2) {
      auto d = std::get<2>(std::move(ev));
      if (!d) break;
      const auto len = (*d)->size();
      // Sends a copy of the shared pointer; the payload itself is not copied.
      auto item = *d;
      const auto sent = out.sender->try_send(item);
      if (sent == tavo::async::TrySend::ok) {
        // The bytes were reserved in place_datagram and must be released exactly once. On a direct
        // path the relay does that after its send; on other paths the handover to the queue counts
        // as the end.
        if (!window->consumer_releases()) window->release(len);
        continue;
      }
      // The datagram was not taken, so its reservation is returned here whoever normally releases.
      // A full queue costs this datagram only, a closed one ends the session.
      window->release(len);
      if (sent == tavo::async::TrySend::closed) break;
      continue;
    }
    if (ev.index() == 3) {
      auto reply = std::get<3>(std::move(ev));
      if (!reply) break;
      const auto len = reply->size();
      window->account(len, 0);
      if (sink) co_await sink->send(std::move(*reply));
      // On a direct path the relay reserved these bytes before queueing the reply, and they stay
      // reserved until the sink has finished with them. Other paths release nothing here.
      if (window->consumer_releases()) window->release(len);
      continue;
    }
    break;
  }
  // The table is held weakly, so a running session does not keep a retired table alive. The id
  // keeps this from removing a newer session with the same key.
  if (auto t = table.lock()) co_await remove_session_if_current(t, key, id);
  CORVEL_INFO(kSession, "udp session expires: {} -X- {}", addr_text(key.source), addr_text(key.target));
  // Tells the outbound side that nothing more will come; direct_udp_relay leaves its loop when it
  // sees this queue closed.
  out.sender->close();
  if (out.close) out.close();
}

enum class Kind { Direct, Proxy, MeshP2p, MeshRelay };

// What the creator of a session needs once the table lock is gone. The id is what later tells this
// session from a successor with the same key.
struct Placed {
  std::uint64_t id = 0;
  std::shared_ptr<DatagramQueue> uplink;
  std::shared_ptr<FlowWindow> window;
  SignalReceiver reclaim;
};

// Queues the datagram in the table: into its session, or into a new one (returned).
asio::awaitable<std::optional<Placed>> place_datagram(UdpSessionTable& t, const UdpSessionKey& key,
                                                      Datagram d) {
  const std::uint64_t now = dataplane_now_ms();
  const std::uint64_t len = d->size();
  // Held until the coroutine returns, so lookup, eviction and insertion are one step, and two
  // datagrams of a new flow cannot both create a session.
  auto guard = co_await t.mu.lock();
  if (!guard) co_return std::nullopt;
  auto it = t.sessions.find(key);
  if (it != t.sessions.end()) {
    auto& e = it->second;
    // A session over its byte budget loses the new datagram; the sender is not made to wait.
    if (!e.window->reserve(len)) co_return std::nullopt;
    auto item = d;
    switch (e.uplink->try_send(item)) {
      case tavo::async::TrySend::ok:
        e.window->account(0, len);
        co_return std::nullopt;
      case tavo::async::TrySend::full:
        e.window->release(len);
        co_return std::nullopt;
      // The queue is closed but its entry is still in the table. The entry goes, and the same
      // datagram continues below as the first of a new session.
      case tavo::async::TrySend::closed:
        e.window->release(len);
        t.sessions.erase(it);
        break;
    }
  }
  // Checked after a dead entry was erased, so replacing a session does not cost another one its
  // place. If no session has been idle long enough, the new flow is refused and the existing ones
  // stay.
  if (t.sessions.size() >= t.limit()) {
    auto victim = pick_victim(t, now);
    if (!victim) co_return std::nullopt;
    t.sessions.erase(*victim);  // its session task ends when its uplink queue closes
  }
  auto window = std::make_shared<FlowWindow>();
  if (!window->reserve(len)) co_return std::nullopt;
  auto uplink = std::make_shared<DatagramQueue>(kUplinkQueue);
  auto item = d;
  // The first datagram waits in the queue while the outbound path opens. The queue is new and
  // empty, so the result is not checked.
  uplink->try_send(item);
  window->account(0, len);
  SignalSender reclaim;
  // Subscribed before the sender is moved away into the registry, because afterwards there is
  // nothing left here to subscribe to.
  auto reclaim_rx = reclaim.subscribe();
  // Counted up under the lock, so each session of this table gets its own id even when its key is
  // used again.
  const std::uint64_t id = ++t.ids;
  UdpSessionEntry entry;
  entry.uplink = uplink;
  entry.window = window;
  entry.reclaim = ReclaimRegistration(register_reclaim_session(std::move(reclaim)));
  entry.id = id;
  t.sessions.insert_or_assign(key, std::move(entry));
  // The new session can be idle long enough at now plus the limit at the earliest, so the next
  // scan must not be set later than that.
  t.next_scan = std::min(t.next_scan, sat_add(now, kEvictIdleMs));
  CORVEL_INFO(kSession, "create udp session: {}", addr_text(key.target));
  co_return Placed{id, std::move(uplink), std::move(window), std::move(reclaim_rx)};
}

// Runs without the table lock, since opening can take a while; further datagrams of the flow
// collect in the uplink queue meanwhile. An empty result makes the caller remove the session.
asio::awaitable<std::optional<SessionOutbound>> open_outbound(Kind kind, const UdpSessionKey& key,
                                                              const rules::RouteDecision& decision,
                                                              std::optional<asio::ip::address> fake,
                                                              std::optional<std::string> domain,
                                                              const std::shared_ptr<FlowWindow>& window,
                                                              const std::shared_ptr<DataplaneContext>& ctx) {
  auto ex = co_await asio::this_coro::executor;
  SessionOutbound out;
  switch (kind) {
    case Kind::Direct: {
      auto direct = std::dynamic_pointer_cast<DirectContext>(decision.target.direct);
      if (!direct) direct = ctx->fallback_direct;
      out.tracked.emplace(1, reg::FlowMode::direct());
      const auto id = out.tracked->id();
      reg::set_flow_local_addr(id, key.source);
      reg::set_flow_remote_addr(id, key.target);
      reg::set_flow_fakeip(id, fake, domain);
      reg::set_flow_status(id, 3);
      reg::record_flow(reg::FlowRecord{false, key.source, key.target, std::nullopt});
      out.sender = std::make_shared<DatagramQueue>(kRelayQueue);
      out.receiver = std::make_shared<ReplyQueue>(kRelayQueue);
      // Set before the relay starts and before the session task exists, so both agree from the
      // first byte on who releases a reservation.
      window->set_consumer_releases();
      // The relay shares ownership of the queues and the window and carries its own hold on the
      // task count, so draining waits for it as well as for the session.
      asio::co_spawn(
          ex,
          direct_udp_relay(key.target, direct->stop_signal(), out.sender, window, out.receiver, ctx,
                           ctx->udp_tasks.hold()),
          asio::detached);
      co_return out;
    }
    case Kind::Proxy: {
      auto proxy_ctx = std::dynamic_pointer_cast<GroupContext>(decision.target.proxy);
      // The target refers to its group weakly. If the group is gone by now, the session is given
      // up before anything is registered.
      auto group = decision.target.proxy ? decision.target.proxy->group.lock() : nullptr;
      auto outbound = proxy_outbound(group);
      if (!group || !outbound) co_return std::nullopt;
      auto nodes = outbound->clients_snapshot();
      out.tracked.emplace(1, reg::FlowMode::proxy(nodes));
      const auto id = out.tracked->id();
      reg::set_flow_local_addr(id, key.source);
      reg::set_flow_remote_addr(id, key.target);
      reg::set_flow_fakeip(id, fake, domain);
      // Set to 1 while the lane is being opened and to 3 once it is ready. On the failure paths in
      // between, out is destroyed together with its flow handle.
      reg::set_flow_status(id, 1);
      reg::record_flow(reg::FlowRecord{false, key.source, key.target, nodes});
      SignalReceiver stop = proxy_ctx ? proxy_ctx->stop_signal() : ctx->fallback_direct->stop_signal();
      // A lane that opens as the stop wins is dropped with the losing branch: it is closed
      // first, so the carrier's side of it ends too.
      auto open = [&]() -> asio::awaitable<std::variant<ProxyLane, std::string>> {
        auto opened =
            co_await outbound->start_proxy_datagram(key.target, domain, decision.resolve_at_node != 0);
        if (auto* l = std::get_if<ProxyLane>(&opened); l && stop.raised()) l->sender->close();
        co_return opened;
      };
      // Opening a lane may hang on a slow node, so it races the stop signal; index 0 means the
      // stop won and no lane is used.
      auto r = co_await (stop.fired() || open());
      if (r.index() == 0) {
        CORVEL_INFO(kProxy, "proxy shutdown while connecting udp {}", addr_text(key.target));
        co_return std::nullopt;
      }
      auto lane = std::move(std::get<1>(r));
      if (auto* err = std::get_if<std::string>(&lane)) {
        CORVEL_ERROR(kProxy, "proxy datagram error: {}", *err);
        co_return std::nullopt;
      }
      auto& l = std::get<ProxyLane>(lane);
      reg::set_flow_status(id, 3);
      reg::set_flow_node(id, l.carrier_description);
      reg::set_flow_carrier(id, l.carrier);
      // Stored in the window now, because serve_proxied_udp reads it back from there to attach it
      // to the session's reclaim entry.
      if (l.hook) window->set_hook(l.descriptor, l.hook);
      out.sender = l.sender;
      out.receiver = l.receiver;
      co_return out;
    }
    case Kind::MeshP2p: {
      auto mesh = mesh_target(decision.target.mesh);
      if (!mesh) co_return std::nullopt;
      std::shared_ptr<ByteStream> peer;
      try {
        peer = co_await mesh->open_p2p_stream();
        if (!peer) co_return std::nullopt;
        // The opening message with both ports must go out before the pump starts, or datagrams
        // would precede it on the stream.
        co_await write_stream_open(*peer, 2, key.source.port(), key.target.port());
      } catch (const std::exception&) {
        co_return std::nullopt;
      }
      // The flow is registered only after the stream is open and announced, so a failed attempt
      // leaves no entry behind.
      out.tracked.emplace(1, reg::FlowMode::mesh(true));
      reg::set_flow_remote_addr(out.tracked->id(), key.target);
      out.sender = std::make_shared<DatagramQueue>(512);
      out.receiver = std::make_shared<ReplyQueue>(512);
      asio::co_spawn(ex, run_relay_pump(peer, out.sender, out.receiver), asio::detached);
      co_return out;
    }
    case Kind::MeshRelay: {
      auto mesh = mesh_target(decision.target.mesh);
      if (!mesh) co_return std::nullopt;
      auto path = co_await mesh->open_relay_datagrams(key.source.port(), key.target.port());
      if (!path) co_return std::nullopt;
      out.tracked.emplace(1, reg::FlowMode::mesh(false));
      reg::set_flow_remote_addr(out.tracked->id(), key.target);
      // The path brings its own queues, so no pump is started here, unlike the peer-to-peer case.
      out.sender = path->sender;
      out.receiver = path->receiver;
      co_return out;
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::size_t UdpSessionKeyHash::operator()(const UdpSessionKey& k) const noexcept {
  auto h = [](const SocketAddr& a) {
    std::size_t v = std::hash<std::string>{}(a.address().to_string());
    return v * 31 + a.port();
  };
  // Scaling one side keeps the order significant: with a plain XOR a flow and its reverse would
  // collide, and a flow with equal source and target would hash to 0.
  return h(k.source) * 1000003u ^ h(k.target);
}

// The count is held by the wait itself: it may be awaited after its owner went.
asio::awaitable<std::size_t> TaskCount::drained(std::chrono::milliseconds bound) const {
  // The counter and the bound are parameters, not captures, because parameters are copied into the
  // coroutine's frame while the lambda object is gone after this statement.
  return [](std::shared_ptr<std::atomic<std::size_t>> n,
            std::chrono::milliseconds bound) -> asio::awaitable<std::size_t> {
    const bool all_ended = co_await tavo::async::detail::wait_until_idle([&n] { return n->load(); }, bound);
    if (all_ended) co_return 0;
    // Reads the count again after the time ran out. The result is the number of tasks still
    // running, which can be 0 if the last one ended just then.
    co_return n->load();
  }(n_, bound);
}

asio::awaitable<void> remove_session_if_current(std::shared_ptr<UdpSessionTable> table, UdpSessionKey key,
                                                std::uint64_t id) {
  // Declared outside the locked block, so the removed entry, with its reclaim registration and
  // flow handle, is destroyed after the lock is released.
  std::optional<UdpSessionEntry> gone;
  {
    auto guard = co_await table->mu.lock();
    if (!guard) co_return;
    auto it = table->sessions.find(key);
    // The key may belong to a newer session by now; only the entry with the caller's id is
    // removed, otherwise nothing happens.
    if (it != table->sessions.end() && it->second.id == id) {
      gone.emplace(std::move(it->second));
      table->sessions.erase(it);
    }
  }
}

std::shared_ptr<rules::DirectPath> DataplaneRouteHandles::new_direct_path() {
  auto d = std::make_shared<DirectContext>();
  // Each context gets one reporting task for its table. The task ends by itself on the stop signal
  // or when the table is gone.
  asio::co_spawn(strand_over(ex_), report_udp_session_traffic(d->table(), d->stop_signal()),
                 asio::detached);
  return d;
}

std::shared_ptr<rules::ProxyTarget> DataplaneRouteHandles::new_proxy_target(
    std::weak_ptr<rules::ClientGroup> group) {
  auto g = std::make_shared<GroupContext>(std::move(group));
  asio::co_spawn(strand_over(ex_), report_udp_session_traffic(g->table(), g->stop_signal()),
                 asio::detached);
  return g;
}

void DataplaneRouteHandles::retire_routing_state(const rules::RoutingState& state) {
  auto stop = [](const rules::RouteTarget& t) {
    // A dynamic_cast of a null pointer gives null, so missing targets and contexts of other types
    // are simply passed over.
    if (auto* d = dynamic_cast<DirectContext*>(t.direct.get())) d->stop();
    if (auto* g = dynamic_cast<GroupContext*>(t.proxy.get())) g->stop();
  };
  if (auto* d = dynamic_cast<DirectContext*>(state.direct.get())) d->stop();
  stop(state.local);
  stop(state.gateway);
  for (const auto& [name, t] : state.targets) stop(t);
}

asio::awaitable<void> report_udp_session_traffic(std::weak_ptr<UdpSessionTable> weak, SignalReceiver stop) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  // The first wait is random, from 0 to 999 ms, so that tables created together do not all report
  // at the same moment; after that the period is one second.
  auto first = std::chrono::milliseconds(rng() % 1000);
  auto tick = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    co_await dataplane_clock().sleep_for(d);
  };
  for (auto wait = first;; wait = std::chrono::seconds(1)) {
    auto r = co_await (stop.fired() || tick(wait));
    if (r.index() == 0) co_return;
    // The strong reference lasts for one pass only. During the sleep the table is free to go away,
    // which ends the loop on the next tick.
    auto table = weak.lock();
    if (!table) co_return;
    auto guard = co_await table->mu.lock();
    if (!guard) co_return;
    for (auto& [key, e] : table->sessions) {
      const auto c = e.window->take_counters();
      touch_reclaim_entry(e.reclaim.id(), c.reserved, c.received, c.sent);
    }
  }
}

bool is_quic_initial(std::span<const std::uint8_t> payload, const SocketAddr& target) {
  // The mask keeps the header form, the fixed bit and the packet type and ignores the low four
  // bits: 0xC3 matches, 0xE3, another packet type, does not. The check for an empty payload must
  // come before the first byte is read.
  return !payload.empty() && (payload[0] & 0xF0) == 0xC0 && target.port() == 443;
}

// Takes one datagram from route decision to session. An existing session just gets it queued; for
// a new flow this call also opens the outbound path and starts the session task.
asio::awaitable<void> serve_proxied_udp(Bytes payload, SocketAddr source, SocketAddr destination,
                                        std::shared_ptr<UdpReplySink> sink,
                                        std::shared_ptr<DataplaneContext> ctx) {
  const auto running = ctx->udp_tasks.hold();
  // Loaded once, so the whole decision is made on one routing state even if a new one is installed
  // meanwhile.
  auto state = ctx->engine->routing_state.load();
  // Most decisions are known at once: only one that has to wait is awaited.
  auto start =
      rules::begin_route_connection(ctx->engine, state, source.port(), to_rules_ip(destination.address()));
  rules::RouteDecision decision;
  if (start.ready())
    decision = std::move(start.decision());
  else
    decision = co_await std::move(start).finish();
  // The address to connect to comes from the decision and can differ from the one the client
  // wrote. Sessions are keyed by it, and only the port is taken over unchanged.
  const SocketAddr target(from_rules_ip(decision.connect), destination.port());
  const UdpSessionKey key{source, target};
  std::optional<asio::ip::address> fake;
  std::optional<std::string> domain;
  if (decision.name_guard) {
    // The address the client used and the name behind it are kept for the flow's registry entry,
    // as the key no longer shows them.
    fake = destination.address();
    domain = decision.name_guard->name.str();
  }
  Kind kind = Kind::Direct;
  std::shared_ptr<UdpSessionTable> table;
  switch (decision.target.kind) {
    case rules::RouteTarget::Kind::Abort:
      co_return;
    case rules::RouteTarget::Kind::Direct: {
      // A name may stand for an address of this machine: the engine sends nothing
      // there for a client that is not this machine's own, nor to loopback for anyone.
      if (ctx->this_machine(target.address()) &&
          (!sink || !sink->may_reach_this_machine() || unmapped_is_loopback(target.address()))) {
        CORVEL_DEBUG(kProxy, "drop udp {} --> {}: an address of this machine", addr_text(source),
                     addr_text(target));
        co_return;
      }
      // The same fallback as in open_outbound, so the table and the stop signal of a session come
      // from the same context.
      auto direct = std::dynamic_pointer_cast<DirectContext>(decision.target.direct);
      table = (direct ? direct : ctx->fallback_direct)->table();
      break;
    }
    case rules::RouteTarget::Kind::Proxy: {
      // Checked before a session is placed, so a dropped packet takes no room in the table. Only
      // the first packets of a QUIC connection to port 443 match; other UDP goes through the
      // proxy.
      if (is_quic_initial(payload, target)) {
        CORVEL_INFO(kProxy, "drop quic packet for {} --- {}", addr_text(source), addr_text(target));
        co_return;
      }
      auto g = std::dynamic_pointer_cast<GroupContext>(decision.target.proxy);
      if (!g) co_return;  // a proxy target this dataplane did not make carries no datagrams
      table = g->table();
      kind = Kind::Proxy;
      break;
    }
    case rules::RouteTarget::Kind::Mesh: {
      auto mesh = mesh_target(decision.target.mesh);
      if (!mesh) co_return;
      if (mesh->path_state() == 2) {
        kind = Kind::MeshP2p;
      } else {
        // Applies to the relayed path only; the peer-to-peer path above carries QUIC as well.
        if (is_quic_initial(payload, target)) co_return;
        kind = Kind::MeshRelay;
      }
      // Both mesh paths share one table, so a running session stays on the path it was opened
      // with, even if the path state changes later.
      table = ctx->mesh_table;
      break;
    }
  }
  // The payload is moved out here, so whatever has to look at it must do so before this line.
  auto placed = co_await place_datagram(*table, key, std::make_shared<const Bytes>(std::move(payload)));
  // Empty both when an existing session took the datagram and when it was dropped; in either case
  // nothing is left to open.
  if (!placed) co_return;
  auto out = co_await open_outbound(kind, key, decision, fake, domain, placed->window, ctx);
  if (!out) {
    co_await remove_session_if_current(table, key, placed->id);
    co_return;
  }
  {
    auto guard = co_await table->mu.lock();
    if (!guard) co_return;
    // The lock was free while the path opened, so the session may have been evicted or replaced;
    // the id shows whether the entry is still ours.
    auto it = table->sessions.find(key);
    if (it != table->sessions.end() && it->second.id == placed->id) {
      // From here the flow's registration lives as long as its table entry, not as long as the
      // session task.
      it->second.tracked = std::move(out->tracked);
      if (auto hook = placed->window->hook_snapshot())
        attach_reclaim_hook(it->second.reclaim.id(), hook->first, hook->second);
    }
    // Also needed after the move above: a moved-from optional still holds a value, and reset
    // empties it.
    out->tracked.reset();  // a replaced session: the connection leaves the registry
  }
  auto ex = co_await asio::this_coro::executor;
  // The wrapper exists for its last two parameters. They live in its coroutine frame, so the hold
  // on the name and the place in the task count last until the session task has ended.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<UdpReplySink> s, SignalReceiver all, SignalReceiver rec,
         std::shared_ptr<DatagramQueue> up, SessionOutbound o, std::shared_ptr<FlowWindow> w,
         std::weak_ptr<UdpSessionTable> t, UdpSessionKey k, std::uint64_t id, std::chrono::milliseconds idle,
         std::optional<rules::FakeIpHold> hold, TaskCount::Hold running) -> asio::awaitable<void> {
        co_await udp_session_task(std::move(s), std::move(all), std::move(rec), std::move(up), std::move(o),
                                  std::move(w), std::move(t), k, id, idle);
      }(std::move(sink), table->close_all_signal(), std::move(placed->reclaim), std::move(placed->uplink),
                                                std::move(*out), std::move(placed->window), table, key,
                                                placed->id, ctx->udp_idle, std::move(decision.name_guard),
                                                ctx->udp_tasks.hold()),
      asio::detached);
}

// The network end of a direct session: sends what the session task queues and passes answers back,
// both within the byte budget of the shared window.
asio::awaitable<void> direct_udp_relay(SocketAddr target, SignalReceiver stop,
                                       std::shared_ptr<DatagramQueue> uplink,
                                       std::shared_ptr<FlowWindow> window,
                                       std::shared_ptr<ReplyQueue> downlink,
                                       std::shared_ptr<DataplaneContext> ctx, TaskCount::Hold running) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  const asio::ip::udp::endpoint to(target.address(), target.port());
  std::error_code ec;
  // Bound by the target's family and connected to it: only the target's answers come back.
  sock.open(to.protocol(), ec);
  if (!ec) {
    // Preparation needs an open descriptor and has to come before connect, while routing options
    // can still influence the connection. A function in the context takes precedence over the
    // default one.
    const int family = to.address().is_v6() ? AF_INET6 : AF_INET;
    if (ctx && ctx->prepare_socket)
      ctx->prepare_socket(sock.native_handle(), family);
    else
      infra::prepare_socket(sock.native_handle(), family);
    sock.connect(to, ec);
  }
  if (ec) {
    // The session task sees its reply queue closed and removes the session, so a failed open needs
    // no other report.
    downlink->close();
    co_return;
  }
  // A receive that finds no datagram then returns would_block and does not stall the thread.
  sock.non_blocking(true, ec);
  auto recv = [&]() -> asio::awaitable<std::pair<std::error_code, Bytes>> {
    for (;;) {
      std::error_code e;
      // Waits for readiness only; the bytes are read afterwards. A wait that is cancelled because
      // another event won has therefore taken nothing from the socket.
      co_await sock.async_wait(asio::ip::udp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, e));
      if (e) co_return std::make_pair(e, Bytes{});
      auto got = receive_whole(sock);
      // Readiness can be reported without a datagram to read, for instance after a bad checksum,
      // so this goes back to waiting.
      if (got.first == asio::error::would_block) continue;
      co_return got;
    }
  };
  for (;;) {
    auto ev = co_await (stop.fired() || uplink->receive() || recv());
    if (ev.index() == 0) break;
    if (ev.index() == 1) {
      auto d = std::get<1>(std::move(ev));
      if (!d) break;
      std::error_code e;
      sock.send(asio::buffer(**d), 0, e);  // a failed send loses that datagram only
      // Returns the reservation made in place_datagram, whether or not the send worked.
      window->release((*d)->size());
      continue;
    }
    auto [e, reply] = std::get<2>(std::move(ev));
    // A connected UDP socket also reports a refused port here, so such a target ends the relay and
    // with it the session.
    if (e) break;
    const std::size_t n = reply.size();
    // Over budget the reply is dropped and the relay goes on, so a slow client loses answers but
    // does not pile up memory.
    if (!window->reserve(n)) continue;
    auto r = downlink->try_send(reply);
    if (r == tavo::async::TrySend::ok) continue;
    // The reply was not queued, so nobody downstream will release its bytes. After a successful
    // send the session task does it.
    window->release(n);
    if (r == tavo::async::TrySend::closed) break;
  }
  // Reached from each way out of the loop; the closed queue is what tells the session task to
  // finish.
  downlink->close();
}

}  // namespace corvel::dataplane
