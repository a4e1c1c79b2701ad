// Replaces the process's allocation entry points with the counting layer: every
// operator new and delete goes through counted_alloc and counted_dealloc. Linked only
// into executables that host the engine (and the tests that prove the counting), never
// into a library. Each block is counted with the allocator's usable size on both sides,
// so an unsized delete balances its new exactly.
//
// Outside sanitizer builds the malloc family is replaced too (malloc and the aligned
// forms through counted_alloc, calloc through counted_alloc_zeroed, realloc through
// counted_realloc, free through counted_dealloc), so allocations made by C libraries
// (OpenSSL, nghttp2, ngtcp2 ...) are counted; the entry points then call the C
// library's own allocator underneath. Sanitizer builds keep the sanitizer's own malloc
// under the entry points and count only operator new/delete.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "engine/infra/memory/counting_alloc.hpp"

namespace cm = corvel::infra::memory;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVEL_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVEL_COUNT_MALLOC 0
#endif
#endif
#ifndef CORVEL_COUNT_MALLOC
#define CORVEL_COUNT_MALLOC 1
#endif

#if CORVEL_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

// The usable size of a live block of the C library's allocator, read from the
// size word in front of it the way malloc_usable_size works it out (the chunk
// size less its header; a block of its own mapping has a second header word),
// without the call. Used only once a start-up check found it equal to
// malloc_usable_size for small, large and mapped blocks; until then, and on an
// allocator laid out otherwise, the library's own call answers.
std::atomic<bool> g_size_word_checked{false};

inline size_t size_from_word(const void* p) {
  size_t word;
  std::memcpy(&word, static_cast<const char*>(p) - sizeof(size_t), sizeof word);
  return (word & ~size_t{7}) - ((word & 2) ? 2 * sizeof(size_t) : sizeof(size_t));
}

inline size_t usable_size(void* p) {
  if (__builtin_expect(g_size_word_checked.load(std::memory_order_relaxed), 1)) return size_from_word(p);
  return malloc_usable_size(p);
}

__attribute__((constructor(101))) void check_size_word() {
  static constexpr size_t kSizes[] = {0, 1, 24, 25, 100, 1000, 5000, 70000, 300000, 4u << 20};
  void* blocks[std::size(kSizes)] = {};
  bool same = true;
  for (size_t k = 0; k < std::size(kSizes); ++k) {
    blocks[k] = __libc_malloc(kSizes[k]);
    if (!blocks[k] || size_from_word(blocks[k]) != malloc_usable_size(blocks[k])) same = false;
  }
  // Aligned blocks: one carved from the heap, one of its own mapping.
  for (auto [align, size] : {std::pair<size_t, size_t>{64, 100}, {4096, 1u << 20}}) {
    void* b = __libc_memalign(align, size);
    if (!b || size_from_word(b) != malloc_usable_size(b)) same = false;
    __libc_free(b);
  }
  for (void* b : blocks) __libc_free(b);
  g_size_word_checked.store(same, std::memory_order_relaxed);
}

// The C allocator under the entry points.
inline void* c_malloc(size_t n) {
  return __libc_malloc(n);
}
inline void* c_calloc(size_t n) {
  return __libc_calloc(n, 1);
}
inline void* c_realloc(void* p, size_t n) {
  return __libc_realloc(p, n);
}
inline void* c_memalign(size_t align, size_t n) {
  return __libc_memalign(align, n);
}
inline void c_free(void* p) {
  __libc_free(p);
}

}  // namespace
#else
namespace {
inline size_t usable_size(void* p) {
  return malloc_usable_size(p);
}
inline void* c_malloc(size_t n) {
  return std::malloc(n);
}
inline void* c_calloc(size_t n) {
  return std::calloc(n, 1);
}
inline void* c_realloc(void* p, size_t n) {
  return std::realloc(p, n);
}
inline void* c_memalign(size_t align, size_t n) {
  void* p = nullptr;
  return ::posix_memalign(&p, align, n) == 0 ? p : nullptr;
}
inline void c_free(void* p) {
  std::free(p);
}
}  // namespace
#endif

