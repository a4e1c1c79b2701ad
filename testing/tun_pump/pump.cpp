/*
 * Carries packets both ways between a TUN descriptor and an engine, with optional loss and
 * swapping. The engine is made with callbacks(), whose ctx is this object, and only then passed to
 * start(), which runs read_loop() on a thread of its own; the engine's packets come in through
 * on_receive(). Each direction has its own generator and its own held packet, while mu_ guards the
 * notes and the impaired outbound state. The object must outlive the engine's callbacks, and the
 * engine must stay valid until stop() returns.
 */
#include "testing/tun_pump/pump.hpp"

#include <poll.h>
#include <unistd.h>

#include <span>

namespace tavo::testing {

TunPump::TunPump(int tun_fd, PumpImpairment impairment, bool vnet_hdr)
    : fd_(tun_fd), imp_(impairment), vnet_(vnet_hdr) {}

TunPump::~TunPump() { stop(); }

CorvelCallbacks TunPump::callbacks() {
  CorvelCallbacks cb{};
  cb.ctx = this;
  cb.notify = &TunPump::on_notify;
  cb.receive = &TunPump::on_receive;
  return cb;
}

// engine_ and running_ are set before the thread exists, because read_loop() tests running_ at
// once and reads engine_ without a lock.
void TunPump::start(CorvelHandle* engine) {
  engine_ = engine;
  running_ = true;
  reader_ = std::thread([this] { read_loop(); });
}

// On an idle TUN the reader sees the flag when its 50 ms poll runs out. joinable() makes a second
// call harmless, such as the destructor's after an explicit stop().
void TunPump::stop() {
  running_ = false;
  if (reader_.joinable()) reader_.join();
}

std::vector<std::string> TunPump::notes() const {
  std::lock_guard lock(mu_);
  return notes_;
}

void TunPump::on_notify(void* ctx, const char* text) {
  auto* self = static_cast<TunPump*>(ctx);
  std::lock_guard lock(self->mu_);
  if (self->notes_.size() < 10000) self->notes_.emplace_back(text);
}

bool TunPump::drop(std::mt19937& rng) {
  if (imp_.loss <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng) < imp_.loss;
}
bool TunPump::hold_back(std::mt19937& rng) {
  if (imp_.reorder <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng) < imp_.reorder;
}

void TunPump::on_receive(void* ctx, BytesIter packets) {
  auto* self = static_cast<TunPump*>(ctx);
  std::uint64_t n = 0;
  // Several engine threads may deliver at once. Without impairment each writes on its own,
  // as a provider does (one write is one whole packet or super-packet on a TUN); with
  // impairment one writer at a time keeps its state whole.
  const bool impaired = self->imp_.loss > 0 || self->imp_.reorder > 0;
  std::unique_lock<std::mutex> lock;
  if (impaired) lock = std::unique_lock(self->mu_);
  thread_local tavo::platform::PacketList own_kept;
  thread_local tavo::platform::VnetCoalescer own_coalescer;
  auto& kept = impaired ? self->kept_ : own_kept;
  auto& coalescer = impaired ? self->coalescer_ : own_coalescer;
  // The list outlives the call, so packets of the last one may still be in it.
  kept.clear();
  auto emit = [&](std::span<const std::uint8_t> pkt) {
    if (self->vnet_) kept.append(pkt);
    else (void)!::write(self->fd_, pkt.data(), pkt.size());
  };
  for (BorrowBytes b = packets.next(packets.ctx); b.ptr; b = packets.next(packets.ctx)) {
    ++n;
    if (!impaired) {
      emit({b.ptr, b.len});
      continue;
    }
    if (self->drop(self->out_rng_)) continue;
    // One packet at most is held: with A held, the engine's A, B, C leave as B, A, C. If the call
    // ends first, A waits here for a later call.
    if (self->held_out_.empty() && self->hold_back(self->out_rng_)) {
      self->held_out_.assign(b.ptr, b.ptr + b.len);
      continue;
    }
    emit({b.ptr, b.len});
    if (!self->held_out_.empty()) {
      emit(self->held_out_);
      self->held_out_.clear();
    }
  }
  if (self->vnet_ && !kept.empty()) {
    thread_local std::vector<std::span<const std::uint8_t>> spans;
    spans.clear();
    for (std::size_t i = 0; i < kept.size(); ++i) spans.push_back(kept[i]);
    coalescer.build(spans);
    const auto& frames = coalescer.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) (void)!::write(self->fd_, frames[i].data(), frames[i].size());
  }
  // n counts what the engine delivered, dropped packets included.
  self->out_ += n;
  auto largest = self->largest_batch_.load();
  while (n > largest && !self->largest_batch_.compare_exchange_weak(largest, n)) {
  }
}

void TunPump::read_loop() {
  struct Batch {
    tavo::platform::PacketList packets;
    std::size_t next = 0;
  };
  std::vector<std::uint8_t> held;
  std::vector<std::uint8_t> buf(tavo::platform::kVnetMaxFrame);
  tavo::platform::PacketList segments;
  Batch batch;
  auto take = [&](std::span<const std::uint8_t> pkt) {
    ++in_;
    if (drop(in_rng_)) return;
    if (held.empty() && hold_back(in_rng_)) {
      held.assign(pkt.begin(), pkt.end());
      return;
    }
    batch.packets.append(pkt);
    if (!held.empty()) {
      batch.packets.append(held);
      held.clear();
    }
  };
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    // A quiet TUN or a poll error releases the held packet, since no next one may come to push it
    // out.
    if (::poll(&p, 1, 50) <= 0) {
      if (!held.empty()) {
        corvel_input(engine_, held.data(), held.size());
        held.clear();
      }
      continue;
    }
    batch.packets.clear();
    batch.next = 0;
    // Up to 64 packets per hand-over (a super-packet may bring more at once).
    for (int reads = 0; reads < 64 && batch.packets.size() < 64; ++reads) {
      // Needs a non-blocking descriptor: an empty queue must end the batch here, not block the
      // reader and with it stop().
      const auto n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      const std::span<const std::uint8_t> frame(buf.data(), static_cast<std::size_t>(n));
      if (!vnet_) {
        take(frame);
        continue;
      }
      segments.clear();
      if (!tavo::platform::VnetSplitter::split(frame, segments)) continue;  // malformed: dropped
      for (std::size_t i = 0; i < segments.size(); ++i) take(segments[i]);
    }
    if (batch.packets.empty()) continue;
    BytesIter it{};
    it.ctx = &batch;
    it.size_hint = batch.packets.size();
    // Captures nothing, so it converts to a plain function pointer. The bytes lie in batch, which
    // the next round clears.
    it.next = [](void* c) -> BorrowBytes {
      auto* b = static_cast<Batch*>(c);
      if (b->next >= b->packets.size()) return BorrowBytes{nullptr, 0};
      const auto p = b->packets[b->next++];
      return BorrowBytes{p.data(), p.size()};
    };
    corvel_input_batch(engine_, it);
  }
}

}  // namespace tavo::testing
