// Synthetic ("fake") addresses: the two pools, the entries that tie an address
// to the name it stands for, their recency order and clean-up.
//
// IPv4 addresses come from 198.18.0.0/15 (17-bit index), IPv6 addresses have the
// form 2002:IIII:IIII::1 (24-bit index); index 0 is never handed out.
//
// The maps sit behind an asynchronous read-write lock, the recency order and
// each pool behind an asynchronous mutex. They are held only around short,
// non-suspending sections, never across an await; order: maps, then recency
// queue; a pool lock is never held together with either of them. A query's
// lookups, records and allocations (and the forced clean an allocation may
// run when a pool is exhausted) never wait for a lock on their thread: a free
// lock is taken at once, with no task frame (the `try_` forms), and only a
// task that finds one held waits for it as a task (the awaitable forms), its
// worker serving other tasks meanwhile; a task that holds the maps lock and
// finds the queue taken lets the maps lock go before it waits. Code outside a
// task (loading, saving, the periodic clean, a flow's locked lookup) waits on
// its own thread.
//
// The route decision of every flow to a synthetic address looks its address
// up without a lock: the addresses of the two pools have slots of their own
// (pages of atomic entry pointers, indexed by the pool index), read under a
// per-thread hazard pointer; an entry a clean-up removes is freed once no
// reader's hazard names it. A reader raises the entry's in-use count and
// then checks that the entry is not being cleaned; the clean-up marks it
// first and then checks the count, so one of the two always sees the other.
// The reader's use (its recency touch) goes into a bounded ring that every
// holder of the queue lock applies, in order, before it reads or changes the
// recency order, so the order is the one the touches would have made one by
// one under the lock.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/dns/core.hpp"
#include "engine/infra/base/coarse_clock.hpp"
#include "lib/async/rwlock.hpp"
#include "lib/async/sync.hpp"
#include "lib/dns/message.hpp"