namespace {
// An aligned block of at least 8 (null above 2^31).
inline void* aligned_block(size_t size, size_t alignment) {
  if (alignment > (size_t{1} << 31)) return nullptr;
  return c_memalign(alignment < 8 ? 8 : alignment, size);
}
inline void* counted(void* p) {
  if (__builtin_expect(p != nullptr, 1)) cm::count_allocated(usable_size(p));
  return p;
}
}  // namespace

namespace corvel::infra::memory {

void* counted_alloc(size_t size, size_t alignment) {
  if (__builtin_expect(takes_malloc(size, alignment), 1)) return counted(c_malloc(size));
  return counted(aligned_block(size, alignment));
}

void counted_dealloc(void* ptr) {
  if (!ptr) return;
  count_freed(usable_size(ptr));
  c_free(ptr);
}

void* counted_realloc(void* ptr, size_t alignment, size_t new_size) {
  if (!ptr) return counted_alloc(new_size, alignment);
  const size_t before = usable_size(ptr);
  if (takes_malloc(new_size, alignment)) {
    void* p = c_realloc(ptr, new_size);
    if (p) {
      count_freed(before);
      count_allocated(usable_size(p));
    }
    return p;
  }
  void* fresh = counted(aligned_block(new_size, alignment));
  if (!fresh) return nullptr;
  std::memcpy(fresh, ptr, before < new_size ? before : new_size);
  counted_dealloc(ptr);
  return fresh;
}

void* counted_alloc_zeroed(size_t size, size_t alignment) {
  if (takes_malloc(size, alignment)) return counted(c_calloc(size));
  void* p = counted(aligned_block(size, alignment));
  if (p) std::memset(p, 0, size);
  return p;
}

}  // namespace corvel::infra::memory

// A plain new and the malloc family ask for no alignment beyond the one every
// block of the C allocator has.
constexpr size_t kPlainAlignment = 1;

#if CORVEL_COUNT_MALLOC
extern "C" {
void* malloc(size_t n) {
  return cm::counted_alloc(n, kPlainAlignment);
}
void free(void* p) {
  cm::counted_dealloc(p);
}
void* calloc(size_t a, size_t b) {
  size_t n;
  if (__builtin_mul_overflow(a, b, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return cm::counted_alloc_zeroed(n, kPlainAlignment);
}
void* realloc(void* old, size_t n) {
  return cm::counted_realloc(old, kPlainAlignment, n);
}
void* memalign(size_t align, size_t n) {
  return cm::counted_alloc(n, align);
}
void* aligned_alloc(size_t align, size_t n) {
  return memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) {
  return memalign(4096, n);
}
void* pvalloc(size_t n) {
  return memalign(4096, (n + 4095) & ~size_t{4095});
}
}
#endif

namespace {

inline void* counted_new(std::size_t n, std::size_t align) {
  return cm::counted_alloc(n == 0 ? 1 : n, align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? kPlainAlignment : align);
}

inline void counted_delete(void* p) {
  cm::counted_dealloc(p);
}

// Out of line: the new handler's loop when the allocator has nothing.
__attribute__((noinline)) void* new_slow(std::size_t n, std::size_t align) {
  for (;;) {
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
    if (void* p = counted_new(n, align)) return p;
  }
}

inline void* new_or_throw(std::size_t n, std::size_t align) {
  if (void* p = counted_new(n, align); __builtin_expect(p != nullptr, 1)) return p;
  return new_slow(n, align);
}

}  // namespace

void* operator new(std::size_t n) {
  return new_or_throw(n, 0);
}
void* operator new[](std::size_t n) {
  return new_or_throw(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return new_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return new_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_new(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_new(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_new(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_new(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  counted_delete(p);
}
void operator delete[](void* p) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  counted_delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_delete(p);
}
