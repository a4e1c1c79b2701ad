/*
 * Keeps the flow-control books of a mesh stream: how many bytes may be buffered, announced, sent
 * and given back. A ChunkBuffer maps cumulative offsets onto blocks taken from a ByteBudget, and
 * StreamCredit joins a send and a receive buffer under one mutex. Outgoing bytes enter through
 * append_local and leave in the Data frames of poll_frame once the peer has granted them; incoming
 * bytes enter through push_data, within space poll_frame reserved, and leave through read_local.
 * The wake-up callback runs with the mutex held, so it must not call back into the record.
 */
#include "engine/mesh/credit.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvel::mesh {

namespace {
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
}  // namespace

// ---- budgets ----

bool ByteBudget::try_take_block() {
  {
    std::lock_guard lk(mu_);
    if (free_ < kBlock) return false;
    free_ -= kBlock;
  }
  // fetch_add returns the count before this block, hence the added kBlock. A failed exchange
  // reloads high, so a larger mark stored by another thread is kept.
  const auto now = in_use_.fetch_add(kBlock) + kBlock;
  auto high = high_.load();
  while (now > high && !high_.compare_exchange_weak(high, now)) {
  }
  return true;
}

void ByteBudget::give_block() {
  // in_use_ falls before free_ rises, the reverse of try_take_block, so the count never passes the
  // capacity while another thread takes the returned block. The notifier comes last: whoever it
  // wakes can find the block available.
  in_use_.fetch_sub(kBlock);
  {
    std::lock_guard lk(mu_);
    free_ += kBlock;
  }
  notifier_.modify([](std::uint64_t& v) { ++v; });
}

// ---- chunk buffers ----

std::uint64_t ChunkBuffer::grant(std::uint64_t limit, std::uint64_t window) {
  // With a window of 4 MiB and a limit of 20000, the first call reserves 16384 bytes and the
  // second 3616 in a new block, reaching 20000; a third changes nothing. When the block count or
  // the budget stands in the way, the old reservation is returned, so callers compare values and
  // try again later.
  const std::uint64_t ceiling = std::min(limit, sat_add(released_, window));
  const std::uint64_t target = std::min(sat_add(reserved_, kBlock), ceiling);
  if (target <= reserved_) return reserved_;
  if (blocks_.empty() || blocks_.back().reserved >= kBlock) {
    if (blocks_.size() >= window / kBlock) return reserved_;
    if (!budget_->try_take_block()) return reserved_;
    blocks_.push_back(Block{reserved_, 0, std::make_unique<std::uint8_t[]>(kBlock)});
  }
  auto& last = blocks_.back();
  const std::uint64_t grow = std::min(kBlock - last.reserved, target - reserved_);
  last.reserved += grow;
  reserved_ += grow;
  return reserved_;
}

bool ChunkBuffer::append(std::span<const std::uint8_t> bytes) {
  if (appended_ + bytes.size() > reserved_) return false;
  for (auto& b : blocks_) {
    if (bytes.empty()) break;
    const std::uint64_t end = b.start + b.reserved;
    if (appended_ >= end) continue;
    const std::uint64_t n = std::min<std::uint64_t>(end - appended_, bytes.size());
    std::memcpy(b.data.get() + (appended_ - b.start), bytes.data(), n);
    appended_ += n;
    bytes = bytes.subspan(n);
  }
  return true;
}

Bytes ChunkBuffer::take(std::uint64_t n) {
  const std::uint64_t m = std::min(n, appended_ - taken_);
  Bytes out;
  if (m == 0) return out;
  out.reserve(m);
  for (auto& b : blocks_) {
    if (out.size() == m) break;
    const std::uint64_t end = b.start + b.reserved;
    if (taken_ >= end) continue;
    const std::uint64_t k = std::min<std::uint64_t>(end - taken_, m - out.size());
    const auto* p = b.data.get() + (taken_ - b.start);
    out.insert(out.end(), p, p + k);
    taken_ += k;
  }
  return out;
}