namespace corvel::dns {

using tavo::dns::Ipv4;
using tavo::dns::Ipv6;

inline constexpr uint32_t kFakeIpv4Limit = 131072;    // 2^17
inline constexpr uint32_t kFakeIpv6Limit = 16777216;  // 2^24

Ipv4 fake_ipv4_from_index(uint32_t index);
Ipv6 fake_ipv6_from_index(uint32_t index);
// The index of a synthetic address, or nothing when the address is not one.
std::optional<uint32_t> is_fake_ipv4(const Ipv4& a);
std::optional<uint32_t> is_fake_ipv6(const Ipv6& a);
uint32_t fake_ipv4_index(const Ipv4& a);  // no range test
uint32_t fake_ipv6_index(const Ipv6& a);  // bytes 3-5, no test

// First-in first-out queue of free pool indexes, kept as runs of consecutive
// indexes: a pool restored below a high index holds a few runs, not one entry
// per index.
class FreeIndexQueue {
 public:
  using Run = std::pair<uint32_t, uint32_t>;  // [first, last]

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint32_t*;
    using reference = uint32_t;
    const_iterator() = default;
    const_iterator(std::deque<Run>::const_iterator run, std::deque<Run>::const_iterator end)
        : run_(run), end_(end), at_(run != end ? run->first : 0) {}
    uint32_t operator*() const { return at_; }
    const_iterator& operator++() {
      if (at_ == run_->second) {
        ++run_;
        at_ = run_ != end_ ? run_->first : 0;
      } else {
        ++at_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    bool operator==(const const_iterator& o) const { return run_ == o.run_ && at_ == o.at_; }

   private:
    std::deque<Run>::const_iterator run_, end_;
    uint32_t at_ = 0;
  };

  bool empty() const { return runs_.empty(); }
  uint64_t size() const;
  uint32_t front() const { return runs_.front().first; }
  void pop_front();
  void push_back(uint32_t index);
  void push_run(uint32_t first, uint32_t last);  // first <= last
  void clear() { runs_.clear(); }
  const std::deque<Run>& runs() const { return runs_; }
  const_iterator begin() const { return const_iterator(runs_.begin(), runs_.end()); }
  const_iterator end() const { return const_iterator(runs_.end(), runs_.end()); }
  friend bool operator==(const FreeIndexQueue&, const FreeIndexQueue&) = default;

 private:
  std::deque<Run> runs_;
};

struct FakeIpAllocatorInner {
  FreeIndexQueue free;
  uint32_t next = 1;
  friend bool operator==(const FakeIpAllocatorInner&, const FakeIpAllocatorInner&) = default;
};

// Takes the front of `free`, else `next` while below `limit`; nothing when exhausted.
std::optional<uint32_t> allocate_fake_ip_index(FakeIpAllocatorInner& pool, uint32_t limit);
void release_fake_ip_index(FakeIpAllocatorInner& pool, uint32_t index);
// Rebuilds a pool from the indexes that surviving entries use.
void restore_fake_ip_allocator(FakeIpAllocatorInner& pool, const std::vector<uint32_t>& used, uint32_t limit);

enum class Family { V4 = 0, V6 = 1 };

struct FakeIpEntry : std::enable_shared_from_this<FakeIpEntry> {
  FakeIpEntry(std::string n, uint16_t t, std::optional<Ipv4> a4, std::optional<Ipv6> a6)
      : name(std::move(n)),
        name_hash(std::hash<std::string_view>{}(name)),
        record_type(t),
        fake_ipv4(a4),
        fake_ipv6(a6) {}
  const std::string name;
  // std::hash of the name's text, kept so that the route decisions of flows
  // to this entry's addresses do not hash the name again.
  const size_t name_hash;
  const uint16_t record_type;
  // Whether the name passes the routing's host-name character test, once a
  // route decision has asked (0: not asked yet, 1: passes, 2: fails); the
  // name never changes, so the decisions of later flows read the answer.
  std::atomic<uint8_t> host_name_chars{0};
  std::atomic<uint32_t> in_use{0};
  const std::optional<Ipv4> fake_ipv4;
  const std::optional<Ipv6> fake_ipv6;

 private:
  friend class FakeIpState;
  // Place in the owning state's recency order (guarded by its queue lock):
  // neighbours, last use, and the order's own reference while queued.
  FakeIpEntry* older_ = nullptr;
  FakeIpEntry* newer_ = nullptr;
  std::chrono::steady_clock::time_point last_use_{};
  std::shared_ptr<FakeIpEntry> queued_;
  // Set while a clean-up is removing the entry (under the maps lock): a
  // reader without the lock that sees it takes the locked path instead.
  std::atomic<bool> dying_{false};
};
using FakeIpEntryPtr = std::shared_ptr<FakeIpEntry>;

class FakeIpState;

// The addresses handed to one query. An address taken from a pool for this
// query that is never recorded goes back to its pool when the assignment ends.
class FakeIpAssignment {
 public:
  enum class Origin { None, Reused, Allocated };
  FakeIpAssignment() = default;
  FakeIpAssignment(FakeIpAssignment&& o) noexcept { *this = std::move(o); }
  FakeIpAssignment& operator=(FakeIpAssignment&& o) noexcept;
  ~FakeIpAssignment();

  std::optional<Ipv4> v4() const { return v4_; }
  std::optional<Ipv6> v6() const { return v6_; }
  Origin v4_origin() const { return o4_; }
  Origin v6_origin() const { return o6_; }

 private:
  friend class FakeIpState;
  void release_uncommitted();
  std::shared_ptr<FakeIpState> owner_;
  std::optional<Ipv4> v4_;
  std::optional<Ipv6> v6_;
  Origin o4_ = Origin::None, o6_ = Origin::None;
  bool committed4_ = false, committed6_ = false;
};

// Held by a flow whose destination is a synthetic address.
class FakeIpUseGuard {
 public:
  FakeIpUseGuard() = default;
  explicit FakeIpUseGuard(const FakeIpEntryPtr& e) : entry_(e) {}
  FakeIpUseGuard(FakeIpUseGuard&&) noexcept = default;
  FakeIpUseGuard& operator=(FakeIpUseGuard&& o) noexcept {
    if (this != &o) {
      drop();
      entry_ = std::move(o.entry_);
    }
    return *this;
  }
  ~FakeIpUseGuard() { drop(); }
  // Gives up the guard's unit without lowering the count, for a guard of the
  // caller's own that takes it over.
  void dismiss() { entry_.reset(); }

