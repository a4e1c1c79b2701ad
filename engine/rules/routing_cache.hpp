// Concurrent cache bounded by entry count (every entry weighs 1), with an
// optional time-to-live and time-to-idle. The least recently used entry is
// evicted first. Used for the routing.domain and routing.name2ip caches.
// Without a time-to-live or time-to-idle the clock is never read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/infra/base/coarse_clock.hpp"
#include "lib/async/clock.hpp"

namespace corvel::rules {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class RoutingCache {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Without a clock the entries age on the process's steady clock.
  RoutingCache(std::size_t capacity, std::optional<Duration> ttl, std::optional<Duration> tti,
               const tavo::async::Clock* clock = nullptr)
      : capacity_(capacity), ttl_(ttl), tti_(tti), clock_(clock ? *clock : tavo::async::system_clock()) {}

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
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    Entry& e = *it->second;
    if (timed()) {
      const auto now = clock_.now();
      if (expired(e, now)) {
        lru_.erase(it->second);
        map_.erase(it);
        return false;
      }
      e.last_read = now;
    }
    if (it->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second);
    f(static_cast<const V&>(e.value));
    return true;
  }

  void insert(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (capacity_ == 0) return;
    const auto now = timed() ? clock_.now() : std::chrono::steady_clock::time_point{};
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second->value = std::move(value);
      it->second->written = it->second->last_read = now;
      lru_.splice(lru_.begin(), lru_, it->second);
      return;
    }
    while (map_.size() >= capacity_) {
      map_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(Entry{key, std::move(value), now, now});
    map_.emplace(key, lru_.begin());
  }

  // Live entries, most recently used first.
  std::vector<std::pair<K, V>> entries() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<K, V>> out;
    const auto now = timed() ? clock_.now() : std::chrono::steady_clock::time_point{};
    for (const auto& e : lru_)
      if (!expired(e, now)) out.emplace_back(e.key, e.value);
    return out;
  }

  std::size_t entry_count() {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    K key;
    V value;
    std::chrono::steady_clock::time_point written, last_read;
  };
  bool timed() const { return ttl_.has_value() || tti_.has_value(); }
  bool expired(const Entry& e, std::chrono::steady_clock::time_point now) const {
    return (ttl_ && now - e.written >= *ttl_) || (tti_ && now - e.last_read >= *tti_);
  }
  const std::size_t capacity_;
  const std::optional<Duration> ttl_, tti_;
  // Entry ages are counted in seconds: a coarse reading is enough.
  const corvel::infra::CoarseSteadyClock clock_;
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash, Eq> map_;
};

}  // namespace corvel::rules