// Moves the released offset even when no block ends there: with one block covering 0 to 16384,
// release(10000) frees nothing and release(16384) returns the block to the budget.
bool ChunkBuffer::release(std::uint64_t offset) {
  if (offset < released_ || offset > taken_) return false;
  released_ = offset;
  while (!blocks_.empty() && blocks_.front().start + blocks_.front().reserved <= offset) {
    blocks_.pop_front();
    budget_->give_block();
  }
  return true;
}

void ChunkBuffer::truncate() {
  while (!blocks_.empty()) {
    blocks_.pop_front();
    budget_->give_block();
  }
}

// ---- the stream's credit record ----

StreamCredit::StreamCredit(BudgetPair budgets, std::uint8_t state, std::function<void()> wake_writer)
    : budgets_(budgets),
      send_(budgets.send),
      recv_(budgets.receive),
      state_(state),
      wake_writer_(std::move(wake_writer)) {}

std::optional<Frame> StreamCredit::poll_frame(std::uint64_t sid) {
  std::lock_guard lk(mu_);
  // A reset goes out before all else and even on a closed record, since reset() closes the record
  // before leaving its code here.
  if (pending_reset_) {
    const auto code = *pending_reset_;
    pending_reset_.reset();
    return Frame(frame::Close{sid, code});
  }
  if (closed_ || state_ != kCredit || !acknowledged_) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    // The cursor moves on before the kind is tried, so the next call starts with the following
    // kind and steady Data cannot starve the credit frames.
    const std::uint8_t kind = cursor_;
    cursor_ = static_cast<std::uint8_t>((cursor_ + 1) % 4);
    switch (kind) {
      case 0:
        if (send_.appended() > last_request_) {
          last_request_ = send_.appended();
          return Frame(frame::CreditRequest{sid, last_request_});
        }
        break;
      case 1: {
        const auto r = recv_.grant(peer_request_, kReceiveWindow);
        if (r > last_grant_) {
          last_grant_ = r;
          return Frame(frame::CreditGrant{sid, r});
        }
        break;
      }
      case 2:
        if (recv_.released() > last_consumed_) {
          last_consumed_ = recv_.released();
          return Frame(frame::CreditConsumed{sid, last_consumed_});
        }
        break;
      default: {
        const std::uint64_t room =
            std::min(peer_grant_ > send_.taken() ? peer_grant_ - send_.taken() : 0, kBlock);
        auto data = send_.take(room);
        if (!data.empty()) {
          // The bytes now live in the frame, so their space is released at once and a local writer
          // held up by the backlog is woken.
          send_.release(send_.taken());
          signal_local();
          return Frame(frame::Data{sid, std::move(data)});
        }
        break;
      }
    }
  }
  // Reached only when no kind had anything to send; the orderly Close waits until the appended
  // bytes have all left in Data frames.
  if (finish_requested_ && !finish_sent_ && send_.taken() == send_.appended()) {
    finish_sent_ = true;
    return Frame(frame::Close{sid, 0});
  }
  return std::nullopt;
}

bool StreamCredit::accept_open_ok(bool credit) {
  std::lock_guard lk(mu_);
  if (closed_ || state_ != kOpening) return false;
  state_ = credit ? kCredit : kWindow;
  acknowledged_ = true;
  signal_local();
  signal_writer();
  return true;
}

bool StreamCredit::on_request(std::uint64_t upto) {
  std::lock_guard lk(mu_);
  if (state_ != kCredit || closed_ || upto < peer_request_) return false;
  peer_request_ = upto;
  signal_writer();
  return true;
}

bool StreamCredit::on_grant(std::uint64_t upto) {
  std::lock_guard lk(mu_);
  // A grant may repeat but not shrink, and may not exceed what was appended, the most a
  // CreditRequest can have announced.
  if (state_ != kCredit || closed_ || upto < peer_grant_ || upto > send_.appended()) return false;
  peer_grant_ = upto;
  signal_writer();
  return true;
}

