/*
 * Gives names synthetic addresses and finds the entry again from an address. An assignment draws
 * indexes from two pools and holds them until they are recorded in the name map, the address map
 * and a recency order; cleaning removes the longest idle entries and returns their indexes. The
 * maps lock comes before the queue lock. Readers by address normally take no lock: they go through
 * mirrored slots, guarded by a hazard pointer, the in_use count and the dying_ mark, and leave
 * their touch in a ring that holders of the queue lock drain.
 */
#include "engine/dns/state/fakeip.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <set>
#include <thread>
#include <type_traits>

#include "engine/infra/base/hazard.hpp"
#include "lib/dns/text.hpp"

namespace corvel::dns {

using tavo::dns::ipv4_text;
using tavo::dns::ipv6_text;
using tavo::dns::type_text;

namespace {
// Lets the worker serve other tasks before this one goes on.
asio::awaitable<void> step_aside() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}
// An empty guard from a lock wait means the wait was cancelled; the exception carries that up
// through the coroutines.
[[noreturn]] void wait_cancelled() {
  throw asio::system_error(asio::error::operation_aborted);
}
// For a task that found `m` held (a free mutex is taken at once).
asio::awaitable<tavo::async::AsyncMutex::Guard> wait_for(tavo::async::AsyncMutex& m) {
  if (auto g = m.try_lock()) co_return std::move(*g);
  auto g = co_await m.lock();
  if (!g) wait_cancelled();
  co_return std::move(*g);
}
std::optional<uint32_t> pool_index_of(const Ipv4& a) {
  return is_fake_ipv4(a);
}
std::optional<uint32_t> pool_index_of(const Ipv6& a) {
  return is_fake_ipv6(a);
}

std::chrono::steady_clock::time_point log_clean_started() {
  log(LogLevel::Info, target::kStateFakeip, "starting clean fakeip...");
  return std::chrono::steady_clock::now();
}
void log_clean_finished(size_t count, std::chrono::steady_clock::time_point start) {
  log(LogLevel::Info, target::kStateFakeip,
      "finish clean " + std::to_string(count) + " fakeip after " +
          duration_text(std::chrono::steady_clock::now() - start));
}
}  // namespace

// ---------------------------------------------------------------- address forms

Ipv4 fake_ipv4_from_index(uint32_t i) {
  return Ipv4{{198, static_cast<uint8_t>(18 + ((i >> 16) & 0xFF)), static_cast<uint8_t>((i >> 8) & 0xFF),
               static_cast<uint8_t>(i & 0xFF)}};
}

// The index fills bytes 2 to 5, so 291 (0x123) gives 2002:0:123::1. is_fake_ipv6 wants byte 2 to
// be zero, which limits usable indexes to 24 bits.
Ipv6 fake_ipv6_from_index(uint32_t i) {
  Ipv6 a{};
  a.b[0] = 0x20;
  a.b[1] = 0x02;
  a.b[2] = static_cast<uint8_t>(i >> 24);
  a.b[3] = static_cast<uint8_t>(i >> 16);
  a.b[4] = static_cast<uint8_t>(i >> 8);
  a.b[5] = static_cast<uint8_t>(i);
  a.b[15] = 0x01;
  return a;
}

std::optional<uint32_t> is_fake_ipv4(const Ipv4& a) {
  if (a.b[0] != 198 || (a.b[1] != 18 && a.b[1] != 19)) return std::nullopt;
  return fake_ipv4_index(a);
}

uint32_t fake_ipv4_index(const Ipv4& a) {
  return (uint32_t(a.b[1] == 19 ? 1 : 0) << 16) | (uint32_t(a.b[2]) << 8) | a.b[3];
}

std::optional<uint32_t> is_fake_ipv6(const Ipv6& a) {
  if (a.b[0] != 0x20 || a.b[1] != 0x02 || a.b[15] != 0x01 || a.b[2] != 0) return std::nullopt;
  return fake_ipv6_index(a);
}

uint32_t fake_ipv6_index(const Ipv6& a) {
  return (uint32_t(a.b[3]) << 16) | (uint32_t(a.b[4]) << 8) | a.b[5];
}

// ---------------------------------------------------------------- pools

uint64_t FreeIndexQueue::size() const {
  // Both ends belong to a run: {3, 5} counts as 3 indexes.
  uint64_t n = 0;
  for (const auto& [first, last] : runs_) n += uint64_t{last} - first + 1;
  return n;
}

// The queue must not be empty. A run of one index is removed whole, so no empty run is left at the
// front.
void FreeIndexQueue::pop_front() {
  auto& run = runs_.front();
  if (run.first == run.second)
    runs_.pop_front();
  else
    ++run.first;
}

// Joins the run to the last one when it follows on directly: 6-9 after 3-5 becomes 3-9. Only the
// last run is looked at, which keeps the order of release. The UINT32_MAX test keeps the addition
// from wrapping to 0 and matching a run that begins there.
void FreeIndexQueue::push_run(uint32_t first, uint32_t last) {
  if (!runs_.empty() && runs_.back().second != UINT32_MAX && runs_.back().second + 1 == first) {
    runs_.back().second = last;
    return;
  }
  runs_.emplace_back(first, last);
}

void FreeIndexQueue::push_back(uint32_t index) {
  if (!runs_.empty() && runs_.back().second != UINT32_MAX && runs_.back().second + 1 == index) {
    runs_.back().second = index;
    return;
  }
  runs_.emplace_back(index, index);
}

// Returned indexes are used before new ones, the longest returned first; `next` grows only when
// none is waiting, and stops short of `limit`.
std::optional<uint32_t> allocate_fake_ip_index(FakeIpAllocatorInner& pool, uint32_t limit) {
  if (!pool.free.empty()) {
    uint32_t i = pool.free.front();
    pool.free.pop_front();
    return i;
  }
  if (pool.next >= limit) return std::nullopt;
  return pool.next++;
}

void release_fake_ip_index(FakeIpAllocatorInner& pool, uint32_t index) {
  pool.free.push_back(index);
}

