#include "engine/infra/base/hazard.hpp"

namespace corvel::infra {
namespace {

constexpr std::size_t kThreads = 256;

struct alignas(64) Owner {
  std::atomic<bool> taken{false};
};
Owner g_owners[kThreads];
HazardCell g_cells[kHazardKinds][kThreads];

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
    if (index == kThreads) return;
    for (auto& kind : g_cells) kind[index].ptr.store(nullptr);
    g_owners[index].taken.store(false, std::memory_order_release);
  }
};

}  // namespace

HazardCell* thread_hazard(HazardKind kind) {
  thread_local ThreadCells cells;
  if (cells.index == kThreads) return nullptr;
  return &g_cells[static_cast<std::size_t>(kind)][cells.index];
}

void collect_hazards(HazardKind kind, std::vector<const void*>& out) {
  for (const auto& c : g_cells[static_cast<std::size_t>(kind)])
    if (const void* p = c.ptr.load()) out.push_back(p);
}

}  // namespace corvel::infra
