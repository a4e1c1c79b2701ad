// The netstack: one stack instance behind one fair lock, its packet input and output,
// a catch-all TCP listener whose connections become streams with poll-style read,
// write, flush and shutdown, and a catch-all UDP socket.
//
// Operations are poll functions: they return at once with Pending (after storing the
// caller's waker), a result, or an error. A waker is any callable; it is called (possibly
// from another thread, possibly more than once) when the operation may make progress.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/dataplane/netstack/stack.hpp"
#include "lib/async/fifo.hpp"
#include "lib/log/log.hpp"

namespace corvel::netstack {

using Waker = std::function<void()>;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- errors and results
enum class IoErrorKind { BrokenPipe, Interrupted, Other };
struct IoError {
  IoErrorKind kind;
  std::string text;
};

enum class PollState { Pending, Ready, Error };
struct IoResult {
  PollState state = PollState::Pending;
  size_t n = 0;  // bytes read or accepted
  IoError error{IoErrorKind::Other, {}};
  static IoResult pending() { return {}; }
  static IoResult ready(size_t n = 0) { return {PollState::Ready, n, {IoErrorKind::Other, {}}}; }
  static IoResult fail(IoErrorKind k, std::string t) { return {PollState::Error, 0, {k, std::move(t)}}; }
  bool is_pending() const { return state == PollState::Pending; }
  bool is_ready() const { return state == PollState::Ready; }
  bool is_error() const { return state == PollState::Error; }
};

// ---------------------------------------------------------------- log
// This module's lines go through the process's logging facade (lib/log).
using LogLevel = tavo::log::Level;

// ---------------------------------------------------------------- socket addresses
struct SockAddr {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  static SockAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  static SockAddr v6_bytes(const uint8_t* b, uint16_t port);
  std::string to_string() const;
  bool operator==(const SockAddr&) const = default;
};
SockAddr ip_addr_to_sockaddr(const lwip::ip_addr_t& ip, uint16_t port);
lwip::ip_addr_t sockaddr_to_ip_addr(const SockAddr& a);

// ---------------------------------------------------------------- the netstack lock
// A fair mutex with poll-style acquisition: waiters are granted the lock in arrival order.
class NetstackLock {
 public:
  struct Acquisition {
    Waker waker;
    std::function<void()> on_grant;  // runs the holder's work directly when set
    bool granted = false;
  };
  bool try_lock();
  // Queues an acquisition; it is granted later, in order, and its waker is called.
  std::shared_ptr<Acquisition> enqueue(Waker w);
  // Polls a queued acquisition: true when it holds the lock (the waker is refreshed otherwise).
  bool poll(const std::shared_ptr<Acquisition>& a, const Waker& w);
  // Gives up a queued acquisition; a granted one releases the lock.
  void cancel(const std::shared_ptr<Acquisition>& a);
  void unlock();
  // Runs fn while holding the lock: at once when it is free, else when its turn comes
  // (on the thread that releases the lock before it). Never blocks.
  void run_when_locked(std::function<void()> fn);
  // Takes the lock by blocking the calling thread.
  void lock_blocking();

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Acquisition>> waiters_;
};

class LockSlot {
 public:
  // true when the lock is held (the caller must release() before returning a result)
  bool lock(NetstackLock& lock, const Waker& w);
  void release(NetstackLock& lock);
  void reset();  // gives up a queued acquisition or a held lock
  ~LockSlot() { reset(); }
  enum class State { Idle, Locking, Locked };
  State state() const { return state_; }

 private:
  State state_ = State::Idle;
  std::shared_ptr<NetstackLock::Acquisition> acq_;
  NetstackLock* owner_ = nullptr;
};

// ---------------------------------------------------------------- queues
// A registered waker is called once, by the next push (or the close), and is then gone: the
// consumer it woke polls again and registers anew when it finds the queue empty. Taking it
// (a move) rather than copying it keeps a push free of a heap block for the waker's copy.
template <class T>
class WakeQueue {
 public:
  explicit WakeQueue(size_t cap = SIZE_MAX) : cap_(cap) {}
  // false when full or closed (the item is dropped)
  bool try_send(T v) { return try_push(v); }
  // moves the item in only on success; on failure the caller keeps it
  bool try_push(T& v) {
    Waker w;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
      w = std::move(waker_);
      waker_ = nullptr;
    }
    if (w) w();
    return true;
  }
  enum class Got { Item, Empty, Closed };
  Got try_recv(T& out, const Waker* w = nullptr) {
    std::lock_guard<std::mutex> g(mu_);
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Got::Item;
    }
    if (closed_) return Got::Closed;
    if (w) waker_ = *w;
    return Got::Empty;
  }
  void close() {
    Waker w;
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      w = std::move(waker_);
      waker_ = nullptr;
    }
    if (w) w();
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }
  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  tavo::async::Fifo<T> q_;
  bool closed_ = false;
  size_t cap_;
  Waker waker_;
};