// Rebuilds a pool from the indexes in use, which may be unsorted and repeated. With {2, 5} and a
// large limit, `next` becomes 6 and the free runs are 1 and 3-4.
void restore_fake_ip_allocator(FakeIpAllocatorInner& pool, const std::vector<uint32_t>& used,
                               uint32_t limit) {
  uint32_t largest = 0;
  bool any = false;
  for (uint32_t u : used) {
    largest = any ? std::max(largest, u) : u;
    any = true;
  }
  // Index 0 stays out of the rebuilt pool, so counting begins at 1. The top value is handled apart
  // because its successor does not fit 32 bits.
  if (!any || largest == 0xFFFFFFFFu)
    pool.next = 1;
  else
    pool.next = std::max<uint32_t>(1, std::min<uint32_t>(limit, largest + 1));
  std::vector<uint32_t> sorted(used);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // The gaps between the used indexes below `next`, in ascending order.
  pool.free = FreeIndexQueue();
  uint32_t from = 1;
  for (uint32_t u : sorted) {
    // Reached when `next` was held at or below a used index, as `limit` can do.
    if (u >= pool.next) break;
    if (u > from) pool.free.push_run(from, u - 1);
    if (u >= from) from = u + 1;
  }
  if (from < pool.next) pool.free.push_run(from, pool.next - 1);
}

// ---------------------------------------------------------------- assignment

FakeIpAssignment& FakeIpAssignment::operator=(FakeIpAssignment&& o) noexcept {
  // The target first gives back what it still holds, as its addresses are about to be overwritten.
  // The source then loses its owner, so its destructor does not return addresses that have moved
  // here.
  if (this != &o) {
    release_uncommitted();
    owner_ = std::move(o.owner_);
    v4_ = o.v4_;
    v6_ = o.v6_;
    o4_ = o.o4_;
    o6_ = o.o6_;
    committed4_ = o.committed4_;
    committed6_ = o.committed6_;
    o.owner_.reset();
    o.o4_ = o.o6_ = Origin::None;
  }
  return *this;
}

FakeIpAssignment::~FakeIpAssignment() {
  release_uncommitted();
}

// Only an address newly drawn and not recorded goes back; a reused one belongs to a recorded
// entry, and returning it would let a second name get it. Dropping the owner makes a second call
// do nothing.
void FakeIpAssignment::release_uncommitted() {
  if (!owner_) return;
  if (o4_ == Origin::Allocated && !committed4_ && v4_) owner_->release_fake_ip_address(*v4_);
  if (o6_ == Origin::Allocated && !committed6_ && v6_) owner_->release_fake_ip_address(*v6_);
  committed4_ = committed6_ = true;
  owner_.reset();
}

// ---------------------------------------------------------------- lock-free reads

FakeIpState::AddrTable::PoolSlots::PoolSlots(uint32_t limit)
    : pages_n_(limit >> kPageBits), pages_(new std::atomic<Page*>[pages_n_]()) {}

FakeIpState::AddrTable::PoolSlots::~PoolSlots() {
  for (uint32_t k = 0; k < pages_n_; ++k) delete pages_[k].load(std::memory_order_relaxed);
}

// Pages are made on first use by a writer holding the maps lock exclusively, so the relaxed load
// has no other writer to race with. Through the release store, a reader that sees the page also
// sees its empty slots.
std::atomic<FakeIpEntry*>& FakeIpState::AddrTable::PoolSlots::make(uint32_t index) {
  auto& page = pages_[index >> kPageBits];
  Page* p = page.load(std::memory_order_relaxed);
  if (!p) {
    p = new Page();
    page.store(p, std::memory_order_release);
  }
  return p->slots[index & kPageMask];
}

std::optional<uint32_t> FakeIpState::pool_index(const AddrKey& k) {
  if (k[0] == 4) {
    if (k[1] != 198 || (k[2] != 18 && k[2] != 19)) return std::nullopt;
    return (uint32_t(k[2] - 18) << 16) | (uint32_t(k[3]) << 8) | k[4];
  }
  // 2002:00II:IIII::1 only: the bytes between the index and the last are 0.
  if (k[1] != 0x20 || k[2] != 0x02 || k[3] != 0 || k[16] != 0x01) return std::nullopt;
  for (size_t i = 7; i < 16; ++i)
    if (k[i] != 0) return std::nullopt;
  return (uint32_t(k[4]) << 16) | (uint32_t(k[5]) << 8) | k[6];
}

