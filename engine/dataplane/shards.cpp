#include "engine/dataplane/shards.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "engine/dataplane/poll_await.hpp"
#include "engine/dns/intake.hpp"
#include "engine/dns/pipeline.hpp"
#include "engine/infra/base/log.hpp"
#include "lib/async/select.hpp"

namespace corvel::dataplane {
namespace {

namespace ns = corvel::netstack;
using namespace tavo::async::awaitable_operators;
constexpr const char* kCore = "corvel_dataplane::tun::core";
constexpr const char* kWriteBack = "corvel_dataplane::tun::udp_write_back";

std::atomic<bool> g_admit{true};

SocketAddr to_endpoint(const ns::SockAddr& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.addr.begin(), a.addr.end(), b.begin());
    return {asio::ip::address_v6(b), a.port};
  }
  return {asio::ip::address_v4({a.addr[0], a.addr[1], a.addr[2], a.addr[3]}), a.port};
}

[[noreturn]] void throw_io(const ns::IoError& e) {
  throw std::system_error(
      e.kind == ns::IoErrorKind::BrokenPipe ? asio::error::broken_pipe : asio::error::connection_aborted,
      e.text);
}

// Waits for the shard's netstack lock in `slot`.
asio::awaitable<void> lock_shard(ns::LockSlot& slot, ns::NetstackLock& lock) {
  co_await poll_until_ready([&](const ns::Waker& w) { return slot.lock(lock, w); },
                            [](bool held) { return !held; });
}

// Replies of one datagram re-enter the stack from the address the application sent to.
class NetstackReplySink final : public UdpReplySink {
 public:
  NetstackReplySink(ns::SockAddr app, ns::SockAddr dst, std::shared_ptr<ns::NetstackUdpSocket> sock)
      : app_(app), dst_(dst), sock_(std::move(sock)) {}
  asio::awaitable<void> send(Bytes reply) override {
    if (corvel::log::enabled(corvel::log::Level::Info))
      CORVEL_INFO(kWriteBack, "lwip udp_packet writeback: {} <--- {} {} bytes {}", app_.to_string(),
                  dst_.to_string(), reply.size(), payload_head(reply));
    ns::LockSlot slot;
    co_await lock_shard(slot, sock_->shared->lock);
    ns::netstack_udp_sendto(*sock_->shared, dst_, app_, sock_->pcb, reply.data(), reply.size());
    slot.release(sock_->shared->lock);
  }
  bool may_reach_this_machine() const override { return true; }

 private:
  ns::SockAddr app_, dst_;
  std::shared_ptr<ns::NetstackUdpSocket> sock_;
};

class NetstackIngress final : public TcpIngress {
 public:
  NetstackIngress(std::unique_ptr<ns::NetstackTcpStream> s, asio::any_io_executor ex)
      : s_(std::move(s)), ex_(std::move(ex)) {}
  asio::awaitable<std::unique_ptr<ByteStream>> accept() override {
    if (!s_) co_return nullptr;
    co_await accept_pending_tcp(*s_);
    co_return std::make_unique<NetstackByteStream>(std::move(s_), ex_);
  }
  asio::awaitable<void> reject(RejectReason) override {
    // The tunnel answers every refusal with a reset, whatever the reason.
    if (s_) co_await reject_pending_tcp(std::move(s_));
  }
  bool may_reach_this_machine() const override { return true; }

 private:
  std::unique_ptr<ns::NetstackTcpStream> s_;
  asio::any_io_executor ex_;
};

std::optional<dns::DnsContext> dns_context(const DataplaneContext& ctx) {
  return ctx.dns();
}

// The answer of a plain DNS query known at once (its name's synthetic address); nothing
// when the pipeline has to take the query.
std::optional<Bytes> answer_at_once(std::span<const std::uint8_t> query, const dns::DnsContext& dns_ctx) {
  auto quick = dns::quick_zero_rtt_answer(query, dns_ctx);
  if (!quick || !quick->ok()) return std::nullopt;
  return std::move(**quick);
}

