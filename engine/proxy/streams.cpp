/*
 * Opens TCP and mesh streams, UDP lanes and DNS queries through one proxy client, choosing the
 * path by its transport kind. Outside QUIC, a TCP or mesh stream is handed over as the near end of
 * an in-memory pipe, wrapped in a byte counter, while a spawned relay copies between the far end
 * and the carrier. A UDP lane is a chain of bounded channels joined by tasks; closing one link
 * closes the next, so an end at either side reaches the other. The connectivity probe runs a DNS
 * query and then an HTTP request through the same helpers.
 */
#include "engine/proxy/streams.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "engine/infra/base/log.hpp"
#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/registry/health.hpp"
#include "engine/proxy/h2.hpp"
#include "engine/proxy/settings.hpp"
#include "engine/proxy/timed.hpp"
#include "engine/proxy/vless.hpp"
#include "engine/proxy/yamux.hpp"
#include "engine/proxy/quic_lane.hpp"
#include "engine/proxy/udp_forward.hpp"
#include "lib/async/detail/waiters.hpp"
#include "lib/async/owned_tasks.hpp"
#include "lib/async/select.hpp"
#include "lib/dns/message.hpp"

namespace corvel::proxy {

namespace reg = corvel::infra::registry;
namespace mem = corvel::infra::memory;
using tavo::async::OwnedTasks;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kClientTarget = "corvel_proxy::client";
constexpr std::string_view kH2Target = "corvel_proxy::protocol::h2";
constexpr std::string_view kYamuxTarget = "corvel_proxy::protocol::yamux";
constexpr std::string_view kPumpTarget = "corvel_proxy::protocol::pump";

// ---- stream pipe ----
struct PipeDirection {
  // Guards the fields below. The two ends of a pipe may run on different executors, as the relay
  // does on its strand and the flow on its own.
  std::mutex mu;
  std::deque<std::uint8_t> buf;
  bool write_closed = false;  // the writer shut down or was dropped
  // Set when the reading end closes: later writes then fail with broken_pipe instead of filling a
  // buffer that has no reader.
  bool reader_gone = false;
  // A wake-up hands over no bytes; the woken coroutine looks at the state again under the lock.
  tavo::async::detail::WaiterQueue readers, writers;
};

// One end of the pipe: in_ is the direction it reads and out_ the one it writes, and the other end
// holds the same two crosswise. Reads and writes try once under the direction's lock and wait only
// when that fails.
class PipeEnd final : public ByteStream {
 public:
  PipeEnd(asio::any_io_executor ex, std::shared_ptr<PipeDirection> in, std::shared_ptr<PipeDirection> out,
          std::size_t cap)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), cap_(cap) {}
  ~PipeEnd() override { close(); }
  asio::any_io_executor get_executor() override { return ex_; }