// Claims a place by moving the tail, then fills it; the entry pointer is stored last and publishes
// the time with it. False means the ring is full. A tail value gone stale behind the head wraps to
// a huge difference and counts as full as well.
bool FakeIpState::TouchRing::push(FakeIpEntry* e, const corvel::infra::CoarseSteadyClock& clock) {
  uint64_t t = tail_.load(std::memory_order_relaxed);
  do {
    if (t - head_.load(std::memory_order_acquire) >= kSize) return false;
  } while (!tail_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  Cell& c = cells_[t % kSize];
  c.time = clock.now();  // read once the place is taken: the ring stays in time order
  c.entry.store(e, std::memory_order_release);
  return true;
}

// Needs the queue lock, as there may be only one consumer. The tail is read once, so touches
// arriving meanwhile wait for the next drain. Cells are emptied before the head moves, since the
// release store of the head lets writers reuse them.
template <class F>
void FakeIpState::TouchRing::drain(F&& f) {
  uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t t = tail_.load(std::memory_order_acquire);
  for (; h < t; ++h) {
    Cell& c = cells_[h % kSize];
    FakeIpEntry* e;
    // A reader between taking its place and writing it: a few instructions.
    while (!(e = c.entry.load(std::memory_order_acquire))) std::this_thread::yield();
    const auto time = c.time;
    c.entry.store(nullptr, std::memory_order_relaxed);
    f(e, time);
  }
  head_.store(h, std::memory_order_release);
}

void FakeIpState::drain_touches_locked() {
  touches_.drain([this](FakeIpEntry* e, Clock::steady_time t) {
    if (e->queued_) relink_locked(e, t);  // a cleaned entry is not put back
  });
}

// Frees the retired entries that no hazard names. They left the address slots before being
// retired, so only a reader that already had the pointer can still be looking at one. The
// exclusive maps lock guards the list.
void FakeIpState::reclaim_locked() {
  if (retired_.empty()) return;
  std::vector<const void*> seen;
  corvel::infra::collect_hazards(corvel::infra::HazardKind::FakeIp, seen);
  std::erase_if(retired_, [&](const FakeIpEntryPtr& e) {
    return std::find(seen.begin(), seen.end(), e.get()) == seen.end();
  });
}

// ---------------------------------------------------------------- state

FakeIpState::AddrKey FakeIpState::key4(const Ipv4& a) {
  AddrKey k{};
  k[0] = 4;
  std::memcpy(k.data() + 1, a.b.data(), 4);
  return k;
}

FakeIpState::AddrKey FakeIpState::key6(const Ipv6& a) {
  AddrKey k{};
  k[0] = 6;
  std::memcpy(k.data() + 1, a.b.data(), 16);
  return k;
}

size_t FakeIpState::AddrHash::operator()(const AddrKey& k) const {
  // Two words and the last byte, mixed: the bytes that differ between
  // synthetic addresses (the index) all reach the high bits.
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  uint64_t h = (a * 0x9e3779b97f4a7c15ull) ^ (b + k[16]);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

namespace {
// Two keys compared as two words and the last byte, inline (the probe runs
// this once per occupied slot it passes).
bool same_key(const std::array<uint8_t, 17>& a, const std::array<uint8_t, 17>& b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0 && a[16] == b[16];
}
}  // namespace

// Gives the slot of `k`, or the empty slot where it would go. The mask relies on the slot count
// being a power of two, and the loop ends because assign keeps at least a quarter of the slots
// empty. The table must already have slots.
size_t FakeIpState::AddrTable::slot_of(const AddrKey& k) const {
  const size_t mask = slots_.size() - 1;
  size_t s = AddrHash{}(k) & mask;
  while (slots_[s].entry && !same_key(slots_[s].key, k)) s = (s + 1) & mask;
  return s;
}

// The pointer leads into the table and holds only until the next change, so it is used under the
// maps lock.
const FakeIpEntryPtr* FakeIpState::AddrTable::find(const AddrKey& k) const {
  if (size_ == 0) return nullptr;
  const Slot& s = slots_[slot_of(k)];
  return s.entry ? &s.entry : nullptr;
}

// Copies the change to the slot that lock-free readers look at. Sequential consistency orders it
// before a later scan for hazards: a reader either misses the removed entry or is seen holding it.
// Addresses outside the pools have no such slot.
void FakeIpState::AddrTable::mirror(const AddrKey& k, FakeIpEntry* e) {
  const auto index = pool_index(k);
  if (!index) return;
  (k[0] == 4 ? pool4_ : pool6_).make(*index).store(e, std::memory_order_seq_cst);
}

// Growing comes before the probe, since it moves the slots and also creates the first ones. With
// 64 slots the 49th entry triggers it: 49 * 4 = 196 is more than 64 * 3 = 192.
void FakeIpState::AddrTable::assign(const AddrKey& k, FakeIpEntryPtr e) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  Slot& s = slots_[slot_of(k)];
  if (!s.entry) {
    s.key = k;
    ++size_;
    // Counts recorded addresses outside the pools. While it is zero, a lookup of such an address
    // can be answered without a lock.
    if (!pool_index(k)) foreign_.fetch_add(1, std::memory_order_release);
  }
  mirror(k, e.get());
  s.entry = std::move(e);
}

// Removes the key only while it still maps to `e`. False tells the clean that a newer entry has
// the address, which then must not go back to the pool.
bool FakeIpState::AddrTable::erase_if(const AddrKey& k, const FakeIpEntryPtr& e) {
  if (size_ == 0) return false;
  size_t hole = slot_of(k);
  if (!slots_[hole].entry || slots_[hole].entry != e) return false;
  slots_[hole].entry.reset();
  --size_;
  if (!pool_index(k)) foreign_.fetch_sub(1, std::memory_order_release);
  mirror(k, nullptr);
  // Probing stops at an empty slot, so later entries are moved back over the hole where needed.
  // With the hole at 5, an entry in slot 7 whose home is 4 moves to 5, or it could no longer be
  // found; one whose home is 6 stays.
  const size_t mask = slots_.size() - 1;
  for (size_t s = (hole + 1) & mask; slots_[s].entry; s = (s + 1) & mask) {
    const size_t home = AddrHash{}(slots_[s].key) & mask;
    // It stays when its home lies after the hole, up to itself (cyclically).
    const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
    if (stays) continue;
    slots_[hole] = std::move(slots_[s]);
    hole = s;
  }
  slots_[hole].entry.reset();
  return true;
}

// Doubling from 64 keeps the slot count a power of two. The keys are distinct, so the first empty
// slot will do, and the mirrors need no change as they point at entries, not at slots.
void FakeIpState::AddrTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(old.empty() ? 64 : old.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (auto& o : old) {
    if (!o.entry) continue;
    size_t s = AddrHash{}(o.key) & mask;
    while (slots_[s].entry) s = (s + 1) & mask;
    slots_[s] = std::move(o);
  }
}

// The stored hash is compared first, so strings are compared only when the hashes agree. As in the
// address table, a free slot has to exist for the loop to end.
size_t FakeIpState::NameTable::slot_of(std::string_view name, uint16_t type, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t s = hash & mask;
  for (;; s = (s + 1) & mask) {
    const Slot& x = slots_[s];
    if (!x.entry) return s;
    if (x.hash == hash && x.entry->record_type == type && x.entry->name == name) return s;
  }
}

const FakeIpEntryPtr* FakeIpState::NameTable::find(std::string_view name, uint16_t type, size_t hash) const {
  if (size_ == 0) return nullptr;
  const Slot& s = slots_[slot_of(name, type, hash)];
  return s.entry ? &s.entry : nullptr;
}

// The entry is its own key: name and type are read from it, and the slot adds only the hash. An
// older entry of the same name and type is replaced in place.
void FakeIpState::NameTable::assign(FakeIpEntryPtr e) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t hash = hash_of(e->name_hash, e->record_type);
  Slot& s = slots_[slot_of(e->name, e->record_type, hash)];
  if (!s.entry) {
    s.hash = hash;
    ++size_;
  }
  s.entry = std::move(e);
}

void FakeIpState::NameTable::erase_if(const FakeIpEntryPtr& e) {
  if (size_ == 0) return;
  size_t hole = slot_of(e->name, e->record_type, hash_of(e->name_hash, e->record_type));
  if (slots_[hole].entry != e) return;
  slots_[hole].entry.reset();
  --size_;
  // Closes the gap as the address table does, also across the table's end: with 64 slots, the hole
  // at 62 and an entry in slot 1, a home of 63 stays and a home of 60 moves.
  const size_t mask = slots_.size() - 1;
  for (size_t s = (hole + 1) & mask; slots_[s].entry; s = (s + 1) & mask) {
    const size_t home = slots_[s].hash & mask;
    // It stays when its home lies after the hole, up to itself (cyclically).
    const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
    if (stays) continue;
    slots_[hole] = std::move(slots_[s]);
    hole = s;
  }
  slots_[hole].entry.reset();
}

