/*
 * Reports only the changes between hidden and shown while several shows overlap, and pairs each
 * action's show with a single remove.
 */
#include "ui/shell/loading_overlay.hpp"

#include <exception>
#include <memory>

namespace tavo::ui {

void LoadingOverlay::show() {
  if (++depth_ == 1 && listener_) listener_(true);
}

void LoadingOverlay::remove() {
  if (depth_ == 0) return;
  if (--depth_ == 0 && listener_) listener_(false);
}

void runWithLoadingOverlay(LoadingOverlay& overlay, const std::function<void(LoadingResult finish)>& action,
                           LoadingResult done) {
  overlay.show();
  auto finished = std::make_shared<bool>(false);
  LoadingResult finish = [&overlay, finished, done](std::optional<std::string> error) {
    if (*finished) return;
    *finished = true;
    overlay.remove();
    if (done) done(std::move(error));
  };
  // If the action throws after it has called finish, the flag is already set and the exception's
  // text is dropped, so done runs at most once.
  try {
    action(finish);
  } catch (const std::exception& e) {
    finish(std::string(e.what()));
  } catch (...) {
    finish(std::string("unknown failure"));
  }
}

}  // namespace tavo::ui
