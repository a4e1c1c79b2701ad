// Counting layer over the C allocator: two process-wide byte counters
// (allocated, freed), kept per thread and summed when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace corvel::infra::memory {

void* counted_alloc(std::size_t size, std::size_t alignment);
void counted_dealloc(void* ptr, std::size_t size, std::size_t alignment);
void* counted_realloc(void* ptr, std::size_t alignment, std::size_t old_size, std::size_t new_size);
void* counted_alloc_zeroed(std::size_t size, std::size_t alignment);

// Adds to the counters without allocating (used by the operator new/delete layer,
// which counts the allocator's usable size of each block).
void count_allocated(std::uint64_t bytes);
void count_freed(std::uint64_t bytes);

// (allocated_bytes, freed_bytes), allocated read first.
std::pair<std::uint64_t, std::uint64_t> heap_counters();

// allocated − freed, 0 when a reader momentarily sees more freed than allocated.
std::uint64_t heap_live();
inline std::uint64_t heap_live_of(std::uint64_t allocated, std::uint64_t freed) {
  return allocated > freed ? allocated - freed : 0;
}

}  // namespace corvel::infra::memory