asio::awaitable<void> serve_tcp_listener(std::shared_ptr<NetstackShard> shard,
                                         std::shared_ptr<DataplaneContext> ctx,
                                         tavo::async::CancelToken stop) {
  auto ex = co_await asio::this_coro::executor;
  auto& listener = *shard->listener;
  for (;;) {
    std::unique_ptr<ns::NetstackTcpStream> s;
    auto next = [&]() -> asio::awaitable<ns::AcceptPoll> {
      co_return co_await poll_until_ready(
          [&](const ns::Waker& w) { return ns::listener_poll_accept(listener, w, s); },
          [](ns::AcceptPoll p) { return p == ns::AcceptPoll::Pending; });
    };
    auto r = co_await (stop.cancelled() || next());
    if (r.index() == 0 || std::get<1>(r) != ns::AcceptPoll::Stream || !s) co_return;
    const SocketAddr remote = to_endpoint(s->remote_addr());
    const SocketAddr local = to_endpoint(s->local_addr());
    if (corvel::log::enabled(corvel::log::Level::Info))
      CORVEL_INFO(kCore, "lwip tcp_establish: {} <===> {}", s->remote_addr().to_string(),
                  s->local_addr().to_string());
    if (!admit_enabled()) {
      if (corvel::log::enabled(corvel::log::Level::Info))
        CORVEL_INFO(kCore, "lwip tcp_establish rejected by admit switch: {} <===> {}",
                    s->remote_addr().to_string(), s->local_addr().to_string());
      co_await reject_pending_tcp(std::move(s));
      continue;
    }
    if (local.port() == 53) {
      auto dns_ctx = dns_context(*ctx);
      if (!dns_ctx) {
        co_await reject_pending_tcp(std::move(s));
        continue;
      }
      auto held = std::make_shared<std::unique_ptr<ns::NetstackTcpStream>>(std::move(s));
      auto flow_ex = own_strand(*ctx);
      dns::AcceptHeld accept = [held, flow_ex]() -> asio::awaitable<std::unique_ptr<tavo::io::ByteStream>> {
        auto stream = std::move(*held);
        if (!stream) co_return nullptr;
        co_await accept_pending_tcp(*stream);
        co_return std::make_unique<NetstackByteStream>(std::move(stream), flow_ex);
      };
      asio::co_spawn(flow_ex, dns::dns_stream_task(std::move(accept), *dns_ctx), asio::detached);
      continue;
    }
    auto flow_ex = own_strand(*ctx);
    asio::co_spawn(
        flow_ex,
        serve_proxied_tcp(remote, local, std::make_unique<NetstackIngress>(std::move(s), flow_ex), ctx),
        asio::detached);
  }
}

asio::awaitable<void> serve_udp_listener(std::shared_ptr<NetstackShard> shard,
                                         std::shared_ptr<DataplaneContext> ctx,
                                         tavo::async::CancelToken stop) {
  auto ex = co_await asio::this_coro::executor;
  auto& sock = *shard->udp;
  StoppableWait wait(stop);
  for (;;) {
    ns::NetstackDatagram d;
    // A datagram already queued is taken at once; only an empty queue is waited on.
    if (wait.stopped()) co_return;
    const auto got = ns::udp_poll_recv(sock, wait.waker(), d);
    if (got == ns::UdpPoll::Closed) co_return;
    if (got == ns::UdpPoll::Pending) {
      if (!co_await wait.wait()) co_return;
      continue;
    }
    if (corvel::log::enabled(corvel::log::Level::Info))
      CORVEL_INFO(kCore, "lwip udp_packet: {} ---> {} {} bytes {}", d.src.to_string(), d.dst.to_string(),
                  d.payload.size(), payload_head(d.payload));
    auto sink = std::make_shared<NetstackReplySink>(d.src, d.dst, shard->udp);
    if (d.dst.port == 53) {
      auto dns_ctx = dns_context(*ctx);
      if (!dns_ctx) continue;
      // A plain query with an answer at once (its name's synthetic address)
      // is answered here: a task of its own would cost more than the answer.
      if (auto answer = answer_at_once(d.payload, *dns_ctx)) {
        co_await sink->send(std::move(*answer));
        continue;
      }
      dns::ReplySink reply = [sink](Bytes answer) -> asio::awaitable<void> {
        co_await sink->send(std::move(answer));
      };
      asio::co_spawn(own_strand(*ctx), dns::dns_query_task(*dns_ctx, std::move(d.payload), std::move(reply)),
                     asio::detached);
      continue;
    }
    asio::co_spawn(own_strand(*ctx),
                   serve_proxied_udp(std::move(d.payload), to_endpoint(d.src), to_endpoint(d.dst), sink, ctx),
                   asio::detached);
  }
}

