#include "engine/infra/memory/counting_alloc.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace corvel::infra::memory {

namespace {
std::atomic<std::uint64_t> g_allocated{0};
std::atomic<std::uint64_t> g_freed{0};

bool small(std::size_t size, std::size_t alignment) { return alignment <= 16 && size >= alignment; }

void* aligned_block(std::size_t size, std::size_t alignment) {
    if (alignment > (std::size_t{1} << 31)) return nullptr;
    void* p = nullptr;
    std::size_t a = alignment < 8 ? 8 : alignment;
    if (::posix_memalign(&p, a, size) != 0) return nullptr;
    return p;
}
}  // namespace

void count_allocated(std::uint64_t bytes) { g_allocated.fetch_add(bytes, std::memory_order_relaxed); }
void count_freed(std::uint64_t bytes) { g_freed.fetch_add(bytes, std::memory_order_relaxed); }

void* counted_alloc(std::size_t size, std::size_t alignment) {
    count_allocated(size);
    if (small(size, alignment)) return std::malloc(size);
    return aligned_block(size, alignment);
}

void counted_dealloc(void* ptr, std::size_t size, std::size_t) {
    count_freed(size);
    std::free(ptr);
}

void* counted_realloc(void* ptr, std::size_t alignment, std::size_t old_size, std::size_t new_size) {
    count_allocated(new_size);
    count_freed(old_size);
    if (small(new_size, alignment)) return std::realloc(ptr, new_size);
    void* fresh = aligned_block(new_size, alignment);
    if (!fresh) return nullptr;
    if (ptr) {
        std::memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
        std::free(ptr);
    }
    return fresh;
}

void* counted_alloc_zeroed(std::size_t size, std::size_t alignment) {
    count_allocated(size);
    if (small(size, alignment)) return std::calloc(size, 1);
    void* p = aligned_block(size, alignment);
    if (p) std::memset(p, 0, size);
    return p;
}

std::pair<std::uint64_t, std::uint64_t> heap_counters() {
    std::uint64_t a = g_allocated.load(std::memory_order_relaxed);
    std::uint64_t f = g_freed.load(std::memory_order_relaxed);
    return {a, f};
}

std::uint64_t heap_live() {
    auto [a, f] = heap_counters();
    return heap_live_of(a, f);
}

}  // namespace corvel::infra::memory
