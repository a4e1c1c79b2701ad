#pragma once
// The hooks a dependency struct holds. A struct's steps call each of its hooks, so a hook is a
// `Hook` (a callable with no empty state) and an object it reaches a `Ref` (never null): a
// struct built without one of them does not compile. Dependency structs are aggregates built
// with designated initialisers, every member named.
//
// The few hooks set later by a setter (the screens hand theirs in once they exist) are listed
// by unsetHookNames, and App's test drive reports the ones left unset (none).
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavo::ui {

template <class Sig>
class Hook;

template <class R, class... A>
class Hook<R(A...)> {
 public:
  Hook() = delete;
  Hook(std::nullptr_t) = delete;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Hook> &&
                                              !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, A...>>>
  Hook(F&& f) : f_(std::forward<F>(f)) {  // NOLINT(google-explicit-constructor): built from lambdas
    // A std::function variable may be empty: refused here, where the struct is built.
    if (!f_) throw std::invalid_argument("an empty function given for a required hook");
  }
  Hook(const Hook&) = default;
  Hook(Hook&&) noexcept = default;
  Hook& operator=(const Hook&) = default;
  // A moved-from hook keeps its function (a hook is never empty).
  Hook& operator=(Hook&& o) noexcept {
    f_ = o.f_;
    return *this;
  }

  R operator()(A... a) const { return f_(std::forward<A>(a)...); }
  const std::function<R(A...)>& function() const { return f_; }

 private:
  std::function<R(A...)> f_;
};

// An object a dependency struct reaches: set at construction, never null.
template <class T>
class Ref {
 public:
  Ref() = delete;
  Ref(std::nullptr_t) = delete;
  Ref(T* p) : p_(p) {  // NOLINT(google-explicit-constructor)
    if (!p_) throw std::invalid_argument("a null object given for a required reference");
  }
  Ref(T& r) : p_(&r) {}  // NOLINT(google-explicit-constructor)
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T* get() const { return p_; }
  operator T*() const { return p_; }  // NOLINT(google-explicit-constructor)

 private:
  T* p_;
};

inline std::vector<std::string> unsetHookNames(std::initializer_list<std::pair<const char*, bool>> hooks) {
  std::vector<std::string> out;
  for (const auto& [name, set] : hooks)
    if (!set) out.emplace_back(name);
  return out;
}

}  // namespace tavo::ui

// One entry of unsetHookNames: the member's name and whether it is set.
#define TAVO_HOOK(deps, member) std::pair<const char*, bool>(#member, static_cast<bool>((deps).member))