// The hashes kept in the slots are reused, so no name is hashed again.
void FakeIpState::NameTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(old.empty() ? 64 : old.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (auto& o : old) {
    if (!o.entry) continue;
    size_t s = o.hash & mask;
    while (slots_[s].entry) s = (s + 1) & mask;
    slots_[s] = std::move(o);
  }
}

// Takes the maps lock, shared or exclusive, then the queue lock. If the queue is held, the maps
// lock is given up, the queue is waited for and let go again, and both are tried anew. A cancelled
// wait throws with neither lock held.
asio::awaitable<std::pair<FakeIpState::MapsGuard, FakeIpState::QueueGuard>> FakeIpState::lock_maps_and_queue(
    bool exclusive) {
  for (;;) {
    std::optional<MapsGuard> mk = exclusive ? maps_mu_.try_lock() : maps_mu_.try_lock_shared();
    if (!mk) {
      if (exclusive)
        mk = co_await maps_mu_.lock();
      else
        mk = co_await maps_mu_.lock_shared();
      if (!mk) wait_cancelled();
    }
    if (auto qk = queue_mu_.try_lock()) co_return std::pair{std::move(*mk), std::move(*qk)};
    // Not held while waiting: the queue's holder may be waiting for the maps.
    mk->release();
    (void)co_await wait_for(queue_mu_);  // free now; start again
  }
}

// A queued entry keeps itself alive through its own queued_ reference, so an order left standing
// would not be freed.
FakeIpState::~FakeIpState() {
  // The recency order holds its entries; let them go (no reader is left).
  auto qk = queue_here();
  while (oldest_) queue_erase_locked(oldest_);
}

// Needs the queue lock. queued_ is set only after the relinking, which reads it to tell an entry
// already in the order from a new one.
void FakeIpState::touch_locked(const FakeIpEntryPtr& e, Clock::steady_time t) {
  drain_touches_locked();  // the readers' touches came first
  relink_locked(e.get(), t);
  if (!e->queued_) {
    e->queued_ = e;
  }
}

// Puts `x` (queued or not; the caller sets `queued_` for a new one) after
// every entry used at or before `t`.
void FakeIpState::relink_locked(FakeIpEntry* x, Clock::steady_time t) {
  // The newest entry touched again at or after its last use stays where it
  // is (the usual case of a name in steady use).
  if (x->queued_ && x == newest_ && t >= x->last_use_) {
    x->last_use_ = t;
    return;
  }
  if (x->queued_) {
    // Unlinked in place: the order's own reference stays, as the entry goes
    // straight back in.
    if (x->older_)
      x->older_->newer_ = x->newer_;
    else
      oldest_ = x->newer_;
    if (x->newer_)
      x->newer_->older_ = x->older_;
    else
      newest_ = x->older_;
    x->older_ = x->newer_ = nullptr;
    --queued_;
  }
  // After every entry used at or before `t`: from the newest end, where a
  // touch at the present time belongs.
  FakeIpEntry* before = newest_;
  while (before && before->last_use_ > t) before = before->older_;
  // With last uses of 10, 20 and 30, a touch at 25 lands between 20 and 30. If no entry was used
  // at or before `t`, `before` is null and `x` becomes the oldest.
  x->last_use_ = t;
  x->older_ = before;
  x->newer_ = before ? before->newer_ : oldest_;
  if (x->newer_)
    x->newer_->older_ = x;
  else
    newest_ = x;
  if (before)
    before->newer_ = x;
  else
    oldest_ = x;
  ++queued_;
}

// An entry outside the order is left alone. A caller that goes on using `e` must hold a reference
// of its own.
void FakeIpState::queue_erase_locked(FakeIpEntry* e) {
  if (!e->queued_) return;
  if (e->older_)
    e->older_->newer_ = e->newer_;
  else
    oldest_ = e->newer_;
  if (e->newer_)
    e->newer_->older_ = e->older_;
  else
    newest_ = e->older_;
  e->older_ = e->newer_ = nullptr;
  --queued_;
  e->queued_.reset();  // last: it may hold the entry's last reference
}

// Returns an owning reference, so the entry outlives the maps lock.
FakeIpEntryPtr FakeIpState::find_name_locked(std::string_view name, uint16_t type) const {
  const FakeIpEntryPtr* found = name2ip_.find(name, type);
  return found ? *found : nullptr;
}

// Nothing means a lock was busy; a pair of empty addresses means the name has no entry. The maps
// lock is dropped before the queue lock is tried, so a clean may take the entry in between, which
// the queued_ test catches.
std::optional<FakeIpState::FoundIps> FakeIpState::try_lookup_fake_ip(std::string_view name, uint16_t type) {
  FakeIpEntryPtr e;
  {
    auto mk = maps_mu_.try_lock_shared();
    if (!mk) return std::nullopt;
    e = find_name_locked(name, type);
  }
  if (!e) return FoundIps{};
  {
    auto qk = queue_mu_.try_lock();
    if (!qk) return std::nullopt;
    if (e->queued_) touch_locked(e, use_clock_.now());  // a cleaned entry is not put back
  }
  return FoundIps{e->fake_ipv4, e->fake_ipv6};
}

// Suspends where try_lookup_fake_ip gives up, and throws if the wait is cancelled.
asio::awaitable<FakeIpState::FoundIps> FakeIpState::lookup_fake_ip(std::string name, uint16_t type) {
  FakeIpEntryPtr e;
  {
    auto mk = maps_mu_.try_lock_shared();
    if (!mk) mk = co_await maps_mu_.lock_shared();
    if (!mk) wait_cancelled();
    e = find_name_locked(name, type);
  }
  if (!e) co_return FoundIps{};
  {
    auto qk = co_await wait_for(queue_mu_);
    if (e->queued_) touch_locked(e, use_clock_.now());
  }
  co_return FoundIps{e->fake_ipv4, e->fake_ipv6};
}

