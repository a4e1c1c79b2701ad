#pragma once
// Cancellation tokens that form a tree: cancelling a token cancels every descendant,
// and a child made from an already cancelled token starts cancelled.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavo::async {

class CancelToken {
 public:
  struct State;

  // Keeps an `on_cancel` callback registered while alive.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::move(o.s_);
        id_ = std::exchange(o.id_, 0);
      }
      return *this;
    }
    ~Registration() { reset(); }
    void reset();

   private:
    std::weak_ptr<State> s_;
    std::uint64_t id_ = 0;
  };

  CancelToken();  // a new root
  CancelToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Runs `cb` once on cancellation (at once when already cancelled). The callback runs on
  // the cancelling thread and must not block.
  [[nodiscard]] Registration on_cancel(std::function<void()> cb) const;
  // Resumes when the token is cancelled.
  asio::awaitable<void> cancelled() const;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tavo::async
