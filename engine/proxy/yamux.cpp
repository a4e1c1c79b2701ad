/*
 * Carries many proxied streams over one node connection. Opening a carrier races a connection onto
 * a strand, puts a client session on it and starts a pump there, which owns the session. Stream
 * requests travel through a bounded channel to the pump, and the answer returns through a one-shot
 * reply slot. The VLESS request is then written on the new stream, and the stream takes over the
 * carrier handle and its slot, so a carrier lasts as long as something uses it. The pump, its
 * driver and the carrier handle share a state record with the end flag and the first error text.
 */
#include "engine/proxy/yamux.hpp"

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/infra/base/log.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/registry.hpp"
#include "engine/proxy/h2.hpp"
#include "engine/proxy/pool_open.hpp"
#include "engine/proxy/settings.hpp"
#include "engine/proxy/strand_stream.hpp"
#include "engine/proxy/timed.hpp"
#include "engine/proxy/vless.hpp"
#include "lib/yamux/connection.hpp"

namespace corvel::proxy {

namespace reg = corvel::infra::registry;
namespace mem = corvel::infra::memory;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kYamuxTarget = "corvel_proxy::protocol::yamux";

// The VLESS client on a stream: the request is already written; reads skip
// the node's response header. Holds the carrier and the stream's slot.
class VlessOnStream final : public tavo::io::ByteStream {
 public:
  explicit VlessOnStream(std::unique_ptr<tavo::io::ByteStream> inner) : inner_(std::move(inner)) {}
  // Closes the stream first. The members then go in reverse order, so the slot and the carrier
  // handle are released before `inner_` is destroyed.
  ~VlessOnStream() override { inner_->close(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // An empty buffer must not reach the loop, where a read of 0 bytes is taken as the end of the
    // stream.
    if (buf.empty()) co_return 0;
    for (;;) {
      const auto n = co_await inner_->read_some(buf);
      if (n == 0) {
        // An end before the header is complete is raised as an error, so that it is not mistaken
        // for an empty but valid reply.
        if (!filter_.header_done())
          throw std::system_error(std::make_error_code(std::errc::connection_aborted),
                                  "end of stream before the vless response");
        co_return 0;
      }
      // `payload` is a view of what follows the header bytes. If the header took the first 2 of
      // 100 bytes read, it is 98 bytes starting at `buf` + 2; they are moved to the front and 98
      // is returned.
      auto payload = filter_.filter(buf.first(n));
      if (filter_.error() != tavo::reality::VlessError::None)
        throw std::runtime_error(std::string("vless response: ") +
                                 tavo::reality::vless_error_text(filter_.error()));
      // The read held only header bytes. Returning 0 would tell the caller that the stream had
      // ended, so it reads on.
      if (payload.empty()) continue;
      // `memmove` because source and destination overlap.
      if (payload.data() != buf.data()) std::memmove(buf.data(), payload.data(), payload.size());
      co_return payload.size();
    }
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override { return inner_->write_all(buf); }
  asio::awaitable<void> shutdown_write() override { return inner_->shutdown_write(); }
  void close() noexcept override { inner_->close(); }
  // Called once the request is written. Until then the stream keeps neither carrier nor slot, and
  // whoever opens it must hold both.
  void hold(std::shared_ptr<YamuxCarrier> carrier, StreamSlot slot) {
    carrier_ = std::move(carrier);
    slot_ = std::move(slot);
  }

 private:
  std::unique_ptr<tavo::io::ByteStream> inner_;
  tavo::reality::ResponseFilter filter_;
  std::shared_ptr<YamuxCarrier> carrier_;
  StreamSlot slot_;
};

// The first text stays; later ones are ignored, so the original cause is what requesters see.
void set_end_error(YamuxCarrierState& state, std::string text) {
  std::lock_guard lock(state.mu);
  if (state.end_error.empty()) state.end_error = std::move(text);
}
// Returns a copy made under the lock, since the string may be written from the session's strand.
std::string end_error(YamuxCarrierState& state) {
  std::lock_guard lock(state.mu);
  return state.end_error;
}

// Drives the session until it ends, then closes the request channel so that
// queued and later requests see the end.
asio::awaitable<void> drive(std::shared_ptr<tavo::yamux::Connection> conn,
                            std::shared_ptr<YamuxRequestChannel> requests,
                            std::shared_ptr<YamuxCarrierState> state) {
  co_await conn->run();
  const auto e = conn->error();
  // `None` and `Closed` are ordinary ends and leave no text, so requests still queued are dropped
  // instead of answered with an error.
  if (e != tavo::yamux::SessionError::None && e != tavo::yamux::SessionError::Closed) {
    CORVEL_DEBUG(kYamuxTarget, "yamux session ended: {}", tavo::yamux::session_error_text(e));
    set_end_error(*state, tavo::yamux::session_error_text(e));
  }
  // The order matters: the text is stored first, then the flag, then the channel is closed.
  // Whoever sees `ended` finds the text in place, and requests still in the queue are answered
  // from it.
  state->ended = true;
  requests->close();
}

// Streams the node opens are not served: each is dropped (reset) at once.
asio::awaitable<void> drop_inbound(std::shared_ptr<tavo::yamux::Connection> conn) {
  for (;;) {
    auto s = co_await conn->accept();
    if (!s) co_return;
    CORVEL_DEBUG(kYamuxTarget, "dropping a stream the node opened (id {})", s->id());
  }
}

}  // namespace

namespace {

// Serves one open request on the session's strand.
void serve_open(tavo::yamux::Connection& conn, YamuxCarrierState& state, YamuxOpenRequest req,
                const asio::any_io_executor& ex) {
  if (state.ended) {
    // Answered with the end error; without one the request is dropped and
    // its requester sees the reply slot closed.
    if (auto text = end_error(state); !text.empty())
      req.reply.send(YamuxOpenReply(YamuxOpenError{false, std::move(text)}));
    return;
  }
  auto opened = conn.open_stream();
  if (opened.stream) {
    state.streams_opened++;
    // The requester may run on another executor, so it gets a wrapper bound to the strand and not
    // the bare stream.
    req.reply.send(
        YamuxOpenReply(std::make_unique<StrandStream<tavo::yamux::Stream>>(std::move(opened.stream), ex)));
    return;
  }
  // The limit is a passing state: the reply is marked retryable and the session goes on serving.
  if (opened.error == tavo::yamux::OpenError::StreamLimit) {
    req.reply.send(YamuxOpenReply(YamuxOpenError{true, {}}));
    return;
  }
  std::string text = tavo::yamux::open_error_text(opened.error);
  // Any other error finishes the carrier. The text is copied into the state before it is moved
  // into the reply, and `ended` makes later requests get the same text.
  set_end_error(state, text);
  req.reply.send(YamuxOpenReply(YamuxOpenError{false, std::move(text)}));
  state.ended = true;
  conn.close();
}

}  // namespace

// Runs on the carrier's strand together with two helpers it starts: one drives the session, the
// other discards inbound streams. All three hold the session by shared pointer, so none depends on
// the others to keep it alive.
asio::awaitable<void> yamux_conn_pump(std::shared_ptr<tavo::yamux::Connection> conn,
                                      std::shared_ptr<YamuxRequestChannel> requests,
                                      std::shared_ptr<YamuxCarrierState> state) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, drive(conn, requests, state), asio::detached);
  asio::co_spawn(ex, drop_inbound(conn), asio::detached);
  for (;;) {
    std::optional<YamuxOpenRequest> req = co_await requests->receive();
    // The channel is closed either by the last carrier handle going away or by the driver when the
    // session ends; the check after the loop tells the two apart.
    if (!req) break;
    serve_open(*conn, *state, std::move(*req), ex);
  }
  // The carrier is gone (or the session ended): close the session; the driver
  // flushes the go-away and ends.
  if (!state->ended) conn->close();
}