// Waits for neither lock. Empty covers a busy lock, an unknown name, an entry without this family
// and a touch that could not be recorded: an address is returned only with its use noted, so it
// does not look idle to a clean.
template <class Addr>
std::optional<Addr> FakeIpState::reuse_recorded(std::string_view name, uint16_t type, size_t name_hash,
                                               const std::optional<Addr> FakeIpEntry::*field) {
  auto mk = maps_mu_.try_lock_shared();
  if (!mk) return std::nullopt;
  const FakeIpEntryPtr* found = name2ip_.find(name, type, NameTable::hash_of(name_hash, type));
  if (!found) return std::nullopt;
  const FakeIpEntryPtr& e = *found;
  const std::optional<Addr> a = (*e).*field;
  if (!a) return std::nullopt;
  // As a lookup by address: an entry the name map holds is in the recency order, and a
  // clean (which takes the maps lock for itself) drains the ring before it looks at the
  // order.
  if (!try_touch_unlocked(e.get())) return std::nullopt;
  return a;
}

std::optional<Ipv4> FakeIpState::reuse_fake_ipv4(std::string_view name, uint16_t type, size_t name_hash) {
  return reuse_recorded(name, type, name_hash, &FakeIpEntry::fake_ipv4);
}

std::optional<Ipv6> FakeIpState::reuse_fake_ipv6(std::string_view name, uint16_t type, size_t name_hash) {
  return reuse_recorded(name, type, name_hash, &FakeIpEntry::fake_ipv6);
}

// Does not count as a use of the entry.
FakeIpEntryPtr FakeIpState::find_by_name(const std::string& name, uint16_t type) const {
  auto mk = maps_shared_here();
  return find_name_locked(name, type);
}

// Finds or draws the addresses a question needs: IPv4 for A, IPv6 for AAAA, both for HTTPS, none
// for other types. A recorded address is used again before a new one is drawn. New ones stay
// uncommitted until the assignment is recorded.
asio::awaitable<Result<FakeIpAssignment>> FakeIpState::allocate_fake_ips(std::string name, uint16_t type,
                                                                         bool wanted) {
  FakeIpAssignment a;
  // Set before anything is drawn: if a later wait throws, the destructor of `a` returns an index
  // already taken.
  a.owner_ = shared_from_this();
  if (!wanted) co_return a;
  bool need4 = type == tavo::dns::rtype::A || type == tavo::dns::rtype::HTTPS;
  bool need6 = type == tavo::dns::rtype::AAAA || type == tavo::dns::rtype::HTTPS;
  if (!need4 && !need6) co_return a;
  bool v4_failed = false, v6_failed = false;
  if (need4) {
    auto found = try_lookup_fake_ip(name, type);
    if (!found) found = co_await lookup_fake_ip(name, type);
    if (found->first) {
      if (log_enabled(LogLevel::Info))
        log(LogLevel::Info, target::kPipeline, "exist fakeip for " + name + ": " + ipv4_text(*found->first));
      a.v4_ = found->first;
      a.o4_ = FakeIpAssignment::Origin::Reused;
    } else {
      DnsError err;
      if (auto idx = co_await allocate_pool_index(Family::V4, &err)) {
        a.v4_ = fake_ipv4_from_index(*idx);
        a.o4_ = FakeIpAssignment::Origin::Allocated;
      } else {
        v4_failed = true;
        log(LogLevel::Warn, target::kPipeline,
            "allocate fake ipv4 failed for " + name + "/" + type_text(type) + ": " + err.display());
      }
    }
  }
  if (need6) {
    auto found = try_lookup_fake_ip(name, type);
    if (!found) found = co_await lookup_fake_ip(name, type);
    if (found->second) {
      if (log_enabled(LogLevel::Info))
        log(LogLevel::Info, target::kPipeline, "exist fakeip for " + name + ": " + ipv6_text(*found->second));
      a.v6_ = found->second;
      a.o6_ = FakeIpAssignment::Origin::Reused;
    } else {
      DnsError err;
      if (auto idx = co_await allocate_pool_index(Family::V6, &err)) {
        a.v6_ = fake_ipv6_from_index(*idx);
        a.o6_ = FakeIpAssignment::Origin::Allocated;
      } else {
        v6_failed = true;
        log(LogLevel::Warn, target::kPipeline,
            "allocate fake ipv6 failed for " + name + "/" + type_text(type) + ": " + err.display());
      }
    }
  }
  // A family that was not needed counts as ok, so the error below is for an HTTPS question that
  // got neither. If it got only IPv4, v4_ok holds and the assignment goes on with IPv4 alone.
  bool v4_ok = !need4 || a.v4_.has_value();
  bool v6_ok = !need6 || a.v6_.has_value();
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  if (!v4_ok && !v6_ok && (v4_failed || v6_failed)) {
    co_return DnsError{ErrorKind::Other, "fakeip allocation failed for " + name + "/" + type_text(type) +
                                             ": v4_failed=" + b(v4_failed) + ", v6_failed=" + b(v6_failed)};
  }
  if (v4_failed || v6_failed) {
    log(LogLevel::Warn, target::kPipeline,
        "fakeip allocation degraded for " + name + "/" + type_text(type) +
            ", continue with partial fakeip: v4_ok=" + b(v4_ok) + ", v6_ok=" + b(v6_ok) +
            ", v4_failed=" + b(v4_failed) + ", v6_failed=" + b(v6_failed));
  }
  co_return a;
}

// The pool lock is held for one draw and dropped before a clean, which needs it to give indexes
// back.
asio::awaitable<std::optional<uint32_t>> FakeIpState::take_pool_index(Family family) {
  const bool v4 = family == Family::V4;
  auto lk = co_await wait_for(v4 ? v4_mu_ : v6_mu_);
  co_return v4 ? allocate_fake_ip_index(v4_, kFakeIpv4Limit) : allocate_fake_ip_index(v6_, kFakeIpv6Limit);
}

