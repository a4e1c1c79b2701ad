#include "platform/tun/packet_flow.hpp"

#include "platform/tun/offload.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavo::platform {

int protocol_of(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return 0;
  switch (packet[0] >> 4) {
    case 4:
      return kProtocolIPv4;
    case 6:
      return kProtocolIPv6;
    default:
      return 0;
  }
}

namespace {

// Puts the packets split from a frame straight into a batch, in buffers given back earlier
// where there are some (grown, never zeroed again, when a packet is longer than its buffer).
class BatchSink final : public PacketSink {
 public:
  BatchSink(PacketBatch& packets, std::vector<std::vector<std::uint8_t>>& spare) : packets_(packets), spare_(spare) {}
  std::span<std::uint8_t> append(std::size_t len) override {
    if (spare_.empty()) {
      packets_.emplace_back(len);
    } else {
      packets_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      packets_.back().resize(len);
    }
    return packets_.back();
  }
  void pop_back() override {
    spare_.push_back(std::move(packets_.back()));
    packets_.pop_back();
  }

 private:
  PacketBatch& packets_;
  std::vector<std::vector<std::uint8_t>>& spare_;
};

}  // namespace

TunPacketFlow::TunPacketFlow(int fd, bool vnet_hdr) : fd_(fd), vnet_(vnet_hdr) {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { reader(); });
  // Named for its work: a thread takes its creator's name otherwise (the settings queue's).
  ::pthread_setname_np(thread_.native_handle(), "tavo.tun.reader");
}

TunPacketFlow::~TunPacketFlow() {
  close();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void TunPacketFlow::close() {
  if (closing_.exchange(true)) {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return;
  }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
  std::unique_lock lk(fd_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TunPacketFlow::read_packets(ReadCompletion completion) {
  PacketBatch packets;
  std::vector<int> protocols;
  bool wake;
  {
    std::lock_guard lk(mu_);
    started_ = true;
    if (ready_.empty() || closing_.load()) {
      pending_ = std::move(completion);
    } else {
      packets.swap(ready_);
      protocols.swap(ready_protocols_);
    }
    // A reader that does not watch the interface now (not begun, or no room) must look again.
    wake = reader_full_;
    reader_full_ = false;
  }
  if (wake && wake_[1] >= 0) (void)!::write(wake_[1], "r", 1);
  if (!packets.empty()) completion(std::move(packets), std::move(protocols));
}

void TunPacketFlow::recycle(PacketBatch packets, std::vector<int> protocols) {
  std::lock_guard lk(pool_mu_);
  for (auto& p : packets)
    if (spare_buffers_.size() < kSpareBuffers && p.capacity() > 0 && p.capacity() <= kSpareBufferBytes)
      spare_buffers_.push_back(std::move(p));
  packets.clear();
  protocols.clear();
  if (spare_batches_.size() < kSpareBatches) spare_batches_.push_back(std::move(packets));
  if (spare_protocols_.size() < kSpareBatches) spare_protocols_.push_back(std::move(protocols));
}

std::size_t TunPacketFlow::spare_buffers() {
  std::lock_guard lk(pool_mu_);
  return spare_buffers_.size();
}

void TunPacketFlow::reader() {
  std::vector<std::uint8_t> buf(kVnetMaxFrame);
  // Buffers taken from the pool for this thread's next packets.
  std::vector<std::vector<std::uint8_t>> spare;
  while (!closing_.load()) {
    std::size_t room;
    {
      std::lock_guard lk(mu_);
      room = started_ && ready_.size() < kMaxBatch ? kMaxBatch - ready_.size() : 0;
      reader_full_ = room == 0;
    }
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, static_cast<short>(room ? POLLIN : 0), 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    if (!(p[1].revents & POLLIN)) {
      if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    PacketBatch packets;
    std::vector<int> protocols;
    {
      std::lock_guard lk(pool_mu_);
      for (auto& b : spare_buffers_)
        if (spare.size() < kSpareBuffers) spare.push_back(std::move(b));
      spare_buffers_.clear();
      if (!spare_batches_.empty()) {
        packets = std::move(spare_batches_.back());
        spare_batches_.pop_back();
      }
      if (!spare_protocols_.empty()) {
        protocols = std::move(spare_protocols_.back());
        spare_protocols_.pop_back();
      }
    }
    while (packets.size() < room) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // EAGAIN: drained
      std::span<const std::uint8_t> frame(buf.data(), static_cast<std::size_t>(n));
      if (!vnet_) {
        BatchSink(packets, spare).append(frame.size());
        std::copy(frame.begin(), frame.end(), packets.back().begin());
        protocols.push_back(protocol_of(frame));
        continue;
      }
      const std::size_t before = packets.size();
      BatchSink sink(packets, spare);
      if (!VnetSplitter::split(frame, sink)) continue;  // malformed: dropped
      for (std::size_t i = before; i < packets.size(); ++i) protocols.push_back(protocol_of(packets[i]));
    }
    if (packets.empty()) {
      recycle(std::move(packets), std::move(protocols));
      continue;
    }
    ReadCompletion done;
    {
      std::lock_guard lk(mu_);
      if (pending_) {
        // A request outstanding means nothing was waiting: these are the oldest packets.
        done = std::move(pending_);
        pending_ = nullptr;
      } else {
        for (std::size_t i = 0; i < packets.size(); ++i) {
          ready_.push_back(std::move(packets[i]));
          ready_protocols_.push_back(protocols[i]);
        }
      }
    }
    if (done) done(std::move(packets), std::move(protocols));
    else recycle(std::move(packets), std::move(protocols));
  }
}

void TunPacketFlow::write_packets(std::span<const std::span<const std::uint8_t>> packets, std::span<const int>) {
  std::shared_lock lk(fd_mu_);
  if (fd_ < 0) {
    dropped_.fetch_add(packets.size(), std::memory_order_relaxed);
    return;
  }
  auto write_one = [&](std::span<const std::uint8_t> p) {
    ssize_t n;
    do {
      n = ::write(fd_, p.data(), p.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) dropped_.fetch_add(1, std::memory_order_relaxed);
  };
  if (!vnet_) {
    for (const auto& p : packets)
      if (!p.empty()) write_one(p);
    return;
  }
  thread_local VnetCoalescer coalescer;
  coalescer.build(packets);
  const auto& frames = coalescer.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) write_one(frames[i]);
}

}  // namespace tavo::platform