asio::awaitable<std::variant<std::shared_ptr<YamuxCarrier>, VlessError>> open_yamux_carrier(
    const VlessClient& client, std::uint64_t window) {
  using R = std::variant<std::shared_ptr<YamuxCarrier>, VlessError>;
  const StreamTarget target{StreamTarget::Domain{proxy_settings()->yamux_host, 443}};
  // The connection and the session under it live on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Spawned on the strand and not simply awaited, because the race starts its attempts on its own
  // executor. The connection is thereby bound to the strand the session will use, while this
  // coroutine resumes on its caller's executor.
  auto c = co_await asio::co_spawn(strand, race_vless_connect(client, target, kYamuxRegistryKind),
                                   asio::use_awaitable);
  if (auto* e = std::get_if<VlessError>(&c)) co_return R(std::move(*e));
  auto conn_parts = std::get<VlessConnection>(std::move(c));
  tavo::yamux::Config cfg;
  cfg.max_streams = kYamuxStreams;
  // Raises a smaller window to the minimum: 1048576 becomes 2097152, while 4194304 stays as it is.
  cfg.max_connection_receive_window = std::max<std::uint64_t>(window, kYamuxMinWindow);
  cfg.read_after_close = true;
  cfg.split_send_size = 16384;
  auto conn = tavo::yamux::Connection::create(std::move(conn_parts.stream), tavo::yamux::Mode::Client, cfg);
  auto requests = std::make_shared<YamuxRequestChannel>(kYamuxRequestQueue);
  auto state = std::make_shared<YamuxCarrierState>();
  asio::any_io_executor ex = strand;
  // The pump gets the session but the carrier handle does not; the handle reaches it only through
  // the channel and the state. A reference to the session in the carrier would not be needed to
  // end it, since closing the channel does that.
  asio::co_spawn(ex, yamux_conn_pump(conn, requests, state), asio::detached);
  co_return R(std::make_shared<YamuxCarrier>(requests, state, conn_parts.registry_id, ex));
}

