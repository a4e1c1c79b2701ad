// The packet flow of the tunnel interface: batched reads with one read outstanding at a
// time, one write per packet (with offload, one per run of segments of one connection).
// Protocol numbers follow the provider's convention (2 for IPv4, 30 for IPv6) and are derived
// from each packet's version nibble.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/serial_queue.hpp"

namespace tavo::platform {

inline constexpr int kProtocolIPv4 = 2;
inline constexpr int kProtocolIPv6 = 30;

using PacketBatch = std::vector<std::vector<std::uint8_t>>;
using ReadCompletion = std::function<void(PacketBatch packets, std::vector<int> protocols)>;

class PacketFlow {
 public:
  virtual ~PacketFlow() = default;
  // Asks for the next batch. `completion` runs at once on the caller's thread when packets
  // are already waiting; otherwise, for a request made on a serial queue, on that queue's
  // thread, and for any other on the flow's own thread. A second request while one is
  // outstanding replaces its completion.
  virtual void read_packets(ReadCompletion completion) = 0;
  // Writes every packet; a packet the interface cannot take now is dropped and counted.
  virtual void write_packets(std::span<const std::span<const std::uint8_t>> packets, std::span<const int> protocols) = 0;
  // Gives back a batch (and its protocol list) that a completion is done with; a flow may
  // keep the storage, the packets' buffers with it, for the batches it reads next.
  virtual void recycle(PacketBatch packets, std::vector<int> protocols) = 0;
};

// The flow over a TUN descriptor (IFF_TUN|IFF_NO_PI), which it owns and closes. With
// `vnet_hdr` (a TUN opened with offload) super-packets read are handed on as segments, and
// the segments of a write are merged where they can be.
// A request reads what is waiting on the interface at once, on the caller's thread, up to
// kMaxBatch packets, and completes there. Only when nothing is waiting does it stay
// outstanding. Made on a serial queue (the packet loop), it then waits on that queue's own
// thread, which the interface wakes when packets come: the queue reads them and completes the
// request there, and no other thread is woken on the way. Made anywhere else, the reader
// thread watches the interface for it (one-shot, armed by that request without waking the
// reader) and completes it with the first packets that come. While no request is outstanding
// nobody reads and the packets wait in the interface's own queue, so a consumer that asks
// again right after each batch reads the interface itself while packets keep coming.
// Batches given back through `recycle` are reused, with the buffers of their packets: a
// steady transfer allocates no buffer per packet read.
class TunPacketFlow final : public PacketFlow {
 public:
  static constexpr std::size_t kMaxBatch = 64;
  // At most this many packet buffers and batches are kept for reuse; a buffer grown past
  // kSpareBufferBytes (a rare large packet) is freed instead.
  static constexpr std::size_t kSpareBuffers = 2 * kMaxBatch;
  static constexpr std::size_t kSpareBatches = 4;
  static constexpr std::size_t kSpareBufferBytes = 4096;
  explicit TunPacketFlow(int fd, bool vnet_hdr = false);
  ~TunPacketFlow() override;
  void read_packets(ReadCompletion completion) override;
  void write_packets(std::span<const std::span<const std::uint8_t>> packets, std::span<const int> protocols) override;
  void recycle(PacketBatch packets, std::vector<int> protocols) override;
  // Packet buffers kept for reuse now (tests).
  std::size_t spare_buffers();
  // Ends the reader thread and closes the interface; an outstanding read never completes
  // and later writes are dropped.
  void close();
  std::uint64_t dropped_writes() const { return dropped_.load(); }

 private:
  void reader();
  // Reads up to kMaxBatch packets that wait on the interface, without waiting, into storage
  // taken from the pool. Called with read_mu_ held. False when a read failed for another
  // reason than an empty interface (it is gone): nothing will come to wait for.
  bool read_waiting(PacketBatch& packets, std::vector<int>& protocols);
  // Has the reader thread watch the interface for the outstanding request.
  void arm();
  // Has `queue` watch the interface for the outstanding request; false when it cannot.
  // Called with read_mu_ held.
  bool watch_on(SerialQueue& queue);
  // The interface became readable for a request waiting on a queue: reads and completes it.
  void queue_ready();
  std::function<void()> on_queue_ready();
  int fd_;
  const bool vnet_;
  // Storage given back by consumers, taken by a read once per batch.
  std::mutex pool_mu_;
  std::vector<std::vector<std::uint8_t>> spare_buffers_;
  std::vector<PacketBatch> spare_batches_;
  std::vector<std::vector<int>> spare_protocols_;
  std::shared_mutex fd_mu_;
  int wake_[2] = {-1, -1};
  int epoll_ = -1;
  // Held while the interface is read and the batch is matched with its request, so batches
  // read on two threads are handed on in the order they were read; under it, the buffers
  // taken from the pool for the next packets and the frame buffer.
  std::mutex read_mu_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::uint8_t> frame_;
  // Under mu_: the outstanding request.
  std::mutex mu_;
  ReadCompletion pending_;
  // What a queue's wake-up reaches; cut off by close(), which waits for a wake-up that runs.
  struct QueueWake {
    std::mutex mu;
    TunPacketFlow* flow = nullptr;
  };
  std::shared_ptr<QueueWake> queue_wake_;
  // Under watch_mu_: the watch of the queue the last request waited on.
  std::mutex watch_mu_;
  std::unique_ptr<ReadWatch> watch_;
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

int protocol_of(std::span<const std::uint8_t> packet);  // 2, 30 or 0

}  // namespace tavo::platform
