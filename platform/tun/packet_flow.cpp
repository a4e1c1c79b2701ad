#include "platform/tun/packet_flow.hpp"

#include "platform/tun/offload.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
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

TunPacketFlow::TunPacketFlow(int fd, bool vnet_hdr)
    : fd_(fd), vnet_(vnet_hdr), frame_(kVnetMaxFrame), queue_wake_(std::make_shared<QueueWake>()) {
  queue_wake_->flow = this;
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_[0];
    if (wake_[0] >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_[0], &ev);
    // Watched only once a request is outstanding (arm); until then not even a hang-up wakes
    // the reader more than once.
    ev.events = EPOLLONESHOT;
    ev.data.fd = fd_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &ev);
  }
  thread_ = std::thread([this] { reader(); });
  // Named for its work: a thread takes its creator's name otherwise (the settings queue's).
  ::pthread_setname_np(thread_.native_handle(), "tavo.tun.reader");
}

TunPacketFlow::~TunPacketFlow() {
  close();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (epoll_ >= 0) ::close(epoll_);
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
  {
    std::lock_guard lk(queue_wake_->mu);
    queue_wake_->flow = nullptr;
  }
  std::unique_lock lk(fd_mu_);
  {
    // Off the queue's poller before the descriptor is closed.
    std::lock_guard watch_lk(watch_mu_);
    watch_.reset();
  }
  if (fd_ >= 0) {
    if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd_, nullptr);
    ::close(fd_);
  }
  fd_ = -1;
}

void TunPacketFlow::arm() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.fd = fd_;
  if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &ev);
}

void TunPacketFlow::read_packets(ReadCompletion completion) {
  PacketBatch packets;
  std::vector<int> protocols;
  {
    std::shared_lock fd_lk(fd_mu_);
    std::unique_lock read_lk(read_mu_);
    {
      std::lock_guard lk(mu_);
      // Outstanding already (the reader may be reading for it), or closed: this one replaces it.
      if (pending_ || closing_.load() || fd_ < 0) {
        pending_ = std::move(completion);
        return;
      }
    }
    const bool open = read_waiting(packets, protocols);
    if (packets.empty()) {
      {
        std::lock_guard lk(mu_);
        pending_ = std::move(completion);
      }
      // Both watches report a packet that came since the read above at once. A queue is
      // not asked to watch an interface that is gone (it would be woken again and again);
      // the reader ends on it.
      if (SerialQueue* queue = SerialQueue::current(); open && queue && watch_on(*queue)) return;
      arm();
      return;
    }
  }
  completion(std::move(packets), std::move(protocols));
}

bool TunPacketFlow::watch_on(SerialQueue& queue) {
  std::lock_guard lk(watch_mu_);
  if (!watch_ || !watch_->on(queue)) {
    watch_.reset();
    watch_ = queue.watch_readable(fd_);
  }
  if (!watch_) return false;
  watch_->wait(on_queue_ready());
  return true;
}

std::function<void()> TunPacketFlow::on_queue_ready() {
  return [wake = queue_wake_] {
    std::lock_guard lk(wake->mu);
    if (wake->flow) wake->flow->queue_ready();
  };
}

void TunPacketFlow::queue_ready() {
  PacketBatch packets;
  std::vector<int> protocols;
  ReadCompletion done;
  {
    std::shared_lock fd_lk(fd_mu_);
    if (fd_ < 0) return;
    std::unique_lock read_lk(read_mu_);
    {
      std::lock_guard lk(mu_);
      if (!pending_ || closing_.load()) return;  // taken meanwhile by a request that read on its own
    }
    const bool open = read_waiting(packets, protocols);
    if (packets.empty()) {
      // Another reader of the descriptor was first: watch again. An interface that is gone
      // stays readable for ever; the request then never completes, as on the reader.
      std::lock_guard lk(watch_mu_);
      if (watch_ && open) watch_->wait(on_queue_ready());
    } else {
      std::lock_guard lk(mu_);
      done = std::move(pending_);
      pending_ = nullptr;
    }
  }
  if (done) done(std::move(packets), std::move(protocols));
  else recycle(std::move(packets), std::move(protocols));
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

bool TunPacketFlow::read_waiting(PacketBatch& packets, std::vector<int>& protocols) {
  {
    std::lock_guard lk(pool_mu_);
    for (auto& b : spare_buffers_)
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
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
  while (packets.size() < kMaxBatch) {
    ssize_t n = ::read(fd_, frame_.data(), frame_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;  // EAGAIN: drained
    std::span<const std::uint8_t> frame(frame_.data(), static_cast<std::size_t>(n));
    if (!vnet_) {
      BatchSink(packets, spare_).append(frame.size());
      std::copy(frame.begin(), frame.end(), packets.back().begin());
      protocols.push_back(protocol_of(frame));
      continue;
    }
    const std::size_t before = packets.size();
    BatchSink sink(packets, spare_);
    if (!VnetSplitter::split(frame, sink)) continue;  // malformed: dropped
    for (std::size_t i = before; i < packets.size(); ++i) protocols.push_back(protocol_of(packets[i]));
  }
  return true;
}

void TunPacketFlow::reader() {
  while (!closing_.load()) {
    epoll_event ev[2];
    const int n = ::epoll_wait(epoll_, ev, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      if (ev[i].data.fd == wake_[0]) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        continue;
      }
      if (!(ev[i].events & EPOLLIN) && (ev[i].events & (EPOLLERR | EPOLLHUP))) return;
      readable = true;
    }
    if (closing_.load() || !readable) continue;
    PacketBatch packets;
    std::vector<int> protocols;
    ReadCompletion done;
    {
      std::shared_lock fd_lk(fd_mu_);
      std::unique_lock read_lk(read_mu_);
      {
        std::lock_guard lk(mu_);
        if (!pending_) continue;  // taken meanwhile by a request that read on its own thread
      }
      read_waiting(packets, protocols);
      if (packets.empty()) {
        arm();  // another reader of the descriptor was first: watch again
      } else {
        std::lock_guard lk(mu_);
        done = std::move(pending_);
        pending_ = nullptr;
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
