#pragma once
// A first-in first-out list that holds no memory while it is empty and has never been
// used, and gives back a large block once it empties. `std::deque` takes a 512-byte block
// and its map at construction, which for the queues of every connection (a TCP
// connection's segments, its received data, the waiters of its primitives) is most of
// what an idle connection holds.
//
// The items live in one vector from `head_` on; the front is taken by moving the head.
// References to items stay valid until the next insertion (as with a vector), so a
// caller keeps no reference across a push.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace tavo::async {

template <class T>
class Fifo {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;
  using reverse_iterator = std::reverse_iterator<iterator>;

  // Items kept across emptying: a queue that empties after a few items keeps its block,
  // so short exchanges take no allocation each; a longer burst gives its block back.
  static constexpr std::size_t kKeptWhenEmpty = 8;

  Fifo() = default;
  Fifo(Fifo&& o) noexcept : v_(std::move(o.v_)), head_(std::exchange(o.head_, 0)) { o.v_.clear(); }
  Fifo& operator=(Fifo&& o) noexcept {
    v_ = std::move(o.v_);
    head_ = std::exchange(o.head_, 0);
    o.v_.clear();
    return *this;
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool empty() const { return head_ == v_.size(); }
  std::size_t size() const { return v_.size() - head_; }
  T& front() { return v_[head_]; }
  const T& front() const { return v_[head_]; }
  T& back() { return v_.back(); }
  const T& back() const { return v_.back(); }

  iterator begin() { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return v_.end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }

  void push_back(T v) { v_.push_back(std::move(v)); }
  void push_front(T v) {
    if (head_ > 0)
      v_[--head_] = std::move(v);
    else
      v_.insert(v_.begin(), std::move(v));
  }
  // `pos` is an iterator of this list (begin() to end()).
  iterator insert(const_iterator pos, T v) { return v_.insert(pos, std::move(v)); }

  void pop_front() {
    v_[head_++] = T{};  // what the item held goes now, not when its slot is reused
    if (head_ == v_.size()) {
      clear();
    } else if (head_ >= kKeptWhenEmpty && head_ * 2 >= v_.size()) {
      // Taken items are at most half the vector: moving the rest down is paid for by them.
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  void clear() {
    if (v_.capacity() > kKeptWhenEmpty)
      std::vector<T>().swap(v_);
    else
      v_.clear();
    head_ = 0;
  }

  // Removes the items `pred` holds for; the number removed.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    const auto first = std::remove_if(begin(), end(), pred);
    const auto n = static_cast<std::size_t>(end() - first);
    v_.erase(first, v_.end());
    if (empty()) clear();
    return n;
  }

 private:
  std::vector<T> v_;
  std::size_t head_ = 0;
};

}  // namespace tavo::async