 private:
  void drop() {
    if (auto e = entry_.lock()) e->in_use.fetch_sub(1);
    entry_.reset();
  }
  std::weak_ptr<FakeIpEntry> entry_;
};

struct FakeIpSnapshotItem {
  FakeIpEntryPtr entry;
  Clock::steady_time last_use;
};

class FakeIpState : public std::enable_shared_from_this<FakeIpState> {
 public:
  explicit FakeIpState(Clock& clock = system_clock()) : clock_(clock), use_clock_(clock) {}
  ~FakeIpState();
  FakeIpState(const FakeIpState&) = delete;
  FakeIpState& operator=(const FakeIpState&) = delete;

  Clock& clock() const { return clock_; }

  // Addresses for one query of `name`/`type`; errors carry the allocation
  // failure text. With `wanted` false nothing is looked up or taken.
  asio::awaitable<Result<FakeIpAssignment>> allocate_fake_ips(std::string name, uint16_t type, bool wanted);

  // A task calls the `try_` form first: it does its work at once while the
  // locks are free and reports, having done nothing, when one is held; the
  // task then awaits the other form, which waits for the locks without
  // holding its worker (and throws operation_aborted when its wait is
  // cancelled, before anything is done).
  //
  // The name's recorded addresses (nothing when it has none), its use recorded.
  using FoundIps = std::pair<std::optional<Ipv4>, std::optional<Ipv6>>;
  std::optional<FoundIps> try_lookup_fake_ip(std::string_view name, uint16_t type);
  asio::awaitable<FoundIps> lookup_fake_ip(std::string name, uint16_t type);
  // Stores the addresses an answer carries for the name.
  bool try_record_fake_ip(std::string_view name, uint16_t type, std::optional<Ipv4> v4, std::optional<Ipv6> v6);
  asio::awaitable<void> record_fake_ip(std::string name, uint16_t type, std::optional<Ipv4> v4,
                                       std::optional<Ipv6> v6);
  // Records the assignment's addresses of the chosen families and keeps them
  // out of the pools for good.
  bool try_record_assignment(std::string_view name, uint16_t type, FakeIpAssignment& a, bool use_v4,
                             bool use_v6);
  asio::awaitable<void> record_assignment(std::string name, uint16_t type, FakeIpAssignment& a, bool use_v4,
                                          bool use_v6);

  // Removes entries idle longer than `threshold` from the head of the recency
  // order and gives their addresses back; returns how many were removed.
  size_t clean_fake_ips(std::chrono::nanoseconds threshold);
  // One index of the family's pool; when the pool is exhausted, forced cleans
  // with falling idle thresholds and a retry after each. Nothing (and
  // `exhausted` set) when the pool stays exhausted.
  asio::awaitable<std::optional<uint32_t>> allocate_pool_index(Family family, DnsError* exhausted);
  void release_fake_ip_address(const Ipv4& a);
  void release_fake_ip_address(const Ipv6& a);

