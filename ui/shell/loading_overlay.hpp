#pragma once
// The modal loading overlay of the root view: while shown it covers every page and takes all
// input. Shows are counted so that two actions running at once each remove only their own.
#include <functional>
#include <optional>
#include <string>

namespace tavo::ui {

class LoadingOverlay {
 public:
  using Listener = std::function<void(bool shown)>;
  void setListener(Listener l) { listener_ = std::move(l); }
  void show();
  void remove();  // ignored when nothing is shown
  bool shown() const { return depth_ > 0; }

 private:
  int depth_ = 0;
  Listener listener_;
};

using LoadingResult = std::function<void(std::optional<std::string> error)>;
// Shows the overlay, runs action and removes the overlay when the action finishes (only the
// first finish counts) or throws; the action's failure is then passed on to done.
void runWithLoadingOverlay(LoadingOverlay& overlay, const std::function<void(LoadingResult finish)>& action,
                           LoadingResult done);

}  // namespace tavo::ui
