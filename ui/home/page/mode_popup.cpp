/*
 * Places the mode panel beside its anchor and keeps the single answer of one opening.
 */
#include "ui/home/page/mode_popup.hpp"

#include <algorithm>

namespace tavo::ui::home {

ModePopupPlacement modePopupPlacement(ModePopupStyle style, double screenWidth, double anchorX, double anchorY) {
  const bool floating = style == ModePopupStyle::floating;
  const double side = floating ? 16 : 12;
  const double widest = floating ? 300 : 400;
  ModePopupPlacement p;
  p.width = std::clamp(screenWidth - 2 * side, 1.0, widest);
  // The inner max keeps the upper bound from falling below side, which clamp requires. Floating on
  // a 360 wide screen, anchorX 100 becomes 44.
  p.left = std::clamp(anchorX, side, std::max(side, screenWidth - p.width - side));
  p.top = anchorY + (floating ? 24 : 6);
  return p;
}

bool ModePopupChoice::select(const std::string& mode) {
  if (closed_ || (mode != "global" && mode != "advance")) return false;
  closed_ = true;
  result_ = mode;
  return true;
}

}  // namespace tavo::ui::home
