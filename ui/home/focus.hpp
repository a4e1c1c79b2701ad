#pragma once
// Keyboard focus as the page states see it: nodes with their traversal flags, and the one
// primary focus of the window. The QML views mirror their active focus item into it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/home/runtime_monitors.hpp"

namespace tavo::ui::home {

class FocusManager;

class FocusNode : public std::enable_shared_from_this<FocusNode> {
 public:
  static std::shared_ptr<FocusNode> make(std::string debugLabel = {}, bool canRequestFocus = true,
                                         bool skipTraversal = false);
  std::string debugLabel;
  bool canRequestFocus = true;
  bool skipTraversal = false;
  bool descendantsAreFocusable = true;
  bool descendantsAreTraversable = true;

  // Attached while a view that owns the node is in the window.
  void attach(FocusManager* m) { manager_ = m; }
  void detach();
  bool attached() const { return manager_ != nullptr; }
  bool hasFocus() const;
  // Focuses the node when it can take the focus and is attached; true when it holds it after.
  bool requestFocus();

 private:
  FocusManager* manager_ = nullptr;
};
using FocusNodePtr = std::shared_ptr<FocusNode>;

class FocusManager {
 public:
  FocusNodePtr primaryFocus() const { return primary_.lock(); }
  void setPrimaryFocus(const FocusNodePtr& n);
  Subscription addListener(std::function<void()> l);

 private:
  std::weak_ptr<FocusNode> primary_;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
  int nextId_ = 1;
};

}  // namespace tavo::ui::home
