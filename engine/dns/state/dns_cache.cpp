/*
 * Answers sit in a map whose slots point at their nodes in a recency list, so a hit moves to the
 * front and a removal needs no search; both change together under one mutex. An entry a day past
 * its insertion is dropped by the lookup that meets it or by a purge of the whole list. A second,
 * smaller cache remembers app names in order of arrival.
 */
#include "engine/dns/state/dns_cache.hpp"

#include <tuple>

namespace corvel::dns {

void DnsCache::purge_expired_locked(Clock::steady_time now) {
  // Entries past their time-to-live are forgotten; checked from the least used end.
  for (auto it = lru_.end(); it != lru_.begin();) {
    // The walk covers the whole list, as a recently used entry can still be an old one.
    --it;
    auto m = map_.find(*it);
    if (m != map_.end() && now - m->second.inserted >= kDnsCacheTimeToLive) {
      map_.erase(m);
      it = lru_.erase(it);
    }
  }
}

std::optional<CachedAnswer> DnsCache::lookup(const CacheKey& k) {
  std::lock_guard lk(mu_);
  auto it = map_.find(k);
  if (it == map_.end()) return std::nullopt;
  if (clock_.now() - it->second.inserted >= kDnsCacheTimeToLive) {
    lru_.erase(it->second.lru);
    map_.erase(it);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.answer;
}

void DnsCache::insert(const CacheKey& k, std::vector<tavo::dns::Record> records, Clock::steady_time expiry) {
  insert_at(k, std::move(records), expiry, clock_.now());
}

void DnsCache::insert_at(const CacheKey& k, std::vector<tavo::dns::Record> records, Clock::steady_time expiry,
                         Clock::steady_time inserted) {
  if (capacity_ == 0) return;
  std::lock_guard lk(mu_);
  auto it = map_.find(k);
  if (it != map_.end()) {
    it->second.answer = CachedAnswer{std::move(records), expiry};
    it->second.inserted = inserted;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return;
  }
  // Expired entries make room first; a live one is evicted only if that is not enough.
  if (map_.size() >= capacity_) purge_expired_locked(clock_.now());
  while (map_.size() >= capacity_ && !lru_.empty()) {
    map_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(k);
  map_.emplace(k, Slot{CachedAnswer{std::move(records), expiry}, inserted, lru_.begin()});
}

void DnsCache::remove(const CacheKey& k) {
  std::lock_guard lk(mu_);
  auto it = map_.find(k);
  if (it == map_.end()) return;
  lru_.erase(it->second.lru);
  map_.erase(it);
}

size_t DnsCache::entry_count() {
  std::lock_guard lk(mu_);
  purge_expired_locked(clock_.now());
  return map_.size();
}

std::vector<std::pair<CacheKey, CachedAnswer>> DnsCache::snapshot() {
  std::lock_guard lk(mu_);
  purge_expired_locked(clock_.now());
  std::vector<std::pair<CacheKey, CachedAnswer>> out;
  out.reserve(map_.size());
  for (const auto& [k, s] : map_) out.emplace_back(k, s.answer);
  return out;
}

void DnsCache::copy_into(DnsCache& to) {
  std::vector<std::tuple<CacheKey, CachedAnswer, Clock::steady_time>> entries;
  {
    std::lock_guard lk(mu_);
    purge_expired_locked(clock_.now());
    entries.reserve(map_.size());
    // Goes from the least used end: each insertion lands at the front of `to`, so the order is
    // kept and a smaller `to` ends up with the most recent entries.
    for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
      const auto& slot = map_.at(*it);
      entries.emplace_back(*it, slot.answer, slot.inserted);
    }
  }
  // This cache's lock is gone by now, so the two locks are not held together.
  for (auto& [k, a, inserted] : entries) to.insert_at(k, std::move(a.records), a.expiry, inserted);
}

bool VisitedAppCache::insert_if_absent(const std::string& app) {
  std::lock_guard lk(mu_);
  if (set_.count(app)) return false;
  // With no capacity nothing is remembered, and each call reports the name as new.
  if (capacity_ == 0) return true;
  while (set_.size() >= capacity_) {
    set_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(app);
  set_.emplace(app, order_.begin());
  return true;
}

bool VisitedAppCache::contains(const std::string& app) {
  std::lock_guard lk(mu_);
  return set_.count(app) > 0;
}

}  // namespace corvel::dns