// `carrier` is a reference used across waits, so the caller must hold the carrier until the reply
// is in.
asio::awaitable<YamuxOpenReply> open_yamux_stream_request(const YamuxCarrier& carrier) {
  // Named members, not a structured binding: the receiver must live in the
  // coroutine frame across the waits.
  auto slot = tavo::async::OneShot<YamuxOpenReply>::make();
  tavo::async::OneShotReceiver<YamuxOpenReply> rx = std::move(slot.second);
  YamuxOpenRequest request{std::move(slot.first)};
  // A full queue is waited out; the request itself never crosses a wait.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // The same request is offered again after a full queue, which relies on `try_send` leaving it
    // intact unless it was accepted. A waiter has no place in the queue: it tries again every 5
    // ms, and another requester may get in first.
    const auto sent = carrier.requests()->try_send(request);
    if (sent == tavo::async::TrySend::ok) break;
    if (sent == tavo::async::TrySend::closed)
      co_return YamuxOpenReply(YamuxOpenError{false, std::string(kYamuxRequestClosed)});
    pause.expires_after(5ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto reply = co_await rx.receive();
  // The reply slot was dropped unanswered, as `serve_open` does when the session ended without an
  // error text.
  if (!reply) co_return YamuxOpenReply(YamuxOpenError{false, std::string(kYamuxResponseClosed)});
  co_return std::move(*reply);
}

asio::awaitable<YamuxStreamOutcome> open_yamux_stream(const YamuxCarrier& carrier) {
  // The ten seconds cover both waiting for room in the queue and waiting for the answer.
  auto reply = co_await timed(open_yamux_stream_request(carrier), 10s);
  if (!reply) co_return YamuxStreamOutcome(YamuxError::open_timeout());
  if (auto* s = std::get_if<std::unique_ptr<tavo::io::ByteStream>>(&*reply))
    co_return YamuxStreamOutcome(YamuxOpened{std::move(*s)});
  auto& err = std::get<YamuxOpenError>(*reply);
  if (err.retryable) {
    // Goes once through the executor before reporting the refusal, so that a caller trying again
    // at once lets other work run in between.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return YamuxStreamOutcome(YamuxRefused{});
  }
  co_return YamuxStreamOutcome(YamuxError::io(err.fatal));
}

// Success means that the request was written, not that the node accepted it. The response header
// is checked by the first reads, so a bad answer shows up there.
asio::awaitable<std::variant<std::unique_ptr<tavo::io::ByteStream>, YamuxError>> vless_request_on_stream(
    std::unique_ptr<tavo::io::ByteStream> stream, const tavo::reality::UserId& user, StreamTarget target,
    tavo::reality::VlessCommand command) {
  using R = std::variant<std::unique_ptr<tavo::io::ByteStream>, YamuxError>;
  Bytes header;
  if (auto e = tavo::reality::encode_request(header, user, command, to_vless_target(target));
      e != tavo::reality::VlessError::None)
    co_return R(YamuxError::io(tavo::reality::vless_error_text(e)));
  // Takes the header by value, so its bytes live in the writing coroutine's frame for as long as
  // the write needs them. Exceptions become text here, which keeps them apart from a time-out.
  auto write = [](tavo::io::ByteStream& s, Bytes h) -> asio::awaitable<std::optional<std::string>> {
    try {
      co_await s.write_all(h);
      co_return std::nullopt;
    } catch (const std::exception& e) {
      co_return std::optional<std::string>(e.what());
    }
  };
  // Two optionals are nested: an empty outer one is a time-out, an empty inner one is success, and
  // a text inside is the write error.
  auto written = co_await timed(write(*stream, std::move(header)), 10s);
  if (!written) co_return R(YamuxError::open_timeout());
  if (*written) co_return R(YamuxError::io(**written));
  co_return R(std::make_unique<VlessOnStream>(std::move(stream)));
}

namespace {

// The VLESS request on an opened stream; the proxied stream holds the
// carrier and the slot.
asio::awaitable<std::variant<YamuxProxied, YamuxError>> finish_stream(
    std::unique_ptr<tavo::io::ByteStream> opened, std::shared_ptr<YamuxCarrier> carrier, StreamSlot slot,
    const tavo::reality::UserId& user, StreamTarget target, tavo::reality::VlessCommand command) {
  using R = std::variant<YamuxProxied, YamuxError>;
  // On failure the carrier handle and the slot are still parameters of this coroutine and are
  // released with its frame.
  auto v = co_await vless_request_on_stream(std::move(opened), user, std::move(target), command);
  if (auto* e = std::get_if<YamuxError>(&v)) co_return R(std::move(*e));
  auto raw = std::get<std::unique_ptr<tavo::io::ByteStream>>(std::move(v));
  // The cast holds only because `vless_request_on_stream` returns a `VlessOnStream` on success; a
  // change of type there must be matched here.
  auto* vs = static_cast<VlessOnStream*>(raw.get());
  // Read before the carrier is moved away on the next line.
  const auto id = carrier->registry_id();
  vs->hold(std::move(carrier), std::move(slot));
  co_return R(YamuxProxied{std::move(raw), id});
}

}  // namespace

asio::awaitable<std::variant<YamuxProxied, YamuxError>> open_yamux_stream_on(
    PooledCarrier carrier, const tavo::reality::UserId& user, StreamTarget target) {
  using R = std::variant<YamuxProxied, YamuxError>;
  // Unchecked: the caller must pass a carrier that really is a `YamuxCarrier`.
  auto yc = std::static_pointer_cast<YamuxCarrier>(carrier.carrier);
  // Taken before the stream is opened, so the record counts this stream while the open is pending;
  // the error returns give it back by dropping it.
  auto slot = take_stream_slot(carrier.record, RequestKind::Dns, std::nullopt, false);
  auto opened = co_await open_yamux_stream(*yc);
  if (auto* e = std::get_if<YamuxError>(&opened)) co_return R(std::move(*e));
  // A refusal is final here, because the caller asked for this very carrier and no other is tried.
  if (std::holds_alternative<YamuxRefused>(opened)) co_return R(YamuxError::io(std::string(kYamuxProbeRefused)));
  co_return co_await finish_stream(std::get<YamuxOpened>(std::move(opened)).stream, std::move(yc),
                                   std::move(slot), user, std::move(target), tavo::reality::VlessCommand::Tcp);
}

asio::awaitable<std::variant<YamuxProxied, YamuxError>> open_via_yamux(
    const VlessClient& client, CarrierPool& pool, StreamTarget target, RequestKind kind,
    std::optional<std::string> spread_key, tavo::reality::VlessCommand command) {
  using Used = std::variant<YamuxProxied, YamuxError, AnotherPass<YamuxError>>;
  auto build = [&client]() -> asio::awaitable<std::variant<std::shared_ptr<Carrier>, YamuxError>> {
    auto built = co_await open_yamux_carrier(client, std::max<std::uint64_t>(connection_window_figure(), kYamuxMinWindow));
    if (auto* err = std::get_if<VlessError>(&built)) co_return YamuxError::of(*err);
    co_return std::shared_ptr<Carrier>(std::get<std::shared_ptr<YamuxCarrier>>(std::move(built)));
  };
  // May run for several passes. Its captures refer to this function's parameters, which stay alive
  // because the pool call is awaited below.
  auto use = [&](CarrierLease lease) -> asio::awaitable<Used> {
    auto carrier = std::static_pointer_cast<YamuxCarrier>(lease.carrier.carrier);
    auto opened = co_await open_yamux_stream(*carrier);
    if (std::holds_alternative<YamuxRefused>(opened)) {
      // Full, not broken: a carrier with other streams stays, marked.
      lease.slot.release();
      // The own slot is released first so that it does not count. With three other streams the
      // count reads 3 and the carrier is marked; with none it reads 0, and a carrier that refuses
      // while empty is removed.
      if (lease.carrier.record->streams.load() > 0) {
        mark_carrier_saturated(*lease.carrier.record);
        pool.counters().marked++;
      } else {
        pool.remove_carrier(lease.carrier.carrier);
        pool.counters().removed++;
      }
      co_return Used(AnotherPass<YamuxError>{});
    }
    if (auto* e = std::get_if<YamuxError>(&opened)) {
      // A time-out or a session error takes the carrier out of the pool. Streams already running
      // on it keep their own handles.
      pool.remove_carrier(lease.carrier.carrier);
      co_return Used(AnotherPass<YamuxError>{std::move(*e)});
    }
    // `target` is copied, not moved, since a later pass may need it again.
    auto finished = co_await finish_stream(std::get<YamuxOpened>(std::move(opened)).stream, std::move(carrier),
                                           std::move(lease.slot), client.user_id, target, command);
    // A failed request write ends the whole open: no further pass is asked for, and the carrier is
    // not removed here.
    if (auto* e = std::get_if<YamuxError>(&finished)) co_return Used(std::move(*e));
    co_return Used(std::get<YamuxProxied>(std::move(finished)));
  };
  co_return co_await open_through_pool<YamuxProxied, YamuxError>(
      pool, kind, std::move(spread_key), YamuxError::io(std::string(kNoYamuxCarrier)),
      YamuxError::io(std::string(kYamuxAllRefused)), std::move(build), std::move(use));
}

}  // namespace corvel::proxy
