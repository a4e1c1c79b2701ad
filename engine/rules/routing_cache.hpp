// Concurrent cache bounded by entry count (every entry weighs 1), with an
// optional time-to-live and time-to-idle. The least recently used entry is
// evicted first. Used for the routing.domain and routing.name2ip caches.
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

namespace corvel::rules {

using SteadyClockFn = std::function<std::chrono::steady_clock::time_point()>;

template <typename K, typename V, typename Hash = std::hash<K>>
class RoutingCache {
 public:
  using Duration = std::chrono::steady_clock::duration;

  RoutingCache(std::size_t capacity, std::optional<Duration> ttl, std::optional<Duration> tti, SteadyClockFn clock = {})
      : capacity_(capacity), ttl_(ttl), tti_(tti), clock_(clock ? std::move(clock) : SteadyClockFn([] {
          return std::chrono::steady_clock::now();
        })) {}

  std::optional<V> get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    const auto now = clock_();
    Entry& e = *it->second;
    if (expired(e, now)) {
      lru_.erase(it->second);
      map_.erase(it);
      return std::nullopt;
    }
    e.last_read = now;
    lru_.splice(lru_.begin(), lru_, it->second);
    return e.value;
  }

  void insert(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (capacity_ == 0) return;
    const auto now = clock_();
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
    const auto now = clock_();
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
  bool expired(const Entry& e, std::chrono::steady_clock::time_point now) const {
    return (ttl_ && now - e.written >= *ttl_) || (tti_ && now - e.last_read >= *tti_);
  }
  const std::size_t capacity_;
  const std::optional<Duration> ttl_, tti_;
  SteadyClockFn clock_;
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> map_;
};

}  // namespace corvel::rules
