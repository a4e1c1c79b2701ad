// Fixed-size slots carved from blocks of many, for objects that live long and come and go
// with connections: asio's reactor keeps the state of every socket it ever registered for
// reuse, one small allocation each, made on the worker that opened the socket in the
// middle of that connection's own memory. Once the connections close, those states keep
// a page resident wherever they sit, so little of the freed memory can go back to the
// system. Slots taken from shared blocks sit together instead.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace tavo::async {

class SlotSlab {
 public:
  // Slots of `slot_size` bytes aligned to `slot_align`, `per_block` to a block.
  SlotSlab(std::size_t slot_size, std::size_t slot_align, std::size_t per_block)
      : align_(slot_align < alignof(void*) ? alignof(void*) : slot_align),
        size_(round_up(slot_size < sizeof(void*) ? sizeof(void*) : slot_size, align_)),
        per_block_(per_block == 0 ? 1 : per_block) {}
  SlotSlab(const SlotSlab&) = delete;
  SlotSlab& operator=(const SlotSlab&) = delete;
  ~SlotSlab() {
    for (void* b : blocks_) ::operator delete(b, std::align_val_t(align_));
  }

  // A free slot (uninitialised memory); a new block when none is free.
  void* take() {
    std::lock_guard lock(mu_);
    if (!free_) grow();
    Free* f = free_;
    free_ = f->next;
    ++in_use_;
    return f;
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

  void grow() {
    auto* block = static_cast<unsigned char*>(::operator new(size_ * per_block_, std::align_val_t(align_)));
    blocks_.push_back(block);
    // Slots are handed out from the block's start.
    for (std::size_t i = per_block_; i-- > 0;) {
      auto* f = reinterpret_cast<Free*>(block + i * size_);
      f->next = free_;
      free_ = f;
    }
  }

  const std::size_t align_;
  const std::size_t size_;
  const std::size_t per_block_;
  mutable std::mutex mu_;
  Free* free_ = nullptr;
  std::vector<void*> blocks_;
  std::size_t in_use_ = 0;
};

// The slab that holds the socket states of every asio reactor in the process (their
// blocks stay for the process's life, as a reactor keeps its states for its own).
SlotSlab& reactor_state_slab();

}  // namespace tavo::async
