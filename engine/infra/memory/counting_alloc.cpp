#include "engine/infra/memory/counting_alloc.hpp"

#include <pthread.h>

#include <atomic>

namespace corvel::infra::memory {

namespace detail {
__thread CounterSlot* t_counter_slot __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail

namespace {

// The two byte counters live in per-thread slots: a thread adds to its own
// slot with a plain load and store (no locked instruction, no shared cache
// line), and a reader sums every slot. A slot goes back to the free set when
// its thread ends and keeps its figures, so the sums stay exact: the next
// thread that takes it adds on top. Threads without a slot (more threads than
// slots, allocations while a thread is ending) count on one shared pair with
// atomic additions.
using Slot = detail::CounterSlot;
constexpr std::size_t kSlots = 256;
constinit Slot g_slots[kSlots];
constinit Slot g_shared{true};
std::atomic<std::size_t> g_high{0};  // slots ever taken: readers sum only these

pthread_key_t g_key;
std::atomic<int> g_key_state{0};  // 0 none, 1 being made, 2 ready, 3 failed

void release_slot(void* p) {
  detail::t_counter_slot = &g_shared;  // what this thread frees while it ends counts on the shared pair
  static_cast<Slot*>(p)->taken.store(false, std::memory_order_release);
}

Slot* claim_slot() {
  int ks = g_key_state.load(std::memory_order_acquire);
  if (ks == 0 && g_key_state.compare_exchange_strong(ks, 1, std::memory_order_acq_rel)) {
    ks = ::pthread_key_create(&g_key, release_slot) == 0 ? 2 : 3;
    g_key_state.store(ks, std::memory_order_release);
  }
  if (ks != 2) return &g_shared;
  for (std::size_t k = 0; k < kSlots; ++k) {
    Slot& s = g_slots[k];
    if (s.taken.load(std::memory_order_relaxed) || s.taken.exchange(true, std::memory_order_acquire))
      continue;
    if (::pthread_setspecific(g_key, &s) != 0) {
      s.taken.store(false, std::memory_order_release);
      return &g_shared;
    }
    std::size_t high = g_high.load(std::memory_order_relaxed);
    while (high < k + 1 && !g_high.compare_exchange_weak(high, k + 1, std::memory_order_acq_rel)) {
    }
    return &s;
  }
  return &g_shared;
}

std::uint64_t sum(std::atomic<std::uint64_t> Slot::*field) {
  std::uint64_t total = (g_shared.*field).load(std::memory_order_acquire);
  const std::size_t high = g_high.load(std::memory_order_acquire);
  for (std::size_t k = 0; k < high; ++k) total += (g_slots[k].*field).load(std::memory_order_acquire);
  return total;
}

}  // namespace

namespace detail {
// A thread's first count claims its slot; a thread without one adds atomically
// to the shared pair.
void count_slow(std::atomic<std::uint64_t> CounterSlot::*field, std::uint64_t bytes) {
  CounterSlot* s = t_counter_slot;
  if (s == nullptr) {
    t_counter_slot = &g_shared;  // allocations made while claiming count on the shared pair
    s = claim_slot();
    t_counter_slot = s;
  }
  auto& c = s->*field;
  if (s->shared) {
    c.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    c.store(c.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  }
}
}  // namespace detail

std::pair<std::uint64_t, std::uint64_t> heap_counters() {
  std::uint64_t a = sum(&Slot::allocated);
  std::uint64_t f = sum(&Slot::freed);
  return {a, f};
}

std::uint64_t heap_live() {
  auto [a, f] = heap_counters();
  return heap_live_of(a, f);
}

}  // namespace corvel::infra::memory
