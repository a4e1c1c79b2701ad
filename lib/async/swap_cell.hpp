#pragma once
// A shared value that readers load without locks and writers replace atomically.
#include <atomic>
#include <memory>

namespace tavo::async {

template <class T>
class SwapCell {
 public:
  SwapCell() = default;
  explicit SwapCell(std::shared_ptr<const T> v) : cell_(std::move(v)) {}
  std::shared_ptr<const T> load() const { return cell_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> v) { cell_.store(std::move(v), std::memory_order_release); }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> v) {
    return cell_.exchange(std::move(v), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<const T>> cell_;
};

}  // namespace tavo::async
