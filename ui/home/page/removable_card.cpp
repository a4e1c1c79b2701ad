/*
 * Keeps the card's edit mode, which a long press enters and a back gesture or a removal leaves,
 * and works out the wobble angle from it.
 */
#include "ui/home/page/removable_card.hpp"

namespace tavo::ui::home {

void RemovableCard::setRemovable(bool v) { removable_ = v; }

bool RemovableCard::longPress() {
  if (!removable_ || pointerMode_ || editing_) return false;
  editing_ = true;
  return true;
}

bool RemovableCard::back() {
  if (!editing_) return false;
  editing_ = false;
  return true;
}

void RemovableCard::remove(const std::function<void()>& onRemove) {
  editing_ = false;
  if (onRemove) onRemove();
}

double RemovableCard::rotation(double value) const {
  if (!wobbling()) return 0;
  // A curve value of 0 gives -0.006, 0.5 gives 0 and 1 gives 0.006 radians.
  return (kWobbleCurve.transform(value) - 0.5) * kWobbleSpan;
}

}  // namespace tavo::ui::home
