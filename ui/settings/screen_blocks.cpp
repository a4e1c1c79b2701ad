/*
 * Keeps a confirm action from running twice at once and picks the outcome of a home back press.
 */
#include "ui/settings/screen_blocks.hpp"

#include <memory>

namespace tavo::ui::settings {

bool ConfirmSheetState::pressPrimary(const Action& action) {
  if (busy_ || !action) return false;
  busy_ = true;
  d_.changed();
  // Every copy of the callback shares this flag, so a repeated done call cannot release a later
  // confirm or report twice.
  auto once = std::make_shared<bool>(false);
  action([this, once](std::optional<std::string> error) {
    if (*once) return;
    *once = true;
    if (d_.stillShown()) {
      busy_ = false;
      d_.changed();
    }
    if (error) d_.failed(*error);
  });
  return true;
}

HomeBackResult homeBack(bool panelFlag, bool bodyHasOwnBackAction) {
  if (!panelFlag && !bodyHasOwnBackAction) return HomeBackResult::pop;
  if (bodyHasOwnBackAction) return HomeBackResult::bodyHandles;
  return HomeBackResult::syncPanelExtent;
}

}  // namespace tavo::ui::settings