// ---------------------------------------------------------------- the netstack
struct NetstackShared {
  NetstackLock lock;
  std::shared_ptr<WakeQueue<Bytes>> output;
  lwip::LwipContext* ctx = nullptr;
  ~NetstackShared();
};

inline constexpr size_t kOutputQueueCapacity = 512;
inline constexpr size_t kUdpQueueCapacity = 512;

class Netstack {
 public:
  std::shared_ptr<NetstackShared> shared;
  std::shared_ptr<WakeQueue<Bytes>> output_rx;
  // The next packet for the tunnel; nullopt + Pending when empty; nullopt + closed.
  enum class OutPoll { Packet, Pending, Closed };
  OutPoll poll_output(const Waker& w, Bytes& out);
};

Netstack new_netstack();
Netstack build_netstack(size_t capacity);

// Lets several netstacks reassemble IPv4 fragments in one table: fragments of one datagram
// may reach different shards (their ports are not in every fragment). The completed
// datagram goes to `sink` (called under the lock of the shard that completed it), which
// should dispatch it like any whole packet; when the sink returns false it is processed
// by that shard. Call before packets flow.
void share_ip4_reassembly(const std::vector<std::shared_ptr<NetstackShared>>& shards,
                          std::shared_ptr<lwip::Ip4Reassembly> table, std::function<bool(Bytes&&)> sink);

// Runs the stack's due timeouts under the lock (the owner calls this every 250 ms).
void netstack_timer_tick(const std::shared_ptr<NetstackShared>& s);

// ---------------------------------------------------------------- packet input
class NetstackInput {
 public:
  explicit NetstackInput(std::shared_ptr<NetstackShared> s) : shared_(std::move(s)) {}
  IoResult poll_ready(const Waker& w) { return pending_ ? poll_flush(w) : IoResult::ready(); }
  void start_send(Bytes pkt) { pending_ = std::move(pkt); }
  IoResult poll_flush(const Waker& w);  // netstack_input

 private:
  LockSlot slot_;
  std::optional<Bytes> pending_;
  std::shared_ptr<NetstackShared> shared_;
};
inline NetstackInput input_sink_new(const Netstack& n) {
  return NetstackInput(n.shared);
}
inline IoResult input_poll_flush(NetstackInput& in, const Waker& w) {
  return in.poll_ready(w);
}
inline void input_start_send(NetstackInput& in, Bytes pkt) {
  in.start_send(std::move(pkt));
}
inline IoResult netstack_input(NetstackInput& in, const Waker& w) {
  return in.poll_flush(w);
}
inline Netstack::OutPoll poll_output(Netstack& n, const Waker& w, Bytes& out) {
  return n.poll_output(w, out);
}

// ---------------------------------------------------------------- TCP
class NetstackTcpListener;
class NetstackTcpStream;
std::unique_ptr<NetstackTcpStream> new_tcp_stream_context(const std::shared_ptr<NetstackTcpListener>& l,
                                                          lwip::tcp_pcb* pcb);

struct TcpStreamContext {
  SockAddr remote, local;
  std::shared_ptr<NetstackTcpListener> listener;
  std::shared_ptr<WakeQueue<Bytes>> data_tx;  // empty vector = end of stream; null after an error
  uint64_t unreleased = 0;
  Waker writer_waker;
  bool held = true;
  bool write_shut = false;
  std::atomic<uint8_t> locked{0};
  std::atomic<bool> errored{false};
};

class NetstackTcpListener : public std::enable_shared_from_this<NetstackTcpListener> {
 public:
  std::shared_ptr<NetstackShared> shared;
  WakeQueue<std::unique_ptr<NetstackTcpStream>> accept_q;
  lwip::tcp_pcb* pcb = nullptr;
  std::weak_ptr<NetstackTcpListener>* weak_arg = nullptr;  // the listener pcb's callback argument
  ~NetstackTcpListener();
};

// Sets up the catch-all listener; call with the netstack lock held. Errors carry the texts
// "tcp_bind: {}" and "tcp_listen_with_backlog_and_err: {}".
std::shared_ptr<NetstackTcpListener> netstack_tcp_listen(const std::shared_ptr<NetstackShared>& s,
                                                         IoError* err);

enum class AcceptPoll { Stream, Pending, Closed };
AcceptPoll listener_poll_accept(NetstackTcpListener& l, const Waker& w,
                                std::unique_ptr<NetstackTcpStream>& out);
// Releases the listener pcb (under the lock, without blocking) and closes its accept queue.
void drop_listener(const std::shared_ptr<NetstackTcpListener>& l);

