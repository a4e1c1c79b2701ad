#include "testing/tun_pump/pump.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>

namespace tavo::testing {

TunPump::TunPump(int tun_fd, PumpImpairment impairment) : fd_(tun_fd), imp_(impairment) {}

TunPump::~TunPump() { stop(); }

CorvelCallbacks TunPump::callbacks() {
  CorvelCallbacks cb{};
  cb.ctx = this;
  cb.notify = &TunPump::on_notify;
  cb.receive = &TunPump::on_receive;
  return cb;
}

void TunPump::start(CorvelHandle* engine) {
  engine_ = engine;
  running_ = true;
  reader_ = std::thread([this] { read_loop(); });
}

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

bool TunPump::drop() {
  if (imp_.loss <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < imp_.loss;
}
bool TunPump::hold_back() {
  if (imp_.reorder <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < imp_.reorder;
}

void TunPump::on_receive(void* ctx, BytesIter packets) {
  auto* self = static_cast<TunPump*>(ctx);
  std::uint64_t n = 0;
  // Several engine threads may deliver at once; one writer at a time keeps the impairment state whole.
  std::lock_guard lock(self->mu_);
  for (BorrowBytes b = packets.next(packets.ctx); b.ptr; b = packets.next(packets.ctx)) {
    ++n;
    if (self->drop()) continue;
    if (self->held_out_.empty() && self->hold_back()) {
      self->held_out_.assign(b.ptr, b.ptr + b.len);
      continue;
    }
    (void)!::write(self->fd_, b.ptr, b.len);
    if (!self->held_out_.empty()) {
      (void)!::write(self->fd_, self->held_out_.data(), self->held_out_.size());
      self->held_out_.clear();
    }
  }
  self->out_ += n;
  auto largest = self->largest_batch_.load();
  while (n > largest && !self->largest_batch_.compare_exchange_weak(largest, n)) {
  }
}

void TunPump::read_loop() {
  struct Batch {
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t next = 0;
  };
  std::vector<std::uint8_t> held;
  std::array<std::uint8_t, 65536> buf{};
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      if (!held.empty()) {
        corvel_input(engine_, held.data(), held.size());
        held.clear();
      }
      continue;
    }
    Batch batch;
    for (int i = 0; i < 64; ++i) {
      const auto n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      ++in_;
      if (drop()) continue;
      std::vector<std::uint8_t> pkt(buf.begin(), buf.begin() + n);
      if (held.empty() && hold_back()) {
        held = std::move(pkt);
        continue;
      }
      batch.packets.push_back(std::move(pkt));
      if (!held.empty()) {
        batch.packets.push_back(std::move(held));
        held.clear();
      }
    }
    if (batch.packets.empty()) continue;
    BytesIter it{};
    it.ctx = &batch;
    it.size_hint = batch.packets.size();
    it.next = [](void* c) -> BorrowBytes {
      auto* b = static_cast<Batch*>(c);
      if (b->next >= b->packets.size()) return BorrowBytes{nullptr, 0};
      const auto& p = b->packets[b->next++];
      return BorrowBytes{p.data(), p.size()};
    };
    corvel_input_batch(engine_, it);
  }
}

}  // namespace tavo::testing
