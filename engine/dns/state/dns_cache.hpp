// The DNS answer cache: answers per question, each kept at most a day after it
// was cached, bounded by an entry count (least recently used go first); and the
// small visited-app cache.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/dns/core.hpp"
#include "lib/dns/message.hpp"

namespace corvel::dns {

struct CacheKey {
  tavo::dns::Name name;
  uint16_t type = 0;
  uint16_t cls = tavo::dns::rclass::IN;
  friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CachedAnswer {
  std::vector<tavo::dns::Record> records;
  Clock::steady_time expiry;  // after it the answer is stale, but still found
};

inline constexpr std::chrono::seconds kDnsCacheTimeToLive{86400};
inline constexpr size_t kDefaultDnsCacheCapacity = 1000;

class DnsCache {
 public:
  explicit DnsCache(size_t capacity = kDefaultDnsCacheCapacity, Clock& clock = system_clock())
      : capacity_(capacity), clock_(clock) {}
  std::optional<CachedAnswer> lookup(const CacheKey& k);
  void insert(const CacheKey& k, std::vector<tavo::dns::Record> records, Clock::steady_time expiry);
  // Inserts with an explicit insertion instant (loading from disk).
  void insert_at(const CacheKey& k, std::vector<tavo::dns::Record> records, Clock::steady_time expiry,
                 Clock::steady_time inserted);
  void remove(const CacheKey& k);
  size_t capacity() const { return capacity_; }
  size_t entry_count();
  std::vector<std::pair<CacheKey, CachedAnswer>> snapshot();
  // Inserts every live entry into `to`, least recently used first, keeping
  // each entry's insertion instant (so its lifetime does not restart).
  void copy_into(DnsCache& to);

 private:
  struct Slot {
    CachedAnswer answer;
    Clock::steady_time inserted;
    std::list<CacheKey>::iterator lru;
  };
  void purge_expired_locked(Clock::steady_time now);
  const size_t capacity_;
  Clock& clock_;
  std::mutex mu_;
  std::map<CacheKey, Slot> map_;
  std::list<CacheKey> lru_;  // front: most recently used
};

// The swappable cell that holds the current answer cache.
class DnsCacheCell {
 public:
  explicit DnsCacheCell(std::shared_ptr<DnsCache> c) : cur_(std::move(c)) {}
  std::shared_ptr<DnsCache> load() const { return cur_.load(); }
  void store(std::shared_ptr<DnsCache> c) { cur_.store(std::move(c)); }
  // Stores `next` only while `expected` is still the current cache.
  bool replace(std::shared_ptr<DnsCache> expected, std::shared_ptr<DnsCache> next) {
    return cur_.compare_exchange_strong(expected, std::move(next));
  }
  // A new empty cache with the same capacity; holders of the old one finish on it.
  void clear(Clock& clock = system_clock()) {
    cur_.store(std::make_shared<DnsCache>(load()->capacity(), clock));
  }

 private:
  std::atomic<std::shared_ptr<DnsCache>> cur_;
};

// Apps already reported as visited (bounded; the oldest name leaves first).
class VisitedAppCache {
 public:
  explicit VisitedAppCache(size_t capacity = 1000) : capacity_(capacity) {}
  // True when the name was not there (and is now).
  bool insert_if_absent(const std::string& app);
  bool contains(const std::string& app);

 private:
  size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, std::list<std::string>::iterator> set_;
  std::list<std::string> order_;
};

}  // namespace corvel::dns
