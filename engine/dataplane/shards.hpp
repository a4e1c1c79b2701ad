// The four netstack shards and their tasks: per shard an input worker that
// feeds queued packets into the stack, an output task that hands the stack's
// packets to the provider in batches of at most 64, a 250 ms timer, and the
// TCP and UDP listener tasks that turn held connections and datagrams into
// flows (port 53 into the DNS pipeline).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/dataplane/dispatch.hpp"
#include "engine/dataplane/flows.hpp"
#include "engine/dataplane/netstack/netstack.hpp"
#include "engine/dataplane/poll_await.hpp"
#include "lib/async/cancel.hpp"

namespace corvel::dataplane {

// The provider's receive callback: one call per batch, packets in order.
using PacketSink = std::function<void(const std::vector<std::span<const std::uint8_t>>& packets)>;

// The process-wide switch that lets new TCP connections in (on at start).
bool admit_enabled();
void set_admit_enabled(bool on);

// A held or accepted netstack connection as a byte stream (writes flush).
class NetstackByteStream final : public ByteStream {
 public:
  NetstackByteStream(std::unique_ptr<netstack::NetstackTcpStream> s, asio::any_io_executor ex)
      : s_(std::move(s)), ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  asio::awaitable<void> shutdown_write() override;
  // Releases the connection; an operation waiting on it (a read in one task
  // while another closes) is woken and fails with a broken pipe.
  void close() noexcept override;
  // Without a buffer: whether a read would wait now, and a wait until it would not (bytes, the
  // end of the stream, or an error for the read to report; at once when the stream is closed).
  bool read_would_wait();
  asio::awaitable<void> wait_readable();
  netstack::NetstackTcpStream* stream() const { return s_.get(); }
  std::unique_ptr<netstack::NetstackTcpStream> release() { return std::move(s_); }

 private:
  // One wake-up per direction for the stream's life: a pending operation sleeps on it, the
  // stack wakes it through its waker, and close() wakes it so that a waiting operation
  // finds the stream closed. An operation allocates no signal or waker of its own.
  struct Direction {
    std::shared_ptr<PollSignal> signal = std::make_shared<PollSignal>();
    netstack::Waker waker = signal->waker();
  };
  // Polls `op(stream, waker)` until it is no longer pending; a stream closed meanwhile fails.
  template <class Op>
  asio::awaitable<netstack::IoResult> drive(Direction& d, Op op);

  std::unique_ptr<netstack::NetstackTcpStream> s_;
  asio::any_io_executor ex_;
  Direction read_, write_;
};

// Completes (the stack sends the held SYN-ACK) or refuses with a reset.
asio::awaitable<void> accept_pending_tcp(netstack::NetstackTcpStream& s);
asio::awaitable<void> reject_pending_tcp(std::unique_ptr<netstack::NetstackTcpStream> s);

struct NetstackShard {
  netstack::Netstack stack;
  std::shared_ptr<netstack::NetstackTcpListener> listener;
  std::shared_ptr<netstack::NetstackUdpSocket> udp;
  std::shared_ptr<InputQueue> input;
};

class Shards {
 public:
  // Builds the shards and starts their tasks on `ex`; the tasks end when
  // `stop` is cancelled (listeners, timers) or the queues close.
  Shards(asio::any_io_executor ex, std::shared_ptr<DataplaneContext> ctx, PacketSink sink,
         tavo::async::CancelToken stop, std::size_t count = kShardCount);
  ~Shards();
  void dispatch_packet(std::span<const std::uint8_t> packet) const { table_->dispatch_packet(packet); }
  // Runs every shard's due stack timeouts now (the timer tasks do this every 250 ms).
  void check_timeouts();
  const std::vector<std::shared_ptr<NetstackShard>>& shards() const { return shards_; }

 private:
  std::vector<std::shared_ptr<NetstackShard>> shards_;
  std::shared_ptr<InputQueueTable> table_;
};

// Hands the packet and whatever the output queue holds at once (up to 64 in
// all) to the sink in one call.
void deliver_output_batch(Bytes first, netstack::Netstack& source, const PacketSink& sink);

}  // namespace corvel::dataplane