// When the pool is empty, cleans with a falling idle threshold, from 259200 seconds (three days)
// to 300, and stops at the first draw that succeeds. So the names idle longest lose their
// addresses first, and one used within five minutes keeps its own.
asio::awaitable<std::optional<uint32_t>> FakeIpState::allocate_pool_index(Family family,
                                                                          DnsError* exhausted) {
  const bool v4 = family == Family::V4;
  const char* label = v4 ? "ipv4" : "ipv6";
  if (auto i = co_await take_pool_index(family)) co_return i;
  static constexpr long long kThresholds[] = {259200, 86400, 43200, 21600, 14400, 7200, 3600, 1800, 900, 300};
  for (long long t : kThresholds) {
    std::string ts = std::to_string(t) + "s";
    log(LogLevel::Warn, target::kStateFakeip,
        std::string("fakeip ") + label + " pool exhausted, force clean entries idle>" + ts +
            " then retry allocation");
    // A clean goes by idle time, not by family: a shortage of IPv4 also removes entries with only
    // IPv6, so a count above zero does not promise an index here.
    size_t cleaned = co_await forced_clean(std::chrono::seconds(t));
    log(LogLevel::Warn, target::kStateFakeip,
        std::string("fakeip ") + label + " force clean finished: cleaned=" + std::to_string(cleaned) +
            ", idle_threshold=" + ts);
    if (auto i = co_await take_pool_index(family)) co_return i;
  }
  log(LogLevel::Error, target::kStateFakeip,
      std::string("fakeip ") + label +
          " allocation failed after force-clean retries; pool remains exhausted");
  if (exhausted)
    *exhausted = DnsError{ErrorKind::Other, v4 ? "fake IPv4 pool exhausted after forced cleanup retries"
                                               : "fake IPv6 pool exhausted after forced cleanup retries"};
  co_return std::nullopt;
}

// Only a pool's own address goes back to it: one restored from saved state
// outside the pool would give back an index another entry may hold.
void FakeIpState::release_fake_ip_address(const Ipv4& a) {
  const auto index = is_fake_ipv4(a);
  if (!index) return;
  auto lk = lock_here(v4_mu_);
  release_fake_ip_index(v4_, *index);
}

void FakeIpState::release_fake_ip_address(const Ipv6& a) {
  const auto index = is_fake_ipv6(a);
  if (!index) return;
  auto lk = lock_here(v6_mu_);
  release_fake_ip_index(v6_, *index);
}

// Used by the cleaning coroutine, which suspends for a busy pool lock. An address outside the pool
// is ignored.
template <class Addr>
asio::awaitable<void> FakeIpState::give_back(Addr a) {
  const auto index = pool_index_of(a);
  if (!index) co_return;
  constexpr bool v4 = std::is_same_v<Addr, Ipv4>;
  auto& mu = v4 ? v4_mu_ : v6_mu_;
  auto lk = mu.try_lock();
  if (!lk) lk = co_await mu.lock();
  if (!lk) lk = lock_here(mu);  // a cancelled wait loses no index
  release_fake_ip_index(v4 ? v4_ : v6_, *index);
}

// Shared access to the maps is enough, as only the recency order changes. A family not given is
// not compared: an entry with just IPv4 X matches X alone, but not X together with an IPv6
// address.
bool FakeIpState::touch_if_recorded_locked(std::string_view name, uint16_t type, const std::optional<Ipv4>& v4,
                                           const std::optional<Ipv6>& v6) {
  auto old = find_name_locked(name, type);
  if (!old || (v4 && v4 != old->fake_ipv4) || (v6 && v6 != old->fake_ipv6)) return false;
  touch_locked(old, use_clock_.now());
  return true;
}

// Needs the maps lock exclusively and the queue lock. The old entry fills in a family not given:
// one with IPv4 X, recorded again with only IPv6 Y, is replaced by one with both. The entry is not
// changed in place, since readers use its addresses without a lock.
void FakeIpState::record_locked(std::string_view name, uint16_t type, std::optional<Ipv4> v4,
                                std::optional<Ipv6> v6) {
  auto now = use_clock_.now();
  if (const FakeIpEntryPtr* found = name2ip_.find(name, type)) {
    const auto& old = *found;
    auto m4 = v4 ? v4 : old->fake_ipv4;
    auto m6 = v6 ? v6 : old->fake_ipv6;
    if (m4 == old->fake_ipv4 && m6 == old->fake_ipv6) {
      touch_locked(old, now);
      return;
    }
    v4 = m4;
    v6 = m6;
    // The replaced entry stays in the recency order: the clean-up later gives
    // back whatever addresses of it the new entry does not carry.
  }
  auto e = std::make_shared<FakeIpEntry>(std::string(name), type, v4, v6);
  // An address carried over now leads to the new entry, so a later clean of the old one does not
  // return it to the pool.
  name2ip_.assign(e);
  if (v4) ip2real_.assign(key4(*v4), e);
  if (v6) ip2real_.assign(key6(*v6), e);
  touch_locked(e, now);
}

bool FakeIpState::try_record_fake_ip(std::string_view name, uint16_t type, std::optional<Ipv4> v4,
                                     std::optional<Ipv6> v6) {
  {
    // The usual case: the name already has these addresses; only its use is
    // recorded (the shared lock keeps a clean from removing it meanwhile).
    auto mk = maps_mu_.try_lock_shared();
    if (!mk) return false;
    auto qk = queue_mu_.try_lock();
    if (!qk) return false;
    if (touch_if_recorded_locked(name, type, v4, v6)) return true;
  }
  // Another task may have recorded the name since the shared lock was dropped, so record_locked
  // looks it up again.
  auto mk = maps_mu_.try_lock();
  if (!mk) return false;
  auto qk = queue_mu_.try_lock();
  if (!qk) return false;
  record_locked(name, type, v4, v6);
  return true;
}

// The inner block ends the shared hold before the exclusive one is asked for; otherwise the task
// would wait for itself.
asio::awaitable<void> FakeIpState::record_fake_ip(std::string name, uint16_t type, std::optional<Ipv4> v4,
                                                  std::optional<Ipv6> v6) {
  {
    auto held = co_await lock_maps_and_queue(false);
    if (touch_if_recorded_locked(name, type, v4, v6)) co_return;
  }
  auto held = co_await lock_maps_and_queue(true);
  record_locked(name, type, v4, v6);
}

// Marks the recorded families committed, after which the destructor no longer gives them back. A
// newly drawn family left out, such as IPv6 with use_v6 false, still returns to its pool. True
// also when there is nothing to record.
bool FakeIpState::try_record_assignment(std::string_view name, uint16_t type, FakeIpAssignment& a, bool use_v4,
                                        bool use_v6) {
  std::optional<Ipv4> v4 = use_v4 ? a.v4_ : std::nullopt;
  std::optional<Ipv6> v6 = use_v6 ? a.v6_ : std::nullopt;
  if (!v4 && !v6) return true;
  if (!try_record_fake_ip(name, type, v4, v6)) return false;
  if (v4) a.committed4_ = true;
  if (v6) a.committed6_ = true;
  return true;
}

