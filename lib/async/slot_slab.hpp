// Fixed-size slots carved from blocks of many, for objects that live long and come and go
// with connections: asio's reactor keeps the state of every socket it ever registered for
// reuse, one small allocation each, made on the worker that opened the socket in the
// middle of that connection's own memory. Once the connections close, those states keep
// a page resident wherever they sit, so little of the freed memory can go back to the
// system. Slots taken from shared blocks sit together instead, on pages of their own that
// are mapped apart from the allocator's heaps and become resident only as slots are used.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace tavo::async {

class SlotSlab {
 public:
  // Slots of `slot_size` bytes aligned to `slot_align` (at most a page), at least
  // `per_block` to a block: a block is whole pages, filled with as many slots as fit.
  SlotSlab(std::size_t slot_size, std::size_t slot_align, std::size_t per_block)
      : align_(slot_align < alignof(void*) ? alignof(void*) : slot_align),
        size_(round_up(slot_size < sizeof(void*) ? sizeof(void*) : slot_size, align_)),
        block_bytes_(round_up(size_ * (per_block == 0 ? 1 : per_block), page_size())),
        per_block_(block_bytes_ / size_) {}
  SlotSlab(const SlotSlab&) = delete;
  SlotSlab& operator=(const SlotSlab&) = delete;
  ~SlotSlab() {
    for (void* b : blocks_) ::munmap(b, block_bytes_);
  }

  // A free slot (uninitialised memory): a given-back one first, then the next unused one of
  // the newest block, then the first of a new block.
  void* take() {
    std::lock_guard lock(mu_);
    void* slot;
    if (free_) {
      slot = free_;
      free_ = free_->next;
    } else {
      if (unused_ == unused_end_) grow();
      slot = unused_;
      unused_ += size_;
    }
    ++in_use_;
    return slot;
  }

  // Gives back a slot that `take` handed out; it is the next one handed out.
  void give(void* slot) {
    std::lock_guard lock(mu_);
    auto* f = static_cast<Free*>(slot);
    f->next = free_;
    free_ = f;
    --in_use_;
  }

  std::size_t blocks() const {
    std::lock_guard lock(mu_);
    return blocks_.size();
  }
  std::size_t in_use() const {
    std::lock_guard lock(mu_);
    return in_use_;
  }
  std::size_t per_block() const { return per_block_; }
  std::size_t slot_size() const { return size_; }

 private:
  struct Free {
    Free* next;
  };

  static std::size_t round_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }
  static std::size_t page_size() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
  }

  void grow() {
    blocks_.reserve(blocks_.size() + 1);
    void* block = ::mmap(nullptr, block_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    blocks_.push_back(block);
    // Slots are handed out from the block's start; a page is touched once a slot on it is.
    unused_ = static_cast<unsigned char*>(block);
    unused_end_ = unused_ + per_block_ * size_;
  }

  const std::size_t align_;
  const std::size_t size_;
  const std::size_t block_bytes_;
  const std::size_t per_block_;
  mutable std::mutex mu_;
  Free* free_ = nullptr;
  unsigned char* unused_ = nullptr;
  unsigned char* unused_end_ = nullptr;
  std::vector<void*> blocks_;
  std::size_t in_use_ = 0;
};

// The slab that holds the socket states of every asio reactor in the process (their
// blocks stay for the process's life, as a reactor keeps its states for its own).
SlotSlab& reactor_state_slab();

}  // namespace tavo::async
