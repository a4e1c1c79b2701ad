// A carrier's TCP stream wrapped with byte counting, small-write buffering, a 4 KiB
// read-ahead and (once the tunnel is budgeted) reads gated by the engine's heap budget.
//
// The core is poll-shaped: each operation either completes or reports Pending, and the
// adapter (asio_metered_stream.hpp) waits for socket readiness or for the budget waker.
// Socket must offer:
//   IoResult try_write(std::span<const std::span<const std::uint8_t>> slices);
//   IoResult try_read(std::span<std::uint8_t> dst);
//   std::error_code shutdown_send();
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/registry/registry.hpp"

namespace corvel::infra::registry {

enum class IoState : std::uint8_t { Ready, Pending, PendingBudget, Error };
struct IoResult {
  IoState state = IoState::Ready;
  std::size_t n = 0;
  std::error_code ec;
  static IoResult ready(std::size_t n) { return {IoState::Ready, n, {}}; }
  static IoResult pending() { return {IoState::Pending, 0, {}}; }
  static IoResult error(std::error_code ec) { return {IoState::Error, 0, ec}; }
};

// The error of a socket that accepted zero bytes while data was waiting.
std::error_code write_zero_error();

template <class Socket>
class MeteredStream {
 public:
  static constexpr std::size_t kWriteFloor = 2048;
  static constexpr std::size_t kReadAhead = 4096;

  MeteredStream(Socket socket, std::uint64_t tunnel_id, std::shared_ptr<std::atomic<std::uint8_t>> budgeted)
      : socket_(std::move(socket)),
        meter_(std::make_shared<ByteMeter>()),
        budgeted_(std::move(budgeted)),
        tunnel_id_(tunnel_id) {}
  MeteredStream(const MeteredStream&) = delete;
  MeteredStream& operator=(const MeteredStream&) = delete;

  // The tunnel leaves the registry before its socket is closed, so nothing reads a
  // descriptor that may already belong to someone else.
  ~MeteredStream() {
    untrack_proxy_stream(tunnel_id_);
    if (waiter_.valid()) memory::unpark_waiter(waiter_);
  }

  std::uint64_t tunnel_id() const { return tunnel_id_; }
  const std::shared_ptr<ByteMeter>& meter() const { return meter_; }
  Socket& socket() { return socket_; }
  std::size_t buffered() const { return wbuf_.size(); }

  IoResult write(std::span<const std::uint8_t> bytes) {
    std::span<const std::uint8_t> one[1] = {bytes};
    return write_vectored(one);
  }

  IoResult write_vectored(std::span<const std::span<const std::uint8_t>> slices) {
    std::size_t n = 0;
    for (auto& s : slices) n = n + s.size() < n ? SIZE_MAX : n + s.size();
    if (n == 0) return IoResult::ready(0);
    std::size_t limit = std::max(kWriteFloor, wbuf_.capacity());
    if (wbuf_.size() + n > limit) {
      IoResult f = flush();
      if (f.state != IoState::Ready) return f;
      limit = std::max(kWriteFloor, wbuf_.capacity());
    }
    if (n < limit) {
      if (wbuf_.capacity() < kWriteFloor) wbuf_.reserve(kWriteFloor);
      for (auto& s : slices) wbuf_.insert(wbuf_.end(), s.begin(), s.end());
      meter_->backlog.store(wbuf_.size(), std::memory_order_relaxed);
      return IoResult::ready(n);
    }
    IoResult r = socket_.try_write(slices);
    if (r.state == IoState::Ready) meter_->tx.fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }

  IoResult flush() {
    while (!wbuf_.empty()) {
      std::span<const std::uint8_t> one[1] = {std::span<const std::uint8_t>(wbuf_.data(), wbuf_.size())};
      IoResult r = socket_.try_write(one);
      if (r.state != IoState::Ready) return r;
      if (r.n == 0) return IoResult::error(write_zero_error());
      wbuf_.erase(wbuf_.begin(), wbuf_.begin() + static_cast<std::ptrdiff_t>(r.n));
      meter_->backlog.store(wbuf_.size(), std::memory_order_relaxed);
      meter_->tx.fetch_add(r.n, std::memory_order_relaxed);
    }
    return IoResult::ready(0);
  }

  IoResult shutdown() {
    IoResult f = flush();
    if (f.state != IoState::Ready) return f;
    if (auto ec = socket_.shutdown_send()) return IoResult::error(ec);
    return IoResult::ready(0);
  }

  // waker is called when a budget refusal clears (PendingBudget).
  IoResult read(std::span<std::uint8_t> dst, memory::Waker waker = {}) {
    if (rpos_ < rend_) return copy_out(dst);
    if (dst.empty()) return IoResult::ready(0);
    if (!budgeted_ || budgeted_->load() == 0) return raw_read(dst);
    auto reservation = memory::reserve_budget(dst.size());
    if (!reservation) {
      waiter_ = memory::park_waiter({memory::WaiterKind::Tunnel, tunnel_id_}, std::move(waker), waiter_);
      return {IoState::PendingBudget, 0, {}};
    }
    IoResult r = raw_read(dst);
    memory::release_budget(*reservation);
    return r;
  }

 private:
  IoResult copy_out(std::span<std::uint8_t> dst) {
    std::size_t n = std::min(rend_ - rpos_, dst.size());
    std::memcpy(dst.data(), rbuf_->data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    return IoResult::ready(n);
  }

  IoResult raw_read(std::span<std::uint8_t> dst) {
    if (dst.size() < kReadAhead) {
      if (!rbuf_) rbuf_ = std::make_unique<std::array<std::uint8_t, kReadAhead>>();
      IoResult r = socket_.try_read(std::span<std::uint8_t>(rbuf_->data(), kReadAhead));
      if (r.state != IoState::Ready) return r;
      rpos_ = 0;
      rend_ = r.n;
      meter_->rx.fetch_add(r.n, std::memory_order_relaxed);
      if (r.n == 0) return IoResult::ready(0);
      return copy_out(dst);
    }
    IoResult r = socket_.try_read(dst);
    if (r.state == IoState::Ready) meter_->rx.fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }

  Socket socket_;
  std::vector<std::uint8_t> wbuf_;
  std::shared_ptr<ByteMeter> meter_;
  std::unique_ptr<std::array<std::uint8_t, kReadAhead>> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::shared_ptr<std::atomic<std::uint8_t>> budgeted_;
  std::uint64_t tunnel_id_;
  memory::WaiterHandle waiter_;
};

}  // namespace corvel::infra::registry
