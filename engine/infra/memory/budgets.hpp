// Spending the memory model's budgets: class charges, heap reservations, admission
// waiters, the protocol window pool, window consumers and the adaptive forwarding buffer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace corvel::infra::memory {

struct MemoryModel;

// ---- class charges -------------------------------------------------------------------
// Adds bytes to class usage unless the sum overflows or exceeds limit; a refusal counts
// one denial for the class.
bool charge_class(std::uint8_t cls, std::uint64_t bytes, std::uint64_t limit);
void release_class(std::uint8_t cls, std::uint64_t bytes);

class ChargeGuard {
 public:
  ChargeGuard() = default;
  ChargeGuard(std::uint8_t cls, std::uint64_t bytes) : cls_(cls), bytes_(bytes) {}
  ChargeGuard(ChargeGuard&& o) noexcept : cls_(o.cls_), bytes_(o.bytes_) { o.bytes_ = 0; }
  ChargeGuard& operator=(ChargeGuard&& o) noexcept;
  ~ChargeGuard();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint8_t cls_ = 0;
  std::uint64_t bytes_ = 0;
};
// Charge guarded by RAII; empty optional on refusal.
std::optional<ChargeGuard> try_charge(std::uint8_t cls, std::uint64_t bytes, std::uint64_t limit);

// ---- heap reservations ---------------------------------------------------------------
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(std::uint64_t bytes) : bytes_(bytes) {}
  Reservation(Reservation&& o) noexcept : bytes_(o.bytes_) { o.bytes_ = 0; }
  Reservation& operator=(Reservation&& o) noexcept;
  ~Reservation();
  std::uint64_t bytes() const { return bytes_; }
  friend void release_budget(Reservation& r);

 private:
  std::uint64_t bytes_ = 0;
};
std::optional<Reservation> reserve_budget(std::uint64_t bytes);
void release_budget(Reservation& r);
// The process-wide count of refused reservations: a caller whose reservation is
// refused adds one.
void count_budget_refusal();
std::uint64_t budget_refusals();

// ---- admission waiters ---------------------------------------------------------------
// Flows and tunnels number their ids independently from 1, so a waiter is keyed by both
// the kind of owner and its id.
enum class WaiterKind : std::uint8_t { Flow = 0, Tunnel = 1 };
struct WaiterKey {
  WaiterKind kind = WaiterKind::Flow;
  std::uint64_t id = 0;
  bool operator==(const WaiterKey&) const = default;
};
struct WaiterKeyHash {
  std::size_t operator()(const WaiterKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.id * 2 + static_cast<std::uint64_t>(k.kind));
  }
};
struct WaiterHandle {
  std::uint32_t slot = UINT32_MAX;
  std::uint32_t generation = 0;
  bool valid() const { return slot != UINT32_MAX; }
};
using Waker = std::function<void()>;

class WaiterRegistry {
 public:
  WaiterRegistry();
  WaiterHandle park(MemoryModel& m, WaiterKey key, Waker waker, WaiterHandle handle);
  void unpark(MemoryModel& m, WaiterHandle handle);
  bool waited_within(const MemoryModel& m, WaiterKey key, std::uint64_t limit_ms);
  void wake_all(MemoryModel& m);
  void clear(MemoryModel& m);
  std::size_t live_slots();

