#pragma once
// Named state providers: a root container that creates each provider's object on its first
// read and keeps it for the life of the container.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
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
  const std::vector<std::string>& creationOrder() const { return order_; }

 private:
  std::map<std::string, std::any> objects_;
  std::map<std::string, bool> creating_;
  std::vector<std::string> order_;
};

// A store provider's value: a state replaced as a whole; every replacement notifies the
// watchers in the order they started watching.
template <class T>
class Store {
 public:
  explicit Store(T initial) : state_(std::move(initial)) {}
  const T& state() const { return state_; }
  void replace(T next) {
    state_ = std::move(next);
    auto watchers = watchers_;  // a watcher may add watchers
    for (auto& w : watchers) w(state_);
  }
  void watch(std::function<void(const T&)> w) { watchers_.push_back(std::move(w)); }

 private:
  T state_;
  std::vector<std::function<void(const T&)>> watchers_;
};

}  // namespace tavo::ui
