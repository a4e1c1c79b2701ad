// The credit scheme of a mesh stream, without I/O: byte budgets shared by all
// streams of the mesh, the chunk buffers of each direction (16 KiB blocks,
// each holding 16 KiB of its budget for as long as it lives), and the
// per-stream record that produces the stream's next frame (CreditRequest,
// CreditGrant, CreditConsumed, Data, Close in rotation) and judges the peer's
// credit frames and Data. All "upto" values are cumulative byte offsets.
// Memory bounds: a stream's receive side never holds more than 4 MiB of
// granted space beyond what its reader consumed; all streams together never
// hold more blocks than the two budgets (16 MiB each) allow.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/mesh/frame.hpp"
#include "lib/async/watch.hpp"

namespace corvel::mesh {

inline constexpr std::uint64_t kBlock = 16384;
inline constexpr std::uint64_t kReceiveWindow = 4194304;
inline constexpr std::uint64_t kSendLimitStart = 65536;
inline constexpr std::uint64_t kSendLimitMax = 4194304;
inline constexpr std::uint64_t kMeshBudget = 16777216;

// A count of bytes that blocks take 16 KiB at a time.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t requested)
      : capacity_(requested < kBlock ? kBlock : requested / kBlock * kBlock), free_(capacity_) {}
  std::uint64_t capacity() const { return capacity_; }
  bool try_take_block();
  void give_block();
  std::uint64_t in_use() const { return in_use_.load(); }
  std::uint64_t high_water() const { return high_.load(); }
  // Signalled whenever a block comes back.
  tavo::async::Watch<std::uint64_t>& notifier() { return notifier_; }

 private:
  const std::uint64_t capacity_;
  std::mutex mu_;
  std::uint64_t free_;
  std::atomic<std::uint64_t> in_use_{0};
  std::atomic<std::uint64_t> high_{0};
  tavo::async::Watch<std::uint64_t> notifier_{0};
};

struct BudgetPair {
  std::shared_ptr<ByteBudget> send;
  std::shared_ptr<ByteBudget> receive;
  static BudgetPair make(std::uint64_t send_bytes = kMeshBudget, std::uint64_t receive_bytes = kMeshBudget) {
    return {std::make_shared<ByteBudget>(send_bytes), std::make_shared<ByteBudget>(receive_bytes)};
  }
};

// One direction of a stream's bytes. Invariant: released ≤ taken ≤ appended ≤ reserved.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ~ChunkBuffer() { truncate(); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  // Grows the reservation by at most one block's worth toward
  // min(limit, released + window); returns the new reserved.
  std::uint64_t grant(std::uint64_t limit, std::uint64_t window);
  // Copies the bytes in; refuses (copying nothing) beyond the reservation.
  bool append(std::span<const std::uint8_t> bytes);
  // Up to n filled bytes, advancing taken.
  Bytes take(std::uint64_t n);
  // Frees the blocks that end at or below `offset`; refused outside [released, taken].
  bool release(std::uint64_t offset);
  void truncate();

  std::uint64_t reserved() const { return reserved_; }
  std::uint64_t appended() const { return appended_; }
  std::uint64_t taken() const { return taken_; }
  std::uint64_t released() const { return released_; }
  std::size_t blocks() const { return blocks_.size(); }
  ByteBudget& budget() { return *budget_; }

 private:
  struct Block {
    std::uint64_t start = 0;
    std::uint64_t reserved = 0;
    std::unique_ptr<std::uint8_t[]> data;
  };
  std::shared_ptr<ByteBudget> budget_;
  std::deque<Block> blocks_;
  std::uint64_t reserved_ = 0, appended_ = 0, taken_ = 0, released_ = 0;
};

// The credit record of one stream. Every member function takes the record's
// lock; none waits.
class StreamCredit {
 public:
  enum State : std::uint8_t { kOpening = 0, kCredit = 1, kWindow = 2 };
  StreamCredit(BudgetPair budgets, std::uint8_t state, std::function<void()> wake_writer);

  std::optional<Frame> poll_frame(std::uint64_t sid);
  bool accept_open_ok(bool credit);
  bool on_request(std::uint64_t upto);
  bool on_grant(std::uint64_t upto);
  bool on_consumed(std::uint64_t upto);
  bool push_data(std::span<const std::uint8_t> bytes);
  void reset(std::uint16_t code);
  void close();
  void abort();
  void request_finish();
  void mark_acknowledged();
  bool consume(std::uint32_t n);
  std::uint8_t state() const;
  bool closed() const;
  bool aborted() const;

  // Local writer: appends what fits now; the count appended, or none when the
  // stream is closed or finishing (the write fails).
  std::optional<std::size_t> append_local(std::span<const std::uint8_t> bytes);
  // Local reader: up to 16 KiB; empty with `end` set at the end of the stream.
  Bytes read_local(bool& end);
  // Signalled on every change a local reader or writer waits for.
  tavo::async::Watch<std::uint64_t>& notifier() { return notifier_; }
  std::uint64_t send_limit() const;

 private:
  void signal_local() {
    notifier_.modify([](std::uint64_t& v) { ++v; });
  }
  void signal_writer() {
    if (wake_writer_) wake_writer_();
  }
  mutable std::mutex mu_;
  BudgetPair budgets_;
  ChunkBuffer send_;
  ChunkBuffer recv_;
  std::uint64_t send_limit_ = kSendLimitStart;
  std::uint64_t last_request_ = 0, peer_grant_ = 0, peer_consumed_ = 0, peer_request_ = 0, last_grant_ = 0,
                last_consumed_ = 0;
  std::optional<std::uint16_t> pending_reset_;
  bool acknowledged_ = false, closed_ = false, aborted_ = false, finish_requested_ = false,
       finish_sent_ = false;
  std::uint8_t state_ = kOpening;
  std::uint8_t cursor_ = 0;
  std::optional<std::uint64_t> handed_end_;  // end of the last chunk handed to the reader
  std::function<void()> wake_writer_;
  tavo::async::Watch<std::uint64_t> notifier_{0};
};

}  // namespace corvel::mesh
