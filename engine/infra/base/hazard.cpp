#include "engine/infra/base/hazard.hpp"

namespace corvel::infra {

HazardCell g_hazard_cells[kHazardKinds][kHazardThreads];

namespace {

constexpr std::size_t kThreads = kHazardThreads;

struct alignas(64) Owner {
  std::atomic<bool> taken{false};
};
Owner g_owners[kThreads];

struct ThreadCells {
  std::size_t index = kThreads;
  ThreadCells() {
    for (std::size_t k = 0; k < kThreads; ++k) {
      bool free = false;
      if (g_owners[k].taken.compare_exchange_strong(free, true)) {
        index = k;
        break;
      }
    }
  }
  ~ThreadCells() {
    detail::t_hazard_index = kThreads;
    if (index == kThreads) return;
    for (auto& kind : g_hazard_cells) kind[index].ptr.store(nullptr);
    g_owners[index].taken.store(false, std::memory_order_release);
  }
};

}  // namespace

namespace detail {
// The first ask of a thread takes its cells (given back when it ends); a
// thread that found none asks here every time and gets none.
HazardCell* thread_hazard_first(HazardKind kind) {
  thread_local ThreadCells cells;
  if (cells.index == kThreads) return nullptr;
  t_hazard_index = cells.index;
  return &g_hazard_cells[static_cast<std::size_t>(kind)][cells.index];
}
}  // namespace detail

void collect_hazards(HazardKind kind, std::vector<const void*>& out) {
  for (const auto& c : g_hazard_cells[static_cast<std::size_t>(kind)])
    if (const void* p = c.ptr.load()) out.push_back(p);
}

}  // namespace corvel::infra