bool StreamCredit::on_consumed(std::uint64_t upto) {
  std::lock_guard lk(mu_);
  if (state_ != kCredit || upto < peer_consumed_ || upto > send_.taken()) return false;
  peer_consumed_ = upto;
  return true;
}

bool StreamCredit::push_data(std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (state_ != kCredit || bytes.size() > kBlock || closed_ || !recv_.append(bytes)) return false;
  signal_local();
  return true;
}

void StreamCredit::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // The receive side keeps its blocks so the reader can still drain what has arrived; abort drops
  // both sides.
  send_.truncate();
  signal_local();
  signal_writer();
}

void StreamCredit::abort() {
  std::lock_guard lk(mu_);
  closed_ = true;
  aborted_ = true;
  send_.truncate();
  recv_.truncate();
  signal_local();
  signal_writer();
}

void StreamCredit::reset(std::uint16_t code) {
  // abort() locks the mutex itself, and std::mutex is not recursive, so it has to finish before
  // the lock below is taken.
  abort();
  std::lock_guard lk(mu_);
  pending_reset_ = code;
  signal_writer();
}

void StreamCredit::request_finish() {
  std::lock_guard lk(mu_);
  finish_requested_ = true;
  signal_local();
  signal_writer();
}

void StreamCredit::mark_acknowledged() {
  std::lock_guard lk(mu_);
  acknowledged_ = true;
  signal_writer();
}

bool StreamCredit::consume(std::uint32_t n) {
  std::lock_guard lk(mu_);
  const std::uint64_t to = recv_.released() + n;
  if (to < recv_.released() || !recv_.release(to)) return false;
  signal_writer();
  return true;
}

std::uint8_t StreamCredit::state() const {
  std::lock_guard lk(mu_);
  return state_;
}
bool StreamCredit::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
bool StreamCredit::aborted() const {
  std::lock_guard lk(mu_);
  return aborted_;
}
std::uint64_t StreamCredit::send_limit() const {
  std::lock_guard lk(mu_);
  return send_limit_;
}

std::optional<std::size_t> StreamCredit::append_local(std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (closed_ || finish_requested_) return std::nullopt;
  const std::uint64_t backlog = send_.appended() - send_.released();
  // A writer that has filled its limit gets a doubled one: 65536 becomes 131072, and so on up to
  // kSendLimitMax.
  if (backlog == send_limit_ && send_limit_ < kSendLimitMax)
    send_limit_ = std::min(2 * backlog, kSendLimitMax);
  const std::uint64_t room = send_limit_ > backlog ? send_limit_ - backlog : 0;
  if (room == 0 || bytes.empty()) return 0;
  const std::uint64_t want = std::min<std::uint64_t>({room, bytes.size(), kBlock});
  const std::uint64_t r = send_.grant(send_.appended() + want, send_limit_);
  const std::uint64_t n = std::min<std::uint64_t>(r - send_.appended(), bytes.size());
  if (n == 0) return 0;
  send_.append(bytes.first(n));
  signal_writer();
  return static_cast<std::size_t>(n);
}

Bytes StreamCredit::read_local(bool& end) {
  std::lock_guard lk(mu_);
  end = false;
  // After a close, the chunk handed out last time is released here, on the next read, without
  // waiting for consume. The clamps keep the offset between released and taken, as release
  // demands.
  if (handed_end_ && closed_) {
    recv_.release(std::max(recv_.released(), std::min(*handed_end_, recv_.taken())));
    handed_end_.reset();
  }
  if (aborted_) {
    end = true;
    return {};
  }
  auto d = recv_.take(kBlock);
  if (!d.empty()) {
    handed_end_ = recv_.taken();
    return d;
  }
  if (closed_) end = true;
  return {};
}

}  // namespace corvel::mesh
