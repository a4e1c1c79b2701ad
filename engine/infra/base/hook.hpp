// A hook a step of the engine calls: built only from a callable, so a hook
// that nobody wired is a compile error, not an empty function found at run
// time. It has no default and takes neither a null nor a std::function (which
// may be empty); a null function pointer is refused when the hook is made.
#pragma once

#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace corvel::infra {

template <class Sig>
class Hook;

namespace detail {
template <class T>
struct is_std_function : std::false_type {};
template <class S>
struct is_std_function<std::function<S>> : std::true_type {};
template <class T>
struct is_hook : std::false_type {};
template <class S>
struct is_hook<Hook<S>> : std::true_type {};
}  // namespace detail

template <class R, class... A>
class Hook<R(A...)> {
 public:
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, std::nullptr_t> && !detail::is_std_function<D>::value &&
                                     !detail::is_hook<D>::value && std::is_invocable_r_v<R, D&, A...>>>
  Hook(F&& f) : f_(std::forward<F>(f)) {  // NOLINT(google-explicit-constructor): a hook is given as a callable
    if constexpr (std::is_pointer_v<D>) {
      if (f == nullptr) throw std::invalid_argument("hook: null function");
    }
  }
  Hook(const Hook&) = default;
  Hook(Hook&&) noexcept = default;
  Hook& operator=(const Hook&) = default;
  Hook& operator=(Hook&&) noexcept = default;

  R operator()(A... a) const { return f_(std::forward<A>(a)...); }

 private:
  std::function<R(A...)> f_;
};

}  // namespace corvel::infra
