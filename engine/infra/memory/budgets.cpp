/*
 * Keeps the engine's memory accounts: bytes charged per class, heap bytes reserved under a
 * headroom, and window bytes per protocol kind. The counters sit in one shared MemoryModel and are
 * mostly changed by compare-and-swap loops that refuse or clamp instead of wrapping, while the
 * waiter and consumer registries use a mutex. Guard objects give back what they hold when
 * destroyed or overwritten. The forwarding buffer builds on these accounts, growing after full
 * reads if the charges are granted and falling back to its starter size under pressure.
 */
#include "engine/infra/memory/budgets.hpp"

#include <string>

#include "engine/infra/memory/counting_alloc.hpp"
#include "engine/infra/memory/infra_log.hpp"
#include "engine/infra/memory/memory_model.hpp"

namespace corvel::infra::memory {

namespace {

// Stops at 0 instead of wrapping: 10 minus 25 leaves 0. A failed exchange reloads cur, so the
// result is worked out again from the fresh value.
void sub_saturating(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load();
  while (!a.compare_exchange_weak(cur, cur > v ? cur - v : 0)) {
  }
}

void add_saturating(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load();
  for (;;) {
    std::uint64_t next = cur + v < cur ? UINT64_MAX : cur + v;
    if (a.compare_exchange_weak(cur, next)) return;
  }
}

// Adds bytes to reserved while reserved + heap_live + bytes stays below the headroom.
bool reserve_against_headroom(MemoryModel& m, std::uint64_t bytes) {
  std::uint64_t cur = m.reserved.load();
  for (;;) {
    std::uint64_t headroom = m.heap_headroom.load();
    // Live heap is sampled again on each retry, but the exchange guards only reserved, so the heap
    // itself may move between this check and the allocation.
    std::uint64_t live = heap_live();
    std::uint64_t base = cur + live;
    if (base < cur) return false;
    std::uint64_t want = base + bytes;
    // The sum must stay strictly below the headroom. With headroom 100, 30 reserved and 50 live, a
    // request for 19 passes and one for 20 is refused.
    if (want < base || want >= headroom) return false;
    if (m.reserved.compare_exchange_weak(cur, cur + bytes)) return true;
  }
}

}  // namespace

// ---- class charges -------------------------------------------------------------------

bool charge_class(std::uint8_t cls, std::uint64_t bytes, std::uint64_t limit) {
  // Classes 0 to 3 have a counter. Anything higher is refused without being counted as a denial,
  // as there is no slot for it.
  if (cls > 3) return false;
  MemoryModel& m = memory_model();
  auto& usage = m.class_usage[cls];
  std::uint64_t cur = usage.load();
  for (;;) {
    std::uint64_t next = cur + bytes;
    // All or nothing, and reaching the limit exactly is allowed: with 60 used of 100, a charge of
    // 40 passes and 41 is denied. A sum that wraps counts as over the limit.
    if (next < cur || next > limit) {
      m.class_denied[cls].fetch_add(1);
      return false;
    }
    if (usage.compare_exchange_weak(cur, next)) return true;
  }
}

void release_class(std::uint8_t cls, std::uint64_t bytes) {
  if (cls > 3) return;
  sub_saturating(memory_model().class_usage[cls], bytes);
}

ChargeGuard& ChargeGuard::operator=(ChargeGuard&& o) noexcept {
  if (this != &o) {
    // The charge held so far is given back before the new one is taken over. Zeroing the source
    // then keeps its destructor from releasing the same bytes again.
    if (bytes_) release_class(cls_, bytes_);
    cls_ = o.cls_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

ChargeGuard::~ChargeGuard() {
  if (bytes_) release_class(cls_, bytes_);
}

std::optional<ChargeGuard> try_charge(std::uint8_t cls, std::uint64_t bytes, std::uint64_t limit) {
  if (!charge_class(cls, bytes, limit)) return std::nullopt;
  return ChargeGuard(cls, bytes);
}

// ---- heap reservations ---------------------------------------------------------------

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    release_budget(*this);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

Reservation::~Reservation() {
  release_budget(*this);
}

std::optional<Reservation> reserve_budget(std::uint64_t bytes) {
  MemoryModel& m = memory_model();
  // Without a headroom the call succeeds with an empty reservation. Nothing was added to reserved,
  // so its release later subtracts nothing, even if a headroom has been set by then.
  if (m.heap_headroom.load() == kNone) return Reservation(0);
  if (!reserve_against_headroom(m, bytes)) return std::nullopt;
  return Reservation(bytes);
}

namespace {
std::atomic<std::uint64_t> g_budget_refusals{0};
}  // namespace

void count_budget_refusal() {
  g_budget_refusals.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t budget_refusals() {
  return g_budget_refusals.load(std::memory_order_relaxed);
}

void release_budget(Reservation& r) {
  if (r.bytes_ == 0) return;
  sub_saturating(memory_model().reserved, r.bytes_);
  // Clearing the amount makes release repeatable: an explicit release followed by the destructor
  // subtracts once.
  r.bytes_ = 0;
}

// ---- admission waiters ---------------------------------------------------------------

WaiterRegistry::WaiterRegistry() {
  slots_.resize(64);
  // free_ is used as a stack, so it is filled from the top down and slot 0 is handed out first.
  for (std::uint32_t i = 64; i > 0; --i) free_.push_back(i - 1);
  index_.reserve(128);
}

// Call with mu_ held. Existing slots keep their index, so handles stay valid, but references into
// slots_ do not survive the resize.
void WaiterRegistry::grow_locked() {
  std::size_t old = slots_.size();
  slots_.resize(old * 2);
  for (std::size_t i = slots_.size(); i > old; --i) free_.push_back(static_cast<std::uint32_t>(i - 1));
}

// Registers or refreshes the waiter for a key. The slot is found through the handle if that still
// matches, then through the key, and only then taken from the free list, so a key does not end up
// with two slots. Parking again replaces the waker and renews the time last seen.
WaiterHandle WaiterRegistry::park(MemoryModel& m, WaiterKey key, Waker waker, WaiterHandle handle) {
  m.registrations.fetch_add(1);
  const std::uint64_t now = m.last_tick_ms.load();
  std::unique_lock lock(mu_);
  std::uint32_t idx = UINT32_MAX;
  if (handle.valid() && handle.slot < slots_.size()) {
    Slot& s = slots_[handle.slot];
    // A handle fits only while its slot is in use, in the same generation and for the same key.
    // One issued at generation 2 no longer matches after an unpark has raised the slot to 3.
    if (s.state == 1 && s.generation == handle.generation && s.key == key) idx = handle.slot;
  }
  if (idx == UINT32_MAX) {
    auto it = index_.find(key);
    if (it != index_.end()) idx = it->second;
  }
  if (idx == UINT32_MAX) {
    if (free_.empty()) grow_locked();
    idx = free_.back();
    free_.pop_back();
    Slot& s = slots_[idx];
    s.key = key;
    s.state = 1;
    index_[key] = idx;
  }
  Slot& s = slots_[idx];
  s.last_seen_ms = now;
  Waker old = std::move(s.waker);
  // wakers_ counts slots that hold a waker, not slots in use. After wake_all a slot keeps its key
  // but has no waker, so parking there counts again.
  if (!old) ++wakers_;
  s.waker = std::move(waker);
  m.parked_wakers = wakers_;
  WaiterHandle h{idx, s.generation};
  lock.unlock();
  return h;  // the replaced waker is dropped outside the lock
}

void WaiterRegistry::unpark(MemoryModel& m, WaiterHandle handle) {
  // Declared before the lock, so it is destroyed after the mutex is released. A waker whose
  // destructor calls back into the registry then does not deadlock.
  Waker dropped;
  std::lock_guard lock(mu_);
  if (!handle.valid() || handle.slot >= slots_.size()) return;
  Slot& s = slots_[handle.slot];
  if (s.state != 1 || s.generation != handle.generation) return;
  index_.erase(s.key);
  if (s.waker) {
    --wakers_;
    dropped = std::move(s.waker);
    s.waker = nullptr;
  }
  // The new generation makes all copies of this handle stale, so a second unpark returns early
  // instead of putting the slot on the free list twice.
  ++s.generation;
  s.state = 0;
  free_.push_back(handle.slot);
  m.parked_wakers = wakers_;
}

bool WaiterRegistry::waited_within(const MemoryModel& m, WaiterKey key, std::uint64_t limit_ms) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  std::uint64_t now = m.last_tick_ms.load();
  std::uint64_t seen = slots_[it->second].last_seen_ms;
  // The limit is inclusive: seen at 1000 and now 1500 passes with a limit of 500. A time last seen
  // that is ahead of now counts as age 0.
  return (now > seen ? now - seen : 0) <= limit_ms;
}

// Moves the wakers out under the lock and calls them after it is released, so a waker may park
// again at once. Slots, keys and times last seen remain, and waited_within still answers for these
// waiters.
void WaiterRegistry::wake_all(MemoryModel& m) {
  std::vector<Waker> taken;
  {
    std::lock_guard lock(mu_);
    m.parked_wakers = 0;
    for (Slot& s : slots_) {
      if (s.waker) {
        taken.push_back(std::move(s.waker));
        s.waker = nullptr;
      }
    }
    wakers_ = 0;
  }
  for (auto& w : taken) w();
}

void WaiterRegistry::clear(MemoryModel& m) {
  // wake_all locks mu_ itself, so it has to finish before the lock is taken below.
  wake_all(m);
  m.heap_headroom = kNone;
  m.reserved = 0;
  std::lock_guard lock(mu_);
  free_.clear();
  for (std::size_t i = slots_.size(); i > 0; --i) {
    Slot& s = slots_[i - 1];
    if (s.state == 1) {
      // Handles given out before the clear become stale, so a late unpark cannot free a slot that
      // is already on the rebuilt free list.
      ++s.generation;
      s.state = 0;
    }
    free_.push_back(static_cast<std::uint32_t>(i - 1));
  }
  index_.clear();
}

std::size_t WaiterRegistry::live_slots() {
  std::lock_guard lock(mu_);
  return index_.size();
}

WaiterHandle park_waiter(WaiterKey key, Waker waker, WaiterHandle handle) {
  MemoryModel& m = memory_model();
  return m.waiters.park(m, key, std::move(waker), handle);
}
void unpark_waiter(WaiterHandle handle) {
  MemoryModel& m = memory_model();
  m.waiters.unpark(m, handle);
}
bool waited_within(WaiterKey key, std::uint64_t limit_ms) {
  MemoryModel& m = memory_model();
  return m.waiters.waited_within(m, key, limit_ms);
}
void wake_all_waiters() {
  MemoryModel& m = memory_model();
  m.waiters.wake_all(m);
}
void clear_waiters() {
  MemoryModel& m = memory_model();
  m.waiters.clear(m);
}

// ---- protocol window pool ------------------------------------------------------------

void counter_add(std::uint8_t kind, std::int64_t bytes) {
  if (kind > 2) return;
  auto& wp = memory_model().window_pool;
  if (bytes >= 0) {
    add_saturating(wp.kind_buffered[kind], static_cast<std::uint64_t>(bytes));
    add_saturating(wp.buffered, static_cast<std::uint64_t>(bytes));
  } else {
    // Negating the lowest int64 value directly would overflow, so one is added first and put back
    // after the cast: -5 becomes 4, then 5.
    std::uint64_t v = static_cast<std::uint64_t>(-(bytes + 1)) + 1;
    sub_saturating(wp.kind_buffered[kind], v);
    sub_saturating(wp.buffered, v);
  }
}

namespace {
std::uint64_t grant_window(WindowPool& wp, std::uint8_t kind, std::uint64_t bytes) {
  std::uint64_t cur = wp.reserved.load();
  std::uint64_t granted;
  for (;;) {
    // The request is granted in full unless the shared total would pass UINT64_MAX. In that case
    // only the remaining room is granted and a partial grant is counted.
    granted = bytes < UINT64_MAX - cur ? bytes : UINT64_MAX - cur;
    if (wp.reserved.compare_exchange_weak(cur, cur + granted)) break;
  }
  add_saturating(wp.kind_reserved[kind], granted);
  if (granted < bytes) wp.partial_grants.fetch_add(1);
  return granted;
}
}  // namespace

std::uint64_t try_reserve_window(std::uint8_t kind, std::uint64_t bytes) {
  if (kind > 2 || bytes == 0) return 0;
  MemoryModel& m = memory_model();
  // While shrink is set, no new window is granted. The caller sees 0, and the refusal is counted.
  if (m.shrink.load()) {
    m.window_pool.refusals.fetch_add(1);
    return 0;
  }
  return grant_window(m.window_pool, kind, bytes);
}

// Moves a holder's reservation from current to the part of new_total above floor, and returns what
// it holds now, which is the current value for its next call. With floor 64 and current 20, a
// new_total of 100 wants 36 and asks for 16 more, while 70 wants 6 and gives 14 back.
std::uint64_t counter_rebase(std::uint8_t kind, std::uint64_t floor, std::uint64_t new_total,
                             std::uint64_t current) {
  if (kind > 2) return current;
  MemoryModel& m = memory_model();
  std::uint64_t wanted = new_total > floor ? new_total - floor : 0;
  if (wanted > current) {
    // Shrink blocks growth only; giving bytes back below still works.
    if (m.shrink.load()) {
      m.window_pool.refusals.fetch_add(1);
      return current;
    }
    return current + grant_window(m.window_pool, kind, wanted - current);
  }
  std::uint64_t give_back = current - wanted;
  sub_saturating(m.window_pool.kind_reserved[kind], give_back);
  sub_saturating(m.window_pool.reserved, give_back);
  return wanted;
}

void counter_sub(std::uint8_t kind, std::uint64_t bytes) {
  if (kind > 2) return;
  auto& wp = memory_model().window_pool;
  sub_saturating(wp.kind_reserved[kind], bytes);
  sub_saturating(wp.reserved, bytes);
}

void window_pool_check(std::uint64_t live) {
  auto& wp = memory_model().window_pool;
  std::uint64_t w = wp.budget.load();
  std::uint64_t buffered = wp.buffered.load();
  // Three times the budget, clamped so that a huge budget does not wrap to a small ceiling. A
  // budget of 0 turns the overcommit warning off.
  std::uint64_t ceiling = w > UINT64_MAX / 3 ? UINT64_MAX : 3 * w;
  if (w > 0 && buffered > ceiling) {
    // exchange returns the earlier flag, so the warning appears once per episode. It is armed
    // again when a later check finds the pool back within its ceiling.
    if (!wp.overcommit_warned.exchange(true))
      log(LogLevel::Warn, "corvel_infra::memory::pool",
          "protocol window pool overcommitted: buffered " + std::to_string(buffered) + " > budget " +
              std::to_string(w) + " x " + std::to_string(3));
  } else {
    wp.overcommit_warned = false;
  }
  // Buffered bytes are expected to be part of the live heap, so a larger buffered figure means the
  // counters have drifted. This warning is also given once until a check passes.
  if (live >= buffered) {
    wp.accounting_warned = false;
  } else if (!wp.accounting_warned.exchange(true)) {
    log(LogLevel::Warn, "corvel_infra::memory::pool",
        "protocol window pool accounting is broken: buffered " + std::to_string(buffered) + " > heap live " +
            std::to_string(live));
  }
}

// ---- window consumers ----------------------------------------------------------------

ConsumerHandle& ConsumerHandle::operator=(ConsumerHandle&& o) noexcept {
  if (this != &o) {
    // The old consumer's bytes leave its class total before the handle takes over another cell.
    if (cell_) set_and_recompute(*this, 0);
    cls_ = o.cls_;
    cell_ = std::move(o.cell_);
  }
  return *this;
}

ConsumerHandle::~ConsumerHandle() {
  if (!cell_) return;
  MemoryModel& m = memory_model();
  cell_->store(0);
  // The registry holds only a weak reference, so dropping the cell before the recompute lets that
  // pass remove the entry from the list.
  cell_.reset();
  m.consumers.recompute(m, cls_);
}

ConsumerHandle ConsumerRegistry::add(std::uint8_t cls) {
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::lock_guard lock(mu_);
  list_.emplace_back(cls, cell);
  return ConsumerHandle(cls, cell);
}

// Rebuilds a class total from the cells of its living consumers. The sum is stored, not added, so
// it replaces the previous usage of that class. Holding mu_ throughout keeps two recomputes from
// overwriting each other with older sums.
void ConsumerRegistry::recompute(MemoryModel& m, std::uint8_t cls) {
  std::lock_guard lock(mu_);
  std::uint64_t sum = 0;
  std::erase_if(list_, [](auto& e) { return e.second.expired(); });
  for (auto& [c, weak] : list_) {
    if (c != cls) continue;
    if (auto cell = weak.lock()) {
      std::uint64_t v = cell->load();
      sum = sum + v < sum ? UINT64_MAX : sum + v;
    }
  }
  if (cls < 4) m.class_usage[cls] = sum;
}

std::size_t ConsumerRegistry::size() {
  std::lock_guard lock(mu_);
  return list_.size();
}

ConsumerHandle register_consumer(std::uint8_t cls) {
  return memory_model().consumers.add(cls);
}

void set_and_recompute(ConsumerHandle& h, std::uint64_t bytes) {
  // A handle that was moved from has no cell and is ignored.
  if (!h.cell_) return;
  h.cell_->store(bytes);
  MemoryModel& m = memory_model();
  m.consumers.recompute(m, h.cls_);
}

// ---- adaptive forwarding buffer ------------------------------------------------------

ChargeRecord::ChargeRecord(ChargeRecord&& o) noexcept
    : heap_bytes(o.heap_bytes), cls(o.cls), class_bytes(o.class_bytes) {
  o.heap_bytes = 0;
  // Class 5 marks an empty record: release() passes only classes up to 3 on, so the emptied source
  // gives nothing back.
  o.cls = 5;
  o.class_bytes = 0;
}

ChargeRecord& ChargeRecord::operator=(ChargeRecord&& o) noexcept {
  if (this != &o) {
    release();
    heap_bytes = o.heap_bytes;
    cls = o.cls;
    class_bytes = o.class_bytes;
    o.heap_bytes = 0;
    o.cls = 5;
    o.class_bytes = 0;
  }
  return *this;
}

ChargeRecord::~ChargeRecord() {
  release();
}

void ChargeRecord::release() {
  if (heap_bytes) sub_saturating(memory_model().reserved, heap_bytes);
  if (cls <= 3 && class_bytes) release_class(cls, class_bytes);
  heap_bytes = 0;
  class_bytes = 0;
  cls = 5;
}

// Remembers the current shrink epoch, so only shrink requests made after construction affect this
// buffer.
ForwardBuffer::ForwardBuffer(std::size_t max) : max_(max), epoch_(memory_model().shrink_epoch.load()) {}

// Allocates the block on first use and again after it was dropped. The returned span is valid only
// until the block is released or maybe_grow() drops it, so finish with the data before calling
// either.
std::span<std::uint8_t> ForwardBuffer::buffer_block() {
  if (!block_) {
    // Not cleared: a relay that gives its block back whenever it goes idle would otherwise
    // write the whole block once more for every burst it forwards.
    block_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    block_size_ = size_;
  }
  return {block_.get(), block_size_};
}

void ForwardBuffer::drop_block() {
  block_.reset();
  block_size_ = 0;
}

void ForwardBuffer::release_block() {
  drop_block();
}

void ForwardBuffer::note_read(std::size_t n) {
  // Only a read that fills the buffer counts as full. The two counters are streaks: a read of one
  // sort resets the other.
  if (n == size_) {
    ++full_reads_;
    short_reads_ = 0;
  } else {
    full_reads_ = 0;
    if (short_reads_ < UINT32_MAX) ++short_reads_;
  }
}

void ForwardBuffer::shrink() {
  charge_.release();
  full_reads_ = 0;
  short_reads_ = 0;
  size_ = kStarter;
  drop_block();
}

// Decides on resizing from the streaks kept by note_read(). Shrinking comes first, on a new epoch
// or after eight short reads while memory is elevated. Growth needs three full reads in a row,
// normal pressure and room below max_. A denied growth clears the streak, so three more full reads
// must pass before the next try.
void ForwardBuffer::maybe_grow() {
  MemoryModel& m = memory_model();
  std::uint64_t epoch = m.shrink_epoch.load();
  if (epoch != epoch_) {
    epoch_ = epoch;
    if (size_ > kStarter) {
      shrink();
      return;
    }
  }
  if (m.elevated.load() && size_ > kStarter && short_reads_ > 7) {
    shrink();
    return;
  }
  if (pressure_level() != PressureLevel::Normal || full_reads_ < 3 || size_ >= max_) return;
  if (m.critical.load()) {
    full_reads_ = 0;
    return;
  }
  std::size_t next = size_ * 2 < max_ ? size_ * 2 : max_;
  // The charge covers everything above the starter size, not just this step. The old charge is
  // still held meanwhile, so going from two starters to four needs room for three more on top of
  // the one already charged.
  std::uint64_t extra = next - kStarter;
  bool charged = false;
  if (m.ready.load()) {
    if (!charge_class(kForwarding, extra, m.class_budget[kForwarding].load())) {
      full_reads_ = 0;
      return;
    }
    charged = true;
  }
  if (m.heap_headroom.load() != kNone) {
    if (!reserve_against_headroom(m, extra)) {
      m.headroom_denied.fetch_add(1);
      // Both accounts must agree, so the class charge taken above is undone when the headroom
      // refuses.
      if (charged) release_class(kForwarding, extra);
      full_reads_ = 0;
      return;
    }
    // The reservation only tests that the headroom has room and is returned at once, which is why
    // the record below carries 0 heap bytes.
    sub_saturating(m.reserved, extra);
  }
  // The assignment releases the previous charge. Class 4 marks a growth that was not charged, and
  // release() skips it.
  charge_ = ChargeRecord(0, charged ? 0 : 4, extra);
  size_ = next;
  // The old block has the wrong size now, so the next buffer_block() call allocates one of the new
  // size.
  drop_block();
  full_reads_ = 0;
}

}  // namespace corvel::infra::memory