asio::awaitable<void> input_worker(std::shared_ptr<NetstackShard> shard, std::shared_ptr<DataplaneContext> ctx) {
  ns::NetstackInput in = ns::input_sink_new(shard->stack);
  auto queue = shard->input;
  ns::LockSlot slot;
  // One wake-up signal and waker for the task's life: a packet's flush that has to wait
  // for the stack's lock takes no signal, waker or polling task of its own.
  auto signal = std::make_shared<PollSignal>();
  const ns::Waker waker = signal->waker();
  // Packets already queued are taken without suspending, up to one provider batch: a burst
  // goes into the stack in one run of this task, and a flow woken by each of its packets
  // resumes once, after it. Past that batch the task waits in the ordinary way, so the
  // flows it woke run before it goes on.
  constexpr int kPacketsInARow = 64;
  int in_a_row = 0;
  for (;;) {
    std::optional<Bytes> pkt;
    if (in_a_row < kPacketsInARow) pkt = queue->try_receive();
    if (pkt) {
      ++in_a_row;
    } else {
      in_a_row = 0;
      pkt = co_await queue->receive();
    }
    if (!pkt) co_return;
    // A DNS query answered at once skips the stack's UDP input and the hand-over to the
    // listener task: its answer goes out through the stack's UDP output, as the
    // listener's would. Everything else (and a query the pipeline has to take) enters the
    // stack.
    if (auto d = ns::plain_udp4_datagram(*shard->stack.shared, *pkt); d && d->dst.port == 53) {
      const auto dns_ctx = dns_context(*ctx);
      if (auto answer = dns_ctx ? answer_at_once(d->payload, *dns_ctx) : std::nullopt) {
        co_await lock_shard(slot, shard->stack.shared->lock);
        ns::netstack_udp_sendto(*shard->stack.shared, d->dst, d->src, shard->udp->pcb, answer->data(),
                                answer->size());
        slot.release(shard->stack.shared->lock);
        continue;
      }
    }
    in.start_send(std::move(*pkt));
    // Errors (no buffer, no input function, a refused packet) lose that packet only.
    for (;;) {
      signal->clear();
      if (!in.poll_flush(waker).is_pending()) break;
      if (!co_await signal->wait()) throw std::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<void> output_task(std::shared_ptr<NetstackShard> shard, PacketSink sink,
                                  tavo::async::CancelToken stop) {
  StoppableWait wait(stop);
  for (;;) {
    Bytes pkt;
    // As the UDP listener: a packet already queued is taken at once.
    if (wait.stopped()) co_return;
    const auto got = shard->stack.poll_output(wait.waker(), pkt);
    if (got == ns::Netstack::OutPoll::Closed) co_return;
    if (got != ns::Netstack::OutPoll::Packet) {
      if (!co_await wait.wait()) co_return;
      continue;
    }
    deliver_output_batch(std::move(pkt), shard->stack, sink);
  }
}

asio::awaitable<void> timer_task(std::shared_ptr<NetstackShard> shard, tavo::async::CancelToken stop) {
  auto sleep = []() -> asio::awaitable<void> {
    co_await dataplane_clock().sleep_for(std::chrono::milliseconds(250));
  };
  for (;;) {
    auto r = co_await (stop.cancelled() || sleep());
    if (r.index() == 0) co_return;
    ns::netstack_timer_tick(shard->stack.shared);
  }
}

}  // namespace

bool admit_enabled() {
  return g_admit.load(std::memory_order_relaxed);
}
void set_admit_enabled(bool on) {
  g_admit.store(on, std::memory_order_relaxed);
}

// A stream closed while one of its operations waits: the operation fails at its next poll.
static ns::IoResult closed_result() {
  return ns::IoResult::fail(ns::IoErrorKind::BrokenPipe, "broken pipe");
}

template <class Op>
asio::awaitable<ns::IoResult> NetstackByteStream::drive(Direction& d, Op op) {
  for (;;) {
    if (!s_) co_return closed_result();
    d.signal->clear();
    auto r = op(*s_, d.waker);
    if (!r.is_pending()) co_return r;
    if (!co_await d.signal->wait()) throw std::system_error(asio::error::operation_aborted);
  }
}

void NetstackByteStream::close() noexcept {
  s_.reset();
  // A waiting operation polls again and finds the stream closed.
  read_.signal->wake();
  write_.signal->wake();
}

asio::awaitable<std::size_t> NetstackByteStream::read_some(std::span<std::uint8_t> buf) {
  if (!s_) throw std::system_error(asio::error::broken_pipe);
  auto r = co_await drive(read_, [&](ns::NetstackTcpStream& s, const ns::Waker& w) {
    return s.read(w, buf.data(), buf.size());
  });
  if (r.is_error()) throw_io(r.error);
  // A read that took the rest of a split chunk goes on with what is already queued, so a
  // relay's reads fill its buffer while data waits (and the buffer can grow).
  std::size_t n = r.n;
  if (n > 0 && n < buf.size() && s_) n += s_->read_queued(buf.data() + n, buf.size() - n);
  co_return n;
}

bool NetstackByteStream::read_would_wait() {
  // The read direction's own waker: a chunk that comes meanwhile wakes the wait that follows.
  return s_ && s_->poll_readable(read_.waker).is_pending();
}

asio::awaitable<void> NetstackByteStream::wait_readable() {
  co_await drive(read_, [](ns::NetstackTcpStream& s, const ns::Waker& w) { return s.poll_readable(w); });
}

asio::awaitable<void> NetstackByteStream::write_all(std::span<const std::uint8_t> buf) {
  if (!s_) throw std::system_error(asio::error::broken_pipe);
  std::size_t off = 0;
  while (off < buf.size()) {
    auto r = co_await drive(write_, [&](ns::NetstackTcpStream& s, const ns::Waker& w) {
      return s.write(w, buf.data() + off, buf.size() - off);
    });
    if (r.is_error()) throw_io(r.error);
    if (r.n == 0) throw std::system_error(asio::error::broken_pipe, "write zero");
    off += r.n;
  }
  auto r =
      co_await drive(write_, [](ns::NetstackTcpStream& s, const ns::Waker& w) { return s.flush(w); });
  if (r.is_error()) throw_io(r.error);
}

asio::awaitable<void> NetstackByteStream::shutdown_write() {
  if (!s_) throw std::system_error(asio::error::broken_pipe);
  auto r = co_await drive(write_, [](ns::NetstackTcpStream& s, const ns::Waker& w) { return s.shutdown(w); });
  if (r.is_error()) throw_io(r.error);
}

asio::awaitable<void> accept_pending_tcp(ns::NetstackTcpStream& s) {
  // An aborted connection leaves the stream errored; its first use fails.
  co_await await_io([&](const ns::Waker& w) { return s.poll_pending_accept(w); });
}

asio::awaitable<void> reject_pending_tcp(std::unique_ptr<ns::NetstackTcpStream> s) {
  if (!s) co_return;
  co_await await_io([&](const ns::Waker& w) { return s->poll_pending_reject(w, 2); });
}

void deliver_output_batch(Bytes first, ns::Netstack& source, const PacketSink& sink) {
  thread_local std::vector<Bytes> batch;
  thread_local std::vector<std::span<const std::uint8_t>> spans;
  batch.push_back(std::move(first));
  const ns::Waker none = [] {};
  while (batch.size() < kOutputBatchMax) {
    Bytes b;
    if (source.poll_output(none, b) != ns::Netstack::OutPoll::Packet) break;
    batch.push_back(std::move(b));
  }
  spans.clear();
  for (const auto& p : batch) spans.emplace_back(p.data(), p.size());
  if (sink) sink(spans);
  spans.clear();
  batch.clear();
}

Shards::Shards(asio::any_io_executor ex, std::shared_ptr<DataplaneContext> ctx, PacketSink sink,
               tavo::async::CancelToken stop, std::size_t count) {
  std::vector<std::shared_ptr<InputQueue>> queues;
  for (std::size_t i = 0; i < count; ++i) {
    auto shard = std::make_shared<NetstackShard>();
    shard->stack = ns::new_netstack();
    ns::IoError err{ns::IoErrorKind::Other, {}};
    shard->stack.shared->lock.lock_blocking();
    shard->listener = ns::netstack_tcp_listen(shard->stack.shared, &err);
    shard->udp = ns::netstack_udp_socket(shard->stack.shared, &err);
    shard->stack.shared->lock.unlock();
    if (!shard->listener || !shard->udp) throw std::runtime_error(err.text);
    shard->input = std::make_shared<InputQueue>(kInputQueueCapacity);
    asio::co_spawn(strand_over(ex), timer_task(shard, stop), asio::detached);
    asio::co_spawn(strand_over(ex), input_worker(shard, ctx), asio::detached);
    asio::co_spawn(strand_over(ex), output_task(shard, sink, stop), asio::detached);
    asio::co_spawn(strand_over(ex), serve_tcp_listener(shard, ctx, stop), asio::detached);
    asio::co_spawn(strand_over(ex), serve_udp_listener(shard, ctx, stop), asio::detached);
    queues.push_back(shard->input);
    shards_.push_back(std::move(shard));
  }
  table_ = std::make_shared<InputQueueTable>(std::move(queues));
  // Fragments of one IPv4 datagram carry no ports after the first, so they are keyed
  // without ports and may reach another shard than the datagram's flow. The shards
  // reassemble in one table, and a completed datagram is dispatched again by its whole
  // key, to the shard that holds its connection.
  if (shards_.size() > 1) {
    std::vector<std::shared_ptr<ns::NetstackShared>> stacks;
    for (const auto& s : shards_) stacks.push_back(s->stack.shared);
    std::weak_ptr<InputQueueTable> table = table_;
    ns::share_ip4_reassembly(stacks, std::make_shared<lwip::Ip4Reassembly>(10 * shards_.size()),
                             [table](Bytes&& whole) {
                               auto t = table.lock();
                               if (!t) return false;
                               t->dispatch_packet(whole);
                               return true;
                             });
  }
}

Shards::~Shards() {
  table_.reset();  // closes the input queues
  for (auto& s : shards_) {
    if (s->listener) ns::drop_listener(s->listener);
    if (s->udp && s->udp->queue) s->udp->queue->close();
  }
}

void Shards::check_timeouts() {
  for (auto& s : shards_) ns::netstack_timer_tick(s->stack.shared);
}

}  // namespace corvel::dataplane