  // Takes what is buffered (at most dst's size) or sees the end; false when it
  // has to wait. A writer waiting for room is woken once the buffer is down to
  // half its capacity, not after every piece a reader takes: one wake-up of the
  // writer refills at least half the buffer.
  bool take(std::span<std::uint8_t> dst, std::size_t& n, bool& end) {
    // The caller holds in_->mu. Buffered bytes are looked at before the end mark, so what was
    // written ahead of a shutdown is still delivered.
    auto& in = *in_;
    if (!in.buf.empty()) {
      n = std::min(dst.size(), in.buf.size());
      std::copy_n(in.buf.begin(), n, dst.begin());
      in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<std::ptrdiff_t>(n));
      // With a capacity of 1000, a full buffer from which 400 are read stays at 600 and wakes
      // nobody; the next 200 bring it to 400 and do. While reading goes on this point is reached,
      // since a reader waits only on an empty buffer.
      if (in.buf.size() <= cap_ / 2) in.writers.wake_all();
      return true;
    }
    if (in.write_closed || in.reader_gone) {
      end = true;
      return true;
    }
    return false;
  }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> dst) override {
    // An empty dst returns at once, so a 0 here says nothing about the end of the stream.
    if (dst.empty()) co_return 0;
    for (;;) {
      std::size_t n = 0;
      bool end = false;
      {
        // What is there already is taken without a trip through the scheduler.
        std::lock_guard lock(in_->mu);
        if (take(dst, n, end)) co_return n;
      }
      std::error_code ec;
      co_await tavo::async::detail::async_wait(
          asio::redirect_error(asio::use_awaitable, ec), [&](tavo::async::detail::CompletionPtr c) {
            // The state is checked again under the same lock that covers the push. Otherwise bytes
            // put in after the first check but before the waiter is queued would wake nobody, and
            // the reader could sleep although data is there.
            std::lock_guard lock(in_->mu);
            if (take(dst, n, end))
              c->complete({});
            else
              in_->readers.push(std::move(c));
          });
      // Tested before ec: bytes taken inside the wait have already left the buffer and would be
      // lost if a cancellation were thrown first. After a plain wake-up neither n nor end is set
      // and the loop tries again.
      if (n || end) co_return n;
      if (ec) throw std::system_error(asio::error::operation_aborted);
    }
  }

  // Puts as much of src as fits; false when the buffer is full. A reader is woken
  // only when the buffer was empty (one waiting on a non-empty buffer cannot be).
  bool put(std::span<const std::uint8_t>& src, bool& broken) {
    // The caller holds out_->mu. True means that there is no need to wait: either src was
    // shortened by what fitted, or broken was set.
    auto& out = *out_;
    if (out.reader_gone || out.write_closed) {
      broken = true;
      return true;
    }
    if (out.buf.size() >= cap_) return false;
    // With a capacity of 1000, 900 buffered and 300 to write, 100 go in and src keeps 200 for the
    // next round.
    const auto n = std::min(src.size(), cap_ - out.buf.size());
    const bool was_empty = out.buf.empty();
    out.buf.insert(out.buf.end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
    src = src.subspan(n);
    if (was_empty) out.readers.wake_all();
    return true;
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> src) override {
    // put shortens src on each successful pass, so a long write goes through in pieces as the
    // reader makes room. An exception therefore does not mean that nothing was written.
    while (!src.empty()) {
      bool broken = false;
      bool progressed = false;
      {
        std::lock_guard lock(out_->mu);
        progressed = put(src, broken);
      }
      if (!progressed) {
        std::error_code ec;
        co_await tavo::async::detail::async_wait(
            asio::redirect_error(asio::use_awaitable, ec), [&](tavo::async::detail::CompletionPtr c) {
              std::lock_guard lock(out_->mu);
              // Tried again under the lock before queueing, for the same reason as in read_some:
              // room made since the first attempt would not wake a writer that is not yet in the
              // queue.
              if (put(src, broken)) {
                progressed = true;
                c->complete({});
              } else {
                out_->writers.push(std::move(c));
              }
            });
        // Only a wait that put nothing reports the cancellation; otherwise src has already moved
        // on and the loop continues with the rest.
        if (!progressed && ec) throw std::system_error(asio::error::operation_aborted);
      }
      if (broken) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
    }
  }

  asio::awaitable<void> shutdown_write() override {
    // Ends one direction only: the peer can still drain what is buffered, and this end can go on
    // reading.
    std::lock_guard lock(out_->mu);
    out_->write_closed = true;
    out_->readers.wake_all();
    co_return;
  }

  void close() noexcept override {
    {
      // The two locks are taken one after the other, not together: the ends hold the directions
      // crosswise, so two ends closing at once could otherwise deadlock. A second close only sets
      // the same flags again, which lets the destructor follow an explicit close.
      std::lock_guard lock(out_->mu);
      out_->write_closed = true;
      out_->readers.wake_all();
    }
    std::lock_guard lock(in_->mu);
    in_->reader_gone = true;
    // Unread inbound bytes are dropped, while those already written to out_ stay for the peer.
    // Writers waiting for room are then woken to find reader_gone and fail.
    in_->buf.clear();
    in_->writers.wake_all();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<PipeDirection> in_, out_;
  std::size_t cap_;
};

// ---- counting stream ----
class CountingStream final : public ByteStream {
 public:
  CountingStream(std::string host, std::unique_ptr<ByteStream> inner, std::shared_ptr<TrafficRecord> rec)
      : host_(std::move(host)), inner_(std::move(inner)), rec_(std::move(rec)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // A result of 0 is the end of the stream and is not counted. Bytes read go to slots 1 and 3 of
    // the record, bytes written to slots 0 and 2.
    auto n = co_await inner_->read_some(buf);
    if (n) {
      add_rx(host_, n);
      rec_->c[1].fetch_add(n, std::memory_order_relaxed);
      rec_->c[3].fetch_add(n, std::memory_order_relaxed);
    }
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    // The counting follows the inner write, so a write that throws adds nothing, even when part of
    // it got through.
    co_await inner_->write_all(buf);
    if (!buf.empty()) {
      add_tx(host_, buf.size());
      rec_->c[0].fetch_add(buf.size(), std::memory_order_relaxed);
      rec_->c[2].fetch_add(buf.size(), std::memory_order_relaxed);
    }
  }
  asio::awaitable<void> shutdown_write() override { co_await inner_->shutdown_write(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::string host_;
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<TrafficRecord> rec_;
};

// Copies until the source ends, then passes that end on with shutdown_write. When a read or write
// throws, this last step is skipped and relay_streams closes both streams instead.
asio::awaitable<void> copy_direction(ByteStream& from, ByteStream& to, std::size_t max) {
  mem::ForwardBuffer fb(max);
  for (;;) {
    fb.maybe_grow();
    // Taken anew after maybe_grow in each round, and the read is held to the smaller of the two
    // sizes, so that it stays within the block as it is now.
    const auto block = fb.buffer_block();
    const auto size = std::min(fb.size(), block.size());
    auto n = co_await from.read_some(std::span<std::uint8_t>(block.data(), size));
    if (n == 0) break;
    fb.note_read(n);
    co_await to.write_all(std::span<const std::uint8_t>(block.data(), n));
  }
  co_await to.shutdown_write();
}

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_stream_pipe(asio::any_io_executor ex,
                                                                                     std::size_t capacity) {
  auto a = std::make_shared<PipeDirection>();
  auto b = std::make_shared<PipeDirection>();
  // a carries bytes from the second end to the first, b the other way. The capacity applies to
  // each direction by itself, so a pipe can hold twice that amount.
  return {std::make_unique<PipeEnd>(ex, a, b, capacity), std::make_unique<PipeEnd>(ex, b, a, capacity)};
}

asio::awaitable<void> relay_streams(std::unique_ptr<ByteStream> carrier, std::unique_ptr<ByteStream> local) {
  using namespace tavo::async::awaitable_operators;
  try {
    // The && waits for both directions, so a side that has finished sending can still receive its
    // answer. The references stay valid because this coroutine's parameters own the streams.
    co_await (copy_direction(*carrier, *local, 23360) && copy_direction(*local, *carrier, 46720));
  } catch (const std::exception&) {
  }
  carrier->close();
  local->close();
}

ProxiedStream attach_traffic_counter(std::string host, std::unique_ptr<ByteStream> stream) {
  auto rec = std::make_shared<TrafficRecord>();
  // host is copied here because the next line moves it into the result. The counting stream and
  // the returned ProxiedStream share one record.
  auto counted = std::make_unique<CountingStream>(host, std::move(stream), rec);
  return ProxiedStream{std::move(host), std::move(counted), std::move(rec), std::nullopt};
}

// ---- UDP lanes ----
UdpLane& UdpLane::operator=(UdpLane&& o) noexcept {
  if (this != &o) {
    // Ends the lane held so far (its channels close), then takes the other's.
    if (to_node_) to_node_->close();
    if (from_node_) from_node_->close();
    to_node_ = std::move(o.to_node_);
    from_node_ = std::move(o.from_node_);
  }
  return *this;
}

UdpLane::~UdpLane() {
  // Closing the channels is what ends the tasks behind a lane. After release() or a move the
  // pointers are null and nothing is closed.
  if (to_node_) to_node_->close();
  if (from_node_) from_node_->close();
}

bool UdpLane::send(Bytes datagram) {
  OutboundDatagram d = std::make_shared<const Bytes>(std::move(datagram));
  // False covers a full queue, a closed channel and a lane already released; the datagram is then
  // dropped, not kept for a later try.
  return to_node_ && to_node_->try_send(d) == tavo::async::TrySend::ok;
}

std::pair<std::shared_ptr<OutboundChannel>, std::shared_ptr<DatagramChannel>> UdpLane::release() {
  // The caller takes over closing the channels. This object is left with null pointers, so send
  // returns false and receive reports the end.
  return {std::move(to_node_), std::move(from_node_)};
}

asio::awaitable<std::optional<Bytes>> UdpLane::receive() {
  if (!from_node_) co_return std::nullopt;
  co_return co_await from_node_->receive();
}

std::variant<std::monostate, Bytes, InvalidFrame> read_h2_datagram(Bytes& buffer) {
  // Takes one frame off the front. While the prefix or the payload is incomplete the buffer is
  // left as it is, and the caller adds more. 00 03 61 62 63 00 yields three bytes and leaves 00
  // behind; a length of 0 yields an empty datagram.
  if (buffer.size() < 2) return std::monostate{};
  const std::size_t len = (static_cast<std::size_t>(buffer[0]) << 8) | buffer[1];
  // Judged from the prefix alone, before the payload has arrived: 05 DC (1500) passes, 05 DD
  // (1501) ends the lane. An incomplete frame can thus leave at most 1501 bytes waiting in the
  // buffer.
  if (len > 1500) {
    CORVEL_INFO(kH2Target, "length is invalid (len={}), break.", len);
    return InvalidFrame{};
  }
  if (buffer.size() < 2 + len) return std::monostate{};
  Bytes out(buffer.begin() + 2, buffer.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  buffer.erase(buffer.begin(), buffer.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  return out;
}

namespace {
// Moves datagrams between a byte stream of [u16 length | payload] frames and
// the lane side of a channel pair until either side ends. `read_frame` takes
// one frame off the buffer (nothing: more bytes needed; invalid: the lane
// ends); datagrams above `max_out` bytes are dropped; `log` reports a read
// failure ('r'), a write failure ('w') or a dropped datagram ('d').
template <class ReadFrame, class Log>
asio::awaitable<void> framed_datagram_pump(std::unique_ptr<ByteStream> stream,
                                           std::shared_ptr<DatagramChannel> to_node,
                                           std::shared_ptr<DatagramChannel> from_node, ReadFrame read_frame,
                                           std::size_t max_out, Log log) {
  using namespace tavo::async::awaitable_operators;
  // The coroutines reach their captures through the closure objects, so reader and writer have to
  // stay alive until the co_await below has finished.
  auto reader = [&]() -> asio::awaitable<void> {
    Bytes buf;
    std::vector<std::uint8_t> chunk(16384);
    for (;;) {
      std::size_t n = 0;
      try {
        n = co_await stream->read_some(chunk);
      } catch (const std::exception& e) {
        log('r', e.what(), 0);
        co_return;
      }
      if (n == 0) co_return;
      // One read may bring several frames or stop in the middle of one, so bytes gather in buf and
      // the inner loop takes frames until only an incomplete one is left.
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      for (;;) {
        auto r = read_frame(buf);
        if (std::holds_alternative<InvalidFrame>(r)) co_return;
        auto* d = std::get_if<Bytes>(&r);
        if (!d) break;
        // A full channel loses this datagram and reading goes on, so a slow flow does not hold up
        // the carrier; only a closed channel ends the reader.
        if (from_node->try_send(std::move(*d)) == tavo::async::TrySend::closed) co_return;
      }
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    Bytes frame;
    for (;;) {
      // An empty result means that the channel has ended. The || below then also stops a reader
      // that is still waiting for the carrier.
      auto d = co_await to_node->receive();
      if (!d) co_return;
      // The prefix written below has 16 bits, so max_out must not be above 65,535. An oversized
      // datagram is dropped alone and the lane goes on.
      if (d->size() > max_out) {
        log('d', "", d->size());
        continue;
      }
      frame.clear();
      // A datagram of 1200 bytes gets 04 B0 in front and leaves in one write with its prefix.
      frame.push_back(static_cast<std::uint8_t>(d->size() >> 8));
      frame.push_back(static_cast<std::uint8_t>(d->size()));
      frame.insert(frame.end(), d->begin(), d->end());
      try {
        co_await stream->write_all(frame);
      } catch (const std::exception& e) {
        log('w', e.what(), 0);
        co_return;
      }
    }
  };
  try {
    co_await (reader() || writer());
  } catch (const std::exception&) {
  }
  // Reached after a normal end as well as after an exception. Closing both channels tells the
  // forwarding tasks on the flow's side that the lane is over.
  stream->close();
  to_node->close();
  from_node->close();
}
}  // namespace

asio::awaitable<void> h2_datagram_pump(std::unique_ptr<ByteStream> stream,
                                       std::shared_ptr<DatagramChannel> to_node,
                                       std::shared_ptr<DatagramChannel> from_node, Endpoint peer) {
  // Held in this coroutine because the log lambda refers to it for as long as the pump runs.
  const std::string peer_text = endpoint_text(peer);
  co_await framed_datagram_pump(
      std::move(stream), std::move(to_node), std::move(from_node), read_h2_datagram, 1500,
      [&](char what, const char* error, std::size_t len) {
        if (what == 'r')
          CORVEL_INFO(kH2Target, "failed to read h2 udp frame ({}), break. peer={}", error, peer_text);
        else if (what == 'w')
          CORVEL_INFO(kH2Target, "failed to write h2 udp frame ({}), break. peer={}", error, peer_text);
        else
          CORVEL_INFO(kH2Target, "h2 datagram too large (len={}), drop. peer={}", len, peer_text);
      });
}

asio::awaitable<void> udp_message_pump(std::unique_ptr<ByteStream> stream,
                                       std::shared_ptr<DatagramChannel> to_node,
                                       std::shared_ptr<DatagramChannel> from_node, std::string label) {
  // A message is any length up to 65,535; one from the node is cut to 1,500
  // bytes, and an empty one ends the lane.
  auto read_message = [](Bytes& buf) -> std::variant<std::monostate, Bytes, InvalidFrame> {
    if (buf.size() < 2) return std::monostate{};
    const std::size_t len = (static_cast<std::size_t>(buf[0]) << 8) | buf[1];
    if (buf.size() < 2 + len) return std::monostate{};
    if (len == 0) return InvalidFrame{};
    // The cut loses only the tail of the message: for a length of 2000, 1500 bytes are handed on
    // but 2002 leave the buffer, so the next prefix is read at the right place.
    Bytes d(buf.begin() + 2, buf.begin() + 2 + static_cast<std::ptrdiff_t>(std::min<std::size_t>(len, 1500)));
    buf.erase(buf.begin(), buf.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    return d;
  };
  co_await framed_datagram_pump(
      std::move(stream), std::move(to_node), std::move(from_node), read_message, 65535,
      [&](char what, const char* error, std::size_t len) {
        if (what == 'r')
          CORVEL_INFO(kPumpTarget, "failed to read {} udp message: {}", label, error);
        else if (what == 'w')
          CORVEL_INFO(kPumpTarget, "failed to write {} udp message: {}", label, error);
        else
          CORVEL_INFO(kPumpTarget, "{} udp message too large (len={}), drop.", label, len);
      });
}

namespace {
// With these overloads forward_datagrams serves both channel types: datagrams from the flow are
// shared and constant, those from the node are owned.
const Bytes& datagram_bytes(const Bytes& d) {
  return d;
}
const Bytes& datagram_bytes(const OutboundDatagram& d) {
  return *d;
}
Bytes owned_bytes(Bytes&& d) {
  return std::move(d);
}
// The shared bytes are const, so they have to be copied; the overload above can move.
Bytes owned_bytes(OutboundDatagram&& d) {
  return *d;
}

// Moves datagrams between a flow's channel and the pump's, counting them; a
// full channel drops the datagram.
template <class In>
asio::awaitable<void> forward_datagrams(std::shared_ptr<tavo::async::Channel<In>> in,
                                        std::shared_ptr<DatagramChannel> out, std::string host,
                                        bool towards_node) {
  for (;;) {
    auto d = co_await in->receive();
    if (!d) break;
    // The size has to be read before owned_bytes moves the datagram away. Counting also comes
    // ahead of try_send, so the host's count includes what a full channel drops.
    const Bytes& bytes = datagram_bytes(*d);
    if (towards_node)
      add_tx(host, bytes.size());
    else
      add_rx(host, bytes.size());
    if (out->try_send(owned_bytes(std::move(*d))) == tavo::async::TrySend::closed) break;
  }
  // Both channels are closed whichever one ended, which passes the end along. With a pump, a
  // dropped UdpLane closes flow_to, this task closes the carrier's channel, the pump's writer
  // stops, and the pump closes the stream and the opposite channel.
  in->close();
  out->close();
}
}  // namespace

asio::awaitable<void> forward_from_node(std::shared_ptr<DatagramChannel> in, std::shared_ptr<DatagramChannel> out,
                                        std::string host) {
  return forward_datagrams(std::move(in), std::move(out), std::move(host), false);
}

// ---- opening through one client ----
asio::awaitable<std::variant<ProxiedStream, ProxyClientError>> open_tcp_stream(const ProxyClient& client,
                                                                               const FlowTarget& target) {
  using R = std::variant<ProxiedStream, ProxyClientError>;
  // client and target are references used across suspensions, so the caller must keep them alive
  // until the result is there. The spawned relays hold only what was moved into them.
  CORVEL_INFO(kClientTarget, "connecting by {}...", client.host);
  const auto& t = *client.transport;
  if (t.kind == Transport::Vless && t.vless) {
    // One VLESS/REALITY connection per stream, named for the flow's target.
    auto c = co_await race_vless_connect(*t.vless, flow_stream_target(target), kVlessRegistryKind);
    if (auto* e = std::get_if<VlessError>(&c)) co_return R(ProxyClientError::of(*e));
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::get<VlessConnection>(std::move(c));
    auto [near, far] = make_stream_pipe(ex);
    // The relay owns the carrier stream and the far end and runs on after this call. Its two
    // directions use the same streams, so it gets a strand of its own, while the near end stays on
    // the caller's executor.
    OwnedTasks::spawn(asio::make_strand(ex), relay_streams(std::move(conn.stream), std::move(far)));
    auto counted = attach_traffic_counter(client.host, std::move(near));
    counted.carrier = conn.registry_id;
    co_return R(std::move(counted));
  }
  const auto kind =
      host_is_exclusive(target.domain ? std::optional<std::string_view>(*target.domain) : std::nullopt);
  const auto key = spread_key(target);
  if (t.kind == Transport::Yamux && t.vless && t.yamux_pool) {
    CORVEL_DEBUG(kYamuxTarget, "open yamux stream to {}, spread_key hint: {}, kind: {}, spread key: {}",
                 endpoint_text(target.destination),
                 target.domain ? "Some(\"" + *target.domain + "\")" : "None", request_kind_name(kind), key);
    auto opened =
        co_await open_via_yamux(*t.vless, *t.yamux_pool, flow_stream_target(target), kind, key);
    if (auto* e = std::get_if<YamuxError>(&opened)) co_return R(ProxyClientError::of(*e));
    auto proxied = std::get<YamuxProxied>(std::move(opened));
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = make_stream_pipe(ex);
    OwnedTasks::spawn(asio::make_strand(ex), relay_streams(std::move(proxied.stream), std::move(far)));
    auto counted = attach_traffic_counter(client.host, std::move(near));
    counted.carrier = proxied.carrier_id;
    co_return R(std::move(counted));
  }
  if (t.kind == Transport::Quic && t.quic) {
    auto r = co_await quic_open_tcp(*t.quic, target);
    if (auto* e = std::get_if<QuicLaneError>(&r)) co_return R(ProxyClientError::of(*e));
    // This is a ProxiedStream already, so no pipe, relay or counter is added here.
    co_return R(std::get<ProxiedStream>(std::move(r)));
  }
  // Also catches a kind whose own part is missing, such as Vless without t.vless, because the
  // branches above test for both.
  if (t.kind != Transport::H2) co_return R(ProxyClientError::unavailable(t.kind));
  CORVEL_DEBUG(kH2Target,
               "open h2 stream to {}, domain hint: {}, resolve at node: {}, kind: {}, spread key: {}",
               endpoint_text(target.destination), target.domain ? "Some(\"" + *target.domain + "\")" : "None",
               target.resolve_at_node, request_kind_name(kind), key);
  auto opened = co_await open_via_h2(*t.h2, proxy_settings()->tcp_path, target_text(target), BodyMode::Open,
                                     {}, kind, key);
  if (auto* e = std::get_if<ProxyError>(&opened)) co_return R(ProxyClientError::of(*e));
  auto ex = co_await asio::this_coro::executor;
  // The id is read first because the stream is moved out of opened just below. A stream without a
  // carrier leaves the result's carrier empty.
  const auto& opened_stream = std::get<CarrierStream>(opened);
  const std::optional<std::uint64_t> carrier_id =
      opened_stream.carrier ? std::optional(opened_stream.carrier->registry_id()) : std::nullopt;
  auto carrier_stream = std::make_unique<H2ByteStream>(std::get<CarrierStream>(std::move(opened)), ex);
  auto [near, far] = make_stream_pipe(ex);
  OwnedTasks::spawn(asio::make_strand(ex), relay_streams(std::move(carrier_stream), std::move(far)));
  auto counted = attach_traffic_counter(client.host, std::move(near));
  counted.carrier = carrier_id;
  co_return R(std::move(counted));
}

asio::awaitable<std::variant<ProxiedStream, ProxyClientError>> open_mesh_stream(const ProxyClient& client) {
  using R = std::variant<ProxiedStream, ProxyClientError>;
  CORVEL_INFO(kClientTarget, "opening mesh channel by {}...", client.host);
  const auto& t = *client.transport;
  auto ex = co_await asio::this_coro::executor;
  // The mesh host is a pseudo-host name, which host_rule would refuse for a flow; here it is put
  // into the stream target directly, with port 0.
  const StreamTarget mesh_target{StreamTarget::Domain{proxy_settings()->mesh_host, 0}};
  std::unique_ptr<ByteStream> carried;
  if (t.kind == Transport::Vless && t.vless) {
    auto c = co_await race_vless_connect(*t.vless, mesh_target, kVlessRegistryKind);
    if (auto* e = std::get_if<VlessError>(&c)) co_return R(ProxyClientError::of(*e));
    carried = std::get<VlessConnection>(std::move(c)).stream;
  } else if (t.kind == Transport::Yamux && t.vless && t.yamux_pool) {
    auto opened =
        co_await open_via_yamux(*t.vless, *t.yamux_pool, mesh_target, RequestKind::Normal, std::nullopt);
    if (auto* e = std::get_if<YamuxError>(&opened)) co_return R(ProxyClientError::of(*e));
    carried = std::get<YamuxProxied>(std::move(opened)).stream;
  }
  if (t.kind == Transport::Quic && t.quic) {
    auto r = co_await quic_open_mesh(*t.quic);
    if (auto* e = std::get_if<QuicLaneError>(&r)) co_return R(ProxyClientError::of(*e));
    co_return R(std::get<ProxiedStream>(std::move(r)));
  }
  // Set by the VLESS and yamux branches only, which share this hand-over.
  if (carried) {
    auto [near, far] = make_stream_pipe(ex);
    OwnedTasks::spawn(asio::make_strand(ex), relay_streams(std::move(carried), std::move(far)));
    co_return R(attach_traffic_counter(client.host, std::move(near)));
  }
  if (t.kind != Transport::H2) co_return R(ProxyClientError::unavailable(t.kind));
  // A copy with a pool of its own, so the mesh stream does not go through the pool that the
  // client's other HTTP/2 streams use.
  H2Transport own = *t.h2;
  own.pool = CarrierPool::create(PoolKind::H2, ex);
  const std::string path = proxy_settings()->mesh_path;
  Bytes none;
  auto opened = co_await open_via_h2(own, path, std::nullopt, BodyMode::Open, std::move(none),
                                     RequestKind::Normal, std::nullopt);
  if (auto* e = std::get_if<ProxyError>(&opened)) co_return R(ProxyClientError::of(*e));
  auto carrier_stream = std::make_unique<H2ByteStream>(std::get<CarrierStream>(std::move(opened)), ex);
  auto [near, far] = make_stream_pipe(ex);
  OwnedTasks::spawn(ex, relay_streams(std::move(carrier_stream), std::move(far)));
  co_return R(attach_traffic_counter(client.host, std::move(near)));
}

asio::awaitable<std::variant<UdpLane, ProxyClientError>> open_udp_lane(const ProxyClient& client,
                                                                       const FlowTarget& target) {
  using R = std::variant<UdpLane, ProxyClientError>;
  CORVEL_INFO(kClientTarget, "connecting by {}...", client.host);
  const auto& t = *client.transport;
  auto ex = co_await asio::this_coro::executor;
  // These two are the carrier's side of the lane; flow_to and flow_from further down are the
  // flow's side. The forwarding tasks between them start only after the transport has opened, so
  // an error return leaves none of them behind.
  auto lane_to = std::make_shared<DatagramChannel>(kDatagramQueue);
  auto lane_from = std::make_shared<DatagramChannel>(kDatagramQueue);
  if (t.kind == Transport::Vless && t.vless) {
    // One VLESS/REALITY connection per lane, its request a UDP one.
    auto c = co_await race_vless_connect(*t.vless, flow_stream_target(target), kVlessRegistryKind, 1s,
                                         tavo::reality::VlessCommand::Udp);
    if (auto* e = std::get_if<VlessError>(&c)) co_return R(ProxyClientError::of(*e));
    OwnedTasks::spawn(
        asio::make_strand(ex),
        udp_message_pump(std::get<VlessConnection>(std::move(c)).stream, lane_to, lane_from, "vless"));
  } else if (t.kind == Transport::Yamux && t.vless && t.yamux_pool) {
    const auto kind =
        host_is_exclusive(target.domain ? std::optional<std::string_view>(*target.domain) : std::nullopt);
    auto opened = co_await open_via_yamux(*t.vless, *t.yamux_pool, flow_stream_target(target), kind,
                                          spread_key(target), tavo::reality::VlessCommand::Udp);
    if (auto* e = std::get_if<YamuxError>(&opened)) co_return R(ProxyClientError::of(*e));
    OwnedTasks::spawn(
        asio::make_strand(ex),
        udp_message_pump(std::get<YamuxProxied>(std::move(opened)).stream, lane_to, lane_from, "yamux"));
  } else if (t.kind == Transport::Quic && t.quic) {
    auto r = co_await quic_open_udp(*t.quic, target);
    if (auto* e = std::get_if<QuicLaneError>(&r)) co_return R(ProxyClientError::of(*e));
    // QUIC brings its own channels, in the order towards the node, from the node. They replace the
    // pair made above, and no pump is spawned here.
    std::tie(lane_to, lane_from) = std::get<0>(std::move(r));
  } else if (t.kind == Transport::H2) {
    const auto kind =
        host_is_exclusive(target.domain ? std::optional<std::string_view>(*target.domain) : std::nullopt);
    auto opened = co_await open_via_h2(*t.h2, proxy_settings()->udp_path, target_text(target), BodyMode::Open,
                                       {}, kind, spread_key(target));
    if (auto* e = std::get_if<ProxyError>(&opened)) co_return R(ProxyClientError::of(*e));
    auto stream = std::make_unique<H2ByteStream>(std::get<CarrierStream>(std::move(opened)), ex);
    OwnedTasks::spawn(asio::make_strand(ex),
                      h2_datagram_pump(std::move(stream), lane_to, lane_from, target.destination));
  } else {
    co_return R(ProxyClientError::unavailable(t.kind));
  }
  auto flow_to = std::make_shared<OutboundChannel>(kDatagramQueue);
  auto flow_from = std::make_shared<DatagramChannel>(kDatagramQueue);
  // The forwarders count the bytes under the client's host. Towards the node they also turn the
  // flow's shared datagrams into the owned ones that the carrier's channel takes.
  OwnedTasks::spawn(ex, forward_datagrams(flow_to, lane_to, client.host, true));
  OwnedTasks::spawn(ex, forward_from_node(lane_from, flow_from, client.host));
  co_return R(UdpLane(flow_to, flow_from));
}

asio::awaitable<std::variant<Bytes, std::string>> exchange_dns_over_stream(ByteStream& stream,
                                                                           const Bytes& query) {
  using R = std::variant<Bytes, std::string>;
  // A longer message would not fit the 16-bit length in front of it.
  if (query.size() > 65535) co_return R(std::string("dns message too long"));
  try {
    Bytes out;
    out.reserve(query.size() + 2);
    out.push_back(static_cast<std::uint8_t>(query.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(query.size()));
    out.insert(out.end(), query.begin(), query.end());
    co_await stream.write_all(out);
    // read_some may return less than asked, so this loops until n bytes are there; an end before
    // that throws and reaches the caller as text through the catch. With n = 0 it returns at once,
    // so a reply of length 0 gives empty Bytes.
    auto read_exact = [&](std::size_t n) -> asio::awaitable<Bytes> {
      Bytes b(n);
      std::size_t got = 0;
      while (got < n) {
        const auto k = co_await stream.read_some(std::span(b.data() + got, n - got));
        if (k == 0) throw std::runtime_error("unexpected end of file");
        got += k;
      }
      co_return b;
    };
    const auto len = co_await read_exact(2);
    co_return R(co_await read_exact((static_cast<std::size_t>(len[0]) << 8) | len[1]));
  } catch (const std::exception& e) {
    co_return R(std::string(e.what()));
  }
}

asio::awaitable<std::variant<Bytes, VlessError>> vless_dns_exchange(const VlessClient& client, Bytes query) {
  using R = std::variant<Bytes, VlessError>;
  auto slot = client.dns;
  // Held to the end of the function: the kept stream carries one exchange at a time, so queries
  // that share this slot wait for each other here.
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return R(VlessError{VlessError::Kind::DnsResolveError, "closed"});
  if (slot->stream) {
    // Taken out for the exchange and put back only after a whole one: a
    // stream left in the middle of one (failed, timed out, cancelled) is
    // closed, never read again for a later query.
    auto kept = std::move(slot->stream);
    // query is not moved, because a failure falls through to a fresh connection that sends it
    // again. The caller sees no error from the kept stream, only the time spent on it.
    auto r = co_await timed(exchange_dns_over_stream(*kept, query), 3s);
    if (r && std::holds_alternative<Bytes>(*r)) {
      slot->stream = std::move(kept);
      co_return R(std::get<Bytes>(std::move(*r)));
    }
    kept->close();
  }
  auto c = co_await race_vless_connect(client, dns_resolve_target(), kVlessRegistryKind);
  if (auto* e = std::get_if<VlessError>(&c)) co_return R(std::move(*e));
  auto stream = std::get<VlessConnection>(std::move(c)).stream;
  auto fresh = co_await timed(exchange_dns_over_stream(*stream, query), 3s);
  // An empty result is the time limit and a string inside it a failed exchange; the two give
  // different error kinds.
  if (!fresh) {
    stream->close();
    co_return R(VlessError{VlessError::Kind::DnsResolveTimeout, {}});
  }
  if (auto* err = std::get_if<std::string>(&*fresh)) {
    stream->close();
    co_return R(VlessError{VlessError::Kind::DnsResolveError, *err});
  }
  slot->stream = std::move(stream);
  co_return R(std::get<Bytes>(std::move(*fresh)));
}

namespace {
// One exchange on the stream within the limit; the stream is dropped after it.
asio::awaitable<std::variant<Bytes, YamuxError>> dns_on_yamux_stream(std::unique_ptr<ByteStream> stream,
                                                                     Bytes query,
                                                                     std::chrono::steady_clock::duration limit = 3s) {
  using R = std::variant<Bytes, YamuxError>;
  auto r = co_await timed(exchange_dns_over_stream(*stream, query), limit);
  if (!r) co_return R(YamuxError::dns_timeout());
  if (auto* err = std::get_if<std::string>(&*r)) co_return R(YamuxError::dns("io error: " + *err));
  co_return R(std::get<Bytes>(std::move(*r)));
}
}  // namespace

asio::awaitable<std::variant<Bytes, YamuxError>> yamux_dns_exchange(const VlessClient& client, CarrierPool& pool,
                                                                    Bytes query,
                                                                    std::chrono::steady_clock::duration limit) {
  using R = std::variant<Bytes, YamuxError>;
  // A yamux stream is opened for each query, so this needs neither the lock nor the kept stream of
  // the VLESS exchange.
  auto opened = co_await open_via_yamux(client, pool, dns_resolve_target(), RequestKind::Dns, std::nullopt);
  if (auto* e = std::get_if<YamuxError>(&opened)) co_return R(std::move(*e));
  co_return co_await dns_on_yamux_stream(std::get<YamuxProxied>(std::move(opened)).stream, std::move(query),
                                         limit);
}

asio::awaitable<std::variant<Bytes, ProxyClientError>> connect_dns_client(const ProxyClient& client,
                                                                          Bytes query) {
  using R = std::variant<Bytes, ProxyClientError>;
  CORVEL_INFO(kClientTarget, "connecting by {}...", client.host);
  const auto& t = *client.transport;
  // Each transport branch records the request with its outcome, but count_dns runs for successes
  // only. A client whose transport is unavailable records neither.
  if (t.kind == Transport::Vless && t.vless) {
    auto r = co_await vless_dns_exchange(*t.vless, std::move(query));
    if (auto* e = std::get_if<VlessError>(&r)) {
      reg::record_dns_request(client.host, false);
      co_return R(ProxyClientError::of(*e));
    }
    reg::record_dns_request(client.host, true);
    count_dns(client.host);
    co_return R(std::get<Bytes>(std::move(r)));
  }
  if (t.kind == Transport::Yamux && t.vless && t.yamux_pool) {
    auto r = co_await yamux_dns_exchange(*t.vless, *t.yamux_pool, std::move(query));
    reg::record_dns_request(client.host, std::holds_alternative<Bytes>(r));
    if (auto* e = std::get_if<YamuxError>(&r)) co_return R(ProxyClientError::of(*e));
    count_dns(client.host);
    co_return R(std::get<Bytes>(std::move(r)));
  }
  if (t.kind == Transport::Quic && t.quic) {
    auto r = co_await quic_dns_query(*t.quic, std::move(query));
    reg::record_dns_request(client.host, std::holds_alternative<Bytes>(r));
    if (auto* e = std::get_if<QuicLaneError>(&r)) co_return R(ProxyClientError::of(*e));
    count_dns(client.host);
    co_return R(std::get<Bytes>(std::move(r)));
  }
  if (t.kind != Transport::H2) co_return R(ProxyClientError::unavailable(t.kind));
  auto opened = co_await open_via_h2(*t.h2, proxy_settings()->dns_path, std::nullopt, BodyMode::OneShot,
                                     std::move(query), RequestKind::Dns, std::nullopt);
  // An HTTP/2 query can fail at two points, here and while the body is read, and both have to
  // record the failure before returning.
  if (auto* e = std::get_if<ProxyError>(&opened)) {
    reg::record_dns_request(client.host, false);
    co_return R(ProxyClientError::of(*e));
  }
  auto body = co_await read_body(std::get<CarrierStream>(opened));
  if (auto* e = std::get_if<ProxyError>(&body)) {
    reg::record_dns_request(client.host, false);
    co_return R(ProxyClientError::of(*e));
  }
  reg::record_dns_request(client.host, true);
  count_dns(client.host);
  co_return R(std::get<Bytes>(std::move(body)));
}

// detail appears only for the kinds that carry one; NoAddress and UnexpectedReply stand alone.
std::string ProbeFailure::text() const {
  switch (kind) {
    case ProbeFailureKind::ResolveFailed:
      return "resolve failed: " + detail;
    case ProbeFailureKind::DnsMessage:
      return "dns message: " + detail;
    case ProbeFailureKind::NoAddress:
      return "no address";
    case ProbeFailureKind::StreamFailed:
      return "stream failed: " + detail;
    case ProbeFailureKind::Io:
      return "io: " + detail;
    case ProbeFailureKind::UnexpectedReply:
      return "unexpected reply";
  }
  return {};
}

asio::awaitable<std::variant<std::chrono::nanoseconds, ProbeFailure>> probe_connectivity(
    const ProxyClient& client) {
  using R = std::variant<std::chrono::nanoseconds, ProbeFailure>;
  // Started before any set-up, so for HTTP/2 and yamux the result includes building the carrier,
  // besides the DNS query, the stream opening and the HTTP exchange.
  const auto t0 = std::chrono::steady_clock::now();
  const auto& t = *client.transport;
  const bool quic = t.kind == Transport::Quic && t.quic;
  // QUIC is counted in here because it also uses the client's ordinary routes. Where the two
  // differ, as for the DNS query, quic has to be tested first.
  const bool vless = (t.kind == Transport::Vless && t.vless) || quic;
  // The pool is not required, unlike in open_tcp_stream, since the probe builds its own carrier.
  const bool yamux = t.kind == Transport::Yamux && t.vless;
  if (t.kind != Transport::H2 && !vless && !yamux)
    co_return R(ProbeFailure{ProbeFailureKind::ResolveFailed, ProxyClientError::unavailable(t.kind).text()});
  // One snapshot serves the whole probe, so the name queried and the Host header agree even if the
  // settings are replaced meanwhile.
  auto settings = proxy_settings();
  // HTTP/2 and yamux: a carrier of the probe's own, never pooled. VLESS: the
  // client's ordinary routes.
  std::shared_ptr<H2Carrier> carrier;
  // Declared at this level so that the DNS stream and the TCP stream below run over the same
  // carrier.
  PooledCarrier ycarrier;
  if (yamux) {
    auto built = co_await open_yamux_carrier(*t.vless, kYamuxMinWindow);
    if (auto* e = std::get_if<VlessError>(&built))
      co_return R(ProbeFailure{ProbeFailureKind::ResolveFailed, e->text()});
    ycarrier = PooledCarrier{std::get<std::shared_ptr<YamuxCarrier>>(std::move(built)),
                             std::make_shared<CarrierRecord>()};
  } else if (!vless) {
    auto built = co_await new_h2_carrier(t.h2->node);
    if (auto* e = std::get_if<ConnectError>(&built))
      co_return R(ProbeFailure{ProbeFailureKind::ResolveFailed, e->text()});
    carrier = std::get<std::shared_ptr<H2Carrier>>(std::move(built));
  }
  // The probe host, type A, through the node.
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto name = tavo::dns::Name::from_text(settings->probe_host + ".");
  if (!name) co_return R(ProbeFailure{ProbeFailureKind::DnsMessage, "invalid probe host"});
  auto query = tavo::dns::encode(tavo::dns::make_query(static_cast<std::uint16_t>(rng()), *name,
                                                       tavo::dns::rtype::A, tavo::dns::rclass::IN));
  if (!query)
    co_return R(ProbeFailure{ProbeFailureKind::DnsMessage, std::string(tavo::dns::to_text(query.error()))});
  Bytes reply;
  if (quic) {
    // connect_dns_client does the recording and the DNS count itself, so this branch must not
    // repeat them as the others do.
    auto r = co_await connect_dns_client(client, std::move(*query));
    if (auto* e = std::get_if<ProxyClientError>(&r))
      co_return R(ProbeFailure{ProbeFailureKind::ResolveFailed, e->text()});
    reply = std::get<Bytes>(std::move(r));
  } else if (vless) {
    CORVEL_INFO(kClientTarget, "connecting by {}...", client.host);
    auto r = co_await vless_dns_exchange(*t.vless, std::move(*query));
    reg::record_dns_request(client.host, std::holds_alternative<Bytes>(r));
    if (auto* e = std::get_if<VlessError>(&r))
      co_return R(ProbeFailure{ProbeFailureKind::ResolveFailed, ProxyClientError::of(*e).text()});
    count_dns(client.host);
    reply = std::get<Bytes>(std::move(r));
  } else if (yamux) {
    // The probe's own carrier: not an ordinary route, so no "connecting by" line.
    auto opened = co_await open_yamux_stream_on(ycarrier, t.vless->user_id, dns_resolve_target());
    // Only a starting value; both branches below replace it.
    std::variant<Bytes, YamuxError> r = YamuxError::io({});
    if (auto* e = std::get_if<YamuxError>(&opened))
      r = std::move(*e);
    else
      r = co_await dns_on_yamux_stream(std::get<YamuxProxied>(std::move(opened)).stream, std::move(*query));
    reg::record_dns_request(client.host, std::holds_alternative<Bytes>(r));
    if (auto* e = std::get_if<YamuxError>(&r))
      co_return R(ProbeFailure{ProbeFailureKind::ResolveFailed, ProxyClientError::of(*e).text()});
    count_dns(client.host);
    reply = std::get<Bytes>(std::move(r));
  } else {
    auto opened = co_await open_h2_stream_on(carrier, *t.h2, settings->dns_path, std::nullopt,
                                             BodyMode::OneShot, std::move(*query));
    std::optional<std::string> failure;
    if (auto* e = std::get_if<ProxyError>(&opened)) {
      failure = e->text();
    } else {
      auto body = co_await read_body(std::get<CarrierStream>(opened));
      if (auto* be = std::get_if<ProxyError>(&body))
        failure = be->text();
      else
        reply = std::get<Bytes>(std::move(body));
    }
    reg::record_dns_request(client.host, !failure);
    if (failure) co_return R(ProbeFailure{ProbeFailureKind::ResolveFailed, *failure});
    count_dns(client.host);
  }
  auto parsed = tavo::dns::parse(reply);
  if (!parsed)
    co_return R(ProbeFailure{ProbeFailureKind::DnsMessage, std::string(tavo::dns::to_text(parsed.error()))});
  std::optional<tavo::dns::Ipv4> addr;
  // The first A record is used; other answers, such as a CNAME ahead of it, are passed over.
  for (const auto& rr : parsed->answers)
    if (auto* a = std::get_if<tavo::dns::Ipv4>(&rr.data)) {
      addr = *a;
      break;
    }
  if (!addr) co_return R(ProbeFailure{ProbeFailureKind::NoAddress, {}});
  const auto ip = asio::ip::address_v4(addr->b);
  ProxiedStream counted;
  if (vless) {
    // Without a domain host_rule is false, so the node is given the address just resolved, with
    // port 80.
    auto opened = co_await open_tcp_stream(client, FlowTarget{Endpoint(ip, 80), std::nullopt, false});
    if (auto* e = std::get_if<ProxyClientError>(&opened))
      co_return R(ProbeFailure{ProbeFailureKind::StreamFailed, e->text()});
    counted = std::get<ProxiedStream>(std::move(opened));
  } else if (yamux) {
    auto opened = co_await open_yamux_stream_on(ycarrier, t.vless->user_id, StreamTarget{Endpoint(ip, 80)});
    if (auto* e = std::get_if<YamuxError>(&opened))
      co_return R(ProbeFailure{ProbeFailureKind::StreamFailed, ProxyClientError::of(*e).text()});
    counted = attach_traffic_counter(client.host, std::get<YamuxProxied>(std::move(opened)).stream);
  } else {
    auto opened = co_await open_h2_stream_on(carrier, *t.h2, settings->tcp_path, ip.to_string() + ":80",
                                             BodyMode::Open, {});
    if (auto* e = std::get_if<ProxyError>(&opened))
      co_return R(ProbeFailure{ProbeFailureKind::StreamFailed, ProxyClientError::of(*e).text()});
    auto ex = co_await asio::this_coro::executor;
    counted = attach_traffic_counter(
        client.host, std::make_unique<H2ByteStream>(std::get<CarrierStream>(std::move(opened)), ex));
  }
  const std::string request =
      "GET /generate_204 HTTP/1.1\nHost: " + settings->probe_host + "\nConnection: close\n\n";
  std::array<std::uint8_t, 512> buf{};
  std::size_t got = 0;
  try {
    co_await counted.stream->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    // Ends the sending side only; the reply is still read below.
    co_await counted.stream->shutdown_write();
    // Reads up to the end or 512 bytes, whichever comes first. The status line may arrive in
    // pieces, so a single read_some would not be enough.
    while (got < buf.size()) {
      auto n = co_await counted.stream->read_some(std::span(buf.data() + got, buf.size() - got));
      if (n == 0) break;
      got += n;
    }
  } catch (const std::exception& e) {
    co_return R(ProbeFailure{ProbeFailureKind::Io, e.what()});
  }
  static constexpr std::string_view kOk = "HTTP/1.1 204";
  // Twelve bytes decide: "HTTP/1.1 200" fails on the last of them. The length is tested first, so
  // an empty or cut reply fails without comparing bytes that were not received.
  if (got < kOk.size() || std::memcmp(buf.data(), kOk.data(), kOk.size()) != 0)
    co_return R(ProbeFailure{ProbeFailureKind::UnexpectedReply, {}});
  co_return R(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0));
}

}  // namespace corvel::proxy
