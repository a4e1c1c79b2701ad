#pragma once
// Named state providers: a root container that creates each provider's object on its first
// read and keeps it for the life of the container.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavo::ui {

class ProviderContainer;

template <class T>
struct Provider {
  std::string name;  // ends in "Provider"
  std::function<std::shared_ptr<T>(ProviderContainer&)> create;
};

class ProviderContainer {
 public:
  template <class T>
  std::shared_ptr<T> read(const Provider<T>& p) {
    auto it = objects_.find(p.name);
    if (it != objects_.end()) return std::any_cast<std::shared_ptr<T>>(it->second);
    if (creating_.count(p.name)) throw std::logic_error("provider cycle at " + p.name);
    creating_.insert({p.name, true});
    std::shared_ptr<T> obj;
    try {
      obj = p.create(*this);
    } catch (...) {
      creating_.erase(p.name);
      throw;
    }
    creating_.erase(p.name);
    objects_[p.name] = obj;
    order_.push_back(p.name);
    return obj;
  }
  bool exists(const std::string& name) const { return objects_.count(name) != 0; }
  // Drops a provider's value: the container lets go of it, and the next read creates it anew.
  // False when the provider had none.
  template <class T>
  bool dispose(const Provider<T>& p) {
    if (!objects_.erase(p.name)) return false;
    std::erase(order_, p.name);
    return true;
  }
  const std::vector<std::string>& creationOrder() const { return order_; }

  // The catalogue of named providers: a declared provider can be read by its name alone (the
  // start-up's checks and the test drive list and resolve them). A provider declared again
  // under the same name replaces the earlier one.
  template <class T>
  void declare(const Provider<T>& p) {
    declared_[p.name] = [p](ProviderContainer& c) { return c.read(p) != nullptr; };
  }
  void undeclare(const std::string& name) { declared_.erase(name); }
  std::vector<std::string> declaredNames() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : declared_) out.push_back(name);
    return out;
  }
  // Reads the declared provider of that name, creating its object; false when no provider of
  // that name is declared or it gives no object.
  bool resolve(const std::string& name) {
    auto it = declared_.find(name);
    if (it == declared_.end()) return false;
    auto read = it->second;  // a creation may declare further providers
    return read(*this);
  }

 private:
  std::map<std::string, std::function<bool(ProviderContainer&)>> declared_;
  std::map<std::string, std::any> objects_;
  std::map<std::string, bool> creating_;
  std::vector<std::string> order_;
};

// A subscription that ends when the handle is reset or destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

// A store provider's value: a state replaced as a whole; every replacement notifies the
// watchers in the order they started watching.
template <class T>
class Store {
 public:
  explicit Store(T initial) : state_(std::move(initial)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  const T& state() const { return state_; }
  void replace(T next) {
    state_ = std::move(next);
    auto watchers = *watchers_;  // a watcher may add or remove watchers
    for (auto& w : watchers)
      if (w->live) w->fn(state_);
  }
  // Watches for the life of the store.
  void watch(std::function<void(const T&)> w) {
    watchers_->push_back(std::make_shared<Watcher>(Watcher{std::move(w)}));
  }
  // Watches until the handle is reset or destroyed; a watcher removed while a replacement
  // is being announced is not called any more. The handle may outlive the store.
  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> w) {
    auto entry = std::make_shared<Watcher>(Watcher{std::move(w)});
    watchers_->push_back(entry);
    std::weak_ptr<List> list = watchers_;
    return Subscription([list, entry] {
      entry->live = false;
      if (auto l = list.lock()) std::erase(*l, entry);
    });
  }
  std::size_t watcherCount() const { return watchers_->size(); }

 private:
  struct Watcher {
    std::function<void(const T&)> fn;
    bool live = true;
  };
  using List = std::vector<std::shared_ptr<Watcher>>;
  T state_;
  std::shared_ptr<List> watchers_ = std::make_shared<List>();
};

}  // namespace tavo::ui
