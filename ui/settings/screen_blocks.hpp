#pragma once
// Rules of small blocks other screens use: the confirmation sheet's one-confirm-at-a-time, the
// home page's back guard.
#include <functional>
#include <optional>
#include <string>

#include "ui/shell/hooks.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::settings {

// The confirmation sheet: the primary button runs the confirm action once at a time; while it
// runs the sheet cannot be closed (back action, cancel button) and taps are absorbed.
class ConfirmSheetState {
 public:
  // The confirm action; done(error) when it ends, error set when it failed.
  using Action = std::function<void(std::function<void(std::optional<std::string> error)> done)>;
  struct Deps {
    Hook<bool()> stillShown;
    Hook<void()> changed;  // redraw
    // A failed confirm is passed on to whoever built the sheet.
    Hook<void(const std::string& error)> failed;
  };
  explicit ConfirmSheetState(Deps d) : d_(std::move(d)) {}
  // False when ignored (a confirm is running).
  bool pressPrimary(const Action& action);
  bool busy() const { return busy_; }
  bool cancelEnabled() const { return !busy_; }
  bool canClose() const { return !busy_; }

 private:
  Deps d_;
  bool busy_ = false;
};

// The home page's back guard: the route may be popped only without the panel flag and without
// a back action of the home body's own. After a refused pop the body's own action wins; else a
// set panel flag puts the panel back to its stored extent.
enum class HomeBackResult { pop, bodyHandles, syncPanelExtent };
HomeBackResult homeBack(bool panelFlag, bool bodyHasOwnBackAction);

}  // namespace tavo::ui::settings