  // Route decision: the entry behind a synthetic destination, with its in-use
  // count raised for as long as the returned guard lives; touches the entry.
  std::optional<std::pair<FakeIpEntryPtr, FakeIpUseGuard>> use_fake_ip(const Ipv4& a);
  std::optional<std::pair<FakeIpEntryPtr, FakeIpUseGuard>> use_fake_ip(const Ipv6& a);
  // The same for a caller that keeps its own guard: the entry (null when
  // none) with one unit of its in-use count raised that the caller lowers.
  FakeIpEntryPtr use_fake_ip_entry(const Ipv4& a);
  FakeIpEntryPtr use_fake_ip_entry(const Ipv6& a);
  // The same without taking a reference: the entry stays alive while the
  // caller holds its unit of the in-use count and this state lives. Takes no
  // lock for an address of the pools.
  FakeIpEntry* acquire_fake_ip(const Ipv4& a);
  FakeIpEntry* acquire_fake_ip(const Ipv6& a);
  // A 0-RTT answer from an address the name already has: the name's recorded
  // address of the family, its use recorded as recording that address again
  // does; nothing (and nothing touched) when the name has none, or when a
  // lock it needs is held (the caller then takes the pipeline's waiting path).
  // `name_hash` is std::hash<std::string_view> of `name`.
  std::optional<Ipv4> reuse_fake_ipv4(std::string_view name, uint16_t type, size_t name_hash);
  std::optional<Ipv6> reuse_fake_ipv6(std::string_view name, uint16_t type, size_t name_hash);
  FakeIpEntryPtr find_by_name(const std::string& name, uint16_t type) const;

  // Loading and saving.
  void insert_loaded_entry(FakeIpEntryPtr e, Clock::steady_time last_use);
  std::vector<FakeIpSnapshotItem> snapshot_queue() const;
  std::pair<FakeIpAllocatorInner, FakeIpAllocatorInner> snapshot_pools() const;
  void set_pools(FakeIpAllocatorInner v4, FakeIpAllocatorInner v6);
  // Rebuilds both pools from the entries' addresses.
  void restore_pools_from_entries();

  size_t name_map_size() const;
  size_t address_map_size() const;
  size_t queue_size() const;

 private:
  using AddrKey = std::array<uint8_t, 17>;
  static AddrKey key4(const Ipv4& a);
  static AddrKey key6(const Ipv6& a);
  // (Name, type) -> entry, looked up by every query of a name: open
  // addressing with linear probing over slots of (hash, entry), at most
  // three quarters full; a removal moves the rest of its probe run back. The
  // key is the entry's own name and type (no copy of the name), its hash
  // made from the entry's name hash, so a lookup reads one slot run and
  // compares a name only where the whole hash matches, and growing never
  // hashes a name again.
  class NameTable {
   public:
    static size_t hash_of(size_t name_hash, uint16_t type) {
      return name_hash ^ (size_t{type} * 0x9e3779b97f4a7c15ull);
    }
    static size_t hash_of(std::string_view name, uint16_t type) {
      return hash_of(std::hash<std::string_view>{}(name), type);
    }
    const FakeIpEntryPtr* find(std::string_view name, uint16_t type) const {
      return find(name, type, hash_of(name, type));
    }
    const FakeIpEntryPtr* find(std::string_view name, uint16_t type, size_t hash) const;
    // The entry of `e`'s name and type becomes `e`.
    void assign(FakeIpEntryPtr e);
    // Removes the mapping of `e`'s name and type when it is `e`.
    void erase_if(const FakeIpEntryPtr& e);
    size_t size() const { return size_; }

   private:
    struct Slot {
      size_t hash = 0;
      FakeIpEntryPtr entry;  // empty slot: null
    };
    size_t slot_of(std::string_view name, uint16_t type, size_t hash) const;
    void grow();
    std::vector<Slot> slots_;  // a power of two long
    size_t size_ = 0;
  };
  struct AddrHash {
    size_t operator()(const AddrKey& k) const;
  };
  // Address -> entry, looked up by every flow to a synthetic address: open
  // addressing with linear probing, at most three quarters full; a removal
  // moves the rest of its probe run back, so no tombstones build up.
  class AddrTable {
   public:
    const FakeIpEntryPtr* find(const AddrKey& k) const;
    // Whether keys outside the pools' own slots are held (addresses
    // restored from saved state could be). Read without the maps lock.
    bool has_foreign() const { return foreign_.load(std::memory_order_acquire) != 0; }
    // The slot of a pool address (see `pool_index`), read without the maps
    // lock; null when no entry was ever stored near it.
    const std::atomic<FakeIpEntry*>* pool_slot(bool v6, uint32_t index) const {
      return (v6 ? pool6_ : pool4_).find(index);
    }
    void assign(const AddrKey& k, FakeIpEntryPtr e);
    // Removes the mapping of `k` when it is `e`; true when it did.
    bool erase_if(const AddrKey& k, const FakeIpEntryPtr& e);
    size_t size() const { return size_; }
    template <class F>
    void for_each(F&& f) const {
      for (const auto& s : slots_)
        if (s.entry) f(s.key, s.entry);
    }