class NetstackTcpStream {
 public:
  ~NetstackTcpStream();  // drop_stream
  IoResult read(const Waker& w, uint8_t* buf, size_t cap);
  // Copies what is already received without waiting: the rest of a split chunk, then queued
  // chunks (each reopening the window as read does), until `cap` bytes. Stores no waker and
  // takes the netstack lock only when it is free at once; the end of the stream and errors
  // are left for the next read. Returns the bytes copied (0 when nothing could be taken).
  size_t read_queued(uint8_t* buf, size_t cap);
  // Ready once a read would not wait (bytes, the end of the stream, or an error to report),
  // without a buffer of the caller's: a chunk that came is kept for the next read. Pending
  // stores the waker, as a read does.
  IoResult poll_readable(const Waker& w);
  IoResult write(const Waker& w, const uint8_t* data, size_t len);
  IoResult flush(const Waker& w);
  IoResult shutdown(const Waker& w);
  // Completes (accept) or refuses (reject, reason 0-2 with a RST, 3+ silently) the held
  // handshake. Ready(0) on success; an error when the connection is already gone.
  IoResult poll_pending_accept(const Waker& w);
  IoResult poll_pending_reject(const Waker& w, uint8_t reason);

  const SockAddr& remote_addr() const { return remote_; }
  const SockAddr& local_addr() const { return local_; }
  lwip::tcp_pcb* pcb() const { return pcb_; }
  // Drops the link to the pcb without touching it (the stack is about to free it).
  void forget_pcb() { pcb_ = nullptr; }
  TcpStreamContext* context() const { return ctx_; }
  const std::shared_ptr<NetstackTcpListener>& listener() const { return listener_; }

 private:
  friend std::unique_ptr<NetstackTcpStream> new_tcp_stream_context(
      const std::shared_ptr<NetstackTcpListener>&, lwip::tcp_pcb*);
  LockSlot read_slot_, write_slot_;
  std::optional<Bytes> pending_chunk_;
  SockAddr remote_, local_;
  std::shared_ptr<NetstackTcpListener> listener_;
  Bytes read_buf_;
  size_t read_off_ = 0;
  std::shared_ptr<WakeQueue<Bytes>> data_rx_;
  lwip::tcp_pcb* pcb_ = nullptr;
  TcpStreamContext* ctx_ = nullptr;
};

// Builds the context and stream of a new held connection and installs the pcb callbacks.
std::unique_ptr<NetstackTcpStream> new_tcp_stream_context(const std::shared_ptr<NetstackTcpListener>& l,
                                                          lwip::tcp_pcb* pcb);
// The stream operations by their free-function names.
inline IoResult stream_read(NetstackTcpStream& s, const Waker& w, uint8_t* buf, size_t cap) {
  return s.read(w, buf, cap);
}
inline IoResult stream_write(NetstackTcpStream& s, const Waker& w, const uint8_t* data, size_t len) {
  return s.write(w, data, len);
}
inline IoResult stream_flush(NetstackTcpStream& s, const Waker& w) {
  return s.flush(w);
}
inline IoResult stream_shutdown(NetstackTcpStream& s, const Waker& w) {
  return s.shutdown(w);
}
inline void drop_stream(std::unique_ptr<NetstackTcpStream>& s) {
  s.reset();
}

void mark_stream_errored(TcpStreamContext* c);
void end_context_access(TcpStreamContext* c);

// ---------------------------------------------------------------- UDP
struct NetstackDatagram {
  Bytes payload;
  SockAddr src, dst;
};

class NetstackUdpSocket {
 public:
  std::shared_ptr<NetstackShared> shared;
  std::shared_ptr<WakeQueue<NetstackDatagram>> queue;
  lwip::udp_pcb* pcb = nullptr;
  void* recv_target = nullptr;  // the pcb's callback argument, released with the pcb
  ~NetstackUdpSocket();         // drop_udp_socket
};

// Set-up under the netstack lock; the error text is "udp_bind: {}".
std::shared_ptr<NetstackUdpSocket> netstack_udp_socket(const std::shared_ptr<NetstackShared>& s,
                                                       IoError* err);
enum class UdpPoll { Datagram, Pending, Closed };
UdpPoll udp_poll_recv(NetstackUdpSocket& s, const Waker& w, NetstackDatagram& out);
// A UDP datagram in one whole IPv4 packet (no options, not a fragment, addresses the
// stack's input accepts) as the stack's catch-all UDP socket would receive it, read in
// place: its payload points into `pkt`. Nothing for any other packet; the stack then
// takes it the ordinary way. Needs no lock (it reads only the interface's fixed
// address and mask).
struct PlainUdpDatagram {
  SockAddr src, dst;
  std::span<const uint8_t> payload;
};
std::optional<PlainUdpDatagram> plain_udp4_datagram(const NetstackShared& s, std::span<const uint8_t> pkt);
// Sends one datagram with an explicit source; the caller holds the netstack lock.
std::optional<IoError> netstack_udp_sendto(NetstackShared& s, const SockAddr& src, const SockAddr& dst,
                                           lwip::udp_pcb* pcb, const uint8_t* data, size_t len);

}  // namespace corvel::netstack
