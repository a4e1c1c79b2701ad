// Hazard pointers for lock-free readers of shared tables: each live thread
// owns one cell per kind (a fixed process-wide set, reused after a thread
// ends). A reader stores the pointer it is about to use in its cell, reads
// the pointer's source again, and uses the object only when it is still
// there; a writer that took an object out of every source frees it only
// once no cell holds it (`collect_hazards` after the removal). A thread that
// finds no free cell gets none and takes the table's locked path.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace corvel::infra {

enum class HazardKind : std::size_t { FakeIp = 0, RoutingCache = 1 };
inline constexpr std::size_t kHazardKinds = 2;

struct alignas(64) HazardCell {
  std::atomic<const void*> ptr{nullptr};
};

inline constexpr std::size_t kHazardThreads = 256;
extern HazardCell g_hazard_cells[kHazardKinds][kHazardThreads];

namespace detail {
// This thread's index into the cells once it has one (kHazardThreads: not
// asked yet, or every cell taken); read by every lock-free reader.
inline constinit thread_local std::size_t t_hazard_index = kHazardThreads;
HazardCell* thread_hazard_first(HazardKind kind);
}  // namespace detail

// This thread's cell of `kind`, or null when every cell is taken.
inline HazardCell* thread_hazard(HazardKind kind) {
  const std::size_t i = detail::t_hazard_index;
  if (i < kHazardThreads) return &g_hazard_cells[static_cast<std::size_t>(kind)][i];
  return detail::thread_hazard_first(kind);
}

// The pointers every thread's cell of `kind` holds now (sequentially
// consistent reads: call after the removal it guards).
void collect_hazards(HazardKind kind, std::vector<const void*>& out);

// Holds `cell` on the object `source` points to, while it stays there:
// returns the object (null when `source` is empty). The caller clears the
// cell when done.
template <class T>
T* protect(HazardCell& cell, const std::atomic<T*>& source) {
  T* p = source.load(std::memory_order_acquire);
  for (;;) {
    if (!p) {
      cell.ptr.store(nullptr, std::memory_order_release);
      return nullptr;
    }
    cell.ptr.store(p);
    T* again = source.load();
    if (again == p) return p;
    p = again;
  }
}

}  // namespace corvel::infra