   private:
    struct Slot {
      AddrKey key{};
      FakeIpEntryPtr entry;  // empty slot: null
    };
    // Atomic entry pointers of one pool by index, in pages made on first
    // store and kept until the table goes.
    class PoolSlots {
     public:
      explicit PoolSlots(uint32_t limit);
      ~PoolSlots();
      PoolSlots(const PoolSlots&) = delete;
      PoolSlots& operator=(const PoolSlots&) = delete;
      const std::atomic<FakeIpEntry*>* find(uint32_t index) const {
        const Page* p = pages_[index >> kPageBits].load(std::memory_order_acquire);
        return p ? &p->slots[index & kPageMask] : nullptr;
      }
      std::atomic<FakeIpEntry*>& make(uint32_t index);

     private:
      static constexpr unsigned kPageBits = 12;
      static constexpr uint32_t kPageMask = (1u << kPageBits) - 1;
      struct Page {
        std::atomic<FakeIpEntry*> slots[1u << kPageBits] = {};
      };
      const uint32_t pages_n_;
      std::unique_ptr<std::atomic<Page*>[]> pages_;
    };
    size_t slot_of(const AddrKey& k) const;  // the key's slot, or the empty slot that ends its run
    void grow();
    void mirror(const AddrKey& k, FakeIpEntry* e);
    std::vector<Slot> slots_;  // a power of two long
    size_t size_ = 0;
    std::atomic<size_t> foreign_{0};  // keys without a pool slot
    PoolSlots pool4_{kFakeIpv4Limit};
    PoolSlots pool6_{kFakeIpv6Limit};
  };
  // The pool index of an address in its canonical form (the form the pools
  // hand out), or nothing for any other address.
  static std::optional<uint32_t> pool_index(const AddrKey& k);

  // Recency touches of lock-free readers, applied in order under the queue
  // lock. A full ring is applied by the reader that finds it full.
  class TouchRing {
   public:
    static constexpr size_t kSize = 1024;
    // False when full.
    bool push(FakeIpEntry* e, const corvel::infra::CoarseSteadyClock& clock);
    // Calls `f(entry, time)` for every touch pushed so far, oldest first
    // (waiting for one being written); only under the queue lock.
    template <class F>
    void drain(F&& f);

   private:
    struct Cell {
      std::atomic<FakeIpEntry*> entry{nullptr};
      Clock::steady_time time{};
    };
    std::unique_ptr<Cell[]> cells_ = std::make_unique<Cell[]>(kSize);
    std::atomic<uint64_t> tail_{0};  // claimed
    std::atomic<uint64_t> head_{0};  // applied
  };