 private:
  struct Slot {
    WaiterKey key;
    std::uint64_t last_seen_ms = 0;
    Waker waker;
    std::uint32_t generation = 0;
    std::uint8_t state = 0;  // 0 free, 1 parked
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::unordered_map<WaiterKey, std::uint32_t, WaiterKeyHash> index_;
  std::uint64_t wakers_ = 0;
  void grow_locked();
};

WaiterHandle park_waiter(WaiterKey key, Waker waker, WaiterHandle handle);
void unpark_waiter(WaiterHandle handle);
bool waited_within(WaiterKey key, std::uint64_t limit_ms);
void wake_all_waiters();
void clear_waiters();

// ---- protocol window pool ------------------------------------------------------------
struct WindowPool {
  std::atomic<std::uint64_t> budget{0};
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<std::uint64_t> reserved{0};
  std::atomic<std::uint64_t> partial_grants{0};
  std::atomic<std::uint64_t> refusals{0};
  std::array<std::atomic<std::uint64_t>, 3> kind_buffered{};
  std::array<std::atomic<std::uint64_t>, 3> kind_reserved{};
  std::atomic<bool> overcommit_warned{false};
  std::atomic<bool> accounting_warned{false};
};

void counter_add(std::uint8_t kind, std::int64_t bytes);
std::uint64_t try_reserve_window(std::uint8_t kind, std::uint64_t bytes);
std::uint64_t counter_rebase(std::uint8_t kind, std::uint64_t floor, std::uint64_t new_total,
                             std::uint64_t current);
void counter_sub(std::uint8_t kind, std::uint64_t bytes);
void window_pool_check(std::uint64_t heap_live);

// Handle of the yamux carriers to pool kind 0.
struct YamuxWindowPool {
  void charge(std::int64_t bytes) const { counter_add(0, bytes); }
  std::uint64_t reserve(std::uint64_t bytes) const { return try_reserve_window(0, bytes); }
  void release(std::uint64_t bytes) const { counter_sub(0, bytes); }
  static constexpr const char* debug_text() { return "YamuxWindowPool"; }
};

// ---- window consumers ----------------------------------------------------------------
class ConsumerRegistry;
class ConsumerHandle {
 public:
  ConsumerHandle() = default;
  ConsumerHandle(std::uint8_t cls, std::shared_ptr<std::atomic<std::uint64_t>> cell)
      : cls_(cls), cell_(std::move(cell)) {}
  ConsumerHandle(ConsumerHandle&&) noexcept = default;
  ConsumerHandle& operator=(ConsumerHandle&& o) noexcept;
  ~ConsumerHandle();
  std::uint8_t cls() const { return cls_; }
  friend void set_and_recompute(ConsumerHandle& h, std::uint64_t bytes);

 private:
  std::uint8_t cls_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> cell_;
};

class ConsumerRegistry {
 public:
  ConsumerHandle add(std::uint8_t cls);
  void recompute(MemoryModel& m, std::uint8_t cls);
  std::size_t size();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::uint8_t, std::weak_ptr<std::atomic<std::uint64_t>>>> list_;
};

ConsumerHandle register_consumer(std::uint8_t cls);
void set_and_recompute(ConsumerHandle& h, std::uint64_t bytes);

// ---- adaptive forwarding buffer ------------------------------------------------------
struct ChargeRecord {
  std::uint64_t heap_bytes = 0;
  std::uint8_t cls = 5;  // 0..3 class, 4 heap-only, 5 nothing
  std::uint64_t class_bytes = 0;
  ChargeRecord() = default;
  ChargeRecord(std::uint64_t heap, std::uint8_t c, std::uint64_t cb)
      : heap_bytes(heap), cls(c), class_bytes(cb) {}
  ChargeRecord(ChargeRecord&& o) noexcept;
  ChargeRecord& operator=(ChargeRecord&& o) noexcept;
  ~ChargeRecord();
  void release();
};

class ForwardBuffer {
 public:
  static constexpr std::size_t kStarter = 2048;
  explicit ForwardBuffer(std::size_t max);  // window_record_new
  // The block to read into, of the current size; allocated when none is held. Its bytes are
  // read only after a read wrote them, so a new block is not cleared first.
  std::span<std::uint8_t> buffer_block();
  void note_read(std::size_t n);
  void maybe_grow();
  std::size_t size() const { return size_; }
  std::size_t max() const { return max_; }
  const ChargeRecord& charge() const { return charge_; }
  std::uint32_t short_reads() const { return short_reads_; }
  std::uint32_t full_reads() const { return full_reads_; }
  bool has_block() const { return block_ != nullptr; }
  // Gives the block back while the direction is idle; size, streaks and reservation stay, and
  // the next `buffer_block` allocates it again at the same size.
  void release_block();

 private:
  void shrink();
  void drop_block();
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t block_size_ = 0;
  std::size_t size_ = kStarter;
  std::size_t max_;
  std::uint64_t epoch_;
  ChargeRecord charge_;
  std::uint32_t full_reads_ = 0;
  std::uint32_t short_reads_ = 0;
};

}  // namespace corvel::infra::memory
