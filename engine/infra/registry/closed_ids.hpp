// The ids of the last closed tunnels or flows: a sample or traffic report that races with a
// close must not bring the active record back to life.
//
// Its storage is allocated once, with the table. A close runs on the flow's worker just
// as the flow's own memory is freed; a node allocated there would land in that freed
// memory and keep its page resident long after the flow is gone (4,096 such nodes kept
// tens of MiB from going back to the system after 10,000 flows closed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvel::infra::registry {

class ClosedIds {
 public:
  static constexpr std::size_t kKeep = 4096;

  // Records an id (ids are never 0; 0 is not recorded). When kKeep ids are held, the
  // oldest is forgotten. An id already held keeps its place.
  void add(std::uint64_t id) {
    if (id == 0 || contains(id)) return;
    if (count_ == kKeep) {
      erase(order_[head_]);
      head_ = (head_ + 1) % kKeep;
      --count_;
    }
    order_[(head_ + count_) % kKeep] = id;
    ++count_;
    std::size_t i = home(id);
    while (slots_[i] != 0) i = (i + 1) & kMask;
    slots_[i] = id;
  }

  bool contains(std::uint64_t id) const {
    if (id == 0) return false;
    for (std::size_t i = home(id);; i = (i + 1) & kMask) {
      if (slots_[i] == id) return true;
      if (slots_[i] == 0) return false;
    }
  }

  std::size_t size() const { return count_; }

  void clear() {
    std::fill(slots_.begin(), slots_.end(), 0);
    head_ = count_ = 0;
  }

 private:
  // Open addressing with linear probing, at most half full.
  static constexpr std::size_t kSlots = 2 * kKeep;
  static constexpr std::size_t kMask = kSlots - 1;
  static_assert((kSlots & kMask) == 0, "the slot count is a power of two");

  static std::size_t home(std::uint64_t id) {
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 51) & kMask;
  }

  // Removes a held id and moves later entries of its probe run back into the hole, so
  // every remaining id stays reachable from its home slot.
  void erase(std::uint64_t id) {
    std::size_t hole = home(id);
    while (slots_[hole] != id) {
      if (slots_[hole] == 0) return;
      hole = (hole + 1) & kMask;
    }
    for (std::size_t j = (hole + 1) & kMask; slots_[j] != 0; j = (j + 1) & kMask) {
      const std::size_t h = home(slots_[j]);
      if (((hole - h) & kMask) < ((j - h) & kMask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = 0;
  }

  std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(kSlots, 0);
  std::vector<std::uint64_t> order_ = std::vector<std::uint64_t>(kKeep, 0);
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace corvel::infra::registry
