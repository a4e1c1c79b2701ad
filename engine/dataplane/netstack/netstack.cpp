/*
 * Connects an lwIP-style TCP/IP stack to a packet tunnel. Raw packets enter through
 * NetstackInput::poll_flush, and what the stack sends leaves through a bounded queue that
 * poll_output reads. In between, TCP connections become stream objects handed out by a listener,
 * and UDP traffic becomes queued datagrams. A stack instance has one NetstackLock: stream calls
 * take it through a LockSlot and return pending with a waker instead of blocking, while timer and
 * teardown work is queued to run under it. Callbacks triggered by input and timers run with that
 * lock held and reach readers and writers through queues, flags and wakers.
 */
#include "engine/dataplane/netstack/netstack.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace corvel::netstack {

using namespace corvel::lwip;

namespace {

// The level is tested after the caller has built the text, so a disabled level still costs the
// string.
void log(LogLevel lvl, const char* target, const std::string& text) {
  if (tavo::log::enabled(lvl)) tavo::log::write(lvl, target, text);
}

constexpr const char* kStreamTarget = "lwip::tcp_stream_impl";
constexpr const char* kListenerTarget = "lwip::tcp_listener_impl";
constexpr const char* kUdpTarget = "lwip::udp";
constexpr const char* kUtilTarget = "lwip::util";

std::string code_text(const char* fmt_head, int code) {
  return std::string(fmt_head) + std::to_string(code);
}

}  // namespace

// ---------------------------------------------------------------- socket addresses
SockAddr SockAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SockAddr s;
  s.addr[0] = a;
  s.addr[1] = b;
  s.addr[2] = c;
  s.addr[3] = d;
  s.port = port;
  return s;
}
SockAddr SockAddr::v6_bytes(const uint8_t* b, uint16_t port) {
  SockAddr s;
  s.v6 = true;
  std::memcpy(s.addr.data(), b, 16);
  s.port = port;
  return s;
}
std::string SockAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  inet_ntop(AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

SockAddr ip_addr_to_sockaddr(const ip_addr_t& ip, uint16_t port) {
  if (ip.type == IPADDR_TYPE_V4) return SockAddr::v4(ip.addr[0], ip.addr[1], ip.addr[2], ip.addr[3], port);
  if (ip.type == IPADDR_TYPE_V6) return SockAddr::v6_bytes(ip.addr.data(), port);
  log(LogLevel::Warn, kUtilTarget, "Unsupported IP address type");
  return SockAddr::v4(0, 0, 0, 0, port);
}

// The port is lost here; callers pass it to the stack separately.
ip_addr_t sockaddr_to_ip_addr(const SockAddr& a) {
  return a.v6 ? ip_addr_t::v6_bytes(a.addr.data()) : ip_addr_t::v4_bytes(a.addr.data());
}

// ---------------------------------------------------------------- lock
bool NetstackLock::try_lock() {
  std::lock_guard<std::mutex> g(mu_);
  // held_ stays true while anyone waits, because unlock() clears it only on an empty queue. A
  // false held_ therefore means no waiter is being overtaken.
  if (held_) return false;
  held_ = true;
  return true;
}

// Joins the FIFO queue, or takes the lock at once if it is free. An immediate grant does not call
// the waker, so the caller has to look at granted, through poll(), before it goes to sleep.
std::shared_ptr<NetstackLock::Acquisition> NetstackLock::enqueue(Waker w) {
  auto a = std::make_shared<Acquisition>();
  a->waker = std::move(w);
  std::lock_guard<std::mutex> g(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    a->granted = true;
  } else {
    waiters_.push_back(a);
  }
  return a;
}

// Testing granted and storing the new waker under the same mutex leaves no gap: a grant comes
// either before, and is seen here, or after, and then uses the new waker.
bool NetstackLock::poll(const std::shared_ptr<Acquisition>& a, const Waker& w) {
  std::lock_guard<std::mutex> g(mu_);
  if (a->granted) return true;
  a->waker = w;
  return false;
}

// Withdraws a waiter. The grant may already have been made without the waiter noticing; then it
// owns the lock, and dropping the record alone would leave the lock held forever.
void NetstackLock::cancel(const std::shared_ptr<Acquisition>& a) {
  bool release = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (a->granted) {
      release = true;
    } else {
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        if (*it == a) {
          waiters_.erase(it);
          break;
        }
    }
  }
  // unlock() takes mu_ itself and the mutex is not recursive, so this has to come after the block
  // above.
  if (release) unlock();
}

// Hands the lock straight to the oldest waiter. held_ stays true through the handover, so a
// try_lock() from elsewhere cannot slip in between. With waiters [job, job, task], both jobs run
// here on the releasing thread, then the task is woken and the loop ends with the lock in the
// task's hands.
void NetstackLock::unlock() {
  // Work queued with run_when_locked runs here, in order; the records are destroyed only
  // after the lock is free, because their captures may own this lock.
  std::vector<std::shared_ptr<Acquisition>> finished;
  for (;;) {
    std::shared_ptr<Acquisition> a;
    Waker w;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (waiters_.empty()) {
        held_ = false;
        break;
      }
      a = waiters_.front();
      waiters_.pop_front();
      a->granted = true;
      // Copied under mu_, since poll() may replace the waker at the same time.
      w = a->waker;
    }
    if (a->on_grant) {
      // Runs with the lock held but mu_ free, so a job may itself call run_when_locked(): the new
      // job joins the queue and this loop reaches it later, without recursion.
      a->on_grant();
      finished.push_back(std::move(a));
      continue;
    }
    // The woken side owns the lock already and must release it, or cancel its record, even if it
    // no longer wants it.
    if (w) w();
    break;
  }
  finished.clear();
}

