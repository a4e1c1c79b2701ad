// Concurrent cache bounded by entry count (every entry weighs 1), with an
// optional time-to-live and time-to-idle. The least recently used entry is
// evicted first. Used for the routing.domain and routing.name2ip caches.
// Without a time-to-live or time-to-idle the clock is never read.
//
// Every flow to a synthetic address reads both caches, so a read is kept
// short: the key is hashed before the lock is taken (or the caller passes a
// hash it already has), the entries live in one array linked in recency
// order by index, and an open-addressing table of (hash tag, index) pairs
// finds them, comparing a key only when its 32-bit tag matches.
//
// A cache made with `snapshot_reads` (an untimed cache of values that are a
// function of their key, as the domain routes of one routing state are)
// also keeps a copy of its entries that reads take without the lock, under a
// hazard pointer: a table whose items, once published, never change; each
// insertion is added to it, and a full one is replaced by a larger copy of
// the live entries (with room for a quarter more), so a warm cache reads and
// allocates nothing under its lock. Reads answered by the copy do not move
// their entries up the recency order, so the order the eviction follows is
// that of the insertions; an entry evicted meanwhile is still answered from
// the copy until the next one is made, with the same value. Inserting over a
// key drops the copy at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/infra/base/coarse_clock.hpp"
#include "engine/infra/base/hazard.hpp"
#include "lib/async/clock.hpp"

namespace corvel::rules {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class RoutingCache {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Without a clock the entries age on the process's steady clock.
  RoutingCache(std::size_t capacity, std::optional<Duration> ttl, std::optional<Duration> tti,
               const tavo::async::Clock* clock = nullptr, bool snapshot_reads = false)
      : capacity_(capacity),
        ttl_(ttl),
        tti_(tti),
        clock_(clock ? *clock : tavo::async::system_clock()),
        snapshots_(snapshot_reads && !ttl && !tti) {}
  ~RoutingCache() {
    delete snap_.load(std::memory_order_relaxed);
    for (Snapshot* s : retired_) delete s;
  }
  RoutingCache(const RoutingCache&) = delete;
  RoutingCache& operator=(const RoutingCache&) = delete;

  std::optional<V> get(const K& key) {
    std::optional<V> out;
    visit(key, [&](const V& v) { out = v; });
    return out;
  }

  // Calls `f` with the live value of `key` under the cache's lock (no copy)
  // and counts as a read; false when there is none. `key` may be any type
  // the hash and equality take.
  template <typename Q, typename F>
  bool visit(const Q& key, F&& f) {
    return visit_hashed(key, Hash{}(key), std::forward<F>(f));
  }

  // The same with the key's hash given: `hash` must be what `Hash` gives
  // for `key`.
  template <typename Q, typename F>
  bool visit_hashed(const Q& key, std::size_t hash, F&& f) {
    const std::uint32_t tag = tag_of(hash);
    if (snapshots_ && snap_.load(std::memory_order_relaxed)) {
      if (auto* hz = corvel::infra::thread_hazard(corvel::infra::HazardKind::RoutingCache)) {
        const Snapshot* s = corvel::infra::protect(*hz, snap_);
        const std::pair<K, V>* hit = s ? s->find(key, tag) : nullptr;
        if (hit) f(static_cast<const V&>(hit->second));
        hz->ptr.store(nullptr, std::memory_order_release);
        if (hit) return true;
      }
    }
    std::lock_guard lock(mu_);
    const std::size_t slot = find_slot(key, tag);
    if (slot == kNone) return false;
    const std::uint32_t i = table_[slot].index;
    Entry& e = entries_[i];
    if (timed()) {
      const auto now = clock_.now();
      if (expired(e, now)) {
        remove(slot);
        return false;
      }
      e.last_read = now;
    }
    to_front(i);
    f(static_cast<const V&>(e.value));
    return true;
  }

  void insert(const K& key, V value) { insert_hashed(key, Hash{}(key), std::move(value)); }