asio::awaitable<void> FakeIpState::record_assignment(std::string name, uint16_t type, FakeIpAssignment& a,
                                                     bool use_v4, bool use_v6) {
  std::optional<Ipv4> v4 = use_v4 ? a.v4_ : std::nullopt;
  std::optional<Ipv6> v6 = use_v6 ? a.v6_ : std::nullopt;
  if (!v4 && !v6) co_return;
  co_await record_fake_ip(std::move(name), type, v4, v6);
  // Marked only after the record is made: a cancelled wait throws before this, and the assignment
  // still returns the addresses it drew.
  if (v4) a.committed4_ = true;
  if (v6) a.committed6_ = true;
}

// Removes at most the oldest entry, so that the locks can be dropped between steps. Needs both
// locks, the maps exclusively, and releases the queue lock itself. Finished means there is no
// oldest entry, or it is in use or not idle long enough; Again means the order changed during the
// check.
FakeIpState::CleanStep FakeIpState::clean_step_locked(std::chrono::nanoseconds threshold,
                                                      QueueGuard& qk, std::optional<Ipv4>& give4,
                                                      std::optional<Ipv6>& give6) {
  FakeIpEntryPtr head;
  drain_touches_locked();
  const auto idle_oldest = [&](FakeIpEntry* e) {
    auto now = use_clock_.now();
    auto idle = now > e->last_use_ ? now - e->last_use_ : Clock::steady_time::duration::zero();
    return idle > threshold;
  };
  if (FakeIpEntry* oldest = oldest_; oldest && idle_oldest(oldest) && oldest->in_use.load() == 0) {
    // Marked before the count is read again: a lock-free reader either
    // raised the count first (the entry stays) or sees the mark.
    oldest->dying_.store(true);
    if (oldest->in_use.load() != 0) {
      oldest->dying_.store(false);
    } else {
      // A reader that used it meanwhile has left its touch in the ring.
      drain_touches_locked();
      if (oldest_ == oldest && idle_oldest(oldest)) {
        // Copied first, as the erase drops the order's own reference.
        head = oldest->queued_;
        queue_erase_locked(oldest);
      } else {
        oldest->dying_.store(false);
        qk.release();
        return CleanStep::Again;
      }
    }
  }
  qk.release();
  if (!head) {
    reclaim_locked();
    return CleanStep::Finished;
  }
  // Only mappings that still point at this entry are removed: a newer entry
  // for the same name or address keeps its own.
  name2ip_.erase_if(head);
  if (head->fake_ipv4 && ip2real_.erase_if(key4(*head->fake_ipv4), head)) give4 = head->fake_ipv4;
  if (head->fake_ipv6 && ip2real_.erase_if(key6(*head->fake_ipv6), head)) give6 = head->fake_ipv6;
  // Not freed at once, as a lock-free reader may hold the pointer under its hazard and be about to
  // raise in_use. Waiting for 4096 entries spreads the cost of the hazard scan.
  retired_.push_back(std::move(head));
  if (retired_.size() >= 4096) reclaim_locked();
  return CleanStep::Removed;
}

// Takes both locks afresh for each entry, so lookups get a turn during a long clean.
size_t FakeIpState::clean_fake_ips(std::chrono::nanoseconds threshold) {
  const auto start = log_clean_started();
  size_t count = 0;
  for (;;) {
    std::optional<Ipv4> give4;
    std::optional<Ipv6> give6;
    CleanStep step;
    {
      auto mk = maps_exclusive_here();
      auto qk = queue_here();
      step = clean_step_locked(threshold, qk, give4, give6);
    }
    if (step == CleanStep::Again) continue;
    if (step == CleanStep::Finished) {
      log_clean_finished(count, start);
      return count;
    }
    // Returned only now that the mappings are gone; sooner, the index could be drawn again while
    // the old entry still answered for it.
    if (give4) release_fake_ip_address(*give4);
    if (give6) release_fake_ip_address(*give6);
    ++count;
  }
}

asio::awaitable<size_t> FakeIpState::forced_clean(std::chrono::nanoseconds threshold) {
  const auto start = log_clean_started();
  size_t count = 0;
  for (;;) {
    std::optional<Ipv4> give4;
    std::optional<Ipv6> give6;
    CleanStep step;
    {
      // Neither lock is held while the task waits for the other.
      auto held = co_await lock_maps_and_queue(true);
      step = clean_step_locked(threshold, held.second, give4, give6);
    }
    if (step == CleanStep::Again) continue;
    if (step == CleanStep::Finished) {
      log_clean_finished(count, start);
      co_return count;
    }
    if (give4) co_await give_back(*give4);
    if (give6) co_await give_back(*give6);
    // A long clean shares the worker with the other tasks.
    if (++count % 16 == 0) co_await step_aside();
  }
}

FakeIpEntry* FakeIpState::use_entry(const AddrKey& k) {
  const auto index = pool_index(k);
  if (!index) return ip2real_.has_foreign() ? use_entry_locked(k) : nullptr;  // a real address: no lock
  return use_pool_entry(k[0] == 6, *index, [&k]() -> const AddrKey& { return k; });
}

// Finds an entry by pool index without a lock and returns it with in_use raised by one. `k` is a
// function, so the key is built only for the fallback under the lock, which also serves a thread
// without a hazard cell.
template <class Key>
FakeIpEntry* FakeIpState::use_pool_entry(bool v6, uint32_t index, Key&& k) {
  corvel::infra::HazardCell* hz = corvel::infra::thread_hazard(corvel::infra::HazardKind::FakeIp);
  if (!hz) return use_entry_locked(k());
  const auto* slot = ip2real_.pool_slot(v6, index);
  if (!slot) return nullptr;
  FakeIpEntry* e = corvel::infra::protect(*hz, *slot);  // not freed while the hazard holds it
  if (!e) return nullptr;
  // The count goes up before the mark is read, while the clean sets the mark before it reads the
  // count, so at least one side sees the other. The hazard keeps the memory until the count
  // protects the entry, and is cleared only then.
  e->in_use.fetch_add(1);
  const bool dying = e->dying_.load();
  if (dying) e->in_use.fetch_sub(1);
  hz->ptr.store(nullptr, std::memory_order_release);
  if (dying) return use_entry_locked(k());  // waits for the clean-up, then sees what it left
  touch_unlocked(e);
  return e;
}

// The thread that finds the ring full empties it, then puts its own touch straight into the order.
void FakeIpState::touch_unlocked(FakeIpEntry* e) {
  if (touches_.push(e, use_clock_)) return;
  auto qk = queue_here();
  drain_touches_locked();
  if (e->queued_) relink_locked(e, use_clock_.now());
}

