#pragma once
// Task-local slots: a value bound for the whole life of one coroutine task, visible from
// any code it runs on whichever worker thread resumes it.
//
//   TaskLocal<std::string> request_tag;
//   co_await request_tag.scope("dns", body());   // inside body(): *request_tag.get() == "dns"
//
// The task runs on an executor that binds the slot around every handler it runs.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace tavo::async {

namespace detail {
struct LocalBinding {
  const void* key;
  std::shared_ptr<void> value;
  std::shared_ptr<const LocalBinding> parent;
};
inline thread_local const LocalBinding* current_binding = nullptr;

struct BindingRestore {
  const LocalBinding* saved;
  explicit BindingRestore(const LocalBinding* b) : saved(current_binding) { current_binding = b; }
  ~BindingRestore() { current_binding = saved; }
};

template <class Inner>
class BindingExecutor {
 public:
  BindingExecutor(Inner inner, std::shared_ptr<const LocalBinding> b) : inner_(std::move(inner)), b_(std::move(b)) {}

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, [f = std::forward<F>(f), b = b_]() mutable {
      BindingRestore r(b.get());
      std::move(f)();
    });
  }
  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> BindingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), b_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> BindingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), b_};
  }
  friend bool operator==(const BindingExecutor& a, const BindingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.b_ == b.b_;
  }
  friend bool operator!=(const BindingExecutor& a, const BindingExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<const LocalBinding> b_;
};
}  // namespace detail

template <class T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // Runs `body` as its own task with this slot bound to `value`, and returns its result.
  template <class R>
  asio::awaitable<R> scope(T value, asio::awaitable<R> body) const {
    auto parent = current_shared();
    auto b = std::make_shared<const detail::LocalBinding>(
        detail::LocalBinding{this, std::make_shared<T>(std::move(value)), std::move(parent)});
    auto ex = co_await asio::this_coro::executor;
    asio::any_io_executor bound = detail::BindingExecutor<asio::any_io_executor>(ex, b);
    // Awaiting the inner task resumes inside its binding; hop back onto our own executor
    // so this task continues with its own bindings.
    if constexpr (std::is_void_v<R>) {
      co_await asio::co_spawn(bound, std::move(body), asio::use_awaitable);
      co_await asio::post(ex, asio::use_awaitable);
    } else {
      auto result = co_await asio::co_spawn(bound, std::move(body), asio::use_awaitable);
      co_await asio::post(ex, asio::use_awaitable);
      co_return result;
    }
  }

  // The bound value of the running task, or null outside any scope of this slot.
  T* get() const {
    for (auto* b = detail::current_binding; b; b = b->parent.get()) {
      if (b->key == this) return static_cast<T*>(b->value.get());
    }
    return nullptr;
  }

 private:
  static std::shared_ptr<const detail::LocalBinding> current_shared() {
    // Bindings are immutable and shared; rebuild a shared handle to the current chain.
    auto* b = detail::current_binding;
    if (!b) return nullptr;
    return std::shared_ptr<const detail::LocalBinding>(std::shared_ptr<const void>{}, b);
  }
};

}  // namespace tavo::async