  void insert_hashed(const K& key, std::size_t hash, V value) {
    const std::uint32_t tag = tag_of(hash);
    std::lock_guard lock(mu_);
    if (capacity_ == 0) return;
    const auto now = timed() ? clock_.now() : std::chrono::steady_clock::time_point{};
    if (const std::size_t slot = find_slot(key, tag); slot != kNone) {
      const std::uint32_t i = table_[slot].index;
      Entry& e = entries_[i];
      e.value = std::move(value);
      e.written = e.last_read = now;
      to_front(i);
      if (snapshots_) {  // the copy holds the old value: a fresh one is made
        retire(snap_.exchange(nullptr));
        add_to_copy(i);
      }
      return;
    }
    while (size_ >= capacity_) remove(slot_of(tail_));
    std::uint32_t i;
    if (free_ != kNil) {
      i = free_;
      free_ = entries_[i].next;
    } else {
      i = static_cast<std::uint32_t>(entries_.size());
      entries_.emplace_back();
    }
    Entry& e = entries_[i];
    e.key = key;
    e.value = std::move(value);
    e.written = e.last_read = now;
    e.tag = tag;
    link_front(i);
    ++size_;
    if ((size_ + 1) * 4 > table_.size() * 3) grow();
    place(Slot{tag, i});
    if (snapshots_) add_to_copy(i);
  }

  // Whether reads may be answered without the lock.
  bool snapshot_reads() const { return snapshots_; }

  // Live entries, most recently used first.
  std::vector<std::pair<K, V>> entries() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<K, V>> out;
    const auto now = timed() ? clock_.now() : std::chrono::steady_clock::time_point{};
    for (std::uint32_t i = head_; i != kNil; i = entries_[i].next)
      if (!expired(entries_[i], now)) out.emplace_back(entries_[i].key, entries_[i].value);
    return out;
  }

  std::size_t entry_count() {
    std::lock_guard lock(mu_);
    return size_;
  }

  // Drops every entry and the read copy, and gives their memory back.
  void invalidate_all() {
    std::lock_guard lock(mu_);
    while (tail_ != kNil) remove(slot_of(tail_));
    retire(snap_.exchange(nullptr));
    entries_.clear();
    entries_.shrink_to_fit();
    free_ = kNil;
  }

  // The pending upkeep: entries past their time are removed now rather than
  // at their next read.
  void run_pending_maintenance() {
    std::lock_guard lock(mu_);
    if (!timed()) return;
    const auto now = clock_.now();
    for (std::uint32_t i = tail_; i != kNil;) {
      const std::uint32_t newer = entries_[i].prev;
      if (expired(entries_[i], now)) remove(slot_of(i));
      i = newer;
    }
  }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::uint32_t kNil = 0xffffffffu;
  static constexpr std::size_t kNone = ~std::size_t{0};