// Runs fn under the lock: immediately on this thread if the lock is free, otherwise later on the
// thread whose unlock() reaches it. It never waits, so it suits destructors and callers that
// already hold the lock. fn must not call lock_blocking() on the same lock, as it would wait for
// itself.
void NetstackLock::run_when_locked(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (held_ || !waiters_.empty()) {
      auto a = std::make_shared<Acquisition>();
      a->on_grant = std::move(fn);
      waiters_.push_back(std::move(a));
      return;
    }
    held_ = true;
  }
  // fn is a parameter, so its captures, which may hold the last reference to the owner of this
  // lock, live until unlock() has returned.
  fn();
  unlock();
}

// Waits in the same queue as the other waiters, but blocks the thread. Calling it while already
// holding the lock deadlocks.
void NetstackLock::lock_blocking() {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  auto a = enqueue([&] {
    std::lock_guard<std::mutex> g(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] {
    if (ready) return true;
    std::lock_guard<std::mutex> g(mu_);
    return a->granted;
  });
}

// Repeatable acquire for one pollable operation. Returns true once the lock is held, and keeps
// returning true until release(); false means the place in the queue is kept and w will be called.
// Call it again after the wake to move from Locking to Locked.
bool LockSlot::lock(NetstackLock& lock, const Waker& w) {
  owner_ = &lock;
  for (;;) {
    switch (state_) {
      case State::Idle:
        if (lock.try_lock()) {
          state_ = State::Locked;
          break;
        }
        acq_ = lock.enqueue(w);
        // Falls through to a poll on the next turn of the loop, which catches a lock freed between
        // try_lock() and enqueue().
        state_ = State::Locking;
        break;
      case State::Locking:
        if (!acq_) {
          // cannot happen in correct use; recover by starting over
          log(LogLevel::Error, kUtilTarget, "进入 Locking 之前一定已经填过槽");
          state_ = State::Idle;
          break;
        }
        if (!lock.poll(acq_, w)) return false;
        acq_.reset();
        state_ = State::Locked;
        break;
      case State::Locked:
        return true;
    }
  }
}

// Does nothing unless the lock is held, so a slot still waiting keeps its place.
void LockSlot::release(NetstackLock& lock) {
  if (state_ != State::Locked) return;
  state_ = State::Idle;
  lock.unlock();
}

// Leaves the lock from whichever state the slot is in: a waiting slot is withdrawn, a held lock is
// released. A slot that never called lock() has no owner and is left alone.
void LockSlot::reset() {
  if (!owner_) return;
  if (state_ == State::Locking && acq_) owner_->cancel(acq_);
  if (state_ == State::Locked) owner_->unlock();
  acq_.reset();
  state_ = State::Idle;
}

// ---------------------------------------------------------------- netstack
namespace {
// The stack's output hook, for IPv4 and IPv6 alike. A length mismatch means the buffer could not
// be copied whole, and a truncated packet must not reach the tunnel.
err_t netif_output_to_tunnel(LwipContext* ctx, netif*, pbuf* p, const ip_addr_t*) {
  Bytes v = pbuf_bytes(p);
  if (v.size() != p->tot_len()) return ERR_BUF;
  auto* s = static_cast<NetstackShared*>(ctx->instance);
  if (!s) return ERR_IF;
  s->output->try_send(std::move(v));  // a full queue drops; TCP retransmits
  return ERR_OK;
}
}  // namespace

// The stack goes first, because its output hook uses this object and its queue. The receiving side
// holds its own reference to the queue and sees it closed.
NetstackShared::~NetstackShared() {
  lwip_ctx_free(ctx);
  ctx = nullptr;
  if (output) output->close();
}

Netstack new_netstack() {
  return build_netstack(kOutputQueueCapacity);
}

Netstack build_netstack(size_t capacity) {
  lwip_init();
  // A capacity of 0 is raised to 1, so the queue has room for at least one packet.
  if (capacity == 0) capacity = 1;
  Netstack n;
  n.shared = std::make_shared<NetstackShared>();
  n.shared->output = std::make_shared<WakeQueue<Bytes>>(capacity);
  // The raw pointer becomes ctx->instance, from which the output hook finds its queue. It stays
  // valid because the destructor of this same object frees the context.
  n.shared->ctx = lwip_ctx_new(n.shared.get());
  netif* nif = n.shared->ctx->netif_list;
  nif->output = netif_output_to_tunnel;
  nif->output_ip6 = netif_output_to_tunnel;
  nif->mtu = 1500;
  nif->mtu6 = 1500;
  n.output_rx = n.shared->output;
  return n;
}

Netstack::OutPoll Netstack::poll_output(const Waker& w, Bytes& out) {
  switch (output_rx->try_recv(out, &w)) {
    case WakeQueue<Bytes>::Got::Item:
      return OutPoll::Packet;
    case WakeQueue<Bytes>::Got::Empty:
      return OutPoll::Pending;
    default:
      return OutPoll::Closed;
  }
}

// Gives several stack instances one reassembly table, so fragments of a packet may arrive at
// different shards. The locks are taken one at a time, never two together, and the caller must
// hold none of them. A shard's lock guards that shard's context, not the shared table.
void share_ip4_reassembly(const std::vector<std::shared_ptr<NetstackShared>>& shards,
                          std::shared_ptr<Ip4Reassembly> table, std::function<bool(Bytes&&)> sink) {
  for (const auto& s : shards) {
    s->lock.lock_blocking();
    s->ctx->reass = table;
    s->ctx->reassembled_sink = sink;
    s->lock.unlock();
  }
}

// If the lock is busy, the tick is queued and runs when the holder releases it. The captured
// reference keeps the stack, and the lock inside it, alive until then.
void netstack_timer_tick(const std::shared_ptr<NetstackShared>& s) {
  std::shared_ptr<NetstackShared> keep = s;
  keep->lock.run_when_locked([keep] { sys_check_timeouts(keep->ctx); });
}

// Feeds the one pending packet into the stack. The packet is taken out only after the lock is
// held, so a pending result leaves it in place for the next call. With nothing to send, or an
// empty packet, the result is ready.
IoResult NetstackInput::poll_flush(const Waker& w) {
  if (!slot_.lock(shared_->lock, w)) return IoResult::pending();
  std::optional<Bytes> pkt = std::move(pending_);
  pending_.reset();
  if (!pkt || pkt->empty()) {
    slot_.release(shared_->lock);
    return IoResult::ready();
  }
  LwipContext* ctx = shared_->ctx;
  // The queued packet's bytes become the stack buffer as they are: no second buffer, no copy.
  pbuf* p = pbuf_adopt(std::move(*pkt));
  if (!p) {
    slot_.release(shared_->lock);
    return IoResult::fail(IoErrorKind::Interrupted, "pbuf_alloc return null_ptr");
  }
  netif* nif = ctx->netif_list;
  if (!nif || !nif->input) {
    pbuf_free(ctx, p);
    slot_.release(shared_->lock);
    return IoResult::fail(IoErrorKind::Interrupted, "input_fn not set");
  }
  err_t e = nif->input(ctx, p, nif);
  slot_.release(shared_->lock);
  if (e != ERR_OK) return IoResult::fail(IoErrorKind::Interrupted, code_text("input_fn return err: ", e));
  return IoResult::ready();
}

// ---------------------------------------------------------------- TCP callbacks
namespace {

// Empty wakers are normal: a stream whose writer never had to wait has none.
void wake(const Waker& w) {
  if (w) w();
}

// Moves received data to the stream's queue. A null p is the peer's end of stream and is queued as
// an empty chunk, which is how read() recognises the end.
err_t tcp_recv_cb(LwipContext* ctx, void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* c = static_cast<TcpStreamContext*>(arg);
  if (!c) {
    log(LogLevel::Warn, kStreamTarget, "tcp connection has been closed");
    return ERR_CONN;
  }
  // Incoming data, or the end of stream, also ends the hold on writes, just as tcp_establish_cb
  // does.
  c->held = false;
  if (!p) {
    log(LogLevel::Trace, kStreamTarget, "netstack tcp eof " + c->remote.to_string());
    if (c->data_tx) c->data_tx->try_send(Bytes{});
    end_context_access(c);
    return ERR_OK;
  }
  // The received data as one chunk: a lone buffer (in-order data as the stack assembled it)
  // hands its storage over, a chain is copied.
  const size_t want = p->tot_len();
  Bytes v = pbuf_release_bytes(p);
  const size_t got = v.size();
  if (got != want) {
    log(LogLevel::Warn, kStreamTarget,
        "tcp_recv_cb pbuf_copy_partial copied " + std::to_string(got) + " of " + std::to_string(want) + " bytes");
  }
  // An empty result must not be queued, because the reader would take it for the end of the
  // stream.
  if (got > 0) {
    // Counts bytes handed to the reader whose receive window has not been given back; read() and
    // read_queued() lower it as they call tcp_recved().
    c->unreleased += got;
    if (c->data_tx) c->data_tx->try_send(std::move(v));
  }
  pbuf_free(ctx, p);
  end_context_access(c);
  return ERR_OK;
}

// Acknowledged data frees send buffer, so a writer parked in write() can try again. The waker
// stays stored and may fire more than once; a spurious wake costs one extra poll.
err_t tcp_sent_cb(void* arg, tcp_pcb*, uint16_t) {
  auto* c = static_cast<TcpStreamContext*>(arg);
  if (!c) return ERR_CONN;
  wake(c->writer_waker);
  end_context_access(c);
  return ERR_OK;
}

// Periodic second chance for a parked writer. It matters when tcp_write() ran out of memory with
// nothing in flight, since no acknowledgement would then come to wake it.
err_t tcp_poll_cb(void* arg, tcp_pcb*) {
  auto* c = static_cast<TcpStreamContext*>(arg);
  if (!c) return ERR_CONN;
  wake(c->writer_waker);
  end_context_access(c);
  return ERR_OK;
}

// By lwIP's rules the pcb is already freed when this runs. errored records that, and stream
// methods test it under the lock before they hand pcb_ to the stack. Closing the queue wakes the
// reading side, and the writer is woken to find the error.
void tcp_err_cb(void* arg, err_t err) {
  auto* c = static_cast<TcpStreamContext*>(arg);
  if (!c) return;
  log(LogLevel::Trace, kStreamTarget,
      "netstack tcp err " + std::to_string(err) + " " + c->remote.to_string());
  c->errored = true;
  if (c->data_tx) {
    c->data_tx->close();
    c->data_tx.reset();
  }
  wake(c->writer_waker);
  end_context_access(c);
}

void tcp_establish_cb(LwipContext*, void* arg, tcp_pcb*) {
  auto* c = static_cast<TcpStreamContext*>(arg);
  if (!c) {
    log(LogLevel::Warn, kStreamTarget, "tcp_establish: arg is null");
    return;
  }
  c->held = false;
  // Taken out before the call so that it fires once; a moved-from function has no defined content,
  // hence the explicit reset.
  Waker w = std::move(c->writer_waker);
  c->writer_waker = nullptr;
  wake(w);
  end_context_access(c);
}

// After this the stack no longer points at the stream's context, so the context can be deleted
// while the pcb lives on.
void clear_callbacks(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
  tcp_set_establish(pcb, nullptr);
}

// Called for a new incoming connection: builds the stream and puts it in the accept queue.
// Returning ERR_RST refuses the connection.
err_t tcp_probe_cb(LwipContext* ctx, void* arg, tcp_pcb* pcb) {
  if (!ctx) {
    log(LogLevel::Warn, kListenerTarget, "tcp_probe: instance is null");
    return ERR_RST;
  }
  if (!arg) {
    log(LogLevel::Warn, kListenerTarget, "tcp_probe: arg is null");
    return ERR_RST;
  }
  if (!pcb) {
    log(LogLevel::Warn, kListenerTarget, "tcp_probe: pcb is null");
    return ERR_RST;
  }
  // The argument is a heap-allocated weak_ptr, so the stack does not keep the listener alive; if
  // the listener is gone, the connection is refused.
  auto listener = static_cast<std::weak_ptr<NetstackTcpListener>*>(arg)->lock();
  if (!listener) return ERR_RST;
  auto stream = new_tcp_stream_context(listener, pcb);
  if (!listener->accept_q.try_push(stream)) {
    // nobody accepts any more: the stack resets and frees the pcb, the stream must not touch it
    clear_callbacks(pcb);
    stream->forget_pcb();
    return ERR_RST;
  }
  return ERR_OK;
}

}  // namespace

void mark_stream_errored(TcpStreamContext* c) {
  if (c) c->errored = true;
}
void end_context_access(TcpStreamContext* c) {
  if (c) c->locked.store(0);
}

// Ties a pcb to a new stream and its callback context; the caller must hold the stack lock. Both
// share one data queue: the callbacks fill it through data_tx and the stream drains it through
// data_rx_. The stream owns the context and deletes it in its destructor, and its listener_
// reference keeps the listener, the stack and the lock alive.
std::unique_ptr<NetstackTcpStream> new_tcp_stream_context(const std::shared_ptr<NetstackTcpListener>& l,
                                                          tcp_pcb* pcb) {
  auto q = std::make_shared<WakeQueue<Bytes>>();
  auto* c = new TcpStreamContext;
  c->remote = ip_addr_to_sockaddr(pcb->remote_ip, pcb->remote_port);
  c->local = ip_addr_to_sockaddr(pcb->local_ip, pcb->local_port);
  c->listener = l;
  c->data_tx = q;
  auto s = std::unique_ptr<NetstackTcpStream>(new NetstackTcpStream);
  s->remote_ = c->remote;
  s->local_ = c->local;
  s->listener_ = l;
  s->data_rx_ = q;
  s->pcb_ = pcb;
  s->ctx_ = c;
  tcp_arg(pcb, c);
  tcp_recv(pcb, tcp_recv_cb);
  tcp_sent(pcb, tcp_sent_cb);
  tcp_err(pcb, tcp_err_cb);
  // The interval counts lwIP's coarse TCP timer ticks, not milliseconds.
  tcp_poll(pcb, tcp_poll_cb, 8);
  tcp_set_establish(pcb, tcp_establish_cb);
  // Data goes out as soon as write() calls tcp_output(), instead of being held back to merge small
  // writes.
  tcp_nagle_disable(pcb);
  return s;
}

// Creates the listening pcb and its callbacks. It takes no lock, so call it with s->lock held or
// before anything else uses the stack. On failure it returns null and fills err, if given.
std::shared_ptr<NetstackTcpListener> netstack_tcp_listen(const std::shared_ptr<NetstackShared>& s,
                                                         IoError* err) {
  LwipContext* ctx = s->ctx;
  tcp_pcb* pcb = tcp_new(ctx);
  if (!pcb) {
    if (err) *err = {IoErrorKind::Other, code_text("tcp_bind: ", ERR_MEM)};
    return nullptr;
  }
  ip_addr_t any = ip_addr_t::any_type();
  err_t e = tcp_bind(ctx, pcb, &any, 0);
  if (e != ERR_OK) {
    tcp_close(ctx, pcb);
    if (err) *err = {IoErrorKind::Other, code_text("tcp_bind: ", e)};
    return nullptr;
  }
  err_t le = ERR_OK;
  // On success lwIP replaces pcb with the returned one, and the old pointer must not be used
  // again. On failure pcb is still ours and has to be closed.
  tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(ctx, pcb, 255, &le);
  if (!lpcb) {
    tcp_close(ctx, pcb);
    if (err) *err = {IoErrorKind::Other, code_text("tcp_listen_with_backlog_and_err: ", le)};
    return nullptr;
  }
  auto l = std::make_shared<NetstackTcpListener>();
  l->shared = s;
  l->pcb = lpcb;
  l->weak_arg = new std::weak_ptr<NetstackTcpListener>(l);
  tcp_arg(lpcb, l->weak_arg);
  tcp_set_probe(lpcb, tcp_probe_cb);
  // The stream was already queued by the probe, so nothing is left to do here; returning ERR_OK
  // keeps the connection.
  tcp_accept(lpcb, [](LwipContext*, void*, tcp_pcb*, err_t) -> err_t { return ERR_OK; });
  return l;
}

AcceptPoll listener_poll_accept(NetstackTcpListener& l, const Waker& w,
                                std::unique_ptr<NetstackTcpStream>& out) {
  switch (l.accept_q.try_recv(out, &w)) {
    case WakeQueue<std::unique_ptr<NetstackTcpStream>>::Got::Item:
      return AcceptPoll::Stream;
    case WakeQueue<std::unique_ptr<NetstackTcpStream>>::Got::Empty:
      return AcceptPoll::Pending;
    default:
      return AcceptPoll::Closed;
  }
}

// Removes the listener from the stack under the lock. The argument is cleared before weak is
// deleted, so the probe can never read a freed pointer. With no pcb there is nothing to detach,
// and deleting a null weak is harmless.
static void detach_listener(const std::shared_ptr<NetstackShared>& s, tcp_pcb* pcb,
                            std::weak_ptr<NetstackTcpListener>* weak) {
  if (!pcb) {
    delete weak;
    return;
  }
  auto keep = s;
  keep->lock.run_when_locked([keep, pcb, weak] {
    tcp_arg(pcb, nullptr);
    tcp_set_probe(pcb, nullptr);
    tcp_accept(pcb, nullptr);
    tcp_close(keep->ctx, pcb);
    delete weak;
  });
}

// Ends the listener while references to it remain. A stream waiting in accept_q holds a reference
// to the listener, so the destructor cannot be relied on to run while one is queued.
void drop_listener(const std::shared_ptr<NetstackTcpListener>& l) {
  if (!l) return;
  l->accept_q.close();
  tcp_pcb* pcb = l->pcb;
  auto* weak = l->weak_arg;
  // Cleared so that the destructor, which detaches again, finds nothing left to do.
  l->pcb = nullptr;
  l->weak_arg = nullptr;
  detach_listener(l->shared, pcb, weak);
}

NetstackTcpListener::~NetstackTcpListener() {
  accept_q.close();
  detach_listener(shared, pcb, weak_arg);
}

// ---------------------------------------------------------------- streams
NetstackTcpStream::~NetstackTcpStream() {
  // give up our own lock slots first, so the detach step can run
  read_slot_.reset();
  write_slot_.reset();
  // Without a pcb the stack holds no pointer to the context, so no lock is needed to delete it.
  if (!pcb_) {
    delete ctx_;
    return;
  }
  auto listener = std::move(listener_);
  TcpStreamContext* c = ctx_;
  tcp_pcb* pcb = pcb_;
  ctx_ = nullptr;
  pcb_ = nullptr;
  auto shared = listener->shared;
  shared->lock.run_when_locked([shared, c, pcb, listener]() mutable {
    if (c->locked.exchange(1))
      log(LogLevel::Error, kStreamTarget, "TcpStreamContext locked twice within a locked period");
    if (!c->errored) {
      clear_callbacks(pcb);
      if (!c->write_shut) tcp_abandon(shared->ctx, pcb, 1);
    }
    c->locked.store(0);
    delete c;
    // If this was the last reference, the listener's destructor runs with the lock held; its own
    // cleanup is then queued and picked up by the same unlock.
    listener.reset();
  });
}

// Returns up to cap bytes, with ready(0) as the end of the stream, so pass a cap above zero.
// Leftovers in read_buf_ are served first and need no lock, even after an error. Otherwise it
// collects queued chunks under the stack lock until buf is full or the queue is empty.
IoResult NetstackTcpStream::read(const Waker& w, uint8_t* buf, size_t cap) {
  if (read_off_ < read_buf_.size()) {
    size_t n = std::min(cap, read_buf_.size() - read_off_);
    std::memcpy(buf, read_buf_.data() + read_off_, n);
    read_off_ += n;
    if (read_off_ == read_buf_.size()) {
      Bytes().swap(read_buf_);  // an idle stream keeps no storage
      read_off_ = 0;
    }
    return IoResult::ready(n);
  }
  if (!ctx_ || !pcb_) return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
  // A chunk is fetched before the lock is asked for, so an idle reader does not queue for the
  // lock. It is kept in pending_chunk_ because the wait for the lock may span several calls.
  if (!pending_chunk_) {
    if (ctx_->errored) return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
    Bytes chunk;
    switch (data_rx_->try_recv(chunk, &w)) {
      case WakeQueue<Bytes>::Got::Closed:
        return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
      case WakeQueue<Bytes>::Got::Empty:
        return IoResult::pending();
      default:
        break;
    }
    if (chunk.empty()) return IoResult::ready(0);
    pending_chunk_ = std::move(chunk);
  }
  auto& lock = listener_->shared->lock;
  if (!read_slot_.lock(lock, w)) return IoResult::pending();
  if (ctx_->errored) {
    read_slot_.release(lock);
    return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
  }
  LwipContext* lctx = listener_->shared->ctx;
  size_t copied = 0;
  for (;;) {
    Bytes chunk;
    if (pending_chunk_) {
      chunk = std::move(*pending_chunk_);
      pending_chunk_.reset();
    } else {
      auto got = data_rx_->try_recv(chunk, &w);
      if (got == WakeQueue<Bytes>::Got::Closed) {
        read_slot_.release(lock);
        if (copied) return IoResult::ready(copied);
        return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
      }
      if (got == WakeQueue<Bytes>::Got::Empty) {
        read_slot_.release(lock);
        return copied ? IoResult::ready(copied) : IoResult::pending();
      }
    }
    if (chunk.empty()) {
      // Data and end of stream cannot share one result. After 1000 bytes and an end mark, this
      // call returns 1000, and the saved mark makes the next one return 0.
      if (copied) pending_chunk_ = Bytes{};
      read_slot_.release(lock);
      return IoResult::ready(copied);
    }
    // The window is reopened for the whole chunk, including what does not fit. With cap 1000 and a
    // chunk of 1460, 1460 is reported, 1000 bytes are copied and 460 go to read_buf_, which later
    // reads serve without reporting them again.
    if (!ctx_->errored) tcp_recved(lctx, pcb_, static_cast<uint32_t>(chunk.size()));
    // The minimum keeps the unsigned counter from wrapping below zero.
    ctx_->unreleased -= std::min<uint64_t>(ctx_->unreleased, chunk.size());
    size_t room = cap - copied;
    size_t n = std::min(room, chunk.size());
    std::memcpy(buf + copied, chunk.data(), n);
    copied += n;
    end_context_access(ctx_);
    if (n < chunk.size()) {
      read_buf_.assign(chunk.begin() + static_cast<ptrdiff_t>(n), chunk.end());
      read_off_ = 0;
      read_slot_.release(lock);
      return IoResult::ready(copied);
    }
    if (copied == cap) {
      read_slot_.release(lock);
      return IoResult::ready(copied);
    }
  }
}

// Tells whether read() has something to report. Errors and a closed queue count as ready, so that
// the caller goes on to read() and receives the failure there.
IoResult NetstackTcpStream::poll_readable(const Waker& w) {
  if (read_off_ < read_buf_.size() || pending_chunk_ || !ctx_ || !pcb_ || ctx_->errored) return IoResult::ready();
  Bytes chunk;
  switch (data_rx_->try_recv(chunk, &w)) {
    case WakeQueue<Bytes>::Got::Empty:
      return IoResult::pending();
    case WakeQueue<Bytes>::Got::Item:
      // The chunk (or the end-of-stream mark) waits for the read.
      pending_chunk_ = std::move(chunk);
      break;
    case WakeQueue<Bytes>::Got::Closed:
      break;  // the read reports the broken pipe
  }
  return IoResult::ready();
}

// Opportunistic read: takes what is at hand, never waits and registers no waker. A result of 0 may
// mean no data, a busy lock, an error or the end of the stream, so the caller must use read() to
// tell them apart.
size_t NetstackTcpStream::read_queued(uint8_t* buf, size_t cap) {
  size_t copied = 0;
  if (read_off_ < read_buf_.size()) {
    copied = std::min(cap, read_buf_.size() - read_off_);
    std::memcpy(buf, read_buf_.data() + read_off_, copied);
    read_off_ += copied;
    if (read_off_ == read_buf_.size()) {
      Bytes().swap(read_buf_);  // an idle stream keeps no storage
      read_off_ = 0;
    }
  }
  if (copied == cap || !ctx_ || !pcb_ || ctx_->errored) return copied;
  if (pending_chunk_ && pending_chunk_->empty()) return copied;  // the end, for the next read
  // A read that waits for the lock keeps its place; this one never queues for it.
  if (read_slot_.state() != LockSlot::State::Idle) return copied;
  auto& lock = listener_->shared->lock;
  if (!lock.try_lock()) return copied;
  LwipContext* lctx = listener_->shared->ctx;
  while (copied < cap && !ctx_->errored) {
    Bytes chunk;
    if (pending_chunk_) {
      chunk = std::move(*pending_chunk_);
      pending_chunk_.reset();
    } else if (data_rx_->try_recv(chunk) != WakeQueue<Bytes>::Got::Item) {
      break;
    }
    if (chunk.empty()) {
      // Put back for read(), which is the one that reports the end.
      pending_chunk_ = Bytes{};
      break;
    }
    tcp_recved(lctx, pcb_, static_cast<uint32_t>(chunk.size()));
    ctx_->unreleased -= std::min<uint64_t>(ctx_->unreleased, chunk.size());
    const size_t n = std::min(cap - copied, chunk.size());
    std::memcpy(buf + copied, chunk.data(), n);
    copied += n;
    // A chunk is split only when buf is full, so the loop ends right after this and read_buf_ is
    // not overwritten.
    if (n < chunk.size()) {
      read_buf_.assign(chunk.begin() + static_cast<ptrdiff_t>(n), chunk.end());
      read_off_ = 0;
    }
  }
  end_context_access(ctx_);
  lock.unlock();
  return copied;
}

// Accepts as much as the send buffer has room for and may return less than len: with 100000 bytes
// offered and 20000 free it takes 20000, and the caller sends the rest later. The write side
// shares one lock slot and one writer_waker across its methods, so drive them from one task.
IoResult NetstackTcpStream::write(const Waker& w, const uint8_t* data, size_t len) {
  if (!ctx_ || !pcb_) return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
  if (len == 0) return IoResult::ready(0);
  auto& lock = listener_->shared->lock;
  if (!write_slot_.lock(lock, w)) return IoResult::pending();
  // Common exit: every return after the lock is taken must pass through here. A parked writer
  // gives the lock back too, or the callbacks that should wake it could not run.
  auto done = [&](IoResult r) {
    end_context_access(ctx_);
    write_slot_.release(lock);
    return r;
  };
  if (ctx_->errored) return done(IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe"));
  if (ctx_->held) {
    ctx_->writer_waker = w;
    return done(IoResult::pending());
  }
  LwipContext* lctx = listener_->shared->ctx;
  // tcp_write() takes a 16-bit length, hence the 0xFFFF limit.
  size_t n = std::min<size_t>({len, tcp_sndbuf(pcb_), 0xFFFF});
  if (n == 0) {
    ctx_->writer_waker = w;
    return done(IoResult::pending());
  }
  // The copy flag lets the caller reuse its buffer as soon as this returns.
  err_t e = tcp_write(lctx, pcb_, data, static_cast<uint16_t>(n), TCP_WRITE_FLAG_COPY);
  if (e == ERR_MEM) {
    ctx_->writer_waker = w;
    return done(IoResult::pending());
  }
  if (e != ERR_OK)
    return done(IoResult::fail(IoErrorKind::Interrupted, code_text("netstack tcp_write error ", e)));
  e = tcp_output(lctx, pcb_);
  if (e != ERR_OK)
    return done(IoResult::fail(IoErrorKind::Interrupted, code_text("netstack tcp_output error ", e)));
  return done(IoResult::ready(n));
}

IoResult NetstackTcpStream::flush(const Waker& w) {
  if (!ctx_ || !pcb_) return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
  auto& lock = listener_->shared->lock;
  if (!write_slot_.lock(lock, w)) return IoResult::pending();
  auto done = [&](IoResult r) {
    end_context_access(ctx_);
    write_slot_.release(lock);
    return r;
  };
  if (ctx_->errored) return done(IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe"));
  // While the connection is held, write() accepts nothing, so there is nothing to push out.
  if (ctx_->held) return done(IoResult::ready());
  err_t e = tcp_output(listener_->shared->ctx, pcb_);
  if (e != ERR_OK)
    return done(IoResult::fail(IoErrorKind::Interrupted, code_text("netstack tcp_output error ", e)));
  return done(IoResult::ready());
}

// Closes the sending direction only; reading goes on. Repeated calls succeed without reaching the
// stack again.
IoResult NetstackTcpStream::shutdown(const Waker& w) {
  if (!ctx_ || !pcb_) return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
  auto& lock = listener_->shared->lock;
  if (!write_slot_.lock(lock, w)) return IoResult::pending();
  auto done = [&](IoResult r) {
    end_context_access(ctx_);
    write_slot_.release(lock);
    return r;
  };
  if (ctx_->errored) return done(IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe"));
  if (ctx_->held) {
    ctx_->writer_waker = w;
    return done(IoResult::pending());
  }
  if (ctx_->write_shut) return done(IoResult::ready());
  log(LogLevel::Trace, kStreamTarget, "netstack tcp shutdown " + remote_.to_string());
  err_t e = tcp_shutdown(listener_->shared->ctx, pcb_, 0, 1);
  if (e != ERR_OK)
    return done(IoResult::fail(IoErrorKind::Interrupted, code_text("netstack tcp_shutdown tx error ", e)));
  // Also tells the destructor not to abandon the connection, which would cut off the data and
  // close still in progress.
  ctx_->write_shut = true;
  return done(IoResult::ready());
}

// Lets the stack go on with a connection awaiting a decision. If that fails, the stream is marked
// errored, so later calls give a broken pipe and the destructor leaves the pcb alone.
IoResult NetstackTcpStream::poll_pending_accept(const Waker& w) {
  if (!ctx_ || !pcb_) return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
  auto& lock = listener_->shared->lock;
  if (!write_slot_.lock(lock, w)) return IoResult::pending();
  IoResult r = IoResult::ready();
  if (ctx_->errored) {
    r = IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
  } else {
    err_t e = tcp_pending_accept(listener_->shared->ctx, pcb_);
    if (e != ERR_OK) {
      mark_stream_errored(ctx_);
      r = IoResult::fail(IoErrorKind::Interrupted, code_text("tcp_pending_accept: ", e));
    }
  }
  end_context_access(ctx_);
  write_slot_.release(lock);
  return r;
}

// Refuses a connection awaiting a decision, passing reason to the stack. The stream ends up
// errored in either case, so neither later calls nor the destructor use the pcb again.
IoResult NetstackTcpStream::poll_pending_reject(const Waker& w, uint8_t reason) {
  if (!ctx_ || !pcb_) return IoResult::fail(IoErrorKind::BrokenPipe, "broken pipe");
  auto& lock = listener_->shared->lock;
  if (!write_slot_.lock(lock, w)) return IoResult::pending();
  if (!ctx_->errored) tcp_pending_reject(listener_->shared->ctx, pcb_, reason);
  mark_stream_errored(ctx_);
  Waker ww = std::move(ctx_->writer_waker);
  ctx_->writer_waker = nullptr;
  end_context_access(ctx_);
  write_slot_.release(lock);
  // Woken after the release, because the writer needs the same lock to learn of the error.
  wake(ww);
  return IoResult::ready();
}

// ---------------------------------------------------------------- UDP
namespace {
// The receive callback's argument. It shares the queue, so the callback does not depend on the
// socket object, whose destructor may have finished before the pcb is detached.
struct UdpRecvTarget {
  std::shared_ptr<WakeQueue<NetstackDatagram>> queue;
};

// Owns p and frees it on both paths. A datagram with no payload is still delivered, and the
// destination is recorded because the socket is bound to the wildcard address.
void udp_recv_cb(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst,
                 uint16_t dport) {
  auto* t = static_cast<UdpRecvTarget*>(arg);
  if (!t) {
    log(LogLevel::Warn, kUdpTarget, "udp socket has been closed");
    pbuf_free(nullptr, p);
    return;
  }
  NetstackDatagram d;
  d.src = ip_addr_to_sockaddr(*src, sport);
  d.dst = ip_addr_to_sockaddr(*dst, dport);
  d.payload.resize(p->tot_len());
  size_t got = d.payload.empty() ? 0 : pbuf_copy_partial(p, d.payload.data(), d.payload.size(), 0);
  if (got != d.payload.size()) {
    log(LogLevel::Warn, kUdpTarget,
        "udp_recv_cb pbuf_copy_partial copied " + std::to_string(got) + " of " +
            std::to_string(d.payload.size()) + " bytes");
    d.payload.resize(got);
  }
  pbuf_free(nullptr, p);
  t->queue->try_send(std::move(d));
}
}  // namespace

// Takes no lock, so call it with s->lock held or before the stack is in use elsewhere.
std::shared_ptr<NetstackUdpSocket> netstack_udp_socket(const std::shared_ptr<NetstackShared>& s,
                                                       IoError* err) {
  LwipContext* ctx = s->ctx;
  udp_pcb* pcb = udp_new(ctx);
  auto sock = std::make_shared<NetstackUdpSocket>();
  sock->shared = s;
  sock->queue = std::make_shared<WakeQueue<NetstackDatagram>>(kUdpQueueCapacity);
  ip_addr_t any = ip_addr_t::any_type();
  err_t e = udp_bind(ctx, pcb, &any, 0);
  if (e != ERR_OK) {
    log(LogLevel::Error, "lwip::udp", code_text("bind UDP failed: ", e));
    delete pcb;
    sock->queue->close();
    // With shared cleared, the socket's destructor returns at once and does not touch the pcb
    // deleted above.
    sock->shared.reset();
    if (err) *err = {IoErrorKind::Other, code_text("udp_bind: ", e)};
    return nullptr;
  }
  sock->pcb = pcb;
  auto* t = new UdpRecvTarget{sock->queue};
  sock->recv_target = t;
  udp_recv(pcb, udp_recv_cb, t);
  return sock;
}

UdpPoll udp_poll_recv(NetstackUdpSocket& s, const Waker& w, NetstackDatagram& out) {
  switch (s.queue->try_recv(out, &w)) {
    case WakeQueue<NetstackDatagram>::Got::Item:
      return UdpPoll::Datagram;
    case WakeQueue<NetstackDatagram>::Got::Empty:
      return UdpPoll::Pending;
    default:
      return UdpPoll::Closed;
  }
}

// Reads a simple IPv4 UDP packet without passing it through the stack; nullopt means the packet
// should take the normal input path. The payload is a view into pkt, which must outlive the
// result.
std::optional<PlainUdpDatagram> plain_udp4_datagram(const NetstackShared& s, std::span<const uint8_t> pkt) {
  // The checks of the stack's IPv4 and UDP input, in their order; anything they would
  // drop, trim differently or hand elsewhere is left to them.
  if (pkt.size() < 20 || pkt[0] != 0x45) return std::nullopt;
  const size_t tot = (size_t(pkt[2]) << 8) | pkt[3];
  if (tot > pkt.size() || tot < 20 + 8) return std::nullopt;
  // Protocol 17 is UDP. The mask covers the more-fragments bit and the fragment offset but not the
  // don't-fragment bit: 0x4000 passes, 0x2000 is a fragment and does not.
  if (pkt[9] != 17 || (((pkt[6] << 8) | pkt[7]) & 0x3FFF) != 0) return std::nullopt;
  const ip_addr_t src = ip_addr_t::v4_bytes(pkt.data() + 12), dst = ip_addr_t::v4_bytes(pkt.data() + 16);
  const netif* nif = s.ctx ? s.ctx->netif_list : nullptr;
  if (!nif || dst.is_multicast() || src.is_multicast() || ip4_addr_isbroadcast(src, nif)) return std::nullopt;
  const uint8_t* u = pkt.data() + 20;
  PlainUdpDatagram d;
  d.src = SockAddr::v4(pkt[12], pkt[13], pkt[14], pkt[15], static_cast<uint16_t>((u[0] << 8) | u[1]));
  d.dst = SockAddr::v4(pkt[16], pkt[17], pkt[18], pkt[19], static_cast<uint16_t>((u[2] << 8) | u[3]));
  // Bytes beyond the IP total length are padding: a 60-byte buffer with a total length of 32 gives
  // 4 bytes of payload.
  d.payload = pkt.subspan(28, tot - 28);
  return d;
}

// Sends one datagram with a source address chosen by the caller rather than the pcb's own. The
// caller must hold the stack lock, and data must stay valid until the return.
std::optional<IoError> netstack_udp_sendto(NetstackShared& s, const SockAddr& src, const SockAddr& dst,
                                           udp_pcb* pcb, const uint8_t* data, size_t len) {
  // the stack reads the caller's bytes in place and copies them once, into the packet it builds
  pbuf* p = pbuf_alloc_reference(s.ctx, data, len, PBUF_REF);
  if (!p) return IoError{IoErrorKind::Other, code_text("udp_sendto error: ", ERR_MEM)};
  ip_addr_t d = sockaddr_to_ip_addr(dst), sa = sockaddr_to_ip_addr(src);
  err_t e = udp_sendto(s.ctx, pcb, p, &d, dst.port, &sa, src.port);
  // udp_sendto() does not take over the buffer, so it is freed here on success and failure alike.
  pbuf_free(s.ctx, p);
  if (e != ERR_OK) return IoError{IoErrorKind::Other, code_text("udp_sendto error: ", e)};
  return std::nullopt;
}

NetstackUdpSocket::~NetstackUdpSocket() {
  if (!pcb || !shared) return;
  auto keep = shared;
  udp_pcb* p = pcb;
  auto* t = static_cast<UdpRecvTarget*>(recv_target);
  // The callback is removed before its target is deleted, both under the lock, so no datagram can
  // reach a freed target. Until the job runs, arriving datagrams still find a live queue through
  // the target's own reference.
  keep->lock.run_when_locked([keep, p, t] {
    udp_recv(p, nullptr, nullptr);
    udp_remove(keep->ctx, p);
    delete t;
  });
  queue->close();
}

}  // namespace corvel::netstack
