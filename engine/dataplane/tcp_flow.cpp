// TCP flows: the route decision, the direct connection, proxy streams, mesh
// streams, and the two-direction relay with adaptive buffers.
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "engine/dataplane/flows.hpp"
#include "engine/dataplane/poll_await.hpp"
#include "engine/dataplane/shards.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/infra/base/socket_hook.hpp"
#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/registry/data_collection.hpp"
#include "lib/async/select.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::dataplane {
namespace {

namespace reg = corvel::infra::registry;
using namespace tavo::async::awaitable_operators;
constexpr const char* kDirect = "corvel_dataplane::direct";
constexpr const char* kProxy = "corvel_dataplane::proxy";
constexpr const char* kMeshOutbound = "corvel_core::mesh::outbound";
constexpr std::size_t kToClientMax = 23360;
constexpr std::size_t kFromClientMax = 46720;

std::vector<std::string> node_names(const std::shared_ptr<rules::ClientGroup>& g, ProxyOutbound* out) {
  if (out) return out->clients_snapshot();
  std::vector<std::string> names;
  if (g)
    for (const auto& n : g->node_names()) names.emplace_back(n.view());
  return names;
}

void record_flow_capture(bool tcp, const SocketAddr& source, const SocketAddr& target,
                         std::optional<std::vector<std::string>> nodes) {
  reg::record_flow(reg::FlowRecord{tcp, source, target, std::move(nodes)});
}

RejectReason reason_of(const std::error_code& ec) {
  if (ec == asio::error::network_unreachable) return RejectReason::NetworkUnreachable;
  if (ec == asio::error::host_unreachable) return RejectReason::HostUnreachable;
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset)
    return RejectReason::ConnectionReset;
  return RejectReason::HostUnreachable;
}