  struct Entry {
    K key{};
    V value{};
    std::chrono::steady_clock::time_point written{}, last_read{};
    std::uint32_t tag = 0;
    std::uint32_t prev = kNil, next = kNil;  // towards the newer / older end; `next` links the free list
  };
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = kNil;  // kNil: empty
  };

  // Items added under the lock and published through their table cell
  // (tag in the high half, index + 1 in the low half; 0: empty); an item
  // never changes once published.
  struct Snapshot {
    explicit Snapshot(std::size_t room_)
        : room(room_), items(std::make_unique<std::optional<std::pair<K, V>>[]>(room_)) {
      std::size_t n = 16;
      while (n < room * 2) n *= 2;
      cells_n = n;
      cells = std::make_unique<std::atomic<std::uint64_t>[]>(n);
    }
    const std::size_t room;
    std::size_t used = 0;  // under the cache's lock
    std::unique_ptr<std::optional<std::pair<K, V>>[]> items;
    std::size_t cells_n = 0;
    std::unique_ptr<std::atomic<std::uint64_t>[]> cells;

    template <typename Q>
    const std::pair<K, V>* find(const Q& key, std::uint32_t tag) const {
      const std::size_t mask = cells_n - 1;
      for (std::size_t s = tag & mask;; s = (s + 1) & mask) {
        const std::uint64_t c = cells[s].load(std::memory_order_acquire);
        if (c == 0) return nullptr;
        if (static_cast<std::uint32_t>(c >> 32) != tag) continue;
        const auto& item = *items[static_cast<std::uint32_t>(c) - 1];
        if (Eq{}(item.first, key)) return &item;
      }
    }
    // False when full.
    bool add(const K& key, const V& value, std::uint32_t tag) {
      if (used == room) return false;
      const std::size_t at = used++;
      items[at].emplace(key, value);
      const std::size_t mask = cells_n - 1;
      std::size_t s = tag & mask;
      while (cells[s].load(std::memory_order_relaxed) != 0) s = (s + 1) & mask;
      cells[s].store((std::uint64_t{tag} << 32) | (at + 1), std::memory_order_release);
      return true;
    }
  };

  // Adds entry `i` to the copy; a full or missing copy is replaced by one of
  // every live entry (lock held).
  void add_to_copy(std::uint32_t i) {
    Snapshot* s = snap_.load(std::memory_order_relaxed);
    if (s && s->add(entries_[i].key, entries_[i].value, entries_[i].tag)) return;
    auto* fresh = new Snapshot(size_ + std::max<std::size_t>(16, size_ / 4));
    for (std::uint32_t k = tail_; k != kNil; k = entries_[k].prev)  // oldest first
      fresh->add(entries_[k].key, entries_[k].value, entries_[k].tag);
    snap_.store(fresh);
    retire(s);
  }
  // Frees the copies no reader holds (lock held).
  void retire(Snapshot* old) {
    if (old) retired_.push_back(old);
    if (retired_.empty()) return;
    std::vector<const void*> held;
    corvel::infra::collect_hazards(corvel::infra::HazardKind::RoutingCache, held);
    std::size_t kept = 0;
    for (Snapshot* s : retired_) {
      bool in_use = false;
      for (const void* h : held) in_use = in_use || h == s;
      if (in_use)
        retired_[kept++] = s;
      else
        delete s;
    }
    retired_.resize(kept);
  }

  // The table's probe start and compare tag: the hash's high bits, mixed, so
  // a hash with weak low bits still spreads.
  static std::uint32_t tag_of(std::size_t hash) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(hash) * 0x9e3779b97f4a7c15ull) >> 32);
  }

  template <typename Q>
  std::size_t find_slot(const Q& key, std::uint32_t tag) const {
    if (table_.empty()) return kNone;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t s = tag & mask;; s = (s + 1) & mask) {
      const Slot& t = table_[s];
      if (t.index == kNil) return kNone;
      if (t.tag == tag && Eq{}(entries_[t.index].key, key)) return s;
    }
  }
  // The table slot of a live entry.
  std::size_t slot_of(std::uint32_t i) const {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t s = entries_[i].tag & mask;; s = (s + 1) & mask)
      if (table_[s].index == i) return s;
  }
  void place(Slot x) {
    const std::size_t mask = table_.size() - 1;
    std::size_t s = x.tag & mask;
    while (table_[s].index != kNil) s = (s + 1) & mask;
    table_[s] = x;
  }
  void grow() {
    std::vector<Slot> old = std::move(table_);
    table_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& x : old)
      if (x.index != kNil) place(x);
  }
  // Drops the entry in table slot `slot`; later slots of its probe run move
  // back, so no run is broken by a hole.
  void remove(std::size_t slot) {
    const std::uint32_t i = table_[slot].index;
    unlink(i);
    Entry& e = entries_[i];
    e.key = K{};
    e.value = V{};
    e.next = free_;
    free_ = i;
    --size_;
    const std::size_t mask = table_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t s = (slot + 1) & mask; table_[s].index != kNil; s = (s + 1) & mask) {
      const std::size_t home = table_[s].tag & mask;
      // The slot's entry may fill the hole unless its home lies after the
      // hole, up to the slot itself (cyclically).
      const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
      if (stays) continue;
      table_[hole] = table_[s];
      hole = s;
    }
    table_[hole] = Slot{};
  }
  void unlink(std::uint32_t i) {
    Entry& e = entries_[i];
    if (e.prev != kNil)
      entries_[e.prev].next = e.next;
    else
      head_ = e.next;
    if (e.next != kNil)
      entries_[e.next].prev = e.prev;
    else
      tail_ = e.prev;
    e.prev = e.next = kNil;
  }
  void link_front(std::uint32_t i) {
    Entry& e = entries_[i];
    e.prev = kNil;
    e.next = head_;
    if (head_ != kNil) entries_[head_].prev = i;
    head_ = i;
    if (tail_ == kNil) tail_ = i;
  }
  void to_front(std::uint32_t i) {
    if (head_ == i) return;
    unlink(i);
    link_front(i);
  }

  bool timed() const { return ttl_.has_value() || tti_.has_value(); }
  bool expired(const Entry& e, std::chrono::steady_clock::time_point now) const {
    return (ttl_ && now - e.written >= *ttl_) || (tti_ && now - e.last_read >= *tti_);
  }
  const std::size_t capacity_;
  const std::optional<Duration> ttl_, tti_;
  // Entry ages are counted in seconds: a coarse reading is enough.
  const corvel::infra::CoarseSteadyClock clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Slot> table_;  // a power of two long, at most three quarters full
  std::size_t size_ = 0;
  std::uint32_t head_ = kNil, tail_ = kNil, free_ = kNil;
  const bool snapshots_;
  std::atomic<Snapshot*> snap_{nullptr};
  std::vector<Snapshot*> retired_;  // replaced copies a reader may still hold
};

}  // namespace corvel::rules