  std::optional<std::pair<FakeIpEntryPtr, FakeIpUseGuard>> use_key(const AddrKey& k);
  FakeIpEntry* use_entry(const AddrKey& k);
  // `use_entry` of a pool address whose index is known (`k` is built only
  // for the locked path).
  template <class Key>
  FakeIpEntry* use_pool_entry(bool v6, uint32_t index, Key&& k);
  FakeIpEntry* use_entry_locked(const AddrKey& k);
  // Applies the touches of lock-free readers (queue lock held).
  void drain_touches_locked();
  void relink_locked(FakeIpEntry* x, Clock::steady_time t);
  // Records a use of a queued entry without the queue lock: into the readers' ring, or,
  // when the ring is full, under the lock after applying the ring. The `try_`
  // form records nothing and gives false when the ring is full and the lock held.
  void touch_unlocked(FakeIpEntry* e);
  bool try_touch_unlocked(FakeIpEntry* e);
  // Frees removed entries no reader's hazard names (maps lock held).
  void reclaim_locked();
  template <class Addr>
  std::optional<Addr> reuse_recorded(std::string_view name, uint16_t type, size_t name_hash,
                                     const std::optional<Addr> FakeIpEntry::*field);
  void touch_locked(const FakeIpEntryPtr& e, Clock::steady_time t);
  void queue_erase_locked(FakeIpEntry* e);
  // One step of a clean, with the maps' write lock and the queue lock (`qk`)
  // held: removes the oldest entry when it is idle longer than `threshold`
  // and not in use, and sets the addresses to give back. The queue lock is
  // released on return.
  using MapsGuard = tavo::async::AsyncRwLock::Guard;
  using QueueGuard = tavo::async::AsyncMutex::Guard;
  enum class CleanStep { Finished, Again, Removed };
  CleanStep clean_step_locked(std::chrono::nanoseconds threshold, QueueGuard& qk, std::optional<Ipv4>& give4,
                              std::optional<Ipv6>& give6);
  // The clean of an allocation that found its pool exhausted: the same steps,
  // each lock taken without blocking the thread.
  asio::awaitable<size_t> forced_clean(std::chrono::nanoseconds threshold);
  asio::awaitable<std::optional<uint32_t>> take_pool_index(Family family);
  template <class Addr>
  asio::awaitable<void> give_back(Addr a);
  FakeIpEntryPtr find_name_locked(std::string_view name, uint16_t type) const;
  // With the maps lock (either kind) and the queue lock held: records a use
  // of the name's entry when it already carries these addresses.
  bool touch_if_recorded_locked(std::string_view name, uint16_t type, const std::optional<Ipv4>& v4,
                                const std::optional<Ipv6>& v6);
  // With the maps' exclusive lock and the queue lock held.
  void record_locked(std::string_view name, uint16_t type, std::optional<Ipv4> v4, std::optional<Ipv6> v6);
  // The maps lock (shared or exclusive) and the queue lock inside it, for a
  // task that found one of them held.
  asio::awaitable<std::pair<MapsGuard, QueueGuard>> lock_maps_and_queue(bool exclusive);
  // The same locks for code outside a task, waiting on its thread.
  MapsGuard maps_shared_here() const { return maps_mu_.lock_shared_blocking(); }
  MapsGuard maps_exclusive_here() const { return maps_mu_.lock_blocking(); }
  static QueueGuard lock_here(tavo::async::AsyncMutex& m) { return *m.lock_blocking(); }
  QueueGuard queue_here() const { return lock_here(queue_mu_); }

  friend struct FakeIpStateTestPeer;

  Clock& clock_;
  // Last-use times and idle ages: a coarse reading is enough.
  corvel::infra::CoarseSteadyClock use_clock_;

  mutable tavo::async::AsyncRwLock maps_mu_;
  NameTable name2ip_;
  AddrTable ip2real_;
  // Entries a clean-up removed that a lock-free reader may still be looking
  // at (guarded by the maps lock).
  std::vector<FakeIpEntryPtr> retired_;
  TouchRing touches_;

  // Recency order, least recent first: a list through the entries ordered by
  // last use (ties in order of touch), so a touch allocates nothing.
  mutable tavo::async::AsyncMutex queue_mu_;
  FakeIpEntry* oldest_ = nullptr;
  FakeIpEntry* newest_ = nullptr;
  size_t queued_ = 0;

  mutable tavo::async::AsyncMutex v4_mu_;
  FakeIpAllocatorInner v4_;
  mutable tavo::async::AsyncMutex v6_mu_;
  FakeIpAllocatorInner v6_;
};

}  // namespace corvel::dns