// Readiness without a buffer, for the two kinds of stream a direct flow relays: a kernel
// socket (a one-byte peek) and a netstack connection. Any other stream is read into the
// direction's buffer at once, which then waits in its read.
bool read_would_wait(ByteStream& s) {
  if (auto* n = dynamic_cast<NetstackByteStream*>(&s)) return n->read_would_wait();
  if (auto* t = dynamic_cast<tavo::io::TcpStream*>(&s)) {
    std::uint8_t byte;
    const auto r = ::recv(t->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

asio::awaitable<void> wait_readable(ByteStream& s) {
  if (auto* n = dynamic_cast<NetstackByteStream*>(&s)) {
    co_await n->wait_readable();
  } else if (auto* t = dynamic_cast<tavo::io::TcpStream*>(&s)) {
    auto [ec] = co_await t->socket().async_wait(asio::socket_base::wait_read, tavo::io::use_nothrow);
    // Any other error is the read's to report.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  }
}

// One direction of the relay. An idle direction holds no buffer: before its first read,
// and after a read that did not fill the buffer, it gives the buffer back and waits for
// its source without one when a read would wait.
asio::awaitable<std::uint64_t> relay_pump(ByteStream& src, ByteStream& dst, std::size_t max) {
  infra::memory::ForwardBuffer buf(max);
  std::uint64_t total = 0;
  bool drained = true;
  for (;;) {
    if (drained && read_would_wait(src)) {
      buf.release_block();
      co_await wait_readable(src);
    }
    buf.maybe_grow();
    const auto block = buf.buffer_block();
    const std::size_t cap = std::min(block.size(), buf.size());
    const std::size_t n = co_await src.read_some(std::span<std::uint8_t>(block.data(), cap));
    if (n == 0) break;
    buf.note_read(n);
    total += n;
    co_await dst.write_all(std::span<const std::uint8_t>(block.data(), n));
    drained = n < cap;
  }
  co_await dst.shutdown_write();
  co_return total;
}

}  // namespace

const char* reject_reason_name(RejectReason r) {
  switch (r) {
    case RejectReason::NetworkUnreachable:
      return "NetworkUnreachable";
    case RejectReason::HostUnreachable:
      return "HostUnreachable";
    case RejectReason::ConnectionReset:
      return "ConnectionReset";
  }
  return "HostUnreachable";
}

Bytes encode_stream_open(std::uint8_t proto, std::uint16_t src_port, std::uint16_t dst_port) {
  tavo::msgpack::Writer w;
  w.map_header(3);
  w.str("proto");
  w.uint(proto);
  w.str("src_port");
  w.uint(src_port);
  w.str("dst_port");
  w.uint(dst_port);
  Bytes body = w.take();
  Bytes out;
  out.reserve(body.size() + 2);
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

asio::awaitable<void> write_stream_open(ByteStream& stream, std::uint8_t proto, std::uint16_t src_port,
                                        std::uint16_t dst_port) {
  const Bytes header = encode_stream_open(proto, src_port, dst_port);
  co_await stream.write_all(header);
}

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> relay_streams(ByteStream& upstream,
                                                                       ByteStream& ingress) {
  // Direction B (from the client) runs as a task of its own on this strand, direction A
  // here: a flow holds no group of parallel waits. A direction that fails closes both
  // streams, so that the other one ends at once. B uses the streams, so this waits for its
  // end whatever ends A, a cancellation of this task included.
  struct Join {
    std::shared_ptr<PollSignal> ended_signal = std::make_shared<PollSignal>();
    bool ended = false;
    std::uint64_t total = 0;
    std::exception_ptr error;
  };
  auto join = std::make_shared<Join>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, relay_pump(ingress, upstream, kFromClientMax),
                 [join, &upstream, &ingress](std::exception_ptr e, std::uint64_t n) {
                   join->ended = true;
                   join->total = n;
                   join->error = e;
                   if (e) {
                     upstream.close();
                     ingress.close();
                   }
                   join->ended_signal->wake();
                 });
  std::uint64_t a = 0;
  std::exception_ptr a_error;
  bool b_failed_first = false;
  try {
    a = co_await relay_pump(upstream, ingress, kToClientMax);
  } catch (...) {
    a_error = std::current_exception();
    b_failed_first = join->ended && join->error;
    if (!join->ended) {
      upstream.close();
      ingress.close();
    }
  }
  while (!join->ended) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      // Cancelled from outside: the streams close, B ends, and the wait for it goes on.
      upstream.close();
      ingress.close();
      co_await asio::this_coro::reset_cancellation_state();
    }
    co_await join->ended_signal->wait();
  }
  if (b_failed_first) std::rethrow_exception(join->error);
  if (a_error) std::rethrow_exception(a_error);
  if (join->error) std::rethrow_exception(join->error);
  co_return std::make_pair(a, join->total);
}

asio::awaitable<void> serve_direct(std::unique_ptr<TcpIngress> ingress, SocketAddr source, SocketAddr target,
                                   std::optional<asio::ip::address> fake, std::optional<std::string> domain,
                                   std::shared_ptr<DirectContext> direct, std::shared_ptr<DataplaneContext> ctx,
                                   [[maybe_unused]] std::optional<rules::FakeIpHold> hold) {
  // The use of a synthetic address (`hold`) lasts as long as the flow.
  // A name may stand for an address of this machine: the engine does not dial it
  // for a client that is not this machine's own, nor loopback for anyone: a local
  // service there would take the engine's user for the application's.
  if (ctx->this_machine(target.address()) &&
      (!ingress->may_reach_this_machine() || unmapped_is_loopback(target.address()))) {
    CORVEL_WARN(kDirect, "refused direct connection {} --> {}: an address of this machine", addr_text(source),
                addr_text(target));
    co_await ingress->reject(RejectReason::HostUnreachable);
    co_return;
  }
  reg::FlowHandle flow(0, reg::FlowMode::direct());
  reg::set_flow_local_addr(flow.id(), source);
  reg::set_flow_remote_addr(flow.id(), target);
  reg::set_flow_fakeip(flow.id(), fake, domain);
  reg::set_flow_status(flow.id(), 1);
  auto stop = direct->stop_signal();

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  std::error_code ec;
  sock.open(target.protocol(), ec);
  if (ec) {
    // Out of descriptors and the like: this flow is refused, the others go on.
    CORVEL_ERROR(kDirect, "failed to connect to {}: {}", addr_text(target), ec.message());
    co_await ingress->reject(RejectReason::HostUnreachable);
    co_return;
  }
  const int family = target.address().is_v6() ? AF_INET6 : AF_INET;
  if (ctx->prepare_socket)
    ctx->prepare_socket(sock.native_handle(), family);
  else
    infra::prepare_socket(sock.native_handle(), family);

  auto connect = [&]() -> asio::awaitable<std::error_code> {
    std::error_code e;
    co_await sock.async_connect(target, asio::redirect_error(asio::use_awaitable, e));
    co_return e;
  };
  auto timeout = [&]() -> asio::awaitable<void> {
    co_await dataplane_clock().sleep_for(ctx->connect_timeout);
  };
  auto outcome = co_await (stop.fired() || timeout() || connect());
  if (outcome.index() == 0) {
    CORVEL_WARN(kDirect, "shutdown signal received when connect to {}", addr_text(target));
    co_await ingress->reject(RejectReason::NetworkUnreachable);
    co_return;
  }
  if (outcome.index() == 1) {
    CORVEL_ERROR(kDirect, "connection timeout for tcp to {}", addr_text(target));
    co_await ingress->reject(RejectReason::HostUnreachable);
    co_return;
  }
  if (auto e = std::get<2>(outcome)) {
    CORVEL_ERROR(kDirect, "failed to connect to {}: {}", addr_text(target), e.message());
    co_await ingress->reject(reason_of(e));
    co_return;
  }
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  auto client = co_await ingress->accept();
  if (!client) co_return;
  CORVEL_INFO(kDirect, "direct connection establish: {} --> {}", addr_text(source), addr_text(target));
  reg::set_flow_status(flow.id(), 2);
  record_flow_capture(true, source, target, std::nullopt);
  reg::set_flow_status(flow.id(), 3);

  tavo::io::TcpStream upstream(std::move(sock));
  // The shutdown ends the relay by closing both streams, whose waits then fail at once: no
  // task waits on the signal beside the relay. The closing runs on the flow's strand, and
  // only while the relay runs.
  struct Relaying {
    bool live = true;
    bool stopped = false;
    ByteStream* up;
    ByteStream* down;
  };
  auto relaying = std::make_shared<Relaying>(Relaying{true, false, &upstream, client.get()});
  auto on_stop = stop.on_fired([relaying, ex] {
    asio::post(ex, [relaying] {
      if (!relaying->live) return;
      relaying->stopped = true;
      relaying->up->close();
      relaying->down->close();
    });
  });
  try {
    co_await relay_streams(upstream, *client);
  } catch (const std::exception&) {
    // A failed direction ends the flow; nothing more to say.
  }
  relaying->live = false;
  on_stop.reset();
  if (relaying->stopped)
    CORVEL_INFO(kDirect, "shutdown signal received when serve {}", addr_text(target));
  else
    CORVEL_INFO(kDirect, "connection serve finish");
  upstream.close();
  client->close();
}

namespace {

asio::awaitable<void> report_stream_traffic(std::weak_ptr<reg::FlowHandle> flow, ProxyStream* stream,
                                            std::shared_ptr<ProxyTraffic> traffic, std::uint64_t reclaim_id,
                                            std::shared_ptr<bool> alive) {
  // The last second's bytes are the speeds; the totals add them up over the flow's life.
  std::uint64_t total_first = 0, total_second = 0;
  for (;;) {
    co_await dataplane_clock().sleep_for(std::chrono::seconds(1));
    auto f = flow.lock();
    if (!f || !*alive) co_return;
    reg::set_flow_backlog(f->id(), stream->buffered_inbound());
    const auto first = traffic ? traffic->take_first() : 0;
    const auto second = traffic ? traffic->take_second() : 0;
    total_first += first;
    total_second += second;
    reg::set_flow_traffic(f->id(), first, second, total_first, total_second);
    touch_reclaim_entry(reclaim_id, stream->buffered_outbound(), second, first);
  }
}

asio::awaitable<void> serve_proxy_stream(SocketAddr target, std::shared_ptr<reg::FlowHandle> flow,
                                         SignalReceiver stop, SignalReceiver reclaim,
                                         ReclaimRegistration registration,
                                         std::unique_ptr<ProxyStream> upstream,
                                         std::unique_ptr<ByteStream> client, std::shared_ptr<bool> alive,
                                         [[maybe_unused]] std::optional<rules::FakeIpHold> hold) {
  // The use of a synthetic address (`hold`) lasts as long as the relay.
  // The stream leaves the reclaim registry and the reporter lets go of it before the stream
  // goes, on every way this task ends: its own end, or its frame destroyed with the runtime.
  // (A local: destroyed before the parameters that own the stream.)
  struct Ending {
    ReclaimRegistration registration;
    std::shared_ptr<bool> alive;
    ~Ending() {
      *alive = false;
      registration.reset();
    }
  } ending{std::move(registration), alive};
  reg::set_flow_status(flow->id(), 3);
  auto relay = [&]() -> asio::awaitable<void> {
    try {
      co_await relay_streams(*upstream, *client);
    } catch (const std::exception&) {
    }
  };
  auto r = co_await (stop.fired() || reclaim.fired() || relay());
  switch (r.index()) {
    case 0:
      CORVEL_INFO(kProxy, "shutdown signal received when serve {}", addr_text(target));
      break;
    case 1:
      CORVEL_INFO(kProxy, "proxy stream reclaimed under memory pressure: {}", addr_text(target));
      break;
    default:
      CORVEL_INFO(kProxy, "connection serve finish");
      break;
  }
  *alive = false;
  ending.registration.reset();
  upstream->close();
  client->close();
}

// Decisions one flow makes at most while rebuilds keep replacing the routing under it.
constexpr int kMaxDecisions = 8;
// How long a connection whose group went waits for the rebuild to retire its state.
constexpr std::chrono::seconds kRebuildWait{5};

}  // namespace

asio::awaitable<void> serve_proxied_tcp(SocketAddr source, SocketAddr destination,
                                        std::unique_ptr<TcpIngress> ingress,
                                        std::shared_ptr<DataplaneContext> ctx) {
  auto state = ctx->engine->routing_state.load();
  // A rebuild of the routing (a node pinned, new rules, a network change) retires the state
  // this flow decided on and stops its contexts. While the handshake is still held nothing
  // has reached the client: the flow decides again on the state that replaced it, so a
  // connection opened during a switch goes through the new choice instead of being refused.
  // Only a stop without a newer state (the engine going down) refuses it.
  for (int decisions = 1;; ++decisions) {
    const auto decided_again = [&] {
      auto now = ctx->engine->routing_state.load();
      if (!now || now == state || decisions >= kMaxDecisions) return false;
      state = std::move(now);
      return true;
    };
    // Most decisions are known at once: only one that has to wait is awaited.
    auto start =
        rules::begin_route_connection(ctx->engine, state, std::nullopt, to_rules_ip(destination.address()));
    rules::RouteDecision decision;
    if (start.ready())
      decision = std::move(start.decision());
    else
      decision = co_await std::move(start).finish();
    const SocketAddr target(from_rules_ip(decision.connect), destination.port());
    std::optional<asio::ip::address> fake;
    std::optional<std::string> domain;
    if (decision.name_guard) {
      fake = destination.address();
      domain = decision.name_guard->name.str();
    }
    auto ex = co_await asio::this_coro::executor;
    switch (decision.target.kind) {
      case rules::RouteTarget::Kind::Abort:
        co_await ingress->reject(RejectReason::NetworkUnreachable);
        co_return;
      case rules::RouteTarget::Kind::Direct: {
        auto direct = std::dynamic_pointer_cast<DirectContext>(decision.target.direct);
        if (!direct) direct = ctx->fallback_direct;
        asio::co_spawn(ex,
                       serve_direct(std::move(ingress), source, target, fake, domain, std::move(direct), ctx,
                                    std::move(decision.name_guard)),
                       asio::detached);
        co_return;
      }
      case rules::RouteTarget::Kind::Proxy: {
        auto proxy_ctx = std::dynamic_pointer_cast<GroupContext>(decision.target.proxy);
        auto group = decision.target.proxy ? decision.target.proxy->group.lock() : nullptr;
        auto outbound = proxy_outbound(group);
        if (!group || !outbound) {
          // New rules replace the groups before the rebuild swaps in the state over them: a
          // state whose group is gone while it is still the current one is about to be
          // retired. The connection waits for that (bounded) and decides on the new state.
          if (proxy_ctx && !proxy_ctx->stop_signal().raised()) {
            CORVEL_DEBUG(kProxy, "group gone while the routing is rebuilt, {} waits for the new routing",
                         addr_text(target));
            const auto stop = proxy_ctx->stop_signal();
            co_await (stop.fired() || dataplane_clock().sleep_for(kRebuildWait));
          }
          if (decided_again()) continue;
          CORVEL_WARN(kProxy, "proxy shutdown, connection lost for {}", addr_text(target));
          co_await ingress->reject(RejectReason::NetworkUnreachable);
          co_return;
        }
        const auto nodes = node_names(group, outbound.get());
        auto flow = std::make_shared<reg::FlowHandle>(0, reg::FlowMode::proxy(nodes));
        reg::set_flow_local_addr(flow->id(), source);
        reg::set_flow_remote_addr(flow->id(), target);
        reg::set_flow_fakeip(flow->id(), fake, domain);
        reg::set_flow_status(flow->id(), 1);
        SignalReceiver stop = proxy_ctx ? proxy_ctx->stop_signal() : ctx->fallback_direct->stop_signal();
        if (stop.raised()) {
          if (decided_again()) continue;
          CORVEL_INFO(kProxy, "proxy shutdown while connecting {}", addr_text(target));
          co_await ingress->reject(RejectReason::NetworkUnreachable);
          co_return;
        }
        auto opened = co_await (stop.fired() ||
                                outbound->start_proxy_stream(target, domain, decision.resolve_at_node != 0));
        if (opened.index() == 0) {
          if (decided_again()) {
            CORVEL_INFO(kProxy, "routing replaced while connecting {}, deciding again", addr_text(target));
            continue;
          }
          CORVEL_INFO(kProxy, "proxy shutdown while connecting {}", addr_text(target));
          co_await ingress->reject(RejectReason::NetworkUnreachable);
          co_return;
        }
        auto result = std::move(std::get<1>(opened));
        if (auto* err = std::get_if<std::string>(&result)) {
          CORVEL_ERROR(kProxy, "proxy stream error: {}", *err);
          co_await ingress->reject(RejectReason::HostUnreachable);
          co_return;
        }
        auto upstream = std::move(std::get<0>(result));
        auto client = co_await ingress->accept();
        if (!client) {
          upstream->close();
          co_return;
        }
        reg::set_flow_status(flow->id(), 2);
        reg::set_flow_node(flow->id(), upstream->carrier_description());
        reg::set_flow_carrier(flow->id(), upstream->carrier());
        record_flow_capture(true, source, target, nodes);
        SignalSender reclaim;
        auto reclaim_rx = reclaim.subscribe();
        ReclaimRegistration registration(register_reclaim_stream(
            upstream->reclaim_descriptor(), upstream->reclaim_hook(), std::move(reclaim)));
        const auto reclaim_id = registration.id();
        auto alive = std::make_shared<bool>(true);
        ProxyStream* raw = upstream.get();
        // The reporter reads the stream only while the relay task holds it (`alive`).
        asio::co_spawn(ex, report_stream_traffic(flow, raw, raw->traffic(), reclaim_id, alive),
                       asio::detached);
        asio::co_spawn(ex,
                       serve_proxy_stream(target, std::move(flow), std::move(stop), std::move(reclaim_rx),
                                          std::move(registration), std::move(upstream), std::move(client),
                                          alive, std::move(decision.name_guard)),
                       asio::detached);
        co_return;
      }
      case rules::RouteTarget::Kind::Mesh: {
        auto mesh = mesh_target(decision.target.mesh);
        if (!mesh) {
          co_await ingress->reject(RejectReason::NetworkUnreachable);
          co_return;
        }
        if (mesh->path_state() == 2) {
          std::unique_ptr<ByteStream> peer;
          try {
            peer = co_await mesh->open_p2p_stream();
            if (peer) co_await write_stream_open(*peer, 1, source.port(), target.port());
          } catch (const std::exception&) {
            peer.reset();
          }
          if (peer) {
            reg::FlowHandle flow(0, reg::FlowMode::mesh(true));
            reg::set_flow_remote_addr(flow.id(), target);
            auto client = co_await ingress->accept();
            if (!client) co_return;
            // Each direction has its own half of the client stream, so neither waits for the other.
            try {
              co_await relay_streams(*peer, *client);
            } catch (const std::exception&) {
            }
            peer->close();
            client->close();
            co_return;
          }
          CORVEL_WARN(kMeshOutbound, "mesh p2p stream to {} failed, falling back to relay",
                      addr_text(target));
        }
        co_await mesh->open_mesh_tcp(source, target, std::move(ingress));
        co_return;
      }
    }
  }
}

}  // namespace corvel::dataplane
