/*
 * Decides how a two-page area moves without touching the view. It remembers what setViewPosition
 * reports and answers with a move; the new page becomes current later, through pageReported or
 * activate. A forwarded drag holds settle back until it ends or goToPage cancels it.
 */
#include "ui/skeins/home/lane_pager.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::skeins {

LanePager::LanePager(int effectiveIndex, bool showTabs)
    : effective_(effectiveIndex), current_(effectiveIndex), active_(effectiveIndex), showTabs_(showTabs),
      position_(effectiveIndex) {}

double LanePager::headerPosition() const {
  return hasPosition_ ? std::clamp(position_, 0.0, 1.0) : static_cast<double>(current_);
}

void LanePager::setViewPosition(bool hasPosition, double position, bool scrolling) {
  hasPosition_ = hasPosition;
  position_ = position;
  scrolling_ = scrolling;
}

void LanePager::activate(int i) {
  // The page already current and active stays as it is; otherwise the other page's position is
  // let go first, so that only one is ever followed.
  if (i == current_ && i == active_) return;
  active_ = i;
  current_ = i;
}

bool LanePager::pageReported(int i) {
  const bool fresh = i != current_;
  activate(i);
  return fresh;
}

// The current page is left alone here, because it changes only once the view reports it.
LanePagerMove LanePager::goToPage(int i, bool animationsOn, bool touchHighlight) {
  if (!hasPosition_) return LanePagerMove::none;
  dragging_ = false;
  return animationsOn && touchHighlight ? LanePagerMove::animate : LanePagerMove::jump;
}

LanePagerMove LanePager::settle(int i) const {
  if (!hasPosition_ || dragging_) return LanePagerMove::none;
  // At rest, 0.9995 counts as page 1; the same position while still scrolling gets a jump.
  if (!scrolling_ && std::abs(position_ - i) < 0.001) return LanePagerMove::none;
  return LanePagerMove::jump;
}

bool LanePager::dragStarted() {
  if (!hasPosition_ || !showTabs_) return false;
  dragging_ = true;
  return true;
}

LanePagerMove LanePager::inputsChanged(int effectiveIndex, bool showTabs, bool animationsOn, bool touchHighlight) {
  const int old = effective_;
  const bool tabsChanged = showTabs != showTabs_;
  effective_ = effectiveIndex;
  showTabs_ = showTabs;
  // Compared with the value saved before the overwrite above. An effective page equal to the
  // current one needs no move, as the user is already there.
  if (!tabsChanged && (effectiveIndex == old || effectiveIndex == current_)) return LanePagerMove::none;
  if (!showTabs) return LanePagerMove::activate;
  return goToPage(effectiveIndex, animationsOn, touchHighlight);
}

}  // namespace tavo::ui::skeins