// False means the use was not recorded: the ring was full and the queue lock taken.
bool FakeIpState::try_touch_unlocked(FakeIpEntry* e) {
  if (touches_.push(e, use_clock_)) return true;
  auto qk = queue_mu_.try_lock();
  if (!qk) return false;
  drain_touches_locked();
  if (e->queued_) relink_locked(e, use_clock_.now());
  return true;
}

// The shared maps lock keeps cleans out until in_use is raised; from then on the count keeps `e`
// in place without the lock.
FakeIpEntry* FakeIpState::use_entry_locked(const AddrKey& k) {
  FakeIpEntry* e;
  {
    auto mk = maps_shared_here();
    const FakeIpEntryPtr* found = ip2real_.find(k);
    if (!found) return nullptr;
    e = found->get();
    e->in_use.fetch_add(1);  // before the lock goes: a clean cannot take it now
  }
  {
    auto qk = queue_here();
    drain_touches_locked();
    if (e->queued_) relink_locked(e, use_clock_.now());
  }
  return e;
}

// The raised in_use count keeps the entry from being cleaned while the raw pointer is turned into
// an owning one.
std::optional<std::pair<FakeIpEntryPtr, FakeIpUseGuard>> FakeIpState::use_key(const AddrKey& k) {
  FakeIpEntry* raw = use_entry(k);
  if (!raw) return std::nullopt;
  FakeIpEntryPtr e = raw->shared_from_this();
  FakeIpUseGuard g(e);
  return std::make_pair(std::move(e), std::move(g));
}

FakeIpEntryPtr FakeIpState::use_fake_ip_entry(const Ipv4& a) {
  FakeIpEntry* e = use_entry(key4(a));
  return e ? e->shared_from_this() : nullptr;
}
FakeIpEntryPtr FakeIpState::use_fake_ip_entry(const Ipv6& a) {
  FakeIpEntry* e = use_entry(key6(a));
  return e ? e->shared_from_this() : nullptr;
}
// Most flows go to real addresses: one outside the pools, while the maps hold
// no address restored from outside them, is answered before a key is built.
FakeIpEntry* FakeIpState::acquire_fake_ip(const Ipv4& a) {
  if (const auto index = is_fake_ipv4(a)) return use_pool_entry(false, *index, [&a] { return key4(a); });
  if (!ip2real_.has_foreign()) return nullptr;
  return use_entry_locked(key4(a));
}
FakeIpEntry* FakeIpState::acquire_fake_ip(const Ipv6& a) {
  // A different prefix settles the matter at once; other 2002 addresses are sorted out by
  // use_entry.
  if ((a.b[0] != 0x20 || a.b[1] != 0x02) && !ip2real_.has_foreign()) return nullptr;
  return use_entry(key6(a));
}

std::optional<std::pair<FakeIpEntryPtr, FakeIpUseGuard>> FakeIpState::use_fake_ip(const Ipv4& a) {
  return use_key(key4(a));
}
std::optional<std::pair<FakeIpEntryPtr, FakeIpUseGuard>> FakeIpState::use_fake_ip(const Ipv6& a) {
  return use_key(key6(a));
}

// The saved last use decides the place in the recency order, while in the maps the last entry
// inserted wins. The pools are not touched; restore_pools_from_entries sets them from the maps.
void FakeIpState::insert_loaded_entry(FakeIpEntryPtr e, Clock::steady_time last_use) {
  auto mk = maps_exclusive_here();
  auto qk = queue_here();
  name2ip_.assign(e);
  if (e->fake_ipv4) ip2real_.assign(key4(*e->fake_ipv4), e);
  if (e->fake_ipv6) ip2real_.assign(key6(*e->fake_ipv6), e);
  touch_locked(e, last_use);
}

std::vector<FakeIpSnapshotItem> FakeIpState::snapshot_queue() const {
  auto qk = queue_here();
  // Without this, uses still waiting in the ring would be absent from the snapshot.
  const_cast<FakeIpState*>(this)->drain_touches_locked();
  std::vector<FakeIpSnapshotItem> out;
  out.reserve(queued_);
  for (FakeIpEntry* e = oldest_; e; e = e->newer_)
    out.push_back({e->queued_, e->last_use_});  // oldest first: later entries win on load
  return out;
}

// Both locks are held together, so the two copies are of one moment. Wherever both are taken here,
// the IPv4 lock comes first.
std::pair<FakeIpAllocatorInner, FakeIpAllocatorInner> FakeIpState::snapshot_pools() const {
  auto a = lock_here(v4_mu_);
  auto b = lock_here(v6_mu_);
  return {v4_, v6_};
}

void FakeIpState::set_pools(FakeIpAllocatorInner v4, FakeIpAllocatorInner v6) {
  auto a = lock_here(v4_mu_);
  auto b = lock_here(v6_mu_);
  v4_ = std::move(v4);
  v6_ = std::move(v6);
}

// Counts as used only what the address map holds, so it has to run before addresses are drawn: an
// index drawn but not yet recorded would look free.
void FakeIpState::restore_pools_from_entries() {
  std::vector<uint32_t> used4, used6;
  {
    auto mk = maps_shared_here();
    // An entry with both addresses is met once under each key, and the key's family tells which
    // address is sure to be set.
    ip2real_.for_each([&](const AddrKey& k, const FakeIpEntryPtr& e) {
      if (k[0] == 4) {
        if (auto i = is_fake_ipv4(*e->fake_ipv4)) used4.push_back(*i);
      } else {
        if (auto i = is_fake_ipv6(*e->fake_ipv6)) used6.push_back(*i);
      }
    });
  }
  auto a = lock_here(v4_mu_);
  auto b = lock_here(v6_mu_);
  restore_fake_ip_allocator(v4_, used4, kFakeIpv4Limit);
  restore_fake_ip_allocator(v6_, used6, kFakeIpv6Limit);
}

size_t FakeIpState::name_map_size() const {
  auto mk = maps_shared_here();
  return name2ip_.size();
}
size_t FakeIpState::address_map_size() const {
  auto mk = maps_shared_here();
  return ip2real_.size();
}
// Can exceed name_map_size, as a replaced entry stays in the order until it is cleaned.
size_t FakeIpState::queue_size() const {
  auto qk = queue_here();
  const_cast<FakeIpState*>(this)->drain_touches_locked();
  return queued_;
}

}  // namespace corvel::dns
