/*
 * Keeps at most one focused node per manager and tells listeners when it changes. Nodes reach the
 * manager through a raw pointer, so it has to outlive attached nodes, and also its subscriptions,
 * which capture it.
 */
#include "ui/home/focus.hpp"

#include <algorithm>

namespace tavo::ui::home {

FocusNodePtr FocusNode::make(std::string debugLabel, bool canRequestFocus, bool skipTraversal) {
  auto n = std::make_shared<FocusNode>();
  n->debugLabel = std::move(debugLabel);
  n->canRequestFocus = canRequestFocus;
  n->skipTraversal = skipTraversal;
  return n;
}

void FocusNode::detach() {
  // The focus is given up while manager_ is still set, so listeners hear of it.
  if (manager_ && manager_->primaryFocus().get() == this) manager_->setPrimaryFocus(nullptr);
  manager_ = nullptr;
}

bool FocusNode::hasFocus() const {
  return manager_ && manager_->primaryFocus().get() == this;
}

bool FocusNode::requestFocus() {
  if (!manager_ || !canRequestFocus) return false;
  manager_->setPrimaryFocus(shared_from_this());
  return true;
}

void FocusManager::setPrimaryFocus(const FocusNodePtr& n) {
  // Focusing the focused node again notifies nobody.
  if (primary_.lock() == n) return;
  primary_ = n;
  auto ls = listeners_;  // a listener may remove itself
  for (auto& [id, l] : ls) {
    // Checks the live list: if listener 1 removes listener 2, the copy still holds 2, but it is
    // not called.
    if (std::any_of(listeners_.begin(), listeners_.end(),
                    [id = id](const auto& e) { return e.first == id; }))
      l();
  }
}

Subscription FocusManager::addListener(std::function<void()> l) {
  const int id = nextId_++;
  listeners_.emplace_back(id, std::move(l));
  return Subscription([this, id] {
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [id](const auto& e) { return e.first == id; }),
                     listeners_.end());
  });
}

}  // namespace tavo::ui::home
