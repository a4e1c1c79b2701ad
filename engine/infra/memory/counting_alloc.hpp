// Counting layer over the C allocator: two process-wide byte counters
// (allocated, freed), kept per thread and summed when read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace corvel::infra::memory {

namespace detail {
// One thread's pair of byte counters, on a cache line of its own.
struct alignas(64) CounterSlot {
  constexpr CounterSlot() = default;
  constexpr explicit CounterSlot(bool is_shared) : shared(is_shared) {}
  std::atomic<std::uint64_t> allocated{0};
  std::atomic<std::uint64_t> freed{0};
  std::atomic<bool> taken{false};
  bool shared = false;  // the one pair every thread without a slot adds to atomically
};
// The calling thread's slot: null before its first count. A plain pointer in
// initial-exec storage, so reaching it needs no initialisation guard and no
// call that might allocate.
extern __thread CounterSlot* t_counter_slot __attribute__((tls_model("initial-exec")));
void count_slow(std::atomic<std::uint64_t> CounterSlot::*field, std::uint64_t bytes);

// The allocation path's count: a plain load and store on the thread's own
// slot (no locked instruction, no call).
inline void count_on_slot(std::atomic<std::uint64_t> CounterSlot::*field, std::uint64_t bytes) {
  CounterSlot* s = t_counter_slot;
  if (__builtin_expect(s != nullptr && !s->shared, 1)) {
    auto& c = s->*field;
    c.store(c.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    return;
  }
  count_slow(field, bytes);
}
}  // namespace detail

// The engine's allocation entry points: every operator new and delete, and
// outside sanitizer builds the malloc family, go through these four. They are
// defined with the replaced entry points (counting_new.cpp), which only an
// executable links.
//
// A request is "small" when its alignment is at most 16 and its size at least
// the alignment: it goes to malloc (calloc, realloc); any other goes to an
// aligned block of at least 8, and an alignment above 2^31 gets null. Each
// block counts with the allocator's usable size, on both sides, so a release
// that carries no size (free, an unsized delete) balances its allocation
// exactly; a request that gets null counts nothing.
inline constexpr bool takes_malloc(std::size_t size, std::size_t alignment) {
  return alignment <= 16 && size >= alignment;
}
void* counted_alloc(std::size_t size, std::size_t alignment);
void counted_dealloc(void* ptr);
// The block's old content up to the smaller of its old and new sizes is kept.
void* counted_realloc(void* ptr, std::size_t alignment, std::size_t new_size);
void* counted_alloc_zeroed(std::size_t size, std::size_t alignment);

// Adds to the counters without allocating (the entry points above count with
// these).
inline void count_allocated(std::uint64_t bytes) {
  detail::count_on_slot(&detail::CounterSlot::allocated, bytes);
}
inline void count_freed(std::uint64_t bytes) {
  detail::count_on_slot(&detail::CounterSlot::freed, bytes);
}

// (allocated_bytes, freed_bytes), allocated read first.
std::pair<std::uint64_t, std::uint64_t> heap_counters();

// allocated − freed, 0 when a reader momentarily sees more freed than allocated.
std::uint64_t heap_live();
inline std::uint64_t heap_live_of(std::uint64_t allocated, std::uint64_t freed) {
  return allocated > freed ? allocated - freed : 0;
}

}  // namespace corvel::infra::memory
